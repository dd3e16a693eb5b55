// SPDX-License-Identifier: MIT
// The log server under a flood of module names: one record each for a million distinct names
// (by default), at a steady rate, then one more module, timed
// until its record is in its file. Reported: the server's peak resident memory against its
// budget, the most descriptors it held open against its cap, how long the new module waited,
// the names per second, and the count check that every name's record is in its file or counted
// as dropped (on the server's standard error, or by the kernel; the difference must be 0). A
// cleaner removes each file once it is read, so the run leaves no million files behind.
//
// The fixed port must be free, so run it in a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && ./logsrv_names [names [budget [files [rate [idle]]]]]'
// files: LOG_OPEN_FILES; rate: names a second at most (default 10000, a million in 100 s; 0: as
// fast as the socket takes them); idle: seconds to wait after the new module before memory and
// descriptors are read once more (default 45, past the close and free delays).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string names_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The socket bound to the port: its receive queue (bytes) and the kernel's drop count.
bool names_port(unsigned long *rx, unsigned long *drops) {
    std::istringstream in(names_read("/proc/net/udp"));
    std::string line;
    while (std::getline(in, line)) {
        char local[64];
        unsigned long tx = 0, r = 0, d = 0;
        if (sscanf(line.c_str(), "%*s %63s %*s %*s %lx:%lx %*s %*s %*s %*s %*s %*s %*s %lu", local,
                   &tx, &r, &d) == 4 &&
            std::strcmp(local, "0100007F:07B9") == 0) {
            *rx = r;
            *drops = d;
            return true;
        }
    }
    return false;
}

long names_status_kb(pid_t pid, const char *field) {
    std::istringstream in(names_read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return 0;
}

int names_fds(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (const struct dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

std::vector<char> names_record(const std::string &name, const std::string &text) {
    std::vector<char> d(sizeof(log_record) + text.size() + 1, '\0');
    log_record h{};
    h.text_len = static_cast<int32_t>(text.size() + 1);
    h.level = 4;
    h.time = static_cast<int32_t>(time(nullptr));
    std::memcpy(h.name, name.data(), std::min(name.size(), sizeof h.name - 1));
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, text.data(), text.size());
    return d;
}

// The records that the server's report lines say were dropped, added up: every line
// "dazozeva log server: N record(s) [of module 'x' | of K more modules] dropped: ...".
long names_reported(const std::string &err) {
    static const char head[] = "dazozeva log server: ";
    long sum = 0;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        const char *from = err.c_str() + at + sizeof head - 1;
        char *end = nullptr;
        const long n = std::strtol(from, &end, 10);
        if (end == from || std::strncmp(end, " record", 7) != 0) continue;
        const size_t line_end = err.find('\n', at);
        const size_t dropped = err.find(" dropped: ", at);
        if (dropped != std::string::npos && dropped < line_end) sum += n;
    }
    return sum;
}

}  // namespace

