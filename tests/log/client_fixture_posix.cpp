// SPDX-License-Identifier: MIT
// The client fixtures' file system steps as POSIX systems spell them (see client_fixture.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "log/client_fixture.h"

namespace dzclient {

int set_mtime(const std::string &path, time_t sec, long nsec) {
    const struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    return utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

int replace_file(const std::string &from, const std::string &to) {
    return rename(from.c_str(), to.c_str());
}

const char *null_device() { return "/dev/null"; }

int failing_output() { return open("/dev/full", O_WRONLY); }

bool mode_zero_hides() { return geteuid() != 0; }

std::string as_text_file(const std::string &text) { return text; }

}  // namespace dzclient
