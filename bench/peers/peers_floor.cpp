// SPDX-License-Identifier: MIT
// The floor loop of the peer benchmark: the barest server of the dazozeva server's shape, to
// measure what that shape can do on this machine. One receiver thread does one recvfrom() per
// datagram and queues one heap copy of each record; one writer thread takes the copies in
// order and writes each as one formatted entry, flushed at once (one write(2) per record), into
// the file of its module, <dir>/<name>.log. No table walk, no rotation, no level screening
// beyond the bounds of the record. It binds 127.0.0.1 on a port of its own (never 1977 by
// default) and ends on the same 9-byte stop datagram, printing what it wrote.
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>

#include "peers_common.h"

namespace {

// One queued record copy: a single heap block, this link followed by the datagram's bytes.
struct floor_item {
    floor_item *next;
    int len;
};

char *floor_data(floor_item *it) { return reinterpret_cast<char *>(it + 1); }
const char *floor_data(const floor_item *it) { return reinterpret_cast<const char *>(it + 1); }

// The queue between the two threads: appended by the receiver, emptied whole by the writer.
// All four fields are guarded by floor_mutex.
pthread_mutex_t floor_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t floor_cond = PTHREAD_COND_INITIALIZER;  // signalled after every append, and at stop
floor_item *floor_head = nullptr;
floor_item *floor_tail = nullptr;
bool floor_stopped = false;

int floor_sock = -1;          // set by main() before the threads start; then receiver only
const char *floor_dir = ".";  // set by main() before the threads start; then read-only

// Writer thread only: the module files, an open-addressing table keyed by name.
constexpr int FLOOR_SLOTS = 1 << 14;
struct floor_module {
    char name[32];
    FILE *file;
    int count;
    bool used;
    bool failed;
};
floor_module floor_table[FLOOR_SLOTS];
unsigned long long floor_written = 0;  // writer thread only; printed after it ended
unsigned long long floor_dropped = 0;  // writer thread only

const char *const floor_tags[5] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};

