// SPDX-License-Identifier: MIT
// The busy-registration test's rounds on POSIX systems: each a forked process, its emitters
// at full speed throughout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "log/log_level_stress.h"
#include "support/test_support.h"

// A registration that decided on the cached level while a check was under way, and stored it,
// was caught in at least one round of thirty on two loaded cores (one of six when they were
// idle, more often on more), so two hundred rounds, each a few milliseconds, all miss it about
// once in a thousand runs.
//
// Under ThreadSanitizer a round takes a tenth of a second on two cores, and two hundred took
// nearly thirty seconds among the suite's other jobs; but a check there is so slow that the
// registration meets one under way far more often. Among seven other jobs of that suite on two
// cores the fault was caught in every one of 172 runs, first after 1 to 29 rounds (on two idle
// cores after 1 or 2), so a hundred rounds leave more than three times the worst seen.
#if defined(DAZOZEVA_TEST_TSAN)
const int dzstress::BUSY_ROUNDS = 100;
#else
const int dzstress::BUSY_ROUNDS = 200;
#endif

void dzstress::busy_pace(bool registering, long &after) {
    (void)registering;
    (void)after;
}

void dzstress::busy_rounds(const std::string &cfg, const std::string &configured, int &round,
                           const std::function<bool()> &more) {
    int overwritten = 0, wrong_level = 0;
    for (; more(); ++round) {
        dztest::write_file(cfg, configured);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int level = busy_registration();
            _exit(level == 4 ? 0 : 10 + level);
        }
        int status = -1;
        ASSERT_TRUE(
            dztest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000))
            << "round " << round << " did not end";
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) != 0) ++wrong_level;
        if (dztest::read_file(cfg) != configured) ++overwritten;
    }
    EXPECT_EQ(overwritten, 0) << "of " << round << " rounds";
    EXPECT_EQ(wrong_level, 0) << "of " << round << " rounds";
}
