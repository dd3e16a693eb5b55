// SPDX-License-Identifier: MIT
// The settings-tree store: nodes in plain C structures on the heap, the line-based stored form
// (reader and writer) and the atomic save. Every function works only on the tree it is given,
// so any thread may call them; one tree is used by one thread at a time.
#include "dirorav/dirorav.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravozazo/ravozazo.h"

struct arbo_node {
    char *name;        // malloc'd, zero-terminated; never empty
    size_t name_len;   // bytes of name (a decoded name may hold a zero byte)
    char *con;         // malloc'd, zero-terminated; null when the node has no content
    size_t con_len;    // bytes of con; 0 when con is null
    arbo_node **kids;  // malloc'd array of nkids children, in order
    int nkids;
    int cap;    // slots of kids
    int depth;  // 1 for the root; never above ARBO_MAX_DEPTH
    // Children by name, for nodes with many: open addressing over index_cap slots (a power of
    // two, at least twice nkids), each holding a child's index + 1 (0 when free) and its name's
    // hash. Only the first child of a name is entered. Null while the node has few children.
    struct arbo_slot *index;
    size_t index_cap;
    // What the file said, so that a save changes only the lines of the nodes that changed.
    const char *line;  // the node's own line as read (in its tree's text, no line end); null
                       // when the line is to be written from name and content
    size_t line_len;
    char *lead;       // malloc'd: the comment and blank lines read before the node's line,
    size_t lead_len;  // each with its line end; null when none
    size_t lead_cap;  // bytes of room at lead
    bool implicit;    // made by the reader as the parent of a line's node, with no line of its
                      // own; such a node gets no line on saving (its children's lines imply it)
};

struct arbo_slot {
    uint32_t hash;  // of the child's name, so that most other names are told apart without
                    // reading the child
    int kid;        // the child's index + 1; 0 for a free slot
};

struct arbo_tree {
    arbo_node *root;  // never null
    char *text;       // malloc'd copy of the text read, which the nodes' lines point into; null
                      // for a created tree
    char *tail;       // malloc'd: comment and blank lines behind the last node line; null when
    size_t tail_len;  // none
    // For arbo_open_for_store() and arbo_store_save(): the file the tree was read from as it
    // was then (exists false: there was none), and whether the tree differs from that file.
    bool has_source;
    rz_file_stamp source;
    bool changed;  // set by adding a node or giving one a new content, or for a new tree
};

namespace {

// A growing text on the heap. After the first failed allocation it stores nothing more and
// keeps failed set, so a caller checks once, at the end.
struct arbo_buf {
    char *p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;
};

bool arbo_buf_reserve(arbo_buf &b, size_t extra) {
    if (b.failed) return false;
    if (extra > SIZE_MAX - b.len - 1) {
        b.failed = true;
        return false;
    }
    const size_t need = b.len + extra + 1;  // room for a terminating zero
    if (need <= b.cap) return true;
    size_t cap = b.cap != 0 ? b.cap : 256;
    while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *p = static_cast<char *>(realloc(b.p, cap));
    if (p == nullptr) {
        b.failed = true;
        return false;
    }
    b.p = p;
    b.cap = cap;
    return true;
}

void arbo_buf_put(arbo_buf &b, const char *s, size_t n) {
    if (!arbo_buf_reserve(b, n)) return;
    if (n > 0) memcpy(b.p + b.len, s, n);
    b.len += n;
    b.p[b.len] = '\0';
}

void arbo_buf_putc(arbo_buf &b, char c) { arbo_buf_put(b, &c, 1); }

bool arbo_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int arbo_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the n bytes at s into out (room for n bytes at least) and returns the decoded
// length. "%XX" becomes the byte XX; a '%' without two hex digits after it, inside the n
// bytes, stays as it is.
size_t arbo_decode(const char *s, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '%' && n - i >= 3) {
            const int hi = arbo_hex_value(s[i + 1]);
            const int lo = arbo_hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out[o++] = static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out[o++] = s[i];
    }
    return o;
}

// Appends the n bytes at s escaped for the stored form. in_name adds '/' and '='; line_start
// also escapes a leading '#', which would otherwise make the line a comment.
void arbo_escape(arbo_buf &b, const char *s, size_t n, bool in_name, bool line_start) {
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool esc = c < 0x21 || c == 0x7F || c == '%' || (in_name && (c == '/' || c == '=')) ||
                         (line_start && i == 0 && c == '#');
        if (esc) {
            const char e[3] = {'%', hex[c >> 4], hex[c & 0xF]};
            arbo_buf_put(b, e, sizeof e);
        } else {
            arbo_buf_putc(b, static_cast<char>(c));
        }
    }
}

// A copy of the n bytes at s on the heap, zero-terminated; null when out of memory.
char *arbo_dup(const char *s, size_t n) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) return nullptr;
    if (n > 0) memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

arbo_node *arbo_node_new(const char *name, size_t len, int depth) {
    arbo_node *n = static_cast<arbo_node *>(calloc(1, sizeof(arbo_node)));
    if (n == nullptr) return nullptr;
    n->name = arbo_dup(name, len);
    if (n->name == nullptr) {
        free(n);
        return nullptr;
    }
    n->name_len = len;
    n->depth = depth;
    return n;
}

