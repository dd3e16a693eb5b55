// SPDX-License-Identifier: MIT
// The platform layer of the transport, for logexhg's own sources only: how a datagram socket
// is made and closed, and which way the server receives. Everything the platforms differ in
// for sockets sits here, so the sender and the server read the same on all of them.
//
// Receive: LOGEXHG_RECV_BATCH is 1 where recvmmsg() takes many datagrams in one call (Linux);
// elsewhere, or in the portable POSIX build, each datagram is taken by one recvfrom().
#ifndef DAZOZEVA_LOGEXHG_NET_H
#define DAZOZEVA_LOGEXHG_NET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define LOGEXHG_RECV_BATCH 1
#else
#define LOGEXHG_RECV_BATCH 0
#endif

// Creates an IPv4 datagram socket with the default protocol that a child process started by
// the application does not inherit. Returns the descriptor or -1. Where the close-on-exec flag
// cannot be given at creation it is set right after; a failure to set it keeps the socket.
inline int logexhg_socket_dgram() {
#if defined(SOCK_CLOEXEC) && !defined(DAZOZEVA_PORTABLE_POSIX)
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
}

// Closes a socket made by logexhg_socket_dgram().
inline void logexhg_socket_close(int s) { (void)close(s); }

#endif
