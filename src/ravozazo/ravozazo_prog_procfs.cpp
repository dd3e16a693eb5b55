// SPDX-License-Identifier: MIT
// The programs' part of the system layer that reads /proc: the table of UDP sockets
// (/proc/net/udp), the descriptors and maps of processes (/proc/PID/fd, /proc/PID/maps) and the
// kernel's ceiling of open files (/proc/sys/fs/nr_open). That is Linux's; the build compiles
// this file on every POSIX system, the portable build on Linux too, whose suite runs these
// readers, and on macOS and the BSDs the files cannot be opened, which the functions report as
// their contracts say and the programs tell the user. A system with a table of its own (a
// sysctl) would get a file of its own in this one's place. The socket table is read by one
// thread at a time into a static buffer. See ravozazo_prog.h for what each function promises.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravozazo/ravozazo_prog.h"

const char *rz_prog_port_table_name(void) { return "/proc/net/udp"; }

// Reads one line of /proc/net/udp: 1 when it shows a socket bound to 127.0.0.1:number, with
// *port filled from it, 0 for any other line (*port then cleared).
static int rz_prog_udp_line(const char *line, int number, struct rz_prog_port *port) {
    struct in_addr lo;
    char want[32];
    char local[64];
    unsigned long tx = 0;
    unsigned long rx = 0;
    unsigned long inode = 0;
    unsigned long drops = 0;
    memset(port, 0, sizeof *port);
    if (inet_pton(AF_INET, "127.0.0.1", &lo) != 1) return 0;
    // The kernel prints the address as the integer it holds in network order, in hex, so a
    // little-endian host shows 127.0.0.1 as 0100007F; the port is printed in host order.
    snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(lo.s_addr),
             static_cast<unsigned>(number));
    // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref ptr drops
    // NOLINTNEXTLINE(cert-err34-c): numbers the kernel writes
    if (sscanf(line, "%*s %63s %*s %*s %lx:%lx %*s %*s %*s %*s %lu %*s %*s %lu", local, &tx, &rx,
               &inode, &drops) != 5 ||
        strcmp(local, want) != 0)
        return 0;
    port->bound = 1;
    port->counted = 1;
    port->inode = inode;
    port->rx_queue = rx;
    port->drops = drops;
    return 1;
}

int rz_prog_port_table_open(void) { return open("/proc/net/udp", O_RDONLY | O_CLOEXEC); }

int rz_prog_port_table_scan(int table, int number,
                            int (*fn)(const struct rz_prog_port *port, void *arg), void *arg) {
    if (table < 0) return -1;
    static char buf[65536];  // one scan at a time, as the contract says
    char line[512];
    size_t n = 0;
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(table, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        at += got;
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (n + 1 < sizeof line) line[n++] = buf[i];
                continue;
            }
            line[n] = '\0';
            n = 0;
            struct rz_prog_port port;
            if (!rz_prog_udp_line(line, number, &port)) continue;
            const int r = fn(&port, arg);
            if (r != 0) return r;
        }
    }
    return 0;
}

// rz_prog_port_info(): the first socket on the endpoint.
static int rz_prog_take_first(const struct rz_prog_port *port, void *arg) {
    *static_cast<struct rz_prog_port *>(arg) = *port;
    return 1;
}

int rz_prog_port_info(int number, struct rz_prog_port *port) {
    memset(port, 0, sizeof *port);
    const int table = rz_prog_port_table_open();
    if (table < 0) return -1;
    const int r = rz_prog_port_table_scan(table, number, rz_prog_take_first, port);
    const int saved = errno;
    close(table);
    errno = saved;
    return r < 0 ? -1 : 0;
}

// Whether one of the descriptors listed in the directory fds (a /proc/PID/fd) is the socket
// with the given inode.
static int rz_prog_fds_hold(const char *fds, unsigned long inode) {
    char want[64];
    char link[64];
    int found = 0;
    DIR *d = opendir(fds);
    if (d == nullptr) return 0;
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    for (struct dirent *e; !found && (e = readdir(d)) != nullptr;) {
        char path[600];
        const int n = snprintf(path, sizeof path, "%s/%s", fds, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        const ssize_t len = readlink(path, link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        found = strcmp(link, want) == 0;
    }
    closedir(d);
    return found;
}

int rz_prog_proc_maps_file(unsigned long pid, const char *prefix) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/maps", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    const size_t n = strlen(prefix);
    char line[4096 + 256];  // a path of PATH_MAX and the fields before it
    int found = 0;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        const char *slash = strrchr(line, '/');
        found = slash != nullptr && strncmp(slash + 1, prefix, n) == 0;
    }
    fclose(f);
    return found;
}

int rz_prog_port_is_own(const struct rz_prog_port *port) {
    return rz_prog_fds_hold("/proc/self/fd", port->inode);
}

int rz_prog_port_drop_own(const struct rz_prog_port *port) {
    if (port->inode == 0) return 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    char want[64];
    char link[64];
    snprintf(want, sizeof want, "socket:[%lu]", port->inode);
    int closed = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd > INT_MAX || fd == dirfd(d)) continue;
        char path[64];
        const int n = snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        const ssize_t len = readlink(path, link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        if (strcmp(link, want) != 0) continue;
        // Closing a descriptor the listing has passed leaves the rest of it as it was; Linux
        // releases the descriptor even when close() reports an error.
        (void)close(static_cast<int>(fd));
        closed++;
    }
    closedir(d);
    return closed;
}

int rz_prog_port_holder(const struct rz_prog_port *port, unsigned long *pid, char *name,
                        size_t cap) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int found = -1;
    for (struct dirent *p; found != 0 && (p = readdir(proc)) != nullptr;) {
        if (!isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        char dir[300];
        int n = snprintf(dir, sizeof dir, "/proc/%s/fd", p->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof dir) continue;
        if (!rz_prog_fds_hold(dir, port->inode)) continue;
        found = 0;
        *pid = strtoul(p->d_name, nullptr, 10);
        snprintf(name, cap, "?");
        n = snprintf(dir, sizeof dir, "/proc/%s/comm", p->d_name);
        FILE *f = n > 0 && static_cast<size_t>(n) < sizeof dir ? fopen(dir, "r") : nullptr;
        if (f != nullptr) {
            if (fgets(name, static_cast<int>(cap), f) != nullptr) name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
    }
    closedir(proc);
    return found;
}

void rz_prog_raise_nofile(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        FILE *f = fopen("/proc/sys/fs/nr_open", "r");
        unsigned long nr_open = 0;
        if (f != nullptr) {
            // NOLINTNEXTLINE(cert-err34-c): a number the kernel writes
            if (fscanf(f, "%lu", &nr_open) != 1) nr_open = 0;
            fclose(f);
        }
        if (nr_open > 0 && static_cast<rlim_t>(nr_open) > rl.rlim_cur)
            want = static_cast<rlim_t>(nr_open);
    }
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && want != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
}
