// SPDX-License-Identifier: MIT
// Any number of modules over a run: nodes that stay quiet are freed, and a module that comes
// back goes on numbering where it stopped, from a small record kept under its name. The files of
// quiet modules are closed before (the file room, logsrv_file.cpp, whose lists by last visit
// say which nodes are idle longest). logsrv_run.h says when each of these happens.
//
// In the order of the rooms (run < file < idle < writer) this one calls the file room and the
// run only; the writer calls it between visits and passes, the receiver to collect the offers.
//
// Design note on threads. The receiver alone looks nodes up and adds them; the writer alone
// knows whether a node is idle. A node is freed in three steps, each by one thread:
// 1. The writer offers it (retire 0 -> 1, then it reads listed; seq_cst both), and only when the
//    node is not listed: no records queued, no drops to tell, no visit pending. It takes the
//    node out of its own lists and pushes it onto idle_offers.
// 2. The receiver lists a node (listed, seq_cst) before it reads retire (seq_cst): of these two
//    pairs, whichever comes second sees the other, so either the writer sees the node listed
//    and withdraws the offer itself, or the receiver sees the offer and withdraws it (1 -> 2).
//    When it collects the offers, a node still at 1 has had no record since: the receiver takes
//    it out of the table and the recent cache and pushes it onto idle_unlinked; one at 2 is kept
//    and set back to 0, and its visit places it in the writer's lists again.
// 3. The writer takes idle_unlinked right after each take of the ready list, so a node made
//    anew for a name is never visited before the old node's number is remembered, and frees the
//    old node.
// The receiver sleeps in its receive: after an offer onto an empty stack the writer sends it an
// empty datagram, which it ignores, but which makes it collect.
//
// Offers are made between visits only, never during one (writer.visiting is null at every
// offer). A visit takes its node off the list (listed cleared) before it empties the queue, so
// from then on the node looks idle to step 1 while the visit still writes it, and the visit
// puts it back on the writer's lists as it ends, or on the ready list after LOGSRV_VISIT_MAX
// records: an offer then would have it freed while it is written and listed. So the relief of
// crowded nodes during a pass runs before a visit (logsrv_idle_relieve_before), with the module
// about to be visited still listed, and the sweep after the pass. Every module of the pass (its
// heap and its later list) and of the ready list is listed, so none of them is offered either.
// The module visited last, whose name the pass compares with at its next take, can be offered
// only before the visit that follows it, and so is freed at the take after that visit, when the
// pass has moved on. The writer frees a node (step 3) only when it is in none of its lists, not
// listed and not being visited; debug builds assert it.
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "known/known_push.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr size_t LOGSRV_MEM_MIN = 64;       // first capacity of the remembered names
constexpr size_t LOGSRV_TRIM_NODES = 1024;  // nodes freed before memory goes back (1.6 MB)

// The hash of a node's name, zero-filled to its 32 bytes.
uint64_t logsrv_idle_hash(const char (&name)[LOGSRV_NAME_SIZE]) {
    uint64_t w[LOGSRV_NAME_SIZE / 8];
    std::memcpy(w, name, sizeof w);
    const uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                       (w[2] * 0x165667B19E3779F9ull) ^ (w[3] * 0x27D4EB2F165667C5ull);
    return (h ^ (h >> 31)) * 0x94D049BB133111EBull;
}

// ---- The names remembered (writer only) ----

size_t logsrv_mem_bytes(const logsrv_idle &d) {
    return d.mem_cap * sizeof(logsrv_idle_mem) + d.slots_n * sizeof(uint32_t);
}

// The slot that holds name, or the empty slot where it would go.
size_t logsrv_mem_slot(const logsrv_idle &d, const char (&name)[LOGSRV_NAME_SIZE]) {
    const size_t mask = d.slots_n - 1;
    size_t at = static_cast<size_t>(logsrv_idle_hash(name)) & mask;
    while (d.slots[at] != 0 &&
           std::memcmp(d.mem[d.slots[at] - 1].name, name, LOGSRV_NAME_SIZE) != 0)
        at = (at + 1) & mask;
    return at;
}

// Doubles the slots (and rehashes) or the dense array; false when memory runs out.
bool logsrv_mem_grow(logsrv_idle &d) {
    if (d.mem_n == d.mem_cap) {
        const size_t cap = d.mem_cap == 0 ? LOGSRV_MEM_MIN : d.mem_cap * 2;
        void *grown = std::realloc(static_cast<void *>(d.mem), cap * sizeof(logsrv_idle_mem));
        if (grown == nullptr) return false;
        d.mem = static_cast<logsrv_idle_mem *>(grown);
        d.mem_cap = cap;
    }
    if ((d.mem_n + 1) * 2 > d.slots_n) {
        const size_t n = d.slots_n == 0 ? LOGSRV_MEM_MIN * 2 : d.slots_n * 2;
        uint32_t *slots = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
        if (slots == nullptr) return false;
        std::free(d.slots);
        d.slots = slots;
        d.slots_n = n;
        for (size_t i = 0; i < d.mem_n; i++)
            d.slots[logsrv_mem_slot(d, d.mem[i].name)] = static_cast<uint32_t>(i + 1);
    }
    return true;
}

