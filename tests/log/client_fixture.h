// SPDX-License-Identifier: MIT
// Fixtures for the tests of record emission and console printing: a child process per case
// (the client's state is process-wide and its level cache lasts a second), a registered module
// at a chosen level, a capture of standard output, and a way to make socket creation fail.
// Also the few file system steps the client tests spell differently on POSIX systems and on
// Windows (a modification time to the nanosecond, a directory, a move over an existing file,
// the null device, an output that refuses every write, a text file's line ends), so the tests
// themselves stay alike.
#ifndef DAZOZEVA_TESTS_LOG_CLIENT_FIXTURE_H
#define DAZOZEVA_TESTS_LOG_CLIENT_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Gives the file at path the modification (and access) time sec + nsec. 0, or -1. Windows
// keeps times in 100 ns steps: nsec is rounded down to one.
int set_mtime(const std::string &path, time_t sec, long nsec);

using dztest::make_dir;

// Moves the file from over the existing file to in one step, as a saver does. 0, or -1.
int replace_file(const std::string &from, const std::string &to);

const char *null_device();

// A descriptor on which every write fails, to stand in for a full disk under standard output:
// the full device where there is one, on Windows the null device opened for reading only.
int failing_output();

// Whether chmod(path, 0) makes a file unreadable to this process: permission bits do not stop
// root, and on Windows a mode gives only the read-only attribute, which leaves reading free.
bool mode_zero_hides();

// What a file written in text mode holds for text: on Windows every line end is CR LF.
std::string as_text_file(const std::string &text);

}  // namespace dzclient

#endif
