// SPDX-License-Identifier: MIT
// The shared test fixtures on POSIX systems: temporary directories removed with nftw, the
// environment through setenv, a child per case by fork, descriptor exhaustion through the
// open-files limit, the immutable flag, the fixed port's state from /proc/net/udp, and CPU
// pinning through the affinity mask (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace dztest {

namespace {
// Callback for nftw: remove() takes files and empty directories alike, and its nonzero result on
// failure ends the walk, leaving the remaining entries in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}
struct sockaddr_in endpoint(int port = DEFAULT_PORT) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}
}  // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dazozeva-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Restore write rights first, so that a test that made a directory read-only still cleans.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS
    // removes a symbolic link itself and never walks into its target.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

EnvGuard::EnvGuard(const char *name, const char *value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer; had_ tells an unset
    // variable from an empty one.
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvGuard::~EnvGuard() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

FILE *scratch_file() { return tmpfile(); }

UdpCapture::UdpCapture(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = endpoint(port);
    if (fd_ < 0 ||
        bind(static_cast<int>(fd_), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1:" << port << " for the test";
        if (fd_ >= 0) close(static_cast<int>(fd_));
        // With -1, ok() is false, recv() returns at once and the destructor does not close the
        // descriptor again.
        fd_ = -1;
    }
}

UdpCapture::~UdpCapture() {
    if (fd_ >= 0) close(static_cast<int>(fd_));
}

bool UdpCapture::recv(std::vector<unsigned char> &out, int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {static_cast<int>(fd_), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    // More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut; an empty
    // one gives true with an empty out.
    out.resize(70000);
    ssize_t n = ::recv(static_cast<int>(fd_), out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

void send_datagram(const void *data, size_t len, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = endpoint(port);
    (void)sendto(fd, data, len, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    close(fd);
}

void in_child(const std::function<void()> &body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A child ended by SIGALRM has not exited normally, so WIFEXITED is false and the parent's
        // check below fails.
        alarm(30);  // the default action ends a child that hangs
        // Only the failures recorded from here on are the child's: earlier ones are the
        // parent's, inherited with its memory.
        const ::testing::TestResult *r =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        // For example, with 2 parts recorded before the fork and 1 added by body, the loop looks
        // at index 2 alone.
        const int first = r->total_part_count();
        body();
        fflush(nullptr);
        bool failed = false;
        for (int i = first; i < r->total_part_count(); ++i)
            failed = failed || r->GetTestPartResult(i).failed();
        // Leaves without running destructors or exit handlers, so the child does not remove a
        // TempDir the parent still uses. It does not flush stdio either, hence the fflush above.
        // Only this status reaches the parent.
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Defined here to keep the system type out of the header; the unique_ptr needs the complete type
// where the destructor is defined, which is below.
struct FdExhaust::saved {
    struct rlimit limit {};
};

FdExhaust::FdExhaust() : saved_(new saved) {
    getrlimit(RLIMIT_NOFILE, &saved_->limit);
    int highest = 2;
    // The names are sorted as text ("10" before "9"), so the highest must be found by number.
    for (const std::string &fd : list_dir("/proc/self/fd"))
        highest = std::max(highest, atoi(fd.c_str()));
    struct rlimit low = saved_->limit;
    // The limit is one above the highest descriptor allowed. With 0 to 2 open, the listing itself
    // uses 3, so highest is 3 and the limit 7; the loop then opens 3 to 6 and its fifth open
    // fails.
    low.rlim_cur = static_cast<rlim_t>(highest + 4);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 256; ++i) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        fds_.push_back(fd);
    }
}

FdExhaust::~FdExhaust() {
    for (int fd : fds_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_->limit);
}

namespace {
bool set_immutable(const std::string &path, bool on) {
    // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that setting or clearing this one keeps the others.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}
}  // namespace

ImmutableGuard::ImmutableGuard(const std::string &path) : path_(path) {
    on_ = set_immutable(path_, true);
}

ImmutableGuard::~ImmutableGuard() {
    if (on_) set_immutable(path_, false);
}

port_state port_info() {
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    char want[32];
    // The kernel prints the address as a number in host byte order, the port as its plain value:
    // on a little-endian machine this is "0100007F:07B9".
    snprintf(want, sizeof want, "%08X:%04X", lo.s_addr, 1977u);
    port_state info;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, skip;
        f >> sl >> local >> remote >> st >> queues;
        if (local != want) continue;
        info.bound = true;
        // The field is "tx:rx" in hexadecimal: "00000000:00000A00" gives 2560.
        info.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        for (int i = 0; i < 7; i++) f >> skip;  // tr, retrnsmt, uid, timeout, inode, ref, ptr
        f >> info.drops;
    }
    return info;
}

struct PinnedThread::saved {
    cpu_set_t mask;
};

PinnedThread::PinnedThread() : saved_(new saved) {
    // The 0 stands for the calling thread, so construction and destruction must happen on the same
    // thread for the mask to be restored.
    sched_getaffinity(0, sizeof saved_->mask, &saved_->mask);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

PinnedThread::~PinnedThread() { sched_setaffinity(0, sizeof saved_->mask, &saved_->mask); }

bool on_windows() { return false; }

std::string read_text(const std::string &path) { return read_file(path); }

// The process umask can still take rights away from 0755.
int make_dir(const std::string &path) { return mkdir(path.c_str(), 0755); }

}  // namespace dztest
