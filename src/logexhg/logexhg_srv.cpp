// SPDX-License-Identifier: MIT
// The server's side of the loopback transport: the receiving socket, opened and bound on the
// log_entry() thread, then received on and closed by the receiver thread alone.
//
// Datagrams are taken from the kernel in batches (recvmmsg: one blocking wait for the first,
// then whatever else is queued already, without waiting) into private buffers, and handed out
// one per logsrv_recv() call, in the order they arrived. Each is judged when its turn comes,
// exactly as a receive of that one datagram would be judged: an over-long one is dropped whole
// and the pause that follows a drop comes before the datagrams behind it are delivered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr int LOGEXHG_RETRY_MS = 100;    // pause after a failed or refused receive
constexpr unsigned LOGEXHG_BATCH = 64;   // datagrams taken from the kernel in one call
constexpr int LOGEXHG_RCVBUF = 8 << 20;  // receive buffer asked for after the bind (bytes)

// Set by open_logsrv() on the log_entry() thread before the receiver starts, then used by the
// receiver thread alone (which also clears the batch in close_logsrv()); no lock.
int logsrv_sock = -1;

// The batch: LOGEXHG_BATCH buffers of the largest datagram taken, their message headers, and
// how far delivery has got. Receiver thread only. The buffers start and end on cache-line
// bounds, so that a process that serves and logs at once does not have its senders' reads
// share a line with these writes; only the front of each buffer is ever written.
struct logexhg_batch {
    struct mmsghdr msg[LOGEXHG_BATCH];
    struct iovec iov[LOGEXHG_BATCH];
    unsigned count;  // datagrams taken by the last recvmmsg()
    unsigned next;   // the next of them to hand out; count when all are out
};
logexhg_batch logsrv_batch;
alignas(64) char logsrv_rbuf[LOGEXHG_BATCH][LOGEXHG_MAX_DGRAM];
static_assert(LOGEXHG_MAX_DGRAM % 64 == 0, "the receive buffers fill whole cache lines");

void logexhg_fill_srv_addr(struct sockaddr_in *a) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &a->sin_addr);
}

// Forgets any datagram still waiting in the batch: a new socket starts with none.
void logexhg_batch_clear() {
    logsrv_batch.count = 0;
    logsrv_batch.next = 0;
}

// Takes what the socket holds, at least one datagram (blocking until one comes) and at most
// LOGEXHG_BATCH, into the batch. MSG_TRUNC makes each message's length the datagram's full
// length, so an over-long one is seen as such. Returns the number taken, or -1 with errno set
// when the receive failed.
int logexhg_batch_fill() {
    logexhg_batch &b = logsrv_batch;
    std::memset(b.msg, 0, sizeof b.msg);
    for (unsigned i = 0; i < LOGEXHG_BATCH; i++) {
        b.iov[i].iov_base = logsrv_rbuf[i];
        b.iov[i].iov_len = sizeof logsrv_rbuf[i];
        b.msg[i].msg_hdr.msg_iov = &b.iov[i];
        b.msg[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(logsrv_sock, b.msg, LOGEXHG_BATCH, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (n < 0) return -1;
    b.count = static_cast<unsigned>(n);
    b.next = 0;
    return n;
}

}  // namespace

int open_logsrv() {
    net_startup();
    logexhg_batch_clear();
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
    // Bursts from many senders outrun one receiver for a moment; the default buffer holds a
    // few hundred small datagrams. Ask for more, after the bind, so that the bind itself stays
    // as it always was. The kernel grants at most net.core.rmem_max, without an error; a
    // buffer that is as large already is left alone, and a refusal changes nothing.
    int have = 0;
    socklen_t have_len = sizeof have;
    if (getsockopt(logsrv_sock, SOL_SOCKET, SO_RCVBUF, &have, &have_len) != 0 ||
        have / 2 < LOGEXHG_RCVBUF) {
        const int want = LOGEXHG_RCVBUF;
        (void)setsockopt(logsrv_sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    return 0;
}

int logsrv_recv(int *len, void *buf) {
    int limit = *len;
    if (limit > LOGEXHG_MAX_DGRAM) limit = LOGEXHG_MAX_DGRAM;
    if (limit < 0) limit = 0;
    logexhg_batch &b = logsrv_batch;
    for (;;) {
        if (b.next >= b.count) {
            const int n = logexhg_batch_fill();
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                base_suspendMS(LOGEXHG_RETRY_MS);
                continue;
            }
        }
        const unsigned i = b.next++;
        const struct mmsghdr &m = b.msg[i];
        // An over-long datagram shows its full length, and the kernel flags its cut copy.
        if (m.msg_len > static_cast<unsigned>(LOGEXHG_MAX_DGRAM) ||
            (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > static_cast<unsigned>(limit)) {
            base_suspendMS(LOGEXHG_RETRY_MS);
            continue;
        }
        std::memcpy(buf, logsrv_rbuf[i], m.msg_len);
        *len = static_cast<int>(m.msg_len);
        return *len;
    }
}

int close_logsrv() {
    if (logsrv_sock >= 0) close(logsrv_sock);
    logsrv_sock = -1;
    logexhg_batch_clear();
    return 0;
}