// Remembers a freed node's number and lost records, within a quarter of the budget (half of
// the nodes' share, so that nodes keep the other half): a name beyond that is counted as
// forgotten, and numbers from 1 when it comes back.
void logsrv_mem_put(logsrv_run *run, const log_node *n) {
    logsrv_idle &d = run->writer.idle;
    if (n->count == 0 && n->lost == 0) return;
    const size_t room = run->budget / 4;
    if (d.mem_n >= UINT32_MAX - 1 ||
        ((d.mem_n == d.mem_cap || (d.mem_n + 1) * 2 > d.slots_n) &&
         logsrv_mem_bytes(d) * 2 > room) ||
        !logsrv_mem_grow(d)) {
        d.forgotten++;
        return;
    }
    logsrv_idle_mem &m = d.mem[d.mem_n];
    std::memcpy(m.name, n->name, sizeof m.name);
    m.count = n->count;
    m.lost = n->lost;
    m.lost_error = n->lost_error;
    m.lost_time = n->lost_time;
    d.slots[logsrv_mem_slot(d, m.name)] = static_cast<uint32_t>(++d.mem_n);
    run->idle_memory.store(logsrv_mem_bytes(d), std::memory_order_relaxed);
}

// Gives a node made for a remembered name what it had, and forgets the name: its slot is
// emptied with the entries behind it moved up (linear probing keeps no tombstones), and the
// last entry of the dense array fills its place.
void logsrv_mem_take(logsrv_idle &d, log_node *n) {
    if (d.mem_n == 0) return;
    const size_t mask = d.slots_n - 1;
    size_t at = logsrv_mem_slot(d, n->name);
    if (d.slots[at] == 0) return;
    const size_t index = d.slots[at] - 1;
    const logsrv_idle_mem &m = d.mem[index];
    n->count = m.count;
    n->lost = m.lost;
    n->lost_error = m.lost_error;
    n->lost_time = m.lost_time;
    n->opened = true;  // this run's file: it holds whole entries
    d.slots[at] = 0;
    for (size_t next = (at + 1) & mask; d.slots[next] != 0; next = (next + 1) & mask) {
        const size_t home =
            static_cast<size_t>(logsrv_idle_hash(d.mem[d.slots[next] - 1].name)) & mask;
        // The entry at next may fill the hole when its home does not lie in (at, next].
        if (((next - home) & mask) >= ((next - at) & mask)) {
            d.slots[at] = d.slots[next];
            d.slots[next] = 0;
            at = next;
        }
    }
    const size_t last = --d.mem_n;
    if (index != last) {
        d.mem[index] = d.mem[last];
        d.slots[logsrv_mem_slot(d, d.mem[index].name)] = static_cast<uint32_t>(index + 1);
    }
}

// ---- Offers (writer) ----

// Wakes a receiver that may sleep in its receive, with an empty datagram to the server's own
// address, so that it collects the offers. A send that fails only leaves them for the next
// record.
void logsrv_idle_nudge(logsrv_run *run) {
    logsrv_idle &d = run->writer.idle;
    rz_sock_addr to;
    logexhg_fill_addr(&to, run->config.port);
    if (d.nudge == 0) {
        rz_sock_start();
        // A child the host forks keeps no copy of it (rz_clofork_mark), as of the server's
        // other descriptors.
        rz_clofork_begin();
        d.nudge = rz_sock_sender(&to) + 1;
        if (d.nudge > 0) (void)rz_clofork_mark(d.nudge - 1, 1);
        rz_clofork_end();
        if (d.nudge == 0) return;
    }
    static const char nothing[1] = {0};
    (void)rz_sock_send(d.nudge - 1, nothing, 0, &to);
}

