// SPDX-License-Identifier: MIT
// Concurrent saves of one file: several threads save different trees to the same path while
// others open it. Every open must yield one whole tree, and no temporary file may remain.
// Windows replaces no file that a reader holds open: there a save that meets readers all
// through its moments of retrying fails (silently, as a save of log.cfg may), leaving the old
// file whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dirorav/dirorav.h"
#include "support/test_support.h"

// The saves that failed of saves, as this system lets them fail
// (dirorav_stress_posix_test.cpp, dirorav_stress_win_test.cpp).
void expect_saves_failed(int failed, int saves);

namespace {

constexpr int SAVERS = 4;
constexpr int SAVES_EACH = 150;
constexpr int NODES = 200;  // a file of several kilobytes, written in more than one piece

TEST(DiroravSaveStress, ReadersSeeOnlyWholeFiles) {
    dztest::TempDir dir;
    const std::string path = dir.file("log.cfg");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failed{0}, opened{0};

    auto saver = [&](int id) {
        arbo_tree *t = ARBO_CreateRoot("log");
        ASSERT_TRUE(t);
        const std::string tag = std::to_string(id);
        for (int i = 0; i < NODES; ++i) {
            const std::string name = "node" + std::to_string(i);
            ASSERT_TRUE(ARBO_AppendNode(t, "log", name.c_str()));
            const std::string p = "log/" + name;
            ASSERT_EQ(ARBO_SetNodeCon(t, p.c_str(), tag.c_str(), static_cast<int>(tag.size())), 0);
        }
        for (int i = 0; i < SAVES_EACH; ++i) {
            if (ARBO_SaveSchFile(t, "log", path.c_str()) != 0) failed.fetch_add(1);
        }
        ARBO_CloseSchFile(t);
    };
    auto reader = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            arbo_tree *t = ARBO_OpenSchFile(path.c_str());
            if (t == nullptr) continue;  // before the first save
            opened.fetch_add(1);
            arbo_node *root = ARBO_GetNodeByName(t, "log");
            // One saver's tree, whole: all nodes, every one with the same tag.
            bool whole = TREE_GetChildCount(root) == NODES;
            const std::string tag = arbo_node_con(TREE_GetChild(root, 0));
            for (int i = 0; whole && i < NODES; ++i)
                whole = tag == arbo_node_con(TREE_GetChild(root, i));
            if (!whole) torn.fetch_add(1);
            ARBO_CloseSchFile(t);
        }
    };

    std::vector<std::thread> readers, savers;
    for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
    for (int i = 0; i < SAVERS; ++i) savers.emplace_back(saver, i);
    for (auto &t : savers) t.join();
    done.store(true);
    for (auto &t : readers) t.join();

    EXPECT_EQ(torn.load(), 0);
    expect_saves_failed(failed.load(), SAVERS * SAVES_EACH);
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

}  // namespace
