// SPDX-License-Identifier: MIT
// The system layer: every call in which the systems this library runs on differ, behind one
// interface. Every other module of src/ and the programs of tools/ call these plain functions
// and hold no platform conditional of their own; the build picks the implementation,
// ravozazo_posix.cpp (Linux, and the portable POSIX build for macOS and the BSDs, where the few
// Linux-only calls are a choice inside that file) or ravozazo_win.cpp (Windows). A new platform
// is one new file. Each function's comment says what differs where, once.
//
// Usable from C (the programs) and C++. Descriptors of files are ints (the C library's on
// Windows); sockets are ints too (a Windows SOCKET fits in 32 bits). Results are 0 or a count
// for success and -1 for failure with errno set, unless a function says otherwise. Every
// function may be called from any thread unless it says otherwise.
#ifndef DAZOZEVA_RAVOZAZO_H
#define DAZOZEVA_RAVOZAZO_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Sleep ------------------------------------------------------------------------------

// Suspends the calling thread for about ms milliseconds (0 or less returns at once). A signal
// does not cut the pause short. Returns 0. Any thread may call it.
int base_suspendMS(int ms);

// ---- Files ------------------------------------------------------------------------------
// The files of this library: the server's log files (one per module, opened for appending,
// rotated to one backup) and the client's log.cfg with its lock file beside it (read whole,
// saved by a new file moved over the old one). Descriptors are the C library's numbers, so a
// log file's descriptor can be handed to fdopen(). Write, read, pread, truncate, close and
// replace serve both kinds.
//
// Where Windows differs, once for this section: a log file is opened in text mode, as the
// design names it (each line end goes to disk as CR LF, and a write reports the characters it
// was given), while log.cfg and its companions are opened in binary mode, byte for byte; no
// symbolic link is followed, since none is made there; there are no permission bits, no
// open-files limit below which to keep a reserve, no SIGPIPE and no fork(); and a file that
// another process is moving into place, or holds open without sharing deletion, refuses to be
// opened or replaced for a moment (a sharing violation): the functions that say so try again.

// The longest target of a symbolic link that rz_file_read_link() reads, with its zero.
#define RZ_FILE_LINK_MAX 4096

// Opens path for appending as a log file, creating it (mode 0666 less the umask): never
// blocking (a FIFO is not waited on), never through a symbolic link in the last component, not
// inherited by child processes; with readable nonzero, for reading too. Returns the descriptor,
// or -1 with errno set. The caller checks that what it opened is a regular file, and clears
// the non-blocking flag with rz_file_set_blocking(). On Windows no other opening may write the
// file while it is open (readers may): names there ignore case, so two modules whose names
// differ only in case name one file, and the second opening fails instead of writing its own
// numbering into the first one's file.
int rz_file_open_log(const char *path, int readable);

// Clears the non-blocking flag that rz_file_open_log() set, so that nothing that inherits the
// descriptor sees it. Nothing to do on Windows.
void rz_file_set_blocking(int fd);

// Whether the open descriptor fd lies among the last reserve descriptors below the process's
// open-files limit, which a host program keeps for itself: 1 or 0. Always 0 where no limit is
// set, and on Windows.
int rz_file_reserved(int fd, int reserve);

// Whether the descriptor that the next opening would get lies among the last reserve ones
// below the open-files limit, asked before anything is made, so that a refused opening leaves
// no file behind. 1 also when no descriptor is free at all. With the three standard
// descriptors closed the lowest free one is one of them, below any reserve but that of a tiny
// limit, which rz_file_reserved() then catches after the opening. Always 0 on Windows.
int rz_file_next_reserved(int reserve);

// Lets the process hold as many open log files as it can: every log file is a stdio stream,
// and Windows' C library allows 512 streams by default (the host's three among them), so it
// is raised there as far as the library takes it (8192, else 2048), never lowered. POSIX
// systems have no such limit beyond the descriptors'. Any thread, before the files are opened.
void rz_file_raise_streams(void);

// Keeps SIGPIPE off the calling thread only: a write to a pipe whose reader went away then
// fails with EPIPE instead of ending the process; the host's own handling of the signal
// stays for its other threads. Windows has no such signal.
void rz_file_block_sigpipe(void);

// Whether an entry torn at the end of a log file can be found and cut off when the file is
// opened again: 1 where the file is read back byte for byte as written; 0 on Windows, where
// text mode has changed its line ends.
int rz_file_log_repairable(void);

// The bytes on disk that the first n characters of p took when written to a log file: n, and
// on Windows one more for each line end, which text mode writes as CR LF. A cut entry is taken
// off by this many bytes.
size_t rz_file_disk_bytes(const char *p, size_t n);

// Opens path for reading only, in binary mode: never blocking (a FIFO is never waited on), not
// inherited by child processes, links followed. Returns the descriptor, or -1 with errno set
// (ENOENT: nothing there). On Windows a file that another process's save is moving into place
// refuses every opening for a moment, as access denied: the opening is tried again for about
// 20 ms, unless the path is a directory.
int rz_file_open_read(const char *path);

// Creates path for writing in binary mode, not inherited by child processes; it must not
// exist yet. Returns the descriptor, or -1 with errno set (EEXIST when something is there).
int rz_file_create(const char *path);

// Opens the lock file at path, creating it: never through a link, never blocking. Returns the
// descriptor, or -1 with errno set. The caller checks that it is a regular file.
int rz_file_open_lock(const char *path);

// Takes the exclusive lock on the lock file opened as fd, waiting for it. The lock belongs to
// this opening of the file: every caller opens its own, so threads of one process exclude each
// other as processes do. 0, or -1 when it cannot be had.
int rz_file_lock(int fd);

