/* SPDX-License-Identifier: MIT
 *
 * lr_load: the load of contrib/logrotate/check.sh. Sends MODULES x RECORDS records through the
 * library's client, round robin over the modules lr00, lr01, ..., paced to RATE records/s in
 * total (in every millisecond, the records due by then). Record s of module m says "lrMM seq s",
 * so that the check finds every record from the two counts alone. Needs CONF_DIR, where it
 * stores the level of the module it registers as. Prints "sent=N failed=N" and exits 0 when
 * every call sent.
 *
 *   lr_load MODULES RECORDS RATE
 *
 * Uses the library through its public header only, as any application would.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dazozeva.h"

#define LR_SENDER "lrload" /* the registered module; its level lets every record through */

static long long lr_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* A count from the command line within [lo, hi], or -1. */
static long lr_count(const char *s, long lo, long hi) {
    char *end = NULL;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return -1;
    return v;
}

int main(int argc, char **argv) {
    long modules = argc == 4 ? lr_count(argv[1], 1, 99) : -1;
    long records = argc == 4 ? lr_count(argv[2], 1, 10000000) : -1;
    long rate = argc == 4 ? lr_count(argv[3], 1, 10000000) : -1;
    if (modules < 0 || records < 0 || rate < 0) {
        fprintf(stderr, "usage: lr_load MODULES RECORDS RATE\n");
        return 2;
    }
    /* LOG_RUN, not LOG_DEBUG: the records then carry no file-and-line prefix. */
    if (log_setlevel(LR_SENDER, LOG_RUN) != 0) {
        fprintf(stderr, "lr_load: cannot store the level (is CONF_DIR set?)\n");
        return 1;
    }
    log_setname(LR_SENDER);
    const long long total = (long long)modules * records;
    long long sent = 0;
    long failed = 0;
    const long long start = lr_now_ns();
    while (sent < total) {
        long long due = (lr_now_ns() - start) / 1000 * rate / 1000000 + 1;
        if (due > total) due = total;
        for (; sent < due; sent++) {
            char name[8];
            snprintf(name, sizeof name, "lr%02d", (int)(sent % modules));
            if (writeLogInfo(name, LOG_RUN, "lr_load.c", 1, "%s seq %lld", name, sent / modules) !=
                0)
                failed++;
        }
        struct timespec tick = {0, 1000000L};
        if (sent < total) nanosleep(&tick, NULL);
    }
    printf("sent=%lld failed=%ld\n", sent, failed);
    return failed == 0 ? 0 : 1;
}
