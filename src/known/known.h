/* SPDX-License-Identifier: MIT
 *
 * What the library knows and its programs must agree with: the limits of the names and paths
 * it takes, its endpoint and its stop datagram, the names of its settings, the bounds of the
 * server's memory budget and of the rotation, the level scale's clamp and words, and the
 * reading of a size text and of a port. Written once here, used by the library's modules and,
 * through the internal static library dazozeva_known, by the programs of tools/, so that a program
 * never tells a user something the library would not do. C and C++ include it; nothing of it is
 * exported from the shared library.
 */
#ifndef DAZOZEVA_KNOWN_H
#define DAZOZEVA_KNOWN_H

#include <stddef.h>

#define KNOWN_ADDR "127.0.0.1"   /* the one address both halves use: the loopback */
#define KNOWN_PORT 1977          /* the default endpoint: UDP 127.0.0.1:1977 */
#define KNOWN_MODULE_MAX 117     /* longest module name with a node of its own in log.cfg */
#define KNOWN_RECORD_NAME_MAX 31 /* characters of a module name that a record carries */
#define KNOWN_CONF_DIR_MAX 503   /* longest CONF_DIR that leaves room for "/log.cfg" */

/* The stop datagram: these eight letters and one zero byte, KNOWN_STOP_LEN bytes, no header.
 * The server stops on it (logexhg_classify); the programs send it with log_snd(). */
#define KNOWN_STOP "exitexit"
#define KNOWN_STOP_LEN 9

/* The settings read from the environment, by the names a user sets. The client reads
 * KNOWN_CONF_DIR_ENV (the directory of KNOWN_CFG_FILE) and KNOWN_ECHO_ENV (the console echo,
 * on when it is KNOWN_ECHO_ON in any case); the server KNOWN_LOG_DIR_ENV (the directory of the
 * log files), KNOWN_BUDGET_ENV and KNOWN_OPEN_FILES_ENV, and the rotation below; both halves
 * KNOWN_PORT_ENV. */
#define KNOWN_CONF_DIR_ENV "CONF_DIR"
#define KNOWN_CFG_FILE "log.cfg"
#define KNOWN_CFG_ROOT "log" /* the root node of the tree that KNOWN_CFG_FILE holds */
#define KNOWN_ECHO_ENV "__ny_log__"
#define KNOWN_ECHO_ON "open"
#define KNOWN_LOG_DIR_ENV "LOG_DIR"
#define KNOWN_BUDGET_ENV "LOG_QUEUE_BUDGET"
#define KNOWN_OPEN_FILES_ENV "LOG_OPEN_FILES"

/* Another port for both halves: LOG_PORT, from 1 to KNOWN_PORT_MAX (known_parse_port()). */
#define KNOWN_PORT_ENV "LOG_PORT"
#define KNOWN_PORT_MAX 65535

/* The server's memory budget for queued records (LOG_QUEUE_BUDGET): the default, and the
 * least a run takes; log_entry() raises a smaller value to it. */
#define KNOWN_BUDGET_DEFAULT ((size_t)128 << 20)
#define KNOWN_BUDGET_MIN ((size_t)64 << 10)
#define KNOWN_BUDGET_MIN_TEXT "64K" /* KNOWN_BUDGET_MIN as a user writes it */

/* The rotation of the log files, read as the server starts: a file grown past
 * LOG_ROTATE_SIZE characters moves to its backups, of which LOG_ROTATE_KEEP are kept
 * (<module>.log.bak the newest, then .bak.2 ... .bak.N). Defaults, and the bounds a value must
 * lie within; a value outside them is refused, never raised or cut to fit. */
#define KNOWN_ROTATE_SIZE_ENV "LOG_ROTATE_SIZE"
#define KNOWN_ROTATE_KEEP_ENV "LOG_ROTATE_KEEP"
#define KNOWN_ROTATE_SIZE_DEFAULT 524288
#define KNOWN_ROTATE_SIZE_MIN ((size_t)64 << 10)
#define KNOWN_ROTATE_SIZE_MAX ((size_t)1 << 30)
#define KNOWN_ROTATE_KEEP_DEFAULT 1
#define KNOWN_ROTATE_KEEP_MAX 100
#define KNOWN_ROTATE_MSG_SIZE 160 /* room for the text of a refusal */

/* The level scale's ends, as the public header numbers them (LOG_NONE, LOG_DEBUG). */
#define KNOWN_LEVEL_MIN 1
#define KNOWN_LEVEL_MAX 5

/* The level moved into the scale: below KNOWN_LEVEL_MIN gives KNOWN_LEVEL_MIN, above
 * KNOWN_LEVEL_MAX gives KNOWN_LEVEL_MAX, so that the result may index a table of the five. */
static inline int known_level_clamp(int level) {
    return level < KNOWN_LEVEL_MIN ? KNOWN_LEVEL_MIN
                                   : (level > KNOWN_LEVEL_MAX ? KNOWN_LEVEL_MAX : level);
}

/* What known_parse_size() made of a text. */
enum known_size {
    KNOWN_SIZE_OK = 0,     /* a size, in *out */
    KNOWN_SIZE_NOT_A_SIZE, /* not digits with an optional K, M or G and "iB" or "B" */
    KNOWN_SIZE_TOO_LARGE   /* a size, but more bytes than this machine's size_t holds */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a size as LOG_QUEUE_BUDGET takes it: decimal digits, then K, M or G (1024s), then an
 * optional "iB" (after K, M or G only) or "B", in either case, and nothing else ("64M", "1GiB",
 * "500000"). A null text is not a size. *out receives the bytes only with KNOWN_SIZE_OK; 0 is
 * a size (the caller decides what it means). Keeps no state: any thread may call it. */
enum known_size known_parse_size(const char *text, size_t *out);

/* Reads a rotation size as LOG_ROTATE_SIZE takes it (known_parse_size(), then the bounds) into
 * *out, or the keep of LOG_ROTATE_KEEP (decimal digits only) into *keep. what names the
 * option or variable in a refusal. Returns 0, or -1 with the reason composed into msg (cap
 * bytes, zero-terminated, no line end; it starts with what and the value), *out untouched. A
 * keep of 0 is refused: a rotation then throws a file's entries away, and the server drops no
 * entry on its own. Keeps no state: any thread may call them. */
int known_rotate_size(const char *what, const char *text, size_t *out, char *msg, size_t cap);
int known_rotate_keep(const char *what, const char *text, int *keep, char *msg, size_t cap);

/* Reads a port as LOG_PORT and the programs' --port take it: decimal digits only (no sign, no
 * blank), of a value from 1 to KNOWN_PORT_MAX. Returns the port, or -1 for anything else (a
 * null or empty text included). Keeps no state: any thread may call it. */
int known_parse_port(const char *text);

/* The level that a level word names: none, fatal, warn, run, debug (1 to 5), and error
 * (fatal) and info (run), in any case; the word is the n characters at word, which need not
 * end there. Returns 0 for anything else. Keeps no state: any thread may call it. */
int known_level_word(const char *word, size_t n);

/* The word of a level of the scale as known_level_word() takes it and dazozeva-ctl shows it:
 * "none" to "debug" for 1 to 5; null for any other level. Any thread may call it. */
const char *known_level_name(int level);

#ifdef __cplusplus
}
#endif

#endif
