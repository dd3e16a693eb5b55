// SPDX-License-Identifier: MIT
// What a large log.cfg costs: the reload that an emitting call makes when the file changed (a
// due check that reads the whole file for the registered module), a listing of every module,
// and a store, for files of 1,000, 10,000 and 100,000 modules. Each figure is set against the
// plain read of the same file's bytes measured in the same run, and the 100,000-module reload
// against the 10,000-module one: time in step with the file's size gives a ratio near 10.
//
// Repetitions run interleaved in random order and each figure is a median over them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/log.h"

namespace {

constexpr int BENCH_SIZES[] = {1000, 10000, 100000};

std::string bench_dir;  // CONF_DIR: log.cfg of the size being measured

std::string bench_cfg() { return bench_dir + "/log.cfg"; }

// A file of n modules as a store writes it, the registered module "bench" last, so that a
// reload must read it whole.
void bench_write_cfg(int n) {
    std::string text = "log =\nlog/level = 3\n";
    for (int i = 0; i < n - 1; ++i)
        text += "log/level/module" + std::to_string(i) + " = " + std::to_string(1 + i % 5) + "\n";
    text += "log/level/bench = 4\n";
    FILE *f = fopen(bench_cfg().c_str(), "w");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::atomic<time_t> bench_now{1000000};
time_t bench_clock(time_t *out) {
    const time_t t = bench_now.load(std::memory_order_relaxed);
    if (out != nullptr) *out = t;
    return t;
}

// The baseline: the file's bytes read into memory, as the reload reads them.
void BM_ReadBytes(benchmark::State &state) {
    bench_write_cfg(static_cast<int>(state.range(0)));
    std::vector<char> buf(size_t{64} << 20);
    for (auto _ : state) {
        const int fd = open(bench_cfg().c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        for (ssize_t got; (got = read(fd, buf.data() + total, buf.size() - total)) > 0;)
            total += static_cast<size_t>(got);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
}

// A due check that finds the file changed: the clock moves a second and the file gets a new
// modification time, so log_curlevel() reads it for the registered module.
void BM_Reload(benchmark::State &state) {
    bench_write_cfg(static_cast<int>(state.range(0)));
    known_hooks.clock->store(bench_clock);
    log_setname("bench");
    long ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ns = (ns + 1) % 1000000000L;
        const struct timespec ts[2] = {{1000000, ns}, {1000000, ns}};
        utimensat(AT_FDCWD, bench_cfg().c_str(), ts, 0);
        bench_now.fetch_add(1);
        state.ResumeTiming();
        if (log_curlevel() != LOG_RUN) state.SkipWithError("the level was not read");
    }
    log_unsetname();
}

void BM_List(benchmark::State &state) {
    bench_write_cfg(static_cast<int>(state.range(0)));
    FILE *sink = fopen("/dev/null", "w");
    for (auto _ : state) benchmark::DoNotOptimize(log_listlevel(sink));
    fclose(sink);
}

void BM_Store(benchmark::State &state) {
    bench_write_cfg(static_cast<int>(state.range(0)));
    int level = 1;
    for (auto _ : state) {
        level = level % 5 + 1;
        if (log_setlevel("bench", level) != 0) state.SkipWithError("the store failed");
    }
}

class bench_ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string &name) const {
        const auto it = median_.find(name);
        return it == median_.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> median_;
};

void bench_ratio(const bench_ratio_reporter &r, const std::string &num, const std::string &den) {
    const double a = r.median(num), b = r.median(den);
    if (a <= 0 || b <= 0) return;
    // The figures are in the benchmarks' unit, milliseconds.
    printf("%-18s %9.3f ms / %-20s %8.3f ms = %7.2fx\n", num.c_str(), a, den.c_str(), b, a / b);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char reps[] = "--benchmark_repetitions=7";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave, reps, aggregates});
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());

    unsetenv("__ny_log__");
    const char *tmp = getenv("TMPDIR");
    char dir[512];
    snprintf(dir, sizeof dir, "%s/dazozeva-cfg-bench-XXXXXX",
             tmp != nullptr && *tmp ? tmp : P_tmpdir);
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    bench_dir = dir;
    setenv("CONF_DIR", dir, 1);

    for (const char *name : {"BM_ReadBytes", "BM_Reload", "BM_List", "BM_Store"}) {
        benchmark::internal::Benchmark *b =
            std::strcmp(name, "BM_ReadBytes") == 0
                ? benchmark::RegisterBenchmark(name, BM_ReadBytes)
            : std::strcmp(name, "BM_Reload") == 0 ? benchmark::RegisterBenchmark(name, BM_Reload)
            : std::strcmp(name, "BM_List") == 0   ? benchmark::RegisterBenchmark(name, BM_List)
                                                  : benchmark::RegisterBenchmark(name, BM_Store);
        for (int n : BENCH_SIZES) b->Arg(n);
        b->Unit(benchmark::kMillisecond);
    }
    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\nmedians of interleaved repetitions, against the plain read of the same file:\n");
    for (int n : BENCH_SIZES)
        for (const char *what : {"BM_Reload", "BM_List", "BM_Store"})
            bench_ratio(reporter, std::string(what) + "/" + std::to_string(n),
                        "BM_ReadBytes/" + std::to_string(n));
    printf("\nten times the modules (time in step with the size gives about 10x):\n");
    for (const char *what : {"BM_ReadBytes", "BM_Reload", "BM_List", "BM_Store"})
        bench_ratio(reporter, std::string(what) + "/100000", std::string(what) + "/10000");

    remove(bench_cfg().c_str());
    remove((bench_cfg() + ".lock").c_str());
    rmdir(dir);
    return 0;
}
