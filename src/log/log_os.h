// SPDX-License-Identifier: MIT
// The one platform difference of the client: how log.cfg's modification time is read at its
// finest, and what tells one file at that path from another. POSIX stat() gives nanoseconds
// (under Darwin's name on macOS) and the inode. Windows' stat() gives whole seconds and no
// inode, so there the file is asked for its last write time in 100 ns steps and for its file
// index, without which a new file renamed over the old one under the same time and size would
// go unseen. Also the handlers run around fork(), which Windows does not have. For
// log_level.cpp only.
#ifndef DAZOZEVA_LOG_OS_H
#define DAZOZEVA_LOG_OS_H

#include <sys/stat.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <ctime>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN 1
#include <windows.h>
#endif

// What the reload compares of the file at path besides its device and size.
struct log_os_stamp {
    struct timespec mtime;
    unsigned long long file_id;  // the inode; on Windows the file index
};

// The stamp of the file at path, which st describes. On Windows, where the file cannot be
// asked (gone meanwhile, a directory), the time falls back to st's whole seconds and the
// index to 0.
inline log_os_stamp log_os_look(const char *path, const struct stat &st) {
#if defined(_WIN32)
    log_os_stamp s = {{st.st_mtime, 0}, 0};
    // Attributes only, sharing everything: a saver may still move its new file over this one.
    const HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return s;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        // 100 ns steps since 1601; only equality is compared, so the epoch does not matter.
        const unsigned long long t =
            (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime;
        s.mtime = {static_cast<time_t>(t / 10000000ULL), static_cast<long>(t % 10000000ULL) * 100L};
        s.file_id = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                    info.nFileIndexLow;
    }
    CloseHandle(h);
    return s;
#elif defined(__APPLE__)
    (void)path;
    return {st.st_mtimespec, static_cast<unsigned long long>(st.st_ino)};
#else
    (void)path;
    return {st.st_mtim, static_cast<unsigned long long>(st.st_ino)};
#endif
}

// Has prepare run in the forking thread before every fork() of the process, then parent in the
// parent and child in the child. Windows has no fork(): nothing to do there.
inline void log_os_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
#if defined(_WIN32)
    (void)prepare;
    (void)parent;
    (void)child;
#else
    (void)pthread_atfork(prepare, parent, child);
#endif
}

#endif
