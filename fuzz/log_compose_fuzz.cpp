// SPDX-License-Identifier: MIT
// Fuzz target: the record composers (writeLogInfo, writeLogHex) and the console composers
// (printLogInfo, printLogHex) with fixed formats, the fuzzed bytes going in as %s arguments,
// file names, module names and raw bytes, their lengths often set just around the limits of
// the record area or the console line. Records are caught before the socket (the transport's
// send hook), console lines in a memory file; each must be exactly what the inputs give, cut
// where the area ends, and a record must be well formed: its length 48 + text_len + hex_len,
// its text ending at its first zero byte, its name field zero-terminated, all within its area.
// A record under a name with a node of its own in log.cfg is filtered by that node's level.
#ifndef _WIN32
#include <sys/mman.h>  // memfd_create; fuzz_support.h gives it on Windows
#endif
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "logexhg/logexhg.h"

namespace {

constexpr size_t FZ_INFO_AREA = 4096;  // writeLogInfo's record area
constexpr size_t FZ_HEX_AREA = 16384;  // writeLogHex's record area
constexpr size_t FZ_LINE_SIZE = 4096;  // a console line with its zero
constexpr size_t FZ_HDR = 48;
constexpr int FZ_HEX_MAX = 4096;

// What the send hook and the echo hook saw during one call.
std::string fz_sent;  // the datagram
int fz_sends = 0;
std::string fz_echo_name, fz_echo_text;
int fz_echo_level = 0;
int fz_echoes = 0;

int fz_capture(int len, const void *buf) {
    DZ_FUZZ_CHECK(len >= 0 && buf != nullptr, "send of %d bytes from %p", len, buf);
    fz_sent.assign(static_cast<const char *>(buf), static_cast<size_t>(len));
    fz_sends++;
    return 0;
}

void fz_echo(const char *name, int level, const char *text) {
    fz_echo_name = name;
    fz_echo_level = level;
    fz_echo_text = text;
    fz_echoes++;
}

int fz_level_now = 0;  // the registered module's level: 4 or 5
int fz_console = -1;   // memory file that takes standard output during a console call

void fz_register(int level) {
    if (fz_level_now == level) return;
    log_level_reset();
    log_setname(level == 5 ? "fz5" : "fz4");
    DZ_FUZZ_CHECK(log_curlevel() == level, "module level %d, not %d", log_curlevel(), level);
    log_echo.store(fz_echo);
    fz_level_now = level;
}

// count bytes of pattern repeated (a stand-in when the pattern is empty).
std::string fz_repeat(const std::string &pattern, size_t count) {
    const std::string unit = pattern.empty() ? std::string("x") : pattern;
    std::string out;
    out.reserve(count);
    while (out.size() < count) out.append(unit, 0, count - out.size());
    return out;
}

// A C string's text: up to its first zero.
std::string fz_cstr(const std::string &s) { return std::string(s.c_str()); }

// The file-and-line prefix of a record (newline) or a console line (blank).
std::string fz_prefix(const char *file, int line, bool console) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", line);
    return std::string("file [") + (file != nullptr ? file : "(null)") + "] line [" + num +
           (console ? "] " : "]\n");
}

struct fz_call {
    int kind;          // 0 writeLogInfo, 1 writeLogHex, 2 printLogInfo, 3 printLogHex
    int level;         // the message's level
    int line;          // source line
    int format;        // which fixed format
    bool null_name;    // the module name argument is null
    std::string name;  // otherwise this
    bool null_file;
    std::string file;
    std::string arg;            // the %s argument
    int num;                    // the %d or %c argument
    int count;                  // raw bytes
    std::vector<uint8_t> data;  // exactly count bytes when they are read, else 1
};

// The message a fixed format gives, up to the first zero the formatter wrote.
std::string fz_message(const fz_call &c) {
    const std::string a = fz_cstr(c.arg);
    switch (c.format) {
        case 0:
            return a;
        case 1:
            return "<" + a + "|" + std::to_string(c.num) + ">";
        case 2:
            return a + "%";
        case 3: {
            const char ch = static_cast<char>(static_cast<unsigned char>(c.num));
            return ch == '\0' ? std::string() : std::string(1, ch) + a;
        }
        default:
            return std::string();  // no format
    }
}

// The level that filters a record: that of its name's own node in log.cfg (fz4 and fz5 have
// one; a name is looked up up to its first zero byte), else the registered module's.
int fz_record_level(const fz_call &c) {
    if (!c.null_name) {
        const std::string name = fz_cstr(c.name);
        if (name == "fz4") return 4;
        if (name == "fz5") return 5;
    }
    return fz_level_now;
}

