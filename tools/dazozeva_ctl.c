/* SPDX-License-Identifier: MIT
 *
 * dazozeva-ctl: the operator's program. It lists and stores the per-module levels of
 * $CONF_DIR/log.cfg, sends one record for a module to check the path to the log server from
 * end to end, tells whether a server holds 127.0.0.1 on its port (--port, LOG_PORT or 1977)
 * and stops the server. Levels and
 * records go through the library's public functions; the program adds the checks of its
 * command line, the reasons of a refusal, and what status reads from /proc (on Windows from
 * the system's UDP table). Whether log.cfg reads as a level configuration is asked of the
 * library's own reader (dazozeva_tools_cfg.h), on the file itself.
 *
 * It claims only what happened: send exits 0 only when a record went out, set only when the
 * level is in log.cfg, list only when it could read the file it lists.
 *
 * Exit status: 0 done, 1 the library refused or failed, 2 a wrong command line (then nothing
 * has been written or sent), 3 for status and stop when nothing holds the port, 4 for them when
 * a program holds it that is not known to host a dazozeva server, 5 when a process holds it
 * that does not read it (no server serves the port).
 */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _XOPEN_SOURCE 700 /* POSIX.1-2008 with the X/Open extensions (fileno) */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dazozeva.h"
#include "dazozeva_tools.h"
#include "dazozeva_tools_cfg.h"
#include "known/known.h"
#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_prog.h"

#define CTL_PROG "dazozeva-ctl"
#define CTL_MSG_SIZE 4096             /* a joined message; the record cuts what does not fit it */
#define CTL_PATH_SIZE 4096            /* CONF_DIR/log.cfg, for error messages */
#define CTL_NAME_MAX KNOWN_MODULE_MAX /* the longest module name log.cfg can hold */
#define CTL_RECORD_NAME KNOWN_RECORD_NAME_MAX /* the most of a module name a record carries */
#define CTL_CONF_DIR_MAX KNOWN_CONF_DIR_MAX   /* the longest CONF_DIR the library takes */
#define CTL_RECORD_NAME_TEXT DZ_TOOLS_TEXT(KNOWN_RECORD_NAME_MAX)
#define CTL_STATUS_NONE 3      /* exit status of status and stop when nothing holds the port */
#define CTL_STATUS_OTHER 4     /* ... when a program holds it that is no known server host */
#define CTL_STATUS_DEAF 5      /* ... when its holder does not read it: no server serves it */
#define CTL_PROBE_MS 2000      /* a holder that reads nothing in this long is not serving */
#define CTL_PROBE_QUIET_MS 100 /* an empty queue this long after the probe: it was read */
#define CTL_STOP_WAIT_MS 10000 /* a server that still holds its port after this did not stop */
#define CTL_STOP_RESEND_MS 500 /* the stop datagram goes again after this while held */
#define CTL_SERVER_NAME "dazozeva-server" /* the program that hosts the server */
#define CTL_LIBRARY_NAME "libdazozeva."   /* the shared library, which can host it (log_entry) */

#define CTL_LEVELS_TEXT "1 to 5 or none, fatal, warn, run, debug"
static const char CTL_LEVELS[] = CTL_LEVELS_TEXT;

static const char CTL_HELP_TEXT[] =
    "Usage: " CTL_PROG
    " [--conf-dir DIR] [--port N] COMMAND [ARGS]\n"
    "Lists and sets the levels of the modules that log through dazozeva, and talks to the\n"
    "log server on " DZ_TOOLS_ENDPOINT
    " (or the port of --port or $LOG_PORT).\n"
    "\n"
    "Commands:\n"
    "  list [--file PATH]            the per-module levels of $CONF_DIR/log.cfg\n"
    "  set MODULE LEVEL              store the level of MODULE\n"
    "  set-default LEVEL             store the level of modules without one of their own\n"
    "  send MODULE LEVEL MESSAGE...  register MODULE and emit one record to the server\n"
    "  status                        whether a log server holds the port, which port, and\n"
    "                                the configuration in use\n"
    "  stop                          send the stop datagram to the log server\n"
    "\n"
    "LEVEL is 1 to 5 or none, fatal, warn, run, debug (also error = fatal, info = run), in\n"
    "any case.\n"
    "Options:\n"
    "  --conf-dir DIR  use DIR/log.cfg (default: $CONF_DIR)\n"
    "  --port N        the server's port, 1 to " DZ_TOOLS_PORT_MAX_TEXT
    " (default: $LOG_PORT, or " DZ_TOOLS_TEXT(KNOWN_PORT) ")\n"
    "  -h, --help      print this help, or a command's help after the command\n"
    "  -V, --version   print the version\n"
    "Exit status: 0 done, 1 failed, 2 wrong command line, 3 nothing holds the port\n"
    "(status, stop), 4 a program that is not a dazozeva server holds it (status, stop),\n"
    "5 a process holds it that does not read it: no server serves it (status, stop).\n";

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
static const char *ctl_port_option;       /* the text of --port, or null; main thread only */
static struct dz_tools_port ctl_port;     /* the port chosen before the command runs */

/* One line on standard error and status 2, for every mistake on the command line. */
static int ctl_bad_usage(const char *what, const char *arg) {
    if (ctl_current != NULL)
        fprintf(stderr, CTL_PROG " %s: %s '%s'; try '" CTL_PROG " %s --help'\n", ctl_current->name,
                what, arg, ctl_current->name);
    else
        fprintf(stderr, CTL_PROG ": %s '%s'; try '" CTL_PROG " --help'\n", what, arg);
    return 2;
}

/* The level named by text: exactly one digit from 1 to 5, or a level word as log.cfg takes it
 * by hand (known_level_word(), any case, no blanks around it). Returns 0 for anything else. */
static int ctl_parse_level(const char *text) {
    if (text[0] >= '1' && text[0] <= '5' && text[1] == '\0') return text[0] - '0';
    return known_level_word(text, strlen(text));
}

/* The word of a level of the scale; a current level of 0 (none configured) has none. */
static const char *ctl_level_word(int level) {
    const char *word = known_level_name(level);
    return word != NULL ? word : "unset";
}

