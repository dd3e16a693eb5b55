// SPDX-License-Identifier: MIT
// The one platform difference of the client: how the modification time of log.cfg is read
// at its finest. POSIX stat() gives nanoseconds (under Darwin's name on macOS); Windows' stat()
// gives whole seconds, so there the last write time is asked for in 100 ns steps. For
// log_level.cpp only.
#ifndef DAZOZEVA_LOG_OS_H
#define DAZOZEVA_LOG_OS_H

#include <sys/stat.h>

#include <ctime>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN 1
#include <windows.h>
#endif

// The modification time of the file at path, which st describes.
inline struct timespec log_os_mtime(const char *path, const struct stat &st) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) == 0) return {st.st_mtime, 0};
    // 100 ns steps since 1601; only equality is compared, so the epoch does not matter.
    const unsigned long long t =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    return {static_cast<time_t>(t / 10000000ULL), static_cast<long>(t % 10000000ULL) * 100L};
#elif defined(__APPLE__)
    (void)path;
    return st.st_mtimespec;
#else
    (void)path;
    return st.st_mtim;
#endif
}

#endif
