/* SPDX-License-Identifier: MIT
 *
 * dazozeva-server: the host process of the log server. It runs log_entry() on a thread of its
 * own and keeps the main thread for signals: SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and SIGUSR2
 * make it send the stop datagram to the server's own endpoint (127.0.0.1 and the port of
 * --port, LOG_PORT or the default 1977), so that every record already received is written and
 * every log file closed before the process exits (on Windows the console's Ctrl-C, Ctrl-Break
 * and close events do the same); SIGHUP makes the server close its log files and open them
 * again by name (log_reopen()), as logrotate expects. Everything
 * the stop needs (the sending socket, the descriptor that reads the kernel's socket table) is
 * made at start-up, so a stop works also when the server's files took every descriptor. Once a
 * second it reads its socket's drop counter and reports what the kernel dropped. Uses the
 * library through its public header only.
 *
 * Exit status: 0 after a stop, 1 when the server could not run (the port is held elsewhere,
 * the log directory is too long for module file paths, cannot be made or written, log_entry()
 * returned -1) or a stop could not be delivered, 2 for a wrong command line (a --port or
 * LOG_PORT that is no port included).
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"
#include "known/known.h"
#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_prog.h"

#define SRV_PROG "dazozeva-server"
#define SRV_DEFAULT_DIR "./logs"
#define SRV_OPEN_FILES_MAX 1000000L /* the largest cap the program takes */
#define SRV_PATH_SIZE 4096          /* a log directory path, with its zero byte */
#define SRV_RESEND_MS 500           /* the stop datagram is sent again after this long */
#define SRV_STOP_WAIT_S 10          /* a stop that reaches no server is given up after this long */
#define SRV_DRAIN_WAIT_S 120        /* the last writing after a stop is waited for this long */
#define SRV_DROPS_EVERY_S 1         /* the socket's drop counter is read this often */
#define SRV_DEFAULT_UMASK 027       /* log files readable by owner and group only */

/* Seconds on the monotonic clock, which a change of the wall clock does not move. */
static double srv_now_s(void) { return (double)rz_clock_mono_ms() / 1e3; }

/* The server thread's outcome. srv_done and srv_result are written once by the server thread
 * and read by the main thread, both under srv_mutex. */
static pthread_mutex_t srv_mutex = PTHREAD_MUTEX_INITIALIZER;
static int srv_done;   /* 1 once log_entry() has returned; guarded by srv_mutex */
static int srv_result; /* what log_entry() returned; guarded by srv_mutex */

/* The port served and the endpoint's text, chosen before any thread exists; then only read. */
static struct dz_tools_port srv_port;

