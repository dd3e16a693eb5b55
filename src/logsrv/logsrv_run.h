// SPDX-License-Identifier: MIT
// The layout of one run of the log server: the module table's node (log_node) with its file
// state, the drop marks queued among record copies, the receiver's cache of recent nodes, the
// writer's own part and the run object that holds them all, padded so that what each thread
// changes often sits on cache lines of its own. Included by the server's sources and by tests,
// fuzz targets and benchmarks that build nodes or look inside a run; everyone else uses
// logsrv.h, where the run is opaque.
#ifndef DAZOZEVA_LOGSRV_RUN_H
#define DAZOZEVA_LOGSRV_RUN_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "divuruvev/divuruvev.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv.h"
#include "logsrv/logsrv_config.h"

// A module's log file as the writer sees it. The writer alone changes it, and only through
// logsrv_file_enter() (logsrv_file.cpp), which sets file, size and retry_at to go with it;
// the receiver reads it (relaxed) for every record, to drop a refused module's records on
// arrival. The changes:
//   to_open -> open      an opening worked: a visit's (logsrv_open), or a rotation's reopening
//   to_open -> failed    it failed: the file is not regular, its descriptor would come from
//                        the host's reserve, or the system refused it
//   to_open -> refused   the name or its path can never have a file
//   failed  -> open, failed or refused, as from to_open: the first visit once retry_at passed
//   open    -> to_open   the file is closed: by a rotation, just before it moves to its backup
//                        (then reopened at once), by a reopen asked (logsrv_reopen), when its
//                        path no longer names it (moved away or removed), for being idle or
//                        for the cap of open files (logsrv_file.cpp), as its node is offered
//                        for freeing (logsrv_idle.cpp), or as the run ends
// refused is never left; debug builds assert that no other change is made.
enum class logsrv_file_state : uint8_t {
    to_open,  // no file yet: the next visit opens it; size 0. A new node starts here
    open,     // file is the open stream, being written; size is its length as written
    // No file: the records queued meanwhile are dropped and counted as unserved until an
    // opening works; the next is tried at a visit once retry_at has passed. size is -1 when
    // the opening failed, 0 when the reopening after a rotation did.
    failed,
    refused,  // no file for the run, no path, size -1; the receiver drops the records itself
};
static_assert(std::atomic<logsrv_file_state>::is_always_lock_free,
              "the receiver's read of a node's file state takes no lock");

// A node's place among the modules by last visit (the lists of logsrv_files, logsrv_file.cpp),
// which the writer alone keeps.
enum class logsrv_idle_list : uint8_t {
    none,    // in neither list: a new node before its first visit, or one offered for freeing
    open,    // among the modules with an open file
    closed,  // among those without one
};

// A node's freeing (logsrv_idle.cpp, whose design note says who changes it when and with which
// order). The changes:
//   live    -> offered   the writer offers it (not listed)
//   offered -> live      the writer withdraws its own offer (it found the node listed), or the
//                        receiver's collection finds it listed again
//   offered -> kept      the receiver listed it again (logsrv_idle_revoke)
//   offered -> taken     the receiver's collection takes it out of the table; the writer frees it
//   kept    -> live      the receiver's collection keeps it
// taken is never left: the node is freed in that state.
enum class logsrv_retire : uint8_t { live, offered, kept, taken };

// One module seen since the start of the server, until it is freed for being idle
// (logsrv_idle.cpp). Every field has its default, which is a new node's state, so a node is
// made by its constructor and its name and queue; the receiver sets those before it stores the
// node in the table, which publishes them. The fields are grouped by the thread that writes
// them, and the receiver's and the shared ones sit between pads, apart from the writer's.
struct log_node {
    // Set before the node is stored, never changed after; read by both threads, unguarded.
    // The writer reads name for every comparison of its pass, the receiver queue for every
    // record, neither writes this line.
    char name[LOGSRV_NAME_SIZE] = {};  // the key: at most 31 characters, zero-filled
    struct queue *queue = nullptr;     // record copies: the receiver appends, the writer takes

