// SPDX-License-Identifier: MIT
// The system layer's fallbacks for the calls that Linux alone offers, which the build adds to
// ravozazo_posix.cpp for the portable POSIX build (macOS and the BSDs, and Linux in CI, which
// runs the whole suite on this file): one datagram per receive with recvfrom(), the fstat()
// identity of a socket, no directory watch, no thread number, condition variables on their
// default clock, and close-on-exec set on a socket after its creation. See ravozazo.h for what
// each function promises.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>

#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_posix_impl.h"

// ---- Directory watch ------------------------------------------------------------------
// None: the caller looks at its files' paths itself.

int rz_dir_watch_open(const char * /*dir*/) {
    errno = ENOSYS;
    return -1;
}

int rz_dir_watch_read(int /*w*/, void (* /*fn*/)(const char *name, void *arg), void * /*arg*/) {
    return RZ_DIR_WATCH_GONE;
}

void rz_dir_watch_close(int /*w*/) {}

// ---- Threads and conditions --------------------------------------------------------------

long rz_thread_number(void) { return 0; }

// The condition's default clock, the wall clock: all that macOS has.
int rz_cond_init(pthread_cond_t *cond) { return pthread_cond_init(cond, nullptr); }

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    rz_posix_deadline_ms(CLOCK_REALTIME, until, ms);
}

// ---- Datagram sockets ---------------------------------------------------------------------

int rz_sock_dgram(void) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
}

int rz_sock_identity(int s, rz_sock_id *id) { return rz_posix_sock_identity_stat(s, id); }

unsigned rz_sock_batch_max(void) { return 1; }

int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n) {
    if (n == 0) return 0;
        // This file serves Linux too (the portable build in CI), whose recvfrom() alone reports a
        // longer datagram's full length; the file choice cannot tell the systems it serves apart.
#if defined(__linux__)
    constexpr int flags = MSG_TRUNC;  // the full length of a longer datagram
#else
    constexpr int flags = 0;  // a cut datagram shows as the slot's cap
#endif
    const ssize_t got = recvfrom(s, slots[0].buf, slots[0].cap, flags, nullptr, nullptr);
    if (got < 0) return -1;
    slots[0].len = static_cast<size_t>(got);
    return 1;
}
