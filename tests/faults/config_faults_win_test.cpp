// SPDX-License-Identifier: MIT
// The level file's fault tests as Windows runs them: the other processes are this program
// started again for the same test in a role (sibling_process), with memory shared through a named
// file mapping; the tests that need fork() skip.
#include <windows.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

namespace dzfault {

// The role this process was started in by sibling_process, or null in the test's own process.
// A test that starts siblings checks it first of all and, in a role, does that part alone.
inline const char *sibling_role() {
    const char *role = getenv("DAZOZEVA_FAULT_ROLE");
    return role != nullptr && *role != '\0' ? role : nullptr;
}

// The test program started again for the test that runs, in a role: the process runs at once,
// beside this one, and inherits its environment (so the directories the test set up).
class sibling_process {
  public:
    explicit sibling_process(const std::string &role) {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        char exe[MAX_PATH + 1];
        const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
        EXPECT_TRUE(n > 0 && n < sizeof exe) << "cannot name this test program";
        std::string line = std::string("\"") + exe +
                           "\" --gtest_filter=" + info->test_suite_name() + "." + info->name();
        fflush(nullptr);
        (void)_putenv_s("DAZOZEVA_FAULT_ROLE", role.c_str());
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        const BOOL ok =
            CreateProcessA(exe, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        (void)_putenv_s("DAZOZEVA_FAULT_ROLE", "");
        EXPECT_TRUE(ok) << "cannot start " << line << ": error " << GetLastError();
        if (!ok) return;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    ~sibling_process() {
        if (process_ == nullptr) return;
        if (!ended()) {
            TerminateProcess(process_, 255);
            WaitForSingleObject(process_, 10000);
        }
        CloseHandle(process_);
    }
    sibling_process(const sibling_process &) = delete;
    sibling_process &operator=(const sibling_process &) = delete;

    // Whether the process has ended; its exit status in status().
    bool ended() const {
        return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    }
    int status() const {
        DWORD code = 255;
        if (process_ != nullptr) (void)GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

  private:
    HANDLE process_ = nullptr;
};

}  // namespace dzfault

namespace dzcfg {

void set_mtime(const std::string &path, long t) {
    struct __utimbuf64 times = {t, t};
    _utime64(path.c_str(), &times);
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
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("fmod", 2));

    const std::string name = "dazozeva-test-rewrite-" + std::to_string(GetCurrentProcessId());
    const HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(rewrite_state), name.c_str());
    ASSERT_NE(map, nullptr);
    void *mem = MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(rewrite_state));
    ASSERT_NE(mem, nullptr);
    rewrite_state *state = new (mem) rewrite_state{};
    dzfault::sibling_process rewriter("rewriter " + name);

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

    EXPECT_TRUE(dzfault::wait_until([&] { return rewriter.ended(); }, 30000));
    EXPECT_EQ(rewriter.status(), 0);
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
    UnmapViewOfFile(mem);
    CloseHandle(map);
}

// Many processes store levels at once, each its own module's, over and over; the last store
// of each sets 5, the earlier ones 1 to 4. Meanwhile this process reads the file without a
// pause: every read yields a whole tree. At the end every store holds: each saver's module is
// in the file with its last level, 5, beside the modules that were there before, and no
// temporary file is left.
TEST(LevelFileFaults, ManyProcessesStoringAtOnceAllHold) {
    constexpr int SAVERS = 30, SAVES = 20;
    // A saver's process: "saver <s> <start event>", in the test's CONF_DIR.
    if (const char *role = dzfault::sibling_role()) {
        int s = -1;
        char event[64] = {};
        if (sscanf(role, "saver %d %63s", &s, event) != 2) _exit(4);
        const HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, event);
        if (go == nullptr || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) _exit(3);
        _exit(store_levels(s, SAVES));
    }
    dztest::TempDir conf;
    dztest::EnvGuard env("CONF_DIR", conf.path().c_str());
    const std::string cfg = conf.file("log.cfg");
    dztest::write_file(cfg, level_file("start", 1));

    const std::string event = "dazozeva-test-go-" + std::to_string(GetCurrentProcessId());
    const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(go, nullptr);
    std::vector<std::unique_ptr<dzfault::sibling_process>> savers;
    for (int s = 0; s < SAVERS; s++)
        savers.emplace_back(
            new dzfault::sibling_process("saver " + std::to_string(s) + " " + event));
    SetEvent(go);  // all start together
    std::vector<bool> done(savers.size(), false);
    size_t running = savers.size();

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
        for (size_t s = 0; s < savers.size(); s++)
            if (!done[s] && savers[s]->ended()) {
                done[s] = true;
                running--;
            }
    }
    ASSERT_EQ(running, 0u) << "savers did not end in time";
    CloseHandle(go);
    for (size_t s = 0; s < savers.size(); s++) EXPECT_EQ(savers[s]->status(), 0) << "saver " << s;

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

TEST(LevelFileFaults, ForkWhileThreadsAreInTheClientLeavesAWorkingChild) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
}

TEST(LevelFileFaults, ChildForkedDuringAStoreHoldsNoLock) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
}

TEST(LevelFileFaults, ChildForkedDuringAStoreOfAParentKilledMidStoreHoldsNoLock) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
}

TEST(LevelFileFaults, EditorSavingInPlaceIsNeverWipedByAStore) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
}

}  // namespace