    // The writer's: written by the writer thread only (the file room, logsrv_file.cpp, the
    // visits and the numbering), and read by it; no other thread reads them while the node is
    // in the table. size is atomic for the tests that read it from their own thread.
    char path[LOGSRV_PATH_SIZE] = {};  // the log file's path, made when it is opened
    int32_t count = 0;                 // number of the latest entry written
    std::atomic<int32_t> size{0};      // the file's length as written; see logsrv_file_state
    // The open stream in file_state open, null in every other: the writer's test for each entry.
    FILE *file = nullptr;
    bool opened = false;       // a first opening worked in this run (it repairs a torn tail)
    bool rotate_told = false;  // standard error was told of the rotation put off (rotate_at)
    uint8_t loss_row = 0;      // its row in the report it is counted in (loss_epoch)
    logsrv_idle_list idle_list = logsrv_idle_list::none;  // see idle_prev
    // Records of this module whose write into its file failed, not yet told by a warning entry
    // there; the error and the time (as sent) of the first of them. The next entry written into
    // the file is preceded by that warning.
    uint32_t lost = 0;
    int lost_error = 0;
    int32_t lost_time = 0;
    // The report on standard error that this module's losses were last counted in
    // (logsrv_writer_ctx::report_epoch; 0: none yet), and its row there (loss_row, above).
    uint32_t loss_epoch = 0;
    int64_t retry_at = 0;  // in file_state failed, no opening before this (monotonic ms)
    // In file_state open, the path's next look (monotonic ms); 0 when the directory watch saw
    // the file's name leave (logsrv_watch), so that the next visit looks.
    int64_t checked_at = 0;
    // A rotation put off because its new file could not be made is not tried again before this
    // (monotonic ms; 0: none put off); rotate_told says whether standard error was told.
    int64_t rotate_at = 0;
    // The node's place among the open or the closed modules (logsrv_files), most recently
    // visited first, and when it entered that place (monotonic ms).
    log_node *idle_prev = nullptr;
    log_node *idle_next = nullptr;
    int64_t idle_at = 0;

    // The receiver exchanges listed for every record and the writer for every visit; the pads
    // keep that line apart from the writer's fields above, which it changes for every entry,
    // and from whatever the allocator puts behind the node.
    char pad_before[64] = {};
    // Shared, each with the order its user states: atomics written by both threads, or by one
    // and read by the other.
    std::atomic<bool> listed{false};  // in the ready list or the writer's pass; logsrv_ready_add
    // Written by the writer, seldom (an opening, a rotation); read by the receiver for every
    // record, so it sits on the receiver's line. See logsrv_file_state.
    std::atomic<logsrv_file_state> file_state{logsrv_file_state::to_open};
    std::atomic<logsrv_retire> retire{logsrv_retire::live};  // see logsrv_retire
    // Records the receiver dropped although the node was there (a name refused a file, a copy
    // that could not be made), not yet taken by the writer for its report. The receiver adds
    // and lists the node at the first; the writer's visit takes the count with an exchange.
    std::atomic<uint32_t> unserved{0};
    // Records dropped over the budget and not yet told: the count in the low 32 bits, the time
    // of the first drop (as sent) in the high 32. The receiver adds to it; whoever tells the
    // drops (the receiver, by queuing a drop mark before the next record it accepts, or the
    // writer, once the queue is empty) takes it whole with an exchange, so each is told once.
    std::atomic<uint64_t> drops{0};
    // The module's share of the budget, as the run's accounts (logsrv_run): what the writer
    // gave back (stored once a visit, read by the receiver), and, below, what the receiver
    // charged for its queued items (receiver only).
    std::atomic<size_t> released{0};
    size_t charged = 0;
    // The links of the lock-free lists (known_push): each is written by the thread that pushes
    // the node, before its push, and read by the one that took the list, after its take.
    log_node *ready_next = nullptr;  // the ready list or the writer's later list
    // The offers and the nodes taken out (logsrv_idle.cpp): set by the writer before it offers
    // the node, rewritten by the receiver as it hands the node back.
    log_node *offer_next = nullptr;
    char pad_after[64] = {};
};

