// SPDX-License-Identifier: MIT
// The system layer on Windows (built with mingw-w64; the suite runs under Wine). See
// ravozazo.h for what each function promises and where Windows differs.
#include <winsock2.h>
// winsock2.h comes first: windows.h would bring in the old winsock.h, which clashes with it.
#include <windows.h>

#include "ravozazo/ravozazo.h"

// ---- Sleep ------------------------------------------------------------------------------

int base_suspendMS(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
}

// ---- Files ------------------------------------------------------------------------------

// ---- Clocks, time, threads, processes, memory --------------------------------------------

// ---- Datagram sockets ---------------------------------------------------------------------
// The headers stand here, not at the top, so that each section of this file stays whole
// (winsock2.h alone must precede windows.h, above).
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

static_assert(sizeof(rz_sock_addr) == sizeof(struct sockaddr_in),
              "rz_sock_addr holds a struct sockaddr_in exactly");

namespace {

SOCKET rz_sock_handle(int s) { return static_cast<SOCKET>(s); }

const struct sockaddr *rz_sock_name(const rz_sock_addr *a) {
    return reinterpret_cast<const struct sockaddr *>(a->raw);
}

}  // namespace

void rz_sock_start(void) {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
}

int rz_sock_addr_ipv4(rz_sock_addr *a, const char *ip, int port) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<u_short>(port));
    const int ok = inet_pton(AF_INET, ip, &in.sin_addr);
    std::memcpy(a->raw, &in, sizeof in);
    return ok == 1 ? 0 : -1;
}

int rz_sock_dgram(void) {
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void rz_sock_close(int s) { (void)closesocket(rz_sock_handle(s)); }

int rz_sock_bind(int s, const rz_sock_addr *a) {
    return bind(rz_sock_handle(s), rz_sock_name(a), sizeof(struct sockaddr_in)) == 0 ? 0 : -1;
}

void rz_sock_rcvbuf_at_least(int s, int bytes) {
    int have = 0;
    int have_len = sizeof have;
    if (getsockopt(rz_sock_handle(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&have),
                   &have_len) == 0 &&
        have / 2 >= bytes)
        return;
    (void)setsockopt(rz_sock_handle(s), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

void rz_sock_perror(const char *what) {
    const int code = WSAGetLastError();
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    if (n == 0) {
        const int w = snprintf(text, sizeof text, "socket error %d", code);
        n = w < 0 ? 0 : static_cast<DWORD>(w);
    }
    text[n < sizeof text ? n : sizeof text - 1] = '\0';
    fprintf(stderr, "%s: %s\n", what, text);
}

int rz_sock_sender(const rz_sock_addr *to) {
    (void)to;
    const int s = rz_sock_dgram();
    if (s < 0) return -1;
    rz_sock_addr local;
    (void)rz_sock_addr_ipv4(&local, "127.0.0.1", 0);
    if (rz_sock_bind(s, &local) != 0) {
        rz_sock_close(s);
        return -1;
    }
    return s;
}

int rz_sock_identity(int s, rz_sock_id *id) {
    int type = 0;
    int len = sizeof type;
    if (getsockopt(rz_sock_handle(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) !=
            0 ||
        type != SOCK_DGRAM)
        return -1;
    struct sockaddr_in name;
    std::memset(&name, 0, sizeof name);
    int name_len = sizeof name;
    if (getsockname(rz_sock_handle(s), reinterpret_cast<struct sockaddr *>(&name), &name_len) !=
            0 ||
        name.sin_family != AF_INET)
        return -1;
    id->a = static_cast<uint64_t>(SOCK_DGRAM);
    id->b = static_cast<uint64_t>(ntohl(name.sin_addr.s_addr)) << 16 | ntohs(name.sin_port);
    return 0;
}

int rz_sock_send(int s, const void *buf, size_t n, const rz_sock_addr *to) {
    const int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (sendto(rz_sock_handle(s), static_cast<const char *>(buf), len, 0, rz_sock_name(to),
               sizeof(struct sockaddr_in)) != SOCKET_ERROR)
        return 0;
    return WSAGetLastError() == WSAENOTSOCK ? -1 : 0;
}

unsigned rz_sock_batch_max(void) { return 1; }

int rz_sock_recv_batch(int s, rz_sock_slot *slots, unsigned n) {
    if (n == 0) return 0;
    // Windows reports a cut datagram with WSAEMSGSIZE and keeps only cap bytes.
    const int cap =
        slots[0].cap > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(slots[0].cap);
    const int got = recv(rz_sock_handle(s), static_cast<char *>(slots[0].buf), cap, 0);
    if (got >= 0) {
        slots[0].len = static_cast<size_t>(got);
        return 1;
    }
    if (WSAGetLastError() == WSAEMSGSIZE) {
        slots[0].len = static_cast<size_t>(cap);
        return 1;
    }
    errno = EIO;
    return -1;
}

// ---- What the programs need ---------------------------------------------------------------
