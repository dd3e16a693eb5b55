// SPDX-License-Identifier: MIT
// The system layer on POSIX systems: Linux, and with DAZOZEVA_PORTABLE_POSIX only what macOS
// and the BSDs offer as well (the Linux-only calls, such as recvmmsg() and sigtimedwait(), are
// a choice inside this file). See ravozazo.h for what each function promises.
#include <cerrno>
#include <ctime>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms <= 0) return 0;
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

// ---- Files ------------------------------------------------------------------------------

// ---- Clocks, time, threads, processes, memory --------------------------------------------
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Condition variables run on the monotonic clock where pthread_condattr_setclock() is offered
// (Linux); the portable build keeps to the default clock, which is all macOS has.
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define RZ_COND_MONOTONIC 1
#else
#define RZ_COND_MONOTONIC 0
#endif

int64_t rz_clock_mono_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int rz_cond_init(pthread_cond_t *cond) {
#if RZ_COND_MONOTONIC
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
#else
    return pthread_cond_init(cond, nullptr);
#endif
}

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    clock_gettime(RZ_COND_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME, until);
    if (ms <= 0) return;
    until->tv_sec += ms / 1000;
    until->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

void rz_heap_trim(void) {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void *rz_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void rz_aligned_free(void *block) { std::free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
