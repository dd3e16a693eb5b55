// SPDX-License-Identifier: MIT
// The server's side of the loopback transport: the receiving socket, opened and bound on the
// log_entry() thread, then received on and closed by the receiver thread alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr int LOGEXHG_RETRY_MS = 100;  // pause after a failed or refused receive

// Set by open_logsrv() on the log_entry() thread before the receiver starts, then used by the
// receiver thread alone. The buffer, written for every datagram received, starts and ends on
// cache-line bounds, so that a process that serves and logs at once does not have its senders'
// reads share a line with those writes.
int logsrv_sock = -1;
alignas(64) char logsrv_rbuf[LOGEXHG_MAX_DGRAM];  // receiver thread only
static_assert(LOGEXHG_MAX_DGRAM % 64 == 0, "the receive buffer fills whole cache lines");

void logexhg_fill_srv_addr(struct sockaddr_in *a) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &a->sin_addr);
}

}  // namespace

int open_logsrv() {
    net_startup();
    logsrv_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logsrv_sock < 0) {
        perror("open port failed\n");
        return -1;
    }
    struct sockaddr_in a;
    logexhg_fill_srv_addr(&a);
    if (bind(logsrv_sock, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != 0) {
        perror("bind");
        // Nothing uses an unbound server socket; closing it keeps a retried start from leaking.
        close(logsrv_sock);
        logsrv_sock = -1;
        return -1;
    }
    return 0;
}

int logsrv_recv(int *len, void *buf) {
    int limit = *len;
    if (limit > LOGEXHG_MAX_DGRAM) limit = LOGEXHG_MAX_DGRAM;
    if (limit < 0) limit = 0;
    for (;;) {
        // MSG_TRUNC makes the kernel report the datagram's full length, so that an over-long
        // one is recognised and dropped whole rather than delivered cut.
        ssize_t n = recvfrom(logsrv_sock, logsrv_rbuf, sizeof logsrv_rbuf, MSG_TRUNC, nullptr,
                             nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || n > limit) {
            base_suspendMS(LOGEXHG_RETRY_MS);
            continue;
        }
        std::memcpy(buf, logsrv_rbuf, static_cast<size_t>(n));
        *len = static_cast<int>(n);
        return *len;
    }
}

int close_logsrv() {
    if (logsrv_sock >= 0) close(logsrv_sock);
    logsrv_sock = -1;
    return 0;
}
