// SPDX-License-Identifier: MIT
// The reading half of the stored form: the recognition of a header line, and the parser that
// splits bytes into entries, skips what is no entry and finds a torn tail by the rules of the
// server's repair. It reads only the bytes it is handed, bounded by their length, and keeps
// all it knows in the caller's logfmt_parser.
#include <cstdint>
#include <cstring>

#include "logfmt/logfmt.h"

namespace {

constexpr const char *LOGFMT_TAGS[5] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};
// The header line's fixed tail behind the tag: ": (" time ") -- (" time ")\n".
constexpr size_t LOGFMT_HEAD_TAIL = 3 + LOGFMT_TIME_LEN + 6 + LOGFMT_TIME_LEN + 2;
// The longest header line logfmt_is_header() takes: a number of up to 12 characters.
constexpr size_t LOGFMT_HEAD_TAKEN = 12 + LOGFMT_TAG_WIDTH + LOGFMT_HEAD_TAIL;
// Longer than this from its header line to its end, an entry is no entry the writer made.
constexpr size_t LOGFMT_OVERLONG = LOGFMT_ENTRY_MAX + 2;
// The most bytes kept at LOGFMT_MORE: an entry of LOGFMT_OVERLONG, and behind it the start of
// a header line that is still too short to tell.
static_assert(LOGFMT_OVERLONG + LOGFMT_HEAD_TAKEN - 1 < LOGFMT_SPAN_MAX,
              "a buffer of LOGFMT_SPAN_MAX bytes is never answered with LOGFMT_MORE");

const char LOGFMT_DROP_MID[] =
    " records of this module were dropped here: the log server's queue was over its memory "
    "budget of ";
const char LOGFMT_LOST_ONE[] =
    "1 record of this module was lost here: the log server could not write it to this file (";
const char LOGFMT_LOST_MID[] =
    " records of this module were lost here: the log server could not write them to this "
    "file (";
const char LOGFMT_AT_LEAST[] = "at least ";

bool logfmt_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the header line at p (its line end included), or 0 when the n bytes at p do
// not begin with one. When e is not null and there is one, its fields go into e.
size_t logfmt_header(const char *p, size_t n, logfmt_entry *e) {
    size_t i = 0;
    if (i < n && p[i] == '-') i++;
    const size_t digits_from = i;
    while (i < n && i < 12 && logfmt_digit(p[i])) i++;
    if (i == digits_from) return 0;
    const size_t digits_to = i;
    while (i < LOGFMT_NUMBER_WIDTH && i < n && p[i] == ' ') i++;
    if (i < LOGFMT_NUMBER_WIDTH) return 0;
    for (size_t t = 0; t < 5; t++) {
        const char *tag = LOGFMT_TAGS[t];
        const size_t nt = std::strlen(tag);
        if (n - i < LOGFMT_TAG_WIDTH || std::memcmp(p + i, tag, nt) != 0) continue;
        size_t j = i + nt;
        while (j < i + LOGFMT_TAG_WIDTH && p[j] == ' ') j++;
        if (j != i + LOGFMT_TAG_WIDTH) return 0;
        if (n - j < LOGFMT_HEAD_TAIL) return 0;
        const char *q = p + j;
        if (std::memcmp(q, ": (", 3) != 0 ||
            std::memcmp(q + 3 + LOGFMT_TIME_LEN, ") -- (", 6) != 0 ||
            std::memcmp(q + 9 + size_t{2} * LOGFMT_TIME_LEN, ")\n", 2) != 0)
            return 0;
        if (e != nullptr) {
            int64_t v = 0;
            for (size_t d = digits_from; d < digits_to; d++) v = v * 10 + (p[d] - '0');
            e->number = digits_from == 1 ? -v : v;
            e->level = static_cast<int>(t) + 1;
            e->tag = p + i;
            e->tag_n = nt;
            e->rec_time = q + 3;
            e->now_time = q + 9 + LOGFMT_TIME_LEN;
        }
        return j + LOGFMT_HEAD_TAIL;
    }
    return 0;
}

// What begins at a position that follows an empty line (or begins the input).
enum class logfmt_start {
    no,      // no entry
    header,  // a whole header line
    cut,     // the input ends in the first part of a header line (final input only)
    unsure   // a header line may begin there; more bytes will tell
};

