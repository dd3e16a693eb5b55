// SPDX-License-Identifier: MIT
// The server's side of the loopback transport: the receiving socket of one run, opened and
// bound on the log_entry() thread, then received on and closed by that run's receiver thread
// alone; and the classification of what it receives. The socket is closed in the child of a
// fork() (rz_clofork): a worker the host forks must not keep the port.
//
// Datagrams are taken from the kernel in batches where the system can (one blocking wait for the
// first, then whatever else is queued already, without waiting: rz_sock_recv_batch) into
// private buffers, and handed out one per logsrv_recv() call, in the order they arrived; where
// it cannot, a batch is one datagram. Either way each is judged when its turn comes, exactly as
// a receive of that one datagram would be judged: an over-long one is dropped whole and the
// next one is taken at once.
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr int LOGEXHG_RETRY_MS = 100;    // pause after a failed receive
constexpr int LOGEXHG_RCVBUF = 8 << 20;  // receive buffer asked for after the bind (bytes)
constexpr unsigned LOGEXHG_BATCH = 64;   // datagrams taken from the kernel in one call, at most
constexpr size_t LOGEXHG_LINE = 64;      // cache line

// A receive buffer holds one byte more than the largest record: a datagram that fills it is
// over-long whether or not the system reports a cut one's full length. Each starts on a cache
// line and is a whole number of lines long.
constexpr size_t LOGEXHG_SLOT_CAP = LOGEXHG_MAX_RECORD + 1;
constexpr size_t LOGEXHG_SLOT_BYTES =
    (LOGEXHG_SLOT_CAP + LOGEXHG_LINE - 1) / LOGEXHG_LINE * LOGEXHG_LINE;

constexpr size_t logexhg_round_line(size_t n) {
    return (n + LOGEXHG_LINE - 1) / LOGEXHG_LINE * LOGEXHG_LINE;
}

}  // namespace

// The batch: its receive slots, and how far delivery has got. Receiver thread only. One
// allocation holds this and the slots' buffers behind it, both on cache lines of their own, so
// that a process that serves and logs at once does not have its senders' reads share a line
// with these writes; only the front of each buffer is ever written.
struct logexhg_batch {
    rz_sock_slot slot[LOGEXHG_BATCH];
    unsigned size;   // slots in use: what one receive fills at most here
    unsigned count;  // datagrams taken by the last receive
    unsigned next;   // the next of them to hand out; count when all are out
    void *mem;       // the allocation, for close_logsrv()
};

