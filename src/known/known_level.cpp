// SPDX-License-Identifier: MIT
// The level words, one table for the reader of log.cfg and for dazozeva-ctl, so that the
// program takes exactly the words a hand-written file may hold.
#include <strings.h>

#include <cstring>

#include "known/known.h"

namespace {

// The five words of the scale (the public header's levels 1 to 5, LOG_NONE to LOG_DEBUG), then
// the two that users of other loggers write for two of them.
constexpr struct {
    const char *word;
    int level;
} KNOWN_LEVEL_WORDS[] = {{"none", 1},  {"fatal", 2}, {"warn", 3}, {"run", 4},
                         {"debug", 5}, {"error", 2}, {"info", 4}};

}  // namespace

extern "C" int known_level_word(const char *word, size_t n) {
    if (word == nullptr) return 0;
    for (const auto &w : KNOWN_LEVEL_WORDS)
        if (std::strlen(w.word) == n && strncasecmp(word, w.word, n) == 0) return w.level;
    return 0;
}
