/* SPDX-License-Identifier: MIT
 *
 * A small C program that logs through dazozeva, built against the installed library: it
 * registers a module, emits a text record and a hex dump to the log server, prints a line and
 * a dump on the console, and shows a message that its level filters out.
 *
 * Usage: dazozeva-hello [MODULE]   (default module name: hello)
 * The records land in $LOG_DIR/MODULE.log of a running dazozeva-server, provided the module's
 * level in $CONF_DIR/log.cfg lets them through (dazozeva-ctl set MODULE run).
 */
#include <dazozeva.h>
#include <stdio.h>

int main(int argc, char **argv) {
    const char *module = argc > 1 ? argv[1] : "hello";
    const unsigned char bytes[] = {0x01, 0x02, 0x7f, 0x80, 0xfe, 0xff};
    int failed = 0;

    log_setname(module);

    /* Each emitting call returns 0 once sent, or the module's current level when the
     * message's level is above it (the record is then dropped). */
    if (DZLOG_INFO(LOG_RUN, "hello from %s, %d bytes follow", module, (int)sizeof bytes) != 0)
        failed = 1;
    if (DZLOG_HEX(LOG_WARN, bytes, (int)sizeof bytes, "a hex dump of %d bytes",
                  (int)sizeof bytes) != 0)
        failed = 1;
    int level = DZLOG_INFO(LOG_DEBUG, "debug detail");
    if (level != 0) printf("the debug record was filtered out: current level %d\n", level);

    /* Console printing: no server involved, filtered by the same level. */
    DZPRINT_INFO(LOG_RUN, "printed by %s", module);
    DZPRINT_HEX(LOG_RUN, bytes, (int)sizeof bytes, "the same %d bytes", (int)sizeof bytes);

    if (failed) {
        fprintf(stderr, "dazozeva-hello: records not sent; is the level of %s at least run?\n",
                module);
        return 1;
    }
    return 0;
}
