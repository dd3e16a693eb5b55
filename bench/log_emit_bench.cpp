// SPDX-License-Identifier: MIT
// The client's costs against their floors, all measured in one run and printed as ratios:
//   - an emitted writeLogInfo() against a bare sendto() of the very bytes it sends, on one
//     thread and on eight;
//   - the cost of one call on eight threads against one thread, for writeLogInfo() emitted,
//     for the same call composing its record without the send, and for the bare sendto() on
//     one shared socket (as log_snd() has) and on a socket per thread;
//   - what other threads making the same call cost one thread: its calls timed while seven
//     neighbours make the same call, against its calls while they only read the clock. All
//     eight CPUs are busy in both, so what a shared machine charges for that cancels out, and
//     the ratio is what the threads' calls cost each other: 1 when they share nothing;
//   - the C++ interface's {} call (dazozeva.hpp, when {fmt} was found at build time) against
//     writeLogInfo() with the same text: filtered out, composed without the send, and sent;
//   - a filtered-out writeLogInfo() against a bare time(NULL) and against spdlog's
//     filtered-out call (when spdlog was found at build time), both as an -O3 build inlines
//     spdlog's check into the calling loop and as an -O2 build calls it;
//   - the ways a sender can tell that its socket is still the one it made (the socket's cookie,
//     fstat()) against a bare sendto(), beside the cheapest system call there is (a
//     descriptor's flags) as the floor any such check pays; and a send on a connected socket
//     (as log_snd() makes), which the kernel serves without a route lookup.
//
// Method. Every case runs once per round, the cases of a round in a fresh random order, each
// as one batch of calls sized to take about --batch-ms. Each thread times its own loop with
// its own CPU clock, which counts the kernel's work done for the thread's system calls but not
// the time it spent preempted by other processes of a shared machine; a multi-threaded batch
// counts the mean of its threads. (The wall-clock figure is shown beside it: on a quiet
// machine the two agree.) A case's figure is the median over the rounds of its nanoseconds per
// call. A ratio is the median over the rounds of the ratio within each round, so both of its
// figures come from the same stretch of the run; the 25th and 75th percentiles show the
// spread. Threads are pinned to distinct CPUs where the affinity mask allows, the eight
// senders on eight CPUs and the drain on a ninth.
//
// Network. The program moves itself into a private network namespace (unshare, as root) with
// its own loopback, binds 127.0.0.1:1977 there and drains it with a thread that spins on
// recvmmsg(), so no sender ever pays for waking a sleeping receiver and no live log server is
// disturbed. Datagrams the drain could not take in time are counted from the namespace's UDP
// statistics and shown per case. Without a namespace it uses the machine's loopback if the
// port is free, and skips the cases that send if not.
//
// Options: --rounds N (41), --batch-ms N (8), --no-pin, --seed N.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_conf.h"
#include "dazozeva.h"
#if defined(LOG_BENCH_HAVE_FMT)
#include "dazozeva.hpp"
#endif
#include "log/log.h"
#include "logexhg/logexhg.h"

#if defined(LOG_BENCH_HAVE_SPDLOG)
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

// Defined in log_emit_bench_spdlog.cpp, which the build compiles at -O2.
void bench_spdlog_filtered_o2(spdlog::logger *lg, int first, int span, long n, double *cpu,
                              double *wall);
#endif

namespace {

constexpr int BENCH_THREADS = 8;  // the multi-threaded runs
// The message, 60 characters for every counter value below 1000000, so every record is
// 48 + 61 bytes long. Each thread counts through a range of its own, BENCH_SPAN values from
// tid * BENCH_SPAN, so that every thread sends messages of its own with one argument, the
// commonest shape of a call.
#define BENCH_FMT "request %06d served from shard alpha-7 in 31 us, status ok"
constexpr int BENCH_SPAN = 100000;
static_assert(BENCH_THREADS * BENCH_SPAN <= 1000000, "six digits for every thread");

// Keeps a value alive without a store, as Google Benchmark's DoNotOptimize does.
template <typename T>
inline void bench_keep(T const &v) {
    asm volatile("" : : "r,m"(v) : "memory");
}

uint64_t bench_now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}

// What a loop took: CPU time of the calling thread and wall-clock time, in nanoseconds.
struct bench_span {
    double cpu, wall;
};

