// SPDX-License-Identifier: MIT
// The module table, the run state, the writer's wake-up pair and the receiver thread.
//
// The receiver thread runs logsrv_receiver() alone: it is the only thread that looks up and
// adds nodes and appends record copies to queues, and it never waits for the writer beyond the
// few instructions of logsrv_wake(). It never touches a log file.
#include <pthread.h>

#include <cstring>
#include <new>

#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"

avl_table *log_tree = nullptr;      // set by log_entry() while no server thread runs
std::atomic<int> logsrv_state{-1};  // log_entry() and the receiver write; the writer reads

namespace {

// The wake-up pair. logsrv_pending is true from a wake-up until the writer's logsrv_wait()
// consumes it; logsrv_waiting is true while the writer sleeps in the wait. Both are read and
// written only under logsrv_wake_mutex, which is held for these flags only, never across any
// other work.
pthread_mutex_t logsrv_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t logsrv_wake_cond = PTHREAD_COND_INITIALIZER;
bool logsrv_pending = false;  // guarded by logsrv_wake_mutex
bool logsrv_waiting = false;  // guarded by logsrv_wake_mutex

void logsrv_copy_free(void *copy) { base_free(&copy); }

void logsrv_node_free(void *item, void *) {
    log_node *node = static_cast<log_node *>(item);
    queue_destroy(node->queue, logsrv_copy_free);
    if (node->file != nullptr) fclose(node->file);
    node->~log_node();
    base_free(&node);
}

// A new node for name (already cut to 31 characters and zero-filled), with its queue, stored
// in log_tree. Null when memory, the queue or the table's room ran out; nothing is kept then.
log_node *logsrv_node_add(const char (&name)[LOGSRV_NAME_SIZE]) {
    void *mem = base_malloc(sizeof(log_node));
    if (mem == nullptr) return nullptr;
    log_node *node = new (mem) log_node;
    node->count = 0;
    std::memcpy(node->name, name, sizeof node->name);
    node->path[0] = '\0';
    node->queue = queue_create();
    node->size.store(0, std::memory_order_relaxed);
    node->file = nullptr;
    if (node->queue == nullptr || avl_probe(log_tree, node) != node) {
        logsrv_node_free(node, nullptr);
        return nullptr;
    }
    return node;
}

// Files one record datagram of len bytes: finds or makes its module's node, then queues a
// copy and wakes the writer. Drops it silently when memory runs out or the module's log file
// failed to open.
void logsrv_file_record(const char *dgram, int len) {
    log_node key;
    std::memset(key.name, 0, sizeof key.name);
    const char *name = dgram + offsetof(log_record, name);
    std::memcpy(key.name, name, strnlen(name, LOGEXHG_NAME_MAX));

    log_node *node = static_cast<log_node *>(avl_find(log_tree, &key));
    if (node == nullptr) node = logsrv_node_add(key.name);
    if (node == nullptr) return;
    // A stale read that misses a fresh -1 only queues a copy the writer then discards.
    if (node->size.load(std::memory_order_relaxed) < 0) return;

    void *copy = base_malloc(static_cast<size_t>(len));
    if (copy == nullptr) return;
    std::memcpy(copy, dgram, static_cast<size_t>(len));
    if (queue_insert(node->queue, copy) != 0) {
        base_free(&copy);
        return;
    }
    logsrv_wake();
}

}  // namespace

int log_node_cmp(const void *a, const void *b, void *) {
    const unsigned char *x =
        reinterpret_cast<const unsigned char *>(static_cast<const log_node *>(a)->name);
    const unsigned char *y =
        reinterpret_cast<const unsigned char *>(static_cast<const log_node *>(b)->name);
    for (size_t i = 0; i < LOGSRV_NAME_SIZE; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0) return 0;
    }
    return 0;
}

void logsrv_wake() {
    pthread_mutex_lock(&logsrv_wake_mutex);
    logsrv_pending = true;
    const bool sleeping = logsrv_waiting;
    pthread_mutex_unlock(&logsrv_wake_mutex);
    // Signalled after the unlock, so that the woken writer does not block on the mutex at once;
    // and only when it sleeps: a busy writer finds the flag at its next wait.
    if (sleeping) pthread_cond_signal(&logsrv_wake_cond);
}

void logsrv_wait() {
    pthread_mutex_lock(&logsrv_wake_mutex);
    logsrv_waiting = true;
    while (!logsrv_pending) pthread_cond_wait(&logsrv_wake_cond, &logsrv_wake_mutex);
    logsrv_waiting = false;
    logsrv_pending = false;
    pthread_mutex_unlock(&logsrv_wake_mutex);
}

void *logsrv_receiver(void *) {
    // The receive buffer, reused for every datagram; logsrv_recv() fills only its front.
    char dgram[LOGEXHG_MAX_DGRAM];
    for (;;) {
        int len = LOGEXHG_MAX_DGRAM;
        logsrv_recv(&len, dgram);
        const logexhg_kind kind = logexhg_classify(dgram, len);
        if (kind == LOGEXHG_STOPPER) break;
        if (kind == LOGEXHG_RECORD) logsrv_file_record(dgram, len);
    }
    close_logsrv();
    logsrv_wake();
    logsrv_state.store(1, std::memory_order_release);
    return nullptr;
}

void logsrv_table_free(avl_table *table) { avl_destroy(table, logsrv_node_free); }
