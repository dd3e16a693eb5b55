// SPDX-License-Identifier: MIT
// Tests of the C++ interface (dazozeva.hpp): a {}-style call sends the very datagram that
// writeLogInfo() sends with the same text (the time field aside), returns what it returns, and
// formats nothing for a message that the level filters out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dazozeva.hpp"
#include "log/client_fixture.h"
#include "support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
using dzclient::in_child;
using dzclient::Registered;

constexpr size_t TIME_AT = 12;  // the record's time field: the two calls may fall in two seconds

// A value that counts how often it is formatted, and throws from its formatter when asked to.
struct counted {
    int *formats;
    bool throws;
};

}  // namespace

template <>
struct fmt::formatter<counted> : fmt::formatter<int> {
    template <typename Ctx>
    auto format(const counted &c, Ctx &ctx) const -> decltype(ctx.out()) {
        ++*c.formats;
        if (c.throws) throw fmt::format_error("refused");
        return fmt::formatter<int>::format(7, ctx);
    }
};

namespace {

// The datagram that call sends, with its time field cleared; empty when nothing was sent.
bytes sent_by(dztest::UdpCapture &cap, int *result, const std::function<int()> &call) {
    *result = call();
    bytes got;
    if (!cap.recv(got, 200)) return {};
    if (got.size() >= TIME_AT + 4) std::memset(got.data() + TIME_AT, 0, 4);
    return got;
}

struct cxx_case {
    const char *what;
    int current;                    // the module's level; 0: no module registered
    std::function<int()> c_call;    // writeLogInfo()
    std::function<int()> cxx_call;  // the same through dazozeva.hpp
};

cxx_case make_case(const char *what, int current, std::function<int()> c_call,
                   std::function<int()> cxx_call) {
    return cxx_case{what, current, std::move(c_call), std::move(cxx_call)};
}

TEST(CxxFace, RecordsAreThoseOfWriteLogInfo) {
    const std::string long_text(5000, 'a');
    const std::string long_name(40, 'q');
    const char nul_text[] = {'a', 'b', '\0', 'c', 'd'};
    const cxx_case cases[] = {
        make_case(
            "registered name, values", LOG_RUN,
            [] { return writeLogInfo(nullptr, LOG_WARN, "a.cpp", 12, "n=%d s=%s", 7, "x"); },
            [] { return dazozeva::write(LOG_WARN, "a.cpp", 12, FMT_STRING("n={} s={}"), 7, "x"); }),
        make_case(
            "at LOG_DEBUG: the file-and-line prefix", LOG_DEBUG,
            [] { return writeLogInfo(nullptr, LOG_FATAL, "a.cpp", 12, "%.2f", 1.5); },
            [] { return dazozeva::write(LOG_FATAL, "a.cpp", 12, FMT_STRING("{:.2f}"), 1.5); }),
        make_case(
            "a name of the caller's", LOG_RUN,
            [] { return writeLogInfo("billing.db", LOG_RUN, "a.cpp", 3, "plain"); },
            [] { return dazozeva::write("billing.db", LOG_RUN, "a.cpp", 3, FMT_STRING("plain")); }),
        make_case(
            "a name of 40 characters, cut to 31", LOG_RUN,
            [&] { return writeLogInfo(long_name.c_str(), LOG_RUN, "a.cpp", 3, "n"); },
            [&] { return dazozeva::write(long_name, LOG_RUN, "a.cpp", 3, FMT_STRING("n")); }),
        make_case(
            "the empty name", LOG_RUN, [] { return writeLogInfo("", LOG_RUN, "a.cpp", 3, "e"); },
            [] {
                return dazozeva::write(std::string_view(), LOG_RUN, "a.cpp", 3, FMT_STRING("e"));
            }),
        make_case(
            "a null name: the registered one", LOG_RUN,
            [] { return writeLogInfo(nullptr, LOG_RUN, "a.cpp", 3, "n=%d", 1); },
            [] {
                const char *none = nullptr;
                return dazozeva::write(none, LOG_RUN, "a.cpp", 3, FMT_STRING("n={}"), 1);
            }),
        make_case(
            "DZ_LOG_NAMED with a null name: the registered one", LOG_RUN,
            [] { return writeLogInfo(nullptr, LOG_RUN, "a.cpp", 3, "n=%d", 2); },
            [] {
                const char *none = nullptr;
                return DZ_LOG_NAMED(none, DZ_LOG_RUN, "n={}", 2);
            }),
        make_case(
            "DZ_LOG_NAMED with nullptr: the registered one", LOG_RUN,
            [] { return writeLogInfo(nullptr, LOG_RUN, "a.cpp", 3, "plain"); },
            [] { return DZ_LOG_NAMED(nullptr, DZ_LOG_RUN, "plain"); }),
        make_case(
            "level 9, lowered to 5", LOG_DEBUG,
            [] { return writeLogInfo(nullptr, 9, "a.cpp", 3, "nine"); },
            [] { return dazozeva::write(9, "a.cpp", 3, FMT_STRING("nine")); }),
        make_case(
            "a message too long for the record, cut alike", LOG_DEBUG,
            [&] { return writeLogInfo(nullptr, LOG_RUN, "a.cpp", 3, "%s", long_text.c_str()); },
            [&] { return dazozeva::write(LOG_RUN, "a.cpp", 3, FMT_STRING("{}"), long_text); }),
        make_case(
            "a zero byte in the message ends the text", LOG_RUN,
            [] { return writeLogInfo(nullptr, LOG_RUN, "a.cpp", 3, "ab%ccd", 0); },
            [&] {
                return dazozeva::write(LOG_RUN, "a.cpp", 3, FMT_STRING("{}"),
                                       std::string_view(nul_text, sizeof nul_text));
            }),
        make_case(
            "filtered: the current level, nothing sent", LOG_WARN,
            [] { return writeLogInfo("billing", LOG_RUN, "a.cpp", 3, "no"); },
            [] { return dazozeva::write("billing", LOG_RUN, "a.cpp", 3, FMT_STRING("no")); }),
        make_case(
            "no module registered: 0, nothing sent", 0,
            [] { return writeLogInfo(nullptr, LOG_NONE, "a.cpp", 3, "no"); },
            [] { return dazozeva::write(LOG_NONE, "a.cpp", 3, FMT_STRING("no")); }),
    };
    for (const cxx_case &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            std::unique_ptr<Registered> reg;
            if (c.current > 0) reg = std::make_unique<Registered>(c.current, false);
            dztest::UdpCapture cap;
            ASSERT_TRUE(cap.ok());
            int c_result = -100, cxx_result = -200;
            const bytes want = sent_by(cap, &c_result, c.c_call);
            const bytes got = sent_by(cap, &cxx_result, c.cxx_call);
            EXPECT_EQ(cxx_result, c_result);
            EXPECT_EQ(got, want);
            // Only the last two cases send nothing, and then both send nothing.
            EXPECT_EQ(want.empty(), c_result != 0 || c.current == 0);
        });
    }
}