logfmt_start logfmt_start_at(const logfmt_parser *p, size_t q) {
    const char *s = p->buf + q;
    const size_t n = p->len - q;
    if (n > 0 && logfmt_header(s, n, nullptr) != 0) return logfmt_start::header;
    // A header line begins with a number; more bytes may make one of a shorter piece (its
    // times are only measured, so a line end within them does not tell). At the end, one
    // still without its line end may be cut short.
    const bool opening = n == 0 || logfmt_digit(s[0]) || s[0] == '-';
    if (!opening) return logfmt_start::no;
    if (!p->final) return n < LOGFMT_HEAD_TAKEN ? logfmt_start::unsure : logfmt_start::no;
    return n > 0 && n < LOGFMT_HEADER_MAX && std::memchr(s, '\n', n) == nullptr ? logfmt_start::cut
                                                                                : logfmt_start::no;
}

// Whether q follows an empty line: the two bytes before it are line ends (those before the
// bytes handed over counted by p->nl_before).
bool logfmt_after_empty_line(const logfmt_parser *p, size_t q) {
    if (q >= 2) return p->buf[q - 2] == '\n' && p->buf[q - 1] == '\n';
    if (q == 1) return p->nl_before >= 1 && p->buf[0] == '\n';
    return p->nl_before >= 2;
}

// The next position from `from` on that follows an empty line, or p->len when none does
// before the end (the end itself is never returned as a position that follows one).
size_t logfmt_next_start(const logfmt_parser *p, size_t from) {
    size_t q = from;
    while (q < p->len) {
        if (logfmt_after_empty_line(p, q)) return q;
        // Jump to the next line end: a start is two bytes behind one.
        const void *nl = std::memchr(p->buf + q, '\n', p->len - q);
        if (nl == nullptr) return p->len;
        const size_t at = static_cast<size_t>(static_cast<const char *>(nl) - p->buf);
        q = at + 1 > q ? at + 1 : q + 1;
    }
    return p->len;
}

// Reads an unsigned decimal number at s[*i..n) into *out, clamped at ULONG_MAX. False when no
// digit is there.
bool logfmt_count(const char *s, size_t n, size_t *i, unsigned long *out) {
    const size_t from = *i;
    unsigned long v = 0;
    while (*i < n && logfmt_digit(s[*i])) {
        const unsigned long d = static_cast<unsigned long>(s[*i] - '0');
        v = v > (~0UL - d) / 10 ? ~0UL : v * 10 + d;
        (*i)++;
    }
    *out = v;
    return *i > from;
}

bool logfmt_has(const char *s, size_t n, size_t *i, const char *lit, size_t lit_n) {
    if (n - *i < lit_n || std::memcmp(s + *i, lit, lit_n) != 0) return false;
    *i += lit_n;
    return true;
}

// Tells the server's own warnings by their whole text: drops over the budget, lost records.
void logfmt_kind_of(logfmt_entry *e) {
    e->kind = LOGFMT_RECORD;
    e->count = 0;
    e->at_least = false;
    if (e->level != LOGFMT_WARNING_LEVEL || e->where != nullptr || e->hex != nullptr) return;
    const char *s = e->text;
    const size_t n = e->text_n;
    size_t i = 0;
    unsigned long count = 0;
    if (logfmt_has(s, n, &i, LOGFMT_LOST_ONE, sizeof LOGFMT_LOST_ONE - 1)) {
        if (s[n - 1] != ')') return;
        e->kind = LOGFMT_LOST;
        e->count = 1;
        return;
    }
    const bool at_least = logfmt_has(s, n, &i, LOGFMT_AT_LEAST, sizeof LOGFMT_AT_LEAST - 1);
    if (!logfmt_count(s, n, &i, &count)) return;
    const size_t after_count = i;
    unsigned long budget = 0;
    if (logfmt_has(s, n, &i, LOGFMT_DROP_MID, sizeof LOGFMT_DROP_MID - 1) &&
        logfmt_count(s, n, &i, &budget) && logfmt_has(s, n, &i, " bytes", 6) && i == n) {
        e->kind = LOGFMT_DROPPED;
    } else {
        i = after_count;
        if (!logfmt_has(s, n, &i, LOGFMT_LOST_MID, sizeof LOGFMT_LOST_MID - 1) || s[n - 1] != ')')
            return;
        e->kind = LOGFMT_LOST;
    }
    e->count = count;
    e->at_least = at_least;
}

