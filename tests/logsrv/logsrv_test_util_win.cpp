// SPDX-License-Identifier: MIT
// The log server tests' helpers as Windows spells them: _putenv_s(), the threads of a Tool Help
// snapshot, localtime_s(); a log file there is a text file, so its torn tail is not cut.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "logsrv/logsrv_test_util.h"

namespace dztest {

const bool torn_tail_repaired = false;

void set_env(const char *name, const char *value) { (void)_putenv_s(name, value); }

size_t thread_count() {
    size_t n = 0;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        n += t.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snap);
    return n;
}

std::string c_timestr(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_s(&tm, &t);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

}  // namespace dztest
