// SPDX-License-Identifier: MIT
// Fuzz target: one datagram as the server's receiver takes it, any bytes and any length up to
// the 4096 bytes a receive delivers. It is classified; a record is copied into a heap block of
// exactly its length, as the receiver queues it, and written by the writer's entry function
// into a scratch log file. The entry must be exactly what the record's header and bytes give,
// read within the datagram only: one header line with the number, the tag and two time texts,
// the text up to its first zero, the raw bytes in rows of 20, and the closing empty line.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "logexhg/logexhg.h"
#include "logsrv/logsrv_file.h"
#include "logsrv/logsrv_run.h"
#include "ravozazo/ravozazo.h"

namespace {

log_node *fz_node = nullptr;  // the one module of the run, its log file in the scratch dir
logsrv_writer_ctx *fz_writer = nullptr;  // the writer's group buffer and time texts
int fz_read_fd = -1;                     // the same file, opened for reading back what was written

int32_t fz_i32(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The classification as the receiver's rules state it, written out independently.
logexhg_kind fz_expected_kind(const uint8_t *data, size_t size) {
    if (size >= static_cast<size_t>(LOGEXHG_HDR)) return LOGEXHG_RECORD;
    const void *zero = std::memchr(data, 0, size);
    if (zero == nullptr) return LOGEXHG_IGNORE;
    const size_t before = static_cast<size_t>(static_cast<const uint8_t *>(zero) - data);
    return before == 8 && std::memcmp(data, "exitexit", 8) == 0 ? LOGEXHG_STOPPER : LOGEXHG_IGNORE;
}

const char *fz_tag(int32_t level) {
    static const char *const tags[] = {"[None]", "[Fatal]", "[Warning]", "[Normal]", "[Debug]"};
    if (level < 1) level = 1;
    if (level > 5) level = 5;
    return tags[level - 1];
}

// A time text "Www Mmm DD hh:mm:ss YYYY" (UTC is set at start-up, names are English).
bool fz_is_time_text(const std::string &s) {
    static const char shape[] = "Aaa Aaa 00 00:00:00 0000";
    if (s.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i], k = shape[i];
        if (k == '0' && (c < '0' || c > '9')) return false;
        if (k == 'A' && (c < 'A' || c > 'Z')) return false;
        if (k == 'a' && (c < 'a' || c > 'z')) return false;
        if ((k == ' ' || k == ':') && c != k) return false;
    }
    return true;
}

std::string fz_time_text(int32_t t) {
    const time_t when = t;
    struct tm tm;
    char buf[64];
    gmtime_r(&when, &tm);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

// The entry body (behind the header line) that the record's bytes give: text_len and hex_len
// read as signed 32-bit values, negatives as 0, both clipped to the bytes the datagram holds,
// the text cut at its first zero.
std::string fz_expected_body(const uint8_t *data, size_t size) {
    const size_t body = size - LOGEXHG_HDR;
    const int32_t text_len = fz_i32(data);
    const int32_t hex_len = fz_i32(data + 4);
    size_t text_end = text_len > 0 ? static_cast<size_t>(text_len) : 0;
    if (text_end > body) text_end = body;
    const uint8_t *text = data + LOGEXHG_HDR;
    const void *zero = std::memchr(text, 0, text_end);
    const size_t text_n =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - text) : text_end;
    size_t hex_n = hex_len > 0 ? static_cast<size_t>(hex_len) : 0;
    if (hex_n > body - text_end) hex_n = body - text_end;

    std::string out;
    if (text_len > 0) out.append(reinterpret_cast<const char *>(text), text_n);
    const uint8_t *hex = text + text_end;
    char cell[8];
    for (size_t i = 0; i < hex_n; i++) {
        if (i % 20 == 0) out += "\n\t";
        std::snprintf(cell, sizeof cell, "%02x ", hex[i]);
        out += cell;
    }
    out += "\n\n";
    return out;
}

void fz_check_entry(const uint8_t *data, size_t size, const std::string &got) {
    const size_t nl = got.find('\n');
    DZ_FUZZ_CHECK(nl != std::string::npos, "no header line in %zu bytes", got.size());
    const std::string head = got.substr(0, nl);
    const int32_t level = fz_i32(data + 8);
    const int32_t t = fz_i32(data + 12);
    char lead[32];
    std::snprintf(lead, sizeof lead, "%-8d%-10s: (", 1, fz_tag(level));
    const size_t lead_n = std::strlen(lead);
    // lead, time text, ") -- (", time text, ")"
    DZ_FUZZ_CHECK(head.size() == lead_n + 24 + 6 + 24 + 1, "header line of %zu characters",
                  head.size());
    DZ_FUZZ_CHECK(head.compare(0, lead_n, lead) == 0, "header starts \"%.*s\"",
                  static_cast<int>(lead_n), head.c_str());
    const std::string rec_time = head.substr(lead_n, 24);
    const std::string now_time = head.substr(lead_n + 30, 24);
    DZ_FUZZ_CHECK(head.compare(lead_n + 24, 6, ") -- (") == 0 && head.back() == ')',
                  "header \"%s\"", head.c_str());
    DZ_FUZZ_CHECK(fz_is_time_text(rec_time) && fz_is_time_text(now_time), "times \"%s\" \"%s\"",
                  rec_time.c_str(), now_time.c_str());
    if (t >= 0)
        DZ_FUZZ_CHECK(rec_time == fz_time_text(t), "record time %" PRId32 " shown as \"%s\"", t,
                      rec_time.c_str());
    const std::string body = fz_expected_body(data, size);
    DZ_FUZZ_CHECK(got.size() - nl - 1 == body.size() && got.compare(nl + 1, body.size(), body) == 0,
                  "body of %zu bytes where %zu were due", got.size() - nl - 1, body.size());
    DZ_FUZZ_CHECK(got.size() <= LOGFMT_ENTRY_MAX, "entry of %zu bytes", got.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("LOG_DIR", dzfuzz::scratch_dir().c_str(), 1);
    void *mem = base_malloc(sizeof(log_node));
    DZ_FUZZ_CHECK(mem != nullptr, "no memory for the node");
    fz_node = new (mem) log_node;
    fz_writer = new logsrv_writer_ctx();
    std::memcpy(fz_node->name, "fuzz", 4);  // a new node, without a queue
    DZ_FUZZ_CHECK(logsrv_open(fz_node) == 0, "cannot open the scratch log file");
    // The server's log files are closed in a forked child; this one must stay open in the
    // children of the corpus replay, each of which plays a fresh fuzzing process.
    rz_clofork_begin();
    (void)rz_clofork_mark(fileno(fz_node->file), 0);
    rz_clofork_end();
    fz_read_fd = open(fz_node->path, O_RDONLY | O_CLOEXEC);
    DZ_FUZZ_CHECK(fz_read_fd >= 0, "cannot read the scratch log file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > static_cast<size_t>(LOGEXHG_MAX_RECORD)) return -1;  // never delivered
    const logexhg_kind kind = logexhg_classify(size > 0 ? data : nullptr, static_cast<int>(size));
    DZ_FUZZ_CHECK(kind == fz_expected_kind(data, size), "datagram of %zu bytes classified %d", size,
                  static_cast<int>(kind));
    if (kind != LOGEXHG_RECORD) return 0;

    // The receiver's copy: a block of exactly the datagram's length.
    void *copy = base_malloc(size);
    DZ_FUZZ_CHECK(copy != nullptr, "no memory for a copy");
    std::memcpy(copy, data, size);

    // Every input starts a fresh module: an empty file and the first entry number.
    DZ_FUZZ_CHECK(fz_node->file != nullptr, "the scratch log file is closed");
    DZ_FUZZ_CHECK(ftruncate(fileno(fz_node->file), 0) == 0, "cannot empty the scratch file");
    fz_node->size.store(0);
    fz_node->count = 0;

    DZ_FUZZ_CHECK(logsrv_write_entry(fz_writer, fz_node, copy, base_size(copy)) == 0,
                  "entry not written");
    base_free(&copy);

    const std::string got = dzfuzz::text_written(dzfuzz::read_fd(fz_read_fd));
    DZ_FUZZ_CHECK(fz_node->count == 1, "entry numbered %" PRId32, fz_node->count);
    DZ_FUZZ_CHECK(static_cast<size_t>(fz_node->size.load()) == got.size(),
                  "size counts %" PRId32 " for %zu bytes written", fz_node->size.load(),
                  got.size());
    fz_check_entry(data, size, got);
    return 0;
}
