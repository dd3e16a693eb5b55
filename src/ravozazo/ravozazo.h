// SPDX-License-Identifier: MIT
// The system layer: every call in which the systems this library runs on differ, behind one
// interface. This header is the library's part: what the modules of src/ call (the programs of
// tools/ may call it too); what the programs alone need is in ravozazo_prog.h, so that the
// shared library carries none of it. Every other module and program calls these plain
// functions and holds no platform conditional of its own; the build picks the implementation
// files (CMakeLists.txt beside this says which, and what a new platform needs). Each
// function's comment says what differs where, once.
//
// Usable from C (the programs) and C++. Descriptors of files are ints (the C library's on
// Windows); sockets are ints too (a Windows SOCKET fits in 32 bits). Results are 0 or a count
// for success and -1 for failure with errno set, unless a function says otherwise. Every
// function may be called from any thread unless it says otherwise.
#ifndef DAZOZEVA_RAVOZAZO_H
#define DAZOZEVA_RAVOZAZO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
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

// Makes the open log file fd (of rz_file_open_log()) a stream for appending without a buffer,
// so that every write of the stream goes straight to fd. Returns the stream, which owns fd
// from then on (fclose() closes both), or null with fd still open. POSIX: fdopen(); Windows:
// the C library's fdopen(), in the text mode that fd was opened in.
FILE *rz_file_stream(int fd);

// Whether the open descriptor fd is a regular file: 1, with its size in bytes into *size when
// size is not null; 0 for anything else (a FIFO, a device, a directory) and when it cannot be
// asked. fstat() on every system; on Windows the size is the bytes on disk, line ends as CR LF.
int rz_file_regular_fd(int fd, int64_t *size);

// Whether path names a regular file, links followed: 1, with its permission bits (07777 at
// most) into *mode when mode is not null; 0 when something else is there; -1 when nothing is
// or it cannot be asked. stat() on every system; Windows has no permission bits but the
// C library's read and write ones, which rz_file_chmod() ignores.
int rz_file_regular_path(const char *path, unsigned *mode);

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

// How many files the process may hold open at once, as the log server counts its cap: POSIX,
// the soft limit of open descriptors (INT_MAX when there is none); Windows, the C library's
// limit of streams as it stands (after rz_file_raise_streams()).
int rz_file_open_max(void);

// Keeps the two signals with which a write can end the process off the calling thread only
// (and the threads it starts afterwards): SIGPIPE, so that a write to a pipe whose reader went
// away fails with EPIPE, and SIGXFSZ, so that a write past the file size limit (ulimit -f,
// systemd's LimitFSIZE=, a host's own setrlimit) fails with EFBIG. The host's own handling of
// them stays for its other threads. Windows has neither signal.
void rz_file_block_write_signals(void);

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

// A watch on one directory that tells, as soon as the system does, that a file in it has left
// its name: the log server keeps its files open and writes to the file, not the name, so a
// file removed or moved away under it must be noticed before more goes into it. Linux: an
// inotify descriptor (close-on-exec, non-blocking) watching the directory for removals, moves
// out of it and into it (a file moved over another replaces it), and for the directory itself
// going. Where there is no such watch (the portable build, Windows, where an open log file can
// be neither moved nor removed anyway) every opening fails and the caller looks at its files'
// paths itself.

// What rz_dir_watch_read() found: the watch stands, or the directory is gone (removed, moved
// away, its file system unmounted) or the watch can no longer be read, and the caller closes
// it; files in a directory made again at the same path are not watched by it.
#define RZ_DIR_WATCH_STANDS 0
#define RZ_DIR_WATCH_GONE 1

// Opens a watch on the directory dir (its path as given, links followed). Returns a handle,
// which on Linux is a descriptor (the caller may check it against a descriptor reserve), or -1
// with errno set: ENOSYS where the system has no watch (the portable build, Windows); ENOENT
// or ENOTDIR when dir is no directory; EMFILE or ENOSPC when the system's limits of watches
// (Linux: fs.inotify.max_user_instances, max_user_watches) or of descriptors are reached.
int rz_dir_watch_open(const char *dir);