// Times n calls of f(i) on the calling thread.
template <typename F>
bench_span bench_loop(long n, F &&f) {
    const uint64_t w0 = bench_now_ns(CLOCK_MONOTONIC);
    const uint64_t c0 = bench_now_ns(CLOCK_THREAD_CPUTIME_ID);
    for (long i = 0; i < n; ++i) f(i);
    const uint64_t c1 = bench_now_ns(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t w1 = bench_now_ns(CLOCK_MONOTONIC);
    return {static_cast<double>(c1 - c0), static_cast<double>(w1 - w0)};
}

// ---- Shared set-up, written by main() before the workers start, read-only afterwards. ----

struct sockaddr_in bench_to;  // 127.0.0.1:1977
int bench_shared_fd = -1;     // one sending socket for all threads, as log_snd() keeps
int bench_connected_fd = -1;  // the same, connected to bench_to
struct alignas(64) bench_thread_data {
    int own_fd = -1;                               // a sending socket of this thread's own
    unsigned char dgram[LOGEXHG_MAX_RECORD] = {};  // what writeLogInfo() sends for this thread
    size_t dgram_len = 0;
};
bench_thread_data bench_td[BENCH_THREADS];

// Cleared by main before each batch; set by thread 0 of a case with neighbours when its loop
// is done, and read by the neighbours, which stop then.
std::atomic<bool> bench_neighbours_stop{false};

#if defined(LOG_BENCH_HAVE_SPDLOG)
std::shared_ptr<spdlog::logger> bench_spdlog;  // level info: debug calls are filtered out
#endif

// ---- The cases. Each runs n calls on thread tid and returns the time they took. ----

bench_span bench_time_null(int, long n) {
    return bench_loop(n, [](long) { bench_keep(time(nullptr)); });
}

// The counter cycles through the thread's range without a division in the loop.
bench_span bench_info_filtered(int tid, long n) {
    const int first = tid * BENCH_SPAN, end = first + BENCH_SPAN;
    int k = first;
    return bench_loop(n, [&](long) {
        bench_keep(writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, BENCH_FMT, k));
        if (++k == end) k = first;
    });
}

#if defined(LOG_BENCH_HAVE_SPDLOG)
// The loop as this file's build compiles it: at -O3 spdlog's check is inlined into it.
bench_span bench_spdlog_filtered(int tid, long n) {
    const int first = tid * BENCH_SPAN, end = first + BENCH_SPAN;
    int k = first;
    spdlog::logger *lg = bench_spdlog.get();
    return bench_loop(n, [&](long) {
        lg->debug("request {:06d} served from shard alpha-7 in 31 us, status ok", k);
        if (++k == end) k = first;
    });
}

// The same loop in log_emit_bench_spdlog.cpp, compiled at -O2.
bench_span bench_spdlog_filtered_called(int tid, long n) {
    bench_span s{0, 0};
    bench_spdlog_filtered_o2(bench_spdlog.get(), tid * BENCH_SPAN, BENCH_SPAN, n, &s.cpu, &s.wall);
    return s;
}
#endif

#if defined(LOG_BENCH_HAVE_FMT)
// The C++ interface's call with the same text as BENCH_FMT, filtered out and emitted.
#define BENCH_CXX_FMT "request {:06d} served from shard alpha-7 in 31 us, status ok"
bench_span bench_cxx_filtered(int tid, long n) {
    const int first = tid * BENCH_SPAN, end = first + BENCH_SPAN;
    int k = first;
    return bench_loop(n, [&](long) {
        bench_keep(DZ_LOG(LOG_DEBUG, BENCH_CXX_FMT, k));
        if (++k == end) k = first;
    });
}

bench_span bench_cxx_emitted(int tid, long n) {
    const int first = tid * BENCH_SPAN, end = first + BENCH_SPAN;
    int k = first;
    return bench_loop(n, [&](long) {
        bench_keep(DZ_LOG(LOG_WARN, BENCH_CXX_FMT, k));
        if (++k == end) k = first;
    });
}
#endif

bench_span bench_info_emitted(int tid, long n) {
    const int first = tid * BENCH_SPAN, end = first + BENCH_SPAN;
    int k = first;
    return bench_loop(n, [&](long) {
        bench_keep(writeLogInfo(nullptr, LOG_WARN, __FILE__, __LINE__, BENCH_FMT, k));
        if (++k == end) k = first;
    });
}

