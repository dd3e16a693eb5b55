// SPDX-License-Identifier: MIT
// The fixture of the level configuration's tests (log_level_test.cpp and its platform parts,
// log_level_posix_test.cpp and log_level_win_test.cpp): a directory of its own as CONF_DIR, a
// fake clock, and the client restarted as in a new process.
#ifndef DAZOZEVA_TESTS_LOG_LEVEL_FIXTURE_H
#define DAZOZEVA_TESTS_LOG_LEVEL_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "log/log.h"
#include "support/test_support.h"

namespace dzlevel {

inline std::atomic<time_t> fake_now{0};
inline std::atomic<int> clock_reads{0};

inline time_t fake_clock(time_t *out) {
    clock_reads.fetch_add(1);
    const time_t t = fake_now.load();
    if (out != nullptr) *out = t;
    return t;
}

// Everything the code writes to standard output while fn runs.
template <typename Fn>
inline std::string capture_stdout(Fn fn) {
    fflush(stdout);
    FILE *sink = tmpfile();
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(sink);
    for (int c; (c = fgetc(sink)) != EOF;) text += static_cast<char>(c);
    fclose(sink);
    return text;
}

inline std::string listing() {
    FILE *f = tmpfile();
    EXPECT_EQ(log_listlevel(f), 0);
    std::string text;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
}

inline std::string name_now() {
    char buf[LOG_NAME_SIZE];
    log_name_copy(buf, sizeof buf);
    return buf;
}

class LogLevel : public ::testing::Test {
  protected:
    dztest::TempDir dir;
    dztest::EnvGuard conf{"CONF_DIR", dir.path().c_str()};
    dztest::EnvGuard ny{"__ny_log__", nullptr};
    const std::string cfg = dir.file("log.cfg");

    void SetUp() override { restart(); }
    void TearDown() override { log_level_reset(); }

    // The client as in a new process, with the fake clock at a fixed time.
    void restart() {
        log_level_reset();
        fake_now.store(1000000);
        clock_reads.store(0);
        known_hooks.clock->store(fake_clock);
    }
    void tick(int seconds = 1) { fake_now.fetch_add(seconds); }
    // Writes log.cfg with a chosen modification time, far from the real clock, so that a test
    // decides when the file counts as changed.
    void write_cfg(const std::string &text, time_t mtime) {
        dztest::write_file(cfg, text);
        set_mtime(mtime);
    }
    void set_mtime(time_t mtime) { ASSERT_EQ(dzclient::set_mtime(cfg, mtime, 0), 0); }
    std::string cfg_text() { return dztest::read_file(cfg); }
};

// The special files a log.cfg can be here, of "fifo", "dir" and "link-to-fifo": Windows has
// neither FIFOs nor links the store follows, only the directory.
bool special_kind_here(const std::string &kind);
// Makes the FIFO at cfg, or the FIFO fifo and a link to it at cfg (kind "fifo" or
// "link-to-fifo"), failing the test when it cannot.
void make_special(const std::string &kind, const std::string &cfg, const std::string &fifo);
// Expects cfg to be still the special file of kind that the case made.
void expect_special(const std::string &kind, const std::string &cfg);

}  // namespace dzlevel

#endif
