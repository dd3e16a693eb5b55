// SPDX-License-Identifier: MIT
// Helpers shared by the transport tests: datagram bytes that show a cut, a shift or a mix-up,
// a deadline for receives that block, a receiver on the fixed port that tells each datagram's
// source port, and the few socket calls that Windows spells otherwise, defined for each system
// in logexhg_test_util_posix.cpp and logexhg_test_util_win.cpp.
#ifndef DAZOZEVA_LOGEXHG_TEST_UTIL_H
#define DAZOZEVA_LOGEXHG_TEST_UTIL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
class Deadline {
  public:
    explicit Deadline(unsigned seconds);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

  private:
    struct watchdog;
    std::unique_ptr<watchdog> watchdog_;  // Windows only: the thread that ends the process
};

// A test's own socket: a descriptor, or on Windows a SOCKET handle (Windows Sockets started
// first). no_socket is what a failed socket() returns.
using socket_t = std::intptr_t;
constexpr socket_t no_socket = -1;
socket_t dgram_socket();
void close_socket(socket_t s);
// Whether a datagram waits on s within timeout_ms.
bool readable(socket_t s, int timeout_ms);
// Asks for a receive buffer of size bytes on s, beyond the system's ceiling where it allows.
void ask_receive_buffer(socket_t s, int size);
// Binds s to 127.0.0.1:port. 0, or -1.
int bind_loopback(socket_t s, int port);
// Receives one datagram on s into buf, and its source port. Its length, or -1.
long recv_from(socket_t s, unsigned char *buf, size_t cap, unsigned &port);

// The system's description of the error of a bind to an address in use, as the server's
// error line gives it: strerror(EADDRINUSE); on Windows the system's message for
// WSAEADDRINUSE (Windows Sockets keep their own error codes, apart from errno), or where the
// system has no text for it, "socket error" and the code.
std::string address_in_use_text();

// A receiver on the fixed port that also reports each datagram's source port; its buffer is
// large enough to hold a burst from many threads.
class PortReceiver {
  public:
    PortReceiver() {
        fd_ = dztest::dgram_socket();
        dztest::ask_receive_buffer(fd_, 8 << 20);
        if (dztest::bind_loopback(fd_, 1977) != 0) {
            dztest::close_socket(fd_);
            fd_ = dztest::no_socket;
        }
    }
    ~PortReceiver() {
        if (ok()) dztest::close_socket(fd_);
    }
    PortReceiver(const PortReceiver &) = delete;
    PortReceiver &operator=(const PortReceiver &) = delete;
    bool ok() const { return fd_ != dztest::no_socket; }
    // The next datagram and its source port, waiting at most timeout_ms.
    bool recv(bytes &out, unsigned &port, int timeout_ms) {
        if (!dztest::readable(fd_, timeout_ms)) return false;
        out.resize(70000);
        const long n = dztest::recv_from(fd_, out.data(), out.size(), port);
        if (n < 0) return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }

  private:
    dztest::socket_t fd_ = dztest::no_socket;
};

// Sends many datagrams with log_snd() from many threads of this process at once and checks
// that each arrives whole and once, all from one socket (logexhg_test.cpp). prepare, when
// given, runs once the receiver is bound and before anything is counted; it takes what it
// sends itself.
void snd_many_threads(void (*prepare)(PortReceiver &rx) = nullptr);

// The descriptors this process has open (Windows has no descriptor table to count: there 0),
// and the expectation, after snd_many_threads(), of one more than before: the client's socket
// (on Windows the one source port alone shows the one socket).
size_t open_fd_count();
void expect_one_descriptor_more(size_t before);

}  // namespace dztest

#endif
