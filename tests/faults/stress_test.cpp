// SPDX-License-Identifier: MIT
// The log server under load. 8 sender processes with 4 threads each send 20,000 records each
// through the client (writeLogInfo) to a server process, spread over 16 modules. The senders
// keep a bounded window: a record is sent only while fewer than WINDOW datagrams lie between
// the senders and the receiver (the namespace's UDP counters tell what the receiver took), so
// the socket's receive buffer never overflows and nothing may be lost. Every record must then
// be in its module's file exactly once, in order per sender thread, in whole entries numbered
// without a gap; the backups that rotations make are kept as they appear (a hard link), so the
// whole stream of each module can be read. The writer is held back for the length of the
// burst, so the server has to queue it in memory, within a budget smaller than the burst: what
// does not fit is dropped and counted, and the drop entries in the files must account for
// every record not written. The server's memory stays within the budget, and once the queue is
// written it comes back near its steady size.
//
// A second test sends an unpaced burst and prints what the kernel dropped against what was
// sent and written: loss under overload is measured there, not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace {

using dzfault::Clock;

// AddressSanitizer keeps released memory in quarantine, so resident memory tells nothing about
// what the server gave back: the memory checks only print there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_CHECKED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool MEMORY_CHECKED = false;
#else
constexpr bool MEMORY_CHECKED = true;
#endif
#else
constexpr bool MEMORY_CHECKED = true;
#endif
// What the server may keep beyond its steady size after a burst: the reuse pools of its
// allocator, and what was released since the writer last handed memory back to the system
// (it does so after 16 MiB of released records).
constexpr long MEMORY_SLACK_KB = 16 * 1024;

constexpr int PROCS = 8;
constexpr int THREADS = 4;
constexpr int PER_THREAD = 8000;
constexpr int MODULES = 16;
constexpr int WARM_UP = 40;    // records per module before the burst, to reach a steady state
constexpr long WINDOW = 48;    // datagrams at most between the senders and the receiver
constexpr size_t HEADER = 77;  // a header line with its line end
constexpr auto SEND_TIME_MAX = std::chrono::seconds(90);
constexpr long BUDGET_KB = 10 * 1024;  // the paced burst queues about three times this much
// What the server may hold beyond its steady size and its budget: the receive batch, the reuse
// pools of its allocator, and the allocator's own rounding.
constexpr long BUDGET_SLACK_KB = 24 * 1024;

// The records that the drop entries in a module's text say were dropped.
long dropped_in(const std::string &text) {
    static const char mark[] = " records of this module were dropped here";
    long sum = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t from = at;
        while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') from--;
        sum += std::strtol(text.c_str() + from, nullptr, 10);
    }
    return sum;
}

// Shared by the test and its sender processes (an anonymous shared mapping).
struct shared_state {
    std::atomic<long> tickets;    // sends granted so far
    std::atomic<long> taken;      // datagrams the receiver took or the kernel dropped, as read
    std::atomic<int> refreshing;  // 1 while one thread reads the counters
    std::atomic<int> go;          // the senders start when it becomes 1
    std::atomic<int> failed;      // a sender gave up (deadline)
    unsigned long base;           // the namespace's counters before the first send
};

shared_state *map_shared() {
    void *p = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) shared_state{};
}

std::string module_name(int m) {
    char name[16];
    snprintf(name, sizeof name, "stress%02d", m);
    return name;
}
int module_of(int p, int t, int seq) { return (seq + p * THREADS + t) % MODULES; }

// Waits until ticket lies within the window behind what the receiver took. One thread at a
// time reads the counters; the others yield. Datagrams the kernel dropped count as taken, so
// that a drop shows as a missing record, not as a sender waiting for ever.
bool window_wait(shared_state *sh, long ticket, Clock::time_point deadline) {
    while (ticket - sh->taken.load(std::memory_order_acquire) >= WINDOW) {
        int idle = 0;
        if (sh->refreshing.compare_exchange_strong(idle, 1)) {
            const dzfault::udp_counters c = dzfault::udp_snmp();
            const long now = static_cast<long>(c.in_datagrams + c.rcvbuf_errors - sh->base);
            long seen = sh->taken.load();
            while (now > seen && !sh->taken.compare_exchange_weak(seen, now)) {
            }
            sh->refreshing.store(0);
        }
        if (ticket - sh->taken.load(std::memory_order_acquire) < WINDOW) break;
        if (Clock::now() > deadline) return false;
        sched_yield();
    }
    return true;
}

