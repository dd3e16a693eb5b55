// SPDX-License-Identifier: MIT
// The system layer's datagram sockets, called directly on the loopback: the batch receive's
// slots (order, lengths of cut datagrams), the identity that tells one socket from another,
// and a send on a socket that is gone. The same assertions hold on every system; where the
// systems may differ the contract allows both and the test checks the bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

namespace {

// A receiving socket bound to 127.0.0.1:1977 and a sender aimed at it; both closed at the end.
struct sock_pair {
    rz_sock_addr to{};
    int rx = -1;
    int tx = -1;
    sock_pair() {
        rz_sock_start();
        (void)rz_sock_addr_ipv4(&to, LOGEXHG_ADDR, LOGEXHG_PORT);
        rx = rz_sock_dgram();
        if (rx >= 0 && rz_sock_bind(rx, &to) != 0) {
            rz_sock_close(rx);
            rx = -1;
        }
        tx = rz_sock_sender(&to);
    }
    ~sock_pair() {
        if (tx >= 0) rz_sock_close(tx);
        if (rx >= 0) rz_sock_close(rx);
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;
};

TEST(RzSockRecvBatch, TakesQueuedDatagramsInOrderAndTellsEveryCutOne) {
    constexpr size_t cap = 100;
    struct row {
        size_t size;  // bytes sent
        bool cut;     // longer than a slot
    };
    const row rows[] = {{1, false},      {cap - 1, false}, {cap, false},
                        {cap + 1, true}, {3 * cap, true},  {cap / 2, false}};
    constexpr size_t n_rows = sizeof rows / sizeof rows[0];
    sock_pair p;
    ASSERT_GE(p.rx, 0);
    ASSERT_GE(p.tx, 0);
    for (size_t i = 0; i < n_rows; i++) {
        std::vector<char> d(rows[i].size, static_cast<char>('a' + i));
        ASSERT_EQ(rz_sock_send(p.tx, d.data(), d.size(), &p.to), 0);
    }

    ASSERT_GE(rz_sock_batch_max(), 1u);
    std::vector<char> mem(n_rows * cap);
    rz_sock_slot slots[n_rows];
    size_t got = 0;
    while (got < n_rows) {
        for (size_t i = 0; i < n_rows; i++) slots[i] = rz_sock_slot{&mem[i * cap], cap, 0};
        const int n = rz_sock_recv_batch(p.rx, slots, static_cast<unsigned>(n_rows - got));
        ASSERT_GE(n, 1);
        ASSERT_LE(static_cast<unsigned>(n), rz_sock_batch_max());
        for (int k = 0; k < n; k++, got++) {
            const row &r = rows[got];
            SCOPED_TRACE(testing::Message() << "datagram " << got << " of " << r.size << " bytes");
            const size_t len = slots[k].len;
            if (r.cut) {
                // Above cap where the system reports the full length, cap where it cannot.
                EXPECT_GE(len, cap);
                EXPECT_LE(len, r.size);
            } else {
                EXPECT_EQ(len, r.size);
            }
            const size_t kept = len < cap ? len : cap;
            const std::vector<char> want(kept, static_cast<char>('a' + got));
            EXPECT_EQ(std::memcmp(slots[k].buf, want.data(), kept), 0);
        }
    }
    for (size_t i = 0; i < n_rows; i++) slots[i] = rz_sock_slot{&mem[i * cap], cap, 0};
    EXPECT_EQ(rz_sock_recv_batch(p.rx, slots, 0), 0);
}

TEST(RzSockIdentity, TellsOpenSocketsApartAndFailsOnAClosedOne) {
    sock_pair p;
    ASSERT_GE(p.rx, 0);
    ASSERT_GE(p.tx, 0);
    const int other = rz_sock_sender(&p.to);
    ASSERT_GE(other, 0);
    rz_sock_id tx1{}, tx2{}, oth{};
    ASSERT_EQ(rz_sock_identity(p.tx, &tx1), 0);
    ASSERT_EQ(rz_sock_identity(p.tx, &tx2), 0);
    ASSERT_EQ(rz_sock_identity(other, &oth), 0);
    EXPECT_TRUE(rz_sock_same_id(&tx1, &tx2));
    EXPECT_FALSE(rz_sock_same_id(&tx1, &oth));

    rz_sock_close(other);
    rz_sock_id gone{};
    EXPECT_EQ(rz_sock_identity(other, &gone), -1);
    const char byte = 'x';
    EXPECT_EQ(rz_sock_send(other, &byte, 1, &p.to), -1);
    // The socket still open goes on sending.
    EXPECT_EQ(rz_sock_send(p.tx, &byte, 1, &p.to), 0);
}

TEST(RzSockAddr, FillsTheEndpointOrRefusesText) {
    rz_sock_start();
    rz_sock_addr a{}, b{};
    EXPECT_EQ(rz_sock_addr_ipv4(&a, "127.0.0.1", 1977), 0);
    EXPECT_EQ(rz_sock_addr_ipv4(&b, "127.0.0.1", 1977), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);  // every byte set, padding too
    EXPECT_EQ(rz_sock_addr_ipv4(&b, "127.0.0.1", 1978), 0);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(rz_sock_addr_ipv4(&b, "localhost", 1977), -1);
    EXPECT_EQ(rz_sock_addr_ipv4(&b, "127.0.0.256", 1977), -1);
}

}  // namespace
