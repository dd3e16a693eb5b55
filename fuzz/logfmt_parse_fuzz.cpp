// SPDX-License-Identifier: MIT
// Fuzz target: the log files' parser (logfmt_next) on any bytes. Read whole, the pieces it
// yields must cover the input from its first byte to its last, one after the other, each
// entry no longer than the longest one and its fields within it; read again in pieces of
// sizes the input chooses, through a buffer of LOGFMT_SPAN_MAX bytes as a program reading a
// file would use, it must find the same entries and torn tail and skip as many runs. Then an
// entry composed from the input's own text and bytes must read back as what was composed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "logfmt/logfmt.h"

namespace {

// What one reading found: the entries and torn tail as (offset, length), and the skips.
struct fz_reading {
    std::vector<std::pair<size_t, size_t>> found;
    unsigned long skipped = 0;
    unsigned long entries = 0;
};

// Checks the fields of an entry against its bytes.
void fz_check_entry(const logfmt_entry &e) {
    const char *end = e.start + e.len;
    DZ_FUZZ_CHECK(e.len <= LOGFMT_ENTRY_MAX + 2, "entry of %zu bytes", e.len);
    DZ_FUZZ_CHECK(e.level >= 1 && e.level <= 5, "level %d", e.level);
    DZ_FUZZ_CHECK(std::strlen(logfmt_level_tag(e.level)) == e.tag_n &&
                      std::memcmp(logfmt_level_tag(e.level), e.tag, e.tag_n) == 0,
                  "tag of level %d", e.level);
    DZ_FUZZ_CHECK(e.rec_time > e.start && e.now_time + LOGFMT_TIME_LEN < end, "time texts");
    DZ_FUZZ_CHECK(logfmt_is_header(e.start, e.len), "no header line");
    DZ_FUZZ_CHECK(e.text >= e.start && e.text + e.text_n <= end, "text outside the entry");
    if (e.where != nullptr)
        DZ_FUZZ_CHECK(e.where >= e.start && e.where + e.where_n < e.text && e.file > e.where &&
                          e.file + e.file_n < e.where + e.where_n,
                      "place outside the entry");
    if (e.hex != nullptr) {
        DZ_FUZZ_CHECK(e.hex >= e.text + e.text_n && e.hex + e.hex_len <= end, "dump outside");
        DZ_FUZZ_CHECK(e.hex_len == LOGFMT_HEX_LEN(e.hex_n), "dump of %zu characters, %zu bytes",
                      e.hex_len, e.hex_n);
        std::vector<unsigned char> raw(e.hex_n + 1);
        DZ_FUZZ_CHECK(logfmt_hex_bytes(&e, raw.data(), raw.size()) == e.hex_n, "raw bytes");
    }
    if (e.kind != LOGFMT_RECORD) DZ_FUZZ_CHECK(e.level == LOGFMT_WARNING_LEVEL, "warning level");
}

fz_reading fz_read_whole(const char *data, size_t size, bool whole) {
    fz_reading r;
    logfmt_parser p;
    logfmt_begin(&p, whole);
    logfmt_feed(&p, data, size, true);
    logfmt_entry e;
    size_t at = 0;
    for (int steps = 0;; steps++) {
        DZ_FUZZ_CHECK(steps <= static_cast<int>(size) + 1, "no progress after %d steps", steps);
        const logfmt_step s = logfmt_next(&p, &e);
        DZ_FUZZ_CHECK(s != LOGFMT_MORE, "asks for more at the end of the input");
        if (s == LOGFMT_END) break;
        DZ_FUZZ_CHECK(e.start == data + at && e.len > 0, "piece at %zu, expected at %zu",
                      static_cast<size_t>(e.start - data), at);
        if (s == LOGFMT_ENTRY) fz_check_entry(e);
        if (s == LOGFMT_TORN) DZ_FUZZ_CHECK(at + e.len == size, "torn entry before the end");
        if (s != LOGFMT_SKIP) r.found.emplace_back(at, e.len);
        at += e.len;
    }
    DZ_FUZZ_CHECK(at == size, "pieces end at %zu of %zu", at, size);
    r.skipped = p.skipped;
    r.entries = p.entries;
    return r;
}

// The same bytes read through a bounded buffer, handed over in pieces of the sizes that
// choose gives.
fz_reading fz_read_pieces(const char *data, size_t size, dzfuzz::input &choose) {
    fz_reading r;
    std::vector<char> buf(LOGFMT_SPAN_MAX);
    size_t have = 0;   // bytes in buf
    size_t taken = 0;  // bytes of data read into buf so far
    size_t base = 0;   // the offset in data of buf[0]
    logfmt_parser p;
    logfmt_begin(&p, true);
    logfmt_entry e;
    for (int feeds = 0;; feeds++) {
        DZ_FUZZ_CHECK(feeds <= static_cast<int>(size) + 2, "no progress after %d feeds", feeds);
        size_t n = choose.in_range<size_t>(1, 4096);
        if (n > buf.size() - have) n = buf.size() - have;
        if (n > size - taken) n = size - taken;
        std::memcpy(buf.data() + have, data + taken, n);
        have += n;
        taken += n;
        logfmt_feed(&p, buf.data(), have, taken == size);
        logfmt_step s;
        while ((s = logfmt_next(&p, &e)) != LOGFMT_MORE && s != LOGFMT_END) {
            if (s != LOGFMT_SKIP)
                r.found.emplace_back(base + static_cast<size_t>(e.start - buf.data()), e.len);
        }
        if (s == LOGFMT_END) break;
        DZ_FUZZ_CHECK(taken < size, "asks for more at the end of the input");
        // Keep what the parser has not read; a full buffer is never answered with MORE.
        DZ_FUZZ_CHECK(p.at > 0 || have < buf.size(), "asks for more with a full buffer");
        std::memmove(buf.data(), buf.data() + p.at, have - p.at);
        base += p.at;
        have -= p.at;
    }
    r.skipped = p.skipped;
    r.entries = p.entries;
    return r;
}

// An entry composed of the input's text (no line end, no zero) and raw bytes reads back whole.
void fz_round_trip(dzfuzz::input &in) {
    const int32_t number = in.any<int32_t>();
    const int32_t level = in.in_range<int32_t>(1, 5);
    std::string text = in.text(256);
    for (char &c : text)
        if (c == '\n' || c == '\0') c = ' ';
    const std::string raw = in.text(256);
    logfmt_view v;
    std::memset(&v, 0, sizeof v);
    v.level = level;
    v.has_text = true;
    v.text = text.data();
    v.text_n = text.size();
    v.hex = reinterpret_cast<const unsigned char *>(raw.data());
    v.hex_n = raw.size();
    static char entry[LOGFMT_ENTRY_LEN(256, 256)];
    const char *t1 = "Mon Mar 04 09:15:00 2024", *t2 = "Tue Mar 05 10:00:01 2024";
    const size_t n = logfmt_compose(entry, sizeof entry, number, &v, t1, t2);
    // The header line: a number of 1 to 11 characters padded to 8, the tag padded to 10.
    const size_t head = n - text.size() - LOGFMT_HEX_LEN(raw.size()) - 2;
    DZ_FUZZ_CHECK(head >= LOGFMT_HEADER_MAX - 3 && head <= LOGFMT_HEADER_MAX,
                  "header line of %zu characters", head);
    logfmt_parser p;
    logfmt_begin(&p, true);
    logfmt_feed(&p, entry, n, true);
    logfmt_entry e;
    DZ_FUZZ_CHECK(logfmt_next(&p, &e) == LOGFMT_ENTRY && e.len == n, "no whole entry");
    DZ_FUZZ_CHECK(e.number == number && e.level == level, "number or level");
    DZ_FUZZ_CHECK(std::memcmp(e.rec_time, t1, LOGFMT_TIME_LEN) == 0 &&
                      std::memcmp(e.now_time, t2, LOGFMT_TIME_LEN) == 0,
                  "time texts");
    const std::string got = std::string(e.where != nullptr ? e.where : e.text, e.text + e.text_n);
    DZ_FUZZ_CHECK(got == text, "text of %zu bytes read as %zu", text.size(), got.size());
    std::vector<unsigned char> back(raw.size() + 1);
    back.resize(logfmt_hex_bytes(&e, back.data(), back.size()));
    DZ_FUZZ_CHECK(
        back.size() == raw.size() && std::memcmp(back.data(), raw.data(), raw.size()) == 0,
        "raw bytes");
    DZ_FUZZ_CHECK(logfmt_next(&p, &e) == LOGFMT_END, "more than one entry");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const fz_reading whole = fz_read_whole(bytes, size, true);
    (void)fz_read_whole(bytes, size, false);
    dzfuzz::input choose(data, size);
    const fz_reading pieces = fz_read_pieces(bytes, size, choose);
    DZ_FUZZ_CHECK(pieces.found == whole.found, "%zu entries read in pieces, %zu whole",
                  pieces.found.size(), whole.found.size());
    DZ_FUZZ_CHECK(pieces.skipped == whole.skipped && pieces.entries == whole.entries,
                  "skipped %lu in pieces, %lu whole", pieces.skipped, whole.skipped);
    dzfuzz::input in(data, size);
    fz_round_trip(in);
    return 0;
}
