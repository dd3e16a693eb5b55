// SPDX-License-Identifier: MIT
// Tests of the log server's pieces without a socket: the table order, the time text, the level
// tags, the bounded record view, and the writer's opening, entries and rotation on scratch
// files in a temporary LOG_DIR.
#include "logsrv/logsrv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "logsrv/logsrv_test_util.h"
#include "logsrv/logsrv_writer_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::mask_now;
using dztest::record;
using dztest::text_record;
using namespace dzlogsrv;  // the writer's fixture, shared with the platform parts

using dztest::T_MAR4;
constexpr const char *S_MAR4 = "Mon Mar 04 09:15:00 2024";

// The rules that debug builds of the server assert, each broken once on purpose: a function of
// one thread's side called while another thread runs that side, a file-state change that
// logsrv_file_state does not list, and a freeing step out of its order. Each must stop the
// process with its assertion.
TEST(LogsrvRulesDeathTest, BrokenRulesStopADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    static const char other_thread = 0;  // a mark that is not the calling thread's
    struct Case {
        const char *what;
        void (*fault)();
        const char *assertion;
    } cases[] = {
        {"the writer's take on another thread",
         [] {
             logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_MIN);
             run->writer_thread.store(&other_thread);
             (void)logsrv_ready_take(run);
         },
         "logsrv_on_writer"},
        {"the receiver's count of nodes on another thread",
         [] {
             logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_MIN);
             run->receiver_thread.store(&other_thread);
             logsrv_idle_added(run);
         },
         "logsrv_on_receiver"},
        {"to_open entered again",
         [] {
             log_node n;
             logsrv_file_enter(&n, logsrv_file_state::to_open, nullptr, 0);
         },
         "logsrv_file_may_enter"},
        {"refused left",
         [] {
             log_node n;
             logsrv_file_enter(&n, logsrv_file_state::refused, nullptr, -1);
             logsrv_file_enter(&n, logsrv_file_state::failed, nullptr, -1);
         },
         "logsrv_file_may_enter"},
        {"a node collected that was never offered",
         [] {
             logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_MIN);
             log_node n;
             run->idle_offers.store(&n);
             logsrv_idle_collect(run);
         },
         "logsrv_retire::offered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.fault(), c.assertion);
    }
#endif
}

TEST(LogNodeCmp, OrdersNamesAsUnsignedBytesCaseSensitively) {
    struct Case {
        const char *a, *b;
        int expect;
    } cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"", "a", -1},
        {"Mod", "mod", -1},
        {"mod", "Mod", 1},
        {"z", "\xe9t\xe9", -1},
        {"\x7f", "\x80", -1},
        {"0123456789012345678901234567890", "0123456789012345678901234567890", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        log_node a, b;
        reset(a, c.a);
        reset(b, c.b);
        a.count = 5;  // nothing but the names counts
        b.size.store(-1);
        EXPECT_EQ(log_node_cmp(&a, &b, nullptr), c.expect);
    }
}

// What a run takes from the environment, each setting beside its default: LOG_DIR kept whole
// up to the longest path (and its full length told), longer ones cut where no path fits
// either way; a budget that is no size or 0, and a cap that is no whole number from 1, read
// as none; a rotation refused with its words and the defaults kept; a port that is no port
// read as -1 with its text for the refusal.
TEST(LogsrvConfig, ReadsEachSettingOrItsDefault) {
    const std::string longest(LOGSRV_PATH_SIZE, 'd');
    const std::string longer = longest + "more";
    struct Case {
        const char *what;
        const char *var;
        std::string value;
        std::string log_dir;
        size_t log_dir_len;
        size_t budget;
        int32_t rotate_size;
        std::string refusal;
        size_t open_files;
        int port;
    };
    const size_t B = LOGSRV_BUDGET_DEFAULT;
    const int32_t R = LOGSRV_ROTATE_SIZE;
    const Case cases[] = {
        {"nothing set", "LOG_PORT", "", ".", 1, B, R, "", 0, LOGEXHG_PORT},
        {"LOG_DIR", "LOG_DIR", "/var/log/x", "/var/log/x", 10, B, R, "", 0, LOGEXHG_PORT},
        {"longest LOG_DIR", "LOG_DIR", longest, longest, longest.size(), B, R, "", 0, LOGEXHG_PORT},
        {"longer LOG_DIR", "LOG_DIR", longer, longest, longer.size(), B, R, "", 0, LOGEXHG_PORT},
        {"budget", "LOG_QUEUE_BUDGET", "64M", ".", 1, size_t{64} << 20, R, "", 0, LOGEXHG_PORT},
        {"budget 0", "LOG_QUEUE_BUDGET", "0", ".", 1, B, R, "", 0, LOGEXHG_PORT},
        {"budget no size", "LOG_QUEUE_BUDGET", "lots", ".", 1, B, R, "", 0, LOGEXHG_PORT},
        {"rotation", "LOG_ROTATE_SIZE", "1M", ".", 1, B, 1 << 20, "", 0, LOGEXHG_PORT},
        {"rotation refused", "LOG_ROTATE_SIZE", "1K", ".", 1, B, R,
         "LOG_ROTATE_SIZE '1K' is below the least rotation size, 64K (65536 characters)", 0,
         LOGEXHG_PORT},
        {"open files", "LOG_OPEN_FILES", "12", ".", 1, B, R, "", 12, LOGEXHG_PORT},
        {"open files 0", "LOG_OPEN_FILES", "0", ".", 1, B, R, "", 0, LOGEXHG_PORT},
        {"open files no number", "LOG_OPEN_FILES", "12x", ".", 1, B, R, "", 0, LOGEXHG_PORT},
        {"port", "LOG_PORT", "5000", ".", 1, B, R, "", 0, 5000},
        {"no port", "LOG_PORT", "70000", ".", 1, B, R, "", 0, -1},
    };
    dztest::EnvGuard unset[] = {{"LOG_DIR", nullptr},         {"LOG_QUEUE_BUDGET", nullptr},
                                {"LOG_ROTATE_SIZE", nullptr}, {"LOG_ROTATE_KEEP", nullptr},
                                {"LOG_OPEN_FILES", nullptr},  {"LOG_PORT", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::EnvGuard set(c.var, c.value.c_str());
        logsrv_config config;
        ASSERT_EQ(logsrv_config_read(&config), &config);
        EXPECT_EQ(std::string(config.log_dir), c.log_dir);
        EXPECT_EQ(config.log_dir_len, c.log_dir_len);
        EXPECT_EQ(config.budget, c.budget);
        EXPECT_EQ(config.rotate_size, c.rotate_size);
        EXPECT_EQ(config.rotate_keep, LOGSRV_ROTATE_KEEP);
        EXPECT_EQ(std::string(config.rotate_refusal), c.refusal);
        EXPECT_EQ(config.open_files, c.open_files);
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.port_text != nullptr ? std::string(config.port_text) : "",
                  c.port < 0 ? c.value : "");
    }
}