// Frees n and everything below it. The recursion is bounded by ARBO_MAX_DEPTH.
void arbo_node_free(arbo_node *n) {
    if (n == nullptr) return;
    for (int i = 0; i < n->nkids; ++i) arbo_node_free(n->kids[i]);
    free(n->kids);
    free(n->index);
    free(n->lead);
    free(n->con);
    free(n->name);
    free(n);
}

constexpr int ARBO_INDEX_MIN = 16;  // children from which a node keeps its index by name

// FNV-1a over the len bytes at s, its bits mixed at the end (names that differ only in their
// last digits would otherwise crowd the same slots).
uint32_t arbo_hash(const char *s, size_t len) {
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 1099511628211ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

bool arbo_name_is(const arbo_node *n, const char *name, size_t len) {
    return n->name_len == len && memcmp(n->name, name, len) == 0;
}

// Enters child number i of n in n's index, unless a child of that name is there already (the
// index finds the first of a name). The index has a free slot: it is kept at most half full.
void arbo_index_put(arbo_node *n, int i, uint32_t hash) {
    const arbo_node *kid = n->kids[i];
    const size_t mask = n->index_cap - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        arbo_slot &slot = n->index[at];
        if (slot.kid == 0) {
            slot.hash = hash;
            slot.kid = i + 1;
            return;
        }
        if (slot.hash == hash && arbo_name_is(n->kids[slot.kid - 1], kid->name, kid->name_len))
            return;
    }
}

// Keeps n's index in step after its child number i was added: builds it once the node has
// ARBO_INDEX_MIN children, doubles it when it would be more than half full. Without memory
// for a larger index the node drops it and is searched child by child, which is slower but
// finds the same child.
void arbo_index_add(arbo_node *n, int i) {
    if (n->nkids < ARBO_INDEX_MIN) return;
    if (n->index != nullptr && static_cast<size_t>(n->nkids) * 2 <= n->index_cap) {
        arbo_index_put(n, i, arbo_hash(n->kids[i]->name, n->kids[i]->name_len));
        return;
    }
    size_t cap = n->index_cap != 0 ? n->index_cap : 64;
    while (cap < static_cast<size_t>(n->nkids) * 2) cap *= 2;
    arbo_slot *old = n->index;
    const size_t old_cap = n->index_cap;
    n->index = static_cast<arbo_slot *>(calloc(cap, sizeof(arbo_slot)));
    if (n->index == nullptr) {
        free(old);
        n->index_cap = 0;
        return;
    }
    n->index_cap = cap;
    if (old == nullptr) {
        for (int k = 0; k < n->nkids; ++k)
            arbo_index_put(n, k, arbo_hash(n->kids[k]->name, n->kids[k]->name_len));
    } else {
        // The old slots hold every child entered so far with its hash: no name is read again.
        for (size_t k = 0; k < old_cap; ++k)
            if (old[k].kid != 0) arbo_index_put(n, old[k].kid - 1, old[k].hash);
        arbo_index_put(n, i, arbo_hash(n->kids[i]->name, n->kids[i]->name_len));
        free(old);
    }
}

// Adds a new child named by the len bytes at name as the last child of parent. Null when the
// child would be too deep or memory runs out; parent is unchanged then.
arbo_node *arbo_add_child(arbo_node *parent, const char *name, size_t len) {
    if (parent->depth >= ARBO_MAX_DEPTH) return nullptr;
    if (parent->nkids == parent->cap) {
        if (parent->cap > INT_MAX / 2) return nullptr;
        const int cap = parent->cap != 0 ? parent->cap * 2 : 4;
        // An array of child pointers, so the element size is that of a pointer.
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        void *p = realloc(parent->kids, static_cast<size_t>(cap) * sizeof parent->kids[0]);
        if (p == nullptr) return nullptr;
        parent->kids = static_cast<arbo_node **>(p);
        parent->cap = cap;
    }
    arbo_node *kid = arbo_node_new(name, len, parent->depth + 1);
    if (kid == nullptr) return nullptr;
    parent->kids[parent->nkids++] = kid;
    arbo_index_add(parent, parent->nkids - 1);
    return kid;
}

// Replaces n's content by the len bytes at s. -1 when out of memory (content unchanged). A
// content that differs from the one read makes the node's line be written anew on saving.
int arbo_set_con(arbo_node *n, const char *s, size_t len) {
    if (len == n->con_len && (len == 0 || memcmp(n->con, s, len) == 0)) return 0;
    n->line = nullptr;
    n->line_len = 0;
    n->implicit = false;
    char *con = nullptr;
    if (len > 0) {
        con = arbo_dup(s, len);
        if (con == nullptr) return -1;
    }
    free(n->con);
    n->con = con;
    n->con_len = len;
    return 0;
}

// The node below or at n that the len bytes at p name, n's own name first. A name may hold
// '/', so every child whose name is a prefix of the rest is tried in order. Each node is
// visited at most once (it is reached only through its own ancestors), and the recursion is
// bounded by ARBO_MAX_DEPTH.
arbo_node *arbo_match(arbo_node *n, const char *p, size_t len) {
    if (len < n->name_len || memcmp(p, n->name, n->name_len) != 0) return nullptr;
    if (len == n->name_len) return n;
    if (p[n->name_len] != '/') return nullptr;
    const char *rest = p + n->name_len + 1;
    const size_t rest_len = len - n->name_len - 1;
    for (int i = 0; i < n->nkids; ++i) {
        arbo_node *found = arbo_match(n->kids[i], rest, rest_len);
        if (found != nullptr) return found;
    }
    return nullptr;
}

