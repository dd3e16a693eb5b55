// SPDX-License-Identifier: MIT
// Tests of record emission: the datagrams writeLogInfo() and writeLogHex() send, captured on
// the loopback port and compared byte by byte, their results, what they echo, and the cuts of
// texts too long for the record area. Each case runs in a child process of its own, with the
// module "mod" registered at the level the case needs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "logexhg/logexhg.h"
#include "support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
using dzclient::echo_line;
using dzclient::FdCapture;
using dzclient::in_child;
using dzclient::Registered;

// The first byte is zero, so raw bytes treated as a string would be lost at once; the other two
// have the top bit set.
const unsigned char RAW3[3] = {0x00, 0xA5, 0xFF};

// A record as the wire carries it, with the time field zero: header, name cut to 31 and
// zero-filled, text and its zero byte, raw bytes.
bytes record(int level, const std::string &name, const std::string &text, const bytes &raw) {
    // 48 header bytes, the text, its zero byte and the raw bytes: "x=7" without raw bytes gives 48
    // + 3 + 1 = 52. Filling with zeros up front supplies the text's end and the unused part of the
    // name field.
    bytes r(48 + text.size() + 1 + raw.size(), 0);
    // Four 32-bit integers in the machine's own byte order, at offsets 0, 4, 8 and 12: text length
    // with its zero byte, raw length, level, and the time, which expect_record() checks apart from
    // the rest.
    const int32_t head[4] = {static_cast<int32_t>(text.size() + 1),
                             static_cast<int32_t>(raw.size()), level, 0};
    std::memcpy(r.data(), head, sizeof head);
    // The name field runs from offset 16 to 47; copying at most 31 bytes leaves its last byte zero
    // even for a longer name.
    std::memcpy(r.data() + 16, name.data(), std::min<size_t>(name.size(), 31));
    std::memcpy(r.data() + 48, text.data(), text.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given even for a size
    // of 0.
    if (!raw.empty()) std::memcpy(r.data() + 48 + text.size() + 1, raw.data(), raw.size());
    return r;
}

// Checks a received datagram against the expected record; its time must lie in [t0, t1].
void expect_record(bytes got, const bytes &want, time_t t0, time_t t1) {
    ASSERT_GE(got.size(), 16u);
    int32_t t;
    std::memcpy(&t, got.data() + 12, sizeof t);
    EXPECT_GE(t, static_cast<int32_t>(t0));
    EXPECT_LE(t, static_cast<int32_t>(t1));
    // record() leaves the time zero, so the received one is cleared to let the whole datagrams be
    // compared.
    std::memset(got.data() + 12, 0, 4);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
}

// One call at one current level, and what it must send, echo and return.
struct emit_case {
    const char *what;
    int cur;  // the module's current level
    // Runs in the child after the module is registered, so the data it uses has to be static or
    // global, or be captured.
    std::function<int()> call;
    int ret;
    bool sent;         // false: no datagram and no echo
    int level;         // the record's level
    std::string name;  // the record's name field (and the echoed name)
    std::string text;  // the record text without its zero byte
    bytes raw;
};

// Runs one case: registers the module with the echo on, opens both captures, makes the call, then
// checks result, datagram and echo. The captures must exist before the call, or what it sends and
// prints would be missed.
void run_case(const emit_case &c) {
    SCOPED_TRACE(c.what);
    in_child([&c] {
        Registered reg(c.cur, true);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        // The call lies between two clock readings, so the record's time has to fall within them
        // even if a second ends meanwhile.
        const time_t t0 = time(nullptr);
        const int rc = c.call();
        const time_t t1 = time(nullptr);
        const std::string echoed = out.text();
        EXPECT_EQ(rc, c.ret);
        bytes got;
        if (!c.sent) {
            EXPECT_FALSE(cap.recv(got, 200)) << "a datagram was sent";
            EXPECT_EQ(echoed, "");
            return;
        }
        ASSERT_TRUE(cap.recv(got));
        expect_record(got, record(c.level, c.name, c.text, c.raw), t0, t1);
        // The echo is built from the same name and text as the record, so a case with a cut text
        // also checks that the echo is cut alike. Raw bytes have no part in it.
        EXPECT_EQ(echoed, echo_line(c.name, c.level, c.text));
        EXPECT_FALSE(cap.recv(got, 100)) << "more than one datagram";
    });
}

const std::string PFX_A12 = "file [a.c] line [12]\n";

// The sizes add up as header, text, zero byte and raw bytes: 48 + 21 + 3 + 1 = 73 with the prefix,
// 48 + 3 + 1 = 52 without it, and 48 + 0 + 1 + 3 = 52 for the three raw bytes.
TEST(WriteLog, MatchesTheWorkedExamples) {
    const emit_case cases[] = {
        {"info at 5: prefix, 73 bytes",
         5,
         [] { return writeLogInfo(nullptr, 3, "a.c", 12, "x=%d", 7); },
         0,
         true,
         3,
         "mod",
         PFX_A12 + "x=7",
         {}},
        {"info at 4: no prefix, 52 bytes",
         4,
         [] { return writeLogInfo(nullptr, 3, "a.c", 12, "x=%d", 7); },
         0,
         true,
         3,
         "mod",
         "x=7",
         {}},
        {"hex, null format, three bytes: 52 bytes", 4,
         [] { return writeLogHex(nullptr, 4, "a.c", 12, RAW3, 3, nullptr); }, 0, true, 4, "mod", "",
         bytes(RAW3, RAW3 + 3)},
        {"info above the current level",
         4,
         [] { return writeLogInfo(nullptr, 5, "a.c", 12, "x=%d", 7); },
         4,
         false,
         0,
         "",
         "",
         {}},
    };
    for (const auto &c : cases) run_case(c);
    // These check record() itself against the sizes in the case names, so that a mistake in the
    // helper cannot pass unnoticed. bytes(3) below is three zero bytes, not one byte of value 3.
    EXPECT_EQ(record(3, "mod", PFX_A12 + "x=7", {}).size(), 73u);
    EXPECT_EQ(record(3, "mod", "x=7", {}).size(), 52u);
    EXPECT_EQ(record(4, "mod", "", bytes(3)).size(), 52u);
}

// The two calls differ in order. writeLogInfo() lowers first, so 7 becomes 5 and passes at 5,
// while 6 becomes 5 and is filtered at 4. writeLogHex() filters first, so 7 is above 5 and the
// call returns 5.
TEST(WriteLog, LowersLevelsAboveFiveOnlyAfterTheFilterInHex) {
    const emit_case cases[] = {
        {"info level 7 is sent as 5",
         5,
         [] { return writeLogInfo(nullptr, 7, "a.c", 12, "hi"); },
         0,
         true,
         5,
         "mod",
         PFX_A12 + "hi",
         {}},
        {"hex level 7 is filtered",
         5,
         [] { return writeLogHex(nullptr, 7, "a.c", 12, RAW3, 3, "hi"); },
         5,
         false,
         0,
         "",
         "",
         {}},
        {"info level 6 below the current level 4 is still filtered as 5",
         4,
         [] { return writeLogInfo(nullptr, 6, "a.c", 12, "hi"); },
         4,
         false,
         0,
         "",
         "",
         {}},
    };
    for (const auto &c : cases) run_case(c);
}

// Levels 0 and -3 pass at each current level from 1 to 5 and reach the record unchanged. The echo
// has no word for them: echo_line() clamps both to 1, which gives NONE.
TEST(WriteLog, StoresLevelsBelowOneUnchangedAtEveryCurrentLevel) {
    for (int cur = 1; cur <= 5; ++cur) {
        SCOPED_TRACE(cur);
        // Only current level 5 adds the file and line, so the expected text changes in the last
        // round alone.
        const std::string text = cur == 5 ? "file [z.c] line [1]\nlow" : "low";
        run_case({"info level 0",
                  cur,
                  [] { return writeLogInfo(nullptr, 0, "z.c", 1, "low"); },
                  0,
                  true,
                  0,
                  "mod",
                  text,
                  {}});
        run_case({"hex level -3", cur,
                  [] { return writeLogHex(nullptr, -3, "z.c", 1, RAW3, 1, "low"); }, 0, true, -3,
                  "mod", text, bytes(RAW3, RAW3 + 1)});
    }
}

// The current level decides: a level 1 message at 5 gets the prefix, a level 4 message at 4 does
// not. The prefix stays when the format is null, and a null file name is written as (null).
TEST(WriteLog, PrefixFollowsTheCurrentLevelNotTheMessage) {
    const emit_case cases[] = {
        {"level 1 at 5 has the prefix",
         5,
         [] { return writeLogInfo(nullptr, 1, "dir/b.c", 345, "m"); },
         0,
         true,
         1,
         "mod",
         "file [dir/b.c] line [345]\nm",
         {}},
        {"level 4 at 4 has none",
         4,
         [] { return writeLogInfo(nullptr, 4, "b.c", 3, "m"); },
         0,
         true,
         4,
         "mod",
         "m",
         {}},
        {"hex at 5 with a null format: the prefix alone", 5,
         [] { return writeLogHex(nullptr, 2, "a.c", 12, RAW3, 3, nullptr); }, 0, true, 2, "mod",
         PFX_A12, bytes(RAW3, RAW3 + 3)},
        {"a null file name at 5",
         5,
         [] { return writeLogInfo(nullptr, 3, nullptr, 2, "m"); },
         0,
         true,
         3,
         "mod",
         "file [(null)] line [2]\nm",
         {}},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(WriteLog, TakesTheNameArgumentCutTo31) {
    // 31 letters and 9 digits, so a cut in the wrong place would show a digit. It is static so
    // that the lambdas can use it without a capture. At 31 characters the echoed name is past the
    // 16 that echo_line() pads to.
    static const std::string name40 = std::string(31, 'n') + "123456789";
    const emit_case cases[] = {
        {"40 characters",
         4,
         [] { return writeLogInfo(name40.c_str(), 3, "a.c", 1, "m"); },
         0,
         true,
         3,
         name40.substr(0, 31),
         "m",
         {}},
        {"exactly 31",
         4,
         [] { return writeLogInfo(name40.substr(0, 31).c_str(), 3, "a.c", 1, "m"); },
         0,
         true,
         3,
         name40.substr(0, 31),
         "m",
         {}},
        {"empty", 4, [] { return writeLogHex("", 3, "a.c", 1, RAW3, 2, "m"); }, 0, true, 3, "", "m",
         bytes(RAW3, RAW3 + 2)},
        {"another module",
         4,
         [] { return writeLogInfo("other", 3, "a.c", 1, "m"); },
         0,
         true,
         3,
         "other",
         "m",
         {}},
    };
    for (const auto &c : cases) run_case(c);
}

// Cases where the text is not simply the format: an escaped percent sign, a null format, counts
// that carry no raw bytes, and a %c of 0, which ends "ab%cde" after "ab" and makes the text length
// 3.
TEST(WriteLog, FormatsTheMessageAndTheOpenCases) {
    const emit_case cases[] = {
        {"a percent sign",
         4,
         [] { return writeLogInfo(nullptr, 3, "a.c", 1, "50%%"); },
         0,
         true,
         3,
         "mod",
         "50%",
         {}},
        {"info with a null format has no message",
         4,
         [] { return writeLogInfo(nullptr, 3, "a.c", 1, nullptr); },
         0,
         true,
         3,
         "mod",
         "",
         {}},
        {"info with a null format at 5: the prefix alone",
         5,
         [] { return writeLogInfo(nullptr, 3, "a.c", 12, nullptr); },
         0,
         true,
         3,
         "mod",
         PFX_A12,
         {}},
        {"hex with a message", 4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, RAW3, 3, "n=%d", 5); }, 0, true, 4, "mod",
         "n=5", bytes(RAW3, RAW3 + 3)},
        {"hex count 0 does not read data",
         4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, nullptr, 0, "z"); },
         0,
         true,
         4,
         "mod",
         "z",
         {}},
        {"hex negative count carries no raw bytes",
         4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, RAW3, -5, "z"); },
         0,
         true,
         4,
         "mod",
         "z",
         {}},
        // The text ends at the first zero byte the message holds: text_len counts to there and
        // the raw bytes follow it, so the record stays well formed.
        {"a zero byte inside the message", 4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, RAW3, 3, "ab%cde", 0); }, 0, true, 4, "mod",
         "ab", bytes(RAW3, RAW3 + 3)},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(WriteLogHex, SendsFourKibibytesOfRawBytesAndRefusesMore) {
    static bytes raw(4097);
    // 37 is odd, so the values repeat only after 256 bytes and a block shifted by less than that
    // would not match. raw[7], for example, is 259 - 256 = 3.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 37);
    run_case({"4096 bytes", 4,
              [] { return writeLogHex(nullptr, 4, "a.c", 1, raw.data(), 4096, nullptr); }, 0, true,
              4, "mod", "", bytes(raw.begin(), raw.begin() + 4096)});
    // The refusal is silent: the result is 0, as for a record that was sent, yet there is neither
    // a datagram nor an echo.
    run_case({"4097 bytes",
              4,
              [] { return writeLogHex(nullptr, 4, "a.c", 1, raw.data(), 4097, "m"); },
              0,
              false,
              0,
              "",
              "",
              {}});
}

