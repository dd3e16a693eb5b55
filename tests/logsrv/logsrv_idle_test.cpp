// SPDX-License-Identifier: MIT
// Any number of modules over a run, through the real loopback socket: files of quiet modules
// closed and reopened by name, nodes freed and made again with their numbering going on, a
// host with few descriptors, and a flood of names after which a new module still gets its file.
// log_entry() runs on a thread of the test; the delays are shortened through the writer's test
// hooks, and each test waits for the freeing it needs, bounded, never for a time.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_run.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace {

using dztest::mask_now;
using dztest::text_record;
using dztest::wait_until;

using dztest::send;
using dztest::T_MAR4;

using Server = dztest::EntryServer;

// The writer's delays shortened for one test, and restored.
class ShortDelays {
  public:
    ShortDelays(int close_ms, int free_ms)
        : close_(logsrv_idle_close_ms.exchange(close_ms)),
          free_(logsrv_idle_free_ms.exchange(free_ms)) {}
    ~ShortDelays() {
        logsrv_idle_close_ms.store(close_);
        logsrv_idle_free_ms.store(free_);
    }
    ShortDelays(const ShortDelays &) = delete;
    ShortDelays &operator=(const ShortDelays &) = delete;

  private:
    int close_, free_;
};

// The entry numbered n for a level-4 record of T_MAR4, with the time of writing masked.
std::string entry(int n, const std::string &body) {
    char head[16];
    snprintf(head, sizeof head, "%-8d", n);
    return head + std::string("[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n") + body + "\n\n";
}

