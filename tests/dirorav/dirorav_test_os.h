// SPDX-License-Identifier: MIT
// What the store's tests do differently on Windows, in one place: making a directory, asking
// whether someone holds the store lock, telling one file from another, and the directory a test
// started with when in_child runs its body in a process of its own.
#ifndef DAZOZEVA_TESTS_DIRORAV_TEST_OS_H
#define DAZOZEVA_TESTS_DIRORAV_TEST_OS_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#else
#include <sys/types.h>
#endif

#include "support/test_support.h"

namespace dirorav_test {

using dztest::make_dir;

#ifdef _WIN32
// Whether someone else holds the lock on lock_file now, asked without waiting: the lock of
// LockFileEx belongs to one opening of the file, so this opening of its own is kept out even by
// a holder in the same process.
inline bool lock_held(const std::string &lock_file) {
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
inline std::uint64_t file_id(const std::string &path) {
    const HANDLE h =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok ? (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}
#endif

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

}  // namespace dirorav_test

#endif
