/* SPDX-License-Identifier: MIT
 *
 * dazozeva-server: the host process of the log server. It runs log_entry() on a thread of its
 * own and keeps the main thread for signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and
 * SIGUSR2 make it send the stop datagram to the server's own endpoint, so that every record
 * already received is written and every log file closed before the process exits. Everything
 * the stop needs (the sending socket, the descriptor that reads the kernel's socket table) is
 * made at start-up, so a stop works also when the server's files took every descriptor. Once a
 * second it reads its socket's drop counter and reports what the kernel dropped. Uses the
 * library through its public header only.
 *
 * Exit status: 0 after a stop, 1 when the server could not run (the port is held elsewhere,
 * the log directory cannot be made or written, log_entry() returned -1) or a stop could not
 * be delivered, 2 for a wrong command line.
 */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _GNU_SOURCE 1 /* realpath(), pread(), SIGRTMIN */

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"

#define SRV_PROG "dazozeva-server"
#define SRV_DEFAULT_DIR "./logs"
#define SRV_PATH_SIZE 4096    /* a log directory path, with its zero byte */
#define SRV_RESEND_MS 500     /* the stop datagram is sent again after this long */
#define SRV_STOP_WAIT_S 10    /* a stop that reaches no server is given up after this long */
#define SRV_DRAIN_WAIT_S 120  /* the last writing after a stop is waited for this long */
#define SRV_DROPS_EVERY_S 1   /* the socket's drop counter is read this often */
#define SRV_DEFAULT_UMASK 027 /* log files readable by owner and group only */
/* How the main thread waits for a signal. On Linux with sigtimedwait(), and the server thread's
 * "log_entry() returned" comes as a real-time signal, as every classic signal that ends a
 * process stops the server instead. Elsewhere (macOS has neither), and in the portable POSIX
 * build, a handler writes the signal's number into a pipe that the main thread polls, and the
 * server thread writes the byte 0 into it. */
#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define SRV_SIGTIMEDWAIT 1
#define SRV_WAKE_SIGNAL (SIGRTMIN + 1)
#define SRV_SOCK_FLAGS SOCK_CLOEXEC
#else
#define SRV_SIGTIMEDWAIT 0
#define SRV_WAKE_SIGNAL 0
#define SRV_SOCK_FLAGS 0
#endif

/* The server thread's outcome. srv_done and srv_result are written once by the server thread
 * and read by the main thread, both under srv_mutex. srv_main is set before the server thread
 * starts and only read afterwards. */
static pthread_mutex_t srv_mutex = PTHREAD_MUTEX_INITIALIZER;
static int srv_done;   /* 1 once log_entry() has returned; guarded by srv_mutex */
static int srv_result; /* what log_entry() returned; guarded by srv_mutex */
static pthread_t srv_main;
#if !SRV_SIGTIMEDWAIT
/* The signal pipe: written by the handler and the server thread, read by the main thread.
 * Made before any thread exists, never closed. */
static int srv_sig_pipe[2] = {-1, -1};

static void srv_on_signal(int sig) {
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    (void)!write(srv_sig_pipe[1], &b, 1);
    errno = saved;
}
#endif

/* Tells the main thread that log_entry() has returned. */
static void srv_wake_main(void) {
#if SRV_SIGTIMEDWAIT
    pthread_kill(srv_main, SRV_WAKE_SIGNAL);
#else
    unsigned char b = 0;
    (void)!write(srv_sig_pipe[1], &b, 1);
#endif
}

/* Sets up the signals of set for srv_wait_signal(), before any thread exists: blocked in every
 * thread, and where they come through the pipe, handled on the main thread only, once
 * srv_signals_main() has unblocked them there. Returns 0, or -1 when that cannot be done. */
