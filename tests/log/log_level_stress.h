// SPDX-License-Identifier: MIT
// What the busy-registration test of log_level_stress_test.cpp does differently per system
// (log_level_stress_posix_test.cpp, log_level_stress_win_test.cpp): how its emitters pace
// themselves, and how its rounds get a fresh process each.
#ifndef DAZOZEVA_TESTS_LOG_LEVEL_STRESS_H
#define DAZOZEVA_TESTS_LOG_LEVEL_STRESS_H

#include <functional>
#include <string>

namespace dzstress {

// The rounds that show the fault the test is for.
extern const int BUSY_ROUNDS;

// One round, in a fresh process: registers "x" among the busy threads; the level it got.
int busy_registration();

// Called by each busy emitter after each of its calls; registering tells whether the
// registration has begun, after counts the emitter's calls since (the pace's own counter).
void busy_pace(bool registering, long &after);

// Makes the rounds while more() says so, each in a fresh process on a fresh copy of
// configured at cfg, and checks that every one kept the configured level and the file; round
// counts the rounds made.
void busy_rounds(const std::string &cfg, const std::string &configured, int &round,
                 const std::function<bool()> &more);

}  // namespace dzstress

#endif
