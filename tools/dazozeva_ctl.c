/* SPDX-License-Identifier: MIT
 *
 * dazozeva-ctl: the operator's program. It lists and stores the per-module levels of
 * $CONF_DIR/log.cfg, sends one record for a module to check the path to the log server from
 * end to end, and stops the server. Everything goes through the library's public functions;
 * the program adds only the checks of its command line and the wording of its errors.
 *
 * Exit status: 0 done, 1 the library refused or failed, 2 a wrong command line (then nothing
 * has been written or sent).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"

#define CTL_PROG "dazozeva-ctl"
#define CTL_MSG_SIZE 4096  /* a joined message; the record cuts what does not fit it */
#define CTL_PATH_SIZE 4096 /* CONF_DIR/log.cfg, for error messages */
#define CTL_NAME_MAX 117   /* the longest module name log.cfg can hold */

static const char CTL_LEVELS[] = "1 to 5 or none, fatal, warn, run, debug";

static const char CTL_USAGE[] =
    "Usage: " CTL_PROG
    " [--conf-dir DIR] COMMAND [ARGS]\n"
    "Lists and sets the levels of the modules that log through dazozeva, and talks to the\n"
    "log server on 127.0.0.1:1977.\n"
    "\n"
    "Commands:\n"
    "  list [--file PATH]            the per-module levels of $CONF_DIR/log.cfg\n"
    "  set MODULE LEVEL              store the level of MODULE\n"
    "  set-default LEVEL             store the level of modules without one of their own\n"
    "  send MODULE LEVEL MESSAGE...  register MODULE and emit one record to the server\n"
    "  stop                          send the stop datagram to the log server\n"
    "\n"
    "LEVEL is 1 to 5 or none, fatal, warn, run, debug, in any case.\n"
    "Options:\n"
    "  --conf-dir DIR  use DIR/log.cfg (default: $CONF_DIR)\n"
    "  -h, --help      print this help, or a command's help after the command\n"
    "  -V, --version   print the version\n"
    "Exit status: 0 done, 1 failed, 2 wrong command line.\n";

/* One entry per command: its name, its arguments, its help, and how many positional
 * arguments it takes (max -1: any number from min on). */
struct ctl_cmd {
    const char *name;
    const char *args;
    const char *help;
    int min;
    int max;
    int (*run)(int argc, char **argv);
};

static const struct ctl_cmd *ctl_current; /* the command being run; main thread only */

/* One line on standard error and status 2, for every mistake on the command line. */
static int ctl_bad_usage(const char *what, const char *arg) {
    if (ctl_current != NULL)
        fprintf(stderr, CTL_PROG " %s: %s '%s'; try '" CTL_PROG " %s --help'\n", ctl_current->name,
                what, arg, ctl_current->name);
    else
        fprintf(stderr, CTL_PROG ": %s '%s'; try '" CTL_PROG " --help'\n", what, arg);
    return 2;
}

static const char *const CTL_WORDS[] = {"none", "fatal", "warn", "run", "debug"};

/* The level named by text: exactly one digit from 1 to 5, or a level word in any case.
 * Returns 0 for anything else. */
static int ctl_parse_level(const char *text) {
    if (text[0] >= '1' && text[0] <= '5' && text[1] == '\0') return text[0] - '0';
    for (int i = 0; i < 5; i++)
        if (strcasecmp(text, CTL_WORDS[i]) == 0) return i + 1;
    return 0;
}

/* The word of a level of the scale; a current level of 0 (none configured) has none. */
static const char *ctl_level_word(int level) {
    return level >= 1 && level <= 5 ? CTL_WORDS[level - 1] : "unset";
}

/* The configuration directory the library will use, or null (with a message) when there is
 * none: log.cfg is then neither read nor written. */
static const char *ctl_conf_dir(void) {
    const char *dir = getenv("CONF_DIR");
    if (dir == NULL || dir[0] == '\0') {
        fprintf(stderr, CTL_PROG
                ": no configuration directory: set CONF_DIR or give "
                "--conf-dir DIR\n");
        return NULL;
    }
    return dir;
}

/* Says why log_setlevel() refused to store a level for name (null: the default), as far as
 * the outside of the file tells. */
static void ctl_explain_refusal(const char *dir, const char *name) {
    char path[CTL_PATH_SIZE];
    struct stat st;
    int n = snprintf(path, sizeof path, "%s/log.cfg", dir);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, CTL_PROG ": level not stored: CONF_DIR is too long\n");
    } else if (name != NULL && strlen(name) > CTL_NAME_MAX) {
        fprintf(stderr, CTL_PROG ": level not stored: module names have at most %d characters\n",
                CTL_NAME_MAX);
    } else if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, CTL_PROG ": level not stored: %s is not a directory\n", dir);
    } else if (stat(path, &st) == 0) {
        fprintf(stderr,
                CTL_PROG
                ": level not stored: %s cannot be read or replaced; it is "
                "left as it is\n",
                path);
    } else {
        fprintf(stderr, CTL_PROG ": level not stored: cannot write %s\n", path);
    }
}

