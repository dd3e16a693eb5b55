// SPDX-License-Identifier: MIT
// Tests of the system layer: what each function promises on every system, so that the POSIX
// and the Windows implementation are held to the same contract. Grouped as ravozazo.h is.
#include "ravozazo/ravozazo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "ravozazo/ravozazo_prog.h"
#include "support/test_support.h"

namespace {

// ---- Files ------------------------------------------------------------------------------

void rz_test_make(const std::string &path, const char *text) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text, f);
    std::fclose(f);
}

// What one read of a directory watch gave: the names, and whether the count was lost.
struct rz_test_seen {
    std::set<std::string> names;
    bool lost = false;
};

void rz_test_collect(const char *name, void *arg) {
    rz_test_seen *seen = static_cast<rz_test_seen *>(arg);
    if (name == nullptr)
        seen->lost = true;
    else
        seen->names.insert(name);
}

// The watch names every file that left its name in the directory (removed, moved away, or
// replaced by a file moved over it) and no file that was only made, written or cut; a name
// moved in is named too. It tells when the directory itself went. Where the system has no
// watch, the opening says so (ENOSYS) and the rest cannot be asked.
TEST(RzDirWatch, NamesFilesThatLeftTheirNameAndTellsTheDirectoryGoing) {
    dztest::TempDir top;
    const std::string dir = top.file("watched");
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const auto at = [&dir](const char *name) { return dir + "/" + name; };
    rz_test_make(at("removed.log"), "x");
    rz_test_make(at("moved.log"), "x");
    rz_test_make(at("over.log"), "x");
    rz_test_make(at("new.tmp"), "x");
    const int w = rz_dir_watch_open(dir.c_str());
    if (w < 0) {
        EXPECT_EQ(errno, ENOSYS);
        GTEST_SKIP() << "no directory watch on this system";
    }
    struct Case {
        const char *what;
        std::function<void()> change;
        std::set<std::string> named;  // at least these
        std::set<std::string> not_named;
    };
    const Case cases[] = {
        {"nothing happened", [] {}, {}, {}},
        {"made, written and cut",
         [&] {
             rz_test_make(at("made.log"), "some text");
             rz_test_make(at("made.log"), "");
         },
         {},
         {"made.log"}},
        {"removed",
         [&] { ASSERT_EQ(std::remove(at("removed.log").c_str()), 0); },
         {"removed.log"},
         {}},
        {"moved away",
         [&] {
             ASSERT_EQ(std::rename(at("moved.log").c_str(), (top.file("moved.log")).c_str()), 0);
         },
         {"moved.log"},
         {}},
        {"moved over",
         [&] { ASSERT_EQ(std::rename(at("new.tmp").c_str(), at("over.log").c_str()), 0); },
         {"over.log"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        rz_test_seen seen;
        EXPECT_EQ(rz_dir_watch_read(w, rz_test_collect, &seen), RZ_DIR_WATCH_STANDS);
        EXPECT_FALSE(seen.lost);
        for (const std::string &name : c.named) EXPECT_EQ(seen.names.count(name), 1u) << name;
        for (const std::string &name : c.not_named) EXPECT_EQ(seen.names.count(name), 0u) << name;
        if (c.named.empty() && c.not_named.empty()) EXPECT_TRUE(seen.names.empty());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    rz_test_seen seen;
    EXPECT_EQ(rz_dir_watch_read(w, rz_test_collect, &seen), RZ_DIR_WATCH_GONE);
    EXPECT_EQ(seen.names.count("made.log"), 1u);  // its files went first
    rz_dir_watch_close(w);
    rz_dir_watch_close(-1);                         // nothing
    EXPECT_EQ(rz_dir_watch_open(dir.c_str()), -1);  // no directory any more
    const std::string file = top.file("plain");
    rz_test_make(file, "x");
    EXPECT_EQ(rz_dir_watch_open(file.c_str()), -1);  // a file is no directory
}

// ---- Clocks, time, threads, processes, memory --------------------------------------------

int64_t rz_test_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What lies at a path, as the library's checks (rz_file_regular_path(), rz_file_regular_fd())
// and the programs' (rz_prog_path_kind()) tell it: a regular file, a directory, nothing.
TEST(RzFileKind, RegularFilesDirectoriesAndNothingAreToldApart) {
    dztest::TempDir top;
    const std::string file = top.file("a.cfg");
    const std::string missing = top.file("none");
    rz_test_make(file, "12345");
    unsigned mode = 0;
    EXPECT_EQ(rz_file_regular_path(file.c_str(), &mode), 1);
    EXPECT_NE(mode & 0600U, 0U);  // its owner may read and write it
    EXPECT_LE(mode, 07777U);
    EXPECT_EQ(rz_file_regular_path(top.path().c_str(), nullptr), 0);
    EXPECT_EQ(rz_file_regular_path(missing.c_str(), nullptr), -1);
    EXPECT_EQ(rz_prog_path_kind(file.c_str()), RZ_PROG_PATH_OTHER);
    EXPECT_EQ(rz_prog_path_kind(top.path().c_str()), RZ_PROG_PATH_DIR);
    errno = 0;
    EXPECT_EQ(rz_prog_path_kind(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    const int fd = rz_file_open_read(file.c_str());
    ASSERT_GE(fd, 0);
    int64_t size = -1;
    EXPECT_EQ(rz_file_regular_fd(fd, &size), 1);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(rz_file_close(fd), 0);
    EXPECT_EQ(rz_file_regular_fd(-1, &size), 0);
}

// A log file's stream has no buffer: what is put into it is in the file at once, before any
// flush, as the server's writer relies on when it writes a group through the descriptor.
TEST(RzFileStream, WhatIsPutIsInTheFileAtOnce) {
    dztest::TempDir top;
    const std::string path = top.file("m.log");
    const int fd = rz_file_open_log(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    rz_file_set_blocking(fd);
    FILE *f = rz_file_stream(fd);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("one", f), 0);
    int64_t size = 0;
    EXPECT_EQ(rz_file_regular_fd(fd, &size), 1);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::fclose(f), 0);  // closes fd too
    EXPECT_EQ(dztest::read_file(path), "one");
}

// The programs' walk over a directory names every entry but "." and "..", and the entry it
// names may be removed meanwhile; a directory that cannot be read is -1.
TEST(RzProgDir, EveryEntryIsNamedOnceAndMayBeRemoved) {
    dztest::TempDir top;
    const std::string dir = top.file("d");
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    rz_test_make(dir + "/a.txt", "a");
    rz_test_make(dir + "/b.txt", "b");
    struct walk {
        std::string dir;
        std::multiset<std::string> names;
    } w{dir, {}};
    const auto take = [](const char *name, void *arg) {
        auto *seen = static_cast<walk *>(arg);
        seen->names.insert(name);
        EXPECT_EQ(std::remove((seen->dir + "/" + name).c_str()), 0) << name;
    };
    EXPECT_EQ(rz_prog_dir_each(dir.c_str(), take, &w), 0);
    EXPECT_EQ(w.names, (std::multiset<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(rz_prog_rmdir(dir.c_str()), 0);  // empty now
    EXPECT_EQ(rz_prog_dir_each(dir.c_str(), take, &w), -1);
}

TEST(RzClock, MonotonicClockNeverGoesBack) {
    int64_t last = rz_clock_mono_ms();
    EXPECT_GE(last, 0);
    for (int i = 0; i < 100000; i++) {
        const int64_t now = rz_clock_mono_ms();
        ASSERT_GE(now, last) << "read " << i;
        last = now;
    }
}

// Each deadline lies ms after a reading of the same clock taken before it and at most ms after
// one taken after it, with its nanoseconds in range, across the carries into the seconds.
TEST(RzCond, DeadlinesAreMillisecondsFromNowOnTheConditionsClock) {
    const int cases[] = {0, -5, 1, 999, 1000, 1001, 1999, 60000, INT_MAX};
    for (const int ms : cases) {
        struct timespec before, until, after;
        rz_cond_deadline_ms(&before, 0);
        rz_cond_deadline_ms(&until, ms);
        rz_cond_deadline_ms(&after, 0);
        SCOPED_TRACE(ms);
        ASSERT_GE(until.tv_nsec, 0);
        ASSERT_LT(until.tv_nsec, 1000000000L);
        const int64_t span = static_cast<int64_t>(ms > 0 ? ms : 0) * 1000000;
        EXPECT_GE(rz_test_ns(until) - span, rz_test_ns(before));
        EXPECT_LE(rz_test_ns(until) - span, rz_test_ns(after));
    }
}

// A condition made by rz_cond_init() and a deadline of rz_cond_deadline_ms() count on the same
// clock: the wait ends by its timeout, neither at once (a deadline on a clock behind the
// condition's) nor never (one on a clock ahead of it, which the test's time limit would catch).
TEST(RzCond, TimedWaitEndsAtItsDeadline) {
    pthread_cond_t cond;
    ASSERT_EQ(rz_cond_init(&cond), 0);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    const int wait_ms = 50;
    const int64_t start = rz_clock_mono_ms();
    struct timespec until;
    rz_cond_deadline_ms(&until, wait_ms);
    pthread_mutex_lock(&mutex);
    int rc = 0;
    while (rc == 0) rc = pthread_cond_timedwait(&cond, &mutex, &until);  // 0: woken early
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(rc, ETIMEDOUT);
    // The clock's milliseconds are cut, not rounded, so one may be missing.
    EXPECT_GE(rz_clock_mono_ms() - start, wait_ms - 1);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

TEST(RzHeap, AlignedBlocksAreAlignedWholeAndReleased) {
    const struct {
        size_t align;
        size_t size;
    } cases[] = {{16, 16}, {64, 64}, {64, 640}, {128, 128}, {4096, 8192}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.align);
        void *block = rz_aligned_alloc(c.align, c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.align, 0u);
        std::memset(block, 0xa5, c.size);  // all of it is the caller's: the sanitizer checks
        rz_aligned_free(block);
    }
    rz_aligned_free(nullptr);
    rz_heap_trim();  // harmless at any time, also where it does nothing
}

}  // namespace
