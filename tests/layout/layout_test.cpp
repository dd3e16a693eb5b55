// SPDX-License-Identifier: MIT
// The one-way dependencies between the modules of src/, as the build holds them: a module may
// include the public header, its own headers and those of the modules it depends on, and an
// include of any other module's header fails to compile. Each case compiles a one-line probe
// with the include paths that the module's own sources get (as compile_commands.json of this
// build records them), so a change of the build that lets src/, or a module that is not a
// dependency, onto a module's path fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct module_rule {
    const char *name;
    std::set<std::string> uses;  // the modules whose headers it may include, besides its own
};

// The direction of the layout: log -> logexhg, dirorav; logsrv -> logexhg, divuruvev; every
// module -> ravozazo, the system layer, which uses no other module. known (the limits, the
// endpoint and the size parser that the programs share) is used by the client, the transport
// and the server, and uses nothing. logfmt (the log files' entries: composer, parser, hex
// dump) is used by the server and the client's console printing, and uses known.
const module_rule RULES[] = {
    {"log", {"logexhg", "dirorav", "known", "logfmt", "ravozazo"}},
    {"logexhg", {"known", "ravozazo"}},
    {"logsrv", {"logexhg", "divuruvev", "known", "logfmt", "ravozazo"}},
    {"logfmt", {"known", "ravozazo"}},
    {"dirorav", {"ravozazo"}},
    {"divuruvev", {"ravozazo"}},
    {"known", {}},
    {"ravozazo", {}},
};

// Each module's header that others may include.
const char *const HEADERS[][2] = {
    {"log", "log/log.h"},
    {"logexhg", "logexhg/logexhg.h"},
    {"logsrv", "logsrv/logsrv.h"},
    {"dirorav", "dirorav/dirorav.h"},
    {"divuruvev", "divuruvev/divuruvev.h"},
    {"known", "known/known.h"},
    {"known", "known/known_buf.h"},
    {"logfmt", "logfmt/logfmt.h"},
    {"ravozazo", "ravozazo/ravozazo.h"},
};

// The -I directories of the first compile command of a source in src/<module>/, from the
// build's compile_commands.json (one "command" line per entry, before its "file" line).
std::vector<std::string> module_include_dirs(const std::string &module) {
    std::istringstream in(dztest::read_file(DAZOZEVA_BUILD_DIR "/compile_commands.json"));
    std::string line, command;
    const std::string where = "/src/" + module + "/";
    while (std::getline(in, line)) {
        if (line.find("\"command\":") != std::string::npos) command = line;
        if (line.find("\"file\":") == std::string::npos || line.find(where) == std::string::npos)
            continue;
        std::vector<std::string> dirs;
        std::istringstream words(command);
        std::string w;
        while (words >> w)
            if (w.compare(0, 2, "-I") == 0) dirs.push_back(w.substr(2));
        return dirs;
    }
    return {};
}

struct compile_result {
    int status;
    std::string err;
};

// Compiles the probe (syntax only) with -I for each of the directories.
compile_result compile(const dztest::TempDir &tmp, const std::string &probe,
                       const std::vector<std::string> &dirs) {
    std::vector<std::string> argv = {LAYOUT_CXX, "-std=c++17", "-fsyntax-only", "-D_GNU_SOURCE"};
    for (const std::string &dir : dirs) argv.push_back("-I" + dir);
    argv.push_back(probe);
    const std::string err_path = tmp.file("compile.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) < 0) _exit(126);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    compile_result r{-1, ""};
    // The test's own timeout bounds this wait.
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.err = dztest::read_file(err_path);
    return r;
}

}  // namespace

TEST(ModuleLayout, IncludesCompileOnlyInTheAllowedDirection) {
    dztest::TempDir tmp;
    for (const module_rule &m : RULES) {
        const std::vector<std::string> dirs = module_include_dirs(m.name);
        ASSERT_FALSE(dirs.empty()) << "no compile command for src/" << m.name;
        for (const auto &h : HEADERS) {
            const std::string owner = h[0], header = h[1];
            const bool allowed = owner == m.name || m.uses.count(owner) > 0;
            SCOPED_TRACE(std::string(m.name) + " includes " + header +
                         (allowed ? " (allowed)" : " (not allowed)"));
            const std::string probe = tmp.file("probe.cpp");
            dztest::write_file(probe, "#include \"dazozeva.h\"\n#include \"" + header + "\"\n");
            const compile_result r = compile(tmp, probe, dirs);
            if (allowed) {
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_NE(r.status, 0);
                EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
            }
        }
    }
}