static int srv_signals_setup(sigset_t *set) {
#if !SRV_SIGTIMEDWAIT
    if (pipe(srv_sig_pipe) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        (void)fcntl(srv_sig_pipe[i], F_SETFD, FD_CLOEXEC);
        (void)fcntl(srv_sig_pipe[i], F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = srv_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(set, sig) == 1 && sigaction(sig, &sa, NULL) != 0) return -1;
#endif
    return pthread_sigmask(SIG_BLOCK, set, NULL) == 0 ? 0 : -1;
}

/* On the main thread, once the server thread runs: lets the signals of set reach the handler
 * where they come through the pipe. */
static void srv_signals_main(const sigset_t *set) {
#if SRV_SIGTIMEDWAIT
    (void)set;
#else
    (void)pthread_sigmask(SIG_UNBLOCK, set, NULL);
#endif
}

/* Waits at most *wait for one of the signals of set or the server thread's wake-up. Returns the
 * signal's number, SRV_WAKE_SIGNAL for the wake-up, or -1 when the time ran out. */
static int srv_wait_signal(const sigset_t *set, const struct timespec *wait) {
#if SRV_SIGTIMEDWAIT
    return sigtimedwait(set, NULL, wait);
#else
    (void)set;
    struct pollfd p = {srv_sig_pipe[0], POLLIN, 0};
    int ms = (int)(wait->tv_sec * 1000 + wait->tv_nsec / 1000000L);
    if (poll(&p, 1, ms) <= 0) return -1;
    unsigned char b = 0;
    return read(srv_sig_pipe[0], &b, 1) == 1 ? (int)b : -1;
#endif
}

static void srv_usage(FILE *out) {
    fprintf(out,
            "Usage: " SRV_PROG
            " [--log-dir DIR] [--queue-budget SIZE] [--umask MODE] [--quiet]\n"
            "Runs the dazozeva log server in the foreground: records sent by the processes of\n"
            "this machine to 127.0.0.1:1977 become entries in DIR/<module>.log.\n"
            "\n"
            "  --log-dir DIR  write the log files into DIR, created when missing\n"
            "                 (default: $LOG_DIR, or " SRV_DEFAULT_DIR
            " when LOG_DIR is unset)\n"
            "  --queue-budget SIZE\n"
            "                 memory for records waiting to be written, like 64M or 1G\n"
            "                 (default: $LOG_QUEUE_BUDGET, or 128M); records beyond it are\n"
            "                 dropped and a warning entry in their module's file counts them\n"
            "  --umask MODE   file creation mask in octal (default 027: log files readable\n"
            "                 by owner and group only)\n"
            "  -q, --quiet    do not print the start-up line on standard error\n"
            "  -h, --help     print this help and exit\n"
            "  -V, --version  print the version and exit\n"
            "\n"
            "SIGINT (Ctrl-C), SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2 stops the server\n"
            "after every record received has been written; so does 'dazozeva-ctl stop'.\n"
            "Exit status: 0 after a stop, 1 when the server could not start (for instance\n"
            "another server holds the port) or a stop could not be delivered, 2 for a wrong\n"
            "command line.\n");
}

/* One line on standard error and status 2, for every mistake on the command line. */
static int srv_bad_usage(const char *what, const char *arg) {
    fprintf(stderr, SRV_PROG ": %s '%s'; try '" SRV_PROG " --help'\n", what, arg);
    return 2;
}

/* Creates dir and its missing parents, like mkdir -p. Returns 0 when dir is a directory
 * afterwards, -1 otherwise with errno from the step that failed. A path longer than
 * SRV_PATH_SIZE - 1 fails with ENAMETOOLONG. */
static int srv_make_dir(const char *dir) {
    char path[SRV_PATH_SIZE];
    size_t n = strlen(dir);
    struct stat st;
    if (n == 0 || n >= sizeof path) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    memcpy(path, dir, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != '\0') continue;
        char saved = path[i];
        path[i] = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
        path[i] = saved;
    }
    if (stat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

/* Every module holds its log file open for the whole run, so the open-files limit bounds the
 * number of modules served. The soft limit goes up to the hard one; a refusal leaves it. An
 * unlimited hard limit still stops at the kernel's fs.nr_open, which Linux refuses to pass, so
 * the soft limit is then set to that. */
static void srv_raise_nofile(void) {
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
}

/* The kernel's table of this namespace's UDP sockets, opened at start-up and read again from
 * its start (pread) whenever asked, so that reading it needs no new descriptor. */
static int srv_udp_fd = -1;
static unsigned long srv_inode; /* the inode of the server's bound socket; 0: not known yet */

/* One line of the table that shows a socket bound to 127.0.0.1:1977: its inode and drop count.
 * Returns 1 for such a line, 0 otherwise. The address is in the kernel's byte order:
 * little-endian hosts show 0100007F. */
static int srv_udp_line(const char *line, unsigned long *inode, unsigned long *drops) {
    char local[64];
    /* sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops */
    /* The kernel writes the table: a field that does not convert fails the count. */
    /* NOLINTNEXTLINE(cert-err34-c) */
    if (sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu %*s %*s %lu", local, inode, drops) !=
        3)
        return 0;
    return strcmp(local, "0100007F:07B9") == 0 || strcmp(local, "7F000001:07B9") == 0;
}

/* Calls fn for every line of the socket table; stops when fn returns nonzero and returns that,
 * or 0 at the end, -1 when the table cannot be read. Lines are cut at SRV_LINE bytes. */
#define SRV_LINE 512
static int srv_udp_scan(int (*fn)(const char *line, void *arg), void *arg) {
    if (srv_udp_fd < 0) return -1;
    static char buf[65536];
    char line[SRV_LINE];
    size_t n = 0;
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(srv_udp_fd, buf, sizeof buf, at);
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
            int r = fn(line, arg);
            if (r != 0) return r;
        }
    }
    return 0;
}