TEST(LogTimestr, EnglishNamesZeroFilledDayInLocalTime) {
    dztest::EnvGuard tz("TZ", "UTC");
    logfmt_clock clk{};
    tzset();
    log_timestr_reset(&clk);
    struct Case {
        int32_t t;
        const char *text;
    } cases[] = {
        {0, "Thu Jan 01 00:00:00 1970"},
        {T_MAR4, S_MAR4},
        {951782400, "Tue Feb 29 00:00:00 2000"},
        {2147483647, "Tue Jan 19 03:14:07 2038"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_STREQ(log_timestr(&clk, c.t), c.text);
    }
    // Local time: a zone two hours east of UTC (no zone files needed for this form). Texts
    // already made are kept until the reset that a starting writer makes.
    dztest::set_env("TZ", "XST-2");
    tzset();
    EXPECT_STREQ(log_timestr(&clk, 2147483647), "Tue Jan 19 03:14:07 2038");
    log_timestr_reset(&clk);
    EXPECT_STREQ(log_timestr(&clk, 0), "Thu Jan 01 02:00:00 1970");
    EXPECT_STREQ(log_timestr(&clk, T_MAR4), "Mon Mar 04 11:15:00 2024");
    EXPECT_STREQ(log_timestr(&clk, 0), "Thu Jan 01 02:00:00 1970");
    dztest::set_env("TZ", "UTC");
    tzset();
    log_timestr_reset(&clk);
}

TEST(LogTimestr, NegativeMeansNow) {
    dztest::EnvGuard tz("TZ", "UTC");
    logfmt_clock clk{};
    tzset();
    log_timestr_reset(&clk);
    for (int32_t t : {-1, -5, INT32_MIN}) {
        SCOPED_TRACE(t);
        const time_t before = time(nullptr);
        const std::string text = log_timestr(&clk, t);
        const time_t after = time(nullptr);
        EXPECT_TRUE(text == dztest::c_timestr(before) || text == dztest::c_timestr(after)) << text;
    }
}

TEST(LogsrvLevelTag, FiveTagsAndTheNearestOutsideTheScale) {
    struct Case {
        int32_t level;
        const char *tag;
    } cases[] = {{INT32_MIN, "[None]"}, {-5, "[None]"},   {0, "[None]"},         {1, "[None]"},
                 {2, "[Fatal]"},        {3, "[Warning]"}, {4, "[Normal]"},       {5, "[Debug]"},
                 {6, "[Debug]"},        {9, "[Debug]"},   {INT32_MAX, "[Debug]"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(logfmt_level_tag(c.level), c.tag);
    }
}

TEST(LogsrvViewRecord, ReadsOnlyInsideTheDatagram) {
    struct Case {
        const char *what;
        std::string dgram;
        bool has_text;
        std::string text, hex;
    } cases[] = {
        {"well formed", text_record("m", 4, 0, "x=7", "\x01\xab\xff"), true, "x=7", "\x01\xab\xff"},
        {"header only", record("m", 4, 0, "", 0, 0), false, "", ""},
        {"text of only its zero", text_record("m", 4, 0, ""), true, "", ""},
        {"negative text_len: raw bytes start at the text", record("m", 4, 0, "ab", -3, 2), false,
         "", "ab"},
        {"negative hex_len", record("m", 4, 0, std::string("hi\0xy", 5), 3, -7), true, "hi", ""},
        {"huge text_len is clipped", record("m", 4, 0, "abc", 1 << 30, 2), true, "abc", ""},
        {"huge hex_len is clipped", record("m", 4, 0, std::string("a\0xyz", 5), 2, 1 << 30), true,
         "a", "xyz"},
        {"no zero byte: text to its end", record("m", 4, 0, "abcdef", 4, 2), true, "abcd", "ef"},
        {"early zero: raw bytes still behind text_len",
         record("m", 4, 0, std::string("a\0bcXY", 6), 4, 2), true, "a", "XY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A heap block of exactly the datagram's length, so that the sanitizer sees any overread.
        void *copy = base_malloc(c.dgram.size());
        std::memcpy(copy, c.dgram.data(), c.dgram.size());
        logsrv_view v;
        ASSERT_EQ(logsrv_view_record(copy, c.dgram.size(), &v), 0);
        EXPECT_EQ(v.has_text, c.has_text);
        EXPECT_EQ(std::string(v.text, v.text_n), c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.hex), v.hex_n), c.hex);
        EXPECT_EQ(v.level, 4);
        base_free(&copy);
    }
    logsrv_view v;
    const std::string shortd = record("m", 4, 0, "", 0, 0);
    EXPECT_EQ(logsrv_view_record(shortd.data(), 47, &v), -1);
    EXPECT_EQ(logsrv_view_record(nullptr, 100, &v), -1);
}

// The header line as the C library formats it, "%-8d%-10s: (%s) -- (%s)\n", for numbers of
// any width and sign and every tag; and a buffer too small for the entry holds its first bytes.
TEST(LogsrvFormatEntry, HeaderLineForAnyNumberAndLevelAndCutAtTheCap) {
    const std::string dgram = text_record("m", 4, T_MAR4, "body", "\x01\x02");
    logsrv_view v;
    ASSERT_EQ(logsrv_view_record(dgram.data(), dgram.size(), &v), 0);
    const char *rec_time = "Mon Mar 04 09:15:00 2024", *now_time = "Tue Mar 05 10:00:01 2024";
    const int32_t numbers[] = {0,         1,  7,        1234567,   12345678,
                               123456789, -1, -1234567, INT32_MAX, INT32_MIN};
    for (int32_t level : {INT32_MIN, 0, 1, 2, 3, 4, 5, 6}) {
        v.level = level;
        for (int32_t n : numbers) {
            SCOPED_TRACE(std::to_string(level) + " " + std::to_string(n));
            char want[128];
            snprintf(want, sizeof want, "%-8d%-10s: (%s) -- (%s)\nbody\n\t01 02 \n\n",
                     static_cast<int>(n), logfmt_level_tag(level), rec_time, now_time);
            char got[256];
            const size_t len = logfmt_compose(got, sizeof got, n, &v, rec_time, now_time);
            EXPECT_EQ(std::string(got, len), want);
        }
    }
    const std::string full = "7       [Debug]   : (" + std::string(rec_time) + ") -- (" + now_time +
                             ")\nbody\n\t01 02 \n\n";
    v.level = 5;
    for (size_t cap : {size_t{1}, size_t{5}, size_t{8}, size_t{12}, size_t{40}, full.size() - 1}) {
        SCOPED_TRACE(cap);
        std::string got(cap + 8, '#');
        const size_t len = logfmt_compose(&got[0], cap, 7, &v, rec_time, now_time);
        EXPECT_EQ(len, cap);
        EXPECT_EQ(got.substr(0, len), full.substr(0, cap));
        EXPECT_EQ(got.substr(cap), std::string(8, '#'));  // nothing stored past the cap
    }
}

TEST_F(LogsrvWriter, EntriesGoOnFromTheNodeCountWithHeaderTextAndHexRows) {
    open("app");
    node.count = 6;
    write(text_record("app", 4, T_MAR4, "x=7"));
    write(text_record("app", 4, T_MAR4, "x=7", "\x01\xab\xff"));
    EXPECT_EQ(mask_now(log("app.log")),
              "7       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n"
              "x=7\n"
              "\n"
              "8       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n"
              "x=7\n"
              "\t01 ab ff \n"
              "\n");
    EXPECT_EQ(node.count, 8);
}

TEST_F(LogsrvWriter, EntryBodiesForOddAndMalformedRecords) {
    std::string hex20, hex21, row20;
    for (int i = 0; i < 21; i++) {
        hex21 += static_cast<char>(i == 0 ? 0x00 : i == 20 ? 0xff : i);
        char cell[8];
        snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(hex21.back()));
        if (i < 20) row20 += cell;
    }
    hex20 = hex21.substr(0, 20);
    struct Case {
        const char *what;
        std::string dgram;
        std::string expect;  // the entry after its number
    } cases[] = {
        {"48-byte record", record("m", 3, T_MAR4, "", 0, 0),
         "[Warning] : (Mon Mar 04 09:15:00 2024) -- (NOW)\n\n\n"},
        {"20 raw bytes: one row", text_record("m", 2, T_MAR4, "t", hex20),
         "[Fatal]   : (Mon Mar 04 09:15:00 2024) -- (NOW)\nt\n\t" + row20 + "\n\n"},
        {"21 raw bytes: a second row", text_record("m", 5, T_MAR4, "t", hex21),
         "[Debug]   : (Mon Mar 04 09:15:00 2024) -- (NOW)\nt\n\t" + row20 + "\n\tff \n\n"},
        {"level 0", text_record("m", 0, T_MAR4, "zero"),
         "[None]    : (Mon Mar 04 09:15:00 2024) -- (NOW)\nzero\n\n"},
        {"level 9", text_record("m", 9, T_MAR4, "nine"),
         "[Debug]   : (Mon Mar 04 09:15:00 2024) -- (NOW)\nnine\n\n"},
        {"level -5", text_record("m", -5, T_MAR4, "neg"),
         "[None]    : (Mon Mar 04 09:15:00 2024) -- (NOW)\nneg\n\n"},
        {"negative text_len", record("m", 1, T_MAR4, "AB", -1, 2),
         "[None]    : (Mon Mar 04 09:15:00 2024) -- (NOW)\n\n\t41 42 \n\n"},
        {"huge hex_len", record("m", 1, T_MAR4, std::string("a\0\x10", 3), 2, 1 << 30),
         "[None]    : (Mon Mar 04 09:15:00 2024) -- (NOW)\na\n\t10 \n\n"},
        {"no zero byte", record("m", 1, T_MAR4, "abc", 3, 0),
         "[None]    : (Mon Mar 04 09:15:00 2024) -- (NOW)\nabc\n\n"},
        {"time 0", text_record("m", 1, 0, "t0"),
         "[None]    : (Thu Jan 01 00:00:00 1970) -- (NOW)\nt0\n\n"},
    };
    open("m");
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = log("m.log");
        write(c.dgram);
        char head[16];
        snprintf(head, sizeof head, "%-8d", ++number);
        EXPECT_EQ(mask_now(log("m.log").substr(before.size())), head + c.expect);
        EXPECT_EQ(node.size.load(), static_cast<int32_t>(log("m.log").size()));
    }
}

