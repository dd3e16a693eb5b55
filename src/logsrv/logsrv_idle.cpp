// SPDX-License-Identifier: MIT
// Any number of modules over a run: the writer closes the files of modules that have gone
// quiet, and keeps no more open than its cap; nodes that stay quiet longer are freed, and a
// module that comes back goes on numbering where it stopped, from a small record kept under its
// name. logsrv_run.h says when each of these happens.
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
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "known/known_push.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

std::atomic<int> logsrv_idle_close_ms{LOGSRV_IDLE_CLOSE_MS};
std::atomic<int> logsrv_idle_free_ms{LOGSRV_IDLE_FREE_MS};
std::atomic<unsigned long> logsrv_idle_freed{0};

namespace {

constexpr uint8_t LOGSRV_IN_NONE = 0;
constexpr uint8_t LOGSRV_IN_OPEN = 1;
constexpr uint8_t LOGSRV_IN_CLOSED = 2;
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

// ---- The two lists (writer only) ----

void logsrv_idle_unlink(logsrv_idle &d, log_node *n) {
    if (n->idle_list == LOGSRV_IN_NONE) return;
    log_node *&head = n->idle_list == LOGSRV_IN_OPEN ? d.open_head : d.closed_head;
    log_node *&tail = n->idle_list == LOGSRV_IN_OPEN ? d.open_tail : d.closed_tail;
    if (n->idle_prev != nullptr)
        n->idle_prev->idle_next = n->idle_next;
    else
        head = n->idle_next;
    if (n->idle_next != nullptr)
        n->idle_next->idle_prev = n->idle_prev;
    else
        tail = n->idle_prev;
    if (n->idle_list == LOGSRV_IN_OPEN) d.open--;
    n->idle_prev = n->idle_next = nullptr;
    n->idle_list = LOGSRV_IN_NONE;
}

void logsrv_idle_push(logsrv_idle &d, log_node *n, uint8_t list, int64_t now) {
    // A module written again and again stays at the head: no other node is touched.
    if (n->idle_list == list && n->idle_prev == nullptr) {
        n->idle_at = now;
        return;
    }
    logsrv_idle_unlink(d, n);
    log_node *&head = list == LOGSRV_IN_OPEN ? d.open_head : d.closed_head;
    log_node *&tail = list == LOGSRV_IN_OPEN ? d.open_tail : d.closed_tail;
    n->idle_next = head;
    if (head != nullptr) head->idle_prev = n;
    head = n;
    if (tail == nullptr) tail = n;
    n->idle_list = list;
    n->idle_at = now;
    if (list == LOGSRV_IN_OPEN) d.open++;
}

// Closes the file of n (to be opened again by name) and moves it to the closed list.
void logsrv_idle_close(logsrv_idle &d, log_node *n, int64_t now) {
    if (n->file != nullptr) logsrv_file_enter(n, logsrv_file_state::to_open, nullptr, 0);
    logsrv_idle_push(d, n, LOGSRV_IN_CLOSED, now);
}

// Closes the least recently written open file but keep's (null: any); false when there is
// none to close.
bool logsrv_idle_close_oldest(logsrv_idle &d, const log_node *keep = nullptr) {
    log_node *n = d.open_tail;
    if (n != nullptr && n == keep) n = n->idle_prev;
    if (n == nullptr) return false;
    logsrv_idle_close(d, n, rz_clock_mono_ms());
    return true;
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
    logexhg_fill_addr(&to, run->idle_port);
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
    assert(run->writer.visiting == nullptr);  // no offer within a visit (the design note)
    if (n->retire.load(std::memory_order_relaxed) != 0 ||
        n->listed.load(std::memory_order_relaxed)) {
        logsrv_idle_push(d, n, n->idle_list, now);
        return false;
    }
    n->retire.store(1, std::memory_order_seq_cst);
    if (n->listed.load(std::memory_order_seq_cst)) {
        n->retire.store(0, std::memory_order_seq_cst);
        logsrv_idle_push(d, n, n->idle_list, now);
        return false;
    }
    if (n->file != nullptr) logsrv_file_enter(n, logsrv_file_state::to_open, nullptr, 0);
    logsrv_idle_unlink(d, n);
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
    logsrv_idle &d = run->writer.idle;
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

size_t logsrv_open_files_from_env() {
    const char *text = getenv(LOGSRV_OPEN_FILES_ENV);
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0) return 0;
    return static_cast<size_t>(n);
}

size_t logsrv_open_files_default() {
    const int max = rz_file_open_max();
    const size_t above = max > LOGSRV_FD_RESERVE ? static_cast<size_t>(max - LOGSRV_FD_RESERVE) : 0;
    size_t cap = above / 2;
    if (cap > LOGSRV_OPEN_FILES_MAX) cap = LOGSRV_OPEN_FILES_MAX;
    return cap < 8 ? 8 : cap;
}

void logsrv_idle_open(logsrv_run *run, log_node *node) {
    logsrv_idle &d = run->writer.idle;
    if (d.cap == 0) d.cap = run->open_files != 0 ? run->open_files : logsrv_open_files_default();
    const logsrv_file_state state = node->file_state.load(std::memory_order_relaxed);
    if (state == logsrv_file_state::refused) return;
    if (state == logsrv_file_state::failed && rz_clock_mono_ms() < node->retry_at) return;
    if (!node->opened && node->count == 0) logsrv_mem_take(d, node);
    while (d.open >= d.cap && logsrv_idle_close_oldest(d)) {
    }
    (void)logsrv_open(node, &run->writer);  // short of descriptors: see logsrv_idle_fopen
}

FILE *logsrv_idle_fopen(logsrv_idle *d, const char *path, bool readable, const log_node *keep) {
    // An opening refused for want of descriptors (the host's reserve, or none left) is made
    // again with one file fewer open, as long as the writer holds any other.
    for (;;) {
        FILE *file = logsrv_fopen(path, readable);
        if (file != nullptr || d == nullptr) return file;
        const int error = errno;
        if ((error != EMFILE && error != ENFILE) || !logsrv_idle_close_oldest(*d, keep)) {
            errno = error;
            return nullptr;
        }
    }
}

void logsrv_idle_relieve_before(logsrv_run *run, const log_node *node) {
    assert(node->listed.load(std::memory_order_relaxed));  // so never offered here
    assert(run->writer.visiting == nullptr);
    if (node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open) return;
    bool first = false;
    logsrv_idle_relieve(run, rz_clock_mono_ms(), &first);
    if (first) logsrv_idle_nudge(run);
}

void logsrv_idle_touch(logsrv_run *run, log_node *node) {
    logsrv_idle &d = run->writer.idle;
    const bool open = node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open;
    logsrv_idle_push(d, node, open ? LOGSRV_IN_OPEN : LOGSRV_IN_CLOSED, rz_clock_mono_ms());
}

int logsrv_idle_sweep(logsrv_run *run, int due) {
    logsrv_idle &d = run->writer.idle;
    logsrv_idle_reclaim(run);
    // The nodes of a flood of names leave their memory with the C allocator: handed back once
    // the writer is about to idle, as the copies of a burst are.
    if (d.untrimmed >= LOGSRV_TRIM_NODES && !logsrv_wake_pending(run)) {
        base_trim();
        d.untrimmed = 0;
    }
    if (d.open_tail == nullptr && d.closed_tail == nullptr) return due;
    const int64_t now = rz_clock_mono_ms();
    const int close_ms = logsrv_idle_close_ms.load(std::memory_order_relaxed);
    const int free_ms = logsrv_idle_free_ms.load(std::memory_order_relaxed);
    bool first = false;
    // Each node is looked at once: one that is busy goes to the head, stamped now.
    for (size_t looks = d.open;
         d.open_tail != nullptr && looks-- > 0 && now - d.open_tail->idle_at >= close_ms;) {
        log_node *n = d.open_tail;
        if (n->listed.load(std::memory_order_relaxed))
            logsrv_idle_push(d, n, LOGSRV_IN_OPEN, now);
        else
            logsrv_idle_close(d, n, now);
    }
    for (log_node *stop = nullptr; d.closed_tail != nullptr && d.closed_tail != stop &&
                                   now - d.closed_tail->idle_at >= free_ms;) {
        log_node *n = d.closed_tail;
        if (!logsrv_idle_offer(run, n, now, &first) && stop == nullptr) stop = n;
    }
    logsrv_idle_relieve(run, now, &first);
    if (first) logsrv_idle_nudge(run);
    int64_t next = -1;
    if (d.open_tail != nullptr) next = d.open_tail->idle_at + close_ms - now;
    if (d.closed_tail != nullptr) {
        const int64_t at = d.closed_tail->idle_at + free_ms - now;
        if (next < 0 || at < next) next = at;
    }
    if (next < 0) next = 0;
    if (next > INT_MAX) next = INT_MAX;
    return due >= 0 && due < next ? due : static_cast<int>(next);
}

void logsrv_idle_close_all(logsrv_run *run) {
    logsrv_idle &d = run->writer.idle;
    const int64_t now = rz_clock_mono_ms();
    while (d.open_tail != nullptr) logsrv_idle_close(d, d.open_tail, now);
    for (log_node *n = d.closed_head; n != nullptr; n = n->idle_next) n->retry_at = 0;
}

void logsrv_idle_reclaim(logsrv_run *run) {
    if (run->idle_unlinked.load(std::memory_order_relaxed) == nullptr) return;
    log_node *list = run->idle_unlinked.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        log_node *n = list;
        list = n->offer_next;
        // Taken out of the table by the receiver, and held by nothing of the writer: in none of
        // its lists, in no ready list, pass or later list (listed), not being visited.
        assert(n->retire.load(std::memory_order_relaxed) == 3);
        assert(n->idle_list == LOGSRV_IN_NONE);
        assert(!n->listed.load(std::memory_order_relaxed));
        assert(n != run->writer.visiting);
        logsrv_mem_put(run, n);
        logsrv_node_free(n, nullptr);
        logsrv_idle_freed.fetch_add(1, std::memory_order_relaxed);
        run->writer.idle.untrimmed++;
    }
}

