// SPDX-License-Identifier: MIT
// Helpers of the whole servers' tests (logsrv_server_test.cpp and its platform parts,
// logsrv_server_posix_test.cpp and logsrv_server_win_test.cpp): texts compared with their
// first difference, entries counted and expected, and the wait for the receiver.
#ifndef DAZOZEVA_TESTS_LOGSRV_SERVER_FIXTURE_H
#define DAZOZEVA_TESTS_LOGSRV_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/log_entries.h"

namespace dzserver {

// Equal texts; otherwise the lengths and the first difference, not the (long) texts whole.
inline testing::AssertionResult same_text(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    const size_t from = at < 40 ? 0 : at - 40;
    return testing::AssertionFailure()
           << "lengths " << got.size() << " and " << want.size() << ", first difference at " << at
           << ":\n got: " << testing::PrintToString(got.substr(from, 80))
           << "\nwant: " << testing::PrintToString(want.substr(from, 80));
}

// The whole entries of a log text, as the library's parser reads them.
inline size_t count_entries(const std::string &s) {
    return dztest::read_log_entries(s).entries.size();
}

// The entry numbered n for a level-4 record of T_MAR4, with the time of writing masked.
inline std::string entry(int n, const std::string &body) {
    char head[16];
    snprintf(head, sizeof head, "%-8d", n);
    return head + std::string("[Normal]  : (Mon Mar 04 09:15:00 2024) -- (NOW)\n") + body + "\n\n";
}

// Returns once the receiver has taken every datagram sent so far, and a moment more for it to
// queue the last one. Each system
// tells it its own way (logsrv_server_posix_test.cpp, logsrv_server_win_test.cpp).
void settle();

}  // namespace dzserver

#endif
