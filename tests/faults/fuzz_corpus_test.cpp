// SPDX-License-Identifier: MIT
// Replays the seed corpus of one fuzz target, the regression inputs of past findings among
// them, in the ordinary test builds (any compiler, with or without sanitizers), so that every
// input that once found a fault is run again by every test run. The target's source is built
// into this program; each input runs in a child process of its own, since a failed check of the
// target ends its process, and the test names the input that failed. Windows has no fork: there
// each input runs in a child through in_child, which starts this program again for the test
// (fuzz_corpus_posix_test.cpp, fuzz_corpus_win_test.cpp).
#include "faults/fuzz_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/test_support.h"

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
        ASSERT_NO_FATAL_FAILURE(dzcorpus::replay_input(name, bytes));
    }
}

}  // namespace
