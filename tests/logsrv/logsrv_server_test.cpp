// SPDX-License-Identifier: MIT
// End-to-end tests of the log server through the real loopback socket: log_entry() runs on a
// thread of the test (or in a forked child), records go in as datagrams, from the client
// functions or built byte by byte, and the tests read the log files once the server stopped.
// Every test runs in a private network namespace, so the fixed port is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#endif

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

// Equal texts; otherwise the lengths and the first difference, not the (long) texts whole.
testing::AssertionResult same_text(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    const size_t from = at < 40 ? 0 : at - 40;
    return testing::AssertionFailure()
           << "lengths " << got.size() << " and " << want.size() << ", first difference at " << at
           << ":\n got: " << testing::PrintToString(got.substr(from, 80))
           << "\nwant: " << testing::PrintToString(want.substr(from, 80));
}

// The whole entries of a log text, as the library's parser reads them.
size_t count_entries(const std::string &s) { return dztest::read_log_entries(s).entries.size(); }

// The entry numbered n for a level-4 record of T_MAR4, with the time of writing masked.
std::string entry(int n, const std::string &body) {
    char head[16];
    snprintf(head, sizeof head, "%-8d", n);
    return head + std::string("[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n") + body + "\n\n";
}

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
    EXPECT_EQ(mask_now(dztest::read_file(other.file("late.log"))), entry(1, "after the change"));
}

TEST_F(LogEntry, NamesDifferingInCaseAreDifferentModules) {
    {
        Server s;
        PinnedThread pin;
        for (const char *name : {"mod", "Mod", "MOD"}) send(text_record(name, 4, T_MAR4, name));
        EXPECT_EQ(s.stop(), 0);
    }
#ifdef _WIN32
    // File names there ignore case: the three modules name one file, which the first module
    // to open it keeps to itself; the others' openings fail and their records are dropped
    // (and reported), rather than three numberings in one file.
    EXPECT_EQ(dztest::list_dir(dir.path()).size(), 1u);
    const std::string got = mask_now(log("mod.log"));
    EXPECT_TRUE(got == entry(1, "mod") || got == entry(1, "Mod") || got == entry(1, "MOD")) << got;
#else
    for (const char *name : {"mod", "Mod", "MOD"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mask_now(log(std::string(name) + ".log")), entry(1, name));
    }
#endif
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

#ifndef _WIN32
// ThreadSanitizer ends a child of a threaded process that starts a thread; such a child then
// runs no server of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREADS_AFTER_FORK = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREADS_AFTER_FORK = false;
#else
constexpr bool THREADS_AFTER_FORK = true;
#endif
#else
constexpr bool THREADS_AFTER_FORK = true;
#endif

// What a child forked from a host of log_entry() holds of the server: its descriptors that are
// sockets bound to the server's endpoint, and those open on the log file (dev, ino), counted
// in the child with no allocation, and what log_reopen() returns there.
struct forked_view {
    int sockets;
    int files;
    int reopen;
};

forked_view look_from_fork(dev_t dev, ino_t ino) {
    forked_view v{0, 0, log_reopen()};
    for (int fd = 0; fd < 1024; fd++) {
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        struct stat st;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == dztest::DEFAULT_PORT &&
            ntohl(a.sin_addr.s_addr) == INADDR_LOOPBACK)
            v.sockets++;
        else if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            v.files++;
    }
    return v;
}
#endif

