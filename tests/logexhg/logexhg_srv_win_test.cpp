// SPDX-License-Identifier: MIT
// The server socket tests' look at the socket on Windows: a socket is a handle, and the size
// asked for is granted.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "logexhg/logexhg.h"

// The descriptor of this process's socket bound to port 1977, or -1. On Windows, where a
// socket is a handle rather than a small number, the one srv holds once it is bound there.
int bound_server_socket(const logexhg_srv &srv) {
    struct sockaddr_in a {};
    int n = sizeof a;
    if (srv.sock >= 0 &&
        getsockname(static_cast<SOCKET>(srv.sock), reinterpret_cast<struct sockaddr *>(&a), &n) ==
            0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == LOGEXHG_PORT)
        return srv.sock;
    return -1;
}

void receive_buffer_ceiling(long &rmem_max, long &reported) {
    // No system-wide ceiling: the size asked for is granted, and reported as it was given.
    rmem_max = 8L << 20;
    reported = 1;
}

void get_receive_buffer(int fd, int &got) {
    int n = sizeof got;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<char *>(&got), &n),
              0);
}
