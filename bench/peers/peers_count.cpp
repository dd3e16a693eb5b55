// SPDX-License-Identifier: MIT
// The counting side of the peer benchmark, run by the driver between and after loads:
//   peers_count watch DIR QUIET_MS MAX_MS   waits until the files of DIR stop changing (sizes
//                                           and modification times unchanged for QUIET_MS, at
//                                           most MAX_MS in all) and prints when they last
//                                           changed, in wall-clock seconds;
//   peers_count marks DIR                   counts the generator's records in the files of DIR
//                                           (every record text holds the marker once);
//   peers_count entries DIR                 sums the number of the last entry of every
//                                           <name>.log in DIR: the records a dazozeva server
//                                           wrote in its run, rotated ones included.
// Single-threaded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

#include "peers_common.h"

namespace {

// Calls fn(path, st) for every regular file directly in dir; returns false when dir cannot
// be read.
template <typename Fn>
bool peers_each_file(const char *dir, Fn fn) {
    DIR *d = opendir(dir);
    if (d == nullptr) return false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[4096];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        fn(path, e->d_name, st);
    }
    closedir(d);
    return true;
}

uint64_t peers_signature(const char *dir) {
    uint64_t sig = 1469598103934665603ull;
    peers_each_file(dir, [&](const char *, const char *, const struct stat &st) {
        const uint64_t parts[3] = {static_cast<uint64_t>(st.st_size),
                                   static_cast<uint64_t>(st.st_mtim.tv_sec),
                                   static_cast<uint64_t>(st.st_mtim.tv_nsec)};
        for (uint64_t p : parts) sig = (sig ^ p) * 1099511628211ull;
        sig += static_cast<uint64_t>(st.st_ino);
    });
    return sig;
}

int peers_watch(const char *dir, long long quiet_ms, long long max_ms) {
    const int64_t begin = peers_mono_ns();
    uint64_t last = peers_signature(dir);
    double changed_at = peers_wall_s();
    int64_t changed_mono = begin;
    bool settled = false;
    // Bounded: at most max_ms in steps of 20 ms.
    for (long long step = 0; step * 20 <= max_ms; ++step) {
        usleep(20000);
        const int64_t now = peers_mono_ns();
        const uint64_t sig = peers_signature(dir);
        if (sig != last) {
            last = sig;
            changed_at = peers_wall_s();
            changed_mono = now;
        } else if (now - changed_mono >= quiet_ms * 1000000) {
            settled = true;
            break;
        }
        if (now - begin >= max_ms * 1000000) break;
    }
    std::printf("changed_at=%.6f settled=%d\n", changed_at, settled ? 1 : 0);
    return 0;
}

unsigned long long peers_marks_in(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static char buf[1 << 20];
    unsigned long long found = 0;
    size_t keep = 0;  // bytes carried over from the previous chunk (a cut marker)
    for (;;) {
        const ssize_t r = read(fd, buf + keep, sizeof buf - keep);
        if (r <= 0) break;
        const size_t have = keep + static_cast<size_t>(r);
        const char *p = buf;
        const char *end = buf + have;
        while (const void *hit =
                   memmem(p, static_cast<size_t>(end - p), PEERS_MARK, PEERS_MARK_LEN)) {
            ++found;
            p = static_cast<const char *>(hit) + PEERS_MARK_LEN;
        }
        keep = have < PEERS_MARK_LEN - 1 ? have : PEERS_MARK_LEN - 1;
        if (end - p < static_cast<std::ptrdiff_t>(keep)) keep = static_cast<size_t>(end - p);
        std::memmove(buf, end - keep, keep);
    }
    close(fd);
    return found;
}

// The number of the last entry header ("N   [Tag]..." at the start of a line) in the last
// 64 KiB of path; 0 when there is none.
unsigned long long peers_last_entry(const char *path, const struct stat &st) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static char buf[1 << 16];
    const off_t from = st.st_size > static_cast<off_t>(sizeof buf - 1)
                           ? st.st_size - static_cast<off_t>(sizeof buf - 1)
                           : 0;
    const ssize_t r = pread(fd, buf, sizeof buf - 1, from);
    close(fd);
    if (r <= 0) return 0;
    buf[r] = '\0';
    unsigned long long last = 0;
    for (ssize_t i = 0; i < r; ++i) {
        if (i > 0 && buf[i - 1] != '\n') continue;
        if (i == 0 && from != 0) continue;  // may be the middle of a line
        ssize_t j = i;
        unsigned long long v = 0;
        while (j < r && buf[j] >= '0' && buf[j] <= '9')
            v = v * 10 + static_cast<unsigned>(buf[j++] - '0');
        if (j == i) continue;
        while (j < r && buf[j] == ' ') ++j;
        if (j < r && buf[j] == '[') last = v;
    }
    return last;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "watch") == 0) {
        const long long quiet = peers_parse_count(argv[3]);
        const long long most = peers_parse_count(argv[4]);
        if (quiet < 0 || most < 0 || most > 600000) return 2;
        return peers_watch(argv[2], quiet, most);
    }
    if (argc == 3 && std::strcmp(argv[1], "marks") == 0) {
        unsigned long long total = 0;
        if (!peers_each_file(argv[2], [&](const char *path, const char *, const struct stat &) {
                total += peers_marks_in(path);
            })) {
            return 1;
        }
        std::printf("%llu\n", total);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "entries") == 0) {
        unsigned long long total = 0;
        if (!peers_each_file(argv[2],
                             [&](const char *path, const char *name, const struct stat &st) {
                                 const size_t n = std::strlen(name);
                                 if (n > 4 && std::strcmp(name + n - 4, ".log") == 0)
                                     total += peers_last_entry(path, st);
                             })) {
            return 1;
        }
        std::printf("%llu\n", total);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: peers_count watch DIR QUIET_MS MAX_MS | marks DIR | entries DIR\n");
    return 2;
}
