// SPDX-License-Identifier: MIT
// Tests of the public header's call-site macros, used from C99 (header_c99_test.c) and from
// C++ (here): each fills in the registered module, the calling file and line, and passes the
// format with or without arguments. The module runs at LOG_DEBUG so that file and line show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dazozeva.h"
#include "log/client_fixture.h"
#include "support/test_support.h"

extern "C" {
// Each function of the C99 unit stores through line the number of the line its macro call stands
// on, so the tests build the expected prefix from it and the C file can be edited freely.
extern const char *const dz_c99_file;
int dz_c99_log_info(int n, int *line);
int dz_c99_log_plain(int *line);
int dz_c99_log_hex(const void *data, int count, int *line);
int dz_c99_log_hex_fmt(const void *data, int count, int *line);
int dz_c99_print_info(int n, int *line);
int dz_c99_print_plain(int *line);
int dz_c99_print_hex(const unsigned char *data, int count, int *line);
#if defined(DZ_TEST_HAVE_SYSLOG)
int dz_syslog_first_values(int ours[2]);
int dz_syslog_first_emit(int *line);
int dz_syslog_after_values(int ours[2]);
int dz_syslog_after_emit(int *line);
#endif
}

namespace {

using bytes = std::vector<unsigned char>;
using dzclient::FdCapture;
using dzclient::in_child;
using dzclient::Registered;

// 0xEF has its top bit set, so a dump that widened it as a signed byte would not print plain "ef".
const unsigned char RAW[2] = {0x12, 0xEF};

// The parts of a received record: level, name, text, raw bytes.
struct parsed {
    // Matches no real level, so a record that parse() rejects fails the level comparison.
    int32_t level = -100;
    std::string name, text;
    bytes raw;
};

// Expects a 48-byte header: four int32 values in host order (text size with its NUL, raw size,
// level, and one not checked here), then the name from offset 16. Text and raw bytes follow. A
// 4-byte text with 2 raw bytes makes 48 + 4 + 2 = 54 bytes; any other total gives the default
// record.
parsed parse(const bytes &d) {
    parsed p;
    if (d.size() < 48) return p;
    int32_t head[4];
    std::memcpy(head, d.data(), sizeof head);
    // The sign checks come first, so that negative sizes never reach the unsigned sum, and a text
    // size of at least 1 keeps the head[0] - 1 below from going negative.
    if (head[0] < 1 || head[1] < 0 || d.size() != 48u + head[0] + head[1]) return p;
    p.level = head[2];
    p.name.assign(reinterpret_cast<const char *>(d.data()) + 16);
    p.text.assign(reinterpret_cast<const char *>(d.data()) + 48, static_cast<size_t>(head[0] - 1));
    p.raw.assign(d.begin() + 48 + head[0], d.end());
    return p;
}

// In a record the prefix ends its own line; on the console, in con_prefix(), it stays on the line
// of the text.
std::string rec_prefix(const char *file, int line) {
    return std::string("file [") + file + "] line [" + std::to_string(line) + "]\n";
}
std::string con_prefix(const char *file, int line) {
    return std::string("--  file [") + file + "] line [" + std::to_string(line) + "] ";
}

TEST(HeaderMacros, EmitFromC99WithFileAndLine) {
    in_child([] {
        Registered reg(LOG_DEBUG, false);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        int l1 = 0, l2 = 0, l3 = 0, l4 = 0;
        EXPECT_EQ(dz_c99_log_info(7, &l1), 0);
        EXPECT_EQ(dz_c99_log_plain(&l2), 0);
        EXPECT_EQ(dz_c99_log_hex(RAW, 2, &l3), 0);
        EXPECT_EQ(dz_c99_log_hex_fmt(RAW, 1, &l4), 0);
        // Listed in the order of the calls, since records are matched one by one as they arrive. A
        // hex call without a format leaves the prefix as the whole text.
        const struct {
            int level;
            std::string text;
            bytes raw;
        } want[] = {
            {LOG_WARN, rec_prefix(dz_c99_file, l1) + "n=7", {}},
            {LOG_WARN, rec_prefix(dz_c99_file, l2) + "plain", {}},
            {LOG_RUN, rec_prefix(dz_c99_file, l3), bytes(RAW, RAW + 2)},
            {LOG_RUN, rec_prefix(dz_c99_file, l4) + "k=1", bytes(RAW, RAW + 1)},
        };
        for (const auto &w : want) {
            SCOPED_TRACE(w.text);
            bytes got;
            ASSERT_TRUE(cap.recv(got));
            const parsed p = parse(got);
            EXPECT_EQ(p.level, w.level);
            EXPECT_EQ(p.name, "mod");
            EXPECT_EQ(p.text, w.text);
            EXPECT_EQ(p.raw, w.raw);
        }
    });
}

TEST(HeaderMacros, PrintFromC99WithFileAndLine) {
    in_child([] {
        Registered reg(LOG_DEBUG, false);
        int l1 = 0, l2 = 0, l3 = 0;
        FdCapture out;
        EXPECT_EQ(dz_c99_print_info(5, &l1), 0);
        EXPECT_EQ(dz_c99_print_plain(&l2), 0);
        EXPECT_EQ(dz_c99_print_hex(RAW, 2, &l3), 0);
        // Each print ends with an empty line. A dump starts on a new line with a tab and writes
        // every byte as two lowercase digits and a space, even when no text precedes it.
        EXPECT_EQ(out.text(), con_prefix(dz_c99_file, l1) + "n=5\n\n" +
                                  con_prefix(dz_c99_file, l2) + "plain\n\n" +
                                  con_prefix(dz_c99_file, l3) + "\n\t12 ef \n\n");
    });
}

TEST(HeaderMacros, EmitAndPrintFromCxx) {
    in_child([] {
        Registered reg(LOG_DEBUG, false);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        FdCapture out;
        // __LINE__ + 1 names the line right below, so each macro call must stay directly under its
        // constant, with nothing put between them.
        const int l1 = __LINE__ + 1;
        EXPECT_EQ(DZLOG_INFO(LOG_FATAL, "s=%s", "x"), 0);
        const int l2 = __LINE__ + 1;
        EXPECT_EQ(DZLOG_HEX(LOG_FATAL, RAW, 2, nullptr), 0);
        const int l3 = __LINE__ + 1;
        EXPECT_EQ(DZPRINT_INFO(LOG_FATAL, "plain"), 0);
        const int l4 = __LINE__ + 1;
        EXPECT_EQ(DZPRINT_HEX(LOG_FATAL, RAW, 1, "h"), 0);
        // Level 6: lowered and sent by the info form, filtered by the hex and print forms.
        const int l5 = __LINE__ + 1;
        EXPECT_EQ(DZLOG_INFO(LOG_DEBUG + 1, "six"), 0);
        // A filtered call returns the level that stopped it, here the module's own, instead of 0.
        EXPECT_EQ(DZLOG_HEX(LOG_DEBUG + 1, RAW, 1, "no"), LOG_DEBUG);
        EXPECT_EQ(DZPRINT_INFO(LOG_DEBUG + 1, "no"), LOG_DEBUG);
        EXPECT_EQ(out.text(), con_prefix(__FILE__, l3) + "plain\n\n" + con_prefix(__FILE__, l4) +
                                  "h\n\t12 \n\n");

        // Only the emitting calls reach the socket: the records of l1, l2 and l5, in that order.
        bytes got;
        ASSERT_TRUE(cap.recv(got));
        parsed p = parse(got);
        EXPECT_EQ(p.text, rec_prefix(__FILE__, l1) + "s=x");
        EXPECT_EQ(p.level, LOG_FATAL);
        ASSERT_TRUE(cap.recv(got));
        p = parse(got);
        EXPECT_EQ(p.text, rec_prefix(__FILE__, l2));
        EXPECT_EQ(p.raw, bytes(RAW, RAW + 2));
        ASSERT_TRUE(cap.recv(got));
        p = parse(got);
        EXPECT_EQ(p.text, rec_prefix(__FILE__, l5) + "six");
        EXPECT_EQ(p.level, LOG_DEBUG);
        // A fourth record would mean that the filtered hex call or one of the print calls had sent
        // something.
        EXPECT_FALSE(cap.recv(got, 200));
    });
}

// Any byte container's data() goes to the console dump as it goes to the record: a
// std::vector<char> (signed bytes) is dumped as unsigned.
TEST(HeaderMacros, PrintHexTakesAnyBytes) {
    in_child([] {
        // Below LOG_DEBUG no file and line are added, so the expected output has only the dashes
        // before the text.
        Registered reg(LOG_RUN, false);
        const std::vector<char> v = {'\x12', '\xef', '\x80'};
        FdCapture out;
        EXPECT_EQ(DZPRINT_HEX(LOG_RUN, v.data(), static_cast<int>(v.size()), "v"), 0);
        EXPECT_EQ(DZ_printLogHex(DZ_LOG_RUN, v.data(), 1, nullptr), 0);
        EXPECT_EQ(out.text(), "--  v\n\t12 ef 80 \n\n--  \n\t12 \n\n");
    });
}

#if defined(DZ_TEST_HAVE_SYSLOG)
// <syslog.h> and this header in one unit, in both orders, with DAZOZEVA_NO_SHORT_NAMES:
// syslog's LOG_DEBUG (7) and LOG_WARNING (4) are syslog's, and the DZ_ forms send our levels.
TEST(HeaderMacros, SyslogBesideHeaderKeepsBothScales) {
    in_child([] {
        // At LOG_RUN the text arrives without a prefix and can be compared with the bare order
        // word.
        Registered reg(LOG_RUN, false);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        const struct {
            const char *order;
            int (*values)(int[2]);
            int (*emit)(int *);
        } units[] = {
            {"first", dz_syslog_first_values, dz_syslog_first_emit},
            {"after", dz_syslog_after_values, dz_syslog_after_emit},
        };
        for (const auto &u : units) {
            SCOPED_TRACE(u.order);
            int ours[2] = {0, 0}, line = 0;
            // Syslog's two values packed as decimal digits: 7 * 10 + 4.
            EXPECT_EQ(u.values(ours), 74);
            EXPECT_EQ(ours[0], 5);
            EXPECT_EQ(ours[1], 3);
            EXPECT_EQ(u.emit(&line), 0);
            bytes got;
            ASSERT_TRUE(cap.recv(got));
            const parsed p = parse(got);
            // Syslog's 4 would pass the filter at LOG_RUN as well, so only the level in the record
            // shows which scale was used.
            EXPECT_EQ(p.level, 3);
            EXPECT_EQ(p.text, u.order);
        }
    });
}
#endif

}  // namespace
