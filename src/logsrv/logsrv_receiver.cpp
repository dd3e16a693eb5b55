// SPDX-License-Identifier: MIT
// The module table, the run state, the writer's wake-up pair and the receiver thread.
//
// The receiver thread runs logsrv_receiver() alone: it is the only thread that looks up and
// adds nodes and appends record copies to queues, and it never waits for the writer beyond the
// few instructions of logsrv_wake(). It never touches a log file.
//
// Per record the receiver finds the node (a cache of recent nodes in front of the table),
// makes one copy, appends it, lists the node for the writer and wakes the writer. While the
// writer is busy, the last two cost one atomic exchange and one read, and no system call.
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"

avl_table *log_tree = nullptr;      // set by log_entry() while no server thread runs
std::atomic<int> logsrv_state{-1};  // log_entry() and the receiver write; the writer reads

namespace {

// The wake-up pair. logsrv_pending is true from a wake-up until the writer's logsrv_wait()
// consumes it: set by logsrv_wake() and cleared by logsrv_wait(), each with an exchange, so
// that what was queued before a wake-up is seen after the wait that consumes it; read by the
// receiver for every record and, under logsrv_wake_mutex, by the waiting writer. logsrv_waiting is
// true while the writer sleeps in the wait; it is read and written only under logsrv_wake_mutex,
// which is held for these flags only, never across any other work.
//
// The mutex and flags, the pending flag and the ready list each sit on a cache line of their
// own: the receiver reads the pending flag for every record, the writer clears it once a pass
// and takes the ready list several times a pass.
alignas(64) pthread_mutex_t logsrv_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t logsrv_wake_cond = PTHREAD_COND_INITIALIZER;
bool logsrv_waiting = false;                          // guarded by logsrv_wake_mutex
alignas(64) std::atomic<bool> logsrv_pending{false};  // see above

// The ready list: a stack of nodes linked through ready_next. Pushed by the receiver and the
// writer (compare-exchange), taken whole by the writer (exchange); since it is only ever taken
// whole, a node cannot come back under a pusher's feet.
alignas(64) std::atomic<log_node *> logsrv_ready{nullptr};

// Receiver thread only: nodes looked up lately, by a hash of their name, each with a copy of
// the name, so that most records skip the table's binary search and do not read the node's
// name, whose line holds count, which the writer changes for every entry. The one such line a
// record still reads is that of size, for the drop test. A slot counts only when it was filled in the
// current run (each run has a table of its own); a new run just counts on, so the slots are
// touched only as they are used.
struct logsrv_recent_entry {
    uint64_t run;                 // logsrv_recent_run when filled; 0: never
    char name[LOGSRV_NAME_SIZE];  // the node's name, zero-filled to its 32 bytes
    log_node *node;
};
constexpr unsigned LOGSRV_RECENT_BITS = 12;
constexpr size_t LOGSRV_RECENT = size_t{1} << LOGSRV_RECENT_BITS;  // slots
alignas(64) logsrv_recent_entry logsrv_recent[LOGSRV_RECENT];
uint64_t logsrv_recent_run = 0;  // receiver thread only: counted up at each start

// The slot of a name in logsrv_recent. The name is the key's 32 bytes, zero-filled behind the
// text, so it is hashed as four words.
size_t logsrv_recent_slot(const char (&name)[LOGSRV_NAME_SIZE]) {
    uint64_t w[LOGSRV_NAME_SIZE / 8];
    std::memcpy(w, name, sizeof w);
    const uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                       (w[2] * 0x165667B19E3779F9ull) ^ (w[3] * 0x27D4EB2F165667C5ull);
    return static_cast<size_t>((h ^ (h >> 29)) * 0x94D049BB133111EBull >>
                               (64 - LOGSRV_RECENT_BITS));
}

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
    node->listed.store(false, std::memory_order_relaxed);
    node->ready_next = nullptr;
    if (node->queue == nullptr || avl_probe(log_tree, node) != node) {
        logsrv_node_free(node, nullptr);
        return nullptr;
    }
    // Listed at once, whether or not its first copy is queued: every node is visited, and its
    // file opened, in the pass after it was stored.
    logsrv_ready_add(node);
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