int main(int argc, char **argv) {
    const long names = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (argc > 2) setenv("LOG_QUEUE_BUDGET", argv[2], 1);
    if (argc > 3) setenv("LOG_OPEN_FILES", argv[3], 1);
    const long rate = argc > 4 ? std::atol(argv[4]) : 10000;  // names a second at most
    const int settle_s = argc > 5 ? std::atoi(argv[5]) : 45;  // then idle, past both delays
    char tmpl[] = "/tmp/dz-names-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    setenv("LOG_DIR", dir, 1);
    const std::string err_path = std::string(dir) + ".err";

    const pid_t server = fork();
    if (server == 0) {
        if (freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(1);
        const int rc = log_entry();
        fflush(stderr);  // the stream is a file now, and _exit() flushes nothing
        _exit(rc == 0 ? 0 : 1);
    }
    unsigned long rx = 0, drops0 = 0;
    for (int i = 0; i < 500 && !names_port(&rx, &drops0); i++) usleep(10000);
    usleep(100000);
    const long steady_kb = names_status_kb(server, "VmRSS:");
    const int steady_fds = names_fds(server);

    // The sampler: the server's descriptors, every few milliseconds.
    std::atomic<bool> done{false};
    std::atomic<int> most_fds{0};
    std::thread sampler([&] {
        while (!done.load()) {
            most_fds.store(std::max(most_fds.load(), names_fds(server)));
            usleep(5000);
        }
    });
    // The cleaner: reads and removes the file of each name well behind the sender.
    std::atomic<long> sent{0};
    long written = 0, cleaned = 0;
    auto clean_to = [&](long upto) {
        for (; cleaned < upto; cleaned++) {
            const std::string name = "n" + std::to_string(cleaned);
            const std::string path = std::string(dir) + "/" + name + ".log";
            const std::string text = names_read(path);
            if (text.find("\n" + name + "\n\n") != std::string::npos) written++;
            (void)unlink(path.c_str());
        }
    };
    std::thread cleaner([&] {
        while (!done.load()) {
            const long behind = sent.load() - 100000;
            if (behind > cleaned)
                clean_to(behind);
            else
                usleep(10000);
        }
    });

    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(LOGEXHG_PORT));
    inet_pton(AF_INET, LOGEXHG_ADDR, &to.sin_addr);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const auto start = Clock::now();
    for (long i = 0; i < names; i++) {
        // Kept below a quarter of the smallest receive buffer in flight: the kernel's drops
        // would measure the socket, not the server.
        unsigned long now_drops = 0;
        if (i % 16 == 0)
            while (names_port(&rx, &now_drops) && rx > (64u << 10)) usleep(200);
        if (rate > 0 && i % 64 == 0) {
            const auto due = start + std::chrono::microseconds(i * 1000000 / rate);
            if (due > Clock::now()) std::this_thread::sleep_until(due);
        }
        const std::string name = "n" + std::to_string(i);
        const std::vector<char> d = names_record(name, name);
        (void)sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        sent.store(i + 1);
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
    const long flood_peak_kb = names_status_kb(server, "VmHWM:");

    // The new module, once the flood is sent: how long until its record is in its file.
    const std::string late = std::string(dir) + "/late-module.log";
    const std::vector<char> d = names_record("late-module", "after the flood");
    const auto sent_at = Clock::now();
    (void)sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    double wait_ms = -1;
    while (std::chrono::duration<double>(Clock::now() - sent_at).count() < 30) {
        if (names_read(late).find("after the flood") != std::string::npos) {
            wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count();
            break;
        }
        usleep(200);
    }
    const long settled_kb = names_status_kb(server, "VmRSS:");
    // Idle past the close and free delays: the flood's nodes and files are given back.
    sleep(static_cast<unsigned>(settle_s));
    const long idle_kb = names_status_kb(server, "VmRSS:");
    const int idle_fds = names_fds(server);

    unsigned long kernel_drops = 0;
    (void)names_port(&rx, &kernel_drops);
    (void)sendto(s, LOGEXHG_STOP, LOGEXHG_STOP_LEN, 0, reinterpret_cast<struct sockaddr *>(&to),
                 sizeof to);
    int status = 0;
    waitpid(server, &status, 0);
    done.store(true);
    sampler.join();
    cleaner.join();
    clean_to(names);
    close(s);
    const std::string err = names_read(err_path);
    const long reported = names_reported(err);
    (void)unlink(late.c_str());
    (void)unlink(err_path.c_str());
    (void)rmdir(dir);

    const char *budget_env = getenv("LOG_QUEUE_BUDGET");
    printf("names sent            %ld in %.1f s (%.0f names/s)\n", names, flood_s,
           static_cast<double>(names) / flood_s);
    printf("budget                %s\n", budget_env != nullptr ? budget_env : "128M (default)");
    printf(
        "server resident       steady %ld kB, peak %ld kB, after the flood %ld kB, %d s later %ld "
        "kB\n",
        steady_kb, flood_peak_kb, settled_kb, settle_s, idle_kb);
    printf("server descriptors    at start %d, most during the flood %d, %d s later %d\n",
           steady_fds, most_fds.load(), settle_s, idle_fds);
    printf("new module's record   in its file after %.1f ms\n", wait_ms);
    printf("records               written %ld, reported dropped %ld, kernel dropped %lu\n", written,
           reported, kernel_drops - drops0);
    printf("count check           %ld (must be 0)\n",
           names - written - reported - static_cast<long>(kernel_drops - drops0));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && wait_ms >= 0 ? 0 : 1;
}
