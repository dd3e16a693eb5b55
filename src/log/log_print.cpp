// SPDX-License-Identifier: MIT
// Console printing: printLogInfo() and printLogHex() filter a message against the current
// level and print it on standard output as one line, with an optional hex dump, followed by an
// empty line. Any thread may call them; the whole line is composed in the call's own buffer and
// handed to stdio in one formatted write, so the stream's lock keeps concurrent lines whole.
#include <cstdarg>
#include <cstdio>

#include "dazozeva.h"
#include "log/log.h"
#include "log/log_buf.h"
#include "logfmt/logfmt.h"

namespace {

constexpr size_t LOG_LINE_SIZE = 4096;  // the console line, its zero byte included

// Starts the line: the lead-in, then the file and line when cur, the current level that the
// call filtered with, is LOG_DEBUG or more (not asked again, so filter and prefix never
// disagree). The prefix ends in a blank so that the message stays on this line.
void log_line_begin(known_buf &b, int cur, const char *file, int line) {
    known_buf_append(&b, "--  ", 4);
    if (cur >= LOG_DEBUG) {
        log_buf_where(&b, file, line);
        known_buf_append(&b, " ", 1);
    }
}

// Writes the finished line and an empty line in one call and flushes; the line goes out as an
// argument, so a percent sign in it is printed as it is. Returns the flush's result.
int log_line_write(const known_buf &b) {
    fprintf(stdout, "%s\n\n", b.p);
    return fflush(stdout);
}

// Prints the line of a printLogInfo() call whose message passed the filter. Out of line, so
// that a filtered-out call never sets up the 4096-byte line buffer.
[[gnu::noinline]] int log_info_print(int cur, const char *file, int line, const char *fmt,
                                     va_list ap) DAZOZEVA_PRINTF(4, 0);
int log_info_print(int cur, const char *file, int line, const char *fmt, va_list ap) {
    char buf[LOG_LINE_SIZE];
    known_buf b;
    known_buf_init(&b, buf, sizeof buf);
    log_line_begin(b, cur, file, line);
    if (fmt != nullptr) known_buf_vprintf(&b, fmt, ap);
    return log_line_write(b);
}

// The same for printLogHex(): the line, then the dump, laid out as in the log files.
[[gnu::noinline]] int log_hex_print(int cur, const char *file, int line, const void *bytes,
                                    int count, const char *fmt, va_list ap) DAZOZEVA_PRINTF(6, 0);
int log_hex_print(int cur, const char *file, int line, const void *bytes, int count,
                  const char *fmt, va_list ap) {
    const auto *data = static_cast<const unsigned char *>(bytes);  // each byte as unsigned
    char buf[LOG_LINE_SIZE];
    known_buf b;
    known_buf_init(&b, buf, sizeof buf);
    log_line_begin(b, cur, file, line);
    if (fmt != nullptr) known_buf_vprintf(&b, fmt, ap);
    if (data != nullptr && count > 0) logfmt_hex_dump(&b, data, static_cast<size_t>(count));
    return log_line_write(b);
}

}  // namespace

// Returns the current level when the message is filtered out (a level is never lowered here,
// so one above 5 is never printed), otherwise the result of fflush(stdout). A null format
// prints no message. A line longer than 4095 characters is cut.
int printLogInfo(int level, const char *file, int line, const char *fmt, ...) {
    const int cur = log_curlevel();
    if (cur < level) return cur;
    va_list ap;
    va_start(ap, fmt);
    const int r = log_info_print(cur, file, line, fmt, ap);
    va_end(ap);
    return r;
}

// As printLogInfo(), then the dump: each row of up to 20 bytes starts with a newline and a tab,
// each byte is two lower-case hex digits and a blank. A count of 0 or less, or null data, dumps
// nothing and reads nothing; bytes that no longer fit the line are not read either.
int printLogHex(int level, const char *file, int line, const void *data, int count, const char *fmt,
                ...) {
    const int cur = log_curlevel();
    if (cur < level) return cur;
    va_list ap;
    va_start(ap, fmt);
    const int r = log_hex_print(cur, file, line, data, count, fmt, ap);
    va_end(ap);
    return r;
}
