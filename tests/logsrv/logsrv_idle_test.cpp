// SPDX-License-Identifier: MIT
// Any number of modules over a run, through the real loopback socket: files of quiet modules
// closed and reopened by name, nodes freed and made again with their numbering going on, a
// host with few descriptors, and a flood of names after which a new module still gets its file.
// log_entry() runs on a thread of the test; the delays are shortened through the writer's test
// hooks, and each test waits for the freeing it needs, bounded, never for a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_idle_fixture.h"
#include "logsrv/logsrv_run.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace {

using dztest::mask_now;
using dztest::text_record;
using dztest::wait_until;

using dztest::send;
using dztest::T_MAR4;

using namespace dzidle;  // the fixture and its helpers, shared with the platform parts

// Three records, the module idle until its file is closed and its node freed, three more: the
// numbers run on 1 to 6, and the rotation comes where it would have without the freeing (the
// file holds four entries' room, so the fifth goes first into a new file).
TEST_F(IdleModules, NumberingAndRotationGoOnAcrossAFreeing) {
    // Every entry of this test is as long: as entry() shows it, with the time of writing whole.
    const size_t len = entry(1, "x1").size() - 3 + LOGFMT_TIME_LEN;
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
            const unsigned long freed = known_hooks.idle_freed.load();
            for (int i = 1; i <= 3; i++)
                send(text_record(name, 4, T_MAR4, "x" + std::to_string(i)));
            ASSERT_TRUE(wait_until([&] { return known_hooks.idle_freed.load() > freed; }, 10000))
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
        ASSERT_NO_FATAL_FAILURE(limit_open_files(64));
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
                most = std::max(most, open_in(dir.path()));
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

// The writer's first write of at least min bytes after the guard is made is held up for a
// moment, in which a record of a quiet module (late) reaches the receiver, which then collects
// the nodes offered for freeing: any offer made in the visit whose entries that write carries
// is taken up before the visit ends. Every write goes to the file.
class StalledGroup {
  public:
    explicit StalledGroup(size_t min) {
        min_.store(min);
        known_hooks.write.store(write);
    }
    ~StalledGroup() {
        known_hooks.write.store(nullptr);
        min_.store(0);
    }
    StalledGroup(const StalledGroup &) = delete;
    StalledGroup &operator=(const StalledGroup &) = delete;

  private:
    static ptrdiff_t write(int fd, const void *p, size_t n) {
        const size_t min = min_.load();
        if (min != 0 && n >= min && min_.exchange(0) != 0) {
            send(text_record("late", 4, T_MAR4, "late"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return rz_file_write(fd, p, n);
    }
    static std::atomic<size_t> min_;
};
std::atomic<size_t> StalledGroup::min_{0};

// A module whose file a reopen closed comes back while the nodes crowd their share of a small
// budget: the visit that opens its file again does not offer its node for freeing, also when
// it takes LOGSRV_VISIT_MAX records and leaves more for the next pass, and every record is in
// its file. The writer is held (at a module that sorts last) while the module's records, a
// flood of new names and the reopen are queued, so that the module's visit is the first of the
// pass after the reopen, with the nodes over three quarters of their share; a quiet module's
// record comes in the middle of that visit. Once, the visit offered its own node, the receiver
// took it out of the table at that record, and the writer freed it while it was written and
// listed again: a use after free that aborted the server, and the records left for the next
// visit vanished.
TEST_F(IdleModules, ModuleReopenedAmongCrowdedNodesIsNotFreedWhileWritten) {
    struct row {
        const char *name;
        const char *budget;  // LOG_QUEUE_BUDGET: the nodes' share is half of it
        int records;         // records of the module queued for its visit after the reopen
    };
    const row rows[] = {
        {"a few records", "64K", 3},
        {"more than a visit takes", "256K", static_cast<int>(LOGSRV_VISIT_MAX) + 44},
    };
    const std::string held = "zzhold";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dztest::EnvGuard small("LOG_QUEUE_BUDGET", r.budget);
        // New names for all the nodes the share holds but four (this module, the hold, the
        // quiet module and one spare): the relief of crowded nodes begins at three quarters.
        logsrv_config config;
        const size_t limit = logsrv_config_read(&config)->budget / 2 / LOGSRV_NODE_COST;
        const int flood = static_cast<int>(limit) - 4;
        std::string err;
        unsigned long kernel_dropped = 0;
        {
            dztest::FdCapture capture(2);
            {
                Server s;
                dztest::PinnedThread pin;
                dztest::HeldModule hold(held, dir.file("release"));
                send(text_record("b", 4, T_MAR4, "x0"));
                ASSERT_TRUE(
                    wait_until([&] { return mask_now(log("b.log")) == entry(1, "x0"); }, 10000));
                send(text_record(held, 4, T_MAR4, held));
                ASSERT_TRUE(wait_until([&] { return hold.reached(); }, 10000));
                EXPECT_EQ(log_reopen(), 0);
                for (int i = 0; i < flood; i++) {
                    const std::string name = "f" + std::to_string(i);
                    send(text_record(name, 4, T_MAR4, name));
                }
                for (int i = 1; i <= r.records; i++) {
                    send(text_record("b", 4, T_MAR4, "x" + std::to_string(i)));
                    // Paced by the receiver (a bound, not a condition): the test is not about
                    // the receive buffer.
                    if (i % 64 == 0)
                        (void)wait_until([] { return dztest::port_info().rx_queue == 0; }, 2000);
                }
                (void)wait_until([] { return dztest::port_info().rx_queue == 0; }, 2000);
                // The module's group is the first write of more than one entry after the hold.
                StalledGroup stall(2 * entry(1, "x0").size());
                hold.release();
                // The pass written through and the quiet record in (bounds, not conditions),
                // then one record more for the module: its numbering goes on.
                (void)wait_until(
                    [&] {
                        return dztest::file_exists(dir.file("late.log")) &&
                               dztest::file_exists(
                                   dir.file("f" + std::to_string(flood - 1) + ".log"));
                    },
                    10000);
                send(text_record("b", 4, T_MAR4, "after"));
                kernel_dropped = dztest::port_info().drops;
                EXPECT_EQ(s.stop(), 0);
            }
            err = capture.text();
        }
        std::string want = entry(1, "x0");
        for (int i = 1; i <= r.records; i++) want += entry(i + 1, "x" + std::to_string(i));
        want += entry(r.records + 2, "after");
        EXPECT_EQ(mask_now(log("b.log")), want);
        EXPECT_EQ(mask_now(log("late.log")), entry(1, "late"));
        EXPECT_EQ(mask_now(log(held + ".log")), entry(1, held));
        for (int i = 0; i < flood; i++) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(mask_now(log(name + ".log")), entry(1, name)) << name;
        }
        EXPECT_EQ(dztest::reported_drops(err), 0) << err;
        EXPECT_EQ(kernel_dropped, 0u);
        for (const std::string &f : dztest::list_dir(dir.path()))
            (void)std::remove(dir.file(f).c_str());
    }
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

}  // namespace