/* What the library makes of the configuration, as far as this program can tell. */
enum ctl_cfg_state {
    CTL_CFG_UNSET,      /* CONF_DIR unset or empty: no file is used */
    CTL_CFG_TOO_LONG,   /* CONF_DIR longer than the library takes: no file is used */
    CTL_CFG_NO_DIR,     /* CONF_DIR is not a directory */
    CTL_CFG_NO_FILE,    /* a directory without log.cfg: no level is set yet */
    CTL_CFG_UNREADABLE, /* log.cfg exists but the library cannot read it */
    CTL_CFG_OK          /* log.cfg exists and can be read */
};

/* The configuration in use: its state, CONF_DIR, and the path of log.cfg with the reason of an
 * unreadable file. */
struct ctl_cfg {
    enum ctl_cfg_state state;
    const char *dir;          /* CONF_DIR; null when unset */
    char path[CTL_PATH_SIZE]; /* dir/log.cfg; empty for UNSET and TOO_LONG */
    char why[256];            /* for UNREADABLE: why, in a few words */
};

/* Removes the entry name of the directory dir (a string) for ctl_remove_dir(). */
static void ctl_remove_entry(const char *name, void *dir) {
    char p[CTL_PATH_SIZE];
    int n = snprintf(p, sizeof p, "%s/%s", (const char *)dir, name);
    if (n > 0 && (size_t)n < sizeof p) (void)remove(p);
}

/* Removes the entries of the directory dir (no subdirectories expected) and dir itself. */
static void ctl_remove_dir(const char *dir) {
    (void)rz_prog_dir_each(dir, ctl_remove_entry, (void *)dir);
    (void)rz_prog_rmdir(dir);
}

/* Finds out what the library makes of $CONF_DIR and its log.cfg. */
static void ctl_cfg_look(struct ctl_cfg *c) {
    memset(c, 0, sizeof *c);
    c->dir = getenv(KNOWN_CONF_DIR_ENV);
    if (c->dir == NULL || c->dir[0] == '\0') {
        c->state = CTL_CFG_UNSET;
        return;
    }
    int n = snprintf(c->path, sizeof c->path, "%s/" KNOWN_CFG_FILE, c->dir);
    if (strlen(c->dir) > CTL_CONF_DIR_MAX || n < 0 || (size_t)n >= sizeof c->path) {
        c->path[0] = '\0';
        c->state = CTL_CFG_TOO_LONG;
        return;
    }
    if (rz_prog_path_kind(c->dir) != RZ_PROG_PATH_DIR) {
        c->state = CTL_CFG_NO_DIR;
        return;
    }
    const int kind = rz_prog_path_kind(c->path);
    if (kind < 0 && errno == ENOENT) {
        c->state = CTL_CFG_NO_FILE;
        return;
    }
    FILE *f = fopen(c->path, "r");
    if (f == NULL) {
        snprintf(c->why, sizeof c->why, "%s", strerror(errno));
        c->state = CTL_CFG_UNREADABLE;
        return;
    }
    fclose(f);
    if (kind == RZ_PROG_PATH_DIR) {
        snprintf(c->why, sizeof c->why, "it is a directory");
        c->state = CTL_CFG_UNREADABLE;
        return;
    }
    c->state = CTL_CFG_OK;
}

/* Refines CTL_CFG_OK to CTL_CFG_UNREADABLE when the library's reader refuses the file. Only
 * worth its cost where the answer is otherwise unknown: a file that lists modules was read. */
static void ctl_cfg_check_parse(struct ctl_cfg *c) {
    if (c->state == CTL_CFG_OK && dz_tools_cfg_parses(c->path) == 0) {
        snprintf(c->why, sizeof c->why, "its text is not a level configuration");
        c->state = CTL_CFG_UNREADABLE;
    }
}

/* One line on standard error, starting with prefix ("not sent", "cannot list", ...), for a
 * configuration in which nothing can be read or stored. Returns 1 when it printed (the caller
 * gives up), 0 for NO_FILE and OK. */
static int ctl_cfg_refuse(const struct ctl_cfg *c, const char *prefix) {
    switch (c->state) {
        case CTL_CFG_UNSET:
            fprintf(stderr,
                    CTL_PROG
                    ": %s: no configuration directory: set CONF_DIR or give "
                    "--conf-dir DIR\n",
                    prefix);
            return 1;
        case CTL_CFG_TOO_LONG:
            fprintf(stderr, CTL_PROG ": %s: CONF_DIR is longer than %d characters\n", prefix,
                    CTL_CONF_DIR_MAX);
            return 1;
        case CTL_CFG_NO_DIR:
            fprintf(stderr, CTL_PROG ": %s: %s is not a directory\n", prefix, c->dir);
            return 1;
        case CTL_CFG_UNREADABLE:
            fprintf(stderr, CTL_PROG ": %s: %s cannot be read (%s)\n", prefix, c->path, c->why);
            return 1;
        case CTL_CFG_NO_FILE:
        case CTL_CFG_OK:
            break;
    }
    return 0;
}

/* The listing of log_listlevel(), in memory: *text (malloc'd, to be freed) and the number of
 * modules listed. Returns -1 when no memory stream could be made. */
static int ctl_listing(char **text, size_t *len, int *modules) {
    *text = NULL;
    *len = 0;
    struct rz_prog_mem m;
    FILE *mem = rz_prog_mem_open(&m, text, len);
    if (mem == NULL) return -1;
    int rc = log_listlevel(mem);
    if (rz_prog_mem_close(&m) != 0 || rc != 0) {
        free(*text);
        *text = NULL;
        return -1;
    }
    *modules = 0;
    for (size_t i = 0; i < *len; i++) *modules += (*text)[i] == '\n';
    return 0;
}

/* Says why log_setlevel() refused to store a level for name (null: the default), as far as
 * the outside of the file tells. */
static void ctl_explain_refusal(const char *name) {
    struct ctl_cfg c;
    ctl_cfg_look(&c);
    if (ctl_cfg_refuse(&c, "level not stored")) return;
    if (name != NULL && strlen(name) > CTL_NAME_MAX) {
        fprintf(stderr, CTL_PROG ": level not stored: module names have at most %d characters\n",
                CTL_NAME_MAX);
        return;
    }
    ctl_cfg_check_parse(&c);
    if (ctl_cfg_refuse(&c, "level not stored")) return;
    if (c.state == CTL_CFG_OK)
        fprintf(stderr, CTL_PROG ": level not stored: cannot replace %s (can %s be written?)\n",
                c.path, c.dir);
    else
        fprintf(stderr, CTL_PROG ": level not stored: cannot create %s (can %s be written?)\n",
                c.path, c.dir);
}