// Takes what the watch w saw since the last look, without waiting: calls fn(name, arg) for
// every file of the directory that was removed, moved away or replaced by one moved over it
// (name is its name in the directory, zero-terminated), and fn(NULL, arg) once when the system
// lost count (its queue overflowed: any file may have gone). Returns RZ_DIR_WATCH_STANDS or
// RZ_DIR_WATCH_GONE. One system call when nothing happened. One thread at a time per watch.
int rz_dir_watch_read(int w, void (*fn)(const char *name, void *arg), void *arg);

// Closes a watch of rz_dir_watch_open(); -1 does nothing.
void rz_dir_watch_close(int w);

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

// Lets another thread that is ready run first, for a spin that waits on a thread that may have
// been preempted. POSIX: sched_yield(); Windows: winpthreads' sched_yield(), which gives up the
// rest of the time slice.
void rz_thread_yield(void);

// Has prepare run in the forking thread before every fork() of the process, then parent in
// the parent and child in the child (any may be null). Windows has no fork(): nothing is done
// there.
void rz_proc_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

// Descriptors closed in the child of a fork(): the log server's socket and log files, which
// belong to the process whose threads serve them. A worker that a host forks has none of those
// threads; its copy of the socket would keep the port bound, unread, once the host's server
// has ended, and its copies of the log files would hold them open. This is the close-on-fork
// flag of newer systems, kept here for every POSIX one: in the child of every fork(), before
// fork() returns there, each descriptor marked at that moment is closed, and no mark is left.
//
// A descriptor is marked in the same step that makes it, and its mark cleared in the same step
// that closes it, so that no fork() falls in between: rz_clofork_begin() holds off every fork()
// of the process (it waits, in the forking thread, until rz_clofork_end()); between the two the
// caller makes or closes the descriptor and calls rz_clofork_mark() with on 1 or 0. Keep such a
// step to the one call that makes or closes it (fclose() of a stream on it is one) and take in
// it no lock that a thread may hold while it forks. Marks are kept for descriptors below
// RZ_CLOFORK_MAX; rz_clofork_mark() returns -1 for one above (its copy then stays open in a
// child), else 0. Not from a signal handler. Windows has no fork(): nothing is done there.
#define RZ_CLOFORK_MAX (1 << 20)
void rz_clofork_begin(void);
void rz_clofork_end(void);
int rz_clofork_mark(int fd, int on);

// ---- Clocks, time, threads, processes, memory --------------------------------------------
// <pthread.h> is everywhere: POSIX, and winpthreads with mingw-w64. It declares C only and
// guards itself, so it may come in here, within the C linkage.

// Marks a variable or function of the library that no other module of the program (and no
// user of the shared library) needs: with hidden visibility, code in other files of a
// position-independent build reaches it directly rather than through the global offset table,
// which matters on the paths every call takes. Windows needs nothing: a DLL exports only what
// is marked for export. Empty where the compiler has no visibility attribute.
#if defined(__GNUC__) && !defined(_WIN32)
#define RZ_HIDDEN __attribute__((visibility("hidden")))
#else
#define RZ_HIDDEN
#endif

// Tells the compiler that c is rarely true, so that the common path is laid out straight.
// Evaluates c once, to 0 or 1; where the compiler takes no hint it is c alone.
#if defined(__GNUC__)
#define RZ_RARELY(c) __builtin_expect(!!(c), 0)
#else
#define RZ_RARELY(c) (c)
#endif

// Starts a function on a cache line of its own, for the few whose every call counts: their
// short path then runs the same from one build to the next, not faster or slower by a few
// tenths of a nanosecond as other code moves it across a line. Empty where the compiler has
// no such attribute.
#if defined(__GNUC__)
#define RZ_LINE_ALIGNED __attribute__((aligned(64)))
#else
#define RZ_LINE_ALIGNED
#endif

// Asks the processor to fetch the cache line at p ahead of its use, for a read
// (rz_prefetch()) or for a write (rz_prefetch_write()); p need not point to anything valid, a
// prefetch never faults. A compiler builtin, not a system call: inline here, so that the loops
// that use it stay as fast as with the builtin written in them. Nothing where the compiler has
// no such builtin.
static inline void rz_prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

