// SPDX-License-Identifier: MIT
// The system layer on every POSIX system: what Linux, macOS and the BSDs offer alike. The build
// adds one file to it for the calls they do not share: ravozazo_linux.cpp (recvmmsg(), socket
// cookies, inotify) on Linux, ravozazo_portable.cpp (their fallbacks) in the portable build.
// What the programs alone need is in the ravozazo_prog_*.cpp files. See ravozazo.h for what
// each function promises.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_posix_impl.h"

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

FILE *rz_file_stream(int fd) {
    FILE *f = fdopen(fd, "a");
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

int rz_file_regular_fd(int fd, int64_t *size) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return 1;
}

int rz_file_regular_path(const char *path, unsigned *mode) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return 0;
    if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return 1;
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

void rz_thread_yield(void) { (void)sched_yield(); }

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

int64_t rz_clock_mono_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void rz_heap_trim(void) {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void *rz_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void rz_aligned_free(void *block) { std::free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------
static_assert(sizeof(rz_sock_addr) == sizeof(struct sockaddr_in),
              "rz_sock_addr holds a struct sockaddr_in exactly");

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

void rz_sock_close(int s) { (void)close(s); }

int rz_sock_bind(int s, const rz_sock_addr *a) {
    return bind(s, rz_posix_sock_name(a), sizeof(struct sockaddr_in)) == 0 ? 0 : -1;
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
    if (s >= 0) (void)connect(s, rz_posix_sock_name(to), sizeof(struct sockaddr_in));
    return s;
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
        (void)connect(s, rz_posix_sock_name(to), sizeof(struct sockaddr_in));
        if (sendto(s, buf, n, flags, rz_posix_sock_name(to), sizeof(struct sockaddr_in)) >= 0)
            return 0;
    }
    return errno == EBADF || errno == ENOTSOCK ? -1 : 0;
}
