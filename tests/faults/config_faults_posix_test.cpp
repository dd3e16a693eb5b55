// SPDX-License-Identifier: MIT
// The level file's fault tests as POSIX systems run them: the other processes are forked
// children, with memory shared through an anonymous mapping, and the tests of what a child
// forked in the middle of the client's calls holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "dirorav/dirorav.h"
#include "faults/config_faults.h"
#include "faults/fault_util.h"
#include "log/log.h"
#include "support/test_support.h"

namespace dzcfg {

void set_mtime(const std::string &path, long t) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace dzcfg

namespace {

using namespace dzcfg;

// Another process rewrites log.cfg as fast as it can, cycling the module's level through 2, 4
// and 5, while 16 threads of this one log and ask for the level with a clock that moves a
// second every few calls, so that they look at the file again and again. Every level a thread
// sees is one the file held: never the default 3 (a file read without the module's node) nor
// 0 or 1 (a file read in part or garbled).
TEST(LevelFileFaults, RewrittenByAnotherProcessWhileSixteenThreadsLog) {
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("fmod", 2));

    void *mem = mmap(nullptr, sizeof(rewrite_state), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    rewrite_state *state = new (mem) rewrite_state{};
    fflush(nullptr);
    const pid_t rewriter = fork();
    ASSERT_GE(rewriter, 0);
    if (rewriter == 0) _exit(rewrite_levels(state, cfg));

    log_level_reset();
    known_hooks.clock->store(fake_clock);
    log_setname("fmod");
    ASSERT_EQ(log_curlevel(), 2);

    std::atomic<long> bad_level{0}, bad_result{0}, calls{0};
    std::atomic<int> seen_mask{0};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto logger = [&](int id) {
        for (long i = 0; state->done.load() == 0 && Clock::now() < deadline; i++) {
            const int level = log_curlevel();
            if (level != 2 && level != 4 && level != 5) bad_level.fetch_add(1);
            if (level >= 0 && level <= 5) seen_mask.fetch_or(1 << level);
            // Filtered out at 2 and 4 (returns the level), sent at 5 (returns 0).
            const int rc = writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, "t%d #%ld", id, i);
            if (rc != 0 && rc != 2 && rc != 4) bad_result.fetch_add(1);
            if (writeLogInfo(nullptr, LOG_FATAL, __FILE__, __LINE__, "always") != 0)
                bad_result.fetch_add(1);
            if (i % 8 == 0) fake_now.fetch_add(1, std::memory_order_relaxed);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++) threads.emplace_back(logger, i);
    state->go.store(1);
    for (std::thread &t : threads) t.join();

    int status = -1;
    EXPECT_TRUE(dzfault::wait_until([&] { return waitpid(rewriter, &status, WNOHANG) == rewriter; },
                                    30000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf(
        "[ levels   ] %ld rewrites of log.cfg by another process; %ld logging calls by 16 "
        "threads saw levels%s%s%s\n",
        state->rewrites.load(), calls.load(), seen_mask.load() & 4 ? " 2" : "",
        seen_mask.load() & 16 ? " 4" : "", seen_mask.load() & 32 ? " 5" : "");
    EXPECT_EQ(bad_level.load(), 0);
    EXPECT_EQ(bad_result.load(), 0);
    EXPECT_GT(state->rewrites.load(), 100);
    // The threads saw the file change, not one level throughout.
    EXPECT_NE(seen_mask.load() & (seen_mask.load() - 1), 0) << "only one level was ever seen";
    EXPECT_EQ(dztest::list_dir(conf.path()), (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
    log_level_reset();
    munmap(mem, sizeof(rewrite_state));
}

// Many processes store levels at once, each its own module's, over and over; the last store
// of each sets 5, the earlier ones 1 to 4. Meanwhile this process reads the file without a
// pause: every read yields a whole tree. At the end every store holds: each saver's module is
// in the file with its last level, 5, beside the modules that were there before, and no
// temporary file is left.
TEST(LevelFileFaults, ManyProcessesStoringAtOnceAllHold) {
    constexpr int SAVERS = 30, SAVES = 20;
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("start", 1));

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    std::map<pid_t, int> saver_of;  // pid -> saver number
    for (int s = 0; s < SAVERS; s++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);  // the start: the write end closed
            _exit(store_levels(s, SAVES));
        }
        saver_of[pid] = s;
    }
    close(go[0]);
    close(go[1]);  // all start together
    size_t running = saver_of.size();
    std::map<pid_t, int> ended;

    long reads = 0, torn = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (running > 0 && Clock::now() < deadline) {
        arbo_status why = ARBO_OK;
        arbo_tree *t = arbo_open(cfg.c_str(), &why);
        reads++;
        char con[16] = {};
        if (t == nullptr || ARBO_GetNodeCon(t, "log/level", con, sizeof con) != 1 ||
            std::strcmp(con, "3") != 0 ||
            TREE_GetChildCount(ARBO_GetNodeByName(t, "log/level")) < FILLER + 1)
            torn++;
        ARBO_CloseSchFile(t);
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ended[pid] = status;
            running--;
        }
    }
    ASSERT_EQ(running, 0u) << "savers did not end in time";
    for (const auto &e : ended)
        EXPECT_TRUE(WIFEXITED(e.second) && WEXITSTATUS(e.second) == 0)
            << "saver " << saver_of[e.first] << " status " << e.second;

    std::printf("[ levels   ] %d processes x %d stores, %ld reads meanwhile\n", SAVERS, SAVES,
                reads);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(dztest::list_dir(conf.path()), (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
    arbo_tree *t = ARBO_OpenSchFile(cfg.c_str());
    ASSERT_NE(t, nullptr);
    int lost = 0;
    for (int s = 0; s < SAVERS; s++) {
        const std::string node = "log/level/saver" + std::to_string(s);
        char con[16] = {};
        if (ARBO_GetNodeCon(t, node.c_str(), con, sizeof con) != 1 || std::strcmp(con, "5") != 0)
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "of " << SAVERS << " modules";
    char con[16] = {};
    EXPECT_EQ(ARBO_GetNodeCon(t, "log/level/start", con, sizeof con), 1);
    EXPECT_EQ(TREE_GetChildCount(ARBO_GetNodeByName(t, "log/level")), FILLER + 1 + SAVERS);
    ARBO_CloseSchFile(t);
}

// Children forked by the tests below, bounded: each is waited for until the deadline, then
// killed. Returns how many had not ended by then; *failed counts those that ended with a
// status other than 0.
int reap_children(const std::vector<pid_t> &pids, int ms, int *failed) {
    std::vector<bool> done(pids.size(), false);
    int left = static_cast<int>(pids.size());
    *failed = 0;
    dzfault::wait_until(
        [&] {
            for (size_t i = 0; i < pids.size(); i++) {
                int status = 0;
                if (done[i] || waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
                done[i] = true;
                left--;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++*failed;
            }
            return left == 0;
        },
        ms, 5);
    for (size_t i = 0; i < pids.size(); i++) {
        if (done[i]) continue;
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
    }
    return left;
}

std::atomic<time_t> child_now{5000000};
time_t child_clock(time_t *out) {  // a new second at every read: every call checks
    const time_t t = child_now.fetch_add(1, std::memory_order_relaxed);
    if (out != nullptr) *out = t;
    return t;
}

// What a child forked in the middle of the parent's client calls must still do: register,
// store, reload the stored level and send. Its exit status: 0 when all of it worked.
int child_uses_the_client(int i) {
    known_hooks.clock->store(child_clock);
    const std::string name = "child" + std::to_string(i);
    log_setname(name.c_str());
    if (log_setlevel(name.c_str(), LOG_RUN) != 0) return 2;
    if (log_curlevel() != LOG_RUN) return 3;  // the reload of a clock that moved
    if (writeLogInfo(nullptr, LOG_FATAL, __FILE__, __LINE__, "from %s", name.c_str()) != 0)
        return 4;
    return 0;
}

// fork() while other threads are inside the client (registering, reloading and storing): every
// child registers, stores, reloads and sends as a process of its own would, and none hangs on
// a lock that a thread of its parent held at the fork.
TEST(LevelFileFaults, ForkWhileThreadsAreInTheClientLeavesAWorkingChild) {
#if defined(__SANITIZE_ADDRESS__)
    // Seen with GCC's: a child forked while another thread is inside AddressSanitizer's malloc
    // inherits the allocator's lock held, and hangs at its first allocation, whatever the
    // library does. The C library's own malloc is safe across fork.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe across fork() in threaded programs";
#endif
    constexpr int CHILDREN = 20;
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    dztest::write_file(conf.file("log.cfg"), level_file("fmod", 2));
    dztest::UdpCapture port;
    ASSERT_TRUE(port.ok());
    log_level_reset();
    known_hooks.clock->store(child_clock);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // registrations: names below 2 store 1, so they store too
        for (long i = 0; !stop.load(); i++) log_setname(i % 2 == 0 ? "rega" : "fmod");
    });
    threads.emplace_back([&] {  // reloads: every call sees a new second
        while (!stop.load()) (void)log_curlevel();
    });
    threads.emplace_back([&] {  // stores
        for (int i = 0; !stop.load(); i++) (void)log_setlevel("stored", 1 + i % 5);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> pids;
    for (int i = 0; i < CHILDREN; i++) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(child_uses_the_client(i));
        pids.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    int failed = 0;
    const int hung = reap_children(pids, 15000, &failed);
    stop.store(true);
    for (std::thread &t : threads) t.join();

    int received = 0;
    std::vector<unsigned char> got;
    while (received < CHILDREN && port.recv(got, 2000)) received++;
    std::printf(
        "[ fork     ] %d children forked under threads in the client: %d hung, %d "
        "failed, %d records received\n",
        CHILDREN, hung, failed, received);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(received, CHILDREN);
    log_level_reset();
}

// A child forked while a thread stores a level, which then never touches the library, holds no
// part of the store lock: the storing thread goes on, and another process's store does not
// wait for the child's end.
TEST(LevelFileFaults, ChildForkedDuringAStoreHoldsNoLock) {
    constexpr int CHILDREN = 10;
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    dztest::write_file(conf.file("log.cfg"), level_file("fmod", 2));

    std::atomic<bool> stop{false}, stopped{false};
    std::atomic<long> stores{0};
    pthread_t storer;
    struct args {
        std::atomic<bool> *stop, *stopped;
        std::atomic<long> *stores;
    } a{&stop, &stopped, &stores};
    // A plain thread, detached from the test's end: today it blocks for good behind a child.
    ASSERT_EQ(pthread_create(
                  &storer, nullptr,
                  [](void *p) -> void * {
                      args *x = static_cast<args *>(p);
                      for (int i = 0; !x->stop->load(); i++) {
                          (void)log_setlevel("fmod", 1 + i % 5);
                          x->stores->fetch_add(1);
                      }
                      x->stopped->store(true);
                      return nullptr;
                  },
                  &a),
              0);
    ASSERT_TRUE(dzfault::wait_until([&] { return stores.load() > 0; }, 10000));
    std::vector<pid_t> sleepers;
    for (int i = 0; i < CHILDREN; i++) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sleep(60);  // never touches the library; killed at the end
            _exit(0);
        }
        sleepers.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const long before = stores.load();
    const bool went_on = dzfault::wait_until([&] { return stores.load() > before + 20; }, 10000);
    stop.store(true);
    const bool storer_ended = dzfault::wait_until([&] { return stopped.load(); }, 10000);
    if (storer_ended) pthread_join(storer, nullptr);  // before the next fork: no thread left

    fflush(nullptr);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(log_setlevel("other", LOG_WARN) == 0 ? 0 : 2);
    int failed = 0;
    const int other_hung = reap_children({other}, 10000, &failed);

    int sleepers_failed = 0;
    for (pid_t pid : sleepers) kill(pid, SIGKILL);
    (void)reap_children(sleepers, 10000, &sleepers_failed);
    if (!storer_ended) pthread_join(storer, nullptr);  // free once the children are gone
    std::printf(
        "[ fork     ] %d children forked during stores: the storer %s, another "
        "process's store %s\n",
        CHILDREN, went_on ? "went on" : "blocked", other_hung ? "blocked" : "went through");
    EXPECT_TRUE(went_on) << "the storing thread waited for a child";
    EXPECT_TRUE(storer_ended);
    EXPECT_EQ(other_hung, 0) << "another process's store waited for a child";
    EXPECT_EQ(failed, 0);
}

// The same when the parent dies in the middle of the store that the child was forked in (no
// unlock ever comes): the child has closed its copy of the lock file at the fork, so the lock
// ends with the parent, and another process's store goes through while the child lives on.
TEST(LevelFileFaults, ChildForkedDuringAStoreOfAParentKilledMidStoreHoldsNoLock) {
    constexpr int ROUNDS = 5, MODULES = 100000;  // a long file: each store takes a while
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    std::string text = "log =\nlog/level = 3\n";
    for (int i = 0; i < MODULES; i++) text += "log/level/m" + std::to_string(i) + " = 1\n";
    dztest::write_file(conf.file("log.cfg"), text);
    int blocked = 0;
    for (int round = 0; round < ROUNDS; round++) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        fflush(nullptr);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            close(report[0]);
            std::atomic<bool> storing{false};
            std::thread storer([&] {
                for (int i = 0;; i++) {
                    storing.store(true);
                    (void)log_setlevel("fmod", 1 + i % 5);
                }
            });
            while (!storing.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // inside a store
            const pid_t child = fork();
            if (child == 0) {
                sleep(60);  // never touches the library; killed at the end
                _exit(0);
            }
            if (write(report[1], &child, sizeof child) != sizeof child) _exit(2);
            storer.join();  // never: this process is killed
            _exit(0);
        }
        close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        close(report[0]);
        kill(parent, SIGKILL);  // most likely in the very store the child was forked in
        waitpid(parent, nullptr, 0);

        fflush(nullptr);
        const pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) _exit(log_setlevel("other", LOG_WARN) == 0 ? 0 : 2);
        int failed = 0;
        blocked += reap_children({other}, 10000, &failed);
        EXPECT_EQ(failed, 0);
        kill(child, SIGKILL);  // the killed parent's child: reaped by init, not here
    }
    std::printf(
        "[ fork     ] %d parents killed in a store with a child forked in it: %d later "
        "stores blocked\n",
        ROUNDS, blocked);
    EXPECT_EQ(blocked, 0) << "of " << ROUNDS << " rounds";
}

// An editor that saves log.cfg in place (it empties the file, pauses 3 ms, writes it anew) while
// programs register and store: a store never takes the emptied file for "no tree", so the
// editor's text is never replaced by a tree of only the new modules.
TEST(LevelFileFaults, EditorSavingInPlaceIsNeverWipedByAStore) {
    constexpr int ROUNDS = 20, PROGRAMS = 4, MODULES = 200;
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    std::string text = "# levels kept by hand\nlog =\nlog/level = 4\n";
    for (int i = 0; i < MODULES; i++)
        text += "log/level/m" + std::to_string(i) + " = " + std::to_string(1 + i % 5) + "\n";
    log_level_reset();

    int wiped = 0, hung = 0, failed = 0;
    for (int round = 0; round < ROUNDS; round++) {
        dztest::write_file(cfg, text);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int k = 0; k < PROGRAMS; k++) {
            fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(3);
                const std::string name = "new" + std::to_string(round) + "k" + std::to_string(k);
                // Half register (a new module reads the default, 4, unless it reads nothing),
                // half store a level of their own.
                if (k % 2 == 0)
                    log_setname(name.c_str());
                else
                    (void)log_setlevel(name.c_str(), LOG_FATAL);
                _exit(0);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        // The editor's save in place, as the programs start.
        const int fd = open(cfg.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        close(go[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        int f = 0;
        hung += reap_children(pids, 10000, &f);
        failed += f;
        const std::string now = dztest::read_file(cfg);
        bool whole = now.find("# levels kept by hand\n") != std::string::npos &&
                     now.find("\nlog/level = 4\n") != std::string::npos;
        for (int i = 0; whole && i < MODULES; i++)
            whole = now.find("\nlog/level/m" + std::to_string(i) + " = " +
                             std::to_string(1 + i % 5) + "\n") != std::string::npos;
        if (!whole) wiped++;
    }
    std::printf("[ editor   ] %d rounds of an in-place save among %d programs: %d wiped\n", ROUNDS,
                PROGRAMS, wiped);
    EXPECT_EQ(wiped, 0) << "of " << ROUNDS << " rounds";
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
