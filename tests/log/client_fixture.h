// SPDX-License-Identifier: MIT
// Fixtures for the tests of record emission and console printing: a child process per case
// (the client's state is process-wide and its level cache lasts a second), a registered module
// at a chosen level, a capture of standard output, and a way to make socket creation fail.
#ifndef DAZOZEVA_TESTS_LOG_CLIENT_FIXTURE_H
#define DAZOZEVA_TESTS_LOG_CLIENT_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/log.h"
#include "support/test_support.h"

namespace dzclient {

using dztest::FdCapture;
using dztest::FdExhaust;
using dztest::in_child;

// The module "mod" registered with its level taken from a fresh $CONF_DIR/log.cfg, and the
// console echo on or off. Construct it in a child process only.
class Registered {
  public:
    static constexpr const char *NAME = "mod";

    Registered(int level, bool echo)
        : conf_("CONF_DIR", dir_.path().c_str()), echo_("__ny_log__", echo ? "open" : nullptr) {
        dztest::write_file(dir_.file("log.cfg"),
                           "log =\nlog/level =\nlog/level/mod = " + std::to_string(level) + "\n");
        log_setname(NAME);
        EXPECT_EQ(log_curlevel(), level) << "the module's level was not read from log.cfg";
    }

  private:
    dztest::TempDir dir_;
    dztest::EnvGuard conf_, echo_;
};

// The console echo line of one record: the name padded to 16, the level's echo word (levels
// clamped to 1..5; 3 and 4 echo as RUN and WARN), a tab, the text, an empty line.
inline std::string echo_line(const std::string &name, int level, const std::string &text) {
    static const char *const words[] = {"NONE", "FATAL", "RUN", "WARN", "DEBUG"};
    const int l = std::min(std::max(level, 1), 5);
    std::string pad = name;
    if (pad.size() < 16) pad.resize(16, ' ');
    return pad + "[" + words[l - 1] + "]\t" + text + "\n\n";
}

}  // namespace dzclient

#endif
