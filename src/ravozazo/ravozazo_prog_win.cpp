// SPDX-License-Identifier: MIT
// The programs' part of the system layer on Windows (built with mingw-w64; the suite runs
// under Wine). See ravozazo_prog.h for what each function promises and where Windows differs.
#include <winsock2.h>
// winsock2.h comes first: windows.h would bring in the old winsock.h, which clashes with it.
#include <windows.h>
// and these after both: they build on them.
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <direct.h>
#include <dirent.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravozazo/ravozazo.h"
#include "ravozazo/ravozazo_prog.h"

// The stop requests keep their state in the file-local event and counter below, made by
// rz_prog_stop_setup().

const char *rz_prog_help_umask(void) {
    return "  --umask MODE   taken for the command lines of other systems; files on Windows\n"
           "                 get the access rights of their folder\n";
}

const char *rz_prog_help_stop(void) {
    return "Ctrl-C, Ctrl-Break or closing its console window stops the server after every\n"
           "record received has been written; so does 'dazozeva-ctl stop'.\n";
}

int rz_prog_mkdir(const char *path, int mode) {
    (void)mode;
    return _mkdir(path);
}

int rz_prog_rmdir(const char *path) { return _rmdir(path); }

int rz_prog_path_kind(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? RZ_PROG_PATH_DIR : RZ_PROG_PATH_OTHER;
}

// The name passed to fn belongs to the directory stream and holds only until the next readdir(),
// so fn must copy what it keeps.
int rz_prog_dir_each(const char *dir, void (*fn)(const char *name, void *arg), void *arg) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        fn(e->d_name, arg);
    }
    closedir(d);
    return 0;
}

char *rz_prog_mkdtemp(char *tmpl) {
    // The size counts the zero byte: for "logs-XXXXXX", 11 characters, 12 is passed. The name is
    // written into tmpl itself, so tmpl must be writable, and its X's may be gone even when null
    // is returned.
    if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0 || _mkdir(tmpl) != 0) return nullptr;
    return tmpl;
}

int rz_prog_umask(int mask) { return _umask(mask); }

