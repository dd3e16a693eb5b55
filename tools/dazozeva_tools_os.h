/* SPDX-License-Identifier: MIT
 *
 * The platform layer of dazozeva-server and dazozeva-ctl: every call in which POSIX and
 * Windows differ, so that the programs themselves read the same on both. On Windows:
 * - the server stops on Ctrl-C, Ctrl-Break and the console's close (SetConsoleCtrlHandler),
 *   and its main thread waits on an event instead of signals;
 * - there is no /proc: the system's UDP table tells whether the port is held and, on Windows
 *   itself, by which process; what waits and what the system dropped for it are not told;
 * - no open-files limit to raise; directories without modes; a memory stream through a
 *   temporary file.
 * Elsewhere the waits for signals are sigtimedwait() on Linux, or a self-pipe written by a
 * handler (macOS, the BSDs, and the portable POSIX build).
 */
#ifndef DAZOZEVA_TOOLS_OS_H
#define DAZOZEVA_TOOLS_OS_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1 /* the smaller windows.h; iphlpapi.h still brings wincrypt.h */
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <direct.h>
#include <io.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

/* The lines of the server's --help that differ: what stops it, and what --umask does. Windows
 * has no signals but the console's events, and no modes: the C library's mask there only makes
 * files read-only (its 0200 bit), so the option is taken and has no use. */
#if defined(_WIN32)
#define DZ_HELP_UMASK                                                                   \
    "  --umask MODE   taken for the command lines of other systems; files on Windows\n"  \
    "                 get the access rights of their folder\n"
#define DZ_HELP_STOP                                                                    \
    "Ctrl-C, Ctrl-Break or closing its console window stops the server after every\n"   \
    "record received has been written; so does 'dazozeva-ctl stop'.\n"
#else
#define DZ_HELP_UMASK                                                                   \
    "  --umask MODE   file creation mask in octal (default 027: log files readable\n"    \
    "                 by owner and group only)\n"
#define DZ_HELP_STOP                                                                    \
    "SIGINT (Ctrl-C), SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2 stops the server\n"  \
    "after every record received has been written; so does 'dazozeva-ctl stop'.\n"
#endif

/* Whether the system's tables are read from /proc. Not on Windows, also where Wine would show
 * the host's /proc to a Windows program. */
#if defined(_WIN32)
#define DZ_HAVE_PROC 0
#else
#define DZ_HAVE_PROC 1
#endif

/* Windows: whether a socket is bound to 127.0.0.1:1977, from the system's UDP table, and the
 * id of the process holding it (0 where the system names none). Returns 0
 * when the table was read, -1 when not. The name of a process by its id, into name (cap
 * bytes): 0 when found. Elsewhere these are never called: /proc tells more. */
