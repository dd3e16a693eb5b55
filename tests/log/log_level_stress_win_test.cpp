// SPDX-License-Identifier: MIT
// The busy-registration test's rounds on Windows: each a run of the test program of its own,
// its emitters paced once the registration began.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "log/log_level_stress.h"
#include "support/test_support.h"

// Each round starts the test program once more, a third of a second under Wine: thirty rounds,
// as many as the ten seconds that bounded the rounds before gave there.
const int dzstress::BUSY_ROUNDS = 30;

// winpthreads lets a try-lock barge past a thread waiting for a mutex, and under Wine a
// check is slow: checks without end could keep the registration from the check mutex for
// many seconds. So there each emitter goes on at full speed for a while after the
// registration began, then pauses between its calls.
void dzstress::busy_pace(bool registering, long &after) {
    constexpr long BUSY_AFTER = 200;
    if (registering && ++after > BUSY_AFTER)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void dzstress::busy_rounds(const std::string &cfg, const std::string &configured, int &round,
                           const std::function<bool()> &more) {
    // No fork there: each round is a run of this test program of its own, which checks the
    // level and the file itself (the directory it made is its own).
    for (; more(); ++round) {
        dztest::write_file(cfg, configured);
        dztest::in_child([&] {
            EXPECT_EQ(busy_registration(), 4) << "round " << round;
            EXPECT_EQ(dztest::read_file(cfg), configured) << "round " << round;
        });
    }
}
