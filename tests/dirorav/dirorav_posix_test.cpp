// SPDX-License-Identifier: MIT
// The store's tests that rest on what POSIX systems have: an inode and permission bits kept
// by the save, FIFOs and symbolic links, and a lock holder forked and killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dirorav/dirorav.h"
#include "dirorav/dirorav_test.h"
#include "support/test_support.h"

void dirorav_test::make_refused(const dztest::TempDir &dir, const std::string &sub,
                                std::vector<std::string> &refused) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string to_fifo = dir.file("to-fifo"), to_dir = dir.file("to-dir");
    ASSERT_EQ(symlink("fifo", to_fifo.c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), to_dir.c_str()), 0);
    refused = {fifo, to_fifo, sub, to_dir, "/dev/null"};
}

void dirorav_test::expect_refused_left(const dztest::TempDir &dir) {
    const std::string fifo = dir.file("fifo"), to_fifo = dir.file("to-fifo");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(to_fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dztest::list_dir(dir.path()),
              (std::vector<std::string>{"fifo", "sub", "to-dir", "to-fifo"}));
}

namespace {

using namespace dirorav_test;

TEST_F(DiroravSave, ReplacesTheFileWholeAndKeepsItsMode) {
    dztest::write_file(path, "log = old\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader that has the old file open keeps reading the old text: the new one is a new
    // file renamed over the name, not the old one rewritten in place.
    FILE *reader = fopen(path.c_str(), "r");
    ASSERT_TRUE(reader);

    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log", "new", 3), 0);
    ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);

    char old[32] = {};
    EXPECT_EQ(fread(old, 1, sizeof old - 1, reader), 10u);
    fclose(reader);
    EXPECT_STREQ(old, "log = old\n");
    EXPECT_EQ(dztest::read_file(path), "log = new\n");
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

// A save through a symbolic link replaces the link's target, with the temporary file beside
// the target, and the link stays: relative and absolute links, a chain of two, and a link whose
// target does not exist yet. A loop of links is refused.
TEST_F(DiroravSave, WritesThroughLinksAndKeepsThem) {
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    const struct {
        const char *what;
        const char *link;    // the link's text, made at path
        const char *second;  // when set, a second link made at real/second with this text
        const char *target;  // the file that must receive the text, below real
    } cases[] = {
        {"relative", "real/a.cfg", nullptr, "a.cfg"},
        {"absolute", nullptr, nullptr, "b.cfg"},
        {"a chain of two", "real/second", "c.cfg", "c.cfg"},
        {"a target not yet there", "real/new.cfg", nullptr, "new.cfg"},
    };
    tree_ptr t = parse("log = new\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = real + "/" + c.target;
        if (std::strcmp(c.target, "new.cfg") != 0) {
            dztest::write_file(target, "log = old\n");
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        unlink(path.c_str());
        unlink((real + "/second").c_str());
        ASSERT_EQ(symlink(c.link != nullptr ? c.link : target.c_str(), path.c_str()), 0);
        if (c.second != nullptr) ASSERT_EQ(symlink(c.second, (real + "/second").c_str()), 0);

        ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(dztest::read_file(target), "log = new\n");
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        if (std::strcmp(c.target, "new.cfg") != 0) EXPECT_EQ(st.st_mode & 07777, 0600u);
        tree_ptr back(ARBO_OpenSchFile(path.c_str()));
        ASSERT_TRUE(back);
        EXPECT_EQ(con(back.get(), "log"), "new");
        EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"log.cfg", "real"}));
    }
    unlink(path.c_str());
    ASSERT_EQ(symlink("log.cfg", path.c_str()), 0);  // a link to itself
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), -1);
    EXPECT_EQ(arbo_lock(path.c_str()), -1);
}

// The store lock: a second taker waits while the first holds it, whether in another process or
// another thread's open of it, and the lock ends with its holder's process even when that is
// killed. Through a link it lies beside the target.
TEST_F(DiroravSave, LockExcludesOthersAndEndsWithItsHolder) {
    dztest::write_file(path, "log = 1\n");
    const std::string lock_file = path + ARBO_LOCK_SUFFIX;
    // Whether someone else holds the lock now, asked without waiting.
    auto held = [&] {
        const int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return busy;
    };

    const int mine = arbo_lock(path.c_str());
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(held());  // another open file of the same process is kept out too
    arbo_unlock(mine);
    EXPECT_FALSE(held());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        if (arbo_lock(path.c_str()) < 0) _exit(2);
        if (write(ready[1], "x", 1) != 1) _exit(3);
        pause();  // holds the lock until killed
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not take the lock";
    close(ready[0]);
    EXPECT_TRUE(held());
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_FALSE(held());  // gone with its holder, never given back
    const int again = arbo_lock(path.c_str());
    EXPECT_GE(again, 0);
    arbo_unlock(again);

    // Through a link the lock file is the target's.
    const std::string target = dir.file("target.cfg");
    ASSERT_EQ(rename(path.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink("target.cfg", path.c_str()), 0);
    const int linked = arbo_lock(path.c_str());
    EXPECT_GE(linked, 0);
    arbo_unlock(linked);
    EXPECT_TRUE(dztest::file_exists(target + ARBO_LOCK_SUFFIX));
}

}  // namespace