// A queued block shorter than a record header: the drops of the module between the copy
// before it and the copy after it. The writer turns it into a drop entry.
struct logsrv_drop_mark {
    uint32_t count;  // records dropped
    int32_t time;    // when the first of them arrived
};
static_assert(sizeof(logsrv_drop_mark) < static_cast<size_t>(LOGEXHG_HDR),
              "a drop mark is told apart from a record copy by its size");

// The drops word of a node (log_node::drops) for count drops, the first sent at time, and back.
inline uint64_t logsrv_drops_pack(uint32_t count, int32_t time) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(time)) << 32) | count;
}
inline logsrv_drop_mark logsrv_drops_unpack(uint64_t word) {
    return logsrv_drop_mark{static_cast<uint32_t>(word),
                            static_cast<int32_t>(static_cast<uint32_t>(word >> 32))};
}

// Receiver only: a node looked up lately, by a hash of its name, with a copy of the name, so
// that most records skip the table's binary search and compare the name where it is cached.
struct logsrv_recent_entry {
    char name[LOGSRV_NAME_SIZE];  // the node's name, zero-filled to its 32 bytes
    log_node *node;               // null: the slot is free
};
constexpr unsigned LOGSRV_RECENT_BITS = 12;
constexpr size_t LOGSRV_RECENT = size_t{1} << LOGSRV_RECENT_BITS;  // slots

// One module remembered after its node was freed: what its next entry needs to go on as if
// the node had lived (the number of its last entry, the records it lost and has not told yet).
struct logsrv_idle_mem {
    char name[LOGSRV_NAME_SIZE];  // zero-filled to its 32 bytes, as a node's
    int32_t count;
    uint32_t lost;
    int32_t lost_error;
    int32_t lost_time;
};

// The run's rotation, the one policy of when a module's file moves to its backups
// (logsrv_file.h): by size today, a file above size characters, keeping keep backups.
// log_entry() sets it before the writer starts; then only read. A policy by time would add its
// period here, its test to logsrv_rotation_due() and the start of a file's period to what a
// node and a remembered name carry (log_node, logsrv_idle_mem).
struct logsrv_rotation {
    int32_t size = LOGSRV_ROTATE_SIZE;
    int keep = LOGSRV_ROTATE_KEEP;
};

// The writer's open-file cap and its order (logsrv_file.cpp): the modules with an open file
// and those without one, each a list by last visit (head: the most recent), and the cap of
// open files. Writer only.
struct logsrv_files {
    log_node *open_head, *open_tail;
    log_node *closed_head, *closed_tail;
    size_t open;  // nodes in the open list
    size_t cap;   // open files at most; chosen at the first opening (0: not yet)
};

// The writer's part of freeing idle nodes (logsrv_idle.cpp): the offers made, the names
// remembered (a hash of indexes into a dense array), and the socket that wakes a sleeping
// receiver to collect offered nodes. Writer only.
struct logsrv_idle {
    size_t offered;  // nodes offered in all (the receiver counts those it collected)
    logsrv_idle_mem *mem;
    size_t mem_n, mem_cap;
    uint32_t *slots;               // 0: empty; else the index into mem plus one
    size_t slots_n;                // a power of two, or 0
    unsigned long forgotten;       // modules not remembered for want of room: numbering restarts
    unsigned long forgotten_told;  // of those, the ones a report line has told of
    size_t untrimmed;              // nodes freed since memory was last handed back to the system
    int nudge;                     // the socket plus one; 0 until first used
};

// The group buffer: the entries a visit composes for one module, handed to the file in one
// write. 256 KiB, four times the room one entry may need (LOGSRV_ENTRY_SIZE, which a new entry
// must find free), so that a whole visit of typical entries (LOGSRV_VISIT_MAX of a few hundred
// bytes) goes out in one call, and a group of long hex entries still holds three of them and
// more; a write of that size costs the kernel its copy, not its call, and the buffer, one per
// server, stays within the second-level cache.
constexpr size_t LOGSRV_GROUP_SIZE = size_t{256} << 10;
static_assert(LOGSRV_GROUP_SIZE >= 2 * LOGSRV_ENTRY_SIZE, "a group holds more than one entry");
// Entries of a group, at most: a visit's records and the drop entries among them.
constexpr size_t LOGSRV_GROUP_ENTRIES = 2 * LOGSRV_VISIT_MAX + 2;

