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

void rz_heap_trim(void) {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void *rz_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void rz_aligned_free(void *block) { std::free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
