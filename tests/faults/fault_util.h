// SPDX-License-Identifier: MIT
// Helpers of the load and fault tests: a log server in a child process, the kernel's UDP
// counters of the test's network namespace, bounded waits, and a reader that splits a log
// file into its entries and checks each one whole.
//
// Windows has no fork: there the server runs log_entry() on a thread of the test process, and
// a crash of it ends the test. Its log files are text files there (CR LF line ends), read back
// through dztest::read_text() as lines ending in LF. The server's two forms live in
// fault_util_posix.cpp and fault_util_win.cpp.
#ifndef DAZOZEVA_FAULT_UTIL_H
#define DAZOZEVA_FAULT_UTIL_H

#include <gtest/gtest.h>
#include <sys/types.h>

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

// The Udp line of /proc/net/snmp in this namespace: datagrams taken by receivers, and those
// the kernel dropped for full receive buffers; zeros where there is no such file (Windows).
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

// The log server of a test: log_entry() in a child process forked from this (single-threaded)
// one on POSIX systems (fault_util_posix.cpp), after prepare (when given) has run there: a limit
// of the child's own, for instance. Windows has no fork: there log_entry() runs on a thread of
// this process (fault_util_win.cpp), and prepare must be empty. The constructor returns once the
// socket is bound, or the server has ended. The destructor ends a server still running: a child
// is killed; a thread is sent the stop datagram, and one that does not stop is left to the
// process's end.
class server_process {
  public:
    explicit server_process(const std::function<void()> &prepare = nullptr);
    ~server_process();
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    // The child's process id; -1 on Windows, where the server is a thread of this process.
    pid_t pid() const;

    // Whether the server has ended (a child is then reaped here); how in status(): a child's
    // wait status, or on Windows what log_entry() returned.
    bool ended();
    int status() const;

    // Sends the stop datagram and waits (at most ms) for the server to end. True when it ended
    // as log_entry() returning 0 makes it.
    bool stop(int ms = 30000);

    // Kills the child with SIGKILL and reaps it. POSIX systems only: on Windows a failure.
    void kill9();

    // The child's resident memory in kilobytes (VmRSS), 0 when it cannot be read (always on
    // Windows).
    long rss_kb() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Returns once the receiver has taken every datagram sent so far, and a moment more for the
// writer to write what it queued. Windows's UDP table does not tell what waits for the
// receiver: there it waits a fixed moment, long for a receiver and writer that keep up with a
// test's few records.
void settle();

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
