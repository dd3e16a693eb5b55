// SPDX-License-Identifier: MIT
// The fixture of the idle modules' tests (logsrv_idle_test.cpp and its platform parts,
// logsrv_idle_posix_test.cpp and logsrv_idle_win_test.cpp): the writer's delays shortened, the
// entries the tests expect, a flood of names, and what each system can tell of the descriptors.
#ifndef DAZOZEVA_TESTS_LOGSRV_IDLE_FIXTURE_H
#define DAZOZEVA_TESTS_LOGSRV_IDLE_FIXTURE_H

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "logsrv/logsrv.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzidle {

using Server = dztest::EntryServer;

// The writer's delays shortened for one test, and restored.
class ShortDelays {
  public:
    ShortDelays(int close_ms, int free_ms)
        : close_(known_hooks.idle_close_ms.exchange(close_ms)),
          free_(known_hooks.idle_free_ms.exchange(free_ms)) {}
    ~ShortDelays() {
        known_hooks.idle_close_ms.store(close_);
        known_hooks.idle_free_ms.store(free_);
    }
    ShortDelays(const ShortDelays &) = delete;
    ShortDelays &operator=(const ShortDelays &) = delete;

  private:
    int close_, free_;
};

// The entry numbered n for a level-4 record of T_MAR4, with the time of writing masked.
inline std::string entry(int n, const std::string &body) {
    char head[16];
    snprintf(head, sizeof head, "%-8d", n);
    return head + std::string("[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n") + body + "\n\n";
}

// Sends one record to each of count modules prefix0, prefix1, ..., paced a little: these tests
// are about files and nodes, not about the receive buffer.
inline void send_names(const std::string &prefix, int count) {
    for (int i = 0; i < count; i++) {
        const std::string name = prefix + std::to_string(i);
        dztest::send(dztest::text_record(name, 4, dztest::T_MAR4, name));
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The descriptors of this process open on files in dir; 0 on Windows, which cannot tell
// (logsrv_idle_posix_test.cpp, logsrv_idle_win_test.cpp).
int open_in(const std::string &dir);

// Lowers the soft limit of open files of this process to n; nothing on Windows, which has no
// such limit on descriptors.
void limit_open_files(int n);

// The server's fixture, with the budget and the cap of open files unset unless a test sets them.
class IdleModules : public dztest::LogDirTest {
  protected:
    dztest::EnvGuard budget{"LOG_QUEUE_BUDGET", nullptr};
    dztest::EnvGuard open_files{"LOG_OPEN_FILES", nullptr};
};

}  // namespace dzidle

#endif
