// SPDX-License-Identifier: MIT
// The log files' parser, called directly: entries composed by logfmt_compose() read back with
// every field; what is no entry skipped and counted, and a torn last entry found where the
// server's repair would cut it; the same reading whether the bytes come whole or in pieces;
// and the shared builder's byte mode, which the composer relies on to cut at its cap.
#include "logfmt/logfmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "known/known_buf.h"
#include "support/log_entries.h"

extern "C" long long dz_c99_read(const char *text, size_t n, unsigned long *entries,
                                 unsigned long *torn, char *out, size_t cap);

namespace {

const char *const T1 = "Mon Mar 04 09:15:00 2024";
const char *const T2 = "Tue Mar 05 10:00:01 2024";

std::string compose(int32_t number, int32_t level, const std::string &text,
                    const std::string &raw = "") {
    logfmt_view v;
    std::memset(&v, 0, sizeof v);
    v.level = level;
    v.has_text = true;
    v.text = text.data();
    v.text_n = text.size();
    v.hex = reinterpret_cast<const unsigned char *>(raw.data());
    v.hex_n = raw.size();
    std::string out(LOGFMT_ENTRY_LEN(text.size(), raw.size()), '\0');
    out.resize(logfmt_compose(&out[0], out.size(), number, &v, T1, T2));
    return out;
}

std::string drop_text(uint32_t count) {
    char buf[256];
    const size_t n = logfmt_drop_text(buf, sizeof buf, count, 65536);
    return std::string(buf, n);
}

std::string lost_text(uint32_t count) {
    char buf[LOGFMT_LOST_TEXT_SIZE];
    const size_t n = logfmt_lost_text(buf, sizeof buf, count, 28);
    return std::string(buf, n);
}

}  // namespace

// Every field of a composed entry reads back: number, level and tag, both times, the place
// line, the text (empty lines in it included), the raw bytes, and the counts of the server's
// own warnings.
TEST(LogfmtParse, ReadsBackEveryFieldOfComposedEntries) {
    std::string raw21;
    for (int i = 0; i < 21; i++) raw21 += static_cast<char>(i * 13);
    struct Case {
        const char *name;
        int32_t number, level;
        std::string text, raw;
        std::string where, body_text;
        logfmt_kind kind;
        unsigned long count;
    };
    const Case cases[] = {
        {"plain", 7, 4, "x=7", "", "", "x=7", LOGFMT_RECORD, 0},
        {"empty", -1, 1, "", "", "", "", LOGFMT_RECORD, 0},
        {"place", 2147483647, 5, "file [a.c] line [12]\nhello", "", "file [a.c] line [12]", "hello",
         LOGFMT_RECORD, 0},
        {"negative line", 3, 5, "file [] line [-4]\nm", "", "file [] line [-4]", "m", LOGFMT_RECORD,
         0},
        {"no place without digits", 3, 5, "file [a.c] line []\nm", "", "", "file [a.c] line []\nm",
         LOGFMT_RECORD, 0},
        {"empty lines in the text", 4, 4, "a\n\nb\n\n", "", "", "a\n\nb\n\n", LOGFMT_RECORD, 0},
        {"dump of 21", 5, 2, "bytes", raw21, "", "bytes", LOGFMT_RECORD, 0},
        {"dump only", 6, 3, "", std::string(40, '\xff'), "", "", LOGFMT_RECORD, 0},
        {"drop", 8, 3, drop_text(12), "", "", drop_text(12), LOGFMT_DROPPED, 12},
        {"drop run full", 9, 3, drop_text(UINT32_MAX), "", "", drop_text(UINT32_MAX),
         LOGFMT_DROPPED, UINT32_MAX},
        {"lost one", 10, 3, lost_text(1), "", "", lost_text(1), LOGFMT_LOST, 1},
        {"lost some", 11, 3, lost_text(5), "", "", lost_text(5), LOGFMT_LOST, 5},
        {"drop text at another level", 12, 4, drop_text(12), "", "", drop_text(12), LOGFMT_RECORD,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = compose(c.number, c.level, c.text, c.raw);
        const dztest::stored_reading r = dztest::read_log_entries(e + e);
        EXPECT_TRUE(r.whole());
        ASSERT_EQ(r.entries.size(), 2U);
        const dztest::stored_entry &got = r.entries[1];
        EXPECT_EQ(got.offset, e.size());
        EXPECT_EQ(got.len, e.size());
        EXPECT_EQ(got.number, c.number);
        EXPECT_EQ(got.level, c.level);
        EXPECT_EQ(got.tag, logfmt_level_tag(c.level));
        EXPECT_EQ(got.rec_time, T1);
        EXPECT_EQ(got.now_time, T2);
        EXPECT_EQ(got.where, c.where);
        EXPECT_EQ(got.text, c.body_text);
        EXPECT_EQ(std::string(got.hex.begin(), got.hex.end()), c.raw);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.count, c.count);
    }
}