arbo_node *arbo_find(arbo_tree *tree, const char *path) {
    if (tree == nullptr || path == nullptr) return nullptr;
    return arbo_match(tree->root, path, strlen(path));
}

// The first child of n with exactly the len bytes at name as its name, or null. Through the
// index when the node has one, so that reading a file costs time in step with its length.
arbo_node *arbo_child_named(arbo_node *n, const char *name, size_t len) {
    if (n->index != nullptr) {
        const uint32_t hash = arbo_hash(name, len);
        const size_t mask = n->index_cap - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const arbo_slot &slot = n->index[at];
            if (slot.kid == 0) return nullptr;
            if (slot.hash == hash && arbo_name_is(n->kids[slot.kid - 1], name, len))
                return n->kids[slot.kid - 1];
        }
    }
    for (int i = 0; i < n->nkids; ++i)
        if (arbo_name_is(n->kids[i], name, len)) return n->kids[i];
    return nullptr;
}

// Appends the n bytes at s to the heap text *p of *len bytes with *cap bytes of room. The room
// doubles when it runs out, so that a text built a line at a time (200,000 comment lines) costs
// time in step with its length, however the allocator moves it. -1 when out of memory (the
// text stays as it was).
int arbo_text_add(char **p, size_t *len, size_t *cap, const char *s, size_t n) {
    if (n == 0) return 0;
    if (n > SIZE_MAX - *len) return -1;
    const size_t need = *len + n;
    if (need > *cap) {
        size_t room = *cap != 0 ? *cap : 64;
        while (room < need) room = room > SIZE_MAX / 2 ? need : room * 2;
        char *grown = static_cast<char *>(realloc(*p, room));
        if (grown == nullptr) return -1;
        *p = grown;
        *cap = room;
    }
    memcpy(*p + *len, s, n);
    *len = need;
    return 0;
}

// Reader state for one text: the tree built so far, a scratch area for decoding, as long as
// the longest line, and the comment and blank lines read since the last node line.
struct arbo_reader {
    arbo_tree *tree = nullptr;
    char *scratch = nullptr;
    size_t scratch_cap = 0;
    char *pend = nullptr;  // malloc'd: the pending comment lines, line ends included
    size_t pend_len = 0;
    size_t pend_cap = 0;
};

// A node line "path = content": each part as the offsets [a, b) into the line, trimmed.
struct arbo_line_parts {
    size_t pa = 0;
    size_t pb = 0;
    size_t ca = 0;
    size_t cb = 0;
};

// Splits the line [s, s + n) into its path and content. ARBO_OK with *is_node false for a
// blank or a comment line; ARBO_MALFORMED for a line without '=' or with an empty path.
arbo_status arbo_split_line(const char *s, size_t n, arbo_line_parts *parts, bool *is_node) {
    *is_node = false;
    size_t a = 0;
    size_t b = n;
    while (a < b && arbo_is_space(s[a])) ++a;
    while (b > a && arbo_is_space(s[b - 1])) --b;
    if (a == b || s[a] == '#') return ARBO_OK;

    const char *eq = static_cast<const char *>(memchr(s + a, '=', b - a));
    if (eq == nullptr) return ARBO_MALFORMED;
    const size_t eq_at = static_cast<size_t>(eq - s);
    parts->pa = a;
    parts->pb = eq_at;
    while (parts->pb > parts->pa && arbo_is_space(s[parts->pb - 1])) --parts->pb;
    parts->ca = eq_at + 1;
    parts->cb = b;
    while (parts->ca < parts->cb && arbo_is_space(s[parts->ca])) ++parts->ca;
    if (parts->pa == parts->pb) return ARBO_MALFORMED;
    *is_node = true;
    return ARBO_OK;
}

// Checks the whole path [s + pa, s + pb) before anything is built, so that a malformed line
// adds no node: ARBO_MALFORMED for an empty name or more than ARBO_MAX_DEPTH names.
arbo_status arbo_check_path(const char *s, size_t pa, size_t pb) {
    int names = 0;
    for (size_t i = pa; i <= pb; ++i) {
        if (i == pb || s[i] == '/') {
            if (i == pa || s[i - 1] == '/') return ARBO_MALFORMED;  // an empty name
            ++names;
        }
    }
    return names > ARBO_MAX_DEPTH ? ARBO_MALFORMED : ARBO_OK;
}

// Makes the reader's scratch area hold at least n bytes. ARBO_NOMEM leaves it as it was.
arbo_status arbo_scratch_fit(arbo_reader &r, size_t n) {
    if (r.scratch_cap >= n) return ARBO_OK;
    char *p = static_cast<char *>(realloc(r.scratch, n));
    if (p == nullptr) return ARBO_NOMEM;
    r.scratch = p;
    r.scratch_cap = n;
    return ARBO_OK;
}

