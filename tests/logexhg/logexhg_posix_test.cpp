// SPDX-License-Identifier: MIT
// The record exchange's tests that rest on what POSIX systems have: a network namespace of a
// child's own, and descriptor numbers that the application may close and reuse under the
// client's socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "logexhg/logexhg_test_util.h"
#include "support/test_support.h"

namespace {

using dztest::bytes;
using dztest::in_child;
using dztest::open_fd_count;
using dztest::pattern;
using dztest::PortReceiver;
using dztest::snd_many_threads;

// Makes the client's sending socket with a first log_snd() in this fresh process and returns
// its descriptor: a new descriptor takes the lowest free number, found just before. -1 (and a
// failure) when the number turns out to be something else.
int make_client_socket() {
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0 || close(lowest) != 0) {
        ADD_FAILURE() << "no descriptor to probe with";
        return -1;
    }
    const bytes first = pattern(60, 9);
    if (log_snd(static_cast<int>(first.size()), first.data()) != 0) {
        ADD_FAILURE() << "the first log_snd() made no socket";
        return -1;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(lowest, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
        ADD_FAILURE() << "descriptor " << lowest << " is not the client's datagram socket";
        return -1;
    }
    return lowest;
}

// Makes the client's socket, takes its first datagram from rx, then closes the socket under
// the library, as daemon start-up code that closes every descriptor does.
void close_client_socket(PortReceiver &rx) {
    const int fd = make_client_socket();
    ASSERT_GE(fd, 0);
    bytes got;
    unsigned port = 0;
    ASSERT_TRUE(rx.recv(got, port, 2000));
    ASSERT_EQ(close(fd), 0);
}

// A TCP listener on 127.0.0.1 at a port of the system's choice.
struct TcpListener {
    int fd = -1;
    struct sockaddr_in addr {};
    TcpListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    ~TcpListener() {
        if (fd >= 0) close(fd);
    }
};

// What takes the sending socket's number after the application closed it under the library.
enum class reuse { none, udp, tcp_unconnected, tcp_connected };

void snd_after_close(reuse what) {
    PortReceiver rx;
    ASSERT_TRUE(rx.ok());
    TcpListener listener;
    ASSERT_GE(listener.fd, 0);
    const int fd = make_client_socket();
    ASSERT_GE(fd, 0);
    bytes got;
    unsigned port = 0;
    ASSERT_TRUE(rx.recv(got, port, 2000));
    const size_t fds_before = open_fd_count();

    ASSERT_EQ(close(fd), 0);
    int app = -1, peer = -1;  // the application's socket on the freed number, its TCP peer
    const int app_type = what == reuse::udp ? SOCK_DGRAM : SOCK_STREAM;
    if (what != reuse::none) {
        app = socket(AF_INET, app_type, 0);  // no MSG_NOSIGNAL can save a send on a TCP one
        ASSERT_EQ(app, fd) << "the application's socket did not take the freed number";
    }
    if (what == reuse::tcp_connected) {
        ASSERT_EQ(
            connect(app, reinterpret_cast<struct sockaddr *>(&listener.addr), sizeof listener.addr),
            0);
        peer = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }

    // Two records: the first finds the number taken (or free) and makes a new socket, the
    // second goes out on that one, from the same port.
    const bytes rec[2] = {pattern(109, 1), pattern(109, 2)};
    unsigned ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log_snd(static_cast<int>(rec[i].size()), rec[i].data()), 0);
        const bool came = rx.recv(got, ports[i], 2000);
        EXPECT_TRUE(came) << "the record did not reach the port";
        if (came) EXPECT_EQ(got, rec[i]);
    }
    EXPECT_EQ(ports[0], ports[1]);
    // The application's descriptors are left as they were (open: the library made one of its
    // own) and the closed socket is replaced by one, not one per record.
    const size_t app_fds = (app >= 0 ? 1 : 0) + (peer >= 0 ? 1 : 0);
    EXPECT_EQ(open_fd_count(), fds_before + app_fds);
    if (app >= 0) {
        int type = 0;
        socklen_t len = sizeof type;
        ASSERT_EQ(getsockopt(app, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, app_type);
    }
    if (what == reuse::udp) {
        // Never sent on: a send would have given it a port.
        struct sockaddr_in name {};
        socklen_t len = sizeof name;
        ASSERT_EQ(getsockname(app, reinterpret_cast<struct sockaddr *>(&name), &len), 0);
        EXPECT_EQ(ntohs(name.sin_port), 0) << "a record went out on the application's socket";
    }
    if (peer >= 0) {
        // A byte of the application's own: the peer must read it first and alone, with no
        // record of the library's ahead of it in the stream.
        ASSERT_EQ(send(app, "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(dztest::readable(peer, 2000));
        char in[256];
        const ssize_t n = recv(peer, in, sizeof in, MSG_DONTWAIT);
        EXPECT_EQ(std::string(in, n > 0 ? static_cast<size_t>(n) : 0), "x");
        close(peer);
    }
    if (app >= 0) close(app);
}

TEST(LogSnd, ASocketMadeWithoutALoopbackSendsOnceTheLoopbackIsUp) {
    in_child([] {
        // A network namespace of the child's own, whose loopback is down and has no address:
        // no datagram can go anywhere, and the socket's connect fails.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own";
        const bytes unsent = pattern(60, 1), first = pattern(60, 2), second = pattern(60, 3);
        EXPECT_EQ(log_snd(static_cast<int>(unsent.size()), unsent.data()), 0);  // made, not sent
        ASSERT_EQ(system("ip link set lo up"), 0);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        for (const bytes *d : {&first, &second}) {
            EXPECT_EQ(log_snd(static_cast<int>(d->size()), d->data()), 0);
            bytes got;
            ASSERT_TRUE(cap.recv(got));
            EXPECT_EQ(got, *d);
        }
    });
}

TEST(LogSnd, ReplacesItsSocketWhenTheApplicationClosedItOrReusedTheNumber) {
    const struct {
        const char *what;
        reuse taken_by;
    } cases[] = {
        {"closed, number left free", reuse::none},
        {"closed, number taken by a UDP socket of the application", reuse::udp},
        {"closed, number taken by a TCP socket not connected (SIGPIPE)", reuse::tcp_unconnected},
        {"closed, number taken by a TCP connection", reuse::tcp_connected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&c] { snd_after_close(c.taken_by); });
    }
}

TEST(LogSnd, ThreadsThatFindTheSocketClosedMakeOneNewOneBetweenThem) {
    in_child([] { snd_many_threads(close_client_socket); });
}

}  // namespace