// A worker that a host of log_entry() forks (here: a child that waits) keeps none of the
// server's descriptors: neither the bound socket nor the open log files, and log_reopen() there
// says that no server runs in it. So once the host has stopped its server, the worker may run
// one of its own, and after it a new one of the host binds the port and serves. Once, the
// worker's copy of the socket kept the port: a new log_entry() failed with "Address already in
// use" and records sent meanwhile sat unread in the worker.
TEST_F(LogEntry, ForkedWorkerKeepsNoneOfTheServersDescriptors) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
#ifndef _WIN32
    std::unique_ptr<Server> first(new Server);
    send(text_record("host", 4, T_MAR4, "before the fork"));
    // Forked once the server's threads are idle in their waits (see the test above).
    ASSERT_TRUE(dztest::wait_serving(dir.path(), 10000));
    ASSERT_TRUE(wait_until([&] { return count_entries(log("host.log")) == 1; }, 5000));
    struct stat file;
    ASSERT_EQ(stat(dir.file("host.log").c_str(), &file), 0);

    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    fflush(nullptr);
    const pid_t worker = fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        alarm(30);  // a test that fails to let the worker go cannot leave it behind
        close(report[0]);
        close(hold[1]);
        const forked_view v = look_from_fork(file.st_dev, file.st_ino);
        if (write(report[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(2);
        char b = 0;
        while (read(hold[0], &b, 1) < 0 && errno == EINTR) {
        }
        if (b == 's') _exit(log_entry() == 0 ? 0 : 3);  // a server of the worker's own
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    forked_view v{-1, -1, -2};
    ASSERT_EQ(read(report[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
    close(report[0]);
    EXPECT_EQ(v.sockets, 0) << "the worker holds the server's port";
    EXPECT_EQ(v.files, 0) << "the worker holds the server's log file";
    EXPECT_EQ(v.reopen, -1) << "log_reopen() in the worker says a server runs there";

    EXPECT_EQ(first->stop(), 0);
    first.reset();
    EXPECT_FALSE(port_info().bound) << "the port is still held after the host's server ended";

    // The worker's own server, then the host's again.
    ASSERT_EQ(write(hold[1], THREADS_AFTER_FORK ? "s" : "x", 1), 1);
    close(hold[1]);
    int status = 0;
    if (THREADS_AFTER_FORK) {
        bool ended = false;
        EXPECT_TRUE(wait_until(
            [&] {
                return port_info().bound || (ended = waitpid(worker, &status, WNOHANG) == worker);
            },
            5000));
        if (!ended) {
            EXPECT_TRUE(dztest::wait_serving(dir.path(), 10000));
            send(text_record("worker", 4, T_MAR4, "by the worker's own server"));
            send(STOP);
            EXPECT_EQ(waitpid(worker, &status, 0), worker);
        }
        EXPECT_EQ(mask_now(log("worker.log")), entry(1, "by the worker's own server"));
    } else {
        EXPECT_EQ(waitpid(worker, &status, 0), worker);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    {
        Server second;
        EXPECT_FALSE(second.done()) << "the second log_entry() did not start";
        send(text_record("host", 4, T_MAR4, "after the restart"));
        EXPECT_EQ(second.stop(), 0);
    }
    EXPECT_EQ(mask_now(log("host.log")),
              entry(1, "before the fork") + entry(1, "after the restart"));
#endif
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

// Returns once the receiver has taken every datagram sent so far, and a moment more for it to
// queue the last one.
void settle() {
#ifdef _WIN32
    // The system does not tell how much waits on the port: give the receiver longer instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
#else
    EXPECT_TRUE(wait_until([] { return port_info().rx_queue == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
}

#ifndef _WIN32
// Whether this process holds a descriptor open on path (read from /proc/self/fd).
bool holds_open(const std::string &path) {
    for (const std::string &fd : dztest::list_dir("/proc/self/fd")) {
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}
#endif

// A log file moved away or removed under the server (logrotate's create mode, an operator's
// rm) is found at the module's next record once a second has passed, and the records from
// then on go into a new file of that name; one cut to nothing (copytruncate) keeps being
// written, with its size taken again, so that it is not rotated early. log_reopen() closes
// the files at once. Every record is in exactly one file, numbered on without a gap. Once, a
// moved file took every later record and a removed one took them into a deleted file.
TEST_F(LogEntry, ReopensAFileMovedRemovedOrCutUnderIt) {
    DZTEST_SKIP_ON_WINDOWS("an open log file can be neither moved nor removed");
#ifndef _WIN32
    enum class Change { moved, removed, cut };
    struct Case {
        const char *name;
        Change change;
        bool reopen;  // log_reopen() instead of the writer's own look at the path
    };
    const Case cases[] = {
        {"moved", Change::moved, false},
        {"removed", Change::removed, false},
        {"cut", Change::cut, false},
        {"asked", Change::moved, true},
    };
    // 2 x 100 entries of 3000 characters: more than the default rotation size, which a cut
    // file must not reach, since its size starts again from what it holds.
    constexpr int HALF = 100;
    const std::string pad(3000, 'p');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".log");
        const std::string moved = path + ".1";
        std::string before, after;
        {
            Server s;
            PinnedThread pin;
            const auto send_half = [&](int from, std::string &expect) {
                for (int i = from; i < from + HALF; i++) {
                    const std::string text = std::to_string(i) + " " + pad;
                    send(text_record(c.name, 4, T_MAR4, text));
                    expect += entry(i, text);
                    if (i % 20 == 0) settle();  // within the smallest receive buffer
                }
            };
            send_half(1, before);
            ASSERT_TRUE(wait_until(
                [&] {
                    return count_entries(log(std::string(c.name) + ".log")) ==
                           static_cast<size_t>(HALF);
                },
                10000));
            switch (c.change) {
                case Change::moved:
                    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
                    break;
                case Change::removed:
                    ASSERT_EQ(unlink(path.c_str()), 0);
                    break;
                case Change::cut:
                    ASSERT_EQ(truncate(path.c_str(), 0), 0);
                    break;
            }
            if (c.reopen) {
                EXPECT_EQ(log_reopen(), 0);
                EXPECT_TRUE(wait_until([&] { return !holds_open(moved); }, 10000));
            } else {
                // The writer looks at a module's path once a second at most.
                std::this_thread::sleep_for(std::chrono::milliseconds(LOGSRV_CHECK_MS + 100));
            }
            send_half(HALF + 1, after);
            EXPECT_EQ(s.stop(), 0);
        }
        EXPECT_TRUE(same_text(mask_now(log(std::string(c.name) + ".log")), after));
        if (c.change == Change::moved) {
            EXPECT_TRUE(same_text(mask_now(dztest::read_text(moved)), before));
        }
        EXPECT_FALSE(dztest::file_exists(path + ".bak"));
    }
    EXPECT_EQ(log_reopen(), -1);  // no server runs
#endif
}

#ifndef _WIN32
// The numbers N of the entries whose text is "seq N", in the order of the text.
std::vector<int> seq_numbers(const std::string &text) {
    static const std::regex seq(R"(\nseq (\d+)\n)");
    std::vector<int> got;
    for (std::sregex_iterator it(text.begin(), text.end(), seq), end; it != end; ++it)
        got.push_back(std::stoi((*it)[1].str()));
    return got;
}

// The whole text of the file open on fd, read from its start.
std::string read_fd(int fd) {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}
#endif

// A module written steadily, a record every millisecond or so, has its log file removed (or
// moved away) under the server. The records that still go into the old file are those sent up
// to a few milliseconds after that, not those of up to a second, as when the path was looked
// at once a second only and a soak found thousands of records written into removed files,
// where no reader finds them. What went into the old file is read through a descriptor kept
// open on it; every record is in exactly one of the two files, in order. The same holds once
// the whole directory was removed and made again (the watch on the old one ended with it, and
// the records between are lost with the directory or for want of it). Where the writer has no
// directory watch (the portable build), the once-a-second look is what there is, and the
// bound is that second.
TEST_F(LogEntry, NoticesAFileMovedOrRemovedUnderItAtOnce) {
    DZTEST_SKIP_ON_WINDOWS("an open log file can be neither moved nor removed");
#ifndef _WIN32
    // Within this bound of the removal on two loaded cores under AddressSanitizer; the look
    // once a second came about a second late.
    const int watch = rz_dir_watch_open(dir.path().c_str());
    const bool watched = watch >= 0;
    rz_dir_watch_close(watch);
    const int64_t bound_ms = watched ? 100 : LOGSRV_CHECK_MS + 200;
    enum class Change { moved, removed, dir_remade };
    struct Case {
        const char *name;
        Change change;
    };
    const Case cases[] = {
        {"steady_removed", Change::removed},
        {"steady_moved", Change::moved},
        {"steady_remade", Change::dir_remade},
    };
    constexpr int MAX_RECORDS = 10000;  // 4 s at one a millisecond, with room
    constexpr size_t BEFORE = 20;       // entries in the file before it goes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logs = dir.file(c.name);
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        dztest::EnvGuard env("LOG_DIR", logs.c_str());
        const std::string path = logs + "/" + c.name + ".log";
        const Clock::time_point start = Clock::now();
        const auto ms_since_start = [start] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                .count();
        };
        std::vector<int64_t> sent_at(MAX_RECORDS + 1, 0);  // by number, as the sender saw it
        std::atomic<bool> sending{true};
        std::atomic<int> sent{0};
        int fd = -1;
        int64_t removed_at = 0;
        {
            Server s;
            std::thread sender([&] {
                for (int i = 1; i <= MAX_RECORDS && sending.load(); i++) {
                    sent_at[static_cast<size_t>(i)] = ms_since_start();
                    send(text_record(c.name, 4, T_MAR4, "seq " + std::to_string(i)));
                    sent.store(i);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            EXPECT_TRUE(wait_until([&] { return count_entries(dztest::read_text(path)) >= BEFORE; },
                                   10000));
            if (c.change == Change::dir_remade) {
                // The watch reports the file's unlink before the directory's removal, so the
                // writer may open the file again before it learns that the directory went: in
                // the new directory, or in the old one between rm's unlink and its rmdir, which
                // then fails and rm goes again.
                bool removed = false;
                for (int i = 0; i < 20 && !removed; i++)
                    removed = system(("rm -rf '" + logs + "' 2>/dev/null").c_str()) == 0;
                EXPECT_TRUE(removed);
                EXPECT_EQ(mkdir(logs.c_str(), 0755), 0);
                // The module's file is made again, at once or after the pause of a failed
                // opening.
                EXPECT_TRUE(wait_until(
                    [&] { return count_entries(dztest::read_text(path)) >= BEFORE; }, 10000));
            }
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            if (c.change == Change::moved)
                EXPECT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
            else
                EXPECT_EQ(unlink(path.c_str()), 0);
            removed_at = ms_since_start();
            // Longer than the look once a second, so that it would have come.
            std::this_thread::sleep_for(std::chrono::milliseconds(LOGSRV_CHECK_MS + 500));
            sending.store(false);
            sender.join();
            EXPECT_EQ(s.stop(), 0);
        }
        ASSERT_GE(fd, 0);
        const std::vector<int> old_file = seq_numbers(read_fd(fd));
        close(fd);
        const std::vector<int> new_file = seq_numbers(dztest::read_text(path));
        ASSERT_FALSE(old_file.empty());
        EXPECT_FALSE(new_file.empty());
        std::vector<int> all = old_file;
        all.insert(all.end(), new_file.begin(), new_file.end());
        const int first = c.change == Change::dir_remade ? old_file.front() : 1;
        std::vector<int> want(static_cast<size_t>(sent.load() - first + 1));
        std::iota(want.begin(), want.end(), first);
        EXPECT_EQ(all, want);
        const int64_t late = sent_at[static_cast<size_t>(old_file.back())] - removed_at;
        EXPECT_LE(late, bound_ms) << "the last record written into the old file was sent " << late
                                  << " ms after it left its name";
    }
#endif
}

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

#ifndef _WIN32
// The text and raw bytes of load record number seq of sender w, so that any entry can be
// checked against what it must hold.
std::string load_text(int w, int seq) {
    return "w" + std::to_string(w) + " seq " + std::to_string(seq);
}
std::string load_hex(int seq) {
    return std::string(static_cast<size_t>(seq % 97) * 13, static_cast<char>(seq & 0xff));
}

// The numbers of a run of entries: the first, the last and how many.
struct Numbers {
    unsigned long first = 0, last = 0;
    size_t count = 0;
};

// Checks that s is a sequence of whole load entries with consecutive numbers, as the library's
// parser reads them. One exception: the kernel stops a write at a page boundary of the file
// when the writing process receives SIGKILL (it checks for a fatal signal before each page it
// copies), so the last entry may be torn, but only where the file ends on a multiple of 4096
// bytes, and only as a true prefix.
Numbers check_whole_entries(const std::string &s) {
    const bool page_end = s.size() % 4096 == 0;
    Numbers nums;
    const dztest::stored_reading r = dztest::read_log_entries(s);
    // What the entry of load record seq of sender w holds behind its header line.
    const auto body_of = [](int w, int seq) {
        std::string body = load_text(w, seq);
        const std::string hex = load_hex(seq);
        char cell[8];
        for (size_t b = 0; b < hex.size(); b++) {
            snprintf(cell, sizeof cell, "%s%02x ", b % 20 ? "" : "\n\t",
                     static_cast<unsigned char>(hex[b]));
            body += cell;
        }
        return body;
    };
    const auto next_number = [&](unsigned long number, size_t at) {
        if (nums.count > 0 && number != nums.last + 1) {
            ADD_FAILURE() << "entry " << number << " at " << at << " follows " << nums.last;
            return false;
        }
        return true;
    };
    for (const dztest::stored_entry &e : r.entries) {
        if (e.offset > r.first_bad) break;
        if (e.tag != "[Normal]" || !e.where.empty()) {
            ADD_FAILURE() << "bad header at " << e.offset << ": " << s.substr(e.offset, 80);
            return nums;
        }
        const unsigned long number = static_cast<unsigned long>(e.number);
        if (!next_number(number, e.offset)) return nums;
        int w = -1, seq = -1;
        if (sscanf(e.text.c_str(), "w%d seq %d", &w, &seq) != 2) {
            ADD_FAILURE() << "bad text at " << e.offset << " of " << s.size();
            return nums;
        }
        if (e.body != body_of(w, seq)) {
            ADD_FAILURE() << "entry " << number << " at " << e.offset << " is not whole; file size "
                          << s.size() << ", entry " << e.len << " bytes";
            return nums;
        }
        if (nums.count++ == 0) nums.first = number;
        nums.last = number;
    }
    if (r.first_bad == std::string::npos) return nums;
    if (!r.torn || r.torn_at != r.first_bad) {
        ADD_FAILURE() << "bad header at " << r.first_bad << ": " << s.substr(r.first_bad, 80);
        return nums;
    }
    // The torn last entry: only at a page end, and only as a true prefix of its entry.
    const std::string piece = s.substr(r.torn_at);
    const size_t nl = piece.find('\n');
    if (!page_end) {
        ADD_FAILURE() << "entry cut short at " << r.torn_at << " of " << s.size();
        return nums;
    }
    if (nl == std::string::npos) return nums;  // its header line cut
    if (!next_number(std::strtoul(piece.c_str(), nullptr, 10), r.torn_at)) return nums;
    int w = -1, seq = -1;
    if (sscanf(piece.c_str() + nl + 1, "w%d seq %d", &w, &seq) != 2 ||
        piece.find('\n', nl + 1) == std::string::npos)
        return nums;  // its text line cut
    const std::string whole = piece.substr(0, nl + 1) + body_of(w, seq) + "\n\n";
    if (piece.size() >= whole.size() || whole.compare(0, piece.size(), piece) != 0)
        ADD_FAILURE() << "torn entry at " << r.torn_at << " is not a true prefix of its entry";
    return nums;
}

// One server process under load, killed at an arbitrary moment once each of its modules' files
// was rotated. Returns how many entries its current files hold, each checked to be whole.
size_t kill_a_loaded_server(const dztest::TempDir &run) {
    constexpr int SENDERS = 4, MODULES = 6;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(log_entry() == 0 ? 0 : 1);
    EXPECT_GE(pid, 0);
    if (pid < 0) return 0;
    EXPECT_TRUE(wait_until([] { return port_info().bound; }, 5000));

    std::atomic<bool> killed{false};
    std::vector<std::thread> senders;
    for (int w = 0; w < SENDERS; w++) {
        senders.emplace_back([w, &killed] {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            for (int seq = 0; seq < 200000 && !killed.load() && Clock::now() < deadline; seq++) {
                send(text_record("load" + std::to_string((w + seq) % MODULES), 4, T_MAR4,
                                 load_text(w, seq), load_hex(seq)));
                if (seq % 64 == 0) std::this_thread::yield();
            }
        });
    }
    wait_until(
        [&] {
            for (int m = 0; m < MODULES; m++)
                if (!dztest::file_exists(run.file("load" + std::to_string(m) + ".log.bak")))
                    return false;
            return true;
        },
        3000);
    kill(pid, SIGKILL);
    killed = true;
    for (std::thread &t : senders) t.join();
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    size_t total = 0;
    for (int m = 0; m < MODULES; m++) {
        SCOPED_TRACE(m);
        const std::string name = run.file("load" + std::to_string(m) + ".log");
        const std::string cur_text = dztest::read_text(name);
        const Numbers bak = check_whole_entries(dztest::read_text(name + ".bak"));
        const Numbers cur = check_whole_entries(cur_text);
        // The backup holds the entries right before those of the current file; without one,
        // the file starts at 1 unless the kill came between removing and renaming the backup.
        if (cur.count > 0 && bak.count > 0) EXPECT_EQ(cur.first, bak.last + 1);
        if (cur.count > 0 && bak.count == 0 && cur.first != 1)
            EXPECT_GT(cur_text.size(), static_cast<size_t>(LOGSRV_ROTATE_SIZE));
        total += cur.count;
    }
    return total;
}

// A server started again after the kill appends to the files the killed one left: each
// module's next entry is numbered 1, directly behind the last whole entry (or, when the file
// was left above the threshold, first in a new file after a rotation).
void restart_appends_from_one(const dztest::TempDir &run) {
    constexpr int MODULES = 6;
    std::string left[MODULES];
    for (int m = 0; m < MODULES; m++) {
        left[m] = dztest::read_text(run.file("load" + std::to_string(m) + ".log"));
        // A last entry the kill cut short is cut off as the restarted server opens the file:
        // what stays is everything up to the empty line that ends the last whole entry.
        if (left[m].size() >= 2 && left[m].compare(left[m].size() - 2, 2, "\n\n") != 0) {
            const size_t end = left[m].rfind("\n\n");
            left[m].resize(end == std::string::npos ? 0 : end + 2);
        }
    }
    {
        Server s;
        PinnedThread pin;
        for (int m = 0; m < MODULES; m++)
            send(text_record("load" + std::to_string(m), 4, T_MAR4, "restarted"));
        EXPECT_EQ(s.stop(), 0);
    }
    for (int m = 0; m < MODULES; m++) {
        SCOPED_TRACE(m);
        const std::string name = run.file("load" + std::to_string(m) + ".log");
        const std::string now = dztest::read_text(name);
        if (left[m].size() > static_cast<size_t>(LOGSRV_ROTATE_SIZE)) {
            EXPECT_TRUE(same_text(dztest::read_text(name + ".bak"), left[m]));
            EXPECT_EQ(mask_now(now), entry(1, "restarted"));
        } else {
            ASSERT_GE(now.size(), left[m].size());
            EXPECT_TRUE(same_text(now.substr(0, left[m].size()), left[m]));
            EXPECT_EQ(mask_now(now.substr(left[m].size())), entry(1, "restarted"));
        }
    }
}

#endif

// Each entry goes out in one write, so a server killed with SIGKILL leaves whole entries only
// (but where the kernel cut a long one at a page boundary, which the restart cuts off), and a
// restart goes on behind them. A few kills, as each lands at one moment only.
TEST_F(LogEntry, KilledServerLeavesOnlyWholeEntries) {
    DZTEST_SKIP_ON_WINDOWS("needs fork() and SIGKILL");
#ifndef _WIN32
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        dztest::TempDir run;
        dztest::EnvGuard env("LOG_DIR", run.path().c_str());
        EXPECT_GT(kill_a_loaded_server(run), 0u);
        restart_appends_from_one(run);
    }
#endif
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
#ifdef _WIN32
    ASSERT_EQ(dup2(file, STDERR_FILENO), 0);  // 0 for success there
#else
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
#endif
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
#ifndef _WIN32
    served.push_back("caf\xc3\xa9");  // UTF-8 is fine
#endif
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