// The calls, each with its format written as a literal so that the compiler checks it.
int fz_write_info(const fz_call &c) {
    const char *name = c.null_name ? nullptr : c.name.c_str();
    const char *file = c.null_file ? nullptr : c.file.c_str();
    switch (c.format) {
        case 0:
            return writeLogInfo(name, c.level, file, c.line, "%s", c.arg.c_str());
        case 1:
            return writeLogInfo(name, c.level, file, c.line, "<%s|%d>", c.arg.c_str(), c.num);
        case 2:
            return writeLogInfo(name, c.level, file, c.line, "%s%%", c.arg.c_str());
        case 3:
            return writeLogInfo(name, c.level, file, c.line, "%c%s", c.num, c.arg.c_str());
        default:
            return writeLogInfo(name, c.level, file, c.line, nullptr);
    }
}

int fz_write_hex(const fz_call &c) {
    const char *name = c.null_name ? nullptr : c.name.c_str();
    const char *file = c.null_file ? nullptr : c.file.c_str();
    const void *data = c.count > 0 ? c.data.data() : nullptr;
    switch (c.format) {
        case 0:
            return writeLogHex(name, c.level, file, c.line, data, c.count, "%s", c.arg.c_str());
        case 1:
            return writeLogHex(name, c.level, file, c.line, data, c.count, "<%s|%d>", c.arg.c_str(),
                               c.num);
        case 2:
            return writeLogHex(name, c.level, file, c.line, data, c.count, "%s%%", c.arg.c_str());
        case 3:
            return writeLogHex(name, c.level, file, c.line, data, c.count, "%c%s", c.num,
                               c.arg.c_str());
        default:
            return writeLogHex(name, c.level, file, c.line, data, c.count, nullptr);
    }
}

// Console formats leave out %c: a zero byte in the middle of a line is no console text.
int fz_print(const fz_call &c) {
    const char *file = c.null_file ? nullptr : c.file.c_str();
    const unsigned char *data = c.count > 0 ? c.data.data() : nullptr;
    const bool hex = c.kind == 3;
    switch (c.format) {
        case 0:
            return hex ? printLogHex(c.level, file, c.line, data, c.count, "%s", c.arg.c_str())
                       : printLogInfo(c.level, file, c.line, "%s", c.arg.c_str());
        case 1:
            return hex ? printLogHex(c.level, file, c.line, data, c.count, "<%s|%d>", c.arg.c_str(),
                                     c.num)
                       : printLogInfo(c.level, file, c.line, "<%s|%d>", c.arg.c_str(), c.num);
        case 2:
            return hex ? printLogHex(c.level, file, c.line, data, c.count, "%s%%", c.arg.c_str())
                       : printLogInfo(c.level, file, c.line, "%s%%", c.arg.c_str());
        default:
            return hex ? printLogHex(c.level, file, c.line, data, c.count, nullptr)
                       : printLogInfo(c.level, file, c.line, nullptr);
    }
}

