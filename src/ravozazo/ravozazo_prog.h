// SPDX-License-Identifier: MIT
// The system layer's part for the programs of tools/ alone, dazozeva-server and dazozeva-ctl,
// which are C and link it as the internal static library dazozeva_ravozazo_prog beside the
// library's part (ravozazo.h): the stop requests, the socket table's view of 127.0.0.1:port
// and the process holding it, the open-files limit, directories, the environment, a memory
// stream, and the lines of the help that differ. The shared library carries none of it. The
// build picks the implementation as it does for ravozazo.h (see CMakeLists.txt beside this).
// Unless a function says otherwise, these are called from the main thread; results follow
// ravozazo.h's rules.
#ifndef DAZOZEVA_RAVOZAZO_PROG_H
#define DAZOZEVA_RAVOZAZO_PROG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The room rz_prog_realpath() writes into, with its zero byte.
#define RZ_PROG_PATH_MAX 4096

// The lines of the server's --help that differ, each ending in a line end: what --umask does,
// and what stops the server. Windows has no signals but the console's events, and no modes:
// its C library's mask only makes files read-only, so the option is taken and has no use.
const char *rz_prog_help_umask(void);
const char *rz_prog_help_stop(void);

// mkdir(path, mode); Windows has no modes and ignores mode.
int rz_prog_mkdir(const char *path, int mode);

// Removes the empty directory path, like rmdir().
int rz_prog_rmdir(const char *path);

// What lies at path, links followed: RZ_PROG_PATH_DIR for a directory, RZ_PROG_PATH_OTHER for
// anything else, or -1 with errno set when nothing is there (ENOENT) or it cannot be asked.
// stat() on every system.
#define RZ_PROG_PATH_OTHER 0
#define RZ_PROG_PATH_DIR 1
int rz_prog_path_kind(const char *path);

// Calls fn(name, arg) for every entry of the directory dir but "." and "..", in the order the
// system lists them; fn may remove the entry it is given. 0, or -1 with errno set when dir
// cannot be read. opendir() on POSIX, and mingw-w64's own opendir() on Windows.
int rz_prog_dir_each(const char *dir, void (*fn)(const char *name, void *arg), void *arg);

// Makes a new directory from tmpl, whose name ends in XXXXXX (replaced), like mkdtemp():
// returns tmpl, or null. On Windows the name is picked and then made, so another process can
// take it in between; the making then fails.
char *rz_prog_mkdtemp(char *tmpl);

// Sets the file creation mask of the process and returns the old one, like umask(). On Windows
// only the 0200 bit has an effect: it makes new files read-only.
int rz_prog_umask(int mask);

// Sets the variable name of the environment to value, replacing it. 0, or -1.
int rz_prog_setenv(const char *name, const char *value);

// The absolute form of path into out (RZ_PROG_PATH_MAX bytes): out, or null. POSIX resolves
// symbolic links and fails for a path that does not exist; Windows only makes it absolute.
char *rz_prog_realpath(const char *path, char *out);

// Whether files can be made in dir: a probe file named for this process is created there (not
// through a symbolic link, where the system has them) and removed. Returns 0, or the errno of
// the failure (ENAMETOOLONG when the probe's path exceeds RZ_PROG_PATH_MAX).
int rz_prog_dir_writable(const char *dir);

// A stream whose text ends up in memory. rz_prog_mem_open() returns the stream to write to, or
// null; after rz_prog_mem_close() has returned 0, *text holds the text (malloc'd, zero-
// terminated, the caller frees it) and *len its length. Windows has no open_memstream(): a
// temporary file serves, read back at the close. The stream is a FILE *, returned as void * so
// that this header needs no <stdio.h>; C converts it without a cast.
struct rz_prog_mem {
    void *stream;
    char **text;
    size_t *len;
};
void *rz_prog_mem_open(struct rz_prog_mem *m, char **text, size_t *len);
int rz_prog_mem_close(struct rz_prog_mem *m);

// Whether 127.0.0.1:port (1..65535) can be bound now: 0 yes, else the errno of the failed bind
// (EADDRINUSE when another socket holds it). The probe socket is closed again at once.
int rz_prog_port_free(int port);

// A socket bound to 127.0.0.1:port, as the system's table of UDP sockets shows it. Linux reads
// /proc/net/udp, which counts what waits and what was dropped, and finds the holding process
// among those whose descriptors this user may read; Windows reads the system's UDP table, which
// names the holder's process and counts nothing.
struct rz_prog_port {
    int bound;               // 1 when a socket is bound to the endpoint
    int counted;             // 1 where rx_queue and drops are the system's (Linux), 0 elsewhere
    unsigned long inode;     // the socket's inode, to find its holder (/proc only), else 0
    unsigned long pid;       // the holder's process id where the table names it, else 0
    unsigned long rx_queue;  // bytes waiting in its receive buffer, kernel overhead included
    unsigned long drops;     // datagrams the kernel dropped for it, mostly for a full buffer
};