void logsrv_idle_end(logsrv_run *run) {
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
    return static_cast<log_node *>(item)->retire.load(std::memory_order_relaxed) == 3;
}

}  // namespace

void logsrv_idle_collect(logsrv_run *run) {
    log_node *list = run->idle_offers.exchange(nullptr, std::memory_order_acquire);
    if (list == nullptr) return;
    size_t handled = 0;
    log_node *taken = nullptr;
    for (log_node *n = list; n != nullptr; n = n->offer_next) {
        handled++;
        if (n->retire.load(std::memory_order_seq_cst) == 1 &&
            !n->listed.load(std::memory_order_seq_cst))
            n->retire.store(3, std::memory_order_relaxed);
        else
            n->retire.store(0, std::memory_order_relaxed);
    }
    const size_t gone = avl_remove_if(run->log_tree, logsrv_idle_taken, nullptr);
    // The list's links are rewritten below, so the next one is read first.
    if (gone != 0)
        for (logsrv_recent_entry &r : run->recent)
            if (r.node != nullptr && r.node->retire.load(std::memory_order_relaxed) == 3)
                r.node = nullptr;
    for (log_node *n = list, *next = nullptr; n != nullptr; n = next) {
        next = n->offer_next;
        if (n->retire.load(std::memory_order_relaxed) != 3) continue;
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
    if (run->idle_offers.load(std::memory_order_relaxed) != nullptr) logsrv_idle_collect(run);
    const size_t share = run->budget / 2;
    const size_t mem = run->idle_memory.load(std::memory_order_relaxed);
    const size_t live = run->idle_live.load(std::memory_order_relaxed);
    return mem <= share && (live + 1) * LOGSRV_NODE_COST <= share - mem;
}

void logsrv_idle_added(logsrv_run *run) {
    run->idle_live.store(run->idle_live.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}
