// SPDX-License-Identifier: MIT
// The corpus replay on Windows: each input's child is this program started again for the test
// (in_child); and Wine's scratch directories of Unix processes, which a replay must leave alone.
#include <direct.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "faults/fuzz_corpus.h"
#include "fuzz_support.h"
#include "support/test_support.h"

namespace dzcorpus {

void replay_input(const std::string &name, const std::string &bytes) {
    SCOPED_TRACE("the input " + name);
    dztest::in_child([&bytes] {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    });
}

}  // namespace dzcorpus

namespace {

// Under Wine the Unix side keeps its scratch directories in /dev/shm, named for Unix process
// ids, which say nothing about the processes of Windows: a sweep from here took the directory
// of a running Unix replay for one left behind and removed it midway (its level file gone,
// every later input of the replay failed). Shown with this process's own Unix id, which Wine's
// /proc gives: a running process by any count.
TEST(DAZOZEVA_FUZZ_SUITE, LeavesTheScratchDirectoriesOfUnixProcessesAlone) {
    const long unix_pid = std::strtol(dztest::read_file("/proc/self/stat").c_str(), nullptr, 10);
    if (unix_pid <= 0 || !dztest::file_exists("/dev/shm")) GTEST_SKIP() << "not under Wine";
    const std::string theirs = "/dev/shm/dazozeva-fuzz-" + std::to_string(unix_pid);
    ASSERT_EQ(dztest::make_dir(theirs), 0);
    dztest::write_file(theirs + "/log.cfg", "log =\n");
    (void)dzfuzz::scratch_dir();
    const bool kept = dztest::file_exists(theirs + "/log.cfg");
    (void)std::remove((theirs + "/log.cfg").c_str());
    (void)_rmdir(theirs.c_str());
    EXPECT_TRUE(kept) << theirs << " was removed";
}

}  // namespace
