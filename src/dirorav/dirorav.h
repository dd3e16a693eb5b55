// SPDX-License-Identifier: MIT
// The settings-tree store: a tree of named nodes with content texts, kept in a text file that
// operators can read and edit. The level configuration (log.cfg) is stored through it.
//
// Stored form, one node a line, in pre-order (a parent before its children, children in their
// order):
//
//     # comment lines start with '#'; blank lines are ignored
//     log =
//     log/level = 4
//     log/level/app = 3
//
// PATH is the node's names joined by '/', the root's name first; white space around PATH and
// CONTENT is trimmed on reading. A node line may come before its parent's, or without one: the
// parent is made as the path names it.
//
// A tree read from a file keeps the file's text for a save: each node keeps the comment and
// blank lines that stood before its line, and its line as written while its content stays the
// same; the lines behind the last node stay at the end. A save writes the nodes in pre-order,
// each after its comments, with its own line unless it changed (then written anew from name
// and content), and no line for a parent that the file named only through its children; a
// node added goes after its siblings. A node read twice keeps its last line and both its
// comments. Lines holding a zero byte are not kept as written (a comment line so is dropped). "%XX"
// (two hex digits, either case) stands for the byte XX; the writer escapes '%', every byte below
// 0x21 and 0x7F, in names also '/' and '=' (and a '#' that would start a line), so any name and any
// content round-trip exactly.
//
// Nodes are addressed by node paths such as "log/level/app". A name may itself hold '/': a path
// is matched against the names of the tree, so "log/level/a/b" finds a child "a/b" of
// "log/level" as well as a child "b" of "log/level/a" (the first in child order wins).
//
// A tree belongs to the caller that opened or created it; the functions keep no state of their
// own, so threads may use different trees at the same time. One tree is not for two threads.
#ifndef DAZOZEVA_DIRORAV_H
#define DAZOZEVA_DIRORAV_H

#include <cstddef>

constexpr int ARBO_MAX_DEPTH = 32;                  // names in a path, the root's included
constexpr size_t ARBO_MAX_FILE = size_t{16} << 20;  // longest file ARBO_OpenSchFile reads
constexpr char ARBO_LOCK_SUFFIX[] = ".lock";        // arbo_lock(): the lock file's suffix

struct arbo_tree;  // a whole tree: its root and every node below
struct arbo_node;  // one node; lives as long as its tree

// Why a tree could not be had from a file or a text.
enum arbo_status {
    ARBO_OK = 0,
    ARBO_NOFILE,      // there is no file at the path
    ARBO_NOTREE,      // the text holds no node line (empty, blank or only comments)
    ARBO_UNREADABLE,  // the file exists (or may) but cannot be read: permission, a directory, I/O
    ARBO_MALFORMED,   // a line without '=', an empty name, a second root, a path too deep
    ARBO_NOMEM,       // out of memory
    ARBO_BUSY         // arbo_open_for_store(): the file kept changing while it was read
};

// Loads the tree stored in the file at path. Returns null when there is no file, when it cannot
// be read, when it is malformed or longer than ARBO_MAX_FILE, or when it holds no node line.
// Only a regular file is read (links are followed): the file is opened without blocking, and a
// FIFO, a device or a directory counts as a file that cannot be read.
arbo_tree *ARBO_OpenSchFile(const char *path);

// As ARBO_OpenSchFile(), and tells why it yields null: *why (when why is not null) receives
// ARBO_OK with a tree, otherwise the reason.
arbo_tree *arbo_open(const char *path, arbo_status *why);

// As arbo_open(), for a caller that changes the tree and saves it back with arbo_store_save():
// where there is no file (*why ARBO_NOFILE) or it holds no node line (*why ARBO_NOTREE), gives
// a new tree of only a root named root, which keeps such a file's comment lines at its end.
// Null, with the reason, when the file cannot be read or is malformed, or for a null or empty
// root.
//
// A file caught while someone rewrites it in place is never taken for what it shows then: a
// reading during which the file changed is taken again, and a file that is empty, holds no
// node line or does not parse is read again until it changes or has stayed the same for 100
// ms; only then is it taken as empty or as malformed. So this may wait up to that long, and
// gives null with ARBO_BUSY when the file has not held still for 2 s. The tree remembers the
// file as read (which file, its size and time), for arbo_store_save().
arbo_tree *arbo_open_for_store(const char *path, const char *root, arbo_status *why);

// Saves a tree of arbo_open_for_store() back to the same path, as ARBO_SaveSchFile() does, but
// only where that is needed and safe. A tree that nothing changed (no node added, no content
// set to another text) writes nothing and returns 0: the file already holds it. Otherwise the
// new file is written and synced, and put in place only if the file at path is still the one
// the tree was read from, unchanged (or, for a tree started where there was no file, there is
// still none); when it is not, nothing is saved and the result is 1, so that the caller reads
// the file again and makes its change anew. The check comes right before the rename: a
// rewrite in place that lands between the two is not seen. -1 as ARBO_SaveSchFile(), also
// for a tree not opened by arbo_open_for_store().
int arbo_store_save(arbo_tree *tree, const char *root, const char *path);

