// SPDX-License-Identifier: MIT
// The whole servers' tests as Windows has them: the system does not tell how much waits on the
// port, and the tests that need fork(), SIGKILL or a log file moved or removed while it is
// open skip.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_run.h"
#include "logsrv/logsrv_server_fixture.h"
#include "logsrv/logsrv_test_util.h"
#include "support/log_entries.h"
#include "support/test_support.h"

namespace dzserver {

void settle() {
    // The system does not tell how much waits on the port: give the receiver longer instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace dzserver

namespace {

using LogEntry = dztest::LogDirTest;

TEST_F(LogEntry, ForkedWorkerKeepsNoneOfTheServersDescriptors) {
    DZTEST_SKIP_ON_WINDOWS("needs fork()");
}

TEST_F(LogEntry, ReopensAFileMovedRemovedOrCutUnderIt) {
    DZTEST_SKIP_ON_WINDOWS("an open log file can be neither moved nor removed");
}

TEST_F(LogEntry, NoticesAFileMovedOrRemovedUnderItAtOnce) {
    DZTEST_SKIP_ON_WINDOWS("an open log file can be neither moved nor removed");
}

TEST_F(LogEntry, KilledServerLeavesOnlyWholeEntries) {
    DZTEST_SKIP_ON_WINDOWS("needs fork() and SIGKILL");
}

}  // namespace