void fz_check_record(const fz_call &c, int rc, time_t t0, time_t t1) {
    const bool hex = c.kind == 1;
    const int cur = fz_record_level(c);
    // writeLogInfo lowers the level before the filter, writeLogHex after it.
    const int stored_level = c.level > 5 ? 5 : c.level;
    const int filter_level = hex ? c.level : stored_level;
    if (cur < filter_level) {
        DZ_FUZZ_CHECK(rc == cur && fz_sends == 0 && fz_echoes == 0,
                      "filtered call returned %d, sent %d, echoed %d", rc, fz_sends, fz_echoes);
        return;
    }
    if (hex && c.count > FZ_HEX_MAX) {
        DZ_FUZZ_CHECK(rc == 0 && fz_sends == 0 && fz_echoes == 0,
                      "%d raw bytes: returned %d, sent %d, echoed %d", c.count, rc, fz_sends,
                      fz_echoes);
        return;
    }
    DZ_FUZZ_CHECK(rc == 0 && fz_sends == 1 && fz_echoes == 1, "returned %d, sent %d, echoed %d", rc,
                  fz_sends, fz_echoes);

    const size_t area = hex ? FZ_HEX_AREA : FZ_INFO_AREA;
    const size_t raw = hex && c.count > 0 ? static_cast<size_t>(c.count) : 0;
    const std::string &d = fz_sent;
    DZ_FUZZ_CHECK(d.size() >= FZ_HDR + 1 && d.size() <= area, "datagram of %zu bytes", d.size());
    int32_t text_len, hex_len, level, when;
    std::memcpy(&text_len, &d[0], 4);
    std::memcpy(&hex_len, &d[4], 4);
    std::memcpy(&level, &d[8], 4);
    std::memcpy(&when, &d[12], 4);
    DZ_FUZZ_CHECK(
        text_len >= 1 && hex_len >= 0 &&
            d.size() == FZ_HDR + static_cast<size_t>(text_len) + static_cast<size_t>(hex_len),
        "length %zu for text_len %d and hex_len %d", d.size(), text_len, hex_len);
    DZ_FUZZ_CHECK(static_cast<size_t>(hex_len) == raw, "hex_len %d for %d raw bytes", hex_len,
                  c.count);
    DZ_FUZZ_CHECK(level == stored_level, "level %d stored for %d", level, c.level);
    DZ_FUZZ_CHECK(when >= t0 && when <= t1, "time %d outside [%ld, %ld]", when,
                  static_cast<long>(t0), static_cast<long>(t1));

    // The name field: the given name (or the registered one), at most 31 characters, then zeros.
    const std::string name = c.null_name ? (fz_level_now == 5 ? "fz5" : "fz4") : fz_cstr(c.name);
    const size_t name_n = name.size() < 31 ? name.size() : 31;
    DZ_FUZZ_CHECK(
        d.compare(16, name_n, name, 0, name_n) == 0 && d.find_first_not_of('\0', 16 + name_n) >= 48,
        "name field for \"%s\"", name.c_str());

    // The text: prefix and message, cut where the area leaves no more room, then its zero.
    std::string text = (cur >= 5 ? fz_prefix(c.null_file ? nullptr : c.file.c_str(), c.line, false)
                                 : std::string()) +
                       fz_message(c);
    const size_t room = area - FZ_HDR - raw - 1;
    if (text.size() > room) text.resize(room);
    DZ_FUZZ_CHECK(static_cast<size_t>(text_len) == text.size() + 1, "text_len %d for a text of %zu",
                  text_len, text.size());
    DZ_FUZZ_CHECK(d.compare(FZ_HDR, text.size(), text) == 0 && d[FZ_HDR + text.size()] == '\0',
                  "text differs from what the call gives");
    if (raw > 0)
        DZ_FUZZ_CHECK(std::memcmp(&d[FZ_HDR + text.size() + 1], c.data.data(), raw) == 0,
                      "raw bytes differ");
    DZ_FUZZ_CHECK(
        fz_echo_name == std::string(&d[16]) && fz_echo_level == level && fz_echo_text == text,
        "echo differs from the record");
}

void fz_check_console(const fz_call &c, int rc, const std::string &out) {
    const int cur = fz_level_now;
    if (cur < c.level) {
        DZ_FUZZ_CHECK(rc == cur && out.empty(), "filtered line returned %d, printed %zu", rc,
                      out.size());
        return;
    }
    std::string line = "--  ";
    if (cur >= 5) line += fz_prefix(c.null_file ? nullptr : c.file.c_str(), c.line, true);
    line += fz_message(c);
    if (c.kind == 3) {
        char cell[8];
        for (int i = 0; i < c.count && line.size() < FZ_LINE_SIZE; i++) {
            if (i % 20 == 0) line += "\n\t";
            std::snprintf(cell, sizeof cell, "%02x ", c.data[static_cast<size_t>(i)]);
            line += cell;
        }
    }
    if (line.size() > FZ_LINE_SIZE - 1) line.resize(FZ_LINE_SIZE - 1);
    DZ_FUZZ_CHECK(rc == 0, "printed line returned %d", rc);
    DZ_FUZZ_CHECK(out == line + "\n\n", "console output of %zu bytes where %zu were due",
                  out.size(), line.size() + 2);
}

// Runs a console call with standard output going to the memory file; returns what it printed.
std::string fz_console_run(const fz_call &c, int *rc) {
    fflush(stdout);
    const int saved = dup(1);
    DZ_FUZZ_CHECK(
        saved >= 0 && ftruncate(fz_console, 0) == 0 && lseek(fz_console, 0, SEEK_SET) == 0,
        "cannot prepare the console file");
    DZ_FUZZ_CHECK(dup2(fz_console, 1) == 1, "cannot redirect standard output");
    *rc = fz_print(c);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return dzfuzz::read_fd(fz_console);
}

// How long a piece is made: as its fuzzed pattern came, just around its limit (room, the
// characters its area leaves it), or anywhere up to beyond the largest area. Chosen before the
// pattern is taken, since the pattern takes the rest of the input.
struct fz_plan {
    int mode;
    int delta;
    size_t any;
};

fz_plan fz_plan_of(dzfuzz::input &in) {
    fz_plan p;
    p.mode = in.in_range(0, 2);
    p.delta = in.in_range(-24, 24);
    p.any = in.in_range<size_t>(0, 17000);
    return p;
}

