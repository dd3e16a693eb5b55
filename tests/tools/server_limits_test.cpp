// SPDX-License-Identifier: MIT
// dazozeva-server and the open-files limit: started with a soft limit far below the number of
// modules it is sent, the program raises the limit to what the system allows, so that every
// module holds its log file. Runs the program as a process on the fixed port, so the test
// runs in a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "logexhg/logexhg.h"
#include "support/test_support.h"

namespace {

// Waits for pid to exit; its status, or -1 (and it is killed) after timeout_ms.
int wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The soft limit of open files of process pid, from /proc; 0 when it cannot be read.
unsigned long soft_nofile(pid_t pid) {
    const std::string limits = dztest::read_file("/proc/" + std::to_string(pid) + "/limits");
    const size_t at = limits.find("Max open files");
    if (at == std::string::npos) return 0;
    unsigned long soft = 0;
    if (sscanf(limits.c_str() + at + std::strlen("Max open files"), "%lu", &soft) != 1) return 0;
    return soft;
}

void send_record(const std::string &name, const std::string &text) {
    log_record h{};
    h.text_len = static_cast<int32_t>(text.size() + 1);
    h.level = 4;
    h.time = static_cast<int32_t>(time(nullptr));
    std::memcpy(h.name, name.data(), name.size());
    std::vector<unsigned char> d(sizeof h + text.size() + 1, 0);
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, text.data(), text.size());
    dztest::send_datagram(d.data(), d.size());
}

TEST(ServerProgram, RaisesItsOpenFilesLimitSoThatEveryModuleHoldsItsFile) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    constexpr rlim_t LOW = 32;  // far below the modules sent
    constexpr int MODULES = 200;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < MODULES + 64)
        GTEST_SKIP() << "the hard limit of open files is too low here";
    dztest::TempDir dir;
    const std::string logs = dir.file("logs");

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit low = rl;
        low.rlim_cur = LOW;
        const int out = open("/dev/null", O_WRONLY);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0 || out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execl(DAZOZEVA_SERVER_BIN, DAZOZEVA_SERVER_BIN, "--log-dir", logs.c_str(), "--quiet",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(dztest::wait_until(
        [] {
            return dztest::read_file("/proc/net/udp").find("0100007F:07B9") != std::string::npos;
        },
        10000))
        << "the server did not bind";
    EXPECT_GT(soft_nofile(pid), LOW);

    for (int i = 0; i < MODULES; ++i) {
        send_record("mod" + std::to_string(i), "one");
        if (i % 50 == 49) usleep(20 * 1000);  // well within the smallest receive buffer
    }
    // Every module's file is there once the last one is.
    const std::string last = logs + "/mod" + std::to_string(MODULES - 1) + ".log";
    EXPECT_TRUE(dztest::wait_until([&] { return !dztest::read_file(last).empty(); }, 10000));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 20000), 0);
    int missing = 0;
    for (int i = 0; i < MODULES; ++i)
        if (dztest::read_file(logs + "/mod" + std::to_string(i) + ".log").find("one\n") ==
            std::string::npos)
            ++missing;
    EXPECT_EQ(missing, 0);
}

}  // namespace
