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
// The headers of this section stand here rather than at the top, so that each section of the
// file keeps what it needs together.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

void rz_file_block_sigpipe(void) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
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

// ---- Clocks, time, threads, processes, memory --------------------------------------------

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
