// SPDX-License-Identifier: MIT
// The log server's internal interface: the run object that holds everything one run of the
// server uses, the module table's nodes, the writer's wake-up pair, the receiver and writer
// thread bodies, and the pieces of an entry (record view, time text, formatting) that the
// writer, its tests and the fuzz target use.
//
// Threads: log_entry() (public header) makes one logsrv_run, starts the receiver, then the
// writer, hands both the run, and only waits and wakes afterwards. The receiver alone adds
// nodes and appends record copies to queues; the writer alone touches log files and the fields
// count, path, size and file. Nothing of a run is process-wide, so a second log_entry() cannot
// reach the first one's state.
#ifndef DAZOZEVA_LOGSRV_H
#define DAZOZEVA_LOGSRV_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dazozeva.h"
#include "divuruvev/divuruvev.h"
#include "known/known.h"
#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

constexpr size_t LOGSRV_NAME_SIZE = 32;         // node name: 31 characters and a zero
constexpr size_t LOGSRV_PATH_SIZE = 256;        // log path and backup path, zero included
constexpr int32_t LOGSRV_ROTATE_SIZE = 524288;  // a file above this size is rotated
constexpr size_t LOGSRV_TIME_SIZE = 32;         // buffer of one time text (24 characters)
constexpr size_t LOGSRV_TIME_LEN = 24;          // "Mon Mar 04 09:15:00 2024"

// Longest entry a datagram can become. Its payload (at most LOGEXHG_MAX_RECORD - 48 bytes) is
// shared by text (one character per byte) and raw bytes (three characters per byte, and "\n\t"
// before every twentieth), so raw bytes only give the most. The header line holds an int of
// at most 11 characters, a tag padded to 10, two time texts and 11 fixed characters.
constexpr size_t LOGSRV_PAYLOAD_MAX = LOGEXHG_MAX_RECORD - LOGEXHG_HDR;
constexpr size_t LOGSRV_HEADER_MAX = 11 + 10 + 2 * LOGSRV_TIME_LEN + 11;
constexpr size_t LOGSRV_ENTRY_MAX =
    LOGSRV_HEADER_MAX + 3 * LOGSRV_PAYLOAD_MAX + 2 * ((LOGSRV_PAYLOAD_MAX + 19) / 20) + 2;
constexpr size_t LOGSRV_ENTRY_SIZE = 65536;  // the writer's entry buffer
static_assert(LOGSRV_ENTRY_MAX <= LOGSRV_ENTRY_SIZE, "every entry fits the entry buffer");

// The memory budget of a run: record copies waiting in queues and the module table together.
// Beyond it new records are dropped and counted per module (a drop entry in its file says how
// many). LOG_QUEUE_BUDGET, read as the server starts, sets it in bytes ("64M", "1G", "500000";
// suffixes K, M, G count 1024s); a value that does not read as a size, or none, gives the
// default, and values below the minimum are raised to it.
constexpr size_t LOGSRV_BUDGET_DEFAULT = KNOWN_BUDGET_DEFAULT;
constexpr size_t LOGSRV_BUDGET_MIN = KNOWN_BUDGET_MIN;
constexpr const char *LOGSRV_BUDGET_ENV = "LOG_QUEUE_BUDGET";

// The last eighth of the budget is kept for modules that hold less than LOGSRV_QUIET_BYTES
// queued: a module flooded faster than it is written fills its share and then has its records
// dropped, while a quiet module's records still find room.
constexpr size_t LOGSRV_QUIET_BYTES = size_t{256} << 10;

// What one queued copy costs beyond its own bytes: its block header, the C allocator's and the
// queue's share. A node's share (the node, its queue, its first queue block, its link in the
// table) is charged when the node is made and stays charged for the run.
constexpr size_t LOGSRV_COPY_COST = 48;
constexpr size_t LOGSRV_NODE_EXTRA = 1024;

// Descriptors the server leaves free for its host: a module file whose descriptor would come
// from the last LOGSRV_FD_RESERVE below the open-files limit is not opened (the opening counts
// as failed, and is checked before the file is made), so a sender of many names cannot take the
// host's last descriptors.
constexpr int LOGSRV_FD_RESERVE = 32;

