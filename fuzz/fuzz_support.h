// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), a reader that splits one input into choices and texts, a scratch
// directory that lives as long as the process, and whole-file helpers. The targets run
// single-threaded, under libFuzzer or under the corpus replay test.
//
// The corpus replay runs on Windows too: there the few POSIX calls of the targets are given
// below by the C runtime's own, every file is opened in binary mode, and the scratch directory
// lies under the user's temporary folder (see scratch_base).
#ifndef DAZOZEVA_FUZZ_SUPPORT_H
#define DAZOZEVA_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <time.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

// Stops the process when cond is false: a finding. The message names the broken property.
#define DZ_FUZZ_CHECK(cond, ...)                                                                 \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                                   \
            std::fputc('\n', stderr);                                                            \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

#ifdef _WIN32
// Not inherited, and bytes as they are: the targets compare files byte for byte.
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)

inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
inline struct tm *gmtime_r(const time_t *t, struct tm *out) {
    return gmtime_s(out, t) == 0 ? out : nullptr;
}
inline int mkdir(const char *path, int) { return _mkdir(path); }

// An unnamed file for scratch data, open for reading and writing, gone when closed.
inline int memfd_create(const char *, unsigned) {
    char dir[MAX_PATH + 1], path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > sizeof dir || GetTempFileNameA(dir, "dzf", 0, path) == 0) return -1;
    return _open(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY,
                 _S_IREAD | _S_IWRITE);
}
#define MFD_CLOEXEC 0U

// dup2 as POSIX has it: the new descriptor on success (the C runtime's gives 0).
inline int dz_fuzz_dup2(int from, int to) { return _dup2(from, to) == 0 ? to : -1; }
#define dup2 dz_fuzz_dup2
#endif

namespace dzfuzz {

// Whether the process pid has ended (or never was).
inline bool process_gone(long pid) {
#ifdef _WIN32
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
#else
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Up to n bytes of the open descriptor fd from offset at; 0 at its end, -1 on failure.
inline long read_at(int fd, char *buf, size_t n, long long at) {
#ifdef _WIN32
    if (_lseeki64(fd, at, SEEK_SET) != at) return -1;
    return _read(fd, buf, static_cast<unsigned>(n));
#else
    return static_cast<long>(pread(fd, buf, n, static_cast<off_t>(at)));
#endif
}

// Splits one fuzz input into choices, taken from its end, and texts, taken from its front, so
// that a mutation of a choice leaves the texts in place and the other way round. An exhausted
// input gives the lowest choice and empty texts.
class input {
  public:
    input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    // A value from lo to hi, both included.
    template <typename T>
    T in_range(T lo, T hi) {
        static_assert(std::is_integral<T>::value, "integers only");
        using U = typename std::make_unsigned<T>::type;
        const uint64_t span = static_cast<uint64_t>(static_cast<U>(hi) - static_cast<U>(lo));
        uint64_t v = 0;
        for (uint64_t bits = 0; bits < 64 && (span >> bits) > 0 && n_ > 0; bits += 8)
            v = (v << 8) | p_[--n_];
        if (span != UINT64_MAX) v %= span + 1;
        return static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(lo)) + v));
    }
    template <typename T>
    T any() {
        return in_range<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    bool flag() { return (in_range<uint8_t>(0, 255) & 1U) != 0; }

    // Up to max bytes from the front: they end at a backslash that is not doubled (a doubled
    // one stands for one backslash), so that the fuzzer can shorten and lengthen a text alone.
    std::string text(size_t max) {
        std::string out;
        while (n_ > 0 && out.size() < max) {
            const char c = static_cast<char>(*p_++);
            n_--;
            if (c == '\\') {
                if (n_ == 0 || *p_ != '\\') break;
                p_++;
                n_--;
            }
            out += c;
        }
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(p_), n_);
        p_ += n_;
        n_ = 0;
        return out;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

// Removes a scratch directory and whatever is in it (one level: the targets make no
// subdirectories).
inline void scratch_remove_dir(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            (void)unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    (void)rmdir(dir.c_str());
}

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

inline void scratch_remove() {
    if (!scratch_path().empty()) scratch_remove_dir(scratch_path());
}

constexpr const char SCRATCH_STEM[] = "dazozeva-fuzz-";

// Removes the scratch directories of processes that are gone: a run that stopped on a finding
// (abort) never reaches its exit handler.
inline void scratch_sweep(const std::string &base) {
    DIR *d = opendir(base.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, SCRATCH_STEM, sizeof SCRATCH_STEM - 1) != 0) continue;
        char *end = nullptr;
        const long pid = std::strtol(e->d_name + sizeof SCRATCH_STEM - 1, &end, 10);
        if (pid <= 0 || end == nullptr || *end != '\0') continue;
        if (process_gone(pid)) scratch_remove_dir(base + "/" + e->d_name);
    }
    closedir(d);
}

// Where the scratch directories of this system's processes lie. On POSIX systems a memory file
// system where there is one, so that the many small writes and the fsync of a save cost little.
// On Windows the user's temporary folder, and only that: the directories are told apart by
// process id and swept by whether that process still runs, so processes whose ids count apart
// must never share the place. Under Wine "/dev/shm" and a TMPDIR of the Unix environment name
// the Unix directories, where a Windows process would take a running Unix process's directory
// for that of a process gone (and the other way round) and remove it under it.
inline std::string scratch_base() {
#ifdef _WIN32
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    DZ_FUZZ_CHECK(n > 0 && n < sizeof dir, "no temporary folder");
    while (n > 1 && (dir[n - 1] == '\\' || dir[n - 1] == '/')) n--;
    return std::string(dir, n);
#else
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#endif
}

// A directory of this process's own, named for its id, under scratch_base(). Made once;
// removed at exit, or by the next run once this process is gone.
inline const std::string &scratch_dir() {
    std::string &dir = scratch_path();
    if (!dir.empty()) return dir;
    const std::string base = scratch_base();
    scratch_sweep(base);
    const std::string path = base + "/" + SCRATCH_STEM + std::to_string(getpid());
    scratch_remove_dir(path);
    DZ_FUZZ_CHECK(mkdir(path.c_str(), 0700) == 0, "cannot make %s", path.c_str());
    dir = path;
    std::atexit(scratch_remove);
    return dir;
}

// The whole content of the open descriptor fd, read from offset 0.
inline std::string read_fd(int fd) {
    std::string out;
    char buf[8192];
    long long at = 0;
    for (;;) {
        const long n = read_at(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// The characters written to a text file, from the bytes it holds: on Windows the log server's
// files are text files, where each line end is stored as CR LF.
inline std::string text_written(std::string bytes) {
#ifdef _WIN32
    size_t to = 0;
    for (size_t from = 0; from < bytes.size(); ++from)
        if (!(bytes[from] == '\r' && from + 1 < bytes.size() && bytes[from + 1] == '\n'))
            bytes[to++] = bytes[from];
    bytes.resize(to);
#endif
    return bytes;
}

// Replaces the file at path by the n bytes at data. Returns false when that failed.
inline bool write_whole(const std::string &path, const void *data, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(data);
    bool ok = true;
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return close(fd) == 0 && ok;
}

}  // namespace dzfuzz

#endif
