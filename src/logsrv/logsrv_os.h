// SPDX-License-Identifier: MIT
// The file system and thread calls of the log file writer, for logsrv's own sources only: how
// a log file is opened, written, read back and cut, how it moves to its backup, local time,
// the text of a system error, and the writer's signal mask. What POSIX and Windows do
// differently for these sits here.
//
// On Windows a log file is opened in text mode, as the design names it: each line end is
// written as CR LF, and a write reports the characters it was given, so a node's size follows
// those and falls behind the size on disk by the CRs added since the opening. There is no
// open-files limit to keep a reserve below, no symbolic link, FIFO or SIGPIPE; and the torn
// tail is not repaired there (a text-mode file is not read back byte for byte).
#ifndef DAZOZEVA_LOGSRV_OS_H
#define DAZOZEVA_LOGSRV_OS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define LOGSRV_OS_REPAIR 0  // the torn tail of a text-mode file is left as it is
#else
#define LOGSRV_OS_REPAIR 1
#endif

// Opens path for appending, creating it: never blocking, never through a symbolic link in the
// last component, not inherited by child processes, with readable also for reading. Returns
// the descriptor or -1. The caller checks that it is a regular file.
// On Windows nobody else may write the file while it is open (readers may): file names there
// ignore case, so modules whose names differ only in case name one file, and the second to
// open it fails instead of interleaving its own numbering into the first one's file and
// holding it open across the first one's rotation.
inline int logsrv_os_open(const char *path, bool readable) {
#if defined(_WIN32)
    const int mode = (readable ? _O_RDWR : _O_WRONLY) | _O_APPEND | _O_CREAT | _O_TEXT |
                     _O_NOINHERIT;
    int fd = -1;
    const errno_t rc = _sopen_s(&fd, path, mode, _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (rc == 0) return fd;
    errno = rc;
    return -1;
#else
    constexpr int flags_common =
        O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    return open(path, (readable ? O_RDWR : O_WRONLY) | flags_common, 0666);
#endif
}

// Whether fd lies in the last reserve descriptors below the open-files limit, which the host
// keeps for itself. Windows has no such limit on descriptors.
inline bool logsrv_os_reserved(int fd, int reserve) {
#if defined(_WIN32)
    (void)fd;
    (void)reserve;
    return false;
#else
    struct rlimit rl;
    return getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserve) >= rl.rlim_cur;
#endif
}

// Whether the descriptor that the next opening would get lies in the last reserve ones below
// the open-files limit, asked before anything is made, so that a refused opening leaves no
// file behind: a duplicate of a standard descriptor takes the lowest free number, as an
// opening would, and is closed at once. With no descriptor free at all it is true. With the
// three standard descriptors closed the lowest free one is one of them, below any reserve but
// that of a tiny limit, which logsrv_os_reserved() then catches after the opening. Windows has
// no such limit.
inline bool logsrv_os_next_reserved(int reserve) {
#if defined(_WIN32)
    (void)reserve;
    return false;
#else
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    for (int standard = 0; standard <= 2; standard++) {
        const int probe = fcntl(standard, F_DUPFD_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
            return static_cast<rlim_t>(probe) + static_cast<rlim_t>(reserve) >= rl.rlim_cur;
        }
        if (errno == EMFILE) return true;
    }
    return false;
#endif
}

// Clears the non-blocking flag that the opening used, so that nothing else sees it.
inline void logsrv_os_blocking(int fd) {
#if defined(_WIN32)
    (void)fd;
#else
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
}

inline int logsrv_os_close(int fd) {
#if defined(_WIN32)
    return _close(fd);
#else
    return close(fd);
#endif
}

// Writes up to n bytes; returns what the system reports written (characters given, in text
// mode), or -1 with errno set.
inline ptrdiff_t logsrv_os_write(int fd, const void *buf, size_t n) {
#if defined(_WIN32)
    return _write(fd, buf, n > INT_MAX ? INT_MAX : static_cast<unsigned>(n));
#else
    return write(fd, buf, n);
#endif
}

