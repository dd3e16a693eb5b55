// SPDX-License-Identifier: MIT
// The concurrent saves' outcome on POSIX systems: a rename over a file that readers hold open
// always succeeds.
#include <gtest/gtest.h>

void expect_saves_failed(int failed, int saves) {
    (void)saves;
    EXPECT_EQ(failed, 0);
}
