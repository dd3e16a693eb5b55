// SPDX-License-Identifier: MIT
// The composing half of the stored form: level tags, time texts, the entry itself, the hex
// dump, and the texts of the server's warning entries. The writer thread runs the composer for
// every record, so it is built from pieces into the caller's buffer and formats nothing; the
// console printing of the client shares the dump.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "known/known.h"
#include "known/known_buf.h"
#include "logfmt/logfmt.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr const char *LOGFMT_WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *LOGFMT_MON[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *LOGFMT_TAG[5] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};

}  // namespace

const char *logfmt_level_tag(int32_t level) { return LOGFMT_TAG[known_level_clamp(level) - 1]; }

void log_timestr_reset(logfmt_clock *c) {
    std::memset(c->slots, 0, sizeof c->slots);
    c->next = 0;
}

const char *log_timestr(logfmt_clock *c, int32_t t) {
    const time_t when = t < 0 ? time(nullptr) : static_cast<time_t>(t);
    for (const logfmt_clock_slot &slot : c->slots) {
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
    snprintf(c->text, sizeof c->text, "%s %s %02d %02d:%02d:%02d %04d", LOGFMT_WDAY[tm.tm_wday],
             LOGFMT_MON[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    logfmt_clock_slot &slot = c->slots[c->next];
    c->next = (c->next + 1) % 2;
    slot.used = true;
    slot.when = when;
    std::memcpy(slot.text, c->text, sizeof slot.text);
    return c->text;
}

void logfmt_hex_dump(known_buf *b, const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    // A row at a time: one append per 20 bytes, cut at the same character as cell by cell.
    char row[2 + 3 * LOGFMT_HEX_ROW] = {'\n', '\t'};
    for (size_t i = 0; i < n && !b->truncated; i += LOGFMT_HEX_ROW) {
        size_t k = n - i < LOGFMT_HEX_ROW ? n - i : LOGFMT_HEX_ROW;
        // Only the bytes whose cells begin within the room are read, as cell by cell.
        const size_t room = b->end - b->len;
        const size_t fit = room < 2 ? 1 : (room - 2) / 3 + 1;
        if (k > fit) k = fit;
        char *cell = row + 2;
        for (size_t c = 0; c < k; c++, cell += 3) {
            const unsigned v = bytes[i + c];
            cell[0] = digits[v >> 4];
            cell[1] = digits[v & 0xfu];
            cell[2] = ' ';
        }
        known_buf_append(b, row, 2 + 3 * k);
    }
}

size_t logfmt_compose(char *buf, size_t cap, int32_t number, const logfmt_view *view,
                      const char *rec_time, const char *now_time) {
    if (buf == nullptr || cap == 0 || view == nullptr) return 0;
    known_buf o;
    known_buf_init_bytes(&o, buf, cap);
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
    while (nf < LOGFMT_NUMBER_WIDTH) field[nf++] = ' ';
    known_buf_append(&o, field, nf);
    const char *tag = logfmt_level_tag(view->level);
    const size_t nt = std::strlen(tag);  // at most 9
    known_buf_append(&o, tag, nt);
    known_buf_append(&o, "          ", LOGFMT_TAG_WIDTH - nt);
    known_buf_append(&o, ": (", 3);
    if (rec_time != nullptr) known_buf_append(&o, rec_time, strnlen(rec_time, LOGFMT_TIME_SIZE));
    known_buf_append(&o, ") -- (", 6);
    if (now_time != nullptr) known_buf_append(&o, now_time, strnlen(now_time, LOGFMT_TIME_SIZE));
    known_buf_append(&o, ")\n", 2);

    if (view->has_text) known_buf_append(&o, view->text, view->text_n);
    logfmt_hex_dump(&o, view->hex, view->hex_n);
    known_buf_append(&o, "\n\n", 2);
    // An entry cut at cap (o.truncated) is returned as cut: only a record above the record
    // limit can give one, and the writer's room holds the longest entry of any other.
    return o.len;
}

size_t logfmt_drop_text(char *buf, size_t cap, uint32_t count, size_t budget) {
    if (buf == nullptr || cap == 0) return 0;
    known_buf b;
    known_buf_init(&b, buf, cap);
    known_buf_printf(&b,
                     "%s%lu records of this module were dropped here: the log server's "
                     "queue was over its memory budget of ",
                     count == UINT32_MAX ? "at least " : "", static_cast<unsigned long>(count));
    // The budget's digits apart: the builder's format check is the platform printf's, which
    // on Windows has no "%zu".
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%zu", budget);
    if (n > 0) known_buf_append(&b, digits, static_cast<size_t>(n));
    known_buf_append(&b, " bytes", 6);
    return b.len;
}

size_t logfmt_lost_text(char *buf, size_t cap, uint32_t count, int error) {
    if (buf == nullptr || cap == 0) return 0;
    char why[128];
    (void)rz_err_text(error, why, sizeof why);
    known_buf b;
    known_buf_init(&b, buf, cap);
    if (count == 1) {
        known_buf_printf(&b,
                         "1 record of this module was lost here: the log server could not "
                         "write it to this file (%s)",
                         why);
    } else {
        known_buf_printf(&b,
                         "%s%lu records of this module were lost here: the log server could "
                         "not write them to this file (%s)",
                         count == UINT32_MAX ? "at least " : "", static_cast<unsigned long>(count),
                         why);
    }
    return b.len;
}
