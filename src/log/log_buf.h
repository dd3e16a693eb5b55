// SPDX-License-Identifier: MIT
// A bounded text builder over a caller's fixed array, shared by record emission and console
// printing. It never writes past the array, keeps the text zero-terminated after every append,
// and remembers that it ran out of room. It owns no memory and takes no lock: each builder
// lives in one call's stack frame.
#ifndef DAZOZEVA_LOG_BUF_H
#define DAZOZEVA_LOG_BUF_H

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dazozeva.h"

struct log_buf {
    char *p;         // the caller's array, cap bytes
    size_t cap;      // at least 1: the terminating zero always has a place
    size_t len;      // characters stored, always below cap; p[len] is zero
    bool truncated;  // set by the first append that did not fit whole; stays set
};

// Starts an empty text in p[0..cap). cap must be at least 1.
inline void log_buf_init(log_buf &b, char *p, size_t cap) {
    assert(p != nullptr && cap >= 1 && "the zero byte needs a place");
    b.p = p;
    b.cap = cap;
    b.len = 0;
    b.truncated = false;
    p[0] = '\0';
}

// Appends as much of s[0..n) as fits and keeps the text terminated. After the first cut,
// further appends store nothing, so the caller checks b.truncated once, at the end.
inline void log_buf_append(log_buf &b, const char *s, size_t n) {
    if (b.truncated) return;
    assert(b.len < b.cap);
    const size_t room = b.cap - b.len - 1;  // characters that still fit before the zero
    if (n > room) {
        n = room;
        b.truncated = true;
    }
    std::memcpy(b.p + b.len, s, n);
    b.len += n;
    b.p[b.len] = '\0';
}

// Appends the formatted text, cut to fit. ap is consumed; a caller that needs it again
// va_copy()s it first. An output error of the formatter stores nothing. The text counts only
// up to the first zero byte the formatter wrote (a "%c" of 0), so that the stored length is
// what a reader of the terminated string sees and later appends follow it directly.
inline void log_buf_vprintf(log_buf &b, const char *fmt, va_list ap) DAZOZEVA_PRINTF(2, 0);
inline void log_buf_vprintf(log_buf &b, const char *fmt, va_list ap) {
    if (b.truncated) return;
    assert(b.len < b.cap);
    char *at = b.p + b.len;
    const size_t room = b.cap - b.len;  // bytes vsnprintf may use, its zero included
    const int want = std::vsnprintf(at, room, fmt, ap);
    if (want < 0) {
        *at = '\0';
        return;
    }
    size_t stored = static_cast<size_t>(want);
    if (stored >= room) {
        stored = room - 1;
        b.truncated = true;
    }
    const void *zero = std::memchr(at, '\0', stored);
    if (zero != nullptr) stored = static_cast<size_t>(static_cast<const char *>(zero) - at);
    b.len += stored;
}

// Appends v in decimal, as "%d" writes it.
inline void log_buf_int(log_buf &b, int v) {
    char digits[12];  // "-2147483648"
    size_t at = sizeof digits;
    // Work on the magnitude as unsigned, so that INT_MIN needs no special case.
    unsigned m = v < 0 ? 0U - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        digits[--at] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) digits[--at] = '-';
    log_buf_append(b, digits + at, sizeof digits - at);
}

// Appends "file [%s] line [%d]" for file and line, a null file as "(null)": the place that
// records and console lines name at LOG_DEBUG. Built from its pieces, which stores the same
// text, cut at the same place, as the formatter would, at a fraction of its cost.
inline void log_buf_where(log_buf &b, const char *file, int line) {
    if (file == nullptr) file = "(null)";
    log_buf_append(b, "file [", 6);
    log_buf_append(b, file, std::strlen(file));
    log_buf_append(b, "] line [", 8);
    log_buf_int(b, line);
    log_buf_append(b, "]", 1);
}

#endif
