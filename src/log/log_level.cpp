// SPDX-License-Identifier: MIT
// Module identity and level configuration of the logging client: the registered name, the
// cached level with its reload from $CONF_DIR/log.cfg (one look for each second the clock
// shows, so at once after it was set back; a re-read only after the file changed: its
// modification time to the nanosecond, its size or its inode; or after it could not be
// opened), the levels of the other names that log.cfg gives a node of their own, for records
// sent under such a name, storing and listing levels, and the console echo hook.
//
// Threads. Any application thread may call any function here at any time.
// - log_name is a sequence lock over atomic words. Writers (log_setname, log_unsetname) take
//   log_name_mutex, make log_name_seq odd, store the words and make it even again. Readers copy
//   the words they need and retry when the sequence was odd or moved meanwhile, so they never
//   block and never see a half-copied name.
// - log_level and log_last_check are atomics that log_curlevel() reads without a lock. A check
//   that is due is made by the one thread that wins log_check_mutex with a try-lock; the others
//   return the cached level, the one from before the reload, meanwhile. A registration waits
//   for log_check_mutex and reads the file for the new name itself, so it never decides on a
//   level cached for another name or not yet stored by a check under way.
// - log_name, log_name_seq, log_level, log_last_check and the clock hook live together in
//   log_hot, which the inline common path of log_curlevel() in log.h reads (its first line
//   only); nothing writes them per call.
// - The names' levels are an immutable table that a check (under log_check_mutex) makes and
//   publishes in log_names; readers announce the table they read in a hazard slot of their
//   own thread, and a replaced table is freed only once no slot holds it (see log_names).
// - log_echo only ever goes from log_echo_none to log_echo_print.
// - fork(): handlers hold log_check_mutex, log_name_mutex and the socket's lock across it, so
//   a child starts with all of them free and the state under them whole (see log_fork_prepare).
// - log_setlevel() and log_listlevel() work in buffers of their own. A store reads, changes and
//   saves log.cfg under the store lock (arbo_lock: flock on log.cfg.lock beside the file, or
//   beside its target), so stores of any number of threads and processes all hold; it is never
//   taken under log_check_mutex. The save is atomic, so a reload or a listing needs no lock: it
//   reads the old file or the new one.
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "dazozeva.h"
#include "dirorav/dirorav.h"
#include "known/known.h"
#include "known/known_push.h"
#include "log/log.h"
#include "logexhg/logexhg.h"
#include "ravozazo/ravozazo.h"

// What every emitting and printing call reads (see log.h), on cache lines of its own so that
// no other variable of the process shares them: the only writes these lines see are those of
// a registration and of the check once a second, never one per call.
// - name: the registered module name, LOG_NAME_SIZE bytes in words, always zero-terminated and
//   zero-filled behind the name (the last byte is never written non-zero). Written under
//   log_name_mutex inside an odd name_seq; read by anyone without a lock, checked against
//   name_seq.
// - level: the cached current level. Stored by the check (under log_check_mutex) and by
//   log_level_reset(); read unlocked by every log_curlevel() call.
// - last_check: clock time of the last check. Stored under log_check_mutex; read unlocked to
//   decide whether a check is due, and again under the lock so only one check a second is made.
// - clock: the clock, time() in a program. Stored by tests (through known_hooks.clock) and by
//   log_level_reset(); read unlocked by every check of the clock.
log_hot_state log_hot;