/* A module name that can never have a log file ('/' or '\' in it) is a wrong command line. */
static int ctl_check_module(const char *module, const char *empty_hint) {
    if (module[0] == '\0') return ctl_bad_usage(empty_hint, "");
    if (strpbrk(module, "/\\") != NULL)
        return ctl_bad_usage("a module name with '/' or '\\' can never have a log file:", module);
    return 0;
}

static int ctl_store(const char *name, const char *level_text) {
    int level = ctl_parse_level(level_text);
    if (level == 0) return ctl_bad_usage("bad level (use " CTL_LEVELS_TEXT ")", level_text);
    struct ctl_cfg c;
    ctl_cfg_look(&c);
    if (ctl_cfg_refuse(&c, "level not stored")) return 1;
    /* log_setlevel() gives -1 when nothing was stored; a store that gives 0 and still leaves
     * no log.cfg behind is a failure too. */
    if (log_setlevel(name, level) != 0 || rz_prog_path_kind(c.path) < 0) {
        ctl_explain_refusal(name);
        return 1;
    }
    if (name != NULL && strlen(name) > CTL_RECORD_NAME)
        fprintf(stderr,
                CTL_PROG
                ": warning: records carry only the first %d characters of a module "
                "name; the server files those of %s under '%.*s'\n",
                CTL_RECORD_NAME, name, CTL_RECORD_NAME, name);
    return 0;
}

static int ctl_set(int argc, char **argv) {
    (void)argc;
    int bad = ctl_check_module(argv[0], "empty module name (use set-default)");
    if (bad != 0) return bad;
    return ctl_store(argv[0], argv[1]);
}

static int ctl_set_default(int argc, char **argv) {
    (void)argc;
    return ctl_store(NULL, argv[0]);
}

static const char *ctl_list_file; /* from list --file; main thread only */

#define CTL_CFG_MAX DZ_TOOLS_CFG_MAX /* the longest log.cfg the library reads */
#define CTL_SHOWN_MAX 4              /* the longest shown form of one byte of a name */

/* Whether a byte of a module name is shown escaped in a listing: the control bytes (1 to 31
 * and 127, which could move a terminal's cursor or start a line of their own) and the
 * backslash, so that an escaped name never looks like another one. The C1 controls of UTF-8
 * take two bytes and are told by ctl_shown_c1(). */
static int ctl_shown_escaped(unsigned char b) {
    return (b >= 0x01 && b < 0x20) || b == 0x7f || b == '\\';
}

/* Whether the bytes b and next of a name are a C1 control in UTF-8 (U+0080 to U+009F: C2 80
 * to C2 9F), which a terminal may act on as it acts on ESC (C2 9B is CSI): both are shown
 * escaped, "\xc2\xHH", as ctl_put_shown() shows each. */
static int ctl_shown_c1(unsigned char b, int next) {
    return b == 0xc2 && next >= 0x80 && next <= 0x9f;
}

/* The shown form of byte b: "\t", "\n", "\r", "\\" or "\xHH" (two lower-case hex digits) for
 * a byte that ctl_shown_escaped() names, or any byte when escaped is set (a byte of a C1
 * control), b itself otherwise. Writes at most CTL_SHOWN_MAX bytes to out (when not null) and
 * returns how many. */