    // Both names are zero-filled to their 32 bytes, so equal names are equal bytes.
    logsrv_recent_entry &recent = logsrv_recent[logsrv_recent_slot(key.name)];
    log_node *node = recent.node;
    if (recent.run != logsrv_recent_run ||
        std::memcmp(recent.name, key.name, sizeof key.name) != 0) {
        node = static_cast<log_node *>(avl_find(log_tree, &key));
        if (node == nullptr) node = logsrv_node_add(key.name);
        if (node == nullptr) return;
        recent.run = logsrv_recent_run;
        std::memcpy(recent.name, key.name, sizeof recent.name);
        recent.node = node;
    }
    // A stale read that misses a fresh -1 only queues a copy the writer then discards.
    if (node->size.load(std::memory_order_relaxed) < 0) return;

    void *copy = base_malloc(static_cast<size_t>(len));
    if (copy == nullptr) return;
    std::memcpy(copy, dgram, static_cast<size_t>(len));
    if (queue_insert(node->queue, copy) != 0) {
        base_free(&copy);
        return;
    }
    logsrv_ready_add(node);
    // A wake-up still pending covers this record: the writer's exchange that consumes it comes
    // later in the single order than this read and than the marking of the node just before
    // it, so the pass that follows takes the node. Reading first spares the exchange for
    // every record of a burst.
    if (!logsrv_pending.load(std::memory_order_seq_cst)) logsrv_wake();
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

// The orders below are sequentially consistent, as the receiver's "queue, then mark, then
// look at the wake-up flag" meets the writer's "clear the flag, then take the list, then clear
// the mark, then look at the queue": whichever of the two comes second in that one order sees
// what the other did first, so no copy is left behind by both.
void logsrv_ready_add(log_node *node) {
    // A mark found set belongs to a visit still to come, whose clearing exchange reads this
    // one, and which therefore sees the copy queued before it.
    if (node->listed.exchange(true, std::memory_order_seq_cst)) return;
    log_node *top = logsrv_ready.load(std::memory_order_relaxed);
    do {
        node->ready_next = top;
    } while (!logsrv_ready.compare_exchange_weak(top, node, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
}

log_node *logsrv_ready_take() {
    if (logsrv_ready.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return logsrv_ready.exchange(nullptr, std::memory_order_seq_cst);
}

void logsrv_wake() {
    // A wake-up still pending covers this one: the writer's exchange that consumes it reads
    // this one's, so what came before this call is seen after that wait.
    if (logsrv_pending.exchange(true, std::memory_order_seq_cst)) return;
    pthread_mutex_lock(&logsrv_wake_mutex);
    const bool sleeping = logsrv_waiting;
    pthread_mutex_unlock(&logsrv_wake_mutex);
    // Signalled after the unlock, so that the woken writer does not block on the mutex at once;
    // and only when it sleeps: a busy writer finds the flag at its next wait. A writer that is
    // between its test of the flag and its sleep holds the mutex, so it is seen sleeping.
    if (sleeping) pthread_cond_signal(&logsrv_wake_cond);
}

void logsrv_wait() {
    pthread_mutex_lock(&logsrv_wake_mutex);
    logsrv_waiting = true;
    while (!logsrv_pending.load(std::memory_order_acquire))
        pthread_cond_wait(&logsrv_wake_cond, &logsrv_wake_mutex);
    logsrv_waiting = false;
    pthread_mutex_unlock(&logsrv_wake_mutex);
    (void)logsrv_pending.exchange(false, std::memory_order_seq_cst);
}

bool logsrv_wake_pending() { return logsrv_pending.load(std::memory_order_relaxed); }

void *logsrv_receiver(void *) {
    logsrv_recent_run++;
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

void logsrv_table_free(avl_table *table) {
    // Nodes listed during the last pass of the writer (an opening that failed) go with it.
    logsrv_ready.store(nullptr, std::memory_order_relaxed);
    avl_destroy(table, logsrv_node_free);
}
