// SPDX-License-Identifier: MIT
// The writer's tests as Windows has them: a reader that holds the backup open delays a rotation;
// the tests of /dev/full and of the open-files limit, which Windows lacks, skip.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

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

// A reader that holds the backup open without sharing its deletion (a viewer of yesterday's log)
// makes Windows refuse to replace it while it holds it. A rotation meanwhile is tried again for
// a moment, as a save of log.cfg is, so a reader that lets go soon does not leave the file
// growing past its size until the next threshold.
TEST_F(LogsrvWriter, RotationWaitsBrieflyForAReaderToLetGoOfTheBackup) {
    const std::string old(static_cast<size_t>(LOGSRV_ROTATE_SIZE) + 1, 'o');
    dztest::write_file(dir.file("h.log"), old);
    dztest::write_file(dir.file("h.log.bak"), "held backup\n");
    const HANDLE held =
        CreateFileA(dir.file("h.log.bak").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    open("h");
    std::thread reader([held] {
        Sleep(10);
        CloseHandle(held);
    });
    write(text_record("h", 4, T_MAR4, "first"));
    reader.join();
    EXPECT_EQ(log("h.log.bak"), old);
    EXPECT_EQ(mask_now(log("h.log")),
              "1       [Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\nfirst\n\n");
}

TEST_F(LogsrvWriter, FailedWritesAreToldByOneWarningBeforeTheNextEntry) {
    DZTEST_SKIP_ON_WINDOWS("no /dev/full");
}

TEST_F(LogsrvWriter, ReserveRefusesTheOpeningBeforeTheFileIsMade) {
    DZTEST_SKIP_ON_WINDOWS("no open-files limit on descriptors");
}

}  // namespace
