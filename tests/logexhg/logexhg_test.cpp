// SPDX-License-Identifier: MIT
// Tests of the record exchange: how the server sorts datagrams, the server socket's receive
// path with its limits, log_snd() from many threads of a fresh process, and the failures of
// both sockets. Every test binds or sends to 127.0.0.1:1977, so the program runs in a private
// network namespace per test process.
#include "logexhg/logexhg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg_test_util.h"
#include "support/test_support.h"

namespace {

using dztest::FdCapture;
using dztest::FdExhaust;
using dztest::in_child;

using dztest::bytes;
using dztest::Deadline;
using dztest::pattern;
using dztest::PortReceiver;

bytes from_text(const char *s, size_t n) {
    return bytes(reinterpret_cast<const unsigned char *>(s),
                 reinterpret_cast<const unsigned char *>(s) + n);
}

TEST(LogexhgClassify, SortsByLengthFirstThenByStopText) {
    bytes at48 = from_text("exitexit", 9);
    at48.resize(48, 'z');
    bytes at47 = at48;
    at47.resize(47);
    bytes letters47(47, 'a');
    const struct {
        const char *what;
        bytes dgram;
        logexhg_kind want;
    } cases[] = {
        {"stop datagram", from_text("exitexit", 9), LOGEXHG_STOPPER},
        {"stop text and more behind the zero", from_text("exitexit\0junk", 13), LOGEXHG_STOPPER},
        {"47 bytes starting with the stop text", at47, LOGEXHG_STOPPER},
        {"48 bytes starting with the stop text", at48, LOGEXHG_RECORD},
        {"48 zero bytes", bytes(48, 0), LOGEXHG_RECORD},
        {"the largest record", bytes(LOGEXHG_MAX_RECORD, 'q'), LOGEXHG_RECORD},
        {"47 letters", letters47, LOGEXHG_IGNORE},
        {"eight letters, no zero", from_text("exitexit", 8), LOGEXHG_IGNORE},
        {"a ninth letter instead of the zero", from_text("exitexitx", 9), LOGEXHG_IGNORE},
        {"capitals", from_text("EXITEXIT", 9), LOGEXHG_IGNORE},
        {"shorter text", from_text("exit", 5), LOGEXHG_IGNORE},
        {"longer text", from_text("exitexitexit", 13), LOGEXHG_IGNORE},
        {"zero first", from_text("\0exitexit", 10), LOGEXHG_IGNORE},
        {"empty", bytes(), LOGEXHG_IGNORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logexhg_classify(c.dgram.data(), static_cast<int>(c.dgram.size())), c.want);
    }
    EXPECT_EQ(logexhg_classify(nullptr, 0), LOGEXHG_IGNORE);
}

TEST(LogexhgClassify, ReadsOnlyTheDatagramsOwnBytes) {
    // A buffer that still holds a stop datagram from before: only the first 8 bytes are new.
    const char buf[] = "exitexit";
    EXPECT_EQ(logexhg_classify(buf, 8), LOGEXHG_IGNORE);
}

TEST(LogsrvRecv, SortsDeliveredDatagramsByLength) {
    Deadline deadline(20);
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    bytes rec48 = from_text("exitexit", 9);
    rec48.resize(48, 'r');
    bytes stop47 = rec48;
    stop47.resize(47);
    const bytes sent[] = {rec48, stop47, bytes(47, 'a'), from_text("exitexit", 9),
                          from_text("exitexit", 8)};
    const logexhg_kind want[] = {LOGEXHG_RECORD, LOGEXHG_STOPPER, LOGEXHG_IGNORE, LOGEXHG_STOPPER,
                                 LOGEXHG_IGNORE};
    for (const bytes &d : sent) dztest::send_datagram(d.data(), d.size());

    // One buffer for all, as the receiver has: the eight letters after the stop datagram find
    // its zero byte still in place, and must not be taken for a stop.
    unsigned char buf[LOGEXHG_MAX_RECORD];
    for (size_t i = 0; i < sizeof sent / sizeof sent[0]; ++i) {
        SCOPED_TRACE(i);
        int len = static_cast<int>(sizeof buf);
        ASSERT_EQ(logsrv_recv(&srv, &len, buf), static_cast<int>(sent[i].size()));
        EXPECT_EQ(len, static_cast<int>(sent[i].size()));
        EXPECT_EQ(bytes(buf, buf + len), sent[i]);
        EXPECT_EQ(logexhg_classify(buf, len), want[i]);
    }
    EXPECT_EQ(close_logsrv(&srv), 0);
}

TEST(LogsrvRecv, DeliversFullSizeDropsOverlongWholeAndTakesTheNextAtOnce) {
    // Each refusal once paused the receive for 100 ms: the 150 below would then take 15 s, past
    // this deadline. Now the datagram behind them comes at once.
    Deadline deadline(10);
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    constexpr int MAX = LOGEXHG_MAX_RECORD;
    const bytes full = pattern(MAX, 1), over = pattern(MAX + 1, 2), next = pattern(100, 3),
                junk = pattern(101, 4);
    dztest::send_datagram(full.data(), full.size());
    for (int i = 0; i < 3; i++) dztest::send_datagram(over.data(), over.size());
    for (int i = 0; i < 150; i++) dztest::send_datagram(junk.data(), junk.size());
    dztest::send_datagram(next.data(), next.size());

    std::vector<unsigned char> buf(MAX);
    int len = MAX;
    ASSERT_EQ(logsrv_recv(&srv, &len, buf.data()), MAX);
    EXPECT_EQ(bytes(buf.begin(), buf.end()), full);

    // The over-long ones are dropped whole (not delivered cut to the limit), and so are those
    // above this call's limit of 100; the caller's bytes behind the delivered ones stay as the
    // first delivery left them.
    len = 100;
    ASSERT_EQ(logsrv_recv(&srv, &len, buf.data()), 100);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100), next);
    EXPECT_EQ(bytes(buf.begin() + 100, buf.end()), bytes(full.begin() + 100, full.end()));
    close_logsrv(&srv);
}

