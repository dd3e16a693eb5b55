// SPDX-License-Identifier: MIT
// Record exchange: the record datagram both halves speak, the stop datagram, and the loopback
// transport. The client sends with log_snd() (public header); the server opens, receives on
// and closes its socket with the functions below. Every datagram goes to 127.0.0.1, on port
// 1977 unless LOG_PORT names another (logexhg_port_from_env).
#ifndef DAZOZEVA_LOGEXHG_H
#define DAZOZEVA_LOGEXHG_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "known/known.h"
#include "known/known_hooks.h"

// The record datagram: this 48-byte header, then text_len bytes of zero-terminated text, then
// hex_len raw bytes; nothing in between or after. Fields are in host byte order (both ends are
// on one machine) and exactly 32 bits wide whatever the build's int, long or time_t.
struct log_record {
    int32_t text_len;  // text bytes at offset 48, the terminating zero included
    int32_t hex_len;   // raw bytes behind the text
    int32_t level;     // 1..5 from this library's senders; anything from other senders
    int32_t time;      // seconds since 1970 UTC at composition, narrowed to 32 bits
    char name[32];     // module name, at most 31 characters, zero-filled; name[31] is zero
};
static_assert(sizeof(log_record) == 48, "the record header is 48 bytes on the wire");
static_assert(offsetof(log_record, name) == 16, "name starts at offset 16");

constexpr int LOGEXHG_HDR = 48;  // header size; a datagram this long is a record
constexpr int LOGEXHG_NAME_MAX = KNOWN_RECORD_NAME_MAX;  // characters of a name a record carries
constexpr int LOGEXHG_PORT = KNOWN_PORT;                 // the default port: 127.0.0.1:1977
constexpr const char *LOGEXHG_ADDR = KNOWN_ADDR;

// The one size limit of a record, header included: the largest record the client composes
// (writeLogHex's area) and the longest datagram the server takes and writes whole. A longer
// datagram is dropped whole by the server; the client never sends one.
constexpr int LOGEXHG_MAX_RECORD = 16384;

// The stop datagram: "exitexit" and one zero byte, no header.
constexpr char LOGEXHG_STOP[] = KNOWN_STOP;
constexpr int LOGEXHG_STOP_LEN = KNOWN_STOP_LEN;
static_assert(sizeof LOGEXHG_STOP == LOGEXHG_STOP_LEN, "the letters and their zero byte");

// Starts the platform's socket layer where it has one; nothing to do on POSIX. Called before
// every socket creation.
void net_startup();

struct rz_sock_addr;

// Takes (hold true) or gives back (false) the lock under which the client's sending socket is
// made. For the client's fork handlers only: held across fork(), so that a child never
// inherits it locked by a thread that the child does not have.
void logexhg_fork_hold(bool hold);

// The port that LOG_PORT names (known_parse_port), or -1 when it is set to a text that is no
// port; LOGEXHG_PORT when it is unset or empty. The client takes the default for -1 when it
// makes its socket; log_entry() refuses to start. Reads the environment: call it where the
// caller may read getenv() (not concurrently with a change of the environment).
int logexhg_port_from_env();

// Fills *a with the endpoint 127.0.0.1:port (1..65535): every byte zero, then family, port and
// address. Both the sender and the server's bind use it.
void logexhg_fill_addr(struct rz_sock_addr *a, int port);

// Sends the stop datagram to 127.0.0.1:port from a socket made for it and closed again, so
// that a server on that port stops whatever port log_snd() sends to. 0 when sent, -1 when no
// socket could be made or the send failed.
int logexhg_send_stop(int port);

// ---- Server side ----------------------------------------------------------------------------

// What the receiver makes of a delivered datagram.
enum logexhg_kind { LOGEXHG_IGNORE = 0, LOGEXHG_RECORD = 1, LOGEXHG_STOPPER = 2 };

// Sorts a datagram of len bytes by its length first: 48 bytes or more is a record whatever it
// holds; a shorter one is the stop datagram when it holds a zero byte and the bytes before the
// first zero are exactly "exitexit"; anything else (the empty datagram too) is ignored. Reads
// only the first len bytes of buf; buf may be null when len is 0.
logexhg_kind logexhg_classify(const void *buf, int len);

struct logexhg_batch;  // the datagrams taken from the kernel and not yet handed out

// One server socket with its receive batch. A run of the server owns one; open_logsrv() fills
// it on the thread of log_entry(), then only the receiver thread uses and closes it. All zero
// but sock -1 means closed (logexhg_srv_init).
struct logexhg_srv {
    int sock;              // the bound socket, or -1
    logexhg_batch *batch;  // made by open_logsrv(), released by close_logsrv()
};

// A closed server socket: nothing open, nothing allocated.
inline logexhg_srv logexhg_srv_init() { return logexhg_srv{-1, nullptr}; }

// Creates the server socket and binds it to 127.0.0.1:port (1..65535; the default one unless
// given), with no option set before the bind (no address reuse, so a second server on the port
// fails), then asks for a larger receive buffer. Prints "open port failed\n" (also when the
// batch cannot be allocated) or "bind" through perror() on failure, leaves srv closed and
// returns -1; returns 0 when bound. Any socket srv held before is closed first. The socket is
// closed in the child of every fork() (rz_clofork_mark), so that only this process holds the
// port.
int open_logsrv(logexhg_srv *srv, int port = LOGEXHG_PORT);

// Blocks until one datagram of at most *len bytes (and at most LOGEXHG_MAX_RECORD) has been
// received on srv, copies it to buf and returns its length, also stored in *len; never
// negative. An over-long datagram (seen at its full length, dropped whole) or one above *len is
// dropped and the next one taken at once; a failed receive is followed by a pause of 100 ms.
// Bytes of buf behind the delivered length are left alone. Only the receiver thread calls it.
int logsrv_recv(logexhg_srv *srv, int *len, void *buf);

// logsrv_recv() without the copy: takes the next datagram of at most limit bytes (and at most
// LOGEXHG_MAX_RECORD), points *data at its bytes where the batch received them and returns its
// length, never negative. The bytes stay valid, and are read only, until the next receive or
// close on srv. Only the receiver thread calls it.
int logsrv_recv_view(logexhg_srv *srv, int limit, const char **data);

// Closes srv's socket and releases its batch. Returns 0; a closed srv stays closed.
int close_logsrv(logexhg_srv *srv);

#endif