// Keeps the calling thread on one CPU: the loopback hands a thread's datagrams on in the order
// sent only while the thread does not move between CPUs.
void pin_to(int index) {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int n = CPU_COUNT(&all);
    int want = index % (n > 0 ? n : 1);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &all)) continue;
        if (want-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

// One sender process: THREADS threads, each sending its PER_THREAD records in order. Paced
// senders keep the window; unpaced ones send as fast as they can. Never returns.
[[noreturn]] void sender_process(shared_state *sh, int p, bool paced) {
    log_setname("stresser");
    const auto start_by = Clock::now() + std::chrono::seconds(30);
    while (sh->go.load() == 0 && Clock::now() < start_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto deadline = Clock::now() + SEND_TIME_MAX;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([sh, p, t, paced, deadline] {
            pin_to(p * THREADS + t);
            for (int seq = 0; seq < PER_THREAD; seq++) {
                if (paced && !window_wait(sh, sh->tickets.fetch_add(1), deadline)) {
                    sh->failed.store(1);
                    return;
                }
                const std::string name = module_name(module_of(p, t, seq));
                writeLogInfo(name.c_str(), LOG_RUN, __FILE__, __LINE__, "p%d t%d s%05d", p, t, seq);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    _exit(0);
}

// Keeps every backup a rotation makes, under saved/, as soon as it appears: the next rotation
// of the module replaces it. Samples the server's memory meanwhile.
class backup_keeper {
  public:
    backup_keeper(const std::string &dir, dzfault::server_process &server)
        : dir_(dir), saved_(dir + "/saved"), server_(server) {
        EXPECT_EQ(mkdir(saved_.c_str(), 0755), 0);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~backup_keeper() { stop(); }
    backup_keeper(const backup_keeper &) = delete;
    backup_keeper &operator=(const backup_keeper &) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        done_.store(true);
        thread_.join();
        close(fd_);
    }
    // The kept backups of a module, oldest first. After stop() only.
    const std::vector<std::string> &kept(const std::string &module) { return kept_[module]; }
    int failures() const { return failures_; }
    long peak_rss_kb() const { return peak_.load(); }

  private:
    void run() {
        alignas(struct inotify_event) char buf[16384];
        while (!done_.load()) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 5) > 0) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
                    at += static_cast<ssize_t>(sizeof *ev + ev->len);
                    if (ev->len == 0) continue;
                    const std::string name = ev->name;
                    const std::string suffix = ".log.bak";
                    if (name.size() <= suffix.size() ||
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                        continue;
                    const std::string module = name.substr(0, name.size() - suffix.size());
                    std::vector<std::string> &list = kept_[module];
                    const std::string keep =
                        saved_ + "/" + name + "." + std::to_string(list.size());
                    if (link((dir_ + "/" + name).c_str(), keep.c_str()) == 0)
                        list.push_back(keep);
                    else
                        failures_++;
                }
            }
            const long rss = server_.rss_kb();
            if (rss > peak_.load()) peak_.store(rss);
        }
    }

    std::string dir_, saved_;
    dzfault::server_process &server_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::map<std::string, std::vector<std::string>> kept_;  // keeper thread until stop()
    int failures_ = 0;                                      // keeper thread until stop()
    std::thread thread_;
};

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class Stress : public ::testing::Test {
  protected:
    void SetUp() override {
        dztest::write_file(conf.file("log.cfg"), "log =\nlog/level = 4\n");
        shared = map_shared();
        ASSERT_NE(shared, nullptr);
        const dzfault::udp_counters c = dzfault::udp_snmp();
        shared->base = c.in_datagrams + c.rcvbuf_errors;
    }
    void TearDown() override {
        // Senders left behind by a failed assertion are not waited for.
        for (pid_t pid : senders) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (shared != nullptr) munmap(shared, sizeof *shared);
    }

    // Forks the sender processes (before any thread of this process exists).
    void fork_senders(bool paced) {
        fflush(nullptr);
        for (int p = 0; p < PROCS; p++) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) sender_process(shared, p, paced);
            senders.push_back(pid);
        }
    }
    // Waits for every sender; true when all ended normally.
    bool join_senders() {
        bool ok = true;
        for (pid_t pid : senders) {
            int status = -1;
            ok = dzfault::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000,
                                     5) &&
                 ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        senders.clear();
        return ok;
    }

    // Sends WARM_UP records to every module, paced, and waits until they are written: every
    // module's file opened, the allocator's pools in use. Returns the bytes written, 0 when
    // they did not all arrive in time.
    off_t warm_up() {
        const auto deadline = Clock::now() + SEND_TIME_MAX;
        for (int i = 0; i < WARM_UP; i++) {
            for (int m = 0; m < MODULES; m++) {
                if (!window_wait(shared, shared->tickets.fetch_add(1), deadline)) return 0;
                writeLogInfo(module_name(m).c_str(), LOG_RUN, __FILE__, __LINE__, "warm %02d", i);
            }
        }
        // Every entry has a known length, so the bytes of the files tell when all is written.
        const off_t bytes = static_cast<off_t>(MODULES) * WARM_UP * (HEADER + 7 + 2);
        if (!dzfault::wait_until([&] { return log_bytes() == bytes; }, 20000, 5)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return bytes;
    }
    // The bytes of the modules' current log files.
    off_t log_bytes() {
        off_t sum = 0;
        for (int m = 0; m < MODULES; m++) sum += file_size(dir.file(module_name(m) + ".log"));
        return sum;
    }

    dztest::TempDir dir, conf;
    dztest::EnvGuard tz{"TZ", "UTC"};
    dztest::EnvGuard log_dir{"LOG_DIR", dir.path().c_str()};
    dztest::EnvGuard conf_dir{"CONF_DIR", conf.path().c_str()};
    shared_state *shared = nullptr;
    std::vector<pid_t> senders;
};

