// SPDX-License-Identifier: MIT
// Throughput, loss and memory of the log server against the floor of its design, measured in
// one run. Each measurement forks a server process that binds 127.0.0.1:1977 while sender
// threads of this process send records to it at a given rate (or as fast as they can), then the
// stop datagram. Two kinds of server take turns on the same load:
//   floor   a bare loop: one recvfrom() and one write() of the datagram per record;
//   server  log_entry(): receiver, module table, queues, writer, one entry per record.
// Reported: records written per second (from the first send to the server's exit), the
// fraction of records sent that never reached a file, and the server's peak resident memory.
// A first table measures the writer thread alone, in this process, on records queued
// beforehand: its cost per entry with a visit's entries in one write and with one write per
// entry, against a bare write(2) of one entry of the same length.
//
// The fixed port must be free and nothing else may send to it, so run it in a private network
// namespace:  unshare -n sh -c 'ip link set lo up && ./logsrv_bench [seconds [modules rate]]'
// With modules and rate (0: unpaced) it makes that one measurement only; "writer [seconds]"
// makes the writer's table only, which needs no port.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "divuruvev/divuruvev.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BENCH_SENDERS = 4;  // sender threads of every measurement
constexpr int BENCH_REPEAT = 3;   // runs of each kind per line; the line shows their medians

struct sockaddr_in bench_endpoint() {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &a.sin_addr);
    return a;
}

// The floor: bound like open_logsrv(), one write of each record's bytes to one file. Reports
// the records it wrote through fd out, then exits.
[[noreturn]] void bench_floor_child(const std::string &dir, int out) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = bench_endpoint();
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) _exit(2);
    const int fd = open((dir + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) _exit(3);
    static char buf[LOGEXHG_MAX_RECORD];
    unsigned long long written = 0;
    for (;;) {
        const ssize_t n = recvfrom(s, buf, sizeof buf, MSG_TRUNC, nullptr, nullptr);
        if (n < 0 || n > LOGEXHG_MAX_RECORD) continue;
        const logexhg_kind kind = logexhg_classify(buf, static_cast<int>(n));
        if (kind == LOGEXHG_STOPPER) break;
        if (kind != LOGEXHG_RECORD) continue;
        if (write(fd, buf, static_cast<size_t>(n)) == n) written++;
    }
    if (write(out, &written, sizeof written) != sizeof written) _exit(4);
    _exit(0);
}

[[noreturn]] void bench_server_child(const std::string &dir) {
    // A module per file: leave room for a thousand modules and more.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    setenv("LOG_DIR", dir.c_str(), 1);
    _exit(log_entry() == 0 ? 0 : 1);
}

// Entries in the log files of a server run: each module's last entry number, since numbers
// start at 1 in a fresh directory and go on across rotations.
unsigned long long bench_count_entries(const std::string &dir) {
    unsigned long long total = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
        FILE *f = fopen((dir + "/" + name).c_str(), "r");
        if (f == nullptr) continue;
        // Entries end with an empty line; the last header is found by scanning the tail.
        fseek(f, 0, SEEK_END);
        const long size = ftell(f);
        const long from = size > 16384 ? size - 16384 : 0;
        fseek(f, from, SEEK_SET);
        std::string tail(static_cast<size_t>(size - from), '\0');
        const size_t got = fread(&tail[0], 1, tail.size(), f);
        tail.resize(got);
        fclose(f);
        const size_t head = tail.rfind(") -- (");
        if (head == std::string::npos) continue;
        const size_t line = tail.rfind('\n', head);
        total +=
            std::strtoull(tail.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
    }
    closedir(d);
    return total;
}

void bench_remove_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
    rmdir(dir.c_str());
}

// Sends count records spread over modules, paced to rate records per second (0: unpaced).
void bench_send(int sender, long count, long rate, int modules) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const struct sockaddr_in a = bench_endpoint();
    char area[256];
    std::memset(area, 0, sizeof area);
    log_record *rec = reinterpret_cast<log_record *>(area);
    const auto start = Clock::now();
    constexpr long BURST = 32;  // records sent between two looks at the clock
    for (long i = 0; i < count; i++) {
        if (rate > 0 && i % BURST == 0) {
            const auto due = start + std::chrono::nanoseconds(i * 1000000000LL / rate);
            std::this_thread::sleep_until(due);
        }
        std::memset(rec->name, 0, sizeof rec->name);
        snprintf(rec->name, sizeof rec->name, "module%04ld",
                 (i * BENCH_SENDERS + sender) % modules);
        rec->level = LOG_RUN;
        rec->time = static_cast<int32_t>(time(nullptr));
        rec->hex_len = 0;
        const int n =
            snprintf(area + sizeof(log_record), sizeof area - sizeof(log_record),
                     "sender %d record %ld: a message of typical length, x=%ld", sender, i, i * 7);
        rec->text_len = n + 1;
        sendto(s, area, sizeof(log_record) + static_cast<size_t>(rec->text_len), 0,
               reinterpret_cast<const struct sockaddr *>(&a), sizeof a);
    }
    close(s);
}