bench_span bench_sendto_shared(int tid, long n) {
    const bench_thread_data &d = bench_td[tid];
    return bench_loop(n, [&](long) {
        bench_keep(sendto(bench_shared_fd, d.dgram, d.dgram_len, 0,
                          reinterpret_cast<const struct sockaddr *>(&bench_to), sizeof bench_to));
    });
}

bench_span bench_sendto_own(int tid, long n) {
    const bench_thread_data &d = bench_td[tid];
    return bench_loop(n, [&](long) {
        bench_keep(sendto(d.own_fd, d.dgram, d.dgram_len, 0,
                          reinterpret_cast<const struct sockaddr *>(&bench_to), sizeof bench_to));
    });
}

bench_span bench_send_connected(int tid, long n) {
    const bench_thread_data &d = bench_td[tid];
    return bench_loop(n,
                      [&](long) { bench_keep(send(bench_connected_fd, d.dgram, d.dgram_len, 0)); });
}

// The identity checks a sender could make before each send, on the shared socket.
#if defined(SO_COOKIE)
bench_span bench_id_cookie(int, long n) {
    return bench_loop(n, [](long) {
        uint64_t cookie = 0;
        socklen_t len = sizeof cookie;
        bench_keep(getsockopt(bench_shared_fd, SOL_SOCKET, SO_COOKIE, &cookie, &len));
        bench_keep(cookie);
    });
}
#endif
bench_span bench_id_fstat(int, long n) {
    return bench_loop(n, [](long) {
        struct stat st;
        bench_keep(fstat(bench_shared_fd, &st));
        bench_keep(st.st_ino);
    });
}
bench_span bench_syscall_floor(int, long n) {
    return bench_loop(n, [](long) { bench_keep(fcntl(bench_shared_fd, F_GETFD)); });
}

bench_span bench_log_snd(int tid, long n) {
    const bench_thread_data &d = bench_td[tid];
    return bench_loop(n,
                      [&](long) { bench_keep(log_snd(static_cast<int>(d.dgram_len), d.dgram)); });
}

// The send hook of the composing-only case: the record is composed and handed over, and
// nothing reaches the kernel.
int bench_send_nothing(int len, const void *buf) {
    bench_keep(len);
    bench_keep(buf);
    return 0;
}
void bench_hook_on() { known_hooks.send.store(bench_send_nothing); }
void bench_hook_off() { known_hooks.send.store(nullptr); }

// The neighbours of thread 0 in the cases that time it alone: each makes the same call as
// thread 0, or only reads the clock, until thread 0 is done.
void bench_near_clock(int) {
    while (!bench_neighbours_stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 256; ++i) bench_keep(time(nullptr));
}
void bench_near_filtered(int tid) {
    const int first = tid * BENCH_SPAN;
    for (int k = first; !bench_neighbours_stop.load(std::memory_order_relaxed);)
        for (int i = 0; i < 256; ++i, k = k + 1 == first + BENCH_SPAN ? first : k + 1)
            bench_keep(writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, BENCH_FMT, k));
}
void bench_near_emitting(int tid) {
    const int first = tid * BENCH_SPAN;
    for (int k = first; !bench_neighbours_stop.load(std::memory_order_relaxed);)
        for (int i = 0; i < 16; ++i, k = k + 1 == first + BENCH_SPAN ? first : k + 1)
            bench_keep(writeLogInfo(nullptr, LOG_WARN, __FILE__, __LINE__, BENCH_FMT, k));
}

struct bench_case {
    const char *name = nullptr;
    int threads = 1;
    bench_span (*run)(int tid, long n) = nullptr;
    bool sends = false;         // needs the drained port
    void (*enter)() = nullptr;  // called by main before the batch, or null
    void (*leave)() = nullptr;  // called by main after the batch, or null
    // When set, only thread 0 runs (and times) run; threads 1.. run this meanwhile, until
    // thread 0 is done.
    void (*neighbour)(int tid) = nullptr;
    long n = 0;                // calls per thread per batch, from the calibration
    std::vector<double> ns;    // CPU ns per call, one entry per round
    std::vector<double> wall;  // wall-clock ns per call, one entry per round
    uint64_t lost = 0, sent = 0;
};

// ---- The worker pool: BENCH_THREADS pinned threads that run one batch at a time. ----

pthread_barrier_t bench_go, bench_done;  // main and the workers
bench_case *bench_current = nullptr;     // set by main between batches
long bench_current_n = 0;                // calls per thread of the coming batch
bool bench_quit = false;                 // set by main before the last go
struct alignas(64) bench_result {
    bench_span span;
};
bench_result bench_res[BENCH_THREADS];  // each worker writes its own, once per batch
std::vector<int> bench_cpus;            // CPUs to pin to: workers first, then the drain

