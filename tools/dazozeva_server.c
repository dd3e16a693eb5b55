/* SPDX-License-Identifier: MIT
 *
 * dazozeva-server: the host process of the log server. It runs log_entry() on a thread of its
 * own and keeps the main thread for signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and
 * SIGUSR2 make it send the stop datagram to the server's own endpoint, so that every record
 * already received is written and every log file closed before the process exits (on Windows
 * the console's Ctrl-C, Ctrl-Break and close events do the same). Everything
 * the stop needs (the sending socket, the descriptor that reads the kernel's socket table) is
 * made at start-up, so a stop works also when the server's files took every descriptor. Once a
 * second it reads its socket's drop counter and reports what the kernel dropped. Uses the
 * library through its public header only.
 *
 * Exit status: 0 after a stop, 1 when the server could not run (the port is held elsewhere,
 * the log directory is too long for module file paths, cannot be made or written, log_entry()
 * returned -1) or a stop could not be delivered, 2 for a wrong command line.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"
#include "known/known.h"
#include "ravozazo/ravozazo.h"

#define SRV_PROG "dazozeva-server"
#define SRV_DEFAULT_DIR "./logs"
#define SRV_BUDGET_ENV "LOG_QUEUE_BUDGET" /* the budget as log_entry() reads it */
#define SRV_PATH_SIZE 4096    /* a log directory path, with its zero byte */
#define SRV_RESEND_MS 500     /* the stop datagram is sent again after this long */
#define SRV_STOP_WAIT_S 10    /* a stop that reaches no server is given up after this long */
#define SRV_DRAIN_WAIT_S 120  /* the last writing after a stop is waited for this long */
#define SRV_DROPS_EVERY_S 1   /* the socket's drop counter is read this often */
#define SRV_DEFAULT_UMASK 027 /* log files readable by owner and group only */

/* Seconds on the monotonic clock, which a change of the wall clock does not move. */
static double srv_now_s(void) { return (double)rz_clock_mono_ms() / 1e3; }

/* The server thread's outcome. srv_done and srv_result are written once by the server thread
 * and read by the main thread, both under srv_mutex. */
static pthread_mutex_t srv_mutex = PTHREAD_MUTEX_INITIALIZER;
static int srv_done;   /* 1 once log_entry() has returned; guarded by srv_mutex */
static int srv_result; /* what log_entry() returned; guarded by srv_mutex */

