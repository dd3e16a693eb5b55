// SPDX-License-Identifier: MIT
// The results that include/dazozeva.h documents for each public function, read through the
// calls: one row per function and input, each in a process of its own with a fresh $CONF_DIR
// (or none), the module "mod" registered at LOG_RUN where the row asks for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "support/test_support.h"

namespace {

using dzclient::FdCapture;
using dzclient::in_child;

// What a row's call may use: the row's temporary directory.
struct place {
    // Borrowed from the child's block that runs the row, so it is good only while the call lasts.
    const dztest::TempDir &dir;
};

// What the child does before the call: registered writes a log.cfg with level 4 and names the
// module "mod"; unregistered has a fresh $CONF_DIR but no module; no_conf_dir passes a null value
// for $CONF_DIR and registers nothing either.
enum class setup { registered, unregistered, no_conf_dir };

// function and input only label a failure; before, want and call drive the row. want is 0, -1 or,
// for a filtered call, the current level, so a filtered row at level 4 wants LOG_RUN.
struct contract_row {
    const char *function;  // the function whose comment promises the result
    const char *input;     // the case, in words
    setup before;          // the client's state when the call is made
    int want;              // the documented result
    std::function<int(const place &)> call;
};

// The lambda becomes a std::function here and is moved into the row; what it holds by reference
// stays owned by the test and has to outlive the loop over the rows.
contract_row row(const char *function, const char *input, setup before, int want,
                 std::function<int(const place &)> call) {
    return contract_row{function, input, before, want, std::move(call)};
}

// A writer for log_write_with() that counts its calls through ctx. It returns the length of its
// text, 1, even when cap is 0 and nothing could be stored, and it puts no zero byte after the x.
size_t compose_x(char *buf, size_t cap, void *ctx) {
    ++*static_cast<int *>(ctx);
    if (cap > 0) buf[0] = 'x';
    return 1;
}

// The row's result, or -100 when the call of the writer did not match the filter.
int with_writer(int level) {
    int calls = 0;
    const int r = log_write_with(nullptr, level, "f.c", 1, compose_x, &calls);
    // A result of 0 must come with exactly one call of the writer, and another result with none:
    // at LOG_RUN r is 0 and calls is 1, at LOG_DEBUG r is 4 and calls is 0. No row wants -100, so
    // a mismatch fails the row.
    return calls == (r == 0 ? 1 : 0) ? r : -100;
}

TEST(HeaderContract, EachFunctionGivesItsDocumentedResults) {
    const unsigned char raw[4] = {1, 2, 3, 4};
    // One byte more than the 4096 that log_emit_test.cpp sees sent. Its row still wants 0, so that
    // result alone does not show that a record went out. Being static, the array needs no capture
    // in the lambda.
    static unsigned char big[4097];
    const std::string long_name(118, 'n');
    const contract_row rows[] = {
        row("log_setlevel", "a module, level 9 (stored as 5)", setup::registered, 0,
            [](const place &) { return log_setlevel("other", 9); }),
        row("log_setlevel", "null name: the default level", setup::registered, 0,
            [](const place &) { return log_setlevel(nullptr, LOG_WARN); }),
        row("log_setlevel", "a name of 118 characters", setup::registered, -1,
            [&](const place &) { return log_setlevel(long_name.c_str(), LOG_WARN); }),
        row("log_setlevel", "no $CONF_DIR", setup::no_conf_dir, -1,
            [](const place &) { return log_setlevel("mod", LOG_WARN); }),
        row("log_listlevel", "a file with one module", setup::registered, 0,
            [](const place &p) {
                FILE *f = fopen(p.dir.file("l.txt").c_str(), "w");
                // The result is kept so that the stream can be closed before the row returns.
                const int r = log_listlevel(f);
                fclose(f);
                return r;
            }),
        row("log_listlevel", "no $CONF_DIR: nothing to list", setup::no_conf_dir, 0,
            [](const place &) { return log_listlevel(nullptr); }),
        row("log_listlevel2file", "a new file", setup::registered, 0,
            [](const place &p) { return log_listlevel2file(p.dir.file("l.txt").c_str()); }),
        row("log_listlevel2file", "a directory that does not exist", setup::registered, -1,
            [](const place &p) { return log_listlevel2file(p.dir.file("no/l.txt").c_str()); }),
        row("log_listlevel2file", "null path", setup::registered, -1,
            [](const place &) { return log_listlevel2file(nullptr); }),
        row("writeLogInfo", "sent", setup::registered, 0,
            [](const place &) { return writeLogInfo(nullptr, LOG_WARN, "f.c", 1, "m"); }),
        row("writeLogInfo", "above the current level: the level", setup::registered, LOG_RUN,
            [](const place &) { return writeLogInfo(nullptr, LOG_DEBUG, "f.c", 1, "m"); }),
        row("writeLogInfo", "level 9, lowered to 5, filtered", setup::registered, LOG_RUN,
            [](const place &) { return writeLogInfo("mod", 9, "f.c", 1, "m"); }),
        row("writeLogInfo", "level 0 always passes; null format", setup::registered, 0,
            [](const place &) { return writeLogInfo(nullptr, 0, "f.c", 1, nullptr); }),
        row("writeLogInfo", "no module registered, passes the cached 1", setup::unregistered, 0,
            [](const place &) { return writeLogInfo(nullptr, LOG_NONE, "f.c", 1, "m"); }),
        row("writeLogInfo", "no module registered, above the cached 1", setup::unregistered,
            LOG_NONE, [](const place &) { return writeLogInfo("x", LOG_FATAL, "f.c", 1, "m"); }),
        row("writeLogHex", "sent", setup::registered, 0,
            [&](const place &) { return writeLogHex(nullptr, LOG_RUN, "f.c", 1, raw, 4, "m"); }),
        row("writeLogHex", "4097 raw bytes", setup::registered, 0,
            [](const place &) {
                return writeLogHex(nullptr, LOG_WARN, "f.c", 1, big, 4097, nullptr);
            }),
        row("writeLogHex", "level 6, filtered before lowering", setup::registered, LOG_RUN,
            [&](const place &) { return writeLogHex(nullptr, 6, "f.c", 1, raw, 4, nullptr); }),
        row("writeLogHex", "negative count, null data", setup::registered, 0,
            [](const place &) {
                // A negative count must keep the call from reading data, which is null here; the
                // row still wants 0.
                return writeLogHex(nullptr, LOG_RUN, "f.c", 1, nullptr, -3, "m");
            }),
        row("printLogInfo", "printed: the flush's result", setup::registered, 0,
            [](const place &) { return printLogInfo(LOG_RUN, "f.c", 1, "m"); }),
        row("printLogInfo", "level 6, never lowered", setup::registered, LOG_RUN,
            [](const place &) { return printLogInfo(6, "f.c", 1, "m"); }),
        row("printLogInfo", "no module registered: printed", setup::unregistered, 0,
            [](const place &) { return printLogInfo(LOG_NONE, "f.c", 1, nullptr); }),
        row("printLogHex", "null data, count 5", setup::registered, 0,
            [](const place &) { return printLogHex(LOG_RUN, "f.c", 1, nullptr, 5, "m"); }),
        row("printLogHex", "above the current level", setup::registered, LOG_RUN,
            [&](const place &) { return printLogHex(LOG_DEBUG, "f.c", 1, raw, 4, "m"); }),
        row("log_snd", "a datagram", setup::registered, 0,
            [&](const place &) { return log_snd(4, raw); }),
        row("log_snd", "negative length", setup::registered, 0,
            [&](const place &) { return log_snd(-1, raw); }),
        row("log_snd", "null buffer, positive length", setup::registered, 0,
            [](const place &) { return log_snd(4, nullptr); }),
        row("log_write_with", "sent, the writer called once", setup::registered, 0,
            [](const place &) { return with_writer(LOG_RUN); }),
        row("log_write_with", "filtered, the writer not called", setup::registered, LOG_RUN,
            [](const place &) { return with_writer(LOG_DEBUG); }),
        row("log_write_with", "null writer", setup::registered, 0,
            [](const place &) {
                return log_write_with(nullptr, LOG_RUN, "f.c", 1, nullptr, nullptr);
            }),
    };
    for (const contract_row &r : rows) {
        SCOPED_TRACE(std::string(r.function) + ": " + r.input);
        // The registered name and the cached level belong to the process, so a row run in the
        // parent would change what the next row sees.
        in_child([&] {
            dztest::TempDir dir;
            // Declared after dir, so it is destroyed first, while the directory it names still
            // exists.
            dztest::EnvGuard conf("CONF_DIR",
                                  r.before == setup::no_conf_dir ? nullptr : dir.path().c_str());
            if (r.before == setup::registered) {
                // The file is in place before the module is named, so that its level can be found;
                // 4 is LOG_RUN, the value that the filtered rows want back.
                dztest::write_file(dir.file("log.cfg"), "log =\nlog/level =\nlog/level/mod = 4\n");
                log_setname("mod");
            }
            FdCapture out;  // the print rows' lines stay out of the test's output
            EXPECT_EQ(r.call(place{dir}), r.want);
        });
    }
}

}  // namespace
