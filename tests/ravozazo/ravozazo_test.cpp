// SPDX-License-Identifier: MIT
// Tests of the system layer: what each function promises on every system, so that the POSIX
// and the Windows implementation are held to the same contract. Grouped as ravozazo.h is.
#include "ravozazo/ravozazo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// ---- Clocks, time, threads, processes, memory --------------------------------------------

int64_t rz_test_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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
