/* SPDX-License-Identifier: MIT
 *
 * What dazozeva-server and dazozeva-ctl share: their version text, the endpoint's text for
 * their messages, and the sending of the log server's stop datagram, "exitexit" with its zero
 * byte, through the library's log_snd(). What
 * differs between the systems they run on is in the system layer, ravozazo/ravozazo.h, whose
 * internal static library both programs link.
 */
#ifndef DAZOZEVA_TOOLS_H
#define DAZOZEVA_TOOLS_H

#include "dazozeva.h"
#include "known/known.h"

/* A numeric limit of known/known.h as text, for messages composed at compile time. */
#define DZ_TOOLS_TEXT(n) DZ_TOOLS_TEXT_OF(n)
#define DZ_TOOLS_TEXT_OF(n) #n

/* The one endpoint, as the messages name it. */
#define DZ_TOOLS_ENDPOINT "127.0.0.1:" DZ_TOOLS_TEXT(KNOWN_PORT)

#ifndef DAZOZEVA_VERSION
#define DAZOZEVA_VERSION "unknown"
#endif

/* Sends the stop datagram to the endpoint. 0 when sent, -1 when no socket could be made. */
static inline int dz_tools_send_stop(void) {
    static const char stop_dgram[9] = "exitexit";
    return log_snd((int)sizeof stop_dgram, stop_dgram);
}

#endif
