// SPDX-License-Identifier: MIT
// What the shared library holds, read from the built file with nm: it exports the functions of
// the public header and nothing else, and carries nothing of the system layer's programs' part
// (ravozazo_prog.h), which only the programs and the tests link. A module that starts to call
// the programs' part, or a build that puts its objects into the library, fails here. The
// checks are shown first to catch the faults they are for, on listings made up for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

// The output of the shell command cmd, or "" with ok false when it could not be run or failed.
std::string command_output(const std::string &cmd, bool *ok) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    *ok = p != nullptr;
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}

// The functions that include/dazozeva.h declares for export: each declaration starts a line
// with DAZOZEVA_API (the macro's own definitions do not).
std::set<std::string> public_functions(const std::string &header) {
    static const std::regex decl(R"(^DAZOZEVA_API\s[^(]*?\b(\w+)\s*\()");
    std::set<std::string> names;
    std::istringstream in(header);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, decl)) names.insert(m[1].str());
    }
    return names;
}

// The names of an nm listing (its last field), without the linker's own markers.
std::set<std::string> listed_names(const std::string &listing) {
    static const std::set<std::string> markers = {"_init", "_fini", "_edata", "_end",
                                                  "__bss_start"};
    std::set<std::string> names;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find_last_of(' ');
        const std::string name = at == std::string::npos ? line : line.substr(at + 1);
        if (!name.empty() && markers.count(name) == 0) names.insert(name);
    }
    return names;
}

// The names among names that belong to the programs' part of the system layer.
std::set<std::string> programs_part(const std::set<std::string> &names) {
    std::set<std::string> found;
    for (const std::string &name : names)
        if (name.find("rz_prog_") != std::string::npos) found.insert(name);
    return found;
}

std::string nm_of_library(const char *options) {
    bool ok = false;
    const std::string out =
        command_output(std::string("nm ") + options + " '" + DAZOZEVA_SHARED_LIB + "' 2>&1", &ok);
    if (!ok) ADD_FAILURE() << "nm " << options << " failed: " << out;
    return out;
}

TEST(LibrarySymbols, TheChecksCatchWhatTheyAreFor) {
    EXPECT_EQ(public_functions("#define DAZOZEVA_API __declspec(dllexport)\n"
                               "DAZOZEVA_API int log_entry(void);\n"
                               "DAZOZEVA_API int printLogHex(int level, const void *data,\n"
                               "    int count) DAZOZEVA_PRINTF(5, 6);\n"
                               "typedef size_t (*log_compose_fn)(char *buf);\n"),
              (std::set<std::string>{"log_entry", "printLogHex"}));
    const std::string exports =
        "0000000000004f60 T log_entry\n"
        "                 w __cxa_finalize\n"
        "0000000000003000 T _init\n"
        "0000000000005120 T rz_file_open_log\n";
    EXPECT_EQ(listed_names(exports),
              (std::set<std::string>{"log_entry", "__cxa_finalize", "rz_file_open_log"}));
    const std::string all =
        "0000000000004f60 t rz_prog_port_info\n"
        "0000000000004f70 t _ZL16rz_prog_fds_holdPKcm\n"
        "0000000000004f80 t rz_sock_send\n";
    EXPECT_EQ(programs_part(listed_names(all)),
              (std::set<std::string>{"rz_prog_port_info", "_ZL16rz_prog_fds_holdPKcm"}));
}

TEST(LibrarySymbols, TheSharedLibraryExportsThePublicFunctionsOnly) {
    bool ok = false;
    (void)command_output("nm --version >/dev/null 2>&1", &ok);
    if (!ok) GTEST_SKIP() << "no nm on this machine";
    const std::set<std::string> api =
        public_functions(dztest::read_file(DAZOZEVA_SOURCE_DIR "/include/dazozeva.h"));
    ASSERT_FALSE(api.empty());
    EXPECT_EQ(listed_names(nm_of_library("-D --defined-only")), api);
}

TEST(LibrarySymbols, TheSharedLibraryCarriesNothingOfTheProgramsPart) {
    bool ok = false;
    (void)command_output("nm --version >/dev/null 2>&1", &ok);
    if (!ok) GTEST_SKIP() << "no nm on this machine";
    const std::set<std::string> all = listed_names(nm_of_library(""));
    ASSERT_GT(all.count("rz_sock_send"), 0U) << "the listing holds the library's internal names";
    EXPECT_EQ(programs_part(all), std::set<std::string>{});
}

}  // namespace
