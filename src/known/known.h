/* SPDX-License-Identifier: MIT
 *
 * What the library knows and its programs must agree with: the limits of the names and paths
 * it takes, its fixed endpoint, the bounds of the server's memory budget, and the reading of a
 * size text. Written once here, used by the library's modules and, through the internal static
 * library dazozeva_known, by the programs of tools/, so that a program never tells a user
 * something the library would not do. C and C++ include it; nothing of it is exported from the
 * shared library.
 */
#ifndef DAZOZEVA_KNOWN_H
#define DAZOZEVA_KNOWN_H

#include <stddef.h>

#define KNOWN_PORT 1977          /* the one endpoint: UDP 127.0.0.1:1977 */
#define KNOWN_MODULE_MAX 117     /* longest module name with a node of its own in log.cfg */
#define KNOWN_RECORD_NAME_MAX 31 /* characters of a module name that a record carries */
#define KNOWN_CONF_DIR_MAX 503   /* longest CONF_DIR that leaves room for "/log.cfg" */

/* The server's memory budget for queued records (LOG_QUEUE_BUDGET): the default, and the
 * least a run takes; log_entry() raises a smaller value to it. */
#define KNOWN_BUDGET_DEFAULT ((size_t)128 << 20)
#define KNOWN_BUDGET_MIN ((size_t)64 << 10)
#define KNOWN_BUDGET_MIN_TEXT "64K" /* KNOWN_BUDGET_MIN as a user writes it */

/* What known_parse_size() made of a text. */
enum known_size {
    KNOWN_SIZE_OK = 0,     /* a size, in *out */
    KNOWN_SIZE_NOT_A_SIZE, /* not digits with an optional K, M or G and "iB" or "B" */
    KNOWN_SIZE_TOO_LARGE   /* a size, but more bytes than this machine's size_t holds */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a size as LOG_QUEUE_BUDGET takes it: decimal digits, then K, M or G (1024s), then an
 * optional "iB" (after K, M or G only) or "B", in either case, and nothing else ("64M", "1GiB",
 * "500000"). A null text is not a size. *out receives the bytes only with KNOWN_SIZE_OK; 0 is
 * a size (the caller decides what it means). Keeps no state: any thread may call it. */
enum known_size known_parse_size(const char *text, size_t *out);

#ifdef __cplusplus
}
#endif

#endif