TEST(LogsrvRecv, DropsWhatTheCallerCannotTake) {
    Deadline deadline(20);
    logexhg_srv srv = logexhg_srv_init();
    ASSERT_EQ(open_logsrv(&srv), 0);
    constexpr int MAX = LOGEXHG_MAX_RECORD;
    const bytes big = pattern(101, 4), fits = pattern(100, 5), over = pattern(MAX + 1, 6),
                last = pattern(MAX, 7);
    for (const bytes *d : {&big, &fits, &over, &last}) dztest::send_datagram(d->data(), d->size());

    std::vector<unsigned char> buf(2 * MAX, 0xEE);
    int len = 100;  // the caller takes at most 100 bytes: 101 is dropped
    ASSERT_EQ(logsrv_recv(&srv, &len, buf.data()), 100);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100), fits);
    EXPECT_EQ(buf[100], 0xEE);

    len = 2 * MAX;  // a limit above the largest record still refuses what the server never takes
    ASSERT_EQ(logsrv_recv(&srv, &len, buf.data()), MAX);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + MAX), last);
    EXPECT_EQ(buf[MAX], 0xEE);
    close_logsrv(&srv);
}

TEST(LogSnd, SendsTheGivenBytesAsOneDatagram) {
    in_child([] {
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        // The stop datagram, and a length the server would refuse: log_snd() looks at neither.
        const bytes stop = from_text("exitexit", 9), large = pattern(16384, 8);
        for (const bytes *d : {&stop, &large}) {
            EXPECT_EQ(log_snd(static_cast<int>(d->size()), d->data()), 0);
            bytes got;
            ASSERT_TRUE(cap.recv(got));
            EXPECT_EQ(got, *d);
        }
    });
}

