// SPDX-License-Identifier: MIT
// The server's side of the loopback transport: the receiving socket of one run, opened and
// bound on the log_entry() thread, then received on and closed by that run's receiver thread
// alone; and the classification of what it receives.
//
// Where the system has recvmmsg (LOGEXHG_RECV_BATCH), datagrams are taken from the kernel in
// batches (one blocking wait for the first, then whatever else is queued already, without
// waiting) into private buffers, and handed out one per logsrv_recv() call, in the order they
// arrived. Elsewhere each call takes one datagram with recvfrom(). Either way each is judged
// when its turn comes, exactly as a receive of that one datagram would be judged: an over-long
// one is dropped whole and the next one is taken at once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logexhg/logexhg.h"
#include "logexhg/logexhg_net.h"
#include "ravozazo/ravozazo.h"

#if LOGEXHG_RECV_BATCH
#include <sys/uio.h>
#endif

namespace {

constexpr int LOGEXHG_RETRY_MS = 100;    // pause after a failed receive
constexpr int LOGEXHG_RCVBUF = 8 << 20;  // receive buffer asked for after the bind (bytes)

#if LOGEXHG_RECV_BATCH
constexpr unsigned LOGEXHG_BATCH = 64;  // datagrams taken from the kernel in one call

// The batch: LOGEXHG_BATCH buffers of the largest record, their message headers, and how far
// delivery has got. Receiver thread only. The buffers start and end on cache-line bounds, so
// that a process that serves and logs at once does not have its senders' reads share a line
// with these writes; only the front of each buffer is ever written.
struct alignas(64) logexhg_batch_mem {
    char buf[LOGEXHG_BATCH][LOGEXHG_MAX_RECORD];
    struct mmsghdr msg[LOGEXHG_BATCH];
    struct iovec iov[LOGEXHG_BATCH];
    unsigned count;  // datagrams taken by the last recvmmsg()
    unsigned next;   // the next of them to hand out; count when all are out
};
static_assert(LOGEXHG_MAX_RECORD % 64 == 0, "the receive buffers fill whole cache lines");

// Takes what the socket holds, at least one datagram (blocking until one comes) and at most
// LOGEXHG_BATCH, into the batch. MSG_TRUNC makes each message's length the datagram's full
// length, so an over-long one is seen as such. Returns the number taken, or -1 with errno set
// when the receive failed.
int logexhg_batch_fill(int sock, logexhg_batch_mem &b) {
    std::memset(b.msg, 0, sizeof b.msg);
    for (unsigned i = 0; i < LOGEXHG_BATCH; i++) {
        b.iov[i].iov_base = b.buf[i];
        b.iov[i].iov_len = sizeof b.buf[i];
        b.msg[i].msg_hdr.msg_iov = &b.iov[i];
        b.msg[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(sock, b.msg, LOGEXHG_BATCH, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (n < 0) return -1;
    b.count = static_cast<unsigned>(n);
    b.next = 0;
    return n;
}

// Hands out the next datagram of the batch, refilling it first when all are out. Returns its
// length (the full length of an over-long one) and points *data at its bytes, or -1 when the
// receive failed (errno set).
long logexhg_take(int sock, logexhg_batch_mem &b, const char **data) {
    if (b.next >= b.count && logexhg_batch_fill(sock, b) <= 0) return -1;
    const unsigned i = b.next++;
    const struct mmsghdr &m = b.msg[i];
    *data = b.buf[i];
    // The kernel flags a cut copy; its length is the full one already, but a flag alone counts.
    if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) return LOGEXHG_MAX_RECORD + 1L;
    return static_cast<long>(m.msg_len);
}
#else
// One buffer, a byte larger than the largest record: a datagram that fills it is over-long
// whether or not the system reports the full length, so no flag is needed to see one.
struct logexhg_batch_mem {
    char buf[LOGEXHG_MAX_RECORD + 1];
};

// Takes one datagram, blocking until one comes. Returns its length (more than
// LOGEXHG_MAX_RECORD for an over-long one) and points *data at its bytes, or -1 when the
// receive failed (errno set).
long logexhg_take(int sock, logexhg_batch_mem &b, const char **data) {
    *data = b.buf;
    return logexhg_recv_one(sock, b.buf, sizeof b.buf);
}
#endif

}  // namespace

// The opaque name the header hands around is the batch itself.
struct logexhg_batch : logexhg_batch_mem {};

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

int open_logsrv(logexhg_srv *srv) {
    if (srv == nullptr) return -1;
    close_logsrv(srv);
    net_startup();
    // The batch comes first: a socket bound without one would hold the port for nothing.
#if LOGEXHG_RECV_BATCH
    void *mem = std::aligned_alloc(alignof(logexhg_batch), sizeof(logexhg_batch));
#else
    void *mem = std::malloc(sizeof(logexhg_batch));
#endif
    if (mem == nullptr) {
        errno = ENOMEM;
        perror("open port failed\n");
        return -1;
    }
    logexhg_batch *batch = new (mem) logexhg_batch;
#if LOGEXHG_RECV_BATCH
    batch->count = 0;
    batch->next = 0;
#endif
    const int sock = logexhg_socket_dgram();
    if (sock < 0) {
        logexhg_perror("open port failed\n");
        std::free(batch);
        return -1;
    }
    struct sockaddr_in a;
    logexhg_fill_addr(&a);
    if (bind(logexhg_handle(sock), reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != 0) {
        logexhg_perror("bind");
        // Nothing uses an unbound server socket; closing it keeps a retried start from leaking.
        logexhg_socket_close(sock);
        std::free(batch);
        return -1;
    }
    // Bursts from many senders outrun one receiver for a moment; the default buffer holds a
    // few hundred small datagrams. Ask for more, after the bind, so that the bind itself stays
    // as it always was. The kernel grants at most net.core.rmem_max, without an error; a
    // buffer that is as large already is left alone, and a refusal changes nothing.
    int have = 0;
    logexhg_optlen have_len = sizeof have;
    if (getsockopt(logexhg_handle(sock), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<logexhg_optval>(&have), &have_len) != 0 ||
        have / 2 < LOGEXHG_RCVBUF) {
        int want = LOGEXHG_RCVBUF;
        (void)setsockopt(logexhg_handle(sock), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<logexhg_optval>(&want), sizeof want);
    }
    srv->sock = sock;
    srv->batch = batch;
    return 0;
}

int logsrv_recv(logexhg_srv *srv, int *len, void *buf) {
    int limit = *len;
    if (limit > LOGEXHG_MAX_RECORD) limit = LOGEXHG_MAX_RECORD;
    if (limit < 0) limit = 0;
    logexhg_batch &b = *srv->batch;
    for (;;) {
        const char *data = nullptr;
        const long n = logexhg_take(srv->sock, b, &data);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            base_suspendMS(LOGEXHG_RETRY_MS);
            continue;
        }
        // An over-long datagram costs nothing beyond its own receive: the next one is judged
        // at once, so junk sent at any rate cannot hold back the records behind it.
        if (n > LOGEXHG_MAX_RECORD || n > limit) continue;
        std::memcpy(buf, data, static_cast<size_t>(n));
        *len = static_cast<int>(n);
        return *len;
    }
}

int close_logsrv(logexhg_srv *srv) {
    if (srv == nullptr) return 0;
    if (srv->sock >= 0) logexhg_socket_close(srv->sock);
    srv->sock = -1;
    if (srv->batch != nullptr) {
        srv->batch->~logexhg_batch();
        std::free(srv->batch);
    }
    srv->batch = nullptr;
    return 0;
}
