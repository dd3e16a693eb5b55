// SPDX-License-Identifier: MIT
// spdlog's filtered-out call for log_emit_bench, in a file of its own that the build compiles
// at -O2 whatever the build type: that is how the project's default build (RelWithDebInfo)
// and most distribution builds compile an application's call site, and there GCC calls
// spdlog's logger::log_() out of line instead of inlining it into the loop as -O3 does. The
// main file measures the inlined form; this one the called form. Runs on any thread.
#include <spdlog/spdlog.h>
#include <time.h>

#include <cstdint>

namespace {

uint64_t bench_spdlog_now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Makes n calls of lg->debug() with the benchmark's message, which lg's level (info) filters
// out, the counter going round span values from first, and stores the CPU time of the calling
// thread and the wall-clock time they took, in nanoseconds.
void bench_spdlog_filtered_o2(spdlog::logger *lg, int first, int span, long n, double *cpu,
                              double *wall) {
    const uint64_t w0 = bench_spdlog_now(CLOCK_MONOTONIC);
    const uint64_t c0 = bench_spdlog_now(CLOCK_THREAD_CPUTIME_ID);
    const int end = first + span;
    int k = first;
    for (long i = 0; i < n; ++i) {
        lg->debug("request {:06d} served from shard alpha-7 in 31 us, status ok", k);
        if (++k == end) k = first;
    }
    const uint64_t c1 = bench_spdlog_now(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t w1 = bench_spdlog_now(CLOCK_MONOTONIC);
    *cpu = static_cast<double>(c1 - c0);
    *wall = static_cast<double>(w1 - w0);
}