void bench_pin(int slot) {
    if (slot >= static_cast<int>(bench_cpus.size())) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(bench_cpus[static_cast<size_t>(slot)], &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void *bench_worker(void *arg) {
    const int tid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    bench_pin(tid);
    for (;;) {
        pthread_barrier_wait(&bench_go);
        if (bench_quit) return nullptr;
        const bench_case &c = *bench_current;
        if (c.neighbour != nullptr && tid > 0) {
            c.neighbour(tid);
        } else if (tid < c.threads) {
            bench_res[tid].span = c.run(tid, bench_current_n);
            if (c.neighbour != nullptr) bench_neighbours_stop.store(true);
        }
        pthread_barrier_wait(&bench_done);
    }
}

// ---- The drain on 127.0.0.1:1977. ----

int bench_drain_fd = -1;
std::atomic<bool> bench_drain_stop{false};

void *bench_drain(void *) {
    bench_pin(BENCH_THREADS);
    static unsigned char bufs[64][LOGEXHG_MAX_RECORD];
    struct mmsghdr msgs[64];
    struct iovec iov[64];
    while (!bench_drain_stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        (void)recvmmsg(bench_drain_fd, msgs, 64, MSG_DONTWAIT, nullptr);
    }
    return nullptr;
}

// Datagrams the namespace's UDP layer dropped so far (receive buffer full, or other receive
// errors), from /proc/net/snmp; 0 when it cannot be read.
uint64_t bench_udp_drops() {
    FILE *f = fopen("/proc/net/snmp", "r");
    if (f == nullptr) return 0;
    char names[1024], values[1024];
    uint64_t drops = 0;
    while (fgets(names, sizeof names, f) != nullptr && fgets(values, sizeof values, f) != nullptr) {
        if (strncmp(names, "Udp:", 4) != 0) continue;
        // Walk the two lines side by side: the header names the columns.
        char *ns = nullptr, *vs = nullptr;
        char *n = strtok_r(names, " \n", &ns);
        char *v = strtok_r(values, " \n", &vs);
        while (n != nullptr && v != nullptr) {
            if (strcmp(n, "InErrors") == 0) drops += strtoull(v, nullptr, 10);
            n = strtok_r(nullptr, " \n", &ns);
            v = strtok_r(nullptr, " \n", &vs);
        }
        break;
    }
    fclose(f);
    return drops;
}

// Runs one batch of c with n calls per thread; returns the mean ns per call of its threads.
bench_span bench_batch(bench_case &c, long n) {
    if (c.enter != nullptr) c.enter();
    const uint64_t drops0 = c.sends ? bench_udp_drops() : 0;
    bench_current = &c;
    bench_current_n = n;
    bench_neighbours_stop.store(false);
    pthread_barrier_wait(&bench_go);
    pthread_barrier_wait(&bench_done);
    if (c.sends && c.neighbour == nullptr) {
        c.lost += bench_udp_drops() - drops0;
        c.sent += static_cast<uint64_t>(n) * static_cast<uint64_t>(c.threads);
    }
    if (c.leave != nullptr) c.leave();
    const int timed = c.neighbour != nullptr ? 1 : c.threads;
    bench_span sum{0, 0};
    for (int t = 0; t < timed; ++t) {
        sum.cpu += bench_res[t].span.cpu;
        sum.wall += bench_res[t].span.wall;
    }
    const double calls = static_cast<double>(timed) * static_cast<double>(n);
    return {sum.cpu / calls, sum.wall / calls};
}

// Finds the calls per thread that take about batch_ns, doubling from one call; the runs also
// warm the case up.
long bench_calibrate(bench_case &c, double batch_ns) {
    long n = 1;
    for (;;) {
        const double per = bench_batch(c, n).wall;
        if (per * static_cast<double>(n) >= batch_ns / 8 || n >= (1L << 40)) {
            const double want = batch_ns / std::max(per, 0.1);
            return std::max(1L, static_cast<long>(want));
        }
        n *= 2;
    }
}

double bench_pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

const bench_case *bench_find(const std::vector<bench_case> &cs, const char *name, int threads) {
    for (const bench_case &c : cs)
        if (strcmp(c.name, name) == 0 && c.threads == threads && !c.ns.empty()) return &c;
    return nullptr;
}

// A goal for a ratio: at most `limit`, or below it when strict; a limit of 0 sets none.
struct bench_goal {
    double limit;
    bool strict;
};
constexpr bench_goal BENCH_NO_GOAL{0, false};

// Prints the median and quartiles over the rounds of a's figure divided by b's, and whether
// the median meets the goal.
void bench_ratio(const std::vector<bench_case> &cs, const char *what, const char *an, int at,
                 const char *bn, int bt, bench_goal goal, const char *why) {
    const bench_case *a = bench_find(cs, an, at), *b = bench_find(cs, bn, bt);
    if (a == nullptr || b == nullptr) {
        printf("%-58s (not measured)\n", what);
        return;
    }
    std::vector<double> r;
    for (size_t i = 0; i < a->ns.size() && i < b->ns.size(); ++i) r.push_back(a->ns[i] / b->ns[i]);
    const double med = bench_pct(r, 0.5);
    printf("%-58s %6.3f  [%5.3f .. %5.3f]", what, med, bench_pct(r, 0.25), bench_pct(r, 0.75));
    if (goal.limit > 0) {
        const bool met = goal.strict ? med < goal.limit : med <= goal.limit;
        printf("  goal %s %.2f: %s", goal.strict ? "<" : "<=", goal.limit, met ? "met" : "NOT met");
    }
    if (why != nullptr) printf("  %s", why);
    printf("\n");
}

// Moves the process into a network namespace of its own with its loopback up. Must run
// before any thread is created. Returns false when that failed; without the privilege
// nothing has changed then.
bool bench_private_net() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// The datagram writeLogInfo() composes, caught by the send hook during set-up.
unsigned char bench_caught[LOGEXHG_MAX_RECORD];
size_t bench_caught_len = 0;
int bench_catch(int len, const void *buf) {
    bench_caught_len = std::min(static_cast<size_t>(len), sizeof bench_caught);
    std::memcpy(bench_caught, buf, bench_caught_len);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 41, batch_ms = 8;
    bool pin = true;
    unsigned seed = static_cast<unsigned>(time(nullptr));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--batch-ms" && i + 1 < argc) {
            batch_ms = std::max(1, atoi(argv[++i]));
        } else if (a == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        } else if (a == "--no-pin") {
            pin = false;
        } else {
            fprintf(stderr, "usage: %s [--rounds N] [--batch-ms N] [--no-pin] [--seed N]\n",
                    argv[0]);
            return 2;
        }
    }

    const bool private_net = bench_private_net();

    bench_conf conf;
    if (!bench_conf_make(conf)) return 1;

    // Each thread's datagram, exactly as writeLogInfo() composes it.
    known_hooks.send.store(bench_catch);
    for (int t = 0; t < BENCH_THREADS; ++t) {
        bench_caught_len = 0;
        (void)writeLogInfo(nullptr, LOG_WARN, __FILE__, __LINE__, BENCH_FMT, t * BENCH_SPAN);
        std::memcpy(bench_td[t].dgram, bench_caught, bench_caught_len);
        bench_td[t].dgram_len = bench_caught_len;
    }
    known_hooks.send.store(nullptr);
    if (bench_td[0].dgram_len == 0) {
        fprintf(stderr, "writeLogInfo() composed no record\n");
        return 1;
    }

    std::memset(&bench_to, 0, sizeof bench_to);
    bench_to.sin_family = AF_INET;
    bench_to.sin_port = htons(LOGEXHG_PORT);
    inet_pton(AF_INET, LOGEXHG_ADDR, &bench_to.sin_addr);
    bench_drain_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool draining = bench_drain_fd >= 0 &&
                          bind(bench_drain_fd, reinterpret_cast<const struct sockaddr *>(&bench_to),
                               sizeof bench_to) == 0;
    if (draining) {
        // Room for bursts the drain takes a moment to catch up with (needs CAP_NET_ADMIN;
        // otherwise the default size stays).
        const int big = 64 << 20;
        (void)setsockopt(bench_drain_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        bench_shared_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bench_connected_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)connect(bench_connected_fd, reinterpret_cast<const struct sockaddr *>(&bench_to),
                      sizeof bench_to);
        for (bench_thread_data &d : bench_td)
            d.own_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }

    // CPUs: the eight workers first, then the drain, taken from the end of the affinity mask
    // (low-numbered CPUs tend to take more of the machine's interrupts).
    cpu_set_t allowed;
    if (pin && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        std::vector<int> all;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) all.push_back(c);
        const size_t want = BENCH_THREADS + 1;
        if (all.size() >= want) bench_cpus.assign(all.end() - static_cast<long>(want), all.end());
    }