// One step down a path: the node named by the len decoded bytes in r.scratch, below node, or
// the root when node is null, into *next. The first root named makes the tree; another root
// name is ARBO_MALFORMED. A node made on the way is implicit until its own line.
arbo_status arbo_path_step(arbo_reader &r, arbo_node *node, size_t len, arbo_node **next) {
    if (node != nullptr) {
        arbo_node *kid = arbo_child_named(node, r.scratch, len);
        if (kid == nullptr) {
            kid = arbo_add_child(node, r.scratch, len);
            if (kid == nullptr) return ARBO_NOMEM;
            kid->implicit = true;  // until its own line, if this is not it
        }
        *next = kid;
        return ARBO_OK;
    }
    if (r.tree == nullptr) {
        arbo_tree *t = static_cast<arbo_tree *>(calloc(1, sizeof(arbo_tree)));
        if (t == nullptr) return ARBO_NOMEM;
        t->root = arbo_node_new(r.scratch, len, 1);
        if (t->root == nullptr) {
            free(t);
            return ARBO_NOMEM;
        }
        t->root->implicit = true;
        r.tree = t;
    } else if (!arbo_name_is(r.tree->root, r.scratch, len)) {
        return ARBO_MALFORMED;  // a second root
    }
    *next = r.tree->root;
    return ARBO_OK;
}

// Reads one line, [s, s + n) without its line end, into the reader's tree, and gives the node
// it names in *got; null for a blank or a comment line, which is ARBO_OK too.
arbo_status arbo_read_line(arbo_reader &r, const char *s, size_t n, arbo_node **got) {
    *got = nullptr;
    arbo_line_parts parts;
    bool is_node = false;
    arbo_status st = arbo_split_line(s, n, &parts, &is_node);
    if (st != ARBO_OK || !is_node) return st;
    st = arbo_scratch_fit(r, n);
    if (st != ARBO_OK) return st;
    st = arbo_check_path(s, parts.pa, parts.pb);
    if (st != ARBO_OK) return st;

    arbo_node *node = nullptr;
    size_t seg = parts.pa;
    for (size_t i = parts.pa; i <= parts.pb; ++i) {
        if (i != parts.pb && s[i] != '/') continue;
        const size_t len = arbo_decode(s + seg, i - seg, r.scratch);
        st = arbo_path_step(r, node, len, &node);
        if (st != ARBO_OK) return st;
        seg = i + 1;
    }
    if (node == nullptr) return ARBO_MALFORMED;  // not reached: the path has a name

    const size_t con_len = arbo_decode(s + parts.ca, parts.cb - parts.ca, r.scratch);
    if (arbo_set_con(node, r.scratch, con_len) != 0) return ARBO_NOMEM;
    node->implicit = false;
    *got = node;
    return ARBO_OK;
}

// Reads every line of text[0..len) into r. A node takes the comment lines read before its
// line, and its line, which is kept as written unless it holds a zero byte (then it is written
// anew); the comment lines behind the last node line stay pending in r. A comment line that
// holds a zero byte is not kept: the stored form is text. ARBO_OK may leave r.tree null (no
// node line).
arbo_status arbo_read_text(arbo_reader &r, const char *text, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : len;
        const size_t next = nl != nullptr ? end + 1 : len;
        arbo_node *node = nullptr;
        const arbo_status st = arbo_read_line(r, text + pos, end - pos, &node);
        if (st != ARBO_OK) return st;
        const bool has_zero = memchr(text + pos, '\0', end - pos) != nullptr;
        if (node == nullptr) {
            if (!has_zero &&
                arbo_text_add(&r.pend, &r.pend_len, &r.pend_cap, text + pos, next - pos) != 0)
                return ARBO_NOMEM;
        } else {
            if (node->lead == nullptr) {
                node->lead = r.pend;
                node->lead_len = r.pend_len;
                node->lead_cap = r.pend_cap;
            } else if (arbo_text_add(&node->lead, &node->lead_len, &node->lead_cap, r.pend,
                                     r.pend_len) != 0) {
                return ARBO_NOMEM;
            } else {
                free(r.pend);
            }
            r.pend = nullptr;
            r.pend_len = 0;
            r.pend_cap = 0;
            node->line = has_zero ? nullptr : text + pos;
            node->line_len = has_zero ? 0 : end - pos;
        }
        pos = next;
    }
    return ARBO_OK;
}

// Writes n and its subtree in pre-order: the comment lines read before it, then its line (as
// read while unchanged, written anew after a change, none for a node the reader made only as a
// parent). path holds the escaped path of n's parent (empty for the root) and is given back as
// it came. The recursion is bounded by ARBO_MAX_DEPTH.
void arbo_write_node(arbo_buf &out, arbo_buf &path, const arbo_node *n) {
    const size_t mark = path.len;
    const bool root = mark == 0;
    if (!root) arbo_buf_putc(path, '/');
    arbo_escape(path, n->name, n->name_len, true, root);
    if (path.failed) {
        out.failed = true;
        return;
    }
    arbo_buf_put(out, n->lead, n->lead_len);
    if (n->line != nullptr) {
        arbo_buf_put(out, n->line, n->line_len);
        arbo_buf_putc(out, '\n');
    } else if (!n->implicit) {
        arbo_buf_put(out, path.p, path.len);
        if (n->con_len > 0) {
            arbo_buf_put(out, " = ", 3);
            arbo_escape(out, n->con, n->con_len, false, false);
        } else {
            arbo_buf_put(out, " =", 2);
        }
        arbo_buf_putc(out, '\n');
    }
    for (int i = 0; i < n->nkids && !out.failed; ++i) arbo_write_node(out, path, n->kids[i]);
    path.len = mark;
    if (path.p != nullptr) path.p[mark] = '\0';
}

