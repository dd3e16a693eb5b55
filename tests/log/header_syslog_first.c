/* SPDX-License-Identifier: MIT
 *
 * <syslog.h> before dazozeva.h in one unit, built with DAZOZEVA_NO_SHORT_NAMES and warnings as
 * errors: syslog's LOG_ names keep syslog's values and the DZ_ forms give ours. log_header_test.cpp
 * calls these functions; tests/log/CMakeLists.txt also compiles this file without the switch and
 * asserts that the build stops with an error that names it.
 */
#include <syslog.h>
/* The order is the point of this file: no sorting of these two. */
#include "dazozeva.h"

/* syslog's LOG_DEBUG and LOG_WARNING as this unit sees them; ours go to *ours. */
int dz_syslog_first_values(int ours[2]) {
    ours[0] = DZ_LOG_DEBUG;
    ours[1] = DZ_LOG_WARN;
    return LOG_DEBUG * 10 + LOG_WARNING;
}

/* A record at our LOG_WARN through the DZ_ call-site form. */
int dz_syslog_first_emit(int *line) {
    return *line = __LINE__, DZ_writeLogInfo(DZ_LOG_WARN, "first");
}

/* syslog's own functions stay declared as syslog declares them. */
void (*const dz_syslog_first_fn)(int, const char *, ...) = syslog;
