// SPDX-License-Identifier: MIT
// The writer thread of the log server: it walks the modules with work in passes, opens each
// module's log file on its first visit, writes the module's queued records into it as numbered
// entries (and a drop entry where the budget dropped some), rotates a file grown past the
// run's rotation size to its backups, reopens by name a file moved away or removed under it
// (noticed at once where it watches the directory, else at a look once a second), or all of
// them when a reopen is asked, and closes every file when the server stops.
// Between passes it closes the files of quiet modules and offers their nodes for freeing, and
// between visits too when the nodes crowd their share of the budget (logsrv_idle.cpp).
//
// This file keeps the passes, the visits, the group of entries and the report of losses; all
// that concerns a module's file (its opening and state, the path check and the directory
// watch, the rotation, the cap of open files) is the file room's (logsrv_file.cpp). The rooms
// call one way: the writer calls the freeing of idle nodes, the file room and the run; the
// freeing calls the file room and the run; the file room calls the run; the run calls none of
// them. Per record a visit calls only the containers and the entry's pure pieces
// (logsrv_format.cpp): the rotation's test is inline, and the file room is entered only for a
// rotation that is due.
//
// The writer thread runs logsrv_writer() alone; it is the only thread that opens, writes,
// rotates or closes log files, the only one that changes a node's count, path, size and file,
// and the only user of the run's writer part (entry, time and pass state). It waits only in
// logsrv_wait(), at the end of a pass that left nothing behind.
//
// A pass visits the modules in ascending order of name, as a walk over the whole table would,
// but only those on the ready list: the receiver lists a module when it queues a copy for it
// (or creates it), so an idle module is never looked at. The pass keeps the listed modules in
// a heap ordered by name; a module listed while the pass runs joins it when its name lies ahead
// of the last one visited, and waits for the next pass otherwise, just as a walk would have
// found it ahead of its position or behind it. A pass thus costs O(k log k) for k modules with
// work, whatever the number of idle ones. A visit composes the entries of the records it took
// into one buffer, the group, and hands them to the file in one write at its end: no entry
// waits for a record not yet taken, none is split between writes, and a lone record goes out
// at once. A visit writes at most LOGSRV_VISIT_MAX records; a module with more
// is listed again for the next pass, which follows at once, so every module with work is served
// in turn however fast one of them is fed.
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

constexpr int32_t LOGSRV_DROP_LEVEL = LOGFMT_WARNING_LEVEL;  // drop entries are warnings
constexpr size_t LOGSRV_TRIM_BYTES = 4u << 20;  // copies released before memory goes back
constexpr size_t LOGSRV_PASS_MIN = 64;          // first capacity of the pass heap
constexpr unsigned LOGSRV_CREDIT_EVERY = 32;    // copies between two publications of releases
constexpr size_t LOGSRV_LOST_TEXT_SIZE = LOGFMT_LOST_TEXT_SIZE;  // a lost records warning
// A warning for lost records and the entry after it are composed together in the room that a
// new entry finds in the group (LOGSRV_ENTRY_SIZE).
static_assert(LOGFMT_ENTRY_LEN(LOGSRV_LOST_TEXT_SIZE, 0) + LOGFMT_ENTRY_MAX <= LOGSRV_ENTRY_SIZE,
              "a warning and the longest entry fit a new entry's room together");

// The monotonic clock in milliseconds, for the looks a visit makes at its file.
int64_t logsrv_now_ms() { return rz_clock_mono_ms(); }

// Closes every open log file of the run, as the run ends or a reopen was asked; a module whose
// opening failed is tried again at its next record, without the pause. It goes through the
// writer's own lists of modules (logsrv_files_close_all), not the table, from which the
// receiver takes freed modules meanwhile.
void logsrv_close_all(logsrv_run *run) { logsrv_files_close_all(&run->writer.files); }