#if defined(_WIN32)
static inline int dz_os_udp_holder(int *bound, unsigned long *pid) {
    *bound = 0;
    *pid = 0;
    for (int attempt = 0; attempt < 4; attempt++) { /* the table may grow between the calls */
        DWORD size = 0;
        if (GetExtendedUdpTable(NULL, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) !=
            ERROR_INSUFFICIENT_BUFFER)
            return -1;
        MIB_UDPTABLE_OWNER_PID *table = (MIB_UDPTABLE_OWNER_PID *)malloc(size);
        if (table == NULL) return -1;
        const DWORD rc = GetExtendedUdpTable(table, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        if (rc == NO_ERROR) {
            for (DWORD i = 0; i < table->dwNumEntries && !*bound; i++) {
                const MIB_UDPROW_OWNER_PID *row = &table->table[i];
                if (ntohl(row->dwLocalAddr) == INADDR_LOOPBACK &&
                    ntohs((u_short)row->dwLocalPort) == 1977) {
                    *bound = 1;
                    *pid = row->dwOwningPid;
                }
            }
        }
        free(table);
        if (rc == NO_ERROR) return 0;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return -1;
    }
    return -1;
}

static inline int dz_os_process_name(unsigned long pid, char *name, size_t cap) {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    int found = -1;
    for (BOOL more = Process32First(snap, &e); more && found != 0; more = Process32Next(snap, &e))
        if (e.th32ProcessID == pid) {
            snprintf(name, cap, "%s", e.szExeFile);
            found = 0;
        }
    CloseHandle(snap);
    return found;
}
#else
static inline int dz_os_udp_holder(int *bound, unsigned long *pid) {
    *bound = 0;
    *pid = 0;
    return -1;
}

static inline int dz_os_process_name(unsigned long pid, char *name, size_t cap) {
    (void)pid;
    (void)name;
    (void)cap;
    return -1;
}
#endif

#if defined(_WIN32)
#define DZ_O_CLOEXEC _O_NOINHERIT
#define DZ_O_NOFOLLOW 0
typedef ptrdiff_t dz_ssize_t;
#else
#define DZ_O_CLOEXEC O_CLOEXEC
#define DZ_O_NOFOLLOW O_NOFOLLOW
typedef ssize_t dz_ssize_t;
#endif

/* ---- Files, directories, environment --------------------------------------------------- */

static inline int dz_mkdir(const char *path, int mode) {
#if defined(_WIN32)
    (void)mode;
    return _mkdir(path);
#else
    return mkdir(path, (mode_t)mode);
#endif
}

static inline int dz_setenv(const char *name, const char *value) {
#if defined(_WIN32)
    return _putenv_s(name, value) == 0 ? 0 : -1;
#else
    return setenv(name, value, 1);
#endif
}

/* The absolute form of path into out (PATH_MAX bytes), or null. */
static inline char *dz_realpath(const char *path, char *out) {
#if defined(_WIN32)
    return _fullpath(out, path, PATH_MAX);
#else
    return realpath(path, out);
#endif
}

static inline dz_ssize_t dz_pread(int fd, void *buf, size_t n, long long at) {
#if defined(_WIN32)
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, buf, n > INT_MAX ? INT_MAX : (unsigned)n);
#else
    return pread(fd, buf, n, (off_t)at);
#endif
}

/* The target of the symbolic link path into buf, like readlink(); Windows has none to read. */
static inline dz_ssize_t dz_readlink(const char *path, char *buf, size_t cap) {
#if defined(_WIN32)
    (void)path;
    (void)buf;
    (void)cap;
    errno = ENOSYS;
    return -1;
#else
    return readlink(path, buf, cap);
#endif
}

/* Makes a new directory from tmpl, whose name ends in XXXXXX, like mkdtemp(). */
static inline char *dz_mkdtemp(char *tmpl) {
#if defined(_WIN32)
    if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0 || _mkdir(tmpl) != 0) return NULL;
    return tmpl;
#else
    return mkdtemp(tmpl);
#endif
}

/* A stream whose text ends up in memory: *text (malloc'd, zero-terminated) and *len once
 * dz_mem_close() has returned 0. Windows has no open_memstream(): a temporary file serves. */
struct dz_mem {
    FILE *f;
    char **text;
    size_t *len;
};

static inline FILE *dz_mem_open(struct dz_mem *m, char **text, size_t *len) {
    m->text = text;
    m->len = len;
    *text = NULL;
    *len = 0;
#if defined(_WIN32)
    m->f = tmpfile();
#else
    m->f = open_memstream(text, len);
#endif
    return m->f;
}

static inline int dz_mem_close(struct dz_mem *m) {
#if defined(_WIN32)
    int rc = -1;
    long n = fflush(m->f) == 0 ? ftell(m->f) : -1;
    if (n >= 0 && fseek(m->f, 0, SEEK_SET) == 0) {
        char *p = (char *)malloc((size_t)n + 1);
        size_t got = p != NULL ? fread(p, 1, (size_t)n, m->f) : 0;
        if (p != NULL) {
            p[got] = '\0';
            *m->text = p;
            *m->len = got;
            rc = 0;
        }
    }
    if (fclose(m->f) != 0) rc = -1;
    return rc;
#else
    return fclose(m->f);
#endif
}

