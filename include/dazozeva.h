/* SPDX-License-Identifier: MIT
 *
 * dazozeva: logging for the processes of one machine.
 *
 * The one public header of the library, usable from C99 and C++. A module registers its name
 * with log_setname(); its level comes from log.cfg in $CONF_DIR, looked at once a second (and
 * at once when the clock is set back) and re-read when it changed; each record that passes
 * the level goes as one UDP datagram to the log server on 127.0.0.1:1977, which a host process
 * runs with log_entry(). printLogInfo()/printLogHex() print level-filtered lines straight to
 * standard output.
 */
#ifndef DAZOZEVA_H
#define DAZOZEVA_H

#include <stdio.h>

#if defined(_WIN32)
#if defined(DAZOZEVA_BUILDING)
#define DAZOZEVA_API __declspec(dllexport)
#else
#define DAZOZEVA_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DAZOZEVA_API __attribute__((visibility("default")))
#else
#define DAZOZEVA_API
#endif

/* printf-style checking of every caller's arguments: fmt is argument f, the values start at v. */
#if defined(__GNUC__)
#define DAZOZEVA_PRINTF(f, v) __attribute__((format(printf, f, v)))
#else
#define DAZOZEVA_PRINTF(f, v)
#endif

/* Names. Every public macro of this header has a form that starts with DZ_; the short forms
 * (LOG_NONE..LOG_DEBUG, LOG_DIR_MAX, DZLOG_INFO, DZLOG_HEX, DZPRINT_INFO, DZPRINT_HEX) stay for
 * existing callers. <syslog.h> defines LOG_DEBUG and its neighbours with other values: a unit
 * that includes both defines DAZOZEVA_NO_SHORT_NAMES before either, gets only the DZ_ forms
 * from here, and syslog's LOG_ names keep syslog's values. Without the switch, either order of
 * the two headers stops the build with an error that names the switch, never a level changed
 * in silence: see the short forms below. */

/* The level scale. A message of level m is emitted or printed when the module's current level
 * is at least m. The current level may also be 0 (no level configured), below DZ_LOG_NONE. */
#define DZ_LOG_NONE 1
#define DZ_LOG_FATAL 2
#define DZ_LOG_WARN 3
#define DZ_LOG_RUN 4
#define DZ_LOG_DEBUG 5

/* The longest $LOG_DIR, in characters, that the log server can make module file paths in: a
 * log file's path and its backup's ("<dir>/<name>.log.bak") are limited to 255 characters. */
#define DZ_LOG_DIR_MAX 245

#ifndef DAZOZEVA_NO_SHORT_NAMES
/* A header seen before this one that defines a short name (as <syslog.h> does) is caught here. */
#if defined(LOG_NONE) || defined(LOG_FATAL) || defined(LOG_WARN) || defined(LOG_RUN) || \
    defined(LOG_DEBUG) || defined(LOG_DIR_MAX)
#error \
    "dazozeva.h: LOG_ names already defined (by <syslog.h>?): define DAZOZEVA_NO_SHORT_NAMES and use DZ_LOG_NONE..DZ_LOG_DEBUG"
#endif
#define LOG_NONE DZ_LOG_NONE
#define LOG_FATAL DZ_LOG_FATAL
#define LOG_WARN DZ_LOG_WARN
#define LOG_RUN DZ_LOG_RUN
#define LOG_DEBUG DZ_LOG_DEBUG
#define LOG_DIR_MAX DZ_LOG_DIR_MAX
/* A <syslog.h> included after this header would redefine LOG_DEBUG..LOG_WARN inside a system
 * header, where compilers report no redefinition: our short names would then carry syslog's
 * values without a word. Every <syslog.h> declares closelog(), so the name expands, there, to
 * an error that names the switch. Without <syslog.h> nothing declares or calls closelog(). */
#if defined(__GNUC__)
#define closelog                                                                                 \
    _Pragma(                                                                                     \
        "GCC error \"<syslog.h> after dazozeva.h: define DAZOZEVA_NO_SHORT_NAMES before both\"") \
        closelog
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the calling module under name (at most 127 characters kept, a longer name is cut;
 * null does nothing; "" leaves the client unregistered). Reads the module's level from
 * log.cfg at once; when it is below DZ_LOG_FATAL, stores DZ_LOG_NONE for the module so that
 * the module is listed there, and DZ_LOG_NONE is then its level (a file that already holds a
 * level of DZ_LOG_FATAL or more is not rewritten). A store that fails (no usable $CONF_DIR, an
 * unreadable file) is not reported: the cached level stays. With $__ny_log__ equal to "open"
 * (any case) it switches the console echo of emitted records on, for the rest of the
 * process. */
