// SPDX-License-Identifier: MIT
// The log server under a flood it cannot keep up with: several sender threads send 4 KiB
// records as fast as they can for a while, each to a module of its own, while one quiet module
// sends a record every 20 ms and waits for it to reach its file. Reported: the server's peak
// resident memory against its budget, the longest wait of a quiet record, and the count check
// that every record sent is written, counted in a drop entry, or dropped by the kernel (the
// difference must be 0). Rotated backups are kept as they appear (a hard link, on inotify), so
// every entry of the run can be read.
//
// The fixed port must be free, so run it in a private network namespace:
//   unshare -n sh -c 'ip link set lo up && ./logsrv_flood [senders [seconds [budget]]]'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string flood_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The socket bound to the port: its receive queue and the kernel's drop count.
bool flood_port(unsigned long *rx, unsigned long *drops) {
    std::istringstream in(flood_read("/proc/net/udp"));
    std::string line;
    while (std::getline(in, line)) {
        char local[64];
        unsigned long txrx_tx = 0, txrx_rx = 0, d = 0;
        if (sscanf(line.c_str(), "%*s %63s %*s %*s %lx:%lx %*s %*s %*s %*s %*s %*s %*s %lu", local,
                   &txrx_tx, &txrx_rx, &d) == 4 &&
            std::strcmp(local, "0100007F:07B9") == 0) {
            *rx = txrx_rx;
            *drops = d;
            return true;
        }
    }
    return false;
}

