// SPDX-License-Identifier: MIT
// The client fixtures' file system steps as Windows spells them (see client_fixture.h).
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1
#endif
#include <windows.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "log/client_fixture.h"

namespace dzclient {

int set_mtime(const std::string &path, time_t sec, long nsec) {
    // Attribute access is all SetFileTime needs, and sharing everything lets the open succeed
    // beside other handles that permit it; the backup flag also admits a directory as path.
    const HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // 100 ns steps since 1601-01-01.
    const unsigned long long t =
        (static_cast<unsigned long long>(sec) + 11644473600ULL) * 10000000ULL +
        static_cast<unsigned long long>(nsec) / 100ULL;
    // For sec 1 and nsec 250, t is 116444736010000002; FILETIME takes it as two 32-bit halves.
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    // The null leaves the creation time alone. The result is kept so that the handle is closed on
    // failure too.
    const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
    CloseHandle(h);
    return ok ? 0 : -1;
}

int replace_file(const std::string &from, const std::string &to) {
    // Without the flag the move would fail whenever to already exists.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

const char *null_device() { return "NUL"; }

// The open itself succeeds, so the failure shows only at the write.
int failing_output() { return open(null_device(), O_RDONLY); }

bool mode_zero_hides() { return false; }

std::string as_text_file(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // "a\n" becomes "a\r\n"; a '\r' already in text stays, so "\r\n" gives "\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace dzclient
