// SPDX-License-Identifier: MIT
// Record emission: writeLogInfo() and writeLogHex() filter a message against the module's
// current level, compose one record datagram in place in a fixed area of their own stack frame,
// echo its text through the console hook and send it with one log_snd() call. Any application
// thread may call them at any time; they take no lock and allocate nothing.
//
// Cost. A filtered-out message is the common call and costs one level check: the exported
// functions do only that and hand a message that passes, with its va_list, to a composer out of
// line, so that the filtered path never sets up the record area's frame. The composer writes
// the prefix, the message and the raw bytes straight into the record, and nothing it does
// writes to memory that other threads read: many threads emit at once without meeting. A call
// with a name of its own (not null) goes out of line at once, to a function that also looks
// the name up among the names that log.cfg gives a level (log_name_level()); the level found
// filters it and decides its prefix. So the call without a name keeps its path as it was.
#include <cassert>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

#include "dazozeva.h"
#include "log/log.h"
#include "log/log_buf.h"
#include "logexhg/logexhg.h"

namespace {

constexpr size_t LOG_INFO_AREA = 4096;  // writeLogInfo record: header, text
// writeLogHex record: header, text, raw bytes; the largest record, which the server takes whole
constexpr size_t LOG_HEX_AREA = static_cast<size_t>(LOGEXHG_MAX_RECORD);
constexpr int LOG_HEX_MAX = 4096;  // raw bytes a writeLogHex call may carry
constexpr size_t LOG_REC_HDR = sizeof(log_record);

static_assert(LOG_REC_HDR == static_cast<size_t>(LOGEXHG_HDR), "header size");
static_assert(LOG_HEX_AREA - LOG_REC_HDR > static_cast<size_t>(LOG_HEX_MAX),
              "a full raw block still leaves the text its zero byte");

// Starts the record at the front of area: a zeroed header (text_len, hex_len 0, name all
// zero) and the name field filled. A null name takes the registered one. Returns null when no
// module is registered, whatever name was given; nothing else of the area is touched then.
// NOLINTNEXTLINE(readability-non-const-parameter): the record is made in area (placement new)
log_record *log_rec_begin(unsigned char *area, const char *name) {
    log_record *rec = new (area) log_record{};
    if (name == nullptr) {
        // Copy the registered name straight into the field; 31 characters at most fit there.
        if (log_name_copy(rec->name, sizeof rec->name) == 0) return nullptr;
    } else {
        char probe[2];
        if (log_name_copy(probe, sizeof probe) == 0) return nullptr;
        // At most 31 characters, so the field keeps its zero at the end.
        for (size_t i = 0; i < sizeof rec->name - 1 && name[i] != '\0'; ++i) rec->name[i] = name[i];
    }
    assert(rec->name[sizeof rec->name - 1] == '\0' && "the name field ends in a zero byte");
    return rec;
}

// Writes the file-and-line prefix "file [%s] line [%d]\n" when cur, the current level that the
// call filtered with, is LOG_DEBUG or more: it is the module's level that decides, not the
// message's. The level is not asked again, so filter and prefix never disagree.
void log_rec_prefix(known_buf &text, int cur, const char *file, int line) {
    if (cur < LOG_DEBUG) return;
    log_buf_where(&text, file, line);
    known_buf_append(&text, "\n", 1);
}

// Sets text_len (the stored text and its zero) and hex_len, echoes the text, and sends header,
// text and the raw bytes behind it from the front of the record area in one datagram.
int log_rec_send(log_record *rec, int level, const known_buf &text, int hex_len) {
    // Header, text and raw bytes lie in the record area, the text right behind the header.
    assert(text.p == reinterpret_cast<char *>(rec) + LOG_REC_HDR && text.len <= text.end);
    assert(hex_len >= 0 && hex_len <= LOG_HEX_MAX);
    assert(LOG_REC_HDR + text.len + 1 + static_cast<size_t>(hex_len) <= LOG_HEX_AREA);
    rec->text_len = static_cast<int32_t>(text.len + 1);
    rec->hex_len = hex_len;
    log_echo.load(std::memory_order_acquire)(rec->name, level, text.p);
    return log_snd(static_cast<int>(LOG_REC_HDR + text.len + 1) + hex_len, rec);
}

// Starts the record of a writeLogInfo() or log_write_with() call in area: header (name, level,
// time) and text buffer, with the file-and-line prefix that cur asks for; the message goes
// behind it. Null when the record cannot be begun (see log_rec_begin), text then unset.
log_record *log_info_begin(unsigned char (&area)[LOG_INFO_AREA], const char *name, int level,
                           int cur, const char *file, int line, known_buf &text) {
    log_record *rec = log_rec_begin(area, name);
    if (rec == nullptr) return nullptr;
    rec->level = level;
    rec->time = static_cast<int32_t>(time(nullptr));
    known_buf_init(&text, reinterpret_cast<char *>(area) + LOG_REC_HDR, sizeof area - LOG_REC_HDR);
    log_rec_prefix(text, cur, file, line);
    return rec;
}

// Composes and sends the record of a writeLogInfo() call whose message passed the filter;
// level is already lowered to 5, cur is the current level it passed. Kept out of line: its
// 4096-byte area is set up only for a message that is sent.
[[gnu::noinline]] int log_info_emit(const char *name, int level, int cur, const char *file,
                                    int line, const char *fmt, va_list ap) DAZOZEVA_PRINTF(6, 0);
int log_info_emit(const char *name, int level, int cur, const char *file, int line, const char *fmt,
                  va_list ap) {
    alignas(log_record) unsigned char area[LOG_INFO_AREA];
    known_buf text;
    log_record *rec = log_info_begin(area, name, level, cur, file, line, text);
    if (rec == nullptr) return 0;
    if (fmt != nullptr) known_buf_vprintf(&text, fmt, ap);
    return log_rec_send(rec, level, text, 0);
}

// writeLogInfo() for a record under a name of its own: the name's level filters it, and
// module_level, the registered module's current level, where the name has no node of its own.
// Kept out of line, so that the call without a name stays as short as it can be: that call
// reads the clock first and tests the name after, which leaves it the shortest path.
[[gnu::noinline]] int log_info_named(const char *name, int level, int module_level,
                                     const char *file, int line, const char *fmt, va_list ap)
    DAZOZEVA_PRINTF(6, 0);
int log_info_named(const char *name, int level, int module_level, const char *file, int line,
                   const char *fmt, va_list ap) {
    const int cur = log_name_level(name, module_level);
    if (cur < level) return cur;
    return log_info_emit(name, level, cur, file, line, fmt, ap);
}

// The same for writeLogHex(): level not yet lowered, count not yet checked.
[[gnu::noinline]] int log_hex_emit(const char *name, int level, int cur, const char *file, int line,
                                   const void *data, int count, const char *fmt, va_list ap)
    DAZOZEVA_PRINTF(8, 0);
int log_hex_emit(const char *name, int level, int cur, const char *file, int line, const void *data,
                 int count, const char *fmt, va_list ap) {
    alignas(log_record) unsigned char area[LOG_HEX_AREA];
    log_record *rec = log_rec_begin(area, name);
    if (rec == nullptr) return 0;
    if (count > LOG_HEX_MAX) return 0;
    if (count < 0 || data == nullptr) count = 0;
    if (level > LOG_DEBUG) level = LOG_DEBUG;
    rec->level = level;
    rec->time = static_cast<int32_t>(time(nullptr));

    known_buf text;
    known_buf_init(&text, reinterpret_cast<char *>(area) + LOG_REC_HDR,
                   sizeof area - LOG_REC_HDR - static_cast<size_t>(count));
    log_rec_prefix(text, cur, file, line);
    if (fmt != nullptr) known_buf_vprintf(&text, fmt, ap);
    // The raw bytes go directly behind the text's zero, wherever the (possibly cut) text ended:
    // the text's room left them theirs.
    assert(LOG_REC_HDR + text.len + 1 + static_cast<size_t>(count) <= sizeof area);
    if (count > 0) std::memcpy(text.p + text.len + 1, data, static_cast<size_t>(count));
    return log_rec_send(rec, level, text, count);
}

// The same for log_write_with(): the caller's writer stores the message where the formatter
// would, and the text is counted as known_buf_vprintf() counts it, so that the record is the one
// writeLogInfo() makes of the same text.
[[gnu::noinline]] int log_with_emit(const char *name, int level, int cur, const char *file,
                                    int line, log_compose_fn compose, void *ctx) {
    alignas(log_record) unsigned char area[LOG_INFO_AREA];
    known_buf text;
    log_record *rec = log_info_begin(area, name, level, cur, file, line, text);
    if (rec == nullptr) return 0;
    if (compose != nullptr && !text.truncated) {
        char *at = text.p + text.len;
        const size_t room = text.end - text.len;  // characters before the zero byte
        size_t stored = compose(at, room, ctx);
        if (stored > room) stored = room;
        const void *zero = std::memchr(at, '\0', stored);
        if (zero != nullptr) stored = static_cast<size_t>(static_cast<const char *>(zero) - at);
        text.len += stored;
        assert(text.len <= text.end);
        text.p[text.len] = '\0';
    }
    return log_rec_send(rec, level, text, 0);
}

// The same for writeLogHex().
[[gnu::noinline]] int log_hex_named(const char *name, int level, int module_level, const char *file,
                                    int line, const void *data, int count, const char *fmt,
                                    va_list ap) DAZOZEVA_PRINTF(8, 0);
int log_hex_named(const char *name, int level, int module_level, const char *file, int line,
                  const void *data, int count, const char *fmt, va_list ap) {
    const int cur = log_name_level(name, module_level);
    if (cur < level) return cur;
    return log_hex_emit(name, level, cur, file, line, data, count, fmt, ap);
}

}  // namespace