// Bytes that are no entry are skipped up to the next entry and counted once a run; a last
// entry that the input cuts short is torn, from its header line on, the header line itself
// counting also when it is cut before its end, as the server's repair cuts them.
TEST(LogfmtParse, SkipsAndCountsBadBytesAndFindsATornTail) {
    const std::string a = compose(1, 4, "a"), b = compose(2, 4, "b\nfile");
    const std::string head = a.substr(0, a.find('\n') + 1);
    struct Case {
        const char *name;
        std::string input;
        size_t entries;
        unsigned long skipped;
        size_t torn_at;  // npos: none
    };
    const size_t none = std::string::npos;
    const Case cases[] = {
        {"whole", a + b, 2, 0, none},
        {"empty", "", 0, 0, none},
        {"binary garbage first", std::string("\x00\xff\x01zz\n\n", 7) + a, 1, 1, none},
        {"text after an empty line", a + "garbage\n\n" + b, 2, 0, none},  // a's text
        {"torn body", a + b.substr(0, b.size() - 1), 1, 0, a.size()},
        {"torn header line", a + b.substr(0, 30), 1, 0, a.size()},
        {"first byte only", a + "2", 1, 0, a.size()},
        // The line is no header line and not cut short: the last header line is a's.
        {"header line without its end", a + head.substr(0, head.size() - 1) + " and more", 0, 0, 0},
        {"line of no entry behind the last", a + "x\n\n\n" + b + "zz", 1, 0, a.size() + 4},
        {"cut header not last", a + "12\nzz", 0, 0, 0},
        {"header of no tag",
         "1       [Info]    : (" + std::string(T1) + ") -- (" + T2 + ")\n\n" + a, 1, 1, none},
        {"too long", head + std::string(LOGFMT_ENTRY_MAX, 'x') + "\n\n" + a, 1, 1, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const dztest::stored_reading r = dztest::read_log_entries(c.input);
        EXPECT_EQ(r.entries.size(), c.entries);
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_EQ(r.torn ? r.torn_at : none, c.torn_at);
    }
}

// Bytes handed over in pieces, as a program reading a file through a bounded buffer does,
// read as the same entries as the bytes whole, a piece of one byte at a time included.
TEST(LogfmtParse, ReadsTheSameInPiecesAsWhole) {
    std::string text;
    for (int i = 1; i <= 30; i++)
        text += compose(i, 1 + i % 5, "entry\n\n" + std::to_string(i), std::string(i, 'x'));
    // An entry longer than any the writer makes fills a buffer of LOGFMT_SPAN_MAX on its own.
    const std::string a = compose(31, 4, "a");
    text += a.substr(0, a.find('\n') + 1) + std::string(LOGFMT_ENTRY_MAX, 'x') + "\n\n";
    text += "garbage\x01\n\n" + compose(32, 4, "last") + compose(33, 4, "torn").substr(0, 50);
    const dztest::stored_reading whole = dztest::read_log_entries(text);
    ASSERT_EQ(whole.entries.size(), 31U);
    ASSERT_EQ(whole.skipped, 1U);
    ASSERT_TRUE(whole.torn);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{80}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        std::vector<char> buf(LOGFMT_SPAN_MAX);
        size_t have = 0, taken = 0, base = 0;
        logfmt_parser p;
        logfmt_begin(&p, true);
        logfmt_entry e;
        std::vector<size_t> starts;
        size_t torn_at = std::string::npos;
        for (;;) {
            const size_t n = std::min({piece, buf.size() - have, text.size() - taken});
            std::memcpy(buf.data() + have, text.data() + taken, n);
            have += n;
            taken += n;
            logfmt_feed(&p, buf.data(), have, taken == text.size());
            logfmt_step s;
            while ((s = logfmt_next(&p, &e)) != LOGFMT_MORE && s != LOGFMT_END) {
                const size_t at = base + static_cast<size_t>(e.start - buf.data());
                if (s == LOGFMT_ENTRY) starts.push_back(at);
                if (s == LOGFMT_TORN) torn_at = at;
            }
            if (s == LOGFMT_END) break;
            ASSERT_TRUE(p.at > 0 || have < buf.size()) << "more asked of a full buffer";
            std::memmove(buf.data(), buf.data() + p.at, have - p.at);
            base += p.at;
            have -= p.at;
        }
        ASSERT_EQ(starts.size(), whole.entries.size());
        for (size_t i = 0; i < starts.size(); i++) EXPECT_EQ(starts[i], whole.entries[i].offset);
        EXPECT_EQ(torn_at, whole.torn_at);
        EXPECT_EQ(p.skipped, whole.skipped);
    }
}

// The builder's two modes: a text keeps its zero and holds cap - 1 characters; bytes take the
// whole cap. Either way the first cut sets truncated, and it stays set.
TEST(KnownBuf, TextKeepsItsZeroBytesFillTheCapAndACutStays) {
    char text[6];
    known_buf t;
    known_buf_init(&t, text, sizeof text);
    known_buf_append(&t, "abc", 3);
    known_buf_printf(&t, "%d", 1234);
    EXPECT_TRUE(t.truncated);
    EXPECT_STREQ(text, "abc12");
    known_buf_append(&t, "", 0);
    EXPECT_TRUE(t.truncated);

    char bytes[8];
    std::memset(bytes, '#', sizeof bytes);
    known_buf b;
    known_buf_init_bytes(&b, bytes, 5);
    known_buf_append(&b, "abcde", 5);
    EXPECT_FALSE(b.truncated);
    EXPECT_EQ(b.len, 5U);
    known_buf_append(&b, "f", 1);
    EXPECT_TRUE(b.truncated);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "abcde###");  // no zero, nothing past the cap
}

// A C caller (logfmt_c99_test.c, strict C99) reads the same entries as the C++ reading.
TEST(LogfmtParse, ReadsFromC) {
    const std::string text = compose(3, 4, "a") + compose(-4, 2, "b") + compose(9, 5, "c") +
                             compose(10, 4, "d").substr(0, 40);
    unsigned long entries = 0, torn = 0;
    char numbers[64];
    EXPECT_EQ(dz_c99_read(text.data(), text.size(), &entries, &torn, numbers, sizeof numbers), 8);
    EXPECT_EQ(entries, 3U);
    EXPECT_EQ(torn, 1U);
    EXPECT_STREQ(numbers, "3,-4,9,");
}