// Adds count records whose write failed to the node's lost ones, not yet told; the first of a
// run of losses gives the error and the time that the warning entry shows. Saturates, told as
// "at least".
void logsrv_lose(log_node *node, uint32_t count, int error, int32_t time) {
    if (count == 0) return;
    if (node->lost == 0) {
        node->lost_error = error;
        node->lost_time = time;
    }
    const uint64_t sum = static_cast<uint64_t>(node->lost) + count;
    node->lost = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// Counts count records of node lost (dropped for want of a file, or unwritten) for the next
// report on standard error: in the node's row while rows are free, among the others beyond
// them. A node is placed once a report; a node made anew for a name that has a row takes it.
void logsrv_count_loss(logsrv_writer_ctx *w, log_node *node, unsigned long count, bool unwritten) {
    if (count == 0) return;
    if (node->loss_epoch != w->report_epoch) {
        node->loss_epoch = w->report_epoch;
        node->loss_row = LOGSRV_LOSS_OTHERS;
        for (size_t i = 0; i < w->loss_n; i++)
            if (std::memcmp(w->loss[i].name, node->name, sizeof node->name) == 0)
                node->loss_row = static_cast<uint8_t>(i);
        if (node->loss_row == LOGSRV_LOSS_OTHERS && w->loss_n < LOGSRV_REPORT_NAMED) {
            logsrv_loss &l = w->loss[w->loss_n];
            std::memcpy(l.name, node->name, sizeof l.name);
            l.nofile = l.unwritten = 0;
            node->loss_row = static_cast<uint8_t>(w->loss_n++);
        }
        if (node->loss_row == LOGSRV_LOSS_OTHERS) w->others_modules++;
    }
    if (node->loss_row == LOGSRV_LOSS_OTHERS)
        (unwritten ? w->others_unwritten : w->others_nofile) += count;
    else
        (unwritten ? w->loss[node->loss_row].unwritten : w->loss[node->loss_row].nofile) += count;
}

// One write of the writer: through the test hook when one is set.
ptrdiff_t logsrv_file_write(int fd, const char *p, size_t n) {
    if (const known_write_fn hook = known_hooks.write.load(std::memory_order_relaxed))
        return hook(fd, p, n);
    return rz_file_write(fd, p, n);
}

// Hands the group to its node's file: one write, continued where a short one stopped. When a
// write fails (a full disk, an I/O error; a write that makes no progress counts as EIO), the
// entries wholly written stay, a part of the next one is cut off again, so that the file keeps
// whole entries, and that entry and all behind it are lost as if each had failed alone: the
// node's number and untold losses go back to what they were before the first of them, and each
// is counted as lost (on the node, told by the warning before the next entry written, and in
// w's unwritten), so that numbers run on without a gap. size grows by what was written whole.
// Returns 0, or the error of the failed write. The group is empty afterwards.
int logsrv_group_flush(logsrv_writer_ctx *w) {
    const size_t n = w->group_n;
    log_node *node = w->group_node;
    w->group_n = 0;
    const size_t entries = w->group_entries;
    w->group_entries = 0;
    assert(n <= sizeof w->group && entries <= LOGSRV_GROUP_ENTRIES);
    assert(n == 0 || (entries > 0 && w->group_entry[entries - 1].end == n));
    if (n == 0) return 0;
    // The stream is unbuffered, so nothing of it waits in a buffer: the group goes straight to
    // its descriptor, in one write that a full group's success leaves flushed. A file closed
    // under a group (which the writer's own paths never do) loses the group as a failed write.
    const int fd = node->file != nullptr ? fileno(node->file) : -1;
    size_t written = 0;
    int error = fd < 0 ? EBADF : 0;
    while (error == 0 && written < n) {
        const ptrdiff_t wr = logsrv_file_write(fd, w->group + written, n - written);
        if (wr < 0 && errno == EINTR) continue;
        if (wr <= 0) {
            error = wr < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(wr);
    }
    size_t whole = n;  // bytes of the entries that reached the file whole
    if (written < n) {
        if (error == 0) error = EIO;
        size_t first = 0;  // the first entry not written whole
        while (first < entries && w->group_entry[first].end <= written) first++;
        whole = first == 0 ? 0 : w->group_entry[first - 1].end;
        // A full disk (or another write error) took part of an entry only: cut that part off
        // again.
        int64_t size = 0;
        const auto cut =
            static_cast<int64_t>(rz_file_disk_bytes(w->group + whole, written - whole));
        if (written > whole && fd >= 0 && rz_file_regular_fd(fd, &size) && size >= cut)
            (void)rz_file_truncate(fd, size - cut);
        if (first < entries) {
            const logsrv_group_entry &e = w->group_entry[first];
            node->count = e.count_before;
            node->lost = e.lost_before;
            node->lost_error = e.lost_error_before;
            node->lost_time = e.lost_time_before;
        }
        for (size_t i = first; i < entries; i++) {
            logsrv_lose(node, w->group_entry[i].weight, error, w->group_entry[i].time);
            w->unwritten += w->group_entry[i].weight;
            w->unwritten_error = error;
            logsrv_count_loss(w, node, w->group_entry[i].weight, true);
        }
    }
    if (whole > 0) {
        const int32_t size = node->size.load(std::memory_order_relaxed);
        const size_t room = static_cast<size_t>(INT32_MAX - size);
        node->size.store(size + static_cast<int32_t>(whole < room ? whole : room),
                         std::memory_order_relaxed);
    }
    return error;
}

// Composes, for view, the entry numbered after the node's last into the group, preceded by the
// warning that tells the records the node lost when it lost some: the two stand together in
// the group, so both reach the file or neither does, and a warning always stands right before
// the entry that came after the loss. The node's number grows and its losses count as told at
// once; a failed write of the group puts them back (logsrv_group_flush). weight is the records
// the entry stands for. A group left for another node, or without room for the longest entry
// and its warning, is written first. With known_hooks.group_single set, the group is written at
// once. Returns 0, or the error of a failed write of the entry itself (single mode only).
int logsrv_put_entry(logsrv_writer_ctx *w, log_node *node, const logsrv_view &view,
                     uint32_t weight) {
    if (w->group_n > 0 && (w->group_node != node || w->group_entries == LOGSRV_GROUP_ENTRIES ||
                           sizeof w->group - w->group_n < LOGSRV_ENTRY_SIZE))
        (void)logsrv_group_flush(w);
    assert(w->group_entries < LOGSRV_GROUP_ENTRIES);
    assert(sizeof w->group - w->group_n >= LOGSRV_ENTRY_SIZE);
    logsrv_group_entry &e = w->group_entry[w->group_entries];
    e.weight = weight;
    e.time = view.time;
    e.count_before = node->count;
    e.lost_before = node->lost;
    e.lost_error_before = node->lost_error;
    e.lost_time_before = node->lost_time;
    // Numbers wrap at the int range rather than overflow, after 2^31 entries of one module.
    uint32_t number = static_cast<uint32_t>(node->count);
    char *const at = w->group + w->group_n;
    const size_t cap = sizeof w->group - w->group_n;
    size_t n = 0;
    char rec_time[LOGFMT_TIME_SIZE];
    char now_time[LOGFMT_TIME_SIZE];
    if (node->lost != 0) {
        char text[LOGSRV_LOST_TEXT_SIZE];
        logsrv_view warning;
        std::memset(&warning, 0, sizeof warning);
        warning.level = LOGSRV_DROP_LEVEL;
        warning.time = node->lost_time;
        warning.has_text = true;
        warning.text = text;
        warning.text_n = logfmt_lost_text(text, sizeof text, node->lost, node->lost_error);
        std::memcpy(rec_time, log_timestr(&w->clock, warning.time), sizeof rec_time);
        std::memcpy(now_time, log_timestr(&w->clock, -1), sizeof now_time);
        n = logfmt_compose(at, cap, static_cast<int32_t>(++number), &warning, rec_time, now_time);
    }
    std::memcpy(rec_time, log_timestr(&w->clock, view.time), sizeof rec_time);
    std::memcpy(now_time, log_timestr(&w->clock, -1), sizeof now_time);
    n += logfmt_compose(at + n, cap - n, static_cast<int32_t>(++number), &view, rec_time, now_time);
    assert(n <= cap);  // within the group
    node->count = static_cast<int32_t>(number);
    node->lost = 0;
    w->group_node = node;
    w->group_n += n;
    e.end = w->group_n;
    w->group_entries++;
    if (known_hooks.group_single.load(std::memory_order_relaxed)) return logsrv_group_flush(w);
    return 0;
}

// What became of a record handed to logsrv_write_weighted().
enum class logsrv_written : uint8_t {
    composed,       // in the group: its write tells whether it reached the file (a failure
                    // counts it as lost there)
    not_composed,   // no file, or a block that is not a record: nothing done, nothing counted
    reopen_failed,  // the reopening after a rotation failed under it: the node has no file
                    // now, and the caller counts the record as it counts the copies after it
    write_failed,   // with known_hooks.group_single: its own write failed, counted as lost there
};

// Composes the entry for a record that stands for weight records (a drop entry stands for
// those it tells of) into the group, after the rotation when the file's rotation is due (the
// group's bytes count as written, see logsrv_rotation_due: what the group holds is written
// first, then the file moves).
logsrv_written logsrv_write_weighted(logsrv_writer_ctx *w, log_node *node, const void *rec,
                                     size_t len, uint32_t weight) {
    logsrv_view view;
    if (w == nullptr || node == nullptr || node->file == nullptr ||
        logsrv_view_record(rec, len, &view) != 0)
        return logsrv_written::not_composed;
    if (w->group_n > 0 && w->group_node != node) (void)logsrv_group_flush(w);
    // A rotation put off (no new file could be made) waits for its pause, without the clock's
    // look for every entry of a file below its size.
    if (logsrv_rotation_due(w->rotation, node, w->group_n)) {
        (void)logsrv_group_flush(w);
        if (!logsrv_rotation_act(w, node)) return logsrv_written::reopen_failed;
    }
    return logsrv_put_entry(w, node, view, weight) == 0 ? logsrv_written::composed
                                                        : logsrv_written::write_failed;
}

// The heap's order: the module that sorts first on top.
bool logsrv_heap_after(const log_node *a, const log_node *b) {
    return log_node_cmp(a, b, nullptr) > 0;
}

// Adds node to the pass; false when the heap cannot grow (the node then waits for the next
// pass, as the list of later ones needs no memory).
bool logsrv_pass_push(logsrv_writer_ctx &w, log_node *node) {
    if (w.count == w.cap) {
        const size_t cap = w.cap == 0 ? LOGSRV_PASS_MIN : w.cap * 2;
        // An array of pointers, sized by its element: a pointer.
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        void *grown = cap > SIZE_MAX / sizeof w.heap[0]
                          ? nullptr
                          // NOLINTNEXTLINE(bugprone-sizeof-expression)
                          : std::realloc(static_cast<void *>(w.heap), cap * sizeof w.heap[0]);
        if (grown == nullptr) return false;
        w.heap = static_cast<log_node **>(grown);
        w.cap = cap;
    }
    w.heap[w.count++] = node;
    std::push_heap(w.heap, w.heap + w.count, logsrv_heap_after);
    return true;
}

void logsrv_pass_defer(logsrv_writer_ctx &w, log_node *node) {
    node->ready_next = w.later;
    w.later = node;
}

// Files a list of listed modules (linked through ready_next): into this pass when its name
// lies ahead of prev, the module visited last (null: none yet), else into the next pass.
void logsrv_pass_file(logsrv_writer_ctx &w, log_node *list, const log_node *prev) {
    while (list != nullptr) {
        log_node *node = list;
        list = node->ready_next;
        if ((prev != nullptr && log_node_cmp(node, prev, nullptr) <= 0) ||
            !logsrv_pass_push(w, node))
            logsrv_pass_defer(w, node);
    }
}

// Takes the ready list, and after a take that found some, frees the nodes the receiver handed
// back: a node made for a name whose old node was freed is listed after that one was handed
// back, so its number is remembered before the new one's first visit.
log_node *logsrv_pass_take(logsrv_run *run) {
    log_node *list = logsrv_ready_take(run);
    if (list != nullptr) logsrv_idle_reclaim(run);
    return list;
}

// Starts a pass with the modules left for it by the last one and those listed since.
void logsrv_pass_begin(logsrv_run *run) {
    logsrv_writer_ctx &w = run->writer;
    log_node *later = w.later;
    w.later = nullptr;
    w.more = false;
    logsrv_pass_file(w, later, nullptr);
    logsrv_pass_file(w, logsrv_pass_take(run), nullptr);
}

// The next module of the pass, in ascending order of name, after prev; null when the pass is
// done. Modules listed since the last look join the pass or wait for the next one.
log_node *logsrv_pass_next(logsrv_run *run, const log_node *prev) {
    logsrv_writer_ctx &w = run->writer;
    logsrv_pass_file(w, logsrv_pass_take(run), prev);
    if (w.count == 0) return nullptr;
    std::pop_heap(w.heap, w.heap + w.count, logsrv_heap_after);
    return w.heap[--w.count];
}

// Asks for the first lines of a queued copy (its block header, the record header and the
// start of its text) to be fetched ahead of use.
void logsrv_prefetch_copy(const void *copy) {
    const char *p = static_cast<const char *>(copy);
    rz_prefetch(p - 16);
    rz_prefetch(p + 48);
    rz_prefetch(p + 112);
}

// Writes the drop entry for count records of node dropped over the budget, the first of them
// sent at time. When the node has no file to say it in they count as unserved; when the entry
// cannot be written, as lost (logsrv_write_entry).
void logsrv_write_drops(logsrv_run *run, log_node *node, uint32_t count, int32_t time) {
    if (count == 0) return;
    if (node->file == nullptr) {
        logsrv_count_loss(&run->writer, node, count, false);
        return;
    }
    alignas(log_record) char rec[LOGEXHG_HDR + 256];
    log_record head;
    std::memset(&head, 0, sizeof head);
    const size_t n =
        logfmt_drop_text(rec + LOGEXHG_HDR, sizeof rec - LOGEXHG_HDR, count, run->budget);
    head.text_len = static_cast<int32_t>(n + 1);
    head.level = LOGSRV_DROP_LEVEL;
    head.time = time;
    std::memcpy(head.name, node->name, sizeof head.name);
    std::memcpy(rec, &head, sizeof head);
    if (logsrv_write_weighted(&run->writer, node, rec, LOGEXHG_HDR + n + 1, count) ==
        logsrv_written::reopen_failed)
        logsrv_count_loss(&run->writer, node, count, false);
}

// The file part of a visit, before its items: the directory watch read and the path looked at,
// the file opened when the node has none (or tried again), and the watch made for the file's
// directory after an opening or while there is none: calls of the file room, and before an
// opening the restoring of a remembered number (logsrv_idle_restore).
void logsrv_visit_file(logsrv_run *run, log_node *node) {
    // The watch is read before the path is looked at, so that a file whose name left the
    // directory since the last read is closed before anything more goes into it.
    const int64_t now = logsrv_now_ms();
    logsrv_watch_poll(run, now);
    logsrv_check_path(node, now);
    // A failed opening leaves the node without a file: the visit then discards the items queued
    // so far, and counts them.
    bool opening = false;
    if (node->file_state.load(std::memory_order_relaxed) != logsrv_file_state::open) {
        // A node made for a remembered name takes its number before its file is opened.
        if (logsrv_file_may_open(node)) {
            logsrv_idle_restore(run, node);
            logsrv_files_open(run, node);
        }
        opening = true;
    }
    if ((opening || run->writer.watch.handle < 0) &&
        node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open)
        logsrv_watch_follow(run, node, now);
}

// One visit of a listed module: it is taken off the list, its file opened on the first visit
// (or tried again, see logsrv_visit_file), and at most LOGSRV_VISIT_MAX queued items written
// (record copies as entries, drop marks as drop entries); a module with more left is listed
// again. Once the queue is empty, drops not yet told are written too. *released grows by the
// bytes charged for the items given back, which are published to the receiver every few
// items; a visit that leaves items sets writer.more.
void logsrv_visit(logsrv_run *run, log_node *node, size_t *released) {
    assert(logsrv_on_writer(run));
    assert(run->writer.visiting == node);
    if (const known_visit_fn hook = known_hooks.visit.load(std::memory_order_relaxed))
        hook(node->name);
    // Cleared before the queue is looked at; the exchange pairs with the receiver's: a copy
    // queued before the receiver found the mark set is seen below, and one queued later lists
    // the module anew.
    (void)node->listed.exchange(false, std::memory_order_seq_cst);
    // Records the receiver dropped on arrival: its next one lists the node again.
    if (node->unserved.load(std::memory_order_relaxed) != 0)
        logsrv_count_loss(&run->writer, node, node->unserved.exchange(0, std::memory_order_relaxed),
                          false);
    logsrv_visit_file(run, node);
    // The file test is made for every copy: a failed reopening discards the rest. Each copy is
    // taken one ahead of its turn, so that its bytes, written on the receiver's core, are
    // fetched while the entry before it is composed. The entries go into the writer's group
    // and out in one write at the end of the visit (or sooner: a rotation, a full group); a
    // copy whose write fails counts as lost there (logsrv_group_flush).
    size_t taken = 0;
    unsigned unpublished = 0;
    const size_t released_before = *released;
    void *copy = queue_delete(node->queue);
    while (copy != nullptr) {
        void *next = ++taken < LOGSRV_VISIT_MAX ? queue_delete(node->queue) : nullptr;
        if (next != nullptr) logsrv_prefetch_copy(next);
        const size_t len = base_size(copy);
        if (len < static_cast<size_t>(LOGEXHG_HDR)) {
            logsrv_drop_mark mark;
            std::memcpy(&mark, copy, sizeof mark);
            logsrv_write_drops(run, node, mark.count, mark.time);
        } else if (node->file == nullptr ||
                   logsrv_write_weighted(&run->writer, node, copy, len, 1) ==
                       logsrv_written::reopen_failed) {
            // No file, or the reopening after a rotation failed under this very record, which
            // is then counted as the copies that follow it are.
            logsrv_count_loss(&run->writer, node, 1, false);
        }
        base_free(&copy);
        *released += len + LOGSRV_COPY_COST;
        if (++unpublished == LOGSRV_CREDIT_EVERY) {
            run->released.store(*released, std::memory_order_relaxed);
            unpublished = 0;
        }
        copy = next;
    }
    // The entries composed go out before the module waits its turn again, so that none is in
    // flight beyond the visit that took its record.
    (void)logsrv_group_flush(&run->writer);
    run->released.store(*released, std::memory_order_relaxed);
    node->released.store(
        node->released.load(std::memory_order_relaxed) + *released - released_before,
        std::memory_order_relaxed);
    logsrv_files_touch(&run->writer.files, node);
    if (taken >= LOGSRV_VISIT_MAX) {
        // More may wait: the next pass comes back, after every other module with work.
        logsrv_ready_add(run, node);
        run->writer.more = true;
        return;
    }
    // Drops after the last record queued: told now, where they happened.
    if (node->drops.load(std::memory_order_relaxed) != 0) {
        const logsrv_drop_mark told =
            logsrv_drops_unpack(node->drops.exchange(0, std::memory_order_relaxed));
        logsrv_write_drops(run, node, told.count, told.time);
        (void)logsrv_group_flush(&run->writer);
    }
}

// "1 record" or "N records": the count and the noun for printing.
const char *logsrv_records(unsigned long n) { return n == 1 ? "record" : "records"; }

// The lines for the records of one row (whose: "module 'x'", or "K more modules"), one for
// each cause that dropped some: no log file, or a failed write (with the error of the latest).
// The causes read as they did before the lines named modules, for the readers of these lines.
void logsrv_say_lost(const logsrv_writer_ctx &w, const char *whose, unsigned long nofile,
                     unsigned long unwritten) {
    if (nofile != 0)
        fprintf(stderr,
                "dazozeva log server: %lu %s of %s dropped: their module has no log file (it "
                "cannot be opened)\n",
                nofile, logsrv_records(nofile), whose);
    if (unwritten != 0) {
        char why[128];
        fprintf(stderr,
                "dazozeva log server: %lu %s of %s dropped: writing their module's log file "
                "failed (%s)\n",
                unwritten, logsrv_records(unwritten), whose,
                rz_err_text(w.unwritten_error, why, sizeof why));
    }
}

// Prints on standard error what no module file tells of, when there is something new and the
// last report is at least LOGSRV_REPORT_S old (or force, as the server stops): the records
// dropped, a line for each cause of each of the first LOGSRV_REPORT_NAMED modules that lost
// some (naming it), then the rest of them together ("of K more modules"), then those of
// modules that had no node; and a line for the modules whose numbering could not be
// remembered when their node was freed (no record is lost with them, but their entry numbers
// start again at 1). A report prints 2 * LOGSRV_REPORT_NAMED + 4 lines at most, and its counts
// start again from 0. Returns the milliseconds until a report is due, or -1 when none is.
int logsrv_report(logsrv_run *run, bool force) {
    assert(logsrv_on_writer(run));
    logsrv_writer_ctx &w = run->writer;
    const unsigned long unserved = run->unserved.load(std::memory_order_relaxed);
    const unsigned long told = run->unserved_told.load(std::memory_order_relaxed);
    const unsigned long forgotten = w.idle.forgotten - w.idle.forgotten_told;
    if (unserved == told && w.loss_n == 0 && w.others_modules == 0 && forgotten == 0) return -1;
    const time_t now_s = static_cast<time_t>(rz_clock_mono_ms() / 1000);
    const time_t since = now_s - w.reported_at;
    if (!force && w.reported_at != 0 && since < LOGSRV_REPORT_S)
        return static_cast<int>((LOGSRV_REPORT_S - since) * 1000);
    if (forgotten != 0)
        fprintf(stderr,
                "dazozeva log server: %lu idle modules freed without their numbering (no room "
                "left for it in the memory budget): their entry numbers start again at 1\n",
                forgotten);
    for (size_t i = 0; i < w.loss_n; i++) {
        char name[LOGSRV_NAME_TEXT_SIZE];
        char whose[sizeof name + 16];
        (void)snprintf(whose, sizeof whose, "module '%s'",
                       logsrv_name_text(w.loss[i].name, name, sizeof name));
        logsrv_say_lost(w, whose, w.loss[i].nofile, w.loss[i].unwritten);
    }
    if (w.others_modules != 0) {
        char whose[48];
        (void)snprintf(whose, sizeof whose, "%lu more %s", w.others_modules,
                       w.others_modules == 1 ? "module" : "modules");
        logsrv_say_lost(w, whose, w.others_nofile, w.others_unwritten);
    }
    if (unserved != told)
        fprintf(stderr,
                "dazozeva log server: %lu %s dropped: their module had no place in the module "
                "table (memory budget)\n",
                unserved - told, logsrv_records(unserved - told));
    run->unserved_told.store(unserved, std::memory_order_relaxed);
    w.idle.forgotten_told = w.idle.forgotten;
    w.loss_n = 0;
    w.others_modules = w.others_nofile = w.others_unwritten = 0;
    if (++w.report_epoch == 0) w.report_epoch = 1;  // 0 is a new node's
    w.reported_at = now_s > 0 ? now_s : 1;
    return -1;
}

}  // namespace

int logsrv_write_entry(logsrv_writer_ctx *w, log_node *node, const void *rec, size_t len) {
    if (logsrv_write_weighted(w, node, rec, len, 1) != logsrv_written::composed) return -1;
    return logsrv_group_flush(w) == 0 ? 0 : -1;
}

void *logsrv_writer(void *arg) {
    logsrv_run *run = static_cast<logsrv_run *>(arg);
    logsrv_writer_ctx &w = run->writer;
    // A log file that is a pipe whose reader went away would end the host process with SIGPIPE
    // at the next entry (only regular files are opened, but one can be swapped under an open
    // name), and a write past the file size limit with SIGXFSZ, losing all that is queued.
    // Blocked on this thread only, such a write fails with EPIPE or EFBIG instead and its
    // entries are lost, counted and told as on a full disk; the host's handling stays.
    run->writer_thread.store(logsrv_thread_mark(), std::memory_order_relaxed);
    rz_file_block_write_signals();
    rz_file_raise_streams();
    // The time texts follow the TZ of the moment the server starts.
    tzset();
    log_timestr_reset(&w.clock);
    w.count = 0;
    w.later = nullptr;
    w.visiting = nullptr;
    size_t released = 0;  // bytes charged for items given back, published to the receiver
    size_t trimmed = 0;   // released when memory was last handed back
    for (;;) {
        // The state is read before the list is taken: every module listed before the receiver
        // ended is then in this pass.
        const bool last =
            run->logsrv_state.load(std::memory_order_acquire) == logsrv_run_state::stopped;
        // A reopen asked is made before the pass, so that its records go to the files anew.
        if (run->reopen.load(std::memory_order_relaxed) &&
            run->reopen.exchange(false, std::memory_order_acquire))
            logsrv_close_all(run);
        logsrv_pass_begin(run);
        const log_node *prev = nullptr;  // the module visited last in this pass
        while (log_node *node = logsrv_pass_next(run, prev)) {
            // Idle nodes are offered between visits only, and node is still listed now, so
            // neither it nor the module visited last is freed under its visit or the pass's
            // next take (the design note of logsrv_idle.cpp).
            logsrv_idle_relieve_before(run, node);
            w.visiting = node;
            logsrv_visit(run, node, &released);
            w.visiting = nullptr;
            prev = node;
        }
        const int report_due = logsrv_idle_sweep(run, logsrv_report(run, false));
        // Records left behind by a bounded visit are written by the next pass, at once; the
        // last pass is the first one after the stop that left nothing behind.
        if (w.more) continue;
        if (last) break;
        // A burst that queued much leaves the memory it took with the C allocator: give it
        // back when the writer is about to idle (no wake-up pending), not between the passes
        // of a burst, rather than keep a burst's size for the rest of the run.
        if (released - trimmed >= LOGSRV_TRIM_BYTES && !logsrv_wake_pending(run)) {
            base_trim();
            trimmed = released;
        }
        logsrv_wait(run, report_due);
    }
    // Every file is closed, also those of modules that had no work in the last pass.
    logsrv_close_all(run);
    logsrv_watch_end(run);
    logsrv_idle_end(run);
    (void)logsrv_report(run, true);
    run->writer_thread.store(nullptr, std::memory_order_relaxed);
    return nullptr;
}