#if defined(LOG_BENCH_HAVE_SPDLOG)
    bench_spdlog =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    bench_spdlog->set_level(spdlog::level::info);
#endif

    std::vector<bench_case> cases;
    auto add = [&](const char *name, int threads, bench_span (*run)(int, long), bool sends,
                   void (*enter)() = nullptr, void (*leave)() = nullptr,
                   void (*neighbour)(int) = nullptr) {
        if (sends && !draining) return;
        bench_case c;
        c.name = name;
        c.threads = threads;
        c.run = run;
        c.sends = sends;
        c.enter = enter;
        c.leave = leave;
        c.neighbour = neighbour;
        cases.push_back(c);
    };
    for (int th : {1, BENCH_THREADS}) {
        add("time(NULL)", th, bench_time_null, false);
        add("writeLogInfo filtered", th, bench_info_filtered, false);
#if defined(LOG_BENCH_HAVE_SPDLOG)
        add("spdlog filtered, inlined (-O3)", th, bench_spdlog_filtered, false);
        add("spdlog filtered, called (-O2)", th, bench_spdlog_filtered_called, false);
#endif
        add("writeLogInfo composed, not sent", th, bench_info_emitted, false, bench_hook_on,
            bench_hook_off);
        add("sendto, one shared socket", th, bench_sendto_shared, true);
        add("send, one connected socket", th, bench_send_connected, true);
        add("writeLogInfo emitted", th, bench_info_emitted, true);
    }