void arbo_set_why(arbo_status *why, arbo_status s) {
    if (why != nullptr) *why = s;
}

// Writes all n bytes of data to fd. Returns 0, or -1 on a failed write.
int arbo_write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        const ptrdiff_t w = rz_file_write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Numbers this process's temporary files. With the process and thread ids in the name no two
// saves share one; a name left behind by a crashed process with the same ids is skipped.
std::atomic<unsigned> arbo_tmp_seq{0};  // any thread; only ever incremented

constexpr int ARBO_MAX_LINKS = 40;  // symbolic links followed to a file's target, as the kernel

// A tree of only a root named root, or null when out of memory.
arbo_tree *arbo_new_tree(const char *root, size_t len) {
    arbo_tree *t = static_cast<arbo_tree *>(calloc(1, sizeof(arbo_tree)));
    if (t == nullptr) return nullptr;
    t->root = arbo_node_new(root, len, 1);
    if (t->root == nullptr) {
        free(t);
        return nullptr;
    }
    return t;
}

// Builds the tree from text[0..len), a heap buffer that the tree takes over (and that is freed
// here when no tree comes of it). With start_root, a text without a node line gives a new tree
// of only that root that keeps the text's comment lines at its end; *why then says
// ARBO_NOTREE.
arbo_tree *arbo_build(char *text, size_t len, const char *start_root, arbo_status *why) {
    arbo_reader r;
    arbo_status st = arbo_read_text(r, text, len);
    free(r.scratch);
    if (st == ARBO_OK && r.tree == nullptr) {
        st = ARBO_NOTREE;
        if (start_root != nullptr) {
            r.tree = arbo_new_tree(start_root, strlen(start_root));
            if (r.tree == nullptr) st = ARBO_NOMEM;
        }
    }
    if (r.tree == nullptr || (st != ARBO_OK && st != ARBO_NOTREE)) {
        ARBO_CloseSchFile(r.tree);
        free(r.pend);
        free(text);
        arbo_set_why(why, st);
        return nullptr;
    }
    r.tree->text = text;
    r.tree->tail = r.pend;
    r.tree->tail_len = r.pend_len;
    arbo_set_why(why, st);
    return r.tree;
}

// Reads the whole file at path into a heap text (*text, *len) for arbo_build(). Opens without
// blocking and reads only a regular file (after following links): a FIFO, a device or a
// directory is ARBO_UNREADABLE and is never waited on. With stamp, *stamp receives the file's
// stamp as the reading began, and *torn tells whether the file changed while it was read.
arbo_status arbo_read_file(const char *path, char **text, size_t *len, rz_file_stamp *stamp,
                           bool *torn) {
    *text = nullptr;
    *len = 0;
    if (path == nullptr || *path == '\0') return ARBO_NOFILE;
    const int fd = rz_file_open_read(path);
    if (fd < 0) return errno == ENOENT ? ARBO_NOFILE : ARBO_UNREADABLE;
    int64_t size = 0;
    if (!rz_file_regular_fd(fd, &size) || size < 0 ||
        static_cast<uintmax_t>(size) > ARBO_MAX_FILE) {
        rz_file_close(fd);
        return ARBO_UNREADABLE;
    }
    if (stamp != nullptr && rz_file_stamp_fd(fd, stamp) != 0) {
        rz_file_close(fd);
        return ARBO_UNREADABLE;
    }
    arbo_buf b;
    arbo_status rc = ARBO_OK;
    // Room for the size the file has now, and a little for growth meanwhile.
    size_t want = static_cast<size_t>(size) + 1;
    for (;;) {
        if (!arbo_buf_reserve(b, want)) {
            rc = ARBO_NOMEM;
            break;
        }
        const ptrdiff_t got = rz_file_read(fd, b.p + b.len, b.cap - b.len - 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            rc = ARBO_UNREADABLE;  // an I/O error
            break;
        }
        if (got == 0) break;
        b.len += static_cast<size_t>(got);
        if (b.len > ARBO_MAX_FILE) {
            rc = ARBO_UNREADABLE;
            break;
        }
        want = 4096;
    }
    if (stamp != nullptr && rc == ARBO_OK) {
        rz_file_stamp after;
        *torn = rz_file_stamp_fd(fd, &after) != 0 || !rz_file_stamp_same(stamp, &after) ||
                b.len != static_cast<size_t>(after.size);
    }
    rz_file_close(fd);
    if (rc != ARBO_OK) {
        free(b.p);
        return rc;
    }
    *text = b.p;  // null for an empty file
    *len = b.len;
    return ARBO_OK;
}

