/* SPDX-License-Identifier: MIT */
/* Preloaded into the dazozeva server for the benchmark's "default" configuration: it makes
 * the server's request for a larger receive buffer come out as it would under the kernel's
 * stock limits (net.core.rmem_max equal to net.core.rmem_default, as Debian ships them), on a
 * machine whose own rmem_max is larger and cannot be changed inside the benchmark's network
 * namespace. A request for SO_RCVBUF is capped at rmem_default; everything else passes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*peers_setsockopt_fn)(int, int, int, const void *, socklen_t);

static int peers_rmem_default(void) {
    int v = 212992;
    FILE *f = fopen("/proc/sys/net/core/rmem_default", "r");
    if (f != NULL) {
        if (fscanf(f, "%d", &v) != 1) v = 212992;
        fclose(f);
    }
    return v;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    /* dlsym() gives an object pointer; it is copied into the function pointer, as ISO C
     * has no conversion between the two. */
    void *sym = dlsym(RTLD_NEXT, "setsockopt");
    peers_setsockopt_fn next;
    if (sym == NULL) return -1;
    memcpy(&next, &sym, sizeof next);
    if (level == SOL_SOCKET && name == SO_RCVBUF && value != NULL && len == sizeof(int)) {
        int want = *(const int *)value;
        const int cap = peers_rmem_default();
        if (want > cap) want = cap;
        return next(fd, level, name, &want, len);
    }
    return next(fd, level, name, value, len);
}