#if defined(LOG_BENCH_HAVE_FMT)
    add("{} filtered", 1, bench_cxx_filtered, false);
    add("{} composed, not sent", 1, bench_cxx_emitted, false, bench_hook_on, bench_hook_off);
    add("{} emitted", 1, bench_cxx_emitted, true);
#endif
    add("sendto, a socket per thread", BENCH_THREADS, bench_sendto_own, true);
    add("log_snd", 1, bench_log_snd, true);
#if defined(SO_COOKIE)
    add("socket identity: SO_COOKIE", 1, bench_id_cookie, true);
#endif
    add("socket identity: fstat", 1, bench_id_fstat, true);
    add("system call floor: F_GETFD", 1, bench_syscall_floor, true);
    // Thread 0 alone is timed, beside seven neighbours.
    add("filtered, 7 beside filtering", 1, bench_info_filtered, false, nullptr, nullptr,
        bench_near_filtered);
    add("filtered, 7 beside on the clock", 1, bench_info_filtered, false, nullptr, nullptr,
        bench_near_clock);
    add("composed, 7 beside composing", 1, bench_info_emitted, false, bench_hook_on, bench_hook_off,
        bench_near_emitting);
    add("composed, 7 beside on the clock", 1, bench_info_emitted, false, bench_hook_on,
        bench_hook_off, bench_near_clock);
    add("emitted, 7 beside emitting", 1, bench_info_emitted, true, nullptr, nullptr,
        bench_near_emitting);
    add("emitted, 7 beside on the clock", 1, bench_info_emitted, true, nullptr, nullptr,
        bench_near_clock);

    pthread_barrier_init(&bench_go, nullptr, BENCH_THREADS + 1);
    pthread_barrier_init(&bench_done, nullptr, BENCH_THREADS + 1);
    pthread_t workers[BENCH_THREADS], drain;
    for (int t = 0; t < BENCH_THREADS; ++t)
        pthread_create(&workers[t], nullptr, bench_worker, reinterpret_cast<void *>(intptr_t{t}));
    const bool drain_running =
        draining && pthread_create(&drain, nullptr, bench_drain, nullptr) == 0;

    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    printf("dazozeva client benchmark: %d rounds, batches of about %d ms, random order (seed %u)\n",
           rounds, batch_ms, seed);
    printf("machine: %ld CPUs online, load average %.2f at start\n", sysconf(_SC_NPROCESSORS_ONLN),
           load[0]);
    if (bench_cpus.empty()) {
        printf("threads: not pinned\n");
    } else {
        printf("threads: senders pinned to CPUs %d..%d, drain to CPU %d\n", bench_cpus.front(),
               bench_cpus[BENCH_THREADS - 1], bench_cpus.back());
    }
    printf("network: %s; %s\n",
           private_net ? "private namespace with its own loopback"
                       : "the machine's loopback (no private namespace: run as root)",
           draining ? "127.0.0.1:1977 drained by a spinning recvmmsg() thread"
                    : "port 1977 is held elsewhere: the cases that send are skipped");
    printf("record: %zu bytes (48-byte header, %zu text bytes)\n", bench_td[0].dgram_len,
           bench_td[0].dgram_len - 48);
