// SPDX-License-Identifier: MIT
// The server's stop requests where there is no sigtimedwait() (macOS, the BSDs, and the
// portable build on Linux): a handler writes the signal's number into a pipe that the main
// thread polls. The state lives in the file-local variables below, set up by
// rz_prog_stop_setup() before any thread exists and read afterwards. See ravozazo_prog.h for
// what each function promises.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ravozazo/ravozazo_prog.h"

// The signals the main thread takes; SIGHUP among them asks for a reopen, not a stop.
static const int rz_prog_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
static sigset_t rz_prog_stop_set;  // written by rz_prog_stop_setup() before any thread exists

// A handler writes the signal's number into a pipe that the main thread polls, and the server
// thread writes the byte 0 into it (macOS has neither sigtimedwait nor real-time signals).
static int rz_prog_stop_pipe[2] = {-1, -1};  // made before any thread exists, never closed

static void rz_prog_stop_on_signal(int sig) {
    const int saved = errno;
    const auto b = static_cast<unsigned char>(sig);
    (void)!write(rz_prog_stop_pipe[1], &b, 1);
    errno = saved;
}

int rz_prog_stop_setup(void) {
    sigemptyset(&rz_prog_stop_set);
    for (const int sig : rz_prog_stop_signals) sigaddset(&rz_prog_stop_set, sig);
    if (pipe(rz_prog_stop_pipe) != 0) return -1;
    for (const int fd : rz_prog_stop_pipe) {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = rz_prog_stop_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int sig : rz_prog_stop_signals)
        if (sigaction(sig, &sa, nullptr) != 0) return -1;
    return pthread_sigmask(SIG_BLOCK, &rz_prog_stop_set, nullptr) == 0 ? 0 : -1;
}

void rz_prog_stop_main(void) {
    // Only this thread takes the signals: the server's threads inherited the blocked mask.
    (void)pthread_sigmask(SIG_UNBLOCK, &rz_prog_stop_set, nullptr);
}

void rz_prog_stop_wake(void) {
    unsigned char b = 0;
    (void)!write(rz_prog_stop_pipe[1], &b, 1);
}

int rz_prog_stop_wait(int ms) {
    struct pollfd p = {rz_prog_stop_pipe[0], POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return RZ_PROG_STOP_TIMEOUT;
    unsigned char b = 0;
    if (read(rz_prog_stop_pipe[0], &b, 1) != 1) return RZ_PROG_STOP_TIMEOUT;
    if (b == SIGHUP) return RZ_PROG_STOP_REOPEN;
    return b == 0 ? RZ_PROG_STOP_WOKEN : RZ_PROG_STOP_ASKED;
}
