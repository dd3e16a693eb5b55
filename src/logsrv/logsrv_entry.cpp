// SPDX-License-Identifier: MIT
// log_entry(), the exported entry of the log server. The calling thread makes the run object
// (table, budget, wake-up pair, caches, buffers), binds its socket, starts the receiver and
// then the writer with it, and afterwards only waits and wakes: it joins the receiver, wakes
// the writer once more so that it makes its last pass, joins the writer, and releases the run.
// It reads the run's settings once, first of all (logsrv_config_read), and checks them where
// the server always has: it refuses a LOG_PORT that is no port before anything else, refuses
// a rotation it would not keep once the run is made, and says, once its socket is bound, when
// LOG_DIR is too long for any module's log file. The run carries the settings to both threads.
// log_reopen() reaches the run of this process from any thread of the host.
//
// A child that the host forks while a server runs has none of the server's threads: there the
// run is forgotten (logsrv_fork_child), so that log_reopen() says no server runs and a
// log_entry() of the child may start one, and the server's socket and log files are closed
// (rz_clofork_mark, where they are made), so that the child holds neither the port nor a file.
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

// One server per process: the process id of the process whose log_entry() runs, from its start
// until it returns; 0 when none runs. Set and cleared by the thread that calls log_entry(); a
// second call finds its own process there and leaves. A child forked while a server ran has
// no server: the fork handler clears it there.
std::atomic<long> logsrv_running{0};

// The run of this process's log_entry() while its threads run, for log_reopen(); null
// otherwise. Set and cleared by the thread of log_entry(), read by any thread of the host, all
// under logsrv_current_mutex, which is held for no more than that read or write and one
// logsrv_reopen(), so that the run cannot be released under a log_reopen().
pthread_mutex_t logsrv_current_mutex = PTHREAD_MUTEX_INITIALIZER;
logsrv_run *logsrv_current = nullptr;  // guarded by logsrv_current_mutex

void logsrv_set_current(logsrv_run *run) {
    pthread_mutex_lock(&logsrv_current_mutex);
    logsrv_current = run;
    pthread_mutex_unlock(&logsrv_current_mutex);
}

// Around every fork() of the host: logsrv_current_mutex is held by the forking thread across
// it, so that the child gets it free (held by its own, only thread) and logsrv_current as it
// stood; there the run, whose threads the child does not have, is forgotten.
void logsrv_fork_prepare() { pthread_mutex_lock(&logsrv_current_mutex); }
void logsrv_fork_parent() { pthread_mutex_unlock(&logsrv_current_mutex); }
void logsrv_fork_child() {
    logsrv_current = nullptr;
    logsrv_running.store(0);
    pthread_mutex_unlock(&logsrv_current_mutex);
}

// Registers the fork handlers, once, at the first log_entry(): no run exists before it.
pthread_once_t logsrv_fork_once = PTHREAD_ONCE_INIT;
void logsrv_fork_register() {
    rz_proc_atfork(logsrv_fork_prepare, logsrv_fork_parent, logsrv_fork_child);
}

// Claims the process's one server; false when a log_entry() of this process holds it.
bool logsrv_claim() {
    const long self = rz_proc_pid();
    long was = logsrv_running.load();
    do {
        if (was == self) return false;
    } while (!logsrv_running.compare_exchange_weak(was, self));
    return true;
}

// Ends a receiver that runs without a writer: the stop datagram reaches our own socket on its
// port, whichever port this process's log_snd() sends to.
void logsrv_stop_receiver(int port) { (void)logexhg_send_stop(port); }

// Says, once as the server starts, that LOG_DIR leaves no room for any module's file: every
// opening of the run is then refused (logsrv_open), and every record dropped.
void logsrv_check_dir(const logsrv_config &config) {
    const size_t n = config.log_dir_len;
    if (n <= LOG_DIR_MAX) return;
    fprintf(stderr,
            "dazozeva log server: LOG_DIR is %zu characters long, more than the %d that leave "
            "room for a module's log file: every record will be dropped\n",
            n, LOG_DIR_MAX);
    fflush(stderr);
}