// Reads up to n bytes at offset at, leaving the file position alone where the system can.
inline ptrdiff_t logsrv_os_pread(int fd, void *buf, size_t n, off_t at) {
#if defined(_WIN32)
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, buf, n > INT_MAX ? INT_MAX : static_cast<unsigned>(n));
#else
    return pread(fd, buf, n, at);
#endif
}

// Cuts the file to size bytes. 0, or -1.
inline int logsrv_os_truncate(int fd, off_t size) {
#if defined(_WIN32)
    return _chsize_s(fd, size) == 0 ? 0 : -1;
#else
    return ftruncate(fd, size);
#endif
}

// The bytes that the first n characters of p took on disk when written to a log file: n, and
// on Windows one more for each line end, which text mode writes as CR LF. A cut entry is taken
// off by this many bytes.
inline size_t logsrv_os_disk_bytes(const char *p, size_t n) {
#if defined(_WIN32)
    size_t bytes = n;
    for (size_t i = 0; i < n; i++) bytes += p[i] == '\n' ? 1 : 0;
    return bytes;
#else
    (void)p;
    return n;
#endif
}

// Whether what lies at path may be replaced by a rotation: nothing, or a regular file (not a
// link, a directory, a FIFO).
inline bool logsrv_os_replaceable(const char *path) {
    struct stat st;
#if defined(_WIN32)
    if (stat(path, &st) != 0) return errno == ENOENT;
#else
    if (lstat(path, &st) != 0) return errno == ENOENT;
#endif
    return S_ISREG(st.st_mode);
}

// Moves the file from to to in one step, replacing a file there. 0, or -1.
inline int logsrv_os_move(const char *from, const char *to) {
#if defined(_WIN32)
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
#else
    return rename(from, to);
#endif
}

// The local time of when into *tm. false when it cannot be had.
inline bool logsrv_os_localtime(const time_t *when, struct tm *tm) {
#if defined(_WIN32)
    return localtime_s(tm, when) == 0;
#else
    return localtime_r(when, tm) != nullptr;
#endif
}

// What strerror_r() gave: the XSI one returns 0 with the text in buf, the GNU one returns the
// text, in buf or not; the C library and its feature macros decide which one is declared.
// Null when there is no text.
inline const char *logsrv_os_strerror_text(int rc, const char *buf) {
    return rc == 0 ? buf : nullptr;
}
inline const char *logsrv_os_strerror_text(const char *text, const char * /*buf*/) { return text; }

// The text of the system error err (an errno value) in buf of cap bytes, zero-terminated and
// cut to fit, as strerror() gives it but without its shared buffer; "error N" for a number the
// system has no text for. Returns buf. Any thread.
inline const char *logsrv_os_strerror(int err, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return buf;
    buf[0] = '\0';
#if defined(_WIN32)
    if (strerror_s(buf, cap, err) != 0) buf[0] = '\0';
#else
    const char *text = logsrv_os_strerror_text(strerror_r(err, buf, cap), buf);
    if (text == nullptr)
        buf[0] = '\0';
    else if (text != buf)
        snprintf(buf, cap, "%s", text);
#endif
    if (buf[0] == '\0') snprintf(buf, cap, "error %d", err);
    return buf;
}

// Keeps SIGPIPE off the calling thread: a write to a pipe whose reader went away then fails
// with EPIPE instead of ending the process. Windows has no such signal.
inline void logsrv_os_block_sigpipe() {
#if !defined(_WIN32)
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
#endif
}

// Lets the process hold as many open log files as it can. Each module's file is a stdio
// stream, and Windows' C library allows 512 streams by default (the host's three among them),
// so a server of more modules would have refused the rest their files for the whole run. The
// limit is raised as far as the library takes it (8192, else 2048), never lowered. POSIX
// systems have no such limit beyond the descriptors'.
inline void logsrv_os_raise_streams() {
#if defined(_WIN32)
    for (const int want : {8192, 2048})
        if (_getmaxstdio() >= want || _setmaxstdio(want) == want) return;
#endif
}

#endif
