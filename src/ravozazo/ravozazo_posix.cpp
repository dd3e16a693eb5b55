// SPDX-License-Identifier: MIT
// The system layer on POSIX systems: Linux, and with DAZOZEVA_PORTABLE_POSIX only what macOS
// and the BSDs offer as well (the Linux-only calls, such as recvmmsg() and sigtimedwait(), are
// a choice inside this file). See ravozazo.h for what each function promises.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#include <sys/syscall.h>
#endif

namespace {

// The stamp that a stat() result gives: nanoseconds under Darwin's name on macOS.
void rz_file_stamp_of(const struct stat &st, rz_file_stamp *s) {
    s->exists = 1;
    s->dev = static_cast<unsigned long long>(st.st_dev);
    s->ino = static_cast<unsigned long long>(st.st_ino);
    s->size = static_cast<long long>(st.st_size);
#if defined(__APPLE__)
    s->mtime_sec = static_cast<long long>(st.st_mtimespec.tv_sec);
    s->mtime_nsec = st.st_mtimespec.tv_nsec;
#else
    s->mtime_sec = static_cast<long long>(st.st_mtim.tv_sec);
    s->mtime_nsec = st.st_mtim.tv_nsec;
#endif
}

// What strerror_r() gave: the XSI one returns 0 with the text in buf, the GNU one returns the
// text, in buf or not; the C library and its feature macros decide which one is declared.
// Null when there is no text.
[[maybe_unused]] const char *rz_err_text_of(int rc, const char *buf) {
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char *rz_err_text_of(const char *text, const char * /*buf*/) { return text; }

}  // namespace

int rz_file_open_log(const char *path, int readable) {
    constexpr int flags_common =
        O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    return open(path, (readable != 0 ? O_RDWR : O_WRONLY) | flags_common, 0666);
}

void rz_file_set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int rz_file_reserved(int fd, int reserve) {
    struct rlimit rl;
    return getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserve) >= rl.rlim_cur;
}

int rz_file_next_reserved(int reserve) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    // A duplicate of a standard descriptor takes the lowest free number, as an opening would.
    for (int standard = 0; standard <= 2; standard++) {
        const int probe = fcntl(standard, F_DUPFD_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
            return static_cast<rlim_t>(probe) + static_cast<rlim_t>(reserve) >= rl.rlim_cur;
        }
        if (errno == EMFILE) return 1;
    }
    return 0;
}

void rz_file_raise_streams(void) {}

int rz_file_open_max(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(rl.rlim_cur);
}

void rz_file_block_write_signals(void) {
    sigset_t write_signals;
    sigemptyset(&write_signals);
    sigaddset(&write_signals, SIGPIPE);
    sigaddset(&write_signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &write_signals, nullptr);
}

int rz_file_log_repairable(void) { return 1; }

size_t rz_file_disk_bytes(const char * /*p*/, size_t n) { return n; }