// Gives back the lock that rz_file_lock() took on fd, and closes fd. The lock is released
// before the close: on POSIX a child forked meanwhile shares the open file through its copy of
// fd and would keep the lock for its whole life; Windows releases a lock only some time after
// the close.
void rz_file_unlock_close(int fd);

// Reads up to n bytes at the file position. Returns the count (0 at the end of the file), or
// -1 with errno set (EINTR: try again). Up to INT_MAX bytes a call on Windows.
ptrdiff_t rz_file_read(int fd, void *buf, size_t n);

// Writes up to n bytes at the file position (at the end, for a file opened for appending).
// Returns what the system reports written, which may be fewer than n, or -1 with errno set
// (EINTR: try again). In text mode on Windows the count is of the characters given, not of
// the bytes on disk; up to INT_MAX characters a call there.
ptrdiff_t rz_file_write(int fd, const void *buf, size_t n);

// Reads up to n bytes at offset at. Returns the count (0 at the end), or -1 with errno set.
// POSIX leaves the file position alone; Windows moves it (a file opened for appending still
// writes at its end).
ptrdiff_t rz_file_pread(int fd, void *buf, size_t n, int64_t at);

// Cuts the open file to size bytes. 0, or -1 with errno set.
int rz_file_truncate(int fd, int64_t size);

// Writes the file's data through to the disk. 0, or -1 with errno set.
int rz_file_sync(int fd);

// Gives the open file the permission bits mode (07777 at most); failures are ignored, and
// Windows has none to give.
void rz_file_chmod(int fd, unsigned mode);

// Closes fd. 0, or -1 with errno set; the descriptor is gone either way.
int rz_file_close(int fd);

// Removes the file at path. 0, or -1 with errno set.
int rz_file_remove(const char *path);

// Whether what lies at path may be replaced by a move: 1 when nothing is there or a regular
// file is (the path itself, not a link's target); 0 for anything else (a link, a directory, a
// FIFO) and when it cannot be asked. Windows has no links to tell apart.
int rz_file_replaceable(const char *path);

// Puts the file from in place of to in one step, replacing a file there, so that a reader of
// to finds the old file or the new one, never neither. 0, or -1. On Windows the move is
// written through to the disk before it returns, and a reader that holds to open at that moment
// (a sharing violation, or access denied while another move is under way) makes it fail: it is
// tried again every millisecond or so for up to a second before the call fails, so a caller
// (the server's writer thread too) may wait that long.
int rz_file_replace(const char *from, const char *to);

// Reads what the symbolic link at path names, for a caller that resolves links itself. 1 with
// the target in buf (zero-terminated) and its length in *len; 0 when path is no link or
// nothing is there (a dangling component included, as ENOENT); -1 with errno set when it
// cannot be asked, or ENAMETOOLONG when the target does not fit cap bytes (at most
// RZ_FILE_LINK_MAX are needed). Always 0 on Windows, where no link is followed.
int rz_file_read_link(const char *path, char *buf, size_t cap, size_t *len);

// What tells one state of a file from another: which file it is, its size and its last
// modification. POSIX gives the device, the inode and the time to the nanosecond; Windows gives
// the volume, the file index and the last write time in 100 ns steps, asked of the file itself,
// since its stat() has whole seconds and no inode. Only equality means anything.
typedef struct rz_file_stamp {
    int exists;  // 0: no file at the path (all else 0)
    unsigned long long dev;
    unsigned long long ino;
    long long size;
    long long mtime_sec;
    long mtime_nsec;
} rz_file_stamp;

// The stamp of the open file fd into *s. 0, or -1.
int rz_file_stamp_fd(int fd, rz_file_stamp *s);

// The stamp of the file at path into *s, links followed: exists 0 when nothing is there. 0, or
// -1 when it cannot be asked. On Windows, where the file is there but cannot be asked for its
// index (a directory, a file being replaced), the stamp has whole seconds and index 0, so that
// it differs from every stamp that could be asked.
int rz_file_stamp_path(const char *path, rz_file_stamp *s);

// Whether a and b describe the same state of a file (two stamps of no file are the same): 1 or
// 0. The same on every system, so it stands here once.
static inline int rz_file_stamp_same(const rz_file_stamp *a, const rz_file_stamp *b) {
    if (a->exists != b->exists) return 0;
    return a->exists == 0 || (a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
                              a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec);
}

// Also here, for the files' users: the text of a system error, local time, and what goes
// around fork() and into a temporary file's name.

// The text of the system error err (an errno value) in buf of cap bytes, zero-terminated and
// cut to fit, as strerror() gives it but without its shared buffer; "error N" for a number the
// system has no text for. Returns buf; a null buf or a cap of 0 is returned untouched.
const char *rz_err_text(int err, char *buf, size_t cap);

// The local time of *when into *tm, in the time zone last set (tzset()). 1, or 0 when it
// cannot be had.
int rz_time_local(const time_t *when, struct tm *tm);

// The number of the calling process.
long rz_proc_pid(void);

// The system's number of the calling thread where it has one cheaply (Linux, Windows), else 0:
// it only makes a temporary file's name readable in a listing.
long rz_thread_number(void);

// Has prepare run in the forking thread before every fork() of the process, then parent in
// the parent and child in the child (any may be null). Windows has no fork(): nothing is done
// there.
void rz_proc_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

// ---- Clocks, time, threads, processes, memory --------------------------------------------
// (to be filled: monotonic clock, local time, timed waits, pid/tid, fork hooks, heap hooks)

// ---- Datagram sockets ---------------------------------------------------------------------
// (to be filled: start-up, create, identity, send, receive one and in batches, errors)

// ---- What the programs need ---------------------------------------------------------------
// (to be filled: stop requests, the port's holder, process names, the descriptor limit,
// directories, environment, memory streams, help texts that differ)

#ifdef __cplusplus
}
#endif

#endif