arbo_tree *arbo_load(const char *path, const char *start_root, arbo_status *why) {
    char *text = nullptr;
    size_t len = 0;
    const arbo_status st = arbo_read_file(path, &text, &len, nullptr, nullptr);
    if (st == ARBO_NOFILE && start_root != nullptr) {
        arbo_tree *t = arbo_new_tree(start_root, strlen(start_root));
        arbo_set_why(why, t != nullptr ? ARBO_NOFILE : ARBO_NOMEM);
        return t;
    }
    if (st != ARBO_OK) {
        arbo_set_why(why, st);
        return nullptr;
    }
    return arbo_build(text, len, start_root, why);
}

// How long a file read for a store must stay as it is before it counts as empty or broken: an
// editor that saves in place empties the file, then writes it anew some milliseconds later,
// and a store that took the empty file for "no tree" would save its new tree over the editor's
// text. A file that keeps changing for ARBO_SETTLE_MAX_MS is not stored over at all.
constexpr int ARBO_SETTLE_MS = 100;
constexpr int ARBO_SETTLE_STEP_MS = 5;
constexpr int ARBO_SETTLE_MAX_MS = 2000;

// arbo_open_for_store()'s reading: a tree that remembers the file as it was read. A reading
// that raced a writer (the file changed meanwhile) is taken again; a file without a node line,
// or one that does not parse, is read again every ARBO_SETTLE_STEP_MS until it changes (then it
// is judged anew) or has stayed the same for ARBO_SETTLE_MS: only then is it taken as empty (a
// new tree) or as malformed. ARBO_BUSY when no steady reading came within ARBO_SETTLE_MAX_MS.
arbo_tree *arbo_load_settled(const char *path, const char *root, arbo_status *why) {
    rz_file_stamp seen = {};  // the last empty or broken reading's file
    bool have_seen = false;
    int steady_ms = 0;  // how long that reading's file has stayed the same
    for (int waited = 0;; waited += ARBO_SETTLE_STEP_MS) {
        char *text = nullptr;
        size_t len = 0;
        rz_file_stamp stamp = {};
        bool torn = false;
        const arbo_status st = arbo_read_file(path, &text, &len, &stamp, &torn);
        if (st == ARBO_NOFILE) {
            arbo_tree *t = arbo_new_tree(root, strlen(root));
            if (t != nullptr) {
                t->has_source = true;  // source.exists false: the save expects no file
                t->changed = true;
            }
            arbo_set_why(why, t != nullptr ? ARBO_NOFILE : ARBO_NOMEM);
            return t;
        }
        if (st != ARBO_OK) {
            arbo_set_why(why, st);
            return nullptr;
        }
        if (torn) {
            free(text);
            have_seen = false;
        } else {
            arbo_status built = ARBO_OK;
            arbo_tree *t = arbo_build(text, len, root, &built);
            if (built == ARBO_NOMEM) {
                arbo_set_why(why, built);
                return nullptr;
            }
            const bool settled =
                have_seen && rz_file_stamp_same(&seen, &stamp) && steady_ms >= ARBO_SETTLE_MS;
            if (built == ARBO_OK || settled) {
                if (t != nullptr) {
                    t->has_source = true;
                    t->source = stamp;
                    t->changed = built != ARBO_OK;  // a new tree replaces the file
                }
                arbo_set_why(why, built);
                return t;
            }
            ARBO_CloseSchFile(t);
            if (!have_seen || !rz_file_stamp_same(&seen, &stamp)) {
                seen = stamp;
                have_seen = true;
                steady_ms = 0;
            }
        }
        if (waited >= ARBO_SETTLE_MAX_MS) {
            arbo_set_why(why, ARBO_BUSY);
            return nullptr;
        }
        base_suspendMS(ARBO_SETTLE_STEP_MS);
        steady_ms += ARBO_SETTLE_STEP_MS;
    }
}

// The file that path finally names: path itself unless it is a symbolic link, else the link's
// target, followed through up to ARBO_MAX_LINKS links (a relative target is taken from the
// link's directory). The target need not exist. A malloc'd text, or null (too many links, a
// link that cannot be read, no memory).
char *arbo_target(const char *path) {
    size_t len = strlen(path);
    char *cur = arbo_dup(path, len);
    for (int hops = 0; cur != nullptr && hops <= ARBO_MAX_LINKS; ++hops) {
        char link[RZ_FILE_LINK_MAX];
        size_t ln = 0;
        const int is_link = rz_file_read_link(cur, link, sizeof link, &ln);
        if (is_link == 0) return cur;  // no link, or nothing there
        if (is_link < 0) break;
        // The directory part of cur ends at its last slash.
        size_t slash = len;
        while (slash > 0 && cur[slash - 1] != '/') --slash;
        const size_t dir = link[0] == '/' ? 0 : slash;
        char *next = static_cast<char *>(malloc(dir + ln + 1));
        if (next == nullptr) break;
        memcpy(next, cur, dir);
        memcpy(next + dir, link, ln);
        next[dir + ln] = '\0';
        free(cur);
        cur = next;
        len = dir + ln;
    }
    free(cur);
    return nullptr;
}

}  // namespace

