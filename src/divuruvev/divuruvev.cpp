// SPDX-License-Identifier: MIT
// The ordered table, the single-producer/single-consumer queues and the sized heap blocks of
// the log server.
//
// Design note on threads. The receiver thread is the only one that looks items up, inserts
// items and appends to queues; the writer thread walks the table and takes from queues.
// - Table: the inserting thread keeps a sorted array of links for binary search, which no other
//   thread reads. The same links form a singly-linked list in ascending order, and walks follow
//   only that list. A new link gets its successor first, and is then published with one release
//   store into its predecessor's next pointer (or the list head); a walker loads next pointers
//   with acquire, so it sees a link either not at all or complete, item included. Links are
//   removed only while no walk runs (avl_remove_if), so a walker's position stays valid.
// - Queue: a chain of blocks of slots. The producer fills slots and publishes each one by
//   raising the produced count (release); the consumer reads the count (acquire) before it
//   reads a slot, and takes every slot the count it read covers before it reads it again. A block
//   is linked in before its first slot is published, so the consumer always finds it. The consumer
//   passes each emptied block back through an atomic spare pointer, which the producer takes before
//   it allocates.
#include "divuruvev/divuruvev.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ravozazo/ravozazo.h"

// ---- Ordered table ----------------------------------------------------------------------

struct avl_link {
    std::atomic<avl_link *> next;  // written by the inserter (release); read by walkers (acquire)
    void *item;                    // set before the link is published; never changed
};

struct avl_table {
    avl_comparison_func *cmp;
    void *param;
    avl_link **index;               // inserting thread only: links sorted by cmp
    size_t count;                   // inserting thread only: links in index
    size_t cap;                     // inserting thread only: slots of index
    std::atomic<avl_link *> first;  // head of the walk list; same publication rule as next
};

