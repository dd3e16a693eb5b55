// SPDX-License-Identifier: MIT
// The container layer of the log server: an ordered table that one thread fills while another
// walks it, FIFO queues with one producer and one consumer, and heap blocks that know their
// size. The receiver thread inserts into the table and appends to queues; the writer thread
// walks the table and takes from the queues; neither ever waits for the other.
#ifndef DAZOZEVA_DIVURUVEV_H
#define DAZOZEVA_DIVURUVEV_H

#include <cstddef>

// ---- Ordered table ----------------------------------------------------------------------
//
// Items are caller-owned pointers kept in the order of a comparison function. Lookups and
// insertions come from one thread at a time (the inserting thread); a walk (avl_traverse) may
// run on one other thread at the same moment. An insertion never disturbs a walk in progress:
// an item inserted behind the walk's position is returned by that walk, one inserted in front
// of it by the next walk. Items are removed only by avl_remove_if(), while no walk runs.

// Returns <0, 0 or >0 as a sorts before, equal to or after b. param is the table's parameter.
using avl_comparison_func = int(const void *a, const void *b, void *param);

struct avl_table;  // opaque
struct avl_link;   // opaque: one stored item in the walk order

// A walk over a table. All zero (value-initialised or cleared with memset) begins a walk at the
// first item; avl_traverse() advances it. Owned by the walking thread.
struct avl_traverser {
    const avl_link *at;  // the last item returned; null before the first
};

// A new, empty table ordered by cmp, which gets param with every call. Null when cmp is null
// or no memory is left.
avl_table *avl_create(avl_comparison_func *cmp, void *param);

// The stored item that compares equal to item, or null. Inserting thread only.
void *avl_find(const avl_table *table, const void *item);

// Stores item in its place in the order and returns it; when an equal item is stored already,
// returns that one and stores nothing. Null when item is null or no memory is left (nothing is
// stored then). Inserting thread only. O(log n) comparisons; moves pointers only when a new
// item goes in.
void *avl_probe(avl_table *table, void *item);

// The next item of the walk in ascending order, or null when the walk has passed the last
// item. A further call after null goes on behind the last item returned, so it returns items
// inserted there since. Any one thread at a time, concurrently with insertions; lock-free.
void *avl_traverse(const avl_table *table, avl_traverser *trav);

// Takes out every stored item for which drop(item, param) is true, in one pass over the table
// (O(n), however many go), and returns how many went; the items themselves stay the caller's.
// Inserting thread only, and only while no other thread walks the table: a walk holds its
// position by the link of the last item it returned, which this releases.
size_t avl_remove_if(avl_table *table, bool (*drop)(void *item, void *param), void *param);

// Releases the table; calls item_free (when not null) for every item in ascending order first.
// Null does nothing. No other thread may use the table any longer.
void avl_destroy(avl_table *table, void (*item_free)(void *item, void *param));

// ---- FIFO queues --------------------------------------------------------------------------
//
// Unbounded, lock-free, for exactly one producer thread and one consumer thread, which may
// work at the same moment. An item appended before some synchronising event (a mutex, a
// condition, a thread start) is seen by a queue_delete() that follows the same event. Storage
// comes in blocks of slots; the consumer hands each block it has emptied back to the producer
// for reuse, so a steady stream allocates nothing.

struct queue;  // opaque

// A new, empty queue, or null when no memory is left.
queue *queue_create();

// Appends item behind all earlier ones. Returns 0, or -1 when item is null or no memory is
// left for a new block (nothing is appended then). Producer thread only.
int queue_insert(queue *q, void *item);

// Takes out and returns the oldest item, or null when the queue is empty. Consumer only.
void *queue_delete(queue *q);

// Releases the queue; calls item_free (when not null) for every item still in it first.
// Null does nothing. Neither producer nor consumer may use the queue any longer.
void queue_destroy(queue *q, void (*item_free)(void *item));

// ---- Heap -------------------------------------------------------------------------------------
//
// Blocks remember their size. Released blocks of up to 4096 bytes are kept, within a bound,
// and handed out again, also to another thread: a stream of copies that one thread allocates
// and another releases costs no release in the C allocator.

// A block of size bytes (suitably aligned for any type), or null when no memory is left. A
// block of 0 bytes is a valid, distinct block. Any thread.
void *base_malloc(size_t size);

// The size that base_malloc() was asked for when it made block; 0 for null.
size_t base_size(const void *block);

// Releases the block that *pblock holds (null does nothing) and sets *pblock to null. Takes
// the address of the caller's variable so that the freed pointer cannot be used again. Any
// thread, also one other than the allocating one.
void base_free(void **pblock);

// Hands memory that released blocks no longer occupy back to the system where the C library
// can do so (glibc: malloc_trim); kept blocks stay kept. It walks the C allocator's free lists,
// so it is meant for after large releases, not for every block. Any thread.
void base_trim();

// A block of size bytes starting on a multiple of align (a power of two; size a multiple of it),
// for data laid out on cache lines, or null. Released with base_aligned_free() only: Windows
// keeps such blocks apart from those of malloc(). Any thread.
void *base_aligned_alloc(size_t align, size_t size);

// Releases a block of base_aligned_alloc(); null does nothing. Any thread.
void base_aligned_free(void *block);

// The same as base_free() for a variable of any pointer type.
template <typename T>
inline void base_free(T **pblock) {
    void *p = *pblock;
    base_free(&p);
    *pblock = nullptr;
}

#endif
