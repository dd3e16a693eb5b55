// SPDX-License-Identifier: MIT
// The run object and what both server threads share through it: the run's creation and
// release (with every node, its queue and file), the module table's order, the ready list that
// hands modules with work from the receiver to the writer, and the writer's wake-up pair and
// wait. Which thread may call each function is said where it is declared (logsrv.h and
// logsrv_run.h); the fields each touches say there who owns them and what guards them. It is
// the lowest of the server's rooms: every other calls it, and it calls none of them.
#include "logsrv/logsrv_run.h"

#include <pthread.h>
#include <time.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "known/known_push.h"
#include "ravozazo/ravozazo.h"

namespace {

// A queued copy's release, for the queue's destruction.
void logsrv_copy_free(void *copy) { base_free(&copy); }

}  // namespace

void logsrv_fd_close(int fd) {
    rz_clofork_begin();
    (void)rz_clofork_mark(fd, 0);
    (void)rz_file_close(fd);
    rz_clofork_end();
}

void logsrv_file_close(FILE *file) {
    // fclose() takes the stream's lock and the C library's own (its list of streams, the
    // allocator's); fork() takes those only after its prepare handlers, among them the one
    // that waits for this step, so neither waits for the other.
    rz_clofork_begin();
    (void)rz_clofork_mark(fileno(file), 0);
    (void)fclose(file);
    rz_clofork_end();
}

void logsrv_node_free(void *item, void * /*param*/) {
    log_node *node = static_cast<log_node *>(item);
    queue_destroy(node->queue, logsrv_copy_free);
    if (node->file != nullptr) logsrv_file_close(node->file);
    node->~log_node();
    base_free(&node);
}

logsrv_run *logsrv_run_create(size_t budget) {
    void *mem = base_aligned_alloc(alignof(logsrv_run), sizeof(logsrv_run));
    if (mem == nullptr) return nullptr;
    // Value-initialised: the caches and buffers start zero, that is empty.
    logsrv_run *run = new (mem) logsrv_run();
    run->budget = budget < LOGSRV_BUDGET_MIN ? LOGSRV_BUDGET_MIN : budget;
    // The writer's timed waits (for a pending report) count on the clock of rz_cond_init():
    // the monotonic one where it can be, so that a change of the wall clock does not move them;
    // elsewhere a clock change only lengthens or shortens one wait for a report.
    const bool cond_ok = rz_cond_init(&run->wake_cond) == 0;
    run->log_tree = cond_ok ? avl_create(log_node_cmp, nullptr) : nullptr;
    if (run->log_tree == nullptr) {
        if (cond_ok) pthread_cond_destroy(&run->wake_cond);
        run->~logsrv_run();
        base_aligned_free(run);
        return nullptr;
    }
    return run;
}

void logsrv_run_free(logsrv_run *run) {
    if (run == nullptr) return;
    close_logsrv(&run->srv);
    avl_destroy(run->log_tree, logsrv_node_free);
    std::free(run->writer.heap);
    pthread_cond_destroy(&run->wake_cond);
    pthread_mutex_destroy(&run->wake_mutex);
    run->~logsrv_run();
    base_aligned_free(run);
}

int log_node_cmp(const void *a, const void *b, void * /*param*/) {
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

// The orders below are sequentially consistent, as the receiver's "queue, then mark, then
// look at the wake-up flag" meets the writer's "clear the flag, then take the list, then clear
// the mark, then look at the queue": whichever of the two comes second in that one order sees
// what the other did first, so no copy is left behind by both.
void logsrv_ready_add(logsrv_run *run, log_node *node) {
    // A mark found set belongs to a visit still to come, whose clearing exchange reads this
    // one, and which therefore sees the copy queued before it.
    if (node->listed.exchange(true, std::memory_order_seq_cst)) return;
    (void)known_push(run->ready, node, &log_node::ready_next, std::memory_order_seq_cst);
}

log_node *logsrv_ready_take(logsrv_run *run) {
    assert(logsrv_on_writer(run));
    if (run->ready.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return run->ready.exchange(nullptr, std::memory_order_seq_cst);
}

void logsrv_wake(logsrv_run *run) {
    // A wake-up still pending covers this one: the writer's exchange that consumes it reads
    // this one's, so what came before this call is seen after that wait.
    if (run->pending.exchange(true, std::memory_order_seq_cst)) return;
    pthread_mutex_lock(&run->wake_mutex);
    const bool sleeping = run->waiting;
    pthread_mutex_unlock(&run->wake_mutex);
    // Signalled after the unlock, so that the woken writer does not block on the mutex at once;
    // and only when it sleeps: a busy writer finds the flag at its next wait. A writer that is
    // between its test of the flag and its sleep holds the mutex, so it is seen sleeping.
    if (sleeping) pthread_cond_signal(&run->wake_cond);
}

void logsrv_wait(logsrv_run *run, int timeout_ms) {
    assert(logsrv_on_writer(run));
    struct timespec until = {0, 0};
    if (timeout_ms >= 0) rz_cond_deadline_ms(&until, timeout_ms);
    pthread_mutex_lock(&run->wake_mutex);
    run->waiting = true;
    while (!run->pending.load(std::memory_order_acquire)) {
        if (timeout_ms < 0) {
            pthread_cond_wait(&run->wake_cond, &run->wake_mutex);
        } else if (pthread_cond_timedwait(&run->wake_cond, &run->wake_mutex, &until) == ETIMEDOUT) {
            break;
        }
    }
    run->waiting = false;
    pthread_mutex_unlock(&run->wake_mutex);
    (void)run->pending.exchange(false, std::memory_order_seq_cst);
}

bool logsrv_wake_pending(const logsrv_run *run) {
    return run->pending.load(std::memory_order_relaxed);
}