bool logfmt_cell(const char *c) {
    const auto hex = [](char h) { return logfmt_digit(h) || (h >= 'a' && h <= 'f'); };
    return hex(c[0]) && hex(c[1]) && c[2] == ' ';
}

// Whether s[0..n) is "\n\t" and then n / 3 cells.
bool logfmt_row(const char *s, size_t n) {
    if (n < 5 || s[0] != '\n' || s[1] != '\t' || (n - 2) % 3 != 0) return false;
    for (size_t c = 2; c < n; c += 3)
        if (!logfmt_cell(s + c)) return false;
    return true;
}

// Splits the body [from, to) of e into place, text and dump.
void logfmt_body(logfmt_entry *e, const char *from, const char *to) {
    e->hex = nullptr;
    e->hex_len = 0;
    e->hex_n = 0;
    // The dump is the body's tail: a last row of 1 to 20 cells, whole rows of 20 before it.
    const char *row = to;
    while (row > from && row[-1] != '\n') row--;
    if (row > from && row < to && *row == '\t') {
        const char *d = row - 1;  // the last row's "\n\t"
        const size_t cells = static_cast<size_t>(to - d - 2) / 3;
        if (cells >= 1 && cells <= LOGFMT_HEX_ROW && logfmt_row(d, static_cast<size_t>(to - d))) {
            size_t n = cells;
            constexpr size_t full = 2 + 3 * LOGFMT_HEX_ROW;
            while (static_cast<size_t>(d - from) >= full && logfmt_row(d - full, full)) {
                d -= full;
                n += LOGFMT_HEX_ROW;
            }
            e->hex = d;
            e->hex_len = static_cast<size_t>(to - d);
            e->hex_n = n;
            to = d;
        }
    }
    e->where = nullptr;
    e->where_n = 0;
    e->file = nullptr;
    e->file_n = 0;
    e->line = 0;
    e->text = from;
    e->text_n = static_cast<size_t>(to - from);
    // The place, "file [%s] line [%d]", is the text's first line when the sender put it there.
    const size_t n = e->text_n;
    const char *nl = static_cast<const char *>(std::memchr(from, '\n', n));
    if (n < 6 || std::memcmp(from, "file [", 6) != 0 || nl == nullptr || nl[-1] != ']') return;
    const char *d = nl - 1;  // the closing bracket
    while (d > from && logfmt_digit(d[-1])) d--;
    const char *digits = d;
    if (d > from && d[-1] == '-') d--;
    if (digits == nl - 1 || d - from < 6 + 8 || std::memcmp(d - 8, "] line [", 8) != 0) return;
    long line = 0;
    for (const char *c = digits; c < nl - 1; c++)
        line = line > 214748364 ? 2147483647 : line * 10 + (*c - '0');
    e->where = from;
    e->where_n = static_cast<size_t>(nl - from);
    e->file = from + 6;
    e->file_n = static_cast<size_t>(d - 8 - e->file);
    e->line = d < digits ? -line : line;
    e->text = nl + 1;
    e->text_n = static_cast<size_t>(to - e->text);
}

// The number of line ends directly before buf[at], as far as two (those before the bytes
// handed over included).
int logfmt_nl_before(const logfmt_parser *p, size_t at) {
    if (at >= 2)
        return (p->buf[at - 1] == '\n') + (p->buf[at - 1] == '\n' && p->buf[at - 2] == '\n');
    if (at == 1) return p->buf[0] == '\n' ? 1 + (p->nl_before >= 1) : 0;
    return p->nl_before;
}

logfmt_step logfmt_more(logfmt_parser *p) {
    p->nl_before = logfmt_nl_before(p, p->at);
    return LOGFMT_MORE;
}

// Skips from `from` (bytes of no entry from p->at) to the next position that follows an empty
// line and may begin an entry, or to the end.
logfmt_step logfmt_skip(logfmt_parser *p, logfmt_entry *e, size_t from) {
    size_t r = logfmt_next_start(p, from);
    while (r < p->len && logfmt_start_at(p, r) == logfmt_start::no) r = logfmt_next_start(p, r + 1);
    std::memset(e, 0, sizeof *e);
    e->start = p->buf + p->at;
    e->len = r - p->at;
    if (!p->lead_in) p->skipped_bytes += e->len;
    p->at = r;
    p->skipping = r == p->len;  // the end may still be within the bytes of no entry
    p->in_run = true;
    return LOGFMT_SKIP;
}

