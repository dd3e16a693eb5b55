// SPDX-License-Identifier: MIT
// The transport tests' socket calls and deadline as Windows spells them (see
// logexhg_test_util.h): Windows Sockets, a watchdog thread in place of alarm().
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "logexhg/logexhg_test_util.h"

namespace dztest {

// Gives the transport tests their socket calls through Windows Sockets and their deadline through
// a thread. That thread sleeps on a condition variable until the destructor sets done_ under the
// mutex, or ends the process when the time runs out first. Sockets travel as socket_t and are cast
// back to SOCKET at each call; dgram_socket() has to come first, as it starts Windows Sockets.
struct Deadline::watchdog {
    explicit watchdog(unsigned seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate covers spurious wakeups and a done_ set before the wait began.
              if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "deadline of %u s passed\n", seconds);
                  std::fflush(nullptr);
                  // _Exit runs no destructors or exit handlers and need not flush streams, hence
                  // the fflush before it.
                  std::_Exit(142);
              }
          }) {}
    ~watchdog() {
        {
            // The inner scope frees the mutex before join(): the thread must retake it to leave
            // its wait, so joining with it held would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the members it uses are made
};

Deadline::Deadline(unsigned seconds) : watchdog_(new watchdog(seconds)) {}
// Defaulted here, where watchdog is complete, so that unique_ptr can delete it.
Deadline::~Deadline() = default;

namespace {
SOCKET handle_of(socket_t s) { return static_cast<SOCKET>(s); }
}  // namespace

socket_t dgram_socket() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_t>(s);
}
void close_socket(socket_t s) { closesocket(handle_of(s)); }
bool readable(socket_t s, int timeout_ms) {
    WSAPOLLFD p = {handle_of(s), POLLRDNORM, 0};
    return WSAPoll(&p, 1, timeout_ms) > 0;
}

void ask_receive_buffer(socket_t s, int size) {
    const char *want = reinterpret_cast<const char *>(&size);
    setsockopt(handle_of(s), SOL_SOCKET, SO_RCVBUF, want, sizeof size);
}

int bind_loopback(socket_t s, int port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return bind(handle_of(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

long recv_from(socket_t s, unsigned char *buf, size_t cap, unsigned &port) {
    struct sockaddr_in from {};
    int fl = sizeof from;
    // A datagram longer than cap fails here with -1, where POSIX would cut it and return the
    // length.
    const int n = recvfrom(handle_of(s), reinterpret_cast<char *>(buf), static_cast<int>(cap), 0,
                           reinterpret_cast<struct sockaddr *>(&from), &fl);
    if (n >= 0) port = ntohs(from.sin_port);
    return n;
}

std::string address_in_use_text() {
    char text[512];
    // Returns the length without the zero, or 0 on failure. System messages end in a line break,
    // which the loop trims: "text\r\n" becomes "text".
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             WSAEADDRINUSE, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    // Without a system text this gives "socket error 10048".
    return n > 0 ? std::string(text, n) : "socket error " + std::to_string(WSAEADDRINUSE);
}

size_t open_fd_count() { return 0; }

void expect_one_descriptor_more(size_t before) { (void)before; }

}  // namespace dztest
