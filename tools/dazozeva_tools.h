/* SPDX-License-Identifier: MIT
 *
 * What dazozeva-server and dazozeva-ctl share: their version text, the sending of the log
 * server's stop datagram, "exitexit" with its zero byte, through the library's log_snd(), and
 * the kernel's view of the socket bound to 127.0.0.1:1977. Includers define a POSIX feature
 * level of 2008 or later with the X/Open extensions. What differs between the platforms is in
 * dazozeva_tools_os.h.
 */
#ifndef DAZOZEVA_TOOLS_H
#define DAZOZEVA_TOOLS_H

#include <stdio.h>
#include <string.h>

#include "dazozeva.h"
#include "dazozeva_tools_os.h"

#ifndef DAZOZEVA_VERSION
#define DAZOZEVA_VERSION "unknown"
#endif

/* Sends the stop datagram to 127.0.0.1:1977. 0 when sent, -1 when no socket could be made. */
static inline int dz_tools_send_stop(void) {
    static const char stop_dgram[9] = "exitexit";
    return log_snd((int)sizeof stop_dgram, stop_dgram);
}

/* The socket bound to 127.0.0.1:1977 in this network namespace, as /proc/net/udp shows it;
 * on Windows as the system's UDP table shows it, which names the holder's process but counts
 * neither what waits nor what was dropped. */
struct dz_tools_port {
    int bound;              /* 1 when a socket is bound to the endpoint */
    unsigned long inode;    /* its inode, to find the process that holds it (/proc only) */
    unsigned long pid;      /* Windows: the holder's process id, 0 when the system names none */
    unsigned long rx_queue; /* bytes waiting in its receive buffer, kernel overhead included */
    unsigned long drops;    /* datagrams the kernel dropped for it, mostly for a full buffer */
};

/* Reads one line of /proc/net/udp: 1 when it shows a socket bound to 127.0.0.1:1977, with
 * *port filled from it, 0 for any other line (*port then cleared). */
static inline int dz_tools_udp_line(const char *line, struct dz_tools_port *port) {
    struct in_addr lo;
    char want[32];
    char local[64];
    unsigned long tx, rx, inode, drops;
    memset(port, 0, sizeof *port);
    if (inet_pton(AF_INET, "127.0.0.1", &lo) != 1) return 0;
    /* The kernel prints the address as the integer it holds in network order, in hex, so a
     * little-endian host shows 127.0.0.1 as 0100007F; the port is printed in host order. */
    snprintf(want, sizeof want, "%08X:%04X", (unsigned)lo.s_addr, 1977u);
    /* sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref ptr drops */
    if (sscanf(line, "%*s %63s %*s %*s %lx:%lx %*s %*s %*s %*s %lu %*s %*s %lu", local, &tx, &rx,
               &inode, &drops) != 5 ||
        strcmp(local, want) != 0)
        return 0;
    port->bound = 1;
    port->inode = inode;
    port->rx_queue = rx;
    port->drops = drops;
    return 1;
}

/* Fills *port from /proc/net/udp, or on Windows from the system's UDP table. Returns 0 when
 * the table was read (port->bound says whether the endpoint is held), -1 when it cannot be
 * read. When several sockets share the endpoint (SO_REUSEADDR), the first one listed is taken. */
static inline int dz_tools_port_info(struct dz_tools_port *port) {
    char line[512];
    memset(port, 0, sizeof *port);
    if (!DZ_HAVE_PROC) return dz_os_udp_holder(&port->bound, &port->pid);
    FILE *f = fopen("/proc/net/udp", "r");
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL && !dz_tools_udp_line(line, port)) {
    }
    fclose(f);
    return 0;
}

#endif
