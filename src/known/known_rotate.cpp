// SPDX-License-Identifier: MIT
// The reading of the rotation settings, LOG_ROTATE_SIZE and LOG_ROTATE_KEEP, one for the
// server as it starts and for the programs' --rotate-size and --rotate-keep, so that a value a
// program refuses is one the server would refuse too, in the same words.
#include <cstdio>

#include "known/known.h"

extern "C" int known_rotate_size(const char *what, const char *text, size_t *out, char *msg,
                                 size_t cap) {
    size_t n = 0;
    switch (known_parse_size(text, &n)) {
        case KNOWN_SIZE_OK:
            break;
        case KNOWN_SIZE_NOT_A_SIZE:
            (void)snprintf(msg, cap, "%s '%s' is not a size (like 512K or 4M)", what,
                           text != nullptr ? text : "");
            return -1;
        case KNOWN_SIZE_TOO_LARGE:
            n = KNOWN_ROTATE_SIZE_MAX + 1;
            break;
    }
    if (n < KNOWN_ROTATE_SIZE_MIN) {
        (void)snprintf(msg, cap, "%s '%s' is below the least rotation size, 64K (%zu characters)",
                       what, text, static_cast<size_t>(KNOWN_ROTATE_SIZE_MIN));
        return -1;
    }
    if (n > KNOWN_ROTATE_SIZE_MAX) {
        (void)snprintf(msg, cap, "%s '%s' is above the largest rotation size, 1G (%zu characters)",
                       what, text, static_cast<size_t>(KNOWN_ROTATE_SIZE_MAX));
        return -1;
    }
    *out = n;
    return 0;
}

extern "C" int known_rotate_keep(const char *what, const char *text, int *keep, char *msg,
                                 size_t cap) {
    // Digits only, and no more of them than a keep within the bound can need.
    int n = 0;
    const char *p = text != nullptr ? text : "";
    for (; *p >= '0' && *p <= '9' && n <= KNOWN_ROTATE_KEEP_MAX; p++) n = n * 10 + (*p - '0');
    if (p == text || text == nullptr || (*p != '\0' && (*p < '0' || *p > '9'))) {
        (void)snprintf(msg, cap, "%s '%s' is not a number of backups (1 to %d)", what,
                       text != nullptr ? text : "", KNOWN_ROTATE_KEEP_MAX);
        return -1;
    }
    if (n == 0 && *p == '\0') {
        (void)snprintf(msg, cap,
                       "%s '%s' is refused: each rotation would throw a log file's entries "
                       "away; keep at least 1 backup",
                       what, text);
        return -1;
    }
    if (n > KNOWN_ROTATE_KEEP_MAX) {
        (void)snprintf(msg, cap, "%s '%s' is more than %d backups", what, text,
                       KNOWN_ROTATE_KEEP_MAX);
        return -1;
    }
    *keep = n;
    return 0;
}