static inline void rz_prefetch_write(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// 1 where the destructor of a thread_local object may run as its thread ends, 0 where it must
// not be relied on. mingw-w64 (the Windows build) emulates thread-local storage, and as a
// thread ends it may release the thread's block before the destructors of the thread_local
// objects in it have run, which then work on released memory. Where it is 0, keep a pointer in
// thread-local storage and release what it points to from a pthread key's destructor, which is
// handed the value itself. A constant, so that a test of it costs nothing.
#if defined(_WIN32)
#define RZ_TLS_DESTRUCTORS_SAFE 0
#else
#define RZ_TLS_DESTRUCTORS_SAFE 1
#endif

// The monotonic clock in milliseconds: it only moves forward, a change of the wall clock does
// not move it, and its origin is some fixed instant (the boot, usually), so only differences
// mean something. Never negative. Reads CLOCK_MONOTONIC on POSIX systems and the performance
// counter on Windows. Any thread.
int64_t rz_clock_mono_ms(void);

// Initialises cond for timed waits with rz_cond_deadline_ms(): on the monotonic clock where a
// condition variable can be set to it (Linux), else on the condition's default clock, the wall
// clock (macOS and the BSDs in the portable build, Windows), where a change of the wall clock
// lengthens or shortens a wait that is under way. Returns 0, or an error number (not -1: as
// pthread_cond_init()) with cond left uninitialised. Release cond with pthread_cond_destroy().
int rz_cond_init(pthread_cond_t *cond);

// Sets *until to the instant ms milliseconds from now (0 or less: now) on the clock of the
// conditions made by rz_cond_init(), as pthread_cond_timedwait() takes it. A wait that wakes
// early (spuriously, or for something else) waits on for the same instant. Any thread.
void rz_cond_deadline_ms(struct timespec *until, int ms);

// Gives back to the system what the C allocator holds free, where it can say so (glibc's
// malloc_trim()); elsewhere it does nothing. For the ends of bursts, not for every release.
void rz_heap_trim(void);

// Allocates size bytes aligned to align (a power of two; size a multiple of align), or
// returns null. Release the block with rz_aligned_free() alone: Windows
// keeps such blocks apart from malloc()'s.
void *rz_aligned_alloc(size_t align, size_t size);

// Releases a block of rz_aligned_alloc(); null does nothing.
void rz_aligned_free(void *block);

// ---- Datagram sockets ---------------------------------------------------------------------
// IPv4 datagram sockets, as the loopback transport uses them. A socket is an int: a descriptor
// on POSIX; on Windows a SOCKET, a kernel handle whose value the system keeps within 32 bits,
// with INVALID_SOCKET as -1. Where a function below fails on Windows, the reason is in
// WSAGetLastError(), not in errno, unless the function says otherwise; rz_sock_perror() reads
// the right one on each system.

// An IPv4 address and port, holding the bytes of the system's struct sockaddr_in (16 bytes on
// every system this library is built for; each implementation checks that when it compiles).
// Filled by rz_sock_addr_ipv4(); callers only store and pass it.
typedef struct rz_sock_addr {
    uint64_t raw[2];
} rz_sock_addr;

// What tells one socket from whatever file or socket later takes its descriptor number (or
// handle value) after it was closed. Two sockets open at once never have the same identity,
// and a socket made later does not take the identity of a closed one (rz_sock_identity() says
// where that is nearly, not wholly, so).
typedef struct rz_sock_id {
    uint64_t a, b;
} rz_sock_id;

// Whether x and y are the same identity: 1 or 0.
static inline int rz_sock_same_id(const rz_sock_id *x, const rz_sock_id *y) {
    return x->a == y->a && x->b == y->b;
}

// Starts the system's socket layer. Windows: WSAStartup(2.2), which counts its calls; the
// library never calls WSACleanup, so the layer stays up for the process. Nothing to do on
// POSIX. Call it before every socket creation; it cannot fail in a way a caller could mend.
void rz_sock_start(void);

// Fills *a with the endpoint ip:port, ip in dotted IPv4 text: every byte zero, then family,
// port and address. Returns 0, or -1 when ip is no IPv4 address (the address stays 0.0.0.0).
int rz_sock_addr_ipv4(rz_sock_addr *a, const char *ip, int port);

// Creates an IPv4 datagram socket with the default protocol that a child process started by
// the application does not inherit. Returns the socket or -1. POSIX: where the close-on-exec
// flag cannot be given at creation (the portable build) it is set right after, and a failure to
// set it keeps the socket. Windows: WSA_FLAG_NO_HANDLE_INHERIT, and overlapped like every
// socket() would be.
int rz_sock_dgram(void);

// Closes a socket made by this layer. A socket that is already closed is ignored.
void rz_sock_close(int s);

// Binds s to *a, with no option set first (no address reuse: a second bind of a port in use
// fails). Returns 0 or -1.
int rz_sock_bind(int s, const rz_sock_addr *a);

// Asks that s receive into a buffer of bytes, unless it reports twice that or more already
// (Linux reports twice the size it granted; where a system reports what was given, a buffer
// as large is merely asked for once more). A refusal changes nothing, and the system may
// grant less without an error (Linux: at most net.core.rmem_max).
void rz_sock_rcvbuf_at_least(int s, int bytes);

// Writes on standard error what, a colon and a space, the description of the last failed socket
// call of this thread and a line break, as perror() does. Windows: the system's message for
// WSAGetLastError(), or "socket error" and the code where it has none (Wine).
void rz_sock_perror(const char *what);

// The client's sending socket, for datagrams to *to. Returns the socket or -1.
// POSIX: connected to *to, as a send on a connected datagram socket skips the route lookup
// that a send with an address makes each time; a failed connect leaves it unconnected, and
// rz_sock_send() connects it when a send finds it so. Windows: bound at once to 127.0.0.1 and
// a port of the system's choice, so that its name identifies it from the start (an unbound
// socket has none); it stays unconnected and sends with the address.
int rz_sock_sender(const rz_sock_addr *to);

// Reads the identity of socket s into *id. Returns 0, or -1 when s is no open socket (closed,
// or its number now names a file or pipe); called before every send, so it is one system call.
// Linux: the socket's cookie, a 64-bit number the kernel gives each socket once and never again
// until it restarts, read with one getsockopt(). Elsewhere (the portable build too), and on
// Linux before 4.12: the device and inode numbers of fstat(), which no two open files share; a
// system that reuses a closed socket's inode number at once could let a later socket pass for
// it. Windows keeps no identity a program can read cheaply and reuses freed handle values
// soon: there it is the socket's type and its bound local address and port (-1 unless s is an
// open datagram socket with an IPv4 name), so only an application socket bound to exactly the
// same port after the client's was closed, and holding its old handle value, would pass for it.
int rz_sock_identity(int s, rz_sock_id *id);

// Sends n bytes as one datagram from the sending socket s (of rz_sock_sender()) to *to.
// Returns -1 when s is no open socket any more (closed under its owner, or its number now
// names a file), else 0 whether or not the datagram went out: a datagram the system refuses is
// lost like one the network drops. POSIX: with MSG_NOSIGNAL where the system has it, so that
// even a send that lands on a broken stream socket raises no SIGPIPE; two refusals of a
// connected datagram socket that send nothing are mended here: ECONNREFUSED reports, once,
// that an earlier datagram found no receiver (the send is made again, so a datagram sent as
// the receiver comes back is not lost), and EDESTADDRREQ says the connect at creation failed
// (it is made again, and this datagram goes with the address). Windows raises no signal for a
// send; -1 there means WSAENOTSOCK. Any thread may send on one socket at once.
int rz_sock_send(int s, const void *buf, size_t n, const rz_sock_addr *to);

// One receive slot: cap bytes at buf, filled by rz_sock_recv_batch() with one datagram of len
// bytes. len above cap: the datagram was longer than cap and was cut to cap (its full length
// where the system reports it: Linux). len equal to cap: the datagram filled the slot, and
// where the system does not report a cut one's full length (the portable build elsewhere than
// on Linux, Windows) it may have been longer; a caller that must tell every cut datagram gives
// one byte more than the longest datagram it takes, and drops every len above that.
typedef struct rz_sock_slot {
    void *buf;
    size_t cap;
    size_t len;
} rz_sock_slot;

// How many slots one rz_sock_recv_batch() fills at most on this system: 64 on Linux (one
// recvmmsg()), 1 in the portable build (one recvfrom()) and on Windows (one recv()).
unsigned rz_sock_batch_max(void);

// Receives on s into slots[0..n): blocks until one datagram comes, then takes whatever else is
// queued already, without waiting, up to n and up to rz_sock_batch_max(); datagrams fill the
// slots in the order they arrived, each slot's len set as its type says. Returns the number of
// slots filled (at least 1), or -1 when the receive failed, with errno set on every system
// (EINTR for a signal; Windows reports every failure as EIO). n of 0 returns 0 at once. One
// thread at a time receives on one socket.
int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n);

#ifdef __cplusplus
}
#endif

#endif
