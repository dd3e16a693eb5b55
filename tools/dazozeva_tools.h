/* SPDX-License-Identifier: MIT
 *
 * What dazozeva-server and dazozeva-ctl share: their version text, the choice of their port
 * (--port, LOG_PORT, the default) with the endpoint's text for their messages, and the sending
 * of the log server's stop datagram (KNOWN_STOP with its zero byte) through the library's
 * log_snd(). What differs between the systems they run on is in the system layer,
 * ravozazo/ravozazo.h and ravozazo/ravozazo_prog.h, whose internal static libraries both
 * programs link.
 */
#ifndef DAZOZEVA_TOOLS_H
#define DAZOZEVA_TOOLS_H

#include <stdio.h>
#include <stdlib.h>

#include "dazozeva.h"
#include "known/known.h"
#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_prog.h"

/* A numeric limit of known/known.h as text, for messages composed at compile time. */
#define DZ_TOOLS_TEXT(n) DZ_TOOLS_TEXT_OF(n)
#define DZ_TOOLS_TEXT_OF(n) #n

/* The default endpoint, as the help texts name it. */
#define DZ_TOOLS_ENDPOINT KNOWN_ADDR ":" DZ_TOOLS_TEXT(KNOWN_PORT)
#define DZ_TOOLS_PORT_MAX_TEXT DZ_TOOLS_TEXT(KNOWN_PORT_MAX)

/* Where a program's port came from. */
enum dz_tools_port_from {
    DZ_TOOLS_PORT_DEFAULT, /* LOG_PORT unset or empty */
    DZ_TOOLS_PORT_ENV,     /* LOG_PORT */
    DZ_TOOLS_PORT_OPTION,  /* --port, which wins over LOG_PORT */
    DZ_TOOLS_PORT_BAD_ENV  /* LOG_PORT is no port: the library's clients take the default */
};

/* The port a program works with, where it came from, and the endpoint's text for messages. */
struct dz_tools_port {
    int port;
    enum dz_tools_port_from from;
    const char *env;   /* LOG_PORT's text with DZ_TOOLS_PORT_BAD_ENV, else null */
    char endpoint[24]; /* "127.0.0.1:<port>" */
};

/* Chooses the port as the library would: option (the text of --port, or null) wins, then a
 * non-empty LOG_PORT, then the default; with a LOG_PORT that is no port, the default and
 * DZ_TOOLS_PORT_BAD_ENV. Returns 0, or -1 for an option that is no port (p then unchanged). */
static inline int dz_tools_port_choose(const char *option, struct dz_tools_port *p) {
    int port = KNOWN_PORT;
    enum dz_tools_port_from from = DZ_TOOLS_PORT_DEFAULT;
    const char *env = getenv(KNOWN_PORT_ENV);
    if (option != NULL) {
        port = known_parse_port(option);
        if (port < 0) return -1;
        from = DZ_TOOLS_PORT_OPTION;
        env = NULL;
    } else if (env != NULL && env[0] != '\0') {
        port = known_parse_port(env);
        from = port < 0 ? DZ_TOOLS_PORT_BAD_ENV : DZ_TOOLS_PORT_ENV;
        if (port < 0) port = KNOWN_PORT;
        if (from == DZ_TOOLS_PORT_ENV) env = NULL;
    } else {
        env = NULL;
    }
    p->port = port;
    p->from = from;
    p->env = env;
    snprintf(p->endpoint, sizeof p->endpoint, KNOWN_ADDR ":%d", port);
    return 0;
}

/* Hands the chosen port to the library through LOG_PORT, which log_snd() reads when it makes
 * its socket and log_entry() at its start, so that the program's records, its stop datagram and
 * its server all use it. Call it before the first log_snd(). 0, or -1. */
static inline int dz_tools_port_apply(const struct dz_tools_port *p) {
    char text[16];
    snprintf(text, sizeof text, "%d", p->port);
    return rz_prog_setenv(KNOWN_PORT_ENV, text);
}

#ifndef DAZOZEVA_VERSION
#define DAZOZEVA_VERSION "unknown"
#endif

/* Sends the stop datagram to the endpoint (the port of LOG_PORT, see dz_tools_port_apply()). 0
 * when sent, -1 when no socket could be made. */
static inline int dz_tools_send_stop(void) {
    static const char stop_dgram[KNOWN_STOP_LEN] = KNOWN_STOP;
    return log_snd((int)sizeof stop_dgram, stop_dgram);
}

#endif