// LOG_PORT, as it is when the first socket is made, decides where every datagram goes; unset,
// empty or no port (1 to 65535), the default port. A change after the first send is not seen.
TEST(LogSnd, SendsToThePortOfLogPortAndToTheDefaultForNoPort) {
    struct Case {
        const char *value;  // null: unset
        int port;
    };
    const Case cases[] = {{nullptr, 1977}, {"", 1977},  {"5000", 5000},  {"65535", 65535},
                          {"1024", 1024},  {"0", 1977}, {"65536", 1977}, {"-5000", 1977},
                          {"5000 ", 1977}, {"x", 1977}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("'") + c.value + "'");
        dztest::EnvGuard env{"LOG_PORT", c.value};
        in_child([&c] {
            dztest::UdpCapture given(c.port);
            dztest::UdpCapture other(c.port == 1977 ? 5000 : 1977);
            ASSERT_TRUE(given.ok() && other.ok());
            const bytes d = pattern(60, 7);
            EXPECT_EQ(log_snd(static_cast<int>(d.size()), d.data()), 0);
            // The socket keeps its port when LOG_PORT changes later.
            dztest::EnvGuard later{"LOG_PORT", c.port == 1977 ? "5000" : "1977"};
            EXPECT_EQ(log_snd(static_cast<int>(d.size()), d.data()), 0);
            bytes got;
            for (int i = 0; i < 2; i++) {
                ASSERT_TRUE(given.recv(got));
                EXPECT_EQ(got, d);
            }
            EXPECT_FALSE(other.recv(got, 0));  // loopback delivery is done when send returns
        });
    }
}

TEST(LogSnd, ReportsSentWithNoServerBound) {
    in_child([] {
        const bytes stop = from_text("exitexit", 9);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(log_snd(9, stop.data()), 0);
        EXPECT_EQ(log_snd(-1, stop.data()), 0);  // a length no datagram has: attempted, lost
    });
}