DAZOZEVA_API void log_setname(const char *name);

/* Empties the registered name: records are then dropped (their calls return 0) and the
 * filter serves the cached level without looking at log.cfg. The echo stays as it is. */
DAZOZEVA_API void log_unsetname(void);

/* Stores level (clamped to 1..5) for the module name in $CONF_DIR/log.cfg; a null or empty
 * name sets the default level. A file that already holds that level is left untouched. A file
 * found empty or malformed is read again for up to 100 ms (an editor may be saving it in
 * place) before it counts as such. Returns 0 when the file holds the level, -1 when nothing
 * was stored: no usable $CONF_DIR, a name longer than 117 characters, an existing file that
 * cannot be read (it is kept as it is) or that kept changing while it was read, a failed save. */
DAZOZEVA_API int log_setlevel(const char *name, int level);

/* Writes one line per module of log.cfg to out (null: standard output): a tab, the name
 * padded to 32 columns, and LOG_NONE..LOG_DEBUG, or INVALID for a stored value outside 1..5.
 * The default level is not listed; the stream is not flushed. Returns 0, also when there is
 * nothing to list (no usable $CONF_DIR, no file, a file that cannot be read): then nothing is
 * written. */
DAZOZEVA_API int log_listlevel(FILE *out);

/* The listing of log_listlevel() into the file at path, created or emptied. Returns -1 when
 * path is null or the file cannot be opened for writing (nothing is written anywhere then),
 * otherwise the result of closing it: 0, or EOF when the close failed. */
DAZOZEVA_API int log_listlevel2file(const char *path);

/* Emits one record of a formatted message. name null means the registered name (a record
 * carries at most 31 characters of a name); a name with a node of its own in log.cfg is
 * filtered by that node's level, and "the current level" below is then that level. File and
 * line are shown when the current level is DZ_LOG_DEBUG. A level above 5 is lowered to 5
 * before the filter; one below 1 is kept and always passes. Returns the current level (0 to 5)
 * when the message was filtered out, 0 when sent or when no module is registered (nothing is
 * sent then), -1 when no socket could be made; a datagram lost on the way is not detected. A
 * message too long for the 4096-byte record is cut; a null fmt sends a record without a
 * message. */
DAZOZEVA_API int writeLogInfo(const char *name, int level, const char *file, int line,
                              const char *fmt, ...) DAZOZEVA_PRINTF(5, 6);

/* As writeLogInfo(), followed by count raw bytes (0 to 4096; more sends nothing and returns 0;
 * a negative count or null data carries none). The level is filtered before it is lowered, so
 * a level above 5 is never sent. fmt may be null: the record then has no message. The record,
 * at most 16384 bytes with its header, reaches the log file whole: the server takes every
 * record this library composes. */
DAZOZEVA_API int writeLogHex(const char *name, int level, const char *file, int line,
                             const void *data, int count, const char *fmt, ...)
    DAZOZEVA_PRINTF(7, 8);

/* Prints "--  ", the file and line when the current level is DZ_LOG_DEBUG, and the message on
 * standard output, then an empty line, and flushes; no module need be registered. The level
 * is never lowered: one above 5 is never printed. Returns the current level when filtered out,
 * otherwise the result of the flush (0, or EOF when it failed). fmt may be null: no message.
 * A line longer than 4095 characters is cut. */
DAZOZEVA_API int printLogInfo(int level, const char *file, int line, const char *fmt, ...)
    DAZOZEVA_PRINTF(4, 5);

/* As printLogInfo(), followed by a hex dump of count bytes of data, 20 to a row, each row on a
 * line of its own after a tab. A count of 0 or less, or null data, dumps nothing and reads
 * nothing; bytes that no longer fit the 4095 characters are not read. */
DAZOZEVA_API int printLogHex(int level, const char *file, int line, const void *data, int count,
                             const char *fmt, ...) DAZOZEVA_PRINTF(6, 7);

/* Sends len bytes as one datagram to the log server on 127.0.0.1:1977, or on the port that
 * LOG_PORT (1 to 65535) names when the first socket is made; a LOG_PORT that is no port sends to
 * 1977, and a later change of LOG_PORT is not seen. Returns 0 once the send was attempted (a lost
 * datagram is not detected), -1 when no socket could be made; a negative len, or null buf with
 * a positive len, sends nothing and returns 0. Sending the 9 bytes "exitexit" and a zero byte
 * stops the server. The library's socket is checked before each send: when the application
 * closed it, a new one is made, and nothing is ever written to (or closed on) a descriptor the
 * library did not make; no send raises SIGPIPE. */