int rz_file_open_read(const char *path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

int rz_file_create(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int rz_file_open_lock(const char *path) {
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

int rz_file_lock(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

void rz_file_unlock_close(int fd) {
    (void)flock(fd, LOCK_UN);
    (void)close(fd);
}

ptrdiff_t rz_file_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }

ptrdiff_t rz_file_write(int fd, const void *buf, size_t n) { return write(fd, buf, n); }

ptrdiff_t rz_file_pread(int fd, void *buf, size_t n, int64_t at) {
    return pread(fd, buf, n, static_cast<off_t>(at));
}

int rz_file_truncate(int fd, int64_t size) { return ftruncate(fd, static_cast<off_t>(size)); }

int rz_file_sync(int fd) { return fsync(fd); }

void rz_file_chmod(int fd, unsigned mode) { (void)fchmod(fd, static_cast<mode_t>(mode)); }

int rz_file_close(int fd) { return close(fd); }

int rz_file_remove(const char *path) { return unlink(path); }

int rz_file_replaceable(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

int rz_file_replace(const char *from, const char *to) { return rename(from, to); }

int rz_file_read_link(const char *path, char *buf, size_t cap, size_t *len) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(st.st_mode)) return 0;
    const ssize_t n = readlink(path, buf, cap);
    if (n < 0) return -1;
    if (n == 0 || static_cast<size_t>(n) >= cap) {
        errno = n == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    *len = static_cast<size_t>(n);
    return 1;
}

int rz_file_stamp_fd(int fd, rz_file_stamp *s) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    rz_file_stamp_of(st, s);
    return 0;
}

int rz_file_stamp_path(const char *path, rz_file_stamp *s) {
    *s = rz_file_stamp{};
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    rz_file_stamp_of(st, s);
    return 0;
}

// ---- Directory watch ------------------------------------------------------------------
// inotify on Linux; the portable build keeps to what macOS and the BSDs share, and has none.
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define RZ_DIR_WATCH_INOTIFY 1
#include <sys/inotify.h>
#else
#define RZ_DIR_WATCH_INOTIFY 0
#endif

#if RZ_DIR_WATCH_INOTIFY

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

#else

int rz_dir_watch_open(const char * /*dir*/) {
    errno = ENOSYS;
    return -1;
}

int rz_dir_watch_read(int /*w*/, void (* /*fn*/)(const char *name, void *arg), void * /*arg*/) {
    return RZ_DIR_WATCH_GONE;
}

void rz_dir_watch_close(int /*w*/) {}

#endif

const char *rz_err_text(int err, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return buf;
    buf[0] = '\0';
    const char *text = rz_err_text_of(strerror_r(err, buf, cap), buf);
    if (text == nullptr)
        buf[0] = '\0';
    else if (text != buf)
        snprintf(buf, cap, "%s", text);
    if (buf[0] == '\0') snprintf(buf, cap, "error %d", err);
    return buf;
}

int rz_time_local(const time_t *when, struct tm *tm) { return localtime_r(when, tm) != nullptr; }

long rz_proc_pid(void) { return static_cast<long>(getpid()); }

long rz_thread_number(void) {
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
    return syscall(SYS_gettid);
#else
    return 0;
#endif
}

void rz_proc_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    (void)pthread_atfork(prepare, parent, child);
}

// Close-on-fork, kept by the library: a bit per descriptor below RZ_CLOFORK_MAX (128 KiB, of
// which only the pages of the numbers used are ever touched) and one above the highest number
// marked, which bounds the child's walk. Both are guarded by rz_clofork_mutex: the callers'
// steps hold it, and so does every fork() from its prepare handler to its parent and child
// handlers, so that the child sees the marks as they were between two steps. The child's
// handler runs in the only thread of the child, which holds the mutex since the prepare
// handler: it calls close() alone, which is async-signal-safe, and releases its own lock.
namespace {

pthread_mutex_t rz_clofork_mutex = PTHREAD_MUTEX_INITIALIZER;
uint64_t rz_clofork_bits[RZ_CLOFORK_MAX / 64];  // guarded by rz_clofork_mutex
int rz_clofork_top = 0;                         // guarded by rz_clofork_mutex
pthread_once_t rz_clofork_once = PTHREAD_ONCE_INIT;

void rz_clofork_prepare() { pthread_mutex_lock(&rz_clofork_mutex); }

void rz_clofork_parent() { pthread_mutex_unlock(&rz_clofork_mutex); }

void rz_clofork_child() {
    for (int w = 0; w * 64 < rz_clofork_top; w++) {
        for (uint64_t bits = rz_clofork_bits[w]; bits != 0; bits &= bits - 1)
            (void)close(w * 64 + __builtin_ctzll(bits));  // EINTR too leaves it closed on Linux
        rz_clofork_bits[w] = 0;
    }
    rz_clofork_top = 0;
    pthread_mutex_unlock(&rz_clofork_mutex);
}

// The handlers are registered at the first step, before any descriptor is marked.
void rz_clofork_register() {
    (void)pthread_atfork(rz_clofork_prepare, rz_clofork_parent, rz_clofork_child);
}

}  // namespace

void rz_clofork_begin(void) {
    (void)pthread_once(&rz_clofork_once, rz_clofork_register);
    pthread_mutex_lock(&rz_clofork_mutex);
}

void rz_clofork_end(void) { pthread_mutex_unlock(&rz_clofork_mutex); }

int rz_clofork_mark(int fd, int on) {
    if (fd < 0 || fd >= RZ_CLOFORK_MAX) return -1;
    const uint64_t bit = uint64_t{1} << (fd % 64);
    if (on != 0) {
        rz_clofork_bits[fd / 64] |= bit;
        if (fd >= rz_clofork_top) rz_clofork_top = fd + 1;
    } else {
        rz_clofork_bits[fd / 64] &= ~bit;
    }
    return 0;
}

// ---- Clocks, time, threads, processes, memory --------------------------------------------

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Condition variables run on the monotonic clock where pthread_condattr_setclock() is offered
// (Linux); the portable build keeps to the default clock, which is all macOS has.
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define RZ_COND_MONOTONIC 1
#else
#define RZ_COND_MONOTONIC 0
#endif

int64_t rz_clock_mono_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int rz_cond_init(pthread_cond_t *cond) {
#if RZ_COND_MONOTONIC
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
#else
    return pthread_cond_init(cond, nullptr);
#endif
}

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    clock_gettime(RZ_COND_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME, until);
    if (ms <= 0) return;
    until->tv_sec += ms / 1000;
    until->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

void rz_heap_trim(void) {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void *rz_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void rz_aligned_free(void *block) { std::free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------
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
// The server's stop requests keep their state in file-local variables, set up by
// rz_prog_stop_setup() before any thread exists and read afterwards; the socket table is read
// by one thread at a time into a static buffer. /proc is Linux's: on macOS and the BSDs the
// table cannot be opened, and the programs say so.

static_assert(PATH_MAX <= RZ_PROG_PATH_MAX, "realpath() writes up to PATH_MAX bytes");

const char *rz_prog_help_umask(void) {
    return "  --umask MODE   file creation mask in octal (default 027: log files readable\n"
           "                 by owner and group only)\n";
}

const char *rz_prog_help_stop(void) {
    return "SIGINT (Ctrl-C), SIGTERM, SIGQUIT, SIGUSR1 or SIGUSR2 stops the server after\n"
           "every record received has been written; so does 'dazozeva-ctl stop'. SIGHUP\n"
           "makes it close its log files and open them again by name (for logrotate); it\n"
           "goes on serving.\n";
}

int rz_prog_mkdir(const char *path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }

int rz_prog_rmdir(const char *path) { return rmdir(path); }

char *rz_prog_mkdtemp(char *tmpl) { return mkdtemp(tmpl); }

int rz_prog_umask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask))); }

