// SPDX-License-Identifier: MIT
// dazozeva-server at the edges of what a machine gives it: the open-files limit (raised to what
// the system allows, and when that is used up, a stop that still works), every signal that ends
// a process, a stop that the loopback cannot deliver, datagrams the kernel dropped, a log
// directory that takes no file. Runs the program as a process on the fixed port, so each test
// runs in a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "logexhg/logexhg.h"
#include "support/log_entries.h"
#include "support/test_support.h"

namespace {

// Waits for pid to exit; its status, or -1 (and it is killed) after timeout_ms.
int wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Whether the child pid still runs (it is reaped once it ended).
bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The soft limit of open files of process pid, from /proc; 0 when it cannot be read.
unsigned long soft_nofile(pid_t pid) {
    const std::string limits = dztest::read_file("/proc/" + std::to_string(pid) + "/limits");
    const size_t at = limits.find("Max open files");
    if (at == std::string::npos) return 0;
    unsigned long soft = 0;
    if (sscanf(limits.c_str() + at + std::strlen("Max open files"), "%lu", &soft) != 1) return 0;
    return soft;
}

void send_record(const std::string &name, const std::string &text) {
    log_record h{};
    h.text_len = static_cast<int32_t>(text.size() + 1);
    h.level = 4;
    h.time = static_cast<int32_t>(time(nullptr));
    std::memcpy(h.name, name.data(), name.size());
    std::vector<unsigned char> d(sizeof h + text.size() + 1, 0);
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, text.data(), text.size());
    dztest::send_datagram(d.data(), d.size());
}

TEST(ServerProgram, RaisesItsOpenFilesLimitSoThatEveryModuleHoldsItsFile) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    constexpr rlim_t LOW = 32;  // far below the modules sent
    constexpr int MODULES = 200;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < MODULES + 64)
        GTEST_SKIP() << "the hard limit of open files is too low here";
    dztest::TempDir dir;
    const std::string logs = dir.file("logs");

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit low = rl;
        low.rlim_cur = LOW;
        const int out = open("/dev/null", O_WRONLY);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0 || out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execl(DAZOZEVA_SERVER_BIN, DAZOZEVA_SERVER_BIN, "--log-dir", logs.c_str(), "--quiet",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(dztest::wait_serving(logs, 10000, [pid] { return running(pid); }))
        << "the server did not start serving";
    EXPECT_GT(soft_nofile(pid), LOW);

    for (int i = 0; i < MODULES; ++i) {
        send_record("mod" + std::to_string(i), "one");
        if (i % 50 == 49) usleep(20 * 1000);  // well within the smallest receive buffer
    }
    // Every module's file is there once the last one is.
    const std::string last = logs + "/mod" + std::to_string(MODULES - 1) + ".log";
    EXPECT_TRUE(dztest::wait_until([&] { return !dztest::read_file(last).empty(); }, 10000));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 20000), 0);
    int missing = 0;
    for (int i = 0; i < MODULES; ++i)
        if (dztest::read_file(logs + "/mod" + std::to_string(i) + ".log").find("one\n") ==
            std::string::npos)
            ++missing;
    EXPECT_EQ(missing, 0);
}

// The program as a child process with its standard error in a file; hard, when not 0, is the
// open-files limit (soft and hard) it runs with.
struct ServerProc {
    pid_t pid = -1;
    std::string err_path;
    std::string err() const { return dztest::read_file(err_path); }
};

ServerProc start_server(const dztest::TempDir &dir, std::vector<std::string> args,
                        rlim_t hard = 0) {
    ServerProc p;
    p.err_path = dir.file("server.err");
    args.insert(args.begin(), DAZOZEVA_SERVER_BIN);
    fflush(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        struct rlimit rl = {hard, hard};
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            (hard != 0 && setrlimit(RLIMIT_NOFILE, &rl) != 0))
            _exit(126);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

bool bound() { return dztest::port_info().bound; }

// Waits until the server p writes what it receives (see dztest::wait_serving).
bool serving(const ServerProc &p, const std::string &logs) {
    const pid_t pid = p.pid;
    return dztest::wait_serving(logs, 10000, [pid] { return running(pid); });
}

// Every signal that ends a process by default and that an operator or a service manager sends
// to end one stops the server the clean way: what it received before is written, status 0.
// SIGUSR2 once ended it with its queue. SIGHUP asks for a reopen instead (below).
TEST(ServerProgram, EverySignalThatEndsAProcessStopsItWithEverythingWritten) {
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(sig));
        dztest::TempDir dir;
        const std::string logs = dir.file("logs");
        ServerProc p = start_server(dir, {"--log-dir", logs, "--quiet"});
        ASSERT_TRUE(serving(p, logs)) << p.err();
        dztest::PinnedThread pin;
        constexpr int SENT = 500;
        for (int i = 0; i < SENT; i++) send_record("sig", "record " + std::to_string(i));
        kill(p.pid, sig);
        EXPECT_EQ(wait_exit(p.pid, 20000), 0) << p.err();
        const std::string log = dztest::read_file(logs + "/sig.log");
        EXPECT_NE(log.find("record " + std::to_string(SENT - 1) + "\n"), std::string::npos);
        EXPECT_EQ(p.err(), "");
    }
}

