// SPDX-License-Identifier: MIT
// The loopback transport of both halves: the client's sending socket behind log_snd(), and the
// server's receiving socket. Client calls come from any application thread; the server
// functions run on the log_entry() thread (open) and the receiver thread (receive, close).
#include "logexhg/logexhg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dazozeva.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr int LOGEXHG_RETRY_MS = 100;  // pause after a failed or refused receive

// Client side. log_sock is -1 until the first creation that succeeds, then never changes.
// log_addr is filled under log_sock_mutex before log_sock is published (release), and read by
// senders only after they saw log_sock >= 0 (acquire).
std::atomic<int> log_sock{-1};               // written under log_sock_mutex; read unlocked
struct sockaddr_in log_addr;                 // written under log_sock_mutex while log_sock < 0
pthread_mutex_t log_sock_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the creation only

// Server side: set by open_logsrv() on the log_entry() thread before the receiver starts, then
// used by the receiver thread alone.
int logsrv_sock = -1;
char logsrv_rbuf[LOGEXHG_MAX_DGRAM];  // receiver thread only

void logexhg_fill_addr(struct sockaddr_in *a) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &a->sin_addr);
}

}  // namespace

logexhg_kind logexhg_classify(const void *buf, int len) {
    if (len >= LOGEXHG_HDR) return LOGEXHG_RECORD;
    if (len <= 0 || buf == nullptr) return LOGEXHG_IGNORE;
    const char *p = static_cast<const char *>(buf);
    const void *zero = std::memchr(p, 0, static_cast<size_t>(len));
    if (zero == nullptr) return LOGEXHG_IGNORE;
    const size_t before = static_cast<size_t>(static_cast<const char *>(zero) - p);
    if (before == LOGEXHG_STOP_LEN - 1 && std::memcmp(p, LOGEXHG_STOP, before) == 0)
        return LOGEXHG_STOPPER;
    return LOGEXHG_IGNORE;
}

void net_startup() {}

extern "C" int log_snd(int len, const void *buf) {
    int s = log_sock.load(std::memory_order_acquire);
    if (s < 0) {
        pthread_mutex_lock(&log_sock_mutex);
        if (log_sock.load(std::memory_order_relaxed) < 0) {
            net_startup();
            logexhg_fill_addr(&log_addr);
            log_sock.store(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0),
                           std::memory_order_release);
        }
        pthread_mutex_unlock(&log_sock_mutex);
        s = log_sock.load(std::memory_order_acquire);
        if (s < 0) return -1;
    }
    // A length no datagram can carry is a failed send like any other: attempted, not reported.
    if (len < 0 || (buf == nullptr && len > 0)) return 0;
    (void)sendto(s, buf, static_cast<size_t>(len), 0,
                 reinterpret_cast<const struct sockaddr *>(&log_addr), sizeof log_addr);
    return 0;
}

int open_logsrv() {
    net_startup();
    logsrv_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logsrv_sock < 0) {
        perror("open port failed\n");
        return -1;
    }
    struct sockaddr_in a;
    logexhg_fill_addr(&a);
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