namespace {

constexpr size_t AVL_INDEX_MIN = 16;  // first capacity of the index array

// Binary search: the position of the first link not before item; *equal tells whether the
// link found there compares equal.
size_t avl_lower_bound(const avl_table *t, const void *item, bool *equal) {
    size_t lo = 0;
    size_t hi = t->count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (t->cmp(t->index[mid]->item, item, t->param) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *equal = lo < t->count && t->cmp(t->index[lo]->item, item, t->param) == 0;
    return lo;
}

}  // namespace

avl_table *avl_create(avl_comparison_func *cmp, void *param) {
    if (cmp == nullptr) return nullptr;
    void *mem = std::malloc(sizeof(avl_table));
    if (mem == nullptr) return nullptr;
    avl_table *t = new (mem) avl_table;
    t->cmp = cmp;
    t->param = param;
    t->index = nullptr;
    t->count = 0;
    t->cap = 0;
    t->first.store(nullptr, std::memory_order_relaxed);
    return t;
}

void *avl_find(const avl_table *table, const void *item) {
    if (table == nullptr || item == nullptr) return nullptr;
    bool equal = false;
    const size_t pos = avl_lower_bound(table, item, &equal);
    return equal ? table->index[pos]->item : nullptr;
}

void *avl_probe(avl_table *table, void *item) {
    if (table == nullptr || item == nullptr) return nullptr;
    bool equal = false;
    const size_t pos = avl_lower_bound(table, item, &equal);
    if (equal) return table->index[pos]->item;

    if (table->count == table->cap) {
        const size_t cap = table->cap == 0 ? AVL_INDEX_MIN : table->cap * 2;
        // The index is an array of pointers, sized by its element: a pointer.
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        if (cap > SIZE_MAX / sizeof table->index[0]) return nullptr;
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        void *grown = std::realloc(table->index, cap * sizeof table->index[0]);
        if (grown == nullptr) return nullptr;
        table->index = static_cast<avl_link **>(grown);
        table->cap = cap;
    }
    void *mem = std::malloc(sizeof(avl_link));
    if (mem == nullptr) return nullptr;
    avl_link *link = new (mem) avl_link;
    link->item = item;

    std::atomic<avl_link *> &slot = pos == 0 ? table->first : table->index[pos - 1]->next;
    link->next.store(slot.load(std::memory_order_relaxed), std::memory_order_relaxed);
    std::memmove(
        table->index + pos + 1, table->index + pos,
        (table->count - pos) * sizeof table->index[0]);  // NOLINT(bugprone-sizeof-expression)
    table->index[pos] = link;
    table->count++;
    // The publication: from here on a walker may reach the link, complete.
    slot.store(link, std::memory_order_release);
    return item;
}

void *avl_traverse(const avl_table *table, avl_traverser *trav) {
    if (table == nullptr || trav == nullptr) return nullptr;
    const avl_link *next = trav->at == nullptr ? table->first.load(std::memory_order_acquire)
                                               : trav->at->next.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
    trav->at = next;
    return next->item;
}

size_t avl_remove_if(avl_table *table, bool (*drop)(void *item, void *param), void *param) {
    if (table == nullptr || drop == nullptr) return 0;
    size_t kept = 0;
    std::atomic<avl_link *> *slot = &table->first;  // where the next kept link is linked in
    for (size_t i = 0; i < table->count; i++) {
        avl_link *link = table->index[i];
        if (drop(link->item, param)) {
            link->~avl_link();
            std::free(link);
            continue;
        }
        slot->store(link, std::memory_order_release);
        slot = &link->next;
        table->index[kept++] = link;
    }
    slot->store(nullptr, std::memory_order_release);
    const size_t gone = table->count - kept;
    table->count = kept;
    return gone;
}

void avl_destroy(avl_table *table, void (*item_free)(void *item, void *param)) {
    if (table == nullptr) return;
    for (size_t i = 0; i < table->count; i++) {
        avl_link *link = table->index[i];
        if (item_free != nullptr) item_free(link->item, table->param);
        link->~avl_link();
        std::free(link);
    }
    std::free(table->index);
    table->~avl_table();
    std::free(table);
}

// ---- FIFO queues --------------------------------------------------------------------------

namespace {

constexpr size_t QUEUE_SLOTS = 63;  // slots per block: a block is 512 bytes on 64-bit builds

struct queue_block {
    queue_block *next;  // set by the producer before the first slot of next is published
    void *slot[QUEUE_SLOTS];
};

queue_block *queue_block_new() {
    void *mem = std::malloc(sizeof(queue_block));
    if (mem == nullptr) return nullptr;
    queue_block *b = static_cast<queue_block *>(mem);
    b->next = nullptr;
    return b;
}

}  // namespace

struct queue {
    // Producer side, touched by the producer only (but produced, which the consumer reads).
    alignas(64) queue_block *tail;  // block being filled
    size_t tail_pos;                // next free slot in tail
    std::atomic<size_t> produced;   // items published; written by the producer (release)

    // Consumer side, touched by the consumer only.
    alignas(64) queue_block *head;  // block being emptied
    size_t head_pos;                // next slot to take in head
    size_t consumed;                // items taken
    size_t seen;                    // produced as last read: items up to it need no new read