// Whether process pid holds a descriptor open on path (read from /proc/<pid>/fd).
bool holds_open(pid_t pid, const std::string &path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : dztest::list_dir(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}

// SIGHUP, as logrotate's postrotate sends it after moving a log file away, makes the server
// close its log files at once and go on serving: the records after it go into a new file of
// the old name, numbered on, and none into the moved one. SIGHUP once stopped the server, so
// that a unit restarted only on failure stayed down.
TEST(ServerProgram, SighupReopensTheLogFilesAndTheServerGoesOn) {
    dztest::TempDir dir;
    const std::string logs = dir.file("logs");
    ServerProc p = start_server(dir, {"--log-dir", logs, "--quiet"});
    ASSERT_TRUE(serving(p, logs)) << p.err();
    const std::string log = logs + "/hup.log", moved = log + ".1";
    for (int i = 1; i <= 3; i++) send_record("hup", "before " + std::to_string(i));
    ASSERT_TRUE(dztest::wait_until(
        [&] { return dztest::read_file(log).find("before 3\n") != std::string::npos; }, 10000));
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(kill(p.pid, SIGHUP), 0);
    EXPECT_TRUE(dztest::wait_until([&] { return !holds_open(p.pid, moved); }, 10000));
    for (int i = 1; i <= 3; i++) send_record("hup", "after " + std::to_string(i));
    EXPECT_TRUE(dztest::wait_until(
        [&] { return dztest::read_file(log).find("after 3\n") != std::string::npos; }, 10000));
    EXPECT_TRUE(running(p.pid));
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid, 20000), 0) << p.err();
    const auto texts = [](const std::string &text) {
        std::vector<std::string> got;
        for (const dztest::stored_entry &e : dztest::read_log_entries(text).entries)
            if (e.tag == "[Normal]")
                got.push_back(text.substr(e.offset, 8) + e.text.substr(0, e.text.find('\n')));
        return got;
    };
    EXPECT_EQ(
        texts(dztest::read_file(moved)),
        (std::vector<std::string>{"1       before 1", "2       before 2", "3       before 3"}));
    EXPECT_EQ(texts(dztest::read_file(log)),
              (std::vector<std::string>{"4       after 1", "5       after 2", "6       after 3"}));
    EXPECT_EQ(p.err(), "");
}

// A sender of many names makes the server open many files; it stops short of the last few
// descriptors by closing the least recently written files, so every module gets its file (once,
// the openings past the limit failed and those records were dropped), and its stop needs no new
// descriptor: SIGTERM ends it cleanly. Once, SIGTERM found no descriptor for its socket and the
// server ran on.
TEST(ServerProgram, StopsWhenModuleFilesHaveTakenTheDescriptors) {
    constexpr rlim_t LIMIT = 64;
    constexpr int MODULES = 200;
    dztest::TempDir dir;
    const std::string logs = dir.file("logs");
    ServerProc p = start_server(dir, {"--log-dir", logs, "--quiet"}, LIMIT);
    ASSERT_TRUE(serving(p, logs)) << p.err();
    for (int i = 0; i < MODULES; ++i) {
        send_record("mod" + std::to_string(i), "one");
        if (i % 50 == 49) usleep(20 * 1000);  // well within the smallest receive buffer
    }
    EXPECT_TRUE(dztest::wait_until([] { return dztest::port_info().rx_queue == 0; }, 5000));
    usleep(200 * 1000);
    // What the kernel dropped for a full receive buffer never reached the server; the server
    // reports that on a line of its own once a second, which so short a run may not see.
    const unsigned long kernel_dropped = dztest::port_info().drops;
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid, 20000), 0) << p.err();
    int written = 0;
    for (int i = 0; i < MODULES; ++i)
        if (dztest::read_file(logs + "/mod" + std::to_string(i) + ".log").find("one\n") !=
            std::string::npos)
            ++written;
    EXPECT_EQ(written + static_cast<long>(kernel_dropped), MODULES);
    // The report lines (one when drops began, one as the server stopped) add up to the rest.
    const std::string err = p.err();
    const long reported =
        dztest::reported_count(err, " records dropped: their module has no log file");
    EXPECT_EQ(reported + static_cast<long>(kernel_dropped), MODULES - written) << err;
}