static size_t ctl_put_shown(char *out, unsigned char b, int escaped) {
    static const char hex[] = "0123456789abcdef";
    char e[CTL_SHOWN_MAX] = {(char)b};
    size_t n = 1;
    if (escaped || ctl_shown_escaped(b)) {
        e[0] = '\\';
        e[1] = (char)(b == '\t' ? 't' : b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\\' ? '\\' : 'x');
        n = 2;
        if (e[1] == 'x') {
            e[2] = hex[b >> 4];
            e[3] = hex[b & 0xf];
            n = 4;
        }
    }
    if (out != NULL) memcpy(out, e, n);
    return n;
}

/* The white space the library's reader trims around a line's path and content. */
static int ctl_cfg_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

static int ctl_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The byte of a node's path at in[i] (the path ends at end), written raw or as "%XX", into
 * *byte; returns how many characters it took, 1 or 3. */
static size_t ctl_path_byte(const char *in, size_t i, size_t end, unsigned char *byte) {
    const int hi = in[i] == '%' && end - i >= 3 ? ctl_hex(in[i + 1]) : -1;
    const int lo = hi >= 0 ? ctl_hex(in[i + 2]) : -1;
    *byte = lo >= 0 ? (unsigned char)(hi * 16 + lo) : (unsigned char)in[i];
    return lo >= 0 ? 3 : 1;
}

/* Rewrites the text of a log.cfg, len bytes at in, so that every byte of a node's path that
 * ctl_shown_escaped() names, and both bytes of a C1 control (ctl_shown_c1()), written raw or
 * as "%XX", are spelt in their shown form, which the
 * stored form takes as plain characters. Everything else stays as it is: comment and blank
 * lines, contents, white space, '/' and every other "%XX". The names keep their order and stay
 * distinct (the shown form is unambiguous), so the library lists the copy exactly as it lists
 * the file, with the names shown escaped and padded as shown. Writes to out when not null (room
 * for the returned length: at most CTL_SHOWN_MAX * len) and returns the new length; *changed
 * becomes 1 when a name changed. The path and its trimming are found as the reader finds them:
 * the line's text before its first '=', white space trimmed; '#' first makes a comment. */
static size_t ctl_escape_names(const char *in, size_t len, char *out, int *changed) {
    size_t o = 0;
    *changed = 0;
    for (size_t pos = 0; pos < len;) {
        const char *nl = memchr(in + pos, '\n', len - pos);
        const size_t end = nl != NULL ? (size_t)(nl - in) : len; /* the line's end */
        const size_t next = nl != NULL ? end + 1 : len;          /* the next line */
        size_t a = pos;
        size_t b = end;
        while (a < b && ctl_cfg_space(in[a])) a++;
        while (b > a && ctl_cfg_space(in[b - 1])) b--;
        const char *eq = a < b && in[a] != '#' ? memchr(in + a, '=', b - a) : NULL;
        /* A comment, a blank or a malformed line is kept whole; a node line up to its path. */
        const size_t keep = eq != NULL ? a : next;
        if (out != NULL) memcpy(out + o, in + pos, keep - pos);
        o += keep - pos;
        pos = next;
        if (eq == NULL) continue;
        size_t pb = (size_t)(eq - in); /* the path is [a, pb) */
        while (pb > a && ctl_cfg_space(in[pb - 1])) pb--;
        int c1_second = 0; /* the byte at i ends a C1 control */
        for (size_t i = a; i < pb;) {
            unsigned char byte;
            const size_t took = ctl_path_byte(in, i, pb, &byte);
            unsigned char after = 0;
            const int has_after = i + took < pb;
            if (has_after) (void)ctl_path_byte(in, i + took, pb, &after);
            const int c1 = c1_second || (has_after && ctl_shown_c1(byte, after));
            c1_second = !c1_second && c1;
            if (c1 || ctl_shown_escaped(byte)) {
                o += ctl_put_shown(out != NULL ? out + o : NULL, byte, c1);
                *changed = 1;
            } else {
                if (out != NULL) memcpy(out + o, in + i, took);
                o += took;
            }
            i += took;
        }
        /* The white space behind the path, '=', the content and the line end, as they are. */
        if (out != NULL) memcpy(out + o, in + pb, next - pb);
        o += next - pb;
    }
    return o;
}

/* Makes a private temporary directory (its path into dir, cap bytes) holding a log.cfg of
 * the len bytes at text. Returns 0, or -1 (nothing is left behind). */
static int ctl_private_cfg(char *dir, size_t cap, const char *text, size_t len) {
    const char *base = getenv("TMPDIR");
    char copy[CTL_PATH_SIZE];
    int n = snprintf(dir, cap, "%s/dazozeva-ctl-XXXXXX", base && *base ? base : "/tmp");
    if (n < 0 || (size_t)n >= cap || rz_prog_mkdtemp(dir) == NULL) return -1;
    n = snprintf(copy, sizeof copy, "%s/" KNOWN_CFG_FILE, dir);
    FILE *out = n > 0 && (size_t)n < sizeof copy ? fopen(copy, "wb") : NULL;
    int ok = out != NULL && fwrite(text, 1, len, out) == len;
    if (out != NULL && fclose(out) != 0) ok = 0;
    if (!ok) ctl_remove_dir(dir);
    return ok ? 0 : -1;
}

/* For a listing that shows names escaped: when the log.cfg at path names a module with a byte
 * that ctl_shown_escaped() names or a C1 control, a private copy with those names in their
 * shown form (see ctl_escape_names()) is made, and its directory written to dir (cap bytes).
 * Returns 1 when
 * the copy was made (the caller removes it), 0 when the file needs none or cannot be read here
 * (the library then lists it as it is, or refuses it), -1 when a copy was needed and could not
 * be made: no memory, no temporary directory, or names too long for the library to read in
 * their shown form. A file longer than the library reads is left to the library, which refuses
 * it. */
static int ctl_escaped_copy(const char *path, char *dir, size_t cap) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return 0;
    /* Read whole, up to one byte more than the library takes; the room starts at the size
     * the file has now and doubles if it grows meanwhile. */
    int64_t size = 0;
    size_t room = rz_file_regular_fd(fileno(f), &size) && size > 0 ? (size_t)size + 1 : 4096;
    if (room > CTL_CFG_MAX + 1) room = CTL_CFG_MAX + 1;
    char *text = malloc(room);
    size_t len = 0;
    int no_memory = text == NULL;
    int read_error = 0;
    while (!no_memory) {
        len += fread(text + len, 1, room - len, f);
        if (ferror(f)) read_error = 1;
        if (read_error || len < room || room == CTL_CFG_MAX + 1) break;
        size_t bigger = room * 2 < CTL_CFG_MAX + 1 ? room * 2 : CTL_CFG_MAX + 1;
        char *grown = realloc(text, bigger);
        no_memory = grown == NULL;
        if (grown == NULL) break;
        text = grown;
        room = bigger;
    }
    fclose(f);
    if (no_memory || read_error || len > CTL_CFG_MAX) {
        free(text);
        return no_memory ? -1 : 0;
    }
    int changed = 0;
    size_t shown = ctl_escape_names(text, len, NULL, &changed);
    int result = 0;
    if (changed) {
        char *copy = shown <= CTL_CFG_MAX ? malloc(shown) : NULL;
        result = -1;
        if (copy != NULL) {
            (void)ctl_escape_names(text, len, copy, &changed);
            result = ctl_private_cfg(dir, cap, copy, shown) == 0 ? 1 : -1;
            free(copy);
        }
    }
    free(text);
    return result;
}

