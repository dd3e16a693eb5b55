// SPDX-License-Identifier: MIT
// The idle modules' tests that rest on what POSIX systems have: an open-files limit the host
// lowers under a running server, and the descriptors of this process under /proc/self/fd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_idle_fixture.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzidle {

// The descriptors of this process open on files in dir.
int open_in(const std::string &dir) {
    int n = 0;
    for (const std::string &fd : dztest::list_dir("/proc/self/fd")) {
        char target[512];
        const std::string link = "/proc/self/fd/" + fd;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(dir + "/", 0) == 0) n++;
    }
    return n;
}

void limit_open_files(int n) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = static_cast<rlim_t>(n);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
}

}  // namespace dzidle

namespace {

using dztest::mask_now;
using dztest::text_record;
using dztest::wait_until;

using dztest::send;
using dztest::T_MAR4;

using namespace dzidle;

// A rotation when descriptors run short: the host lowers its soft limit of open files under
// a running server (a host's setrlimit, an operator's prlimit) until the rotating module's file
// lies among the host's reserve, so that its new file would come from the reserve too. The
// rotation opens its files as every other opening does, closing the least recently written
// file and trying again, and the module loses no record. Once, the rotation reopened once, was
// refused, and the module's records were dropped for a second.
TEST_F(IdleModules, RotationWhenDescriptorsRunShortLosesNothing) {
    constexpr int RECORDS = 20;
    constexpr rlim_t LOW = 64;      // the reserve is then descriptors 32 to 63
    constexpr int ROT_FD_MIN = 48;  // the rotating module's file lies at or above this one
    dztest::EnvGuard size("LOG_ROTATE_SIZE", "64K");
    const std::string old(65536 - 2, 'o');
    dztest::write_file(dir.file("rot.log"), old + "\n\n");  // at the size: entry 2 rotates
    dztest::in_child([&] {
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        if (rl.rlim_cur < 2 * LOW) GTEST_SKIP() << "the open-files limit is too low here";
        std::vector<int> held;  // the host's own descriptors, up to where rot's file goes
        {
            Server s;
            dztest::PinnedThread pin;
            send_names("a", 8);  // files of other modules, on low descriptors
            ASSERT_TRUE(wait_until([&] { return dztest::file_exists(dir.file("a7.log")); }, 5000));
            for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < ROT_FD_MIN;
                 fd = open("/dev/null", O_RDONLY))
                held.push_back(fd);
            send(text_record("rot", 4, T_MAR4, "1"));
            ASSERT_TRUE(wait_until(
                [&] { return log("rot.log").find("\n1\n\n") != std::string::npos; }, 5000));
            struct rlimit low = rl;
            low.rlim_cur = LOW;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int i = 2; i <= RECORDS; i++)
                send(text_record("rot", 4, T_MAR4, std::to_string(i)));
            (void)wait_until([&] { return log("rot.log").find("\n20\n\n") != std::string::npos; },
                             5000);
            EXPECT_EQ(s.stop(), 0);
        }
        std::string current;
        for (int i = 2; i <= RECORDS; i++) current += entry(i, std::to_string(i));
        EXPECT_EQ(mask_now(log("rot.log.bak")), old + "\n\n" + entry(1, "1"));
        EXPECT_EQ(mask_now(log("rot.log")), current);
    });
}

// LOG_OPEN_FILES, read as the server starts, caps the log files held open: with 3, forty
// modules written one after the other leave at most three open, and each has its entry. Once,
// every module kept its file open for the whole run.
TEST_F(IdleModules, OpenFilesStayWithinTheCapFromTheEnvironment) {
    constexpr int MODULES = 40;
    dztest::EnvGuard cap("LOG_OPEN_FILES", "3");
    int most = 0;
    {
        Server s;
        dztest::PinnedThread pin;
        for (int i = 0; i < MODULES; i++) {
            const std::string name = "c" + std::to_string(i);
            send(text_record(name, 4, T_MAR4, name));
            EXPECT_TRUE(
                wait_until([&] { return dztest::file_exists(dir.file(name + ".log")); }, 5000));
            const int open = open_in(dir.path());
            if (open > most) most = open;
        }
        EXPECT_EQ(s.stop(), 0);
    }
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 1);
    for (int i = 0; i < MODULES; i++) {
        const std::string name = "c" + std::to_string(i);
        EXPECT_EQ(mask_now(log(name + ".log")), entry(1, name)) << name;
    }
}

}  // namespace
