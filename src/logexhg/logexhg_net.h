// SPDX-License-Identifier: MIT
// The platform layer of the transport, for logexhg's own sources only: how the socket layer is
// started, how a datagram socket is made, told from other sockets, used and closed, and which
// way the server receives. Everything the platforms differ in for sockets sits here, so the
// sender and the server read the same on all of them.
//
// Receive: LOGEXHG_RECV_BATCH is 1 where recvmmsg() takes many datagrams in one call (Linux);
// elsewhere, or in the portable POSIX build, each datagram is taken by one recvfrom().
#ifndef DAZOZEVA_LOGEXHG_NET_H
#define DAZOZEVA_LOGEXHG_NET_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define LOGEXHG_RECV_BATCH 1
#else
#define LOGEXHG_RECV_BATCH 0
#endif

// Identity of a socket: what tells the client's sending socket from whatever file or socket
// later takes its descriptor number (or handle value) after the application closed it. Two
// sockets that are open at once never have the same identity, and a socket made later does not
// take the identity of a closed one (per platform below: where that is nearly, not wholly,
// so, the function says so).
struct logexhg_sock_id {
    uint64_t a, b;
};
inline bool logexhg_same_id(const logexhg_sock_id &x, const logexhg_sock_id &y) {
    return x.a == y.a && x.b == y.b;
}

#if defined(_WIN32)
// Windows Sockets: the layer is started before every socket creation (WSAStartup counts its
// calls and the library never calls WSACleanup, so the layer stays up for the process). A
// SOCKET is a kernel handle, whose value Windows keeps within 32 bits, so it is held in an int
// like a descriptor, INVALID_SOCKET becoming -1. Sockets are not inherited by child processes
// unless asked for (WSA_FLAG_NO_HANDLE_INHERIT).
inline void logexhg_net_start() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
}

inline int logexhg_socket_dgram() {
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

inline void logexhg_socket_close(int s) { (void)closesocket(static_cast<SOCKET>(s)); }

inline SOCKET logexhg_handle(int s) { return static_cast<SOCKET>(s); }
using logexhg_optlen = int;
using logexhg_optval = char *;

// The client's sending socket, for datagrams to `to`: a datagram socket bound at once to
// 127.0.0.1 and a port of the system's choice, so that its name identifies it from the start
// (an unbound socket has none). It stays unconnected and sends with the address. Returns the
// handle or -1.
inline int logexhg_client_socket(const struct sockaddr_in *to) {
    (void)to;
    const int s = logexhg_socket_dgram();
    if (s < 0) return -1;
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(logexhg_handle(s), reinterpret_cast<const struct sockaddr *>(&local), sizeof local) !=
        0) {
        logexhg_socket_close(s);
        return -1;
    }
    return s;
}