/* Whether one of this process's descriptors is the socket with the given inode. Opens a
 * directory: used at start-up only, while descriptors are free. */
static int srv_has_socket(unsigned long inode) {
    char want[64];
    char link[64];
    int found = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) return 0;
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    for (struct dirent *e; !found && (e = readdir(d)) != NULL;) {
        char path[300];
        int n = snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        if (n < 0 || (size_t)n >= sizeof path) continue;
        ssize_t len = readlink(path, link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        found = strcmp(link, want) == 0;
    }
    closedir(d);
    return found;
}

static int srv_find_own(const char *line, void *arg) {
    unsigned long inode;
    unsigned long drops;
    (void)arg;
    if (!srv_udp_line(line, &inode, &drops) || !srv_has_socket(inode)) return 0;
    srv_inode = inode;
    return 1;
}

/* The drop counter of the server's socket, once it is known. */
struct srv_own {
    int found;
    unsigned long drops;
};
static int srv_read_own(const char *line, void *arg) {
    struct srv_own *own = arg;
    unsigned long inode;
    unsigned long drops;
    if (!srv_udp_line(line, &inode, &drops) || inode != srv_inode) return 0;
    own->found = 1;
    own->drops = drops;
    return 1;
}

/* Whether this process's server still holds 127.0.0.1:1977: 1 yes, 0 no, -1 when the system
 * does not tell (no table). The stop datagram goes out only while the answer is not 0: after
 * the receiver has closed the socket it would stop a server started since. Needs no new
 * descriptor. With drops non-null, also gives the socket's drop counter. */
static int srv_holds_port(unsigned long *drops) {
    struct srv_own own = {0, 0};
    if (srv_inode == 0 || srv_udp_scan(srv_read_own, &own) < 0) return -1;
    if (drops != NULL) *drops = own.drops;
    return own.found;
}

/* Whether 127.0.0.1:1977 can be bound now: 0 yes, else the errno of the failed bind. The probe
 * socket is closed again at once; the server binds its own. */