static int ctl_store(const char *name, const char *level_text) {
    int level = ctl_parse_level(level_text);
    if (level == 0) return ctl_bad_usage("bad level (use 1 to 5 or a level word)", level_text);
    const char *dir = ctl_conf_dir();
    if (dir == NULL) return 1;
    /* A save that failed after the tree was built may still give 0: a log.cfg that is not
     * there afterwards is a refusal too. */
    char path[CTL_PATH_SIZE];
    struct stat st;
    int n = snprintf(path, sizeof path, "%s/log.cfg", dir);
    if (log_setlevel(name, level) != 0 || n < 0 || (size_t)n >= sizeof path ||
        stat(path, &st) != 0) {
        ctl_explain_refusal(dir, name);
        return 1;
    }
    return 0;
}

static int ctl_set(int argc, char **argv) {
    (void)argc;
    if (argv[0][0] == '\0') return ctl_bad_usage("empty module name (use set-default)", "");
    return ctl_store(argv[0], argv[1]);
}

static int ctl_set_default(int argc, char **argv) {
    (void)argc;
    return ctl_store(NULL, argv[0]);
}

static const char *ctl_list_file; /* from list --file; main thread only */

static int ctl_list(int argc, char **argv) {
    (void)argc;
    (void)argv;
    if (ctl_conf_dir() == NULL) return 1;
    if (ctl_list_file == NULL) {
        int rc = log_listlevel(stdout);
        if (fflush(stdout) != 0 || rc != 0) {
            fprintf(stderr, CTL_PROG ": listing failed\n");
            return 1;
        }
        return 0;
    }
    /* log_listlevel2file() gives 0 also when it cannot open the file: try it first, so that
     * such a failure is reported. Opening for appending creates the file, as the listing
     * would, and leaves an existing one as it is until the listing empties it. */
    FILE *probe = fopen(ctl_list_file, "a");
    if (probe == NULL) {
        fprintf(stderr, CTL_PROG ": cannot write %s: %s\n", ctl_list_file, strerror(errno));
        return 1;
    }
    fclose(probe);
    if (log_listlevel2file(ctl_list_file) != 0) {
        fprintf(stderr, CTL_PROG ": cannot write %s\n", ctl_list_file);
        return 1;
    }
    return 0;
}

/* Joins the words with single spaces into out (cap bytes, cap > 0), keeping it terminated;
 * what does not fit is cut. */
static void ctl_join(char *out, size_t cap, int argc, char **argv) {
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < argc && used + 1 < cap; i++) {
        int n = snprintf(out + used, cap - used, "%s%s", i > 0 ? " " : "", argv[i]);
        if (n < 0) break;
        used += (size_t)n < cap - used ? (size_t)n : cap - used - 1;
    }
}

static int ctl_send(int argc, char **argv) {
    const char *module = argv[0];
    if (module[0] == '\0') return ctl_bad_usage("empty module name", "");
    int level = ctl_parse_level(argv[1]);
    if (level == 0) return ctl_bad_usage("bad level (use 1 to 5 or a level word)", argv[1]);
    char msg[CTL_MSG_SIZE];
    ctl_join(msg, sizeof msg, argc - 2, argv + 2);

    /* The file shown in the record's prefix (at level debug) is this program, not a path of
     * the machine it was built on. */
    const char *file = strrchr(__FILE__, '/');
    file = file != NULL ? file + 1 : __FILE__;
    log_setname(module);
    int rc = writeLogInfo(NULL, level, file, __LINE__, "%s", msg);
    if (rc < 0) {
        fprintf(stderr, CTL_PROG ": not sent: no socket could be made\n");
        return 1;
    }
    if (rc > 0) {
        fprintf(stderr,
                CTL_PROG ": not sent: the level of %s is %s, below %s; raise it with '" CTL_PROG
                         " set %s %s'\n",
                module, ctl_level_word(rc), ctl_level_word(level), module, ctl_level_word(level));
        return 1;
    }
    return 0;
}

static int ctl_stop(int argc, char **argv) {
    (void)argc;
    (void)argv;
    if (dz_tools_send_stop() != 0) {
        fprintf(stderr, CTL_PROG ": not sent: no socket could be made\n");
        return 1;
    }
    return 0;
}

