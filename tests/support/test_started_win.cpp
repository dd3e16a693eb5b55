// SPDX-License-Identifier: MIT
// Linked into every test program of the Windows build: makes the file that DZTEST_STARTED
// names, when set, before anything else of the program runs, so that wine_run.sh can tell a
// program that ran from one that Wine failed to create.
#include <cstdio>
#include <cstdlib>

namespace {

bool dztest_tell_started() {
    const char *mark = std::getenv("DZTEST_STARTED");
    if (mark == nullptr || *mark == '\0') return false;
    FILE *f = std::fopen(mark, "w");
    if (f == nullptr) return false;
    return std::fclose(f) == 0;
}

[[maybe_unused]] const bool dztest_started = dztest_tell_started();

}  // namespace
