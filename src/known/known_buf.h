/* SPDX-License-Identifier: MIT
 *
 * The one bounded text builder of the library and its programs, over a caller's fixed array:
 * records and console lines of the client, the server's entries and warning texts. It never
 * writes past the array and remembers that it ran out of room: the first append that does not
 * fit whole stores what fits and sets truncated, which stays set, and every later append
 * stores nothing, so a caller checks the flag once, at the end. A text builder keeps its text
 * zero-terminated after every append; a byte builder (an entry bound for a file) adds no zero
 * and may fill the whole array. It owns no memory and takes no lock: each builder lives in one
 * call's stack frame. C and C++ include it.
 */
#ifndef DAZOZEVA_KNOWN_BUF_H
#define DAZOZEVA_KNOWN_BUF_H

#include <assert.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "dazozeva.h"

struct known_buf {
    char *p;        /* the caller's array */
    size_t end;     /* characters it may hold: its size, less one for a text's zero */
    size_t len;     /* characters stored, never above end; for a text, p[len] is zero */
    bool zero;      /* a text (zero-terminated), not bytes */
    bool truncated; /* set by the first append that did not fit whole; stays set */
};

/* Starts an empty text in p[0..cap). cap must be at least 1. */
static inline void known_buf_init(struct known_buf *b, char *p, size_t cap) {
    assert(p != NULL && cap >= 1 && "the zero byte needs a place");
    b->p = p;
    b->end = cap - 1;
    b->len = 0;
    b->zero = true;
    b->truncated = false;
    p[0] = '\0';
}

/* Starts empty bytes in p[0..cap), with no zero added: all cap bytes may hold characters. cap
 * may be 0 (then every append is cut). */
static inline void known_buf_init_bytes(struct known_buf *b, char *p, size_t cap) {
    b->p = p;
    b->end = cap;
    b->len = 0;
    b->zero = false;
    b->truncated = false;
}

/* Appends as much of s[0..n) as fits (a text stays terminated). After the first cut, further
 * appends store nothing. */
static inline void known_buf_append(struct known_buf *b, const char *s, size_t n) {
    if (b->truncated) return;
    assert(b->len <= b->end);
    const size_t room = b->end - b->len;
    if (n > room) {
        n = room;
        b->truncated = true;
    }
    memcpy(b->p + b->len, s, n);
    b->len += n;
    if (b->zero) b->p[b->len] = '\0';
}

/* Appends the formatted text, cut to fit. ap is consumed; a caller that needs it again
 * va_copy()s it first. An output error of the formatter stores nothing. The text counts only
 * up to the first zero byte the formatter wrote (a "%c" of 0), so that the stored length is
 * what a reader of the terminated string sees and later appends follow it directly. In a byte
 * builder the formatter's zero needs a byte of room too, behind the text (within the array),
 * so a formatted text there leaves the last byte unused. */
static inline void known_buf_vprintf(struct known_buf *b, const char *fmt, va_list ap)
    DAZOZEVA_PRINTF(2, 0);
static inline void known_buf_vprintf(struct known_buf *b, const char *fmt, va_list ap) {
    if (b->truncated) return;
    char *at = b->p + b->len;
    const size_t room = b->end - b->len + (b->zero ? 1 : 0); /* for vsnprintf, its zero too */
    if (room == 0) {
        b->truncated = true;
        return;
    }
    const int want = vsnprintf(at, room, fmt, ap);
    if (want < 0) {
        *at = '\0';
        return;
    }
    size_t stored = (size_t)want;
    if (stored >= room) {
        stored = room - 1;
        b->truncated = true;
    }
    const void *nul = memchr(at, '\0', stored);
    if (nul != NULL) stored = (size_t)((const char *)nul - at);
    b->len += stored;
}

/* known_buf_vprintf() with the arguments given in place. */
static inline void known_buf_printf(struct known_buf *b, const char *fmt, ...)
    DAZOZEVA_PRINTF(2, 3);
static inline void known_buf_printf(struct known_buf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    known_buf_vprintf(b, fmt, ap);
    va_end(ap);
}

/* Appends v in decimal, as "%d" writes it. */
static inline void known_buf_int(struct known_buf *b, int v) {
    char digits[12]; /* "-2147483648" */
    size_t at = sizeof digits;
    /* Work on the magnitude as unsigned, so that INT_MIN needs no special case. */
    unsigned m = v < 0 ? 0U - (unsigned)v : (unsigned)v;
    do {
        digits[--at] = (char)('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) digits[--at] = '-';
    known_buf_append(b, digits + at, sizeof digits - at);
}

#endif