namespace {

constexpr size_t LOG_CFG_PATH_SIZE = 512;                // "$CONF_DIR/log.cfg" and its zero
constexpr size_t LOG_CONF_DIR_MAX = KNOWN_CONF_DIR_MAX;  // longest CONF_DIR, "/log.cfg" fits
constexpr size_t LOG_NODE_PATH_SIZE = 128;               // "log/level/<name>" and its zero
constexpr size_t LOG_MODULE_MAX = KNOWN_MODULE_MAX;  // longest module name with a node of its own
constexpr int LOG_CON_SIZE = 16;                     // node content read: 15 characters and a zero
constexpr size_t LOG_NAME_WORDS = LOG_NAME_SIZE / sizeof(uint64_t);
constexpr const char *LOG_ROOT = KNOWN_CFG_ROOT;
constexpr char LOG_LEVEL_PATH[] = "log/level";
constexpr const char *LOG_LEVEL_CHILD = "level";

static_assert(sizeof LOG_LEVEL_PATH <= LOG_NODE_PATH_SIZE, "the default's path fits");
static_assert(LOG_NAME_SIZE % sizeof(uint64_t) == 0, "log_name is stored in whole words");
static_assert(LOG_NONE == 1, "log_hot_state starts at LOG_NONE");
static_assert(LOG_NONE == KNOWN_LEVEL_MIN && LOG_DEBUG == KNOWN_LEVEL_MAX, "one level scale");

// Line ends of the listing, by level 1..5; other values list as "INVALID\n".
constexpr const char *LOG_LIST_WORDS[] = {"LOG_NONE\n", "LOG_FATAL\n", "LOG_WARN\n", "LOG_RUN\n",
                                          "LOG_DEBUG\n"};
// Echo words by level 1..5. Levels 3 and 4 are swapped against the scale: consoles and scripts
// have always seen "RUN" for LOG_WARN and "WARN" for LOG_RUN.
constexpr const char *LOG_ECHO_WORDS[] = {"NONE", "FATAL", "RUN", "WARN", "DEBUG"};

// The parts of log_hot under the names the rest of this file uses.
constexpr std::atomic<uint64_t> (&log_name)[LOG_NAME_WORDS] = log_hot.name;
constexpr std::atomic<unsigned> &log_name_seq = log_hot.name_seq;
constexpr std::atomic<int> &log_level = log_hot.level;
constexpr std::atomic<time_t> &log_last_check = log_hot.last_check;

pthread_mutex_t log_name_mutex = PTHREAD_MUTEX_INITIALIZER;  // one writer of log_name at a time;
                                                             // held only while storing words

// Held by the one thread making a check: the stat, the reading of log.cfg and the updates of
// the reload state. Taken with a try-lock on the hot path, never waited for there; a
// registration waits for it.
pthread_mutex_t log_check_mutex = PTHREAD_MUTEX_INITIALIZER;
#ifndef NDEBUG
// For assertions: whether log_check_mutex is held, by this thread or another (a free one is
// taken by the test and given back at once), so that a caller that forgot the lock is caught
// whenever no other thread happens to hold it.
bool log_check_held() {
    if (pthread_mutex_trylock(&log_check_mutex) != 0) return true;
    pthread_mutex_unlock(&log_check_mutex);
    return false;
}
#endif

// What tells one version of log.cfg from another (its stamp): a save renames a new file over
// the old one (a new inode, on Windows a new file index), and an edit in place within one
// second changes the nanoseconds of the modification time or the size. All zero before the
// first check.
rz_file_stamp log_last_id = {};        // under log_check_mutex
bool log_last_failed = false;          // under log_check_mutex: the file at log_last_id could
                                       // not be opened or read, so the next check tries again
char log_cfg_path[LOG_CFG_PATH_SIZE];  // under log_check_mutex; empty until formed

// Stores name (null: empty), cut to LOG_NAME_SIZE - 1 characters, as the registered name.
void log_name_store(const char *name) {
    char text[LOG_NAME_SIZE] = {};
    if (name != nullptr) memcpy(text, name, strnlen(name, LOG_NAME_SIZE - 1));
    assert(text[LOG_NAME_SIZE - 1] == '\0' && "the stored name stays terminated");
    uint64_t w[LOG_NAME_WORDS];
    memcpy(w, text, sizeof w);

    pthread_mutex_lock(&log_name_mutex);
    const unsigned seq = log_name_seq.load(std::memory_order_relaxed);
    // Odd only inside a store, and stores are one at a time under the mutex.
    assert((seq & 1U) == 0 && "log_name_seq is even between stores");
    log_name_seq.store(seq + 1, std::memory_order_relaxed);
    // Release stores: a reader that acquires any new word also sees the odd sequence before
    // it, so its second look at the sequence makes it retry.
    for (size_t i = 0; i < LOG_NAME_WORDS; ++i) log_name[i].store(w[i], std::memory_order_release);
    assert(log_name_seq.load(std::memory_order_relaxed) == seq + 1 && "one writer at a time");
    log_name_seq.store(seq + 2, std::memory_order_release);
    pthread_mutex_unlock(&log_name_mutex);
}

// The index of the first zero byte among the 8 bytes of v as they lie in memory; 8 when
// there is none.
size_t log_first_zero(uint64_t v) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The lowest byte flagged is always a true zero (only bytes above one can be flagged
    // wrongly), and on a little-endian machine the lowest byte comes first in memory.
    const uint64_t z = (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
    return z == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(z)) / 8;
#else
    unsigned char b[sizeof v];
    memcpy(b, &v, sizeof v);
    for (size_t i = 0; i < sizeof v; ++i)
        if (b[i] == 0) return i;
    return sizeof v;
#endif
}

// Reads text the way atol() does: leading white space, an optional sign, then decimal digits
// up to the first other character; no digits give 0. Saturates instead of overflowing.
long log_atol(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const bool neg = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const int d = *s - '0';
        if (neg) {
            if (v < (LONG_MIN + d) / 10) return LONG_MIN;
            v = v * 10 - d;
        } else {
            if (v > (LONG_MAX - d) / 10) return LONG_MAX;
            v = v * 10 + d;
        }
    }
    return v;
}

// The level of a content that is one level word (known_level_word()), white space around it
// allowed; 0 for any other content.
int log_level_word(const char *con) {
    while (*con == ' ' || (*con >= '\t' && *con <= '\r')) ++con;
    size_t n = 0;
    while ((con[n] >= 'a' && con[n] <= 'z') || (con[n] >= 'A' && con[n] <= 'Z')) ++n;
    for (const char *rest = con + n; *rest != '\0'; ++rest)
        if (!(*rest == ' ' || (*rest >= '\t' && *rest <= '\r'))) return 0;
    return n == 0 ? 0 : known_level_word(con, n);
}

// The level a node content gives: a level word its level; otherwise the number read, negative
// raised to 1, above 5 lowered to 5, 0 to 5 as read (so no digits at all give 0).
int log_level_of(const char *con) {
    const int word = log_level_word(con);
    if (word != 0) return word;
    const long v = log_atol(con);
    if (v < 0) return LOG_NONE;
    if (v > LOG_DEBUG) return LOG_DEBUG;
    return static_cast<int>(v);
}