static void srv_usage(FILE *out) {
    fprintf(out,
            "Usage: " SRV_PROG
            " [--log-dir DIR] [--queue-budget SIZE] [--umask MODE] [--quiet]\n"
            "Runs the dazozeva log server in the foreground: records sent by the processes of\n"
            "this machine to " DZ_TOOLS_ENDPOINT
            " become entries in DIR/<module>.log.\n"
            "\n"
            "  --log-dir DIR  write the log files into DIR, created when missing\n"
            "                 (default: $LOG_DIR, or " SRV_DEFAULT_DIR
            " when LOG_DIR is unset)\n"
            "  --queue-budget SIZE\n"
            "                 memory for records waiting to be written, like 64M or 1G\n"
            "                 (default: $LOG_QUEUE_BUDGET, or 128M); records beyond it are\n"
            "                 dropped and a warning entry in their module's file counts "
            "them\n"
            "%s"
            "  -q, --quiet    do not print the start-up line on standard error\n"
            "  -h, --help     print this help and exit\n"
            "  -V, --version  print the version and exit\n"
            "\n"
            "%s"
            "Exit status: 0 after a stop, 1 when the server could not start (for instance\n"
            "another server holds the port) or a stop could not be delivered, 2 for a wrong\n"
            "command line.\n",
            rz_prog_help_umask(), rz_prog_help_stop());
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
        if (rz_prog_mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
        path[i] = saved;
    }
    if (stat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

/* The kernel's table of this namespace's UDP sockets, opened at start-up and read again from
 * its start whenever asked, so that reading it needs no new descriptor; -1 where the system
 * has no such table. Main thread only. */
static int srv_udp_table = -1;
static unsigned long srv_inode; /* the inode of the server's bound socket; 0: not known yet */

static int srv_find_own(const struct rz_prog_port *port, void *arg) {
    (void)arg;
    if (!rz_prog_port_is_own(port)) return 0;
    srv_inode = port->inode;
    return 1;
}

/* The drop counter of the server's socket, once it is known. */
struct srv_own {
    int found;
    unsigned long drops;
};
static int srv_read_own(const struct rz_prog_port *port, void *arg) {
    struct srv_own *own = arg;
    if (port->inode != srv_inode) return 0;
    own->found = 1;
    own->drops = port->drops;
    return 1;
}

/* Whether this process's server still holds 127.0.0.1:1977: 1 yes, 0 no, -1 when the system
 * does not tell (no table). The stop datagram goes out only while the answer is not 0: after
 * the receiver has closed the socket it would stop a server started since. Needs no new
 * descriptor. With drops non-null, also gives the socket's drop counter. */
static int srv_holds_port(unsigned long *drops) {
    struct srv_own own = {0, 0};
    if (srv_inode == 0 || rz_prog_port_table_scan(srv_udp_table, srv_read_own, &own) < 0) return -1;
    if (drops != NULL) *drops = own.drops;
    return own.found;
}

/* Checks a memory budget given as what (the option or the variable) before the server
 * starts, with the library's own reader of LOG_QUEUE_BUDGET: a text that is not a size, a
 * size below the least budget a run takes (log_entry() would silently raise it) or one larger
 * than this machine holds (log_entry() would silently take the default) is refused with one
 * line on standard error. Returns 0 for a budget the server takes as given, 2 otherwise. */
static int srv_size_check(const char *what, const char *text) {
    size_t bytes = 0;
    switch (known_parse_size(text, &bytes)) {
        case KNOWN_SIZE_OK:
            break;
        case KNOWN_SIZE_NOT_A_SIZE:
            if (strcmp(what, SRV_BUDGET_ENV) == 0) {
                fprintf(stderr, SRV_PROG ": " SRV_BUDGET_ENV " '%s' is not a size (like 64M)\n",
                        text);
                return 2;
            }
            return srv_bad_usage("not a size", text);
        case KNOWN_SIZE_TOO_LARGE:
            fprintf(stderr,
                    SRV_PROG
                    ": %s '%s' is more memory than this machine can address (at most "
                    "%zu bytes)\n",
                    what, text, (size_t)-1);
            return 2;
    }
    if (bytes < KNOWN_BUDGET_MIN) {
        fprintf(stderr,
                SRV_PROG ": %s '%s' is below the least memory budget, " KNOWN_BUDGET_MIN_TEXT
                         " (%zu bytes)\n",
                what, text, (size_t)KNOWN_BUDGET_MIN);
        return 2;
    }
    return 0;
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
    rz_prog_stop_wake();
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
            if (srv_size_check("--queue-budget", value) != 0) return 2;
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
        const char *env = getenv(SRV_BUDGET_ENV);
        if (env != NULL && env[0] != '\0' && srv_size_check(SRV_BUDGET_ENV, env) != 0) return 2;
    } else if (rz_prog_setenv("LOG_QUEUE_BUDGET", budget) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set LOG_QUEUE_BUDGET: %s\n", strerror(errno));
        return 1;
    }
    (void)rz_prog_umask((int)mask);

    /* The port is looked at before anything is made, so that a server that cannot run leaves
     * no directory behind. Another server could still take it before log_entry() binds; that
     * start then fails at its own bind. */
    int busy = rz_prog_port_free();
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
    /* The server would take records and drop every one: no module's file path fits. */
    if (strlen(dir) > LOG_DIR_MAX) {
        fprintf(stderr,
                SRV_PROG
                ": log directory '%s' is too long: %zu characters, at most %d leave room "
                "for the module files' names\n",
                dir, strlen(dir), LOG_DIR_MAX);
        return 1;
    }
    if (srv_make_dir(dir) != 0) {
        fprintf(stderr, SRV_PROG ": cannot use log directory '%s': %s\n", dir, strerror(errno));
        return 1;
    }
    int werr = rz_prog_dir_writable(dir);
    if (werr != 0) {
        fprintf(stderr, SRV_PROG ": cannot write log files into '%s': %s\n", dir, strerror(werr));
        return 1;
    }
    if (rz_prog_setenv("LOG_DIR", dir) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set LOG_DIR: %s\n", strerror(errno));
        return 1;
    }
    rz_prog_raise_nofile();
    srv_udp_table = rz_prog_port_table_open();

    /* Before any thread exists, so that every thread of the process inherits the mask and the
     * stop requests reach only the rz_prog_stop_wait() below. */
    if (rz_prog_stop_setup() != 0) {
        fprintf(stderr, SRV_PROG ": cannot block signals\n");
        return 1;
    }

    pthread_t th;
    int err = pthread_create(&th, NULL, srv_thread, NULL);
    if (err != 0) {
        fprintf(stderr, SRV_PROG ": cannot start the server thread: %s\n", strerror(err));
        return 1;
    }
    rz_prog_stop_main();

    /* The start-up line comes once the socket is bound by this server. Its inode, found here
     * while descriptors are free, lets later looks at the table go without opening anything. */
    int result = 0;
    double until = srv_now_s() + 10;
    while (!srv_finished(&result) && srv_now_s() < until) {
        if (srv_udp_table < 0 || rz_prog_port_table_scan(srv_udp_table, srv_find_own, NULL) == 1)
            break;
        base_suspendMS(5);
    }
    /* The sending socket of the stop, made now: an empty datagram, which a server ignores. */
    (void)log_snd(0, "");
    if (!quiet && !srv_finished(&result)) {
        char real[RZ_PROG_PATH_MAX];
        const char *shown = rz_prog_realpath(dir, real) != NULL ? real : dir;
        fprintf(stderr, SRV_PROG ": writing log files to %s, listening on 127.0.0.1:1977\n", shown);
    }

    /* Until log_entry() returns: after the first stop signal the stop datagram is sent at once
     * and again every SRV_RESEND_MS while the server still holds the port, since a datagram is
     * lost when the socket's receive buffer is full. A stop that does not get through in
     * SRV_STOP_WAIT_S (a loopback that delivers nothing), or a last writing that does not end
     * in SRV_DRAIN_WAIT_S, is given up, and said so. Meanwhile the socket's drop counter is
     * read once a second, and what the kernel dropped is reported. The socket is new, so its
     * counter starts at 0: the first reading reports the drops of the first second (of a flood
     * that began with the server) rather than taking them as the baseline. When a stop is
     * asked, the counter is read once more before the stop datagram goes out, so the drops of
     * the last part of a second are reported too. */
    int stopping = 0;
    double stop_at = 0;
    unsigned long drops_seen = 0; /* the counter at the last reading; 0 for the new socket */
    int drops_last = 0;           /* 1 from the stop request to the reading that follows it */
    double drops_at = srv_now_s();
    while (!srv_finished(&result)) {
        double now = srv_now_s();
        unsigned long drops = 0;
        int holds = srv_holds_port(&drops);
        if (drops_last || (!stopping && now - drops_at >= SRV_DROPS_EVERY_S)) {
            if (holds == 1 && drops > drops_seen) {
                double span = now - drops_at;
                fprintf(stderr,
                        SRV_PROG
                        ": the kernel dropped %lu datagrams for 127.0.0.1:1977 in "
                        "the last %.*f s: the receive buffer was full (see the README, "
                        "Operations: net.core.rmem_max)\n",
                        drops - drops_seen, span < 1 ? 1 : 0, span);
            }
            if (holds == 1) drops_seen = drops;
            drops_at = now;
            drops_last = 0;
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
        if (rz_prog_stop_wait(stopping ? SRV_RESEND_MS : 1000) == RZ_PROG_STOP_ASKED && !stopping) {
            stopping = 1;
            stop_at = srv_now_s();
            drops_last = 1;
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
