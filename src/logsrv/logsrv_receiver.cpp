// SPDX-License-Identifier: MIT
// The receiver thread: it takes the datagrams, finds or makes each record's module node and
// queues a copy for the writer within the run's memory budget.
//
// The receiver thread runs logsrv_receiver() alone: it is the only thread that looks up and
// adds nodes and appends record copies to queues, and it never waits for the writer beyond the
// few instructions of logsrv_wake(). It never touches a log file.
//
// Per record the receiver finds the node (a cache of recent nodes in front of the table),
// checks the budget, makes one copy (straight from the receive batch), appends it, lists the node
// for the writer and wakes the writer. While the writer is busy, the last two cost one atomic
// exchange and one read, and no system call. Over the budget the record is counted as dropped on
// its node instead: nothing is allocated, and the receiver goes on taking datagrams, so it always
// sees the stop.
//
// Among the server's rooms it stands beside the writer, at the top: it calls the run (the ready
// list, the wake-up) and the freeing of idle nodes (collecting the offers, the nodes' room),
// and neither calls it.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "logexhg/logexhg.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

// The slot of a name in the recent-node cache. The name is the key's 32 bytes, zero-filled
// behind the text, so it is hashed as four words.
size_t logsrv_recent_slot(const char (&name)[LOGSRV_NAME_SIZE]) {
    uint64_t w[LOGSRV_NAME_SIZE / 8];
    std::memcpy(w, name, sizeof w);
    const uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                       (w[2] * 0x165667B19E3779F9ull) ^ (w[3] * 0x27D4EB2F165667C5ull);
    return static_cast<size_t>((h ^ (h >> 29)) * 0x94D049BB133111EBull >>
                               (64 - LOGSRV_RECENT_BITS));
}

// Whether cost more bytes fit the run's budget as the receiver sees it, for node (null: for a
// new node). The last eighth of the budget takes only items of modules that hold little, and
// new nodes up to its first half, so that a module first seen while loud ones fill the budget
// still gets its node (and a flood of names cannot take the whole reserve). Once a record of a
// loud module is refused, such records are refused until the queue is down by another
// sixteenth: drops then come in long runs, each told by one drop entry, rather than one entry
// for every few records the writer makes room for.
bool logsrv_budget_fits(logsrv_run *run, const log_node *node, size_t cost) {
    const size_t released = run->released.load(std::memory_order_relaxed);
    const size_t held = run->charged - released + run->idle_memory.load(std::memory_order_relaxed);
    if (held > run->budget || cost > run->budget - held) return false;
    const size_t open = run->budget - run->budget / 8;  // what loud modules may fill
    if (run->shedding && held + cost <= open - run->budget / 16) run->shedding = false;
    if (!run->shedding && held + cost <= open) return true;
    if (node == nullptr) return held + cost <= run->budget - run->budget / 16;
    if (node->charged - node->released.load(std::memory_order_relaxed) + cost <= LOGSRV_QUIET_BYTES)
        return true;
    run->shedding = true;
    return false;
}

// A new node for name (already cut to 31 characters and zero-filled), with its queue, stored
// in the table and charged to the budget. Null when the budget has no room for it, or memory,
// the queue or the table's room ran out; nothing is kept then.
log_node *logsrv_node_add(logsrv_run *run, const char (&name)[LOGSRV_NAME_SIZE]) {
    if (!logsrv_idle_node_room(run) || !logsrv_budget_fits(run, nullptr, LOGSRV_NODE_COST))
        return nullptr;
    void *mem = base_malloc(sizeof(log_node));
    if (mem == nullptr) return nullptr;
    log_node *node = new (mem) log_node;  // every field as a new node has it
    std::memcpy(node->name, name, sizeof node->name);
    node->queue = queue_create();
    if (node->queue == nullptr || avl_probe(run->log_tree, node) != node) {
        logsrv_node_free(node, nullptr);
        return nullptr;
    }
    run->charged += LOGSRV_NODE_COST;
    logsrv_idle_added(run);
    // Listed at once, whether or not its first copy is queued: every node is visited, and its
    // file opened, in the pass after it was stored.
    logsrv_ready_add(run, node);
    return node;
}