// The client's settings as the environment gives them at the moment log_config_read() is
// called, the one place of the client that reads it. Each is taken where it always was: the
// path at the reload's first look that finds a usable CONF_DIR (kept for the process, in
// log_cfg_path), and afresh at every store and listing; the echo at every registration. (The
// transport reads its port itself, once, as it makes its socket: logexhg_port_from_env.)
struct log_config {
    // "$CONF_DIR/log.cfg"; empty when CONF_DIR is unset, empty or longer than
    // LOG_CONF_DIR_MAX: then no configuration file is used at all.
    char cfg_path[LOG_CFG_PATH_SIZE];
    bool echo;  // __ny_log__ is "open", in any case: the registration turns the echo on
};

// Fills the whole of *c from the environment. Any thread, where getenv() may be called.
void log_config_read(log_config *c) {
    c->cfg_path[0] = '\0';
    const char *dir = getenv(KNOWN_CONF_DIR_ENV);
    if (dir != nullptr && *dir != '\0' && strnlen(dir, LOG_CONF_DIR_MAX + 1) <= LOG_CONF_DIR_MAX) {
        const int n = snprintf(c->cfg_path, sizeof c->cfg_path, "%s/" KNOWN_CFG_FILE, dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof c->cfg_path) c->cfg_path[0] = '\0';
    }
    const char *ny = getenv(KNOWN_ECHO_ENV);
    c->echo = ny != nullptr && strcasecmp(ny, KNOWN_ECHO_ON) == 0;
}

// Forms the node path of a module's level into buf (LOG_NODE_PATH_SIZE bytes). Returns -1 for
// a name longer than LOG_MODULE_MAX, whose path would not fit.
int log_node_form(char *buf, const char *name) {
    if (strnlen(name, LOG_MODULE_MAX + 1) > LOG_MODULE_MAX) return -1;
    const int n = snprintf(buf, LOG_NODE_PATH_SIZE, "%s/%s", LOG_LEVEL_PATH, name);
    return n < 0 || static_cast<size_t>(n) >= LOG_NODE_PATH_SIZE ? -1 : 0;
}

// The level that tree gives the module named name: its own node's content, else the
// default's. A name too long for its node path reads the default, never a cut name's node;
// the empty name reads the default.
int log_level_in(arbo_tree *tree, const char *name) {
    char node[LOG_NODE_PATH_SIZE];
    char con[LOG_CON_SIZE] = {};
    int found = 0;
    if (*name != '\0' && log_node_form(node, name) == 0)
        found = ARBO_GetNodeCon(tree, node, con, LOG_CON_SIZE);
    if (found != 1) (void)ARBO_GetNodeCon(tree, LOG_LEVEL_PATH, con, LOG_CON_SIZE);
    return log_level_of(con);
}

// The levels of record names. A record sent under an explicit name whose node is in log.cfg is
// filtered by that node's level; every other record by the registered module's. Each reload
// that reads the file builds a table of every name with a node of its own (the names below
// "log/level", as the registered name's node is found: a node of a name holding '/' may be a
// child "a/b" or a grandchild "b" of "a", the first in the file's order winning) and publishes
// it through log_names; emitting calls look names up in it without a lock or a system call.
//
// A table is never changed once published. Readers announce the table they read in a hazard
// slot of their thread; a table taken out of use (a newer one published) waits in the retired
// list of the check until no slot holds it, and only then is freed. So a reader never reads a
// freed table, and readers write only lines of their own thread's slot.

// One name of a table: its hash, where its characters lie behind the slots, their count (0:
// the slot is free), its level, and whether it is the registered module's name when the table
// was made (that name keeps the level of log_curlevel(), so both ways of naming it agree).
struct log_name_entry {
    uint64_t hash;
    uint32_t off;
    uint16_t len;
    uint8_t level;  // 0 to 5
    uint8_t registered;
};

// A table in one allocation: this header, mask + 1 entries (a power of two, at least twice the
// names), then the names' characters. Under log_check_mutex while it is being made and while
// it waits on the retired list (retired_next); read-only for everyone once published.
struct log_name_table {
    uint32_t mask;
    uint32_t count;   // names in the table
    uint32_t others;  // names other than the registered one
    uint32_t chars;   // bytes of characters behind the entries
    log_name_table *retired_next;
    log_name_entry *entries() { return reinterpret_cast<log_name_entry *>(this + 1); }
    const log_name_entry *entries() const {
        return reinterpret_cast<const log_name_entry *>(this + 1);
    }
    const char *text() const { return reinterpret_cast<const char *>(entries() + mask + 1); }
    char *text() { return reinterpret_cast<char *>(entries() + mask + 1); }
};
static_assert(sizeof(log_name_table) % alignof(log_name_entry) == 0, "entries follow aligned");

constexpr uint32_t LOG_NAMES_MAX = 1U << 20;  // names a table holds; more are not looked up

// The table that lookups read: the last one made, or null when it holds no name other than
// the registered one (then every record is filtered by the registered module's level and a
// lookup costs one load). Stored under log_check_mutex; loaded by any emitting call.
alignas(64) std::atomic<log_name_table *> log_names{nullptr};
// Under log_check_mutex: the last table made, published or not (a registration makes a copy
// of it with the new name marked), and the tables taken out of use that a slot may still hold.
log_name_table *log_names_kept = nullptr;
log_name_table *log_names_retired = nullptr;

