// SPDX-License-Identifier: MIT
// The corpus replay's child on POSIX systems: forked, its exit status read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "faults/fuzz_corpus.h"

namespace dzcorpus {

void replay_input(const std::string &name, const std::string &bytes) {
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
}

}  // namespace dzcorpus