// One entry of the group, with what a failed write of it must put back: the node's number and
// untold losses as they were before it (its warning, when it has one, told those), and the
// records it stands for, lost when it does not reach the file.
struct logsrv_group_entry {
    size_t end;            // offset in the group just behind the entry (and its warning)
    uint32_t weight;       // records it stands for (a drop entry: those it tells of)
    int32_t time;          // the record's time as sent, for the warning of a loss
    int32_t count_before;  // the node's count before it
    uint32_t lost_before;  // the node's lost, lost_error and lost_time before it
    int lost_error_before;
    int32_t lost_time_before;
};

// Modules that a report on standard error names, each with its records lost since the last
// report; the losses of modules beyond them are told together, as those of "K more modules".
constexpr size_t LOGSRV_REPORT_NAMED = 5;
constexpr uint8_t LOGSRV_LOSS_OTHERS = 0xff;  // a node's loss_row: counted among the others

// One module's records lost since the last report, by cause.
struct logsrv_loss {
    char name[LOGSRV_NAME_SIZE];
    unsigned long nofile;     // dropped: it had no log file (refused, or its opening failed)
    unsigned long unwritten;  // their write into its file failed
};

// The writer's watch on the directory of the log files it opened last (rz_dir_watch_open), so
// that a file moved away or removed under it is noticed at the module's next visit, not at
// the once-a-second look at its path (LOGSRV_CHECK_MS), which stays for the files it does not
// cover: a system without a watch, a watch that could not be made (the system's limits, the
// host's descriptor reserve) or whose directory went.
// Writer only. handle is a descriptor of the writer's besides the log files, and like them
// closed in a child the host forks (rz_clofork_mark, where it is made).
struct logsrv_watch {
    int handle = -1;                  // -1: none
    char dir[LOGSRV_PATH_SIZE] = {};  // the directory watched, as its files' paths begin
    int64_t polled_at = 0;            // the last look (monotonic ms)
    int64_t retry_at = 0;             // after a failed making, none before this (monotonic ms)
    bool all = false;                 // the look in progress found that every file must look
    unsigned named = 0;               // names the look in progress reported
};

// What the writer alone uses: its time texts, the pass in progress (the listed modules still to
// visit, as a min-heap by name, and those listed for the next pass, linked through ready_next;
// the heap grows with realloc and is kept for the run), the group of entries being composed,
// the reporting of drops it cannot put into a module's file, and the directory watch.
struct logsrv_writer_ctx {
    logfmt_clock clock;
    log_node **heap;
    size_t count;
    size_t cap;
    log_node *later;
    // The module being visited (set by the pass around logsrv_visit), null between visits: no
    // node is offered for freeing, nor freed, while it is set (logsrv_idle.cpp asserts it).
    log_node *visiting;
    bool more;           // a visit of this pass left records for the next one
    time_t reported_at;  // when the last report line was printed; 0: none yet
    // Records whose write failed in logsrv_write_entry(): all of the run, and the error of the
    // latest, which the report on standard error names.
    unsigned long unwritten;
    int unwritten_error;
    // The losses of the next report on standard error (logsrv_report): the first modules with
    // a row each, the others together. A node counted in this report carries its epoch, which
    // each report moves on.
    uint32_t report_epoch = 1;
    size_t loss_n = 0;
    logsrv_loss loss[LOGSRV_REPORT_NAMED];
    unsigned long others_modules = 0;
    unsigned long others_nofile = 0;
    unsigned long others_unwritten = 0;
    bool backups_told = false;  // the refusal of a path too long for its backups was told
    logsrv_rotation rotation;   // the run's rotation; log_entry() sets it
    logsrv_files files;         // the open files and their order (logsrv_file.cpp)
    logsrv_idle idle;           // the freeing of idle nodes (logsrv_idle.cpp)
    logsrv_watch watch;         // the directory watch (logsrv_file.cpp)
    // The group being composed, for group_node's open file: group_n bytes in group, its
    // entries in group_entry. Empty (group_n 0) between visits.
    log_node *group_node;
    size_t group_n;
    size_t group_entries;
    logsrv_group_entry group_entry[LOGSRV_GROUP_ENTRIES];
    char group[LOGSRV_GROUP_SIZE];
};

