// SPDX-License-Identifier: MIT
// The level file under concurrent change from other processes. Saves are atomic (a new file
// renamed over the old one), so a reader sees the old file or the new one, whole, and never a
// mixture; and since every store reads, changes and saves the file under the store lock, the
// stores of any number of processes all hold. The tests start their other processes each as its
// system can (config_faults_posix_test.cpp, config_faults_win_test.cpp); what those processes do,
// the level file they work on and the fake clock are here.
#ifndef DAZOZEVA_TESTS_CONFIG_FAULTS_H
#define DAZOZEVA_TESTS_CONFIG_FAULTS_H

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "dazozeva.h"
#include "faults/fault_util.h"

namespace dzcfg {

using dzfault::Clock;

// Sets the modification time of the file at path to t seconds after the epoch.
void set_mtime(const std::string &path, long t);

constexpr int FILLER = 150;  // other modules, so that the file takes several writes to save

// A level file with the default 3, FILLER other modules and, last, the module's level: a file
// read only in part lacks the module's node.
inline std::string level_file(const char *module, int level) {
    std::string text = "log =\nlog/level = 3\n";
    for (int i = 0; i < FILLER; i++) text += "log/level/filler" + std::to_string(i) + " = 1\n";
    return text + "log/level/" + module + " = " + std::to_string(level) + "\n";
}

inline std::atomic<time_t> fake_now{2000000};
inline time_t fake_clock(time_t *out) {
    const time_t t = fake_now.load(std::memory_order_relaxed);
    if (out != nullptr) *out = t;
    return t;
}

struct rewrite_state {
    std::atomic<int> go;
    std::atomic<int> done;
    std::atomic<long> rewrites;
};

// The rewriting process's part in RewrittenByAnotherProcessWhileSixteenThreadsLog: once told to go,
// log.cfg (at cfg) is saved over and over with the module's level cycling through 4, 5 and 2. The
// exit status of its process: 0 when every save succeeded.
inline int rewrite_levels(rewrite_state *state, const std::string &cfg) {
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
        set_mtime(cfg, 1000000 + i);
        state->rewrites.store(i + 1);
    }
    state->done.store(1);
    return 0;
}

// Saver s of ManyProcessesStoringAtOnceAllHold: its module's level stored saves times, the last
// one 5. The exit status of its process: 0 when every store succeeded.
inline int store_levels(int s, int saves) {
    const std::string module = "saver" + std::to_string(s);
    for (int k = 0; k < saves; k++)
        if (log_setlevel(module.c_str(), k + 1 < saves ? 1 + (k + s) % 4 : 5) != 0) return 2;
    return 0;
}

}  // namespace dzcfg

#endif
