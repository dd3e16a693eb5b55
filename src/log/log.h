// SPDX-License-Identifier: MIT
// The logging client's internal interface: what record emission and console printing use of
// module identity and level configuration. All of it may be called from any thread.
#ifndef DAZOZEVA_LOG_H
#define DAZOZEVA_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "known/known_hooks.h"
#include "ravozazo/ravozazo.h"

// The client's shared variables never leave the library: hidden where the system has that, so
// that code in other files reaches them directly on the path every call takes.
#define LOG_INTERNAL RZ_HIDDEN
#define LOG_RARELY(c) RZ_RARELY(c)  // lays the common path out straight

constexpr size_t LOG_NAME_SIZE = 128;  // log_name buffer: at most 127 characters and a zero

// Copies the registered module name into out, at most cap - 1 characters and always
// terminated (cap 0 copies nothing), and returns the number of characters copied; 0 means no
// module is registered. Never sees a half-written name, whatever log_setname() does meanwhile.
size_t log_name_copy(char *out, size_t cap);

// The console echo hook: called once for every record emitted, with the record's name, its
// level and its text. Holds log_echo_none until a registration finds $__ny_log__ "open".
using log_echo_fn = void (*)(const char *name, int level, const char *text);
extern std::atomic<log_echo_fn> log_echo LOG_INTERNAL;

void log_echo_none(const char *name, int level, const char *text);
// Writes "%-16s[%s]\t%s\n\n" to standard output with the level clamped to 1..5 and its echo
// word; does not flush.
void log_echo_print(const char *name, int level, const char *text);

// The clock that log_curlevel() reads: time() in a program. A test may set a fake one through
// known_hooks.clock, which points at log_hot.clock, to move time without sleeping; the
// function must be callable from any thread.
using log_clock_fn = known_clock_fn;
// Puts the state of registration and reload back to its start values (no name, level 1, no
// check made, path not formed, echo off, clock time()), as in a new process. Only for tests,
// while no other thread uses the client.
void log_level_reset();

// What the common path of log_curlevel() reads, on cache lines of its own: that path reads
// the first line only (the name's first word, the level, the last check, the hook). Defined in
// log_level.cpp, which says who writes it and under which lock; other files only read it,
// through log_curlevel().
struct alignas(64) log_hot_state {
    std::atomic<unsigned> name_seq{0};      // odd while name is stored
    std::atomic<int> level{1};              // the cached current level; LOG_NONE at start
    std::atomic<time_t> last_check{0};      // clock time of the last check of log.cfg
    std::atomic<log_clock_fn> clock{time};  // the clock; a test may set a fake one
    std::atomic<uint64_t> name[LOG_NAME_SIZE / sizeof(uint64_t)];  // the registered name
};
extern log_hot_state log_hot LOG_INTERNAL;

// The clock time the level checks go by: log_hot.clock's, time() unless a test set a fake one.
// Called through the pointer always: one load and an indirect call cost less on the filtered
// path than a test of a hook followed by a call of time() through the PLT (measured).
inline time_t log_now() { return log_hot.clock.load(std::memory_order_relaxed)(nullptr); }

// The level that filters a record sent under name (not null), given cur, the registered
// module's current level: the level of name's own node in log.cfg as the last reload read it,
// or cur when name has no node of its own, is the registered name, is longer than a node
// name may be, or cannot be looked up (no memory for the thread's first lookup). Takes no lock and
// makes no system call; the table it reads is published by the reloads (see log_level.cpp). Costs
// one load when log.cfg names no module other than the registered one.
int log_name_level(const char *name, int cur);

// The rest of log_curlevel() once the clock says that a check may be due: now is the clock
// time just read. Makes the check unless another thread is making it, and returns the level.
int log_curlevel_due(time_t now);

// The current level of the registered module, 0 to 5. Serves a cached level; looks at log.cfg
// once for each second the clock shows (so at once after the clock was set back) and re-reads
// it only after it changed (modification time to the nanosecond, size or inode), or when the
// last look could not open it. With no
// module registered it returns the cached level without reading the clock. Lock-free and
// without system calls (beyond the clock) when no check is due. Inline, because every emitting
// and printing call asks it first: its common path is one clock read and three loads.
inline int log_curlevel() {
    // A look at the name's first byte (the word's lowest address, whatever the byte order): a
    // registration racing with it may be seen or not.
    const uint64_t word = log_hot.name[0].load(std::memory_order_relaxed);
    if (LOG_RARELY(*reinterpret_cast<const unsigned char *>(&word) == 0))
        return log_hot.level.load(std::memory_order_relaxed);
    const time_t now = log_now();
    // Any other second than the last check's, later or earlier: a clock set back makes a check
    // at once, then one a second as before, rather than none until it passes the old time.
    if (LOG_RARELY(now != log_hot.last_check.load(std::memory_order_relaxed)))
        return log_curlevel_due(now);
    return log_hot.level.load(std::memory_order_relaxed);
}

#endif
