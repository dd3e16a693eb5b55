// SPDX-License-Identifier: MIT
// The level under load: 16 threads ask for the level, read the name and echo, while one
// thread re-registers names and rewrites log.cfg and another stores levels too. Run under
// ThreadSanitizer it shows the client state free of races; in any build it shows that every
// level a thread sees is one the file held and every name one that was registered. And a
// registration among busy threads, repeated in fresh processes, keeps the configured level.
#include "log/log_level_stress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "log/log.h"
#include "support/test_support.h"

namespace {

constexpr int READERS = 16;
constexpr int REWRITES = 200;
constexpr long READS_MAX = 20000000;  // per reader: a bound only; readers run until the writers end
// A bound only, at a quarter of the test's timeout: on a small machine the rounds stop there.
constexpr auto TIME_MAX = std::chrono::seconds(30);

std::atomic<time_t> fake_now{1000000};

time_t fake_clock(time_t *out) {
    const time_t t = fake_now.load(std::memory_order_relaxed);
    if (out != nullptr) *out = t;
    return t;
}

// Two names of different lengths, so that a half-copied name would show.
const char NAME_A[] = "stress-module-alpha-with-a-long-name";
const char NAME_B[] = "sb";

TEST(LogLevelStress, ReadersSeeOnlyLevelsTheFileHeld) {
    dztest::TempDir dir;
    dztest::EnvGuard conf("CONF_DIR", dir.path().c_str());
    dztest::EnvGuard ny("__ny_log__", "open");
    const std::string cfg = dir.file("log.cfg");
    log_level_reset();
    known_hooks.clock->store(fake_clock);

    // The file only ever holds 2, 4 or 5 for the modules; the default 3 would show a read of a
    // file that lacked the module's node, 0 or 1 one of a file cut short or garbled.
    dztest::write_file(cfg, "log/level = 3\nlog/level/" + std::string(NAME_A) + " = 2\nlog/level/" +
                                NAME_B + " = 4\n");
    log_setname(NAME_A);
    ASSERT_EQ(log_curlevel(), 2);

    // The echo goes to the null device: 16 threads of it would drown the test's output.
    fflush(stdout);
    const int saved_stdout = dup(1);
    const int devnull = open(dzclient::null_device(), O_WRONLY);
    ASSERT_GE(devnull, 0);
    dup2(devnull, 1);
    close(devnull);

    std::atomic<bool> done{false};
    std::atomic<int> bad_level{0}, bad_name{0};
    std::atomic<long> reads{0}, changes{0};
    const auto deadline = std::chrono::steady_clock::now() + TIME_MAX;

    auto reader = [&](int id) {
        char name[LOG_NAME_SIZE];
        int last = 2;
        for (long i = 0; i < READS_MAX && !done.load(std::memory_order_relaxed); ++i) {
            const int level = log_curlevel();
            if (level != 2 && level != 4 && level != 5) bad_level.fetch_add(1);
            if (level != last) changes.fetch_add(1, std::memory_order_relaxed);
            last = level;
            const size_t n = log_name_copy(name, sizeof name);
            if (strcmp(name, NAME_A) != 0 && strcmp(name, NAME_B) != 0) bad_name.fetch_add(1);
            if (n != strlen(name)) bad_name.fetch_add(1);
            if (i % 64 == 0) {
                log_echo.load()(name, level, "stress");
                // Some checks fall between the writer's steps, not only after them.
                if (id == 0) fake_now.fetch_add(1, std::memory_order_relaxed);
            }
            if ((i & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // Re-registers and rewrites; after each store it gives the file a new modification time
    // and moves the clock, so that the readers' next check reloads it.
    auto writer = [&] {
        for (int i = 0; i < REWRITES && std::chrono::steady_clock::now() < deadline; ++i) {
            log_setname(i % 2 ? NAME_B : NAME_A);
            log_setlevel(NAME_A, i % 3 ? 2 : 5);
            dzclient::set_mtime(cfg, 200000 + i, 0);
            fake_now.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // A second saver in the same process: its temporary files must never meet the first's.
    auto saver = [&] {
        for (int i = 0; i < REWRITES && std::chrono::steady_clock::now() < deadline; ++i)
            log_setlevel(NAME_B, i % 2 ? 4 : 5);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; ++i) threads.emplace_back(reader, i);
    std::thread w(writer), s(saver);
    w.join();
    s.join();
    done.store(true);
    for (auto &t : threads) t.join();

    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);

    EXPECT_EQ(bad_level.load(), 0);
    EXPECT_EQ(bad_name.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(changes.load(), 0);  // the readers did see reloads
    EXPECT_EQ(log_echo.load(), &log_echo_print);
    // The savers left one whole file, its lock file and no temporary one.
    EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
    log_level_reset();
    log_setname(NAME_B);
    EXPECT_TRUE(log_curlevel() == 4 || log_curlevel() == 5);
    log_level_reset();
}

// A module whose entry holds 4 registers while 8 of its threads emit with a clock that moves a
// second on every call, so that some thread is always in the middle of a check: the
// registration must decide on the 4 in the file, never on the cached 1, and so never store 1
// over it. Each round is a fresh process (the cache and the reload state are process-wide).
constexpr int BUSY_THREADS = 8;
constexpr long LATER_CALLS = 1000;  // emitting calls that go on after the registration

}  // namespace

// One round in a fresh process: registers "x" among the busy threads; the level it got.
int dzstress::busy_registration() {
    log_level_reset();
    known_hooks.clock->store(fake_clock);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<bool> registering{false};  // for busy_pace()
    auto emitter = [&] {
        started.fetch_add(1);
        long after = 0;
        for (long i = 0; i < READS_MAX && !stop.load(std::memory_order_relaxed); ++i) {
            fake_now.fetch_add(1, std::memory_order_relaxed);
            (void)writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, "busy %ld", i);
            busy_pace(registering.load(std::memory_order_relaxed), after);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < BUSY_THREADS; ++i) threads.emplace_back(emitter);
    for (int i = 0; i < 100000 && started.load() < BUSY_THREADS; ++i) sched_yield();
    registering.store(true);
    log_setname("x");
    const int level = log_curlevel();
    // Let the checks go on a little after the registration, as an application would: until the
    // emitters have made LATER_CALLS more calls (each moves the clock once), a second at most.
    // Sleeping, not yielding: with more emitters than cores a sched_yield() gives the core away
    // for whole time slices, and a thousand of them took seconds a round on two cores.
    const time_t registered_at = fake_now.load();
    (void)dztest::wait_until([&] { return fake_now.load() - registered_at >= LATER_CALLS; }, 1000);
    stop.store(true);
    for (auto &t : threads) t.join();
    return level;
}

namespace {

TEST(LogLevelStress, RegistrationAmongBusyThreadsKeepsTheConfiguredLevel) {
    // As many rounds as show the fault (BUSY_ROUNDS, a count of each system's, not a time: a
    // slow machine makes the same rounds).
    int round = 0;  // after the loop: the rounds made
    auto more = [&] { return round < dzstress::BUSY_ROUNDS; };
    dztest::TempDir dir;
    dztest::EnvGuard conf("CONF_DIR", dir.path().c_str());
    dztest::EnvGuard ny("__ny_log__", nullptr);
    const std::string cfg = dir.file("log.cfg");
    const std::string configured = "log =\nlog/level =\nlog/level/x = 4\n";
    dzstress::busy_rounds(cfg, configured, round, more);
}

// Records of a name with a node of its own while the file keeps changing: reader threads,
// each ending after a while and replaced by a new one (so slots are given back and reused),
// look the name up while one thread rewrites log.cfg, with a table of another size each time,
// and makes the reloads. Every level a lookup gives is one the file held for the name; under
// AddressSanitizer and ThreadSanitizer it shows that no table is read after it was freed.
TEST(LogLevelStress, NamedLookupsDuringReloadsReadOnlyLiveTables) {
    constexpr int LOOKUP_THREADS = 8, LOOKUPS_PER_THREAD = 20000;
    dztest::TempDir dir;
    dztest::EnvGuard conf("CONF_DIR", dir.path().c_str());
    dztest::EnvGuard ny("__ny_log__", nullptr);
    const std::string cfg = dir.file("log.cfg");
    log_level_reset();
    known_hooks.clock->store(fake_clock);
    // The file holds 2 or 5 for "named", 3 for the registered module: a 3 would show a lookup
    // that missed the name, anything else a garbled table.
    auto write = [&](int i) {
        std::string text =
            "log/level = 3\nlog/level/reg = 3\nlog/level/named = " + std::to_string(i % 2 ? 2 : 5) +
            "\n";
        for (int k = 0; k < i % 50; ++k) text += "log/level/other" + std::to_string(k) + " = 4\n";
        dztest::write_file(cfg, text);
        dzclient::set_mtime(cfg, 300000 + i, 0);
    };
    write(0);
    log_setname("reg");
    ASSERT_EQ(log_curlevel(), 3);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> lookups{0};
    const auto deadline = std::chrono::steady_clock::now() + TIME_MAX;
    auto reader = [&] {
        for (int i = 0; i < LOOKUPS_PER_THREAD && !done.load(std::memory_order_relaxed); ++i) {
            const int level = log_name_level("named", log_curlevel());
            if (level != 2 && level != 5) bad.fetch_add(1);
            lookups.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread spawner([&] {
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::thread> batch;
            for (int i = 0; i < LOOKUP_THREADS; ++i) batch.emplace_back(reader);
            for (auto &t : batch) t.join();
        }
    });
    for (int i = 1; i <= REWRITES && std::chrono::steady_clock::now() < deadline; ++i) {
        write(i);
        fake_now.fetch_add(1, std::memory_order_relaxed);
        (void)log_curlevel();  // the check, made here if no reader beats this thread to it
    }
    done.store(true);
    spawner.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    log_level_reset();
}

}  // namespace
