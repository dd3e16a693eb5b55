// SPDX-License-Identifier: MIT
// Tests of console printing: what printLogInfo() and printLogHex() write on standard output,
// byte by byte, at a chosen current level, their results, the cut of a line longer than the
// line buffer, and lines of concurrent callers staying whole. Each case runs in a child process
// of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"

namespace {

using dzclient::FdCapture;
using dzclient::in_child;
using dzclient::Registered;

// One row of a test table. The expectations are plain data, so run_case() can treat a filtered
// call, a normal line and a cut line alike.
struct print_case {
    const char *what;
    int cur;  // the current level; 0 means no module registered (the cached LOG_NONE)
    // Held as a callable so that the print happens inside run_case(), after the level is set and
    // the capture has begun, not while the table is being built.
    std::function<int()> call;
    // 0 for a printed line; for a filtered one the current level, so a level 5 message at level 4
    // gives 4.
    int ret;
    std::string out;  // everything written on standard output
};

// Sets up the level, captures the one call and compares both its text and its result.
void run_case(const print_case &c) {
    SCOPED_TRACE(c.what);
    in_child([&c] {
        dztest::TempDir none;
        // Declared after the directory whose path it uses, so it is also destroyed before that
        // directory.
        dztest::EnvGuard conf("CONF_DIR", none.path().c_str());
        std::unique_ptr<Registered> reg;
        // Held by pointer because level 0 must register nothing, while any other level has to stay
        // registered until the call is over.
        if (c.cur > 0) reg.reset(new Registered(c.cur, false));
        FdCapture out;
        const int rc = c.call();
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(rc, c.ret);
    });
}

// 0x0A needs its leading zero in the dump, and 0xFF would show a byte widened with its sign.
const unsigned char TWO[2] = {0x0A, 0xFF};
// One byte more than a dump row of 20, so the last byte must open a second row.
const unsigned char ONES[21] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(PrintLog, MatchesTheWorkedExamples) {
    const print_case cases[] = {
        {"info at 4", 4, [] { return printLogInfo(3, "a.c", 7, "n=%d", 5); }, 0, "--  n=5\n\n"},
        {"info at 5: prefix ending in a blank", 5,
         [] { return printLogInfo(3, "a.c", 7, "n=%d", 5); }, 0, "--  file [a.c] line [7] n=5\n\n"},
        {"level 5 at 4 is filtered", 4, [] { return printLogInfo(5, "a.c", 7, "n=%d", 5); }, 4, ""},
        {"hex of two bytes", 4, [] { return printLogHex(4, "a.c", 7, TWO, 2, "buf"); }, 0,
         "--  buf\n\t0a ff \n\n"},
        {"21 bytes, null format: a second row", 4,
         [] { return printLogHex(4, "a.c", 7, ONES, 21, nullptr); }, 0,
         "--  \n\t" + repeat("01 ", 20) + "\n\t01 \n\n"},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(PrintLog, FiltersWithoutLoweringAndPrintsLowLevels) {
    // A message is dropped only when its level is above the current one; 0 and -1 print like any
    // other. In the unregistered rows, level 2 returns 1 and level 1 prints, so the cached level
    // acts as 1.
    const print_case cases[] = {
        {"level 6 at 5", 5, [] { return printLogInfo(6, "a.c", 7, "m"); }, 5, ""},
        {"hex level 6 at 5", 5, [] { return printLogHex(6, "a.c", 7, TWO, 2, "m"); }, 5, ""},
        {"level 0 at 1", 1, [] { return printLogInfo(0, "a.c", 7, "m"); }, 0, "--  m\n\n"},
        {"level -1 at 1", 1, [] { return printLogHex(-1, "a.c", 7, TWO, 1, "m"); }, 0,
         "--  m\n\t0a \n\n"},
        {"prefix at 5 whatever the message level", 5, [] { return printLogInfo(1, "a.c", 7, "m"); },
         0, "--  file [a.c] line [7] m\n\n"},
        {"no prefix at 4", 4, [] { return printLogInfo(4, "a.c", 7, "m"); }, 0, "--  m\n\n"},
        {"unregistered: filtered against the cached LOG_NONE", 0,
         [] { return printLogInfo(2, "a.c", 7, "m"); }, 1, ""},
        {"unregistered: printed at LOG_NONE", 0,
         [] { return printLogHex(1, "a.c", 7, TWO, 2, "m"); }, 0, "--  m\n\t0a ff \n\n"},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(PrintLog, ComposesMessageAndDump) {
    // Five values are given and the other 15 are zero, hence the 15 "00 " in the expected row. It
    // is static so that the lambdas can use it without a capture.
    static const unsigned char twenty[20] = {0x00, 0x7F, 0x80, 0x10, 0xFF};
    // The percent rows show that the composed text is not taken as a format again. The null data
    // pointers go with counts of 0 and -3, where no row may be started.
    const print_case cases[] = {
        {"a percent sign reaches stdout unchanged", 4,
         [] { return printLogInfo(3, "a.c", 7, "50%%"); }, 0, "--  50%\n\n"},
        {"a percent in an argument", 4, [] { return printLogInfo(3, "a.c", 7, "%s", "%d%n"); }, 0,
         "--  %d%n\n\n"},
        {"info null format", 4, [] { return printLogInfo(3, "a.c", 7, nullptr); }, 0, "--  \n\n"},
        {"info null format at 5", 5, [] { return printLogInfo(3, "a.c", 7, nullptr); }, 0,
         "--  file [a.c] line [7] \n\n"},
        {"hex at 5: prefix, message, dump", 5, [] { return printLogHex(3, "a.c", 7, TWO, 2, "b"); },
         0, "--  file [a.c] line [7] b\n\t0a ff \n\n"},
        {"exactly 20 bytes: one row, bytes as unsigned", 4,
         [] { return printLogHex(3, "a.c", 7, twenty, 20, nullptr); }, 0,
         "--  \n\t00 7f 80 10 ff " + repeat("00 ", 15) + "\n\n"},
        {"count 0 reads no data", 4, [] { return printLogHex(3, "a.c", 7, nullptr, 0, "m"); }, 0,
         "--  m\n\n"},
        {"negative count reads no data", 4,
         [] { return printLogHex(3, "a.c", 7, nullptr, -3, "m"); }, 0, "--  m\n\n"},
        {"a null file name at 5", 5, [] { return printLogInfo(3, nullptr, 7, "m"); }, 0,
         "--  file [(null)] line [7] m\n\n"},
        // The line ends at the first zero byte of the message; the dump follows it directly.
        {"a zero byte in the message", 4,
         [] { return printLogHex(3, "a.c", 7, TWO, 1, "ab%cz", 0); }, 0, "--  ab\n\t0a \n\n"},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(PrintLog, CutsALineLongerThanItsBuffer) {
    // Each is too long by itself: the file name alone overruns the 4095 characters kept, before
    // any message is added.
    static const std::string longmsg(10000, 'x'), longfile(4096, 'f');
    static const std::vector<unsigned char> many(2000, 0xAB);
    // The cut applies to the text before the closing "\n\n", which is still written in full: 4 +
    // 4091 = 4095, then two newlines. The file name case keeps 10 characters of prefix and 4085 of
    // the name. The dump keeps 65 rows (4030 characters) and 61 characters of the next, losing
    // only its final blank. A message that fills the line leaves no room for a dump.
    const print_case cases[] = {
        {"long message", 4, [] { return printLogInfo(3, "a.c", 7, "%s", longmsg.c_str()); }, 0,
         "--  " + std::string(4091, 'x') + "\n\n"},
        {"4096-byte file name", 5, [] { return printLogInfo(3, longfile.c_str(), 7, "m"); }, 0,
         ("--  file [" + longfile).substr(0, 4095) + "\n\n"},
        // 4 + 2000 / 20 rows of 62 characters would be 6204: the dump stops at 4095.
        {"long dump", 4, [] { return printLogHex(3, "a.c", 7, many.data(), 2000, nullptr); }, 0,
         ("--  " + repeat("\n\t" + repeat("ab ", 20), 100)).substr(0, 4095) + "\n\n"},
        {"long message and a dump", 4,
         [] { return printLogHex(3, "a.c", 7, many.data(), 2000, "%s", longmsg.c_str()); }, 0,
         "--  " + std::string(4091, 'x') + "\n\n"},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(PrintLog, ReturnsTheResultOfTheFlush) {
    in_child([] {
        Registered reg(4, false);
        // Empties the stream first, so that text already buffered does not go to the failing
        // descriptor and only the calls below can fail.
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int full = dzclient::failing_output();
        ASSERT_GE(full, 0);
        // Only the descriptor beneath the stream is swapped; stdout itself stays open, and the
        // error appears when its buffer is flushed.
        dup2(full, STDOUT_FILENO);
        // Both results are kept and checked only after standard output is restored, since a
        // failure report printed now would be lost.
        const int info = printLogInfo(3, "a.c", 7, "m");
        const int hex = printLogHex(3, "a.c", 7, TWO, 2, "m");
        dup2(saved, STDOUT_FILENO);
        // The failed flushes leave the stream's error indicator set until it is cleared.
        clearerr(stdout);
        EXPECT_EQ(info, EOF);
        EXPECT_EQ(hex, EOF);
    });
}

// Lines of threads printing at once come out whole: each is one formatted write.
constexpr int PRINT_THREADS = 8;
constexpr int PRINT_EACH = 25;

// The line that thread t prints on round i, without its closing "\n\n", which the reader strips.
// The 30 bytes make a row of 20 and a row of 10; for t=3 each is "03 ". One digit is enough
// because t stays below 10.
std::string print_expected(int t, int i) {
    std::string dump;
    for (int k = 0; k < 30; ++k)
        dump += std::string(k % 20 == 0 ? "\n\t" : "") + "0" + static_cast<char>('0' + t) + " ";
    return "--  t=" + std::to_string(t) + " i=" + std::to_string(i) + dump;
}

void *print_thread(void *arg) {
    // The thread number travels in the pointer value itself, so no argument storage has to outlive
    // the loop that creates the threads.
    const int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::vector<unsigned char> data(30, static_cast<unsigned char>(t));
    for (int i = 0; i < PRINT_EACH; ++i)
        if (printLogHex(3, "t.c", 1, data.data(), 30, "t=%d i=%d", t, i) != 0) return arg;
    return nullptr;
}

TEST(PrintLog, ConcurrentLinesStayWhole) {
    in_child([] {
        // Level 4 keeps the file and line prefix out of the output, as print_expected() assumes.
        Registered reg(4, false);
        FdCapture out;
        pthread_t th[PRINT_THREADS];
        for (int t = 0; t < PRINT_THREADS; ++t)
            ASSERT_EQ(pthread_create(&th[t], nullptr, print_thread,
                                     reinterpret_cast<void *>(static_cast<intptr_t>(t))),
                      0);
        for (int t = 0; t < PRINT_THREADS; ++t) {
            void *failed = nullptr;
            pthread_join(th[t], &failed);
            EXPECT_EQ(failed, nullptr);
        }
        // Read after the joins, when no thread can still be writing.
        const std::string text = out.text();
        // Threads may interleave their lines in any order, so the contents are compared without
        // order; a multiset still notices a line printed twice.
        std::multiset<std::string> got, want;
        for (size_t at = 0; at < text.size();) {
            // Inside a line a newline is followed by a tab, so two in a row can only be the end of
            // a whole line.
            const size_t end = text.find("\n\n", at);
            // Leftover text without a terminator fails here, before end is used to cut and
            // advance.
            ASSERT_NE(end, std::string::npos);
            got.insert(text.substr(at, end - at));
            at = end + 2;
        }
        for (int t = 0; t < PRINT_THREADS; ++t)
            for (int i = 0; i < PRINT_EACH; ++i) want.insert(print_expected(t, i));
        EXPECT_EQ(got, want);
    });
}

}  // namespace
