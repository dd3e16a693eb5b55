// SPDX-License-Identifier: MIT
// The client's side of the loopback transport: the sending socket behind log_snd(), called from
// any application thread, and the endpoint both sides use. The server's receiving socket and
// the classification of what it receives live in logexhg_srv.cpp.
#include "logexhg/logexhg.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "dazozeva.h"
#include "logexhg/logexhg_net.h"

namespace {

// Client side. log_sock is -1 until the first creation that succeeds, then never changes.
// log_addr is filled under log_sock_mutex before log_sock is published (release), and read by
// senders only after they saw log_sock >= 0 (acquire). Both are read by every send, so they
// sit on a cache line of their own that nothing writes once the socket exists.
struct alignas(64) logexhg_client_state {
    std::atomic<int> sock{-1};  // written under log_sock_mutex; read unlocked
    struct sockaddr_in addr;    // written under log_sock_mutex while sock < 0
};
logexhg_client_state logexhg_client;
constexpr std::atomic<int> &log_sock = logexhg_client.sock;
constexpr struct sockaddr_in &log_addr = logexhg_client.addr;
pthread_mutex_t log_sock_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the creation only

}  // namespace

void logexhg_fill_addr(struct sockaddr_in *a) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &a->sin_addr);
}

// Set by tests only; read by every send, so aligned to start a cache line of its own.
alignas(64) std::atomic<logexhg_send_fn> logexhg_send_hook{nullptr};

void net_startup() { logexhg_net_start(); }

void logexhg_fork_hold(bool hold) {
    if (hold)
        pthread_mutex_lock(&log_sock_mutex);
    else
        pthread_mutex_unlock(&log_sock_mutex);
}

extern "C" int log_snd(int len, const void *buf) {
    if (const logexhg_send_fn hook = logexhg_send_hook.load(std::memory_order_relaxed))
        return hook(len, buf);
    int s = log_sock.load(std::memory_order_acquire);
    if (s < 0) {
        pthread_mutex_lock(&log_sock_mutex);
        if (log_sock.load(std::memory_order_relaxed) < 0) {
            net_startup();
            logexhg_fill_addr(&log_addr);
            log_sock.store(logexhg_socket_dgram(), std::memory_order_release);
        }
        pthread_mutex_unlock(&log_sock_mutex);
        s = log_sock.load(std::memory_order_acquire);
        if (s < 0) return -1;
    }
    // A length no datagram can carry is a failed send like any other: attempted, not reported.
    if (len < 0 || (buf == nullptr && len > 0)) return 0;
    logexhg_send_to(s, buf, static_cast<size_t>(len), &log_addr);
    return 0;
}