int rz_prog_setenv(const char *name, const char *value) { return setenv(name, value, 1); }

char *rz_prog_realpath(const char *path, char *out) { return realpath(path, out); }

int rz_prog_dir_writable(const char *dir) {
    char path[RZ_PROG_PATH_MAX];
    const int n =
        snprintf(path, sizeof path, "%s/.dazozeva-probe-%ld", dir, static_cast<long>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    close(fd);
    unlink(path);
    return 0;
}

void *rz_prog_mem_open(struct rz_prog_mem *m, char **text, size_t *len) {
    m->text = text;
    m->len = len;
    *text = nullptr;
    *len = 0;
    m->stream = open_memstream(text, len);
    return m->stream;
}

int rz_prog_mem_close(struct rz_prog_mem *m) { return fclose(static_cast<FILE *>(m->stream)); }

int rz_prog_port_free(int port) {
    const int s = rz_sock_dgram();
    if (s < 0) return errno;
    rz_sock_addr a;
    (void)rz_sock_addr_ipv4(&a, "127.0.0.1", port);
    const int err = rz_sock_bind(s, &a) == 0 ? 0 : errno;
    rz_sock_close(s);
    return err;
}

const char *rz_prog_port_table_name(void) { return "/proc/net/udp"; }

// Reads one line of /proc/net/udp: 1 when it shows a socket bound to 127.0.0.1:number, with
// *port filled from it, 0 for any other line (*port then cleared).
static int rz_prog_udp_line(const char *line, int number, struct rz_prog_port *port) {
    struct in_addr lo;
    char want[32];
    char local[64];
    unsigned long tx = 0;
    unsigned long rx = 0;
    unsigned long inode = 0;
    unsigned long drops = 0;
    memset(port, 0, sizeof *port);
    if (inet_pton(AF_INET, "127.0.0.1", &lo) != 1) return 0;
    // The kernel prints the address as the integer it holds in network order, in hex, so a
    // little-endian host shows 127.0.0.1 as 0100007F; the port is printed in host order.
    snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(lo.s_addr),
             static_cast<unsigned>(number));
    // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref ptr drops
    // NOLINTNEXTLINE(cert-err34-c): numbers the kernel writes
    if (sscanf(line, "%*s %63s %*s %*s %lx:%lx %*s %*s %*s %*s %lu %*s %*s %lu", local, &tx, &rx,
               &inode, &drops) != 5 ||
        strcmp(local, want) != 0)
        return 0;
    port->bound = 1;
    port->counted = 1;
    port->inode = inode;
    port->rx_queue = rx;
    port->drops = drops;
    return 1;
}

