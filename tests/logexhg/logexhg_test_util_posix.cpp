// SPDX-License-Identifier: MIT
// The transport tests' socket calls and deadline as POSIX systems spell them (see
// logexhg_test_util.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logexhg/logexhg_test_util.h"
#include "support/test_support.h"

namespace dztest {

// Puts the header's socket helpers straight onto the system's descriptor calls, narrowing socket_t
// back to an int for each. The deadline is the process's own alarm(), so the watchdog stays empty
// and its pointer null; the type is completed for unique_ptr's deleter.
struct Deadline::watchdog {};

// SIGALRM's default action ends the process. A process has one alarm, so a second Deadline
// replaces the first, and destroying either cancels it.
Deadline::Deadline(unsigned seconds) { alarm(seconds); }
Deadline::~Deadline() { alarm(0); }

namespace {
int fd_of(socket_t s) { return static_cast<int>(s); }
}  // namespace

socket_t dgram_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }
void close_socket(socket_t s) { close(fd_of(s)); }
bool readable(socket_t s, int timeout_ms) {
    struct pollfd p = {fd_of(s), POLLIN, 0};
    // A timeout (0) and an error (-1) both read as false.
    return poll(&p, 1, timeout_ms) > 0;
}

void ask_receive_buffer(socket_t s, int size) {
    const char *want = reinterpret_cast<const char *>(&size);
#ifdef SO_RCVBUFFORCE
    // Forcing needs a privilege; when refused, the plain request below runs, which the system
    // caps.
    if (setsockopt(fd_of(s), SOL_SOCKET, SO_RCVBUFFORCE, want, sizeof size) != 0)
#endif
        setsockopt(fd_of(s), SOL_SOCKET, SO_RCVBUF, want, sizeof size);
}

int bind_loopback(socket_t s, int port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return bind(fd_of(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

long recv_from(socket_t s, unsigned char *buf, size_t cap, unsigned &port) {
    struct sockaddr_in from {};
    socklen_t fl = sizeof from;
    const ssize_t n =
        recvfrom(fd_of(s), buf, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
    if (n >= 0) port = ntohs(from.sin_port);
    return static_cast<long>(n);
}

std::string address_in_use_text() { return strerror(EADDRINUSE); }

size_t open_fd_count() {
    // Includes the descriptor of the directory stream that reads the list.
    return dztest::list_dir("/proc/self/fd").size();
}

// Both counts include the listing's own descriptor, so it cancels out.
void expect_one_descriptor_more(size_t fds_before) { EXPECT_EQ(open_fd_count(), fds_before + 1); }

}  // namespace dztest