// A reader's announcement. Slots are made on a thread's first lookup and never freed: a thread
// that ends gives its slot back (taken false) for a later thread to reuse, so there are never
// more slots than threads that made lookups at one time. Padded so that the words two
// threads' slots write never share a cache line (slots come from malloc, which aligns less).
constexpr size_t LOG_HAZARD_SIZE = 128;
struct log_hazard {
    std::atomic<const log_name_table *> held{nullptr};  // written by its thread only
    std::atomic<bool> taken{false};                     // owned by a thread
    log_hazard *next = nullptr;                         // set before it is listed; fixed
    char pad[LOG_HAZARD_SIZE - 3 * sizeof(void *)] = {};
};
static_assert(sizeof(log_hazard) >= LOG_HAZARD_SIZE, "slots lie at least a line apart");
std::atomic<log_hazard *> log_hazards{nullptr};  // every slot; pushed to, never shrunk

// The calling thread's slot; its destructor, at the thread's end, gives the slot back. A call
// made later still in that thread's end (another thread-local object's destructor logging)
// makes no lookup: its slot may already be another thread's.
struct log_hazard_owner {
    log_hazard *slot = nullptr;
    bool gone = false;
    log_hazard_owner() = default;
    log_hazard_owner(const log_hazard_owner &) = delete;
    log_hazard_owner &operator=(const log_hazard_owner &) = delete;
    ~log_hazard_owner() {
        gone = true;
        if (slot == nullptr) return;
        slot->held.store(nullptr, std::memory_order_release);
        slot->taken.store(false, std::memory_order_release);
        slot = nullptr;
    }
};
thread_local log_hazard_owner log_my_hazard;

// The calling thread's slot: taken on its first lookup (a free one, else a new one listed).
// Null when memory runs out or the thread is ending; the lookup is then not made.
log_hazard *log_hazard_mine() {
    log_hazard *h = log_my_hazard.slot;
    if (h != nullptr || log_my_hazard.gone) return h;
    for (h = log_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        bool free_slot = false;
        if (h->taken.compare_exchange_strong(free_slot, true, std::memory_order_acquire)) break;
    }
    if (h == nullptr) {
        void *mem = malloc(sizeof(log_hazard));
        if (mem == nullptr) return nullptr;
        h = new (mem) log_hazard;
        h->taken.store(true, std::memory_order_relaxed);
        (void)known_push(log_hazards, h, &log_hazard::next, std::memory_order_release);
    }
    log_my_hazard.slot = h;
    return h;
}

// FNV-1a over the name's characters, at most LOG_MODULE_MAX + 1 of them; *len gets their
// count (LOG_MODULE_MAX + 1 for a name too long for a node of its own).
uint64_t log_name_hash(const char *name, size_t *len) {
    uint64_t h = 0xcbf29ce484222325ULL;
    size_t n = 0;
    for (; n <= LOG_MODULE_MAX && name[n] != '\0'; ++n) {
        h ^= static_cast<unsigned char>(name[n]);
        h *= 0x100000001b3ULL;
    }
    *len = n;
    return h;
}

const log_name_entry *log_names_find(const log_name_table *t, const char *name, size_t len,
                                     uint64_t hash) {
    const log_name_entry *e = t->entries();
    for (uint32_t i = static_cast<uint32_t>(hash) & t->mask;; i = (i + 1) & t->mask) {
        if (e[i].len == 0) return nullptr;
        if (e[i].hash == hash && e[i].len == len && memcmp(t->text() + e[i].off, name, len) == 0)
            return &e[i];
    }
}

// Frees every retired table that no slot holds. Caller holds log_check_mutex.
void log_names_reclaim() {
    assert(log_check_held());
    log_name_table **link = &log_names_retired;
    while (*link != nullptr) {
        log_name_table *t = *link;
        bool held = false;
        for (log_hazard *h = log_hazards.load(std::memory_order_acquire); h != nullptr && !held;
             h = h->next)
            held = h->held.load(std::memory_order_seq_cst) == t;
        if (held) {
            link = &t->retired_next;
        } else {
            *link = t->retired_next;
            free(t);
        }
    }
}

// Makes t (may be null) the table of the names and takes the one before out of use. Caller
// holds log_check_mutex.
void log_names_publish(log_name_table *t) {
    assert(log_check_held());
    log_name_table *old = log_names_kept;
    log_names_kept = t;
    // Sequentially consistent, against the reader's announcement and second look: a reader
    // whose second look still found old has announced it before this store, so the scan in
    // log_names_reclaim() sees its slot holding it.
    log_names.store(t != nullptr && t->others > 0 ? t : nullptr, std::memory_order_seq_cst);
    if (old != nullptr) {
        old->retired_next = log_names_retired;
        log_names_retired = old;
    }
    log_names_reclaim();
}

// A new table of room for count names and chars characters, empty; null without memory.
log_name_table *log_names_alloc(uint32_t count, uint32_t chars) {
    uint32_t slots = 4;
    while (slots < 2 * count) slots *= 2;
    const size_t bytes = sizeof(log_name_table) + slots * sizeof(log_name_entry) + chars;
    void *mem = calloc(1, bytes);
    if (mem == nullptr) return nullptr;
    log_name_table *t = static_cast<log_name_table *>(mem);
    t->mask = slots - 1;
    return t;
}

