// SPDX-License-Identifier: MIT
// Per-call costs of the peer benchmark, on 1 and 8 threads, each against baselines measured
// in the same run:
//   TimeNull            a bare time(NULL), the floor of a filtered-out call;
//   SendtoBare          one sendto() of a record datagram, the floor of an emitted record;
//   WriteLogInfo*       the dazozeva client, emitted and filtered out (peers_calls_dz only);
//   Spdlog*             spdlog's synchronous file logger with a flush per record, its
//                       asynchronous logger with the block overflow policy (also flushing per
//                       record, in its worker), and a filtered-out spdlog call.
// Every emitting call carries the same 100-byte text. Datagrams go to 127.0.0.1:1977, where a
// sink socket of this program drains them, so run it in a private network namespace.
// Files are written under $PEERS_DIR (default: the current directory).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "peers_common.h"
#if defined(PEERS_WITH_LIB)
#include "dazozeva.h"
#endif
#if defined(PEERS_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr size_t CALLS_TEXT = 100;
char calls_text[CALLS_TEXT + 1];               // set in main(), read-only afterwards
char calls_dgram[PEERS_HDR + CALLS_TEXT + 1];  // the record datagram, set in main()
size_t calls_dgram_len = 0;
std::string calls_dir = ".";  // set in main()

// The sink on 127.0.0.1:1977: bound once by the first benchmark that needs it and drained by
// its own thread for the rest of the run, as a server would take the datagrams.
int calls_sink = -1;  // written once under calls_sink_mutex
int calls_out = -1;   // the sending socket of SendtoBare, made with the sink
pthread_mutex_t calls_sink_mutex = PTHREAD_MUTEX_INITIALIZER;

void *calls_drain(void *) {
    static char bufs[64][PEERS_DGRAM_MAX];
    struct mmsghdr msgs[64];
    struct iovec iov[64];
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        if (recvmmsg(calls_sink, msgs, 64, MSG_WAITFORONE, nullptr) < 0 && errno != EINTR) break;
    }
    return nullptr;
}

bool calls_sink_ready() {
    pthread_mutex_lock(&calls_sink_mutex);
    if (calls_sink < 0) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const struct sockaddr_in a = peers_loopback(1977);
        if (s >= 0 && bind(s, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) == 0) {
            pthread_t t;
            calls_sink = s;
            calls_out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (pthread_create(&t, nullptr, calls_drain, nullptr) == 0) pthread_detach(t);
        } else if (s >= 0) {
            close(s);
        }
    }
    const bool ok = calls_sink >= 0 && calls_out >= 0;
    pthread_mutex_unlock(&calls_sink_mutex);
    return ok;
}

void BM_TimeNull(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time(nullptr));
    state.SetItemsProcessed(state.iterations());
}

void BM_SendtoBare(benchmark::State &state) {
    if (!calls_sink_ready()) {
        state.SkipWithError("cannot bind the sink on 127.0.0.1:1977");
        return;
    }
    const struct sockaddr_in to = peers_loopback(1977);
    for (auto _ : state) {
        benchmark::DoNotOptimize(peers_send(calls_out, to, calls_dgram, calls_dgram_len));
    }
    state.SetItemsProcessed(state.iterations());
}

