// SPDX-License-Identifier: MIT
// Implementation of the shared test fixtures.
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace dztest {

namespace {
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}
struct sockaddr_in endpoint() {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(1977);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}
}  // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dazozeva-test-XXXXXX";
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
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

EnvGuard::EnvGuard(const char *name, const char *value) : name_(name) {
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

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

UdpCapture::UdpCapture() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = endpoint();
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1:1977 for the test";
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
}

UdpCapture::~UdpCapture() {
    if (fd_ >= 0) close(fd_);
}

bool UdpCapture::recv(std::vector<unsigned char> &out, int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    out.resize(70000);
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

void send_datagram(const void *data, size_t len) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = endpoint();
    (void)sendto(fd, data, len, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    close(fd);
}

void in_child(const std::function<void()> &body) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(30);  // the default action ends a child that hangs
        // Only the failures recorded from here on are the child's: earlier ones are the
        // parent's, inherited with its memory.
        const ::testing::TestResult *r =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int first = r->total_part_count();
        body();
        fflush(nullptr);
        bool failed = false;
        for (int i = first; i < r->total_part_count(); ++i)
            failed = failed || r->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    fflush(nullptr);
    tmp_ = tmpfile();
    saved_ = dup(fd_);
    if (tmp_ != nullptr) dup2(fileno(tmp_), fd_);
}

std::string FdCapture::text() {
    restore();
    std::string out;
    if (tmp_ == nullptr) return out;
    rewind(tmp_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp_)) > 0) out.append(chunk, n);
    return out;
}

void FdCapture::restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
}

FdExhaust::FdExhaust() {
    getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 2;
    for (const std::string &fd : list_dir("/proc/self/fd"))
        highest = std::max(highest, atoi(fd.c_str()));
    struct rlimit low = old_;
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
    setrlimit(RLIMIT_NOFILE, &old_);
}

namespace {
bool set_immutable(const std::string &path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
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

bool wait_until(const std::function<bool()> &cond, int ms, int step_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

port_state port_info() {
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    char want[32];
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
        info.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        for (int i = 0; i < 7; i++) f >> skip;  // tr, retrnsmt, uid, timeout, inode, ref, ptr
        f >> info.drops;
    }
    return info;
}

PinnedThread::PinnedThread() {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

PinnedThread::~PinnedThread() { sched_setaffinity(0, sizeof old_, &old_); }

}  // namespace dztest
