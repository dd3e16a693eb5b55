// SPDX-License-Identifier: MIT
//
// A small C++17 program that logs through dazozeva's C++ interface (dazozeva.hpp, {fmt}
// formatting), built against the installed library: it registers a module, emits records
// with {}-style messages under its own name and under a name of its choosing, and shows a
// message that its level filters out. A format that does not match its values (a "{:d}" given
// a string) does not compile.
//
// Usage: dazozeva-hello-cxx [MODULE]   (default module name: hello-cxx)
// The records land in $LOG_DIR/MODULE.log and $LOG_DIR/MODULE.jobs.log of a running
// dazozeva-server, provided the module's level in $CONF_DIR/log.cfg lets them through
// (dazozeva-ctl set MODULE run).
#include <cstdio>
#include <dazozeva.hpp>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    const std::string module = argc > 1 ? argv[1] : "hello-cxx";
    const std::vector<int> sizes = {3, 14, 15};
    int failed = 0;

    log_setname(module.c_str());

    // Each call returns 0 once sent, or the module's current level when the message's level
    // is above it (nothing is formatted then).
    if (DZ_LOG(DZ_LOG_RUN, "hello from {}, {} jobs queued", module, sizes.size()) != 0) failed = 1;
    const std::string jobs = module + ".jobs";
    if (DZ_LOG_NAMED(jobs, DZ_LOG_WARN, "largest job: {:>4} MiB", sizes.back()) != 0) failed = 1;
    const int level = DZ_LOG(DZ_LOG_DEBUG, "debug detail {}", 42);
    if (level != 0) std::printf("the debug record was filtered out: current level %d\n", level);

    if (failed) {
        std::fprintf(stderr,
                     "dazozeva-hello-cxx: records not sent; is the level of %s at least run?\n",
                     module.c_str());
        return 1;
    }
    return 0;
}
