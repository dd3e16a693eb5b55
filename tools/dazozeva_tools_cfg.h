/* SPDX-License-Identifier: MIT
 *
 * dazozeva-ctl's view of log.cfg through the library's own reader, the settings-tree store,
 * linked in from the internal static library dazozeva_known: whether the library can read a
 * file is asked of the reader itself, on the file itself, with nothing copied and nothing
 * written. Plain C declarations of C++ functions (dazozeva_tools_cfg.cpp).
 */
#ifndef DAZOZEVA_TOOLS_CFG_H
#define DAZOZEVA_TOOLS_CFG_H

#include <stddef.h>

/* The longest log.cfg the reader takes, in bytes; a longer file is one it cannot read. */
#define DZ_TOOLS_CFG_MAX ((size_t)16 << 20)

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the library would take the log.cfg at path as a level configuration when it stores
 * a level: 1 when it reads as one (a tree of the root "log", or a file of no node line, which
 * a store starts anew), 0 when the reader refuses it (malformed, longer than the reader takes,
 * another root, unreadable to the reader), -1 when that cannot be told (no memory, the file
 * kept changing while it was read). Reads the file as a store does, so it may wait up to 2 s
 * for a file that someone keeps rewriting; writes nothing and takes no lock. */
int dz_tools_cfg_parses(const char *path);

#ifdef __cplusplus
}
#endif

#endif
