// SPDX-License-Identifier: MIT
// The system layer: every call in which the systems this library runs on differ, behind one
// interface. Every other module of src/ and the programs of tools/ call these plain functions
// and hold no platform conditional of their own; the build picks the implementation,
// ravozazo_posix.cpp (Linux, and the portable POSIX build for macOS and the BSDs, where the few
// Linux-only calls are a choice inside that file) or ravozazo_win.cpp (Windows). A new platform
// is one new file. Each function's comment says what differs where, once.
//
// Usable from C (the programs) and C++. Descriptors of files are ints (the C library's on
// Windows); sockets are ints too (a Windows SOCKET fits in 32 bits). Results are 0 or a count
// for success and -1 for failure with errno set, unless a function says otherwise. Every
// function may be called from any thread unless it says otherwise.
#ifndef DAZOZEVA_RAVOZAZO_H
#define DAZOZEVA_RAVOZAZO_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Sleep ------------------------------------------------------------------------------

// Suspends the calling thread for about ms milliseconds (0 or less returns at once). A signal
// does not cut the pause short. Returns 0. Any thread may call it.
int base_suspendMS(int ms);

// ---- Files ------------------------------------------------------------------------------
// (to be filled: log files, log.cfg and its lock, stamps, replace, links)

// ---- Clocks, time, threads, processes, memory --------------------------------------------
// <pthread.h> is everywhere: POSIX, and winpthreads with mingw-w64. It declares C only and
// guards itself, so it may come in here, within the C linkage.
#include <pthread.h>

// Marks a variable or function of the library that no other module of the program (and no
// user of the shared library) needs: with hidden visibility, code in other files of a
// position-independent build reaches it directly rather than through the global offset table,
// which matters on the paths every call takes. Windows needs nothing: a DLL exports only what
// is marked for export. Empty where the compiler has no visibility attribute.
#if defined(__GNUC__) && !defined(_WIN32)
#define RZ_HIDDEN __attribute__((visibility("hidden")))
#else
#define RZ_HIDDEN
#endif

// Tells the compiler that c is rarely true, so that the common path is laid out straight.
// Evaluates c once, to 0 or 1; where the compiler takes no hint it is c alone.
#if defined(__GNUC__)
#define RZ_RARELY(c) __builtin_expect(!!(c), 0)
#else
#define RZ_RARELY(c) (c)
#endif

// 1 where the destructor of a thread_local object may run as its thread ends, 0 where it must
// not be relied on. mingw-w64 (the Windows build) emulates thread-local storage, and as a
// thread ends it may release the thread's block before the destructors of the thread_local
// objects in it have run, which then work on released memory. Where it is 0, keep a pointer in
// thread-local storage and release what it points to from a pthread key's destructor, which is
// handed the value itself. A constant, so that a test of it costs nothing.
#if defined(_WIN32)
#define RZ_TLS_DESTRUCTORS_SAFE 0
#else
#define RZ_TLS_DESTRUCTORS_SAFE 1
#endif

// The monotonic clock in milliseconds: it only moves forward, a change of the wall clock does
// not move it, and its origin is some fixed instant (the boot, usually), so only differences
// mean something. Never negative. Reads CLOCK_MONOTONIC on POSIX systems and the performance
// counter on Windows. Any thread.
int64_t rz_clock_mono_ms(void);

// Initialises cond for timed waits with rz_cond_deadline_ms(): on the monotonic clock where a
// condition variable can be set to it (Linux), else on the condition's default clock, the wall
// clock (macOS and the BSDs in the portable build, Windows), where a change of the wall clock
// lengthens or shortens a wait that is under way. Returns 0, or an error number (not -1: as
// pthread_cond_init()) with cond left uninitialised. Release cond with pthread_cond_destroy().
int rz_cond_init(pthread_cond_t *cond);

// Sets *until to the instant ms milliseconds from now (0 or less: now) on the clock of the
// conditions made by rz_cond_init(), as pthread_cond_timedwait() takes it. A wait that wakes
// early (spuriously, or for something else) waits on for the same instant. Any thread.
void rz_cond_deadline_ms(struct timespec *until, int ms);

// Gives back to the system what the C allocator holds free, where it can say so (glibc's
// malloc_trim()); elsewhere it does nothing. For the ends of bursts, not for every release.
void rz_heap_trim(void);

// Allocates size bytes aligned to align (a power of two; size a multiple of align), or
// returns null. Release the block with rz_aligned_free() alone: Windows
// keeps such blocks apart from malloc()'s.
void *rz_aligned_alloc(size_t align, size_t size);

// Releases a block of rz_aligned_alloc(); null does nothing.
void rz_aligned_free(void *block);

// ---- Datagram sockets ---------------------------------------------------------------------
// (to be filled: start-up, create, identity, send, receive one and in batches, errors)

// ---- What the programs need ---------------------------------------------------------------
// (to be filled: stop requests, the port's holder, process names, the descriptor limit,
// directories, environment, memory streams, help texts that differ)

#ifdef __cplusplus
}
#endif

#endif