// Whether this process runs in a network namespace of its own (not the machine's), as the
// test runner's namespace wrapper says.
bool private_netns() {
    const char *v = getenv("DAZOZEVA_TEST_PRIVATE_NETNS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// A stop that the loopback cannot deliver (its link went down) is given up after a bounded
// wait, and said so; once, the program re-sent it every 500 ms for ever.
TEST(ServerProgram, GivesUpAStopThatCannotBeDelivered) {
    if (!private_netns()) GTEST_SKIP() << "takes the loopback down: needs a namespace of its own";
    dztest::TempDir dir;
    ServerProc p = start_server(dir, {"--log-dir", dir.file("logs"), "--quiet"});
    ASSERT_TRUE(serving(p, dir.file("logs"))) << p.err();
    ASSERT_EQ(system("ip link set lo down"), 0);
    kill(p.pid, SIGTERM);
    const int status = wait_exit(p.pid, 30000);
    EXPECT_EQ(system("ip link set lo up"), 0);
    EXPECT_EQ(status, 1);
    EXPECT_NE(p.err().find("the stop did not reach the server"), std::string::npos) << p.err();
}

// Datagrams the kernel dropped for the server's full receive buffer are reported on standard
// error, with the count: the server is stopped while a burst fills its buffer.
TEST(ServerProgram, ReportsDatagramsTheKernelDropped) {
    dztest::TempDir dir;
    ServerProc p = start_server(dir, {"--log-dir", dir.file("logs"), "--quiet"});
    ASSERT_TRUE(serving(p, dir.file("logs"))) << p.err();
    usleep(1200 * 1000);  // its first look at the counter is taken
    ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
    const std::string text(4000, 'x');
    for (int i = 0; i < 20000 && dztest::port_info().drops == 0; i++) send_record("burst", text);
    const unsigned long drops = dztest::port_info().drops;
    ASSERT_EQ(kill(p.pid, SIGCONT), 0);
    EXPECT_GT(drops, 0u);
    EXPECT_TRUE(dztest::wait_until(
        [&] { return p.err().find("the kernel dropped") != std::string::npos; }, 10000))
        << p.err();
    EXPECT_NE(p.err().find("dropped " + std::to_string(drops) + " datagrams"), std::string::npos)
        << p.err();
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid, 20000), 0);
}

// The datagrams of all lines "the kernel dropped N datagrams" in err, added up.
unsigned long reported_drops(const std::string &err) {
    static const char lead[] = "the kernel dropped ";
    unsigned long sum = 0;
    for (size_t at = err.find(lead); at != std::string::npos; at = err.find(lead, at + 1))
        sum += std::strtoul(err.c_str() + at + std::strlen(lead), nullptr, 10);
    return sum;
}

// Every datagram the kernel dropped is reported, also at the two edges of the run: a flood that
// begins with the server (the server is stopped before its first look at the counter) and one
// that ends just before a stop (the stop asked while the server is still held). Once, the
// first reading was taken as the baseline and the drops before it never reported, and the
// drops after the last once-a-second reading went unreported at a stop.
TEST(ServerProgram, ReportsKernelDropsOfTheFirstSecondAndOfTheLastBeforeAStop) {
    struct Case {
        const char *what;
        bool settle;       // let the server take its first look at the counter before the flood
        bool stop_frozen;  // ask the stop while it is held, so it comes before any reading
    } cases[] = {
        {"a flood from the start", false, false},
        {"a flood just before the stop", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir dir;
        ServerProc p = start_server(dir, {"--log-dir", dir.file("logs"), "--quiet"});
        // Serving, not only bound: the program's start-up look at the port binds it for a
        // moment, and a flood sent then went to no socket at all.
        ASSERT_TRUE(serving(p, dir.file("logs"))) << p.err();
        if (c.settle) usleep(1200 * 1000);
        ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
        const std::string text(4000, 'x');
        for (int i = 0; i < 20000 && dztest::port_info().drops == 0; i++)
            send_record("flood", text);
        const unsigned long drops = dztest::port_info().drops;
        ASSERT_GT(drops, 0u);
        if (c.stop_frozen) ASSERT_EQ(kill(p.pid, SIGTERM), 0);
        ASSERT_EQ(kill(p.pid, SIGCONT), 0);
        if (!c.stop_frozen) {
            EXPECT_TRUE(dztest::wait_until([&] { return reported_drops(p.err()) >= drops; }, 10000))
                << p.err();
            kill(p.pid, SIGTERM);
        }
        EXPECT_EQ(wait_exit(p.pid, 20000), 0);
        EXPECT_EQ(reported_drops(p.err()), drops) << p.err();
    }
}

// A log directory in which no file can be made is refused at start, before the server binds:
// once it started, claimed to write there, and dropped every record without a word.
TEST(ServerProgram, RefusesALogDirectoryThatTakesNoFile) {
    dztest::TempDir dir;
    const std::string logs = dir.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    dztest::ImmutableGuard frozen(logs);
    if (!frozen.on()) GTEST_SKIP() << "no immutable flag on this file system";
    ServerProc p = start_server(dir, {"--log-dir", logs});
    EXPECT_EQ(wait_exit(p.pid, 10000), 1);
    EXPECT_EQ(p.err(), "dazozeva-server: cannot write log files into '" + logs +
                           "': Operation not permitted\n");
    EXPECT_FALSE(bound());
}

}  // namespace