#if !defined(LOG_BENCH_HAVE_SPDLOG)
    printf("spdlog: not found at build time, its filtered call is skipped\n");
#endif
#if !defined(LOG_BENCH_HAVE_FMT)
    printf("{fmt}: not found at build time, the C++ interface's calls are skipped\n");
#endif
    fflush(stdout);

    const double batch_ns = batch_ms * 1e6;
    for (bench_case &c : cases) c.n = bench_calibrate(c, batch_ns);
    for (bench_case &c : cases) c.lost = c.sent = 0;  // count the measured batches only
    std::mt19937 rng(seed);
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            const bench_span per = bench_batch(cases[i], cases[i].n);
            cases[i].ns.push_back(per.cpu);
            cases[i].wall.push_back(per.wall);
        }
    }

    bench_quit = true;
    pthread_barrier_wait(&bench_go);
    for (pthread_t &w : workers) pthread_join(w, nullptr);
    if (drain_running) {
        bench_drain_stop.store(true);
        pthread_join(drain, nullptr);
    }

    printf("\n%-34s %7s %11s %22s %11s %8s\n", "case", "threads", "CPU ns/call", "[25% .. 75%]",
           "wall", "lost");
    for (const bench_case &c : cases) {
        printf("%-34s %7d %11.1f   [%8.1f .. %8.1f] %11.1f", c.name, c.threads,
               bench_pct(c.ns, 0.5), bench_pct(c.ns, 0.25), bench_pct(c.ns, 0.75),
               bench_pct(c.wall, 0.5));
        if (c.sends && c.sent > 0)
            printf(" %7.3f%%", 100.0 * static_cast<double>(c.lost) / static_cast<double>(c.sent));
        printf("\n");
    }

    const int T = BENCH_THREADS;
    printf("\n%-58s %6s  %16s\n", "ratio (per round, then the median)", "median", "[25% .. 75%]");
    bench_ratio(cases, "emitted writeLogInfo / bare sendto, 1 thread", "writeLogInfo emitted", 1,
                "sendto, one shared socket", 1, {1.15, false}, nullptr);
    bench_ratio(cases, "emitted writeLogInfo / bare sendto, 8 threads, one socket",
                "writeLogInfo emitted", T, "sendto, one shared socket", T, {1.15, false}, nullptr);
    bench_ratio(cases, "emitted writeLogInfo, per call, 8 threads / 1", "writeLogInfo emitted", T,
                "writeLogInfo emitted", 1, {1.0, false}, nullptr);
    bench_ratio(cases, "  bare sendto, one shared socket, 8 threads / 1",
                "sendto, one shared socket", T, "sendto, one shared socket", 1, BENCH_NO_GOAL,
                "(the kernel's part)");
    bench_ratio(cases, "  bare sendto, a socket per thread, 8 threads / 1",
                "sendto, a socket per thread", T, "sendto, one shared socket", 1, BENCH_NO_GOAL,
                "(the kernel's part)");
    bench_ratio(cases, "  writeLogInfo composed, not sent, 8 threads / 1",
                "writeLogInfo composed, not sent", T, "writeLogInfo composed, not sent", 1,
                {1.0, false}, "(our code's part)");
    bench_ratio(cases, "  composed, 7 neighbours composing / on the clock",
                "composed, 7 beside composing", 1, "composed, 7 beside on the clock", 1,
                BENCH_NO_GOAL, "(our code's part; 1 = nothing shared)");
    bench_ratio(cases, "  emitted, 7 neighbours emitting / on the clock",
                "emitted, 7 beside emitting", 1, "emitted, 7 beside on the clock", 1, BENCH_NO_GOAL,
                "(the kernel's part and ours)");
    bench_ratio(cases, "filtered writeLogInfo / time(NULL), 1 thread", "writeLogInfo filtered", 1,
                "time(NULL)", 1, {2.0, false}, nullptr);
    bench_ratio(cases, "filtered writeLogInfo / time(NULL), 8 threads", "writeLogInfo filtered", T,
                "time(NULL)", T, {2.0, false}, nullptr);
    bench_ratio(cases, "filtered writeLogInfo, per call, 8 threads / 1", "writeLogInfo filtered", T,
                "writeLogInfo filtered", 1, {1.0, false}, nullptr);
    bench_ratio(cases, "  time(NULL), 8 threads / 1", "time(NULL)", T, "time(NULL)", 1,
                BENCH_NO_GOAL, "(the machine's part: nothing shared)");
    bench_ratio(cases, "  filtered, 7 neighbours filtering / on the clock",
                "filtered, 7 beside filtering", 1, "filtered, 7 beside on the clock", 1,
                BENCH_NO_GOAL, "(our code's part; 1 = nothing shared)");
