// SPDX-License-Identifier: MIT
// The store's tests as Windows has them: no file replaced while a reader holds it, a file's
// number in place of an inode, a directory and the null device as the special files, and the
// lock of LockFileEx held across a process of in_child.
#include <windows.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dirorav/dirorav.h"
#include "dirorav/dirorav_test.h"
#include "support/test_support.h"

namespace dirorav_test {

// Whether someone else holds the lock on lock_file now, asked without waiting: the lock of
// LockFileEx belongs to one opening of the file, so this opening of its own is kept out even by
// a holder in the same process.
bool lock_held(const std::string &lock_file) {
    const int fd = _open(lock_file.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at = {};
    bool busy = false;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        OVERLAPPED back = {};
        (void)UnlockFileEx(h, 0, 1, 0, &back);
    } else {
        busy = GetLastError() == ERROR_LOCK_VIOLATION;
    }
    (void)_close(fd);
    return busy;
}

// The file's number on its volume (stat() gives no inode number on Windows), or 0 when the file
// cannot be opened: a file replaced by another has another number.
std::uint64_t file_id(const std::string &path) {
    const HANDLE h =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok ? (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

// The directory of the test's first process. A child of in_child that is a new process (on
// Windows) runs the test's steps again with a TempDir of its own; it finds the first one in
// the environment, which the first process sets here and its children inherit. Where the child
// is forked it is dir itself. Holds the variable while it lives.
class first_dir {
  public:
    explicit first_dir(const dztest::TempDir &dir)
        : path_(inherited() != nullptr ? inherited() : dir.path()), pass_(VAR, path_.c_str()) {}
    const std::string &path() const { return path_; }

  private:
    static constexpr const char *VAR = "DAZOZEVA_TEST_FIRST_DIR";
    static const char *inherited() {
        const char *v = getenv(VAR);
        return v != nullptr && *v != '\0' ? v : nullptr;
    }
    std::string path_;
    dztest::EnvGuard pass_;
};

void make_refused(const dztest::TempDir &dir, const std::string &sub,
                  std::vector<std::string> &refused) {
    (void)dir;
    refused = {sub, "NUL"};
}

void expect_refused_left(const dztest::TempDir &dir) {
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"sub"});
}

}  // namespace dirorav_test

namespace {

using namespace dirorav_test;

TEST_F(DiroravSave, ReplacesTheFileWholeAndKeepsItsMode) {
    // Windows replaces no file that a reader holds open, and has no permission bits to keep:
    // the save is tried again for a moment and then fails, leaving the old text whole and no
    // temporary file. With the reader gone, a new file takes the name.
    dztest::write_file(path, "log = old\n");
    const std::uint64_t before = dirorav_test::file_id(path);
    ASSERT_NE(before, 0u);
    tree_ptr t(ARBO_CreateRoot("log"));
    ASSERT_EQ(ARBO_SetNodeCon(t.get(), "log", "new", 3), 0);
    FILE *reader = fopen(path.c_str(), "rb");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), -1);
    fclose(reader);
    EXPECT_EQ(dztest::read_file(path), "log = old\n");
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});

    ASSERT_EQ(ARBO_SaveSchFile(t.get(), "log", path.c_str()), 0);
    EXPECT_EQ(dztest::read_file(path), "log = new\n");
    EXPECT_NE(dirorav_test::file_id(path), before);
    EXPECT_EQ(dztest::list_dir(dir.path()), std::vector<std::string>{"log.cfg"});
}

// The store lock: a second taker waits while the first holds it, whether in another process or
// another thread's open of it, and the lock ends with its holder's process even when that is
// killed. Through a link it lies beside the target.
TEST_F(DiroravSave, LockExcludesOthersAndEndsWithItsHolder) {
    // Without fork the other process is a child of in_child, which runs the steps before its
    // body again in a directory of its own; the bodies work on the first process's files.
    dztest::write_file(path, "log = 1\n");
    const std::string lock_file = path + ARBO_LOCK_SUFFIX;
    const dirorav_test::first_dir first(dir);
    const std::string first_cfg = first.path() + "/log.cfg";
    const std::string first_lock = first_cfg + ARBO_LOCK_SUFFIX;

    const int mine = arbo_lock(path.c_str());
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(dirorav_test::lock_held(lock_file));  // another opening in this process too
    arbo_unlock(mine);
    EXPECT_FALSE(dirorav_test::lock_held(lock_file));

    const int held_here = arbo_lock(path.c_str());
    ASSERT_GE(held_here, 0);
    dztest::in_child([&] { EXPECT_TRUE(dirorav_test::lock_held(first_lock)); });
    arbo_unlock(held_here);

    // A holder that ends without giving the lock back loses it with its process; Windows
    // releases it some moments after the end.
    dztest::in_child([&] { ASSERT_GE(arbo_lock(first_cfg.c_str()), 0); });
    EXPECT_TRUE(dztest::wait_until([&] { return !dirorav_test::lock_held(lock_file); }, 10000));
    const int again = arbo_lock(path.c_str());
    EXPECT_GE(again, 0);
    arbo_unlock(again);
}

}  // namespace