static int srv_port_free(void) {
    int s = socket(AF_INET, SOCK_DGRAM | SRV_SOCK_FLAGS, 0);
    if (s < 0) return errno;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(1977);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = bind(s, (const struct sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
    close(s);
    return err;
}

/* Whether files can be made in dir: a probe file is created and removed. 0, or the errno. */
static int srv_dir_writable(const char *dir) {
    char path[SRV_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/.dazozeva-probe-%ld", dir, (long)getpid());
    if (n < 0 || (size_t)n >= sizeof path) return ENAMETOOLONG;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    close(fd);
    unlink(path);
    return 0;
}

/* Reads a size as LOG_QUEUE_BUDGET takes it: digits, then K, M or G (1024s), then an optional
 * "iB" or "B". Returns 0 for a positive size, -1 otherwise. */
static int srv_size_ok(const char *text) {
    if (text == NULL || *text < '0' || *text > '9') return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || v == 0) return -1;
    if (*end != '\0' && strchr("kKmMgG", *end) != NULL) {
        end++;
        if (*end == 'i' || *end == 'I') end++;
    }
    if (*end == 'b' || *end == 'B') end++;
    return *end == '\0' ? 0 : -1;
}

/* The server thread: runs log_entry(), records its result and tells the main thread, which
 * waits for signals and would otherwise not notice a stop that came from elsewhere. */
static void *srv_thread(void *arg) {
    (void)arg;
    int rc = log_entry();
    pthread_mutex_lock(&srv_mutex);
    srv_done = 1;
    srv_result = rc;
    pthread_mutex_unlock(&srv_mutex);
    srv_wake_main();
    return NULL;
}

static int srv_finished(int *result) {
    pthread_mutex_lock(&srv_mutex);
    int done = srv_done;
    *result = srv_result;
    pthread_mutex_unlock(&srv_mutex);
    return done;
}

static double srv_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const char *dir = NULL;    /* from --log-dir */
    const char *budget = NULL; /* from --queue-budget */
    long mask = SRV_DEFAULT_UMASK;
    int quiet = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = NULL;
        size_t an = strlen(a);
        /* The options that take a value, as "--opt VALUE" or "--opt=VALUE". */
        static const char *const valued[] = {"--log-dir", "--queue-budget", "--umask"};
        int which = -1;
        for (int k = 0; k < 3; k++) {
            size_t kn = strlen(valued[k]);
            if (strncmp(a, valued[k], kn) != 0 || (an != kn && a[kn] != '=')) continue;
            which = k;
            if (an == kn) {
                if (i + 1 >= argc || argv[i + 1][0] == '\0')
                    return srv_bad_usage("a value must follow", a);
                value = argv[++i];
            } else {
                value = a + kn + 1;
                if (*value == '\0') return srv_bad_usage("a value must follow", valued[k]);
            }
        }
        if (which == 0) {
            dir = value;
        } else if (which == 1) {
            if (srv_size_ok(value) != 0) return srv_bad_usage("not a size", value);
            budget = value;
        } else if (which == 2) {
            char *end = NULL;
            errno = 0;
            mask = strtol(value, &end, 8);
            if (errno != 0 || *end != '\0' || mask < 0 || mask > 0777)
                return srv_bad_usage("not an octal mode", value);
        } else if (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0) {
            quiet = 1;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            srv_usage(stdout);
            return 0;
        } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            printf(SRV_PROG " " DAZOZEVA_VERSION "\n");
            return 0;
        } else if (a[0] == '-') {
            return srv_bad_usage("unknown option", a);
        } else {
            return srv_bad_usage("unexpected argument", a);
        }
    }
    if (budget == NULL) {
        const char *env = getenv("LOG_QUEUE_BUDGET");
        if (env != NULL && env[0] != '\0' && srv_size_ok(env) != 0) {
            fprintf(stderr, SRV_PROG ": LOG_QUEUE_BUDGET '%s' is not a size (like 64M)\n", env);
            return 2;
        }
    } else if (setenv("LOG_QUEUE_BUDGET", budget, 1) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set LOG_QUEUE_BUDGET: %s\n", strerror(errno));
        return 1;
    }
    umask((mode_t)mask);

    /* The port is looked at before anything is made, so that a server that cannot run leaves
     * no directory behind. Another server could still take it before log_entry() binds; that
     * start then fails at its own bind. */
    int busy = srv_port_free();
    if (busy != 0) {
        if (busy == EADDRINUSE)
            fprintf(stderr, SRV_PROG ": another server holds 127.0.0.1:1977\n");
        else
            fprintf(stderr, SRV_PROG ": cannot bind 127.0.0.1:1977: %s\n", strerror(busy));
        return 1;
    }

    /* The writer reads LOG_DIR at every opening of a log file, so the choice is made here, once,
     * and handed to it through the environment. An empty LOG_DIR counts as unset. */
    if (dir == NULL) {
        const char *env = getenv("LOG_DIR");
        dir = env != NULL && env[0] != '\0' ? env : SRV_DEFAULT_DIR;
    }
    if (srv_make_dir(dir) != 0) {
        fprintf(stderr, SRV_PROG ": cannot use log directory '%s': %s\n", dir, strerror(errno));
        return 1;
    }
    int werr = srv_dir_writable(dir);
    if (werr != 0) {
        fprintf(stderr, SRV_PROG ": cannot write log files into '%s': %s\n", dir, strerror(werr));
        return 1;
    }
    if (setenv("LOG_DIR", dir, 1) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set LOG_DIR: %s\n", strerror(errno));
        return 1;
    }
    srv_raise_nofile();
    srv_udp_fd = open("/proc/net/udp", O_RDONLY | O_CLOEXEC);

    /* Blocked here, before any thread exists, so that every thread of the process inherits the
     * mask and the signals reach only the srv_wait_signal() below. log_snd() is not
     * async-signal-safe, which rules out sending the stop datagram from a handler. Every
     * signal that would end the process by default and that a user sends to end it stops the
     * server instead, so that what is queued is written. */
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++) sigaddset(&set, stops[i]);
#if SRV_SIGTIMEDWAIT
    sigaddset(&set, SRV_WAKE_SIGNAL);
