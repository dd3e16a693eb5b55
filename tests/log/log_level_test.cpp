// SPDX-License-Identifier: MIT
// Tests of module identity and level configuration: registration, the level a log.cfg content
// gives, the reload gated by the clock and by the modification time, storing and listing
// levels, unusable CONF_DIR values and files, and the console echo. A fake clock moves time
// without sleeping; each test starts from the state of a new process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "log/log.h"
#include "log/log_buf.h"
#include "log/log_level_fixture.h"
#include "logexhg/logexhg.h"
#include "support/test_support.h"

namespace {

using namespace dzlevel;  // the fixture and its helpers, shared with the platform parts

TEST_F(LogLevel, BeforeRegistrationIsOneAndLooksAtNothing) {
    write_cfg("log/level = 5\n", 100000);
    tick(10);
    EXPECT_EQ(log_curlevel(), 1);
    EXPECT_EQ(clock_reads.load(), 0);
    EXPECT_EQ(name_now(), "");
    EXPECT_EQ(cfg_text(), "log/level = 5\n");
}

TEST_F(LogLevel, FirstRegistrationWithoutFileCreatesIt) {
    log_setname("app");
    EXPECT_EQ(name_now(), "app");
    EXPECT_EQ(cfg_text(), "log =\nlog/level =\nlog/level/app = 1\n");
    EXPECT_EQ(dztest::list_dir(dir.path()), (std::vector<std::string>{"log.cfg", "log.cfg.lock"}));
    EXPECT_EQ(log_curlevel(), 1);
    // A second later the new file counts as changed and is read.
    dztest::write_file(cfg, "log/level/app = 4\n");
    tick();
    EXPECT_EQ(log_curlevel(), 4);
}

TEST_F(LogLevel, RegistrationReadsTheLevelTheFileGives) {
    const char *same = nullptr;  // the file stays as written
    // Where the file gives less than 2, the registration stores 1, and that is the level.
    const struct {
        const char *file;
        int level;
        const char *after;
    } cases[] = {
        {"log/level/app = 3\n", 3, same},
        {"log/level = 4\n", 4, same},
        {"log/level = 1\n", 1, "log/level = 1\nlog/level/app = 1\n"},
        {"log/level =\n", 1, "log/level =\nlog/level/app = 1\n"},
        {"log/level = 3\nlog/level/other = 5\n", 3, same},
        {"log/level = 2\nlog/level/app = 7\n", 5, same},
        {"log/level = 2\nlog/level/app = -2\n", 1, "log/level = 2\nlog/level/app = 1\n"},
        {"log/level = 2\nlog/level/app = 0\n", 1, "log/level = 2\nlog/level/app = 1\n"},
        {"log/level = 2\nlog/level/app = x3\n", 1, "log/level = 2\nlog/level/app = 1\n"},
        {"log/level = 4\nlog/level/app =\n", 1, "log/level = 4\nlog/level/app = 1\n"},
        {"log/level = 1\nlog/level/app = %202x\n", 2, same},
        {"log/level = 1\nlog/level/app = +3\n", 3, same},
        // Only 15 characters of a content are read.
        {"log/level = 1\nlog/level/app = 000000000000004\n", 4, same},
        {"log/level = 1\nlog/level/app = 0000000000000004\n", 1,
         "log/level = 1\nlog/level/app = 1\n"},
        // No "log/level" node: nothing to read; the store adds an empty default as the parent.
        {"log = 5\n", 1, "log = 5\nlog/level =\nlog/level/app = 1\n"},
        // The operator's comments and spacing stay.
        {"# mine\nlog/level=1 # quiet\n# end\n", 1,
         "# mine\nlog/level=1 # quiet\nlog/level/app = 1\n# end\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        restart();
        write_cfg(c.file, 100000);
        log_setname("app");
        EXPECT_EQ(log_curlevel(), c.level);
        EXPECT_EQ(cfg_text(), c.after != nullptr ? c.after : c.file);
    }
}

TEST_F(LogLevel, ReloadWaitsForTheNextSecond) {
    write_cfg("log/level/app = 3\n", 100000);
    log_setname("app");
    write_cfg("log/level/app = 4\n", 100001);
    EXPECT_EQ(log_curlevel(), 3);
    tick();
    EXPECT_EQ(log_curlevel(), 4);
}

TEST_F(LogLevel, ReloadWaitsForADifferentFile) {
    write_cfg("log/level/app = 3\n", 100000);
    log_setname("app");
    // Rewritten in place with the same time to the nanosecond and the same size: nothing tells
    // it from the file read, so it is not seen.
    write_cfg("log/level/app = 4\n", 100000);
    tick();
    EXPECT_EQ(log_curlevel(), 3);
    set_mtime(99000);  // an earlier time is a change too
    tick();
    EXPECT_EQ(log_curlevel(), 4);

    // A file that does not open keeps the cached level, and what it looked like is
    // remembered: mended in place under the same time and size it stays unread until it
    // changes again.
    write_cfg("log/level/app - 5\n", 100002);
    tick();
    EXPECT_EQ(log_curlevel(), 4);
    write_cfg("log/level/app = 5\n", 100002);
    tick();
    EXPECT_EQ(log_curlevel(), 4);
    set_mtime(100003);
    tick();
    EXPECT_EQ(log_curlevel(), 5);

    ASSERT_EQ(remove(cfg.c_str()), 0);  // stat fails: cached level
    tick();
    EXPECT_EQ(log_curlevel(), 5);
}

// A clock set back (by an hour, or by a second) makes a check at once, then one a second as
// before: a level change is never frozen for the length of the step.
TEST_F(LogLevel, ClockSetBackChecksAtOnceThenOnceASecond) {
    write_cfg("log/level/app = 3\n", 100000);
    log_setname("app");
    write_cfg("log/level/app = 4\n", 100001);
    tick(-3600);
    EXPECT_EQ(log_curlevel(), 4);
    write_cfg("log/level/app = 5\n", 100002);
    EXPECT_EQ(log_curlevel(), 4);  // within the same second: no new check
    tick();
    EXPECT_EQ(log_curlevel(), 5);
    write_cfg("log/level/app = 2\n", 100003);
    tick(-1);
    EXPECT_EQ(log_curlevel(), 2);
    // Back where the clock was before the step: checked again, once.
    tick(3600);
    write_cfg("log/level/app = 3\n", 100004);
    EXPECT_EQ(log_curlevel(), 3);
    write_cfg("log/level/app = 4\n", 100005);
    EXPECT_EQ(log_curlevel(), 3);
}

std::vector<std::string> sent_names;  // the records that send_record() saw, by name
int send_record(int len, const void *buf) {
    if (len >= static_cast<int>(sizeof(log_record)))
        sent_names.push_back(static_cast<const log_record *>(buf)->name);
    return 0;
}

// Right after a registration stores LOG_NONE for a module that had no level, the module is at
// LOG_NONE: a record of that level goes out at once, not only after the next change.
TEST_F(LogLevel, RegistrationHasTheLevelItStoredAtOnce) {
    write_cfg("log =\nlog/level =\n", 100000);
    known_hooks.send.store(send_record);
    sent_names.clear();
    log_setname("fresh");
    EXPECT_EQ(cfg_text(), "log =\nlog/level =\nlog/level/fresh = 1\n");
    EXPECT_EQ(log_curlevel(), LOG_NONE);
    EXPECT_EQ(writeLogInfo(nullptr, LOG_NONE, __FILE__, __LINE__, "hi"), 0);
    EXPECT_EQ(writeLogInfo(nullptr, LOG_FATAL, __FILE__, __LINE__, "filtered"), LOG_NONE);
    EXPECT_EQ(sent_names, std::vector<std::string>{"fresh"});
    known_hooks.send.store(nullptr);
}

// A store that changes nothing writes nothing: a registration of a module already at 1 (at
// every start of its program), and a level stored again, leave log.cfg as it is, the same
// file with its time; a store that changes the level does replace it.
TEST_F(LogLevel, StoreThatChangesNothingLeavesTheFileAlone) {
    write_cfg("# by hand\nlog =\nlog/level =\nlog/level/app = 1\nlog/level/other=3\n", 100000);
    struct stat before;
    ASSERT_EQ(stat(cfg.c_str(), &before), 0);
    const struct {
        const char *what;
        std::function<void()> call;
    } calls[] = {
        {"registration at 1", [] { log_setname("app"); }},
        {"the same level again", [] { EXPECT_EQ(log_setlevel("app", 1), 0); }},
        {"the same level, clamped", [] { EXPECT_EQ(log_setlevel("app", -4), 0); }},
        {"another module's, as written by hand", [] { EXPECT_EQ(log_setlevel("other", 3), 0); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        c.call();
        struct stat after;
        ASSERT_EQ(stat(cfg.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    EXPECT_EQ(cfg_text(), "# by hand\nlog =\nlog/level =\nlog/level/app = 1\nlog/level/other=3\n");
    EXPECT_EQ(log_setlevel("app", 2), 0);
    EXPECT_EQ(cfg_text(), "# by hand\nlog =\nlog/level =\nlog/level/app = 2\nlog/level/other=3\n");
}

// An edit within the second of the last read is seen at the next check: a new time in the
// same second (nanoseconds), a new size under the same time, or a new file renamed over the
// old one under the same time and size.
TEST_F(LogLevel, SecondEditWithinTheSameSecondIsSeen) {
    struct Edit {
        const char *what;
        std::string text;
        long nsec;    // of the modification time, in the same second as the first write
        bool rename;  // written as a new file renamed over log.cfg
        int level;    // the level seen at the next check
    };
    const Edit edits[] = {
        {"later in the same second", "log/level/app = 4\n", 500000000, false, 4},
        {"a new size under the same time", "log/level/app = 5 \n", 500000000, false, 5},
        {"a new file under the same time and size", "log/level/app = 2 \n", 500000000, true, 2},
    };
    write_cfg("log/level/app = 3\n", 100000);
    log_setname("app");
    ASSERT_EQ(log_curlevel(), 3);
    int before = 3;
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.what);
        const std::string file = e.rename ? dir.file("next") : cfg;
        dztest::write_file(file, e.text);
        ASSERT_EQ(dzclient::set_mtime(file, 100000, e.nsec), 0);
        if (e.rename) ASSERT_EQ(dzclient::replace_file(file, cfg), 0);
        EXPECT_EQ(log_curlevel(), before);  // no check before the next second
        tick();
        EXPECT_EQ(log_curlevel(), e.level);
        before = e.level;
    }
}

// A registration decides on the level that the file holds for the new name, also when the
// file is unchanged since the level was read for another name.
TEST_F(LogLevel, RegistrationReadsTheNewNamesLevel) {
    write_cfg("log/level = 2\nlog/level/a = 3\nlog/level/b = 4\n", 100000);
    log_setname("a");
    log_unsetname();
    EXPECT_EQ(name_now(), "");
    const int reads = clock_reads.load();
    EXPECT_EQ(log_curlevel(), 3);
    EXPECT_EQ(clock_reads.load(), reads);  // unregistered: the clock is not read
    log_setname("b");
    EXPECT_EQ(log_curlevel(), 4);
    log_setname("c");
    EXPECT_EQ(log_curlevel(), 2);  // the default
    EXPECT_EQ(cfg_text(), "log/level = 2\nlog/level/a = 3\nlog/level/b = 4\n");

    // Below 2, each name gets its node.
    restart();
    write_cfg("log/level = 0\nlog/level/a = 0\n", 100000);
    log_setname("a");
    log_unsetname();
    log_setname("b");
    EXPECT_EQ(log_curlevel(), 1);  // what its registration stored
    EXPECT_EQ(cfg_text(), "log/level = 0\nlog/level/a = 1\nlog/level/b = 1\n");
    tick();
    EXPECT_EQ(log_curlevel(), 1);
}

// The empty name leaves the client unregistered and reads nothing; below 2 the cached level
// has the default stored as 1, but only where the file does not configure one of 2 or more.
TEST_F(LogLevel, EmptyNameStaysUnregisteredAndSetsAnUnsetDefault) {
    log_setname("");
    EXPECT_EQ(name_now(), "");
    EXPECT_EQ(cfg_text(), "log =\nlog/level = 1\n");
    EXPECT_EQ(clock_reads.load(), 0);
    write_cfg("log/level = 4\nlog/level/x = 3\n", 100000);
    log_setname("");
    EXPECT_EQ(cfg_text(), "log/level = 4\nlog/level/x = 3\n");
    write_cfg("log/level =\nlog/level/x = 3\n", 100000);
    log_setname("");
    EXPECT_EQ(cfg_text(), "log/level = 1\nlog/level/x = 3\n");
    log_setname(nullptr);  // does nothing at all
    EXPECT_EQ(cfg_text(), "log/level = 1\nlog/level/x = 3\n");
}

TEST_F(LogLevel, SetLevelStoresClampedDigits) {
    write_cfg("# kept by hand\nlog =\nlog/level = 4\nlog/level/app = 3\n", 100000);
    EXPECT_EQ(log_setlevel(nullptr, 9), 0);
    EXPECT_EQ(cfg_text(), "# kept by hand\nlog =\nlog/level = 5\nlog/level/app = 3\n");
    EXPECT_EQ(log_setlevel("", -3), 0);
    EXPECT_EQ(log_setlevel("new", 0), 0);
    EXPECT_EQ(log_setlevel("app", 4), 0);
    EXPECT_EQ(log_setlevel("a b/c=d", 2), 0);
    EXPECT_EQ(cfg_text(),
              "# kept by hand\nlog =\nlog/level = 1\nlog/level/app = 4\nlog/level/new = 1\n"
              "log/level/a%20b%2Fc%3Dd = 2\n");
    EXPECT_EQ(log_setlevel("a b/c=d", 3), 0);  // found again, not added twice
    log_setname("a b/c=d");
    EXPECT_EQ(log_curlevel(), 3);
    EXPECT_EQ(listing(),
              "\tapp                             LOG_RUN\n"
              "\tnew                             LOG_NONE\n"
              "\ta b/c=d                         LOG_WARN\n");
}

TEST_F(LogLevel, SetLevelStartsANewTreeOnlyWhereThereIsNone) {
    dztest::write_file(cfg, "# nothing but comments\n\n");
    EXPECT_EQ(log_setlevel("app", 2), 0);
    EXPECT_EQ(cfg_text(), "log =\nlog/level =\nlog/level/app = 2\n# nothing but comments\n\n");

    // Files that cannot be read are never replaced, not by a store nor by a registration.
    const char *kept[] = {"log = 1\nlog/level/app: 3\n", "log/level = 1\n/x = 2\n"};
    for (const char *text : kept) {
        SCOPED_TRACE(text);
        restart();
        write_cfg(text, 100000);
        EXPECT_EQ(log_setlevel("app", 2), -1);
        log_setname("app");
        EXPECT_EQ(cfg_text(), text);
        EXPECT_EQ(log_curlevel(), 1);
    }
    // A file of another root opens, but the store has nowhere to go: nothing is saved, and
    // the store says so.
    write_cfg("other/level = 1\n", 100000);
    EXPECT_EQ(log_setlevel("app", 2), -1);
    EXPECT_EQ(cfg_text(), "other/level = 1\n");

    ASSERT_EQ(remove(cfg.c_str()), 0);
    ASSERT_EQ(dzclient::make_dir(cfg), 0);
    EXPECT_EQ(log_setlevel("app", 2), -1);
    ASSERT_EQ(rmdir(cfg.c_str()), 0);

    if (dzclient::mode_zero_hides()) {  // permission bits do not stop root
        write_cfg("log/level = 1\n", 100000);
        ASSERT_EQ(chmod(cfg.c_str(), 0), 0);
        EXPECT_EQ(log_setlevel("app", 2), -1);
        ASSERT_EQ(chmod(cfg.c_str(), 0644), 0);
        EXPECT_EQ(cfg_text(), "log/level = 1\n");
    }
}

// Something other than a regular file at log.cfg, there or at the end of a link: every call
// returns at once (run in a child that must end within its bound), nothing reads or replaces
// it, the reload keeps its level and a store refuses. Windows has neither FIFOs nor links the
// store follows: there only the directory is tried.
TEST_F(LogLevel, SpecialFileAsLogCfgIsNeitherWaitedOnNorReplaced) {
    const struct {
        const char *what;
        const char *kind;  // "fifo", "dir", "link-to-fifo"
    } cases[] = {{"a FIFO", "fifo"}, {"a directory", "dir"}, {"a link to a FIFO", "link-to-fifo"}};
    for (const auto &c : cases) {
        if (!special_kind_here(c.kind)) continue;
        SCOPED_TRACE(c.what);
        dztest::in_child([&] {
            const std::string fifo = dir.file("fifo");
            const std::string kind = c.kind;
            if (kind == "dir") {
                ASSERT_EQ(dzclient::make_dir(cfg), 0);
            } else {
                make_special(kind, cfg, fifo);
            }
            restart();
            log_setname("app");  // reads nothing, and its store of 1 is refused
            EXPECT_EQ(log_curlevel(), 1);
            EXPECT_EQ(log_setlevel("app", 3), -1);
            EXPECT_EQ(log_setlevel(nullptr, 3), -1);
            EXPECT_EQ(listing(), "");
            EXPECT_EQ(log_listlevel2file(dir.file("list.txt").c_str()), 0);
            for (int i = 0; i < 3; ++i) {
                tick();
                EXPECT_EQ(writeLogInfo(nullptr, LOG_RUN, __FILE__, __LINE__, "x"), 1);
            }
            expect_special(kind, cfg);
            if (kind == "dir") EXPECT_EQ(dztest::list_dir(cfg), std::vector<std::string>{});
        });
        // The next case starts from an empty directory.
        for (const std::string &name : dztest::list_dir(dir.path())) {
            const std::string p = dir.file(name);
            if (rmdir(p.c_str()) != 0) ASSERT_EQ(unlink(p.c_str()), 0) << p;
        }
    }
}

int send_nothing(int len, const void *buf) {
    (void)len;
    (void)buf;
    return 0;
}

// Each emitting and printing call asks for the level once and uses that one answer both to
// filter and to decide on the file-and-line prefix, so a reload between two questions can never
// make them disagree: with a check due at every clock read, one call reads the clock once.
TEST_F(LogLevel, EachCallReadsTheLevelOnce) {
    write_cfg("log/level/app = 5\n", 100000);
    log_setname("app");
    known_hooks.send.store(send_nothing);
    const unsigned char byte = 1;
    const struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"writeLogInfo", [] { return writeLogInfo(nullptr, LOG_RUN, "f.c", 1, "x"); }},
        {"writeLogHex", [&] { return writeLogHex(nullptr, LOG_RUN, "f.c", 1, &byte, 1, "x"); }},
        {"printLogInfo", [] { return printLogInfo(LOG_RUN, "f.c", 1, "x"); }},
        {"printLogHex", [&] { return printLogHex(LOG_RUN, "f.c", 1, &byte, 1, "x"); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        tick();
        const int before = clock_reads.load();
        const std::string out = capture_stdout([&] { EXPECT_EQ(c.call(), 0); });
        EXPECT_EQ(clock_reads.load() - before, 1);
        if (c.what[0] == 'p') EXPECT_EQ(out.rfind("--  file [f.c] line [1] x", 0), 0u) << out;
    }
    known_hooks.send.store(nullptr);
}

TEST_F(LogLevel, UnusableConfDirMakesNothing) {
    dztest::TempDir work;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    const std::string too_long(504, 'd');
    const char *values[] = {nullptr, "", too_long.c_str()};
    for (const char *v : values) {
        SCOPED_TRACE(v == nullptr ? "unset" : v);
        restart();
        dztest::EnvGuard dir_env("CONF_DIR", v);
        log_setname("app");
        EXPECT_EQ(name_now(), "app");
        EXPECT_EQ(log_setlevel("app", 3), -1);
        EXPECT_EQ(log_setlevel(nullptr, 3), -1);
        FILE *f = tmpfile();
        EXPECT_EQ(log_listlevel(f), 0);
        EXPECT_EQ(ftell(f), 0);
        fclose(f);
        tick();
        EXPECT_EQ(log_curlevel(), 1);
        EXPECT_FALSE(dztest::file_exists("(null)"));
        EXPECT_FALSE(dztest::file_exists(cfg));
    }
    ASSERT_EQ(chdir(cwd), 0);

    // The reload looks for the path again at each check while it has none, so a CONF_DIR set
    // later in the process is taken up.
    write_cfg("log/level/app = 3\n", 100000);
    tick();
    EXPECT_EQ(log_curlevel(), 3);
}

TEST_F(LogLevel, ConfDirOf503CharactersIsUsed) {
    DZTEST_SKIP_ON_WINDOWS("its file functions take no path longer than 260 characters");
    std::string deep = dir.path();
    while (deep.size() < 503) {
        const size_t room = 503 - deep.size() - 1;
        deep += "/" + std::string(room < 200 ? room : 200, 'c');
        if (deep.back() == '/') deep.back() = 'c';
        ASSERT_EQ(dzclient::make_dir(deep), 0) << deep;
    }
    ASSERT_EQ(deep.size(), 503u);
    dztest::EnvGuard dir_env("CONF_DIR", deep.c_str());
    EXPECT_EQ(log_setlevel("app", 4), 0);
    EXPECT_EQ(dztest::read_file(deep + "/log.cfg"), "log =\nlog/level =\nlog/level/app = 4\n");
    log_setname("app");
    EXPECT_EQ(log_curlevel(), 4);
}

TEST_F(LogLevel, ModuleNamesLongerThan117CharactersUseTheDefault) {
    const std::string fits(117, 'm');
    const std::string too_long = fits + "x";
    EXPECT_EQ(log_setlevel(fits.c_str(), 2), 0);
    const std::string before = cfg_text();
    EXPECT_EQ(before, "log =\nlog/level =\nlog/level/" + fits + " = 2\n");
    EXPECT_EQ(log_setlevel(too_long.c_str(), 3), -1);
    EXPECT_EQ(cfg_text(), before);

    // Registered, the long name reads the default, never the node of the name cut short.
    write_cfg("log/level = 4\nlog/level/" + fits + " = 2\n", 100000);
    log_setname(too_long.c_str());
    EXPECT_EQ(log_curlevel(), 4);
    EXPECT_EQ(name_now(), too_long);

    const std::string huge(300, 'h');
    log_setname(huge.c_str());
    EXPECT_EQ(name_now(), std::string(127, 'h'));
}

TEST_F(LogLevel, NameCopyCutsToTheBuffer) {
    write_cfg("log/level = 3\n", 100000);
    log_setname("application");
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(log_name_copy(buf, 4), 3u);
    EXPECT_STREQ(buf, "app");
    EXPECT_EQ(log_name_copy(buf, 1), 0u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(log_name_copy(buf, 0), 0u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(log_name_copy(nullptr, 8), 0u);
}

TEST_F(LogLevel, ListingShowsEveryModuleWithoutClamping) {
    const std::string long_name(40, 'n');
    write_cfg(
        "log/level = 3\nlog/level/a = 1\nlog/level/b = 2\nlog/level/c = 3\n"
        "log/level/d = 4\nlog/level/e = 5\nlog/level/f = 7\nlog/level/g = 0\n"
        "log/level/h =\nlog/level/i = -1\nlog/level/j = %202x\nlog/level/" +
            long_name + " = 2\nlog/level/a/sub = 5\n",
        100000);
    const std::string expected =
        "\ta                               LOG_NONE\n"
        "\tb                               LOG_FATAL\n"
        "\tc                               LOG_WARN\n"
        "\td                               LOG_RUN\n"
        "\te                               LOG_DEBUG\n"
        "\tf                               INVALID\n"
        "\tg                               INVALID\n"
        "\th                               INVALID\n"
        "\ti                               INVALID\n"
        "\tj                               LOG_FATAL\n"
        "\t" +
        long_name + "LOG_FATAL\n";
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(log_listlevel(nullptr), 0); }), expected);

    const std::string out = dir.file("list.txt");
    EXPECT_EQ(log_listlevel2file(out.c_str()), 0);
    EXPECT_EQ(dztest::read_file(out), dzclient::as_text_file(expected));
    EXPECT_EQ(log_listlevel2file(dir.file("none/list.txt").c_str()), -1);
    EXPECT_FALSE(dztest::file_exists(dir.file("none")));
}

TEST_F(LogLevel, ListingWritesNothingWithoutModules) {
    const char *files[] = {"log = 1\n", "log/level = 3\n", "log/other/a = 1\n", "broken\n"};
    for (const char *text : files) {
        SCOPED_TRACE(text);
        write_cfg(text, 100000);
        EXPECT_EQ(listing(), "");
    }
    ASSERT_EQ(remove(cfg.c_str()), 0);
    EXPECT_EQ(listing(), "");
}

TEST_F(LogLevel, EchoIsSwitchedOnByOpenInAnyCase) {
    const struct {
        const char *value;
        bool on;
    } cases[] = {{"Open", true},   {"OPEN", true},    {"open", true}, {" open", false},
                 {"open ", false}, {"opened", false}, {"", false},    {nullptr, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        restart();
        dztest::EnvGuard env("__ny_log__", c.value);
        EXPECT_EQ(log_echo.load(), &log_echo_none);
        log_setname("app");
        EXPECT_EQ(log_echo.load(), c.on ? &log_echo_print : &log_echo_none);
    }
    // Once on, it stays on.
    restart();
    {
        dztest::EnvGuard env("__ny_log__", "Open");
        log_setname("app");
    }
    log_setname("other");
    log_unsetname();
    EXPECT_EQ(log_echo.load(), &log_echo_print);
}

TEST_F(LogLevel, EchoPrintsOneLineWithItsWord) {
    const std::string out = capture_stdout([] {
        log_echo_none("app", 3, "never shown");
        const int levels[] = {0, 1, 2, 3, 4, 5, 9};
        for (int level : levels) log_echo_print("app", level, "text");
        log_echo_print("a-module-name-of-20c", 5, "");
    });
    EXPECT_EQ(out,
              "app             [NONE]\ttext\n\n"
              "app             [NONE]\ttext\n\n"
              "app             [FATAL]\ttext\n\n"
              "app             [RUN]\ttext\n\n"
              "app             [WARN]\ttext\n\n"
              "app             [DEBUG]\ttext\n\n"
              "app             [DEBUG]\ttext\n\n"
              "a-module-name-of-20c[DEBUG]\t\n\n");
}

struct sent_record {
    std::string name, text;
};
std::vector<sent_record> sent_records;  // what send_whole() saw
int send_whole(int len, const void *buf) {
    const log_record *rec = static_cast<const log_record *>(buf);
    if (len >= static_cast<int>(sizeof(log_record)))
        sent_records.push_back({rec->name, reinterpret_cast<const char *>(rec + 1)});
    return 0;
}

size_t compose_m(char *buf, size_t cap, void *ctx) {
    (void)ctx;
    if (cap > 0) buf[0] = 'm';
    return 1;
}

// A record sent under a name with a node of its own is filtered by that node's level, and a
// filtered call returns it; any other name, the registered one and null go by the registered
// module's level. The name's level also decides the file-and-line prefix, and a reload brings
// the names' new levels with the module's.
TEST_F(LogLevel, RecordNamesWithANodeHaveTheirOwnLevel) {
    write_cfg(
        "log =\nlog/level = 2\nlog/level/app = 3\nlog/level/billing.db = 5\n"
        "log/level/quiet = 1\nlog/level/web/cache = 4\nlog/level/blank =\n",
        100000);
    log_setname("app");
    ASSERT_EQ(log_curlevel(), 3);
    known_hooks.send.store(send_whole);
    const std::string too_long(118, 'q');  // no node path for it
    const char *plain = "m", *prefixed = "file [f.c] line [9]\nm", *none = nullptr;
    const struct {
        const char *name;
        int level;
        int result;        // 0 when it passed
        const char *text;  // the record sent, or none
    } cases[] = {
        {nullptr, 4, 3, none},
        {nullptr, 3, 0, plain},
        {"app", 4, 3, none},
        {"app", 3, 0, plain},
        {"billing.db", 5, 0, prefixed},
        {"quiet", 2, 1, none},
        {"quiet", 1, 0, plain},
        {"web/cache", 4, 0, plain},
        {"web/cache", 5, 4, none},
        // Level 0 passes nothing: a node without content, and a parent that only its child's
        // line names.
        {"blank", 1, 0, none},
        {"web", 1, 0, none},
        {"unlisted", 3, 0, plain},
        {"unlisted", 4, 3, none},
        {"billing", 5, 3, none},
        {"billing.db.x", 4, 3, none},
        {too_long.c_str(), 4, 3, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " at " +
                     std::to_string(c.level));
        for (const int call : {0, 1, 2}) {
            SCOPED_TRACE(call == 0 ? "writeLogInfo" : call == 1 ? "writeLogHex" : "log_write_with");
            sent_records.clear();
            const unsigned char byte = 7;
            const int r = call == 0 ? writeLogInfo(c.name, c.level, "f.c", 9, "m")
                          : call == 1
                              ? writeLogHex(c.name, c.level, "f.c", 9, &byte, 1, "m")
                              : log_write_with(c.name, c.level, "f.c", 9, compose_m, nullptr);
            EXPECT_EQ(r, c.result);
            ASSERT_EQ(sent_records.size(), c.text != nullptr ? 1u : 0u);
            if (c.text != nullptr) EXPECT_EQ(sent_records[0].text, c.text);
        }
    }

    write_cfg("log/level = 2\nlog/level/app = 3\nlog/level/billing.db = 2\nlog/level/new = 5\n",
              100001);
    tick();
    EXPECT_EQ(writeLogInfo("billing.db", LOG_WARN, "f.c", 9, "m"), LOG_FATAL);
    EXPECT_EQ(writeLogInfo("quiet", LOG_WARN, "f.c", 9, "m"), 0);  // its node is gone
    EXPECT_EQ(writeLogInfo("new", LOG_DEBUG, "f.c", 9, "m"), 0);
    // Registered under the name, the module's level is what the name gets, as for null.
    log_setname("new");
    EXPECT_EQ(writeLogInfo("new", LOG_DEBUG, "f.c", 9, "m"), 0);
    EXPECT_EQ(writeLogInfo("app", LOG_RUN, "f.c", 9, "m"), LOG_WARN);
    log_setname("billing.db");
    EXPECT_EQ(writeLogInfo("billing.db", LOG_WARN, "f.c", 9, "m"), LOG_FATAL);
    EXPECT_EQ(writeLogInfo("new", LOG_DEBUG, "f.c", 9, "m"), 0);
    known_hooks.send.store(nullptr);
}

// Hand-written level words read as their levels, in any case, for the module, the default and
// the listing; anything else that is not a number reads as before.
TEST_F(LogLevel, LevelWordsInTheFileReadAsTheirLevels) {
    const struct {
        const char *con;
        int level;  // the level the content gives; below 2 the registration stores 1
        const char *listed;
    } cases[] = {
        {"none", 1, "LOG_NONE"},     {"fatal", 2, "LOG_FATAL"},  {"warn", 3, "LOG_WARN"},
        {"run", 4, "LOG_RUN"},       {"debug", 5, "LOG_DEBUG"},  {"DEBUG", 5, "LOG_DEBUG"},
        {"Warn", 3, "LOG_WARN"},     {"info", 4, "LOG_RUN"},     {"Error", 2, "LOG_FATAL"},
        {"%20run%09", 4, "LOG_RUN"}, {"5debug", 5, "LOG_DEBUG"}, {"debug5", 0, "INVALID"},
        {"debugx", 0, "INVALID"},    {"de bug", 0, "INVALID"},   {"warning", 0, "INVALID"},
        {"LOG_RUN", 0, "INVALID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.con);
        restart();
        const std::string file = std::string("log/level = 1\nlog/level/app = ") + c.con + "\n";
        write_cfg(file, 100000);
        EXPECT_EQ(listing(), std::string("\tapp                             ") + c.listed + "\n");
        log_setname("app");
        EXPECT_EQ(log_curlevel(), c.level < 2 ? 1 : c.level);
        if (c.level >= 2) EXPECT_EQ(cfg_text(), file) << "a level read is not stored again";
        // The same word as the default, for a module without a node of its own.
        restart();
        write_cfg(std::string("log/level = ") + c.con + "\nlog/level/app = 2\n", 100000);
        log_setname("other");
        EXPECT_EQ(log_curlevel(), c.level < 2 ? 1 : c.level);
    }
}

#ifndef NDEBUG
// The rules the client states are asserted where a debug build can check them, and a broken
// rule stops the process there rather than leave it wrong. Here, the name's sequence lock: a
// store that finds the sequence odd (a second writer inside the lock, or one that stopped
// midway) would leave every reader retrying for ever.
TEST(LogClientRules, AStoreThatFindsTheNameSequenceOddStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            log_hot.name_seq.store(1);
            log_unsetname();
        },
        "log_name_seq is even between stores");
}

// A text builder over no room at all: its terminating zero would have no place.
TEST(LogClientRules, ABuilderWithoutRoomForItsZeroStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    char one = 'x';
    known_buf b;
    EXPECT_DEATH(known_buf_init(&b, &one, 0), "the zero byte needs a place");
}
#endif

}  // namespace
