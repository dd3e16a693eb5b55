// SPDX-License-Identifier: MIT
// The system layer on Windows (built with mingw-w64; the suite runs under Wine). See
// ravozazo.h for what each function promises and where Windows differs.
#include <winsock2.h>
// winsock2.h comes first: windows.h would bring in the old winsock.h, which clashes with it.
#include <windows.h>
// and these after both: they build on them.
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <pthread.h>
#include <sched.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
}

// ---- Files ------------------------------------------------------------------------------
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

int rz_file_reserved(int /*fd*/, int /*reserve*/) { return 0; }

int rz_file_next_reserved(int /*reserve*/) { return 0; }

void rz_file_raise_streams(void) {
    for (const int want : {8192, 2048})
        if (_getmaxstdio() >= want || _setmaxstdio(want) == want) return;
}

int rz_file_open_max(void) { return _getmaxstdio(); }

void rz_file_block_write_signals(void) {}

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

// ---- Directory watch ------------------------------------------------------------------
// None: a log file held open here can be neither moved nor removed, so there is nothing for a
// watch to tell.

int rz_dir_watch_open(const char * /*dir*/) {
    errno = ENOSYS;
    return -1;
}

int rz_dir_watch_read(int /*w*/, void (* /*fn*/)(const char *name, void *arg), void * /*arg*/) {
    return RZ_DIR_WATCH_GONE;
}

void rz_dir_watch_close(int /*w*/) {}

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

void rz_thread_yield(void) { (void)sched_yield(); }

void rz_proc_atfork(void (* /*prepare*/)(void), void (* /*parent*/)(void),
                    void (* /*child*/)(void)) {}

void rz_clofork_begin(void) {}

void rz_clofork_end(void) {}

int rz_clofork_mark(int /*fd*/, int /*on*/) { return 0; }

// ---- Clocks, time, threads, processes, memory --------------------------------------------

// The performance counter's ticks per second: fixed at boot, so read once.
static int64_t rz_counter_hz() {
    static const int64_t hz = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart)
                                                               : int64_t{0};
    }();
    return hz;
}

int64_t rz_clock_mono_ms(void) {
    const int64_t hz = rz_counter_hz();
    LARGE_INTEGER c;
    // Never fails on the systems that run this build (XP and later); the tick count stands in.
    if (hz == 0 || !QueryPerformanceCounter(&c)) return static_cast<int64_t>(GetTickCount64());
    const int64_t ticks = c.QuadPart;
    // Split, so that ticks * 1000 cannot overflow after a long uptime.
    return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}

// Windows' condition variables (through winpthreads) time out on the wall clock only.
int rz_cond_init(pthread_cond_t *cond) { return pthread_cond_init(cond, nullptr); }

void rz_cond_deadline_ms(struct timespec *until, int ms) {
    clock_gettime(CLOCK_REALTIME, until);
    if (ms <= 0) return;
    until->tv_sec += ms / 1000;
    until->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until->tv_nsec >= 1000000000L) {
        until->tv_sec++;
        until->tv_nsec -= 1000000000L;
    }
}

// The C runtime keeps its free blocks.
void rz_heap_trim(void) {}

void *rz_aligned_alloc(size_t align, size_t size) { return _aligned_malloc(size, align); }

void rz_aligned_free(void *block) { _aligned_free(block); }

// ---- Datagram sockets ---------------------------------------------------------------------
static_assert(sizeof(rz_sock_addr) == sizeof(struct sockaddr_in),
              "rz_sock_addr holds a struct sockaddr_in exactly");

namespace {

SOCKET rz_sock_handle(int s) { return static_cast<SOCKET>(s); }

const struct sockaddr *rz_sock_name(const rz_sock_addr *a) {
    return reinterpret_cast<const struct sockaddr *>(a->raw);
}

}  // namespace

void rz_sock_start(void) {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
}

int rz_sock_addr_ipv4(rz_sock_addr *a, const char *ip, int port) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<u_short>(port));
    const int ok = inet_pton(AF_INET, ip, &in.sin_addr);
    std::memcpy(a->raw, &in, sizeof in);
    return ok == 1 ? 0 : -1;
}

int rz_sock_dgram(void) {
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void rz_sock_close(int s) { (void)closesocket(rz_sock_handle(s)); }

int rz_sock_bind(int s, const rz_sock_addr *a) {
    return bind(rz_sock_handle(s), rz_sock_name(a), sizeof(struct sockaddr_in)) == 0 ? 0 : -1;
}

void rz_sock_rcvbuf_at_least(int s, int bytes) {
    int have = 0;
    int have_len = sizeof have;
    if (getsockopt(rz_sock_handle(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&have),
                   &have_len) == 0 &&
        have / 2 >= bytes)
        return;
    (void)setsockopt(rz_sock_handle(s), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

void rz_sock_perror(const char *what) {
    const int code = WSAGetLastError();
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    if (n == 0) {
        const int w = snprintf(text, sizeof text, "socket error %d", code);
        n = w < 0 ? 0 : static_cast<DWORD>(w);
    }
    text[n < sizeof text ? n : sizeof text - 1] = '\0';
    fprintf(stderr, "%s: %s\n", what, text);
}

int rz_sock_sender(const rz_sock_addr *to) {
    (void)to;
    const int s = rz_sock_dgram();
    if (s < 0) return -1;
    rz_sock_addr local;
    (void)rz_sock_addr_ipv4(&local, "127.0.0.1", 0);
    if (rz_sock_bind(s, &local) != 0) {
        rz_sock_close(s);
        return -1;
    }
    return s;
}

int rz_sock_identity(int s, rz_sock_id *id) {
    int type = 0;
    int len = sizeof type;
    if (getsockopt(rz_sock_handle(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) !=
            0 ||
        type != SOCK_DGRAM)
        return -1;
    struct sockaddr_in name;
    std::memset(&name, 0, sizeof name);
    int name_len = sizeof name;
    if (getsockname(rz_sock_handle(s), reinterpret_cast<struct sockaddr *>(&name), &name_len) !=
            0 ||
        name.sin_family != AF_INET)
        return -1;
    id->a = static_cast<uint64_t>(SOCK_DGRAM);
    id->b = static_cast<uint64_t>(ntohl(name.sin_addr.s_addr)) << 16 | ntohs(name.sin_port);
    return 0;
}

int rz_sock_send(int s, const void *buf, size_t n, const rz_sock_addr *to) {
    const int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (sendto(rz_sock_handle(s), static_cast<const char *>(buf), len, 0, rz_sock_name(to),
               sizeof(struct sockaddr_in)) != SOCKET_ERROR)
        return 0;
    return WSAGetLastError() == WSAENOTSOCK ? -1 : 0;
}

unsigned rz_sock_batch_max(void) { return 1; }

int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n) {
    if (n == 0) return 0;
    // Windows reports a cut datagram with WSAEMSGSIZE and keeps only cap bytes.
    const int cap =
        slots[0].cap > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(slots[0].cap);
    const int got = recv(rz_sock_handle(s), static_cast<char *>(slots[0].buf), cap, 0);
    if (got >= 0) {
        slots[0].len = static_cast<size_t>(got);
        return 1;
    }
    if (WSAGetLastError() == WSAEMSGSIZE) {
        slots[0].len = static_cast<size_t>(cap);
        return 1;
    }
    errno = EIO;
    return -1;
}
