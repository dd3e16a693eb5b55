// SPDX-License-Identifier: MIT
// Where the time of a client call goes, part by part, each part against a baseline measured in
// the same run: the level check on its common path (log_curlevel() for a registered module
// when no check of log.cfg is due) and a filtered-out writeLogInfo() against a bare
// time(NULL); filtered calls under explicit names (looked up in the names' levels) against
// the call without a name; the copy of the registered name into a record's name field; formatting
// the benchmark's message with vsnprintf(), the floor of composing a record; and composing a whole
// record without sending it (the send hook takes it) against that floor. Nothing here touches
// the network.
//
// Repetitions run interleaved in random order and each figure is a median over them, so a
// drift of the machine's speed weighs on a part and its baseline alike; the program pins
// itself to one CPU of its affinity mask (the last one) unless --no-pin is given.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_conf.h"
#include "dazozeva.h"
#include "log/log.h"
#include "logexhg/logexhg.h"

namespace {

#define BENCH_FMT "request %06d served from shard alpha-7 in 31 us, status ok"
constexpr int BENCH_WRAP = 1000000;

void BM_TimeNull(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time(nullptr));
}

void BM_CurlevelNoCheckDue(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(log_curlevel());
}

void BM_WriteLogInfoFiltered(benchmark::State &state) {
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, BENCH_FMT, k));
        if (++k == BENCH_WRAP) k = 0;
    }
}

// A filtered call under an explicit name, which a lookup in the names' table decides: the
// registered name, a name with a node of its own, and one without.
void bench_filtered_named(benchmark::State &state, const char *name) {
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeLogInfo(name, LOG_DEBUG, __FILE__, __LINE__, BENCH_FMT, k));
        if (++k == BENCH_WRAP) k = 0;
    }
}
void BM_FilteredNamedRegistered(benchmark::State &state) { bench_filtered_named(state, "bench"); }
void BM_FilteredNamedOwnNode(benchmark::State &state) { bench_filtered_named(state, "bench.db"); }
void BM_FilteredNamedNoNode(benchmark::State &state) { bench_filtered_named(state, "bench.web"); }

void BM_NameCopyToField(benchmark::State &state) {
    char field[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(log_name_copy(field, sizeof field));
        benchmark::ClobberMemory();
    }
}

// vsnprintf() into a record's text area, as composing does it: through a va_list.
int bench_vformat(char *buf, size_t cap, const char *fmt, ...) DAZOZEVA_PRINTF(3, 4);
int bench_vformat(char *buf, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

void BM_FormatMessage(benchmark::State &state) {
    char text[4096 - 48];
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_vformat(text, sizeof text, BENCH_FMT, k));
        benchmark::ClobberMemory();
        if (++k == BENCH_WRAP) k = 0;
    }
}

int bench_send_nothing(int len, const void *buf) {
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(buf);
    return 0;
}

void BM_WriteLogInfoComposed(benchmark::State &state) {
    known_hooks.send.store(bench_send_nothing);
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeLogInfo(nullptr, LOG_WARN, __FILE__, __LINE__, BENCH_FMT, k));
        if (++k == BENCH_WRAP) k = 0;
    }
    known_hooks.send.store(nullptr);
}

// The console report as usual, and the median time per iteration of each benchmark kept for
// the ratios.
class bench_ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const char *name) const {
        const auto it = median_.find(name);
        return it == median_.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> median_;
};

void bench_ratio(const bench_ratio_reporter &r, const char *what, const char *num, const char *den,
                 const char *note) {
    const double a = r.median(num), b = r.median(den);
    if (a <= 0 || b <= 0) return;
    printf("%-44s %8.1f ns / %8.1f ns = %5.2fx  %s\n", what, a, b, a / b, note);
}

}  // namespace

int main(int argc, char **argv) {
    bool pin = true;
    std::vector<char *> args;
    args.push_back(argv[0]);
    // Interleaved repetitions with medians only; flags given on the command line come later
    // and win.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char reps[] = "--benchmark_repetitions=15";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    char min_time[] = "--benchmark_min_time=0.05";
    args.insert(args.end(), {interleave, reps, aggregates, min_time});
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-pin") == 0)
            pin = false;
        else
            args.push_back(argv[i]);
    }
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());

    cpu_set_t allowed;
    if (pin && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
            if (!CPU_ISSET(c, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            if (sched_setaffinity(0, sizeof one, &one) == 0) printf("pinned to CPU %d\n", c);
            break;
        }
    }

    // A registered module at LOG_RUN with its own level, so every level check takes the path
    // that reads the clock and finds the last check less than a second ago (one call a second
    // makes the stat).
    bench_conf conf;
    if (!bench_conf_make(conf)) return 1;

    benchmark::RegisterBenchmark("BM_TimeNull", BM_TimeNull);
    benchmark::RegisterBenchmark("BM_CurlevelNoCheckDue", BM_CurlevelNoCheckDue);
    benchmark::RegisterBenchmark("BM_WriteLogInfoFiltered", BM_WriteLogInfoFiltered);
    benchmark::RegisterBenchmark("BM_FilteredNamedRegistered", BM_FilteredNamedRegistered);
    benchmark::RegisterBenchmark("BM_FilteredNamedOwnNode", BM_FilteredNamedOwnNode);
    benchmark::RegisterBenchmark("BM_FilteredNamedNoNode", BM_FilteredNamedNoNode);
    benchmark::RegisterBenchmark("BM_NameCopyToField", BM_NameCopyToField);
    benchmark::RegisterBenchmark("BM_FormatMessage", BM_FormatMessage);
    benchmark::RegisterBenchmark("BM_WriteLogInfoComposed", BM_WriteLogInfoComposed);

    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\nmedians of interleaved repetitions:\n");
    bench_ratio(reporter, "log_curlevel, no check due / time(NULL)", "BM_CurlevelNoCheckDue",
                "BM_TimeNull", "(inlined: the clock read and three loads)");
    bench_ratio(reporter, "filtered writeLogInfo / time(NULL)", "BM_WriteLogInfoFiltered",
                "BM_TimeNull", "(aim: at most 2x)");
    bench_ratio(reporter, "filtered, the registered name / null name", "BM_FilteredNamedRegistered",
                "BM_WriteLogInfoFiltered", "(the name looked up)");
    bench_ratio(reporter, "filtered, a name with its node / null name", "BM_FilteredNamedOwnNode",
                "BM_WriteLogInfoFiltered", "(the name looked up)");
    bench_ratio(reporter, "filtered, a name without a node / null name", "BM_FilteredNamedNoNode",
                "BM_WriteLogInfoFiltered", "(the name looked up)");
    bench_ratio(reporter, "name copy into a record field / time(NULL)", "BM_NameCopyToField",
                "BM_TimeNull", "");
    bench_ratio(reporter, "composed record, not sent / vsnprintf", "BM_WriteLogInfoComposed",
                "BM_FormatMessage", "(the rest of composing, beside the formatter)");
    bench_conf_remove(conf);
    return 0;
}