// A module whose log file could not be opened (or reopened after a rotation) is tried again at
// its next record, but not before this many milliseconds have passed since the failed try.
constexpr int64_t LOGSRV_REOPEN_MS = 1000;

// The longest LOG_DIR (public header) is the one that leaves room in LOGSRV_PATH_SIZE for the
// backup path of a module of one character: "/x.log.bak" and the zero byte.
static_assert(LOG_DIR_MAX + sizeof "/x.log.bak" == LOGSRV_PATH_SIZE,
              "LOG_DIR_MAX leaves room for the shortest module's backup path, no more");

// Records one visit of the writer writes at most before it moves on to the next module, so
// that a module flooded faster than it is written cannot hold the others back.
constexpr size_t LOGSRV_VISIT_MAX = 256;

// Records that the server had to drop while the writer could not say so in their module's own
// file are reported on standard error, one line at most this often (seconds).
constexpr int LOGSRV_REPORT_S = 10;

// One module seen since the start of the server. The receiver sets every field before it
// stores the node in the table; afterwards only the writer changes count, path, size and file.
struct log_node {
    int32_t count;                // writer: number of the latest entry written; 0 at creation
    char name[LOGSRV_NAME_SIZE];  // the key: at most 31 characters and a zero; never changed
    char path[LOGSRV_PATH_SIZE];  // writer: the log file's path, made when it is opened
    struct queue *queue;          // record copies: the receiver appends, the writer takes
    std::atomic<int32_t> size;    // writer: the file's length as written; -1 after a failed opening
    FILE *file;                   // writer: the open log file, or null
    bool opened;                  // writer: the file was opened once in this run already
    // Writer only: records of this module whose write into its file failed, not yet told by a
    // warning entry there; the error and the time (as sent) of the first of them. The next
    // entry written into the file is preceded by that warning. The defaults matter to nodes
    // made outside the receiver (tests).
    uint32_t lost = 0;
    int lost_error = 0;
    int32_t lost_time = 0;
    int64_t retry_at = 0;  // writer: no opening before this (monotonic ms); 0: at the next visit
    // The receiver exchanges listed for every record and the writer for every visit; the pads
    // keep that line apart from the fields above, which the writer changes for every entry,
    // and from whatever the allocator puts behind the node.
    char pad_before[64];
    std::atomic<bool> listed;  // in the ready list or the writer's pass; see logsrv_ready_add
    // The name can never have a file (logsrv_open): set once by the writer, read (relaxed) by
    // the receiver, which then drops the module's records on arrival and counts them.
    std::atomic<bool> refused{false};
    log_node *ready_next;      // link of the ready list, set by the thread that listed it
    // Records dropped over the budget and not yet told: the count in the low 32 bits, the time
    // of the first drop (as sent) in the high 32. The receiver adds to it; whoever tells the
    // drops (the receiver, by queuing a drop mark before the next record it accepts, or the
    // writer, once the queue is empty) takes it whole with an exchange, so each is told once.
    std::atomic<uint64_t> drops;
    // The module's share of the budget, as the run's accounts (logsrv_run): what the receiver
    // charged for its queued items, and what the writer gave back (stored once a visit).
    size_t charged;                // receiver only
    std::atomic<size_t> released;  // writer writes; receiver reads
    char pad_after[64];
};
// size and file together: null and 0, still to be opened; a stream, being written; null and
// -1, the opening failed: records are dropped (and counted as unserved) until an opening, tried
// again at the module's next record once retry_at has passed, works. A reopening after a
// rotation that fails leaves null and 0, with retry_at set alike. A refused name stays without
// a file for the run.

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

// The time texts of the writer: the text of the last log_timestr() call and those of the last
// two seconds converted, as an entry shows two times that are mostly equal or a second apart
// and a local-time conversion costs more than the write of an entry.
struct logsrv_clock {
    char text[LOGSRV_TIME_SIZE];  // the result of the last call
    struct slot {
        bool used;
        time_t when;
        char text[LOGSRV_TIME_SIZE];
    } slots[2];
    unsigned next;  // the slot the next conversion replaces
};

