// SPDX-License-Identifier: MIT
// What the programs of the peer benchmark share: the clock, the message text that every server
// receives byte for byte, module names, the record datagram laid out on the wire, the syslog
// framings, and small argument and UDP helpers. Header-only; every function is safe to call
// from any thread unless its comment says otherwise.
#ifndef DAZOZEVA_PEERS_COMMON_H
#define DAZOZEVA_PEERS_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every record text starts with this marker, so that a counter finds our records among the
// lines a server writes of its own (rsyslog logs its start and stop, for example).
constexpr char PEERS_MARK[] = "dzpeer ";
constexpr size_t PEERS_MARK_LEN = sizeof PEERS_MARK - 1;
constexpr int PEERS_HDR = 48;              // record datagram header
constexpr int PEERS_DGRAM_MAX = 4096;      // longest datagram a dazozeva server takes
constexpr int PEERS_TEXT_MAX = 3000;       // longest message text the generator composes
constexpr int PEERS_NAME_MAX = 31;         // characters of a module name a record carries
constexpr int PEERS_LEVEL = 4;             // the level of every record: LOG_RUN, no prefix
constexpr char PEERS_STOP[] = "exitexit";  // with its zero byte: 9 bytes
constexpr int PEERS_STOP_LEN = 9;

// Monotonic nanoseconds, for pacing and intervals.
inline int64_t peers_mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall-clock seconds with a fraction, comparable across processes (the driver compares the
// generator's start with the moment the server's files stopped changing).
inline double peers_wall_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sleeps until the monotonic time due (ns); returns at once when it has passed.
inline void peers_sleep_until(int64_t due) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(due / 1000000000);
    ts.tv_nsec = static_cast<long>(due % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Parses a non-negative decimal with an optional k or m suffix (x1000, x1000000); returns
// -1 for anything else, so that a mistyped option is refused rather than read as 0.
inline long long peers_parse_count(const char *s) {
    if (s == nullptr || *s == '\0') return -1;
    char *end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || v < 0) return -1;
    double mul = 1;
    if (*end == 'k' || *end == 'K') {
        mul = 1e3;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        mul = 1e6;
        ++end;
    }
    if (*end != '\0') return -1;
    return static_cast<long long>(v * mul + 0.5);
}

// The digits a module index needs so that all names of a run have one length: m00..m15,
// m000..m999. Equal lengths keep every server's entries of one size within a run.
inline int peers_name_digits(int modules) {
    int d = 2;
    for (int top = 100; top < modules && d < 9; top *= 10) ++d;
    return d;
}

// Writes the name of module idx into out (cap bytes) and returns its length; "" when cut.
inline int peers_module_name(char *out, size_t cap, const char *prefix, int idx, int digits) {
    const int n = std::snprintf(out, cap, "%s%0*d", prefix, digits, idx);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        if (cap > 0) out[0] = '\0';
        return 0;
    }
    return n;
}

// The message text of one record: PEERS_MARK, the sender's process and thread, a 12-digit
// sequence number, then 'x' up to exactly len characters (at least 40). Only the sequence
// field changes between records of one thread, so peers_text_seq() rewrites it in place.
constexpr size_t PEERS_SEQ_AT = 16;  // offset of the sequence digits: "dzpeer pNN tNN s"
constexpr size_t PEERS_SEQ_DIGITS = 12;
constexpr size_t PEERS_TEXT_MIN = 40;

// Lays out the text in out (cap bytes, at least len + 1); returns the length, or 0 when len
// is out of range.
inline size_t peers_text_init(char *out, size_t cap, size_t len, int proc, int thread) {
    if (len < PEERS_TEXT_MIN || len + 1 > cap) return 0;
    const int n = std::snprintf(out, cap, "%sp%02d t%02d s%012llu ", PEERS_MARK, proc % 100,
                                thread % 100, 0ULL);
    if (n < 0 || static_cast<size_t>(n) > len || out[PEERS_SEQ_AT - 1] != 's') return 0;
    std::memset(out + n, 'x', len - static_cast<size_t>(n));
    out[len] = '\0';
    return len;
}

// Stores seq (mod 10^12) as 12 digits into a text made by peers_text_init().
inline void peers_text_seq(char *text, unsigned long long seq) {
    for (size_t i = 0; i < PEERS_SEQ_DIGITS; ++i) {
        text[PEERS_SEQ_AT + PEERS_SEQ_DIGITS - 1 - i] = static_cast<char>('0' + seq % 10);
        seq /= 10;
    }
}

// Record datagram: 48-byte header (text_len, hex_len, level, time as 32-bit host-order
// integers, then the name in 32 zero-filled bytes), then the text and its zero byte.
// Writes into out (cap bytes) and returns the datagram length, or 0 when it does not fit.
inline size_t peers_record(char *out, size_t cap, const char *name, int level, int32_t when,
                           const char *text, size_t text_len) {
    const size_t total = PEERS_HDR + text_len + 1;
    if (total > cap) return 0;
    const int32_t fields[4] = {static_cast<int32_t>(text_len + 1), 0, level, when};
    std::memcpy(out, fields, sizeof fields);
    std::memset(out + 16, 0, 32);
    const size_t nl = strnlen(name, PEERS_NAME_MAX);
    std::memcpy(out + 16, name, nl);
    std::memcpy(out + PEERS_HDR, text, text_len + 1);
    return total;
}

// Syslog framings of one message. RFC 3164: "<14>Mmm dd hh:mm:ss localhost NAME: TEXT" in
// local time; RFC 5424: "<14>1 YYYY-MM-DDThh:mm:ssZ localhost NAME - - - TEXT" in UTC. Both
// are facility user, severity info. The time stamp changes once a second, so senders make it
// with peers_syslog_stamp() only when the second changes.
enum peers_syslog { PEERS_RFC3164 = 3164, PEERS_RFC5424 = 5424 };

// Writes the time stamp of kind for now into out (cap bytes, 32 is enough); "" on failure.
inline void peers_syslog_stamp(char *out, size_t cap, peers_syslog kind, time_t now) {
    struct tm tmv;
    const bool ok = kind == PEERS_RFC3164 ? localtime_r(&now, &tmv) != nullptr
                                          : gmtime_r(&now, &tmv) != nullptr;
    const size_t n = !ok || cap == 0         ? 0
                     : kind == PEERS_RFC3164 ? strftime(out, cap, "%b %e %H:%M:%S", &tmv)
                                             : strftime(out, cap, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    if (n == 0) {
        if (cap > 0) out[0] = '\0';
    }
}

// Frames name and text with a stamp into out (cap bytes); returns the length, 0 when cut.
inline size_t peers_syslog_frame(char *out, size_t cap, peers_syslog kind, const char *stamp,
                                 const char *name, const char *text) {
    const int n =
        kind == PEERS_RFC3164
            ? std::snprintf(out, cap, "<14>%s localhost %s: %s", stamp, name, text)
            : std::snprintf(out, cap, "<14>1 %s localhost %s - - - %s", stamp, name, text);
    if (n < 0 || static_cast<size_t>(n) >= cap) return 0;
    return static_cast<size_t>(n);
}

// 127.0.0.1:port as a socket address.
inline struct sockaddr_in peers_loopback(int port) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends len bytes as one datagram to 127.0.0.1:port from socket s; returns sendto's result.
inline ssize_t peers_send(int s, const struct sockaddr_in &to, const void *buf, size_t len) {
    return sendto(s, buf, len, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
}

#endif