// Sends one record to each of count modules prefix0, prefix1, ..., paced a little: these tests
// are about files and nodes, not about the receive buffer.
void send_names(const std::string &prefix, int count) {
    for (int i = 0; i < count; i++) {
        const std::string name = prefix + std::to_string(i);
        send(text_record(name, 4, T_MAR4, name));
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

#ifndef _WIN32
// The descriptors of this process open on files in dir.
int open_in(const std::string &dir) {
    int n = 0;
    for (const std::string &fd : dztest::list_dir("/proc/self/fd")) {
        char target[512];
        const std::string link = "/proc/self/fd/" + fd;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(dir + "/", 0) == 0) n++;
    }
    return n;
}
#endif

// The server's fixture, with the budget and the cap of open files unset unless a test sets them.
class IdleModules : public dztest::LogDirTest {
  protected:
    dztest::EnvGuard budget{"LOG_QUEUE_BUDGET", nullptr};
    dztest::EnvGuard open_files{"LOG_OPEN_FILES", nullptr};
};

// Three records, the module idle until its file is closed and its node freed, three more: the
// numbers run on 1 to 6, and the rotation comes where it would have without the freeing (the
// file holds four entries' room, so the fifth goes first into a new file).
TEST_F(IdleModules, NumberingAndRotationGoOnAcrossAFreeing) {
    // Every entry of this test is as long: as entry() shows it, with the time of writing whole.
    const size_t len = entry(1, "x1").size() - 3 + LOGSRV_TIME_LEN;
    struct row {
        const char *name;
        size_t prefill;   // characters in the file before the run; 0: no file
        int into_backup;  // entries that end up in the backup
    };
    const row rows[] = {
        {"plain", 0, 0},
        {"rotating", 524288 - 4 * len + 1, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = r.name;
        const std::string old(r.prefill, 'o');
        if (r.prefill != 0) dztest::write_file(dir.file(name + ".log"), old);
        ShortDelays quick(20, 20);
        {
            Server s;
            dztest::PinnedThread pin;
            const unsigned long freed = logsrv_idle_freed.load();
            for (int i = 1; i <= 3; i++)
                send(text_record(name, 4, T_MAR4, "x" + std::to_string(i)));
            ASSERT_TRUE(wait_until([&] { return logsrv_idle_freed.load() > freed; }, 10000))
                << "the node was not freed";
            for (int i = 4; i <= 6; i++)
                send(text_record(name, 4, T_MAR4, "x" + std::to_string(i)));
            EXPECT_EQ(s.stop(), 0);
        }
        std::string backup = old, current;
        for (int i = 1; i <= 6; i++)
            (i <= r.into_backup ? backup : current) += entry(i, "x" + std::to_string(i));
        EXPECT_EQ(mask_now(log(name + ".log")), current);
        if (r.into_backup != 0) EXPECT_EQ(mask_now(log(name + ".log.bak")), backup);
    }
}

// A host process whose open-files limit is 64 (the stream limit on Windows, with more modules
// than it) runs the server: every module gets its file and its entry. Once, the openings past
// the limit failed and those modules' records were dropped.
TEST_F(IdleModules, HostWithFewDescriptorsServesEveryModule) {
    dztest::in_child([&] {
#ifndef _WIN32
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        rl.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
#endif
        rz_file_raise_streams();  // as the writer does: the limit it works within
        const int limit = rz_file_open_max();
        const int modules = limit < 4096 ? 500 : limit + 100;
        {
            Server s;
            dztest::PinnedThread pin;
            send_names("m", modules);
            EXPECT_EQ(s.stop(), 0);
        }
        int written = 0;
        for (int i = 0; i < modules; i++) {
            const std::string name = "m" + std::to_string(i);
            if (mask_now(log(name + ".log")) == entry(1, name))
                written++;
            else if (i - written < 3)
                ADD_FAILURE() << name << ": " << log(name + ".log");
        }
        EXPECT_EQ(written, modules);
    });
}

// A rotation when descriptors run short: the host lowers its soft limit of open files under
// a running server (a host's setrlimit, an operator's prlimit) until the rotating module's file
// lies among the host's reserve, so that its new file would come from the reserve too. The
// rotation opens its files as every other opening does, closing the least recently written
// file and trying again, and the module loses no record. Once, the rotation reopened once, was
// refused, and the module's records were dropped for a second.
TEST_F(IdleModules, RotationWhenDescriptorsRunShortLosesNothing) {
    DZTEST_SKIP_ON_WINDOWS("no open-files limit on descriptors");
#ifndef _WIN32
    constexpr int RECORDS = 20;
    constexpr rlim_t LOW = 64;      // the reserve is then descriptors 32 to 63
    constexpr int ROT_FD_MIN = 48;  // the rotating module's file lies at or above this one
    dztest::EnvGuard size("LOG_ROTATE_SIZE", "64K");
    const std::string old(65536 - 2, 'o');
    dztest::write_file(dir.file("rot.log"), old + "\n\n");  // at the size: entry 2 rotates
    dztest::in_child([&] {
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        if (rl.rlim_cur < 2 * LOW) GTEST_SKIP() << "the open-files limit is too low here";
        std::vector<int> held;  // the host's own descriptors, up to where rot's file goes
        {
            Server s;
            dztest::PinnedThread pin;
            send_names("a", 8);  // files of other modules, on low descriptors
            ASSERT_TRUE(wait_until([&] { return dztest::file_exists(dir.file("a7.log")); }, 5000));
            for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < ROT_FD_MIN;
                 fd = open("/dev/null", O_RDONLY))
                held.push_back(fd);
            send(text_record("rot", 4, T_MAR4, "1"));
            ASSERT_TRUE(wait_until(
                [&] { return log("rot.log").find("\n1\n\n") != std::string::npos; }, 5000));
            struct rlimit low = rl;
            low.rlim_cur = LOW;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int i = 2; i <= RECORDS; i++)
                send(text_record("rot", 4, T_MAR4, std::to_string(i)));
            (void)wait_until([&] { return log("rot.log").find("\n20\n\n") != std::string::npos; },
                             5000);
            EXPECT_EQ(s.stop(), 0);
        }
        std::string current;
        for (int i = 2; i <= RECORDS; i++) current += entry(i, std::to_string(i));
        EXPECT_EQ(mask_now(log("rot.log.bak")), old + "\n\n" + entry(1, "1"));
        EXPECT_EQ(mask_now(log("rot.log")), current);
    });
#endif
}

