// SPDX-License-Identifier: MIT
// A minimal host process for the dazozeva server, used by the peer benchmark when the build has
// no server program of its own: it lets every module hold its log file (the open-files limit
// raised to what the system allows) and runs log_entry() on its main thread until a stop
// datagram arrives. The log directory comes from LOG_DIR, as for any host.
#include <sys/resource.h>

#include <cstdio>

#include "dazozeva.h"

int main() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const int rc = log_entry();
    std::fflush(stdout);
    return rc == 0 ? 0 : 1;
}
