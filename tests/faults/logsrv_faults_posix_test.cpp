// SPDX-License-Identifier: MIT
// The server's fault tests that rest on what POSIX systems have: a log directory removed while
// its files are open, small file systems mounted for a test (a full disk, used-up inodes), a
// file size limit, a holder of the port in a forked process; and the files no log file may be
// as POSIX systems make them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "faults/logsrv_faults.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzlsf {

bool make_read_only(const std::string &path) {
    return geteuid() != 0 && chmod(path.c_str(), 0444) == 0;
}

bool make_fifo(const std::string &path) { return mkfifo(path.c_str(), 0644) == 0; }

bool make_link(const std::string &target, const std::string &path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}

bool is_fifo(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void remove_tree(const std::string &path) { (void)system(("rm -rf '" + path + "'").c_str()); }

}  // namespace dzlsf

namespace {

using namespace dzlsf;  // the fixture and its helpers, shared with the other parts

// Removing LOG_DIR unlinks the open files: what the writer writes into them before it looks at
// their paths again (at once where it watches the directory, else once a second) is gone with
// them, and a module first seen while the directory is missing fails to open, and its records
// are dropped until a record comes a second or more after that failure. Once the directory is back,
// modules first seen then are written as usual, the module that failed gets its file at its first
// record past that second, and so does the module whose file was removed; the server never stops
// serving.
TEST_F(LogsrvFaults, LogDirRemovedWhileRunningThenMadeAgain) {
    const std::string logs = dir.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    dztest::EnvGuard env("LOG_DIR", logs.c_str());
    dzfault::server_process server;
    dzfault::pinned_thread pin;
    send("early", "before");
    ASSERT_TRUE(has_entries(logs + "/early.log", 1));

    ASSERT_EQ(system(("rm -rf '" + logs + "'").c_str()), 0);
    send("early", "into the removed file");
    send("gone", "no directory");
    settle();
    EXPECT_FALSE(server.ended()) << "the server ended with status " << server.status();
    EXPECT_FALSE(dztest::file_exists(logs));

    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    // Past the wait before a failed opening is tried again, so that "gone" is tried at once.
    usleep(1100 * 1000);
    for (const char *m : {"early", "gone", "late"}) send(m, "after");
    ASSERT_TRUE(has_entries(logs + "/late.log", 1));
    EXPECT_TRUE(server.stop()) << "status " << server.status();

    EXPECT_EQ(bodies(entries_of(logs + "/late.log")), strings{"after"});
    EXPECT_EQ(bodies(entries_of(logs + "/gone.log")), strings{"after"});  // tried again
    // The removed file is found (by the watch, or at the first record a second after the look
    // before) and made anew: a record written into it meanwhile is gone with it, the later one
    // is there.
    EXPECT_EQ(bodies(entries_of(logs + "/early.log")), strings{"after"});
}

// Unmounts a file system mounted for one test, before its directory is removed.
class mount_guard {
  public:
    explicit mount_guard(const std::string &at) : at_(at) {}
    ~mount_guard() {
        if (mounted) umount2(at_.c_str(), MNT_DETACH);
    }
    mount_guard(const mount_guard &) = delete;
    mount_guard &operator=(const mount_guard &) = delete;

    // Mounts a tmpfs with the given options ("size=1m") in a mount namespace of this process's
    // own, so that nothing outside sees it. False where that cannot be done (not root, no
    // namespaces): the caller skips.
    bool mount_tmpfs(const char *options) {
        mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
        return mounted;
    }
    bool mounted = false;

  private:
    std::string at_;
};

// Fills the file system of dir with a file of its own until no byte more fits. Returns the
// file's path.
std::string fill_up(const std::string &dir) {
    const std::string path = dir + "/filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    return path;
}

// Fills the file system of dir with a file of its own until about keep bytes are left free.
// Returns the file's path.
std::string fill_leaving(const std::string &dir, size_t keep) {
    const std::string path = dir + "/filler";
    struct statvfs fs;
    EXPECT_EQ(statvfs(dir.c_str(), &fs), 0);
    const size_t free_bytes = static_cast<size_t>(fs.f_bavail) * fs.f_frsize;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    for (size_t left = free_bytes > keep ? free_bytes - keep : 0; left > 0;) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        const ssize_t w = write(fd, chunk.data(), n);
        if (w <= 0) break;
        left -= static_cast<size_t>(w);
    }
    close(fd);
    return path;
}

