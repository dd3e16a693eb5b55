// SPDX-License-Identifier: MIT
// The log server's internal interface, as log_entry(), the tests, the fuzz target and the
// benchmarks use it: the server's limits, the run object's life (opaque here), the wake-up
// pair, the receiver and writer thread bodies, and the pure pieces
// around an entry (record view, tail repair, names on standard error; logsrv_format.cpp). The
// entry's stored form itself, its composer, parser and limits, is logfmt/logfmt.h. The run's
// layout, the module table's node and the functions that take them are in logsrv_run.h, for
// the server's sources and for tests that build nodes.
//
// Threads: log_entry() (public header) makes one logsrv_run, starts the receiver, then the
// writer, hands both the run, and only waits and wakes afterwards. The receiver alone adds
// nodes and appends record copies to queues; the writer alone touches log files and the nodes'
// file fields. Nothing of a run is process-wide, so a second log_entry() cannot reach the first
// one's state.
#ifndef DAZOZEVA_LOGSRV_H
#define DAZOZEVA_LOGSRV_H

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dazozeva.h"
#include "known/known.h"
#include "logexhg/logexhg.h"
#include "logfmt/logfmt.h"
#include "ravozazo/ravozazo.h"

constexpr size_t LOGSRV_NAME_SIZE = 32;   // node name: 31 characters and a zero
constexpr size_t LOGSRV_PATH_SIZE = 256;  // log path and backup path, zero included
// The rotation of a run, unless LOG_ROTATE_SIZE and LOG_ROTATE_KEEP (known.h) say otherwise:
// a file above this many characters is rotated, and this many backups are kept.
constexpr int32_t LOGSRV_ROTATE_SIZE = KNOWN_ROTATE_SIZE_DEFAULT;
constexpr int LOGSRV_ROTATE_KEEP = KNOWN_ROTATE_KEEP_DEFAULT;
static_assert(KNOWN_ROTATE_SIZE_MAX <= INT32_MAX, "a rotation size fits a node's size");

// A datagram's payload (at most LOGEXHG_MAX_RECORD - 48 bytes) is the one logfmt's longest
// entry (LOGFMT_ENTRY_MAX) is counted for.
constexpr size_t LOGSRV_PAYLOAD_MAX = LOGEXHG_MAX_RECORD - LOGEXHG_HDR;
static_assert(LOGSRV_PAYLOAD_MAX == LOGFMT_PAYLOAD_MAX, "logfmt counts the record's payload");
constexpr size_t LOGSRV_ENTRY_SIZE = 65536;  // room a new entry needs in the writer's group
static_assert(LOGFMT_ENTRY_MAX <= LOGSRV_ENTRY_SIZE, "every entry fits that room");

// The memory budget of a run: record copies waiting in queues and the module table together.
// Beyond it new records are dropped and counted per module (a drop entry in its file says how
// many). LOG_QUEUE_BUDGET, read as the server starts, sets it in bytes ("64M", "1G", "500000";
// suffixes K, M, G count 1024s); a value that does not read as a size, or none, gives the
// default, and values below the minimum are raised to it.
constexpr size_t LOGSRV_BUDGET_DEFAULT = KNOWN_BUDGET_DEFAULT;
constexpr size_t LOGSRV_BUDGET_MIN = KNOWN_BUDGET_MIN;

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

// A module's path is looked at once this many milliseconds at most, at a visit of the writer:
// a file moved away or removed under the server is then closed and opened anew by name, and
// one cut shorter (copytruncate) has its size taken again. Where the writer watches the
// directory (Linux), a file whose name left it is looked at as soon as the writer has read
// the watch, at the first visit LOGSRV_WATCH_POLL_MS or more after its last read.
constexpr int64_t LOGSRV_CHECK_MS = 1000;

// The writer reads its directory watch at a visit once this many milliseconds have passed
// since it last did: a system call a millisecond at most, not one for every record or visit.
constexpr int64_t LOGSRV_WATCH_POLL_MS = 1;

// Records one visit of the writer writes at most before it moves on to the next module, so
// that a module flooded faster than it is written cannot hold the others back.
constexpr size_t LOGSRV_VISIT_MAX = 256;

// Records that the server had to drop while the writer could not say so in their module's own
// file are reported on standard error, one line at most this often (seconds).
constexpr int LOGSRV_REPORT_S = 10;

// Everything one run of the server uses; its layout is in logsrv_run.h.
struct logsrv_run;

// A new run with an empty table, the budget given (raised to LOGSRV_BUDGET_MIN), and a closed
// socket; null when memory ran out. Any thread, before the run's threads start.
logsrv_run *logsrv_run_create(size_t budget);

// Releases a run whose threads have ended: every node, its queue and any copy left in it, any
// file still open, the socket. Null does nothing.
void logsrv_run_free(logsrv_run *run);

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

// Asks the writer to close every open log file at once, so that each module's next record
// opens its file by name again (log_reopen() in the public header, for the run of this
// process). A module whose file could not be opened is tried again at its next record. Any
// thread, while the run's threads may run; not from a signal handler (it takes the wake mutex).
void logsrv_reopen(logsrv_run *run);

// Thread body of the receiver; arg is the run. Takes datagrams until the stop datagram, files
// a copy of each record in its module's queue within the budget (counting the drops beyond it)
// and wakes the writer; then closes the socket, wakes the writer, sets logsrv_state to
// stopped and ends. Expects the table made and the socket bound. Returns null.
void *logsrv_receiver(void *arg);

// Thread body of the writer; arg is the run. Passes over the modules with work, in ascending
// order of name, that open log files and write queued records into them, at most
// LOGSRV_VISIT_MAX a visit, with a wait between passes once nothing is left; ends after the
// first pass that began with logsrv_state stopped and left nothing behind, having closed every
// log file. Returns null.
void *logsrv_writer(void *arg);

// The pure pieces around an entry (logsrv_format.cpp): they know nothing of threads, the table
// or the run, and work only on what they are handed, so tests call them directly.

// Cuts a torn last entry off the log file open on fd (for reading too), of size bytes. An
// entry ends with an empty line, and the next one's header line follows it, so a file that
// does not end with "\n\n" is cut back to the start of its last header line that begins the
// file or follows an empty line (the line nearest the end counts also when it is cut short,
// before its line end), when one lies within the longest entry's length of the end: the torn
// tail that logfmt_next() finds in the file's last LOGFMT_ENTRY_MAX + 2 bytes. A file without
// such a line is left as it is, and so is one whose torn text happens to end with an empty
// line. Returns the new size. Writer only (and tests).
off_t logsrv_repair_tail(int fd, off_t size);

// A record read within its bounds (logfmt_view): negative lengths count as 0; lengths past the
// datagram are clipped to what it holds; the text ends at its first zero byte or at the end of
// its bytes.
using logsrv_view = logfmt_view;

// Fills view from the len bytes at rec. Returns 0, or -1 (view untouched) when rec is null or
// len is below the 48-byte header. Reads nothing outside rec[0, len).
int logsrv_view_record(const void *rec, size_t len, logsrv_view *view);

// A module's name as standard error shows it, composed into buf (at most cap bytes,
// zero-terminated, cut to fit): printable ASCII as it is, every other byte, the quote and the
// backslash as "\xHH", so that no name can move a terminal's cursor or fake a line. Returns buf.
constexpr size_t LOGSRV_NAME_TEXT_SIZE = 4 * (LOGSRV_NAME_SIZE - 1) + 1;  // a whole name fits
const char *logsrv_name_text(const char *name, char *buf, size_t cap);

#endif
