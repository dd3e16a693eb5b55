// SPDX-License-Identifier: MIT
// End-to-end tests of the log server through the real loopback socket: log_entry() runs on a
// thread of the test (or in a forked child), records go in as datagrams, from the client
// functions or built byte by byte, and the tests read the log files once the server stopped.
// Every test runs in a private network namespace, so the fixed port is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_run.h"
#include "logsrv/logsrv_server_fixture.h"
#include "logsrv/logsrv_test_util.h"
#include "support/log_entries.h"
#include "support/test_support.h"

namespace {

using dztest::mask_now;
using dztest::record;
using dztest::text_record;
using Clock = std::chrono::steady_clock;
using dztest::PinnedThread;
using dztest::port_info;
using dztest::wait_until;

using dztest::send;
using dztest::T_MAR4;
const std::string STOP("exitexit\0", 9);

using Server = dztest::EntryServer;
using namespace dzserver;  // the helpers shared with the platform parts

// Each test gets a directory for LOG_DIR and CONF_DIR, and TZ fixed to UTC.
using LogEntry = dztest::LogDirTest;

TEST_F(LogEntry, ClientRecordsBecomeEntriesByteForByte) {
    ASSERT_EQ(log_setlevel("app", LOG_RUN), 0);
    log_setname("app");
    const unsigned char raw[] = {0x01, 0xab, 0xff};
    const time_t before = time(nullptr);
    {
        Server s;
        PinnedThread pin;
        EXPECT_EQ(writeLogInfo(nullptr, LOG_RUN, __FILE__, __LINE__, "x=%d", 7), 0);
        EXPECT_EQ(writeLogHex(nullptr, LOG_RUN, __FILE__, __LINE__, raw, 3, "x=%d", 7), 0);
        EXPECT_EQ(s.stop(), 0);
    }
    const time_t after = time(nullptr);
    std::string got = mask_now(log("app.log"));
    // The record's own time is that of the call: somewhere in the window, the same for both.
    for (time_t t = before; t <= after; t++) {
        const std::string text = dztest::c_timestr(t);
        for (size_t at = got.find(text); at != std::string::npos; at = got.find(text))
            got.replace(at, text.size(), "THEN");
    }
    EXPECT_EQ(got,
              "1       [Normal]  : (THEN) -- (NOW)\n"
              "x=7\n"
              "\n"
              "2       [Normal]  : (THEN) -- (NOW)\n"
              "x=7\n"
              "\t01 ab ff \n"
              "\n");
    log_unsetname();
}

TEST_F(LogEntry, SortsDatagramsByLengthAndStopText) {
    // Records of 48 and 60 bytes that begin with the stop text; their name sits at offset 16.
    std::string r48 = record("r48", 0, 0, "", 0, 0);
    std::string r60 = record("r60", 0, 0, std::string("hello\0world!", 12), 0, 0);
    std::memcpy(&r48[0], STOP.data(), STOP.size());
    std::memcpy(&r60[0], STOP.data(), STOP.size());
    const std::string ignored[] = {"exitexit", "exitexitx", std::string("EXITEXIT\0", 9), "",
                                   std::string(47, 'x')};
    struct Case {
        const char *what;
        std::string stopper;
    } cases[] = {
        {"the 9-byte stop datagram", STOP},
        {"20 bytes behind the stop text", STOP + std::string(11, 'y')},
        {"47 bytes", STOP + std::string(38, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir run;
        dztest::EnvGuard env("LOG_DIR", run.path().c_str());
        Server s;
        PinnedThread pin;
        send(r48);
        send(r60);
        for (const std::string &d : ignored) send(d);
        send(text_record("after", 4, T_MAR4, "still running"));
        ASSERT_TRUE(wait_until(
            [&] { return count_entries(dztest::read_text(run.file("after.log"))) == 1; }, 5000));
        EXPECT_FALSE(s.done());
        send(c.stopper);
        EXPECT_EQ(s.join(), 0);
        EXPECT_EQ(dztest::list_dir(run.path()),
                  (std::vector<std::string>{"after.log", "r48.log", "r60.log"}));
        // "exit" read as text_len and hex_len is clipped to the datagram; level 0 is "[None]".
        const char *head = "1       [None]    : (Thu Jan 01 00:00:00 1970) -- (NOW)\n";
        EXPECT_EQ(mask_now(dztest::read_text(run.file("r48.log"))), head + std::string("\n\n"));
        EXPECT_EQ(mask_now(dztest::read_text(run.file("r60.log"))),
                  head + std::string("hello\n\n"));
        EXPECT_EQ(mask_now(dztest::read_text(run.file("after.log"))), entry(1, "still running"));
    }
}

TEST_F(LogEntry, NamesEqualInTheirFirst31CharactersShareOneFile) {
    const std::string n31 = "abcdefghijklmnopqrstuvwxyz01234";
    {
        Server s;
        PinnedThread pin;
        send(text_record(n31, 4, T_MAR4, "zero at 31"));
        send(text_record(n31 + "Z", 4, T_MAR4, "no zero in the name field"));
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{n31 + ".log"}));
    EXPECT_EQ(mask_now(log(n31 + ".log")),
              entry(1, "zero at 31") + entry(2, "no zero in the name field"));
}

// LOG_DIR is read at every opening of a log file: a module that opens its file after the host
// changed it gets its file in the new directory, while a file already open stays where it is.
TEST_F(LogEntry, OpensEachFileInTheLogDirOfItsOpening) {
    dztest::TempDir other;
    {
        Server s;
        PinnedThread pin;
        send(text_record("early", 4, T_MAR4, "before the change"));
        ASSERT_TRUE(wait_until([&] { return dztest::file_exists(dir.file("early.log")); }, 5000));
        dztest::EnvGuard moved("LOG_DIR", other.path().c_str());
        send(text_record("late", 4, T_MAR4, "after the change"));
        send(text_record("early", 4, T_MAR4, "after the change"));
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"early.log"}));
    EXPECT_EQ(dztest::list_dir(other.path()), (std::vector<std::string>{"late.log"}));
    EXPECT_EQ(mask_now(log("early.log")),
              entry(1, "before the change") + entry(2, "after the change"));
    EXPECT_EQ(mask_now(dztest::read_text(other.file("late.log"))), entry(1, "after the change"));
}

