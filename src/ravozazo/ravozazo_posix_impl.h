// SPDX-License-Identifier: MIT
// What the POSIX implementation files of the system layer share among themselves and with no
// one else: ravozazo_posix.cpp (every POSIX system) and the one file the build adds to it,
// ravozazo_linux.cpp or ravozazo_portable.cpp. Small inline helpers, so that a function split
// between those files makes no call more than it made in one. Not for other modules.
#ifndef DAZOZEVA_RAVOZAZO_POSIX_IMPL_H
#define DAZOZEVA_RAVOZAZO_POSIX_IMPL_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "ravozazo/ravozazo.h"

// The system's address of an rz_sock_addr, which holds a struct sockaddr_in's bytes.
inline const struct sockaddr *rz_posix_sock_name(const rz_sock_addr *a) {
    return reinterpret_cast<const struct sockaddr *>(a->raw);
}

// rz_sock_identity() from fstat(): the device and inode numbers, which no two open files
// share. 0, or -1 when s is no open socket.
inline int rz_posix_sock_identity_stat(int s, rz_sock_id *id) {
    struct stat st;
    if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    id->a = static_cast<uint64_t>(st.st_dev);
    id->b = static_cast<uint64_t>(st.st_ino);
    return 0;
}

// rz_cond_deadline_ms() on the given clock: the instant ms milliseconds from now.
inline void rz_posix_deadline_ms(clockid_t clock, struct timespec *until, int ms) {
    clock_gettime(clock, until);
    if (ms <= 0) return;
    until->tv_sec += ms / 1000;
    until->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

#endif
