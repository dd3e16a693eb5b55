// SPDX-License-Identifier: MIT
// The programs' part of the system layer on every POSIX system: the lines of the help, the
// directories, the environment, the memory stream and the probe of the port. The stop requests
// are in ravozazo_prog_linux.cpp or ravozazo_prog_portable.cpp, the readers of /proc in
// ravozazo_prog_procfs.cpp. See ravozazo_prog.h for what each function promises.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_prog.h"

// Wraps POSIX calls for the programs, many of them in one line that hands back the call's own
// result and errno. The two probes, of a directory and of a port, try the real operation, undo it
// and return an errno value, with 0 for success. Nothing is kept here between calls: the memory
// stream lives in the caller's struct from its open to its close.
static_assert(PATH_MAX <= RZ_PROG_PATH_MAX, "realpath() writes up to PATH_MAX bytes");

const char *rz_prog_help_umask(void) {
    return "  --umask MODE   file creation mask in octal (default 027: log files readable\n"
           "                 by owner and group only)\n";
}

const char *rz_prog_help_stop(void) {
    return "SIGINT (Ctrl-C), SIGTERM, SIGQUIT, SIGUSR1 or SIGUSR2 stops the server after\n"
           "every record received has been written; so does 'dazozeva-ctl stop'. SIGHUP\n"
           "makes it close its log files and open them again by name (for logrotate); it\n"
           "goes on serving.\n";
}

int rz_prog_mkdir(const char *path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }

int rz_prog_rmdir(const char *path) { return rmdir(path); }

int rz_prog_path_kind(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? RZ_PROG_PATH_DIR : RZ_PROG_PATH_OTHER;
}

int rz_prog_dir_each(const char *dir, void (*fn)(const char *name, void *arg), void *arg) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The name lies in the directory stream's own storage, so fn must copy it if it is needed
        // after fn returns.
        fn(e->d_name, arg);
    }
    closedir(d);
    return 0;
}

char *rz_prog_mkdtemp(char *tmpl) { return mkdtemp(tmpl); }

int rz_prog_umask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask))); }

// The final 1 makes setenv() overwrite a value that is already there.
int rz_prog_setenv(const char *name, const char *value) { return setenv(name, value, 1); }

char *rz_prog_realpath(const char *path, char *out) { return realpath(path, out); }

int rz_prog_dir_writable(const char *dir) {
    char path[RZ_PROG_PATH_MAX];
    const int n =
        snprintf(path, sizeof path, "%s/.dazozeva-probe-%ld", dir, static_cast<long>(getpid()));
    // snprintf() returns the length it needed, so 4095 just fits with the zero byte and 4096 means
    // the name was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
    // O_EXCL makes the open fail if the name exists, so the unlink() below removes only a file
    // made here.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    close(fd);
    unlink(path);
    return 0;
}

void *rz_prog_mem_open(struct rz_prog_mem *m, char **text, size_t *len) {
    m->text = text;
    m->len = len;
    *text = nullptr;
    *len = 0;
    m->stream = open_memstream(text, len);
    return m->stream;
}

// fclose() flushes the stream, which brings *text and *len up to date; before that they may lag
// behind what was written.
int rz_prog_mem_close(struct rz_prog_mem *m) { return fclose(static_cast<FILE *>(m->stream)); }

int rz_prog_port_free(int port) {
    const int s = rz_sock_dgram();
    if (s < 0) return errno;
    rz_sock_addr a;
    (void)rz_sock_addr_ipv4(&a, "127.0.0.1", port);
    // errno is saved before the socket is closed, as closing may change it.
    const int err = rz_sock_bind(s, &a) == 0 ? 0 : errno;
    rz_sock_close(s);
    return err;
}