// Lists node and wakes the writer, for work just queued or drops just counted. A wake-up still
// pending covers it: the writer's exchange that consumes it comes later in the single order
// than this read and than the marking of the node just before it, so the pass that follows
// takes the node. Reading first spares the exchange for every record of a burst.
void logsrv_hand_over(logsrv_run *run, log_node *node) {
    logsrv_ready_add(run, node);
    logsrv_idle_revoke(node);
    if (!run->pending.load(std::memory_order_seq_cst)) logsrv_wake(run);
}

// Counts one record dropped for want of a node, which no module file can tell of. The first
// such record since the writer's last report wakes the writer, which reports them on standard
// error (at once, or after a timed wait): a writer asleep for want of work would otherwise
// report them only at its next wake-up.
void logsrv_count_unserved(logsrv_run *run) {
    const unsigned long was = run->unserved.fetch_add(1, std::memory_order_relaxed);
    if (was == run->unserved_told.load(std::memory_order_relaxed) &&
        !run->pending.load(std::memory_order_relaxed))
        logsrv_wake(run);
}

// Counts one record of node dropped on arrival (a name refused a file, a copy not made), for
// the writer's report, which names the module. The first since the writer took the count lists
// the node, so that its visit takes them even if no record follows.
void logsrv_count_node_unserved(logsrv_run *run, log_node *node) {
    if (node->unserved.fetch_add(1, std::memory_order_relaxed) == 0) logsrv_hand_over(run, node);
}

// Counts one record of node, sent at time, as dropped over the budget. The first drop since the
// last told ones lists the node, so that the writer tells them even if no record follows.
void logsrv_count_drop(logsrv_run *run, log_node *node, int32_t time) {
    uint64_t was = node->drops.load(std::memory_order_relaxed);
    uint64_t now;
    do {
        const uint32_t count = static_cast<uint32_t>(was);
        if (count == UINT32_MAX) return;  // saturated: told as "at least" this many
        now = count == 0 ? logsrv_drops_pack(1, time) : was + 1;
    } while (!node->drops.compare_exchange_weak(was, now, std::memory_order_relaxed));
    if (was == 0) logsrv_hand_over(run, node);
}

// Queues a drop mark for the drops of node not yet told, before the record about to be
// queued, so that the file shows the gap where it was. When no mark can be made the drops go
// back to the node, for the writer to tell once the queue is empty.
void logsrv_tell_drops(logsrv_run *run, log_node *node) {
    // Read first: the exchange, a write to the node's line, is spent only when there are drops.
    if (node->drops.load(std::memory_order_relaxed) == 0) return;
    const uint64_t drops = node->drops.exchange(0, std::memory_order_relaxed);
    if (drops == 0) return;
    void *mem = base_malloc(sizeof(logsrv_drop_mark));
    if (mem != nullptr) {
        const logsrv_drop_mark mark = logsrv_drops_unpack(drops);
        std::memcpy(mem, &mark, sizeof mark);
        if (queue_insert(node->queue, mem) == 0) {
            run->charged += sizeof(logsrv_drop_mark) + LOGSRV_COPY_COST;
            node->charged += sizeof(logsrv_drop_mark) + LOGSRV_COPY_COST;
            return;
        }
        base_free(&mem);
    }
    // Merged back: the count adds up; the earlier first time is the one kept.
    uint64_t was = node->drops.load(std::memory_order_relaxed);
    uint64_t now;
    do {
        const uint64_t sum =
            static_cast<uint32_t>(was) + static_cast<uint64_t>(static_cast<uint32_t>(drops));
        now = (drops & 0xFFFFFFFF00000000ull) | (sum > UINT32_MAX ? UINT32_MAX : sum);
    } while (!node->drops.compare_exchange_weak(was, now, std::memory_order_relaxed));
}