#endif
    if (srv_signals_setup(&set) != 0) {
        fprintf(stderr, SRV_PROG ": cannot block signals\n");
        return 1;
    }

    srv_main = pthread_self();
    pthread_t th;
    int err = pthread_create(&th, NULL, srv_thread, NULL);
    if (err != 0) {
        fprintf(stderr, SRV_PROG ": cannot start the server thread: %s\n", strerror(err));
        return 1;
    }
    srv_signals_main(&set);

    /* The start-up line comes once the socket is bound by this server. Its inode, found here
     * while descriptors are free, lets later looks at the table go without opening anything. */
    int result = 0;
    double until = srv_now() + 10;
    while (!srv_finished(&result) && srv_now() < until) {
        if (srv_udp_fd < 0 || srv_udp_scan(srv_find_own, NULL) == 1) break;
        struct timespec pause = {0, 5 * 1000000L};
        nanosleep(&pause, NULL);
    }
    /* The sending socket of the stop, made now: an empty datagram, which a server ignores. */
    (void)log_snd(0, "");
    if (!quiet && !srv_finished(&result)) {
        char real[PATH_MAX];
        const char *shown = realpath(dir, real) != NULL ? real : dir;
        fprintf(stderr, SRV_PROG ": writing log files to %s, listening on 127.0.0.1:1977\n", shown);
    }

    /* Until log_entry() returns: after the first stop signal the stop datagram is sent at once
     * and again every SRV_RESEND_MS while the server still holds the port, since a datagram is
     * lost when the socket's receive buffer is full. A stop that does not get through in
     * SRV_STOP_WAIT_S (a loopback that delivers nothing), or a last writing that does not end
     * in SRV_DRAIN_WAIT_S, is given up, and said so. Meanwhile the socket's drop counter is
     * read once a second, and what the kernel dropped is reported. */
    int stopping = 0;
    double stop_at = 0;
    unsigned long drops_seen = 0;
    int drops_known = 0;
    double drops_at = srv_now();
    while (!srv_finished(&result)) {
        double now = srv_now();
        int holds = srv_holds_port(NULL);
        if (!stopping && now - drops_at >= SRV_DROPS_EVERY_S) {
            unsigned long drops = 0;
            if (srv_holds_port(&drops) == 1) {
                if (drops_known && drops > drops_seen)
                    fprintf(stderr,
                            SRV_PROG
                            ": the kernel dropped %lu datagrams for 127.0.0.1:1977 in "
                            "the last %.0f s: the receive buffer was full (see the README, "
                            "Operations: net.core.rmem_max)\n",
                            drops - drops_seen, now - drops_at);
                drops_seen = drops;
                drops_known = 1;
            }
            drops_at = now;
        }
        if (stopping && holds == -1 && now - stop_at <= SRV_STOP_WAIT_S) {
            /* Nothing tells whether it got through: sent for a while, then waited for. */
            (void)dz_tools_send_stop();
        } else if (stopping && holds == 1) {
            if (now - stop_at > SRV_STOP_WAIT_S) {
                fprintf(stderr,
                        SRV_PROG
                        ": the stop did not reach the server in %d s (the loopback "
                        "delivers nothing); exiting without writing what is still queued\n",
                        SRV_STOP_WAIT_S);
                return 1;
            }
            (void)dz_tools_send_stop();
        } else if (stopping && now - stop_at > SRV_DRAIN_WAIT_S) {
            fprintf(stderr,
                    SRV_PROG
                    ": the server did not finish writing in %d s after the stop; "
                    "exiting\n",
                    SRV_DRAIN_WAIT_S);
            return 1;
        }
        struct timespec wait = {1, 0};
        if (stopping) {
            wait.tv_sec = SRV_RESEND_MS / 1000;
            wait.tv_nsec = (long)(SRV_RESEND_MS % 1000) * 1000000L;
        }
        int sig = srv_wait_signal(&set, &wait);
        if (sig > 0 && sig != SRV_WAKE_SIGNAL && !stopping) {
            stopping = 1;
            stop_at = srv_now();
        }
    }
    pthread_join(th, NULL);
    if (result != 0) {
        /* log_entry()'s own message ends without a line end; give the terminal one. */
        fputc('\n', stdout);
        fflush(stdout);
        return 1;
    }
    return 0;
}
