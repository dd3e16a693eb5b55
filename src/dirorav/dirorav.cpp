// SPDX-License-Identifier: MIT
// The settings-tree store: nodes in plain C structures on the heap, the line-based stored form
// (reader and writer) and the atomic save. Every function works only on the tree it is given,
// so any thread may call them; one tree is used by one thread at a time.
#include "dirorav/dirorav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct arbo_node {
    char *name;        // malloc'd, zero-terminated; never empty
    size_t name_len;   // bytes of name (a decoded name may hold a zero byte)
    char *con;         // malloc'd, zero-terminated; null when the node has no content
    size_t con_len;    // bytes of con; 0 when con is null
    arbo_node **kids;  // malloc'd array of nkids children, in order
    int nkids;
    int cap;    // slots of kids
    int depth;  // 1 for the root; never above ARBO_MAX_DEPTH
};

struct arbo_tree {
    arbo_node *root;  // never null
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
    free(n->con);
    free(n->name);
    free(n);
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
    return kid;
}

// Replaces n's content by the len bytes at s. -1 when out of memory (content unchanged).
int arbo_set_con(arbo_node *n, const char *s, size_t len) {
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

// The child of n with exactly the len bytes at name as its name, or null.
arbo_node *arbo_child_named(arbo_node *n, const char *name, size_t len) {
    for (int i = 0; i < n->nkids; ++i) {
        arbo_node *k = n->kids[i];
        if (k->name_len == len && memcmp(k->name, name, len) == 0) return k;
    }
    return nullptr;
}

// Reader state for one text: the tree built so far and a scratch area for decoding, as long
// as the longest line.
struct arbo_reader {
    arbo_tree *tree = nullptr;
    char *scratch = nullptr;
    size_t scratch_cap = 0;
};

// Reads one line, [s, s + n) without its line end, into the reader's tree. Returns ARBO_OK
// also for blank and comment lines.
arbo_status arbo_read_line(arbo_reader &r, const char *s, size_t n) {
    size_t a = 0;
    size_t b = n;
    while (a < b && arbo_is_space(s[a])) ++a;
    while (b > a && arbo_is_space(s[b - 1])) --b;
    if (a == b || s[a] == '#') return ARBO_OK;

    const char *eq = static_cast<const char *>(memchr(s + a, '=', b - a));
    if (eq == nullptr) return ARBO_MALFORMED;
    const size_t eq_at = static_cast<size_t>(eq - s);
    const size_t pa = a;  // the path, trimmed
    size_t pb = eq_at;
    while (pb > pa && arbo_is_space(s[pb - 1])) --pb;
    size_t ca = eq_at + 1;  // the content, trimmed
    const size_t cb = b;
    while (ca < cb && arbo_is_space(s[ca])) ++ca;
    if (pa == pb) return ARBO_MALFORMED;

    if (r.scratch_cap < n) {
        char *p = static_cast<char *>(realloc(r.scratch, n));
        if (p == nullptr) return ARBO_NOMEM;
        r.scratch = p;
        r.scratch_cap = n;
    }

    // Check the whole path before building anything, so a malformed line adds no node.
    int names = 0;
    for (size_t i = pa; i <= pb; ++i) {
        if (i == pb || s[i] == '/') {
            if (i == pa || s[i - 1] == '/') return ARBO_MALFORMED;  // an empty name
            ++names;
        }
    }
    if (names > ARBO_MAX_DEPTH) return ARBO_MALFORMED;

    arbo_node *node = nullptr;
    size_t seg = pa;
    for (size_t i = pa; i <= pb; ++i) {
        if (i != pb && s[i] != '/') continue;
        const size_t len = arbo_decode(s + seg, i - seg, r.scratch);
        if (node == nullptr) {
            if (r.tree == nullptr) {
                arbo_tree *t = static_cast<arbo_tree *>(calloc(1, sizeof(arbo_tree)));
                if (t == nullptr) return ARBO_NOMEM;
                t->root = arbo_node_new(r.scratch, len, 1);
                if (t->root == nullptr) {
                    free(t);
                    return ARBO_NOMEM;
                }
                r.tree = t;
            } else if (r.tree->root->name_len != len ||
                       memcmp(r.tree->root->name, r.scratch, len) != 0) {
                return ARBO_MALFORMED;  // a second root
            }
            node = r.tree->root;
        } else {
            arbo_node *kid = arbo_child_named(node, r.scratch, len);
            if (kid == nullptr) kid = arbo_add_child(node, r.scratch, len);
            if (kid == nullptr) return ARBO_NOMEM;
            node = kid;
        }
        seg = i + 1;
    }
    if (node == nullptr) return ARBO_MALFORMED;  // not reached: the path has a name

    const size_t con_len = arbo_decode(s + ca, cb - ca, r.scratch);
    if (arbo_set_con(node, r.scratch, con_len) != 0) return ARBO_NOMEM;
    return ARBO_OK;
}

// Writes n and its subtree in pre-order. path holds the escaped path of n's parent (empty for
// the root) and is given back as it came. The recursion is bounded by ARBO_MAX_DEPTH.
void arbo_write_node(arbo_buf &out, arbo_buf &path, const arbo_node *n) {
    const size_t mark = path.len;
    const bool root = mark == 0;
    if (!root) arbo_buf_putc(path, '/');
    arbo_escape(path, n->name, n->name_len, true, root);
    if (path.failed) {
        out.failed = true;
        return;
    }
    arbo_buf_put(out, path.p, path.len);
    if (n->con_len > 0) {
        arbo_buf_put(out, " = ", 3);
        arbo_escape(out, n->con, n->con_len, false, false);
    } else {
        arbo_buf_put(out, " =", 2);
    }
    arbo_buf_putc(out, '\n');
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
        const ssize_t w = write(fd, data, n);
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

}  // namespace

arbo_tree *arbo_parse(const char *data, size_t len, arbo_status *why) {
    if (data == nullptr && len > 0) {
        arbo_set_why(why, ARBO_MALFORMED);
        return nullptr;
    }
    arbo_reader r;
    arbo_status st = ARBO_OK;
    size_t pos = 0;
    while (pos < len && st == ARBO_OK) {
        const char *nl = static_cast<const char *>(memchr(data + pos, '\n', len - pos));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : len;
        st = arbo_read_line(r, data + pos, end - pos);
        pos = nl != nullptr ? end + 1 : len;
    }
    free(r.scratch);
    if (st == ARBO_OK && r.tree == nullptr) st = ARBO_NOTREE;
    if (st != ARBO_OK) {
        ARBO_CloseSchFile(r.tree);
        arbo_set_why(why, st);
        return nullptr;
    }
    arbo_set_why(why, ARBO_OK);
    return r.tree;
}

arbo_tree *arbo_open(const char *path, arbo_status *why) {
    if (path == nullptr || *path == '\0') {
        arbo_set_why(why, ARBO_NOFILE);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        arbo_set_why(why, errno == ENOENT ? ARBO_NOFILE : ARBO_UNREADABLE);
        return nullptr;
    }
    arbo_buf text;
    arbo_status st = ARBO_OK;
    for (;;) {
        if (!arbo_buf_reserve(text, 4096)) {
            st = ARBO_NOMEM;
            break;
        }
        const ssize_t got = read(fd, text.p + text.len, text.cap - text.len - 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            st = ARBO_UNREADABLE;  // a directory, an I/O error
            break;
        }
        if (got == 0) break;
        text.len += static_cast<size_t>(got);
        if (text.len > ARBO_MAX_FILE) {
            st = ARBO_UNREADABLE;
            break;
        }
    }
    close(fd);
    arbo_tree *tree = nullptr;
    if (st == ARBO_OK) {
        tree = arbo_parse(text.p, text.len, &st);
    }
    free(text.p);
    arbo_set_why(why, st);
    return tree;
}

arbo_tree *ARBO_OpenSchFile(const char *path) { return arbo_open(path, nullptr); }

arbo_tree *ARBO_CreateRoot(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    arbo_tree *t = static_cast<arbo_tree *>(calloc(1, sizeof(arbo_tree)));
    if (t == nullptr) return nullptr;
    t->root = arbo_node_new(name, strlen(name), 1);
    if (t->root == nullptr) {
        free(t);
        return nullptr;
    }
    return t;
}

arbo_node *ARBO_AppendNode(arbo_tree *tree, const char *parent_path, const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    arbo_node *parent = arbo_find(tree, parent_path);
    if (parent == nullptr) return nullptr;
    return arbo_add_child(parent, name, strlen(name));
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
    return arbo_set_con(n, text, static_cast<size_t>(len));
}

char *arbo_serialize(const arbo_tree *tree, size_t *len) {
    if (tree == nullptr) return nullptr;
    arbo_buf out;
    arbo_buf path;
    arbo_write_node(out, path, tree->root);
    free(path.p);
    if (out.failed) {
        free(out.p);
        return nullptr;
    }
    if (len != nullptr) *len = out.len;
    return out.p;  // never null: the root's line is always there
}

int ARBO_SaveSchFile(arbo_tree *tree, const char *root, const char *path) {
    if (tree == nullptr || path == nullptr || *path == '\0') return -1;
    if (root != nullptr) {
        const size_t n = strlen(root);
        if (n != tree->root->name_len || memcmp(root, tree->root->name, n) != 0) return -1;
    }
    size_t text_len = 0;
    char *text = arbo_serialize(tree, &text_len);
    if (text == nullptr) return -1;

    // The temporary file lies beside the target (rename does not cross file systems) and is
    // named for this process and thread, so concurrent savers never write the same file.
    const size_t tmp_cap = strlen(path) + 64;
    char *tmp = static_cast<char *>(malloc(tmp_cap));
    if (tmp == nullptr) {
        free(text);
        return -1;
    }
    const long tid = syscall(SYS_gettid);
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const unsigned seq = arbo_tmp_seq.fetch_add(1, std::memory_order_relaxed);
        const int n = snprintf(tmp, tmp_cap, "%s.tmp.%ld.%ld.%u", path, static_cast<long>(getpid()),
                               tid, seq);
        if (n < 0 || static_cast<size_t>(n) >= tmp_cap) break;
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    int rc = -1;
    if (fd >= 0) {
        // Keep an operator's permission bits; a new file gets what the umask allows.
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 07777);
        // fsync before the rename, so that after a crash the name holds the old text or the
        // new one, never an empty file.
        const bool written = arbo_write_all(fd, text, text_len) == 0 && fsync(fd) == 0;
        const bool closed = close(fd) == 0;
        if (written && closed && rename(tmp, path) == 0) rc = 0;
        if (rc != 0) (void)unlink(tmp);
    }
    free(tmp);
    free(text);
    return rc;
}

int ARBO_CloseSchFile(arbo_tree *tree) {
    if (tree == nullptr) return -1;
    arbo_node_free(tree->root);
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

const char *arbo_node_con(const arbo_node *node) {
    return node != nullptr && node->con != nullptr ? node->con : "";
}
