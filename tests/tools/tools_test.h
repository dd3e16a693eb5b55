// SPDX-License-Identifier: MIT
// The helpers of the programs' tests (tools_test.cpp and its platform parts, tools_posix_test.cpp
// and tools_win_test.cpp): programs started with their output in files and waited for, records
// sent as the client composes them, and the entries and status lines they leave.
#ifndef DAZOZEVA_TESTS_TOOLS_TEST_H
#define DAZOZEVA_TESTS_TOOLS_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "support/log_entries.h"
#include "support/test_support.h"

namespace dztools {

inline const char *const SERVER = DAZOZEVA_SERVER_BIN;
inline const char *const CTL = DAZOZEVA_CTL_BIN;

using Env = std::vector<std::pair<std::string, std::string>>;

// A program started in the background with its standard output and error in files.
struct Proc {
    pid_t pid = -1;
    std::string out_path, err_path;
};

// Starts argv[0] with the arguments, in cwd, with CONF_DIR, LOG_DIR and __ny_log__ removed
// from the environment unless env gives them. On POSIX systems the program is forked and
// before_exec, when given, runs in the child just before the program replaces it (the test
// process is single-threaded, so the child may use the C library freely before exec); on
// Windows it is started with CreateProcess, and before_exec must be empty.
Proc start(const dztest::TempDir &io, const std::vector<std::string> &argv, const Env &env = {},
           const std::string &cwd = "", const std::function<void()> &before_exec = {});

// The exit status of a program that exited, 128 + the signal of one that was killed, -1
// when it was still running after timeout_ms (it is then ended).
int wait_exit(pid_t pid, int timeout_ms = 10000);

bool still_running(pid_t pid);

// Sends the signal sig to the program pid: 0, or -1 as kill() fails. Windows has no signals:
// there it is always -1, and the tests stop the program by its stop datagram instead.
int signal_process(pid_t pid, int sig);

// The absolute path of path, without links, into resolved (4096 bytes); null on failure.
char *full_path(const char *path, char *resolved);

// Whether a socket of this network namespace is bound to 127.0.0.1:1977. Read from
// /proc/net/udp so that looking never takes the port away from a server that is starting.
// Windows has its UDP table instead.
inline bool port_bound() {
    if (dztest::on_windows()) return dztest::port_info().bound;
    return dztest::read_file("/proc/net/udp").find("0100007F:07B9") != std::string::npos;
}

// A text the programs wrote: their output, a log file, a listing.
using dztest::read_text;

struct Result {
    int status;
    std::string out, err;
};

inline Result run(const dztest::TempDir &io, const std::vector<std::string> &argv,
                  const Env &env = {}, const std::string &cwd = "") {
    Proc p = start(io, argv, env, cwd);
    Result r;
    r.status = wait_exit(p.pid);
    r.out = read_text(p.out_path);
    r.err = read_text(p.err_path);
    return r;
}

// Waits until the server process writes what it receives into logs (see dztest::wait_serving);
// false when it exited or took too long.
inline bool wait_serving(pid_t pid, const std::string &logs, int timeout_ms = 10000) {
    return dztest::wait_serving(logs, timeout_ms, [pid] { return still_running(pid); });
}

// One record datagram as the client composes it: header, text with its zero byte.
inline void send_record(const char *name, int level, const std::string &text) {
    log_record h{};
    h.text_len = static_cast<int32_t>(text.size() + 1);
    h.level = level;
    h.time = static_cast<int32_t>(time(nullptr));
    std::memcpy(h.name, name, std::min(std::strlen(name), sizeof h.name - 1));
    std::vector<unsigned char> d(sizeof h + text.size() + 1, 0);
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, text.data(), text.size());
    dztest::send_datagram(d.data(), d.size());
}

inline bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

inline bool one_line(const std::string &s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

// The texts of the entries of a log file, in order, after checking that entry i (from 1)
// is numbered i and tagged with tag. Stops, failing the test, at the first malformed entry.
inline std::vector<std::string> entry_texts(const std::string &log, const char *tag) {
    std::vector<std::string> texts;
    const dztest::stored_reading r = dztest::read_log_entries(log);
    for (const dztest::stored_entry &e : r.entries) {
        if (static_cast<size_t>(e.number) != texts.size() + 1 || e.tag != tag || !e.where.empty() ||
            !e.hex.empty() || e.text.find('\n') != std::string::npos) {
            ADD_FAILURE() << "entry " << texts.size() + 1
                          << " malformed near: " << log.substr(e.offset, 80);
            return texts;
        }
        texts.push_back(e.text);
    }
    if (!r.whole())
        ADD_FAILURE() << "entry " << texts.size() + 1
                      << " malformed near: " << log.substr(r.first_bad, 80);
    return texts;
}

// A directory that exists and holds nothing.
inline bool dir_empty(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && dztest::list_dir(path).empty();
}

// The lines of dazozeva-ctl status, and its status, for a configuration.
struct StatusOut {
    int status;
    std::string server, queue, config;  // the line starting "server:", "receive queue:", ...
};

inline StatusOut ctl_status(const dztest::TempDir &io, const Env &env) {
    Result r = run(io, {CTL, "status"}, env);
    StatusOut s{r.status, "", "", ""};
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("server: ", 0) == 0) s.server = line;
        if (line.rfind("receive queue: ", 0) == 0) s.queue = line;
        if (line.rfind("configuration: ", 0) == 0) s.config = line;
    }
    EXPECT_EQ(r.err, "");
    return s;
}

}  // namespace dztools

#endif
