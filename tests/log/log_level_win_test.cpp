// SPDX-License-Identifier: MIT
// The level configuration's tests as Windows has them: a directory is the only special file a
// log.cfg can be there, and a failed save is a reader holding log.cfg open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "log/log_level_fixture.h"
#include "support/test_support.h"

namespace dzlevel {

bool special_kind_here(const std::string &kind) { return kind == "dir"; }

void make_special(const std::string &kind, const std::string &cfg, const std::string &fifo) {
    (void)kind;
    (void)cfg;
    (void)fifo;
}

void expect_special(const std::string &kind, const std::string &cfg) {
    (void)kind;
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace dzlevel

namespace {

using namespace dzlevel;

// A store that could not be saved says so with -1 and leaves the file as it was: a directory
// where no file can be made (/proc/self), a file size limit that cuts the new file short, and,
// where permission bits count, a directory that is not writable; on Windows, which has none of
// these, a reader that holds log.cfg open.
TEST_F(LogLevel, FailedSaveIsMinusOne) {
    // A C library opening shares reading and writing but not removal, so it stops the move of
    // the new file over log.cfg: the save is tried again for a moment, then fails.
    const std::string before = "log/level = 3\nlog/level/app = 4\n";
    dztest::write_file(cfg, before);
    const int reader = open(cfg.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(log_setlevel("app", 2), -1);
    EXPECT_EQ(log_setlevel("other", 2), -1);
    close(reader);
    EXPECT_EQ(cfg_text(), before);
    std::vector<std::string> left = dztest::list_dir(dir.path());
    left.erase(std::remove(left.begin(), left.end(), "log.cfg.lock"), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"log.cfg"});
    // The reader gone, the same store is saved.
    EXPECT_EQ(log_setlevel("app", 2), 0);
    EXPECT_EQ(cfg_text(), "log/level = 3\nlog/level/app = 2\n");
}

}  // namespace