// Uses up the inodes of the file system of dir with empty files of its own. Returns their
// paths.
std::vector<std::string> use_up_inodes(const std::string &dir) {
    std::vector<std::string> made;
    for (int i = 0; i < 100000; i++) {
        const std::string path = dir + "/inode" + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
        made.push_back(path);
    }
    return made;
}

// The text of the warning entry for n records lost to a failed write, error being its text.
std::string lost_text(unsigned long n, const std::string &error) {
    if (n == 1)
        return "1 record of this module was lost here: the log server could not write it to this "
               "file (" +
               error + ")";
    return std::to_string(n) +
           " records of this module were lost here: the log server could not write them to "
           "this file (" +
           error + ")";
}

// A disk that fills up while the server writes. Entries that do not fit are lost, but what the
// files hold stays whole entries; the server keeps running, and once space returns every
// module goes on, those that were written when the disk filled and new ones alike.
TEST_F(LogsrvFaults, FullDiskKeepsTheServerUpAndTheFilesWhole) {
    const std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    mount_guard guard(small);
    if (!guard.mount_tmpfs("size=1m")) {
        GTEST_SKIP() << "no private mount namespace with a 1 MiB tmpfs here (needs root and "
                        "unshare): the full disk is not tested";
    }
    dztest::EnvGuard env("LOG_DIR", small.c_str());
    dzfault::server_process server;
    dzfault::pinned_thread pin;
    send("first", "before");
    send("second", "before");
    ASSERT_TRUE(has_entries(small + "/second.log", 1));

    const std::string filler = fill_up(small);
    // The open files still have room in their last page; enough entries use it up.
    for (int i = 0; i < 100; i++) send("first", "while full " + std::to_string(i));
    send("third", "while full");
    settle();
    EXPECT_FALSE(server.ended()) << "the server ended with status " << server.status();

    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (const char *m : {"first", "second", "third", "fourth"}) send(m, "after");
    ASSERT_TRUE(has_entries(small + "/fourth.log", 1));
    settle();
    EXPECT_TRUE(server.stop()) << "status " << server.status();

    // Every file holds whole entries only, the last of each being the one sent after.
    for (const char *m : {"first", "second", "third", "fourth"}) {
        SCOPED_TRACE(m);
        const std::vector<dzfault::entry> got = entries_of(small + "/" + m + ".log");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().body, "after");
    }
    const std::vector<dzfault::entry> first = entries_of(small + "/first.log");
    EXPECT_EQ(first.front().body, "before");
    EXPECT_GT(first.size(), 2u);  // the room left in its last page was used
    EXPECT_LT(first.size(), 102u);
    EXPECT_EQ(bodies(entries_of(small + "/second.log")), (strings{"before", "after"}));
    EXPECT_EQ(bodies(entries_of(small + "/fourth.log")), strings{"after"});
}