// A run's state, which the receiver sets to stopped as it ends (after it closed the socket and
// woke the writer; with release order) and the writer reads (with acquire order) before each
// pass: the first pass that begins with stopped and leaves nothing behind is the last. No
// other change.
enum class logsrv_run_state : int { running = -1, stopped = 1 };

// Everything one run of the server uses. log_entry() makes it, hands it to both threads and
// releases it after both have ended. Each part says who uses it; the parts that both threads
// touch often sit on cache lines of their own, which is padding on purpose.
struct logsrv_run {                 // NOLINT(clang-analyzer-optin.performance.Padding)
    avl_table *log_tree = nullptr;  // the module table: the receiver adds and removes; the writer
                                    // walks it once the receiver has ended
    size_t budget = LOGSRV_BUDGET_DEFAULT;  // set before the threads start, then only read
    // The settings that log_entry() read as it started: set before the threads start, then
    // only read, by both. A run made outside log_entry() keeps the defaults.
    logsrv_config config;
    // The receiver sets stopped as it ends; the writer reads it (logsrv_run_state).
    std::atomic<logsrv_run_state> logsrv_state{logsrv_run_state::running};
    // The threads that run the receiver and the writer, as their marks (logsrv_thread_mark()):
    // each set by its own thread as it starts and cleared as it ends, null while none runs.
    // Only assertions read them (logsrv_on_receiver, logsrv_on_writer).
    std::atomic<const void *> receiver_thread{nullptr};
    std::atomic<const void *> writer_thread{nullptr};

    // The wake-up pair. pending is true from a wake-up until the writer's logsrv_wait()
    // consumes it: set by logsrv_wake() and cleared by logsrv_wait(), each with an exchange.
    // waiting is true while the writer sleeps in the wait; read and written only under
    // wake_mutex, which is held for these flags only, never across any other work.
    alignas(64) pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_cond;  // made by logsrv_run_create() (monotonic clock)
    bool waiting = false;      // guarded by wake_mutex
    alignas(64) std::atomic<bool> pending{false};
    // Set by logsrv_reopen() (any thread) before its wake-up; taken by the writer with an
    // exchange before a pass, which then closes every open log file first.
    std::atomic<bool> reopen{false};

    // The ready list: a stack of nodes linked through ready_next. Pushed by the receiver and
    // the writer (compare-exchange), taken whole by the writer (exchange); since it is only
    // ever taken whole, a node cannot come back under a pusher's feet.
    alignas(64) std::atomic<log_node *> ready{nullptr};

    // The budget's accounts. charged (receiver only) counts the bytes it queued and the nodes
    // it made; released (written by the writer, read by the receiver) the bytes of copies the
    // writer gave back. What is held is charged - released; the writer publishes its releases
    // every few copies, so the receiver's view errs on the high side only.
    alignas(64) std::atomic<size_t> released{0};
    // Records dropped for want of a node (the budget's share of nodes, memory): the receiver
    // adds; the writer reports the growth on standard error. Records of modules with a node
    // are counted on the node instead, so that the report names them.
    std::atomic<unsigned long> unserved{0};
    std::atomic<unsigned long> unserved_told{0};  // written by the writer as it reports

    // The freeing of idle nodes (logsrv_idle.cpp). offers: nodes the writer offers, a stack
    // pushed by the writer (compare-exchange, release) and taken whole by the receiver
    // (exchange, acquire); unlinked: those the receiver took out of the table, pushed by it
    // and taken whole by the writer, which frees them. live (nodes in the table) and collected
    // (offers handled) are written by the receiver; memory (bytes of the names remembered) by
    // the writer. The cap of open files asked for and the port where the writer wakes the
    // receiver are the config's open_files and port.
    alignas(64) std::atomic<log_node *> idle_offers{nullptr};
    std::atomic<log_node *> idle_unlinked{nullptr};
    std::atomic<size_t> idle_live{0};
    std::atomic<size_t> idle_collected{0};
    std::atomic<size_t> idle_memory{0};

