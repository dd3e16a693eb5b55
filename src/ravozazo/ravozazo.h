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
// (to be filled: log files, log.cfg and its lock, stamps, replace, links)

// ---- Clocks, time, threads, processes, memory --------------------------------------------
// <pthread.h> is everywhere: POSIX, and winpthreads with mingw-w64. It declares C only and
// guards itself, so it may come in here, within the C linkage.
#include <pthread.h>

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

// ---- What the programs need ---------------------------------------------------------------
// For dazozeva-server and dazozeva-ctl, which are C and link this layer as a static library:
// the stop requests, the socket table's view of 127.0.0.1:1977 and the process holding it, the
// open-files limit, directories, the environment, a memory stream, and the lines of the help
// that differ. Unless a function says otherwise, these are called from the main thread.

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

// Seconds on a clock that a change of the wall clock does not move; its start is arbitrary.
double rz_prog_now_s(void);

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

// Whether 127.0.0.1:1977 can be bound now: 0 yes, else the errno of the failed bind
// (EADDRINUSE when another socket holds it). The probe socket is closed again at once.
int rz_prog_port_free(void);

// A socket bound to 127.0.0.1:1977, as the system's table of UDP sockets shows it. Linux reads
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

// Fills *port from the socket table: 0 when the table was read (port->bound says whether the
// endpoint is held), -1 with errno when it cannot be read. When several sockets share the
// endpoint (SO_REUSEADDR), the first one listed is taken.
int rz_prog_port_info(struct rz_prog_port *port);

// The process holding the socket of *port (as filled above): its id into *pid and its name into
// name (cap bytes, cut to fit; "?" when its name cannot be read). Returns 0 when found, -1 when
// no process visible to this one holds it (another user's descriptors cannot be read without
// privileges) or the system does not name it. Opens descriptors while it looks.
int rz_prog_port_holder(const struct rz_prog_port *port, unsigned long *pid, char *name,
                        size_t cap);

// For a process that must read the table when every descriptor may be taken: opens the table
// once (returns a handle, or -1 where the table is no file or cannot be opened), and
// rz_prog_port_table_scan() reads it again from its start through that handle, needing no new
// descriptor. The scan calls fn for every socket bound to the endpoint, in the table's order,
// and stops when fn returns nonzero; it returns that value, 0 at the end of the table, -1 when
// it cannot be read. Lines longer than 511 bytes are cut. One thread at a time may scan.
int rz_prog_port_table_open(void);
int rz_prog_port_table_scan(int table, int (*fn)(const struct rz_prog_port *port, void *arg),
                            void *arg);

// Whether the socket of *port (from the scan) is one of this process's own descriptors: 1 yes,
// 0 no or unknown. Opens a directory, so it belongs to start-up, while descriptors are free.
int rz_prog_port_is_own(const struct rz_prog_port *port);

// Every module holds its log file open for the whole run, so the open-files limit bounds the
// number of modules served. The soft limit goes up to the hard one; a refusal leaves it. An
// unlimited hard limit still stops at the kernel's fs.nr_open, which Linux refuses to pass, so
// the soft limit is then set to that. Windows has no such limit to raise.
void rz_prog_raise_nofile(void);

// Stop requests for the server's main thread. Every request that would end the process by
// default and that a user sends to end it stops the server instead, so that what is queued is
// written: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 on POSIX; Ctrl-C, Ctrl-Break,
// the console's close, logoff and shutdown on Windows. rz_prog_stop_setup() comes before any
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
int rz_prog_stop_setup(void);
void rz_prog_stop_main(void);
void rz_prog_stop_wake(void);
int rz_prog_stop_wait(int ms);

#ifdef __cplusplus
}
#endif

#endif
