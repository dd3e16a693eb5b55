// SPDX-License-Identifier: MIT
// The server's stop requests on Linux: the signals are blocked in every thread and taken by
// sigtimedwait() on the main thread, and the server thread wakes it with a real-time signal.
// The state lives in the file-local variables below, set up by rz_prog_stop_setup() before any
// thread exists and read afterwards. See ravozazo_prog.h for what each function promises.
#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "ravozazo/ravozazo_prog.h"

// The signals the main thread takes; SIGHUP among them asks for a reopen, not a stop.
static const int rz_prog_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
static sigset_t rz_prog_stop_set;  // written by rz_prog_stop_setup() before any thread exists

// sigtimedwait(), and the server thread's wake-up is a real-time signal, as every classic
// signal that ends a process stops the server instead.
static pthread_t rz_prog_stop_thread;  // the main thread; set before the server thread starts
static int rz_prog_wake_signal(void) { return SIGRTMIN + 1; }

int rz_prog_stop_setup(void) {
    sigemptyset(&rz_prog_stop_set);
    for (const int sig : rz_prog_stop_signals) sigaddset(&rz_prog_stop_set, sig);
    rz_prog_stop_thread = pthread_self();
    sigset_t all = rz_prog_stop_set;
    sigaddset(&all, rz_prog_wake_signal());
    return pthread_sigmask(SIG_BLOCK, &all, nullptr) == 0 ? 0 : -1;
}

// Nothing to do: the signals stay blocked in every thread, and sigtimedwait() takes them.
void rz_prog_stop_main(void) {}

void rz_prog_stop_wake(void) { pthread_kill(rz_prog_stop_thread, rz_prog_wake_signal()); }

int rz_prog_stop_wait(int ms) {
    sigset_t all = rz_prog_stop_set;
    sigaddset(&all, rz_prog_wake_signal());
    struct timespec wait = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    const int sig = sigtimedwait(&all, nullptr, &wait);
    if (sig < 0) return RZ_PROG_STOP_TIMEOUT;
    if (sig == SIGHUP) return RZ_PROG_STOP_REOPEN;
    return sig == rz_prog_wake_signal() ? RZ_PROG_STOP_WOKEN : RZ_PROG_STOP_ASKED;
}
