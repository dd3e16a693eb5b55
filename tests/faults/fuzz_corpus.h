// SPDX-License-Identifier: MIT
// The corpus replay's parts of each system (fuzz_corpus_posix_test.cpp, fuzz_corpus_win_test.cpp):
// the fuzz target's entry points, built into the program, and one input run in a child process.
#ifndef DAZOZEVA_TESTS_FUZZ_CORPUS_H
#define DAZOZEVA_TESTS_FUZZ_CORPUS_H

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace dzcorpus {

// Runs the target on bytes, the input called name, in a child process of its own, and fails
// the test when the child does not end normally: a failed check of the target ends it.
void replay_input(const std::string &name, const std::string &bytes);

}  // namespace dzcorpus

#endif