// The module entry for name (at most 31 characters), or null when the table is full.
floor_module *floor_find(const char *name) {
    uint32_t h = 2166136261u;
    for (const char *p = name; *p != '\0'; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    for (int probe = 0; probe < FLOOR_SLOTS; ++probe) {
        floor_module *m = &floor_table[(h + static_cast<uint32_t>(probe)) & (FLOOR_SLOTS - 1)];
        if (!m->used) {
            m->used = true;
            std::memcpy(m->name, name, strnlen(name, 31));
            return m;
        }
        if (std::strncmp(m->name, name, 32) == 0) return m;
    }
    return nullptr;
}

// A time's entry text, "Mon Mar 04 09:15:00 2024", from a one-slot cache per caller: records
// of one second share it, so the writer converts a time once a second, not per record.
struct floor_timecache {
    time_t at = -1;
    char text[32] = "";
};

const char *floor_timestr(floor_timecache &c, time_t t) {
    if (t != c.at) {
        struct tm tmv;
        if (localtime_r(&t, &tmv) == nullptr ||
            strftime(c.text, sizeof c.text, "%a %b %d %H:%M:%S %Y", &tmv) == 0) {
            c.text[0] = '\0';
        }
        c.at = t;
    }
    return c.text;
}

// Writes one record as one entry: header line, text, empty line; one formatted write, then
// the flush. Records whose header does not fit their length are dropped.
void floor_write(const floor_item *it, floor_timecache &rec_tc, floor_timecache &now_tc) {
    int32_t f[4];
    std::memcpy(f, floor_data(it), sizeof f);
    const int32_t text_len = f[0];
    const int32_t level = f[2];
    if (text_len <= 0 || text_len > it->len - PEERS_HDR || level < 1 || level > 5 ||
        std::memchr(floor_data(it) + PEERS_HDR, 0, static_cast<size_t>(text_len)) == nullptr) {
        ++floor_dropped;
        return;
    }
    char name[32];
    std::memcpy(name, floor_data(it) + 16, 31);
    name[31] = '\0';
    floor_module *m = floor_find(name);
    if (m == nullptr || m->failed) {
        ++floor_dropped;
        return;
    }
    if (m->file == nullptr) {
        char path[512];
        const int n = std::snprintf(path, sizeof path, "%s/%s.log", floor_dir, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path || std::strchr(name, '/') != nullptr ||
            (m->file = std::fopen(path, "a")) == nullptr) {
            m->failed = true;
            ++floor_dropped;
            return;
        }
    }
    ++m->count;
    const char *rec_time = floor_timestr(rec_tc, static_cast<time_t>(f[3]));
    const char *now_time = floor_timestr(now_tc, time(nullptr));
    std::fprintf(m->file, "%-8d%-10s: (%s) -- (%s)\n%s\n\n", m->count, floor_tags[level - 1],
                 rec_time, now_time, floor_data(it) + PEERS_HDR);
    std::fflush(m->file);
    ++floor_written;
}

void *floor_receiver(void *) {
    static char buf[PEERS_DGRAM_MAX];
    for (;;) {
        const ssize_t n = recvfrom(floor_sock, buf, sizeof buf, MSG_TRUNC, nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n > PEERS_DGRAM_MAX) continue;  // over-long: dropped whole
        if (n < PEERS_HDR) {
            if (n >= PEERS_STOP_LEN && std::memcmp(buf, PEERS_STOP, PEERS_STOP_LEN) == 0) break;
            continue;
        }
        floor_item *it =
            static_cast<floor_item *>(std::malloc(sizeof(floor_item) + static_cast<size_t>(n)));
        if (it == nullptr) continue;
        it->next = nullptr;
        it->len = static_cast<int>(n);
        std::memcpy(floor_data(it), buf, static_cast<size_t>(n));
        pthread_mutex_lock(&floor_mutex);
        if (floor_tail != nullptr) {
            floor_tail->next = it;
        } else {
            floor_head = it;
        }
        floor_tail = it;
        pthread_cond_signal(&floor_cond);
        pthread_mutex_unlock(&floor_mutex);
    }
    pthread_mutex_lock(&floor_mutex);
    floor_stopped = true;
    pthread_cond_signal(&floor_cond);
    pthread_mutex_unlock(&floor_mutex);
    return nullptr;
}

void *floor_writer(void *) {
    floor_timecache rec_tc;
    floor_timecache now_tc;
    for (;;) {
        pthread_mutex_lock(&floor_mutex);
        while (floor_head == nullptr && !floor_stopped)
            pthread_cond_wait(&floor_cond, &floor_mutex);
        floor_item *batch = floor_head;
        const bool stop = floor_stopped;
        floor_head = floor_tail = nullptr;
        pthread_mutex_unlock(&floor_mutex);
        while (batch != nullptr) {
            floor_item *next = batch->next;
            floor_write(batch, rec_tc, now_tc);
            std::free(batch);
            batch = next;
        }
        if (stop) break;
    }
    for (floor_module &m : floor_table) {
        if (m.file != nullptr) std::fclose(m.file);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 19515;
    long long rcvbuf = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long long n = peers_parse_count(argv[i + 1]);
        if (std::strcmp(argv[i], "--port") == 0 && n > 0 && n < 65536) {
            port = static_cast<int>(n);
        } else if (std::strcmp(argv[i], "--dir") == 0) {
            floor_dir = argv[i + 1];
        } else if (std::strcmp(argv[i], "--rcvbuf") == 0 && n >= 0 && n <= (1LL << 30)) {
            rcvbuf = n;
        } else {
            std::fprintf(stderr, "usage: peers_floor [--port P] [--dir D] [--rcvbuf BYTES]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: peers_floor [--port P] [--dir D] [--rcvbuf BYTES]\n");
        return 2;
    }
    // Every module holds its file for the whole run, as the dazozeva server's do.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    floor_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const struct sockaddr_in a = peers_loopback(port);
    if (floor_sock < 0 ||
        bind(floor_sock, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != 0) {
        perror("peers_floor: bind");
        return 1;
    }
    // As a server may after its bind: ask for a larger buffer, capped by net.core.rmem_max.
    if (rcvbuf > 0) {
        const int v = static_cast<int>(rcvbuf);
        setsockopt(floor_sock, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
    pthread_t rt;
    pthread_t wt;
    if (pthread_create(&rt, nullptr, floor_receiver, nullptr) != 0 ||
        pthread_create(&wt, nullptr, floor_writer, nullptr) != 0) {
        std::fprintf(stderr, "peers_floor: cannot start threads\n");
        return 1;
    }
    pthread_join(rt, nullptr);
    pthread_join(wt, nullptr);
    close(floor_sock);
    std::printf("written=%llu dropped=%llu\n", floor_written, floor_dropped);
    return 0;
}
