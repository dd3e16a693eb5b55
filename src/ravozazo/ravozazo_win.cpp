// SPDX-License-Identifier: MIT
// The system layer on Windows (built with mingw-w64; the suite runs under Wine). See
// ravozazo.h for what each function promises and where Windows differs.
#include <windows.h>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
}

// ---- Files ------------------------------------------------------------------------------
// The headers of this section stand here rather than at the top, so that each section of the
// file keeps what it needs together.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Openings of a file that a save is moving into place, 1 ms apart.
constexpr int RZ_FILE_OPEN_TRIES = 20;
// How long a move over a file that a reader holds open is tried again.
constexpr ULONGLONG RZ_FILE_REPLACE_MS = 1000;

unsigned rz_file_count(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<unsigned>(n); }

HANDLE rz_file_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The stamp that the open file h gives of itself. 0, or -1.
int rz_file_stamp_handle(HANDLE h, rz_file_stamp *s) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return -1;
    // 100 ns steps since 1601; only equality is compared, so the epoch does not matter.
    const unsigned long long t =
        (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    s->exists = 1;
    s->dev = info.dwVolumeSerialNumber;
    s->ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
    s->mtime_sec = static_cast<long long>(t / 10000000ULL);
    s->mtime_nsec = static_cast<long>(t % 10000000ULL) * 100L;
    return 0;
}

}  // namespace

int rz_file_open_log(const char *path, int readable) {
    const int mode =
        (readable != 0 ? _O_RDWR : _O_WRONLY) | _O_APPEND | _O_CREAT | _O_TEXT | _O_NOINHERIT;
    int fd = -1;
    const errno_t rc = _sopen_s(&fd, path, mode, _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (rc == 0) return fd;
    errno = rc;
    return -1;
}

void rz_file_set_blocking(int /*fd*/) {}

int rz_file_reserved(int /*fd*/, int /*reserve*/) { return 0; }

int rz_file_next_reserved(int /*reserve*/) { return 0; }

void rz_file_raise_streams(void) {
    for (const int want : {8192, 2048})
        if (_getmaxstdio() >= want || _setmaxstdio(want) == want) return;
}

void rz_file_block_sigpipe(void) {}

int rz_file_log_repairable(void) { return 0; }

size_t rz_file_disk_bytes(const char *p, size_t n) {
    size_t bytes = n;
    for (size_t i = 0; i < n; i++) bytes += p[i] == '\n' ? 1 : 0;
    return bytes;
}

int rz_file_open_read(const char *path) {
    for (int attempt = 0;; ++attempt) {
        const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        if (fd >= 0 || errno != EACCES || attempt >= RZ_FILE_OPEN_TRIES) return fd;
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EACCES;
            return -1;
        }
        Sleep(1);
    }
}

int rz_file_create(const char *path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

int rz_file_open_lock(const char *path) {
    return _open(path, _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int rz_file_lock(int fd) {
    const HANDLE h = rz_file_handle(fd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at = {};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ? 0 : -1;
}

void rz_file_unlock_close(int fd) {
    const HANDLE h = rz_file_handle(fd);
    OVERLAPPED at = {};
    if (h != INVALID_HANDLE_VALUE) (void)UnlockFileEx(h, 0, 1, 0, &at);
    (void)_close(fd);
}

ptrdiff_t rz_file_read(int fd, void *buf, size_t n) { return _read(fd, buf, rz_file_count(n)); }

ptrdiff_t rz_file_write(int fd, const void *buf, size_t n) {
    return _write(fd, buf, rz_file_count(n));
}

ptrdiff_t rz_file_pread(int fd, void *buf, size_t n, int64_t at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, buf, rz_file_count(n));
}

int rz_file_truncate(int fd, int64_t size) { return _chsize_s(fd, size) == 0 ? 0 : -1; }

int rz_file_sync(int fd) { return _commit(fd); }

void rz_file_chmod(int /*fd*/, unsigned /*mode*/) {}

int rz_file_close(int fd) { return _close(fd); }

int rz_file_remove(const char *path) { return _unlink(path); }

int rz_file_replaceable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// One function for log.cfg's save and a log file's rotation: the rotation's move used to fail
// at once on a reader holding the backup open, and the file then grew on past its size. The
// wait is bounded in time, not in attempts: a process that rereads log.cfg without pause holds
// it open most of the time, and 50 attempts 2 ms apart all met its openings often enough to
// fail a save now and then.
int rz_file_replace(const char *from, const char *to) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD e = GetLastError();
        if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) return -1;
        if (GetTickCount64() - start >= RZ_FILE_REPLACE_MS) return -1;
        Sleep(1);
    }
}

int rz_file_read_link(const char * /*path*/, char * /*buf*/, size_t /*cap*/, size_t * /*len*/) {
    return 0;
}

int rz_file_stamp_fd(int fd, rz_file_stamp *s) {
    const HANDLE h = rz_file_handle(fd);
    return h == INVALID_HANDLE_VALUE ? -1 : rz_file_stamp_handle(h, s);
}

int rz_file_stamp_path(const char *path, rz_file_stamp *s) {
    *s = rz_file_stamp{};
    // Attributes only, sharing everything: a saver may still move its new file over this one.
    const HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        const int rc = rz_file_stamp_handle(h, s);
        CloseHandle(h);
        if (rc == 0) return 0;
    } else {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return 0;
    }
    // There, but not to be asked for its index: what stat() tells, which no asked stamp equals.
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    s->exists = 1;
    s->dev = static_cast<unsigned long long>(st.st_dev);
    s->ino = 0;
    s->size = static_cast<long long>(st.st_size);
    s->mtime_sec = static_cast<long long>(st.st_mtime);
    s->mtime_nsec = 0;
    return 0;
}

const char *rz_err_text(int err, char *buf, size_t cap) {
    if (buf == nullptr || cap == 0) return buf;
    buf[0] = '\0';
    if (strerror_s(buf, cap, err) != 0) buf[0] = '\0';
    if (buf[0] == '\0') snprintf(buf, cap, "error %d", err);
    return buf;
}

int rz_time_local(const time_t *when, struct tm *tm) { return localtime_s(tm, when) == 0; }

long rz_proc_pid(void) { return static_cast<long>(_getpid()); }

long rz_thread_number(void) { return static_cast<long>(GetCurrentThreadId()); }

void rz_proc_atfork(void (* /*prepare*/)(void), void (* /*parent*/)(void),
                    void (* /*child*/)(void)) {}

// ---- Clocks, time, threads, processes, memory --------------------------------------------

// ---- Datagram sockets ---------------------------------------------------------------------

// ---- What the programs need ---------------------------------------------------------------
