// SPDX-License-Identifier: MIT
// The writer's file room (logsrv_file.cpp): the opening of a module's log file and its file
// state, the path check and the directory watch, the rotation policy, and the cap of open files
// with its order by last visit. Every function here is the writer thread's (and the tests').
// The room calls only the run and the system layer; the writer and the freeing of idle nodes
// call into it, never the other way.
#ifndef DAZOZEVA_LOGSRV_FILE_H
#define DAZOZEVA_LOGSRV_FILE_H

#include <cstdint>
#include <cstdio>

#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

// ---- Opening and the file state ----

// Opens the node's log file "$LOG_DIR/<name>.log" for appending ("./<name>.log" when LOG_DIR
// is unset or empty) and sets path, and file and size (from the file's size) as file_state
// open. The opening never
// blocks and takes only a regular file: a symbolic link in the last component is not followed,
// and a FIFO, socket, device or directory there is refused. On the node's first opening in the
// run, a last entry cut short (a killed server) is cut off. A name that can never have a file
// (a slash, a backslash, a control byte 0x01-0x1f or 0x7f) or whose path or any of its
// backups' paths would not fit LOGSRV_PATH_SIZE is refused for the run (file_state refused);
// with w, the backups are w's rotation.keep (else LOGSRV_ROTATE_KEEP), and the first refusal for
// a path too long in the run is told on standard error, once. A file that is not regular, a
// descriptor from the host's reserve (LOGSRV_FD_RESERVE, found before anything is made) or a
// failed open leaves file_state failed: no file, size -1, the next try after
// LOGSRV_REOPEN_MS. With w, an opening refused for want of descriptors is made again after
// closing the least recently written file of w's lists (logsrv_files_fopen). Returns 0 when
// open, -1 otherwise. Writer only.
int logsrv_open(log_node *node, logsrv_writer_ctx *w = nullptr);

// Opens path as a log file for appending, for reading too with readable where its mode allows:
// never blocking, never through a symbolic link in the last component, only a regular file,
// never on a descriptor from the host's reserve (errno EMFILE then, found before the file is
// made). Unbuffered. Null with errno set when any of this fails. Writer only.
FILE *logsrv_fopen(const char *path, bool readable);

// The one place where a node's file state changes (logsrv_file_state says when each change
// happens): the state is entered with the fields that go with it. file is the stream of open,
// size its length as opened; failed takes size too: -1 after an opening, 0 after a rotation's
// reopening. Entering to_open closes the stream; the next visit opens the file again by its
// name. Writer only.
void logsrv_file_enter(log_node *node, logsrv_file_state to, FILE *file, int32_t size);

// Whether a visit opens the node's file: not for a refused name, nor for one whose opening
// failed before LOGSRV_REOPEN_MS passed.
bool logsrv_file_may_open(const log_node *node);

// Opens the file of a node that has none for its visit (see logsrv_open), once
// logsrv_file_may_open() said so, closing the least recently written files first while the cap
// is reached (LOG_OPEN_FILES, or logsrv_open_files_default()), and again for an opening that
// failed for want of descriptors. It offers no node for freeing: logsrv_idle_relieve_before()
// did that before the visit.
void logsrv_files_open(logsrv_run *run, log_node *node);

// ---- The path and the directory watch ----

// At a visit of the module at now (monotonic ms), once LOGSRV_CHECK_MS at most, or at once when
// the directory watch saw its name leave: a file whose path no longer names it is closed (the
// visit opens the path anew), one cut shorter than written has its size taken again.
void logsrv_check_path(log_node *node, int64_t now);

// The directory watch (logsrv_watch): read at a visit at now (logsrv_watch_poll, before the
// path is looked at), made for the directory of an open file it does not cover
// (logsrv_watch_follow, after an opening or while there is none), closed as the writer ends.
void logsrv_watch_poll(logsrv_run *run, int64_t now);
void logsrv_watch_follow(logsrv_run *run, log_node *node, int64_t now);
void logsrv_watch_end(logsrv_run *run);

// ---- The rotation ----

// Whether the node's file is due for rotation by r before its next entry, with pending bytes
// composed for it and not yet written (the size check counts them, so files rotate where one
// entry per write would have rotated them): above r's size, unless a rotation put off (no new
// file could be made) still waits for its pause. Asked for every entry, so it is inline and
// looks at the clock only for a file above its size.
inline bool logsrv_rotation_due(const logsrv_rotation &r, const log_node *node, size_t pending) {
    return node->size.load(std::memory_order_relaxed) + static_cast<int64_t>(pending) > r.size &&
           (node->rotate_at == 0 || rz_clock_mono_ms() >= node->rotate_at);
}

// The rotation that logsrv_rotation_due() found due, once the group was written: when the file
// is still above the size, it moves to its newest backup, the older ones moving on, and a new
// file takes its place (a file whose path no longer names it is only opened anew; one whose new
// file cannot be made is written on, the rotation put off and told once on standard error).
// Returns false when the node is left without a file (its reopening failed: file_state failed,
// size 0), true otherwise.
bool logsrv_rotation_act(logsrv_writer_ctx *w, log_node *node);

// ---- The cap of open files and its order (logsrv_files) ----

constexpr size_t LOGSRV_OPEN_FILES_MAX = 4096;  // the default's ceiling

// The cap chosen from the open-files limit as the writer sees it: half of what lies above the
// host's reserve, between 8 and LOGSRV_OPEN_FILES_MAX. Any thread.
size_t logsrv_open_files_default();

// Writer: opens path with logsrv_fopen(), and while the opening is refused for want of
// descriptors (the host's reserve, or none left: EMFILE, ENFILE), closes the least recently
// written open file other than keep's (null: any) and tries again, as long as there is one to
// close. Every opening of a log file goes through here: a module's opening, a rotation's new
// file and its reopening. Null with errno set when it fails.
FILE *logsrv_files_fopen(logsrv_files *d, const char *path, bool readable, const log_node *keep);

// Places the node just visited at the head of the open or the closed list, as its file state
// says.
void logsrv_files_touch(logsrv_files *d, log_node *node);

// Stamps a node of either list now and moves it to that list's head (a node the freeing found
// busy).
void logsrv_files_stamp(logsrv_files *d, log_node *node, int64_t now);

// Closes the node's file, if open, and takes it out of both lists (a node offered for freeing).
void logsrv_files_forget(logsrv_files *d, log_node *node);

// Between passes at now: closes the files of modules not visited for close_ms (each to be
// opened again by name at its next record); a listed one is stamped instead.
void logsrv_files_close_idle(logsrv_files *d, int64_t now, int close_ms);

// Closes every open log file (each module to be opened again by name) and lets a module whose
// opening failed try again at its next record, without the pause. Every module with a file is
// in these lists, so the table, which the receiver changes, is not read.
void logsrv_files_close_all(logsrv_files *d);

#endif