arbo_tree *arbo_parse(const char *data, size_t len, arbo_status *why) {
    if (data == nullptr && len > 0) {
        arbo_set_why(why, ARBO_MALFORMED);
        return nullptr;
    }
    // The tree keeps the lines it read, so it reads from a copy of its own.
    char *text = nullptr;
    if (len > 0) {
        text = arbo_dup(data, len);
        if (text == nullptr) {
            arbo_set_why(why, ARBO_NOMEM);
            return nullptr;
        }
    }
    arbo_status st = ARBO_OK;
    arbo_tree *t = arbo_build(text, len, nullptr, &st);
    arbo_set_why(why, st);
    return st == ARBO_OK ? t : nullptr;
}

arbo_tree *arbo_open(const char *path, arbo_status *why) {
    arbo_status st = ARBO_OK;
    arbo_tree *t = arbo_load(path, nullptr, &st);
    arbo_set_why(why, st);
    return t;
}

arbo_tree *arbo_open_for_store(const char *path, const char *root, arbo_status *why) {
    if (root == nullptr || *root == '\0') {
        arbo_set_why(why, ARBO_MALFORMED);
        return nullptr;
    }
    if (path == nullptr || *path == '\0') return arbo_load(path, root, why);
    return arbo_load_settled(path, root, why);
}

namespace {

// The lock files that stores of this process hold or wait for, so that a child forked
// meanwhile can close its copies (arbo_after_fork_child). Each slot holds a descriptor + 1, or
// 0 when free: filled right after the opening, emptied before the close, so a descriptor found
// here at a fork is open and a lock file's. Stores beyond ARBO_LOCK_SLOTS at once, or a fork
// between the opening and the filling, leave a child a copy, which keeps the lock alive only
// if the parent dies before giving it back. Any thread; slots are taken by compare-exchange.
constexpr int ARBO_LOCK_SLOTS = 64;
std::atomic<int> arbo_lock_slots[ARBO_LOCK_SLOTS];  // zero at start

void arbo_lock_note(int fd) {
    for (std::atomic<int> &slot : arbo_lock_slots) {
        int free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, fd + 1)) return;
    }
}

void arbo_lock_forget(int fd) {
    for (std::atomic<int> &slot : arbo_lock_slots) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

}  // namespace

int arbo_lock(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    char *target = arbo_target(path);
    if (target == nullptr) return -1;
    const size_t n = strlen(target);
    char *lock = static_cast<char *>(malloc(n + sizeof ARBO_LOCK_SUFFIX));
    if (lock == nullptr) {
        free(target);
        return -1;
    }
    // The suffix's own zero byte ends the name.
    memcpy(lock, target, n);  // NOLINT(bugprone-not-null-terminated-result): see below
    memcpy(lock + n, ARBO_LOCK_SUFFIX, sizeof ARBO_LOCK_SUFFIX);
    free(target);
    // Not followed if it is a link, never blocked on if it is a FIFO: only a regular file of
    // ours serves as the lock.
    const int fd = rz_file_open_lock(lock);
    free(lock);
    if (fd < 0) return -1;
    arbo_lock_note(fd);
    if (!rz_file_regular_fd(fd, nullptr)) {
        arbo_lock_forget(fd);
        rz_file_close(fd);
        return -1;
    }
    // The lock belongs to this opening of the file: every caller opens its own, so threads of
    // one process exclude each other as processes do, and the lock goes with its holder's end.
    if (rz_file_lock(fd) != 0) {
        arbo_lock_forget(fd);
        rz_file_close(fd);
        return -1;
    }
    return fd;
}

void arbo_unlock(int fd) {
    if (fd < 0) return;
    arbo_lock_forget(fd);
    rz_file_unlock_close(fd);
}

void arbo_after_fork_child() {
    for (std::atomic<int> &slot : arbo_lock_slots) {
        const int held = slot.exchange(0);
        if (held != 0) (void)rz_file_close(held - 1);
    }
}

arbo_tree *ARBO_OpenSchFile(const char *path) { return arbo_open(path, nullptr); }

arbo_tree *ARBO_CreateRoot(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    return arbo_new_tree(name, strlen(name));
}

arbo_node *ARBO_AppendNode(arbo_tree *tree, const char *parent_path, const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    arbo_node *parent = arbo_find(tree, parent_path);
    if (parent == nullptr) return nullptr;
    arbo_node *kid = arbo_add_child(parent, name, strlen(name));
    if (kid != nullptr) tree->changed = true;
    return kid;
}

int ARBO_GetNodeCon(arbo_tree *tree, const char *path, char *buf, int size) {
    if (tree == nullptr || path == nullptr || (buf == nullptr && size > 0)) return -1;
    const arbo_node *n = arbo_find(tree, path);
    if (n == nullptr) return 0;
    if (size <= 0) return 1;
    size_t take = n->con_len;
    if (take > static_cast<size_t>(size) - 1) take = static_cast<size_t>(size) - 1;
    if (take > 0) memcpy(buf, n->con, take);
    buf[take] = '\0';
    return 1;
}

int ARBO_SetNodeCon(arbo_tree *tree, const char *path, const char *text, int len) {
    if (len < 0 || (text == nullptr && len > 0)) return -1;
    arbo_node *n = arbo_find(tree, path);
    if (n == nullptr) return -1;
    const size_t n_len = static_cast<size_t>(len);
    if (n_len == n->con_len && (n_len == 0 || memcmp(n->con, text, n_len) == 0)) return 0;
    if (arbo_set_con(n, text, n_len) != 0) return -1;
    tree->changed = true;
    return 0;
}