// The info record area is 4096 bytes and the hex one 16384. Less the header and the zero byte,
// that leaves 4047 characters for info, 16335 for hex without raw bytes and 12239 beside 4096 raw
// bytes; the raw block is kept whole and the text gives way.
TEST(WriteLog, CutsTextsThatDoNotFitTheRecordArea) {
    // Both are longer than the room they are tried against: the message exceeds 16335 and the file
    // name exceeds 4047, so the name alone fills an info record and "x=7" is lost.
    static const std::string longmsg(20000, 'm'), longfile(4096, 'f');
    static bytes raw(4096, 0x5A);
    const emit_case cases[] = {
        // 4096 - 48 bytes of text with its zero: the datagram fills the area exactly.
        {"info message",
         4,
         [] { return writeLogInfo(nullptr, 3, "a.c", 1, "%s", longmsg.c_str()); },
         0,
         true,
         3,
         "mod",
         std::string(4047, 'm'),
         {}},
        {"info prefix with a 4096-byte file name",
         5,
         [] { return writeLogInfo(nullptr, 3, longfile.c_str(), 1, "x=%d", 7); },
         0,
         true,
         3,
         "mod",
         ("file [" + longfile).substr(0, 4047),
         {}},
        // With 4096 raw bytes the text keeps 16384 - 48 - 4096 bytes, its zero included.
        {"hex message beside a full raw block", 4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, raw.data(), 4096, "%s", longmsg.c_str()); },
         0, true, 4, "mod", std::string(12239, 'm'), raw},
        {"hex message with no raw bytes",
         4,
         [] { return writeLogHex(nullptr, 4, "a.c", 1, raw.data(), 0, "%s", longmsg.c_str()); },
         0,
         true,
         4,
         "mod",
         std::string(16335, 'm'),
         {}},
        {"hex prefix and message", 5,
         [] {
             // The prefix takes 6 + 4096 + 11 = 4113 characters, which leaves 12239 - 4113 = 8126
             // for the message.
             return writeLogHex(nullptr, 4, longfile.c_str(), 9, raw.data(), 4096, "%s",
                                longmsg.c_str());
         },
         0, true, 4, "mod", ("file [" + longfile + "] line [9]\n" + longmsg).substr(0, 12239), raw},
    };
    for (const auto &c : cases) run_case(c);
}