static inline void dz_sleep_ms(int ms) {
#if defined(_WIN32)
    Sleep((DWORD)ms);
#else
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
#endif
}

/* Seconds on a clock that a change of the wall clock does not move. */
static inline double dz_now(void) {
#if defined(_WIN32)
    return (double)GetTickCount64() / 1e3;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
#endif
}

/* ---- The endpoint ---------------------------------------------------------------------- */

/* Whether 127.0.0.1:1977 can be bound now: 0 yes, else the errno of the failed bind
 * (EADDRINUSE when another socket holds it). The probe socket is closed again at once. */
static inline int dz_port_free(void) {
#if defined(_WIN32)
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return EIO;
#elif defined(SOCK_CLOEXEC) && !defined(DAZOZEVA_PORTABLE_POSIX)
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
#else
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno;
#endif
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(1977);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#if defined(_WIN32)
    int err = 0;
    if (bind(s, (const struct sockaddr *)&a, sizeof a) != 0)
        err = WSAGetLastError() == WSAEADDRINUSE ? EADDRINUSE : EIO;
    closesocket(s);
#else
    int err = bind(s, (const struct sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
    close(s);
#endif
    return err;
}

/* ---- Stop requests for the server's main thread ---------------------------------------- */

/* Every request that would end the process by default and that a user sends to end it stops
 * the server instead, so that what is queued is written. dz_stop_setup() comes before any
 * thread exists (on POSIX the signals are blocked in every thread); dz_stop_main() on the main
 * thread once the server thread runs; dz_stop_wake() from the server thread when log_entry()
 * has returned; dz_stop_wait() waits up to ms for either. log_snd() is not async-signal-safe,
 * which rules out sending the stop datagram from a handler. */
#define DZ_STOP_TIMEOUT (-1) /* dz_stop_wait(): the time ran out */
#define DZ_STOP_WOKEN 0      /* dz_stop_wait(): log_entry() has returned */
#define DZ_STOP_ASKED 1      /* dz_stop_wait(): a user asked for the stop */

#if defined(_WIN32)
static HANDLE dz_stop_event;          /* set by the handler and the server thread */
static volatile LONG dz_stop_requests; /* counted by the handler, taken by the main thread */

static BOOL WINAPI dz_stop_handler(DWORD type) {
    (void)type; /* Ctrl-C, Ctrl-Break, the console's close, logoff, shutdown */
    InterlockedIncrement(&dz_stop_requests);
    SetEvent(dz_stop_event);
    return TRUE;
}

static inline int dz_stop_setup(void) {
    dz_stop_event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (dz_stop_event == NULL) return -1;
    return SetConsoleCtrlHandler(dz_stop_handler, TRUE) ? 0 : -1;
}

static inline void dz_stop_main(void) {}

static inline void dz_stop_wake(void) { SetEvent(dz_stop_event); }

static inline int dz_stop_wait(int ms) {
    if (InterlockedExchange(&dz_stop_requests, 0) > 0) return DZ_STOP_ASKED;
    DWORD r = WaitForSingleObject(dz_stop_event, (DWORD)ms);
    if (InterlockedExchange(&dz_stop_requests, 0) > 0) return DZ_STOP_ASKED;
    return r == WAIT_OBJECT_0 ? DZ_STOP_WOKEN : DZ_STOP_TIMEOUT;
}
#else
static const int dz_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
static sigset_t dz_stop_set;
static pthread_t dz_stop_thread; /* the main thread; set before the server thread starts */

#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
/* Linux: sigtimedwait(), and the server thread's wake-up is a real-time signal, as every
 * classic signal that ends a process stops the server instead. */
#define DZ_STOP_SIGTIMEDWAIT 1
#define DZ_WAKE_SIGNAL (SIGRTMIN + 1)
#else
/* A handler writes the signal's number into a pipe that the main thread polls, and the server
 * thread writes the byte 0 into it (macOS has neither sigtimedwait nor real-time signals). */
#define DZ_STOP_SIGTIMEDWAIT 0
static int dz_stop_pipe[2] = {-1, -1}; /* made before any thread exists, never closed */

static void dz_stop_on_signal(int sig) {
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    (void)!write(dz_stop_pipe[1], &b, 1);
    errno = saved;
}
#endif

static inline int dz_stop_setup(void) {
    sigemptyset(&dz_stop_set);
    for (size_t i = 0; i < sizeof dz_stop_signals / sizeof dz_stop_signals[0]; i++)
        sigaddset(&dz_stop_set, dz_stop_signals[i]);
    dz_stop_thread = pthread_self();
#if DZ_STOP_SIGTIMEDWAIT
    sigset_t all = dz_stop_set;
    sigaddset(&all, DZ_WAKE_SIGNAL);
    return pthread_sigmask(SIG_BLOCK, &all, NULL) == 0 ? 0 : -1;
#else
    if (pipe(dz_stop_pipe) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        (void)fcntl(dz_stop_pipe[i], F_SETFD, FD_CLOEXEC);
        (void)fcntl(dz_stop_pipe[i], F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = dz_stop_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof dz_stop_signals / sizeof dz_stop_signals[0]; i++)
        if (sigaction(dz_stop_signals[i], &sa, NULL) != 0) return -1;
    return pthread_sigmask(SIG_BLOCK, &dz_stop_set, NULL) == 0 ? 0 : -1;
#endif
}

static inline void dz_stop_main(void) {
#if !DZ_STOP_SIGTIMEDWAIT
    /* Only this thread takes the signals: the server's threads inherited the blocked mask. */
    (void)pthread_sigmask(SIG_UNBLOCK, &dz_stop_set, NULL);
#endif
}

static inline void dz_stop_wake(void) {
#if DZ_STOP_SIGTIMEDWAIT
    pthread_kill(dz_stop_thread, DZ_WAKE_SIGNAL);
#else
    unsigned char b = 0;
    (void)!write(dz_stop_pipe[1], &b, 1);
#endif
}

static inline int dz_stop_wait(int ms) {
#if DZ_STOP_SIGTIMEDWAIT
    sigset_t all = dz_stop_set;
    sigaddset(&all, DZ_WAKE_SIGNAL);
    struct timespec wait = {ms / 1000, (long)(ms % 1000) * 1000000L};
    int sig = sigtimedwait(&all, NULL, &wait);
    if (sig < 0) return DZ_STOP_TIMEOUT;
    return sig == DZ_WAKE_SIGNAL ? DZ_STOP_WOKEN : DZ_STOP_ASKED;
#else
    struct pollfd p = {dz_stop_pipe[0], POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return DZ_STOP_TIMEOUT;
    unsigned char b = 0;
    if (read(dz_stop_pipe[0], &b, 1) != 1) return DZ_STOP_TIMEOUT;
    return b == 0 ? DZ_STOP_WOKEN : DZ_STOP_ASKED;
#endif
}
#endif

/* ---- Open-files limit ------------------------------------------------------------------ */

/* Every module holds its log file open for the whole run, so the open-files limit bounds the
 * number of modules served. The soft limit goes up to the hard one; a refusal leaves it. An
 * unlimited hard limit still stops at the kernel's fs.nr_open, which Linux refuses to pass, so
 * the soft limit is then set to that. Windows has no such limit to raise. */
static inline void dz_raise_nofile(void) {
#if !defined(_WIN32)
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        FILE *f = fopen("/proc/sys/fs/nr_open", "r");
        unsigned long nr_open = 0;
        if (f != NULL) {
            /* NOLINTNEXTLINE(cert-err34-c): a number the kernel writes */
            if (fscanf(f, "%lu", &nr_open) != 1) nr_open = 0;
            fclose(f);
        }
        if (nr_open > 0 && (rlim_t)nr_open > rl.rlim_cur) want = (rlim_t)nr_open;
    }
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && want != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
}

#endif
