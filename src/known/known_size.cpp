// SPDX-License-Identifier: MIT
// The reading of a size text, one for the server's LOG_QUEUE_BUDGET and for the programs'
// --queue-budget, so that what a program accepts is what the server does with it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "known/known.h"

extern "C" known_size known_parse_size(const char *text, size_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return KNOWN_SIZE_NOT_A_SIZE;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    const bool overflow = errno == ERANGE;  // still a size when its suffix reads, just too large
    unsigned shift = 0;
    switch (*end) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            break;
    }
    if (shift != 0) end++;
    if (shift != 0 && (*end == 'i' || *end == 'I')) end++;
    if (*end == 'b' || *end == 'B') end++;
    if (*end != '\0') return KNOWN_SIZE_NOT_A_SIZE;
    if (overflow || v > (static_cast<unsigned long long>(SIZE_MAX) >> shift))
        return KNOWN_SIZE_TOO_LARGE;
    *out = static_cast<size_t>(v) << shift;
    return KNOWN_SIZE_OK;
}