// Receiver only: a node looked up lately, by a hash of its name, with a copy of the name, so
// that most records skip the table's binary search and do not read the node's name, whose
// line holds count, which the writer changes for every entry.
struct logsrv_recent_entry {
    char name[LOGSRV_NAME_SIZE];  // the node's name, zero-filled to its 32 bytes
    log_node *node;               // null: the slot is free
};
constexpr unsigned LOGSRV_RECENT_BITS = 12;
constexpr size_t LOGSRV_RECENT = size_t{1} << LOGSRV_RECENT_BITS;  // slots

// What the writer alone uses: its time texts, the pass in progress (the listed modules still to
// visit, as a min-heap by name, and those listed for the next pass, linked through ready_next;
// the heap grows with realloc and is kept for the run), the entry being composed, and the
// reporting of drops it cannot put into a module's file.
struct logsrv_writer_ctx {
    logsrv_clock clock;
    log_node **heap;
    size_t count;
    size_t cap;
    log_node *later;
    bool more;                      // a visit of this pass left records for the next one
    time_t reported_at;             // when the last report line was printed; 0: none yet
    // Records whose write failed in logsrv_write_entry(), for the report on standard error:
    // all of the run, those reported, and the error of the latest.
    unsigned long unwritten;
    unsigned long unwritten_told;
    int unwritten_error;
    char entry[LOGSRV_ENTRY_SIZE];  // the entry being composed
};

// Everything one run of the server uses. log_entry() makes it, hands it to both threads and
// releases it after both have ended. Each part says who uses it; the parts that both threads
// touch often sit on cache lines of their own, which is padding on purpose.
struct logsrv_run {                         // NOLINT(clang-analyzer-optin.performance.Padding)
    avl_table *log_tree = nullptr;          // the module table: the receiver adds, the writer walks
    std::atomic<int> logsrv_state{-1};      // -1 running; the receiver sets 1 as it ends
    size_t budget = LOGSRV_BUDGET_DEFAULT;  // set before the threads start, then only read

    // The wake-up pair. pending is true from a wake-up until the writer's logsrv_wait()
    // consumes it: set by logsrv_wake() and cleared by logsrv_wait(), each with an exchange.
    // waiting is true while the writer sleeps in the wait; read and written only under
    // wake_mutex, which is held for these flags only, never across any other work.
    alignas(64) pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_cond;  // made by logsrv_run_create() (monotonic clock)
    bool waiting = false;      // guarded by wake_mutex
    alignas(64) std::atomic<bool> pending{false};

    // The ready list: a stack of nodes linked through ready_next. Pushed by the receiver and
    // the writer (compare-exchange), taken whole by the writer (exchange); since it is only
    // ever taken whole, a node cannot come back under a pusher's feet.
    alignas(64) std::atomic<log_node *> ready{nullptr};

    // The budget's accounts. charged (receiver only) counts the bytes it queued and the nodes
    // it made; released (written by the writer, read by the receiver) the bytes of copies the
    // writer gave back. What is held is charged - released; the writer publishes its releases
    // every few copies, so the receiver's view errs on the high side only.
    alignas(64) std::atomic<size_t> released{0};
    // Records dropped that no module file tells of: no node could be made (budget, memory),
    // the module's log file cannot be opened, or a copy could not be made. Both threads add;
    // the writer reports the growth on standard error.
    std::atomic<unsigned long> unserved{0};
    std::atomic<unsigned long> unserved_told{0};  // written by the writer as it reports

    // Receiver only.
    alignas(64) size_t charged = 0;
    bool shedding = false;  // refusing loud modules' records until the queue is down a sixteenth
    logexhg_srv srv = logexhg_srv_init();       // the receive socket and its batch
    logsrv_recent_entry recent[LOGSRV_RECENT];  // zero: every slot free
    char dgram[LOGEXHG_MAX_RECORD];             // the receive buffer, reused for every datagram

    // Writer only.
    alignas(64) logsrv_writer_ctx writer;
};

// A new run with an empty table, the budget given (raised to LOGSRV_BUDGET_MIN), and a closed
// socket; null when memory ran out. Any thread, before the run's threads start.
logsrv_run *logsrv_run_create(size_t budget);