int rz_prog_setenv(const char *name, const char *value) {
    // _putenv_s() returns an error number, not -1, so any nonzero result is turned into the -1 of
    // the contract.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

char *rz_prog_realpath(const char *path, char *out) {
    // _fullpath() takes the output buffer first, the reverse of realpath(), and returns null when
    // the result would not fit.
    return _fullpath(out, path, RZ_PROG_PATH_MAX);
}

int rz_prog_dir_writable(const char *dir) {
    char path[RZ_PROG_PATH_MAX];
    const int n =
        snprintf(path, sizeof path, "%s/.dazozeva-probe-%ld", dir, static_cast<long>(_getpid()));
    // A cut name would probe some other path, so it is refused: n is the length needed, and 4096
    // or more leaves no room for the zero byte.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
    // _O_EXCL refuses an existing file, so the probe never opens or deletes one it did not make;
    // _O_NOINHERIT keeps the descriptor from child processes.
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return errno;
    // Closed before the removal, because Windows does not delete a file the C library still holds
    // open.
    _close(fd);
    _unlink(path);
    return 0;
}

void *rz_prog_mem_open(struct rz_prog_mem *m, char **text, size_t *len) {
    m->text = text;
    m->len = len;
    *text = nullptr;
    *len = 0;
    // tmpfile() opens in binary mode, so line ends are not translated and the position read at the
    // close is a count of bytes.
    m->stream = tmpfile();
    return m->stream;
}

int rz_prog_mem_close(struct rz_prog_mem *m) {
    FILE *f = static_cast<FILE *>(m->stream);
    int rc = -1;
    // The write position after the flush is the text's length, provided the caller has not moved
    // it back. A failed flush gives -1, which skips the reading and leaves only the fclose().
    const long n = fflush(f) == 0 ? ftell(f) : -1;
    if (n >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        // One byte more than the text, for the zero byte; an empty text thus still gets a buffer
        // of 1 byte for the caller to free.
        char *p = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        const size_t got = p != nullptr ? fread(p, 1, static_cast<size_t>(n), f) : 0;
        if (p != nullptr) {
            p[got] = '\0';
            *m->text = p;
            *m->len = got;
            rc = 0;
        }
    }
    // Reached on every path, so the temporary file is closed, and with that deleted, even when
    // reading it back failed.
    if (fclose(f) != 0) rc = -1;
    return rc;
}

int rz_prog_port_free(int port) {
    rz_sock_start();
    const int s = rz_sock_dgram();
    if (s < 0) return EIO;
    rz_sock_addr a;
    (void)rz_sock_addr_ipv4(&a, "127.0.0.1", port);
    int err = 0;
    // Winsock reports through WSAGetLastError(), not errno, and it must be asked before
    // rz_sock_close() makes further calls. Only "address in use" keeps its meaning; other failures
    // become EIO.
    if (rz_sock_bind(s, &a) != 0) err = WSAGetLastError() == WSAEADDRINUSE ? EADDRINUSE : EIO;
    rz_sock_close(s);
    return err;
}

// There is no /proc: the system's UDP table says whether the port is held and by which
// process, and tells neither what waits nor what was dropped.
const char *rz_prog_port_table_name(void) { return nullptr; }

// Asks for the table's size, allocates that much and asks again for the rows. Only a table that
// outgrew its buffer in between leads to another round, four at most; other errors end the search
// with -1. A table without the endpoint is a success with port->bound left 0.
int rz_prog_port_info(int number, struct rz_prog_port *port) {
    memset(port, 0, sizeof *port);
    for (int attempt = 0; attempt < 4; attempt++) {  // the table may grow between the calls
        DWORD size = 0;
        // With no buffer and size 0 the call is meant to fail, and in failing it stores the needed
        // size.
        if (GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) !=
            ERROR_INSUFFICIENT_BUFFER)
            return -1;
        auto *table = static_cast<MIB_UDPTABLE_OWNER_PID *>(malloc(size));
        if (table == nullptr) return -1;
        const DWORD rc = GetExtendedUdpTable(table, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        if (rc == NO_ERROR) {
            for (DWORD i = 0; i < table->dwNumEntries && !port->bound; i++) {
                const MIB_UDPROW_OWNER_PID *row = &table->table[i];
                if (ntohl(row->dwLocalAddr) == INADDR_LOOPBACK &&
                    ntohs(static_cast<u_short>(row->dwLocalPort)) == number) {
                    port->bound = 1;
                    port->pid = row->dwOwningPid;
                }
            }
        }
        free(table);
        if (rc == NO_ERROR) return 0;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return -1;
    }
    return -1;
}

int rz_prog_port_holder(const struct rz_prog_port *port, unsigned long *pid, char *name,
                        size_t cap) {
    // 0 is what rz_prog_port_info() leaves when it found no socket on the endpoint.
    if (port->pid == 0) return -1;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32 e;
    // Process32First() fails unless dwSize is set beforehand.
    e.dwSize = sizeof e;
    int found = -1;
    for (BOOL more = Process32First(snap, &e); more && found != 0; more = Process32Next(snap, &e))
        if (e.th32ProcessID == port->pid) {
            // szExeFile is the program's file name without its directory; snprintf() cuts it to
            // cap.
            snprintf(name, cap, "%s", e.szExeFile);
            *pid = port->pid;
            found = 0;
        }
    CloseHandle(snap);
    return found;
}

int rz_prog_port_table_open(void) {
    // Gives a caller that prints errno a reason, since no system call has failed here.
    errno = ENOSYS;
    return -1;
}

int rz_prog_port_table_scan(int table, int number,
                            int (*fn)(const struct rz_prog_port *port, void *arg), void *arg) {
    (void)table;
    (void)number;
    (void)fn;
    (void)arg;
    return -1;
}

int rz_prog_proc_maps_file(unsigned long pid, const char *prefix) {
    (void)pid;
    (void)prefix;
    return 0;
}

int rz_prog_port_is_own(const struct rz_prog_port *port) {
    (void)port;
    return 0;
}

int rz_prog_port_drop_own(const struct rz_prog_port *port) {
    (void)port;
    return 0;
}

void rz_prog_raise_nofile(void) {}

static HANDLE rz_prog_stop_event;            // set by the handler and the server thread
static volatile LONG rz_prog_stop_requests;  // counted by the handler, taken by the main thread

// Runs on a thread the system starts for the console event, hence the interlocked counter.
static BOOL WINAPI rz_prog_stop_handler(DWORD type) {
    (void)type;  // Ctrl-C, Ctrl-Break, the console's close, logoff, shutdown
    // Counted before the event is set: the other way round, the main thread could wake, find no
    // request and report RZ_PROG_STOP_WOKEN.
    InterlockedIncrement(&rz_prog_stop_requests);
    SetEvent(rz_prog_stop_event);
    // TRUE marks the event as handled, so for Ctrl-C and Ctrl-Break the default handler, which
    // would end the process, is not called.
    return TRUE;
}

int rz_prog_stop_setup(void) {
    // Auto-reset and initially unset: a wait that succeeds clears it. It must exist before the
    // handler is registered, which may run at once.
    rz_prog_stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (rz_prog_stop_event == nullptr) return -1;
    return SetConsoleCtrlHandler(rz_prog_stop_handler, TRUE) ? 0 : -1;
}

void rz_prog_stop_main(void) {}

void rz_prog_stop_wake(void) { SetEvent(rz_prog_stop_event); }

int rz_prog_stop_wait(int ms) {
    // Taking the count sets it to 0, so three quick presses of Ctrl-C counted by now give one
    // RZ_PROG_STOP_ASKED, returned without waiting.
    if (InterlockedExchange(&rz_prog_stop_requests, 0) > 0) return RZ_PROG_STOP_ASKED;
    const DWORD r = WaitForSingleObject(rz_prog_stop_event, static_cast<DWORD>(ms));
    // Looked at again because handler and server thread set the same event; the count tells them
    // apart, and a user's request wins when both came.
    if (InterlockedExchange(&rz_prog_stop_requests, 0) > 0) return RZ_PROG_STOP_ASKED;
    return r == WAIT_OBJECT_0 ? RZ_PROG_STOP_WOKEN : RZ_PROG_STOP_TIMEOUT;
}
