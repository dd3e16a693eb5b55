// SPDX-License-Identifier: MIT
// The client's side of the loopback transport: the sending socket behind log_snd(), called from
// any application thread, and the endpoint both sides use, with the port LOG_PORT sets. The
// server's receiving socket and the classification of what it receives live in logexhg_srv.cpp.
#include "logexhg/logexhg.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "dazozeva.h"
#include "ravozazo/ravozazo.h"

namespace {

// Client side. log_sock is -1 until a creation succeeds; it names the socket this library
// made, whose identity (id_a, id_b) every send checks first. When the check fails (the
// application closed the socket, and its number may now name a file or a socket of its own) a
// new socket replaces it, under log_sock_mutex; the old number is never written to or closed,
// since it is not the library's any more. log_addr is filled under the mutex once, before the
// first socket is published (release), and never written again (so LOG_PORT is read once, at
// the first making: a replacement socket keeps the port of the first), so a sender that saw any
// log_sock >= 0 (acquire) reads it whole. All of it is read by every send, so it sits on a
// cache line of its own that nothing writes while the socket stays.
struct alignas(64) logexhg_client_state {
    std::atomic<int> sock{-1};      // written under log_sock_mutex; read unlocked
    std::atomic<uint64_t> id_a{0};  // sock's identity: written under log_sock_mutex once the
    std::atomic<uint64_t> id_b{0};  // socket is set up (release); read unlocked (acquire)
    rz_sock_addr addr;              // written under log_sock_mutex, once
    bool addr_filled = false;       // log_sock_mutex
};
logexhg_client_state logexhg_client;
constexpr std::atomic<int> &log_sock = logexhg_client.sock;
constexpr rz_sock_addr &log_addr = logexhg_client.addr;
// Guards the creation and replacement of the socket, with the identity check that decides on
// a replacement; never held during a send.
pthread_mutex_t log_sock_mutex = PTHREAD_MUTEX_INITIALIZER;

// Whether s is, right now, the socket whose identity was published with it. Unlocked: a
// reader that mixes a new number with an old identity (or the reverse) only sees a mismatch,
// and the check under the lock settles it; a match is never wrong, since no other socket has
// that identity. The identity is read with acquire: a sender that matches it sees the socket
// as its maker left it (connected), even when the new socket kept the old one's number, so
// that reading log_sock synchronised with nothing new.
bool logexhg_is_client_sock(int s) {
    rz_sock_id now;
    if (s < 0 || rz_sock_identity(s, &now) != 0) return false;
    const rz_sock_id mine = {logexhg_client.id_a.load(std::memory_order_acquire),
                             logexhg_client.id_b.load(std::memory_order_acquire)};
    return rz_sock_same_id(&now, &mine) != 0;
}

// Returns the client socket after checking again under the lock that it is the one this
// library made, and makes a new one when there is none or it is not (another thread may have
// replaced it meanwhile: then that one is returned). -1 when none can be made; the next call
// tries again. A socket whose identity cannot be read is closed at once: it could never be
// told from another.
int logexhg_client_renew() {
    pthread_mutex_lock(&log_sock_mutex);
    int s = log_sock.load(std::memory_order_relaxed);
    if (!logexhg_is_client_sock(s)) {
        net_startup();
        if (!logexhg_client.addr_filled) {
            // An unusable LOG_PORT is no reason to lose records: the default port serves.
            const int port = logexhg_port_from_env();
            // Filled before the first socket is published, never after: no sender reads it yet.
            assert(log_sock.load(std::memory_order_relaxed) < 0);
            logexhg_fill_addr(&log_addr, port > 0 ? port : LOGEXHG_PORT);
            logexhg_client.addr_filled = true;
        }
        s = rz_sock_sender(&log_addr);
        rz_sock_id id{0, 0};
        if (s >= 0 && rz_sock_identity(s, &id) != 0) {
            rz_sock_close(s);
            s = -1;
        }
        logexhg_client.id_a.store(id.a, std::memory_order_release);
        logexhg_client.id_b.store(id.b, std::memory_order_release);
        log_sock.store(s, std::memory_order_release);
    }
    pthread_mutex_unlock(&log_sock_mutex);
    return s;
}

}  // namespace

int logexhg_port_from_env() {
    const char *text = getenv(KNOWN_PORT_ENV);
    if (text == nullptr || *text == '\0') return LOGEXHG_PORT;
    return known_parse_port(text);
}

void logexhg_fill_addr(rz_sock_addr *a, int port) {
    (void)rz_sock_addr_ipv4(a, LOGEXHG_ADDR, port);
}

int logexhg_send_stop(int port) {
    net_startup();
    rz_sock_addr a;
    logexhg_fill_addr(&a, port);
    const int s = rz_sock_sender(&a);
    if (s < 0) return -1;
    const int rc = rz_sock_send(s, LOGEXHG_STOP, LOGEXHG_STOP_LEN, &a);
    rz_sock_close(s);
    return rc == 0 ? 0 : -1;
}

void net_startup() { rz_sock_start(); }

void logexhg_fork_hold(bool hold) {
    if (hold)
        pthread_mutex_lock(&log_sock_mutex);
    else
        pthread_mutex_unlock(&log_sock_mutex);
}

extern "C" int log_snd(int len, const void *buf) {
    if (const known_send_fn hook = known_hooks.send.load(std::memory_order_relaxed))
        return hook(len, buf);
    // One identity check per call, before the send: a record never goes into a descriptor
    // that the application closed and opened again as something else.
    int s = log_sock.load(std::memory_order_acquire);
    if (!logexhg_is_client_sock(s)) {
        s = logexhg_client_renew();
        if (s < 0) return -1;
    }
    // A length no datagram can carry is a failed send like any other: attempted, not reported.
    if (len < 0 || (buf == nullptr && len > 0)) return 0;
    if (rz_sock_send(s, buf, static_cast<size_t>(len), &log_addr) == 0) return 0;
    // Closed between the check and the send: the record goes out once more, on a new socket.
    s = logexhg_client_renew();
    if (s < 0) return -1;
    (void)rz_sock_send(s, buf, static_cast<size_t>(len), &log_addr);
    return 0;
}
