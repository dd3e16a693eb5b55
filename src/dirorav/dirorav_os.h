// SPDX-License-Identifier: MIT
// The file system calls of the settings-tree store, for dirorav.cpp only: reading log.cfg,
// the lock beside it, and the atomic save (a new file, synced, then moved over the old one).
// What POSIX and Windows do differently for these sits here and nowhere else.
//
// On Windows log.cfg is read and written in binary mode, so that what is saved is the text the
// tree serialised, byte for byte (the parser takes CR LF line ends as well); there are no
// symbolic links to follow; the lock is LockFileEx on the lock file; and the new file replaces
// the old one with MoveFileEx, which Windows does in one step like rename() on POSIX.
#ifndef DAZOZEVA_DIRORAV_OS_H
#define DAZOZEVA_DIRORAV_OS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#include <sys/syscall.h>
#endif
#endif

#if defined(_WIN32)
#define ARBO_OS_LINKS 0  // no symbolic links are followed by the store
#else
#define ARBO_OS_LINKS 1
#endif

// Opens path for reading without blocking (a FIFO is never waited on) and without handing the
// descriptor to a child process. -1 with errno set on failure. On Windows a file that another
// process's save is putting in place (MoveFileEx) refuses every opening for a moment, as access
// denied: the opening is tried again for a little while, unless the path is a directory.
inline int arbo_os_open_read(const char *path) {
#if defined(_WIN32)
    for (int attempt = 0;; ++attempt) {
        const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        if (fd >= 0 || errno != EACCES || attempt >= 20) return fd;
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EACCES;
            return -1;
        }
        Sleep(1);
    }
#else
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
}

// Opens (creating it) the lock file at path: never through a link, never blocking. -1 on
// failure.
inline int arbo_os_open_lock(const char *path) {
#if defined(_WIN32)
    return _open(path, _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
#endif
}

// Takes the exclusive lock on the open lock file fd, waiting for it. The lock belongs to this
// opening of the file: every caller opens its own, so threads of one process exclude each other
// as processes do. 0, or -1 when it cannot be had.
inline int arbo_os_lock(int fd) {
#if defined(_WIN32)
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at = {};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ? 0 : -1;
#else
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
#endif
}

// Gives the lock of arbo_os_lock() back and closes fd.
inline void arbo_os_unlock(int fd) {
#if defined(_WIN32)
    // Closing would release it too, but Windows does so only some time after the close.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at = {};
    if (h != INVALID_HANDLE_VALUE) (void)UnlockFileEx(h, 0, 1, 0, &at);
    (void)_close(fd);
#else
    // The lock belongs to the open file, which a child forked meanwhile shares through its copy
    // of fd: a close alone would leave the lock with the child for its whole life. Unlocking
    // first gives it back for every copy.
    (void)flock(fd, LOCK_UN);
    (void)close(fd);
#endif
}

// What tells one state of a file from another: which file it is, its size and its last
// modification. POSIX gives the device, the inode and the time to the nanosecond; Windows
// gives the volume, the file index and the last write time in 100 ns steps, asked of the file
// itself since its stat() has whole seconds and no inode.
struct arbo_os_stamp {
    bool exists;  // false: no file at the path
    unsigned long long dev;
    unsigned long long ino;
    long long size;
    long long mtime_sec;
    long mtime_nsec;
};

inline bool arbo_os_same(const arbo_os_stamp &a, const arbo_os_stamp &b) {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec);
}

#if defined(_WIN32)
inline int arbo_os_stamp_handle(HANDLE h, arbo_os_stamp *s) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return -1;
    const unsigned long long t =
        (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    s->exists = true;
    s->dev = info.dwVolumeSerialNumber;
    s->ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
    s->mtime_sec = static_cast<long long>(t / 10000000ULL);
    s->mtime_nsec = static_cast<long>(t % 10000000ULL) * 100L;
    return 0;
}
#else
inline void arbo_os_stamp_of(const struct stat &st, arbo_os_stamp *s) {
    s->exists = true;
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
#endif

// The stamp of the open file fd. 0, or -1.
inline int arbo_os_stamp_fd(int fd, arbo_os_stamp *s) {
#if defined(_WIN32)
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return h == INVALID_HANDLE_VALUE ? -1 : arbo_os_stamp_handle(h, s);
#else
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    arbo_os_stamp_of(st, s);
    return 0;
#endif
}

// The stamp of the file at path, links followed; exists false when there is none. 0, or -1
// when it cannot be asked.
inline int arbo_os_stamp_path(const char *path, arbo_os_stamp *s) {
    *s = arbo_os_stamp{};
#if defined(_WIN32)
    // Attributes only, sharing everything: a saver may still move its new file over this one.
    const HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    const int rc = arbo_os_stamp_handle(h, s);
    CloseHandle(h);
    return rc;
#else
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    arbo_os_stamp_of(st, s);
    return 0;
#endif
}

// Suspends the calling thread for about ms milliseconds.
inline void arbo_os_pause_ms(int ms) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(ms));
#else
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
#endif
}

// Creates path, which must not exist yet, for writing. -1 with errno set (EEXIST when it is
// there already).
inline int arbo_os_create(const char *path) {
#if defined(_WIN32)
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
#else
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

inline ptrdiff_t arbo_os_read(int fd, void *buf, size_t n) {
#if defined(_WIN32)
    return _read(fd, buf, n > INT_MAX ? INT_MAX : static_cast<unsigned>(n));
#else
    return read(fd, buf, n);
#endif
}

inline ptrdiff_t arbo_os_write(int fd, const void *buf, size_t n) {
#if defined(_WIN32)
    return _write(fd, buf, n > INT_MAX ? INT_MAX : static_cast<unsigned>(n));
#else
    return write(fd, buf, n);
#endif
}

inline int arbo_os_close(int fd) {
#if defined(_WIN32)
    return _close(fd);
#else
    return close(fd);
#endif
}

// Writes fd's data through to the disk. 0, or -1.
inline int arbo_os_sync(int fd) {
#if defined(_WIN32)
    return _commit(fd);
#else
    return fsync(fd);
#endif
}

// Gives the file fd the permission bits mode; Windows has none to give.
inline void arbo_os_chmod(int fd, unsigned mode) {
#if defined(_WIN32)
    (void)fd;
    (void)mode;
#else
    (void)fchmod(fd, static_cast<mode_t>(mode));
#endif
}

// Puts the file from in place of to in one step, replacing it. 0, or -1. On Windows a reader
// that holds log.cfg open at that moment makes the move fail; it is tried again a few times
// over some milliseconds before the save fails.
inline int arbo_os_replace(const char *from, const char *to) {
#if defined(_WIN32)
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        if (GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_SHARING_VIOLATION)
            return -1;
        Sleep(2);
    }
    return -1;
#else
    return rename(from, to);
#endif
}

inline int arbo_os_remove(const char *path) {
#if defined(_WIN32)
    return _unlink(path);
#else
    return unlink(path);
#endif
}

// The number of the calling process, and of its thread where the system has one cheaply (0
// otherwise): they make a temporary file's name readable in a listing.
inline long arbo_os_pid() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

inline long arbo_os_tid() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentThreadId());
#elif defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
    return syscall(SYS_gettid);
#else
    return 0;
#endif
}

#endif
