// SPDX-License-Identifier: MIT
// The system layer's calls that Linux alone offers, which the build adds to ravozazo_posix.cpp
// for Linux (the portable build takes ravozazo_portable.cpp instead): the batch receive with
// recvmmsg(), the socket cookie as a socket's identity, the inotify watch of a directory, the
// thread's own number, and condition variables on the monotonic clock. See ravozazo.h for what
// each function promises.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_posix_impl.h"

// ---- Directory watch ------------------------------------------------------------------

int rz_dir_watch_open(const char *dir) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    // Moves out of the directory and into it (one moved over a file replaces that file), and
    // removals; the directory's own going ends the watch (IN_IGNORED follows it unasked).
    constexpr uint32_t mask =
        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(fd, dir, mask) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int rz_dir_watch_read(int w, void (*fn)(const char *name, void *arg), void *arg) {
    // A read returns whole events only, and fails (EINVAL) when the next one does not fit: the
    // buffer holds the longest, a header and a name of NAME_MAX bytes with its zero, many times.
    alignas(struct inotify_event) char buf[4096];
    static_assert(sizeof buf >= sizeof(struct inotify_event) + NAME_MAX + 1,
                  "the longest event fits");
    int result = RZ_DIR_WATCH_STANDS;
    for (;;) {
        const ssize_t n = read(w, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
        if (n <= 0) return RZ_DIR_WATCH_GONE;
        const size_t got = static_cast<size_t>(n);
        for (size_t at = 0; at + sizeof(struct inotify_event) <= got;) {
            struct inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            const char *name = buf + at + sizeof ev;
            at += sizeof ev + ev.len;
            if ((ev.mask & IN_Q_OVERFLOW) != 0)
                fn(nullptr, arg);
            else if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0)
                result = RZ_DIR_WATCH_GONE;
            else if (ev.len > 0 && at <= got && (ev.mask & IN_ISDIR) == 0)
                fn(name, arg);  // removed, moved away or moved over: the name is zero-padded
        }
    }
}

void rz_dir_watch_close(int w) {
    if (w >= 0) (void)close(w);
}

// ---- Threads and conditions --------------------------------------------------------------

long rz_thread_number(void) { return syscall(SYS_gettid); }

int rz_cond_init(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    rz_posix_deadline_ms(CLOCK_MONOTONIC, until, ms);
}

// ---- Datagram sockets ---------------------------------------------------------------------

namespace {

// Set by the first identity check that finds a kernel without socket cookies (before Linux
// 4.12); read by every check. Only ever goes from false to true; relaxed, as a check that
// reads the old value merely asks the kernel once more.
[[maybe_unused]] std::atomic<bool> rz_sock_no_cookie{false};

constexpr unsigned RZ_SOCK_BATCH = 64;  // datagrams one recvmmsg() takes at most

}  // namespace

int rz_sock_dgram(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int rz_sock_identity(int s, rz_sock_id *id) {
    // Headers older than the kernel's cookies (SO_COOKIE, 4.12) leave the fstat() identity.
#if defined(SO_COOKIE)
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
    return rz_posix_sock_identity_stat(s, id);
}

unsigned rz_sock_batch_max(void) { return RZ_SOCK_BATCH; }

int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n) {
    if (n == 0) return 0;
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
}
