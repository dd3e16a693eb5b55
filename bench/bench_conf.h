// SPDX-License-Identifier: MIT
// The level configuration of the client benchmarks: a fresh CONF_DIR whose log.cfg holds the
// module "bench" at LOG_RUN, so that LOG_WARN records are emitted without the file-and-line
// prefix and LOG_DEBUG ones are filtered out, with the process registered as "bench" and the
// console echo off. A second name, "bench.db", also at LOG_RUN, has a node of its own, so that
// records sent under a name are looked up as an application sending under several names has
// them.
#ifndef DAZOZEVA_BENCH_CONF_H
#define DAZOZEVA_BENCH_CONF_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dazozeva.h"
#include "log/log.h"

struct bench_conf {
    char dir[512];
    std::string cfg;  // the log.cfg in dir
};

// Makes the directory and the file, sets CONF_DIR and registers the module. False, with a line
// on standard error, when the level read back is not LOG_RUN.
inline bool bench_conf_make(bench_conf &c) {
    unsetenv("__ny_log__");
    const char *tmp = getenv("TMPDIR");
    snprintf(c.dir, sizeof c.dir, "%s/dazozeva-bench-XXXXXX",
             tmp != nullptr && *tmp ? tmp : P_tmpdir);
    if (mkdtemp(c.dir) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    c.cfg = std::string(c.dir) + "/log.cfg";
    if (FILE *f = fopen(c.cfg.c_str(), "w")) {
        fputs("log =\nlog/level =\nlog/level/bench = 4\nlog/level/bench.db = 4\n", f);
        fclose(f);
    }
    setenv("CONF_DIR", c.dir, 1);
    log_setname("bench");
    if (log_curlevel() != LOG_RUN) {
        fprintf(stderr, "the bench module's level was not read from %s\n", c.cfg.c_str());
        return false;
    }
    return true;
}

inline void bench_conf_remove(const bench_conf &c) {
    remove(c.cfg.c_str());
    rmdir(c.dir);
}

#endif
