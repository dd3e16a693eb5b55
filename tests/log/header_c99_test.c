/* SPDX-License-Identifier: MIT
 *
 * Calls of the public header's call-site macros from a C99 translation unit, built with
 * pedantic warnings as errors. log_header_test.cpp calls these functions and checks what they
 * send and print. Each function stores the line of its macro call in *line.
 */
#include "dazozeva.h"

const char *const dz_c99_file = __FILE__;

int dz_c99_log_info(int n, int *line) { return *line = __LINE__, DZLOG_INFO(LOG_WARN, "n=%d", n); }

/* The format alone, without further arguments. */
int dz_c99_log_plain(int *line) { return *line = __LINE__, DZLOG_INFO(LOG_WARN, "plain"); }

int dz_c99_log_hex(const void *data, int count, int *line) {
    return *line = __LINE__, DZLOG_HEX(LOG_RUN, data, count, NULL);
}

int dz_c99_log_hex_fmt(const void *data, int count, int *line) {
    return *line = __LINE__, DZLOG_HEX(LOG_RUN, data, count, "k=%d", 1);
}

int dz_c99_print_info(int n, int *line) {
    return *line = __LINE__, DZPRINT_INFO(LOG_WARN, "n=%d", n);
}

int dz_c99_print_plain(int *line) { return *line = __LINE__, DZPRINT_INFO(LOG_WARN, "plain"); }

int dz_c99_print_hex(const unsigned char *data, int count, int *line) {
    return *line = __LINE__, DZPRINT_HEX(LOG_RUN, data, count, NULL);
}