// Files one record datagram of len bytes: finds or makes its module's node, then queues a
// copy and wakes the writer. Over the budget the record is counted on its node; without a
// node or memory, or for a name that can have no log file, it is counted as unserved. key is
// the receiver's lookup key, of which only the name is used, set anew here.
void logsrv_file_record(logsrv_run *run, log_node &key, const char *dgram, int len) {
    assert(logsrv_on_receiver(run));
    std::memset(key.name, 0, sizeof key.name);
    const char *name = dgram + offsetof(log_record, name);
    std::memcpy(key.name, name, strnlen(name, LOGEXHG_NAME_MAX));

    // Both names are zero-filled to their 32 bytes, so equal names are equal bytes.
    logsrv_recent_entry &recent = run->recent[logsrv_recent_slot(key.name)];
    log_node *node = recent.node;
    if (node == nullptr || std::memcmp(recent.name, key.name, sizeof key.name) != 0) {
        node = static_cast<log_node *>(avl_find(run->log_tree, &key));
        if (node == nullptr) node = logsrv_node_add(run, key.name);
        if (node == nullptr) {
            logsrv_count_unserved(run);
            return;
        }
        std::memcpy(recent.name, key.name, sizeof recent.name);
        recent.node = node;
    }
    // A name refused for the run. A stale read that misses a fresh refusal only queues a copy
    // that the writer then discards. A module whose opening failed otherwise has its records
    // queued: the writer tries the opening again, or counts them as lost.
    if (node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::refused) {
        logsrv_count_node_unserved(run, node);
        return;
    }
    const size_t cost = static_cast<size_t>(len) + LOGSRV_COPY_COST;
    // Room for the copy and for a drop mark before it, so that telling drops never overdraws.
    if (!logsrv_budget_fits(run, node, cost + sizeof(logsrv_drop_mark) + LOGSRV_COPY_COST)) {
        int32_t sent;
        std::memcpy(&sent, dgram + offsetof(log_record, time), sizeof sent);
        logsrv_count_drop(run, node, sent);
        return;
    }
    logsrv_tell_drops(run, node);

    void *copy = base_malloc(static_cast<size_t>(len));
    if (copy == nullptr) {
        logsrv_count_node_unserved(run, node);
        return;
    }
    std::memcpy(copy, dgram, static_cast<size_t>(len));
    if (queue_insert(node->queue, copy) != 0) {
        base_free(&copy);
        logsrv_count_node_unserved(run, node);
        return;
    }
    run->charged += cost;
    node->charged += cost;
    logsrv_hand_over(run, node);
}

}  // namespace

void *logsrv_receiver(void *arg) {
    logsrv_run *run = static_cast<logsrv_run *>(arg);
    // As on the writer: no write of a server thread may end the host by a signal. The receiver
    // writes no file today; one it makes later fails with EPIPE or EFBIG instead.
    run->receiver_thread.store(logsrv_thread_mark(), std::memory_order_relaxed);
    rz_file_block_write_signals();
    log_node key;  // the table's lookup key, made once: a node is large
    for (;;) {
        // The datagram is read where the batch received it: its queued copy is the only one.
        const char *dgram = nullptr;
        const int len = logsrv_recv_view(&run->srv, LOGEXHG_MAX_RECORD, &dgram);
        const logexhg_kind kind = logexhg_classify(dgram, len);
        if (kind == LOGEXHG_STOPPER) break;
        if (kind == LOGEXHG_RECORD) logsrv_file_record(run, key, dgram, len);
        if (run->idle_offers.load(std::memory_order_relaxed) != nullptr) logsrv_idle_collect(run);
    }
    close_logsrv(&run->srv);
    logsrv_wake(run);
    run->receiver_thread.store(nullptr, std::memory_order_relaxed);
    run->logsrv_state.store(logsrv_run_state::stopped, std::memory_order_release);
    return nullptr;
}
