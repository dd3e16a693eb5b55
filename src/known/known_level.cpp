// SPDX-License-Identifier: MIT
// The level words, one table for the reader of log.cfg and for dazozeva-ctl, so that the
// program takes and shows exactly the words a hand-written file may hold.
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
static_assert(KNOWN_LEVEL_MAX == 5, "the first five rows are the scale's, in its order");

}  // namespace

extern "C" int known_level_word(const char *word, size_t n) {
    if (word == nullptr) return 0;
    for (const auto &w : KNOWN_LEVEL_WORDS)
        if (std::strlen(w.word) == n && strncasecmp(word, w.word, n) == 0) return w.level;
    return 0;
}

extern "C" const char *known_level_name(int level) {
    if (level < KNOWN_LEVEL_MIN || level > KNOWN_LEVEL_MAX) return nullptr;
    return KNOWN_LEVEL_WORDS[level - KNOWN_LEVEL_MIN].word;
}