// Bytes of no entry begin at p->at: a new run, unless they go on from a run just skipped (one
// that stopped where more bytes were needed to tell) or lead into a file's tail.
void logfmt_begin_skip(logfmt_parser *p) {
    if (!p->in_run && !p->lead_in) p->skipped++;
    p->skipping = true;
}

// An entry or a torn tail was found: what is skipped after it is a new run.
void logfmt_found(logfmt_parser *p) {
    p->in_run = false;
    p->lead_in = false;
}

}  // namespace

bool logfmt_is_header(const char *p, size_t n) { return logfmt_header(p, n, nullptr) != 0; }

void logfmt_begin(logfmt_parser *p, bool whole) {
    std::memset(p, 0, sizeof *p);
    p->skipping = !whole;
    p->lead_in = !whole;
}

void logfmt_feed(logfmt_parser *p, const char *buf, size_t len, bool final) {
    p->buf = buf;
    p->len = len;
    p->at = 0;
    p->final = final;
}

logfmt_step logfmt_next(logfmt_parser *p, logfmt_entry *e) {
    if (p->buf == nullptr) return p->final ? LOGFMT_END : LOGFMT_MORE;  // nothing handed over
    if (p->at >= p->len) {
        if (p->final) return LOGFMT_END;
        p->at = p->len;
        return logfmt_more(p);
    }
    if (p->skipping) {
        // Bytes handed over anew while skipping: their first position is yet to be looked at.
        return logfmt_skip(p, e, p->at);
    }
    const size_t at = p->at;
    switch (logfmt_start_at(p, at)) {
        case logfmt_start::unsure:
            return logfmt_more(p);
        case logfmt_start::cut:
            std::memset(e, 0, sizeof *e);
            e->start = p->buf + at;
            e->len = p->len - at;
            p->at = p->len;
            p->torn++;
            logfmt_found(p);
            return LOGFMT_TORN;
        case logfmt_start::no:
            logfmt_begin_skip(p);
            return logfmt_skip(p, e, at + 1);
        case logfmt_start::header:
            break;
    }
    std::memset(e, 0, sizeof *e);
    const size_t h = logfmt_header(p->buf + at, p->len - at, e);
    // The entry ends before the next position that follows an empty line and begins an
    // entry, or at the end of the input when the input ends with an empty line.
    size_t q = logfmt_next_start(p, at + h + 1);
    for (;; q = logfmt_next_start(p, q + 1)) {
        if (q - at > LOGFMT_OVERLONG) break;
        if (q >= p->len) {
            if (!p->final) {
                if (p->len - at > LOGFMT_OVERLONG) break;
                return logfmt_more(p);
            }
            if (logfmt_after_empty_line(p, p->len) && p->len >= at + h + 1) {
                q = p->len;
                break;
            }
            // A last entry without its end: torn, as the server's repair takes it.
            e->start = p->buf + at;
            e->len = p->len - at;
            const char *body = p->buf + at + h;
            logfmt_body(e, body, p->buf + p->len);
            p->at = p->len;
            p->torn++;
            logfmt_found(p);
            return LOGFMT_TORN;
        }
        const logfmt_start s = logfmt_start_at(p, q);
        if (s == logfmt_start::unsure) return logfmt_more(p);
        if (s != logfmt_start::no) break;
    }
    if (q - at > LOGFMT_OVERLONG) {
        logfmt_begin_skip(p);
        return logfmt_skip(p, e, at + 1);
    }
    e->start = p->buf + at;
    e->len = q - at;
    const char *body = p->buf + at + h;
    const char *body_end = p->buf + q - 2;
    logfmt_body(e, body, body_end > body ? body_end : body);
    logfmt_kind_of(e);
    p->at = q;
    p->entries++;
    logfmt_found(p);
    return LOGFMT_ENTRY;
}

size_t logfmt_hex_bytes(const logfmt_entry *e, unsigned char *out, size_t cap) {
    const auto nibble = [](char c) {
        return static_cast<unsigned>(c >= 'a' ? c - 'a' + 10 : c - '0');
    };
    size_t n = 0;
    for (size_t i = 0; e->hex != nullptr && i + 2 < e->hex_len && n < cap;) {
        if (e->hex[i] == '\n') {
            i += 2;  // "\n\t"
            continue;
        }
        out[n++] = static_cast<unsigned char>(nibble(e->hex[i]) << 4 | nibble(e->hex[i + 1]));
        i += 3;
    }
    return n;
}