int rz_prog_port_table_open(void) { return open("/proc/net/udp", O_RDONLY | O_CLOEXEC); }

int rz_prog_port_table_scan(int table, int number,
                            int (*fn)(const struct rz_prog_port *port, void *arg), void *arg) {
    if (table < 0) return -1;
    static char buf[65536];  // one scan at a time, as the contract says
    char line[512];
    size_t n = 0;
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(table, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        at += got;
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (n + 1 < sizeof line) line[n++] = buf[i];
                continue;
            }
            line[n] = '\0';
            n = 0;
            struct rz_prog_port port;
            if (!rz_prog_udp_line(line, number, &port)) continue;
            const int r = fn(&port, arg);
            if (r != 0) return r;
        }
    }
    return 0;
}

// rz_prog_port_info(): the first socket on the endpoint.
static int rz_prog_take_first(const struct rz_prog_port *port, void *arg) {
    *static_cast<struct rz_prog_port *>(arg) = *port;
    return 1;
}

int rz_prog_port_info(int number, struct rz_prog_port *port) {
    memset(port, 0, sizeof *port);
    const int table = rz_prog_port_table_open();
    if (table < 0) return -1;
    const int r = rz_prog_port_table_scan(table, number, rz_prog_take_first, port);
    const int saved = errno;
    close(table);
    errno = saved;
    return r < 0 ? -1 : 0;
}

// Whether one of the descriptors listed in the directory fds (a /proc/PID/fd) is the socket
// with the given inode.
static int rz_prog_fds_hold(const char *fds, unsigned long inode) {
    char want[64];
    char link[64];
    int found = 0;
    DIR *d = opendir(fds);
    if (d == nullptr) return 0;
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    for (struct dirent *e; !found && (e = readdir(d)) != nullptr;) {
        char path[600];
        const int n = snprintf(path, sizeof path, "%s/%s", fds, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        const ssize_t len = readlink(path, link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        found = strcmp(link, want) == 0;
    }
    closedir(d);
    return found;
}

int rz_prog_proc_maps_file(unsigned long pid, const char *prefix) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/maps", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    const size_t n = strlen(prefix);
    char line[4096 + 256];  // a path of PATH_MAX and the fields before it
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        const char *slash = strrchr(line, '/');
        found = slash != nullptr && strncmp(slash + 1, prefix, n) == 0;
    }
    fclose(f);
    return found;
}

int rz_prog_port_is_own(const struct rz_prog_port *port) {
    return rz_prog_fds_hold("/proc/self/fd", port->inode);
}

int rz_prog_port_drop_own(const struct rz_prog_port *port) {
    if (port->inode == 0) return 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    char want[64];
    char link[64];
    snprintf(want, sizeof want, "socket:[%lu]", port->inode);
    int closed = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd > INT_MAX || fd == dirfd(d)) continue;
        char path[64];
        const int n = snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        const ssize_t len = readlink(path, link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        if (strcmp(link, want) != 0) continue;
        // Closing a descriptor the listing has passed leaves the rest of it as it was; Linux
        // releases the descriptor even when close() reports an error.
        (void)close(static_cast<int>(fd));
        closed++;
    }
    closedir(d);
    return closed;
}

