// SPDX-License-Identifier: MIT
// log_entry(), the exported entry of the log server. The calling thread makes the run object
// (table, budget, wake-up pair, caches, buffers), binds its socket, starts the receiver and
// then the writer with it, and afterwards only waits and wakes: it joins the receiver, wakes
// the writer once more so that it makes its last pass, joins the writer, and releases the run.
// Of the environment it looks at LOG_DIR once, to say at the start when it is too long for any
// module's log file.
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

// One server per process: the process id of the process whose log_entry() runs, from its start
// until it returns; 0 when none runs. Set and cleared by the thread that calls log_entry(); a
// second call finds its own process there and leaves. A process forked while a server ran
// inherits the value, but not the server: there the id is not its own, and it may start one.
std::atomic<long> logsrv_running{0};

// Claims the process's one server; false when a log_entry() of this process holds it.
bool logsrv_claim() {
    const long self = rz_proc_pid();
    long was = logsrv_running.load();
    do {
        if (was == self) return false;
    } while (!logsrv_running.compare_exchange_weak(was, self));
    return true;
}

// Ends a receiver that runs without a writer: the stop datagram reaches our own socket.
void logsrv_stop_receiver() { (void)log_snd(LOGEXHG_STOP_LEN, LOGEXHG_STOP); }

// Says, once as the server starts, that LOG_DIR leaves no room for any module's file: every
// opening is then refused (logsrv_open), and every record dropped. The writer reads LOG_DIR at
// each opening, so a host that shortens it later is served from then on.
void logsrv_check_dir() {
    const char *dir = getenv("LOG_DIR");
    if (dir == nullptr || *dir == '\0') return;  // "."
    const size_t n = strlen(dir);
    if (n <= LOG_DIR_MAX) return;
    fprintf(stderr,
            "dazozeva log server: LOG_DIR is %zu characters long, more than the %d that leave "
            "room for a module's log file: every record will be dropped\n",
            n, LOG_DIR_MAX);
    fflush(stderr);
}

// The failure message of a start that did not happen.
void logsrv_say_failed(const logsrv_run *run, int rc) {
    printf("log_tree is %" PRIxPTR " and open_logsrv() return %d",
           reinterpret_cast<uintptr_t>(run != nullptr ? run->log_tree : nullptr), rc);
    fflush(stdout);
}

}  // namespace

extern "C" int log_entry(void) {
    if (!logsrv_claim()) {
        // The running server is left alone: nothing of it is touched, not even its port.
        printf("log_entry: a log server is already running in this process");
        fflush(stdout);
        return -1;
    }
    logsrv_run *run = logsrv_run_create(logsrv_budget_from_env());
    // The socket is opened also without a run, as the message reports both; it then has no
    // batch to receive into and is closed again at once.
    logexhg_srv spare = logexhg_srv_init();
    const int rc = open_logsrv(run != nullptr ? &run->srv : &spare);
    if (run == nullptr || rc < 0) {
        logsrv_say_failed(run, rc);
        close_logsrv(&spare);
        logsrv_run_free(run);
        logsrv_running.store(0);
        return -1;
    }

    logsrv_check_dir();

    // A thread that cannot be started ends the run without a message: with no receiver the
    // socket is closed; with no writer the receiver is stopped through the socket.
    pthread_t receiver;
    pthread_t writer;
    int result = 0;
    if (pthread_create(&receiver, nullptr, logsrv_receiver, run) != 0) {
        result = -1;
    } else if (pthread_create(&writer, nullptr, logsrv_writer, run) != 0) {
        logsrv_stop_receiver();
        pthread_join(receiver, nullptr);
        result = -1;
    } else {
        pthread_join(receiver, nullptr);
        logsrv_wake(run);  // after logsrv_state became 1: the writer's next pass may be its last
        pthread_join(writer, nullptr);
    }

    // The run is over and every file is closed; nothing of it is used again.
    logsrv_run_free(run);
    logsrv_running.store(0);
    return result;
}
