// SPDX-License-Identifier: MIT
// Tests of the server socket's batched receive: datagrams taken from the kernel several at a
// time still come out of logsrv_recv() one per call, in order, each judged in its own turn;
// a reopened socket starts with nothing left over; and the socket asks for a larger receive
// buffer once it is bound. Every test binds 127.0.0.1:1977, so the program runs in a private
// network namespace per test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logexhg/logexhg.h"
#include "logexhg/logexhg_test_util.h"
#include "support/test_support.h"

// Defined for each system, in logexhg_srv_posix_test.cpp and logexhg_srv_win_test.cpp.
int bound_server_socket(const logexhg_srv &srv);
// The largest receive buffer the system grants (0 where it cannot be read), and the factor by
// which it reports the size granted.
void receive_buffer_ceiling(long &rmem_max, long &reported);
// The receive buffer's size of the socket fd, as the system reports it.
void get_receive_buffer(int fd, int &got);

namespace {

using dztest::bytes;
using dztest::Deadline;
using dztest::pattern;

TEST(LogsrvRecv, BatchedDatagramsComeOutInOrderEachJudgedInItsTurn) {
    Deadline deadline(30);
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    // More small datagrams than one batch takes, with refused ones first, in the middle, at a
    // batch's edge and last; few and small enough for the smallest default receive buffer.
    struct step {
        bytes data;
        int limit;     // the caller's limit for the call that meets it
        bool arrives;  // delivered, or dropped whole
    };
    std::vector<step> steps;
    constexpr int MAX = LOGEXHG_MAX_RECORD;
    steps.push_back({pattern(MAX + 1, 1), MAX, false});  // over-long, first of the batch
    for (unsigned i = 0; i < 90; ++i) steps.push_back({pattern(20 + i % 50, 100 + i), MAX, true});
    steps.insert(steps.begin() + 30, {pattern(61, 2), 60, false});  // above the call's limit
    steps.insert(steps.begin() + 31, {pattern(60, 3), 60, true});   // at it
    steps.insert(steps.begin() + 64, {pattern(20000, 4), MAX, false});
    steps.insert(steps.begin() + 65, {bytes(), MAX, true});  // the empty datagram
    steps.push_back({pattern(MAX, 5), MAX, true});
    steps.push_back({pattern(MAX + 4, 6), MAX, false});
    steps.push_back({pattern(48, 7), MAX, true});
    for (const step &s : steps) dztest::send_datagram(s.data.data(), s.data.size());

    unsigned char buf[LOGEXHG_MAX_RECORD];
    std::memset(buf, 0xEE, sizeof buf);
    size_t i = 0;
    while (i < steps.size()) {
        // The call meets the refused datagrams in front of the next delivered one, under the
        // limit each of them was sent for; that limit also holds for the delivered one.
        size_t d = i;
        while (!steps[d].arrives) ++d;
        SCOPED_TRACE(d);
        int len = steps[i].limit;
        const int got = logsrv_recv(&srv, &len, buf);
        ASSERT_EQ(got, static_cast<int>(steps[d].data.size()));
        EXPECT_EQ(len, got);
        EXPECT_TRUE(std::equal(steps[d].data.begin(), steps[d].data.end(), buf));
        i = d + 1;
    }
    close_logsrv(&srv);
}

TEST(LogsrvRecv, ReopenedSocketDeliversNothingLeftFromBefore) {
    Deadline deadline(20);
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    const bytes first = pattern(100, 1), left = pattern(100, 2), fresh = pattern(100, 3);
    dztest::send_datagram(first.data(), first.size());
    dztest::send_datagram(left.data(), left.size());
    dztest::send_datagram(left.data(), left.size());
    unsigned char buf[LOGEXHG_MAX_RECORD];
    int len = LOGEXHG_MAX_RECORD;
    ASSERT_EQ(logsrv_recv(&srv, &len, buf), 100);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buf));
    // The two behind it may have been taken into the batch already: they go with the socket.
    close_logsrv(&srv);

    ASSERT_EQ(open_logsrv(&srv), 0);
    dztest::send_datagram(fresh.data(), fresh.size());
    len = LOGEXHG_MAX_RECORD;
    ASSERT_EQ(logsrv_recv(&srv, &len, buf), 100);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), buf));
    close_logsrv(&srv);
}

TEST(OpenLogsrv, AsksForALargerReceiveBufferOnceBound) {
    long rmem_max = 0, reported = 0;
    receive_buffer_ceiling(rmem_max, reported);
    if (rmem_max <= 0) GTEST_SKIP() << "net.core.rmem_max cannot be read here";
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    const int fd = bound_server_socket(srv);
    ASSERT_GE(fd, 0);
    int got = 0;
    get_receive_buffer(fd, got);
    // 8 MiB, or what the system allows.
    const long granted = std::min(8L << 20, rmem_max);
    EXPECT_GE(static_cast<long>(got), reported * granted);
    close_logsrv(&srv);
}

}  // namespace
