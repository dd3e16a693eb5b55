// SPDX-License-Identifier: MIT
// The logging client's internal interface: what record emission and console printing use of
// module identity and level configuration. All of it may be called from any thread.
#ifndef DAZOZEVA_LOG_H
#define DAZOZEVA_LOG_H

#include <atomic>
#include <cstddef>
#include <ctime>

constexpr size_t LOG_NAME_SIZE = 128;  // log_name buffer: at most 127 characters and a zero

// The current level of the registered module, 0 to 5. Serves a cached level; looks at log.cfg
// at most once a second and re-reads it only after its modification time changed. With no
// module registered it returns the cached level without reading the clock. Lock-free and
// without system calls (beyond the clock) when no check is due.
int log_curlevel();

// Copies the registered module name into out, at most cap - 1 characters and always
// terminated (cap 0 copies nothing), and returns the number of characters copied; 0 means no
// module is registered. Never sees a half-written name, whatever log_setname() does meanwhile.
size_t log_name_copy(char *out, size_t cap);

// The console echo hook: called once for every record emitted, with the record's name, its
// level and its text. Holds log_echo_none until a registration finds $__ny_log__ "open".
using log_echo_fn = void (*)(const char *name, int level, const char *text);
extern std::atomic<log_echo_fn> log_echo;

void log_echo_none(const char *name, int level, const char *text);
// Writes "%-16s[%s]\t%s\n\n" to standard output with the level clamped to 1..5 and its echo
// word; does not flush.
void log_echo_print(const char *name, int level, const char *text);

// Test hooks; the library itself never changes them.
// The clock that log_curlevel() reads, time() by default. A test may set a fake one to move
// time without sleeping; the function must be callable from any thread.
using log_clock_fn = time_t (*)(time_t *);
extern std::atomic<log_clock_fn> log_clock;
// Puts the state of registration and reload back to its start values (no name, level 1, no
// check made, path not formed, echo off, clock time()), as in a new process. Only for tests,
// while no other thread uses the client.
void log_level_reset();

#endif
