// SPDX-License-Identifier: MIT
//
// dazozeva for C++17: records with {}-style messages, formatted by {fmt}.
//
// Header-only, over the C interface of dazozeva.h: a call is filtered by the library exactly as
// writeLogInfo() is, and only a message that passes is formatted, with fmt::format_to_n
// straight into the record on the library's stack, without a heap allocation. The record, its
// echo and its datagram are those of writeLogInfo() with the same text, and so are the
// results: 0 when sent or when no module is registered, the current level when filtered out,
// -1 when no socket could be made. A message too long for the 4096-byte record is cut.
//
//   DZ_LOG(DZ_LOG_RUN, "{} of {} done", n, total);           // the registered module
//   DZ_LOG_NAMED("billing.db", DZ_LOG_WARN, "slow: {} ms", ms); // a name of the caller's
//                                                               // (null: the registered one)
//
// The macros take this file and line, and check the format against the values' types when
// the program is compiled (FMT_STRING): a "{:d}" given a string does not build. They take up
// to 16 values; dazozeva::write() takes any number, with the format wrapped in FMT_STRING()
// for the same check. The header defines no short names of its own and works with
// DAZOZEVA_NO_SHORT_NAMES as without it. Link the CMake target dazozeva::cxx (the library and
// {fmt}). Nothing here throws: a value whose formatting throws gives a record without a message.
#ifndef DAZOZEVA_HPP
#define DAZOZEVA_HPP

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "dazozeva.h"

namespace dazozeva {

namespace detail {

// A name given as a string_view, made a terminated string for the C interface. The client
// keeps at most 127 characters of a name (a record carries 31 of them), so a longer name is cut
// to what the library would look at. A null const char * (or nullptr) stays null: the C calls
// take it for the registered name, and a string_view cannot be made from it.
class name_buf {
  public:
    explicit name_buf(std::string_view name) noexcept { copy(name); }
    explicit name_buf(const char *name) noexcept : null_(name == nullptr) {
        if (!null_) copy(name);
    }
    explicit name_buf(std::nullptr_t) noexcept : null_(true) {}
    const char *c_str() const noexcept { return null_ ? nullptr : buf_; }

  private:
    void copy(std::string_view name) noexcept {
        const std::size_t n = name.size() < sizeof buf_ - 1 ? name.size() : sizeof buf_ - 1;
        if (n > 0) std::memcpy(buf_, name.data(), n);
        buf_[n] = '\0';
    }
    bool null_ = false;  // the registered name
    char buf_[128];      // as the library's own copy of the registered name
};

// The log_compose_fn of one call: put, a callable (char *buf, size_t cap) -> size_t, stores
// the message. Nothing may leave through the C library: a value whose formatting throws gives
// a record without a message (what it stored is not counted).
template <typename Put>
std::size_t compose(char *buf, std::size_t cap, void *ctx) noexcept {
    Put &put = *static_cast<Put *>(ctx);
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
        return put(buf, cap);
    } catch (...) {
        return 0;
    }
#else
    return put(buf, cap);
#endif
}

// The call under a terminated name, or null for the registered one. The format was checked
// against the values when it was made (at compile time for FMT_STRING), so it is used here as
// the text it is.
template <typename... Args>
int write_c(const char *name, int level, const char *file, int line,
            fmt::format_string<Args...> format, Args &&...args) {
    auto put = [&](char *buf, std::size_t cap) -> std::size_t {
        return fmt::format_to_n(buf, cap, fmt::runtime(fmt::string_view(format)), args...).size;
    };
    return log_write_with(name, level, file, line, &compose<decltype(put)>, &put);
}

}  // namespace detail

// A record of the registered module at level, from this format and these values; file and
// line are shown when the module's current level is DZ_LOG_DEBUG. Results as writeLogInfo().
template <typename... Args>
int write(int level, const char *file, int line, fmt::format_string<Args...> format,
          Args &&...args) {
    return detail::write_c<Args...>(nullptr, level, file, line, format,
                                    std::forward<Args>(args)...);
}

// The same under name (an empty name gives a record with an empty name, as "" does in
// writeLogInfo()).
template <typename... Args>
int write(std::string_view name, int level, const char *file, int line,
          fmt::format_string<Args...> format, Args &&...args) {
    return detail::write_c<Args...>(detail::name_buf(name).c_str(), level, file, line, format,
                                    std::forward<Args>(args)...);
}

// The same under a terminated name; null means the registered module, as in writeLogInfo().
template <typename... Args>
int write(const char *name, int level, const char *file, int line,
          fmt::format_string<Args...> format, Args &&...args) {
    return detail::write_c<Args...>(detail::name_buf(name).c_str(), level, file, line, format,
                                    std::forward<Args>(args)...);
}

}  // namespace dazozeva

// The call-site macros. The first of the variable arguments is the format, a string literal;
// the rest (up to 16) are its values. DAZOZEVA_CXX_ARITY gives 1 for a format alone and N for
// a format with values, so that FMT_STRING wraps the format without an empty __VA_ARGS__,
// which C++17 does not allow.
#define DAZOZEVA_CXX_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, \
                          _17, which, ...)                                                       \
    which
#define DAZOZEVA_CXX_ARITY(...) \
    DAZOZEVA_CXX_PICK(__VA_ARGS__, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, 1, 0)
#define DAZOZEVA_CXX_CAT(a, b) DAZOZEVA_CXX_CAT2(a, b)
#define DAZOZEVA_CXX_CAT2(a, b) a##b
#define DAZOZEVA_CXX_CALL_1(name, level, format) \
    ::dazozeva::detail::write_c((name), (level), __FILE__, __LINE__, FMT_STRING(format))
#define DAZOZEVA_CXX_CALL_N(name, level, format, ...)                                    \
    ::dazozeva::detail::write_c((name), (level), __FILE__, __LINE__, FMT_STRING(format), \
                                __VA_ARGS__)
#define DAZOZEVA_CXX_CALL(name, level, ...) \
    DAZOZEVA_CXX_CAT(DAZOZEVA_CXX_CALL_, DAZOZEVA_CXX_ARITY(__VA_ARGS__))(name, level, __VA_ARGS__)

// DZ_LOG(level, format, values...): a record of the registered module, this file and line.
#define DZ_LOG(level, ...) DAZOZEVA_CXX_CALL(nullptr, level, __VA_ARGS__)
// DZ_LOG_NAMED(name, level, format, values...): the same under name (a std::string_view, or a
// const char *, where null means the registered module, as in writeLogInfo()).
#define DZ_LOG_NAMED(name, level, ...) \
    DAZOZEVA_CXX_CALL(::dazozeva::detail::name_buf(name).c_str(), level, __VA_ARGS__)

#endif  // DAZOZEVA_HPP