char *arbo_serialize(const arbo_tree *tree, size_t *len) {
    if (tree == nullptr) return nullptr;
    arbo_buf out;
    arbo_buf path;
    arbo_write_node(out, path, tree->root);
    arbo_buf_put(out, tree->tail, tree->tail_len);
    free(path.p);
    if (out.failed) {
        free(out.p);
        return nullptr;
    }
    if (len != nullptr) *len = out.len;
    return out.p;  // never null: the root's line is always there
}

namespace {

// ARBO_SaveSchFile(), and with expect, arbo_store_save(): then the file is put in place only
// while the target is still as expect says, checked after the new file is written and synced,
// right before the rename; 1 when it is not (nothing is saved).
int arbo_save(arbo_tree *tree, const char *root, const char *path, const rz_file_stamp *expect) {
    if (tree == nullptr || path == nullptr || *path == '\0') return -1;
    if (root != nullptr) {
        const size_t n = strlen(root);
        if (n != tree->root->name_len || memcmp(root, tree->root->name, n) != 0) return -1;
    }
    // Through a symbolic link the target is replaced and the link stays. Only a regular file
    // is ever replaced: a FIFO, a device or a directory is left as it is.
    char *target = arbo_target(path);
    if (target == nullptr) return -1;
    unsigned mode = 0;
    const int regular = rz_file_regular_path(target, &mode);
    const bool exists = regular >= 0;
    if (regular == 0) {
        free(target);
        return -1;
    }
    size_t text_len = 0;
    char *text = arbo_serialize(tree, &text_len);
    if (text == nullptr) {
        free(target);
        return -1;
    }

    // The temporary file lies beside the target (rename does not cross file systems) and is
    // named for this process and thread, so concurrent savers never write the same file.
    const size_t tmp_cap = strlen(target) + 64;
    char *tmp = static_cast<char *>(malloc(tmp_cap));
    if (tmp == nullptr) {
        free(text);
        free(target);
        return -1;
    }
    // Uniqueness comes from the process id and the sequence number; the thread's number only
    // makes the name readable in a listing.
    const long tid = rz_thread_number();
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const unsigned seq = arbo_tmp_seq.fetch_add(1, std::memory_order_relaxed);
        const int n = snprintf(tmp, tmp_cap, "%s.tmp.%ld.%ld.%u", target, rz_proc_pid(), tid, seq);
        if (n < 0 || static_cast<size_t>(n) >= tmp_cap) break;
        fd = rz_file_create(tmp);
        if (fd < 0 && errno != EEXIST) break;
    }
    int rc = -1;
    if (fd >= 0) {
        // Keep an operator's permission bits; a new file gets what the umask allows.
        if (exists) rz_file_chmod(fd, mode);
        // fsync before the rename, so that after a crash the name holds the old text or the
        // new one, never an empty file.
        const bool written = arbo_write_all(fd, text, text_len) == 0 && rz_file_sync(fd) == 0;
        const bool closed = rz_file_close(fd) == 0;
        // The file read may have been rewritten in place meanwhile (an editor does not take
        // the store lock): the new tree would then replace text that it never saw.
        rz_file_stamp now = {};
        const bool same = expect == nullptr || (rz_file_stamp_path(target, &now) == 0 &&
                                                rz_file_stamp_same(expect, &now));
        if (written && closed && !same) rc = 1;
        if (written && closed && same && rz_file_replace(tmp, target) == 0) rc = 0;
        if (rc != 0) (void)rz_file_remove(tmp);
    }
    free(tmp);
    free(text);
    free(target);
    return rc;
}

}  // namespace

int ARBO_SaveSchFile(arbo_tree *tree, const char *root, const char *path) {
    return arbo_save(tree, root, path, nullptr);
}

int arbo_store_save(arbo_tree *tree, const char *root, const char *path) {
    if (tree == nullptr || !tree->has_source || path == nullptr || *path == '\0') return -1;
    if (root != nullptr) {
        const size_t n = strlen(root);
        if (n != tree->root->name_len || memcmp(root, tree->root->name, n) != 0) return -1;
    }
    if (!tree->changed) return 0;
    return arbo_save(tree, root, path, &tree->source);
}

int ARBO_CloseSchFile(arbo_tree *tree) {
    if (tree == nullptr) return -1;
    arbo_node_free(tree->root);
    free(tree->text);
    free(tree->tail);
    free(tree);
    return 0;
}

arbo_node *ARBO_GetNodeByName(arbo_tree *tree, const char *path) { return arbo_find(tree, path); }

int TREE_GetChildCount(arbo_node *node) { return node != nullptr ? node->nkids : 0; }

arbo_node *TREE_GetChild(arbo_node *node, int index) {
    if (node == nullptr || index < 0 || index >= node->nkids) return nullptr;
    return node->kids[index];
}

const char *arbo_node_name(const arbo_node *node) { return node != nullptr ? node->name : ""; }

size_t arbo_node_name_len(const arbo_node *node) { return node != nullptr ? node->name_len : 0; }

const char *arbo_node_con(const arbo_node *node) {
    return node != nullptr && node->con != nullptr ? node->con : "";
}