    // Receiver only.
    alignas(64) size_t charged = 0;
    bool shedding = false;  // refusing loud modules' records until the queue is down a sixteenth
    logexhg_srv srv = logexhg_srv_init();       // the receive socket and its batch
    logsrv_recent_entry recent[LOGSRV_RECENT];  // zero: every slot free

    // Writer only.
    alignas(64) logsrv_writer_ctx writer;
};

// A mark of the calling thread: the same for every call on one thread, and different for two
// threads alive at once (the address of a byte of the thread's own).
inline const void *logsrv_thread_mark() {
    static thread_local char mark;
    return &mark;
}

// Whether the calling thread may use the writer's (receiver's) part of run: it is the writer
// (receiver) thread, or none runs, as when a test drives the pieces itself. For assertions of
// the owner thread, in the functions that say "Writer only" or "Receiver only".
inline bool logsrv_on_writer(const logsrv_run *run) {
    const void *t = run->writer_thread.load(std::memory_order_relaxed);
    return t == nullptr || t == logsrv_thread_mark();
}
inline bool logsrv_on_receiver(const logsrv_run *run) {
    const void *t = run->receiver_thread.load(std::memory_order_relaxed);
    return t == nullptr || t == logsrv_thread_mark();
}

// What a node costs the budget: the node, its queue, its first queue block, its link in the
// table. Charged when it is made, given back when it is freed.
constexpr size_t LOGSRV_NODE_COST = sizeof(log_node) + LOGSRV_NODE_EXTRA;

// The table's order: the names compared as unsigned bytes, up to the first zero or 32 bytes.
// Returns -1, 0 or 1; param is ignored.
int log_node_cmp(const void *a, const void *b, void *param);

// Releases a node (item) and what it holds: its queue with any copy left in it, and its file
// when one is open. The table's release callback; param is ignored. Once no thread uses it.
void logsrv_node_free(void *item, void *param);

// The ready list: the nodes that have work for the writer (records queued, a file to open,
// copies to discard, drops to tell), so that a pass visits those only and the idle ones cost
// it nothing. Lists node unless it is listed already; a node stays listed until the writer's
// visit takes it off, just before that visit empties its queue. Call it after queuing a copy,
// so that either the visit that clears the mark sees the copy or the node is listed anew.
// Lock-free; the receiver and the writer.
void logsrv_ready_add(logsrv_run *run, log_node *node);

// Takes the whole ready list, linked through ready_next, most recently listed first; null
// when empty. The nodes stay marked listed. Writer only; the writer frees the nodes handed back
// right after each take that found some (logsrv_idle_reclaim).
log_node *logsrv_ready_take(logsrv_run *run);

// Rotates the node's open log file when its rotation is due (logsrv_rotation_due), then
// appends one numbered entry for the record of len bytes at rec and flushes it: the entry is
// composed
// whole in w's group buffer and goes out in one write, together with any entries the group
// held before it (the writer's visits compose a module's entries there and write them at the
// visit's end), so a killed server leaves only whole entries (but see logsrv_repair_tail).
// size grows by what was written. Records whose write failed
// before are told first, by one warning entry (logfmt_lost_text) numbered like the others and
// written in the same write as the entry, so that the two reach the file together or not at
// all.
// When a write fails (a full disk, an I/O error; a write that makes no progress counts as EIO),
// a part written is cut off again, so that the file keeps whole entries, and the record is
// lost: counted on the node (lost) and in w (unwritten), told by that warning, and without a
// number, so that entry numbers run on without a gap and the warning stands where the lost
// records would have been. When the reopening after a rotation fails, the node is left failed
// (no file, size 0), to be opened again at its next record after LOGSRV_REOPEN_MS, and the record
// is discarded without a number and not counted here: the caller counts it with the records it
// discards for a node without a file. A rotation whose new file cannot be made (no inode, no
// descriptor) leaves the file where it is and the entry goes into it; the rotation is tried
// again after LOGSRV_REOPEN_MS, and standard error is told once, naming the module. Returns 0
// when the entry was written, -1 otherwise (also for a node without a file or a block that is
// not a record). Writer only.
int logsrv_write_entry(logsrv_writer_ctx *w, log_node *node, const void *rec, size_t len);

