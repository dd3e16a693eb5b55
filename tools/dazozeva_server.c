/* SPDX-License-Identifier: MIT
 *
 * dazozeva-server: the host process of the log server. It runs log_entry() on a thread of its
 * own and keeps the main thread for signals: SIGINT or SIGTERM make it send the stop datagram
 * to the server's own endpoint, so that every record already received is written and every log
 * file closed before the process exits. Uses the library through its public header only.
 *
 * Exit status: 0 after a stop, 1 when the server could not run (log_entry() returned -1, or
 * the log directory cannot be made), 2 for a wrong command line.
 */
#define _XOPEN_SOURCE 700 /* POSIX.1-2008 with realpath() */

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"

#define SRV_PROG "dazozeva-server"
#define SRV_DEFAULT_DIR "./logs"
#define SRV_PATH_SIZE 4096 /* a log directory path, with its zero byte */
#define SRV_RESEND_MS 500  /* the stop datagram is sent again after this long */
/* The server thread's "log_entry() returned" to the main thread. */
#define SRV_WAKE_SIGNAL SIGUSR1

/* The server thread's outcome. srv_done and srv_result are written once by the server thread
 * and read by the main thread, both under srv_mutex. srv_main is set before the server thread
 * starts and only read afterwards. */
static pthread_mutex_t srv_mutex = PTHREAD_MUTEX_INITIALIZER;
static int srv_done;   /* 1 once log_entry() has returned; guarded by srv_mutex */
static int srv_result; /* what log_entry() returned; guarded by srv_mutex */
static pthread_t srv_main;

static void srv_usage(FILE *out) {
    fprintf(out,
            "Usage: " SRV_PROG
            " [--log-dir DIR] [--quiet]\n"
            "Runs the dazozeva log server in the foreground: records sent by the processes of\n"
            "this machine to 127.0.0.1:1977 become entries in DIR/<module>.log.\n"
            "\n"
            "  --log-dir DIR  write the log files into DIR, created when missing\n"
            "                 (default: $LOG_DIR, or " SRV_DEFAULT_DIR
            " when LOG_DIR is unset)\n"
            "  -q, --quiet    do not print the start-up line on standard error\n"
            "  -h, --help     print this help and exit\n"
            "  -V, --version  print the version and exit\n"
            "\n"
            "SIGINT (Ctrl-C) or SIGTERM stops the server after every record received has been\n"
            "written; so does 'dazozeva-ctl stop'. Exit status: 0 after a stop, 1 when the\n"
            "server could not start (for instance another server holds the port), 2 for a\n"
            "wrong command line.\n");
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

/* Whether one of this process's descriptors is the socket with the given inode. */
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

/* Whether this process holds a socket bound to 127.0.0.1:1977: 1 yes, 0 no, -1 when the
 * system does not tell (no /proc). The stop datagram goes out only while the answer is not 0:
 * before the bind it would stop another server that holds the port, and after the receiver
 * has closed the socket it would stop a server started since. */
static int srv_holds_port(void) {
    FILE *f = fopen("/proc/net/udp", "r");
    if (f == NULL) return -1;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != NULL) {
        char local[64];
        unsigned long inode;
        /* sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ... */
        if (sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2) continue;
        /* The address in the kernel's byte order: little-endian hosts show 0100007F. */
        if (strcmp(local, "0100007F:07B9") != 0 && strcmp(local, "7F000001:07B9") != 0) continue;
        found = srv_has_socket(inode);
    }
    fclose(f);
    return found;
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
    pthread_kill(srv_main, SRV_WAKE_SIGNAL);
    return NULL;
}

static int srv_finished(int *result) {
    pthread_mutex_lock(&srv_mutex);
    int done = srv_done;
    *result = srv_result;
    pthread_mutex_unlock(&srv_mutex);
    return done;
}

int main(int argc, char **argv) {
    const char *dir = NULL; /* from --log-dir */
    int quiet = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--log-dir") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return srv_bad_usage("a directory must follow", a);
            dir = argv[++i];
        } else if (strncmp(a, "--log-dir=", 10) == 0) {
            if (a[10] == '\0') return srv_bad_usage("a directory must follow", "--log-dir");
            dir = a + 10;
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
    if (setenv("LOG_DIR", dir, 1) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set LOG_DIR: %s\n", strerror(errno));
        return 1;
    }
    srv_raise_nofile();

    /* Blocked here, before any thread exists, so that every thread of the process inherits the
     * mask and the signals reach only the sigtimedwait() below. log_snd() is not
     * async-signal-safe, which rules out sending the stop datagram from a handler. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SRV_WAKE_SIGNAL);
    if (pthread_sigmask(SIG_BLOCK, &set, NULL) != 0) {
        fprintf(stderr, SRV_PROG ": cannot block signals\n");
        return 1;
    }

    if (!quiet) {
        char real[PATH_MAX];
        const char *shown = realpath(dir, real) != NULL ? real : dir;
        fprintf(stderr, SRV_PROG ": writing log files to %s, listening on 127.0.0.1:1977\n", shown);
    }

    srv_main = pthread_self();
    pthread_t th;
    int err = pthread_create(&th, NULL, srv_thread, NULL);
    if (err != 0) {
        fprintf(stderr, SRV_PROG ": cannot start the server thread: %s\n", strerror(err));
        return 1;
    }

    /* Until log_entry() returns: after the first SIGINT or SIGTERM the stop datagram is sent
     * at once and again every SRV_RESEND_MS while the server still holds the port, since a
     * datagram is lost when the socket's receive buffer is full, or when the signal came
     * before the bind (it is then sent once the bind is done). */
    int stopping = 0;
    int result = 0;
    while (!srv_finished(&result)) {
        if (stopping && srv_holds_port() != 0) (void)dz_tools_send_stop();
        struct timespec wait = {1, 0};
        if (stopping) {
            wait.tv_sec = SRV_RESEND_MS / 1000;
            wait.tv_nsec = (long)(SRV_RESEND_MS % 1000) * 1000000L;
        }
        int sig = sigtimedwait(&set, NULL, &wait);
        if (sig == SIGINT || sig == SIGTERM) stopping = 1;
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