// The name of the socket table for an error message ("/proc/net/udp"), or null where the table
// is not a file (Windows; errno then says nothing).
const char *rz_prog_port_table_name(void);

// Fills *port from the socket table for the endpoint 127.0.0.1:number: 0 when the table was
// read (port->bound says whether the endpoint is held), -1 with errno when it cannot be read.
// When several sockets share the endpoint (SO_REUSEADDR), the first one listed is taken.
int rz_prog_port_info(int number, struct rz_prog_port *port);

// The process holding the socket of *port (as filled above): its id into *pid and its name into
// name (cap bytes, cut to fit; "?" when its name cannot be read). Returns 0 when found, -1 when
// no process visible to this one holds it (another user's descriptors cannot be read without
// privileges) or the system does not name it. Opens descriptors while it looks.
int rz_prog_port_holder(const struct rz_prog_port *port, unsigned long *pid, char *name,
                        size_t cap);

// Whether the process pid has a file mapped whose name (the last part of its path) begins with
// prefix: 1 yes, 0 no or unknown. Linux reads /proc/PID/maps, which another user's process
// does not show; elsewhere it is always 0. Tells a program that loaded a given shared library.
int rz_prog_proc_maps_file(unsigned long pid, const char *prefix);

// For a process that must read the table when every descriptor may be taken: opens the table
// once (returns a handle, or -1 where the table is no file or cannot be opened), and
// rz_prog_port_table_scan() reads it again from its start through that handle, needing no new
// descriptor. The scan calls fn for every socket bound to 127.0.0.1:number, in the table's order,
// and stops when fn returns nonzero; it returns that value, 0 at the end of the table, -1 when
// it cannot be read. Lines longer than 511 bytes are cut. One thread at a time may scan.
int rz_prog_port_table_open(void);
int rz_prog_port_table_scan(int table, int number,
                            int (*fn)(const struct rz_prog_port *port, void *arg), void *arg);

// Whether the socket of *port (from the scan) is one of this process's own descriptors: 1 yes,
// 0 no or unknown. Opens a directory, so it belongs to start-up, while descriptors are free.
int rz_prog_port_is_own(const struct rz_prog_port *port);

// Closes this process's own descriptors of the socket of *port (as filled above), standard
// input, output and error aside, and returns how many it closed: 0 where it holds none or the
// system cannot tell (no /proc; Windows, whose table names the socket's maker, never a process
// that inherited it). For a program that only looks at the port: a copy inherited from the
// process that started it would keep the port held after the server let it go, and make the
// program the holder it names. Opens a directory while it looks.
int rz_prog_port_drop_own(const struct rz_prog_port *port);

// Every module holds its log file open for the whole run, so the open-files limit bounds the
// number of modules served. The soft limit goes up to the hard one; a refusal leaves it. An
// unlimited hard limit still stops at the kernel's fs.nr_open, which Linux refuses to pass, so
// the soft limit is then set to that. Windows has no such limit to raise.
void rz_prog_raise_nofile(void);

// Stop requests for the server's main thread. Every request that would end the process by
// default and that a user sends to end it stops the server instead, so that what is queued is
// written: SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and SIGUSR2 on POSIX; Ctrl-C, Ctrl-Break, the
// console's close, logoff and shutdown on Windows. SIGHUP, which logrotate's postrotate sends,
// asks for the log files to be reopened instead (RZ_PROG_STOP_REOPEN); Windows has no such
// request. rz_prog_stop_setup() comes before any
// thread exists (on POSIX the signals are then blocked in every thread): 0, or -1.
// rz_prog_stop_main() on the main thread once the server thread runs; rz_prog_stop_wake() from
// the server thread when log_entry() has returned; rz_prog_stop_wait() on the main thread waits
// up to ms milliseconds for either and returns one of the RZ_PROG_STOP_ values. Linux waits in
// sigtimedwait() and is woken by a real-time signal; macOS, the BSDs and the portable build by
// a self-pipe a handler writes; Windows on an event. log_snd() is not async-signal-safe, which
// rules out sending the stop datagram from a handler.
#define RZ_PROG_STOP_TIMEOUT (-1)  // the time ran out
#define RZ_PROG_STOP_WOKEN 0       // log_entry() has returned
#define RZ_PROG_STOP_ASKED 1       // a user asked for the stop
#define RZ_PROG_STOP_REOPEN 2      // a user asked for the log files to be reopened
int rz_prog_stop_setup(void);
void rz_prog_stop_main(void);
void rz_prog_stop_wake(void);
int rz_prog_stop_wait(int ms);

#ifdef __cplusplus
}
#endif

#endif
