/* SPDX-License-Identifier: MIT
 *
 * The parser and the text builder called from a C99 translation unit, built with pedantic
 * warnings as errors, as the programs of tools/ call them. logfmt_test.cpp compares what this
 * caller reads with what the C++ reading finds.
 */
#include <stdbool.h>
#include <stddef.h>

#include "known/known_buf.h"
#include "logfmt/logfmt.h"

/* Reads the n bytes at text as a whole file. Counts the entries into *entries and the torn
 * tails into *torn; returns the sum of the entries' numbers, composed through the builder
 * into out (cap bytes) as "number," for each. */
long long dz_c99_read(const char *text, size_t n, unsigned long *entries, unsigned long *torn,
                      char *out, size_t cap) {
    struct logfmt_parser p;
    struct logfmt_entry e;
    struct known_buf b;
    long long sum = 0;
    enum logfmt_step s;
    known_buf_init(&b, out, cap);
    logfmt_begin(&p, true);
    logfmt_feed(&p, text, n, true);
    while ((s = logfmt_next(&p, &e)) != LOGFMT_END) {
        if (s != LOGFMT_ENTRY) continue;
        sum += (long long)e.number;
        known_buf_printf(&b, "%ld,", (long)e.number);
    }
    *entries = p.entries;
    *torn = p.torn;
    return sum;
}
