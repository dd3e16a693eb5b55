// SPDX-License-Identifier: MIT
// The programs dazozeva-server and dazozeva-ctl, run as processes the way an operator runs
// them: the server stopped by a signal with every record written, a second server refused,
// levels stored and listed by the control program, wrong command lines refused before
// anything is written or sent, each refusal of the control program with its status, what
// status reports with and without a server, and the help and version texts. Runs in a private
// network namespace (NETWORK), so the server here meets no other.
//
// On Windows the programs are started with CreateProcess and waited for through their process
// handles; what rests on signals or on /proc skips there, and status is held to what it says
// on a system without /proc. How each system starts, waits for and signals a program is in
// tools_posix_test.cpp and tools_win_test.cpp, with the tests that only POSIX systems run.
#include "tools/tools_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "support/log_entries.h"
#include "support/test_support.h"

using namespace dztools;  // the helpers, shared with the platform parts

// The server started with defaults (./logs under its working directory) or with --log-dir,
// fed records of several modules and stopped by SIGINT or SIGTERM straight after the last one:
// every record is in its module's file, numbered in order, and the exit status is 0.
// Windows has no signals: there the stop datagram of dazozeva-ctl ends the server in both cases
// (the end-to-end script checks its Ctrl-C stop).
TEST(DazozevaServer, WritesEveryRecordAndExitsZeroOnSignal) {
    struct Case {
        int sig;
        bool log_dir_option;
    };
    for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, false}}) {
        SCOPED_TRACE(c.sig == SIGTERM ? "SIGTERM, --log-dir" : "SIGINT, default ./logs");
        dztest::TempDir tmp;
        const std::string logs = tmp.file("logs");
        std::vector<std::string> argv = {SERVER};
        if (c.log_dir_option) argv.insert(argv.end(), {"--log-dir", logs});
        Proc srv = start(tmp, argv, {}, tmp.path());
        ASSERT_TRUE(wait_serving(srv.pid, logs));

        // The path through the library from end to end: a level stored, a record sent.
        const std::string conf = tmp.file("conf");
        ASSERT_EQ(dztest::make_dir(conf), 0);
        EXPECT_EQ(run(tmp, {CTL, "--conf-dir", conf, "set", "demo", "run"}).status, 0);
        EXPECT_EQ(
            run(tmp, {CTL, "--conf-dir", conf, "send", "demo", "run", "hello", "world"}).status, 0);

        const char *const modules[] = {"alpha", "beta", "gamma"};
        const int per_module = 30;  // small enough for the default receive buffer
        for (int i = 0; i < per_module; i++)
            for (const char *m : modules) send_record(m, LOG_RUN, "record " + std::to_string(i));
        if (dztest::on_windows())
            ASSERT_EQ(run(tmp, {CTL, "stop"}).status, 0);
        else
            ASSERT_EQ(signal_process(srv.pid, c.sig), 0);
        EXPECT_EQ(wait_exit(srv.pid), 0);
        EXPECT_FALSE(port_bound());

        const std::string err = read_text(srv.err_path);
        EXPECT_TRUE(one_line(err)) << err;
        char real[4096];
        ASSERT_NE(full_path(logs.c_str(), real), nullptr) << "log directory not created";
        EXPECT_NE(err.find(real), std::string::npos) << err;
        EXPECT_NE(err.find("127.0.0.1:1977"), std::string::npos) << err;

        for (const char *m : modules) {
            SCOPED_TRACE(m);
            std::vector<std::string> texts =
                entry_texts(read_text(logs + "/" + m + ".log"), "[Normal]");
            ASSERT_EQ(texts.size(), static_cast<size_t>(per_module));
            for (int i = 0; i < per_module; i++)
                EXPECT_EQ(texts[static_cast<size_t>(i)], "record " + std::to_string(i));
        }
        std::vector<std::string> demo = entry_texts(read_text(logs + "/demo.log"), "[Normal]");
        EXPECT_EQ(demo, std::vector<std::string>{"hello world"});
    }
}

// While one server holds the port, a second one says so and exits 1, before it makes its log
// directory or claims to listen; the first goes on serving and stops, with status 0, on the stop
// datagram of dazozeva-ctl.
TEST(DazozevaServer, RefusesASecondServerWithStatusOne) {
    dztest::TempDir tmp;
    Proc first = start(tmp, {SERVER, "--quiet", "--log-dir", tmp.file("first")});
    ASSERT_TRUE(wait_serving(first.pid, tmp.file("first")));

    Result second = run(tmp, {SERVER, "--quiet", "--log-dir", tmp.file("second")});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "dazozeva-server: another server holds 127.0.0.1:1977\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(dztest::file_exists(tmp.file("second")));  // nothing made for a server not run

    EXPECT_TRUE(still_running(first.pid));
    send_record("still", LOG_FATAL, "served");
    EXPECT_EQ(run(tmp, {CTL, "stop"}).status, 0);
    EXPECT_EQ(wait_exit(first.pid), 0);
    EXPECT_EQ(entry_texts(read_text(tmp.file("first/still.log")), "[Fatal]"),
              std::vector<std::string>{"served"});
    EXPECT_EQ(read_text(first.err_path), "");  // --quiet
}

// A wrong command line is one line on standard error and status 2; nothing is started and
// no log directory is made.
TEST(DazozevaServer, RefusesAWrongCommandLineWithStatusTwo) {
    dztest::TempDir tmp;
    const std::string dir = tmp.file("never");
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},       {"-x"},         {"extra"},
        {"--log-dir"},     {"--log-dir="}, {"--log-dir", dir, "--bogus"},
        {"--log-dir", ""},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {SERVER};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(args[0]);
        Result r = run(tmp, argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(dztest::file_exists(dir));
    EXPECT_FALSE(port_bound());
}

