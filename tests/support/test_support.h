// SPDX-License-Identifier: MIT
// Small fixtures shared by the tests: a temporary directory, an environment variable guard,
// file helpers and a loopback receiver on the fixed port.
#ifndef DAZOZEVA_TEST_SUPPORT_H
#define DAZOZEVA_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace dztest {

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

std::string read_file(const std::string &path);  // whole file; empty when missing
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// A UDP socket bound to 127.0.0.1:1977, standing in for the log server. Use it only in tests
// marked NETWORK.
class UdpCapture {
  public:
    UdpCapture();  // fails the test (ADD_FAILURE) when the port cannot be bound
    ~UdpCapture();
    UdpCapture(const UdpCapture &) = delete;
    UdpCapture &operator=(const UdpCapture &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The next datagram, waiting at most timeout_ms; false when none came in time.
    bool recv(std::vector<unsigned char> &out, int timeout_ms = 2000);

  private:
    int fd_ = -1;
};

// Sends bytes as one datagram to 127.0.0.1:1977 from a socket of its own.
void send_datagram(const void *data, size_t len);

}  // namespace dztest

#endif
