/* SPDX-License-Identifier: MIT
 *
 * The client program of the end-to-end check on Windows (e2e_run.sh): an application that logs
 * through the DLL's public header only, as any would.
 *
 *   e2e_client MODULE emit COUNT SIZE   emits COUNT records of SIZE characters at LOG_RUN,
 *                                       numbered, with a short pause every 16 so that the
 *                                       server's receive buffer is never the limit
 *   e2e_client MODULE reload SECONDS    waits, at most SECONDS, until a LOG_DEBUG record goes
 *                                       out, that is until the module's level in log.cfg was
 *                                       raised to debug while the program runs
 * Exit status: 0 done, 1 a record was not sent or the level never changed, 2 usage.
 */
#include <windows.h>
#include <dazozeva.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define E2E_TEXT_MAX 4000 /* the longest record text, within one record's area */

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: e2e_client MODULE emit COUNT SIZE | MODULE reload SECONDS\n");
        return 2;
    }
    const char *module = argv[1];
    log_setname(module);
    if (strcmp(argv[2], "emit") == 0 && argc == 5) {
        long count = strtol(argv[3], NULL, 10);
        long size = strtol(argv[4], NULL, 10);
        if (count < 0 || size < 1 || size > E2E_TEXT_MAX) return 2;
        static char text[E2E_TEXT_MAX + 1];
        memset(text, 'x', (size_t)size);
        text[size] = '\0';
        for (long i = 0; i < count; i++) {
            if (DZLOG_INFO(LOG_RUN, "%ld %s", i, text) != 0) return 1;
            if (i % 16 == 15) Sleep(2);
        }
        return 0;
    }
    if (strcmp(argv[2], "reload") == 0) {
        long seconds = strtol(argv[3], NULL, 10);
        if (seconds < 1 || seconds > 60) return 2;
        /* Told on standard output once the first look at log.cfg is behind it. */
        int first = DZLOG_INFO(LOG_DEBUG, "debug before the change");
        printf("level %d\n", first);
        fflush(stdout);
        for (long i = 0; i < seconds * 10; i++) {
            if (DZLOG_INFO(LOG_DEBUG, "debug after the change") == 0) return 0;
            Sleep(100);
        }
        return 1;
    }
    return 2;
}
