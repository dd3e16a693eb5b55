// SPDX-License-Identifier: MIT
// The writer's file room: a module's log file from its opening to its closing. The opening and
// the one place where a node's file state changes (logsrv_file_enter), the refusal of names and
// paths that can have no file; the look at whether a path still names its open file and the
// directory watch that hastens it; the rotation, the one policy of when a file moves to its
// backups (logsrv_rotation); and the cap of open files with the order by last visit that says
// which file to close first. Writer thread only.
//
// The rooms of the server call one way, from the higher to the lower: the writer's passes and
// visits (logsrv_writer.cpp) call here and into the freeing of idle nodes (logsrv_idle.cpp),
// which calls here too; this room calls only the run (logsrv_run.cpp), the entry's pure pieces
// (logsrv_format.cpp) and the system layer. So: run < file < idle < writer, the receiver beside
// the writer.
#include "logsrv/logsrv_file.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logsrv/logsrv_config.h"
#include "ravozazo/ravozazo.h"

namespace {

// The monotonic clock in milliseconds, for the pause between openings of a module.
int64_t logsrv_now_ms() { return rz_clock_mono_ms(); }

// Whether a node's file state may change from `from` to `to`: the changes that
// logsrv_file_state lists, and no other.
[[maybe_unused]] constexpr bool logsrv_file_may_enter(logsrv_file_state from,
                                                      logsrv_file_state to) {
    switch (from) {
        case logsrv_file_state::to_open:
        case logsrv_file_state::failed:
            return to != logsrv_file_state::to_open;
        case logsrv_file_state::open:
            return to == logsrv_file_state::to_open;
        case logsrv_file_state::refused:
            break;
    }
    return false;
}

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
    if (rz_file_reserved(fd, LOGSRV_FD_RESERVE) || !rz_file_regular_fd(fd, nullptr)) {
        const bool reserved = rz_file_reserved(fd, LOGSRV_FD_RESERVE) != 0;
        logsrv_fd_close(fd);
        errno = reserved ? EMFILE : EINVAL;
        return nullptr;
    }
    // Writes to a regular file do not block anyway; the flag goes so that nothing else sees it.
    rz_file_set_blocking(fd);
    FILE *f = rz_file_stream(fd);
    if (f == nullptr) {
        logsrv_fd_close(fd);
        return nullptr;
    }
    return f;
}

void logsrv_file_enter(log_node *node, logsrv_file_state to, FILE *file, int32_t size) {
    assert(logsrv_file_may_enter(node->file_state.load(std::memory_order_relaxed), to));
    assert((to == logsrv_file_state::open) == (file != nullptr));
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
    FILE *file = logsrv_files_fopen(&w->files, node->path, false, node);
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
    FILE *made = fits ? logsrv_files_fopen(&w->files, fresh, false, node) : nullptr;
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
    const bool moved = logsrv_shift_backups(node->path, w->rotation.keep) &&
                       logsrv_backup_path(node->path, 1, bak, sizeof bak) &&
                       rz_file_replace(node->path, bak) == 0;  // replaces a regular backup
    // Not moved: the old file is reopened. Moved, but the new one not: path is made anew.
    if (!moved || rz_file_replace(fresh, node->path) != 0) (void)rz_file_remove(fresh);
    node->rotate_at = 0;
    node->rotate_told = false;
    logsrv_reopen_rotated(w, node);
}

}  // namespace