long flood_rss_kb(pid_t pid) {
    std::istringstream in(flood_read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// A record datagram of exactly len bytes for module name, with a text that fills it.
std::vector<char> flood_record(const char *name, size_t len, const std::string &text_start) {
    std::vector<char> d(len, 'f');
    log_record h{};
    h.text_len = static_cast<int32_t>(len - sizeof h);
    h.level = 4;
    h.time = static_cast<int32_t>(time(nullptr));
    std::memcpy(h.name, name, std::min(std::strlen(name), sizeof h.name - 1));
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, text_start.data(), std::min(text_start.size(), len - 49));
    d[len - 1] = '\0';
    return d;
}

// Entries of a log text: records written, and the records the drop entries say were dropped;
// entries counts both kinds.
long flood_entries = 0;
void flood_count(const std::string &text, long *written, long *dropped) {
    static const char mark[] = " records of this module were dropped here";
    for (size_t at = text.find(") -- ("); at != std::string::npos;
         at = text.find(") -- (", at + 1)) {
        (*written)++;
        flood_entries++;
    }
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t from = at;
        while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') from--;
        *dropped += std::strtol(text.c_str() + from, nullptr, 10);
        (*written)--;  // the drop entry itself is no record
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int senders = argc > 1 ? std::atoi(argv[1]) : 6;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (argc > 3) setenv("LOG_QUEUE_BUDGET", argv[3], 1);
    char tmpl[] = "/tmp/dz-flood-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    const std::string saved = std::string(dir) + "/saved";
    mkdir(saved.c_str(), 0755);
    setenv("LOG_DIR", dir, 1);

    const pid_t server = fork();
    if (server == 0) _exit(log_entry() == 0 ? 0 : 1);
    unsigned long rx = 0, drops0 = 0;
    for (int i = 0; i < 500 && !flood_port(&rx, &drops0); i++) usleep(10000);
    usleep(100000);
    const long steady_kb = flood_rss_kb(server);

    // The keeper: links each new backup away before the next rotation replaces it, and samples
    // the server's memory.
    std::atomic<bool> done{false};
    std::atomic<long> peak_kb{0};
    std::map<std::string, std::vector<std::string>> kept;
    int keep_failures = 0;
    std::set<ino_t> inodes;  // of the backups kept
    const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(ino, dir, IN_MOVED_TO);
    std::thread keeper([&] {
        alignas(struct inotify_event) char buf[16384];
        while (!done.load()) {
            struct pollfd pfd = {ino, POLLIN, 0};
            if (poll(&pfd, 1, 2) > 0) {
                const ssize_t n = read(ino, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
                    at += static_cast<ssize_t>(sizeof *ev + ev->len);
                    if (ev->len == 0) continue;
                    const std::string name = ev->name;
                    std::vector<std::string> &list = kept[name];
                    const std::string keep = saved + "/" + name + "." + std::to_string(list.size());
                    struct stat st;
                    // A backup replaced before it was kept shows as the next one seen twice.
                    if (link((std::string(dir) + "/" + name).c_str(), keep.c_str()) != 0 ||
                        stat(keep.c_str(), &st) != 0 || !inodes.insert(st.st_ino).second) {
                        keep_failures++;
                        (void)unlink(keep.c_str());
                    } else {
                        list.push_back(keep);
                    }
                }
            }
            peak_kb.store(std::max(peak_kb.load(), flood_rss_kb(server)));
        }
    });

    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &to.sin_addr);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<long> sent(static_cast<size_t>(senders) + 1, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; t++) {
        threads.emplace_back([&, t] {
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            char name[16];
            snprintf(name, sizeof name, "flood%d", t);
            const std::vector<char> d = flood_record(name, 4096, "");
            long n = 0;
            while (Clock::now() < end) {
                for (int k = 0; k < 64; k++)
                    if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                               sizeof to) == static_cast<ssize_t>(d.size()))
                        n++;
            }
            sent[static_cast<size_t>(t)] = n;
            close(s);
        });
    }
    // The quiet module: one record every 20 ms, each waited for until it is in the file.
    double worst_ms = 0;
    long quiet_sent = 0, quiet_late = 0;
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        const std::string path = std::string(dir) + "/quiet.log";
        while (Clock::now() < end) {
            const std::string text = "quiet " + std::to_string(quiet_sent) + "\n";
            const std::vector<char> d = flood_record("quiet", 48 + text.size() + 1, text);
            struct stat st;
            const off_t before = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
            const auto t0 = Clock::now();
            if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof to) == static_cast<ssize_t>(d.size()))
                quiet_sent++;
            bool seen = false;
            while (!seen && Clock::now() - t0 < std::chrono::seconds(2)) {
                seen = stat(path.c_str(), &st) == 0 && st.st_size > before;
                if (!seen) usleep(50);
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (seen) {
                worst_ms = std::max(worst_ms, ms);
            } else {
                quiet_late++;
                printf("  quiet record %ld not written within 2 s\n", quiet_sent - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(s);
    }
    for (std::thread &t : threads) t.join();
    sent[static_cast<size_t>(senders)] = quiet_sent;

    // Settled once the socket is empty and the files stop growing for half a second.
    off_t last = -1;
    for (int i = 0; i < 240; i++) {
        off_t sum = 0;
        struct stat st;
        for (int t = 0; t <= senders; t++) {
            const std::string name = t < senders ? "flood" + std::to_string(t) : "quiet";
            if (stat((std::string(dir) + "/" + name + ".log").c_str(), &st) == 0) sum += st.st_size;
        }
        unsigned long q = 0, d = 0;
        flood_port(&q, &d);
        if (sum == last && q == 0) break;
        last = sum;
        usleep(500000);
    }
    unsigned long drops1 = 0;
    flood_port(&rx, &drops1);
    const long held_peak = peak_kb.load();
    static const char stop[] = "exitexit";
    (void)log_snd(sizeof stop, stop);
    int status = 0;
    waitpid(server, &status, 0);
    done.store(true);
    keeper.join();
    close(ino);

    long total = 0, written = 0, dropped = 0, numbered = 0;
    for (long n : sent) total += n;
    for (int t = 0; t <= senders; t++) {
        const std::string name = t < senders ? "flood" + std::to_string(t) : "quiet";
        for (const std::string &f : kept[name + ".log.bak"])
            flood_count(flood_read(f), &written, &dropped);
        const std::string now = flood_read(std::string(dir) + "/" + name + ".log");
        flood_count(now, &written, &dropped);
        // Entries are numbered through the run: the last number is how many there were.
        const size_t head = now.rfind(") -- (");
        const size_t line = head == std::string::npos ? std::string::npos : now.rfind('\n', head);
        if (head != std::string::npos)
            numbered +=
                std::strtol(now.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
    }

    const long kernel = static_cast<long>(drops1 - drops0);
    const char *budget = getenv("LOG_QUEUE_BUDGET");
    printf("flood: %d senders x %d s of 4096-byte records, budget %s\n", senders, seconds,
           budget != nullptr ? budget : "128M (default)");
    printf("  sent %ld, written %ld, told dropped %ld, kernel dropped %ld, unaccounted %ld\n",
           total, written, dropped, kernel, total - written - dropped - kernel);
    printf("  server memory: steady %ld kB, peak %ld kB (above steady: %ld kB)\n", steady_kb,
           held_peak, held_peak - steady_kb);
    printf(
        "  quiet module: %ld records, longest wait of those written %.1f ms, %ld not written "
        "within 2 s\n",
        quiet_sent, worst_ms, quiet_late);
    printf(
        "  entries numbered %ld, read %ld (missing: backups the keeper could not keep); backups "
        "replaced before they were kept: %d; server exit status %d\n",
        numbered, flood_entries, keep_failures, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    return system(cmd.c_str()) == 0 && total - written - dropped - kernel == 0 ? 0 : 1;
}