// A memory budget the server would not keep as given is refused before anything starts, from
// --queue-budget and from LOG_QUEUE_BUDGET alike: one line naming the least budget for a size
// below it, or the most this machine holds for a larger one, and status 2. Such servers used to
// start, the one raised to the least budget silently, the other silently given the default.
TEST(DazozevaServer, RefusesAQueueBudgetItWouldNotKeep) {
    dztest::TempDir tmp;
    const std::string dir = tmp.file("never");
    struct Case {
        const char *budget;
        bool from_env;    // LOG_QUEUE_BUDGET instead of --queue-budget
        const char *err;  // what the line says beside the option and the value
    };
    const Case cases[] = {
        {"1K", false, "below the least memory budget, 64K (65536 bytes)"},
        {"65535", false, "below the least memory budget, 64K (65536 bytes)"},
        {"0", false, "below the least memory budget, 64K (65536 bytes)"},
        {"1K", true, "below the least memory budget, 64K (65536 bytes)"},
        {"99999999999G", false, "more memory than this machine can address"},
        {"99999999999999999999", false, "more memory than this machine can address"},
        {"99999999999G", true, "more memory than this machine can address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.budget) + (c.from_env ? " in LOG_QUEUE_BUDGET" : ""));
        std::vector<std::string> argv = {SERVER, "--log-dir", dir};
        if (!c.from_env) argv.insert(argv.end(), {"--queue-budget", c.budget});
        const Result r = run(tmp, argv, c.from_env ? Env{{"LOG_QUEUE_BUDGET", c.budget}} : Env{});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        const std::string named = std::string(c.from_env ? "LOG_QUEUE_BUDGET" : "--queue-budget") +
                                  " '" + c.budget + "' is " + c.err;
        EXPECT_EQ(r.err.rfind("dazozeva-server: " + named, 0), 0U) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(dztest::file_exists(dir));
    EXPECT_FALSE(port_bound());
}

// The entries of a log file as (number, text), in order; an entry that is not a header line,
// one line of text and an empty line fails the test there.
std::vector<std::pair<long, std::string>> numbered_entries(const std::string &log) {
    std::vector<std::pair<long, std::string>> entries;
    const dztest::stored_reading r = dztest::read_log_entries(log);
    for (const dztest::stored_entry &e : r.entries) {
        if (e.tag != "[Normal]" || !e.where.empty() || !e.hex.empty() ||
            e.text.find('\n') != std::string::npos) {
            ADD_FAILURE() << "malformed entry near: " << log.substr(e.offset, 80);
            return entries;
        }
        entries.emplace_back(static_cast<long>(e.number), e.text);
    }
    if (!r.whole()) ADD_FAILURE() << "malformed entry near: " << log.substr(r.first_bad, 80);
    return entries;
}

// The rotation as set: by default a file past 512K characters moves to its one backup; with a
// size of 64K and 3 backups, from the options or from LOG_ROTATE_SIZE and LOG_ROTATE_KEEP, to
// .bak, .bak.2 and .bak.3, the oldest entries going beyond them. The entries kept run on
// without a gap from the oldest backup to <module>.log, and each backup was moved only once
// above the size. A keep of 0 or a size below 64K is refused, status 2, before anything starts.
TEST(DazozevaServer, RotatesAtTheSizeSetAndKeepsTheBackupsSet) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Env env;
        size_t size;  // 0: refused
        int keep;
        const char *err;  // the refusal's line
    };
    const Case cases[] = {
        {"default", {}, {}, 524288, 1, ""},
        {"options", {"--rotate-size", "64K", "--rotate-keep=3"}, {}, 65536, 3, ""},
        {"environment", {}, {{"LOG_ROTATE_SIZE", "64k"}, {"LOG_ROTATE_KEEP", "3"}}, 65536, 3, ""},
        {"keep 0",
         {"--rotate-keep", "0"},
         {},
         0,
         0,
         "dazozeva-server: --rotate-keep '0' is refused: each rotation would throw a log file's "
         "entries away; keep at least 1 backup\n"},
        {"below the least size",
         {},
         {{"LOG_ROTATE_SIZE", "63K"}},
         0,
         0,
         "dazozeva-server: LOG_ROTATE_SIZE '63K' is below the least rotation size, 64K (65536 "
         "characters)\n"},
    };
    constexpr long SENT = 600;  // of about 1 KiB each: more than one rotation at the default
    const std::string pad(1000, 'r');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir tmp;
        const std::string logs = tmp.file("logs");
        std::vector<std::string> argv = {SERVER, "--quiet", "--log-dir", logs};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.size == 0) {
            const Result r = run(tmp, argv, c.env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(dztest::file_exists(logs));
            continue;
        }
        Proc srv = start(tmp, argv, c.env);
        ASSERT_TRUE(wait_serving(srv.pid, logs));
        for (long i = 1; i <= SENT; i++) {
            send_record("rot", LOG_RUN, std::to_string(i) + " " + pad);
            if (i % 20 == 0) {  // well within the smallest receive buffer
                if (dztest::on_windows())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                else
                    EXPECT_TRUE(
                        dztest::wait_until([] { return dztest::port_info().rx_queue == 0; }, 5000));
            }
        }
        ASSERT_EQ(run(tmp, {CTL, "stop"}).status, 0);
        EXPECT_EQ(wait_exit(srv.pid), 0);

        std::vector<std::string> names = {"rot.log", "rot.log.bak"};
        for (int k = 2; k <= c.keep; k++) names.push_back("rot.log.bak." + std::to_string(k));
        std::vector<std::string> have;
        for (const std::string &n : dztest::list_dir(logs))
            if (n.rfind("rot.", 0) == 0) have.push_back(n);
        std::sort(have.begin(), have.end());
        std::vector<std::string> want = names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(have, want);
        long next = 0;  // the number the next entry must have; 0: the oldest kept, any
        for (auto f = names.rbegin(); f != names.rend(); ++f) {
            SCOPED_TRACE(*f);
            const std::string text = read_text(logs + "/" + *f);
            if (*f != "rot.log") {
                EXPECT_GT(text.size(), c.size);
                EXPECT_LT(text.size(), c.size + 1200);
            }
            for (const auto &e : numbered_entries(text)) {
                if (next == 0) next = e.first;
                EXPECT_EQ(e.first, next);
                EXPECT_EQ(e.second, std::to_string(next) + " " + pad);
                next = e.first + 1;
            }
        }
        EXPECT_EQ(next, SENT + 1);
    }
}