// Offers n for freeing, closing its file first; false when it is busy (listed, or an offer of
// it is not collected yet): it then stays where it was, stamped now.
bool logsrv_idle_offer(logsrv_run *run, log_node *n, int64_t now, bool *first) {
    logsrv_idle &d = run->writer.idle;
    logsrv_files &f = run->writer.files;
    assert(run->writer.visiting == nullptr);  // no offer within a visit (the design note)
    if (n->retire.load(std::memory_order_relaxed) != logsrv_retire::live ||
        n->listed.load(std::memory_order_relaxed)) {
        logsrv_files_stamp(&f, n, now);
        return false;
    }
    n->retire.store(logsrv_retire::offered, std::memory_order_seq_cst);
    if (n->listed.load(std::memory_order_seq_cst)) {
        n->retire.store(logsrv_retire::live, std::memory_order_seq_cst);
        logsrv_files_stamp(&f, n, now);
        return false;
    }
    logsrv_files_forget(&f, n);
    if (known_push(run->idle_offers, n, &log_node::offer_next, std::memory_order_release) ==
        nullptr)
        *first = true;
    d.offered++;
    return true;
}

// Nodes in the table that no offer waits for, as the writer knows it.
size_t logsrv_idle_held(const logsrv_run *run) {
    const size_t live = run->idle_live.load(std::memory_order_relaxed);
    const size_t pending =
        run->writer.idle.offered - run->idle_collected.load(std::memory_order_relaxed);
    return live > pending ? live - pending : 0;
}

// The nodes the share has room for, beside the names remembered.
size_t logsrv_idle_node_limit(const logsrv_run *run) {
    const size_t share = run->budget / 2;
    const size_t mem = run->idle_memory.load(std::memory_order_relaxed);
    return share > mem ? (share - mem) / LOGSRV_NODE_COST : 0;
}

// When the nodes pass three quarters of their share, offers the least recently written idle
// ones (those without a file first) until half of it is left. A busy node goes to the head of
// its list; the first of them met marks where a list has been looked at whole.
void logsrv_idle_relieve(logsrv_run *run, int64_t now, bool *first) {
    logsrv_files &d = run->writer.files;
    const size_t limit = logsrv_idle_node_limit(run);
    size_t held = logsrv_idle_held(run);
    if (held <= limit - limit / 4) return;
    for (log_node **tail : {&d.closed_tail, &d.open_tail}) {
        for (log_node *stop = nullptr; held > limit / 2 && *tail != nullptr && *tail != stop;) {
            log_node *n = *tail;
            if (logsrv_idle_offer(run, n, now, first))
                held--;
            else if (stop == nullptr)
                stop = n;
        }
    }
}

}  // namespace

void logsrv_idle_restore(logsrv_run *run, log_node *node) {
    assert(logsrv_on_writer(run));
    if (!node->opened && node->count == 0) logsrv_mem_take(run->writer.idle, node);
}

void logsrv_idle_relieve_before(logsrv_run *run, const log_node *node) {
    assert(logsrv_on_writer(run));
    assert(node->listed.load(std::memory_order_relaxed));  // so never offered here
    assert(run->writer.visiting == nullptr);
    if (node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open) return;
    bool first = false;
    logsrv_idle_relieve(run, rz_clock_mono_ms(), &first);
    if (first) logsrv_idle_nudge(run);
}

int logsrv_idle_sweep(logsrv_run *run, int due) {
    assert(logsrv_on_writer(run));
    logsrv_idle &d = run->writer.idle;
    logsrv_idle_reclaim(run);
    // The nodes of a flood of names leave their memory with the C allocator: handed back once
    // the writer is about to idle, as the copies of a burst are.
    if (d.untrimmed >= LOGSRV_TRIM_NODES && !logsrv_wake_pending(run)) {
        base_trim();
        d.untrimmed = 0;
    }
    logsrv_files &f = run->writer.files;
    if (f.open_tail == nullptr && f.closed_tail == nullptr) return due;
    const int64_t now = rz_clock_mono_ms();
    const int close_ms = known_hooks.idle_close_ms.load(std::memory_order_relaxed);
    const int free_ms = known_hooks.idle_free_ms.load(std::memory_order_relaxed);
    bool first = false;
    logsrv_files_close_idle(&f, now, close_ms);
    // Each node is looked at once: one that is busy goes to the head, stamped now.
    for (log_node *stop = nullptr; f.closed_tail != nullptr && f.closed_tail != stop &&
                                   now - f.closed_tail->idle_at >= free_ms;) {
        log_node *n = f.closed_tail;
        if (!logsrv_idle_offer(run, n, now, &first) && stop == nullptr) stop = n;
    }
    logsrv_idle_relieve(run, now, &first);
    if (first) logsrv_idle_nudge(run);
    int64_t next = -1;
    if (f.open_tail != nullptr) next = f.open_tail->idle_at + close_ms - now;
    if (f.closed_tail != nullptr) {
        const int64_t at = f.closed_tail->idle_at + free_ms - now;
        if (next < 0 || at < next) next = at;
    }
    if (next < 0) next = 0;
    if (next > INT_MAX) next = INT_MAX;
    return due >= 0 && due < next ? due : static_cast<int>(next);
}

