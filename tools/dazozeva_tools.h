/* SPDX-License-Identifier: MIT
 *
 * What dazozeva-server and dazozeva-ctl share: their version text and the sending of the log
 * server's stop datagram, "exitexit" with its zero byte, through the library's log_snd(). What
 * differs between the systems they run on is in the system layer, ravozazo/ravozazo.h, whose
 * internal static library both programs link.
 */
#ifndef DAZOZEVA_TOOLS_H
#define DAZOZEVA_TOOLS_H

#include "dazozeva.h"

#ifndef DAZOZEVA_VERSION
#define DAZOZEVA_VERSION "unknown"
#endif

/* Sends the stop datagram to 127.0.0.1:1977. 0 when sent, -1 when no socket could be made. */
static inline int dz_tools_send_stop(void) {
    static const char stop_dgram[9] = "exitexit";
    return log_snd((int)sizeof stop_dgram, stop_dgram);
}

#endif
