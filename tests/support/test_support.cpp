// SPDX-License-Identifier: MIT
// Implementation of the shared test fixtures.
#include "support/test_support.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

}  // namespace dztest