TEST_F(LogEntry, NamesDifferingInCaseAreDifferentModules) {
    {
        Server s;
        PinnedThread pin;
        for (const char *name : {"mod", "Mod", "MOD"}) send(text_record(name, 4, T_MAR4, name));
        EXPECT_EQ(s.stop(), 0);
    }
    if (dztest::on_windows()) {
        // File names there ignore case: the three modules name one file, which the first module
        // to open it keeps to itself; the others' openings fail and their records are dropped
        // (and reported), rather than three numberings in one file.
        EXPECT_EQ(dztest::list_dir(dir.path()).size(), 1u);
        const std::string got = mask_now(log("mod.log"));
        EXPECT_TRUE(got == entry(1, "mod") || got == entry(1, "Mod") || got == entry(1, "MOD"))
            << got;
    } else {
        for (const char *name : {"mod", "Mod", "MOD"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(mask_now(log(std::string(name) + ".log")), entry(1, name));
        }
    }
}

// More modules than a C library gives stdio streams by default (512 on Windows, where every
// module's file would have been refused past that): each gets its file and its entry.
TEST_F(LogEntry, ServesMoreModulesThanTheDefaultStreamLimit) {
    constexpr int MODULES = 600;
    {
        Server s;
        PinnedThread pin;
        for (int i = 0; i < MODULES; i++) {
            const std::string name = "m" + std::to_string(i);
            send(text_record(name, 4, T_MAR4, name));
            // Paced a little: the test is about files, not about the receive buffer.
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(dztest::list_dir(dir.path()).size(), static_cast<size_t>(MODULES));
    for (const int i : {0, 508, 509, 599}) {
        const std::string name = "m" + std::to_string(i);
        EXPECT_EQ(mask_now(log(name + ".log")), entry(1, name)) << name;
    }
}

TEST_F(LogEntry, DropsModulesWhoseFileCannotOpenAndServesTheOthers) {
    ASSERT_EQ(dztest::make_dir(dir.file("a")), 0);
    {
        Server s;
        PinnedThread pin;
        for (int i = 0; i < 3; i++) {
            send(text_record("a/b", 4, T_MAR4, "slash"));
            send(text_record("c\\d", 4, T_MAR4, "backslash"));
            send(text_record("good", 4, T_MAR4, "kept " + std::to_string(i)));
        }
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"a", "good.log"}));
    EXPECT_TRUE(dztest::list_dir(dir.file("a")).empty());
    EXPECT_EQ(mask_now(log("good.log")),
              entry(1, "kept 0") + entry(2, "kept 1") + entry(3, "kept 2"));
}

TEST_F(LogEntry, StopsNormallyWhenLogDirIsMissing) {
    const std::string missing = dir.file("missing");
    dztest::EnvGuard env("LOG_DIR", missing.c_str());
    {
        Server s;
        PinnedThread pin;
        for (int i = 0; i < 5; i++) send(text_record(i % 2 ? "one" : "two", 4, T_MAR4, "lost"));
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_FALSE(dztest::file_exists(missing));
    EXPECT_TRUE(dztest::list_dir(dir.path()).empty());
}

TEST_F(LogEntry, NumbersFromOneAtEachStartAndOnAcrossRotation) {
    dztest::write_file(dir.file("m.log"), "earlier run\n");
    const std::string old(524238, 'o');  // one entry (85 bytes) takes it past the threshold
    dztest::write_file(dir.file("n.log"), old);
    dztest::write_file(dir.file("n.log.bak"), "stale backup\n");
    for (int run = 0; run < 2; run++) {  // log_entry() twice in one process
        SCOPED_TRACE(run);
        Server s;
        PinnedThread pin;
        send(text_record("m", 4, T_MAR4, "run " + std::to_string(run) + " a"));
        send(text_record("m", 4, T_MAR4, "run " + std::to_string(run) + " b"));
        if (run == 0) {
            send(text_record("n", 4, T_MAR4, "before"));
            send(text_record("n", 4, T_MAR4, "after"));
        }
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(mask_now(log("m.log")), "earlier run\n" + entry(1, "run 0 a") + entry(2, "run 0 b") +
                                          entry(1, "run 1 a") + entry(2, "run 1 b"));
    EXPECT_TRUE(same_text(mask_now(log("n.log.bak")), old + entry(1, "before")));
    EXPECT_EQ(mask_now(log("n.log")), entry(2, "after"));
}

TEST_F(LogEntry, RotatesAFileFoundAboveTheThresholdBeforeItsFirstEntry) {
    const std::string at(524288, 'a'), above(524289, 'b');
    dztest::write_file(dir.file("at.log"), at);
    dztest::write_file(dir.file("above.log"), above);
    {
        Server s;
        PinnedThread pin;
        send(text_record("at", 4, T_MAR4, "x"));
        send(text_record("above", 4, T_MAR4, "y"));
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_TRUE(same_text(mask_now(log("at.log")), at + entry(1, "x")));
    EXPECT_FALSE(dztest::file_exists(dir.file("at.log.bak")));
    EXPECT_TRUE(same_text(log("above.log.bak"), above));
    EXPECT_EQ(mask_now(log("above.log")), entry(1, "y"));
}

TEST_F(LogEntry, NegativeRecordTimeShowsTheTimeOfWritingTwice) {
    const time_t before = time(nullptr);
    {
        Server s;
        PinnedThread pin;
        send(text_record("neg", 4, -7, "t"));
        EXPECT_EQ(s.stop(), 0);
    }
    const time_t after = time(nullptr);
    std::string got = log("neg.log");
    for (time_t t = before; t <= after; t++) {
        const std::string text = dztest::c_timestr(t);
        for (size_t at = got.find(text); at != std::string::npos; at = got.find(text))
            got.replace(at, text.size(), "NOW");
    }
    EXPECT_EQ(got, "1       [Normal]  : (NOW) -- (NOW)\nt\n\n");
}

TEST_F(LogEntry, MalformedRecordsLeaveTheServerRunningAndTheNextRecordIntact) {
    struct Case {
        const char *what;
        std::string dgram;
        std::string expect;  // the entry, time of writing masked
    } cases[] = {
        {"negative text_len", record("bad", 4, T_MAR4, "AB", -2, 2), "\n\t41 42 "},
        {"negative hex_len", record("bad", 4, T_MAR4, std::string("t\0z", 3), 2, -9), "t"},
        {"huge hex_len", record("bad", 4, T_MAR4, std::string("t\0z", 3), 2, 0x7fffffff),
         "t\n\t7a "},
        {"huge text_len", record("bad", 4, T_MAR4, "long", 0x7fffffff, 0), "long"},
        {"no zero byte", record("bad", 4, T_MAR4, "abc", 3, 0), "abc"},
    };
    std::string expect;
    int n = 0;
    {
        Server s;
        PinnedThread pin;
        for (const Case &c : cases) {
            send(c.dgram);
            expect += entry(++n, c.expect);
        }
        for (int32_t level : {0, 9, -5}) send(text_record("lvl", level, T_MAR4, "level"));
        send(text_record("bad", 4, T_MAR4, "good", "\x01\x02"));
        expect += entry(++n, "good\n\t01 02 ");
        ASSERT_TRUE(wait_until(
            [&] { return count_entries(log("bad.log")) == static_cast<size_t>(n); }, 5000));
        EXPECT_FALSE(s.done());
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_EQ(mask_now(log("bad.log")), expect);
    const char *head = ": (Mon Mar 04 09:15:00 2024) -- (NOW)\nlevel\n\n";
    EXPECT_EQ(mask_now(log("lvl.log")), std::string("1       [None]    ") + head +
                                            "2       [Debug]   " + head + "3       [None]    " +
                                            head);
}

TEST_F(LogEntry, FailsToStartWhileThePortIsHeld) {
    auto tasks = [] { return dztest::thread_count(); };
    const size_t threads = tasks();
    {
        dztest::UdpCapture holder;
        ASSERT_TRUE(holder.ok());
        const std::string table = dztest::expect_refused_start();
        EXPECT_EQ(tasks(), threads);  // no thread was started
        ASSERT_NE(table, "");
        EXPECT_NE(table, "0");  // the table was made, only the bind failed
        // The holder keeps its port: datagrams still reach it.
        send("ping");
        std::vector<unsigned char> got;
        ASSERT_TRUE(holder.recv(got));
        EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    }
    // Once the port is free a server starts and runs normally.
    Server s;
    send(text_record("later", 4, T_MAR4, "served"));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(mask_now(log("later.log")), entry(1, "served"));
}

TEST_F(LogEntry, SecondServerFailsAtTheBindAndTheFirstGoesOn) {
    // The second log_entry() runs in a child of in_child. Where that child is this test started
    // again (Windows: no fork), it finds the port held by this process's server and so starts
    // none of its own.
    std::unique_ptr<Server> first;
    if (!port_info().bound) {
        first.reset(new Server);
        // Forked only once the first server's threads are idle in their waits: a child forked
        // while one of them held an allocator lock hung under AddressSanitizer, whose allocator
        // this compiler's runtime does not make safe across fork.
        ASSERT_TRUE(dztest::wait_serving(dir.path(), 10000));
    }
    dztest::in_child([] { (void)dztest::expect_refused_start(); });
    ASSERT_NE(first, nullptr);
    // The first server still receives and writes.
    send(text_record("first", 4, T_MAR4, "still here"));
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(mask_now(log("first.log")), entry(1, "still here"));
}

// Records queued but not yet written when the stop arrives are written before log_entry()
// returns. Large records keep the writer behind the receiver.
TEST_F(LogEntry, WritesEveryRecordSentBeforeTheStop) {
    constexpr int MODULES = 5, PER_MODULE = 20;
    const std::string big(2000, '\x5a');
    std::string expect[MODULES];
    unsigned long drops = 0;
    {
        Server s;
        PinnedThread pin;
        for (int i = 0; i < PER_MODULE; i++) {
            for (int m = 0; m < MODULES; m++) {
                const std::string text = "m" + std::to_string(m) + " #" + std::to_string(i);
                const bool large = i % 5 == 0;
                send(text_record("mod" + std::to_string(m), 4, T_MAR4, text, large ? big : ""));
                std::string body = text;
                if (large) {
                    for (size_t b = 0; b < big.size(); b++) body += b % 20 ? "5a " : "\n\t5a ";
                }
                expect[m] += entry(i + 1, body);
            }
        }
        drops = port_info().drops;
        EXPECT_EQ(s.stop(), 0);
    }
    ASSERT_EQ(drops, 0u) << "the kernel dropped datagrams: the test sent too much at once";
    for (int m = 0; m < MODULES; m++) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(same_text(mask_now(log("mod" + std::to_string(m) + ".log")), expect[m]));
    }
}

// The writer held at its first visit of one module (dztest::HeldModule), and what it then
// wrote into that module's log file.
class HeldFile {
  public:
    HeldFile(const dztest::TempDir &dir, const std::string &name)
        : path_(dir.file(name + ".log")), hold_(name, dir.file(name + ".release")) {}

    void release() { hold_.release(); }
    // What the writer wrote into the file, once it holds n entries (at most ms milliseconds).
    std::string read_entries(size_t n, int ms) {
        wait_until(
            [&] {
                text_ = dztest::read_text(path_);
                return count_entries(text_) >= n;
            },
            ms);
        return text_;
    }

  private:
    std::string path_, text_;
    dztest::HeldModule hold_;
};

// A rotation that the run would not keep as given is refused at the start, in one line on
// standard error, before the port is bound.
TEST_F(LogEntry, RefusesToStartWithARotationItWouldNotKeep) {
    struct Case {
        const char *var, *value, *line;
    } cases[] = {
        {"LOG_ROTATE_KEEP", "0",
         "dazozeva log server: LOG_ROTATE_KEEP '0' is refused: each rotation would throw a log "
         "file's entries away; keep at least 1 backup\n"},
        {"LOG_ROTATE_SIZE", "65535",
         "dazozeva log server: LOG_ROTATE_SIZE '65535' is below the least rotation size, 64K "
         "(65536 characters)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.var);
        dztest::EnvGuard set(c.var, c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_entry(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_FALSE(port_info().bound);
    }
}

// Held in its visit of "zheld", the module that sorts last, the writer has passed "amod" when
// amod's records and then the stop arrive. Its pass began before the stop, so a further pass
// must follow that writes them.
TEST_F(LogEntry, WritesRecordsQueuedBehindTheWriterBeforeTheStop) {
    HeldFile held(dir, "zheld");
    std::string expect;
    {
        Server s;
        PinnedThread pin;
        send(text_record("amod", 4, T_MAR4, "first"));
        settle();
        send(text_record("zheld", 4, T_MAR4, "held"));
        settle();  // the writer wrote amod's first record and is now held in zheld
        expect = entry(1, "first");
        for (int i = 2; i <= 30; i++) {
            send(text_record("amod", 4, T_MAR4, "queued " + std::to_string(i)));
            expect += entry(i, "queued " + std::to_string(i));
        }
        send(STOP);
        EXPECT_TRUE(wait_until([] { return !port_info().bound; }, 5000));  // receiver ended
        EXPECT_FALSE(s.done());
        held.release();
        EXPECT_EQ(s.join(), 0);
        EXPECT_EQ(mask_now(held.read_entries(1, 5000)), entry(1, "held"));
    }
    EXPECT_EQ(mask_now(log("amod.log")), expect);
}

// Held in its visit of "zbusy", the writer is busy when a record for "alpha", a module that
// sorts before it, arrives. Once the writer is let go, the alpha record is written without any
// further datagram: the wake-up given while the writer was busy was kept.
TEST_F(LogEntry, WritesARecordThatArrivedWhileTheWriterWasBusy) {
    HeldFile held(dir, "zbusy");
    Server s;
    send(text_record("zbusy", 4, T_MAR4, "busy"));
    settle();
    send(text_record("alpha", 4, T_MAR4, "arrived meanwhile"));
    settle();
    EXPECT_FALSE(dztest::file_exists(dir.file("alpha.log")));  // the writer is still held
    held.release();
    EXPECT_TRUE(wait_until([&] { return count_entries(log("alpha.log")) == 1; }, 10000));
    EXPECT_EQ(mask_now(held.read_entries(1, 5000)), entry(1, "busy"));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(mask_now(log("alpha.log")), entry(1, "arrived meanwhile"));
}

// Held in its visit of "mid", the writer gets work for "abc" and "zed". As in a walk over the
// table, the pass goes on with "zed", which sorts after "mid", and leaves "abc", which sorts
// before it, to the next pass: while the writer is held again, now in "zed", "abc" has no file
// yet. Once let go, the writer writes both without any further datagram.
TEST_F(LogEntry, WorkArrivingDuringAPassJoinsItOnlyAheadOfTheWriter) {
    HeldFile mid(dir, "mid");
    HeldFile zed(dir, "zed");
    Server s;
    send(text_record("mid", 4, T_MAR4, "held first"));
    settle();
    send(text_record("abc", 4, T_MAR4, "behind"));
    send(text_record("zed", 4, T_MAR4, "ahead"));
    settle();
    mid.release();
    EXPECT_EQ(mask_now(mid.read_entries(1, 5000)), entry(1, "held first"));
    EXPECT_FALSE(wait_until([&] { return dztest::file_exists(dir.file("abc.log")); }, 300));
    zed.release();
    EXPECT_EQ(mask_now(zed.read_entries(1, 5000)), entry(1, "ahead"));
    EXPECT_TRUE(wait_until([&] { return count_entries(log("abc.log")) == 1; }, 10000));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(mask_now(log("abc.log")), entry(1, "behind"));
}

TEST(LogsrvWake, AWakeUpGivenWhileNotWaitingIsKept) {
    logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_DEFAULT);
    ASSERT_NE(run, nullptr);
    logsrv_wake(run);
    logsrv_wake(run);  // several count as one
    std::atomic<int> returned{0};
    std::thread waiter([&] {
        logsrv_wait(run);  // returns at once: a wake-up is pending
        returned = 1;
        logsrv_wait(run);  // waits for the next one
        returned = 2;
        logsrv_wait(run, 50);  // a timed wait ends without a wake-up
        returned = 3;
    });
    EXPECT_TRUE(wait_until([&] { return returned.load() == 1; }, 5000));
    logsrv_wake(run);
    EXPECT_TRUE(wait_until([&] { return returned.load() == 3; }, 5000));
    if (returned.load() != 3) logsrv_wake(run);
    waiter.join();
    logsrv_run_free(run);
}

}  // namespace

namespace {

// The largest record the client composes reaches the file whole: once, the server took 4096
// bytes at most and a writeLogHex() with a long text or 4049 raw bytes and more was lost while
// the call returned 0. A datagram one byte longer than the largest record is still dropped.
TEST_F(LogEntry, LargestRecordIsWrittenWhole) {
    ASSERT_EQ(log_setlevel("big", LOG_RUN), 0);
    log_setname("big");
    const std::string raw(4096, '\x5a');
    const std::string text(LOGEXHG_MAX_RECORD - 48 - 4096 - 1, 't');
    {
        Server s;
        PinnedThread pin;
        EXPECT_EQ(
            writeLogHex("big", LOG_RUN, __FILE__, __LINE__, raw.data(), 4096, "%s", text.c_str()),
            0);
        const std::string over = text_record("big", 4, T_MAR4, text + "x", raw);
        ASSERT_EQ(over.size(), static_cast<size_t>(LOGEXHG_MAX_RECORD) + 1);
        send(over);
        send(text_record("big", 4, T_MAR4, "after"));
        EXPECT_EQ(s.stop(), 0);
    }
    std::string body = text;
    for (size_t b = 0; b < raw.size(); b++) body += b % 20 ? "5a " : "\n\t5a ";
    const std::string got = mask_now(log("big.log"));
    const size_t head = got.find('\n');
    ASSERT_NE(head, std::string::npos);
    EXPECT_TRUE(same_text(got.substr(head + 1), body + "\n\n" + entry(2, "after")));
}

// Tells the writer's visits apart: the names in the order visited, and a hold at the first
// visit of "aahold", the module that sorts first, until released.
std::mutex visit_mutex;
std::vector<std::string> visits;  // guarded by visit_mutex
std::atomic<bool> visit_release{false};
void record_visit(const char *name) {
    if (std::strcmp(name, "aahold") == 0 && !visit_release.load())
        wait_until([] { return visit_release.load(); }, 30000);
    std::lock_guard<std::mutex> lock(visit_mutex);
    visits.emplace_back(name);
}

// A module flooded faster than it is written cannot hold the others back: the writer's visits
// are bounded, so a quiet module's record is written between two visits of the loud one, not
// after the loud one's whole queue, and both keep their order.
TEST_F(LogEntry, QuietModuleIsServedWhileAnotherFloods) {
    constexpr int FLOOD = 5000;  // below a rotation, 20 visits' worth
    known_hooks.visit.store(record_visit);
    {
        Server s;
        PinnedThread pin;
        send(text_record("aahold", 4, T_MAR4, "held"));
        settle();  // the writer is held: everything below waits in the queues
        for (int i = 0; i < FLOOD; i++) {
            send(text_record("flood", 4, T_MAR4, std::to_string(i)));
            if (i % 1000 == 999) settle();
        }
        send(text_record("quiet", 4, T_MAR4, "quiet one"));
        settle();
        visit_release.store(true);
        EXPECT_EQ(s.stop(), 0);
    }
    known_hooks.visit.store(nullptr);
    std::lock_guard<std::mutex> lock(visit_mutex);
    const auto quiet = std::find(visits.begin(), visits.end(), "quiet");
    ASSERT_NE(quiet, visits.end());
    EXPECT_NE(std::find(quiet, visits.end(), "flood"), visits.end())
        << "the quiet module was visited only after the whole flood was written";
    EXPECT_EQ(mask_now(log("quiet.log")), entry(1, "quiet one"));
    std::string expect;
    for (int i = 0; i < FLOOD; i++) expect += entry(i + 1, std::to_string(i));
    EXPECT_TRUE(same_text(mask_now(log("flood.log")), expect));
}

// Beyond the budget, records are dropped and counted, and the file says so where the gap is:
// the records queued before, one warning entry with the count and the time of the first drop,
// numbered like every entry, then the records that came after.
TEST_F(LogEntry, DropsOverTheBudgetAreToldWhereTheyHappened) {
    dztest::EnvGuard budget("LOG_QUEUE_BUDGET", "64K");  // the smallest budget there is
    dztest::HeldModule hold("zzhold", dir.file("release"));
    constexpr int SENT = 200;
    const std::string pad(900, 'p');
    {
        Server s;
        PinnedThread pin;
        send(text_record("zzhold", 4, T_MAR4, "held"));
        settle();
        for (int i = 0; i < SENT; i++) send(text_record("m", 4, T_MAR4, std::to_string(i) + pad));
        settle();
        hold.release();
        EXPECT_TRUE(
            wait_until([&] { return log("m.log").find("[Warning]") != std::string::npos; }, 10000));
        send(text_record("m", 4, T_MAR4, "after"));
        EXPECT_EQ(s.stop(), 0);
    }
    const std::string got = mask_now(log("m.log"));
    size_t kept = 0;
    std::string expect;
    for (;;) {
        const std::string next = entry(static_cast<int>(kept + 1), std::to_string(kept) + pad);
        if (got.compare(expect.size(), next.size(), next) != 0) break;
        expect += next;
        kept++;
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, static_cast<size_t>(SENT));
    char warn[512];
    snprintf(warn, sizeof warn,
             "%-8zu[Warning] : (%s) -- (NOW)\n%zu records of this module were dropped here: the "
             "log server's queue was over its memory budget of 65536 bytes\n\n",
             kept + 1, dztest::c_timestr(T_MAR4).c_str(), SENT - kept);
    char after[16];
    snprintf(after, sizeof after, "%-8zu", kept + 2);
    EXPECT_TRUE(same_text(
        got, expect + warn + after + "[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nafter\n\n"));
}

// A second log_entry() while one runs returns -1 at once and leaves the running one alone;
// once, it overwrote the run's state before its bind failed, and the first server then wrote
// nothing more and ignored the stop.
TEST_F(LogEntry, SecondLogEntryInTheProcessLeavesTheRunningOneAlone) {
    Server s;
    PinnedThread pin;
    dztest::FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(log_entry(), -1);
    EXPECT_EQ(out.text(), "log_entry: a log server is already running in this process");
    send(text_record("first", 4, T_MAR4, "still here"));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(mask_now(log("first.log")), entry(1, "still here"));
}

// Records that no module file can tell of (here: a name with a slash, which never gets a
// file) are reported on standard error while the server runs, not only as it stops: the first
// of them wakes an idle writer, which prints the line.
TEST_F(LogEntry, RecordsWithoutAFileAreReportedWhileTheServerRuns) {
    const std::string err_path = dir.file("stderr");
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    // dup2() returns 0 for success on Windows, the new descriptor elsewhere.
    ASSERT_EQ(dup2(file, STDERR_FILENO), dztest::on_windows() ? 0 : STDERR_FILENO);
    bool reported = false;
    {
        Server s;
        PinnedThread pin;
        send(text_record("ok", 4, T_MAR4, "served"));
        EXPECT_TRUE(wait_until([&] { return count_entries(log("ok.log")) == 1; }, 5000));
        for (int i = 0; i < 3; i++) send(text_record("a/b", 4, T_MAR4, "no file"));
        reported = wait_until(
            [&] {
                return dztest::reported_count(dztest::read_text(err_path),
                                              " records dropped: their module has no "
                                              "log file") > 0;
            },
            5000);
        EXPECT_EQ(s.stop(), 0);
    }
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    const std::string err = dztest::read_text(err_path);
    EXPECT_TRUE(reported) << err;
    // Each told once: a line while running (one at most per 10 s), the rest as the server
    // stopped; each names the module ("1 record" for one), and the counts add up to the
    // records sent.
    static const char line_head[] = "dazozeva log server: ";
    static const char line_tail[] =
        " of module 'a/b' dropped: their module has no log file (it cannot be opened)\n";
    long told = 0;
    size_t at = 0;
    while (at < err.size()) {
        ASSERT_EQ(err.compare(at, sizeof line_head - 1, line_head), 0) << err;
        char *end = nullptr;
        const long n = std::strtol(err.c_str() + at + sizeof line_head - 1, &end, 10);
        told += n;
        const std::string noun = n == 1 ? " record" : " records";
        size_t tail_at = static_cast<size_t>(end - err.c_str());
        ASSERT_EQ(err.compare(tail_at, noun.size(), noun), 0) << err;
        tail_at += noun.size();
        ASSERT_EQ(err.compare(tail_at, sizeof line_tail - 1, line_tail), 0) << err;
        at = tail_at + sizeof line_tail - 1;
    }
    EXPECT_EQ(told, 3) << err;
}

// Module names with a control byte (0x01-0x1f, 0x7f: a line end, a terminal's escape) get no
// file, as a name with a slash gets none; their records are counted and reported on standard
// error. Other bytes above 0x7f are names like any. Once, such names became raw file names.
TEST_F(LogEntry, NamesWithControlBytesGetNoFileAndAreReported) {
    std::vector<std::string> refused;
    for (int b = 0x01; b <= 0x1f; b++)
        refused.push_back("c" + std::string(1, static_cast<char>(b)) + "x");
    refused.push_back("del\x7f");
    refused.push_back("esc\x1b[31mred");
    std::vector<std::string> served = {"good"};
    if (!dztest::on_windows()) served.push_back("caf\xc3\xa9");  // UTF-8 is fine
    dztest::FdCapture err(STDERR_FILENO);
    {
        Server s;
        PinnedThread pin;
        for (int round = 0; round < 2; round++) {
            for (const std::string &name : refused) send(text_record(name, 4, T_MAR4, "dropped"));
            for (const std::string &name : served) send(text_record(name, 4, T_MAR4, "kept"));
        }
        EXPECT_EQ(s.stop(), 0);
    }
    const std::string report = err.text();
    std::vector<std::string> files;
    for (const std::string &name : served) files.push_back(name + ".log");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dztest::list_dir(dir.path()), files);
    for (const std::string &name : served)
        EXPECT_EQ(mask_now(log(name + ".log")), entry(1, "kept") + entry(2, "kept")) << name;
    EXPECT_EQ(dztest::reported_drops(report), static_cast<long>(2 * refused.size())) << report;
}

// A LOG_DIR too long for any module's file path (a path and its backup are held in 256
// characters) is said once, as the server starts, and every record is dropped and counted; one
// character shorter, a module of one character is served, and nothing is said. Once, the start
// said nothing and every record went without a word.
TEST_F(LogEntry, LogDirTooLongForAnyModuleIsReportedOnceAtTheStart) {
    const std::string longest =
        dir.path() + "/" + std::string(LOG_DIR_MAX - dir.path().size() - 1, 'd');
    ASSERT_EQ(longest.size(), static_cast<size_t>(LOG_DIR_MAX));
    ASSERT_EQ(dztest::make_dir(longest), 0);
    struct Case {
        std::string log_dir;
        bool served;
    } cases[] = {{longest, true}, {longest + "e", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log_dir.size());
        if (!c.served) ASSERT_EQ(dztest::make_dir(c.log_dir), 0);
        dztest::EnvGuard env("LOG_DIR", c.log_dir.c_str());
        dztest::FdCapture err(STDERR_FILENO);
        {
            Server s;
            PinnedThread pin;
            for (const char *m : {"x", "y", "x"}) send(text_record(m, 4, T_MAR4, "text"));
            EXPECT_EQ(s.stop(), 0);
        }
        const std::string report = err.text();
        const std::string said = "dazozeva log server: LOG_DIR is " +
                                 std::to_string(c.log_dir.size()) +
                                 " characters long, more than the 245 that leave room for a "
                                 "module's log file: every record will be dropped\n";
        size_t times = 0;
        for (size_t at = report.find(said); at != std::string::npos; at = report.find(said, at + 1))
            times++;
        EXPECT_EQ(times, c.served ? 0u : 1u) << report;
        EXPECT_EQ(dztest::reported_drops(report), c.served ? 0 : 3) << report;
        EXPECT_EQ(dztest::list_dir(c.log_dir).size(), c.served ? 2u : 0u);
    }
}

// Every line that reports lost records names whose they are: a count for each of the first
// few modules of a report ("1 record" for one; a name's bytes that could act on a terminal
// shown as \xHH), the rest together as "N records of K more modules", so that a report stays
// a few lines however many modules lost records, and the counts add up. Once, one line counted
// every module's records together, named none, and said "1 records".
TEST_F(LogEntry, LossLinesNameTheirModules) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, int>> refused;  // name, records sent
        std::map<std::string, long> named;                 // as the lines show it; empty: any
    };
    std::vector<std::pair<std::string, int>> many;
    for (int i = 0; i < 20; i++) many.emplace_back("m/" + std::to_string(i), 1);
    const Case cases[] = {
        {"two modules", {{"a/b", 3}, {"c\x1b", 1}}, {{"a/b", 3}, {"c\\x1b", 1}}},
        {"twenty modules", many, {}},
    };
    static const std::regex line(
        "dazozeva log server: ([0-9]+) (records?) of (module '([^']*)'|([0-9]+) more modules?) "
        "dropped: their module has no log file \\(it cannot be opened\\)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::FdCapture err(STDERR_FILENO);
        {
            Server s;
            PinnedThread pin;
            for (const auto &r : c.refused)
                for (int i = 0; i < r.second; i++) send(text_record(r.first, 4, T_MAR4, "lost"));
            EXPECT_EQ(s.stop(), 0);
        }
        const std::string report = err.text();
        std::map<std::string, long> named;
        long records = 0;
        long lines = 0;
        std::istringstream in(report);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            const long n = std::stol(m[1].str());
            EXPECT_EQ(m[2].str(), n == 1 ? "record" : "records") << l;
            if (m[4].matched && !m[5].matched) named[m[4].str()] += n;
            records += n;
            lines++;
        }
        long sent = 0;
        for (const auto &r : c.refused) sent += r.second;
        EXPECT_EQ(records, sent) << report;
        if (!c.named.empty()) {
            EXPECT_EQ(named, c.named) << report;
        } else {
            EXPECT_FALSE(named.empty()) << report;
            // The report while running and the one at the stop: a few lines each.
            EXPECT_LE(lines, 2 * (static_cast<long>(LOGSRV_REPORT_NAMED) + 1)) << report;
        }
    }
}

// With N backups kept, the name of every backup must fit the path limit (256 characters with
// the zero), not only that of ".bak": a module whose ".bak.N" would not fit gets no file, its
// records are counted on standard error, and the refusal is said once for the run; with a path
// one character shorter it rotates into all N. Once, the names that did not fit were skipped,
// so that each rotation replaced ".bak": keep 3 was accepted, and most of the module's entries
// were thrown away without a word.
TEST_F(LogEntry, BackupsThatCannotAllBeNamedRefuseTheModule) {
    constexpr int RECORDS = 200;  // three rotations of 64K, in texts of 1000 characters
    dztest::EnvGuard size("LOG_ROTATE_SIZE", "64K");
    dztest::EnvGuard keep("LOG_ROTATE_KEEP", "3");
    struct Case {
        size_t path_len;  // of "<LOG_DIR>/m.log"
        bool served;
    };
    // 249: "<path>.bak.3" and its zero take 256 bytes. 250: ".bak" still fits, ".bak.3" not.
    for (const Case &c : {Case{249, true}, Case{250, false}}) {
        SCOPED_TRACE(c.path_len);
        const size_t dir_len = c.path_len - sizeof "/m.log" + 1;
        const std::string logs =
            dir.path() + "/" + std::string(dir_len - dir.path().size() - 1, c.served ? 's' : 'r');
        ASSERT_EQ(logs.size(), dir_len);
        ASSERT_EQ(dztest::make_dir(logs), 0);
        dztest::EnvGuard env("LOG_DIR", logs.c_str());
        dztest::FdCapture err(STDERR_FILENO);
        unsigned long kernel_dropped = 0;
        {
            Server s;
            PinnedThread pin;
            for (int i = 1; i <= RECORDS; i++) {
                send(text_record("m", 4, T_MAR4, std::to_string(i) + std::string(1000, 'x')));
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            kernel_dropped = port_info().drops;
            EXPECT_EQ(s.stop(), 0);
        }
        const std::string report = err.text();
        size_t written = 0;
        for (const std::string &f : dztest::list_dir(logs))
            written += count_entries(dztest::read_text(logs + "/" + f));
        EXPECT_EQ(static_cast<long>(written) + dztest::reported_drops(report) +
                      static_cast<long>(kernel_dropped),
                  RECORDS)
            << report;
        const std::string said = "dazozeva log server: module 'm' gets no log file in this run";
        size_t times = 0;
        for (size_t at = report.find(said); at != std::string::npos; at = report.find(said, at + 1))
            times++;
        EXPECT_EQ(times, c.served ? 0u : 1u) << report;
        if (c.served)
            EXPECT_EQ(
                dztest::list_dir(logs),
                (std::vector<std::string>{"m.log", "m.log.bak", "m.log.bak.2", "m.log.bak.3"}));
        else
            EXPECT_TRUE(dztest::list_dir(logs).empty());
    }
}

}  // namespace

// LOG_PORT moves the server to another port: records sent there are written and its stop
// datagram ends it, while the default port stays free. A LOG_PORT that is no port is refused
// at once with one line on standard error, before any socket or thread is made.
TEST_F(LogEntry, BindsThePortOfLogPortAndRefusesOneThatIsNoPort) {
    {
        dztest::EnvGuard port{"LOG_PORT", "5000"};
        std::atomic<int> rc{-2};
        std::thread server([&rc] { rc.store(log_entry()); });
        const bool serving = dztest::wait_serving(dir.path(), 10000, {}, 5000);
        EXPECT_TRUE(serving);
        EXPECT_FALSE(port_info().bound);  // 1977
        const std::string r = text_record("moved", 4, T_MAR4, "on 5000");
        dztest::send_datagram(r.data(), r.size(), 5000);
        dztest::send_datagram(STOP.data(), STOP.size(), 5000);
        if (!serving) send(STOP);  // a server that took the default port ends too
        server.join();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(mask_now(log("moved.log")), entry(1, "on 5000"));
    }
    // A refused start leaves no thread behind: the count after the first refusal holds through
    // the others. (Under Wine the first of them makes the process one thread of Wine's own.)
    size_t threads = 0;
    for (const char *bad : {"abc", "0", "65536", "-1", " 1977", "1977x", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("LOG_PORT '") + bad + "'");
        dztest::EnvGuard port{"LOG_PORT", bad};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // On its own thread, so that a server that starts after all is stopped, not waited for.
        std::atomic<bool> done{false};
        std::atomic<int> rc{-2};
        std::thread entry([&] {
            rc.store(log_entry());
            done.store(true);
        });
        if (!wait_until([&done] { return done.load(); }, 5000)) send(STOP);
        entry.join();
        EXPECT_EQ(rc.load(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("dazozeva log server: LOG_PORT '") + bad +
                      "' is not a port (1 to 65535): the server does not start\n");
        EXPECT_FALSE(port_info().bound);
        if (threads == 0) threads = dztest::thread_count();
    }
    EXPECT_EQ(dztest::thread_count(), threads);
}
