// SPDX-License-Identifier: MIT
// The fixture of the server's fault tests (logsrv_faults_test.cpp and its platform parts,
// logsrv_faults_posix_test.cpp and logsrv_faults_win_test.cpp): a LOG_DIR of each test's own,
// records sent and waited for, and the files that no log file may be, made as each system can.
#ifndef DAZOZEVA_TESTS_LOGSRV_FAULTS_H
#define DAZOZEVA_TESTS_LOGSRV_FAULTS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "faults/fault_util.h"
#include "logsrv/logsrv_test_util.h"
#include "support/test_support.h"

namespace dzlsf {

using dzfault::bodies;
using dzfault::entries_of;
using dzfault::numbers;
using dzfault::settle;
using dzfault::wait_until;
using dztest::text_record;
using strings = std::vector<std::string>;
using numbers_t = std::vector<unsigned long>;

using dztest::T_MAR4;
constexpr size_t ROTATE = 524288;  // a file above this size is rotated

inline void send(const std::string &module, const std::string &text) {
    const std::string d = text_record(module, 4, T_MAR4, text);
    dztest::send_datagram(d.data(), d.size());
}

// Waits until the log file at path holds n whole entries (at most 5 s). An entry that is
// being written may show in part meanwhile, so only the whole ones before it count.
inline bool has_entries(const std::string &path, size_t n) {
    return wait_until(
        [&] {
            std::vector<dzfault::entry> got;
            std::string error;
            (void)dzfault::split_entries(dztest::read_text(path), &got, &error);
            return got.size() >= n;
        },
        5000, 5);
}

// Waits until the last whole entry of the log file at path has body as its text (at most 5 s).
inline bool has_last_body(const std::string &path, const std::string &body) {
    return wait_until(
        [&] {
            std::vector<dzfault::entry> got;
            std::string error;
            (void)dzfault::split_entries(dztest::read_text(path), &got, &error);
            return !got.empty() && got.back().body == body;
        },
        5000, 5);
}

inline bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files that no log file may be, made at path as each system can (logsrv_faults_posix_test.cpp,
// logsrv_faults_win_test.cpp); each is false where it cannot be made. Windows has neither FIFOs
// nor symbolic links that these cases could plant. A read-only file is none for root, whom modes
// do not stop; on Windows it is made by its attribute, which fails when it does not stop this
// process from writing (Wine run by root).
bool make_read_only(const std::string &path);
bool make_fifo(const std::string &path);
bool make_link(const std::string &target, const std::string &path);
// Whether path itself (not what it links to) is a FIFO, or a symbolic link.
bool is_fifo(const std::string &path);
bool is_link(const std::string &path);

// Removes a directory and everything in it.
void remove_tree(const std::string &path);

class LogsrvFaults : public ::testing::Test {
  protected:
    std::string log(const std::string &name) { return dir.file(name + ".log"); }

    dztest::TempDir dir;
    dztest::EnvGuard tz{"TZ", "UTC"};
    dztest::EnvGuard log_dir{"LOG_DIR", dir.path().c_str()};
};

}  // namespace dzlsf

#endif
