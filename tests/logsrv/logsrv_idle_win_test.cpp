// SPDX-License-Identifier: MIT
// The idle modules' tests as Windows has them: no open-files limit on descriptors, so a host's
// few descriptors are the C library's stream limit, and no count of this process's open files;
// the tests that need either skip.
#include <gtest/gtest.h>

#include <string>

#include "dazozeva.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_idle_fixture.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzidle {

int open_in(const std::string &dir) {
    (void)dir;
    return 0;
}

void limit_open_files(int n) { (void)n; }

}  // namespace dzidle

namespace {

using namespace dzidle;

TEST_F(IdleModules, RotationWhenDescriptorsRunShortLosesNothing) {
    DZTEST_SKIP_ON_WINDOWS("no open-files limit on descriptors");
}

TEST_F(IdleModules, OpenFilesStayWithinTheCapFromTheEnvironment) {
    DZTEST_SKIP_ON_WINDOWS("/proc");
}

}  // namespace
