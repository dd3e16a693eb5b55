// SPDX-License-Identifier: MIT
// The log server's internal interface: the module table and its nodes, the run state, the
// writer's wake-up pair, the receiver and writer thread bodies, and the pieces of an entry
// (record view, time text, formatting) that the writer, its tests and the fuzz target use.
//
// Threads: log_entry() (public header) starts the receiver, then the writer, and only waits
// and wakes afterwards. The receiver alone adds nodes and appends record copies to queues;
// the writer alone touches log files and the fields count, path, size and file.
#ifndef DAZOZEVA_LOGSRV_H
#define DAZOZEVA_LOGSRV_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "divuruvev/divuruvev.h"
#include "logexhg/logexhg.h"

constexpr size_t LOGSRV_NAME_SIZE = 32;         // node name: 31 characters and a zero
constexpr size_t LOGSRV_PATH_SIZE = 256;        // log path and backup path, zero included
constexpr int32_t LOGSRV_ROTATE_SIZE = 524288;  // a file above this size is rotated
constexpr size_t LOGSRV_TIME_SIZE = 32;         // buffer of one time text (24 characters)
constexpr size_t LOGSRV_TIME_LEN = 24;          // "Mon Mar 04 09:15:00 2024"

// Longest entry a datagram can become. Its payload (at most 4096 - 48 bytes) is shared by
// text (one character per byte) and raw bytes (three characters per byte, and "\n\t" before
// every twentieth), so raw bytes only give the most. The header line holds an int of at most
// 11 characters, a tag padded to 10, two time texts and 11 fixed characters.
constexpr size_t LOGSRV_PAYLOAD_MAX = LOGEXHG_MAX_DGRAM - LOGEXHG_HDR;
constexpr size_t LOGSRV_HEADER_MAX = 11 + 10 + 2 * LOGSRV_TIME_LEN + 11;
constexpr size_t LOGSRV_ENTRY_MAX =
    LOGSRV_HEADER_MAX + 3 * LOGSRV_PAYLOAD_MAX + 2 * ((LOGSRV_PAYLOAD_MAX + 19) / 20) + 2;
constexpr size_t LOGSRV_ENTRY_SIZE = 16384;  // the writer's entry buffer
static_assert(LOGSRV_ENTRY_MAX <= LOGSRV_ENTRY_SIZE, "every entry fits the entry buffer");

// One module seen since the start of the server. The receiver sets every field before it
// stores the node in log_tree; afterwards only the writer changes count, path, size and file.
struct log_node {
    int32_t count;                // writer: number of the latest entry written; 0 at creation
    char name[LOGSRV_NAME_SIZE];  // the key: at most 31 characters and a zero; never changed
    char path[LOGSRV_PATH_SIZE];  // writer: the log file's path, made when it is opened
    struct queue *queue;          // record copies: the receiver appends, the writer takes
    std::atomic<int32_t> size;    // writer writes; receiver reads (relaxed) for its drop test
    FILE *file;                   // writer: the open log file, or null
    // The receiver exchanges listed for every record and the writer for every visit; the pads
    // keep that line apart from the fields above, which the writer changes for every entry,
    // and from whatever the allocator puts behind the node.
    char pad_before[64];
    std::atomic<bool> listed;  // in the ready list or the writer's pass; see logsrv_ready_add
    log_node *ready_next;      // link of the ready list, set by the thread that listed it
    char pad_after[64];
};
// size and file together: null and 0, still to be opened; a stream, being written; null and
// -1, opening failed (records are dropped until the next start).

// The module table of the running server, ordered by log_node_cmp. Set by log_entry() while
// no server thread runs (thread creation orders it before their reads); null when idle.
extern avl_table *log_tree;

// -1 while running (and when idle); set to 1 by the receiver as it ends. Written by
// log_entry() before the threads start and by the receiver; read by the writer.
extern std::atomic<int> logsrv_state;

