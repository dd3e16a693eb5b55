// SPDX-License-Identifier: MIT
// log_entry(), the exported entry of the log server. The calling thread creates the module
// table, binds the socket, starts the receiver and then the writer, and afterwards only waits
// and wakes: it joins the receiver, wakes the writer once more so that it makes its last pass,
// joins the writer, and releases the table.
#include <pthread.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "dazozeva.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"

namespace {

// Ends a receiver that runs without a writer: the stop datagram reaches our own socket.
void logsrv_stop_receiver() { (void)log_snd(LOGEXHG_STOP_LEN, LOGEXHG_STOP); }

}  // namespace

extern "C" int log_entry(void) {
    logsrv_state.store(-1, std::memory_order_relaxed);
    log_tree = avl_create(log_node_cmp, nullptr);
    const int rc = open_logsrv();  // made also without a table, as the message reports both
    if (log_tree == nullptr || rc < 0) {
        printf("log_tree is %" PRIxPTR " and open_logsrv() return %d",
               reinterpret_cast<uintptr_t>(log_tree), rc);
        fflush(stdout);
        // A socket bound without a table would hold the port and make every later start fail
        // at its bind; nothing else would ever close it.
        if (rc >= 0) close_logsrv();
        logsrv_table_free(log_tree);
        log_tree = nullptr;
        return -1;
    }

    // A thread that cannot be started ends the run without a message: with no receiver the
    // socket is closed; with no writer the receiver is stopped through the socket.
    pthread_t receiver;
    pthread_t writer;
    if (pthread_create(&receiver, nullptr, logsrv_receiver, nullptr) != 0) {
        close_logsrv();
        logsrv_table_free(log_tree);
        log_tree = nullptr;
        return -1;
    }
    if (pthread_create(&writer, nullptr, logsrv_writer, nullptr) != 0) {
        logsrv_stop_receiver();
        pthread_join(receiver, nullptr);
        logsrv_table_free(log_tree);
        log_tree = nullptr;
        return -1;
    }

    pthread_join(receiver, nullptr);
    logsrv_wake();  // after logsrv_state became 1: the writer's next pass is its last
    pthread_join(writer, nullptr);

    // The run is over and every file is closed; nothing of it is used again.
    logsrv_table_free(log_tree);
    log_tree = nullptr;
    return 0;
}