// Enters name (len characters) at level unless the table holds it already: the first node of
// a name in the file's order is the one its node path finds.
void log_names_add(log_name_table *t, const char *name, size_t len, int level, bool registered) {
    size_t n = 0;
    const uint64_t hash = log_name_hash(name, &n);
    (void)n;  // name is zero-terminated at len
    if (log_names_find(t, name, len, hash) != nullptr) return;
    // At least twice as many slots as names, so that a probe always meets an empty one.
    assert(2 * (static_cast<size_t>(t->count) + 1) <= static_cast<size_t>(t->mask) + 1);
    assert(len > 0 && len <= LOG_MODULE_MAX && level >= 0 && level <= LOG_DEBUG);
    log_name_entry *e = t->entries();
    uint32_t i = static_cast<uint32_t>(hash) & t->mask;
    while (e[i].len != 0) i = (i + 1) & t->mask;
    e[i].hash = hash;
    e[i].off = t->chars;
    e[i].len = static_cast<uint16_t>(len);
    e[i].level = static_cast<uint8_t>(level);
    e[i].registered = registered ? 1 : 0;
    memcpy(t->text() + t->chars, name, len);
    t->chars += static_cast<uint32_t>(len);
    ++t->count;
    if (!registered) ++t->others;
}

// Walks the nodes below node in the file's order, path holding the names from "log/level"
// down to node (len characters, room for LOG_MODULE_MAX and a zero): counts them (t null) or
// enters them. Names longer than LOG_MODULE_MAX, and names holding a zero byte, have no node
// path and are left out, with everything below them.
void log_names_walk(arbo_node *node, char *path, size_t len, log_name_table *t, const char *reg,
                    uint32_t *count, uint32_t *chars) {
    const int kids = TREE_GetChildCount(node);
    for (int i = 0; i < kids; ++i) {
        arbo_node *kid = TREE_GetChild(node, i);
        const char *name = arbo_node_name(kid);
        const size_t n = arbo_node_name_len(kid);
        if (kid == nullptr || n == 0 || strlen(name) != n) continue;
        const size_t at = len == 0 ? 0 : len + 1;
        if (at + n > LOG_MODULE_MAX) continue;
        if (len != 0) path[len] = '/';
        memcpy(path + at, name, n);
        path[at + n] = '\0';
        if (*count >= LOG_NAMES_MAX) return;
        if (t == nullptr) {
            ++*count;
            *chars += static_cast<uint32_t>(at + n);
        } else {
            char con[LOG_CON_SIZE] = {};
            const char *text = arbo_node_con(kid);
            memcpy(con, text, strnlen(text, LOG_CON_SIZE - 1));
            log_names_add(t, path, at + n, log_level_of(con), strcmp(path, reg) == 0);
            ++*count;
        }
        log_names_walk(kid, path, at + n, t, reg, count, chars);
        path[len] = '\0';
    }
}

// The table of the names in tree, reg being the registered name; null when memory runs out.
log_name_table *log_names_make(arbo_tree *tree, const char *reg) {
    arbo_node *levels = ARBO_GetNodeByName(tree, LOG_LEVEL_PATH);
    char path[LOG_MODULE_MAX + 1] = {};
    uint32_t count = 0;
    uint32_t chars = 0;
    log_names_walk(levels, path, 0, nullptr, reg, &count, &chars);
    log_name_table *t = log_names_alloc(count, chars);
    if (t == nullptr) return nullptr;
    uint32_t entered = 0;
    log_names_walk(levels, path, 0, t, reg, &entered, &chars);
    return t;
}

// A copy of the kept table with reg as the registered name (a registration that could not
// read the file); null when there is none or memory runs out.
log_name_table *log_names_remark(const char *reg) {
    const log_name_table *old = log_names_kept;
    if (old == nullptr) return nullptr;
    log_name_table *t = log_names_alloc(old->count, old->chars);
    if (t == nullptr) return nullptr;
    const log_name_entry *e = old->entries();
    char name[LOG_MODULE_MAX + 1];
    for (uint32_t i = 0; i <= old->mask; ++i) {
        if (e[i].len == 0) continue;
        memcpy(name, old->text() + e[i].off, e[i].len);
        name[e[i].len] = '\0';
        log_names_add(t, name, e[i].len, e[i].level, strcmp(name, reg) == 0);
    }
    return t;
}

// Looks at log.cfg and, when it changed since the last look (or always, with force), reads
// the registered module's level from it into log_level and the names' levels into a new
// table. A file that cannot be had (no CONF_DIR, no file, not a regular file, unreadable,
// malformed) keeps the cached level and table. Returns whether the file was read. Caller holds
// log_check_mutex.
bool log_look(bool force) {
    assert(log_check_held());
    // An unusable CONF_DIR leaves the path empty, so the next check looks again.
    if (log_cfg_path[0] == '\0') {
        log_config now;
        log_config_read(&now);
        if (now.cfg_path[0] == '\0') return false;
        static_assert(sizeof now.cfg_path == sizeof log_cfg_path, "the same path");
        memcpy(log_cfg_path, now.cfg_path, sizeof log_cfg_path);
    }

    rz_file_stamp id;
    if (rz_file_stamp_path(log_cfg_path, &id) != 0 || id.exists == 0) return false;
    const bool same = rz_file_stamp_same(&id, &log_last_id) != 0;
    if (same && !force && !log_last_failed) return false;
    // Remembered before opening. A file that does not parse (or holds no node) is not read
    // again until it changes; one that could not be opened or read (its mode, an I/O error,
    // gone meanwhile) is tried again at the next check, since a chmod that mends it changes
    // neither its time, its size nor its inode.
    log_last_id = id;
    arbo_status why = ARBO_OK;
    arbo_tree *tree = arbo_open(log_cfg_path, &why);
    log_last_failed = tree == nullptr && why != ARBO_MALFORMED && why != ARBO_NOTREE;
    if (tree == nullptr) return false;
    char name[LOG_NAME_SIZE];
    (void)log_name_copy(name, sizeof name);
    // The table first: a record of a name is then filtered by the new file's level no later
    // than one of the registered name. Without memory for it the old table stays.
    log_name_table *names = log_names_make(tree, name);
    if (names != nullptr) log_names_publish(names);
    log_level.store(log_level_in(tree, name), std::memory_order_relaxed);
    (void)ARBO_CloseSchFile(tree);
    return true;
}

