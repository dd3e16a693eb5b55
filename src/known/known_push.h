// SPDX-License-Identifier: MIT
// The one lock-free push of the tree: a node, or a chain of nodes linked already, put on top
// of a stack that others take whole (an exchange with null), as the client's hazard slots, the
// server's ready list and its lists of nodes being freed are. C++ only, header only; it uses
// nothing but <atomic>.
//
// Since such a stack is only ever taken whole (or never), a node cannot leave and come back
// between a pusher's read of the top and its compare-exchange, so the loop needs no tag.
#ifndef DAZOZEVA_KNOWN_PUSH_H
#define DAZOZEVA_KNOWN_PUSH_H

#include <atomic>

// Puts the chain first .. last (linked through link, last's link about to be overwritten) on
// top of the stack top, with order on the compare-exchange that succeeds (the first read and
// the failed tries are relaxed: a failed try reads the top again). Returns the top it was put
// on (null: the stack was empty). Any number of threads may push at once.
template <typename T>
inline T *known_push_chain(std::atomic<T *> &top, T *first, T *last, T *T::*link,
                           std::memory_order order) {
    T *was = top.load(std::memory_order_relaxed);
    do {
        last->*link = was;
    } while (!top.compare_exchange_weak(was, first, order, std::memory_order_relaxed));
    return was;
}

// Puts node alone on top of the stack top: known_push_chain() with a chain of one.
template <typename T>
inline T *known_push(std::atomic<T *> &top, T *node, T *T::*link, std::memory_order order) {
    return known_push_chain(top, node, node, link, order);
}

#endif