static const struct ctl_cmd ctl_cmds[] = {
    {"list", "[--file PATH]",
     "Lists the per-module levels of $CONF_DIR/log.cfg, one line a module: a tab, the name\n"
     "padded to 32 columns, and LOG_NONE..LOG_DEBUG, or INVALID for a level outside 1 to 5.\n"
     "The default level is not listed.\n"
     "  --file PATH  write the listing into PATH (created or emptied) instead\n",
     0, 0, ctl_list},
    {"set", "MODULE LEVEL",
     "Stores LEVEL for MODULE in $CONF_DIR/log.cfg, creating the file when it is missing.\n"
     "Processes of the module take it up within a second or two.\n",
     2, 2, ctl_set},
    {"set-default", "LEVEL",
     "Stores LEVEL as the default level: the level of every module without one of its own.\n", 1, 1,
     ctl_set_default},
    {"send", "MODULE LEVEL MESSAGE...",
     "Registers MODULE (as a program would with log_setname) and emits one record of LEVEL\n"
     "whose text is the words of MESSAGE joined by blanks, to check the path to the log\n"
     "server. It is sent only when the module's current level is at least LEVEL (exit\n"
     "status 1 otherwise). Arguments after LEVEL are all message, whatever they start with.\n",
     3, -1, ctl_send},
    {"stop", "",
     "Sends the stop datagram to 127.0.0.1:1977: the log server writes what it received,\n"
     "closes its files and ends. Nothing tells whether a server was there.\n",
     0, 0, ctl_stop},
};

static void ctl_cmd_help(const struct ctl_cmd *c) {
    printf("Usage: " CTL_PROG " [--conf-dir DIR] %s %s\n%s", c->name, c->args, c->help);
    if (c->run == ctl_set || c->run == ctl_set_default || c->run == ctl_send)
        printf("LEVEL is %s, in any case.\n", CTL_LEVELS);
    printf("  --conf-dir DIR  use DIR/log.cfg (default: $CONF_DIR)\n");
}

/* Takes "--conf-dir DIR" (or "--conf-dir=DIR") at argv[*i]. Returns 1 when taken, 0 when
 * argv[*i] is another argument, 2 for a missing directory (message given). */
static int ctl_take_conf_dir(int argc, char **argv, int *i) {
    const char *a = argv[*i];
    const char *dir;
    if (strcmp(a, "--conf-dir") == 0) {
        if (*i + 1 >= argc || argv[*i + 1][0] == '\0')
            return ctl_bad_usage("a directory must follow", a);
        dir = argv[++*i];
    } else if (strncmp(a, "--conf-dir=", 11) == 0) {
        if (a[11] == '\0') return ctl_bad_usage("a directory must follow", "--conf-dir");
        dir = a + 11;
    } else {
        return 0;
    }
    if (setenv("CONF_DIR", dir, 1) != 0) {
        fprintf(stderr, CTL_PROG ": cannot set CONF_DIR: %s\n", strerror(errno));
        exit(1);
    }
    return 1;
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        int taken = ctl_take_conf_dir(argc, argv, &i);
        if (taken == 2) return 2;
        if (taken == 1) continue;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(CTL_USAGE, stdout);
            return 0;
        }
        if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            printf(CTL_PROG " " DAZOZEVA_VERSION "\n");
            return 0;
        }
        return ctl_bad_usage("unknown option", a);
    }
    if (i >= argc) {
        fputs(CTL_PROG ": a command is needed; try '" CTL_PROG " --help'\n", stderr);
        return 2;
    }
    const char *name = argv[i++];
    for (size_t c = 0; c < sizeof ctl_cmds / sizeof ctl_cmds[0]; c++)
        if (strcmp(name, ctl_cmds[c].name) == 0) ctl_current = &ctl_cmds[c];
    if (ctl_current == NULL) return ctl_bad_usage("unknown command", name);

    /* The command's options come before its first positional argument; "--" ends them. */
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        int taken = ctl_take_conf_dir(argc, argv, &i);
        if (taken == 2) return 2;
        if (taken == 1) continue;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            ctl_cmd_help(ctl_current);
            return 0;
        }
        if (ctl_current->run == ctl_list && strcmp(a, "--file") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return ctl_bad_usage("a path must follow", a);
            ctl_list_file = argv[++i];
            continue;
        }
        return ctl_bad_usage("unknown option", a);
    }
    int npos = argc - i;
    if (npos < ctl_current->min)
        return ctl_bad_usage("missing arguments; expected", ctl_current->args);
    if (ctl_current->max >= 0 && npos > ctl_current->max)
        return ctl_bad_usage("unexpected argument", argv[i + ctl_current->max]);
    return ctl_current->run(npos, argv + i);
}