// One check of log.cfg at clock time now: one for every second the clock shows, whichever way
// it moved since the last. Caller holds log_check_mutex.
void log_check(time_t now) {
    assert(log_check_held());
    // Another thread may have made the check between our look and our lock. (A thread that
    // read the clock just before another's check and took the lock after it makes one more
    // check for an earlier second; nothing but a stat and perhaps a read is lost.)
    if (now == log_last_check.load(std::memory_order_relaxed)) return;
    log_last_check.store(now, std::memory_order_relaxed);
    log_look(false);
}

// One reading, change and save of the file at path for log_store(), under its lock; node is
// the path of name's node (null name: the default's). Returns 0 when stored or nothing needed
// storing (*holds, when not null, then gets the level the file gives name), 1 when the file
// changed under the save and must be read again, -1 when nothing can be stored.
int log_store_once(const char *path, const char *name, const char *node, int level, bool only_below,
                   int *holds) {
    arbo_status why = ARBO_OK;
    // A missing file, or one of comments only, starts a new tree; one that cannot be read, or
    // is caught half rewritten, is never replaced.
    arbo_tree *tree = arbo_open_for_store(path, LOG_ROOT, &why);
    if (tree == nullptr) return -1;
    int rc = -1;
    if (only_below && why == ARBO_OK &&
        log_level_in(tree, name != nullptr ? name : "") >= LOG_FATAL) {
        if (holds != nullptr) *holds = log_level_in(tree, name != nullptr ? name : "");
        rc = 0;
    } else {
        char scratch[LOG_CON_SIZE];
        bool ready = true;
        // A tree without the default's node (new, or written so by hand) gets an empty one,
        // the parent of the modules' nodes.
        if (ARBO_GetNodeByName(tree, LOG_LEVEL_PATH) == nullptr)
            ready = ARBO_AppendNode(tree, LOG_ROOT, LOG_LEVEL_CHILD) != nullptr;
        if (ready && name != nullptr && ARBO_GetNodeCon(tree, node, scratch, LOG_CON_SIZE) != 1)
            ready = ARBO_AppendNode(tree, LOG_LEVEL_PATH, name) != nullptr;
        char text[LOG_CON_SIZE];
        const int n = snprintf(text, sizeof text, "%d", level);  // one digit
        // A tree of another root is not ours to save: arbo_store_save() refuses it. A tree
        // that already held the level is not written at all.
        if (ready && ARBO_SetNodeCon(tree, node, text, n) == 0)
            rc = arbo_store_save(tree, LOG_ROOT, path);
        if (rc == 0 && holds != nullptr) *holds = level;
    }
    if (ARBO_CloseSchFile(tree) != 0) rc = -1;
    return rc;
}

constexpr int LOG_STORE_TRIES = 8;  // readings of a file that others keep rewriting in place

// Stores level for name (null or empty: the default) under the store lock, so that stores of
// any number of processes and threads all hold. With only_below, as a registration stores:
// nothing is stored when the file already gives the name LOG_FATAL or more, so a level that
// another process stored since the caller looked is never overwritten. A file that already
// holds the level is not written. A file rewritten in place while the store was under way (an
// editor takes no lock) is read again and the change made anew, up to LOG_STORE_TRIES times.
// Returns 0 when stored (or, with only_below, when there was nothing to store), -1 when
// nothing was stored; with 0, *holds (when not null) receives the level the file now gives the
// name.
int log_store(const char *name, int level, bool only_below, int *holds) {
    log_config now;
    log_config_read(&now);
    const char *path = now.cfg_path;
    if (*path == '\0') return -1;
    const bool module = name != nullptr && *name != '\0';
    char node[LOG_NODE_PATH_SIZE];
    if (module) {
        if (log_node_form(node, name) != 0) return -1;
    } else {
        memcpy(node, LOG_LEVEL_PATH, sizeof LOG_LEVEL_PATH);
    }

    level = known_level_clamp(level);
    const int lock = arbo_lock(path);
    if (lock < 0) return -1;
    int rc = 1;
    for (int tries = 0; rc == 1 && tries < LOG_STORE_TRIES; ++tries)
        rc = log_store_once(path, module ? name : nullptr, node, level, only_below, holds);
    arbo_unlock(lock);
    return rc == 0 ? 0 : -1;
}