// Records that a full disk keeps out of a module's file are counted, not rolled back in
// silence: once space returns, the module's next entry is preceded by one warning entry that
// says how many were lost and why, numbered like the others (the lost records take no number),
// and the report on standard error counts them too. The repro: a 200 KiB disk nearly full, 300
// records of about 300 bytes; once, records 137 to 299 were gone without a word.
TEST_F(LogsrvFaults, FullDiskLossesAreToldOnceSpaceReturns) {
    const std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    mount_guard guard(small);
    if (!guard.mount_tmpfs("size=200k")) {
        GTEST_SKIP() << "no private mount namespace with a 200 KiB tmpfs here (needs root and "
                        "unshare): the full disk is not tested";
    }
    dztest::EnvGuard env("LOG_DIR", small.c_str());
    constexpr int SENT = 300;
    const std::string pad(290, 'p');
    const auto body = [&pad](int i) { return "rec " + std::to_string(i) + " " + pad; };
    dztest::FdCapture err(STDERR_FILENO);
    {
        dzfault::server_process server;
        dzfault::pinned_thread pin;
        send("m", "before");
        ASSERT_TRUE(has_entries(small + "/m.log", 1));
        const std::string filler = fill_leaving(small, 40 * 1024);
        for (int i = 0; i < SENT; i++) send("m", body(i));
        settle();
        ASSERT_EQ(unlink(filler.c_str()), 0);
        send("m", "after");
        EXPECT_TRUE(wait_until(
            [&] {
                std::vector<dzfault::entry> got;
                std::string error;
                (void)dzfault::split_entries(dztest::read_text(small + "/m.log"), &got, &error);
                return !got.empty() && got.back().body == "after";
            },
            5000, 5));
        EXPECT_TRUE(server.stop()) << "status " << server.status();
    }
    const std::string report = err.text();
    const std::vector<dzfault::entry> got = entries_of(small + "/m.log");

    // The records written, the warning's count, and the records written after it; in that
    // order, as the writer takes them: rec 0 .. a-1, the warning for n, rec a+n .. SENT-1.
    size_t a = 0;
    while (1 + a < got.size() && got[1 + a].body == body(static_cast<int>(a))) a++;
    unsigned long told = 0;
    if (1 + a < got.size() && got[1 + a].tag == "[Warning]")
        told = std::strtoul(got[1 + a].body.c_str(), nullptr, 10);
    std::printf(
        "[ measured ] full disk: %d records sent, %zu written before the disk filled, "
        "%lu told lost in the file, %ld counted on standard error\n",
        SENT, a, told, dztest::reported_drops(report));
    ASSERT_LT(a, static_cast<size_t>(SENT)) << "the disk never filled: the test shows nothing";
    ASSERT_GT(told, 0u) << "no warning entry where the records were lost";
    ASSERT_LE(a + told, static_cast<size_t>(SENT));
    strings expect = {"before"};
    for (size_t i = 0; i < a; i++) expect.push_back(body(static_cast<int>(i)));
    expect.push_back(lost_text(told, "No space left on device"));
    for (size_t i = a + told; i < static_cast<size_t>(SENT); i++)
        expect.push_back(body(static_cast<int>(i)));
    expect.push_back("after");
    EXPECT_EQ(bodies(got), expect);
    numbers_t one_by_one;
    for (size_t i = 1; i <= got.size(); i++) one_by_one.push_back(i);
    EXPECT_EQ(numbers(got), one_by_one) << "entry numbers run on without a gap";
    EXPECT_EQ(dztest::reported_drops(report), static_cast<long>(told)) << report;
    EXPECT_NE(report.find("writing their module's log file failed (No space left on device)"),
              std::string::npos)
        << report;
}

