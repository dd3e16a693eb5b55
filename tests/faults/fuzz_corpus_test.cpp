// SPDX-License-Identifier: MIT
// Replays the seed corpus of one fuzz target, the regression inputs of past findings among
// them, in the ordinary test builds (any compiler, with or without sanitizers), so that every
// input that once found a fault is run again by every test run. The target's source is built
// into this program; each input runs in a child process of its own, since a failed check of the
// target ends its process, and the test names the input that failed. Windows has no fork: there
// each input runs in a child through in_child, which starts this program again for the test.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/test_support.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The inputs of a corpus directory, sorted; hidden files are not inputs.
std::vector<std::string> corpus_files(const std::string &dir) {
    std::vector<std::string> names = dztest::list_dir(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) { return n[0] == '.'; }),
                names.end());
    return names;
}

TEST(DAZOZEVA_FUZZ_SUITE, EveryCorpusInputPassesTheTargetsChecks) {
    const std::string dir = DAZOZEVA_FUZZ_CORPUS;
    const std::vector<std::string> names = corpus_files(dir);
    ASSERT_FALSE(names.empty()) << "no corpus in " << dir;
    // Set up once here: every child starts from the same state, as a fresh fuzzing process.
    LLVMFuzzerInitialize(nullptr, nullptr);
    for (const std::string &name : names) {
        const std::string bytes = dztest::read_file(dir + "/" + name);
#ifdef _WIN32
        SCOPED_TRACE("the input " + name);
        dztest::in_child([&bytes] {
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        });
#else
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << name << " failed the target's checks (status " << status << ")";
#endif
    }
}

#ifdef _WIN32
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
#endif

}  // namespace
