// SPDX-License-Identifier: MIT
// The level file under concurrent change from other processes. Saves are atomic (a new file
// renamed over the old one), so a reader sees the old file or the new one, whole, and never a
// mixture; and since every store reads, changes and saves the file under the store lock, the
// stores of any number of processes all hold.
//
// On Windows the other processes are this program started again in a role (fault_util.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#include <sys/utime.h>

#include <memory>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#include "faults/fault_util.h"
#include "log/log.h"
#include "support/test_support.h"

namespace {

using dzfault::Clock;

constexpr int FILLER = 150;  // other modules, so that the file takes several writes to save

// A level file with the default 3, FILLER other modules and, last, the module's level: a file
// read only in part lacks the module's node.
std::string level_file(const char *module, int level) {
    std::string text = "log =\nlog/level = 3\n";
    for (int i = 0; i < FILLER; i++) text += "log/level/filler" + std::to_string(i) + " = 1\n";
    return text + "log/level/" + module + " = " + std::to_string(level) + "\n";
}

std::atomic<time_t> fake_now{2000000};
time_t fake_clock(time_t *out) {
    const time_t t = fake_now.load(std::memory_order_relaxed);
    if (out != nullptr) *out = t;
    return t;
}

struct rewrite_state {
    std::atomic<int> go;
    std::atomic<int> done;
    std::atomic<long> rewrites;
};

// The rewriting process's part in the test below: once told to go, log.cfg (at cfg) is saved
// over and over with the module's level cycling through 4, 5 and 2. The exit status of its
// process: 0 when every save succeeded.
int rewrite_levels(rewrite_state *state, const std::string &cfg) {
    static const int levels[] = {4, 5, 2};
    while (state->go.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // At least 4 s and 200 saves; each save syncs the file, so a slow machine needs longer
    // for the same number, but never more than 25 s.
    const auto start = Clock::now();
    const auto enough = [&](long i) {
        const auto ran = Clock::now() - start;
        return i >= 3000 || ran >= std::chrono::seconds(25) ||
               (i >= 200 && ran >= std::chrono::seconds(4));
    };
    for (long i = 0; !enough(i); i++) {
        if (log_setlevel("fmod", levels[i % 3]) != 0) return 2;
        // A new modification time for every save, so that each one counts as a change.
#ifdef _WIN32
        struct __utimbuf64 times = {1000000 + i, 1000000 + i};
        _utime64(cfg.c_str(), &times);
#else
        const struct timespec ts[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        utimensat(AT_FDCWD, cfg.c_str(), ts, 0);
#endif
        state->rewrites.store(i + 1);
    }
    state->done.store(1);
    return 0;
}

// Another process rewrites log.cfg as fast as it can, cycling the module's level through 2, 4
// and 5, while 16 threads of this one log and ask for the level with a clock that moves a
// second every few calls, so that they look at the file again and again. Every level a thread
// sees is one the file held: never the default 3 (a file read without the module's node) nor
// 0 or 1 (a file read in part or garbled).
TEST(LevelFileFaults, RewrittenByAnotherProcessWhileSixteenThreadsLog) {
#ifdef _WIN32
    // The rewriter's process: "rewriter <shared state>", in the test's CONF_DIR.
    if (const char *role = dzfault::sibling_role()) {
        char name[64] = {};
        if (sscanf(role, "rewriter %63s", name) != 1) _exit(4);
        const HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
        void *mem = map != nullptr
                        ? MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(rewrite_state))
                        : nullptr;
        const char *dir = getenv("CONF_DIR");
        if (mem == nullptr || dir == nullptr) _exit(5);
        _exit(rewrite_levels(static_cast<rewrite_state *>(mem), std::string(dir) + "/log.cfg"));
    }
#endif
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("fmod", 2));

#ifdef _WIN32
    const std::string name = "dazozeva-test-rewrite-" + std::to_string(GetCurrentProcessId());
    const HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(rewrite_state), name.c_str());
    ASSERT_NE(map, nullptr);
    void *mem = MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(rewrite_state));
    ASSERT_NE(mem, nullptr);
    rewrite_state *state = new (mem) rewrite_state{};
    dzfault::sibling_process rewriter("rewriter " + name);