TEST_F(LogsrvWriter, NegativeRecordTimeShowsTheTimeOfWritingTwice) {
    open("neg");
    const time_t before = time(nullptr);
    write(text_record("neg", 4, -1, "a"));
    const time_t after = time(nullptr);
    const std::string got = log("neg.log");
    // "1       [Normal]  : (" is 21 characters, then the two texts with ") -- (" between.
    ASSERT_GE(got.size(), 21u + 24 + 6 + 24);
    const std::string first = got.substr(21, 24), second = got.substr(21 + 24 + 6, 24);
    for (const std::string &s : {first, second}) {
        bool in_window = false;
        for (time_t t = before; t <= after; t++) in_window |= s == dztest::c_timestr(t);
        EXPECT_TRUE(in_window) << s;
    }
}

TEST_F(LogsrvWriter, OpeningTakesTheSizeOfAnExistingFileAndAppends) {
    dztest::write_file(dir.file("old.log"), std::string(1234, 'o'));
    open("old");
    EXPECT_EQ(node.size.load(), 1234);
    EXPECT_EQ(std::string(node.path), dir.file("old.log"));
    write(text_record("old", 4, T_MAR4, "new"));
    const std::string got = log("old.log");
    EXPECT_EQ(got.substr(0, 1234), std::string(1234, 'o'));
    EXPECT_EQ(got.substr(1234, 2), "1 ");  // numbering starts at 1 behind an earlier run
    EXPECT_EQ(node.size.load(), static_cast<int32_t>(got.size()));
}