// Two ways to have no module: one not yet registered, and one unregistered again. In both, the
// level filter answers first with the cached level, and a call that passes it returns 0 without a
// datagram or an echo, even when it gives a name of its own.
TEST(WriteLog, WithoutARegisteredModuleFiltersFirstThenDropsSilently) {
    in_child([] {
        dztest::TempDir dir;
        dztest::EnvGuard conf("CONF_DIR", dir.path().c_str());
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        // Nothing registered yet: the cached level is LOG_NONE.
        EXPECT_EQ(writeLogInfo(nullptr, 2, "a.c", 1, "m"), 1);
        EXPECT_EQ(writeLogHex(nullptr, 2, "a.c", 1, RAW3, 3, "m"), 1);
        EXPECT_EQ(writeLogInfo(nullptr, 1, "a.c", 1, "m"), 0);
        EXPECT_EQ(writeLogInfo("own", 1, "a.c", 1, "m"), 0);
        EXPECT_EQ(writeLogHex("own", 1, "a.c", 1, RAW3, 3, "m"), 0);
        // The count is far beyond the three bytes of RAW3, so the call has to give up before it
        // reads the data.
        EXPECT_EQ(writeLogHex(nullptr, 1, "a.c", 1, RAW3, 5000, "m"), 0);
        EXPECT_EQ(out.text(), "");
        bytes got;
        EXPECT_FALSE(cap.recv(got, 200));
        // Filtered and dropped calls must not create the configuration file as a side effect.
        EXPECT_FALSE(dztest::file_exists(dir.file("log.cfg")));
    });
    in_child([] {
        Registered reg(4, true);
        log_unsetname();  // the level stays cached, the echo stays on
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        EXPECT_EQ(writeLogInfo(nullptr, 5, "a.c", 1, "m"), 4);
        EXPECT_EQ(writeLogInfo(nullptr, 3, "a.c", 1, "m"), 0);
        EXPECT_EQ(writeLogHex("mod", 3, "a.c", 1, RAW3, 3, nullptr), 0);
        EXPECT_EQ(out.text(), "");
        bytes got;
        EXPECT_FALSE(cap.recv(got, 200));
    });
}