#else
    void *mem = mmap(nullptr, sizeof(rewrite_state), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    rewrite_state *state = new (mem) rewrite_state{};
    fflush(nullptr);
    const pid_t rewriter = fork();
    ASSERT_GE(rewriter, 0);
    if (rewriter == 0) _exit(rewrite_levels(state, cfg));
#endif

    log_level_reset();
    log_clock.store(fake_clock);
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

#ifdef _WIN32
    EXPECT_TRUE(dzfault::wait_until([&] { return rewriter.ended(); }, 30000));
    EXPECT_EQ(rewriter.status(), 0);
#else
    int status = -1;
    EXPECT_TRUE(dzfault::wait_until([&] { return waitpid(rewriter, &status, WNOHANG) == rewriter; },
                                    30000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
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
    EXPECT_EQ(dztest::list_dir(conf.path()),
              (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
    log_level_reset();
#ifdef _WIN32
    UnmapViewOfFile(mem);
    CloseHandle(map);
#else
    munmap(mem, sizeof(rewrite_state));
#endif
}

// Saver s of the test below: its module's level stored saves times, the last one 5. The exit
// status of its process: 0 when every store succeeded.
int store_levels(int s, int saves) {
    const std::string module = "saver" + std::to_string(s);
    for (int k = 0; k < saves; k++)
        if (log_setlevel(module.c_str(), k + 1 < saves ? 1 + (k + s) % 4 : 5) != 0) return 2;
    return 0;
}

// Many processes store levels at once, each its own module's, over and over; the last store
// of each sets 5, the earlier ones 1 to 4. Meanwhile this process reads the file without a
// pause: every read yields a whole tree. At the end every store holds: each saver's module is
// in the file with its last level, 5, beside the modules that were there before, and no
// temporary file is left.
TEST(LevelFileFaults, ManyProcessesStoringAtOnceAllHold) {
    constexpr int SAVERS = 30, SAVES = 20;
#ifdef _WIN32
    // A saver's process: "saver <s> <start event>", in the test's CONF_DIR.
    if (const char *role = dzfault::sibling_role()) {
        int s = -1;
        char event[64] = {};
        if (sscanf(role, "saver %d %63s", &s, event) != 2) _exit(4);
        const HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, event);
        if (go == nullptr || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) _exit(3);
        _exit(store_levels(s, SAVES));
    }
#endif
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("start", 1));

#ifdef _WIN32
    const std::string event = "dazozeva-test-go-" + std::to_string(GetCurrentProcessId());
    const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(go, nullptr);
    std::vector<std::unique_ptr<dzfault::sibling_process>> savers;
    for (int s = 0; s < SAVERS; s++)
        savers.emplace_back(new dzfault::sibling_process("saver " + std::to_string(s) + " " +
                                                         event));
    SetEvent(go);  // all start together
    std::vector<bool> done(savers.size(), false);
    size_t running = savers.size();
#else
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
#endif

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
#ifdef _WIN32
        for (size_t s = 0; s < savers.size(); s++)
            if (!done[s] && savers[s]->ended()) {
                done[s] = true;
                running--;
            }
#else
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ended[pid] = status;
            running--;
        }
#endif
    }
    ASSERT_EQ(running, 0u) << "savers did not end in time";
#ifdef _WIN32
    CloseHandle(go);
    for (size_t s = 0; s < savers.size(); s++)
        EXPECT_EQ(savers[s]->status(), 0) << "saver " << s;
#else
    for (const auto &e : ended)
        EXPECT_TRUE(WIFEXITED(e.second) && WEXITSTATUS(e.second) == 0)
            << "saver " << saver_of[e.first] << " status " << e.second;
#endif

    std::printf("[ levels   ] %d processes x %d stores, %ld reads meanwhile\n", SAVERS, SAVES,
                reads);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(dztest::list_dir(conf.path()),
              (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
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

}  // namespace
