// SPDX-License-Identifier: MIT
// Cost of record emission against its floors, measured in one run: an emitted writeLogInfo()
// of a 60-byte message against a bare sendto() of a datagram of the same length on a socket of
// its own (one system call per record is the design's floor), and a filtered-out
// writeLogInfo() against a bare time(NULL). Prints both ratios. A thread of this program binds
// the log port and drains it, as a server would; run it in a private network namespace
// (unshare -n) so that no live server is disturbed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/log.h"

namespace {

// The message: 60 characters for every i below 1000000, so the datagram is 48 + 61 bytes.
#define BENCH_FMT "request %06d served from shard alpha-7 in 31 us, status ok"
constexpr size_t BENCH_DGRAM = 48 + 61;

struct sockaddr_in bench_endpoint() {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(1977);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// The drain thread: bound to the log port, it reads and discards every datagram until
// bench_stop is set. bench_drain_fd is set by main before the thread starts.
std::atomic<bool> bench_stop{false};
int bench_drain_fd = -1;

void *bench_drain(void *) {
    char buf[65536];
    while (!bench_stop.load(std::memory_order_relaxed)) {
        struct pollfd p = {bench_drain_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) (void)recv(bench_drain_fd, buf, sizeof buf, 0);
    }
    return nullptr;
}

void BM_BareSendto(benchmark::State &state) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const struct sockaddr_in to = bench_endpoint();
    char dgram[BENCH_DGRAM];
    std::memset(dgram, 'x', sizeof dgram);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendto(fd, dgram, sizeof dgram, 0,
                                        reinterpret_cast<const struct sockaddr *>(&to), sizeof to));
    }
    close(fd);
}

void BM_WriteLogInfoEmitted(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeLogInfo(nullptr, LOG_WARN, __FILE__, __LINE__, BENCH_FMT, i));
        i = (i + 1) % 1000000;
    }
}

void BM_TimeRead(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time(nullptr));
}

void BM_WriteLogInfoFiltered(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, BENCH_FMT, i));
        i = (i + 1) % 1000000;
    }
}

BENCHMARK(BM_BareSendto)->Repetitions(9);
BENCHMARK(BM_WriteLogInfoEmitted)->Repetitions(9);
BENCHMARK(BM_TimeRead)->Repetitions(9);
BENCHMARK(BM_WriteLogInfoFiltered)->Repetitions(9);

// The console report as usual, and the median time per iteration of each benchmark kept for
// the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const char *name) const {
        auto it = median_.find(name);
        return it == median_.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> median_;
};

void bench_ratio(const RatioReporter &r, const char *what, const char *num, const char *den,
                 double target) {
    const double a = r.median(num), b = r.median(den);
    if (a <= 0 || b <= 0) return;
    printf("%-34s %8.1f ns / %8.1f ns = %.2fx (target at most %.2fx)\n", what, a, b, a / b, target);
}

}  // namespace

int main(int argc, char **argv) {
    // Repetitions of the four benchmarks run interleaved in random order, so that a drift of
    // the machine's speed during the run weighs on a measurement and its baseline alike. A flag
    // given on the command line comes later and wins.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());

    // The module "bench" at LOG_RUN: LOG_WARN messages are emitted, LOG_DEBUG ones filtered.
    const char *tmp = getenv("TMPDIR");
    char dir[512];
    snprintf(dir, sizeof dir, "%s/dazozeva-bench-XXXXXX", tmp != nullptr && *tmp ? tmp : P_tmpdir);
    if (mkdtemp(dir) == nullptr) return 1;
    std::string cfg = std::string(dir) + "/log.cfg";
    if (FILE *f = fopen(cfg.c_str(), "w")) {
        fputs("log =\nlog/level =\nlog/level/bench = 4\n", f);
        fclose(f);
    }
    setenv("CONF_DIR", dir, 1);
    log_setname("bench");
    if (log_curlevel() != LOG_RUN) {
        fprintf(stderr, "the bench module's level was not read from %s\n", cfg.c_str());
        return 1;
    }

    bench_drain_fd = socket(AF_INET, SOCK_DGRAM, 0);
    const struct sockaddr_in at = bench_endpoint();
    pthread_t drain;
    const bool draining =
        bind(bench_drain_fd, reinterpret_cast<const struct sockaddr *>(&at), sizeof at) == 0 &&
        pthread_create(&drain, nullptr, bench_drain, nullptr) == 0;
    printf("receiver: %s\n", draining ? "a thread of this program drains 127.0.0.1:1977"
                                      : "port 1977 held elsewhere; not drained here");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench_ratio(reporter, "emitted writeLogInfo / sendto", "BM_WriteLogInfoEmitted",
                "BM_BareSendto", 1.15);
    bench_ratio(reporter, "filtered writeLogInfo / time(NULL)", "BM_WriteLogInfoFiltered",
                "BM_TimeRead", 2.0);

    if (draining) {
        bench_stop.store(true);
        pthread_join(drain, nullptr);
    }
    close(bench_drain_fd);
    remove(cfg.c_str());
    rmdir(dir);
    benchmark::Shutdown();
    return 0;
}
