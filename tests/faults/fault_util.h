// SPDX-License-Identifier: MIT
// Helpers of the load and fault tests: a log server in a child process, the kernel's UDP
// counters of the test's network namespace, bounded waits, and a reader that splits a log
// file into its entries and checks each one whole.
//
// Windows has no fork: there the server runs log_entry() on a thread of the test process, and
// a crash of it ends the test. Its log files are text files there (CR LF line ends), read back
// through dztest::read_text() as lines ending in LF. Other processes that run at the same time
// as the test are the test program started again for the same test in a role (sibling_process).
#ifndef DAZOZEVA_FAULT_UTIL_H
#define DAZOZEVA_FAULT_UTIL_H

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dazozeva.h"
#include "support/log_entries.h"
#include "support/test_support.h"

namespace dzfault {

using Clock = std::chrono::steady_clock;
using dztest::port_info;
using dztest::wait_until;
using port_state = dztest::port_state;
using pinned_thread = dztest::PinnedThread;

#ifndef _WIN32
// The Udp line of /proc/net/snmp in this namespace: datagrams taken by receivers, and those
// the kernel dropped for full receive buffers.
struct udp_counters {
    unsigned long in_datagrams = 0;
    unsigned long rcvbuf_errors = 0;
    unsigned long in_errors = 0;
};

inline udp_counters udp_snmp() {
    udp_counters c;
    FILE *f = fopen("/proc/net/snmp", "r");
    if (f == nullptr) return c;
    char names[512], values[512];
    while (fgets(names, sizeof names, f) != nullptr) {
        if (strncmp(names, "Udp: ", 5) != 0) continue;
        if (fgets(values, sizeof values, f) == nullptr) break;
        // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..."
        unsigned long v[5] = {};
        if (sscanf(values, "Udp: %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
            c.in_datagrams = v[0];
            c.in_errors = v[2];
            c.rcvbuf_errors = v[4];
        }
        break;
    }
    fclose(f);
    return c;
}

// log_entry() in a child process forked from this (single-threaded) one, after prepare (when
// given) has run there: a limit of the child's own, for instance. The constructor returns once
// the socket is bound, or the child has ended.
class server_process {
  public:
    explicit server_process(const std::function<void()> &prepare = nullptr) {
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (prepare) prepare();
            _exit(log_entry() == 0 ? 0 : 1);
        }
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(wait_until([this] { return port_info().bound || ended(); }, 5000))
            << "the server did not bind";
    }
    ~server_process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    pid_t pid() const { return pid_; }

    // Whether the child has ended (reaped here); its wait status in status().
    bool ended() {
        if (reaped_) return true;
        if (pid_ <= 0) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }
    int status() const { return status_; }

    // Sends the stop datagram and waits (at most ms) for the child to end. True when it ended
    // with exit status 0, as log_entry() returning 0 makes it.
    bool stop(int ms = 30000) {
        static const char stop[] = "exitexit";
        (void)log_snd(sizeof stop, stop);
        if (!wait_until([this] { return ended(); }, ms)) return false;
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

    void kill9() {
        kill(pid_, SIGKILL);
        wait_until([this] { return ended(); }, 10000);
    }

    // The child's resident memory in kilobytes (VmRSS), 0 when it cannot be read.
    long rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 6, "VmRSS:") == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// Returns once the receiver has taken every datagram sent so far, and a moment more for the
// writer to write what it queued.
inline void settle() {
    EXPECT_TRUE(wait_until([] { return port_info().rx_queue == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
#else
// log_entry() on a thread of this process. The constructor returns once the socket is bound,
// or log_entry() has returned.
class server_process {
  public:
    server_process() : state_(std::make_shared<state>()) {
        std::shared_ptr<state> s = state_;
        thread_ = std::thread([s] {
            s->result.store(log_entry());
            s->done.store(true);
        });
        EXPECT_TRUE(wait_until([this] { return port_info().bound || ended(); }, 5000))
            << "the server did not bind";
    }
    // A server still running is stopped; one that does not stop is left to the process's end.
    ~server_process() {
        if (!ended()) {
            static const char stop[] = "exitexit";
            (void)log_snd(sizeof stop, stop);
            (void)wait_until([this] { return ended(); }, 10000);
        }
        if (ended())
            thread_.join();
        else
            thread_.detach();
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    // Whether log_entry() has returned; what it returned in status().
    bool ended() const { return state_->done.load(); }
    int status() const { return state_->result.load(); }

    // Sends the stop datagram and waits (at most ms) for log_entry() to return. True when it
    // returned 0.
    bool stop(int ms = 30000) {
        static const char stop[] = "exitexit";
        (void)log_snd(sizeof stop, stop);
        if (!wait_until([this] { return ended(); }, ms)) return false;
        return status() == 0;
    }

  private:
    struct state {
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
    };
    std::shared_ptr<state> state_;
    std::thread thread_;
};

// The system's UDP table does not tell what waits for the receiver: a fixed moment instead,
// long for a receiver and writer that keep up with a test's few records.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The role this process was started in by sibling_process, or null in the test's own process.
// A test that starts siblings checks it first of all and, in a role, does that part alone.
inline const char *sibling_role() {
    const char *role = getenv("DAZOZEVA_FAULT_ROLE");
    return role != nullptr && *role != '\0' ? role : nullptr;
}

// The test program started again for the test that runs, in a role: the process runs at once,
// beside this one, and inherits its environment (so the directories the test set up).
class sibling_process {
  public:
    explicit sibling_process(const std::string &role) {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        char exe[MAX_PATH + 1];
        const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
        EXPECT_TRUE(n > 0 && n < sizeof exe) << "cannot name this test program";
        std::string line = std::string("\"") + exe +
                           "\" --gtest_filter=" + info->test_suite_name() + "." + info->name();
        fflush(nullptr);
        (void)_putenv_s("DAZOZEVA_FAULT_ROLE", role.c_str());
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        const BOOL ok =
            CreateProcessA(exe, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        (void)_putenv_s("DAZOZEVA_FAULT_ROLE", "");
        EXPECT_TRUE(ok) << "cannot start " << line << ": error " << GetLastError();
        if (!ok) return;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    ~sibling_process() {
        if (process_ == nullptr) return;
        if (!ended()) {
            TerminateProcess(process_, 255);
            WaitForSingleObject(process_, 10000);
        }
        CloseHandle(process_);
    }
    sibling_process(const sibling_process &) = delete;
    sibling_process &operator=(const sibling_process &) = delete;

    // Whether the process has ended; its exit status in status().
    bool ended() const {
        return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    }
    int status() const {
        DWORD code = 255;
        if (process_ != nullptr) (void)GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

  private:
    HANDLE process_ = nullptr;
};

#endif

// One entry of a log file, as the writer makes it: the header line, then the body up to the
// closing empty line.
struct entry {
    unsigned long number = 0;
    std::string tag;   // "[Normal]" and the like, padding removed
    std::string body;  // text and raw-byte rows, without the closing "\n\n"
};

// Splits s into entries, as the library's parser reads them (support/log_entries.h). Each must
// be whole: a header line "%-8d%-10s: (time) -- (time)", a body, and an empty line ending it.
// Returns false, with *error saying where, at the first piece that is not a whole entry; the
// entries before it are in *out.
inline bool split_entries(const std::string &s, std::vector<entry> *out, std::string *error) {
    const dztest::stored_reading r = dztest::read_log_entries(s);
    for (const dztest::stored_entry &got : r.entries) {
        if (got.offset > r.first_bad) break;
        entry e;
        e.number = static_cast<unsigned long>(got.number);
        e.tag = got.tag;
        e.body = got.body;
        out->push_back(std::move(e));
    }
    if (r.first_bad == std::string::npos) return true;
    *error = (r.torn && r.torn_at == r.first_bad ? "an entry cut short at offset "
                                                 : "no whole entry at offset ") +
             std::to_string(r.first_bad);
    return false;
}

// The entries of the file at path, which must hold whole entries only (a failure otherwise).
inline std::vector<entry> entries_of(const std::string &path) {
    std::vector<entry> out;
    std::string error;
    EXPECT_TRUE(split_entries(dztest::read_text(path), &out, &error)) << path << ": " << error;
    return out;
}

// The bodies of entries, in order.
inline std::vector<std::string> bodies(const std::vector<entry> &entries) {
    std::vector<std::string> out;
    for (const entry &e : entries) out.push_back(e.body);
    return out;
}

// The numbers of entries, in order.
inline std::vector<unsigned long> numbers(const std::vector<entry> &entries) {
    std::vector<unsigned long> out;
    for (const entry &e : entries) out.push_back(e.number);
    return out;
}

}  // namespace dzfault

#endif
