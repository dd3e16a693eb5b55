// SPDX-License-Identifier: MIT
// The writer's tests that rest on what POSIX systems have: /dev/full, which takes no byte, and
// an open-files limit on descriptors. Windows has neither; its logsrv_win_test.cpp skips them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logsrv/logsrv.h"
#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_test_util.h"
#include "logsrv/logsrv_writer_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::mask_now;
using dztest::text_record;
using namespace dzlogsrv;

using dztest::T_MAR4;

// Writes that fail (here into /dev/full, which takes no byte) lose their records, but not in
// silence: the next entry that reaches the file is preceded by one warning entry, written with
// it, that counts them and names the error, and the lost records take no number. Once, a failed
// write was rolled back and nothing said so.
TEST_F(LogsrvWriter, FailedWritesAreToldByOneWarningBeforeTheNextEntry) {
    open("w");
    write(text_record("w", 4, T_MAR4, "one"));
    FILE *full = fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
    setvbuf(full, nullptr, _IONBF, 0);
    FILE *real = node.file;
    node.file = full;
    write(text_record("w", 4, T_MAR4 + 60, "two"), -1);
    write(text_record("w", 4, T_MAR4 + 120, "three"), -1);
    node.file = real;
    fclose(full);
    EXPECT_EQ(w->unwritten, 2u);
    write(text_record("w", 4, T_MAR4, "four"));
    write(text_record("w", 4, T_MAR4, "five"));
    EXPECT_EQ(mask_now(log("w.log")),
              "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\none\n\n"
              "2       [Warning] : (Mon Mar 04 09:16:00 2024) -- (NOW)\n2 records of this module "
              "were lost here: the log server could not write them to this file (No space left "
              "on device)\n\n"
              "3       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nfour\n\n"
              "4       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nfive\n\n");
    EXPECT_EQ(node.count, 4);
    EXPECT_EQ(node.size.load(), static_cast<int32_t>(log("w.log").size()));
}

// The host's reserve of descriptors is checked before the file is made: a module refused for
// it leaves no empty file behind (once, a flood of names left tens of thousands), and one
// descriptor more of room lets the opening through.
TEST_F(LogsrvWriter, ReserveRefusesTheOpeningBeforeTheFileIsMade) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next = dup(STDERR_FILENO);  // the lowest free descriptor, as an opening gets it
    ASSERT_GE(next, 0);
    close(next);
    struct Case {
        const char *name;
        rlim_t room;  // descriptors between the next one and the reserve
        bool opens;
    } cases[] = {{"inreserve", 0, false}, {"justabove", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(next) + LOGSRV_FD_RESERVE + c.room;
        if (saved.rlim_max != RLIM_INFINITY && low.rlim_cur > saved.rlim_max)
            GTEST_SKIP() << "the hard limit of open files is too low here";
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        log_node n{};
        reset(n, c.name);
        const int rc = logsrv_open(&n);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(rc, c.opens ? 0 : -1);
        EXPECT_EQ(dztest::file_exists(dir.file(std::string(c.name) + ".log")), c.opens);
        if (n.file != nullptr) fclose(n.file);
    }
}

}  // namespace
