// SPDX-License-Identifier: MIT
// The server's fault tests as Windows has them: the files no log file may be as Windows makes
// them, and the port held by a socket of this process, as there is no fork; the tests that rest
// on removing a directory whose files are open, mounts or a file size limit skip.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "faults/fault_util.h"
#include "faults/logsrv_faults.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzlsf {

bool make_read_only(const std::string &path) {
    if (_chmod(path.c_str(), _S_IREAD) != 0) return false;
    const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND);
    if (fd < 0) return true;
    _close(fd);
    return false;
}

bool make_fifo(const std::string &path) {
    (void)path;
    return false;
}

bool make_link(const std::string &target, const std::string &path) {
    (void)target;
    (void)path;
    return false;
}

bool is_fifo(const std::string &path) {
    (void)path;
    return false;
}

bool is_link(const std::string &path) {
    (void)path;
    return false;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace dzlsf

namespace {

using namespace dzlsf;  // the fixture and its helpers, shared with the other parts

TEST_F(LogsrvFaults, LogDirRemovedWhileRunningThenMadeAgain) {
    DZTEST_SKIP_ON_WINDOWS("a directory whose files are open cannot be removed");
}

TEST_F(LogsrvFaults, FullDiskKeepsTheServerUpAndTheFilesWhole) {
    DZTEST_SKIP_ON_WINDOWS("a small file system mounted for the test (mount namespaces)");
}

TEST_F(LogsrvFaults, FullDiskLossesAreToldOnceSpaceReturns) {
    DZTEST_SKIP_ON_WINDOWS("a small file system mounted for the test (mount namespaces)");
}

TEST_F(LogsrvFaults, FileSizeLimitLosesOnlyWhatDoesNotFitAndTheServerGoesOn) {
    GTEST_SKIP() << "needs setrlimit(RLIMIT_FSIZE) and prlimit() (Linux)";
}

TEST_F(LogsrvFaults, ModulesRecoverOnceInodesAreFreeAndEveryDropIsCounted) {
    DZTEST_SKIP_ON_WINDOWS("a small file system mounted for the test (mount namespaces)");
}

// Another process holds the port: log_entry() reports the bind, returns -1 and starts nothing,
// however often it is tried, and leaves no socket behind; the holder keeps receiving. Once the
// port is free the server starts.
// What this process holds open, and its threads: what a refused start must leave as it was.
size_t open_handles() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? n : 0;
}

TEST_F(LogsrvFaults, PortHeldByAnotherProcess) {
    // Windows has no fork: the holder is a socket of this process, which a refused start must
    // leave alone just as well.
    std::unique_ptr<dztest::UdpCapture> port(new dztest::UdpCapture);
    ASSERT_TRUE(port->ok());
    {
        // GoogleTest starts a thread of its own on Windows at the first trace of a thread (it
        // watches for the thread's end): counted from after it.
        SCOPED_TRACE("the counts");
    }
    const size_t fds = open_handles(), threads = dztest::thread_count();
    for (int attempt = 0; attempt < 20; attempt++) {
        SCOPED_TRACE(attempt);
        (void)dztest::expect_refused_start();
    }
    EXPECT_EQ(dztest::thread_count(), threads) << "a server thread was started";
    EXPECT_EQ(open_handles(), fds) << "a refused start left a socket open";

    (void)log_snd(3, "end");
    std::vector<unsigned char> got;
    ASSERT_TRUE(port->recv(got)) << "the holder lost the port";
    EXPECT_EQ(std::string(got.begin(), got.end()), "end");
    port.reset();

    dzfault::server_process server;
    send("later", "served");
    ASSERT_TRUE(has_entries(log("later"), 1));
    EXPECT_TRUE(server.stop());
}

}  // namespace
