// SPDX-License-Identifier: MIT
// Helpers shared by the transport tests: datagram bytes that show a cut, a shift or a mix-up,
// a deadline for receives that block, and the few socket calls that Windows spells otherwise.
#ifndef DAZOZEVA_LOGEXHG_TEST_UTIL_H
#define DAZOZEVA_LOGEXHG_TEST_UTIL_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#endif

namespace dztest {

using bytes = std::vector<unsigned char>;

// len bytes of a pattern that differs per seed and per position, so that a cut, a shift or a
// mix of two datagrams shows.
inline bytes pattern(size_t len, unsigned seed) {
    bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed * 13 + 1);
    return b;
}

// Ends the process (and so fails the test) when a blocking receive hangs past the deadline.
// Windows has no alarm(): there a watchdog thread ends the process instead.
#ifdef _WIN32
class Deadline {
  public:
    explicit Deadline(unsigned seconds)
        : watchdog_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "deadline of %u s passed\n", seconds);
                  std::fflush(nullptr);
                  std::_Exit(142);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        watchdog_.join();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;  // last: it starts once the members it uses are made
};
#else
class Deadline {
  public:
    explicit Deadline(unsigned seconds) { alarm(seconds); }
    ~Deadline() { alarm(0); }
};
#endif

// A test's own socket: a descriptor, or on Windows a SOCKET handle (Windows Sockets started
// first). no_socket is what a failed socket() returns.
#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t no_socket = INVALID_SOCKET;
inline socket_t dgram_socket() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
    return socket(AF_INET, SOCK_DGRAM, 0);
}
inline void close_socket(socket_t s) { closesocket(s); }
// Whether a datagram waits on s within timeout_ms.
inline bool readable(socket_t s, int timeout_ms) {
    WSAPOLLFD p = {s, POLLRDNORM, 0};
    return WSAPoll(&p, 1, timeout_ms) > 0;
}
#else
using socket_t = int;
constexpr socket_t no_socket = -1;
inline socket_t dgram_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }
inline void close_socket(socket_t s) { close(s); }
inline bool readable(socket_t s, int timeout_ms) {
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}
#endif

// The system's description of the error of a bind to an address in use, as the server's
// error line gives it: strerror(EADDRINUSE); on Windows the system's message for
// WSAEADDRINUSE (Windows Sockets keep their own error codes, apart from errno), or where the
// system has no text for it, "socket error" and the code.
inline std::string address_in_use_text() {
#ifdef _WIN32
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             WSAEADDRINUSE, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    return n > 0 ? std::string(text, n) : "socket error " + std::to_string(WSAEADDRINUSE);
#else
    return strerror(EADDRINUSE);
#endif
}

}  // namespace dztest

#endif
