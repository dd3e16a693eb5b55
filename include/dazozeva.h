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

/* The level scale. A message of level m is emitted or printed when the module's current level
 * is at least m. The current level may also be 0 (no level configured), below LOG_NONE. */
#define LOG_NONE 1
#define LOG_FATAL 2
#define LOG_WARN 3
#define LOG_RUN 4
#define LOG_DEBUG 5

/* The longest $LOG_DIR, in characters, that the log server can make module file paths in: a
 * log file's path and its backup's ("<dir>/<name>.log.bak") are limited to 255 characters. */
#define LOG_DIR_MAX 245

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the calling module under name (at most 127 characters kept; null does nothing).
 * Reads the module's level; when it is below LOG_FATAL, stores LOG_NONE for the module in
 * log.cfg so that the module is listed there, and LOG_NONE is then its level (a file that
 * already says so is not rewritten). With $__ny_log__ equal to "open" (any case) it switches
 * the console echo of emitted records on, for the rest of the process. */
DAZOZEVA_API void log_setname(const char *name);

/* Empties the registered name; the cached level and the echo stay as they are. */
DAZOZEVA_API void log_unsetname(void);

/* Stores level (clamped to 1..5) for the module name in $CONF_DIR/log.cfg; a null or empty
 * name sets the default level. A file that already holds that level is left untouched. A file
 * found empty or malformed is read again for up to 100 ms (an editor may be saving it in
 * place) before it counts as such. Returns 0 when the file holds the level, -1 when nothing
 * was stored: no usable $CONF_DIR, a name longer than 117 characters, an existing file that
 * cannot be read (it is kept as it is) or that kept changing while it was read, a failed save. */
DAZOZEVA_API int log_setlevel(const char *name, int level);

/* Writes one line per module of log.cfg to out (null: standard output):
 * a tab, the name padded to 32 columns, and LOG_NONE..LOG_DEBUG or INVALID. The stream is not
 * flushed. Returns 0. */
DAZOZEVA_API int log_listlevel(FILE *out);

/* The listing of log_listlevel() into the file at path, created or emptied. Returns 0 when the
 * file cannot be opened, otherwise the result of closing it (0, or EOF when the close failed). */
DAZOZEVA_API int log_listlevel2file(const char *path);

/* Emits one record of a formatted message. name null means the registered name; file and line
 * are shown when the module's current level is LOG_DEBUG. Returns the current level when the
 * message was filtered out, 0 when sent or when no module is registered, -1 when no socket
 * could be made. A message too long for the 4096-byte record is cut. */
DAZOZEVA_API int writeLogInfo(const char *name, int level, const char *file, int line,
                              const char *fmt, ...) DAZOZEVA_PRINTF(5, 6);

/* As writeLogInfo(), followed by count raw bytes (0 to 4096; more sends nothing and returns 0).
 * fmt may be null: the record then has no message. The record, at most 16384 bytes with its
 * header, reaches the log file whole: the server takes every record this library composes. */
DAZOZEVA_API int writeLogHex(const char *name, int level, const char *file, int line,
                             const void *data, int count, const char *fmt, ...)
    DAZOZEVA_PRINTF(7, 8);

/* Prints "--  ", the file and line at LOG_DEBUG, and the message on standard output, then an
 * empty line, and flushes. Returns the current level when filtered out, otherwise the result
 * of the flush (0 or EOF). fmt may be null. */
DAZOZEVA_API int printLogInfo(int level, const char *file, int line, const char *fmt, ...)
    DAZOZEVA_PRINTF(4, 5);

/* As printLogInfo(), followed by a hex dump of count bytes, 20 to a row. */
DAZOZEVA_API int printLogHex(int level, const char *file, int line, const unsigned char *data,
                             int count, const char *fmt, ...) DAZOZEVA_PRINTF(6, 7);

/* Sends len bytes as one datagram to the log server on 127.0.0.1:1977. Returns 0 once the send
 * was attempted (a lost datagram is not detected), -1 when no socket could be made. Sending
 * the 9 bytes "exitexit" and a zero byte stops the server. The library's socket is checked
 * before each send: when the application closed it, a new one is made, and nothing is ever
 * written to (or closed on) a descriptor the library did not make; no send raises SIGPIPE. */
DAZOZEVA_API int log_snd(int len, const void *buf);

/* Runs the log server on the calling thread until a stop datagram arrives: records become
 * numbered entries in $LOG_DIR/<name>.log (regular files only; links are not followed; names
 * with a slash, a backslash or a control character get no file). Queued records are held
 * within a memory budget (LOG_QUEUE_BUDGET, default 128 MiB); records beyond it are dropped
 * and a warning entry in their module's file says how many. Records whose write failed (a
 * full disk, an I/O error) are told alike, by a warning entry before the next entry that
 * reaches the file. A file that cannot be opened is tried again at the module's next record,
 * once a second at most. Records dropped where no module file could say so at the time (no
 * file, a failed write) are reported on standard error, a line per 10 s at most, and so is,
 * once at the start, a $LOG_DIR longer than LOG_DIR_MAX. Returns 0 after a stop, -1 when the
 * server could not start (the reason is printed), also at once when another log_entry() runs
 * in this process, which goes on untouched. */
DAZOZEVA_API int log_entry(void);

/* Makes the log server that log_entry() runs in this process reopen its log files, as after
 * logrotate moved them away: every open log file is closed at once, and each module's next
 * record opens $LOG_DIR/<name>.log by name again (created when missing), its entry numbers
 * going on. A file moved away or removed is also found without this call, within a second of
 * its module's next record. Returns 0 when a server runs in this process and took the request,
 * -1 when none runs. Any thread; not from a signal handler (a host's handler sets a flag for a
 * thread of its own, as dazozeva-server does on SIGHUP). */
DAZOZEVA_API int log_reopen(void);

#ifdef __cplusplus
}
#endif

/* Call-site conveniences: the registered module, this file and line. The format is required;
 * it may be NULL for the hex forms. */
#define DZLOG_INFO(level, ...) writeLogInfo(NULL, (level), __FILE__, __LINE__, __VA_ARGS__)
#define DZLOG_HEX(level, data, count, ...) \
    writeLogHex(NULL, (level), __FILE__, __LINE__, (data), (count), __VA_ARGS__)
#define DZPRINT_INFO(level, ...) printLogInfo((level), __FILE__, __LINE__, __VA_ARGS__)
#define DZPRINT_HEX(level, data, count, ...) \
    printLogHex((level), __FILE__, __LINE__, (data), (count), __VA_ARGS__)

#endif /* DAZOZEVA_H */
