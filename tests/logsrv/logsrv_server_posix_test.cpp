// SPDX-License-Identifier: MIT
// The whole servers' tests that rest on what POSIX systems have: fork() and SIGKILL, log files
// moved or removed while the server holds them open, the descriptors under /proc/self/fd, and
// the port's queue in /proc/net/udp that tells when the receiver has taken every datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <regex>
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

namespace dzserver {

void settle() {
    EXPECT_TRUE(dztest::wait_until([] { return dztest::port_info().rx_queue == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace dzserver

namespace {

using dztest::mask_now;
using dztest::text_record;
using Clock = std::chrono::steady_clock;
using dztest::PinnedThread;
using dztest::port_info;
using dztest::wait_until;

using dztest::send;
using dztest::T_MAR4;
const std::string STOP("exitexit\0", 9);

using Server = dztest::EntryServer;
using namespace dzserver;

using LogEntry = dztest::LogDirTest;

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

// A worker that a host of log_entry() forks (here: a child that waits) keeps none of the
// server's descriptors: neither the bound socket nor the open log files, and log_reopen() there
// says that no server runs in it. So once the host has stopped its server, the worker may run
// one of its own, and after it a new one of the host binds the port and serves. Once, the
// worker's copy of the socket kept the port: a new log_entry() failed with "Address already in
// use" and records sent meanwhile sat unread in the worker.
TEST_F(LogEntry, ForkedWorkerKeepsNoneOfTheServersDescriptors) {
    std::unique_ptr<Server> first(new Server);
    send(text_record("host", 4, T_MAR4, "before the fork"));
    // Forked once the server's threads are idle in their waits (see
    // SecondServerFailsAtTheBindAndTheFirstGoesOn).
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
}

// Whether this process holds a descriptor open on path (read from /proc/self/fd).
bool holds_open(const std::string &path) {
    for (const std::string &fd : dztest::list_dir("/proc/self/fd")) {
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}

// A log file moved away or removed under the server (logrotate's create mode, an operator's
// rm) is found at the module's next record once a second has passed, and the records from
// then on go into a new file of that name; one cut to nothing (copytruncate) keeps being
// written, with its size taken again, so that it is not rotated early. log_reopen() closes
// the files at once. Every record is in exactly one file, numbered on without a gap. Once, a
// moved file took every later record and a removed one took them into a deleted file.
TEST_F(LogEntry, ReopensAFileMovedRemovedOrCutUnderIt) {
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
}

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
}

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

// Each entry goes out in one write, so a server killed with SIGKILL leaves whole entries only
// (but where the kernel cut a long one at a page boundary, which the restart cuts off), and a
// restart goes on behind them. A few kills, as each lands at one moment only.
TEST_F(LogEntry, KilledServerLeavesOnlyWholeEntries) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        dztest::TempDir run;
        dztest::EnvGuard env("LOG_DIR", run.path().c_str());
        EXPECT_GT(kill_a_loaded_server(run), 0u);
        restart_appends_from_one(run);
    }
}

}  // namespace