// Hands the settings to the run: its copy, which both threads read, and the writer's rotation.
// A rotation that the run would not keep as given is refused with one line on standard error:
// -1, and the server does not start.
int logsrv_run_configure(logsrv_run *run, const logsrv_config &config) {
    if (config.rotate_refusal[0] != '\0') {
        fprintf(stderr, "dazozeva log server: %s\n", config.rotate_refusal);
        fflush(stderr);
        return -1;
    }
    run->config = config;
    run->writer.rotation.size = config.rotate_size;
    run->writer.rotation.keep = config.rotate_keep;
    return 0;
}

// The failure message of a start that did not happen.
void logsrv_say_failed(const logsrv_run *run, int rc) {
    printf("log_tree is %" PRIxPTR " and open_logsrv() return %d",
           reinterpret_cast<uintptr_t>(run != nullptr ? run->log_tree : nullptr), rc);
    fflush(stdout);
}

}  // namespace

extern "C" int log_entry(void) {
    // Refused before anything is made: a server on a port its clients would not guess (they
    // take the default for such a text) would receive nothing.
    logsrv_config config;
    (void)logsrv_config_read(&config);
    const int port = config.port;
    if (port < 0) {
        fprintf(stderr,
                "dazozeva log server: " KNOWN_PORT_ENV
                " '%s' is not a port (1 to %d): the server does not start\n",
                config.port_text, KNOWN_PORT_MAX);
        fflush(stderr);
        return -1;
    }
    (void)pthread_once(&logsrv_fork_once, logsrv_fork_register);
    if (!logsrv_claim()) {
        // The running server is left alone: nothing of it is touched, not even its port.
        printf("log_entry: a log server is already running in this process");
        fflush(stdout);
        return -1;
    }
    logsrv_run *run = logsrv_run_create(config.budget);
    if (run != nullptr && logsrv_run_configure(run, config) != 0) {
        logsrv_run_free(run);
        logsrv_running.store(0);
        return -1;
    }
    // The socket is opened also without a run, as the message reports both; it then has no
    // batch to receive into and is closed again at once.
    logexhg_srv spare = logexhg_srv_init();
    const int rc = open_logsrv(run != nullptr ? &run->srv : &spare, port);
    if (run == nullptr || rc < 0) {
        logsrv_say_failed(run, rc);
        close_logsrv(&spare);
        logsrv_run_free(run);
        logsrv_running.store(0);
        return -1;
    }

    logsrv_check_dir(config);

    // A thread that cannot be started ends the run without a message: with no receiver the
    // socket is closed; with no writer the receiver is stopped through the socket.
    // The run is the process's current one before its threads start, so that log_reopen()
    // reaches it from the first record the writer could write: a reopen asked before the
    // writer's first pass is taken at that pass.
    pthread_t receiver;
    pthread_t writer;
    int result = 0;
    logsrv_set_current(run);
    if (pthread_create(&receiver, nullptr, logsrv_receiver, run) != 0) {
        result = -1;
    } else if (pthread_create(&writer, nullptr, logsrv_writer, run) != 0) {
        logsrv_stop_receiver(port);
        pthread_join(receiver, nullptr);
        result = -1;
    } else {
        pthread_join(receiver, nullptr);
        logsrv_wake(run);  // after logsrv_state became 1: the writer's next pass may be its last
        pthread_join(writer, nullptr);
    }
    logsrv_set_current(nullptr);

    // The run is over and every file is closed; nothing of it is used again.
    logsrv_run_free(run);
    logsrv_running.store(0);
    return result;
}

void logsrv_reopen(logsrv_run *run) {
    // Seen by the writer's exchange before the pass that this wake-up brings about.
    run->reopen.store(true, std::memory_order_release);
    logsrv_wake(run);
}

extern "C" int log_reopen(void) {
    pthread_mutex_lock(&logsrv_current_mutex);
    logsrv_run *run = logsrv_current;
    if (run != nullptr) logsrv_reopen(run);
    pthread_mutex_unlock(&logsrv_current_mutex);
    return run != nullptr ? 0 : -1;
}
