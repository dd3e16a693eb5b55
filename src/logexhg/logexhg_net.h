// SPDX-License-Identifier: MIT
// The platform layer of the transport, for logexhg's own sources only: how the socket layer is
// started, how a datagram socket is made, used and closed, and which way the server receives. Everything the platforms differ in
// for sockets sits here, so the sender and the server read the same on all of them.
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
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>

#if defined(__linux__) && !defined(DAZOZEVA_PORTABLE_POSIX)
#define LOGEXHG_RECV_BATCH 1
#else
#define LOGEXHG_RECV_BATCH 0
#endif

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
    const SOCKET s =
        WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

inline void logexhg_socket_close(int s) { (void)closesocket(static_cast<SOCKET>(s)); }

inline SOCKET logexhg_handle(int s) { return static_cast<SOCKET>(s); }
using logexhg_optlen = int;
using logexhg_optval = char *;

// Sends n bytes as one datagram to a; the outcome is not reported.
inline void logexhg_send_to(int s, const void *buf, size_t n, const struct sockaddr_in *a) {
    const int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    (void)sendto(logexhg_handle(s), static_cast<const char *>(buf), len, 0,
                 reinterpret_cast<const struct sockaddr *>(a), sizeof *a);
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

// Sends n bytes as one datagram to a; the outcome is not reported.
inline void logexhg_send_to(int s, const void *buf, size_t n, const struct sockaddr_in *a) {
    (void)sendto(s, buf, n, 0, reinterpret_cast<const struct sockaddr *>(a), sizeof *a);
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
