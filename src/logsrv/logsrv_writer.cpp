// SPDX-License-Identifier: MIT
// The writer thread of the log server: it walks the module table in passes, opens each
// module's log file on its first visit, empties the module's queue into it as numbered
// entries, rotates a file grown past LOGSRV_ROTATE_SIZE to its single backup, and closes every
// file when the server stops.
//
// The writer thread runs logsrv_writer() alone; it is the only thread that opens, writes,
// rotates or closes log files, the only one that changes a node's count, path, size and file,
// and the only user of the entry, time and pass state below. It waits only in logsrv_wait(),
// at the end of a pass.
//
// A pass visits the modules in ascending order of name, as a walk over the whole table would,
// but only those on the ready list: the receiver lists a module when it queues a copy for it
// (or creates it), so an idle module is never looked at. The pass keeps the listed modules in
// a heap ordered by name; a module listed while the pass runs joins it when its name lies ahead
// of the last one visited, and waits for the next pass otherwise, just as a walk would have
// found it ahead of its position or behind it. A pass thus costs O(k log k) for k modules with
// work, whatever the number of idle ones, and each entry is composed in one buffer and handed
// to the file in one write.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logsrv/logsrv.h"

namespace {

constexpr const char *LOGSRV_WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *LOGSRV_MON[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *LOGSRV_TAG[5] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};
constexpr int LOGSRV_HEX_ROW = 20;              // raw bytes to a row
constexpr size_t LOGSRV_TRIM_BYTES = 4u << 20;  // copies released before memory goes back
constexpr size_t LOGSRV_PASS_MIN = 64;          // first capacity of the pass heap

char logsrv_time_buf[LOGSRV_TIME_SIZE];    // writer thread only: the text of log_timestr()
char logsrv_entry_buf[LOGSRV_ENTRY_SIZE];  // writer thread only: the entry being composed

// The texts of the last two seconds converted, as an entry shows two times that are mostly
// equal or a second apart: a local-time conversion costs more than the write of an entry.
// Writer thread only; emptied by log_timestr_reset().
struct logsrv_time_slot {
    bool used;
    time_t when;
    char text[LOGSRV_TIME_SIZE];
};
logsrv_time_slot logsrv_time_cache[2];
unsigned logsrv_time_next = 0;  // the slot the next conversion replaces

// The pass in progress: the listed modules still to visit, as a min-heap by name, and the
// modules listed for the next pass (linked through ready_next). The heap grows with realloc and
// is kept for the whole run. Writer thread only; emptied as the writer starts.
struct logsrv_pass_state {
    log_node **heap;
    size_t count;
    size_t cap;
    log_node *later;
};
logsrv_pass_state logsrv_pass;

// Appends to a fixed buffer; what does not fit is cut, and the length never passes cap.
struct logsrv_out {
    char *buf;
    size_t cap;
    size_t len;
};

void logsrv_put(logsrv_out &o, const char *s, size_t n) {
    const size_t room = o.cap - o.len;
    if (n > room) n = room;
    std::memcpy(o.buf + o.len, s, n);
    o.len += n;
}

// Opens path for appending, close-on-exec, and unbuffered: each entry is handed over whole in
// one fwrite(), which an unbuffered stream passes on as one write, and no per-file buffer is
// kept for the many modules that a server may serve.
FILE *logsrv_fopen(const char *path) {
    FILE *f = fopen(path, "ae");
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// The rotation: the file goes to its backup "<path>.bak", replacing an older one, and path is
// opened anew. Failures of the removal and the renaming are not looked at (the same file is
// then reopened and grows on). When the reopening fails the node is left with no file and size 0,
// so the next pass tries to open it again.
void logsrv_rotate(log_node *node) {
    fclose(node->file);
    node->file = nullptr;
    char bak[LOGSRV_PATH_SIZE];
    const int n = snprintf(bak, sizeof bak, "%s.bak", node->path);
    // logsrv_open() refuses paths whose backup does not fit, so this holds unless path was
    // changed from outside; then the rotation only reopens the file.
    if (n > 0 && static_cast<size_t>(n) < sizeof bak) {
        (void)remove(bak);
        (void)rename(node->path, bak);
    }
    node->file = logsrv_fopen(node->path);
    node->size.store(0, std::memory_order_relaxed);
}

// The heap's order: the module that sorts first on top.
bool logsrv_heap_after(const log_node *a, const log_node *b) {
    return log_node_cmp(a, b, nullptr) > 0;
}

// Adds node to the pass; false when the heap cannot grow (the node then waits for the next
// pass, as the list of later ones needs no memory).
bool logsrv_pass_push(log_node *node) {
    logsrv_pass_state &p = logsrv_pass;
    if (p.count == p.cap) {
        const size_t cap = p.cap == 0 ? LOGSRV_PASS_MIN : p.cap * 2;
        void *grown = cap > SIZE_MAX / sizeof(log_node *)
                          ? nullptr
                          : std::realloc(static_cast<void *>(p.heap), cap * sizeof(log_node *));
        if (grown == nullptr) return false;
        p.heap = static_cast<log_node **>(grown);
        p.cap = cap;
    }
    p.heap[p.count++] = node;
    std::push_heap(p.heap, p.heap + p.count, logsrv_heap_after);
    return true;
}

void logsrv_pass_defer(log_node *node) {
    node->ready_next = logsrv_pass.later;
    logsrv_pass.later = node;
}

// Files a list of listed modules (linked through ready_next): into this pass when its name
// lies ahead of prev, the module visited last (null: none yet), else into the next pass.
void logsrv_pass_file(log_node *list, const log_node *prev) {
    while (list != nullptr) {
        log_node *node = list;
        list = node->ready_next;
        if ((prev != nullptr && log_node_cmp(node, prev, nullptr) <= 0) || !logsrv_pass_push(node))
            logsrv_pass_defer(node);
    }
}

// Starts a pass with the modules left for it by the last one and those listed since.
void logsrv_pass_begin() {
    log_node *later = logsrv_pass.later;
    logsrv_pass.later = nullptr;
    logsrv_pass_file(later, nullptr);
    logsrv_pass_file(logsrv_ready_take(), nullptr);
}

// The next module of the pass, in ascending order of name, after prev; null when the pass is
// done. Modules listed since the last look join the pass or wait for the next one.
log_node *logsrv_pass_next(const log_node *prev) {
    logsrv_pass_file(logsrv_ready_take(), prev);
    logsrv_pass_state &p = logsrv_pass;
    if (p.count == 0) return nullptr;
    std::pop_heap(p.heap, p.heap + p.count, logsrv_heap_after);
    return p.heap[--p.count];
}

// Asks for the first lines of a queued copy (its block header, the record header and the
// start of its text) to be fetched ahead of use.
void logsrv_prefetch_copy(const void *copy) {
    const char *p = static_cast<const char *>(copy);
    __builtin_prefetch(p - 16);
    __builtin_prefetch(p + 48);
    __builtin_prefetch(p + 112);
}

// One visit of a listed module: it is taken off the list, its file opened on the first visit,
// and its queue emptied into the file. Returns the bytes of the copies released.
size_t logsrv_visit(log_node *node) {
    // Cleared before the queue is looked at; the exchange pairs with the receiver's: a copy
    // queued before the receiver found the mark set is seen below, and one queued later lists
    // the module anew.
    (void)node->listed.exchange(false, std::memory_order_seq_cst);
    if (node->file == nullptr && node->size.load(std::memory_order_relaxed) == 0 &&
        logsrv_open(node) != 0) {
        // Failed: the copies queued so far are discarded, unwritten, on the next visit.
        logsrv_ready_add(node);
        return 0;
    }
    size_t released = 0;
    // The file test is made for every copy: a failed reopening discards the rest. Each copy is
    // taken one ahead of its turn, so that its bytes, written on the receiver's core, are
    // fetched while the entry before it is written.
    void *copy = queue_delete(node->queue);
    while (copy != nullptr) {
        void *next = queue_delete(node->queue);
        if (next != nullptr) logsrv_prefetch_copy(next);
        const size_t len = base_size(copy);
        if (node->file != nullptr) logsrv_write_entry(node, copy, len);
        base_free(&copy);
        released += len;
        copy = next;
    }
    // A reopening after a rotation failed: the next pass tries to open the file again.
    if (node->file == nullptr && node->size.load(std::memory_order_relaxed) == 0)
        logsrv_ready_add(node);
    return released;
}

}  // namespace

const char *logsrv_level_tag(int32_t level) {
    if (level < 1) level = 1;
    if (level > 5) level = 5;
    return LOGSRV_TAG[level - 1];
}

void log_timestr_reset() {
    std::memset(logsrv_time_cache, 0, sizeof logsrv_time_cache);
    logsrv_time_next = 0;
}

const char *log_timestr(int32_t t) {
    const time_t when = t < 0 ? time(nullptr) : static_cast<time_t>(t);
    for (const logsrv_time_slot &slot : logsrv_time_cache) {
        if (slot.used && slot.when == when) {
            std::memcpy(logsrv_time_buf, slot.text, sizeof logsrv_time_buf);
            return logsrv_time_buf;
        }
    }
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        snprintf(logsrv_time_buf, sizeof logsrv_time_buf, "??? ??? ?? ??:??:?? ????");
        return logsrv_time_buf;
    }
    snprintf(logsrv_time_buf, sizeof logsrv_time_buf, "%s %s %02d %02d:%02d:%02d %04d",
             LOGSRV_WDAY[tm.tm_wday], LOGSRV_MON[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec, tm.tm_year + 1900);
    logsrv_time_slot &slot = logsrv_time_cache[logsrv_time_next];
    logsrv_time_next = (logsrv_time_next + 1) % 2;
    slot.used = true;
    slot.when = when;
    std::memcpy(slot.text, logsrv_time_buf, sizeof slot.text);
    return logsrv_time_buf;
}

int logsrv_view_record(const void *rec, size_t len, logsrv_view *view) {
    if (rec == nullptr || view == nullptr || len < static_cast<size_t>(LOGEXHG_HDR)) return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(rec);
    log_record head;
    std::memcpy(&head, bytes, sizeof head);  // the copy may sit at any address (fuzz input)

    const size_t body = len - sizeof head;  // bytes behind the header
    const size_t text_len = head.text_len > 0 ? static_cast<size_t>(head.text_len) : 0;
    const size_t text_end = text_len < body ? text_len : body;
    const size_t hex_len = head.hex_len > 0 ? static_cast<size_t>(head.hex_len) : 0;
    const size_t hex_room = body - text_end;

    view->level = head.level;
    view->time = head.time;
    view->has_text = head.text_len > 0;
    view->text = reinterpret_cast<const char *>(bytes + sizeof head);
    view->text_n = strnlen(view->text, text_end);
    view->hex = bytes + sizeof head + text_end;
    view->hex_n = hex_len < hex_room ? hex_len : hex_room;
    return 0;
}

size_t logsrv_format_entry(char *buf, size_t cap, int32_t number, const logsrv_view *view,
                           const char *rec_time, const char *now_time) {
    if (buf == nullptr || cap == 0 || view == nullptr) return 0;
    logsrv_out o = {buf, cap, 0};
    // The header line "%-8d%-10s: (%s) -- (%s)\n", put together piece by piece: this runs for
    // every record, and a formatted print costs more than the rest of the entry.
    char digits_rev[12];
    size_t nd = 0;
    uint32_t v = number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    do {
        digits_rev[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (number < 0) digits_rev[nd++] = '-';
    char field[20];  // the number in 8 columns, then the tag in 10
    size_t nf = 0;
    while (nd > 0) field[nf++] = digits_rev[--nd];
    while (nf < 8) field[nf++] = ' ';
    logsrv_put(o, field, nf);
    const char *tag = logsrv_level_tag(view->level);
    const size_t nt = std::strlen(tag);  // at most 9
    logsrv_put(o, tag, nt);
    logsrv_put(o, "          ", 10 - nt);
    logsrv_put(o, ": (", 3);
    if (rec_time != nullptr) logsrv_put(o, rec_time, strnlen(rec_time, LOGSRV_TIME_SIZE));
    logsrv_put(o, ") -- (", 6);
    if (now_time != nullptr) logsrv_put(o, now_time, strnlen(now_time, LOGSRV_TIME_SIZE));
    logsrv_put(o, ")\n", 2);

    if (view->has_text) logsrv_put(o, view->text, view->text_n);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < view->hex_n; i++) {
        if (i % LOGSRV_HEX_ROW == 0) logsrv_put(o, "\n\t", 2);
        const unsigned b = view->hex[i];
        const char cell[3] = {digits[b >> 4], digits[b & 0xfu], ' '};
        logsrv_put(o, cell, sizeof cell);
    }
    logsrv_put(o, "\n\n", 2);
    return o.len;
}

int logsrv_open(log_node *node) {
    node->file = nullptr;
    if (std::strchr(node->name, '/') != nullptr || std::strchr(node->name, '\\') != nullptr) {
        node->path[0] = '\0';
        node->size.store(-1, std::memory_order_relaxed);
        return -1;
    }
    const char *dir = getenv("LOG_DIR");
    if (dir == nullptr || *dir == '\0') dir = ".";
    const int n = snprintf(node->path, sizeof node->path, "%s/%s.log", dir, node->name);
    // The backup path, four characters longer, must fit the same size with its zero.
    if (n < 0 || static_cast<size_t>(n) + 4 >= sizeof node->path) {
        node->path[0] = '\0';
        node->size.store(-1, std::memory_order_relaxed);
        return -1;
    }
    node->file = logsrv_fopen(node->path);
    if (node->file == nullptr) {
        node->size.store(-1, std::memory_order_relaxed);
        return -1;
    }
    // The size of the file as opened; one whose size cannot be read counts as empty, and one
    // beyond the int range as the largest int (it is rotated before its first entry either way).
    struct stat st;
    int32_t size = 0;
    if (fstat(fileno(node->file), &st) == 0 && st.st_size > 0)
        size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    node->size.store(size, std::memory_order_relaxed);
    return 0;
}

int logsrv_write_entry(log_node *node, const void *rec, size_t len) {
    logsrv_view view;
    if (node == nullptr || node->file == nullptr || logsrv_view_record(rec, len, &view) != 0)
        return 0;
    if (node->size.load(std::memory_order_relaxed) > LOGSRV_ROTATE_SIZE) {
        logsrv_rotate(node);
        if (node->file == nullptr) return 0;  // the record is discarded, unnumbered
    }
    // Wraps at the int range rather than overflowing, after 2^31 entries of one module.
    node->count = static_cast<int32_t>(static_cast<uint32_t>(node->count) + 1u);

    char rec_time[LOGSRV_TIME_SIZE];
    std::memcpy(rec_time, log_timestr(view.time), sizeof rec_time);
    const char *now_time = log_timestr(-1);
    const size_t n = logsrv_format_entry(logsrv_entry_buf, sizeof logsrv_entry_buf, node->count,
                                         &view, rec_time, now_time);
    // The stream is unbuffered, so nothing of it waits in a buffer: the entry goes straight to
    // its descriptor, in one write that a full entry's success leaves flushed.
    const int fd = fileno(node->file);
    size_t written = 0;
    while (written < n) {
        const ssize_t w = write(fd, logsrv_entry_buf + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    if (written < n) {
        // A full disk (or another write error) took part of the entry only: cut that part off
        // again, so that the file keeps whole entries, and the entry counts as not written.
        struct stat st;
        if (written > 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(written))
            (void)ftruncate(fd, st.st_size - static_cast<off_t>(written));
        node->count = static_cast<int32_t>(static_cast<uint32_t>(node->count) - 1u);
        return 0;
    }

    const int32_t size = node->size.load(std::memory_order_relaxed);
    const size_t room = static_cast<size_t>(INT32_MAX - size);
    node->size.store(size + static_cast<int32_t>(written < room ? written : room),
                     std::memory_order_relaxed);
    return 0;
}

void *logsrv_writer(void *) {
    // A log file that is a pipe whose reader went away would end the host process with SIGPIPE
    // at the next entry. Blocked on this thread only, the write fails with EPIPE instead and
    // the entry is lost as on any failed write; the host's own handling of the signal stays.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // The time texts follow the TZ of the moment the server starts.
    tzset();
    log_timestr_reset();
    logsrv_pass.count = 0;
    logsrv_pass.later = nullptr;
    size_t released = 0;  // bytes of copies released since memory was last handed back
    for (;;) {
        // The state is read before the list is taken: every module listed before the receiver
        // ended is then in this pass.
        const bool last = logsrv_state.load(std::memory_order_acquire) > 0;
        logsrv_pass_begin();
        const log_node *prev = nullptr;  // the module visited last in this pass
        while (log_node *node = logsrv_pass_next(prev)) {
            released += logsrv_visit(node);
            prev = node;
        }
        if (last) break;
        // A burst that queued much leaves the memory it took with the C allocator: give it
        // back when the writer is about to idle (no wake-up pending), not between the passes
        // of a burst, rather than keep a burst's size for the rest of the run.
        if (released >= LOGSRV_TRIM_BYTES && !logsrv_wake_pending()) {
            base_trim();
            released = 0;
        }
        logsrv_wait();
    }
    // Every file is closed, also those of modules that had no work in the last pass.
    avl_traverser walk;
    std::memset(&walk, 0, sizeof walk);
    while (void *item = avl_traverse(log_tree, &walk)) {
        log_node *node = static_cast<log_node *>(item);
        if (node->file != nullptr) fclose(node->file);
        node->file = nullptr;
    }
    std::free(logsrv_pass.heap);
    logsrv_pass = logsrv_pass_state{};
    return nullptr;
}