// The macros take the file and line of their call, and the registered or a given name.
TEST(CxxFace, MacrosTakeTheCallSite) {
    in_child([] {
        Registered reg(LOG_DEBUG, false);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        int r = -100;
        const int l1 = __LINE__ + 1;
        const bytes a = sent_by(cap, &r, [] { return DZ_LOG(DZ_LOG_RUN, "k={}", 1); });
        EXPECT_EQ(r, 0);
        const bytes b = sent_by(
            cap, &r, [&] { return writeLogInfo(nullptr, DZ_LOG_RUN, __FILE__, l1, "k=%d", 1); });
        EXPECT_EQ(a, b);
        const std::string name = "web.cache";
        const int l2 = __LINE__ + 1;
        const bytes c = sent_by(cap, &r, [&] { return DZ_LOG_NAMED(name, DZ_LOG_WARN, "plain"); });
        const bytes d = sent_by(
            cap, &r, [&] { return writeLogInfo("web.cache", DZ_LOG_WARN, __FILE__, l2, "plain"); });
        EXPECT_EQ(c, d);
        EXPECT_FALSE(c.empty());
    });
}

// A filtered-out call formats nothing; a value whose formatter throws gives a record without
// a message and the exception stays on this side of the C library.
TEST(CxxFace, FormatsOnlyWhatPassesAndNeverThrows) {
    in_child([] {
        Registered reg(LOG_WARN, false);
        dztest::UdpCapture cap;
        ASSERT_TRUE(cap.ok());
        int formats = 0, r = -100;
        EXPECT_EQ(DZ_LOG(DZ_LOG_DEBUG, "{}", counted{&formats, false}), DZ_LOG_WARN);
        EXPECT_EQ(formats, 0);
        bytes got = sent_by(cap, &r, [&] {
            return DZ_LOG(DZ_LOG_WARN, "{}", counted{&formats, false});
        });
        EXPECT_EQ(formats, 1);
        ASSERT_GT(got.size(), 48u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data()) + 48), "7");
        got = sent_by(cap, &r, [&] { return DZ_LOG(DZ_LOG_WARN, "x{}", counted{&formats, true}); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(formats, 2);
        ASSERT_EQ(got.size(), 49u);  // the header and the text's zero byte alone
        EXPECT_EQ(got[48], 0);
    });
}

}  // namespace