    // One emptied block on its way back: stored by the consumer, taken by the producer, each
    // with an exchange, so the block's hand-over is ordered.
    alignas(64) std::atomic<queue_block *> spare;
};

queue *queue_create() {
    queue_block *b = queue_block_new();
    if (b == nullptr) return nullptr;
    // aligned_alloc: the sides of a queue sit on cache lines of their own.
    void *mem = base_aligned_alloc(alignof(queue), sizeof(queue));
    if (mem == nullptr) {
        std::free(b);
        return nullptr;
    }
    queue *q = new (mem) queue;
    q->tail = b;
    q->tail_pos = 0;
    q->produced.store(0, std::memory_order_relaxed);
    q->head = b;
    q->head_pos = 0;
    q->consumed = 0;
    q->seen = 0;
    q->spare.store(nullptr, std::memory_order_relaxed);
    return q;
}

int queue_insert(queue *q, void *item) {
    if (q == nullptr || item == nullptr) return -1;
    if (q->tail_pos == QUEUE_SLOTS) {
        queue_block *b = q->spare.exchange(nullptr, std::memory_order_acquire);
        if (b == nullptr) b = queue_block_new();
        if (b == nullptr) return -1;
        b->next = nullptr;
        q->tail->next = b;
        q->tail = b;
        q->tail_pos = 0;
    }
    q->tail->slot[q->tail_pos++] = item;
    q->produced.store(q->produced.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
}

void *queue_delete(queue *q) {
    if (q == nullptr) return nullptr;
    // The producer's count is read again only once the items it showed are taken, so that a
    // long queue is emptied without reading the producer's cache line for every item.
    if (q->consumed == q->seen) {
        q->seen = q->produced.load(std::memory_order_acquire);
        if (q->consumed == q->seen) return nullptr;
    }
    if (q->head_pos == QUEUE_SLOTS) {
        // The producer has moved on to a later block (it published an item we have not taken
        // yet, and this block is full), so this one is ours to hand back.
        queue_block *done = q->head;
        q->head = done->next;
        q->head_pos = 0;
        queue_block *old = q->spare.exchange(done, std::memory_order_acq_rel);
        std::free(old);
    }
    void *item = q->head->slot[q->head_pos++];
    q->consumed++;
    return item;
}

void queue_destroy(queue *q, void (*item_free)(void *item)) {
    if (q == nullptr) return;
    for (void *item = queue_delete(q); item != nullptr; item = queue_delete(q))
        if (item_free != nullptr) item_free(item);
    queue_block *b = q->head;
    while (b != nullptr) {
        queue_block *next = b->next;
        std::free(b);
        b = next;
    }
    std::free(q->spare.load(std::memory_order_acquire));
    q->~queue();
    base_aligned_free(q);
}

// ---- Heap -------------------------------------------------------------------------------------
//
// Blocks up to BASE_POOLED_MAX bytes come in size classes and are reused: base_free() pushes a
// block onto its class's process-wide pool (a lock-free stack, push only), and base_malloc()
// takes a class's whole pool at once into a cache of the calling thread, then serves from it.
// The receiver allocates every record copy and the writer frees it; reuse through the pools
// spares the C allocator a release on the wrong thread for every record, which costs it a
// contended lock. Taking whole pools only (never one block) keeps the stack free of ABA. Each
// pool keeps at most about BASE_POOL_BYTES; beyond that, blocks go back to the C allocator.
// Under AddressSanitizer every block comes from the C allocator at its exact size, so that the
// sanitizer sees each overrun and each use after release.

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool BASE_POOLING = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool BASE_POOLING = false;
#else
constexpr bool BASE_POOLING = true;
#endif
#else
constexpr bool BASE_POOLING = true;
#endif

// In front of every block: its requested size, and the link while it waits in a pool or cache.
// Padded to the strictest alignment so that the caller's part stays aligned.
struct alignas(std::max_align_t) base_head {
    size_t size;
    base_head *next;
};

constexpr size_t BASE_GRAIN = 64;         // class step
constexpr size_t BASE_POOLED_MAX = 4096;  // larger blocks are not reused
constexpr size_t BASE_CLASSES = BASE_POOLED_MAX / BASE_GRAIN + 1;
constexpr size_t BASE_POOL_BYTES = size_t{256} * 1024;  // what one class's pool keeps at most

size_t base_class(size_t size) { return (size + BASE_GRAIN - 1) / BASE_GRAIN; }

struct base_pool {
    std::atomic<base_head *> top{nullptr};  // pushed with release by base_free(); taken whole
                                            // with acquire by base_malloc()
    std::atomic<size_t> count{0};           // blocks in the pool, about: never above it by
                                            // more than the releases under way
};
base_pool base_pools[BASE_CLASSES];  // process-wide, any thread

// Blocks taken from the pools by this thread; released to the C allocator as the thread ends.
struct base_cache {
    base_head *list[BASE_CLASSES] = {};
    base_cache() = default;
    base_cache(const base_cache &) = delete;
    base_cache &operator=(const base_cache &) = delete;
    ~base_cache() {
        for (base_head *h : list) {
            while (h != nullptr) {
                base_head *next = h->next;
                std::free(h);
                h = next;
            }
        }
    }
};
// Released with its thread's key where a thread_local object's destructor cannot be relied on.
void base_cache_release(void *cache) { delete static_cast<base_cache *>(cache); }

// The calling thread's cache, made at its first use; null when none can be made. Where the
// toolchain runs thread_local destructors soundly (RZ_TLS_DESTRUCTORS_SAFE), the cache is a
// thread_local object. Elsewhere (mingw-w64) it lives on the heap, found through a thread-local
// pointer and released by the destructor of a thread-specific key, which is handed the cache
// itself. The test is a constant: the branch not taken costs nothing.
base_cache *base_local_cache() {
    if constexpr (RZ_TLS_DESTRUCTORS_SAFE) {
        static thread_local base_cache local;  // the calling thread's only
        return &local;
    } else {
        static thread_local base_cache *mine = nullptr;
        if (mine == nullptr) {
            static pthread_key_t key;
            static const bool key_made = pthread_key_create(&key, base_cache_release) == 0;
            if (!key_made) return nullptr;
            mine = new (std::nothrow) base_cache;
            if (mine != nullptr && pthread_setspecific(key, mine) != 0) {
                delete mine;
                mine = nullptr;
            }
        }
        return mine;
    }
}

}  // namespace

void *base_malloc(size_t size) {
    if (size > SIZE_MAX - sizeof(base_head)) return nullptr;
    base_head *h = nullptr;
    if (BASE_POOLING && size <= BASE_POOLED_MAX) {
        const size_t c = base_class(size);
        base_cache *cache = base_local_cache();
        h = cache != nullptr ? cache->list[c] : nullptr;
        if (h == nullptr && cache != nullptr) {
            h = base_pools[c].top.exchange(nullptr, std::memory_order_acquire);
            if (h != nullptr) base_pools[c].count.store(0, std::memory_order_relaxed);
        }
        if (h != nullptr) {
            cache->list[c] = h->next;
            // The next block was released by another thread, most likely: fetch its line now,
            // so that the next call does not wait for it.
            if (h->next != nullptr) rz_prefetch_write(h->next);
        } else {
            h = static_cast<base_head *>(std::malloc(sizeof(base_head) + c * BASE_GRAIN));
        }
    } else {
        h = static_cast<base_head *>(std::malloc(sizeof(base_head) + size));
    }
    if (h == nullptr) return nullptr;
    h->size = size;
    h->next = nullptr;
    return h + 1;
}

size_t base_size(const void *block) {
    if (block == nullptr) return 0;
    return (static_cast<const base_head *>(block) - 1)->size;
}

void base_free(void **pblock) {
    if (pblock == nullptr || *pblock == nullptr) return;
    base_head *h = static_cast<base_head *>(*pblock) - 1;
    *pblock = nullptr;
    if (BASE_POOLING && h->size <= BASE_POOLED_MAX) {
        const size_t c = base_class(h->size);
        base_pool &pool = base_pools[c];
        if (pool.count.load(std::memory_order_relaxed) * (sizeof(base_head) + c * BASE_GRAIN) <
            BASE_POOL_BYTES) {
            // Counted before it is pushed: a taker that empties the pool in between sets the
            // count to 0 with this block still to come, so the count can only fall short of
            // the pool by the blocks being pushed at that moment. Counted after, it would keep
            // every such block for good, and the pool would soon count as full while empty.
            pool.count.fetch_add(1, std::memory_order_relaxed);
            h->next = pool.top.load(std::memory_order_relaxed);
            while (!pool.top.compare_exchange_weak(h->next, h, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            }
            return;
        }
    }
    std::free(h);
}

void base_trim() { rz_heap_trim(); }

void *base_aligned_alloc(size_t align, size_t size) { return rz_aligned_alloc(align, size); }

void base_aligned_free(void *block) { rz_aligned_free(block); }