// A file size limit (ulimit -f, systemd's LimitFSIZE=, a host's own setrlimit) is a full disk
// for one file: the entries past it are lost, counted on standard error and told by a warning
// entry once the file has room again, the file keeps whole entries, and the server goes on
// and stops normally. Once, the first write past the limit ended the host with SIGXFSZ (status
// -25) and everything queued was lost. The limit is the server process's own; lifting it
// (prlimit) gives the module room again.
TEST_F(LogsrvFaults, FileSizeLimitLosesOnlyWhatDoesNotFitAndTheServerGoesOn) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs setrlimit(RLIMIT_FSIZE) and prlimit() (Linux)";
#else
    constexpr rlim_t LIMIT = 32 * 1024;
    constexpr int SENT = 200;  // about 66 KB of entries
    const std::string pad(250, 'p');
    const auto body = [&pad](int i) { return "rec " + std::to_string(i) + " " + pad; };
    dztest::FdCapture err(STDERR_FILENO);
    unsigned long kernel_drops = 0;
    {
        dzfault::server_process server([] {
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit rl;
            if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
            rl.rlim_cur = LIMIT;
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
        });
        {
            dzfault::pinned_thread pin;
            for (int i = 0; i < SENT; i++) send("m", body(i));
            settle();
        }
        kernel_drops = dzfault::port_info().drops;
        ASSERT_FALSE(server.ended()) << "the server ended with wait status " << server.status();
        struct rlimit room;
        ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &room), 0);
        room.rlim_cur = room.rlim_max;
        ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &room, nullptr), 0);
        send("m", "after");
        EXPECT_TRUE(has_last_body(log("m"), "after"));
        EXPECT_TRUE(server.stop()) << "wait status " << server.status();
    }
    ASSERT_EQ(kernel_drops, 0u) << "the kernel dropped datagrams: the test sent too much at once";
    const std::string report = err.text();
    const std::vector<dzfault::entry> got = entries_of(log("m"));
    // rec 0 .. a-1 as they fit under the limit, the warning for the rest, then "after".
    size_t a = 0;
    while (a < got.size() && got[a].body == body(static_cast<int>(a))) a++;
    ASSERT_LT(a, static_cast<size_t>(SENT)) << "the limit was never reached";
    ASSERT_EQ(got.size(), a + 2);
    EXPECT_EQ(got[a].tag, "[Warning]");
    EXPECT_EQ(got[a].body, lost_text(SENT - a, "File too large"));
    EXPECT_EQ(got[a + 1].body, "after");
    numbers_t one_by_one;
    for (size_t i = 1; i <= got.size(); i++) one_by_one.push_back(i);
    EXPECT_EQ(numbers(got), one_by_one) << "entry numbers run on without a gap";
    EXPECT_EQ(dztest::reported_drops(report), static_cast<long>(SENT - a)) << report;
    EXPECT_NE(report.find("writing their module's log file failed (File too large)"),
              std::string::npos)
        << report;
#endif
}

