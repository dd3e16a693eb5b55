// SPDX-License-Identifier: MIT
// The server socket tests' look at the socket on POSIX systems: the descriptor found by its
// address, the ceiling of receive buffers in /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "logexhg/logexhg.h"

namespace {

long read_proc_long(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -1;
    long v = -1;
    if (fscanf(f, "%ld", &v) != 1) v = -1;
    fclose(f);
    return v;
}

}  // namespace

// The descriptor of this process's socket bound to port 1977, or -1. On Windows, where a
// socket is a handle rather than a small number, the one srv holds once it is bound there.
int bound_server_socket(const logexhg_srv &srv) {
    (void)srv;
    for (int fd = 0; fd < 1024; ++fd) {
        struct sockaddr_in a {};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &n) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == LOGEXHG_PORT)
            return fd;
    }
    return -1;
}

void receive_buffer_ceiling(long &rmem_max, long &reported) {
    rmem_max = read_proc_long("/proc/sys/net/core/rmem_max");
    reported = 2;  // the kernel reports twice the size granted
}

void get_receive_buffer(int fd, int &got) {
    socklen_t n = sizeof got;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &n), 0);
}