#if defined(LOG_BENCH_HAVE_FMT)
    bench_ratio(cases, "{} call / writeLogInfo, same text, composed, 1 thread",
                "{} composed, not sent", 1, "writeLogInfo composed, not sent", 1, {1.0, false},
                nullptr);
    // The send and the filter are the same code in both: 1 within the noise, so no goal.
    bench_ratio(cases, "  {} call / writeLogInfo, same text, emitted, 1 thread", "{} emitted", 1,
                "writeLogInfo emitted", 1, BENCH_NO_GOAL, "(the send dominates)");
    bench_ratio(cases, "  {} call / writeLogInfo, filtered, 1 thread", "{} filtered", 1,
                "writeLogInfo filtered", 1, BENCH_NO_GOAL, "(the same filter)");
#endif
#if defined(LOG_BENCH_HAVE_SPDLOG)
    bench_ratio(cases, "filtered writeLogInfo / spdlog filtered inlined, 1 thread",
                "writeLogInfo filtered", 1, "spdlog filtered, inlined (-O3)", 1, {1.0, true},
                nullptr);
    bench_ratio(cases, "filtered writeLogInfo / spdlog filtered called, 1 thread",
                "writeLogInfo filtered", 1, "spdlog filtered, called (-O2)", 1, {1.0, true},
                nullptr);
    bench_ratio(cases, "filtered writeLogInfo / spdlog filtered called, 8 threads",
                "writeLogInfo filtered", T, "spdlog filtered, called (-O2)", T, {1.0, true},
                nullptr);
#else
    printf("%-58s (skipped: spdlog not found at build time)\n",
           "filtered writeLogInfo / spdlog filtered");
#endif
    bench_ratio(cases, "log_snd / bare sendto, 1 thread", "log_snd", 1, "sendto, one shared socket",
                1, BENCH_NO_GOAL, nullptr);
    bench_ratio(cases, "  connected send / bare sendto, 1 thread", "send, one connected socket", 1,
                "sendto, one shared socket", 1, BENCH_NO_GOAL, "(the kernel's part)");
    bench_ratio(cases, "  connected send / bare sendto, 8 threads", "send, one connected socket", T,
                "sendto, one shared socket", T, BENCH_NO_GOAL, "(the kernel's part)");
    bench_ratio(cases, "  identity by SO_COOKIE / bare sendto, 1 thread",
                "socket identity: SO_COOKIE", 1, "sendto, one shared socket", 1, BENCH_NO_GOAL,
                "(what log_snd's check adds, Linux)");
    bench_ratio(cases, "  identity by fstat / bare sendto, 1 thread", "socket identity: fstat", 1,
                "sendto, one shared socket", 1, BENCH_NO_GOAL, "(the same check elsewhere)");
    bench_ratio(cases, "  system call floor / bare sendto, 1 thread", "system call floor: F_GETFD",
                1, "sendto, one shared socket", 1, BENCH_NO_GOAL, "(the least any check costs)");
    bench_ratio(cases, "composed, not sent / bare sendto, 1 thread",
                "writeLogInfo composed, not sent", 1, "sendto, one shared socket", 1, BENCH_NO_GOAL,
                "(the client's share of an emitted call)");

    for (bench_thread_data &d : bench_td)
        if (d.own_fd >= 0) close(d.own_fd);
    if (bench_shared_fd >= 0) close(bench_shared_fd);
    if (bench_connected_fd >= 0) close(bench_connected_fd);
    if (bench_drain_fd >= 0) close(bench_drain_fd);
    bench_conf_remove(conf);
    return 0;
}