// The table's order: the names compared as unsigned bytes, up to the first zero or 32 bytes.
// Returns -1, 0 or 1; param is ignored.
int log_node_cmp(const void *a, const void *b, void *param);

// The ready list: the nodes that have work for the writer (records queued, a file to open,
// copies to discard), so that a pass visits those only and the idle ones cost it nothing.
// Lists node unless it is listed already; a node stays listed until the writer's visit takes
// it off, just before that visit empties its queue. Call it after queuing a copy, so that
// either the visit that clears the mark sees the copy or the node is listed anew. Lock-free;
// the receiver and the writer.
void logsrv_ready_add(log_node *node);

// Takes the whole ready list, linked through ready_next, most recently listed first; null
// when empty. The nodes stay marked listed. Writer only.
log_node *logsrv_ready_take();

// Wakes the writer. A wake-up given while the writer is not waiting is kept, so its next
// logsrv_wait() returns at once; several such wake-ups count as one. While one is kept, a
// further call costs one atomic exchange and no system call; otherwise it holds the wake mutex
// for a few instructions and signals only a writer that sleeps. Any thread.
void logsrv_wake();

// Waits for a wake-up and consumes it; returns at once when one is pending. Writer only.
void logsrv_wait();

// Whether a wake-up is pending, so that the next logsrv_wait() returns at once. A hint: one
// may come right after. Writer only.
bool logsrv_wake_pending();

// Thread body of the receiver: takes datagrams until the stop datagram, files a copy of each
// record in its module's queue and wakes the writer; then closes the socket, wakes the writer,
// sets logsrv_state to 1 and ends. Expects log_tree set and the socket bound. Returns null.
void *logsrv_receiver(void *unused);

// Thread body of the writer: passes over the modules of log_tree, in ascending order of name,
// that open log files and empty queues into them, a wait between passes; ends after the first
// pass that began with logsrv_state positive, having closed every log file. A pass visits
// only the modules on the ready list (an idle module's visit would do nothing), so its cost
// grows with the modules that have work, not with the size of the table. Returns null.
void *logsrv_writer(void *unused);

// Opens the node's log file "$LOG_DIR/<name>.log" for appending ("./<name>.log" when LOG_DIR
// is unset or empty) and sets file, path and size (from the file's size). A name with a slash
// or backslash, a path or backup path that would not fit LOGSRV_PATH_SIZE, or a failed open:
// size becomes -1, file stays null, and -1 is returned. Returns 0 when open. Writer only.
int logsrv_open(log_node *node);

// Rotates the node's open log file when its size is above LOGSRV_ROTATE_SIZE, then appends one
// numbered entry for the record of len bytes at rec and flushes it: the entry is composed
// whole and goes out in one write, so a killed server leaves only whole entries. size grows by
// what was written. A write that stores part of the entry only (a full disk) is cut off again,
// and the entry counts as not written. When the reopening after a rotation fails, the node is
// left without a file, size 0, and the record is discarded without a number. Returns 0.
// Writer only.
int logsrv_write_entry(log_node *node, const void *rec, size_t len);

// The time text of t in local time, "Www Mmm DD hh:mm:ss YYYY" with English names whatever
// the locale; a negative t stands for the current time. The text lives in one static buffer
// that the next call overwrites. The texts of the last two seconds converted are kept and
// reused until log_timestr_reset(), which the writer calls as it starts: a running server
// keeps the time zone it started with. Writer only (and tests).
const char *log_timestr(int32_t t);

// Forgets the kept time texts, so that the next conversions follow the zone as set by the
// last tzset(). Writer only (and tests).
void log_timestr_reset();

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
// is added) and returns how many; an entry longer than cap (only from a record above 4096
// bytes) is cut there.
size_t logsrv_format_entry(char *buf, size_t cap, int32_t number, const logsrv_view *view,
                           const char *rec_time, const char *now_time);

// Releases a table of a stopped server: every node, its queue and any copy left in it, and
// closes any file still open. Null does nothing.
void logsrv_table_free(avl_table *table);

#endif