// Releases a run whose threads have ended: every node, its queue and any copy left in it, any
// file still open, the socket. Null does nothing.
void logsrv_run_free(logsrv_run *run);

// The budget that LOG_QUEUE_BUDGET asks for, or the default when it is unset or does not read
// as a size ("128M", "1g", "65536"; K, M and G count 1024s, a following "B" or "iB" is allowed).
size_t logsrv_budget_from_env();

// The table's order: the names compared as unsigned bytes, up to the first zero or 32 bytes.
// Returns -1, 0 or 1; param is ignored.
int log_node_cmp(const void *a, const void *b, void *param);

// The ready list: the nodes that have work for the writer (records queued, a file to open,
// copies to discard, drops to tell), so that a pass visits those only and the idle ones cost
// it nothing. Lists node unless it is listed already; a node stays listed until the writer's
// visit takes it off, just before that visit empties its queue. Call it after queuing a copy,
// so that either the visit that clears the mark sees the copy or the node is listed anew.
// Lock-free; the receiver and the writer.
void logsrv_ready_add(logsrv_run *run, log_node *node);

// Takes the whole ready list, linked through ready_next, most recently listed first; null
// when empty. The nodes stay marked listed. Writer only.
log_node *logsrv_ready_take(logsrv_run *run);

// Wakes the writer. A wake-up given while the writer is not waiting is kept, so its next
// logsrv_wait() returns at once; several such wake-ups count as one. While one is kept, a
// further call costs one atomic exchange and no system call; otherwise it holds the wake mutex
// for a few instructions and signals only a writer that sleeps. Any thread.
void logsrv_wake(logsrv_run *run);

// Waits for a wake-up and consumes it; returns at once when one is pending. With timeout_ms
// of 0 or more it returns after that long at the latest, wake-up or not. Writer only.
void logsrv_wait(logsrv_run *run, int timeout_ms = -1);

// Whether a wake-up is pending, so that the next logsrv_wait() returns at once. A hint: one
// may come right after. Writer only.
bool logsrv_wake_pending(const logsrv_run *run);

// Thread body of the receiver; arg is the run. Takes datagrams until the stop datagram, files
// a copy of each record in its module's queue within the budget (counting the drops beyond it)
// and wakes the writer; then closes the socket, wakes the writer, sets logsrv_state to 1 and
// ends. Expects the table made and the socket bound. Returns null.
void *logsrv_receiver(void *arg);

// Thread body of the writer; arg is the run. Passes over the modules with work, in ascending
// order of name, that open log files and write queued records into them, at most
// LOGSRV_VISIT_MAX a visit, with a wait between passes once nothing is left; ends after the
// first pass that began with logsrv_state positive and left nothing behind, having closed every
// log file. Returns null.
void *logsrv_writer(void *arg);

// Test hook: when set, the writer calls it with the module's name at the start of every visit,
// before the file is opened or anything written. Tests hold the writer back with it. Null, the
// default, calls nothing; the library itself never sets it.
using logsrv_visit_fn = void (*)(const char *name);
extern std::atomic<logsrv_visit_fn> logsrv_visit_hook;

// Opens the node's log file "$LOG_DIR/<name>.log" for appending ("./<name>.log" when LOG_DIR
// is unset or empty) and sets file, path and size (from the file's size). The opening never
// blocks and takes only a regular file: a symbolic link in the last component is not followed,
// and a FIFO, socket, device or directory there is refused. On the node's first opening in the
// run, a last entry cut short (a killed server) is cut off. A name that can never have a file
// (a slash, a backslash, a control byte 0x01-0x1f or 0x7f) or whose path or backup path would
// not fit LOGSRV_PATH_SIZE is refused for the run (refused set). That, a file that is not
// regular, a descriptor from the host's reserve (LOGSRV_FD_RESERVE, found before anything is
// made) or a failed open: size becomes -1, file stays null, and -1 is returned. Returns 0 when
// open. Writer only.
int logsrv_open(log_node *node);