struct bench_result {
    double per_sec;
    double lost;
    long peak_kb;
};

// One measurement: a server (floor or log_entry) under count records at rate per second.
bench_result bench_run(bool floor, long count, long rate, int modules) {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/logsrv-bench-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) std::exit(1);
    const std::string dir = tmpl;
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) std::exit(1);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (floor) bench_floor_child(dir, fds[1]);
        bench_server_child(dir);
    }
    close(fds[1]);
    // Wait until the child holds the port: a probe bind fails then.
    for (int i = 0; i < 5000; i++) {
        FILE *f = fopen("/proc/net/udp", "r");
        char line[512];
        bool bound = false;
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
            bound |= std::strstr(line, ":07B9 ") != nullptr;
        if (f != nullptr) fclose(f);
        if (bound) break;
        usleep(1000);
    }

    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < BENCH_SENDERS; s++)
        senders.emplace_back(bench_send, s, count / BENCH_SENDERS, rate / BENCH_SENDERS, modules);
    for (std::thread &t : senders) t.join();
    // The stop datagram may be dropped while the socket's buffer is full: repeat it until the
    // server is gone (with nobody bound, a repeat is simply lost).
    struct rusage ru;
    std::memset(&ru, 0, sizeof ru);
    int status = 0;
    for (int i = 0; i < 600000; i++) {
        if (i % 50 == 0) log_snd(LOGEXHG_STOP_LEN, LOGEXHG_STOP);
        if (wait4(pid, &status, WNOHANG, &ru) == pid) break;
        usleep(100);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    unsigned long long written = 0;
    if (floor) {
        if (read(fds[0], &written, sizeof written) != sizeof written) written = 0;
    } else {
        written = bench_count_entries(dir);
    }
    close(fds[0]);
    bench_remove_dir(dir);
    const long sent = count / BENCH_SENDERS * BENCH_SENDERS;
    return {static_cast<double>(written) / secs,
            1.0 - static_cast<double>(written) / static_cast<double>(sent), ru.ru_maxrss};
}

// A scratch directory for one measurement.
std::string bench_make_dir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/logsrv-bench-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) std::exit(1);
    return tmpl;
}

// A record as bench_send() sends it, for module m: the datagram's bytes.
std::string bench_record(int m, long i) {
    char area[256];
    std::memset(area, 0, sizeof area);
    log_record *rec = reinterpret_cast<log_record *>(area);
    snprintf(rec->name, sizeof rec->name, "module%04d", m);
    rec->level = LOG_RUN;
    rec->time = static_cast<int32_t>(time(nullptr));
    const int n = snprintf(area + sizeof(log_record), sizeof area - sizeof(log_record),
                           "sender %d record %ld: a message of typical length, x=%ld", 0, i, i * 7);
    rec->text_len = n + 1;
    return std::string(area, sizeof(log_record) + static_cast<size_t>(rec->text_len));
}

// Nanoseconds per entry of the writer thread writing count records queued beforehand over
// modules, with a visit's entries in one write, or (single) one write per entry; files rotate.
double bench_writer_ns(bool single, long count, int modules) {
    const std::string dir = bench_make_dir();
    setenv("LOG_DIR", dir.c_str(), 1);
    logsrv_run *run = logsrv_run_create(LOGSRV_BUDGET_DEFAULT);
    if (run == nullptr) std::exit(1);
    std::vector<log_node *> nodes;
    for (int m = 0; m < modules; m++) {
        log_node *node = new (base_malloc(sizeof(log_node))) log_node;
        snprintf(node->name, sizeof node->name, "module%04d", m);
        node->queue = queue_create();
        if (node->queue == nullptr || avl_probe(run->log_tree, node) != node) std::exit(1);
        nodes.push_back(node);
    }
    for (long i = 0; i < count; i++) {
        const std::string d = bench_record(static_cast<int>(i % modules), i);
        void *copy = base_malloc(d.size());
        std::memcpy(copy, d.data(), d.size());
        if (copy == nullptr ||
            queue_insert(nodes[static_cast<size_t>(i % modules)]->queue, copy) != 0)
            std::exit(1);
    }
    for (log_node *node : nodes) logsrv_ready_add(run, node);
    run->logsrv_state.store(logsrv_run_state::stopped);
    known_hooks.group_single.store(single);
    const auto t0 = Clock::now();
    (void)logsrv_writer(run);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    known_hooks.group_single.store(false);
    logsrv_run_free(run);
    bench_remove_dir(dir);
    return secs * 1e9 / static_cast<double>(count);
}

