// SPDX-License-Identifier: MIT
// The load generator of the peer benchmark: S sender processes of T threads each send records
// of M module names, with one message text of a chosen size, paced to a total offered rate or
// as fast as they can, for a duration or a count. The same text goes to every server:
//   dz       through the library: writeLogInfo() to the dazozeva server on 127.0.0.1:1977
//            (only in the build linked with the library, peers_load_dz);
//   rec      the same record datagram composed here and sent with one sendto() to any port,
//            for the floor loop (and for a dazozeva server without the client half);
//   rfc3164, rfc5424   syslog datagrams to rsyslog's port.
// It prints one line of key=value figures: records sent, failed calls, start and end.
// Threads: each sender thread owns its buffers; the only shared state is read-only after start.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "peers_common.h"
#if defined(PEERS_WITH_LIB)
#include "dazozeva.h"
#endif

namespace {

enum peers_proto { PEERS_DZ, PEERS_REC, PEERS_3164, PEERS_5424 };

// Options, set by main() before any sender starts and read-only afterwards.
struct peers_opts {
    peers_proto proto = PEERS_REC;
    int port = 1977;
    int procs = 1;
    int threads = 8;
    int modules = 16;
    const char *prefix = "m";
    size_t size = 100;
    long long rate = 0;          // records/s over all senders; 0 sends as fast as possible
    double seconds = 2.0;        // used when count is 0
    long long count = 0;         // records over all senders
    const char *conf = nullptr;  // CONF_DIR for dz
};

peers_opts opts;             // written by main() before forking, then read-only
int64_t peers_start_ns = 0;  // common start on the monotonic clock, set before forking
int peers_sock = -1;         // one sending socket per process, as the library has

// What one sender thread did. Owned by its thread until joined.
struct peers_thread {
    pthread_t tid;
    int proc;
    int index;                  // thread within the process
    unsigned long long sent;    // send calls that succeeded
    unsigned long long failed;  // calls that reported a failure (or a filtered record)
    int64_t end_ns;
};

// The per-process sum that a child hands to the parent through a pipe.
struct peers_sum {
    unsigned long long sent;
    unsigned long long failed;
    int64_t end_ns;
};

// How many records thread g of the whole run sends in count mode.
long long peers_share(int g) {
    const long long senders = static_cast<long long>(opts.procs) * opts.threads;
    return opts.count / senders + (g < opts.count % senders ? 1 : 0);
}

void *peers_sender(void *arg) {
    peers_thread *me = static_cast<peers_thread *>(arg);
    const int g = me->proc * opts.threads + me->index;  // sender number in the run
    const int senders = opts.procs * opts.threads;
    const int digits = peers_name_digits(opts.modules);
    const struct sockaddr_in to = peers_loopback(opts.port);

    static thread_local char text[PEERS_TEXT_MAX + 1];
    static thread_local char dgram[PEERS_DGRAM_MAX + 512];
    char name[64];
    char stamp[32] = "";
    time_t stamp_at = -1;

    const size_t tlen = peers_text_init(text, sizeof text, opts.size, me->proc, me->index);
    const long long limit = opts.count > 0 ? peers_share(g) : -1;
    const int64_t stop_ns =
        opts.count > 0 ? INT64_MAX : peers_start_ns + static_cast<int64_t>(opts.seconds * 1e9);
    // Each thread keeps its share of the rate on its own clock; a thread that starts late
    // takes its start as the base instead of sending the missed records in one burst.
    const double gap_ns = opts.rate > 0 ? 1e9 * senders / static_cast<double>(opts.rate) : 0;
    int64_t base = peers_start_ns;
    peers_sleep_until(base);
    const int64_t now0 = peers_mono_ns();
    if (now0 - base > 10000000) base = now0;

    unsigned long long i = 0;
    for (;; ++i) {
        if (limit >= 0 && static_cast<long long>(i) >= limit) break;
        int64_t now = peers_mono_ns();
        if (gap_ns > 0) {
            const int64_t due = base + static_cast<int64_t>(static_cast<double>(i) * gap_ns);
            if (due > now) {
                peers_sleep_until(due);
                now = due;
            }
        }
        if (now >= stop_ns) break;
        const int mod = static_cast<int>(
            (static_cast<unsigned long long>(g) + i * static_cast<unsigned long long>(senders)) %
            static_cast<unsigned long long>(opts.modules));
        peers_module_name(name, sizeof name, opts.prefix, mod, digits);
        peers_text_seq(text, i);
        bool ok = true;
        switch (opts.proto) {
            case PEERS_DZ: {
#if defined(PEERS_WITH_LIB)
                ok = writeLogInfo(name, LOG_RUN, __FILE__, __LINE__, "%s", text) == 0;
#else
                ok = false;
#endif
                break;
            }
            case PEERS_REC: {
                const size_t n = peers_record(dgram, sizeof dgram, name, PEERS_LEVEL,
                                              static_cast<int32_t>(time(nullptr)), text, tlen);
                ok = n > 0 && peers_send(peers_sock, to, dgram, n) >= 0;
                break;
            }
            case PEERS_3164:
            case PEERS_5424: {
                const peers_syslog kind = opts.proto == PEERS_3164 ? PEERS_RFC3164 : PEERS_RFC5424;
                const time_t t = time(nullptr);
                if (t != stamp_at) {
                    peers_syslog_stamp(stamp, sizeof stamp, kind, t);
                    stamp_at = t;
                }
                const size_t n = peers_syslog_frame(dgram, sizeof dgram, kind, stamp, name, text);
                ok = n > 0 && peers_send(peers_sock, to, dgram, n) >= 0;
                break;
            }
        }
        if (!ok) ++me->failed;
    }
    me->sent = i - me->failed;
    me->end_ns = peers_mono_ns();
    return nullptr;
}

// Runs this process's senders and returns their sum.
peers_sum peers_run_process(int proc) {
    peers_thread th[64];
    for (int t = 0; t < opts.threads; ++t) {
        th[t] = peers_thread{};
        th[t].proc = proc;
        th[t].index = t;
    }
    for (int t = 0; t < opts.threads; ++t) {
        if (pthread_create(&th[t].tid, nullptr, peers_sender, &th[t]) != 0) {
            std::fprintf(stderr, "peers_load: cannot start sender thread %d\n", t);
            std::exit(2);
        }
    }
    peers_sum sum{0, 0, 0};
    for (int t = 0; t < opts.threads; ++t) {
        pthread_join(th[t].tid, nullptr);
        sum.sent += th[t].sent;
        sum.failed += th[t].failed;
        if (th[t].end_ns > sum.end_ns) sum.end_ns = th[t].end_ns;
    }
    return sum;
}

#if defined(PEERS_WITH_LIB)
// The module that sender process proc registers; its level admits the records.
void peers_reg_name(char *out, size_t cap, int proc) {
    std::snprintf(out, cap, "%sreg%02d", opts.prefix, proc % 100);
}

// Stores LOG_RUN for every sender process's module before any process starts, one after the
// other: processes that each rewrote log.cfg at once could lose each other's entries.
bool peers_setup_levels() {
    unsetenv("__ny_log__");
    if (opts.conf != nullptr) setenv("CONF_DIR", opts.conf, 1);
    for (int p = 0; p < opts.procs; ++p) {
        char reg[64];
        peers_reg_name(reg, sizeof reg, p);
        if (log_setlevel(reg, LOG_RUN) != 0) {
            std::fprintf(stderr, "peers_load: log_setlevel failed (CONF_DIR?)\n");
            return false;
        }
    }
    return true;
}
#endif

// Process-wide set-up of one sender process: its socket, or for dz the registration of its
// module, whose level LOG_RUN (stored by peers_setup_levels()) lets every record through
// without a file-and-line prefix, so that the text is the same as the other peers get.
bool peers_setup_process(int proc) {
    if (opts.proto != PEERS_DZ) {
        peers_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return peers_sock >= 0;
    }
#if defined(PEERS_WITH_LIB)
    char reg[64];
    peers_reg_name(reg, sizeof reg, proc);
    log_setname(reg);
    return true;
#else
    (void)proc;
    std::fprintf(stderr, "peers_load: dz needs peers_load_dz, built with the library\n");
    return false;
#endif
}

void peers_usage() {
    std::fprintf(stderr,
                 "usage: peers_load [--proto dz|rec|rfc3164|rfc5424] [--port P] [--procs S]\n"
                 "         [--threads T] [--modules M] [--prefix NAME] [--size BYTES]\n"
                 "         [--rate R] [--seconds D | --count N] [--conf DIR]\n"
                 "       peers_load --stop PORT    (sends the 9-byte stop datagram)\n");
}

int peers_stop(int port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 1;
    const struct sockaddr_in to = peers_loopback(port);
    const bool ok = peers_send(s, to, PEERS_STOP, PEERS_STOP_LEN) == PEERS_STOP_LEN;
    close(s);
    return ok ? 0 : 1;
}

bool peers_parse(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        ++i;
        const long long n = peers_parse_count(v);
        if (std::strcmp(a, "--proto") == 0) {
            if (std::strcmp(v, "dz") == 0) {
                opts.proto = PEERS_DZ;
            } else if (std::strcmp(v, "rec") == 0) {
                opts.proto = PEERS_REC;
            } else if (std::strcmp(v, "rfc3164") == 0) {
                opts.proto = PEERS_3164;
            } else if (std::strcmp(v, "rfc5424") == 0) {
                opts.proto = PEERS_5424;
            } else {
                return false;
            }
        } else if (std::strcmp(a, "--port") == 0 && n > 0 && n < 65536) {
            opts.port = static_cast<int>(n);
        } else if (std::strcmp(a, "--procs") == 0 && n >= 1 && n <= 64) {
            opts.procs = static_cast<int>(n);
        } else if (std::strcmp(a, "--threads") == 0 && n >= 1 && n <= 64) {
            opts.threads = static_cast<int>(n);
        } else if (std::strcmp(a, "--modules") == 0 && n >= 1 && n <= 100000) {
            opts.modules = static_cast<int>(n);
        } else if (std::strcmp(a, "--prefix") == 0 && std::strlen(v) <= 16) {
            opts.prefix = v;
        } else if (std::strcmp(a, "--size") == 0 && n >= static_cast<long long>(PEERS_TEXT_MIN) &&
                   n <= PEERS_TEXT_MAX) {
            opts.size = static_cast<size_t>(n);
        } else if (std::strcmp(a, "--rate") == 0 && n >= 0) {
            opts.rate = n;
        } else if (std::strcmp(a, "--seconds") == 0) {
            opts.seconds = std::strtod(v, nullptr);
            if (!(opts.seconds > 0 && opts.seconds <= 600)) return false;
        } else if (std::strcmp(a, "--count") == 0 && n > 0) {
            opts.count = n;
        } else if (std::strcmp(a, "--conf") == 0) {
            opts.conf = v;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--stop") == 0) {
        const long long port = peers_parse_count(argv[2]);
        if (port <= 0 || port >= 65536) {
            peers_usage();
            return 2;
        }
        return peers_stop(static_cast<int>(port));
    }
    if (!peers_parse(argc, argv)) {
        peers_usage();
        return 2;
    }
    if (opts.conf != nullptr) mkdir(opts.conf, 0755);
#if defined(PEERS_WITH_LIB)
    if (opts.proto == PEERS_DZ && !peers_setup_levels()) return 1;
#endif

    // Every sender process and thread begins at one instant, a little ahead, so that the
    // set-up of the others does not eat into the offered rate of the first.
    peers_start_ns = peers_mono_ns() + 200000000;
    const double start_wall = peers_wall_s() + 0.2;
    peers_sum total{0, 0, 0};
    if (opts.procs == 1) {
        if (!peers_setup_process(0)) return 1;
        total = peers_run_process(0);
    } else {
        int fds[64][2];
        pid_t kids[64];
        int started = 0;
        for (int p = 0; p < opts.procs; ++p) {
            if (pipe(fds[p]) != 0) break;
            const pid_t k = fork();
            if (k < 0) {
                close(fds[p][0]);
                close(fds[p][1]);
                break;
            }
            if (k == 0) {
                close(fds[p][0]);
                peers_sum s{0, 0, 0};
                if (peers_setup_process(p)) s = peers_run_process(p);
                const ssize_t w = write(fds[p][1], &s, sizeof s);
                _exit(w == static_cast<ssize_t>(sizeof s) ? 0 : 1);
            }
            close(fds[p][1]);
            kids[p] = k;
            ++started;
        }
        for (int p = 0; p < started; ++p) {
            peers_sum s{0, 0, 0};
            ssize_t r;
            do {
                r = read(fds[p][0], &s, sizeof s);
            } while (r < 0 && errno == EINTR);
            if (r == static_cast<ssize_t>(sizeof s)) {
                total.sent += s.sent;
                total.failed += s.failed;
                if (s.end_ns > total.end_ns) total.end_ns = s.end_ns;
            }
            close(fds[p][0]);
            int st = 0;
            waitpid(kids[p], &st, 0);
        }
        if (started < opts.procs) {
            std::fprintf(stderr, "peers_load: only %d of %d processes started\n", started,
                         opts.procs);
        }
    }
    const double secs = static_cast<double>(total.end_ns - peers_start_ns) * 1e-9;
    std::printf("sent=%llu failed=%llu start=%.6f end=%.6f seconds=%.6f rate=%.0f\n", total.sent,
                total.failed, start_wall, start_wall + secs, secs,
                secs > 0 ? static_cast<double>(total.sent) / secs : 0.0);
    return total.sent == 0 ? 1 : 0;
}