// A module whose file cannot be made because the file system has no inode left, at its first
// opening, is tried again at its next record (once a second at most) and is written again once
// inodes are free; every record dropped meanwhile is counted on standard error. A module due
// for rotation meanwhile loses nothing: its new file cannot be made, so it is written on in the
// file it has, and rotated once inodes are free. Once, one such failure disabled the module for
// the rest of the run, and the rotating record went uncounted; later, the rotation moved the
// file away before it knew that a new one could be made, and the module lost every record
// until inodes were free.
TEST_F(LogsrvFaults, ModulesRecoverOnceInodesAreFreeAndEveryDropIsCounted) {
    const std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    mount_guard guard(small);
    if (!guard.mount_tmpfs("size=4m,nr_inodes=64")) {
        GTEST_SKIP() << "no private mount namespace with a small tmpfs here (needs root and "
                        "unshare): used-up inodes are not tested";
    }
    dztest::EnvGuard env("LOG_DIR", small.c_str());
    const std::string old(ROTATE + 1, 'o');
    dztest::write_file(small + "/rot.log", old + "\n\n");  // rotated at its first entry
    const std::vector<std::string> fillers = use_up_inodes(small);
    ASSERT_FALSE(fillers.empty());
    long sent = 0;
    strings rot_sent;  // the texts sent to "rot", every one of which must reach its files
    dztest::FdCapture err(STDERR_FILENO);
    {
        dzfault::server_process server;
        dzfault::pinned_thread pin;
        // "rot" is due for rotation, and its new file cannot be made; "fresh" gets no file.
        for (const char *text : {"while full 1", "while full 2"}) {
            send("rot", text);
            send("fresh", text);
            rot_sent.push_back(text);
            sent += 2;
        }
        settle();
        EXPECT_TRUE(wait_until(
            [&] {
                return dztest::read_text(small + "/rot.log").find("\nwhile full 2\n\n") !=
                       std::string::npos;
            },
            5000, 5))
            << "not written on in its file";
        EXPECT_FALSE(dztest::file_exists(small + "/rot.log.bak"));
        EXPECT_FALSE(dztest::file_exists(small + "/fresh.log"));
        for (const std::string &f : fillers) ASSERT_EQ(unlink(f.c_str()), 0);
        // A record every 50 ms: those of "fresh" before its next try are dropped, and counted;
        // "rot" is rotated at its first record after its pause.
        const bool recovered = wait_until(
            [&] {
                const std::string text = "after " + std::to_string(sent);
                send("rot", text);
                send("fresh", text);
                rot_sent.push_back(text);
                sent += 2;
                return dztest::file_exists(small + "/rot.log.bak") &&
                       dztest::file_exists(small + "/fresh.log");
            },
            5000, 50);
        settle();
        EXPECT_TRUE(recovered) << "a module was not written again once inodes were free";
        EXPECT_FALSE(server.ended()) << "the server ended with status " << server.status();
        EXPECT_TRUE(server.stop()) << "status " << server.status();
    }
    const std::string report = err.text();
    // "rot": the old file, with the entries written while inodes were used up behind its text,
    // became the backup; every record of it is in one of its two files, in order.
    const std::string bak = dztest::read_text(small + "/rot.log.bak");
    ASSERT_EQ(bak.compare(0, old.size() + 2, old + "\n\n"), 0);
    std::vector<dzfault::entry> rot;
    std::string error;
    EXPECT_TRUE(dzfault::split_entries(bak.substr(old.size() + 2), &rot, &error)) << error;
    for (const dzfault::entry &e : entries_of(small + "/rot.log")) rot.push_back(e);
    EXPECT_EQ(bodies(rot), rot_sent);
    long written = static_cast<long>(rot.size());
    const std::vector<dzfault::entry> fresh = entries_of(small + "/fresh.log");
    EXPECT_FALSE(fresh.empty());
    for (const dzfault::entry &e : fresh) EXPECT_EQ(e.body.compare(0, 6, "after "), 0);
    written += static_cast<long>(fresh.size());
    std::printf(
        "[ measured ] inodes used up: %ld records sent, %ld written, %ld dropped, %ld "
        "counted on standard error\n",
        sent, written, sent - written, dztest::reported_drops(report));
    EXPECT_EQ(dztest::reported_drops(report), sent - written) << report;
    // Told once, however many entries went into the file meanwhile.
    const std::string said = "dazozeva log server: module 'rot': its log file is not rotated";
    size_t times = 0;
    for (size_t at = report.find(said); at != std::string::npos; at = report.find(said, at + 1))
        times++;
    EXPECT_EQ(times, 1u) << report;
}

// Another process holds the port: log_entry() reports the bind, returns -1 and starts nothing,
// however often it is tried, and leaves no socket behind; the holder keeps receiving. Once the
// port is free the server starts.
// What this process holds open, and its threads: what a refused start must leave as it was.

TEST_F(LogsrvFaults, PortHeldByAnotherProcess) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds the port, answers nothing, counts what it gets on its stdout pipe; ends on "end".
        dztest::UdpCapture port;
        const char ok = port.ok() ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        std::vector<unsigned char> got;
        for (int i = 0; i < 100000; i++) {
            if (!port.recv(got, 10000)) _exit(3);
            if (std::string(got.begin(), got.end()) == "end") _exit(0);
        }
        _exit(4);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    close(ready[0]);
    close(ready[1]);

    auto count = [](const char *dir) { return dztest::list_dir(dir).size(); };
    const size_t fds = count("/proc/self/fd"), threads = dztest::thread_count();
    for (int attempt = 0; attempt < 20; attempt++) {
        SCOPED_TRACE(attempt);
        (void)dztest::expect_refused_start();
    }
    EXPECT_EQ(dztest::thread_count(), threads) << "a server thread was started";
    // The client's sending socket appears with the first send below; the server left none.
    EXPECT_EQ(count("/proc/self/fd"), fds) << "a refused start left a socket open";

    (void)log_snd(3, "end");
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(holder, &status, WNOHANG) == holder; }, 10000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder lost the port";

    dzfault::server_process server;
    send("later", "served");
    ASSERT_TRUE(has_entries(log("later"), 1));
    EXPECT_TRUE(server.stop());
}

}  // namespace