DAZOZEVA_API int log_snd(int len, const void *buf);

/* Runs the log server on the calling thread until a stop datagram arrives: records become
 * numbered entries in $LOG_DIR/<name>.log (regular files only; links are not followed; names
 * with a slash, a backslash or a control character get no file). Queued records are held
 * within a memory budget (LOG_QUEUE_BUDGET, default 128 MiB); records beyond it are dropped
 * and a warning entry in their module's file says how many. Records whose write failed (a
 * full disk, an I/O error, the file size limit: the server's threads block SIGXFSZ and
 * SIGPIPE) are told alike, by a warning entry before the next entry that reaches the file. A
 * file that cannot be opened is tried again at the module's next record, once a second at
 * most. Records dropped where no module file could say so at the time (no file, a failed
 * write) are reported on standard error, a line per 10 s at most, and so is, once at the
 * start, a $LOG_DIR longer than DZ_LOG_DIR_MAX. A child that the host forks meanwhile keeps
 * none of the server's descriptors (its copies of the socket and the log files are closed
 * there), so a worker never holds the port; a fork() waits while the server opens or closes
 * one. Returns 0 after a stop, -1 when the server could not start (the reason is printed),
 * also at once when another log_entry() runs in this process, which goes on untouched, and
 * when LOG_PORT is set to no port (1 to 65535; unset or empty: 1977), which it reads at each
 * start for the port it binds. */
DAZOZEVA_API int log_entry(void);

/* Makes the log server that log_entry() runs in this process reopen its log files, as after
 * logrotate moved them away: every open log file is closed at once, and each module's next
 * record opens $LOG_DIR/<name>.log by name again (created when missing), its entry numbers
 * going on. A file moved away or removed is also found without this call, within a second of
 * its module's next record. Returns 0 when a server runs in this process and took the request,
 * -1 when none runs (also in a child forked while the host's server ran: the server's threads
 * are not there). Any thread; not from a signal handler (a host's handler sets a flag for a
 * thread of its own, as dazozeva-server does on SIGHUP). */
DAZOZEVA_API int log_reopen(void);

/* The writer of a message for log_write_with(): stores at most cap characters of text at buf
 * (no zero byte needed) and returns how many it wanted to store; more than cap means the text
 * was cut at cap. It is called at most once, on the calling thread, before log_write_with()
 * returns, and must not call into this library. */
typedef size_t (*log_compose_fn)(char *buf, size_t cap, void *ctx);

/* writeLogInfo() for a message composed by compose(buf, cap, ctx) straight into the record
 * instead of by a format: the same filter, the same record, echo and datagram as writeLogInfo()
 * with the same text, and the same results. compose is called only for a message that passed
 * the filter, with a cap that leaves the record its zero byte; the text ends at the first zero
 * byte it stores, as a formatted one does. A null compose sends a record without a message.
 * This is what the C++ interface (dazozeva.hpp) formats through. */
DAZOZEVA_API int log_write_with(const char *name, int level, const char *file, int line,
                                log_compose_fn compose, void *ctx);

#ifdef __cplusplus
}
#endif

/* Call-site conveniences: the registered module, this file and line. The format is required;
 * it may be NULL for the hex forms. Results as those of the functions they call. */
#define DZ_writeLogInfo(level, ...) writeLogInfo(NULL, (level), __FILE__, __LINE__, __VA_ARGS__)
#define DZ_writeLogHex(level, data, count, ...) \
    writeLogHex(NULL, (level), __FILE__, __LINE__, (data), (count), __VA_ARGS__)
#define DZ_printLogInfo(level, ...) printLogInfo((level), __FILE__, __LINE__, __VA_ARGS__)
#define DZ_printLogHex(level, data, count, ...) \
    printLogHex((level), __FILE__, __LINE__, (data), (count), __VA_ARGS__)

#ifndef DAZOZEVA_NO_SHORT_NAMES
#define DZLOG_INFO DZ_writeLogInfo
#define DZLOG_HEX DZ_writeLogHex
#define DZPRINT_INFO DZ_printLogInfo
#define DZPRINT_HEX DZ_printLogHex
#endif

#endif /* DAZOZEVA_H */