size_t fz_length(const fz_plan &p, size_t room, size_t pattern) {
    if (p.mode == 0) return pattern;
    if (p.mode == 2) return p.any;
    const long at = static_cast<long>(room) + p.delta;
    return at > 0 ? static_cast<size_t>(at) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &dir = dzfuzz::scratch_dir();
    setenv("CONF_DIR", dir.c_str(), 1);
    unsetenv("__ny_log__");
    const char cfg[] = "log = \nlog/level = 4\nlog/level/fz4 = 4\nlog/level/fz5 = 5\n";
    DZ_FUZZ_CHECK(dzfuzz::write_whole(dir + "/log.cfg", cfg, sizeof cfg - 1), "no log.cfg");
    fz_console = memfd_create("dazozeva-fuzz-console", MFD_CLOEXEC);
    DZ_FUZZ_CHECK(fz_console >= 0, "no memory file for the console");
    known_hooks.send.store(fz_capture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    dzfuzz::input in(bytes, size);
    fz_register(in.flag() ? 5 : 4);
    fz_call c;
    c.kind = in.in_range(0, 3);
    c.level = in.in_range(-2, 7);
    c.line = in.flag() ? in.any<int>() : in.in_range(0, 9999);
    c.format = in.in_range(0, c.kind >= 2 ? 3 : 4);
    if (c.kind >= 2 && c.format == 3) c.format = 4;  // no %c on the console
    c.num = in.any<int>();
    if (in.flag()) c.num &= 0xff;  // often a byte, the zero byte among them
    c.null_name = in.flag();
    c.name = in.text(48);

    // Raw bytes, around the 4096 limit and the row length, or a few.
    switch (in.in_range(0, 3)) {
        case 0:
            c.count = 0;
            break;
        case 1:
            c.count = in.in_range(-3, 45);
            break;
        case 2:
            c.count = FZ_HEX_MAX + in.in_range(-24, 3);
            break;
        default:
            c.count = in.in_range(-2, FZ_HEX_MAX + 2);
            break;
    }
    if (c.kind == 0 || c.kind == 2) c.count = 0;
    const std::string fill = in.text(64);
    // writeLogHex refuses more than 4096 bytes unread; the console dumps every byte it is given.
    const bool refused = c.kind == 1 && c.count > FZ_HEX_MAX;
    const size_t n_data = c.count > 0 && !refused ? static_cast<size_t>(c.count) : 1;
    c.data.resize(n_data);
    for (size_t i = 0; i < n_data; i++)
        c.data[i] = static_cast<uint8_t>(
            fill.empty() ? i : static_cast<unsigned char>(fill[i % fill.size()]) + i / 7);

    // The file name and the message, sized around what their area leaves them.
    const bool record = c.kind < 2;
    const size_t area =
        record ? (c.kind == 1 ? FZ_HEX_AREA : FZ_INFO_AREA) - FZ_HDR - 1 : FZ_LINE_SIZE - 1 - 4;
    const size_t raw =
        c.kind == 1 && c.count > 0 && c.count <= FZ_HEX_MAX ? static_cast<size_t>(c.count) : 0;
    const size_t dump =
        c.kind == 3 && c.count > 0
            ? 3 * static_cast<size_t>(c.count) + 2 * ((static_cast<size_t>(c.count) + 19) / 20)
            : 0;
    const size_t room = area - raw;
    c.null_file = in.flag();
    const fz_plan file_plan = fz_plan_of(in);
    const fz_plan arg_plan = fz_plan_of(in);
    const std::string file_pattern = in.text(32);
    c.file = fz_repeat(file_pattern, fz_length(file_plan, room, file_pattern.size()));
    const size_t prefix =
        fz_level_now >= 5
            ? fz_prefix(c.null_file ? nullptr : c.file.c_str(), c.line, !record).size()
            : 0;
    const std::string arg_pattern = in.rest();
    const size_t arg_room = room > prefix + dump ? room - prefix - dump : 0;
    c.arg = fz_repeat(arg_pattern, fz_length(arg_plan, arg_room, arg_pattern.size()));

    fz_sends = 0;
    fz_echoes = 0;
    int rc = 0;
    if (record) {
        const time_t t0 = time(nullptr);
        rc = c.kind == 0 ? fz_write_info(c) : fz_write_hex(c);
        const time_t t1 = time(nullptr);
        fz_check_record(c, rc, t0, t1);
    } else {
        const std::string out = fz_console_run(c, &rc);
        fz_check_console(c, rc, out);
    }
    return 0;
}