// Takes the store lock of the file at path, so that a read-change-save of one process or
// thread never meets another's: an exclusive flock() on the file named like the target with
// ARBO_LOCK_SUFFIX appended (beside the target when path is a symbolic link), made when
// missing (0666 less the umask) and never removed. Waits as long as another holds it. The lock
// lives in the open file, so it ends with arbo_unlock() or with its holder's process, whatever
// way that ends. Returns the descriptor to pass to arbo_unlock(), or -1 when the lock file
// cannot be made or opened (it must be a regular file, not a link) or locked. Readers need no
// lock: a save replaces the file whole.
int arbo_lock(const char *path);

// Gives the lock of arbo_lock() back, for every copy of the descriptor (a child process forked
// while the lock was held shares it, and holds no lock once this is called); -1 does nothing.
// The descriptor is not handed to programs that a child execs.
void arbo_unlock(int fd);

// For a child process just forked, before it does anything else (a fork handler): closes the
// child's copies of the lock files that stores of the parent held or waited for at the fork,
// so that the child has no part in a lock it could never give back, even should the parent
// die before its unlock. Those stores' threads are not in the child.
void arbo_after_fork_child();

// Reads a tree from the len bytes at data, in the stored form. Never reads past data + len; the
// bytes need no terminating zero and may hold any value. data may be null when len is 0.
// Returns null (reason in *why when why is not null) as ARBO_OpenSchFile() does.
arbo_tree *arbo_parse(const char *data, size_t len, arbo_status *why);

// A new tree holding only a root node named name. Null for a null or empty name, or when out
// of memory.
arbo_tree *ARBO_CreateRoot(const char *name);

// Adds a child named name, without content, under the node at parent_path, after its existing
// children (a name already present is added again). Returns the new node, or null when the
// tree or the name is null, the name is empty, the parent does not exist, the child would lie
// deeper than ARBO_MAX_DEPTH, or memory runs out; nothing is added then.
arbo_node *ARBO_AppendNode(arbo_tree *tree, const char *parent_path, const char *name);

// Copies the content of the node at path into buf, cut to size - 1 bytes and terminated, and
// returns 1. Returns 0 when the node does not exist and -1 for a null tree or path, or a null
// buf with size above 0; buf stays as it was then. With size 0 or less a found node gives 1 and
// nothing is stored.
int ARBO_GetNodeCon(arbo_tree *tree, const char *path, char *buf, int size);

// Makes the len bytes at text the content of the node at path (len 0: no content). Returns 0,
// or -1 when the node does not exist, len is negative, text is null with len above 0, or memory
// runs out; the content stays as it was then.
int ARBO_SetNodeCon(arbo_tree *tree, const char *path, const char *text, int len);

// Stores the tree in the file at path, atomically: the text goes to a new file beside it, with
// a name unique to this process and thread, which is then renamed over path, so a reader sees
// either the old file or the new one, whole. When path is a symbolic link, its target is the
// file replaced (the new file goes beside the target) and the link stays; a target that does
// not exist yet is made. An existing file's permission bits are kept; a new file gets 0666 less
// the umask. root must be null or the name of the tree's root. Returns 0, or -1 when nothing
// was stored (root mismatch, directory missing, no space, a path or link target that is not a
// regular file, too many links, ...); no temporary file is left behind.
int ARBO_SaveSchFile(arbo_tree *tree, const char *root, const char *path);

// Releases the tree and all its nodes. Returns 0, or -1 for a null tree.
int ARBO_CloseSchFile(arbo_tree *tree);

// The node at path, or null (also for a null tree or path).
arbo_node *ARBO_GetNodeByName(arbo_tree *tree, const char *path);

// The number of the node's children; 0 for a null node.
int TREE_GetChildCount(arbo_node *node);

// The node's child at index (from 0), or null when the index is out of range or node is null.
arbo_node *TREE_GetChild(arbo_node *node, int index);

// The node's name as zero-terminated text ("" for a null node). A name read from a file that
// holds a zero byte (escaped as %00) shows only up to that byte here.
const char *arbo_node_name(const arbo_node *node);

// The bytes of the node's name, a zero byte included where the name holds one (so a name that
// arbo_node_name() shows cut is longer than its strlen()); 0 for a null node.
size_t arbo_node_name_len(const arbo_node *node);

// The node's content as zero-terminated text; "" when it has none or node is null.
const char *arbo_node_con(const arbo_node *node);

// The tree in the stored form, as a zero-terminated text from malloc() that the caller frees
// with free(); its length (without the zero) goes to *len when len is not null. Null for a
// null tree or when out of memory.
char *arbo_serialize(const arbo_tree *tree, size_t *len);

#endif
