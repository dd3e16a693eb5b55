// SPDX-License-Identifier: MIT
// The level configuration's tests that rest on what POSIX systems have: modes that hide a
// file, FIFOs, symbolic links the store follows, /proc, file size limits and read-only
// directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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

bool special_kind_here(const std::string &kind) {
    (void)kind;
    return true;
}

void make_special(const std::string &kind, const std::string &cfg, const std::string &fifo) {
    ASSERT_EQ(mkfifo(kind == "fifo" ? cfg.c_str() : fifo.c_str(), 0644), 0);
    if (kind != "fifo") ASSERT_EQ(symlink("fifo", cfg.c_str()), 0);
}

void expect_special(const std::string &kind, const std::string &cfg) {
    struct stat st;
    ASSERT_EQ(lstat(cfg.c_str(), &st), 0);
    EXPECT_EQ(kind == "dir"    ? S_ISDIR(st.st_mode)
              : kind == "fifo" ? S_ISFIFO(st.st_mode)
                               : S_ISLNK(st.st_mode),
              true);
}

}  // namespace dzlevel

namespace {

using namespace dzlevel;

// A log.cfg that could not be opened (mode 000) is tried again at the next check, once a
// second, not only when it changes: the chmod that mends it changes neither its time, its size
// nor its inode. Root reads any mode, so there the check runs as another user.
TEST_F(LogLevel, UnreadableFileIsTriedAgainOnceASecond) {
    write_cfg("log/level/app = 3\n", 100000);
    dztest::in_child([&] {
        if (geteuid() == 0) {
            constexpr uid_t NOBODY = 65534;
            ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chown(cfg.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(setgid(NOBODY), 0);
            ASSERT_EQ(setuid(NOBODY), 0);
        }
        ASSERT_TRUE(dzclient::mode_zero_hides());
        restart();
        log_setname("app");
        ASSERT_EQ(log_curlevel(), 3);
        write_cfg("log/level/app = 4\n", 100001);
        ASSERT_EQ(chmod(cfg.c_str(), 0), 0);
        tick();
        EXPECT_EQ(log_curlevel(), 3);  // cannot be read: the cached level
        tick();
        EXPECT_EQ(log_curlevel(), 3);
        ASSERT_EQ(chmod(cfg.c_str(), 0644), 0);
        EXPECT_EQ(log_curlevel(), 3);  // within the second
        tick();
        EXPECT_EQ(log_curlevel(), 4);
        // Read once it opened: not read again while it stays the same.
        ASSERT_EQ(chmod(cfg.c_str(), 0), 0);
        tick();
        EXPECT_EQ(log_curlevel(), 4);
    });
}

// A log.cfg that is a symbolic link stays one: stores and registrations write the target, and
// the reload reads it.
TEST_F(LogLevel, LinkedLogCfgStaysALinkAndItsTargetIsWritten) {
    dztest::TempDir shared;
    const std::string target = shared.file("levels.cfg");
    dztest::write_file(target, "# shared by hand\nlog/level = 1\nlog/level/app = 4\n");
    ASSERT_EQ(symlink(target.c_str(), cfg.c_str()), 0);
    log_setname("new");  // below 2: its node is stored, in the target
    EXPECT_EQ(log_setlevel("app", 2), 0);
    EXPECT_EQ(dztest::read_file(target),
              "# shared by hand\nlog/level = 1\nlog/level/app = 2\nlog/level/new = 1\n");
    struct stat st;
    ASSERT_EQ(lstat(cfg.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
    EXPECT_EQ(dztest::list_dir(shared.path()),
              (std::vector<std::string>{"levels.cfg", "levels.cfg.lock"}));
    EXPECT_EQ(log_setlevel("new", 5), 0);
    tick();
    EXPECT_EQ(log_curlevel(), 5);
}

// A store that could not be saved says so with -1 and leaves the file as it was: a directory
// where no file can be made (/proc/self), a file size limit that cuts the new file short, and,
// where permission bits count, a directory that is not writable; on Windows, which has none of
// these, a reader that holds log.cfg open.
TEST_F(LogLevel, FailedSaveIsMinusOne) {
    const std::string before = "log/level = 3\nlog/level/app = 4\n";
    const struct {
        const char *what;
        int kind;  // 0 /proc/self, 1 file size limit, 2 read-only directory
    } cases[] = {{"/proc/self", 0}, {"a file size limit", 1}, {"a read-only directory", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == 2 && geteuid() == 0) continue;  // permission bits do not stop root
        dztest::write_file(cfg, before);
        dztest::in_child([&] {
            restart();
            if (c.kind == 0) {
                dztest::EnvGuard proc("CONF_DIR", "/proc/self");
                EXPECT_EQ(log_setlevel("app", 2), -1);
                EXPECT_EQ(log_setlevel(nullptr, 2), -1);
                return;
            }
            if (c.kind == 1) {
                signal(SIGXFSZ, SIG_IGN);
                const struct rlimit small = {8, 8};
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            } else {
                ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
            }
            EXPECT_EQ(log_setlevel("app", 2), -1);
            EXPECT_EQ(log_setlevel("other", 2), -1);
            EXPECT_EQ(cfg_text(), before);
            if (c.kind == 2) ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        });
        std::vector<std::string> left = dztest::list_dir(dir.path());
        left.erase(std::remove(left.begin(), left.end(), "log.cfg.lock"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{"log.cfg"});
    }
}

}  // namespace