bool logsrv_rotation_act(logsrv_writer_ctx *w, log_node *node) {
    // A failed write leaves size short of the limit again, as it left it before groups.
    if (node->size.load(std::memory_order_relaxed) > w->rotation.size) {
        logsrv_rotate(w, node);
        if (node->file == nullptr) return false;  // counted by the caller
    }
    return true;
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

namespace {

// Names one read of the watch may report before it marks every open file instead of looking
// each one up among them (an rm of the whole directory, a logrotate run over many files).
constexpr unsigned LOGSRV_WATCH_NAMES = 16;

// Marks every open file of the run for a look at its next visit. Every module with a file is
// in the writer's open list (logsrv_files), so the table, which the receiver changes, is not
// read.
void logsrv_watch_mark_all(logsrv_run *run) {
    for (log_node *n = run->writer.files.open_head; n != nullptr; n = n->idle_next)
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
    for (log_node *node = run->writer.files.open_head; node != nullptr; node = node->idle_next)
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

}  // namespace

// Reads the watch at a visit at now, once LOGSRV_WATCH_POLL_MS have passed since the last
// read; what it reports is marked (logsrv_watch_name). When its directory went, the watch is
// closed and every open file marked; the next visit of a module with a file makes it again
// (logsrv_watch_follow), for a directory made again at the path, where a file may have been
// opened before the watch told that the old one went.
void logsrv_watch_poll(logsrv_run *run, int64_t now) {
    assert(logsrv_on_writer(run));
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
    assert(logsrv_on_writer(run));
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
    // LOG_DIR is read anew at every opening, so a host that changes it moves the files of the
    // modules opened afterwards; the files open stay where they are.
    const char *dir = logsrv_config_log_dir();
    const int n = snprintf(node->path, sizeof node->path, "%s/%s.log", dir, node->name);
    // Every backup's path, up to the oldest kept (".bak", or ".bak.N" for N kept), must fit
    // the same size with its zero: a module whose backups could not all be named is refused,
    // rather than rotated into fewer backups than it was told to keep. The rotation's new file
    // (".new") is as long as ".bak".
    const int keep = w != nullptr ? w->rotation.keep : LOGSRV_ROTATE_KEEP;
    char oldest[LOGSRV_PATH_SIZE];
    if (n < 0 || static_cast<size_t>(n) >= sizeof node->path ||
        !logsrv_backup_path(node->path, keep, oldest, sizeof oldest)) {
        if (w != nullptr && !w->backups_told) logsrv_say_too_long(w, node, dir, keep);
        return logsrv_refuse(node);
    }
    FILE *file =
        logsrv_files_fopen(w != nullptr ? &w->files : nullptr, node->path, !node->opened, nullptr);
    if (file == nullptr) {
        logsrv_file_enter(node, logsrv_file_state::failed, nullptr, -1);
        return -1;
    }
    // The size of the file as opened; one whose size cannot be read counts as empty, and one
    // beyond the int range as the largest int (it is rotated before its first entry either way).
    int64_t size = 0;
    off_t have = 0;
    if (rz_file_regular_fd(fileno(file), &size) && size > 0) have = static_cast<off_t>(size);
    // A server killed while writing can leave an entry cut at a page boundary; the first
    // opening of a run takes it off, so that the file holds whole entries only.
    if (rz_file_log_repairable() != 0 && !node->opened && have > 0)
        have = logsrv_repair_tail(fileno(file), have);
    logsrv_file_enter(node, logsrv_file_state::open, file,
                      have > INT32_MAX ? INT32_MAX : static_cast<int32_t>(have));
    return 0;
}

// ---- The cap of open files and its order (logsrv_files) ----

namespace {
// ---- The two lists (writer only) ----

void logsrv_files_unlink(logsrv_files &d, log_node *n) {
    if (n->idle_list == logsrv_idle_list::none) return;
    log_node *&head = n->idle_list == logsrv_idle_list::open ? d.open_head : d.closed_head;
    log_node *&tail = n->idle_list == logsrv_idle_list::open ? d.open_tail : d.closed_tail;
    if (n->idle_prev != nullptr)
        n->idle_prev->idle_next = n->idle_next;
    else
        head = n->idle_next;
    if (n->idle_next != nullptr)
        n->idle_next->idle_prev = n->idle_prev;
    else
        tail = n->idle_prev;
    if (n->idle_list == logsrv_idle_list::open) d.open--;
    n->idle_prev = n->idle_next = nullptr;
    n->idle_list = logsrv_idle_list::none;
}

void logsrv_files_push(logsrv_files &d, log_node *n, logsrv_idle_list list, int64_t now) {
    assert(list != logsrv_idle_list::none);
    // A module written again and again stays at the head: no other node is touched.
    if (n->idle_list == list && n->idle_prev == nullptr) {
        n->idle_at = now;
        return;
    }
    logsrv_files_unlink(d, n);
    log_node *&head = list == logsrv_idle_list::open ? d.open_head : d.closed_head;
    log_node *&tail = list == logsrv_idle_list::open ? d.open_tail : d.closed_tail;
    n->idle_next = head;
    if (head != nullptr) head->idle_prev = n;
    head = n;
    if (tail == nullptr) tail = n;
    n->idle_list = list;
    n->idle_at = now;
    if (list == logsrv_idle_list::open) d.open++;
}

// Closes the file of n (to be opened again by name) and moves it to the closed list.
void logsrv_files_close(logsrv_files &d, log_node *n, int64_t now) {
    if (n->file != nullptr) logsrv_file_enter(n, logsrv_file_state::to_open, nullptr, 0);
    logsrv_files_push(d, n, logsrv_idle_list::closed, now);
}

// Closes the least recently written open file but keep's (null: any); false when there is
// none to close.
bool logsrv_files_close_oldest(logsrv_files &d, const log_node *keep = nullptr) {
    log_node *n = d.open_tail;
    if (n != nullptr && n == keep) n = n->idle_prev;
    if (n == nullptr) return false;
    logsrv_files_close(d, n, rz_clock_mono_ms());
    return true;
}
}  // namespace

size_t logsrv_open_files_default() {
    const int max = rz_file_open_max();
    const size_t above = max > LOGSRV_FD_RESERVE ? static_cast<size_t>(max - LOGSRV_FD_RESERVE) : 0;
    size_t cap = above / 2;
    if (cap > LOGSRV_OPEN_FILES_MAX) cap = LOGSRV_OPEN_FILES_MAX;
    return cap < 8 ? 8 : cap;
}

bool logsrv_file_may_open(const log_node *node) {
    const logsrv_file_state state = node->file_state.load(std::memory_order_relaxed);
    if (state == logsrv_file_state::refused) return false;
    return state != logsrv_file_state::failed || rz_clock_mono_ms() >= node->retry_at;
}

void logsrv_files_open(logsrv_run *run, log_node *node) {
    assert(logsrv_on_writer(run));
    logsrv_files &d = run->writer.files;
    if (d.cap == 0)
        d.cap = run->config.open_files != 0 ? run->config.open_files : logsrv_open_files_default();
    while (d.open >= d.cap && logsrv_files_close_oldest(d)) {
    }
    (void)logsrv_open(node, &run->writer);  // short of descriptors: see logsrv_files_fopen
}

FILE *logsrv_files_fopen(logsrv_files *d, const char *path, bool readable, const log_node *keep) {
    // An opening refused for want of descriptors (the host's reserve, or none left) is made
    // again with one file fewer open, as long as the writer holds any other.
    for (;;) {
        FILE *file = logsrv_fopen(path, readable);
        if (file != nullptr || d == nullptr) return file;
        const int error = errno;
        if ((error != EMFILE && error != ENFILE) || !logsrv_files_close_oldest(*d, keep)) {
            errno = error;
            return nullptr;
        }
    }
}

void logsrv_files_touch(logsrv_files *d, log_node *node) {
    const bool open = node->file_state.load(std::memory_order_relaxed) == logsrv_file_state::open;
    logsrv_files_push(*d, node, open ? logsrv_idle_list::open : logsrv_idle_list::closed,
                      rz_clock_mono_ms());
}

void logsrv_files_stamp(logsrv_files *d, log_node *node, int64_t now) {
    assert(node->idle_list != logsrv_idle_list::none);
    logsrv_files_push(*d, node, node->idle_list, now);
}

void logsrv_files_forget(logsrv_files *d, log_node *node) {
    if (node->file != nullptr) logsrv_file_enter(node, logsrv_file_state::to_open, nullptr, 0);
    logsrv_files_unlink(*d, node);
}

void logsrv_files_close_idle(logsrv_files *d, int64_t now, int close_ms) {
    // Each node is looked at once: one that is busy goes to the head, stamped now.
    for (size_t looks = d->open;
         d->open_tail != nullptr && looks-- > 0 && now - d->open_tail->idle_at >= close_ms;) {
        log_node *n = d->open_tail;
        if (n->listed.load(std::memory_order_relaxed))
            logsrv_files_push(*d, n, logsrv_idle_list::open, now);
        else
            logsrv_files_close(*d, n, now);
    }
}

void logsrv_files_close_all(logsrv_files *d) {
    const int64_t now = rz_clock_mono_ms();
    while (d->open_tail != nullptr) logsrv_files_close(*d, d->open_tail, now);
    for (log_node *n = d->closed_head; n != nullptr; n = n->idle_next) n->retry_at = 0;
}
