// SPDX-License-Identifier: MIT
// The log server tests' helpers as POSIX systems spell them: setenv(), the threads under
// /proc/self/task, localtime_r().
#include <cstdlib>
#include <ctime>
#include <string>

#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dztest {

const bool torn_tail_repaired = true;

void set_env(const char *name, const char *value) { setenv(name, value, 1); }

size_t thread_count() { return list_dir("/proc/self/task").size(); }

std::string c_timestr(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

}  // namespace dztest