TEST_F(Stress, PacedBurstArrivesWholeOnceAndInOrderOrIsCountedAsDropped) {
    // The writer is held for the whole burst, at its first visit of "zzhold", the module that
    // sorts last; the hold is made before the server's process, which inherits it.
    dztest::HeldModule hold("zzhold", dir.file("zzhold.release"));
    const std::string budget = std::to_string(BUDGET_KB) + "K";
    dztest::EnvGuard budget_env("LOG_QUEUE_BUDGET", budget.c_str());
    dzfault::server_process server;
    ASSERT_TRUE(dzfault::port_info().bound);
    log_setname("stresser");
    fork_senders(true);

    off_t expect_bytes = warm_up();
    ASSERT_GT(expect_bytes, 0);
    const long steady_kb = server.rss_kb();

    writeLogInfo("zzhold", LOG_RUN, __FILE__, __LINE__, "held");

    backup_keeper keeper(dir.path(), server);
    const auto start = Clock::now();
    shared->go.store(1);
    const bool senders_ok = join_senders();
    const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(senders_ok) << "a sender did not finish in time";
    EXPECT_EQ(shared->failed.load(), 0);
    EXPECT_TRUE(dzfault::wait_until([] { return dzfault::port_info().rx_queue == 0; }, 10000));
    const long held_kb = server.rss_kb();
    hold.release();

    (void)expect_bytes;
    // Written once the files stop growing for half a second (bounded): what is not written by
    // then was dropped, and the drop entries must say so.
    off_t last_bytes = -1;
    const bool written = dzfault::wait_until(
        [&] {
            off_t sum = log_bytes();
            for (const std::string &name : dztest::list_dir(dir.file("saved")))
                sum += file_size(dir.file("saved/") + name);
            const bool still = sum == last_bytes;
            last_bytes = sum;
            return still;
        },
        60000, 500);
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(written) << "the server did not write the whole burst in time";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after_kb = server.rss_kb();
    const dzfault::port_state port = dzfault::port_info();
    EXPECT_TRUE(server.stop());
    keeper.stop();
    EXPECT_EQ(keeper.failures(), 0) << "a backup was replaced before it could be kept";

    // Read every module's stream: kept backups, oldest first, then the current file.
    const long total = static_cast<long>(PROCS) * THREADS * PER_THREAD;
    std::vector<unsigned char> seen(static_cast<size_t>(total), 0);
    long duplicates = 0, misplaced = 0, disordered = 0, found = 0, dropped = 0;
    for (int m = 0; m < MODULES; m++) {
        SCOPED_TRACE(module_name(m));
        std::string stream;
        for (const std::string &f : keeper.kept(module_name(m))) stream += dztest::read_file(f);
        stream += dztest::read_file(dir.file(module_name(m) + ".log"));
        std::vector<dzfault::entry> entries;
        std::string error;
        EXPECT_TRUE(dzfault::split_entries(stream, &entries, &error)) << error;
        int last[PROCS][THREADS];
        for (auto &row : last) std::fill(std::begin(row), std::end(row), -1);
        for (size_t i = 0; i < entries.size(); i++) {
            const dzfault::entry &e = entries[i];
            if (e.number != i + 1) {
                ADD_FAILURE() << "entry " << e.number << " where " << i + 1 << " was due";
                break;
            }
            if (e.tag == "[Warning]") {
                const long n = dropped_in(e.body);
                EXPECT_GT(n, 0) << e.body;
                dropped += n;
                continue;
            }
            EXPECT_EQ(e.tag, "[Normal]");
            int p = -1, t = -1, seq = -1, w = -1;
            if (i < static_cast<size_t>(WARM_UP)) {
                EXPECT_EQ(sscanf(e.body.c_str(), "warm %d", &w), 1) << e.body;
                continue;
            }
            if (sscanf(e.body.c_str(), "p%d t%d s%d", &p, &t, &seq) != 3 || p < 0 || p >= PROCS ||
                t < 0 || t >= THREADS || seq < 0 || seq >= PER_THREAD) {
                ADD_FAILURE() << "strange body " << e.body;
                continue;
            }
            found++;
            if (module_of(p, t, seq) != m) misplaced++;
            if (seq <= last[p][t]) disordered++;
            last[p][t] = seq;
            unsigned char &s = seen[static_cast<size_t>((p * THREADS + t) * PER_THREAD + seq)];
            if (s++ != 0) duplicates++;
        }
    }
    const long missing = static_cast<long>(std::count(seen.begin(), seen.end(), 0));
    std::printf(
        "[ stress   ] paced: %ld records sent by %d processes x %d threads to %d modules, %ld "
        "written, %ld not written, %ld told dropped (budget %ld kB), %ld kernel drops on the "
        "port\n"
        "[ stress   ] sent in %.2f s, written in %.2f s; server memory %ld kB steady, %ld kB "
        "with the burst queued, %ld kB peak, %ld kB after the burst\n",
        total, PROCS, THREADS, MODULES, found, missing, dropped, BUDGET_KB, port.drops, send_s,
        total_s, steady_kb, held_kb, keeper.peak_rss_kb(), after_kb);
    EXPECT_EQ(port.drops, 0u) << "the window did not keep the receive buffer from overflowing";
    // Every record is accounted for: written, or told as dropped where it was dropped.
    EXPECT_EQ(missing, dropped);
    EXPECT_GT(dropped, 0) << "the budget never filled: the test no longer shows it";
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(disordered, 0);
    // Within the budget while the burst was queued, and near the steady size once written.
    if (MEMORY_CHECKED) {
        EXPECT_LE(keeper.peak_rss_kb(), steady_kb + BUDGET_KB + BUDGET_SLACK_KB)
            << "steady " << steady_kb << " kB, held " << held_kb << " kB";
    }
    if (MEMORY_CHECKED)
        EXPECT_LE(after_kb, steady_kb + MEMORY_SLACK_KB)
            << "steady " << steady_kb << " kB, peak " << keeper.peak_rss_kb() << " kB";
    log_unsetname();
}

