// SPDX-License-Identifier: MIT
// The fixture of the writer's tests (logsrv_test.cpp and its platform parts, logsrv_posix_test.cpp
// and logsrv_win_test.cpp): a node opened on a scratch file in a temporary LOG_DIR.
#ifndef DAZOZEVA_TESTS_LOGSRV_WRITER_FIXTURE_H
#define DAZOZEVA_TESTS_LOGSRV_WRITER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "divuruvev/divuruvev.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "support/test_support.h"

namespace dzlogsrv {

// Sets n up as the receiver makes a new node for name: a new node's defaults (without a queue)
// and the name.
inline void reset(log_node &n, const char *name) {
    n.~log_node();
    new (&n) log_node;
    snprintf(n.name, sizeof n.name, "%s", name);
}

// A node opened on a scratch file in a temporary LOG_DIR, with TZ fixed to UTC.
class LogsrvWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        tzset();
        log_timestr_reset(&w->clock);
    }
    void TearDown() override {
        if (node.file != nullptr) fclose(node.file);
        tzset();
    }
    void open(const char *name) {
        reset(node, name);
        ASSERT_EQ(logsrv_open(&node), 0);
        ASSERT_NE(node.file, nullptr);
    }
    // Writes the record as the writer would; want is the result expected: -1 when the entry
    // is not written.
    void write(const std::string &d, int want = 0) {
        void *copy = base_malloc(d.size());
        std::memcpy(copy, d.data(), d.size());
        EXPECT_EQ(logsrv_write_entry(w.get(), &node, copy, d.size()), want);
        base_free(&copy);
    }
    std::string log(const char *name) { return dztest::read_text(dir.file(name)); }

    dztest::TempDir dir;
    dztest::EnvGuard tz{"TZ", "UTC"};
    dztest::EnvGuard log_dir{"LOG_DIR", dir.path().c_str()};
    log_node node{};
    std::unique_ptr<logsrv_writer_ctx> w{new logsrv_writer_ctx()};
};

}  // namespace dzlogsrv

#endif
