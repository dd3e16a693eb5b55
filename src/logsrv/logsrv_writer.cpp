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
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

}  // namespace

// Never blocking, since a FIFO would hold the writer until a reader came; never through a
// planted link, which would aim the server at any file; close-on-exec. The stream is
// unbuffered: each entry is handed over whole in one write, and no per-file buffer is kept for
// the many modules that a server may serve. readable is for the repair of a torn tail. The
// descriptor is closed in the child of a fork() (rz_clofork_mark; logsrv_file_close() closes
// the stream).
FILE *logsrv_fopen(const char *path, bool readable) {
    if (rz_file_next_reserved(LOGSRV_FD_RESERVE)) {
        errno = EMFILE;  // the host's reserve counts as no descriptor left
        return nullptr;
    }
    rz_clofork_begin();
    int fd = readable ? rz_file_open_log(path, 1) : -1;
    if (fd < 0) fd = rz_file_open_log(path, 0);
    if (fd >= 0) (void)rz_clofork_mark(fd, 1);
    rz_clofork_end();
    if (fd < 0) return nullptr;
    struct stat st;
    if (rz_file_reserved(fd, LOGSRV_FD_RESERVE) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool reserved = rz_file_reserved(fd, LOGSRV_FD_RESERVE) != 0;
        logsrv_fd_close(fd);
        errno = reserved ? EMFILE : EINVAL;
        return nullptr;
    }
    // Writes to a regular file do not block anyway; the flag goes so that nothing else sees it.
    rz_file_set_blocking(fd);
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        logsrv_fd_close(fd);
        return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

namespace {

// The monotonic clock in milliseconds, for the pause between openings of a module.
int64_t logsrv_now_ms() { return rz_clock_mono_ms(); }

}  // namespace

void logsrv_file_enter(log_node *node, logsrv_file_state to, FILE *file, int32_t size) {
    switch (to) {
        case logsrv_file_state::to_open:
            if (node->file != nullptr) logsrv_file_close(node->file);
            node->file = nullptr;
            size = 0;
            break;
        case logsrv_file_state::open:
            node->file = file;
            node->opened = true;
            node->retry_at = 0;
            node->checked_at = logsrv_now_ms() + LOGSRV_CHECK_MS;  // the path names it now
            break;
        case logsrv_file_state::failed:
            node->file = nullptr;
            node->retry_at = logsrv_now_ms() + LOGSRV_REOPEN_MS;
            break;
        case logsrv_file_state::refused:
            node->file = nullptr;
            node->path[0] = '\0';
            size = -1;
            break;
    }
    node->size.store(size, std::memory_order_relaxed);
    node->file_state.store(to, std::memory_order_relaxed);
}

namespace {

// The path of the node's backup of generation k into buf (cap bytes): "<path>.bak" for the
// newest, k = 1, then "<path>.bak.2" ... ; false when it does not fit.
bool logsrv_backup_path(const char *path, int k, char *buf, size_t cap) {
    const int n =
        k == 1 ? snprintf(buf, cap, "%s.bak", path) : snprintf(buf, cap, "%s.bak.%d", path, k);
    return n > 0 && static_cast<size_t>(n) < cap;
}

// Makes room for a new newest backup of path: each of the keep generations moves one on, the
// oldest replaced. Only regular files (or nothing) are moved or replaced: when anything else
// stands at a generation's path (a directory, a link, a FIFO), nothing moves at all, and when
// a move fails the ones not yet made stay as they are; false then, and the log file must stay
// where it is, since a backup would be lost that is not the oldest. Generations whose path
// would not fit LOGSRV_PATH_SIZE are not kept: logsrv_open() refuses a path whose backups do
// not all fit, so only a path changed from outside meets that.
bool logsrv_shift_backups(const char *path, int keep) {
    char from[LOGSRV_PATH_SIZE];
    char to[LOGSRV_PATH_SIZE];
    int have = 0;  // the generations kept
    while (have < keep && logsrv_backup_path(path, have + 1, to, sizeof to)) have++;
    for (int k = 1; k <= have; k++)
        if (!logsrv_backup_path(path, k, to, sizeof to) || rz_file_replaceable(to) == 0)
            return false;
    for (int k = have; k > 1; k--) {
        rz_file_stamp st;
        if (!logsrv_backup_path(path, k - 1, from, sizeof from) ||
            !logsrv_backup_path(path, k, to, sizeof to) || rz_file_stamp_path(from, &st) != 0)
            return false;
        if (st.exists != 0 && rz_file_replace(from, to) != 0) return false;
    }
    return have > 0;
}

// Whether the node's path still names its open file; also when that cannot be asked. *held,
// when given, gets the open file's stamp (size -1 when it could not be asked).
bool logsrv_names_file(const log_node *node, rz_file_stamp *held = nullptr) {
    rz_file_stamp own;
    rz_file_stamp &fd = held != nullptr ? *held : own;
    rz_file_stamp named;
    if (rz_file_stamp_fd(fileno(node->file), &fd) != 0) {
        fd.size = -1;
        return true;
    }
    if (rz_file_stamp_path(node->path, &named) != 0) return true;
    return named.exists != 0 && named.dev == fd.dev && named.ino == fd.ino;
}

// The node's path reopened after its file was closed by a rotation: open with size 0, or
// failed with size 0, not to be tried again before LOGSRV_REOPEN_MS have passed.
void logsrv_reopen_rotated(logsrv_writer_ctx *w, log_node *node) {
    FILE *file = logsrv_idle_fopen(&w->idle, node->path, false, node);
    logsrv_file_enter(node, file != nullptr ? logsrv_file_state::open : logsrv_file_state::failed,
                      file, 0);
}

// The rotation: the file goes to its newest backup "<path>.bak", the older ones moving on
// (logsrv_shift_backups), and a new file takes its place. The new file is made first, as
// "<path>.new" (as long as ".bak", so it fits), and moved to path after the old file has
// moved: when it cannot be made (no inode left, no descriptor even after closing other
// modules' files) nothing moves, the module is written on in its file, and the rotation is
// tried again after LOGSRV_REOPEN_MS, told once on standard error; so no record waits for a
// file that could have taken it, and the backups stay as they were. A file whose path no
// longer names it (moved away or removed) has nothing to rotate: its path is opened anew.
// When the backups cannot make room, or the move fails, the file is not moved and grows on,
// and the rotation is tried again after another rotation size of characters, so it resumes
// once the way is clear. Both files are closed before they move (Windows moves no open file).
// When the reopening fails the node is left failed with size 0, and is not opened again before
// LOGSRV_REOPEN_MS have passed.
void logsrv_rotate(logsrv_writer_ctx *w, log_node *node) {
    if (!logsrv_names_file(node)) {
        logsrv_file_enter(node, logsrv_file_state::to_open, nullptr, 0);
        logsrv_reopen_rotated(w, node);
        return;
    }
    char fresh[LOGSRV_PATH_SIZE];
    char bak[LOGSRV_PATH_SIZE];
    const int n = snprintf(fresh, sizeof fresh, "%s.new", node->path);
    const bool fits = n > 0 && static_cast<size_t>(n) < sizeof fresh;
    // Left behind by a server ended in the middle of a rotation: it holds nothing yet.
    if (fits && rz_file_replaceable(fresh) != 0) (void)rz_file_remove(fresh);
    FILE *made = fits ? logsrv_idle_fopen(&w->idle, fresh, false, node) : nullptr;
    if (made == nullptr) {
        const int error = fits ? errno : ENAMETOOLONG;
        node->rotate_at = logsrv_now_ms() + LOGSRV_REOPEN_MS;
        if (!node->rotate_told) {
            node->rotate_told = true;
            char name[LOGSRV_NAME_TEXT_SIZE];
            char why[128];
            fprintf(stderr,
                    "dazozeva log server: module '%s': its log file is not rotated, since no new "
                    "file can be made (%s): it is written on, and the rotation is tried again "
                    "every second\n",
                    logsrv_name_text(node->name, name, sizeof name),
                    rz_err_text(error, why, sizeof why));
        }
        return;
    }
    logsrv_file_close(made);
    logsrv_file_enter(node, logsrv_file_state::to_open, nullptr, 0);
    // logsrv_open() refuses paths whose backups do not fit, so ".bak" fits unless path was
    // changed from outside; then the rotation only reopens the file.
    const bool moved = logsrv_shift_backups(node->path, w->rotate_keep) &&
                       logsrv_backup_path(node->path, 1, bak, sizeof bak) &&
                       rz_file_replace(node->path, bak) == 0;  // replaces a regular backup
    // Not moved: the old file is reopened. Moved, but the new one not: path is made anew.
    if (!moved || rz_file_replace(fresh, node->path) != 0) (void)rz_file_remove(fresh);
    node->rotate_at = 0;
    node->rotate_told = false;
    logsrv_reopen_rotated(w, node);
}

// At a visit of the module at now (monotonic ms), once LOGSRV_CHECK_MS at most, or at once
// when the directory watch saw its name leave (checked_at 0, logsrv_watch_poll): whether its
// path still names the open file. One moved away or removed under the server (logrotate's
// create mode, an operator's rm) is closed, so that the visit opens the path anew, creating
// the file; one cut shorter than written (copytruncate, which no watch reports) has its size
// taken again, so that the next rotation comes after the rotation size counted from what the
// file now holds. A file or path that cannot be asked is left as it is.
void logsrv_check_path(log_node *node, int64_t now) {
    if (node->file == nullptr) return;
    if (now < node->checked_at) return;
    node->checked_at = now + LOGSRV_CHECK_MS;
    rz_file_stamp held;
    if (!logsrv_names_file(node, &held)) {
        logsrv_file_enter(node, logsrv_file_state::to_open, nullptr, 0);
        return;
    }
    if (held.size >= 0 && held.size < node->size.load(std::memory_order_relaxed))
        node->size.store(static_cast<int32_t>(held.size), std::memory_order_relaxed);
}

// ---- The directory watch (logsrv_watch) ----
//
// The watch covers the directory of the file opened last, which is LOG_DIR as the opening read
// it: LOG_DIR is read anew at every opening, so a host may change it, and the watch then
// follows the files opened after the change, the older ones keeping their once-a-second look.
// It is read at a visit, once LOGSRV_WATCH_POLL_MS have passed since the last read (a clock
// read, which the visit makes anyway, and no system call otherwise). A name it reports marks
// the open files of that module's name for a look at their next visit (checked_at 0); the
// look, not the report, decides whether the file is reopened, so a report about a file the
// writer does not hold, or the writer's own renames of a rotation, costs one look and no more.
// Many names in one read, a report that the system lost count, or the directory gone mark
// every open file.

// Names one read of the watch may report before it marks every open file instead of looking
// each one up among them (an rm of the whole directory, a logrotate run over many files).
constexpr unsigned LOGSRV_WATCH_NAMES = 16;

// Marks every open file of the run for a look at its next visit. Every module with a file is
// in the writer's open list (logsrv_idle), so the table, which the receiver changes, is not
// read.
void logsrv_watch_mark_all(logsrv_run *run) {
    for (log_node *n = run->writer.idle.open_head; n != nullptr; n = n->idle_next)
        n->checked_at = 0;
}

// What the watch reports for one file of its directory (rz_dir_watch_read): the open files
// named "<name>.log" for it are marked for a look; a null name, or a name past the
// LOGSRV_WATCH_NAMES of one read, marks them all once the read is done. Names that are no
// module's log file (the backups, anything else in the directory) mark nothing.
void logsrv_watch_name(const char *name, void *arg) {
    logsrv_run *run = static_cast<logsrv_run *>(arg);
    logsrv_watch &wt = run->writer.watch;
    if (wt.all) return;
    if (name == nullptr || ++wt.named > LOGSRV_WATCH_NAMES) {
        wt.all = true;
        return;
    }
    const size_t n = strlen(name);
    constexpr size_t suffix = sizeof ".log" - 1;
    if (n <= suffix || n - suffix >= LOGSRV_NAME_SIZE ||
        std::memcmp(name + n - suffix, ".log", suffix) != 0)
        return;
    for (log_node *node = run->writer.idle.open_head; node != nullptr; node = node->idle_next)
        if (std::memcmp(node->name, name, n - suffix) == 0 && node->name[n - suffix] == '\0')
            node->checked_at = 0;
}

// The watch's descriptor is made and closed in steps that no fork() falls between
// (rz_clofork_mark): a child the host forks keeps no copy of it, as of the log files.
int logsrv_watch_open(const char *dir) {
    rz_clofork_begin();
    const int handle = rz_dir_watch_open(dir);
    if (handle >= 0) (void)rz_clofork_mark(handle, 1);
    rz_clofork_end();
    return handle;
}

void logsrv_watch_close(int handle) {
    if (handle < 0) return;
    rz_clofork_begin();
    (void)rz_clofork_mark(handle, 0);
    rz_dir_watch_close(handle);
    rz_clofork_end();
}

// Reads the watch at a visit at now, once LOGSRV_WATCH_POLL_MS have passed since the last
// read; what it reports is marked (logsrv_watch_name). When its directory went, the watch is
// closed and every open file marked; the next visit of a module with a file makes it again
// (logsrv_watch_follow), for a directory made again at the path, where a file may have been
// opened before the watch told that the old one went.
void logsrv_watch_poll(logsrv_run *run, int64_t now) {
    logsrv_watch &wt = run->writer.watch;
    if (wt.handle < 0 || now - wt.polled_at < LOGSRV_WATCH_POLL_MS) return;
    wt.polled_at = now;
    wt.all = false;
    wt.named = 0;
    const int stands = rz_dir_watch_read(wt.handle, logsrv_watch_name, run);
    if (stands == RZ_DIR_WATCH_GONE) {
        logsrv_watch_close(wt.handle);
        wt.handle = -1;
        wt.dir[0] = '\0';
        wt.retry_at = 0;
        wt.all = true;
    }
    if (wt.all) logsrv_watch_mark_all(run);
}

// At a visit at now of a module whose file is open, after an opening or while there is no
// watch: the watch is made for the file's directory unless it covers that one already. A new
// watch replaces the old one (whose files keep their once-a-second look), and marks every open
// file, the node's too, for a look, since nothing watched them when they were last looked at.
// A watch that cannot be made leaves the old one and is not tried again for LOGSRV_REOPEN_MS,
// or for the run where the system has none; until then, a visit without a watch costs two
// comparisons here. Its descriptor must not come from the host's reserve, as a log file's
// must not.
void logsrv_watch_follow(logsrv_run *run, log_node *node, int64_t now) {
    logsrv_watch &wt = run->writer.watch;
    if (wt.handle < 0 && now < wt.retry_at) return;
    // The path is "<dir>/<name>.log" (logsrv_open).
    const size_t path_n = strlen(node->path);
    const size_t tail = strlen(node->name) + sizeof "/.log" - 1;
    if (path_n <= tail) return;
    const size_t dir_n = path_n - tail;
    if (wt.handle >= 0 && std::strncmp(wt.dir, node->path, dir_n) == 0 && wt.dir[dir_n] == '\0')
        return;
    if (now < wt.retry_at) return;
    char dir[LOGSRV_PATH_SIZE];
    std::memcpy(dir, node->path, dir_n);
    dir[dir_n] = '\0';
    int handle = -1;
    if (rz_file_next_reserved(LOGSRV_FD_RESERVE) != 0) {
        errno = EMFILE;
    } else {
        handle = logsrv_watch_open(dir);
        if (handle >= 0 && rz_file_reserved(handle, LOGSRV_FD_RESERVE) != 0) {
            logsrv_watch_close(handle);
            handle = -1;
            errno = EMFILE;
        }
    }
    if (handle < 0) {
        wt.retry_at = errno == ENOSYS ? INT64_MAX : now + LOGSRV_REOPEN_MS;
        return;
    }
    logsrv_watch_close(wt.handle);
    wt.handle = handle;
    std::memcpy(wt.dir, dir, dir_n + 1);
    wt.polled_at = now;
    logsrv_watch_mark_all(run);
    node->checked_at = 0;
}

// Closes the watch as the writer ends.
void logsrv_watch_end(logsrv_run *run) {
    logsrv_watch &wt = run->writer.watch;
    logsrv_watch_close(wt.handle);
    wt.handle = -1;
    wt.dir[0] = '\0';
}

// Closes every open log file of the run, as the run ends or a reopen was asked; a module whose
// opening failed is tried again at its next record, without the pause. It goes through the
// writer's own lists of modules (logsrv_idle_close_all), not the table, from which the
// receiver takes freed modules meanwhile.
void logsrv_close_all(logsrv_run *run) { logsrv_idle_close_all(run); }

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
    if (const logsrv_write_fn hook = logsrv_write_hook.load(std::memory_order_relaxed))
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
        struct stat st;
        const off_t cut = static_cast<off_t>(rz_file_disk_bytes(w->group + whole, written - whole));
        if (written > whole && fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= cut)
            (void)rz_file_truncate(fd, st.st_size - cut);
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
// and its warning, is written first. With logsrv_group_single set, the group is written at
// once. Returns 0, or the error of a failed write of the entry itself (single mode only).
int logsrv_put_entry(logsrv_writer_ctx *w, log_node *node, const logsrv_view &view,
                     uint32_t weight) {
    if (w->group_n > 0 && (w->group_node != node || w->group_entries == LOGSRV_GROUP_ENTRIES ||
                           sizeof w->group - w->group_n < LOGSRV_ENTRY_SIZE))
        (void)logsrv_group_flush(w);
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
    node->count = static_cast<int32_t>(number);
    node->lost = 0;
    w->group_node = node;
    w->group_n += n;
    e.end = w->group_n;
    w->group_entries++;
    if (logsrv_group_single.load(std::memory_order_relaxed)) return logsrv_group_flush(w);
    return 0;
}

// Composes the entry for a record that stands for weight records (a drop entry stands for
// those it tells of) into the group, after the rotation when the file has grown past its limit
// (the size check counts the entries composed and not yet written, so files rotate where one
// entry per write would have rotated them: what the group holds is written first, then the file
// moves). Returns 0 when composed: the write of its group tells whether it reached the file
// (a failure counts it as lost there). -1 when it was not composed: no file, not a record, or
// the reopening after a rotation failed (the caller counts it, see logsrv_write_entry), or,
// with logsrv_group_single, when its own write failed.
int logsrv_write_weighted(logsrv_writer_ctx *w, log_node *node, const void *rec, size_t len,
                          uint32_t weight) {
    logsrv_view view;
    if (w == nullptr || node == nullptr || node->file == nullptr ||
        logsrv_view_record(rec, len, &view) != 0)
        return -1;
    if (w->group_n > 0 && w->group_node != node) (void)logsrv_group_flush(w);
    const int64_t pending = static_cast<int64_t>(w->group_n);
    // A rotation put off (no new file could be made) waits for its pause, without the clock's
    // look for every entry of a file below its size.
    if (node->size.load(std::memory_order_relaxed) + pending > w->rotate_size &&
        (node->rotate_at == 0 || logsrv_now_ms() >= node->rotate_at)) {
        (void)logsrv_group_flush(w);
        // A failed write leaves size short of the limit again, as it left it before groups.
        if (node->size.load(std::memory_order_relaxed) > w->rotate_size) {
            logsrv_rotate(w, node);
            if (node->file == nullptr) return -1;  // counted by the caller
        }
    }
    return logsrv_put_entry(w, node, view, weight) == 0 ? 0 : -1;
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

// Starts a pass with the modules left for it by the last one and those listed since.
void logsrv_pass_begin(logsrv_run *run) {
    logsrv_writer_ctx &w = run->writer;
    log_node *later = w.later;
    w.later = nullptr;
    w.more = false;
    logsrv_pass_file(w, later, nullptr);
    logsrv_pass_file(w, logsrv_ready_take(run), nullptr);
}

// The next module of the pass, in ascending order of name, after prev; null when the pass is
// done. Modules listed since the last look join the pass or wait for the next one.
log_node *logsrv_pass_next(logsrv_run *run, const log_node *prev) {
    logsrv_writer_ctx &w = run->writer;
    logsrv_pass_file(w, logsrv_ready_take(run), prev);
    if (w.count == 0) return nullptr;
    std::pop_heap(w.heap, w.heap + w.count, logsrv_heap_after);
    return w.heap[--w.count];
}

// Asks for the first lines of a queued copy (its block header, the record header and the
// start of its text) to be fetched ahead of use.
void logsrv_prefetch_copy(const void *copy) {
    const char *p = static_cast<const char *>(copy);
    __builtin_prefetch(p - 16);
    __builtin_prefetch(p + 48);
    __builtin_prefetch(p + 112);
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
    if (logsrv_write_weighted(&run->writer, node, rec, LOGEXHG_HDR + n + 1, count) != 0 &&
        node->file == nullptr)
        logsrv_count_loss(&run->writer, node, count, false);  // the reopening failed
}

// One visit of a listed module: it is taken off the list, its file opened on the first visit
// (or tried again, see logsrv_idle_open), and at most LOGSRV_VISIT_MAX queued items written
// (record copies as entries, drop marks as drop entries); a module with more left is listed
// again. Once the queue is empty, drops not yet told are written too. *released grows by the
// bytes charged for the items given back, which are published to the receiver every few
// items; a visit that leaves items sets writer.more.
void logsrv_visit(logsrv_run *run, log_node *node, size_t *released) {
    if (const logsrv_visit_fn hook = logsrv_visit_hook.load(std::memory_order_relaxed))
        hook(node->name);
    // Cleared before the queue is looked at; the exchange pairs with the receiver's: a copy
    // queued before the receiver found the mark set is seen below, and one queued later lists
    // the module anew.
    (void)node->listed.exchange(false, std::memory_order_seq_cst);
    // Records the receiver dropped on arrival: its next one lists the node again.
    if (node->unserved.load(std::memory_order_relaxed) != 0)
        logsrv_count_loss(&run->writer, node, node->unserved.exchange(0, std::memory_order_relaxed),
                          false);
    // The watch is read before the path is looked at, so that a file whose name left the
    // directory since the last read is closed before anything more goes into it.
    const int64_t now = logsrv_now_ms();
    logsrv_watch_poll(run, now);
    logsrv_check_path(node, now);
    // A failed opening leaves the node without a file: the items queued so far are discarded
    // below, and counted.
    bool opening = false;
    if (node->file_state.load(std::memory_order_relaxed) != logsrv_file_state::open) {
        logsrv_idle_open(run, node);
        opening = true;
    }
    if ((opening || run->writer.watch.handle < 0) &&
        node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open)
        logsrv_watch_follow(run, node, now);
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
                   (logsrv_write_weighted(&run->writer, node, copy, len, 1) != 0 &&
                    node->file == nullptr)) {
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
    logsrv_idle_touch(run, node);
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

std::atomic<logsrv_visit_fn> logsrv_visit_hook{nullptr};
std::atomic<bool> logsrv_group_single{false};
std::atomic<logsrv_write_fn> logsrv_write_hook{nullptr};

namespace {

// Whether a module name can never be part of a file's path: a slash or backslash would reach
// another directory, and a control byte (0x01-0x1f, 0x7f) would make a file name that prints
// as a line end or a terminal's escape sequence.
bool logsrv_name_refused(const char *name) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return true;
    return false;
}

// Tells, once a run, that a module is refused because its path or its backups' would not fit
// LOGSRV_PATH_SIZE, with the longest module name that still fits, if any: the cause is the
// directory's length and the keep, the same for every longer name, so one line says it for
// all of them (a sender of many long names cannot make it print more), and the report lines
// name the modules whose records it dropped.
void logsrv_say_too_long(logsrv_writer_ctx *w, const log_node *node, const char *dir, int keep) {
    w->backups_told = true;
    char name[LOGSRV_NAME_TEXT_SIZE];
    char oldest[16];  // ".bak" or ".bak.N"
    if (keep <= 1)
        (void)snprintf(oldest, sizeof oldest, ".bak");
    else
        (void)snprintf(oldest, sizeof oldest, ".bak.%d", keep);
    // "<dir>/<name>.log<oldest>" and its zero within the size.
    const size_t fixed = strlen(dir) + 1 + 4 + strlen(oldest) + 1;
    const size_t longest = fixed < LOGSRV_PATH_SIZE ? LOGSRV_PATH_SIZE - fixed : 0;
    char fits[64];
    if (longest == 0)
        (void)snprintf(fits, sizeof fits, "no module name fits");
    else
        (void)snprintf(fits, sizeof fits, "module names of up to %zu characters fit", longest);
    fprintf(stderr,
            "dazozeva log server: module '%s' gets no log file in this run: its path or that "
            "of its oldest backup (%s, with %d kept) would be longer than %zu characters; in "
            "this LOG_DIR %s\n",
            logsrv_name_text(node->name, name, sizeof name), oldest, keep, LOGSRV_PATH_SIZE - 1,
            fits);
}

// The node's opening refused for the run.
int logsrv_refuse(log_node *node) {
    logsrv_file_enter(node, logsrv_file_state::refused, nullptr, -1);
    return -1;
}

}  // namespace

int logsrv_open(log_node *node, logsrv_writer_ctx *w) {
    if (logsrv_name_refused(node->name)) return logsrv_refuse(node);
    const char *dir = getenv("LOG_DIR");
    if (dir == nullptr || *dir == '\0') dir = ".";
    const int n = snprintf(node->path, sizeof node->path, "%s/%s.log", dir, node->name);
    // Every backup's path, up to the oldest kept (".bak", or ".bak.N" for N kept), must fit
    // the same size with its zero: a module whose backups could not all be named is refused,
    // rather than rotated into fewer backups than it was told to keep. The rotation's new file
    // (".new") is as long as ".bak".
    const int keep = w != nullptr ? w->rotate_keep : LOGSRV_ROTATE_KEEP;
    char oldest[LOGSRV_PATH_SIZE];
    if (n < 0 || static_cast<size_t>(n) >= sizeof node->path ||
        !logsrv_backup_path(node->path, keep, oldest, sizeof oldest)) {
        if (w != nullptr && !w->backups_told) logsrv_say_too_long(w, node, dir, keep);
        return logsrv_refuse(node);
    }
    FILE *file =
        logsrv_idle_fopen(w != nullptr ? &w->idle : nullptr, node->path, !node->opened, nullptr);
    if (file == nullptr) {
        logsrv_file_enter(node, logsrv_file_state::failed, nullptr, -1);
        return -1;
    }
    // The size of the file as opened; one whose size cannot be read counts as empty, and one
    // beyond the int range as the largest int (it is rotated before its first entry either way).
    struct stat st;
    off_t have = 0;
    if (fstat(fileno(file), &st) == 0 && st.st_size > 0) have = st.st_size;
    // A server killed while writing can leave an entry cut at a page boundary; the first
    // opening of a run takes it off, so that the file holds whole entries only.
    if (rz_file_log_repairable() != 0 && !node->opened && have > 0)
        have = logsrv_repair_tail(fileno(file), have);
    logsrv_file_enter(node, logsrv_file_state::open, file,
                      have > INT32_MAX ? INT32_MAX : static_cast<int32_t>(have));
    return 0;
}

int logsrv_write_entry(logsrv_writer_ctx *w, log_node *node, const void *rec, size_t len) {
    if (logsrv_write_weighted(w, node, rec, len, 1) != 0) return -1;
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
    return nullptr;
}