// The number of the last entry in a log file: the entries written for its module in this run,
// rotations included (numbering goes on across them). 0 for no entry.
unsigned long last_number(const std::string &text) {
    const dztest::stored_reading r = dztest::read_log_entries(text);
    return r.entries.empty() ? 0 : static_cast<unsigned long>(r.entries.back().number);
}

// The warning entries of a log text: drop entries, in these tests.
long count_warnings(const std::string &text) {
    long n = 0;
    for (const dztest::stored_entry &e : dztest::read_log_entries(text).entries)
        if (e.tag == "[Warning]") n++;
    return n;
}

// No pacing: 32 threads send as fast as they can. Printed, not asserted: how many records the
// kernel dropped for the full receive buffer against how many were sent and written. Asserted:
// the server stays up, stops normally, and its memory comes back after the backlog.
TEST_F(Stress, UnpacedBurstLossIsMeasured) {
    dzfault::server_process server;
    ASSERT_TRUE(dzfault::port_info().bound);
    log_setname("stresser");
    fork_senders(false);
    ASSERT_GT(warm_up(), 0);
    const long steady_kb = server.rss_kb();
    const dzfault::udp_counters before = dzfault::udp_snmp();

    backup_keeper sampler(dir.path(), server);  // here for the memory samples only
    shared->go.store(1);
    EXPECT_TRUE(join_senders());
    // Written once the files stop growing for half a second (bounded).
    off_t last = -1;
    EXPECT_TRUE(dzfault::wait_until(
        [&] {
            const off_t now = log_bytes();
            const bool still = now == last && dzfault::port_info().rx_queue == 0;
            last = now;
            return still;
        },
        60000, 500));
    const long after_kb = server.rss_kb();
    const dzfault::udp_counters after = dzfault::udp_snmp();
    EXPECT_TRUE(server.stop());
    sampler.stop();

    // Entries numbered beyond the warm-up are records, or drop entries, which tell how many
    // records the budget dropped in their place.
    unsigned long written = 0;
    unsigned long told = 0;
    for (int m = 0; m < MODULES; m++) {
        const std::string text = dztest::read_file(dir.file(module_name(m) + ".log"));
        const unsigned long warnings = static_cast<unsigned long>(count_warnings(text));
        written += last_number(text) - WARM_UP - warnings;
        told += static_cast<unsigned long>(dropped_in(text));
    }
    const unsigned long sent = static_cast<unsigned long>(PROCS) * THREADS * PER_THREAD;
    const unsigned long drops = after.rcvbuf_errors - before.rcvbuf_errors;
    const unsigned long taken = after.in_datagrams - before.in_datagrams;
    std::printf(
        "[ stress   ] unpaced: %lu records sent, %lu taken by the receiver, %lu dropped by the "
        "kernel (RcvbufErrors), %lu written, %lu dropped over the budget, %lu lost (%.1f%%), %ld "
        "lost elsewhere\n"
        "[ stress   ] server memory %ld kB steady, %ld kB peak, %ld kB after the burst\n",
        sent, taken, drops, written, told, sent - written,
        100.0 * static_cast<double>(sent - written) / static_cast<double>(sent),
        static_cast<long>(sent - written - told) - static_cast<long>(drops), steady_kb,
        sampler.peak_rss_kb(), after_kb);
    EXPECT_LE(written, sent);
    EXPECT_EQ(written + told, taken) << "the server lost records it had received";
    if (MEMORY_CHECKED)
        EXPECT_LE(after_kb, steady_kb + MEMORY_SLACK_KB)
            << "steady " << steady_kb << " kB, peak " << sampler.peak_rss_kb() << " kB";
    log_unsetname();
}

}  // namespace