// fork() while another thread is inside the client: the child has only the forking thread, so
// a lock that another thread held at the fork would stay locked in the child for ever (its
// registrations would hang, its reloads never be made) and the state under it would be half
// changed. So the client's locks are all held across every fork, taken in one order (the
// check's, the name's, the socket's): the fork waits for a check, a name's storing or a
// socket's creation under way, each short and none waiting on anything else, and parent and
// child go on with every lock free and all state whole. The store's file lock is not among
// them, since it may be waited for long (another process's store): the child closes its
// copies of the parent's lock files (arbo_after_fork_child), and the parent's unlock gives the
// lock back for any copy left.
void log_fork_prepare() {
    pthread_mutex_lock(&log_check_mutex);
    pthread_mutex_lock(&log_name_mutex);
    logexhg_fork_hold(true);
}

void log_fork_release() {
    logexhg_fork_hold(false);
    pthread_mutex_unlock(&log_name_mutex);
    pthread_mutex_unlock(&log_check_mutex);
}

// In the child, also the copies of the store lock files that the parent's stores had open,
// and the hazard slots of the threads that the child does not have: given back, holding
// nothing, so that they neither keep tables from being freed nor stay taken for ever.
void log_fork_child() {
    for (log_hazard *h = log_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        if (h == log_my_hazard.slot) continue;
        h->held.store(nullptr, std::memory_order_relaxed);
        h->taken.store(false, std::memory_order_release);
    }
    log_fork_release();
    arbo_after_fork_child();
}

bool log_fork_register() noexcept {
    rz_proc_atfork(log_fork_prepare, log_fork_release, log_fork_child);
    return true;
}

// Made when the library is loaded, before any thread can be inside it.
[[maybe_unused]] const bool log_fork_ready = log_fork_register();

// The test seams reach the clock where it is, on the hot line; set once, as the library loads.
bool log_clock_publish() noexcept {
    known_hooks.clock = &log_hot.clock;
    return true;
}
[[maybe_unused]] const bool log_clock_ready = log_clock_publish();

}  // namespace

// Read by every emitting call; aligned so that it starts a line of its own rather than sits
// behind some variable written often.
alignas(64) std::atomic<log_echo_fn> log_echo{log_echo_none};  // stored by log_setname; read by
                                                               // emitters

int log_name_level(const char *name, int cur) {
    if (log_names.load(std::memory_order_relaxed) == nullptr) return cur;
    size_t len = 0;
    const uint64_t hash = log_name_hash(name, &len);
    if (len == 0 || len > LOG_MODULE_MAX) return cur;
    log_hazard *h = log_hazard_mine();
    if (h == nullptr) return cur;
    // Announce the table, then look again that it is still the one published: from then on
    // it is not freed until the announcement is withdrawn (see log_names_publish).
    const log_name_table *t = log_names.load(std::memory_order_seq_cst);
    while (t != nullptr) {
        h->held.store(t, std::memory_order_seq_cst);
        const log_name_table *again = log_names.load(std::memory_order_seq_cst);
        if (again == t) break;
        t = again;
    }
    int level = cur;
    if (t != nullptr) {
        const log_name_entry *e = log_names_find(t, name, len, hash);
        if (e != nullptr && e->registered == 0) level = e->level;
    }
    h->held.store(nullptr, std::memory_order_release);
    return level;
}

int log_curlevel_due(time_t now) {
    if (pthread_mutex_trylock(&log_check_mutex) != 0)
        return log_level.load(std::memory_order_relaxed);
    log_check(now);
    const int level = log_level.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&log_check_mutex);
    return level;
}

size_t log_name_copy(char *out, size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    const size_t want = cap - 1 < LOG_NAME_SIZE - 1 ? cap - 1 : LOG_NAME_SIZE - 1;
    const size_t words = want / sizeof(uint64_t) + 1;  // the words holding bytes 0..want
    assert(words <= LOG_NAME_WORDS);
    uint64_t w[LOG_NAME_WORDS];
    for (unsigned tries = 0;; ++tries) {
        const unsigned seq = log_name_seq.load(std::memory_order_acquire);
        if ((seq & 1U) == 0) {
            // Acquire loads keep the second look at the sequence behind the words.
            for (size_t i = 0; i < words; ++i) w[i] = log_name[i].load(std::memory_order_acquire);
            if (log_name_seq.load(std::memory_order_relaxed) == seq) break;
        }
        // A writer stores 16 words; only a preempted one keeps a reader here for long.
        if (tries >= 64) rz_thread_yield();
    }
    // The stored name is zero-filled behind its end, so its first zero byte ends it.
    size_t n = want;
    for (size_t i = 0; i < words; ++i) {
        const size_t z = log_first_zero(w[i]);
        if (z < sizeof(uint64_t)) {
            n = std::min(want, i * sizeof(uint64_t) + z);
            break;
        }
    }
    // Copy whole words as far as out has room, then single bytes: the bytes behind the name
    // are zeros, and the terminator at n also cuts a name longer than want. (Copies of a fixed
    // size stay plain moves; one memcpy of a varying size costs more than the whole name.)
    const unsigned char *src = reinterpret_cast<const unsigned char *>(w);
    const size_t upto = std::min(cap, words * sizeof(uint64_t));
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= upto; at += sizeof(uint64_t))
        memcpy(out + at, src + at, sizeof(uint64_t));
    for (; at < upto; ++at) out[at] = static_cast<char>(src[at]);
    assert(n < cap && upto <= cap);
    out[n] = '\0';
    return n;
}