int rz_prog_port_holder(const struct rz_prog_port *port, unsigned long *pid, char *name,
                        size_t cap) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int found = -1;
    for (struct dirent *p; found != 0 && (p = readdir(proc)) != nullptr;) {
        if (!isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        char dir[300];
        int n = snprintf(dir, sizeof dir, "/proc/%s/fd", p->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof dir) continue;
        if (!rz_prog_fds_hold(dir, port->inode)) continue;
        found = 0;
        *pid = strtoul(p->d_name, nullptr, 10);
        snprintf(name, cap, "?");
        n = snprintf(dir, sizeof dir, "/proc/%s/comm", p->d_name);
        FILE *f = n > 0 && static_cast<size_t>(n) < sizeof dir ? fopen(dir, "r") : nullptr;
        if (f != nullptr) {
            if (fgets(name, static_cast<int>(cap), f) != nullptr) name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
    }
    closedir(proc);
    return found;
}

void rz_prog_raise_nofile(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        FILE *f = fopen("/proc/sys/fs/nr_open", "r");
        unsigned long nr_open = 0;
        if (f != nullptr) {
            // NOLINTNEXTLINE(cert-err34-c): a number the kernel writes
            if (fscanf(f, "%lu", &nr_open) != 1) nr_open = 0;
            fclose(f);
        }
        if (nr_open > 0 && static_cast<rlim_t>(nr_open) > rl.rlim_cur)
            want = static_cast<rlim_t>(nr_open);
    }
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && want != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The signals the main thread takes; SIGHUP among them asks for a reopen, not a stop.
static const int rz_prog_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
static sigset_t rz_prog_stop_set;  // written by rz_prog_stop_setup() before any thread exists

#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
// Linux: sigtimedwait(), and the server thread's wake-up is a real-time signal, as every
// classic signal that ends a process stops the server instead.
#define RZ_PROG_STOP_SIGTIMEDWAIT 1
static pthread_t rz_prog_stop_thread;  // the main thread; set before the server thread starts
static int rz_prog_wake_signal(void) { return SIGRTMIN + 1; }
#else
// A handler writes the signal's number into a pipe that the main thread polls, and the server
// thread writes the byte 0 into it (macOS has neither sigtimedwait nor real-time signals).
#define RZ_PROG_STOP_SIGTIMEDWAIT 0
static int rz_prog_stop_pipe[2] = {-1, -1};  // made before any thread exists, never closed

static void rz_prog_stop_on_signal(int sig) {
    const int saved = errno;
    const auto b = static_cast<unsigned char>(sig);
    (void)!write(rz_prog_stop_pipe[1], &b, 1);
    errno = saved;
}
#endif

int rz_prog_stop_setup(void) {
    sigemptyset(&rz_prog_stop_set);
    for (const int sig : rz_prog_stop_signals) sigaddset(&rz_prog_stop_set, sig);
#if RZ_PROG_STOP_SIGTIMEDWAIT
    rz_prog_stop_thread = pthread_self();
    sigset_t all = rz_prog_stop_set;
    sigaddset(&all, rz_prog_wake_signal());
    return pthread_sigmask(SIG_BLOCK, &all, nullptr) == 0 ? 0 : -1;
#else
    if (pipe(rz_prog_stop_pipe) != 0) return -1;
    for (const int fd : rz_prog_stop_pipe) {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = rz_prog_stop_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int sig : rz_prog_stop_signals)
        if (sigaction(sig, &sa, nullptr) != 0) return -1;
    return pthread_sigmask(SIG_BLOCK, &rz_prog_stop_set, nullptr) == 0 ? 0 : -1;
#endif
}

void rz_prog_stop_main(void) {
#if !RZ_PROG_STOP_SIGTIMEDWAIT
    // Only this thread takes the signals: the server's threads inherited the blocked mask.
    (void)pthread_sigmask(SIG_UNBLOCK, &rz_prog_stop_set, nullptr);
#endif
}

void rz_prog_stop_wake(void) {
#if RZ_PROG_STOP_SIGTIMEDWAIT
    pthread_kill(rz_prog_stop_thread, rz_prog_wake_signal());
#else
    unsigned char b = 0;
    (void)!write(rz_prog_stop_pipe[1], &b, 1);
#endif
}

int rz_prog_stop_wait(int ms) {
#if RZ_PROG_STOP_SIGTIMEDWAIT
    sigset_t all = rz_prog_stop_set;
    sigaddset(&all, rz_prog_wake_signal());
    struct timespec wait = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    const int sig = sigtimedwait(&all, nullptr, &wait);
    if (sig < 0) return RZ_PROG_STOP_TIMEOUT;
    if (sig == SIGHUP) return RZ_PROG_STOP_REOPEN;
    return sig == rz_prog_wake_signal() ? RZ_PROG_STOP_WOKEN : RZ_PROG_STOP_ASKED;
#else
    struct pollfd p = {rz_prog_stop_pipe[0], POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return RZ_PROG_STOP_TIMEOUT;
    unsigned char b = 0;
    if (read(rz_prog_stop_pipe[0], &b, 1) != 1) return RZ_PROG_STOP_TIMEOUT;
    if (b == SIGHUP) return RZ_PROG_STOP_REOPEN;
    return b == 0 ? RZ_PROG_STOP_WOKEN : RZ_PROG_STOP_ASKED;
#endif
}
