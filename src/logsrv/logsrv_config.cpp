// SPDX-License-Identifier: MIT
// The reading of the log server's settings from the environment (logsrv_config.h): the one
// place in the server that calls getenv(), run by log_entry() as it starts, and for LOG_DIR
// by the writer at every opening of a log file.
#include "logsrv/logsrv_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// LOG_DIR as set, "." when unset or empty, kept cut at LOGSRV_DIR_SIZE - 1 characters.
void logsrv_config_dir(logsrv_config *c, const char *dir) {
    if (dir == nullptr || *dir == '\0') dir = ".";
    c->log_dir_len = strlen(dir);
    const size_t n = c->log_dir_len < sizeof c->log_dir ? c->log_dir_len : sizeof c->log_dir - 1;
    memcpy(c->log_dir, dir, n);
    c->log_dir[n] = '\0';
}

// LOG_ROTATE_SIZE and LOG_ROTATE_KEEP (unset or empty: the defaults). The first value that a
// run would not keep as given leaves its refusal in rotate_refusal and the defaults in place.
void logsrv_config_rotation(logsrv_config *c, const char *size, const char *keep) {
    size_t bytes = LOGSRV_ROTATE_SIZE;
    int backups = LOGSRV_ROTATE_KEEP;
    char *msg = c->rotate_refusal;
    const size_t cap = sizeof c->rotate_refusal;
    msg[0] = '\0';
    if ((size != nullptr && *size != '\0' &&
         known_rotate_size(KNOWN_ROTATE_SIZE_ENV, size, &bytes, msg, cap) != 0) ||
        (keep != nullptr && *keep != '\0' &&
         known_rotate_keep(KNOWN_ROTATE_KEEP_ENV, keep, &backups, msg, cap) != 0)) {
        c->rotate_size = LOGSRV_ROTATE_SIZE;
        c->rotate_keep = LOGSRV_ROTATE_KEEP;
        return;
    }
    c->rotate_size = static_cast<int32_t>(bytes);
    c->rotate_keep = backups;
}

// LOG_OPEN_FILES: a whole number from 1 up, or 0 for anything else.
size_t logsrv_config_open_files(const char *text) {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0) return 0;
    return static_cast<size_t>(n);
}

}  // namespace

logsrv_config *logsrv_config_read(logsrv_config *c) {
    logsrv_config_dir(c, getenv(KNOWN_LOG_DIR_ENV));
    size_t budget = 0;
    c->budget = known_parse_size(getenv(KNOWN_BUDGET_ENV), &budget) == KNOWN_SIZE_OK && budget != 0
                    ? budget
                    : LOGSRV_BUDGET_DEFAULT;
    logsrv_config_rotation(c, getenv(KNOWN_ROTATE_SIZE_ENV), getenv(KNOWN_ROTATE_KEEP_ENV));
    c->open_files = logsrv_config_open_files(getenv(KNOWN_OPEN_FILES_ENV));
    c->port = logexhg_port_from_env();
    c->port_text = c->port < 0 ? getenv(KNOWN_PORT_ENV) : nullptr;
    return c;
}

const char *logsrv_config_log_dir() {
    const char *dir = getenv(KNOWN_LOG_DIR_ENV);
    return dir == nullptr || *dir == '\0' ? "." : dir;
}