TEST_F(LogsrvWriter, RotatesOnlyAboveTheThresholdAndReplacesTheBackup) {
    struct Case {
        int32_t size;
        bool rotates_first;
    } cases[] = {{LOGSRV_ROTATE_SIZE, false}, {LOGSRV_ROTATE_SIZE + 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string old(static_cast<size_t>(c.size), 'o');
        if (node.file != nullptr) fclose(node.file);  // the server's file, kept to itself
        node.file = nullptr;
        dztest::write_file(dir.file("r.log"), old);
        dztest::write_file(dir.file("r.log.bak"), "stale backup\n");
        open("r");  // a file this large at its first opening
        write(text_record("r", 4, T_MAR4, "first"));
        write(text_record("r", 4, T_MAR4, "second"));
        const std::string e1 = "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nfirst\n\n";
        const std::string e2 =
            "2       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nsecond\n\n";
        if (c.rotates_first) {
            // Rotated before the first entry; the second entry follows in the new file.
            EXPECT_EQ(log("r.log.bak"), old);
            EXPECT_EQ(mask_now(log("r.log")), e1 + e2);
        } else {
            // The first entry still goes in; the file is then above the threshold, so the
            // second entry rotates it and goes on with the next number.
            EXPECT_EQ(mask_now(log("r.log.bak")), old + e1);
            EXPECT_EQ(mask_now(log("r.log")), e2);
        }
        EXPECT_EQ(node.size.load(), static_cast<int32_t>(log("r.log").size()));
    }
}

// With keep N, each rotation moves every backup one generation on, newest first: ".bak", then
// ".bak.2" ... ".bak.N", the oldest replaced. Something not a regular file at any generation's
// path stops the rotation, so that the file grows on and no backup is lost but the oldest.
TEST_F(LogsrvWriter, RotationShiftsTheBackupsItKeeps) {
    w->rotation.size = 64;  // below what a run takes, so that every entry rotates the next one
    const auto e = [](int n, const std::string &text) {
        char head[16];
        snprintf(head, sizeof head, "%-8d", n);
        return head + std::string("[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n") + text +
               "\n\n";
    };
    struct Case {
        const char *name;
        int keep;
        const char *blocked;  // a generation's suffix made a directory first, or null
        std::vector<std::pair<std::string, std::string>> files;  // suffix, content
    };
    const Case cases[] = {
        {"one", 1, nullptr, {{".log", e(5, "5")}, {".log.bak", e(4, "4")}}},
        {"three",
         3,
         nullptr,
         {{".log", e(5, "5")},
          {".log.bak", e(4, "4")},
          {".log.bak.2", e(3, "3")},
          {".log.bak.3", e(2, "2")}}},
        {"blocked",
         3,
         ".log.bak.2",
         {{".log", e(1, "1") + e(2, "2") + e(3, "3") + e(4, "4") + e(5, "5")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w->rotation.keep = c.keep;
        if (c.blocked != nullptr)
            ASSERT_EQ(dztest::make_dir(dir.file(c.name + std::string(c.blocked))), 0);
        if (node.file != nullptr) fclose(node.file);  // the server's file, kept to itself
        node.file = nullptr;
        open(c.name);
        for (int i = 1; i <= 5; i++) write(text_record(c.name, 4, T_MAR4, std::to_string(i)));
        for (const auto &f : c.files)
            EXPECT_EQ(mask_now(log((c.name + f.first).c_str())), f.second) << f.first;
        std::vector<std::string> have;
        for (const std::string &n : dztest::list_dir(dir.path()))
            if (n.rfind(c.name + std::string("."), 0) == 0) have.push_back(n);
        EXPECT_EQ(have.size(), c.files.size() + (c.blocked != nullptr ? 1 : 0));
    }
}

TEST_F(LogsrvWriter, FailedReopeningDiscardsTheRecordUnnumbered) {
    DZTEST_SKIP_ON_WINDOWS("a directory that holds an open file cannot be renamed");
    const std::string sub = dir.file("sub");
    ASSERT_EQ(dztest::make_dir(sub), 0);
    dztest::EnvGuard in_sub("LOG_DIR", sub.c_str());
    dztest::write_file(sub + "/f.log", std::string(LOGSRV_ROTATE_SIZE + 1, 'o'));
    open("f");
    // The directory goes away under the open file: the rotation cannot make a new file.
    ASSERT_EQ(rename(sub.c_str(), dir.file("gone").c_str()), 0);
    write(text_record("f", 4, T_MAR4, "lost"), -1);
    EXPECT_EQ(node.file, nullptr);
    EXPECT_EQ(node.size.load(), 0);  // to be opened again on the next pass
    EXPECT_EQ(node.count, 0);
    EXPECT_EQ(log("gone/f.log").size(), static_cast<size_t>(LOGSRV_ROTATE_SIZE + 1));
    // Once the directory is back, the next opening works and numbering starts at 1.
    ASSERT_EQ(rename(dir.file("gone").c_str(), sub.c_str()), 0);
    ASSERT_EQ(logsrv_open(&node), 0);
    write(text_record("f", 4, T_MAR4, "kept"));
    EXPECT_EQ(log("sub/f.log.bak").size(), static_cast<size_t>(LOGSRV_ROTATE_SIZE + 1));
    EXPECT_EQ(mask_now(log("sub/f.log")),
              "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nkept\n\n");
}

TEST_F(LogsrvWriter, OpeningRefusesUnusableNamesAndPaths) {
    ASSERT_EQ(dztest::make_dir(dir.file("a")), 0);
    // LOG_DIR lengths that put the log path at 251 characters (its backup, with the zero,
    // just fits 256) and at 252 (the backup would not).
    const size_t base = dir.path().size() + 1;  // the directory and its slash
    std::string fits = dir.path() + "/" + std::string(251 - base - 6, 'd');
    std::string too_long = dir.path() + "/" + std::string(252 - base - 6, 'e');
    ASSERT_EQ(dztest::make_dir(fits), 0);
    ASSERT_EQ(dztest::make_dir(too_long), 0);
    struct Case {
        const char *what;
        std::string log_dir;
        const char *name;
        bool opens;
        std::string created;  // a file that must (opens) or must not exist afterwards
    } cases[] = {
        {"slash", dir.path(), "a/b", false, dir.file("a/b.log")},
        {"backslash", dir.path(), "a\\b", false, dir.file("a\\b.log")},
        {"missing directory", dir.file("nowhere"), "m", false, dir.file("nowhere")},
        {"backup path would not fit", too_long, "m", false, too_long + "/m.log"},
        {"backup path just fits", fits, "m", true, fits + "/m.log"},
        {"plain name", dir.path(), "plain", true, dir.file("plain.log")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::EnvGuard env("LOG_DIR", c.log_dir.c_str());
        log_node n;
        reset(n, c.name);
        EXPECT_EQ(logsrv_open(&n), c.opens ? 0 : -1);
        EXPECT_EQ(n.file != nullptr, c.opens);
        EXPECT_EQ(n.size.load(), c.opens ? 0 : -1);
        EXPECT_EQ(dztest::file_exists(c.created), c.opens);
        if (n.file != nullptr) fclose(n.file);
    }
}

// The state an opening leaves decides what becomes of the module's next records: a refused
// name's are dropped by the receiver on arrival and its opening is never tried again; a failed
// opening's are queued and the opening is tried again after a pause. So a name that can never
// have a file must not be left failed, nor a missing directory or a path that is no regular
// file be refused for the run.
TEST_F(LogsrvWriter, OpeningLeavesTheStateThatSaysWhatComesNext) {
    ASSERT_EQ(dztest::make_dir(dir.file("dir.log")), 0);
    struct Case {
        const char *what;
        std::string log_dir;
        const char *name;
        logsrv_file_state state;
    } cases[] = {
        {"plain name", dir.path(), "plain", logsrv_file_state::open},
        {"slash", dir.path(), "a/b", logsrv_file_state::refused},
        {"control byte", dir.path(), "a\x1b", logsrv_file_state::refused},
        {"missing directory", dir.file("nowhere"), "m", logsrv_file_state::failed},
        {"a directory in the file's place", dir.path(), "dir", logsrv_file_state::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::EnvGuard env("LOG_DIR", c.log_dir.c_str());
        log_node n;
        reset(n, c.name);
        (void)logsrv_open(&n);
        EXPECT_EQ(n.file_state.load(), c.state);
        EXPECT_EQ(n.file != nullptr, c.state == logsrv_file_state::open);
        if (c.state == logsrv_file_state::failed) EXPECT_GT(n.retry_at, 0);
        if (n.file != nullptr) fclose(n.file);
    }
}

TEST_F(LogsrvWriter, WithoutLogDirFilesGoToTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        dztest::EnvGuard env("LOG_DIR", value);
        log_node n;
        reset(n, value == nullptr ? "unset" : "empty");
        EXPECT_EQ(logsrv_open(&n), 0);
        EXPECT_EQ(std::string(n.path), std::string("./") + n.name + ".log");
        if (n.file != nullptr) fclose(n.file);
    }
    EXPECT_TRUE(dztest::file_exists(dir.file("unset.log")));
    EXPECT_TRUE(dztest::file_exists(dir.file("empty.log")));
    ASSERT_EQ(chdir(cwd), 0);
}

// A server killed in the middle of a long entry can leave it cut (the kernel stops a write at
// a page boundary). The first opening of a run cuts such a tail back to the last whole entry:
// a file that does not end with an entry's closing empty line loses what follows the last
// header line that begins the file or follows an empty line. Anything else stays as it was.
TEST_F(LogsrvWriter, FirstOpeningCutsATornLastEntry) {
    const std::string a =
        "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:00 2024)\none\n\n";
    const std::string b =
        "2       [Debug]   : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:00 2024)\ntwo\n\n";
    struct Case {
        const char *what;
        std::string before, after;
    } cases[] = {
        {"whole entries", a + b, a + b},
        {"cut in the text", a + b.substr(0, b.size() - 3), a},
        {"cut in the header line", a + b.substr(0, 30), a},
        {"cut in the raw bytes", a + b.substr(0, b.size() - 2) + "\n\t01 02 0", a},
        {"the only entry cut", b.substr(0, b.size() - 1), ""},
        {"an empty line inside the cut text", a + b.substr(0, b.size() - 2) + "\n\nmore", a},
        {"not a log file", "some text\nwithout entries", "some text\nwithout entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::write_file(dir.file("torn.log"), c.before);
        open("torn");
        EXPECT_EQ(node.size.load(),
                  static_cast<int32_t>((dztest::torn_tail_repaired ? c.after : c.before).size()));
        fclose(node.file);
        node.file = nullptr;
        EXPECT_EQ(log("torn.log"), dztest::torn_tail_repaired ? c.after : c.before);
    }
}

// The repair at both edges of its window: a tail of one or two bytes (a kill right after an
// entry's first byte) is cut and the whole entries before it are kept; a file that is only
// such a tail becomes empty; the longest tail a torn entry can leave is still found, and one
// longer than any entry is no entry of ours and stays. Once, a one-byte tail was skipped and
// the last whole entry cut instead (a one-entry file lost its entry), and a file of one byte
// was never looked at.
TEST_F(LogsrvWriter, FirstOpeningCutsTornTailsOfEveryLength) {
    const std::string head =
        "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:00 2024)\n";
    const std::string a = head + "one\n\n";
    const std::string b = "2" + head.substr(1) + "two\n\n";
    const std::string c = "3" + head.substr(1) + "three\n\n";
    const std::string longest =
        "4" + head.substr(1) + std::string(LOGFMT_ENTRY_MAX - 1 - head.size(), 'x');
    struct Case {
        const char *what;
        std::string before, after;
    } cases[] = {
        {"three entries and one byte of a fourth", a + b + c + "4", a + b + c},
        {"one entry and one byte", a + "2", a},
        {"one entry and a minus sign", a + "-", a},
        {"one entry and two bytes", a + "2 ", a},
        {"only one byte", "1", ""},
        {"only two bytes", "1 ", ""},
        {"the longest torn tail", a + longest, a},
        {"a tail longer than any entry", a + longest + "xx", a + longest + "xx"},
        {"only a line end", "\n", "\n"},
        {"only a letter", "x", "x"},
        {"one entry and a line end", a + "\n", a + "\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        dztest::write_file(dir.file("edge.log"), k.before);
        open("edge");
        const std::string &want = dztest::torn_tail_repaired ? k.after : k.before;
        EXPECT_EQ(node.size.load(), static_cast<int32_t>(want.size()));
        fclose(node.file);
        node.file = nullptr;
        EXPECT_EQ(log("edge.log"), want);
    }
}

// Only the first opening of a run repairs: a reopening (after a rotation) takes the file as
// the writer left it.
TEST_F(LogsrvWriter, ReopeningInTheSameRunLeavesTheFileAsItIs) {
    dztest::write_file(
        dir.file("again.log"),
        "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:00 2024)\ncut");
    open("again");
    if (dztest::torn_tail_repaired) EXPECT_EQ(log("again.log"), "");
    // Closed as the writer closes an idle file, to be opened again by name.
    logsrv_file_enter(&node, logsrv_file_state::to_open, nullptr, 0);
    dztest::write_file(
        dir.file("again.log"),
        "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (Mon Mar 04 09:15:00 2024)\ncut");
    ASSERT_EQ(logsrv_open(&node), 0);
    EXPECT_EQ(node.size.load(), 80);
}

// The whole writer thread over records queued beforehand: a run with its modules made as the
// receiver makes them, and the writer run to its end (the run counts as stopped), once per
// round, in a temporary LOG_DIR with TZ fixed to UTC.
struct QueuedWriter {
    QueuedWriter() { tzset(); }
    ~QueuedWriter() {
        known_hooks.group_single.store(false);
        known_hooks.write.store(nullptr);
        logsrv_run_free(run);
    }
    QueuedWriter(const QueuedWriter &) = delete;
    QueuedWriter &operator=(const QueuedWriter &) = delete;

    log_node *module(const std::string &name) {
        log_node *node = new (base_malloc(sizeof(log_node))) log_node;
        snprintf(node->name, sizeof node->name, "%s", name.c_str());
        node->queue = queue_create();
        EXPECT_EQ(avl_probe(run->log_tree, node), node);
        return node;
    }
    void queue(log_node *node, const std::string &d) {
        void *copy = base_malloc(d.size());
        std::memcpy(copy, d.data(), d.size());
        EXPECT_EQ(queue_insert(node->queue, copy), 0);
        logsrv_ready_add(run, node);
    }
    void queue_drops(log_node *node, uint32_t count, int32_t time) {
        void *mark = base_malloc(sizeof(logsrv_drop_mark));
        const logsrv_drop_mark m{count, time};
        std::memcpy(mark, &m, sizeof m);
        EXPECT_EQ(queue_insert(node->queue, mark), 0);
        logsrv_ready_add(run, node);
    }
    // Writes everything queued, as the last pass of a run would, and closes every file.
    void write_all() {
        run->logsrv_state.store(logsrv_run_state::stopped);
        (void)logsrv_writer(run);
    }
    // Every file of the directory, by name, with the time of writing masked.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        for (const std::string &name : dztest::list_dir(dir.path()))
            all[name] = mask_now(dztest::read_text(dir.file(name)));
        return all;
    }

    dztest::TempDir dir;
    dztest::EnvGuard tz{"TZ", "UTC"};
    dztest::EnvGuard log_dir{"LOG_DIR", dir.path().c_str()};
    logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_DEFAULT);
};

// Record seq of module m; every tenth carries raw bytes too, up to the largest record's room,
// so that groups hold long and short entries and rotations fall among them.
std::string rounds_record(const std::string &m, int seq) {
    const std::string text = m + " record " + std::to_string(seq);
    std::string hex;
    if (seq % 10 == 0) {
        const size_t room = LOGSRV_PAYLOAD_MAX - text.size() - 1;
        hex.assign(static_cast<size_t>(seq) * 7919 % room + 1, '\0');
        for (size_t i = 0; i < hex.size(); i++) hex[i] = static_cast<char>(i * 31 + seq);
    }
    return text_record(m, 1 + seq % 5, T_MAR4 + seq, text, hex);
}

// Group writes change how many writes an entry takes, nothing else: the files and backups that
// the same records make (across rotations, long raw-byte records, drop entries, visits cut at
// LOGSRV_VISIT_MAX, many modules) are the same, byte for byte and number for number, as those
// of one write per entry.
TEST(LogsrvGroups, FilesAndBackupsAreThoseOfOneWritePerEntry) {
    std::map<std::string, std::string> seen[2];  // by round and file, for each kind of writer
    for (int single = 0; single < 2; single++) {
        QueuedWriter q;
        ASSERT_NE(q.run, nullptr);
        known_hooks.group_single.store(single != 0);
        std::vector<log_node *> nodes;
        for (int m = 0; m < 24; m++) nodes.push_back(q.module("mod" + std::to_string(m)));
        int seq = 0;
        for (int round = 0; round < 4; round++) {
            for (size_t m = 0; m < nodes.size(); m++) {
                // Three loud modules rotate once or twice a round; the others write a little.
                const int n = m < 3 ? 420 : 1 + static_cast<int>(m) % 4;
                for (int i = 0; i < n; i++) {
                    q.queue(nodes[m], rounds_record(nodes[m]->name, ++seq));
                    if (i % 97 == 13) q.queue_drops(nodes[m], 1 + i % 3, T_MAR4 + seq);
                }
            }
            q.write_all();
            for (const auto &f : q.files())
                seen[single]["round " + std::to_string(round) + " " + f.first] = f.second;
        }
    }
    ASSERT_EQ(seen[0].size(), seen[1].size());
    std::set<std::string> backups;  // the loud module's backups, as they changed
    for (const auto &f : seen[1]) {
        SCOPED_TRACE(f.first);
        ASSERT_EQ(seen[0].count(f.first), 1u);
        EXPECT_TRUE(seen[0][f.first] == f.second);  // compared, not printed: megabytes
        if (f.first.find(" mod0.log.bak") != std::string::npos) backups.insert(f.second);
    }
    EXPECT_GE(backups.size(), 3u);
}

// The write hook's script: every write takes at most cap bytes (0: as asked), and from the
// write numbered fail on (0: none) writes fail with ENOSPC, as a disk that filled up.
struct WriteScript {
    size_t cap;
    int fail;
};
WriteScript g_script;
int g_writes;
ptrdiff_t scripted_write(int fd, const void *buf, size_t n) {
    if (g_script.fail > 0 && ++g_writes >= g_script.fail) {
        errno = ENOSPC;
        return -1;
    }
    return rz_file_write(fd, buf, g_script.cap > 0 ? std::min(n, g_script.cap) : n);
}

std::string plain_entry(int number, int32_t time, const char *tag, const std::string &text) {
    char head[128];
    snprintf(head, sizeof head, "%-8d%-10s: (%s) -- (NOW)\n", number, tag,
             dztest::c_timestr(time).c_str());
    return head + text + "\n\n";
}

// A write that comes back short in the middle of a group is continued where it stopped; one
// that fails there keeps the entries written whole, cuts off the part of the one it broke, and
// loses that one and every one behind it in the group, told by one warning before the next
// entry written and numbered so that numbers run on: no entry torn, none written twice.
TEST(LogsrvGroups, ShortAndFailedWritesInTheMiddleOfAGroup) {
    QueuedWriter q;
    ASSERT_NE(q.run, nullptr);
    // The length of each of the first nine entries, the time of writing in place of "NOW".
    const size_t one = plain_entry(1, T_MAR4, "[Normal]", "record 1").size() + LOGFMT_TIME_LEN - 3;
    struct Case {
        const char *what;
        WriteScript script;
        int written;  // of the ten records of the group, those that reach the file
    } cases[] = {
        {"short writes of 7 bytes", {7, 0}, 10},
        {"short writes ending between entries", {2 * one, 0}, 10},
        {"short writes, then a failure in the fourth entry", {one + 5, 4}, 3},
        {"a short write, then a failure at an entry's end", {2 * one, 2}, 2},
        {"a failure at the start", {0, 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "g" + std::to_string(&c - cases);
        log_node *node = q.module(name);
        g_script = c.script;
        g_writes = 0;
        const unsigned long unwritten = q.run->writer.unwritten;
        known_hooks.write.store(scripted_write);
        for (int i = 1; i <= 10; i++)
            q.queue(node, text_record(name, 4, T_MAR4, "record " + std::to_string(i)));
        q.write_all();
        known_hooks.write.store(nullptr);
        EXPECT_EQ(q.run->writer.unwritten - unwritten, static_cast<unsigned long>(10 - c.written));
        q.queue(node, text_record(name, 4, T_MAR4 + 60, "after"));
        q.write_all();

        std::string want;
        int number = 0;
        for (int i = 1; i <= c.written; i++)
            want += plain_entry(++number, T_MAR4, "[Normal]", "record " + std::to_string(i));
        if (c.written < 10)
            want += plain_entry(++number, T_MAR4, "[Warning]",
                                std::to_string(10 - c.written) +
                                    " records of this module were lost here: the log server "
                                    "could not write them to this file (No space left on "
                                    "device)");
        want += plain_entry(++number, T_MAR4 + 60, "[Normal]", "after");
        const std::string got = dztest::read_text(q.dir.file(name + ".log"));
        EXPECT_EQ(mask_now(got), want);
        EXPECT_EQ(node->count, number);
    }
}

}  // namespace
