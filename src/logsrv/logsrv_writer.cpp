// SPDX-License-Identifier: MIT
// The writer thread of the log server: it walks the module table in passes, opens each
// module's log file on its first visit, empties the module's queue into it as numbered
// entries, rotates a file grown past LOGSRV_ROTATE_SIZE to its single backup, and closes every
// file when the server stops.
//
// The writer thread runs logsrv_writer() alone; it is the only thread that opens, writes,
// rotates or closes log files, the only one that changes a node's count, path, size and file,
// and the only user of the entry and time buffers below. It waits only in logsrv_wait(), at
// the end of a pass.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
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
constexpr int LOGSRV_HEX_ROW = 20;               // raw bytes to a row
constexpr size_t LOGSRV_TRIM_BYTES = 16u << 20;  // copies released before memory goes back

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
    const int n = snprintf(buf, cap, "%-8" PRId32 "%-10s: (%s) -- (%s)\n", number,
                           logsrv_level_tag(view->level), rec_time, now_time);
    // snprintf stores at most cap - 1 characters and a zero; the zero is not part of the entry.
    if (n > 0) o.len = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;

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
    const size_t written = fwrite(logsrv_entry_buf, 1, n, node->file);
    fflush(node->file);
    if (written < n) {
        // A full disk (or another write error) took part of the entry only: cut that part off
        // again, so that the file keeps whole entries, and the entry counts as not written.
        clearerr(node->file);
        struct stat st;
        const int fd = fileno(node->file);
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
    avl_traverser walk;
    size_t released = 0;  // bytes of copies released since memory was last handed back
    for (;;) {
        std::memset(&walk, 0, sizeof walk);
        const bool last = logsrv_state.load(std::memory_order_acquire) > 0;
        while (void *item = avl_traverse(log_tree, &walk)) {
            log_node *node = static_cast<log_node *>(item);
            if (node->file == nullptr && node->size.load(std::memory_order_relaxed) == 0 &&
                logsrv_open(node) != 0)
                continue;  // failed: its queue is emptied, unwritten, on the next visit
            // The file test is made for every copy: a failed reopening discards the rest.
            while (void *copy = queue_delete(node->queue)) {
                const size_t len = base_size(copy);
                if (node->file != nullptr) logsrv_write_entry(node, copy, len);
                base_free(&copy);
                released += len;
            }
        }
        if (last) break;
        // A burst that queued much leaves the memory it took with the C allocator: give it
        // back before idling, rather than keep a burst's size for the rest of the run.
        if (released >= LOGSRV_TRIM_BYTES) {
            base_trim();
            released = 0;
        }
        logsrv_wait();
    }
    std::memset(&walk, 0, sizeof walk);
    while (void *item = avl_traverse(log_tree, &walk)) {
        log_node *node = static_cast<log_node *>(item);
        if (node->file != nullptr) fclose(node->file);
        node->file = nullptr;
    }
    return nullptr;
}
