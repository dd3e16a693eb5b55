// SPDX-License-Identifier: MIT
// The system layer on Windows (built with mingw-w64; the suite runs under Wine). See
// ravozazo.h for what each function promises and where Windows differs.
#include <windows.h>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
}

// ---- Files ------------------------------------------------------------------------------

// ---- Clocks, time, threads, processes, memory --------------------------------------------
#include <malloc.h>
#include <pthread.h>

#include <cstdint>

// The performance counter's ticks per second: fixed at boot, so read once.
static int64_t rz_counter_hz() {
    static const int64_t hz = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart)
                                                               : int64_t{0};
    }();
    return hz;
}

int64_t rz_clock_mono_ms(void) {
    const int64_t hz = rz_counter_hz();
    LARGE_INTEGER c;
    // Never fails on the systems that run this build (XP and later); the tick count stands in.
    if (hz == 0 || !QueryPerformanceCounter(&c)) return static_cast<int64_t>(GetTickCount64());
    const int64_t ticks = c.QuadPart;
    // Split, so that ticks * 1000 cannot overflow after a long uptime.
    return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}

// Windows' condition variables (through winpthreads) time out on the wall clock only.
int rz_cond_init(pthread_cond_t *cond) { return pthread_cond_init(cond, nullptr); }

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    clock_gettime(CLOCK_REALTIME, until);
    if (ms <= 0) return;
    until->tv_sec += ms / 1000;
    until->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

// The C runtime keeps its free blocks.
void rz_heap_trim(void) {}

void *rz_aligned_alloc(size_t align, size_t size) { return _aligned_malloc(size, align); }

void rz_aligned_free(void *block) { _aligned_free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
