// SPDX-License-Identifier: MIT
// The helpers and the fixture that the store's tests (dirorav_test.cpp) share with their
// platform parts (dirorav_posix_test.cpp, dirorav_win_test.cpp): trees that close themselves,
// parsing from an exact copy, a node's content, a directory of its own, and the special files
// each system has to refuse.
#ifndef DAZOZEVA_TESTS_DIRORAV_TEST_H
#define DAZOZEVA_TESTS_DIRORAV_TEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirorav/dirorav.h"
#include "support/test_support.h"

namespace dirorav_test {

using dztest::make_dir;

struct tree_closer {
    void operator()(arbo_tree *t) const { ARBO_CloseSchFile(t); }
};
using tree_ptr = std::unique_ptr<arbo_tree, tree_closer>;

// Parses from a heap copy of exactly the text's bytes, so that AddressSanitizer catches any
// read past the end.
inline tree_ptr parse(const std::string &text, arbo_status *why = nullptr) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.data(), text.size());
    return tree_ptr(arbo_parse(text.empty() ? nullptr : copy.get(), text.size(), why));
}

inline std::string serialize(const arbo_tree *t) {
    size_t len = 0;
    char *p = arbo_serialize(t, &len);
    if (p == nullptr) return "<null>";
    std::string s(p, len);
    free(p);
    return s;
}

inline std::string con(arbo_tree *t, const char *path) {
    char buf[256] = "unchanged";
    const int rc = ARBO_GetNodeCon(t, path, buf, sizeof buf);
    return rc == 1 ? std::string(buf) : "<rc " + std::to_string(rc) + ">";
}

class DiroravSave : public ::testing::Test {
  protected:
    dztest::TempDir dir;
    std::string path = dir.file("log.cfg");
};

// The special files of this system in the directory of dir, besides the directory sub, which
// the store must neither read nor replace, added to refused: FIFOs, links to a FIFO and to a
// directory, the null device (on Windows, which has no FIFOs and whose store follows no links:
// sub and the null device).
void make_refused(const dztest::TempDir &dir, const std::string &sub,
                  std::vector<std::string> &refused);
// Expects the files of make_refused() left as they were, and nothing else in dir.
void expect_refused_left(const dztest::TempDir &dir);

}  // namespace dirorav_test

#endif