// Windows keeps no identity of a socket that a program can read cheaply, and reuses freed
// handle values soon: here the identity is the socket's type and its bound local address and
// port. No other datagram socket has that address while the client's socket is open; only an
// application socket bound to exactly the same port after the client's was closed, and holding
// its old handle value, would pass for it. Returns 0, or -1 when s is no open datagram socket
// with an IPv4 name.
inline int logexhg_socket_id(int s, logexhg_sock_id *id) {
    int type = 0;
    int len = sizeof type;
    if (getsockopt(logexhg_handle(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) !=
            0 ||
        type != SOCK_DGRAM)
        return -1;
    struct sockaddr_in name {};
    int name_len = sizeof name;
    if (getsockname(logexhg_handle(s), reinterpret_cast<struct sockaddr *>(&name), &name_len) !=
            0 ||
        name.sin_family != AF_INET)
        return -1;
    id->a = static_cast<uint64_t>(SOCK_DGRAM);
    id->b = static_cast<uint64_t>(ntohl(name.sin_addr.s_addr)) << 16 | ntohs(name.sin_port);
    return 0;
}

// Sends n bytes as one datagram from the client socket s to `to`. Returns -1 when s is no
// socket any more (closed under the library: WSAENOTSOCK), else 0 whether or not the datagram
// went out. Windows raises no signal for a send on a broken connection.
inline int logexhg_client_send(int s, const void *buf, size_t n, const struct sockaddr_in *to) {
    const int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (sendto(logexhg_handle(s), static_cast<const char *>(buf), len, 0,
               reinterpret_cast<const struct sockaddr *>(to), sizeof *to) != SOCKET_ERROR)
        return 0;
    return WSAGetLastError() == WSAENOTSOCK ? -1 : 0;
}

// Writes on standard error what, a colon and a space, the description of the last failed
// socket call of this thread and a line break, as perror() does for a failed POSIX call:
// Windows Sockets report their errors through WSAGetLastError(), not errno. The description is
// the system's message for the code, or "socket error" and the code where it has none (Wine).
inline void logexhg_perror(const char *what) {
    const int code = WSAGetLastError();
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    if (n == 0) n = static_cast<DWORD>(snprintf(text, sizeof text, "socket error %d", code));
    text[n < sizeof text ? n : sizeof text - 1] = '\0';
    fprintf(stderr, "%s: %s\n", what, text);
}

// Receives one datagram into buf (cap bytes). Returns its length; more than cap - 1 when it was
// longer than cap - 1 (Windows reports a cut datagram with WSAEMSGSIZE and keeps only cap
// bytes); -1 when the receive failed.
inline long logexhg_recv_one(int s, char *buf, size_t cap) {
    const int n = recv(logexhg_handle(s), buf, static_cast<int>(cap), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(cap);
    errno = EIO;
    return -1;
}
#else
inline void logexhg_net_start() {}

// Creates an IPv4 datagram socket with the default protocol that a child process started by
// the application does not inherit. Returns the descriptor or -1. Where the close-on-exec flag
// cannot be given at creation it is set right after; a failure to set it keeps the socket.
inline int logexhg_socket_dgram() {
#if defined(SOCK_CLOEXEC) && !defined(DAZOZEVA_PORTABLE_POSIX)
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
}

// Closes a socket made by logexhg_socket_dgram().
inline void logexhg_socket_close(int s) { (void)close(s); }

// perror(what), for a failed socket call.
inline void logexhg_perror(const char *what) { perror(what); }

inline int logexhg_handle(int s) { return s; }
using logexhg_optlen = socklen_t;
using logexhg_optval = void *;

// The client's sending socket, connected to `to`: a send on a connected datagram socket skips
// the route lookup that a send with an address makes each time, which makes up for much of the
// identity check that comes before every send. A failed connect (no route to the loopback, say)
// leaves the socket unconnected, and logexhg_client_send() connects it when a send finds it so.
// Returns the descriptor or -1.
inline int logexhg_client_socket(const struct sockaddr_in *to) {
    const int s = logexhg_socket_dgram();
    if (s >= 0) (void)connect(s, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    return s;
}

#if defined(__linux__) && defined(SO_COOKIE) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define LOGEXHG_SOCK_COOKIE 1
// Set by the first identity check that finds a kernel without socket cookies (before Linux
// 4.12); read by every check. Only ever goes from false to true; relaxed, as a check that
// reads the old value merely asks the kernel once more.
inline std::atomic<bool> logexhg_no_cookie{false};
#else
#define LOGEXHG_SOCK_COOKIE 0
#endif

// Linux: the socket's cookie, a 64-bit number the kernel gives each socket once and never again
// until it restarts, read with one getsockopt() (cheaper than fstat(), and close to the least
// that any system call costs). Elsewhere, and on a kernel without cookies: the
// device and inode numbers of fstat(), which no two open files share; a system that reuses a
// closed socket's inode number at once could let a later socket pass for it. Returns 0, or -1
// when s is no open socket (closed: EBADF; a file or pipe that took the number).
inline int logexhg_socket_id(int s, logexhg_sock_id *id) {
#if LOGEXHG_SOCK_COOKIE
    if (!logexhg_no_cookie.load(std::memory_order_relaxed)) {
        uint64_t cookie = 0;
        socklen_t len = sizeof cookie;
        if (getsockopt(s, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0) {
            id->a = 0;  // sockfs has a device number: never 0, so never taken for a cookie
            id->b = cookie;
            return 0;
        }
        if (errno != ENOPROTOOPT) return -1;
        logexhg_no_cookie.store(true, std::memory_order_relaxed);
    }
#endif
    struct stat st;
    if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    id->a = static_cast<uint64_t>(st.st_dev);
    id->b = static_cast<uint64_t>(st.st_ino);
    return 0;
}

// Sends n bytes as one datagram from the client socket s to `to`, with MSG_NOSIGNAL where the
// system has it, so that even a send that lands on a broken stream socket raises no SIGPIPE.
// Two refusals of a connected datagram socket send nothing and are mended here: ECONNREFUSED
// reports, once, that an earlier datagram found no server (the send is made again, so a record
// sent as the server comes back is not lost), and EDESTADDRREQ says the connect at creation
// failed (it is made again, and this datagram goes with the address). Returns -1 when s is no
// open socket any more (EBADF, ENOTSOCK: closed under the library, or its number now names a
// file), else 0 whether or not the datagram went out.
inline int logexhg_client_send(int s, const void *buf, size_t n, const struct sockaddr_in *to) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    if (send(s, buf, n, flags) >= 0) return 0;
    if (errno == ECONNREFUSED) {
        if (send(s, buf, n, flags) >= 0) return 0;
    } else if (errno == EDESTADDRREQ) {
        const auto *addr = reinterpret_cast<const struct sockaddr *>(to);
        (void)connect(s, addr, sizeof *to);
        if (sendto(s, buf, n, flags, addr, sizeof *to) >= 0) return 0;
    }
    return errno == EBADF || errno == ENOTSOCK ? -1 : 0;
}

// Receives one datagram into buf (cap bytes). Returns its length (on Linux with MSG_TRUNC the
// full length of a longer one; elsewhere a cut one shows as cap), or -1 with errno set.
inline long logexhg_recv_one(int s, char *buf, size_t cap) {
#if defined(__linux__)
    constexpr int flags = MSG_TRUNC;
#else
    constexpr int flags = 0;
#endif
    return static_cast<long>(recvfrom(s, buf, cap, flags, nullptr, nullptr));
}
#endif

#endif