// A flood of names fills the nodes' share of a small budget many times over; the idle ones are
// freed as it goes, so a module that comes after it gets its file, and every flood record is
// either in its file or counted as dropped on standard error. Once, every module after the
// budget filled was refused for the rest of the run.
TEST_F(IdleModules, ModuleAfterANameFloodGetsItsFile) {
    constexpr int NAMES = 3000;
    dztest::EnvGuard small("LOG_QUEUE_BUDGET", "1M");  // room for some 600 nodes
    dztest::EnvGuard cap("LOG_OPEN_FILES", "16");
    int most = 0;  // log files seen open at once
    std::string err;
    unsigned long kernel_dropped = 0;
    {
        dztest::FdCapture capture(2);
        {
            Server s;
            dztest::PinnedThread pin;
            for (int i = 0; i < NAMES; i++) {
                const std::string name = "f" + std::to_string(i);
                send(text_record(name, 4, T_MAR4, name));
                if (i % 50 != 49) continue;
                // Paced by the writer, not by the clock: on a loaded machine a fixed pause let
                // the queues fill the budget and most of the flood was refused, which is right
                // but shows nothing of the freeing. The wait is a bound, not a condition.
                (void)wait_until([&] { return dztest::file_exists(dir.file(name + ".log")); },
                                 2000);
#ifndef _WIN32
                most = std::max(most, open_in(dir.path()));
#endif
            }
            // The flood written through (a bound, not a condition of the test: its last record
            // may have been dropped), then the new module.
            (void)wait_until([&] { return dztest::file_exists(dir.file("f2999.log")); }, 5000);
            send(text_record("late", 4, T_MAR4, "after the flood"));
            kernel_dropped = dztest::port_info().drops;
            EXPECT_EQ(s.stop(), 0);
        }
        err = capture.text();
    }
    EXPECT_EQ(mask_now(log("late.log")), entry(1, "after the flood"));
    long written = 0;
    for (int i = 0; i < NAMES; i++) {
        const std::string name = "f" + std::to_string(i);
        if (mask_now(log(name + ".log")) == entry(1, name)) written++;
    }
    EXPECT_GT(written, NAMES / 2);
    EXPECT_LE(most, 16);
    EXPECT_EQ(written + dztest::reported_drops(err) + static_cast<long>(kernel_dropped), NAMES)
        << err;
}

// Freed modules past the room the budget leaves for their numbering number from 1 again when
// they come back; the server says how many on standard error, and no record is lost with them.
// Once, the numbering was forgotten without a word.
TEST_F(IdleModules, NumberingForgottenForWantOfRoomIsTold) {
    // 8,000 files take some 40 s to make under Wine.
    DZTEST_SKIP_ON_WINDOWS("no platform code of its own, and slow under Wine");
    constexpr int NAMES = 8000;
    dztest::EnvGuard small("LOG_QUEUE_BUDGET", "1M");  // numbering room for 4,096 names
    ShortDelays quick(5, 5);
    std::string err;
    {
        dztest::FdCapture capture(2);
        {
            Server s;
            dztest::PinnedThread pin;
            for (int round = 1; round <= 2; round++) {
                for (int i = 0; i < NAMES; i++) {
                    const std::string name = "n" + std::to_string(i);
                    send(text_record(name, 4, T_MAR4, name));
                    if (i % 20 != 19) continue;
                    // Paced by the writer (a bound, not a condition): nothing here is about
                    // the receive buffer or the queues.
                    (void)wait_until(
                        [&] { return log(name + ".log").size() >= entry(1, name).size() * round; },
                        2000);
                }
            }
            EXPECT_EQ(s.stop(), 0);
        }
        err = capture.text();
    }
    int restarted = 0;
    for (int i = 0; i < NAMES; i++) {
        const std::string name = "n" + std::to_string(i);
        const std::string got = mask_now(log(name + ".log"));
        if (got == entry(1, name) + entry(1, name))
            restarted++;
        else
            EXPECT_EQ(got, entry(1, name) + entry(2, name)) << name;
    }
    const long told = dztest::reported_count(err, " idle modules freed without their numbering");
    EXPECT_GT(restarted, 0) << err;
    // A module can be forgotten again after its second record, with nothing left to number.
    EXPECT_GE(told, restarted) << err;
    EXPECT_EQ(dztest::reported_drops(err), 0) << err;
}

// LOG_OPEN_FILES, read as the server starts, caps the log files held open: with 3, forty
// modules written one after the other leave at most three open, and each has its entry. Once,
// every module kept its file open for the whole run.
TEST_F(IdleModules, OpenFilesStayWithinTheCapFromTheEnvironment) {
    DZTEST_SKIP_ON_WINDOWS("/proc");
#ifndef _WIN32
    constexpr int MODULES = 40;
    dztest::EnvGuard cap("LOG_OPEN_FILES", "3");
    int most = 0;
    {
        Server s;
        dztest::PinnedThread pin;
        for (int i = 0; i < MODULES; i++) {
            const std::string name = "c" + std::to_string(i);
            send(text_record(name, 4, T_MAR4, name));
            EXPECT_TRUE(
                wait_until([&] { return dztest::file_exists(dir.file(name + ".log")); }, 5000));
            const int open = open_in(dir.path());
            if (open > most) most = open;
        }
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 1);
    for (int i = 0; i < MODULES; i++) {
        const std::string name = "c" + std::to_string(i);
        EXPECT_EQ(mask_now(log(name + ".log")), entry(1, name)) << name;
    }
#endif
}

}  // namespace
