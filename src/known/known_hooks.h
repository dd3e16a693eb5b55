// SPDX-License-Identifier: MIT
// The seams where tests reach into the library at its boundary with the system: the client's
// clock and the sending of a datagram, the server writer's visits and writes, and the delays
// of its idle files and nodes. All in one object, known_hooks, whose fields the library reads
// where it meets the system; tests set them, the library itself never does. Each field's
// default is what a program gets: the system, and the delays of the design. C++ only (the
// programs of tools/ have no use for it); nothing of it is exported from the shared library.
#ifndef DAZOZEVA_KNOWN_HOOKS_H
#define DAZOZEVA_KNOWN_HOOKS_H

#include <atomic>
#include <cstddef>
#include <ctime>

// A clock as time() is one: the client's level checks go by it.
using known_clock_fn = time_t (*)(time_t *);
// In log_snd()'s place: takes the datagram, returns what log_snd() is to return.
using known_send_fn = int (*)(int len, const void *buf);
// Called with a module's name at the start of every visit of the server's writer.
using known_visit_fn = void (*)(const char *name);
// In write()'s place for the writer's entries: returns what a write would (sets errno on -1).
using known_write_fn = ptrdiff_t (*)(int fd, const void *buf, size_t n);

// The delays of the server's idle files and nodes, as a program has them (logsrv_run.h).
constexpr int KNOWN_IDLE_CLOSE_MS = 10000;
constexpr int KNOWN_IDLE_FREE_MS = 30000;

// Every test seam of the library. Each field is read with relaxed order where the library
// reads it and may be stored by a test from any thread; a test puts back what it changed.
// The first line is read by every send and written by nothing else, so that line is the
// struct's own.
struct alignas(64) known_test_hooks {
    // Transport. When set, log_snd() hands each datagram to send instead of the socket (no
    // socket is made) and returns its result, so that fuzz targets and tests see what the
    // client composes without a network.
    std::atomic<known_send_fn> send{nullptr};

    // Client. The clock itself stays on the client's hot line, beside what its filter reads
    // with it (log_hot in log/log.h: one load there costs the filtered call less than a test of
    // a hook would); clock points at it, from the client's start onwards, and a test stores a
    // fake clock through it to move time without sleeping.
    std::atomic<known_clock_fn> *clock{nullptr};

    // Server's writer. visit: called at the start of every visit, before the file is opened or
    // anything written (tests hold the writer back with it). write: takes the writes of entries
    // into log files (tests make a write come back short or fail). group_single: every entry in
    // a write of its own instead of a visit's entries in one (tests compare the files of both).
    std::atomic<known_visit_fn> visit{nullptr};
    std::atomic<known_write_fn> write{nullptr};
    std::atomic<bool> group_single{false};

    // Server's idle files and nodes: the two delays in milliseconds, read by the writer at every
    // look, and the nodes freed so far in the process, counted by the writer for tests to read.
    std::atomic<int> idle_close_ms{KNOWN_IDLE_CLOSE_MS};
    std::atomic<int> idle_free_ms{KNOWN_IDLE_FREE_MS};
    std::atomic<unsigned long> idle_freed{0};
};

// The library's one set of test seams (known_hooks.cpp).
extern known_test_hooks known_hooks;

#endif
