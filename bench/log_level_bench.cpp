// SPDX-License-Identifier: MIT
// The level check on its common path: log_curlevel() for a registered module when no check
// of log.cfg is due, against a bare read of the clock, time(NULL), measured in the same run.
// Prints the ratio at the end; the aim is at most 2x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/log.h"

namespace {

void bm_time_null(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time(nullptr));
}
BENCHMARK(bm_time_null);

void bm_curlevel_no_check_due(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(log_curlevel());
}
BENCHMARK(bm_curlevel_no_check_due);

// Prints as the console reporter does and keeps each benchmark's mean time per iteration.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            sum_[r.benchmark_name()] += r.GetAdjustedRealTime();
            ++count_[r.benchmark_name()];
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double mean(const std::string &name) const {
        const auto it = sum_.find(name);
        return it == sum_.end() ? 0.0 : it->second / count_.at(name);
    }

  private:
    std::map<std::string, double> sum_;
    std::map<std::string, int> count_;
};

}  // namespace

int main(int argc, char **argv) {
    // A registered module with its own level, so every call takes the path that reads the
    // clock and finds the last check less than a second ago (one call a second does the stat).
    const char *tmp = getenv("TMPDIR");
    char dir[512];
    snprintf(dir, sizeof dir, "%s/dazozeva-bench-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string cfg = std::string(dir) + "/log.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    if (f == nullptr) return 1;
    fputs("log/level/bench = 3\n", f);
    fclose(f);
    setenv("CONF_DIR", dir, 1);
    log_setname("bench");
    if (log_curlevel() != 3) {
        fprintf(stderr, "setup failed: level %d\n", log_curlevel());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double base = reporter.mean("bm_time_null");
    const double check = reporter.mean("bm_curlevel_no_check_due");
    if (base > 0 && check > 0)
        printf(
            "\nlog_curlevel, no check due: %.2f ns; time(NULL): %.2f ns; ratio %.2fx (aim: "
            "at most 2x)\n",
            check, base, check / base);
    remove(cfg.c_str());
    rmdir(dir);
    return 0;
}