TEST(WriteLog, EchoesBeforeASendThatFindsNoSocket) {
    DZTEST_SKIP_ON_WINDOWS("no limit on a process's sockets to make socket creation fail");
    in_child([] {
        // The module and both captures are set up before the descriptors run out, since they may
        // need some of their own.
        Registered reg(4, true);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        int info, hex;
        {
            // The block ends the shortage before the checks, so that the later call can get a
            // socket.
            dzclient::FdExhaust full;
            info = writeLogInfo(nullptr, 3, "a.c", 1, "x=%d", 7);
            hex = writeLogHex(nullptr, 4, "a.c", 1, RAW3, 3, "y");
        }
        EXPECT_EQ(info, -1);
        EXPECT_EQ(hex, -1);
        // The hook sees the text, never the raw bytes.
        EXPECT_EQ(out.text(), echo_line("mod", 3, "x=7") + echo_line("mod", 4, "y"));
        bytes got;
        EXPECT_FALSE(cap.recv(got, 200));
        // The cause gone, the next call makes the socket and sends.
        EXPECT_EQ(writeLogInfo(nullptr, 3, "a.c", 1, "again"), 0);
        ASSERT_TRUE(cap.recv(got));
        // "again" and its zero byte make 6 bytes after the 48-byte header.
        EXPECT_EQ(got.size(), 48u + 6u);
    });
}

