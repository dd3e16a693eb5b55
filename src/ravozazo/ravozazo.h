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
// (to be filled: monotonic clock, local time, timed waits, pid/tid, fork hooks, heap hooks)

// ---- Datagram sockets ---------------------------------------------------------------------
// (to be filled: start-up, create, identity, send, receive one and in batches, errors)

// ---- What the programs need ---------------------------------------------------------------
// (to be filled: stop requests, the port's holder, process names, the descriptor limit,
// directories, environment, memory streams, help texts that differ)

#ifdef __cplusplus
}
#endif

#endif
