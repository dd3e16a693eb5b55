// SPDX-License-Identifier: MIT
// The system layer on POSIX systems: Linux, and with DAZOZEVA_PORTABLE_POSIX only what macOS
// and the BSDs offer as well (the Linux-only calls, such as recvmmsg() and sigtimedwait(), are
// a choice inside this file). See ravozazo.h for what each function promises.
#include <cerrno>
#include <ctime>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms <= 0) return 0;
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

// ---- Files ------------------------------------------------------------------------------

// ---- Clocks, time, threads, processes, memory --------------------------------------------

// ---- Datagram sockets ---------------------------------------------------------------------
// The headers stand here, not at the top, so that each section of this file stays whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// recvmmsg() takes many datagrams in one call on Linux; the portable build, and every other
// POSIX system, takes one with recvfrom().
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define RZ_SOCK_RECVMMSG 1
#include <sys/uio.h>
#else
#define RZ_SOCK_RECVMMSG 0
#endif

#if defined(__linux__) && defined(SO_COOKIE) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define RZ_SOCK_COOKIE 1
#else
#define RZ_SOCK_COOKIE 0
#endif

static_assert(sizeof(rz_sock_addr) == sizeof(struct sockaddr_in),
              "rz_sock_addr holds a struct sockaddr_in exactly");

namespace {

#if RZ_SOCK_COOKIE
// Set by the first identity check that finds a kernel without socket cookies (before Linux
// 4.12); read by every check. Only ever goes from false to true; relaxed, as a check that
// reads the old value merely asks the kernel once more.
std::atomic<bool> rz_sock_no_cookie{false};
#endif

constexpr unsigned RZ_SOCK_BATCH = 64;  // datagrams one recvmmsg() takes at most

const struct sockaddr *rz_sock_name(const rz_sock_addr *a) {
    return reinterpret_cast<const struct sockaddr *>(a->raw);
}

}  // namespace

void rz_sock_start(void) {}

int rz_sock_addr_ipv4(rz_sock_addr *a, const char *ip, int port) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    const int ok = inet_pton(AF_INET, ip, &in.sin_addr);
    std::memcpy(a->raw, &in, sizeof in);
    return ok == 1 ? 0 : -1;
}

int rz_sock_dgram(void) {
#if defined(SOCK_CLOEXEC) && !defined(DAZOZEVA_PORTABLE_POSIX)
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
}

void rz_sock_close(int s) { (void)close(s); }

int rz_sock_bind(int s, const rz_sock_addr *a) {
    return bind(s, rz_sock_name(a), sizeof(struct sockaddr_in)) == 0 ? 0 : -1;
}

void rz_sock_rcvbuf_at_least(int s, int bytes) {
    int have = 0;
    socklen_t have_len = sizeof have;
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &have, &have_len) == 0 && have / 2 >= bytes) return;
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void rz_sock_perror(const char *what) { perror(what); }

int rz_sock_sender(const rz_sock_addr *to) {
    const int s = rz_sock_dgram();
    if (s >= 0) (void)connect(s, rz_sock_name(to), sizeof(struct sockaddr_in));
    return s;
}

int rz_sock_identity(int s, rz_sock_id *id) {
#if RZ_SOCK_COOKIE
    if (!rz_sock_no_cookie.load(std::memory_order_relaxed)) {
        uint64_t cookie = 0;
        socklen_t len = sizeof cookie;
        if (getsockopt(s, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0) {
            id->a = 0;  // sockfs has a device number: never 0, so never taken for a cookie
            id->b = cookie;
            return 0;
        }
        if (errno != ENOPROTOOPT) return -1;
        rz_sock_no_cookie.store(true, std::memory_order_relaxed);
    }
#endif
    struct stat st;
    if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    id->a = static_cast<uint64_t>(st.st_dev);
    id->b = static_cast<uint64_t>(st.st_ino);
    return 0;
}

int rz_sock_send(int s, const void *buf, size_t n, const rz_sock_addr *to) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    if (send(s, buf, n, flags) >= 0) return 0;
    if (errno == ECONNREFUSED) {
        if (send(s, buf, n, flags) >= 0) return 0;
    } else if (errno == EDESTADDRREQ) {
        (void)connect(s, rz_sock_name(to), sizeof(struct sockaddr_in));
        if (sendto(s, buf, n, flags, rz_sock_name(to), sizeof(struct sockaddr_in)) >= 0) return 0;
    }
    return errno == EBADF || errno == ENOTSOCK ? -1 : 0;
}

unsigned rz_sock_batch_max(void) { return RZ_SOCK_RECVMMSG ? RZ_SOCK_BATCH : 1; }

int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n) {
    if (n == 0) return 0;
#if RZ_SOCK_RECVMMSG
    // MSG_TRUNC makes each message's length the datagram's full length; the kernel flags a cut
    // copy too, and the flag alone counts.
    if (n > RZ_SOCK_BATCH) n = RZ_SOCK_BATCH;
    struct mmsghdr msg[RZ_SOCK_BATCH];
    struct iovec iov[RZ_SOCK_BATCH];
    std::memset(msg, 0, sizeof msg);
    for (unsigned i = 0; i < n; i++) {
        iov[i].iov_base = slots[i].buf;
        iov[i].iov_len = slots[i].cap;
        msg[i].msg_hdr.msg_iov = &iov[i];
        msg[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(s, msg, n, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (got < 0) return -1;
    for (int i = 0; i < got; i++) {
        size_t len = msg[i].msg_len;
        if ((msg[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 && len <= slots[i].cap)
            len = slots[i].cap + 1;
        slots[i].len = len;
    }
    return got;
#else
#if defined(__linux__)
    constexpr int flags = MSG_TRUNC;  // the full length of a longer datagram
#else
    constexpr int flags = 0;  // a cut datagram shows as the slot's cap
#endif
    const ssize_t got = recvfrom(s, slots[0].buf, slots[0].cap, flags, nullptr, nullptr);
    if (got < 0) return -1;
    slots[0].len = static_cast<size_t>(got);
    return 1;
#endif
}

// ---- What the programs need ---------------------------------------------------------------
