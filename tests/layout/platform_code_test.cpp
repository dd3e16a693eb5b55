// SPDX-License-Identifier: MIT
// What differs between systems lives in the system layer, src/ravozazo, alone: no other module
// of src/ and no program of tools/ may test for a platform in a conditional or include a header
// that only one system has. The rule is checked on the sources themselves; the checker is shown
// first to catch each kind of line it must catch, so that it cannot pass by catching nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The macros that name a platform or a build of one, and the headers of one system only. The C
// and C++ standard headers, <sys/stat.h>, <sys/types.h>, <pthread.h>, <dirent.h> and
// <strings.h>, <sched.h> are on every system the library is built for (mingw-w64 has them too).
const char *const PLATFORM_MACROS[] = {
    "_WIN32",     "_WIN64",      "__MINGW32__", "__MINGW64__",
    "_MSC_VER",   "__CYGWIN__",  "__linux__",   "__linux",
    "__APPLE__",  "__MACH__",    "__unix__",    "__FreeBSD__",
    "__NetBSD__", "__OpenBSD__", "__GLIBC__",   "DAZOZEVA_PORTABLE_POSIX",
};
const char *const PLATFORM_HEADERS[] = {
    "unistd.h",     "fcntl.h",     "windows.h",  "winsock2.h",     "ws2tcpip.h",
    "io.h",         "share.h",     "process.h",  "direct.h",       "sys/socket.h",
    "netinet/in.h", "arpa/inet.h", "sys/file.h", "sys/resource.h", "sys/syscall.h",
    "signal.h",     "poll.h",      "malloc.h",   "iphlpapi.h",     "tlhelp32.h",
};

// The lines of text that break the rule, each as "line N: text".
std::vector<std::string> platform_lines(const std::string &text) {
    static const std::regex conditional(R"(^\s*#\s*(if|ifdef|ifndef|elif)\b(.*)$)");
    static const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        std::smatch m;
        bool bad = false;
        if (std::regex_search(line, m, conditional)) {
            const std::string cond = m[2].str();
            for (const char *macro : PLATFORM_MACROS)
                bad =
                    bad || std::regex_search(cond, std::regex(std::string("\\b") + macro + "\\b"));
        } else if (std::regex_search(line, m, include)) {
            for (const char *header : PLATFORM_HEADERS) bad = bad || m[1].str() == header;
        }
        if (bad) found.push_back("line " + std::to_string(n) + ": " + line);
    }
    return found;
}

TEST(PlatformCode, TheCheckerCatchesEveryKindOfPlatformLine) {
    struct {
        const char *line;
        bool caught;
    } const cases[] = {
        {"#if defined(_WIN32)", true},
        {"#ifdef __linux__", true},
        {"#elif defined(__APPLE__) || defined(__FreeBSD__)", true},
        {"  #  if !defined(DAZOZEVA_PORTABLE_POSIX)", true},
        {"#include <unistd.h>", true},
        {"#include <winsock2.h>", true},
        {"# include <sys/socket.h>", true},
        {"#ifndef DAZOZEVA_TOOLS_H", false},  // an include guard
        {"#ifndef DAZOZEVA_VERSION", false},
        {"#if DAZOZEVA_WIN32_STYLE", false},  // a name that only contains a platform's
        {"#include <sys/stat.h>", false},
        {"#include <pthread.h>", false},
        {"#include \"ravozazo/ravozazo.h\"", false},
        {"/* on Windows (_WIN32) the console's events */", false},
    };
    for (const auto &c : cases) EXPECT_EQ(!platform_lines(c.line).empty(), c.caught) << c.line;
}

// Every source of src/ but the system layer's, and of tools/.
TEST(PlatformCode, OnlyTheSystemLayerHoldsIt) {
    const std::filesystem::path root(DAZOZEVA_SOURCE_DIR);
    const char *const dirs[] = {"src/log",     "src/logexhg",   "src/logsrv",
                                "src/dirorav", "src/divuruvev", "tools"};
    int files = 0;
    for (const char *dir : dirs) {
        for (const auto &entry : std::filesystem::directory_iterator(root / dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".c" && ext != ".h" && ext != ".cpp") continue;
            files++;
            std::ifstream f(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << f.rdbuf();
            for (const std::string &bad : platform_lines(text.str()))
                ADD_FAILURE() << dir << "/" << entry.path().filename().string() << " " << bad;
        }
    }
    EXPECT_GE(files, 15);  // every module's sources and headers, the programs and their header
}

}  // namespace
