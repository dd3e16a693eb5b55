// SPDX-License-Identifier: MIT
// The concurrent saves' outcome on Windows: a save may fail while a reader holds the file open.
#include <gtest/gtest.h>

void expect_saves_failed(int failed, int saves) {
    // The first save meets no reader: there is no file to open before it.
    EXPECT_LT(failed, saves);
}
