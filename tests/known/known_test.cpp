// SPDX-License-Identifier: MIT
// The size parser that LOG_QUEUE_BUDGET and the server program's --queue-budget share: what
// reads as a size, and a size too large for size_t told apart from a text that is none, so
// that a program can refuse the one with its own message; and the port parser of LOG_PORT and
// the programs' --port.
#include "known/known.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct size_case {
    std::string text;
    known_size status;
    size_t bytes;  // with KNOWN_SIZE_OK
};

size_case ok(const char *text, size_t bytes) { return {text, KNOWN_SIZE_OK, bytes}; }
size_case none(const char *text) { return {text, KNOWN_SIZE_NOT_A_SIZE, 0}; }
size_case too_large(const std::string &text) { return {text, KNOWN_SIZE_TOO_LARGE, 0}; }

}  // namespace

TEST(KnownParseSize, ReadsSizesAndTellsTooLargeFromNone) {
    const std::string max = std::to_string(SIZE_MAX);
    std::string over = max;
    over.back() = static_cast<char>(over.back() + 1);  // SIZE_MAX ends in 5: no carry
    const size_case cases[] = {
        ok("0", 0),
        ok("500000", 500000),
        ok("64K", size_t{64} << 10),
        ok("64k", size_t{64} << 10),
        ok("1KiB", 1024),
        ok("1kib", 1024),
        ok("2MB", size_t{2} << 20),
        ok("1G", size_t{1} << 30),
        ok("7B", 7),
        ok(max.c_str(), SIZE_MAX),
        none(""),
        none("K"),
        none("-1"),
        none("+1"),
        none(" 1"),
        none("1 "),
        none("1T"),
        none("1iB"),
        none("1KK"),
        none("1.5M"),
        too_large(over),
        too_large("99999999999999999999"),
        too_large("99999999999999999999K"),
        too_large(std::to_string((SIZE_MAX >> 30) + 1) + "G"),
        // A too-large number followed by no suffix that reads is still no size.
        none("99999999999999999999X"),
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        size_t bytes = 12345;
        EXPECT_EQ(known_parse_size(c.text.c_str(), &bytes), c.status);
        EXPECT_EQ(bytes, c.status == KNOWN_SIZE_OK ? c.bytes : 12345U);
    }
    size_t bytes = 0;
    EXPECT_EQ(known_parse_size(nullptr, &bytes), KNOWN_SIZE_NOT_A_SIZE);
    // The least budget as the server's refusal names it is the least budget.
    ASSERT_EQ(known_parse_size(KNOWN_BUDGET_MIN_TEXT, &bytes), KNOWN_SIZE_OK);
    EXPECT_EQ(bytes, KNOWN_BUDGET_MIN);
}

// The port LOG_PORT and --port take: digits only, 1 to 65535; everything else is none (-1).
TEST(KnownParsePort, ReadsDigitsFromOneTo65535Only) {
    struct Case {
        const char *text;
        int port;
    };
    const Case cases[] = {
        {"1", 1},
        {"1977", 1977},
        {"65535", 65535},
        {"05000", 5000},
        {"0", -1},
        {"65536", -1},
        {"99999999999999999999999", -1},
        {"", -1},
        {"-1", -1},
        {"+1", -1},
        {" 1", -1},
        {"1 ", -1},
        {"1k", -1},
        {"0x10", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(known_parse_port(c.text), c.port);
    }
    EXPECT_EQ(known_parse_port(nullptr), -1);
}

// The clamp into the scale that every level table's index goes through: the ends and what lies
// beyond them, the int range's ends included, so that no table is ever read outside its five.
TEST(KnownLevelClamp, KeepsTheScaleAndMovesTheRestToItsEnds) {
    struct Case {
        int level;
        int clamped;
    };
    const Case cases[] = {
        {INT32_MIN, 1}, {-1, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {INT32_MAX, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(known_level_clamp(c.level), c.clamped);
    }
}

// The word of each level of the scale is one that reads back as that level, and a level
// outside the scale has none.
TEST(KnownLevelName, NamesTheFiveLevelsWithWordsThatReadBack) {
    const char *const words[] = {"none", "fatal", "warn", "run", "debug"};
    for (int level = KNOWN_LEVEL_MIN; level <= KNOWN_LEVEL_MAX; level++) {
        SCOPED_TRACE(level);
        const char *word = known_level_name(level);
        ASSERT_NE(word, nullptr);
        EXPECT_STREQ(word, words[level - 1]);
        EXPECT_EQ(known_level_word(word, std::strlen(word)), level);
    }
    for (int level : {INT32_MIN, -1, 0, 6, INT32_MAX}) EXPECT_EQ(known_level_name(level), nullptr);
}
