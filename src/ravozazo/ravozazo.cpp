// SPDX-License-Identifier: MIT
// Millisecond sleep on top of nanosleep(), resumed after interruptions.
#include "ravozazo/ravozazo.h"

#include <cerrno>
#include <ctime>

int base_suspendMS(int ms) {
    if (ms <= 0) return 0;
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}