TEST(LogSnd, TheFirstRecordAfterTheServerCameBackArrives) {
    in_child([] {
        // Datagrams to a port nobody holds come back refused; the refusal reaches the sending
        // socket a moment later and waits there for its next send.
        const bytes lost = pattern(60, 1), first = pattern(60, 2), second = pattern(60, 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(log_snd(static_cast<int>(lost.size()), lost.data()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        for (const bytes *d : {&first, &second}) {
            EXPECT_EQ(log_snd(static_cast<int>(d->size()), d->data()), 0);
            bytes got;
            ASSERT_TRUE(cap.recv(got)) << "a record sent to the running server was lost";
            EXPECT_EQ(got, *d);
        }
    });
}

TEST(LogSnd, FailsWhileNoSocketCanBeMadeThenRecovers) {
    DZTEST_SKIP_ON_WINDOWS("no limit on a process's sockets to exhaust");
    in_child([] {
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        const bytes stop = from_text("exitexit", 9);
        {
            FdExhaust full;
            EXPECT_EQ(log_snd(9, stop.data()), -1);
            EXPECT_EQ(log_snd(9, stop.data()), -1);
        }
        bytes got;
        EXPECT_FALSE(cap.recv(got, 100));
        EXPECT_EQ(log_snd(9, stop.data()), 0);
        ASSERT_TRUE(cap.recv(got));
        EXPECT_EQ(got, stop);
    });
}

// Each datagram names its thread, its sequence number and its own length, and carries a
// pattern of both, so a receiver can tell a whole datagram from a cut or mixed one.
constexpr int SND_THREADS = 16;
constexpr int SND_EACH = 64;

struct snd_arg {
    pthread_barrier_t *start;
    unsigned tid;
};

bytes snd_datagram(unsigned tid, unsigned seq) {
    const size_t len = 12 + (tid * 97 + seq * 31) % 1400;
    bytes d = pattern(len, tid * 1000 + seq);
    const uint32_t head[3] = {tid, seq, static_cast<uint32_t>(len)};
    std::memcpy(d.data(), head, sizeof head);
    return d;
}

void *snd_thread(void *p) {
    const snd_arg *a = static_cast<const snd_arg *>(p);
    bytes d[SND_EACH];
    for (unsigned s = 0; s < SND_EACH; ++s) d[s] = snd_datagram(a->tid, s);
    pthread_barrier_wait(a->start);
    for (unsigned s = 0; s < SND_EACH; ++s)
        if (log_snd(static_cast<int>(d[s].size()), d[s].data()) != 0) return p;
    return nullptr;
}

}  // namespace

void dztest::snd_many_threads(void (*prepare)(PortReceiver &rx)) {
    PortReceiver rx;
    ASSERT_TRUE(rx.ok());
    if (prepare != nullptr) prepare(rx);
    const size_t fds_before = dztest::open_fd_count();

    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, SND_THREADS);
    pthread_t th[SND_THREADS];
    snd_arg args[SND_THREADS];
    for (unsigned t = 0; t < SND_THREADS; ++t) {
        args[t] = {&start, t};
        ASSERT_EQ(pthread_create(&th[t], nullptr, snd_thread, &args[t]), 0);
    }

    std::set<std::pair<unsigned, unsigned>> seen;
    std::set<unsigned> ports;
    bytes got;
    unsigned port = 0;
    while (seen.size() < SND_THREADS * SND_EACH && rx.recv(got, port, 5000)) {
        ASSERT_GE(got.size(), 12u);
        uint32_t head[3];
        std::memcpy(head, got.data(), sizeof head);
        ASSERT_LT(head[0], static_cast<uint32_t>(SND_THREADS));
        ASSERT_LT(head[1], static_cast<uint32_t>(SND_EACH));
        EXPECT_EQ(got, snd_datagram(head[0], head[1]));
        EXPECT_TRUE(seen.insert({head[0], head[1]}).second)
            << "twice: " << head[0] << "/" << head[1];
        ports.insert(port);
    }
    for (unsigned t = 0; t < SND_THREADS; ++t) {
        void *failed = nullptr;
        pthread_join(th[t], &failed);
        EXPECT_EQ(failed, nullptr) << "log_snd failed in thread " << t;
    }
    pthread_barrier_destroy(&start);

    EXPECT_EQ(seen.size(), static_cast<size_t>(SND_THREADS * SND_EACH));
    EXPECT_EQ(ports.size(), 1u) << "datagrams came from more than one socket";
    dztest::expect_one_descriptor_more(fds_before);
}

namespace {

using dztest::snd_many_threads;

TEST(LogSnd, ThreadsOfAFreshProcessShareOneSocketAndEachDatagramArrivesWhole) {
    in_child([] { snd_many_threads(); });
}

TEST(OpenLogsrv, SecondServerFailsAtTheBindAndTheFirstGoesOn) {
    dztest::UdpCapture first;
    ASSERT_TRUE(first.ok());
    FdCapture err(STDERR_FILENO);
    logexhg_srv srv = logexhg_srv_init();
    EXPECT_EQ(open_logsrv(&srv), -1);
    EXPECT_EQ(err.text(), "bind: " + dztest::address_in_use_text() + "\n");

    const bytes stop = from_text("exitexit", 9);
    dztest::send_datagram(stop.data(), stop.size());
    bytes got;
    ASSERT_TRUE(first.recv(got));
    EXPECT_EQ(got, stop);
}

TEST(OpenLogsrv, ReportsASocketThatCannotBeMade) {
    DZTEST_SKIP_ON_WINDOWS("no limit on a process's sockets to exhaust");
    FdCapture err(STDERR_FILENO);
    logexhg_srv srv = logexhg_srv_init();
    int rc;
    {
        FdExhaust full;
        rc = open_logsrv(&srv);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.text(), std::string("open port failed\n: ") + strerror(EMFILE) + "\n");
    // The cause gone, the port is free to bind: the failed attempt holds nothing.
    EXPECT_EQ(open_logsrv(&srv), 0);
    close_logsrv(&srv);
}

}  // namespace
