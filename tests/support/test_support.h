// SPDX-License-Identifier: MIT
// Small fixtures shared by the tests: a temporary directory, an environment variable guard,
// file and directory helpers, a loopback receiver on the fixed port, a child process per case,
// captures of a descriptor, descriptor exhaustion, bounded waits and the state of the fixed port.
// The same interface on POSIX systems (test_support_posix.cpp) and on Windows
// (test_support_win.cpp); where Windows lacks what a fixture needs, the fixture says so here and
// the tests that need it skip there with DZTEST_SKIP_ON_WINDOWS.
#ifndef DAZOZEVA_TEST_SUPPORT_H
#define DAZOZEVA_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Ends a test that cannot run on Windows with a skip line naming the reason; nothing elsewhere.
// The reason is a string literal: "needs fork()", "FIFOs", "/proc", ...
#define DZTEST_SKIP_ON_WINDOWS(reason) \
    if (!dztest::on_windows()) {       \
    } else                             \
        GTEST_SKIP() << "not on Windows: " reason

namespace dztest {

// Whether this is the Windows build (test_support_win.cpp) or a POSIX one.
bool on_windows();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable and restores it afterwards.
class EnvGuard {
  public:
    EnvGuard(const char *name, const char *value);
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

  private:
    std::string name_, old_;
    bool had_;
};

std::string read_file(const std::string &path);  // whole file, bytes as stored; empty when missing
// A text file's characters as written, one "\n" per line end: Windows stores the line ends of
// a text file (the server's log files, a program's output into a file) as CR LF, which are
// read back as LF; elsewhere the bytes as stored.
std::string read_text(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
// Makes the directory path (rights 0755 where there are such). 0, or -1 with errno set.
int make_dir(const std::string &path);
// The names in a directory, sorted, without "." and ".."; empty when it cannot be opened.
std::vector<std::string> list_dir(const std::string &path);

// The port of the log server unless LOG_PORT names another.
constexpr int DEFAULT_PORT = 1977;

// A UDP socket bound to 127.0.0.1:1977 (or port), standing in for the log server. Use it only
// in tests marked NETWORK.
class UdpCapture {
  public:
    // Fails the test (ADD_FAILURE) when the port cannot be bound.
    explicit UdpCapture(int port = DEFAULT_PORT);
    ~UdpCapture();
    UdpCapture(const UdpCapture &) = delete;
    UdpCapture &operator=(const UdpCapture &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The next datagram, waiting at most timeout_ms; false when none came in time.
    bool recv(std::vector<unsigned char> &out, int timeout_ms = 2000);

  private:
    std::intptr_t fd_ = -1;  // a descriptor; on Windows a SOCKET handle
};

// Sends bytes as one datagram to 127.0.0.1:1977 (or port) from a socket of its own.
void send_datagram(const void *data, size_t len, int port = DEFAULT_PORT);

// Runs body in a child process, so that each case starts from the client state of a fresh
// process whatever ran before in this one (the sending socket and the level cache last for the
// whole process). The test fails when the child records a failure or does not end within 30 s.
// On POSIX systems the child is forked. Windows has no fork: the test program starts itself
// again for just this test, and the k-th call of in_child in the test runs body there (the
// earlier calls return at once in that process, the code between them runs again). So a body
// may rely on what the test did before the call in its own process, not on what earlier
// children left in memory; the test's steps must be the same in every run.
void in_child(const std::function<void()> &body);

// A file for scratch data, open for reading and writing, removed when closed; null on failure.
FILE *scratch_file();

// Collects what the process writes on descriptor fd (stdout by default) until text().
class FdCapture {
  public:
    explicit FdCapture(int fd = 1);
    ~FdCapture() { restore(); }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    std::string text();

  private:
    void restore();
    int fd_;
    int saved_ = -1;
    FILE *tmp_ = nullptr;
};

// Lowers the soft limit of open files to just above the highest descriptor in use and fills
// the gap, so that the next socket() fails with EMFILE; undone on destruction. Windows has no
// such limit for sockets: there it does nothing, and the tests that use it skip.
class FdExhaust {
  public:
    FdExhaust();
    ~FdExhaust();
    FdExhaust(const FdExhaust &) = delete;
    FdExhaust &operator=(const FdExhaust &) = delete;

  private:
    struct saved;
    std::unique_ptr<saved> saved_;
    std::vector<int> fds_;
};

// Sets the immutable flag of a file or directory while it lives: even root can then neither
// write, create in, remove nor replace it. on() is false where the file system has no such flag,
// and always on Windows.
class ImmutableGuard {
  public:
    explicit ImmutableGuard(const std::string &path);
    ~ImmutableGuard();
    ImmutableGuard(const ImmutableGuard &) = delete;
    ImmutableGuard &operator=(const ImmutableGuard &) = delete;
    bool on() const { return on_; }

  private:
    std::string path_;
    bool on_ = false;
};

// Polls cond every step_ms milliseconds until it holds or ms milliseconds have passed.
bool wait_until(const std::function<bool()> &cond, int ms, int step_ms = 1);

// The module whose records wait_serving() sends: its file <logs>/dztest-serving.log is the
// only one that the wait adds to a server's log directory.
constexpr const char SERVING_MODULE[] = "dztest-serving";

// Waits until a log server that writes into the directory logs serves 127.0.0.1:port: sends a
// record of SERVING_MODULE now and then until the server has written one into its file. False
// when ms milliseconds passed first, or as soon as alive (when given) says the server ended.
// A port that merely looks bound is no such sign: dazozeva-server binds the port for a moment
// at start, to see whether it is free, before it runs the server; a record sent to that socket
// is lost, and a signal sent then ends a process that does not handle signals yet.
bool wait_serving(const std::string &logs, int ms, const std::function<bool()> &alive = {},
                  int port = DEFAULT_PORT);

// The counts of the log server's report lines on standard error, added up: every line
// "dazozeva log server: N<tail>..." in err counts its N. A line that names the modules whose
// records it counts ("1 record of module 'x' dropped: ...", "9 records of 4 more modules
// dropped: ...") is read as "N records dropped: ...", so tails do not depend on them.
long reported_count(const std::string &err, const char *tail);

// The socket bound to 127.0.0.1:1977 in this network namespace, from /proc/net/udp. On Windows
// only bound is known (from the system's UDP table): the queue and drop counts there read 0.
struct port_state {
    bool bound = false;
    unsigned long rx_queue = 0;  // bytes waiting to be received
    unsigned long drops = 0;     // datagrams the kernel dropped for a full receive buffer
};
port_state port_info();

// Keeps the calling thread on the CPU it runs on while it lives, so that datagrams it sends one
// after the other reach the server in that order (a stop datagram never overtakes a record).
class PinnedThread {
  public:
    PinnedThread();
    ~PinnedThread();
    PinnedThread(const PinnedThread &) = delete;
    PinnedThread &operator=(const PinnedThread &) = delete;

  private:
    struct saved;
    std::unique_ptr<saved> saved_;
};

}  // namespace dztest

#endif