void log_echo_none(const char *name, int level, const char *text) {
    (void)name;
    (void)level;
    (void)text;
}

void log_echo_print(const char *name, int level, const char *text) {
    (void)printf("%-16s[%s]\t%s\n\n", name != nullptr ? name : "",
                 LOG_ECHO_WORDS[known_level_clamp(level) - 1], text != nullptr ? text : "");
}

void log_level_reset() {
    log_name_store(nullptr);
    pthread_mutex_lock(&log_check_mutex);
    log_level.store(LOG_NONE, std::memory_order_relaxed);
    log_last_check.store(0, std::memory_order_relaxed);
    log_last_id = rz_file_stamp{};
    log_last_failed = false;
    log_cfg_path[0] = '\0';
    log_names_publish(nullptr);
    pthread_mutex_unlock(&log_check_mutex);
    log_echo.store(log_echo_none, std::memory_order_release);
    log_hot.clock.store(time, std::memory_order_relaxed);
}

// Registers name: stores it, reads its level and, when that is below LOG_FATAL, stores
// LOG_NONE for it so that the module gets an entry of its own (the full name is stored, not
// the cut copy; the empty name sets the default). Null does nothing.
//
// The level decided on is the one the file holds for the new name: the registration waits for
// a check under way and reads the file itself, whatever the clock and the cached level say,
// and the store adds LOG_NONE only where the file, read again under the store lock, still gives
// less than LOG_FATAL. A level that an operator configured is thus never overwritten. Only
// when there is no file to read (or it cannot be read) does the cached level decide. The empty
// name leaves the client unregistered, so it reads nothing and the cached level decides.
//
// Once the store is made, the module's level is the one the file then gives it (LOG_NONE, or
// the level another process stored meanwhile), at once rather than at the next check, unless
// another registration has changed the name since.
extern "C" void log_setname(const char *name) {
    if (name == nullptr) return;
    log_name_store(name);
    int level = log_level.load(std::memory_order_relaxed);
    if (*name != '\0') {
        pthread_mutex_lock(&log_check_mutex);
        // Counts as this second's check.
        log_last_check.store(log_now(), std::memory_order_relaxed);
        // The names' table marks the new name as the registered one, read from the file or,
        // when it cannot be read, copied from the table there is.
        if (!log_look(true)) {
            log_name_table *names = log_names_remark(name);
            if (names != nullptr) log_names_publish(names);
        }
        level = log_level.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&log_check_mutex);
    }
    int holds = level;
    if (level < LOG_FATAL && log_store(name, LOG_NONE, true, &holds) == 0 && *name != '\0') {
        pthread_mutex_lock(&log_check_mutex);
        char now[LOG_NAME_SIZE];
        const size_t n = log_name_copy(now, sizeof now);
        if (n == strnlen(name, LOG_NAME_SIZE - 1) && memcmp(now, name, n) == 0)
            log_level.store(holds, std::memory_order_relaxed);
        pthread_mutex_unlock(&log_check_mutex);
    }
    log_config now;
    log_config_read(&now);
    if (now.echo) log_echo.store(log_echo_print, std::memory_order_release);
}

extern "C" void log_unsetname(void) { log_name_store(nullptr); }

// Opens (or, when there is no file or it holds no node, starts) the tree under the store lock,
// sets the node's content to the clamped level and saves, unless the file held that level
// already. An existing file that cannot be read (not a regular file, malformed, unreadable,
// caught changing) is never replaced; a file of another root is not saved. Returns 0 when the
// file holds the level, -1 when it does not: no usable CONF_DIR, a name too long, a file that
// cannot be read or replaced, a failed save, no memory.
extern "C" int log_setlevel(const char *name, int level) {
    return log_store(name, level, false, nullptr);
}

// Lists every child of "log/level" with its level word; the default is not listed. Returns 0
// and writes nothing when there is no usable CONF_DIR or no readable tree.
extern "C" int log_listlevel(FILE *out) {
    if (out == nullptr) out = stdout;
    log_config now;
    log_config_read(&now);
    if (now.cfg_path[0] == '\0') return 0;
    arbo_tree *tree = ARBO_OpenSchFile(now.cfg_path);
    if (tree == nullptr) return 0;
    arbo_node *levels = ARBO_GetNodeByName(tree, LOG_LEVEL_PATH);
    const int count = TREE_GetChildCount(levels);
    for (int i = 0; i < count; ++i) {
        const arbo_node *child = TREE_GetChild(levels, i);
        if (child == nullptr) continue;
        (void)fprintf(out, "\t%-32s", arbo_node_name(child));
        // Listed as read: a level word as its level, a number without clamping.
        const int word = log_level_word(arbo_node_con(child));
        const long v = word != 0 ? word : log_atol(arbo_node_con(child));
        (void)fputs(v >= LOG_NONE && v <= LOG_DEBUG ? LOG_LIST_WORDS[v - 1] : "INVALID\n", out);
    }
    return ARBO_CloseSchFile(tree);
}

// A file that cannot be opened is a failure, not an empty listing: the caller would otherwise
// take a listing that was never written for one that holds no module.
extern "C" int log_listlevel2file(const char *path) {
    if (path == nullptr) return -1;
    FILE *f = fopen(path, "w");
    if (f == nullptr) return -1;
    (void)log_listlevel(f);
    return fclose(f);
}
