// SPDX-License-Identifier: MIT
// The pure pieces of the log server's entries: the time texts, the level tags, the bounded view
// of a record, the entry's layout, the recognition of an entry's header line, the repair of a
// torn last entry, and the texts of the drop and lost-record warnings. Nothing here knows of
// threads, the module table or the run: each function works on what it is handed (a buffer, a
// clock, an open descriptor), so tests and the fuzz target call them directly. The writer
// thread is their one caller in a server.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logsrv/logsrv.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr const char *LOGSRV_WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *LOGSRV_MON[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *LOGSRV_TAG[5] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};
constexpr int LOGSRV_HEX_ROW = 20;  // raw bytes to a row

// Appends to a fixed buffer; what does not fit is cut, and the length never passes cap.
struct logsrv_out {
    char *buf;
    size_t cap;
    size_t len;
};

void logsrv_put(logsrv_out &o, const char *s, size_t n) {
    const size_t room = o.cap - o.len;
    if (n > room) n = room;
    std::memcpy(o.buf + o.len, s, n);
    o.len += n;
}

}  // namespace

const char *logsrv_level_tag(int32_t level) { return LOGSRV_TAG[known_level_clamp(level) - 1]; }

void log_timestr_reset(logsrv_clock *c) {
    std::memset(c->slots, 0, sizeof c->slots);
    c->next = 0;
}