static void srv_usage(FILE *out) {
    fprintf(out,
            "Usage: " SRV_PROG
            " [--log-dir DIR] [--port N] [--queue-budget SIZE] [--rotate-size SIZE]\n"
            "                       [--rotate-keep N] [--open-files N] [--umask MODE]\n"
            "                       [--quiet]\n"
            "Runs the dazozeva log server in the foreground: records sent by the processes of\n"
            "this machine to " DZ_TOOLS_ENDPOINT
            " (or the port of --port) become entries in\n"
            "DIR/<module>.log.\n"
            "\n"
            "  --log-dir DIR  write the log files into DIR, created when missing\n"
            "                 (default: $LOG_DIR, or " SRV_DEFAULT_DIR
            " when LOG_DIR is unset)\n"
            "  --port N       receive on 127.0.0.1:N, 1 to " DZ_TOOLS_PORT_MAX_TEXT
            " (default: $LOG_PORT,\n"
            "                 or " DZ_TOOLS_TEXT(KNOWN_PORT) "); clients send to $LOG_PORT too\n"
            "  --queue-budget SIZE\n"
            "                 memory for records waiting to be written, like 64M or 1G\n"
            "                 (default: $LOG_QUEUE_BUDGET, or 128M); records beyond it are\n"
            "                 dropped and a warning entry in their module's file counts "
            "them\n"
            "  --rotate-size SIZE\n"
            "                 move a log file to its backup once it holds more than SIZE\n"
            "                 characters, like 512K or 4M, 64K to 1G (default:\n"
            "                 $LOG_ROTATE_SIZE, or 512K)\n"
            "  --rotate-keep N\n"
            "                 keep N backups, 1 to 100: <module>.log.bak the newest, then\n"
            "                 .bak.2 ... .bak.N (default: $LOG_ROTATE_KEEP, or 1)\n"
            "  --open-files N log files held open at most (default: $LOG_OPEN_FILES, or\n"
            "                 half the descriptors above the 32 kept for the process, at\n"
            "                 most 4096); the least recently written is closed first, a\n"
            "                 file idle for 10 s too, and opened again at its next record\n"
            "%s"
            "  -q, --quiet    do not print the start-up line on standard error\n"
            "  -h, --help     print this help and exit\n"
            "  -V, --version  print the version and exit\n"
            "\n"
            "%s"
            "Exit status: 0 after a stop, 1 when the server could not start (for instance\n"
            "another server holds the port) or a stop could not be delivered, 2 for a wrong\n"
            "command line or a LOG_PORT that is no port.\n",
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
    const int kind = rz_prog_path_kind(dir);
    if (kind < 0) return -1;
    if (kind != RZ_PROG_PATH_DIR) {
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

/* Whether this process's server still holds its endpoint: 1 yes, 0 no, -1 when the system
 * does not tell (no table). The stop datagram goes out only while the answer is not 0: after
 * the receiver has closed the socket it would stop a server started since. Needs no new
 * descriptor. With drops non-null, also gives the socket's drop counter. */
static int srv_holds_port(unsigned long *drops) {
    struct srv_own own = {0, 0};
    if (srv_inode == 0 ||
        rz_prog_port_table_scan(srv_udp_table, srv_port.port, srv_read_own, &own) < 0)
        return -1;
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
            if (strcmp(what, KNOWN_BUDGET_ENV) == 0) {
                fprintf(stderr, SRV_PROG ": " KNOWN_BUDGET_ENV " '%s' is not a size (like 64M)\n",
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

/* Checks a cap of open log files given as what (the option or the variable): a whole number
 * from 1 to SRV_OPEN_FILES_MAX, else one line on standard error. Returns 0 or 2. */
static int srv_count_check(const char *what, const char *text) {
    char *end = NULL;
    errno = 0;
    long n = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
    if (errno == 0 && end != NULL && *end == '\0' && n >= 1 && n <= SRV_OPEN_FILES_MAX) return 0;
    fprintf(stderr, SRV_PROG ": %s '%s' is not a number of files from 1 to %ld\n", what, text,
            SRV_OPEN_FILES_MAX);
    return 2;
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

/* What the command line chose; the unset ones come from the environment or a default. */
struct srv_opts {
    const char *dir;         /* from --log-dir; null: $LOG_DIR or SRV_DEFAULT_DIR */
    const char *budget;      /* from --queue-budget; null: $LOG_QUEUE_BUDGET or the library's */
    const char *rotate_size; /* from --rotate-size; null: $LOG_ROTATE_SIZE or the library's */
    const char *rotate_keep; /* from --rotate-keep; null: $LOG_ROTATE_KEEP or the library's */
    const char *port;        /* from --port; null: $LOG_PORT or KNOWN_PORT */
    const char *files;       /* from --open-files; null: $LOG_OPEN_FILES or the library's */
    long mask;               /* from --umask */
    int quiet;               /* 1 with --quiet */
};

/* A phase's result when the program goes on to the next phase; any other result is the exit
 * status to end with. */
#define SRV_GO_ON (-1)

/* The options that take a value, as "--opt VALUE" or "--opt=VALUE". */
enum srv_valued {
    SRV_OPT_LOG_DIR,
    SRV_OPT_QUEUE_BUDGET,
    SRV_OPT_UMASK,
    SRV_OPT_ROTATE_SIZE,
    SRV_OPT_ROTATE_KEEP,
    SRV_OPT_PORT,
    SRV_OPT_OPEN_FILES,
    SRV_OPT_VALUED
};
static const char *const srv_valued_names[SRV_OPT_VALUED] = {
    "--log-dir",     "--queue-budget", "--umask",     "--rotate-size",
    "--rotate-keep", "--port",         "--open-files"};

/* Checks a rotation setting given as what (an option or its variable) with the library's own
 * reading (known.h), which log_entry() would refuse in the same words: 0 when it is kept as
 * given, 2 after one line on standard error. */
static int srv_rotate_check(int which, const char *what, const char *text) {
    char msg[KNOWN_ROTATE_MSG_SIZE];
    size_t size = 0;
    int keep = 0;
    int rc = which == SRV_OPT_ROTATE_SIZE ? known_rotate_size(what, text, &size, msg, sizeof msg)
                                          : known_rotate_keep(what, text, &keep, msg, sizeof msg);
    if (rc == 0) return 0;
    fprintf(stderr, SRV_PROG ": %s\n", msg);
    return 2;
}

/* Whether argv[*i] names an option that takes a value. Gives its enum srv_valued with *value
 * set, and *i moved onto the value when it is the next argument; -1 for any other argument;
 * -2, after the usage line, when the value is missing or empty. */
static int srv_valued_option(int argc, char **argv, int *i, const char **value) {
    const char *a = argv[*i];
    size_t an = strlen(a);
    for (int k = 0; k < SRV_OPT_VALUED; k++) {
        size_t kn = strlen(srv_valued_names[k]);
        if (strncmp(a, srv_valued_names[k], kn) != 0 || (an != kn && a[kn] != '=')) continue;
        const char *missing = NULL; /* what to name in the usage line */
        if (an == kn) {
            if (*i + 1 >= argc || argv[*i + 1][0] == '\0')
                missing = a;
            else
                *value = argv[++*i];
        } else {
            *value = a + kn + 1;
            if (**value == '\0') missing = srv_valued_names[k];
        }
        if (missing != NULL) {
            (void)srv_bad_usage("a value must follow", missing);
            return -2;
        }
        return k;
    }
    return -1;
}

/* Takes the value of option which (an enum srv_valued) into o. SRV_GO_ON, or 2 after the
 * usage line when the value is not what the option takes. */
static int srv_take_value(struct srv_opts *o, int which, const char *value) {
    if (which == SRV_OPT_LOG_DIR) {
        o->dir = value;
    } else if (which == SRV_OPT_PORT) {
        if (known_parse_port(value) < 0)
            return srv_bad_usage("not a port (1 to " DZ_TOOLS_PORT_MAX_TEXT ")", value);
        o->port = value;
    } else if (which == SRV_OPT_QUEUE_BUDGET) {
        if (srv_size_check("--queue-budget", value) != 0) return 2;
        o->budget = value;
    } else if (which == SRV_OPT_ROTATE_SIZE || which == SRV_OPT_ROTATE_KEEP) {
        if (srv_rotate_check(which, srv_valued_names[which], value) != 0) return 2;
        *(which == SRV_OPT_ROTATE_SIZE ? &o->rotate_size : &o->rotate_keep) = value;
    } else if (which == SRV_OPT_OPEN_FILES) {
        if (srv_count_check("--open-files", value) != 0) return 2;
        o->files = value;
    } else {
        char *end = NULL;
        errno = 0;
        o->mask = strtol(value, &end, 8);
        if (errno != 0 || *end != '\0' || o->mask < 0 || o->mask > 0777)
            return srv_bad_usage("not an octal mode", value);
    }
    return SRV_GO_ON;
}

/* The arguments phase: fills o from the command line. SRV_GO_ON to run; 0 after the help or
 * the version; 2, after the usage line, for a wrong command line. */
static int srv_parse_args(int argc, char **argv, struct srv_opts *o) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = NULL;
        int which = srv_valued_option(argc, argv, &i, &value);
        if (which == -2) return 2;
        if (which >= 0) {
            int rc = srv_take_value(o, which, value);
            if (rc != SRV_GO_ON) return rc;
        } else if (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0) {
            o->quiet = 1;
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
    return SRV_GO_ON;
}

/* Hands a rotation setting chosen on the command line (value) to the library through its
 * variable name, or checks the one already there. SRV_GO_ON, 2 or 1 as srv_apply_env(). */
static int srv_rotate_env(int which, const char *name, const char *value) {
    if (value == NULL) {
        const char *env = getenv(name);
        if (env != NULL && env[0] != '\0' && srv_rotate_check(which, name, env) != 0) return 2;
    } else if (rz_prog_setenv(name, value) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set %s: %s\n", name, strerror(errno));
        return 1;
    }
    return SRV_GO_ON;
}

/* The environment phase: hands the chosen port, queue budget, rotation and cap of open files
 * to the library through LOG_PORT, LOG_QUEUE_BUDGET, LOG_ROTATE_SIZE, LOG_ROTATE_KEEP and
 * LOG_OPEN_FILES, or checks those already there, and sets the umask. SRV_GO_ON, 2 for a
 * variable that is not a value the server would keep (a LOG_PORT that is no port: log_entry()
 * would refuse it), 1 when the environment cannot be changed. */
static int srv_apply_env(const struct srv_opts *o) {
    (void)dz_tools_port_choose(o->port, &srv_port); /* an option that is no port was refused */
    if (srv_port.from == DZ_TOOLS_PORT_BAD_ENV) {
        fprintf(stderr,
                SRV_PROG ": " KNOWN_PORT_ENV " '%s' is not a port (1 to " DZ_TOOLS_PORT_MAX_TEXT
                         "); clients would send to the default " DZ_TOOLS_ENDPOINT "\n",
                srv_port.env);
        return 2;
    }
    if (dz_tools_port_apply(&srv_port) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set " KNOWN_PORT_ENV ": %s\n", strerror(errno));
        return 1;
    }
    int rc = srv_rotate_env(SRV_OPT_ROTATE_SIZE, KNOWN_ROTATE_SIZE_ENV, o->rotate_size);
    if (rc == SRV_GO_ON)
        rc = srv_rotate_env(SRV_OPT_ROTATE_KEEP, KNOWN_ROTATE_KEEP_ENV, o->rotate_keep);
    if (rc != SRV_GO_ON) return rc;
    if (o->budget == NULL) {
        const char *env = getenv(KNOWN_BUDGET_ENV);
        if (env != NULL && env[0] != '\0' && srv_size_check(KNOWN_BUDGET_ENV, env) != 0) return 2;
    } else if (rz_prog_setenv(KNOWN_BUDGET_ENV, o->budget) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set " KNOWN_BUDGET_ENV ": %s\n", strerror(errno));
        return 1;
    }
    if (o->files == NULL) {
        const char *env = getenv(KNOWN_OPEN_FILES_ENV);
        if (env != NULL && env[0] != '\0' && srv_count_check(KNOWN_OPEN_FILES_ENV, env) != 0)
            return 2;
    } else if (rz_prog_setenv(KNOWN_OPEN_FILES_ENV, o->files) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set " KNOWN_OPEN_FILES_ENV ": %s\n", strerror(errno));
        return 1;
    }
    (void)rz_prog_umask((int)o->mask);
    return SRV_GO_ON;
}

/* The port probe: SRV_GO_ON while the endpoint is free, 1 otherwise. It runs before
 * anything is made, so that a server that cannot run leaves no directory behind. Another
 * server could still take the port before log_entry() binds; that start then fails at its own
 * bind. */
static int srv_probe_port(void) {
    int busy = rz_prog_port_free(srv_port.port);
    if (busy == 0) return SRV_GO_ON;
    if (busy == EADDRINUSE)
        fprintf(stderr, SRV_PROG ": another server holds %s\n", srv_port.endpoint);
    else
        fprintf(stderr, SRV_PROG ": cannot bind %s: %s\n", srv_port.endpoint, strerror(busy));
    return 1;
}

/* The directory phase: chooses the log directory (--log-dir, else a non-empty LOG_DIR, else
 * SRV_DEFAULT_DIR) into *dir, makes it and checks that files can be written there, and hands
 * it to the server through LOG_DIR, which log_entry() reads as it starts.
 * SRV_GO_ON, or 1 after a line on standard error. */
static int srv_prepare_dir(const char **dir) {
    if (*dir == NULL) {
        const char *env = getenv(KNOWN_LOG_DIR_ENV);
        *dir = env != NULL && env[0] != '\0' ? env : SRV_DEFAULT_DIR;
    }
    /* The server would take records and drop every one: no module's file path fits. */
    if (strlen(*dir) > LOG_DIR_MAX) {
        fprintf(stderr,
                SRV_PROG
                ": log directory '%s' is too long: %zu characters, at most %d leave room "
                "for the module files' names\n",
                *dir, strlen(*dir), LOG_DIR_MAX);
        return 1;
    }
    if (srv_make_dir(*dir) != 0) {
        fprintf(stderr, SRV_PROG ": cannot use log directory '%s': %s\n", *dir, strerror(errno));
        return 1;
    }
    int werr = rz_prog_dir_writable(*dir);
    if (werr != 0) {
        fprintf(stderr, SRV_PROG ": cannot write log files into '%s': %s\n", *dir, strerror(werr));
        return 1;
    }
    if (rz_prog_setenv(KNOWN_LOG_DIR_ENV, *dir) != 0) {
        fprintf(stderr, SRV_PROG ": cannot set " KNOWN_LOG_DIR_ENV ": %s\n", strerror(errno));
        return 1;
    }
    return SRV_GO_ON;
}

/* The thread phase: takes what a stop needs while descriptors are free (a higher descriptor
 * limit, the socket table), routes the stop requests to the main thread and starts
 * srv_thread into *th. SRV_GO_ON, or 1 after a line on standard error. */
static int srv_start_thread(pthread_t *th) {
    rz_prog_raise_nofile();
    srv_udp_table = rz_prog_port_table_open();
    /* Before any thread exists, so that every thread inherits it: a write past the file size
     * limit (LimitFSIZE=, ulimit -f), a log file's or standard error's, fails with EFBIG
     * rather than ending the process with all that is queued, and one to a closed pipe with
     * EPIPE. */
    rz_file_block_write_signals();

    /* Before any thread exists, so that every thread of the process inherits the mask and the
     * stop requests reach only the rz_prog_stop_wait() of the main thread. */
    if (rz_prog_stop_setup() != 0) {
        fprintf(stderr, SRV_PROG ": cannot block signals\n");
        return 1;
    }
    int err = pthread_create(th, NULL, srv_thread, NULL);
    if (err != 0) {
        fprintf(stderr, SRV_PROG ": cannot start the server thread: %s\n", strerror(err));
        return 1;
    }
    rz_prog_stop_main();
    return SRV_GO_ON;
}

/* Waits up to 10 s for this server's socket to appear in the table and keeps its inode, so
 * that later looks at the table go without opening anything; makes the sending socket of the
 * stop (an empty datagram, which a server ignores); then, unless quiet or the server already
 * ended, prints the start-up line. */
static void srv_announce(const char *dir, int quiet) {
    int result = 0;
    double until = srv_now_s() + 10;
    while (!srv_finished(&result) && srv_now_s() < until) {
        if (srv_udp_table < 0 ||
            rz_prog_port_table_scan(srv_udp_table, srv_port.port, srv_find_own, NULL) == 1)
            break;
        base_suspendMS(5);
    }
    (void)log_snd(0, "");
    if (!quiet && !srv_finished(&result)) {
        char real[RZ_PROG_PATH_MAX];
        const char *shown = rz_prog_realpath(dir, real) != NULL ? real : dir;
        fprintf(stderr, SRV_PROG ": writing log files to %s, listening on %s\n", shown,
                srv_port.endpoint);
    }
}

/* What the stop and drop loop carries from one turn to the next. Main thread only. */
struct srv_watch {
    int stopping;             /* 1 once a stop was asked */
    double stop_at;           /* when it was asked, in srv_now_s() seconds */
    unsigned long drops_seen; /* the drop counter at the last reading; 0 for the new socket */
    int drops_last;           /* 1 from the stop request to the reading that follows it */
    double drops_at;          /* when the counter was last read */
};

/* Reports what the kernel dropped since the last reading, once a second and once more right
 * after a stop was asked. holds and drops are what srv_holds_port() just gave. */
static void srv_watch_drops(struct srv_watch *w, double now, int holds, unsigned long drops) {
    if (!w->drops_last && (w->stopping || now - w->drops_at < SRV_DROPS_EVERY_S)) return;
    if (holds == 1 && drops > w->drops_seen) {
        double span = now - w->drops_at;
        fprintf(stderr,
                SRV_PROG
                ": the kernel dropped %lu datagrams for %s in "
                "the last %.*f s: the receive buffer was full (see docs/operations.md, "
                "net.core.rmem_max)\n",
                drops - w->drops_seen, srv_port.endpoint, span < 1 ? 1 : 0, span);
    }
    if (holds == 1) w->drops_seen = drops;
    w->drops_at = now;
    w->drops_last = 0;
}

/* Once a stop was asked: sends the stop datagram again while it may not have got through, and
 * gives up when it does not reach the server in SRV_STOP_WAIT_S or the last writing does not
 * end in SRV_DRAIN_WAIT_S. SRV_GO_ON, or 1 after a line on standard error. */
static int srv_push_stop(const struct srv_watch *w, double now, int holds) {
    if (!w->stopping) return SRV_GO_ON;
    if (holds == -1 && now - w->stop_at <= SRV_STOP_WAIT_S) {
        /* Nothing tells whether it got through: sent for a while, then waited for. */
        (void)dz_tools_send_stop();
    } else if (holds == 1) {
        if (now - w->stop_at > SRV_STOP_WAIT_S) {
            fprintf(stderr,
                    SRV_PROG
                    ": the stop did not reach the server in %d s (the loopback "
                    "delivers nothing); exiting without writing what is still queued\n",
                    SRV_STOP_WAIT_S);
            return 1;
        }
        (void)dz_tools_send_stop();
    } else if (now - w->stop_at > SRV_DRAIN_WAIT_S) {
        fprintf(stderr,
                SRV_PROG
                ": the server did not finish writing in %d s after the stop; "
                "exiting\n",
                SRV_DRAIN_WAIT_S);
        return 1;
    }
    return SRV_GO_ON;
}

/* The stop and drop loop, until log_entry() returns (its result in *result): after the first
 * stop signal the stop datagram is sent at once and again every SRV_RESEND_MS while the server
 * still holds the port, since a datagram is lost when the socket's receive buffer is full. The
 * socket is new, so its drop counter starts at 0: the first reading reports the drops of the
 * first second (of a flood that began with the server) rather than taking them as the
 * baseline. When a stop is asked, the counter is read once more before the stop datagram goes
 * out, so the drops of the last part of a second are reported too. SRV_GO_ON once log_entry()
 * returned, 1 when the stop or the last writing was given up. SIGHUP, at any time, has the
 * run reopen its log files and changes nothing here. */
static int srv_watch_until_done(int *result) {
    struct srv_watch w = {0, 0, 0, 0, srv_now_s()};
    while (!srv_finished(result)) {
        double now = srv_now_s();
        unsigned long drops = 0;
        int holds = srv_holds_port(&drops);
        srv_watch_drops(&w, now, holds, drops);
        if (srv_push_stop(&w, now, holds) != SRV_GO_ON) return 1;
        int asked = rz_prog_stop_wait(w.stopping ? SRV_RESEND_MS : 1000);
        if (asked == RZ_PROG_STOP_REOPEN) {
            /* -1 while no run is up (before its threads start, after they end): no file is
             * open then. */
            (void)log_reopen();
        } else if (asked == RZ_PROG_STOP_ASKED && !w.stopping) {
            w.stopping = 1;
            w.stop_at = srv_now_s();
            w.drops_last = 1;
        }
    }
    return SRV_GO_ON;
}

int main(int argc, char **argv) {
    struct srv_opts o = {NULL, NULL, NULL, NULL, NULL, NULL, SRV_DEFAULT_UMASK, 0};
    pthread_t th;
    int rc = srv_parse_args(argc, argv, &o);
    if (rc == SRV_GO_ON) rc = srv_apply_env(&o);
    if (rc == SRV_GO_ON) rc = srv_probe_port();
    if (rc == SRV_GO_ON) rc = srv_prepare_dir(&o.dir);
    if (rc == SRV_GO_ON) rc = srv_start_thread(&th);
    if (rc != SRV_GO_ON) return rc;

    srv_announce(o.dir, o.quiet);
    int result = 0;
    if (srv_watch_until_done(&result) != SRV_GO_ON) return 1;
    pthread_join(th, NULL);
    if (result != 0) {
        /* log_entry()'s own message ends without a line end; give the terminal one. */
        fputc('\n', stdout);
        fflush(stdout);
        return 1;
    }
    return 0;
}