// A log directory that cannot be made (its parent is a file) is refused before the server

// The umask, the queue budget and the cap of open files, from the command line or
// LOG_QUEUE_BUDGET and LOG_OPEN_FILES, are checked before the port is looked at: a bad one is one
// line naming what was wrong and status 2, whatever follows it on the command line.
TEST(DazozevaServer, RefusesABadUmaskOrQueueBudgetWithStatusTwo) {
    dztest::TempDir tmp;
    const std::string dir = tmp.file("never");
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string err;  // the line's start after the program's name
    };
    const std::vector<Case> cases = {
        {{"--umask"}, {}, "a value must follow '--umask'"},
        {{"--umask="}, {}, "a value must follow '--umask'"},
        {{"--umask=9"}, {}, "not an octal mode '9'"},
        {{"--umask", "1000"}, {}, "not an octal mode '1000'"},
        {{"--umask=027x", "--help"}, {}, "not an octal mode '027x'"},
        {{"--queue-budget="}, {}, "a value must follow '--queue-budget'"},
        {{"--queue-budget", "0"}, {}, "--queue-budget '0' is below the least memory budget"},
        {{"--queue-budget=12Q", "--version"}, {}, "not a size '12Q'"},
        {{"--log-dir", dir}, {{"LOG_QUEUE_BUDGET", "lots"}}, "LOG_QUEUE_BUDGET 'lots' is not"},
        {{"--open-files"}, {}, "a value must follow '--open-files'"},
        {{"--open-files", "0"}, {}, "--open-files '0' is not a number of files"},
        {{"--open-files=12x", "--help"}, {}, "--open-files '12x' is not a number of files"},
        {{"--open-files", "-5"}, {}, "--open-files '-5' is not a number of files"},
        {{"--log-dir", dir}, {{"LOG_OPEN_FILES", "many"}}, "LOG_OPEN_FILES 'many' is not"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {SERVER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        Result r = run(tmp, argv, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("dazozeva-server: ") + c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(dztest::file_exists(dir));
    EXPECT_FALSE(port_bound());
}
// starts: one line, status 1.
TEST(DazozevaServer, RefusesALogDirectoryItCannotMake) {
    dztest::TempDir tmp;
    dztest::write_file(tmp.file("plain"), "x");
    Result r = run(tmp, {SERVER, "--log-dir", tmp.file("plain/logs")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find("plain/logs"), std::string::npos) << r.err;
}

// A log directory too long for any module's file (its path and backup path are held in 256
// characters) is refused at the start, named in one line, status 1, before anything is made or
// bound, whether it comes from --log-dir or LOG_DIR. Once such a server started, claimed to
// write there, and dropped every record.
TEST(DazozevaServer, RefusesALogDirectoryTooLongForAnyModuleFile) {
    dztest::TempDir tmp;
    const std::string too_long =
        tmp.file(std::string(LOG_DIR_MAX + 1 - tmp.path().size() - 1, 'd'));
    ASSERT_EQ(too_long.size(), static_cast<size_t>(LOG_DIR_MAX + 1));
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        Env env;
    } cases[] = {
        {"--log-dir", {SERVER, "--log-dir", too_long}, {}},
        {"LOG_DIR", {SERVER}, {{"LOG_DIR", too_long}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(tmp, c.argv, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dazozeva-server: log directory '" + too_long +
                             "' is too long: " + std::to_string(too_long.size()) +
                             " characters, at most 245 leave room for the module files' names\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(dztest::file_exists(too_long));
    }
    EXPECT_FALSE(port_bound());
}

// Levels stored with set and set-default, by words and digits in any case, come back from
// list as log_listlevel writes them, in the order the modules were first stored; --conf-dir
// wins over CONF_DIR, and list --file writes the same listing into a file.
TEST(DazozevaCtl, SetAndListRoundTrip) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf"), decoy = tmp.file("decoy");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    ASSERT_EQ(dztest::make_dir(decoy), 0);
    const Env env = {{"CONF_DIR", decoy}};

    struct Set {
        const char *module, *level, *listed;
    };
    const Set sets[] = {
        {"app", "run", "LOG_RUN"},  {"db", "3", "LOG_WARN"},      {"Net", "DEBUG", "LOG_DEBUG"},
        {"fs", "none", "LOG_NONE"}, {"ui", "Fatal", "LOG_FATAL"}, {"app", "2", "LOG_FATAL"},
        {"db", "info", "LOG_RUN"},  {"fs", "ERROR", "LOG_FATAL"},
    };
    std::vector<std::pair<std::string, std::string>> expected;  // module, listed level
    for (const Set &s : sets) {
        SCOPED_TRACE(std::string(s.module) + " " + s.level);
        // The option both before and after the command.
        Result r = s.module[0] == 'a'
                       ? run(tmp, {CTL, "--conf-dir", conf, "set", s.module, s.level}, env)
                       : run(tmp, {CTL, "set", "--conf-dir=" + conf, s.module, s.level}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        bool known = false;
        for (auto &e : expected)
            if (e.first == s.module) known = true, e.second = s.listed;
        if (!known) expected.emplace_back(s.module, s.listed);
    }
    EXPECT_EQ(run(tmp, {CTL, "--conf-dir", conf, "set-default", "WARN"}, env).status, 0);

    std::string want;
    for (const auto &e : expected) {
        char line[128];
        std::snprintf(line, sizeof line, "\t%-32s%s\n", e.first.c_str(), e.second.c_str());
        want += line;
    }
    Result listed = run(tmp, {CTL, "list"}, {{"CONF_DIR", conf}});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, want);
    EXPECT_EQ(listed.err, "");

    const std::string cfg = dztest::read_file(conf + "/log.cfg");
    EXPECT_NE(cfg.find("log/level = 3\n"), std::string::npos) << cfg;  // the default, unlisted

    const std::string out = tmp.file("listing.txt");
    dztest::write_file(out, "old content that the listing replaces\n");
    EXPECT_EQ(run(tmp, {CTL, "--conf-dir", conf, "list", "--file", out}).status, 0);
    EXPECT_EQ(read_text(out), want);

    EXPECT_TRUE(dir_empty(decoy));
}

// Bad levels, unknown commands and options, and wrong argument counts are refused with one
// line and status 2 before anything is written to log.cfg or sent to the port.
TEST(DazozevaCtl, RefusesBadArgumentsWithStatusTwoAndWritesNothing) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    dztest::UdpCapture port;
    ASSERT_TRUE(port.ok());

    const std::vector<std::vector<std::string>> cases = {
        {"set", "app", "6"},
        {"set", "app", "0"},
        {"set", "app", "verbose"},
        {"set", "app", ""},
        {"set", "app", "3x"},
        {"set", "app", "-3"},
        {"set", "app", " 3"},
        {"set", "app", "LOG_RUN"},
        {"set-default", "warning"},
        {"set-default", "-1"},
        {"set", "", "3"},
        {"set", "a/b", "3"},
        {"set", "a\\b", "run"},
        {"set", "/", "run"},
        {"send", "a/b", "run", "hi"},
        {"send", "app", "7", "hi"},
        {"send", "app", "loud", "hi"},
        {"send", "app", "3"},
        {"send", "", "3", "hi"},
        {"frob"},
        {"--bogus", "list"},
        {"list", "--bogus"},
        {"list", "extra"},
        {"list", "--file"},
        {"set", "app"},
        {"set", "app", "3", "extra"},
        {"stop", "now"},
        {"status", "now"},
        {"--conf-dir"},
        {},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = {CTL};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(tmp, argv, {{"CONF_DIR", conf}});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(dir_empty(conf));
    std::vector<unsigned char> got;
    EXPECT_FALSE(port.recv(got, 200)) << "a refused command sent a datagram";
}

// A refused level says which levels are taken, words included, whichever command took it.
TEST(DazozevaCtl, RefusedLevelNamesTheLevelsTaken) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"set", "app", "verbose"}, {"set-default", "warning"}, {"send", "app", "loud", "hi"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() > 2 ? 2 : 1]);
        std::vector<std::string> argv = {CTL};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(tmp, argv, {{"CONF_DIR", conf}});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("bad level (use 1 to 5 or none, fatal, warn, run, debug) '"),
                  std::string::npos)
            << r.err;
    }
}