// The record text may take everything behind the header: a message that does not fit is cut
// and text_len counts what was stored. A null format gives a text without a message.
RZ_LINE_ALIGNED int writeLogInfo(const char *name, int level, const char *file, int line,
                                 const char *fmt, ...) {
    if (level > LOG_DEBUG) level = LOG_DEBUG;
    va_list ap;
    const int cur = log_curlevel();
    if (LOG_RARELY(name != nullptr)) {
        va_start(ap, fmt);
        const int r = log_info_named(name, level, cur, file, line, fmt, ap);
        va_end(ap);
        return r;
    }
    if (cur < level) return cur;
    va_start(ap, fmt);
    const int r = log_info_emit(name, level, cur, file, line, fmt, ap);
    va_end(ap);
    return r;
}

// The level is filtered before it is lowered, so a level above LOG_DEBUG never passes. More
// than 4096 raw bytes send nothing and return 0; a negative count, or a null data pointer,
// carries no raw bytes. The text takes what the header and the raw bytes leave of the area.
RZ_LINE_ALIGNED int writeLogHex(const char *name, int level, const char *file, int line,
                                const void *data, int count, const char *fmt, ...) {
    va_list ap;
    const int cur = log_curlevel();
    if (LOG_RARELY(name != nullptr)) {
        va_start(ap, fmt);
        const int r = log_hex_named(name, level, cur, file, line, data, count, fmt, ap);
        va_end(ap);
        return r;
    }
    if (cur < level) return cur;
    va_start(ap, fmt);
    const int r = log_hex_emit(name, level, cur, file, line, data, count, fmt, ap);
    va_end(ap);
    return r;
}

// Filtered as writeLogInfo() filters: level lowered to 5 first, the writer never called for a
// message that does not pass.
int log_write_with(const char *name, int level, const char *file, int line, log_compose_fn compose,
                   void *ctx) {
    if (level > LOG_DEBUG) level = LOG_DEBUG;
    int cur = log_curlevel();
    if (LOG_RARELY(name != nullptr)) cur = log_name_level(name, cur);
    if (cur < level) return cur;
    return log_with_emit(name, level, cur, file, line, compose, ctx);
}