#if defined(PEERS_WITH_LIB)
void BM_WriteLogInfoEmitted(benchmark::State &state) {
    if (!calls_sink_ready()) {
        state.SkipWithError("cannot bind the sink on 127.0.0.1:1977");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            writeLogInfo(nullptr, LOG_RUN, __FILE__, __LINE__, "%s", calls_text));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteLogInfoFiltered(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            writeLogInfo(nullptr, LOG_DEBUG, __FILE__, __LINE__, "%s", calls_text));
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

#if defined(PEERS_HAVE_SPDLOG)
// The logger of the running spdlog benchmark: made by its Setup, dropped by its Teardown
// (which, for the asynchronous one, waits for the worker to write the queue out). The
// benchmark threads only use it in between.
std::shared_ptr<spdlog::logger> calls_logger;
std::shared_ptr<spdlog::details::thread_pool> calls_pool;

std::shared_ptr<spdlog::sinks::basic_file_sink_mt> calls_file(const char *name) {
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(calls_dir + "/" + name, true);
}

void calls_sync_setup(const benchmark::State &) {
    calls_logger = std::make_shared<spdlog::logger>("sync", calls_file("spdlog-sync.log"));
    calls_logger->flush_on(spdlog::level::trace);
}

void calls_async_setup(const benchmark::State &) {
    calls_pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    calls_logger = std::make_shared<spdlog::async_logger>(
        "async", calls_file("spdlog-async.log"), calls_pool, spdlog::async_overflow_policy::block);
    calls_logger->flush_on(spdlog::level::trace);
}

void calls_filtered_setup(const benchmark::State &) {
    calls_logger = std::make_shared<spdlog::logger>("filtered", calls_file("spdlog-filtered.log"));
    calls_logger->set_level(spdlog::level::warn);
}

void calls_teardown(const benchmark::State &) {
    calls_logger.reset();
    calls_pool.reset();
}

void BM_SpdlogSyncFlush(benchmark::State &state) {
    for (auto _ : state) calls_logger->info("{}", calls_text);
    state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogAsyncBlock(benchmark::State &state) {
    for (auto _ : state) calls_logger->info("{}", calls_text);
    state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFiltered(benchmark::State &state) {
    for (auto _ : state) calls_logger->debug("{}", calls_text);
    state.SetItemsProcessed(state.iterations());
}
#endif

void calls_register() {
    auto both = [](benchmark::internal::Benchmark *b) {
        b->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.3);
    };
    both(benchmark::RegisterBenchmark("TimeNull", BM_TimeNull));
    both(benchmark::RegisterBenchmark("SendtoBare", BM_SendtoBare));
#if defined(PEERS_WITH_LIB)
    both(benchmark::RegisterBenchmark("WriteLogInfoEmitted", BM_WriteLogInfoEmitted));
    both(benchmark::RegisterBenchmark("WriteLogInfoFiltered", BM_WriteLogInfoFiltered));
#endif
#if defined(PEERS_HAVE_SPDLOG)
    both(benchmark::RegisterBenchmark("SpdlogSyncFlush", BM_SpdlogSyncFlush)
             ->Setup(calls_sync_setup)
             ->Teardown(calls_teardown));
    both(benchmark::RegisterBenchmark("SpdlogAsyncBlock", BM_SpdlogAsyncBlock)
             ->Setup(calls_async_setup)
             ->Teardown(calls_teardown));
    both(benchmark::RegisterBenchmark("SpdlogFiltered", BM_SpdlogFiltered)
             ->Setup(calls_filtered_setup)
             ->Teardown(calls_teardown));
#endif
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *d = getenv("PEERS_DIR")) calls_dir = d;
    if (peers_text_init(calls_text, sizeof calls_text, CALLS_TEXT, 0, 0) == 0) return 1;
    calls_dgram_len = peers_record(calls_dgram, sizeof calls_dgram, "peersbench", PEERS_LEVEL,
                                   static_cast<int32_t>(time(nullptr)), calls_text, CALLS_TEXT);
#if defined(PEERS_WITH_LIB)
    // The registered module at LOG_RUN: LOG_RUN calls are emitted without a file-and-line
    // prefix, so the record is the one SendtoBare sends; LOG_DEBUG calls are filtered out.
    const std::string conf = calls_dir + "/conf";
    mkdir(conf.c_str(), 0755);
    setenv("CONF_DIR", conf.c_str(), 1);
    unsetenv("__ny_log__");
    if (log_setlevel("peersbench", LOG_RUN) != 0) {
        std::fprintf(stderr, "peers_calls: log_setlevel failed\n");
        return 1;
    }
    log_setname("peersbench");
#endif
    benchmark::Initialize(&argc, argv);
    calls_register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