// Nanoseconds per call of a bare write(2) of one typical entry's bytes to a file opened for
// appending, as the writer opens its log files, count times.
double bench_write_ns(long count) {
    const std::string dir = bench_make_dir();
    const int fd = open((dir + "/bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) std::exit(1);
    char entry[256];
    const int n = snprintf(entry, sizeof entry,
                           "%-8d%-10s: (%s) -- (%s)\nsender 0 record %ld: a message of typical "
                           "length, x=%ld\n\n",
                           123456, "[Normal]", "Sat Dec 26 04:32:23 2026",
                           "Sat Dec 26 04:32:23 2026", 123456L, 864192L);
    const auto t0 = Clock::now();
    for (long i = 0; i < count; i++)
        if (write(fd, entry, static_cast<size_t>(n)) != n) std::exit(1);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    bench_remove_dir(dir);
    return secs * 1e9 / static_cast<double>(count);
}

// The median of the values that get() picks from results.
template <typename F>
double bench_median(std::vector<bench_result> results, F get) {
    std::vector<double> v;
    for (const bench_result &r : results) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One line of the table: BENCH_REPEAT runs of the floor and of the server in turn, so that
// both meet the same load on the machine, and the medians of each.
void bench_line(const char *what, int modules, long rate, long count) {
    std::vector<bench_result> f, s;
    for (int i = 0; i < BENCH_REPEAT; i++) {
        f.push_back(bench_run(true, count, rate, modules));
        s.push_back(bench_run(false, count, rate, modules));
    }
    char offered[32];
    if (rate > 0)
        snprintf(offered, sizeof offered, "%ld/s", rate);
    else
        snprintf(offered, sizeof offered, "unpaced");
    auto rate_of = [](const bench_result &r) { return r.per_sec; };
    auto lost_of = [](const bench_result &r) { return r.lost; };
    auto peak_of = [](const bench_result &r) { return static_cast<double>(r.peak_kb); };
    const double fr = bench_median(f, rate_of), sr = bench_median(s, rate_of);
    printf("%-10s %7d %10s | %10.0f %7.4f %8.0f | %10.0f %7.4f %8.0f | %6.2f\n", what, modules,
           offered, fr, bench_median(f, lost_of), bench_median(f, peak_of), sr,
           bench_median(s, lost_of), bench_median(s, peak_of), sr / fr);
    fflush(stdout);
}

// The table of the writer alone: BENCH_REPEAT runs of each kind in turn, their medians.
void bench_writer_table(double seconds) {
    // The writer alone: BENCH_REPEAT runs of each kind in turn, their medians.
    const long count = static_cast<long>(400000 * seconds);
    printf("writer alone, %ld records queued beforehand, medians of %d runs; ns per entry\n", count,
           BENCH_REPEAT);
    printf("%-10s %7s | %10s %12s %10s | %8s %8s\n", "load", "modules", "write(2)", "one/write",
           "grouped", "grp/one", "grp/wr");
    for (int modules : {1, 16, 1000}) {
        std::vector<double> bare, one, grouped;
        for (int i = 0; i < BENCH_REPEAT; i++) {
            bare.push_back(bench_write_ns(count));
            one.push_back(bench_writer_ns(true, count, modules));
            grouped.push_back(bench_writer_ns(false, count, modules));
        }
        for (std::vector<double> *v : {&bare, &one, &grouped}) std::sort(v->begin(), v->end());
        const double b = bare[BENCH_REPEAT / 2], o = one[BENCH_REPEAT / 2],
                     g = grouped[BENCH_REPEAT / 2];
        printf("%-10s %7d | %10.0f %12.0f %10.0f | %8.2f %8.2f\n", "writer", modules, b, o, g,
               g / o, g / b);
        fflush(stdout);
    }
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "writer") == 0) {
        bench_writer_table(argc > 2 ? std::atof(argv[2]) : 1.0);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    {
        // Refuse to run beside another server on the fixed port.
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = bench_endpoint();
        if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            fprintf(stderr, "127.0.0.1:1977 is taken; run in a private network namespace\n");
            return 1;
        }
        close(s);
    }
    if (argc > 3) {
        const long rate = std::atol(argv[3]);
        const double n = rate > 0 ? static_cast<double>(rate) * seconds : 400000 * seconds;
        bench_line(rate > 0 ? "paced" : "capacity", std::atoi(argv[2]), rate, static_cast<long>(n));
        return 0;
    }
    bench_writer_table(seconds);
    printf(
        "%d sender threads, %.1f s of load per paced run, medians of %d runs; "
        "ratio = server / floor\n",
        BENCH_SENDERS, seconds, BENCH_REPEAT);
    printf("%-10s %7s %10s | %10s %7s %8s | %10s %7s %8s | %6s\n", "load", "modules", "offered",
           "floor/s", "lost", "peak kB", "server/s", "lost", "peak kB", "ratio");
    // Capacity: senders as fast as they can, a fixed number of records.
    const long burst = static_cast<long>(400000 * seconds);
    for (int modules : {1, 16, 256, 1000}) bench_line("capacity", modules, 0, burst);
    // Loss at paced rates.
    for (long rate : {50000L, 100000L, 200000L, 300000L, 400000L})
        for (int modules : {16, 1000})
            bench_line("paced", modules, rate,
                       static_cast<long>(static_cast<double>(rate) * seconds));
    return 0;
}