// A level that the configuration store refuses to write is an error line and status 1: no
// usable configuration directory, a log.cfg that cannot be read (kept byte for byte), a module
// name too long for it.
TEST(DazozevaCtl, ReportsARefusedWriteWithStatusOne) {
    dztest::TempDir tmp;
    const std::string bad = tmp.file("bad"), fresh = tmp.file("fresh");
    ASSERT_EQ(dztest::make_dir(bad), 0);
    ASSERT_EQ(dztest::make_dir(fresh), 0);
    const std::string garbage = "this line has no equals sign\n";
    dztest::write_file(bad + "/log.cfg", garbage);

    struct Case {
        const char *what;
        Env env;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"CONF_DIR unset", {}, {"set", "app", "3"}},
        {"CONF_DIR empty", {{"CONF_DIR", ""}}, {"set-default", "3"}},
        {"CONF_DIR missing", {{"CONF_DIR", tmp.file("missing")}}, {"set", "app", "3"}},
        {"unreadable log.cfg", {{"CONF_DIR", bad}}, {"set", "app", "3"}},
        {"name too long", {{"CONF_DIR", fresh}}, {"set", std::string(118, 'n'), "3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {CTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(tmp, argv, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(one_line(r.err)) << r.err;
    }
    EXPECT_EQ(dztest::read_file(bad + "/log.cfg"), garbage);
    EXPECT_FALSE(dztest::file_exists(tmp.file("missing")));
    EXPECT_TRUE(dir_empty(fresh));

    // A save that fails for real: a directory in which even root cannot create the file.
    dztest::ImmutableGuard frozen(fresh);
    if (!frozen.on()) GTEST_SKIP() << "no immutable flag on this file system";
    Result r = run(tmp, {CTL, "set", "app", "3"}, {{"CONF_DIR", fresh}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

// A module name longer than a record carries is stored, with one line of warning that names
// the cut name its records are filed under.
TEST(DazozevaCtl, SetWarnsOfANameLongerThanARecordCarries) {
    dztest::TempDir tmp;
    const Env env = {{"CONF_DIR", tmp.path()}};
    struct Case {
        std::string name;
        bool warns;
    };
    const Case cases[] = {{std::string(31, 'a'), false}, {std::string(32, 'b'), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        Result r = run(tmp, {CTL, "set", c.name, "run"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warns) {
            EXPECT_TRUE(one_line(r.err)) << r.err;
            EXPECT_NE(r.err.find("'" + c.name.substr(0, 31) + "'"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        char line[128];
        std::snprintf(line, sizeof line, "\t%-32sLOG_RUN\n", c.name.c_str());
        EXPECT_NE(run(tmp, {CTL, "list"}, env).out.find(line), std::string::npos);
    }
}

// Module names with control bytes (a newline, an escape sequence, a C1 control of UTF-8 such as
// CSI, C2 9B) are listed escaped, so that every line is one module and no name drives the
// terminal: \t, \n, \r, \xHH, and a backslash as \\ so that a name spelt like an escape stays
// distinct. The padding counts what is shown,
// --file gives the same listing, and the other names are listed as before. Once, a name with a
// newline listed as two lines, the second one a fake. A copy that is needed and cannot be made
// (no temporary directory) fails the listing rather than showing names raw; a file without such
// names needs none.
TEST(DazozevaCtl, ListShowsControlCharactersInNamesEscaped) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf"), plain = tmp.file("plain"), t = tmp.file("t");
    for (const std::string &d : {conf, plain, t}) ASSERT_EQ(dztest::make_dir(d), 0);
    struct Name {
        std::string stored, shown;
        int level;
    };
    const Name names[] = {
        {"plain", "plain", 4},
        {"line\n\tfake" + std::string(27, ' ') + "LOG_DEBUG",
         "line\\n\\tfake" + std::string(27, ' ') + "LOG_DEBUG", 2},
        {"clear\x1b[2J\x1b[H", "clear\\x1b[2J\\x1b[H", 3},
        {"cr\rback", "cr\\rback", 4},
        {"one\x01two\x1f", "one\\x01two\\x1f", 5},
        {"del\x7f", "del\\x7f", 1},
        {"back\\slash", "back\\\\slash", 3},
        {"spelt\\x1b", "spelt\\\\x1b", 3},
        {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok", 2},
        {"csi\xc2\x9b[2J", "csi\\xc2\\x9b[2J", 3},  // C1 CSI in UTF-8
        {"nel\xc2\x85!\xc2\x80", "nel\\xc2\\x85!\\xc2\\x80", 4},
        {"cent\xc2\xa2 \xc2\xc2\x9f", "cent\xc2\xa2 \xc2\\xc2\\x9f", 5},  // C2 A2 is no control
        {std::string(30, 'w') + "\n", std::string(30, 'w') + "\\n", 4},
    };
    static const char *const words[] = {"LOG_NONE", "LOG_FATAL", "LOG_WARN", "LOG_RUN",
                                        "LOG_DEBUG"};
    std::string want;
    {
        dztest::EnvGuard env("CONF_DIR", conf.c_str());
        for (const Name &n : names) {
            ASSERT_EQ(log_setlevel(n.stored.c_str(), n.level), 0) << n.shown;
            char line[256];
            std::snprintf(line, sizeof line, "\t%-32s%s\n", n.shown.c_str(), words[n.level - 1]);
            want += line;
        }
    }
    // A hand-edited line with a raw escape byte and a raw tab inside its name.
    const std::string cfg = dztest::read_file(conf + "/log.cfg");
    dztest::write_file(conf + "/log.cfg", cfg + "log/level/raw\x1b]0;x\x07\tend = 3\n");
    char raw[64];
    std::snprintf(raw, sizeof raw, "\t%-32s%s\n", "raw\\x1b]0;x\\x07\\tend", "LOG_WARN");
    want += raw;

    const Env env = {{"CONF_DIR", conf}, {"TMPDIR", t}};
    Result listed = run(tmp, {CTL, "list"}, env);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, want);
    EXPECT_EQ(listed.err, "");
    const std::string out = tmp.file("listing.txt");
    EXPECT_EQ(run(tmp, {CTL, "list", "--file", out}, env).status, 0);
    EXPECT_EQ(read_text(out), want);
    EXPECT_TRUE(dir_empty(t));  // the private copies are gone
    EXPECT_EQ(dztest::read_file(conf + "/log.cfg"),
              cfg + "log/level/raw\x1b]0;x\x07\tend = 3\n");  // never written

    Result no_copy = run(tmp, {CTL, "list"}, {{"CONF_DIR", conf}, {"TMPDIR", tmp.file("gone")}});
    EXPECT_EQ(no_copy.status, 1);
    EXPECT_EQ(no_copy.out, "");
    EXPECT_TRUE(one_line(no_copy.err)) << no_copy.err;

    dztest::write_file(plain + "/log.cfg", "log =\nlog/level/ab%25c = 2\n");
    Result direct = run(tmp, {CTL, "list"}, {{"CONF_DIR", plain}, {"TMPDIR", tmp.file("gone")}});
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, "\tab%c                            LOG_FATAL\n");
}

// list exits 1, with one line and nothing on standard output, when it cannot read what it
// would list; a directory without log.cfg has nothing to list and exits 0.
TEST(DazozevaCtl, ListRefusesAConfigurationItCannotRead) {
    dztest::TempDir tmp;
    const std::string garbled = tmp.file("garbled"), dir_cfg = tmp.file("dircfg"),
                      empty = tmp.file("empty");
    for (const std::string &d : {garbled, dir_cfg, empty}) ASSERT_EQ(dztest::make_dir(d), 0);
    dztest::write_file(garbled + "/log.cfg", "no equals sign here\n");
    ASSERT_EQ(dztest::make_dir(dir_cfg + "/log.cfg"), 0);

    struct Case {
        const char *what;
        Env env;
        int status;
        const char *err_has;  // null: nothing on standard error
    };
    const Case cases[] = {
        {"CONF_DIR unset", {}, 1, "CONF_DIR"},
        {"CONF_DIR missing", {{"CONF_DIR", tmp.file("missing")}}, 1, "not a directory"},
        {"garbled log.cfg", {{"CONF_DIR", garbled}}, 1, "cannot be read"},
        {"log.cfg is a directory", {{"CONF_DIR", dir_cfg}}, 1, "cannot be read"},
        {"no log.cfg yet", {{"CONF_DIR", empty}}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(tmp, {CTL, "list"}, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.err_has == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(one_line(r.err)) << r.err;
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(dztest::read_file(garbled + "/log.cfg"), "no equals sign here\n");
    EXPECT_TRUE(dir_empty(empty));
}

// Whether log.cfg reads as a level configuration is asked of the library's reader on the file
// itself: set, set-default, list and status name a garbled file as such with no temporary
// directory to be had, and the file stays as it was. The check once worked on a copy in
// $TMPDIR, and without one it could not tell, so set blamed the directory's permissions.
TEST(DazozevaCtl, TellsAGarbledConfigurationWithoutATemporaryCopy) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf"), gone = tmp.file("gone");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    const std::string garbled = "log =\nno equals sign here\n";
    dztest::write_file(conf + "/log.cfg", garbled);
    const std::string said =
        conf + "/log.cfg cannot be read (its text is not a level configuration)";
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;  // status reports on standard output, the others on standard error
    };
    const Case cases[] = {
        {{"set", "app", "3"}, 1, false},
        {{"set-default", "3"}, 1, false},
        {{"list"}, 1, false},
        {{"status"}, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {CTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = run(tmp, argv, {{"CONF_DIR", conf}, {"TMPDIR", gone}});
        EXPECT_EQ(r.status, c.status);
        const std::string &text = c.on_stdout ? r.out : r.err;
        EXPECT_NE(text.find(said), std::string::npos) << text;
    }
    EXPECT_EQ(dztest::read_file(conf + "/log.cfg"), garbled);
    EXPECT_FALSE(dztest::file_exists(gone));
}

// send emits one record through the library when the module's level lets it through, and
// says why and exits 1, sending nothing, when it does not.
TEST(DazozevaCtl, SendEmitsOneRecordOnlyWhenTheLevelLetsItThrough) {
    dztest::TempDir tmp;
    const Env env = {{"CONF_DIR", tmp.path()}};
    dztest::UdpCapture port;
    ASSERT_TRUE(port.ok());
    ASSERT_EQ(run(tmp, {CTL, "set", "app", "fatal"}, env).status, 0);

    Result refused = run(tmp, {CTL, "send", "app", "run", "too", "chatty"}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(one_line(refused.err)) << refused.err;
    std::vector<unsigned char> got;
    EXPECT_FALSE(port.recv(got, 200));

    Result sent = run(tmp, {CTL, "send", "app", "FATAL", "disk", "-full", "--help"}, env);
    EXPECT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(port.recv(got));
    const std::string text = "disk -full --help";
    ASSERT_EQ(got.size(), sizeof(log_record) + text.size() + 1);
    log_record h;
    std::memcpy(&h, got.data(), sizeof h);
    EXPECT_EQ(h.level, LOG_FATAL);
    EXPECT_EQ(h.hex_len, 0);
    EXPECT_STREQ(h.name, "app");
    EXPECT_STREQ(reinterpret_cast<const char *>(got.data()) + sizeof h, text.c_str());
}

// send exits 1 with one line, and sends nothing, whenever the record would not go out: no
// configuration directory, and a current level of 0 (an empty entry, an entry of 0, or no
// entry and no default), which the emitting call alone cannot tell from a sent record. The
// hint names the command that lets the record through.
TEST(DazozevaCtl, SendRefusesARecordThatWouldNotGoOut) {
    dztest::TempDir tmp;
    dztest::UdpCapture port;
    ASSERT_TRUE(port.ok());
    struct Case {
        const char *what;
        const char *cfg;  // log.cfg to start from; null: no CONF_DIR at all
        const char *module;
        const char *level;
        const char *err_has;
    };
    const Case cases[] = {
        {"CONF_DIR unset", nullptr, "app", "none", "CONF_DIR"},
        {"no entry, empty default", "log =\nlog/level =\nlog/level/app = 3\n", "newmod", "fatal",
         "'dazozeva-ctl set newmod fatal'"},
        {"empty entry", "log =\nlog/level = 4\nlog/level/app =\n", "app", "fatal",
         "'dazozeva-ctl set app fatal'"},
        {"entry of 0", "log =\nlog/level =\nlog/level/app = 0\n", "app", "fatal",
         "'dazozeva-ctl set app fatal'"},
        {"level below", "log =\nlog/level =\nlog/level/app = 3\n", "app", "run",
         "'dazozeva-ctl set app run'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dztest::TempDir conf;
        Env env;
        if (c.cfg != nullptr) env.emplace_back("CONF_DIR", conf.path());
        // The program's registration stores LOG_NONE for a module below LOG_FATAL, and that is
        // the module's level at once: every case asks for fatal or more, so no turn of a second
        // lets one through.
        if (c.cfg != nullptr) dztest::write_file(conf.file("log.cfg"), c.cfg);
        const Result r = run(tmp, {CTL, "send", c.module, c.level, "hello"}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        std::vector<unsigned char> got;
        EXPECT_FALSE(port.recv(got, 100)) << "a refused send sent a datagram";
    }
    // The same configuration with a default of warn lets the first case through.
    dztest::TempDir conf;
    dztest::write_file(conf.file("log.cfg"), "log =\nlog/level = 3\n");
    Result sent = run(tmp, {CTL, "send", "newmod", "warn", "hello"}, {{"CONF_DIR", conf.path()}});
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::vector<unsigned char> got;
    EXPECT_TRUE(port.recv(got));
    // A module without a level gets 1 stored at its registration, and has it at once: a record
    // of level none goes out the first time.
    dztest::TempDir fresh;
    dztest::write_file(fresh.file("log.cfg"), "log =\nlog/level =\n");
    sent = run(tmp, {CTL, "send", "fresh", "none", "hi"}, {{"CONF_DIR", fresh.path()}});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(port.recv(got));
}

// Without a server, status says so and exits 3, and in every case it names the configuration
// in use: unset, a missing directory, no file yet, a file it cannot read, or the file with its
// number of modules.
TEST(DazozevaCtl, StatusWithoutAServerExitsThreeAndNamesTheConfiguration) {
    dztest::TempDir tmp;
    const std::string three = tmp.file("three"), garbled = tmp.file("garbled"),
                      fresh = tmp.file("fresh");
    for (const std::string &d : {three, garbled, fresh}) ASSERT_EQ(dztest::make_dir(d), 0);
    for (const char *m : {"a", "b", "c"})
        ASSERT_EQ(run(tmp, {CTL, "set", m, "run"}, {{"CONF_DIR", three}}).status, 0);
    dztest::write_file(garbled + "/log.cfg", "garbage\n");

    struct Case {
        const char *what;
        Env env;
        std::string config;
    };
    const Case cases[] = {
        {"unset", {}, "configuration: none; CONF_DIR is unset, so no levels are read"},
        {"missing",
         {{"CONF_DIR", tmp.file("missing")}},
         "configuration: none; " + tmp.file("missing") + " is not a directory"},
        {"no file",
         {{"CONF_DIR", fresh}},
         "configuration: " + fresh + "/log.cfg, not there yet (no levels set)"},
        {"garbled",
         {{"CONF_DIR", garbled}},
         "configuration: " + garbled +
             "/log.cfg cannot be read (its text is not a level "
             "configuration)"},
        {"three modules", {{"CONF_DIR", three}}, "configuration: " + three + "/log.cfg, 3 modules"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StatusOut s = ctl_status(tmp, c.env);
        EXPECT_EQ(s.status, 3);
        EXPECT_EQ(s.server.rfind("server: none", 0), 0u) << s.server;
        EXPECT_EQ(s.queue, "");
        EXPECT_EQ(s.config, c.config);
    }
    EXPECT_EQ(dztest::read_file(garbled + "/log.cfg"), "garbage\n");
    EXPECT_TRUE(dir_empty(fresh));
}

// With dazozeva-server running, status names its process and exits 0. Windows names the
// process from its UDP table, which counts neither the queue nor the drops.
TEST(DazozevaCtl, StatusNamesTheServerProcess) {
    dztest::TempDir tmp;
    Proc srv = start(tmp, {SERVER, "--quiet", "--log-dir", tmp.file("logs")});
    ASSERT_TRUE(wait_serving(srv.pid, tmp.file("logs")));
    if (dztest::on_windows()) {
        StatusOut s = ctl_status(tmp, {});
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.server, "server: 127.0.0.1:1977 is held by process " + std::to_string(srv.pid) +
                                " (dazozeva-server.exe)");
        EXPECT_EQ(s.queue,
                  "receive queue: this system does not tell what waits or what was dropped");
    } else {
        StatusOut s = ctl_status(tmp, {});
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.server, "server: 127.0.0.1:1977 is held by process " + std::to_string(srv.pid) +
                                " (dazozeva-server)");
        EXPECT_EQ(s.queue, "receive queue: 0 bytes waiting, 0 datagrams dropped");
    }
    EXPECT_EQ(run(tmp, {CTL, "stop"}).status, 0);
    EXPECT_EQ(wait_exit(srv.pid), 0);
}

// Two servers in one network namespace, on ports of their own: each client's records reach
// only the server of its port, whether the port came from --port or LOG_PORT (an option wins
// over a LOG_PORT that is no port), status shows each server on its port, and a stop goes to
// one port and ends only that server, as does a server's own stop on a signal; stop where
// nothing listens sends nothing and exits 3.
TEST(DazozevaPrograms, TwoServersOnTwoPortsServeOnlyTheirOwnClients) {
    dztest::TempDir tmp;
    const std::string conf = tmp.file("conf");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    for (const char *m : {"alpha", "beta"})
        ASSERT_EQ(run(tmp, {CTL, "--conf-dir", conf, "set", m, "run"}).status, 0);
    const std::string logs_a = tmp.file("a"), logs_b = tmp.file("b");
    Proc a = start(tmp, {SERVER, "--quiet", "--port", "5001", "--log-dir", logs_a},
                   {{"LOG_PORT", "garbage"}});
    Proc b = start(tmp, {SERVER, "--log-dir", logs_b}, {{"LOG_PORT", "5002"}});
    ASSERT_TRUE(dztest::wait_serving(
        logs_a, 10000, [&a] { return still_running(a.pid); }, 5001));
    ASSERT_TRUE(dztest::wait_serving(
        logs_b, 10000, [&b] { return still_running(b.pid); }, 5002));
    EXPECT_FALSE(port_bound());  // nothing on the default port

    const Env on_b = {{"LOG_PORT", "5002"}};
    EXPECT_EQ(run(tmp, {CTL, "--conf-dir", conf, "--port", "5001", "send", "alpha", "run", "to a"})
                  .status,
              0);
    EXPECT_EQ(run(tmp, {CTL, "--conf-dir", conf, "send", "beta", "run", "to b"}, on_b).status, 0);

    const std::string exe = dztest::on_windows() ? ".exe" : "";
    struct Case {
        std::vector<std::string> argv;
        Env env;
        std::string port, server;
    };
    const Case cases[] = {
        {{CTL, "--port", "5001", "status"},
         {},
         "port: 5001, from --port",
         "server: 127.0.0.1:5001 is held by process " + std::to_string(a.pid) +
             " (dazozeva-server" + exe + ")"},
        {{CTL, "status"},
         on_b,
         "port: 5002, from LOG_PORT",
         "server: 127.0.0.1:5002 is held by process " + std::to_string(b.pid) +
             " (dazozeva-server" + exe + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        Result r = run(tmp, c.argv, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.port + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.server + "\n"), std::string::npos) << r.out;
    }

    // The stop of A's port ends A alone; nothing listens on the default port.
    EXPECT_EQ(run(tmp, {CTL, "stop", "--port", "5001"}).status, 0);
    EXPECT_EQ(wait_exit(a.pid), 0);
    EXPECT_TRUE(still_running(b.pid));
    Result none = run(tmp, {CTL, "stop"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "dazozeva-ctl: not sent: no server listens on 127.0.0.1:1977\n");
    EXPECT_TRUE(still_running(b.pid));
    // B's own stop datagram, on a signal, goes to its port too (Windows: no signals).
    if (dztest::on_windows())
        EXPECT_EQ(run(tmp, {CTL, "stop"}, on_b).status, 0);
    else
        ASSERT_EQ(signal_process(b.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(b.pid), 0);

    EXPECT_EQ(dztest::list_dir(logs_a),
              (std::vector<std::string>{"alpha.log", "dztest-serving.log"}));
    EXPECT_EQ(dztest::list_dir(logs_b),
              (std::vector<std::string>{"beta.log", "dztest-serving.log"}));
    EXPECT_EQ(entry_texts(read_text(logs_a + "/alpha.log"), "[Normal]"),
              std::vector<std::string>{"to a"});
    EXPECT_EQ(entry_texts(read_text(logs_b + "/beta.log"), "[Normal]"),
              std::vector<std::string>{"to b"});
    EXPECT_NE(read_text(b.err_path).find("listening on 127.0.0.1:5002\n"), std::string::npos)
        << read_text(b.err_path);
}

// A port that is no port (1 to 65535), given as --port or as LOG_PORT, is a wrong command line
// for the server and for the ctl commands that talk to a server: one line that names it,
// status 2, nothing made, bound or sent. status shows it instead, with the port a process
// would use: the default.
TEST(DazozevaPrograms, RefuseAPortThatIsNoPortWithStatusTwo) {
    dztest::TempDir tmp;
    const std::string logs = tmp.file("logs"), conf = tmp.file("conf");
    ASSERT_EQ(dztest::make_dir(conf), 0);
    ASSERT_EQ(run(tmp, {CTL, "--conf-dir", conf, "set", "m", "run"}).status, 0);
    dztest::UdpCapture port;  // a datagram sent to the default port would show here
    ASSERT_TRUE(port.ok());
    const std::string srv_try = "; try 'dazozeva-server --help'\n";
    const std::string env_bad =
        "' is not a port (1 to 65535): clients send to 1977 and a server refuses to start; set "
        "it right or give --port N\n";
    struct Case {
        std::vector<std::string> argv;
        Env env;
        std::string err;
    };
    const Case cases[] = {
        {{SERVER, "--log-dir", logs, "--port", "0"},
         {},
         "dazozeva-server: not a port (1 to 65535) '0'" + srv_try},
        {{SERVER, "--log-dir", logs, "--port=65536"},
         {},
         "dazozeva-server: not a port (1 to 65535) '65536'" + srv_try},
        {{SERVER, "--log-dir", logs, "--port", "-1977"},
         {},
         "dazozeva-server: not a port (1 to 65535) '-1977'" + srv_try},
        {{SERVER, "--log-dir", logs, "--port"},
         {},
         "dazozeva-server: a value must follow '--port'" + srv_try},
        {{SERVER, "--log-dir", logs},
         {{"LOG_PORT", "abc"}},
         "dazozeva-server: LOG_PORT 'abc' is not a port (1 to 65535); clients would send to the "
         "default 127.0.0.1:1977\n"},
        {{CTL, "--port", "x", "status"},
         {},
         "dazozeva-ctl status: not a port (1 to 65535) 'x'; try 'dazozeva-ctl status --help'\n"},
        {{CTL, "stop", "--port="},
         {},
         "dazozeva-ctl stop: a port must follow '--port'; try 'dazozeva-ctl stop --help'\n"},
        {{CTL, "stop"}, {{"LOG_PORT", "70000"}}, "dazozeva-ctl: LOG_PORT '70000" + env_bad},
        {{CTL, "--conf-dir", conf, "send", "m", "run", "hi"},
         {{"LOG_PORT", " 1977"}},
         "dazozeva-ctl: LOG_PORT ' 1977" + env_bad},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.argv) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        Result r = run(tmp, c.argv, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(dztest::file_exists(logs));
    }
    std::vector<unsigned char> got;
    EXPECT_FALSE(port.recv(got, 0)) << "a refused command sent a datagram";
}

// status names the port a process of its environment would use, and where it came from: the
// default, LOG_PORT, --port over LOG_PORT, and for a LOG_PORT that is no port the default with
// the reason. Nothing listens on any of them here: status 3.
TEST(DazozevaCtl, StatusNamesThePortAProcessWouldUse) {
    dztest::TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string port;
    };
    const Case cases[] = {
        {{}, {}, "port: 1977, the default (LOG_PORT is unset)"},
        {{}, {{"LOG_PORT", ""}}, "port: 1977, the default (LOG_PORT is unset)"},
        {{}, {{"LOG_PORT", "5000"}}, "port: 5000, from LOG_PORT"},
        {{"--port", "6000"}, {{"LOG_PORT", "5000"}}, "port: 6000, from --port"},
        {{"--port=6000"}, {{"LOG_PORT", "none"}}, "port: 6000, from --port"},
        {{},
         {{"LOG_PORT", "none"}},
         "port: 1977, the default: LOG_PORT 'none' is not a port (1 to 65535), so clients send to "
         "1977 and a server refuses to start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        std::vector<std::string> argv = {CTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("status");
        Result r = run(tmp, argv, c.env);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(c.port + "\nserver: none; nothing holds 127.0.0.1:", 0), 0u) << r.out;
    }
}

// --help and --version of both programs, and the help of each command: status 0, the text on
// standard output, nothing on standard error.
TEST(DazozevaPrograms, PrintHelpAndVersion) {
    dztest::TempDir tmp;
    struct Case {
        std::vector<std::string> argv;
        std::string starts;
    };
    const std::string version = DAZOZEVA_TEST_VERSION;
    const Case cases[] = {
        {{SERVER, "--help"}, "Usage: dazozeva-server"},
        {{SERVER, "-h"}, "Usage: dazozeva-server"},
        {{SERVER, "--version"}, "dazozeva-server " + version + "\n"},
        {{CTL, "--help"}, "Usage: dazozeva-ctl"},
        {{CTL, "--version"}, "dazozeva-ctl " + version + "\n"},
        {{CTL, "list", "--help"}, "Usage: dazozeva-ctl [--conf-dir DIR] list"},
        {{CTL, "set", "-h"}, "Usage: dazozeva-ctl [--conf-dir DIR] set MODULE LEVEL"},
        {{CTL, "set-default", "--help"}, "Usage: dazozeva-ctl [--conf-dir DIR] set-default"},
        {{CTL, "send", "--help"}, "Usage: dazozeva-ctl [--conf-dir DIR] send"},
        {{CTL, "stop", "--help"}, "Usage: dazozeva-ctl [--conf-dir DIR] stop"},
        {{CTL, "status", "--help"}, "Usage: dazozeva-ctl [--conf-dir DIR] status"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back());
        Result r = run(tmp, c.argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.compare(0, c.starts.size(), c.starts), 0) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(port_bound());
}
