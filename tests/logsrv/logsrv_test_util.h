// SPDX-License-Identifier: MIT
// Helpers shared by the log server tests: record datagrams built byte by byte, the time text
// of a moment as the C library formats it, the masking of the time of writing in entries, and
// what Windows does otherwise: log files in text mode, directories, the environment (the system's
// parts in logsrv_test_util_posix.cpp and logsrv_test_util_win.cpp).
#ifndef DAZOZEVA_LOGSRV_TEST_UTIL_H
#define DAZOZEVA_LOGSRV_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "support/test_support.h"

namespace dztest {

// The record time of the tests' entries: Mon Mar 04 09:15:00 2024 UTC.
constexpr int32_t T_MAR4 = 1709543700;

// Sends the datagram d to the server's port.
inline void send(const std::string &d) { send_datagram(d.data(), d.size()); }

// Whether the first opening of a run cuts a torn last entry off: not on Windows, where a log
// file is a text file that is not read back byte for byte, so the file stays as it is there.
// (logsrv_test_util_posix.cpp, logsrv_test_util_win.cpp)
extern const bool torn_tail_repaired;

// Sets an environment variable for the rest of the process (an EnvGuard restores it).
void set_env(const char *name, const char *value);

// The threads this process runs now.
size_t thread_count();

// Runs log_entry() while another socket holds the port and checks how it refuses: -1, the
// failed bind on standard error, the table's line on standard output. Returns the table's
// address as that line prints it; empty when the line is not there.
inline std::string expect_refused_start() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = log_entry();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(std::regex_match(err, std::regex("bind: [^\n]+\n"))) << err;
    std::smatch m;
    if (!std::regex_match(out, m,
                          std::regex("log_tree is ([0-9a-f]+) and open_logsrv\\(\\) return -1"))) {
        ADD_FAILURE() << "stdout: " << out;
        return "";
    }
    return m[1].str();
}

// A datagram: the 48-byte header with the given fields, name copied into its 32 bytes (all 32
// may be used, leaving no zero), then body as it is.
inline std::string record(const std::string &name, int32_t level, int32_t time,
                          const std::string &body, int32_t text_len, int32_t hex_len) {
    std::string d(48, '\0');
    std::memcpy(&d[0], &text_len, 4);
    std::memcpy(&d[4], &hex_len, 4);
    std::memcpy(&d[8], &level, 4);
    std::memcpy(&d[12], &time, 4);
    std::memcpy(&d[16], name.data(), name.size() < 32 ? name.size() : 32);
    return d + body;
}

// A well-formed record: text and its zero byte, then the raw bytes.
inline std::string text_record(const std::string &name, int32_t level, int32_t time,
                               const std::string &text, const std::string &hex = "") {
    return record(name, level, time, text + std::string(1, '\0') + hex,
                  static_cast<int32_t>(text.size() + 1), static_cast<int32_t>(hex.size()));
}

// The time text of t in local time, from strftime in the "C" locale: "Mon Mar 04 09:15:00 2024".
std::string c_timestr(time_t t);

// The time of writing, which no test can know, replaced by "NOW" in every header line.
inline std::string mask_now(std::string s) {
    static const char mark[] = ") -- (";
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
        const size_t from = at + sizeof mark - 1;
        if (from + 24 <= s.size() && s.compare(from + 24, 2, ")\n") == 0)
            s.replace(from, 24, "NOW");
    }
    return s;
}

// The records that the log server's report lines on standard error say were dropped, added
// up: every line "dazozeva log server: N records dropped: ..." in err counts its N.
inline long reported_drops(const std::string &err) {
    return reported_count(err, " records dropped: ");
}

// Holds the log server's writer at its first visit of one module, before it opens the file,
// until release(): the writer's visit hook waits there for a release file to appear. A file
// rather than a flag, so that a server in a child forked after the hold was made is held too.
// The hook waits 60 s at most, so that a test that fails to release cannot hang the server.
// reached() tells a server of this process has come to the hold.
class HeldModule {
  public:
    HeldModule(const std::string &name, const std::string &release_file) {
        for (slot &s : slots()) {
            if (s.used) continue;
            s.used = true;
            s.passed = false;
            s.reached.store(false);
            snprintf(s.name, sizeof s.name, "%s", name.c_str());
            snprintf(s.release, sizeof s.release, "%s", release_file.c_str());
            mine_ = &s;
            break;
        }
        (void)std::remove(release_file.c_str());
        known_hooks.visit.store(hook);
    }
    ~HeldModule() {
        release();
        if (mine_ != nullptr) mine_->used = false;
    }
    HeldModule(const HeldModule &) = delete;
    HeldModule &operator=(const HeldModule &) = delete;

    bool reached() const { return mine_ != nullptr && mine_->reached.load(); }

    void release() {
        if (mine_ == nullptr) return;
        if (FILE *f = std::fopen(mine_->release, "w")) std::fclose(f);
    }

  private:
    struct slot {
        bool used;
        bool passed;                // the writer went past the hold once: later visits are not held
        std::atomic<bool> reached;  // the writer came to the hold (set by it, read by the test)
        char name[32];
        char release[256];
    };
    static slot (&slots())[8] {
        static slot all[8] = {};
        return all;
    }
    static void hook(const char *name) {
        for (slot &s : slots()) {
            if (!s.used || s.passed || std::strcmp(s.name, name) != 0) continue;
            s.reached.store(true);
            struct stat st;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (stat(s.release, &st) != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s.passed = true;
        }
    }
    slot *mine_ = nullptr;
};

// The fixture of tests that run log_entry(): a directory for LOG_DIR and CONF_DIR, TZ fixed to
// UTC, and log(name), the text of a file in that directory.
class LogDirTest : public ::testing::Test {
  protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }
    std::string log(const std::string &name) { return read_text(dir.file(name)); }

    TempDir dir;
    EnvGuard tz{"TZ", "UTC"};
    EnvGuard log_dir{"LOG_DIR", dir.path().c_str()};
    EnvGuard conf_dir{"CONF_DIR", dir.path().c_str()};
};

// log_entry() on a thread of its own. The constructor returns once the socket is bound (or
// log_entry() returned); the destructor stops a server still running and joins it.
class EntryServer {
  public:
    EntryServer()
        : thread_([this] {
              rc_.store(log_entry());
              done_.store(true);
          }) {
        EXPECT_TRUE(wait_until([this] { return done_.load() || port_info().bound; }, 5000))
            << "the server did not bind";
    }
    ~EntryServer() {
        if (!done_.load()) stop();
        if (thread_.joinable()) thread_.join();
    }
    EntryServer(const EntryServer &) = delete;
    EntryServer &operator=(const EntryServer &) = delete;

    bool done() const { return done_.load(); }

    // Sends the stop datagram and returns log_entry()'s result once it returned.
    int stop() {
        send_datagram("exitexit\0", 9);
        return join();
    }
    int join() {
        if (!wait_until([this] { return done_.load(); }, 20000)) {
            ADD_FAILURE() << "log_entry() did not return";
            std::abort();  // a server that never stops would hang the test
        }
        thread_.join();
        return rc_.load();
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<int> rc_{-2};
    std::thread thread_;
};

}  // namespace dztest

#endif