void logsrv_idle_reclaim(logsrv_run *run) {
    assert(logsrv_on_writer(run));
    if (run->idle_unlinked.load(std::memory_order_relaxed) == nullptr) return;
    log_node *list = run->idle_unlinked.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        log_node *n = list;
        list = n->offer_next;
        // Taken out of the table by the receiver, and held by nothing of the writer: in none of
        // its lists, in no ready list, pass or later list (listed), not being visited.
        assert(n->retire.load(std::memory_order_relaxed) == logsrv_retire::taken);
        assert(n->idle_list == logsrv_idle_list::none);
        assert(!n->listed.load(std::memory_order_relaxed));
        assert(n != run->writer.visiting);
        logsrv_mem_put(run, n);
        logsrv_node_free(n, nullptr);
        known_hooks.idle_freed.fetch_add(1, std::memory_order_relaxed);
        run->writer.idle.untrimmed++;
    }
}

void logsrv_idle_end(logsrv_run *run) {
    assert(logsrv_on_writer(run));
    logsrv_idle &d = run->writer.idle;
    logsrv_idle_reclaim(run);
    std::free(d.mem);
    std::free(d.slots);
    d.mem = nullptr;
    d.slots = nullptr;
    d.mem_n = d.mem_cap = d.slots_n = 0;
    if (d.nudge > 0) {
        rz_clofork_begin();
        (void)rz_clofork_mark(d.nudge - 1, 0);
        rz_sock_close(d.nudge - 1);
        rz_clofork_end();
    }
    d.nudge = 0;
}

namespace {

bool logsrv_idle_taken(void *item, void * /*param*/) {
    return static_cast<log_node *>(item)->retire.load(std::memory_order_relaxed) ==
           logsrv_retire::taken;
}

}  // namespace

void logsrv_idle_collect(logsrv_run *run) {
    assert(logsrv_on_receiver(run));
    log_node *list = run->idle_offers.exchange(nullptr, std::memory_order_acquire);
    if (list == nullptr) return;
    size_t handled = 0;
    log_node *taken = nullptr;
    for (log_node *n = list; n != nullptr; n = n->offer_next) {
        handled++;
        const logsrv_retire was = n->retire.load(std::memory_order_seq_cst);
        assert(was == logsrv_retire::offered || was == logsrv_retire::kept);
        if (was == logsrv_retire::offered && !n->listed.load(std::memory_order_seq_cst))
            n->retire.store(logsrv_retire::taken, std::memory_order_relaxed);
        else
            n->retire.store(logsrv_retire::live, std::memory_order_relaxed);
    }
    const size_t gone = avl_remove_if(run->log_tree, logsrv_idle_taken, nullptr);
    // The list's links are rewritten below, so the next one is read first.
    if (gone != 0)
        for (logsrv_recent_entry &r : run->recent)
            if (r.node != nullptr &&
                r.node->retire.load(std::memory_order_relaxed) == logsrv_retire::taken)
                r.node = nullptr;
    for (log_node *n = list, *next = nullptr; n != nullptr; n = next) {
        next = n->offer_next;
        if (n->retire.load(std::memory_order_relaxed) != logsrv_retire::taken) continue;
        n->offer_next = taken;
        taken = n;
    }
    run->charged -= gone * LOGSRV_NODE_COST;
    run->idle_live.store(run->idle_live.load(std::memory_order_relaxed) - gone,
                         std::memory_order_relaxed);
    if (taken != nullptr) {
        log_node *last = taken;
        while (last->offer_next != nullptr) last = last->offer_next;
        (void)known_push_chain(run->idle_unlinked, taken, last, &log_node::offer_next,
                               std::memory_order_release);
    }
    run->idle_collected.store(run->idle_collected.load(std::memory_order_relaxed) + handled,
                              std::memory_order_release);
    // The writer frees them; it may be asleep with nothing else to do.
    if (taken != nullptr) logsrv_wake(run);
}

bool logsrv_idle_node_room(logsrv_run *run) {
    assert(logsrv_on_receiver(run));
    if (run->idle_offers.load(std::memory_order_relaxed) != nullptr) logsrv_idle_collect(run);
    const size_t share = run->budget / 2;
    const size_t mem = run->idle_memory.load(std::memory_order_relaxed);
    const size_t live = run->idle_live.load(std::memory_order_relaxed);
    return mem <= share && (live + 1) * LOGSRV_NODE_COST <= share - mem;
}

void logsrv_idle_added(logsrv_run *run) {
    assert(logsrv_on_receiver(run));
    run->idle_live.store(run->idle_live.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}