// A log file's descriptor (logsrv_fd_close) or stream (logsrv_file_close), made by the writer's
// opening, which marks the descriptor close-on-fork (rz_clofork_mark): closed, its mark cleared
// in the same step, so that a child forked meanwhile closes its copy or has none. Every log
// file of the server is closed through one of these. The writer, and the run's release.
void logsrv_fd_close(int fd);
void logsrv_file_close(FILE *file);

// ---- Idle files (logsrv_file.cpp) and idle nodes (logsrv_idle.cpp) -------------------------
//
// A module's file is closed once the module has not been written for LOGSRV_IDLE_CLOSE_MS, or
// when a file must be opened and LOG_OPEN_FILES are open already (the least recently written
// is closed); the next record opens it again by name. A node without a file, unvisited for
// LOGSRV_IDLE_FREE_MS more, is freed; so are the least recently written idle ones at once when
// the nodes near their share of the budget (half of it). A node with queued records, drops to
// tell, or a visit pending or in progress is never freed. The writer offers a node; the receiver,
// the table's only writer, takes it out of the table and its cache of recent nodes unless a record
// came for it meanwhile, and hands it back; the writer remembers its number and lost records under
// its name and frees it. A node made again for that name goes on from there.

constexpr int LOGSRV_IDLE_CLOSE_MS = KNOWN_IDLE_CLOSE_MS;  // unless a test set known_hooks'
constexpr int LOGSRV_IDLE_FREE_MS = KNOWN_IDLE_FREE_MS;    // idle_close_ms and idle_free_ms

// Writer, before a visit opens the file of a node made anew (no number yet, no opening in this
// run): a node made for a remembered name takes its number and untold losses, and the name is
// forgotten. Any other node is left alone.
void logsrv_idle_restore(logsrv_run *run, log_node *node);

// Writer, in a pass, between two visits: node, the module to be visited next, is taken from
// the pass but still listed. When it has no open file (its visit opens one), the nodes are
// relieved first, so that a pass over a flood of new names frees idle nodes as it goes, not
// only after it: when they pass three quarters of their share, the least recently written idle
// ones are offered. node, being listed, is never among them, nor is any module of the pass.
void logsrv_idle_relieve_before(logsrv_run *run, const log_node *node);

// Writer, between passes: closes the files idle too long, offers the nodes idle too long and,
// when the nodes near their share, the least recently written idle ones; frees what the
// receiver handed back. Returns the milliseconds until it has work again, or due when that is
// sooner (-1: none).
int logsrv_idle_sweep(logsrv_run *run, int due);

// Writer: frees the nodes the receiver handed back, remembering their names.
void logsrv_idle_reclaim(logsrv_run *run);

// Writer, as it ends: frees what it still holds (handed-back nodes, the memory, the socket).
void logsrv_idle_end(logsrv_run *run);

// Receiver, after listing node for a record or drops: an offer of the node is withdrawn.
inline void logsrv_idle_revoke(log_node *node) {
    logsrv_retire offered = logsrv_retire::offered;
    if (node->retire.load(std::memory_order_seq_cst) == logsrv_retire::offered)
        (void)node->retire.compare_exchange_strong(offered, logsrv_retire::kept,
                                                   std::memory_order_seq_cst);
}

// Receiver: takes the offered nodes out of the table and the recent cache (those withdrawn
// stay), gives back their share of the budget and hands them to the writer.
void logsrv_idle_collect(logsrv_run *run);

// Receiver, before it makes a node: whether the nodes' share has room for one more, after
// collecting the offers. logsrv_idle_added() counts a node made.
bool logsrv_idle_node_room(logsrv_run *run);
void logsrv_idle_added(logsrv_run *run);

#endif
