// SPDX-License-Identifier: MIT
// The shared test fixtures on Windows: temporary directories under the user's temporary folder,
// the environment through _putenv_s (which the Windows environment follows, so a child started
// with CreateProcess sees it), Windows Sockets for the loopback receiver, a child per case by
// starting this program again for one test, the fixed port's state from the system's UDP table,
// and CPU pinning through the thread's affinity mask. Windows cannot limit a process's sockets
// and has no immutable flag: those fixtures do nothing here, and the tests that need them skip.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <direct.h>
#include <gtest/gtest.h>
#include <process.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/test_support.h"

namespace dztest {

namespace {

void net_start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

struct sockaddr_in endpoint(int port = DEFAULT_PORT) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string temp_base() {
    const char *base = getenv("TMPDIR");
    if (base != nullptr && *base != '\0') return base;
    char buf[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof buf, buf);
    if (n == 0 || n > sizeof buf) return ".";
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

// The temporary directories alive in this process (the main thread's), so that a child of
// in_child, which ends without running destructors, can remove those its steps made.
std::vector<std::string> &live_dirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void remove_tree(const std::string &path) {
    // Read-only files and folders would stop the removal: give the rights back first.
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // A file that a process which just ended held open goes a moment later: try for a second.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fs::remove_all(path, ec);
        if (!fs::exists(path, ec)) return;
        Sleep(50);
    }
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> serial{0};
    const std::string base = temp_base();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[96];
        snprintf(name, sizeof name, "/dazozeva-test-%lu-%u-%lu",
                 static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1),
                 static_cast<unsigned long>(GetTickCount()));
        const std::string p = base + name;
        if (_mkdir(p.c_str()) == 0) {
            path_ = p;
            live_dirs().push_back(p);
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary directory under " << base;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::vector<std::string> &live = live_dirs();
    for (size_t i = live.size(); i-- > 0;)
        if (live[i] == path_) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    remove_tree(path_);
}

EnvGuard::EnvGuard(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    (void)_putenv_s(name, value != nullptr ? value : "");  // "" removes the variable
}

EnvGuard::~EnvGuard() { (void)_putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

FILE *scratch_file() {
    static std::atomic<unsigned> serial{0};
    char name[96];
    snprintf(name, sizeof name, "/dazozeva-scratch-%lu-%u",
             static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1));
    // "D": removed when closed; "T": kept in memory where the system can.
    return fopen((temp_base() + name).c_str(), "w+bTD");
}

UdpCapture::UdpCapture(int port) {
    net_start();
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = endpoint(port);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1:" << port << " for the test";
        if (s != INVALID_SOCKET) closesocket(s);
        return;
    }
    fd_ = static_cast<std::intptr_t>(s);
}

UdpCapture::~UdpCapture() {
    if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
}

bool UdpCapture::recv(std::vector<unsigned char> &out, int timeout_ms) {
    if (fd_ < 0) return false;
    WSAPOLLFD p = {static_cast<SOCKET>(fd_), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, timeout_ms) <= 0) return false;
    out.resize(70000);
    const int n = ::recv(static_cast<SOCKET>(fd_), reinterpret_cast<char *>(out.data()),
                         static_cast<int>(out.size()), 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

void send_datagram(const void *data, size_t len, int port) {
    net_start();
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return;
    struct sockaddr_in a = endpoint(port);
    (void)sendto(s, static_cast<const char *>(data), static_cast<int>(len), 0,
                 reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    closesocket(s);
}

namespace {
// The child's part in in_child: the environment names which call of in_child it runs, and its
// exit status says whether it got there and how the body went.
const char CHILD_VAR[] = "DAZOZEVA_TEST_CHILD_CASE";
constexpr DWORD CHILD_PASSED = 70, CHILD_FAILED = 71;

// Which test the calls are counted for, and how many it made so far (the main thread's).
const ::testing::TestInfo *counted_test = nullptr;
int calls_made = 0;
}  // namespace

void in_child(const std::function<void()> &body) {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (counted_test != info) {
        counted_test = info;
        calls_made = 0;
    }
    const int call = calls_made++;

    const char *wanted = getenv(CHILD_VAR);
    if (wanted != nullptr && *wanted != '\0') {
        if (atoi(wanted) != call) return;  // another child's case
        const ::testing::TestResult *r = info->result();
        const int first = r->total_part_count();
        body();
        fflush(nullptr);
        bool failed = false;
        for (int i = first; i < r->total_part_count(); ++i)
            failed = failed || r->GetTestPartResult(i).failed();
        for (const std::string &dir : live_dirs()) remove_tree(dir);
        _exit(static_cast<int>(failed ? CHILD_FAILED : CHILD_PASSED));
    }

    fflush(nullptr);
    char exe[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    ASSERT_TRUE(n > 0 && n < sizeof exe) << "cannot name this test program";
    std::string cmd = std::string("\"") + exe + "\" --gtest_filter=" + info->test_suite_name() +
                      "." + info->name();
    char value[16];
    snprintf(value, sizeof value, "%d", call);
    ASSERT_EQ(_putenv_s(CHILD_VAR, value), 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    // Wine now and then fails to create a process at all, with ERROR_INTERNAL_ERROR (seen about
    // once in 600 starts): the program never ran, so a start made again hides no result of it.
    BOOL started = FALSE;
    for (int tries = 0; !started && tries < 3; ++tries) {
        started =
            CreateProcessA(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    (void)_putenv_s(CHILD_VAR, "");
    ASSERT_TRUE(started) << "cannot start " << cmd << ": error " << GetLastError();
    DWORD status = 0;
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        ADD_FAILURE() << "the child for case " << call << " did not end within 30 s";
    } else {
        GetExitCodeProcess(pi.hProcess, &status);
        if (status == CHILD_FAILED)
            ADD_FAILURE() << "the child for case " << call << " failed";
        else if (status != CHILD_PASSED)
            ADD_FAILURE() << "the child for case " << call << " ended with status " << status
                          << " before its case ended";
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

struct FdExhaust::saved {};

FdExhaust::FdExhaust() = default;
FdExhaust::~FdExhaust() = default;

ImmutableGuard::ImmutableGuard(const std::string &path) : path_(path) {}
ImmutableGuard::~ImmutableGuard() = default;

port_state port_info() {
    port_state info;
    ULONG size = 0;
    if (GetUdpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return info;
    std::vector<unsigned char> buf(size);
    auto *table = reinterpret_cast<MIB_UDPTABLE *>(buf.data());
    if (GetUdpTable(table, &size, FALSE) != NO_ERROR) return info;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_UDPROW &row = table->table[i];
        if (ntohl(row.dwLocalAddr) == INADDR_LOOPBACK &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == 1977)
            info.bound = true;
    }
    return info;
}

struct PinnedThread::saved {
    DWORD_PTR mask = 0;
};

PinnedThread::PinnedThread() : saved_(new saved) {
    const DWORD_PTR one = static_cast<DWORD_PTR>(1) << GetCurrentProcessorNumber();
    saved_->mask = SetThreadAffinityMask(GetCurrentThread(), one);
}

PinnedThread::~PinnedThread() {
    if (saved_->mask != 0) SetThreadAffinityMask(GetCurrentThread(), saved_->mask);
}

bool on_windows() { return true; }

std::string read_text(const std::string &path) {
    std::string text = read_file(path);
    size_t to = 0;
    for (size_t from = 0; from < text.size(); ++from)
        if (!(text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n'))
            text[to++] = text[from];
    text.resize(to);
    return text;
}

int make_dir(const std::string &path) { return _mkdir(path.c_str()); }

}  // namespace dztest