namespace {

// Makes a batch of rz_sock_batch_max() slots (at most LOGEXHG_BATCH), nothing received yet.
// Null when memory runs out.
logexhg_batch *logexhg_batch_new() {
    unsigned size = rz_sock_batch_max();
    if (size > LOGEXHG_BATCH) size = LOGEXHG_BATCH;
    if (size == 0) size = 1;
    const size_t head = logexhg_round_line(sizeof(logexhg_batch));
    void *mem = std::malloc(LOGEXHG_LINE + head + size * LOGEXHG_SLOT_BYTES);
    if (mem == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(mem);
    char *base = static_cast<char *>(mem) + (LOGEXHG_LINE - at % LOGEXHG_LINE) % LOGEXHG_LINE;
    logexhg_batch *b = new (base) logexhg_batch;
    char *bufs = base + head;
    for (unsigned i = 0; i < size; i++) {
        b->slot[i].buf = bufs + static_cast<size_t>(i) * LOGEXHG_SLOT_BYTES;
        b->slot[i].cap = LOGEXHG_SLOT_CAP;
        b->slot[i].len = 0;
    }
    b->size = size;
    b->count = 0;
    b->next = 0;
    b->mem = mem;
    return b;
}

// Hands out the next datagram of the batch, refilling it first when all are out (blocking until
// one comes). Returns its length (more than LOGEXHG_MAX_RECORD for an over-long one) and points
// *data at its bytes, or -1 when the receive failed (errno set).
long logexhg_take(int sock, logexhg_batch &b, const char **data) {
    if (b.next >= b.count) {
        const int n = rz_sock_recv_batch(sock, b.slot, b.size);
        if (n <= 0) return -1;
        assert(static_cast<unsigned>(n) <= b.size && "no more than the slots given");
        b.count = static_cast<unsigned>(n);
        b.next = 0;
    }
    assert(b.next < b.count && b.count <= b.size);
    const rz_sock_slot &m = b.slot[b.next++];
    *data = static_cast<const char *>(m.buf);
    return m.len > LOGEXHG_SLOT_CAP ? static_cast<long>(LOGEXHG_SLOT_CAP)
                                    : static_cast<long>(m.len);
}

// The receiving socket, made and marked close-on-fork in one step (rz_clofork_begin): a child
// forked before the mark would hold a copy that the bind below would then give the port.
// -1 when none can be made.
int logexhg_srv_socket() {
    rz_clofork_begin();
    const int sock = rz_sock_dgram();
    if (sock >= 0) (void)rz_clofork_mark(sock, 1);
    rz_clofork_end();
    return sock;
}

// Closes a socket of logexhg_srv_socket(), its mark cleared in the same step.
void logexhg_srv_close(int sock) {
    rz_clofork_begin();
    (void)rz_clofork_mark(sock, 0);
    rz_sock_close(sock);
    rz_clofork_end();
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

int open_logsrv(logexhg_srv *srv, int port) {
    if (srv == nullptr) return -1;
    close_logsrv(srv);
    net_startup();
    // The batch comes first: a socket bound without one would hold the port for nothing.
    logexhg_batch *batch = logexhg_batch_new();
    if (batch == nullptr) {
        errno = ENOMEM;
        perror("open port failed\n");
        return -1;
    }
    const int sock = logexhg_srv_socket();
    if (sock < 0) {
        rz_sock_perror("open port failed\n");
        std::free(batch->mem);
        return -1;
    }
    rz_sock_addr a;
    logexhg_fill_addr(&a, port);
    if (rz_sock_bind(sock, &a) != 0) {
        rz_sock_perror("bind");
        // Nothing uses an unbound server socket; closing it keeps a retried start from leaking.
        logexhg_srv_close(sock);
        std::free(batch->mem);
        return -1;
    }
    // Bursts from many senders outrun one receiver for a moment; the default buffer holds a
    // few hundred small datagrams. Ask for more, after the bind, so that the bind itself stays
    // as it always was; what the system grants or refuses changes nothing else.
    rz_sock_rcvbuf_at_least(sock, LOGEXHG_RCVBUF);
    srv->sock = sock;
    srv->batch = batch;
    return 0;
}

int logsrv_recv_view(logexhg_srv *srv, int limit, const char **data) {
    if (limit > LOGEXHG_MAX_RECORD) limit = LOGEXHG_MAX_RECORD;
    if (limit < 0) limit = 0;
    // Only a socket that open_logsrv() opened is received on: it comes with its batch.
    assert(srv->sock >= 0 && srv->batch != nullptr);
    logexhg_batch &b = *srv->batch;
    for (;;) {
        const char *at = nullptr;
        const long n = logexhg_take(srv->sock, b, &at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            base_suspendMS(LOGEXHG_RETRY_MS);
            continue;
        }
        // An over-long datagram costs nothing beyond its own receive: the next one is judged
        // at once, so junk sent at any rate cannot hold back the records behind it.
        if (n > LOGEXHG_MAX_RECORD || n > limit) continue;
        *data = at;
        return static_cast<int>(n);
    }
}

int logsrv_recv(logexhg_srv *srv, int *len, void *buf) {
    const char *data = nullptr;
    const int n = logsrv_recv_view(srv, *len, &data);
    assert(n >= 0 && (n <= *len || n == 0));  // the caller's buffer holds its limit
    std::memcpy(buf, data, static_cast<size_t>(n));
    *len = n;
    return n;
}

int close_logsrv(logexhg_srv *srv) {
    if (srv == nullptr) return 0;
    if (srv->sock >= 0) logexhg_srv_close(srv->sock);
    srv->sock = -1;
    if (srv->batch != nullptr) {
        void *mem = srv->batch->mem;
        srv->batch->~logexhg_batch();
        std::free(mem);
    }
    srv->batch = nullptr;
    return 0;
}
