// SPDX-License-Identifier: MIT
// The log server under faults of its surroundings: the log directory removed and made again,
// a log file that cannot be written, a full disk, a rotation whose backup cannot be removed or
// replaced, and the port held by another process. In each the server must keep running, keep
// every record it can, leave only whole entries, and stop normally. The server runs in a child
// process (forked while this process has no other thread), so that a crash shows as its end.
// On Windows it runs on a thread of the test process (fault_util.h), and what rests on POSIX
// file types, mounts or removing a directory whose files are open skips there.
#include "faults/logsrv_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace {

using namespace dzlsf;  // the fixture and its helpers, shared with the platform parts

// One module's log file cannot be, or must not be, opened for writing: its records are
// dropped, nothing outside LOG_DIR is touched, and every other module is written in full,
// before and after. The opening takes only a regular file and never blocks: a FIFO without a
// reader held the writer for ever once, and a link planted at the name was followed.
TEST_F(LogsrvFaults, UnusableLogFileLosesOnlyItsOwnModule) {
    dztest::TempDir outside;
    const std::string target = outside.file("target");
    struct Case {
        const char *what;
        std::function<bool(const std::string &path)> make;  // false: not possible here
        std::function<bool(const std::string &path)> kept;  // what is there is as it was
    };
    std::unique_ptr<dztest::ImmutableGuard> guard;
    const auto same_file = [](const std::string &p) {
        return dztest::read_file(p) == "kept as it is\n";
    };
    const auto is_dir_there = [](const std::string &p) { return is_dir(p); };
    const Case cases[] = {
        {"a directory in its place", [](const std::string &p) { return dztest::make_dir(p) == 0; },
         is_dir_there},
        {"an immutable file",
         [&guard](const std::string &p) {
             dztest::write_file(p, "kept as it is\n");
             guard.reset(new dztest::ImmutableGuard(p));
             return guard->on();
         },
         same_file},
        {"a read-only file (not for root, whom modes do not stop)",
         [](const std::string &p) {
             dztest::write_file(p, "kept as it is\n");
             return make_read_only(p);
         },
         same_file},
        {"a FIFO without a reader", [](const std::string &p) { return make_fifo(p); },
         [](const std::string &p) { return is_fifo(p); }},
        {"a link to a file outside the directory",
         [&target](const std::string &p) {
             dztest::write_file(target, "kept as it is\n");
             return make_link(target, p);
         },
         [&target, same_file](const std::string &) { return same_file(target); }},
        {"a link to nothing yet, outside the directory",
         [&target](const std::string &p) {
             (void)std::remove(target.c_str());
             return make_link(target, p);
         },
         [&target](const std::string &) { return !dztest::file_exists(target); }},
        {"a link to a device", [](const std::string &p) { return make_link("/dev/null", p); },
         [](const std::string &p) { return is_link(p); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir run;
        dztest::EnvGuard env("LOG_DIR", run.path().c_str());
        const std::string bad = run.file("bad.log");
        if (!c.make(bad)) {
            std::printf("[ skipped  ] %s: not possible on this machine\n", c.what);
            continue;
        }
        {
            dzfault::server_process server;
            dzfault::pinned_thread pin;
            for (int i = 0; i < 5; i++) {
                send("bad", "dropped " + std::to_string(i));
                send("good", "kept " + std::to_string(i));
            }
            ASSERT_TRUE(has_entries(run.file("good.log"), 5));
            EXPECT_FALSE(server.ended());
            EXPECT_TRUE(server.stop()) << "status " << server.status();
        }
        EXPECT_EQ(bodies(entries_of(run.file("good.log"))),
                  (strings{"kept 0", "kept 1", "kept 2", "kept 3", "kept 4"}));
        EXPECT_TRUE(c.kept(bad));
        guard.reset();
    }
}

// A rotation whose backup cannot be removed or replaced leaves the log file where it is:
// entries go on at its end, and the next rotation is tried only after another 524288
// characters, even once the obstacle is gone.
TEST_F(LogsrvFaults, RotationThatCannotMoveTheFileGoesOnInIt) {
    struct Case {
        const char *what;
        std::function<bool(const std::string &bak)> block;  // false: not possible here
        std::function<void(const std::string &bak)> unblock;
    };
    std::unique_ptr<dztest::ImmutableGuard> guard;
    const Case cases[] = {
        {"the backup is a directory that is not empty",
         [](const std::string &bak) {
             if (dztest::make_dir(bak) != 0) return false;
             dztest::write_file(bak + "/inside", "x");
             return true;
         },
         [](const std::string &bak) { remove_tree(bak); }},
        {"the backup is an immutable file",
         [&guard](const std::string &bak) {
             dztest::write_file(bak, "old backup\n");
             guard.reset(new dztest::ImmutableGuard(bak));
             return guard->on();
         },
         [&guard](const std::string &) { guard.reset(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir run;
        dztest::EnvGuard env("LOG_DIR", run.path().c_str());
        const std::string path = run.file("rot.log"), bak = path + ".bak";
        const std::string old(ROTATE + 1, 'o');
        dztest::write_file(path, old + "\n\n");  // not an entry, but a whole "body"
        if (!c.block(bak)) {
            std::printf("[ skipped  ] %s: not possible on this machine\n", c.what);
            guard.reset();
            continue;
        }
        const bool bak_is_dir = is_dir(bak);
        const std::string bak_before = bak_is_dir ? "" : dztest::read_file(bak);
        {
            dzfault::server_process server;
            dzfault::pinned_thread pin;
            send("rot", "one");
            settle();
            c.unblock(bak);  // size started again from 0: no rotation is due for a while
            send("rot", "two");
            send("rot", "three");
            settle();
            EXPECT_FALSE(server.ended());
            EXPECT_TRUE(server.stop());
        }
        const std::string text = dztest::read_text(path);
        ASSERT_GT(text.size(), old.size() + 2);
        EXPECT_EQ(text.compare(0, old.size() + 2, old + "\n\n"), 0);
        std::vector<dzfault::entry> got;
        std::string error;
        EXPECT_TRUE(dzfault::split_entries(text.substr(old.size() + 2), &got, &error)) << error;
        EXPECT_EQ(bodies(got), (strings{"one", "two", "three"}));
        EXPECT_EQ(numbers(got), (numbers_t{1, 2, 3}));
        if (bak_is_dir)
            EXPECT_FALSE(dztest::file_exists(bak));  // removed by the test, not replaced
        else
            EXPECT_EQ(dztest::read_file(bak), bak_before);
        guard.reset();
    }
}

}  // namespace