// Cuts a torn last entry off the log file open on fd (for reading too), of size bytes. An
// entry ends with an empty line, and the next one's header line follows it, so a file that
// does not end with "\n\n" is cut back to the start of its last header line that begins the
// file or follows an empty line (the line nearest the end counts also when it is cut short,
// before its line end), when one lies within the longest entry's length of the end. A file
// without such a line is left as it is, and so is one whose torn text happens to end with an
// empty line. Returns the new size. Writer only (and tests).
off_t logsrv_repair_tail(int fd, off_t size);

// Rotates the node's open log file when its size is above LOGSRV_ROTATE_SIZE, then appends one
// numbered entry for the record of len bytes at rec and flushes it: the entry is composed
// whole in w's buffer and goes out in one write, so a killed server leaves only whole entries
// (but see logsrv_repair_tail). size grows by what was written. Records whose write failed
// before are told first, by one warning entry (logsrv_lost_text) numbered like the others and
// written in the same write as the entry, so that the two reach the file together or not at
// all.
// When a write fails (a full disk, an I/O error; a write that makes no progress counts as EIO),
// a part written is cut off again, so that the file keeps whole entries, and the record is
// lost: counted on the node (lost) and in w (unwritten), told by that warning, and without a
// number, so that entry numbers run on without a gap and the warning stands where the lost
// records would have been. When the reopening after a rotation fails, the node is left without
// a file, size 0, to be opened again at its next record after LOGSRV_REOPEN_MS, and the record
// is discarded without a number and not counted here: the caller counts it with the records it
// discards for a node without a file. Returns 0 when the entry was written, -1 otherwise (also
// for a node without a file or a block that is not a record). Writer only.
int logsrv_write_entry(logsrv_writer_ctx *w, log_node *node, const void *rec, size_t len);

// The time text of t in local time, "Www Mmm DD hh:mm:ss YYYY" with English names whatever
// the locale; a negative t stands for the current time. The text lives in c, and the next call
// overwrites it. The texts of the last two seconds converted are kept and reused until
// log_timestr_reset(), which the writer calls as it starts: a running server keeps the time
// zone it started with. Writer only (and tests).
const char *log_timestr(logsrv_clock *c, int32_t t);

// Forgets the kept time texts, so that the next conversions follow the zone as set by the
// last tzset().
void log_timestr_reset(logsrv_clock *c);

// The tag of a level: "[None]" for 1 and below, "[Debug]" for 5 and above.
const char *logsrv_level_tag(int32_t level);

// A record read within its bounds. Negative lengths count as 0; lengths past the datagram are
// clipped to what it holds; the text ends at its first zero byte or at the end of its bytes.
struct logsrv_view {
    int32_t level;             // as sent, any value
    int32_t time;              // as sent; negative means "the time of writing"
    bool has_text;             // text_len was positive
    const char *text;          // text bytes to write (no zero among them)
    size_t text_n;             //   how many
    const unsigned char *hex;  // raw bytes
    size_t hex_n;              //   how many
};

// Fills view from the len bytes at rec. Returns 0, or -1 (view untouched) when rec is null or
// len is below the 48-byte header. Reads nothing outside rec[0, len).
int logsrv_view_record(const void *rec, size_t len, logsrv_view *view);

// Composes the entry numbered number for view into buf: the header line with the two time
// texts, the text, the raw bytes in rows of 20, and "\n\n". Stores at most cap bytes (no zero
// is added) and returns how many; an entry longer than cap (only from a record above
// LOGEXHG_MAX_RECORD bytes) is cut there.
size_t logsrv_format_entry(char *buf, size_t cap, int32_t number, const logsrv_view *view,
                           const char *rec_time, const char *now_time);

// Whether the n bytes at p begin with an entry's header line as logsrv_format_entry() writes
// it: a number, a tag, and the two bracketed time texts, up to its line end.
bool logsrv_is_header(const char *p, size_t n);

// The text of a drop entry for count records dropped over a budget of budget bytes, composed
// into buf (at most cap bytes, zero-terminated). Returns its length.
size_t logsrv_drop_text(char *buf, size_t cap, uint32_t count, size_t budget);

// The text of the warning entry for count records of a module lost for the system error error
// (an errno value, told by its text), composed into buf (at most cap bytes, zero-terminated).
// Returns its length.
size_t logsrv_lost_text(char *buf, size_t cap, uint32_t count, int error);

#endif
