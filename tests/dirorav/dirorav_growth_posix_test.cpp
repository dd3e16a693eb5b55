// SPDX-License-Identifier: MIT
// The cost of reading a long file, counted rather than timed: every realloc() of the process
// that grows a block is counted here (this program's own realloc() passes each call on to the
// C library's), so a
// test can tell a buffer that doubles from one that grows by a line at a time, which an
// allocator that moves the block on every growth makes quadratic in the file's length. Built
// where the C library is the GNU one only, whose dynamic linker passes the calls on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "dirorav/dirorav.h"

namespace {
std::atomic<long> growth_reallocs{0};
}  // namespace

// Found through the dynamic linker, so that a sanitizer's allocator, where there is one, still
// serves the call.
extern "C" void *realloc(void *p, size_t n) {
    using realloc_fn = void *(*)(void *, size_t);
    static realloc_fn next = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    if (p != nullptr) growth_reallocs.fetch_add(1, std::memory_order_relaxed);
    return next(p, n);
}

namespace {

// 200,000 comment lines, before a node and behind the last one, and a node read again after
// each of 20,000 more comments: the kept text grows in a number of steps that follows the
// logarithm of its length, not the number of its lines.
TEST(DiroravGrowth, CommentLinesGrowTheTextGeometrically) {
    const struct {
        const char *what;
        std::string text;
        size_t saved;  // bytes of the text saved back
    } cases[] = {
        {"comments before a node",
         [] {
             std::string t;
             for (int i = 0; i < 200000; i++) t += "# comment line\n";
             return t + "log = 1\n";
         }(),
         200000 * 15 + 8},
        {"comments behind the last node",
         [] {
             std::string t = "log = 1\n";
             for (int i = 0; i < 200000; i++) t += "# comment line\n";
             return t;
         }(),
         200000 * 15 + 8},
        {"a node read again after each comment",
         [] {
             std::string t;
             for (int i = 0; i < 20000; i++) t += "# comment line\nlog/level = 1\n";
             return t;
         }(),
         20000 * 15 + 14},  // every comment, and the node's line once (with its parent's)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const long before = growth_reallocs.load();
        arbo_status why = ARBO_NOMEM;
        arbo_tree *t = arbo_parse(c.text.data(), c.text.size(), &why);
        const long steps = growth_reallocs.load() - before;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(why, ARBO_OK);
        size_t len = 0;
        char *back = arbo_serialize(t, &len);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(len, c.saved);
        free(back);
        ARBO_CloseSchFile(t);
        std::printf("[ growth   ] %s: %zu bytes read with %ld reallocs\n", c.what, c.text.size(),
                    steps);
        EXPECT_LT(steps, 200);
    }
}

}  // namespace
