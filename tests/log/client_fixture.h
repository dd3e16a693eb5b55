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

// Runs body in a child process, so that each case starts from the client state of a fresh
// process whatever ran before in this one. The test fails when the child records a failure
// or does not end within 30 s.
inline void in_child(const std::function<void()> &body) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(30);  // the default action ends a child that hangs
        // Only the failures recorded from here on are the child's: earlier ones are the
        // parent's, inherited with its memory.
        const ::testing::TestResult *r =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int first = r->total_part_count();
        body();
        fflush(nullptr);
        bool failed = false;
        for (int i = first; i < r->total_part_count(); ++i)
            failed = failed || r->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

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

// Collects what the process writes on descriptor fd (stdout by default) until text().
class FdCapture {
  public:
    explicit FdCapture(int fd = STDOUT_FILENO) : fd_(fd) {
        fflush(nullptr);
        tmp_ = tmpfile();
        saved_ = dup(fd_);
        if (tmp_ != nullptr) dup2(fileno(tmp_), fd_);
    }
    ~FdCapture() { restore(); }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    std::string text() {
        restore();
        std::string out;
        if (tmp_ == nullptr) return out;
        rewind(tmp_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, tmp_)) > 0) out.append(chunk, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    int saved_ = -1;
    FILE *tmp_ = nullptr;
};

// Lowers the soft limit of open files to just above the highest descriptor in use and fills
// the gap, so that the next socket() fails with EMFILE; undone on destruction.
class FdExhaust {
  public:
    FdExhaust() {
        getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 2;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (struct dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
            closedir(d);
        }
        struct rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 4);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int i = 0; i < 256; ++i) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~FdExhaust() {
        for (int fd : fds_) close(fd);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    FdExhaust(const FdExhaust &) = delete;
    FdExhaust &operator=(const FdExhaust &) = delete;

  private:
    struct rlimit old_ {};
    std::vector<int> fds_;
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
