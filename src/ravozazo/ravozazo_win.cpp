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

// The C runtime keeps its free blocks.
void rz_heap_trim(void) {}

void *rz_aligned_alloc(size_t align, size_t size) { return _aligned_malloc(size, align); }

void rz_aligned_free(void *block) { _aligned_free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