/* The listing of ctl_list(), with CONF_DIR as the caller set it; c describes the real file. */
static int ctl_list_body(struct ctl_cfg *c) {
    char *text;
    size_t len;
    int modules;
    if (ctl_listing(&text, &len, &modules) != 0) {
        fprintf(stderr, CTL_PROG ": listing failed\n");
        return 1;
    }
    /* Nothing listed from an existing file: empty of modules, or refused by the reader. */
    if (modules == 0) ctl_cfg_check_parse(c);
    if (ctl_cfg_refuse(c, "cannot list")) {
        free(text);
        return 1;
    }
    if (ctl_list_file == NULL) {
        int bad = fwrite(text, 1, len, stdout) != len || fflush(stdout) != 0;
        free(text);
        if (bad) {
            fprintf(stderr, CTL_PROG ": listing failed\n");
            return 1;
        }
        return 0;
    }
    free(text);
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

/* Lists only what it could read: a missing configuration directory, or a log.cfg that exists
 * but cannot be read, is an error, while a directory without log.cfg lists nothing.
 *
 * Names are shown escaped (see ctl_shown_escaped()), so that a name written by any process
 * can neither drive the operator's terminal nor fake a line of the listing. The escaping is
 * this program's: log_listlevel() writes the names as stored, a format its callers rely on, and
 * a raw newline in a name cannot be told from a line end once it is listed. So the library
 * lists a private copy of log.cfg whose names are spelt in their shown form; its reader still
 * decides what is listed, in which order, with which level, and pads the shown names to 32
 * columns. A file without such names is listed directly, as before. */
static int ctl_list(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct ctl_cfg c;
    ctl_cfg_look(&c);
    if (ctl_cfg_refuse(&c, "cannot list")) return 1;
    char tmp[CTL_PATH_SIZE];
    char saved[CTL_PATH_SIZE];
    int copied = c.state == CTL_CFG_OK ? ctl_escaped_copy(c.path, tmp, sizeof tmp) : 0;
    if (copied < 0) {
        fprintf(stderr,
                CTL_PROG
                ": cannot list: %s names modules with control characters, and no "
                "private copy showing them escaped could be made\n",
                c.path);
        return 1;
    }
    if (copied == 1) {
        int n = snprintf(saved, sizeof saved, "%s", c.dir);
        if (n < 0 || (size_t)n >= sizeof saved || rz_prog_setenv(KNOWN_CONF_DIR_ENV, tmp) != 0) {
            ctl_remove_dir(tmp);
            fprintf(stderr, CTL_PROG ": listing failed\n");
            return 1;
        }
        c.dir = saved; /* the old value of getenv() may be gone with the change */
    }
    int rc = ctl_list_body(&c);
    if (copied == 1) {
        (void)rz_prog_setenv(KNOWN_CONF_DIR_ENV, saved);
        ctl_remove_dir(tmp);
    }
    return rc;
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

/* The module's current level as the library holds it, without printing or sending: a level
 * above LOG_DEBUG is never printed, so printLogInfo() always returns the current level. */
static int ctl_current_level(void) { return printLogInfo(LOG_DEBUG + 1, NULL, 0, NULL); }

/* Says why a record of level for module was not sent, given the current level cur. */
static void ctl_explain_filtered(const struct ctl_cfg *c, const char *module, int level, int cur) {
    if (c->state == CTL_CFG_UNREADABLE)
        fprintf(stderr,
                CTL_PROG ": not sent: %s cannot be read (%s), so %s keeps the start level none\n",
                c->path, c->why, module);
    else if (cur <= 0)
        fprintf(stderr,
                CTL_PROG
                ": not sent: %s has no level (its entry in %s is empty or 0, or it has "
                "none and there is no default); set one with '" CTL_PROG " set %s %s'\n",
                module, c->path, module, ctl_level_word(level));
    else
        fprintf(stderr,
                CTL_PROG ": not sent: the level of %s is %s, below %s; raise it with '" CTL_PROG
                         " set %s %s'\n",
                module, ctl_level_word(cur), ctl_level_word(level), module, ctl_level_word(level));
}

/* Sends only what the module's level lets through, and exits 0 only when a record went out.
 * The emitting call cannot tell a record filtered by a current level of 0 from a sent one (it
 * returns 0 for both), so the level is asked first. Without a usable configuration directory
 * nothing is registered or sent: the level would be the start value, not the operator's. */
static int ctl_send(int argc, char **argv) {
    const char *module = argv[0];
    int bad = ctl_check_module(module, "empty module name");
    if (bad != 0) return bad;
    int level = ctl_parse_level(argv[1]);
    if (level == 0) return ctl_bad_usage("bad level (use " CTL_LEVELS_TEXT ")", argv[1]);
    char msg[CTL_MSG_SIZE];
    ctl_join(msg, sizeof msg, argc - 2, argv + 2);
    struct ctl_cfg c;
    ctl_cfg_look(&c);
    if (c.state != CTL_CFG_UNREADABLE && ctl_cfg_refuse(&c, "not sent")) return 1;

    /* The file shown in the record's prefix (at level debug) is this program, not a path of
     * the machine it was built on. */
    const char *file = strrchr(__FILE__, '/');
    file = file != NULL ? file + 1 : __FILE__;
    log_setname(module);
    int cur = ctl_current_level();
    if (cur < level) {
        ctl_cfg_check_parse(&c);
        ctl_explain_filtered(&c, module, level, cur);
        return 1;
    }
    int rc = writeLogInfo(NULL, level, file, __LINE__, "%s", msg);
    if (rc < 0) {
        fprintf(stderr, CTL_PROG ": not sent: no socket could be made\n");
        return 1;
    }
    if (rc > 0) { /* the level went down in between: the file changed under us */
        ctl_cfg_check_parse(&c);
        ctl_explain_filtered(&c, module, level, rc);
        return 1;
    }
    return 0;
}

/* Who holds the port, as far as this user can tell. */
enum ctl_holder {
    CTL_HOLDER_NONE,   /* nothing is bound to the endpoint */
    CTL_HOLDER_OURS,   /* dazozeva-server, or a program that loaded the library */
    CTL_HOLDER_UNSEEN, /* bound, by a process this user cannot see or this system does not name */
    CTL_HOLDER_OTHER   /* bound, by a named program that is neither */
};

/* Whom *port names as its holder, with the holder's id and name (cap bytes) where it is found.
 * A program is known to host the server by its name, or, where the system tells, by the
 * library it loaded: a host of log_entry() with another name. */
static enum ctl_holder ctl_find_holder(const struct rz_prog_port *port, unsigned long *pid,
                                       char *name, size_t cap) {
    if (!port->bound) return CTL_HOLDER_NONE;
    if (rz_prog_port_holder(port, pid, name, cap) != 0) return CTL_HOLDER_UNSEEN;
    const size_t n = strlen(CTL_SERVER_NAME);
    /* Windows names the program's file: "dazozeva-server.exe". */
    if (strncmp(name, CTL_SERVER_NAME, n) == 0 &&
        (name[n] == '\0' || strcmp(name + n, ".exe") == 0))
        return CTL_HOLDER_OURS;
    return rz_prog_proc_maps_file(*pid, CTL_LIBRARY_NAME) ? CTL_HOLDER_OURS : CTL_HOLDER_OTHER;
}

/* Reads the socket table for the port into *port, after closing this program's own copies of
 * the port's socket: one inherited from the process that started it (a host of the server, or
 * any holder that ran it without closing the socket on exec) would keep the port held after
 * the server let it go, and the search for the holder could find this program first. It never
 * reads the port, so the copy serves nothing. 0, or -1 with errno when the table cannot be read. */
static int ctl_look_port(struct rz_prog_port *port) {
    for (;;) {
        if (rz_prog_port_info(ctl_port.port, port) != 0) return -1;
        /* Each pass closes a copy, so this ends; another socket may be listed first after it. */
        if (!port->bound || rz_prog_port_drop_own(port) == 0) return 0;
    }
}

/* Reads the socket table for the port into *port, as ctl_look_port() does. 0, or -1 after a
 * line on standard error. */
static int ctl_read_port(struct rz_prog_port *port) {
    if (ctl_look_port(port) == 0) return 0;
    const char *table = rz_prog_port_table_name();
    if (table != NULL)
        fprintf(stderr, CTL_PROG ": cannot read %s: %s\n", table, strerror(errno));
    else
        fprintf(stderr, CTL_PROG ": cannot read the system's table of UDP sockets\n");
    return -1;
}

/* Whether *now is the socket that *was described: the same inode where the table counts
 * (Linux), else the same holding process where it names one (Windows), else any socket. */
static int ctl_same_socket(const struct rz_prog_port *was, const struct rz_prog_port *now) {
    if (!now->bound) return 0;
    if (was->inode != 0 || now->inode != 0) return was->inode == now->inode;
    return was->pid == now->pid;
}

/* Whether the socket of *port, held by a process that can host the server, is read: what a
 * server does with every datagram, at once, and a process that merely holds the socket never
 * does (a copy of the server's socket in a process forked from its host, a stopped server).
 * One empty datagram, which a server ignores, goes to the port; then its receive queue, as the
 * system's table counts it, is watched: a queue that shrinks, or that is empty
 * CTL_PROBE_QUIET_MS after the datagram, was read; one that only grew or stayed for
 * CTL_PROBE_MS was not. Returns 1 read, 0 not read, -1 when it cannot tell: the table does not
 * count (Windows), it cannot be read, or the socket went meanwhile (its holder closed it). */
static int ctl_probe_reads(const struct rz_prog_port *port) {
    if (!port->counted) return -1;
    unsigned long before = port->rx_queue;
    const int64_t start = rz_clock_mono_ms();
    if (log_snd(0, "") != 0) return -1;
    for (;;) {
        base_suspendMS(5);
        const int64_t waited = rz_clock_mono_ms() - start;
        struct rz_prog_port now;
        if (rz_prog_port_info(ctl_port.port, &now) != 0 || !ctl_same_socket(port, &now)) return -1;
        if (now.rx_queue < before || (now.rx_queue == 0 && waited >= CTL_PROBE_QUIET_MS)) return 1;
        if (waited >= CTL_PROBE_MS) return 0;
        before = now.rx_queue;
    }
}

/* The port's line of the status: the port a process of this environment would use, and why. */
static void ctl_status_port(void) {
    switch (ctl_port.from) {
        case DZ_TOOLS_PORT_DEFAULT:
            printf("port: %d, the default (" KNOWN_PORT_ENV " is unset)\n", ctl_port.port);
            break;
        case DZ_TOOLS_PORT_ENV:
            printf("port: %d, from " KNOWN_PORT_ENV "\n", ctl_port.port);
            break;
        case DZ_TOOLS_PORT_OPTION:
            printf("port: %d, from --port\n", ctl_port.port);
            break;
        case DZ_TOOLS_PORT_BAD_ENV:
            printf("port: %d, the default: " KNOWN_PORT_ENV
                   " '%s' is not a port (1 to " DZ_TOOLS_PORT_MAX_TEXT
                   "), so clients send to %d and a server refuses to start\n",
                   ctl_port.port, ctl_port.env, ctl_port.port);
            break;
    }
}

/* The server's lines of the status: who holds the port and, where the system counts them,
 * what waits in its receive buffer and what the kernel dropped for it. A holder that can host
 * the server and does not read the port (ctl_probe_reads()) is said to serve nothing. Returns
 * the holder, and *deaf 1 for such a one. */
static enum ctl_holder ctl_status_server(const struct rz_prog_port *port, int *deaf) {
    const char *ep = ctl_port.endpoint;
    unsigned long pid = 0;
    char name[260];
    const enum ctl_holder h = ctl_find_holder(port, &pid, name, sizeof name);
    *deaf = 0;
    if (h == CTL_HOLDER_NONE) {
        printf("server: none; nothing holds %s, and records sent are lost\n", ep);
        return h;
    }
    if (h != CTL_HOLDER_OTHER) *deaf = ctl_probe_reads(port) == 0;
    const char *unread = ", which does not read it: no server serves it, and records sent are lost";
    /* Where the table counts (/proc), the holder is searched among the processes this user
     * may look into; elsewhere the table names it, or nothing does. */
    if (h == CTL_HOLDER_OURS)
        printf("server: %s is held by process %lu (%s)%s\n", ep, pid, name, *deaf ? unread : "");
    else if (h == CTL_HOLDER_OTHER)
        printf("server: %s is held by process %lu (%s), which is not a dazozeva server\n", ep, pid,
               name);
    else if (port->counted)
        printf("server: %s is held by a process this user cannot see%s\n", ep, *deaf ? unread : "");
    else
        printf("server: %s is held by a process this system does not name\n", ep);
    if (port->counted)
        printf("receive queue: %lu bytes waiting, %lu datagrams dropped\n", port->rx_queue,
               port->drops);
    else
        printf("receive queue: this system does not tell what waits or what was dropped\n");
    return h;
}

/* The configuration's line of the status: the file in use and its number of modules, or why
 * there is none. */
static void ctl_status_config(void) {
    struct ctl_cfg c;
    ctl_cfg_look(&c);
    char *text = NULL;
    size_t len;
    int modules = 0;
    if (c.state == CTL_CFG_OK && ctl_listing(&text, &len, &modules) == 0 && modules == 0)
        ctl_cfg_check_parse(&c);
    free(text);
    switch (c.state) {
        case CTL_CFG_UNSET:
            printf("configuration: none; CONF_DIR is unset, so no levels are read\n");
            break;
        case CTL_CFG_TOO_LONG:
            printf("configuration: none; CONF_DIR is longer than %d characters\n",
                   CTL_CONF_DIR_MAX);
            break;
        case CTL_CFG_NO_DIR:
            printf("configuration: none; %s is not a directory\n", c.dir);
            break;
        case CTL_CFG_NO_FILE:
            printf("configuration: %s, not there yet (no levels set)\n", c.path);
            break;
        case CTL_CFG_UNREADABLE:
            printf("configuration: %s cannot be read (%s)\n", c.path, c.why);
            break;
        case CTL_CFG_OK:
            printf("configuration: %s, %d module%s\n", c.path, modules, modules == 1 ? "" : "s");
            break;
    }
}

/* Which port, whether a log server holds it, what waits in its receive buffer and what the
 * kernel dropped for it, and the configuration in use. Exit 0 when a dazozeva server (or a
 * holder this user cannot see) holds the port and reads it, 3 when nothing holds it, 4 when
 * another program does, 5 when its holder does not read it, 1 when the system's table of
 * sockets cannot be read. */
static int ctl_status(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct rz_prog_port port;
    if (ctl_read_port(&port) != 0) return 1;
    ctl_status_port();
    int deaf = 0;
    const enum ctl_holder h = ctl_status_server(&port, &deaf);
    ctl_status_config();
    if (fflush(stdout) != 0) return 1;
    if (h == CTL_HOLDER_NONE) return CTL_STATUS_NONE;
    if (h == CTL_HOLDER_OTHER) return CTL_STATUS_OTHER;
    return deaf ? CTL_STATUS_DEAF : 0;
}

/* After the stop datagram went to the socket of *port: waits up to CTL_STOP_WAIT_MS for the
 * socket to leave the table, as a server closes it on taking the stop, and sends the stop
 * again every CTL_STOP_RESEND_MS while it is still there (a full receive buffer drops it), but
 * never to another socket on the port (a server started since). Returns 1 once it has left,
 * 0 when it is still there, -1 when the table cannot be read. */
static int ctl_stop_taken(const struct rz_prog_port *port) {
    const int64_t start = rz_clock_mono_ms();
    int64_t sent = start;
    for (;;) {
        struct rz_prog_port now;
        if (rz_prog_port_info(ctl_port.port, &now) != 0) return -1;
        if (!ctl_same_socket(port, &now)) return 1;
        const int64_t at = rz_clock_mono_ms();
        if (at - start >= CTL_STOP_WAIT_MS) return 0;
        if (at - sent >= CTL_STOP_RESEND_MS) {
            (void)dz_tools_send_stop();
            sent = at;
        }
        base_suspendMS(5);
    }
}

/* The line of stop for a holder that does not read the port: what happened (done), the
 * holder's process id and name (pid 0: a process this user cannot see) and what follows. */
static void ctl_say_deaf(const char *done, unsigned long pid, const char *name, const char *then) {
    if (pid != 0)
        fprintf(stderr,
                CTL_PROG ": %s: %s is held by process %lu (%s), which does not read it: %s\n", done,
                ctl_port.endpoint, pid, name, then);
    else
        fprintf(stderr,
                CTL_PROG
                ": %s: %s is held by a process this user cannot see, which does not "
                "read it: %s\n",
                done, ctl_port.endpoint, then);
}

/* Sends the stop datagram only where a server may listen: nothing holding the port is status 3
 * and a program that is not a dazozeva server status 4, both with nothing sent; so is a holder
 * that does not read the port, status 5: nothing would stop. After the datagram, status 0 only
 * once the server has let go of the port; a port still held by that socket after
 * CTL_STOP_WAIT_MS is status 1 (or 5 when it is no longer read: the server took the stop, and
 * a process that does not read the port holds it still). Where the socket table cannot be
 * read, the datagram goes out all the same and the status is 0: nothing then tells. */
static int ctl_stop(int argc, char **argv) {
    (void)argc;
    (void)argv;
    struct rz_prog_port port;
    unsigned long pid = 0;
    char name[260];
    const int table = ctl_look_port(&port) == 0;
    const enum ctl_holder h =
        table ? ctl_find_holder(&port, &pid, name, sizeof name) : CTL_HOLDER_UNSEEN;
    if (h == CTL_HOLDER_NONE) {
        fprintf(stderr, CTL_PROG ": not sent: no server listens on %s\n", ctl_port.endpoint);
        return CTL_STATUS_NONE;
    }
    if (h == CTL_HOLDER_OTHER) {
        fprintf(stderr,
                CTL_PROG
                ": not sent: %s is held by process %lu (%s), which is not a dazozeva "
                "server\n",
                ctl_port.endpoint, pid, name);
        return CTL_STATUS_OTHER;
    }
    if (table && ctl_probe_reads(&port) == 0) {
        ctl_say_deaf("not sent", h == CTL_HOLDER_OURS ? pid : 0, name, "nothing would stop");
        return CTL_STATUS_DEAF;
    }
    if (dz_tools_send_stop() != 0) {
        fprintf(stderr, CTL_PROG ": not sent: no socket could be made\n");
        return 1;
    }
    if (!table || ctl_stop_taken(&port) != 0) return 0;
    /* Still held: by whom now (a copy of the socket in another process may be all that is
     * left), and whether it is still read. */
    struct rz_prog_port still;
    if (rz_prog_port_info(ctl_port.port, &still) == 0 && ctl_same_socket(&port, &still)) {
        pid = 0;
        const enum ctl_holder now = ctl_find_holder(&still, &pid, name, sizeof name);
        if (ctl_probe_reads(&still) == 0) {
            ctl_say_deaf("sent", now == CTL_HOLDER_UNSEEN ? 0 : pid, name,
                         "the server stopped, but the port stays held");
            return CTL_STATUS_DEAF;
        }
    }
    fprintf(stderr, CTL_PROG ": sent, but %s is still held after %d s: the server did not stop\n",
            ctl_port.endpoint, CTL_STOP_WAIT_MS / 1000);
    return 1;
}

static const struct ctl_cmd ctl_cmds[] = {
    {"list", "[--file PATH]",
     "Lists the per-module levels of $CONF_DIR/log.cfg, one line a module: a tab, the name\n"
     "padded to 32 columns, and LOG_NONE..LOG_DEBUG, or INVALID for a level outside 1 to 5.\n"
     "The default level is not listed. A name's control characters (bytes 1 to 31, 127,\n"
     "and the C1 controls of UTF-8, bytes C2 80 to C2 9F) are shown escaped, as \\t, \\n,\n"
     "\\r or \\xHH, and a backslash as \\\\: every line is one module, no name can drive\n"
     "the terminal, and the padding counts what is shown.\n"
     "  --file PATH  write the listing into PATH (created or emptied) instead\n",
     0, 0, ctl_list},
    {"set", "MODULE LEVEL",
     "Stores LEVEL for MODULE in $CONF_DIR/log.cfg, creating the file when it is missing.\n"
     "Processes of the module take it up within a second or two, and so do records that\n"
     "any process sends under the name MODULE. A name with '/' or '\\'\n"
     "is refused (it can never have a log file); a name longer than " CTL_RECORD_NAME_TEXT
     " characters is\n"
     "stored with a warning, since records carry only its first " CTL_RECORD_NAME_TEXT ".\n",
     2, 2, ctl_set},
    {"set-default", "LEVEL",
     "Stores LEVEL as the default level: the level of every module without one of its own.\n", 1, 1,
     ctl_set_default},
    {"send", "MODULE LEVEL MESSAGE...",
     "Registers MODULE (as a program would with log_setname) and emits one record of LEVEL\n"
     "whose text is the words of MESSAGE joined by blanks, to check the path to the log\n"
     "server. It is sent only when the module's current level is at least LEVEL; otherwise,\n"
     "and without a configuration directory, it says why and exits with status 1. MODULE\n"
     "gets an entry in log.cfg if it had no level of at least fatal, as at any registration.\n"
     "Arguments after LEVEL are all message, whatever they start with.\n",
     3, -1, ctl_send},
    {"status", "",
     "Says which port a process here would use and why: --port, $LOG_PORT, or " DZ_TOOLS_TEXT(
         KNOWN_PORT) ",\n"
                     "which clients also take for a LOG_PORT that is no port (a server refuses "
                     "such a one).\n"
                     "Then whether a log server holds 127.0.0.1 on that port, with the id and name "
                     "of its\n"
                     "process where this user can see it, the bytes waiting in its receive buffer "
                     "and the\n"
                     "datagrams the kernel dropped for it (from /proc/net/udp; Windows counts "
                     "neither), and\n"
                     "the configuration file in use with its number of modules. A holder that can "
                     "host the\n"
                     "server is sent one empty datagram, which a server ignores, to see that it "
                     "reads the\n"
                     "port. Exit status 0 when a dazozeva server holds the port (or a process "
                     "this user\n"
                     "cannot see) and reads it, 3 when nothing holds it, 4 when another program "
                     "does (it\n"
                     "is named), 5 when its holder does not read it (a stopped server, a copy of "
                     "the port\n"
                     "in another process): no server serves it.\n",
     0, 0, ctl_status},
    {"stop", "",
     "Sends the stop datagram to the log server on the port: it writes what it received,\n"
     "closes its files and ends. Exit status 0 once the server has let go of the port (up\n"
     "to 10 s; the datagram goes again every half second meanwhile), 1 when it still holds\n"
     "it then. Nothing is sent, with exit status 3, when nothing holds the port, with 4 when\n"
     "a program that is not a dazozeva server holds it, and with 5 when its holder does not\n"
     "read it: nothing would stop. 5 also when, after the stop, the port stays held by a\n"
     "process that does not read it.\n",
     0, 0, ctl_stop},
};

static void ctl_cmd_help(const struct ctl_cmd *c) {
    printf("Usage: " CTL_PROG " [--conf-dir DIR] %s %s\n%s", c->name, c->args, c->help);
    if (c->run == ctl_set || c->run == ctl_set_default || c->run == ctl_send)
        printf("LEVEL is %s (also error = fatal, info = run), in any case.\n", CTL_LEVELS);
    printf("  --conf-dir DIR  use DIR/log.cfg (default: $CONF_DIR)\n");
    if (c->run == ctl_send || c->run == ctl_status || c->run == ctl_stop)
        printf("  --port N        the server's port (default: $LOG_PORT, or " DZ_TOOLS_TEXT(
            KNOWN_PORT) ")\n");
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
    if (rz_prog_setenv(KNOWN_CONF_DIR_ENV, dir) != 0) {
        fprintf(stderr, CTL_PROG ": cannot set CONF_DIR: %s\n", strerror(errno));
        exit(1);
    }
    return 1;
}

/* Takes "--port N" (or "--port=N") at argv[*i]: the text is checked once the command is known.
 * Returns 1 when taken, 0 when argv[*i] is another argument, 2 for a missing value (message
 * given). */
static int ctl_take_port(int argc, char **argv, int *i) {
    const char *a = argv[*i];
    if (strcmp(a, "--port") == 0) {
        if (*i + 1 >= argc || argv[*i + 1][0] == '\0')
            return ctl_bad_usage("a port must follow", a);
        ctl_port_option = argv[++*i];
    } else if (strncmp(a, "--port=", 7) == 0) {
        if (a[7] == '\0') return ctl_bad_usage("a port must follow", "--port");
        ctl_port_option = a + 7;
    } else {
        return 0;
    }
    return 1;
}

/* Takes --conf-dir or --port at argv[*i], as ctl_take_conf_dir() returns. */
static int ctl_take_global(int argc, char **argv, int *i) {
    const int taken = ctl_take_conf_dir(argc, argv, i);
    return taken != 0 ? taken : ctl_take_port(argc, argv, i);
}

/* Chooses the port for the command (see dz_tools_port_choose()) and hands it to the library.
 * A --port that is no port is a wrong command line; so is a LOG_PORT that is no port for the
 * commands that talk to a server (status reports it instead: it shows what a process would
 * do). Returns 0, or the exit status after a line on standard error. */
static int ctl_choose_port(void) {
    if (dz_tools_port_choose(ctl_port_option, &ctl_port) != 0)
        return ctl_bad_usage("not a port (1 to " DZ_TOOLS_PORT_MAX_TEXT ")", ctl_port_option);
    if (ctl_port.from == DZ_TOOLS_PORT_BAD_ENV) {
        if (ctl_current->run != ctl_send && ctl_current->run != ctl_stop) return 0;
        fprintf(stderr,
                CTL_PROG ": " KNOWN_PORT_ENV " '%s' is not a port (1 to " DZ_TOOLS_PORT_MAX_TEXT
                         "): clients send to %d and a server refuses to start; set "
                         "it right or give --port N\n",
                ctl_port.env, ctl_port.port);
        return 2;
    }
    if (dz_tools_port_apply(&ctl_port) != 0) {
        fprintf(stderr, CTL_PROG ": cannot set " KNOWN_PORT_ENV ": %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        int taken = ctl_take_global(argc, argv, &i);
        if (taken == 2) return 2;
        if (taken == 1) continue;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(CTL_HELP_TEXT, stdout);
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
        int taken = ctl_take_global(argc, argv, &i);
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
    int bad = ctl_choose_port();
    if (bad != 0) return bad;
    return ctl_current->run(npos, argv + i);
}
