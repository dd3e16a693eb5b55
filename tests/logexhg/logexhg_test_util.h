// SPDX-License-Identifier: MIT
// Helpers shared by the transport tests: datagram bytes that show a cut, a shift or a mix-up,
// and a deadline for receives that block.
#ifndef DAZOZEVA_LOGEXHG_TEST_UTIL_H
#define DAZOZEVA_LOGEXHG_TEST_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <vector>

namespace dztest {

using bytes = std::vector<unsigned char>;

// len bytes of a pattern that differs per seed and per position, so that a cut, a shift or a
// mix of two datagrams shows.
inline bytes pattern(size_t len, unsigned seed) {
    bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed * 13 + 1);
    return b;
}

// Ends the process (and so fails the test) when a blocking receive hangs past the deadline.
class Deadline {
  public:
    explicit Deadline(unsigned seconds) { alarm(seconds); }
    ~Deadline() { alarm(0); }
};

}  // namespace dztest

#endif
