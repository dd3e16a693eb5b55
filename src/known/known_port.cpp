// SPDX-License-Identifier: MIT
// The reading of a port text, one for the client's and the server's LOG_PORT and for the
// programs' --port, so that a program refuses exactly what the server would refuse.
#include "known/known.h"

extern "C" int known_parse_port(const char *text) {
    if (text == nullptr || *text == '\0') return -1;
    long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > KNOWN_PORT_MAX) return -1;  // checked at each digit: no overflow, however long
    }
    return v >= 1 ? static_cast<int>(v) : -1;
}
