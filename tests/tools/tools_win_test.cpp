// SPDX-License-Identifier: MIT
// The programs' tests as Windows runs them: programs started with CreateProcess and waited for
// through their process handles; the tests that rest on signals, file size limits or /proc
// skip.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "support/test_support.h"
#include "tools/tools_test.h"

namespace dztools {

namespace {

// The handles of the programs started, by process id: held open until the program is waited
// for, so that the id is not given to another process meanwhile.
std::map<pid_t, HANDLE> &started() {
    static std::map<pid_t, HANDLE> handles;
    return handles;
}

// argv as one command line that the C runtime of the program splits back into argv.
std::string command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty()) line += ' ';
        line += '"';
        size_t slashes = 0;
        for (const char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(2 * slashes, '\\');
        line += '"';
    }
    return line;
}

HANDLE open_for_child(const std::string &path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Proc start(const dztest::TempDir &io, const std::vector<std::string> &argv, const Env &env,
           const std::string &cwd, const std::function<void()> &before_exec) {
    EXPECT_FALSE(before_exec) << "nothing runs before the program on Windows";
    static int serial = 0;
    Proc p;
    p.out_path = io.file("out." + std::to_string(++serial));
    p.err_path = io.file("err." + std::to_string(serial));
    std::string block;  // the child's environment: NAME=value entries, each ending in a zero
    char *const own = GetEnvironmentStringsA();
    for (const char *e = own; *e != '\0'; e += std::strlen(e) + 1) {
        const std::string entry = e;
        const std::string name = entry.substr(0, entry.find('=', 1));
        if (name == "CONF_DIR" || name == "LOG_DIR" || name == "__ny_log__") continue;
        bool given = false;
        for (const auto &v : env) given = given || v.first == name;
        if (!given) block += entry + '\0';
    }
    FreeEnvironmentStringsA(own);
    for (const auto &v : env) block += v.first + "=" + v.second + '\0';
    block += '\0';
    HANDLE out = open_for_child(p.out_path), err = open_for_child(p.err_path);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::string line = command_line(argv);
    // Wine now and then fails to create a process at all, with ERROR_INTERNAL_ERROR (seen about
    // once in 600 starts): the program never ran, so a start made again hides no result of it.
    BOOL ok = FALSE;
    for (int tries = 0; !ok && tries < 3; ++tries) {
        ok = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
             CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, &block[0],
                            cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (!ok && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    EXPECT_TRUE(ok) << "cannot start " << line << ": error " << GetLastError();
    if (!ok) return p;
    CloseHandle(pi.hThread);
    p.pid = static_cast<pid_t>(pi.dwProcessId);
    started()[p.pid] = pi.hProcess;
    return p;
}

// The exit status of a program, -1 when it was still running after timeout_ms (it is then
// ended).
int wait_exit(pid_t pid, int timeout_ms) {
    const auto it = started().find(pid);
    if (it == started().end()) return -2;
    const HANDLE h = it->second;
    DWORD status = 0;
    if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
        TerminateProcess(h, 255);
        WaitForSingleObject(h, INFINITE);
        status = static_cast<DWORD>(-1);
    } else if (!GetExitCodeProcess(h, &status)) {
        status = static_cast<DWORD>(-2);
    }
    CloseHandle(h);
    started().erase(it);
    return static_cast<int>(status);
}

bool still_running(pid_t pid) {
    const auto it = started().find(pid);
    return it != started().end() && WaitForSingleObject(it->second, 0) == WAIT_TIMEOUT;
}

int signal_process(pid_t pid, int sig) {
    (void)pid;
    (void)sig;
    return -1;
}

char *full_path(const char *path, char *resolved) { return _fullpath(resolved, path, 4096); }

}  // namespace dztools

TEST(DazozevaServer, FileSizeLimitEndsNoWriteWithASignal) {
    DZTEST_SKIP_ON_WINDOWS("no file size limit, no SIGXFSZ");
}

TEST(DazozevaCtl, StatusShowsTheReceiveQueueAndTheDrops) {
    DZTEST_SKIP_ON_WINDOWS("no /proc/net/udp to count the queue and the drops");
}

TEST(DazozevaCtl, StopAndStatusTellAnotherProgramOnThePortFromAServerHost) {
    DZTEST_SKIP_ON_WINDOWS("no /proc to see which libraries a process loaded");
}

TEST(DazozevaCtl, StatusAndStopTellAHolderThatDoesNotReadThePort) {
    DZTEST_SKIP_ON_WINDOWS("no /proc to see which libraries a process loaded, nor the queue");
}

TEST(DazozevaCtl, StatusAndStopLookPastTheirOwnCopyOfThePort) {
    DZTEST_SKIP_ON_WINDOWS("no /proc to tell a process's own descriptors of the socket");
}