// Threads that emit at once each get their own whole record across, echoed once.
constexpr int EMIT_THREADS = 8;
// 8 threads with 16 records each make 128 records, each with a text of its own.
constexpr int EMIT_EACH = 16;

// The thread's number travels in the pointer value itself, so the threads share no argument
// storage. It goes into both the text and the raw bytes, which lets the test notice a record mixed
// from two callers.
void *emit_thread(void *arg) {
    const int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < EMIT_EACH; ++i)
        if (writeLogHex(nullptr, 3, "t.c", 1, &t, sizeof t, "t=%d i=%d", t, i) != 0) return arg;
    return nullptr;
}

TEST(WriteLog, ConcurrentCallersEachSendOneWholeRecord) {
    in_child([] {
        Registered reg(4, true);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        pthread_t th[EMIT_THREADS];
        for (int t = 0; t < EMIT_THREADS; ++t)
            ASSERT_EQ(pthread_create(&th[t], nullptr, emit_thread,
                                     reinterpret_cast<void *>(static_cast<intptr_t>(t))),
                      0);
        for (int t = 0; t < EMIT_THREADS; ++t) {
            void *failed = nullptr;
            pthread_join(th[t], &failed);
            EXPECT_EQ(failed, nullptr);
        }
        // Read after the joins, when no thread can still be printing.
        const std::string echoed = out.text();

        std::set<std::string> want_texts, got_texts;
        for (int t = 0; t < EMIT_THREADS; ++t)
            for (int i = 0; i < EMIT_EACH; ++i)
                want_texts.insert("t=" + std::to_string(t) + " i=" + std::to_string(i));
        bytes got;
        // Stops after 128 datagrams or at the first wait that brings none; a missing record then
        // shows in the comparison of the two sets. Datagrams may come in whatever order the
        // threads sent them.
        for (size_t n = 0; n < want_texts.size() && cap.recv(got); ++n) {
            ASSERT_GT(got.size(), 48u);
            const std::string text(reinterpret_cast<const char *>(got.data()) + 48);
            // Stays -1 if the text cannot be parsed, which no thread sends as its raw bytes, so
            // the record comparison fails.
            int t = -1;
            std::sscanf(text.c_str(), "t=%d", &t);
            SCOPED_TRACE(text);
            expect_record(got,
                          record(3, "mod", text,
                                 bytes(reinterpret_cast<unsigned char *>(&t),
                                       reinterpret_cast<unsigned char *>(&t) + 4)),
                          0, INT32_MAX);
            // insert() reports false for a text already seen, which catches a record sent twice.
            EXPECT_TRUE(got_texts.insert(text).second);
            // Each record's echo line appears whole in the output.
            EXPECT_NE(echoed.find(echo_line("mod", 3, text)), std::string::npos);
        }
        EXPECT_EQ(got_texts, want_texts);
        // Finding each line does not rule out extra output, so the total is compared too. The line
        // for "t=0 i=0" has 16 + 5 + 1 + 7 + 2 = 31 characters: padded name, [RUN], tab, text and
        // two line ends.
        size_t echo_size = 0;  // every echo line whole and nothing else
        for (const std::string &text : want_texts) echo_size += echo_line("mod", 3, text).size();
        EXPECT_EQ(echoed.size(), echo_size);
    });
}

}  // namespace