const char *log_timestr(logsrv_clock *c, int32_t t) {
    const time_t when = t < 0 ? time(nullptr) : static_cast<time_t>(t);
    for (const logsrv_clock::slot &slot : c->slots) {
        if (slot.used && slot.when == when) {
            std::memcpy(c->text, slot.text, sizeof c->text);
            return c->text;
        }
    }
    struct tm tm;
    if (rz_time_local(&when, &tm) == 0 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        snprintf(c->text, sizeof c->text, "??? ??? ?? ??:??:?? ????");
        return c->text;
    }
    snprintf(c->text, sizeof c->text, "%s %s %02d %02d:%02d:%02d %04d", LOGSRV_WDAY[tm.tm_wday],
             LOGSRV_MON[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    logsrv_clock::slot &slot = c->slots[c->next];
    c->next = (c->next + 1) % 2;
    slot.used = true;
    slot.when = when;
    std::memcpy(slot.text, c->text, sizeof slot.text);
    return c->text;
}

int logsrv_view_record(const void *rec, size_t len, logsrv_view *view) {
    if (rec == nullptr || view == nullptr || len < static_cast<size_t>(LOGEXHG_HDR)) return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(rec);
    log_record head;
    std::memcpy(&head, bytes, sizeof head);  // the copy may sit at any address (fuzz input)

    const size_t body = len - sizeof head;  // bytes behind the header
    const size_t text_len = head.text_len > 0 ? static_cast<size_t>(head.text_len) : 0;
    const size_t text_end = text_len < body ? text_len : body;
    const size_t hex_len = head.hex_len > 0 ? static_cast<size_t>(head.hex_len) : 0;
    const size_t hex_room = body - text_end;

    view->level = head.level;
    view->time = head.time;
    view->has_text = head.text_len > 0;
    view->text = reinterpret_cast<const char *>(bytes + sizeof head);
    view->text_n = strnlen(view->text, text_end);
    view->hex = bytes + sizeof head + text_end;
    view->hex_n = hex_len < hex_room ? hex_len : hex_room;
    return 0;
}

// NOLINTNEXTLINE(readability-non-const-parameter): buf is written through the builder o
size_t logsrv_format_entry(char *buf, size_t cap, int32_t number, const logsrv_view *view,
                           const char *rec_time, const char *now_time) {
    if (buf == nullptr || cap == 0 || view == nullptr) return 0;
    logsrv_out o = {buf, cap, 0};
    // The header line "%-8d%-10s: (%s) -- (%s)\n", put together piece by piece: this runs for
    // every record, and a formatted print costs more than the rest of the entry.
    char digits_rev[12];
    size_t nd = 0;
    uint32_t v = number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    do {
        digits_rev[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (number < 0) digits_rev[nd++] = '-';
    char field[20];  // the number in 8 columns, then the tag in 10
    size_t nf = 0;
    while (nd > 0) field[nf++] = digits_rev[--nd];
    while (nf < 8) field[nf++] = ' ';
    logsrv_put(o, field, nf);
    const char *tag = logsrv_level_tag(view->level);
    const size_t nt = std::strlen(tag);  // at most 9
    logsrv_put(o, tag, nt);
    logsrv_put(o, "          ", 10 - nt);
    logsrv_put(o, ": (", 3);
    if (rec_time != nullptr) logsrv_put(o, rec_time, strnlen(rec_time, LOGSRV_TIME_SIZE));
    logsrv_put(o, ") -- (", 6);
    if (now_time != nullptr) logsrv_put(o, now_time, strnlen(now_time, LOGSRV_TIME_SIZE));
    logsrv_put(o, ")\n", 2);

    if (view->has_text) logsrv_put(o, view->text, view->text_n);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < view->hex_n; i++) {
        if (i % LOGSRV_HEX_ROW == 0) logsrv_put(o, "\n\t", 2);
        const unsigned b = view->hex[i];
        const char cell[3] = {digits[b >> 4], digits[b & 0xfu], ' '};
        logsrv_put(o, cell, sizeof cell);
    }
    logsrv_put(o, "\n\n", 2);
    return o.len;
}

bool logsrv_is_header(const char *p, size_t n) {
    size_t i = 0;
    if (i < n && p[i] == '-') i++;
    const size_t digits_from = i;
    while (i < n && i < 12 && p[i] >= '0' && p[i] <= '9') i++;
    if (i == digits_from) return false;
    while (i < 8 && i < n && p[i] == ' ') i++;
    if (i < 8) return false;
    for (const char *tag : LOGSRV_TAG) {
        const size_t nt = std::strlen(tag);
        if (n - i < 10 || std::memcmp(p + i, tag, nt) != 0) continue;
        size_t j = i + nt;
        while (j < i + 10 && p[j] == ' ') j++;
        if (j != i + 10) return false;
        // ": (" time ") -- (" time ")\n"
        const size_t need = 3 + LOGSRV_TIME_LEN + 6 + LOGSRV_TIME_LEN + 2;
        if (n - j < need) return false;
        const char *q = p + j;
        return std::memcmp(q, ": (", 3) == 0 &&
               std::memcmp(q + 3 + LOGSRV_TIME_LEN, ") -- (", 6) == 0 &&
               std::memcmp(q + 9 + 2 * LOGSRV_TIME_LEN, ")\n", 2) == 0;
    }
    return false;
}

off_t logsrv_repair_tail(int fd, off_t size) {
    // A file of one byte is tested too: the first byte of a first entry, with nothing before.
    if (size < 1) return size;
    // The torn entry's header lies within the longest entry of the end, and the entry before
    // it ends with the two line ends just in front of it.
    const size_t window = size < static_cast<off_t>(LOGSRV_ENTRY_MAX + 2)
                              ? static_cast<size_t>(size)
                              : LOGSRV_ENTRY_MAX + 2;
    char *buf = static_cast<char *>(std::malloc(window));
    if (buf == nullptr) return size;
    const off_t from = size - static_cast<off_t>(window);
    size_t got = 0;
    while (got < window) {
        const ptrdiff_t r =
            rz_file_pread(fd, buf + got, window - got, from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    off_t cut = size;
    if (got == window && !(window >= 2 && buf[window - 2] == '\n' && buf[window - 1] == '\n')) {
        bool last = true;  // the candidate nearest the end: the one a cut header line can be
        // Every position of the window, the last one too: a tail of one byte (a kill after
        // the first byte of an entry) starts at window - 1.
        for (size_t at = window; at-- > 0;) {
            const bool starts =
                at >= 2 ? buf[at - 2] == '\n' && buf[at - 1] == '\n' : at == 0 && from == 0;
            if (!starts) continue;
            const char *p = buf + at;
            const size_t n = window - at;
            // A header line cut before its end: a number first, and no line end yet.
            const bool cut_header = last && n < LOGSRV_HEADER_MAX &&
                                    ((p[0] >= '0' && p[0] <= '9') || p[0] == '-') &&
                                    std::memchr(p, '\n', n) == nullptr;
            last = false;
            if (cut_header || logsrv_is_header(p, n)) {
                cut = from + static_cast<off_t>(at);
                break;
            }
        }
        if (cut < size && rz_file_truncate(fd, cut) != 0) cut = size;
    }
    std::free(buf);
    return cut;
}

size_t logsrv_drop_text(char *buf, size_t cap, uint32_t count, size_t budget) {
    if (buf == nullptr || cap == 0) return 0;
    const int n =
        snprintf(buf, cap,
                 "%s%lu records of this module were dropped here: the log server's "
                 "queue was over its memory budget of %zu bytes",
                 count == UINT32_MAX ? "at least " : "", static_cast<unsigned long>(count), budget);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

size_t logsrv_lost_text(char *buf, size_t cap, uint32_t count, int error) {
    if (buf == nullptr || cap == 0) return 0;
    char why[128];
    (void)rz_err_text(error, why, sizeof why);
    const int n =
        count == 1 ? snprintf(buf, cap,
                              "1 record of this module was lost here: the log server could not "
                              "write it to this file (%s)",
                              why)
                   : snprintf(buf, cap,
                              "%s%lu records of this module were lost here: the log server could "
                              "not write them to this file (%s)",
                              count == UINT32_MAX ? "at least " : "",
                              static_cast<unsigned long>(count), why);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

const char *logsrv_name_text(const char *name, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return buf;
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; name != nullptr && i < LOGSRV_NAME_SIZE - 1 && name[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
        const size_t need = plain ? 1 : 4;
        if (n + need >= cap) break;
        if (plain) {
            buf[n++] = static_cast<char>(c);
        } else {
            buf[n++] = '\\';
            buf[n++] = 'x';
            buf[n++] = hex[c >> 4];
            buf[n++] = hex[c & 15];
        }
    }
    buf[n] = '\0';
    return buf;
}
