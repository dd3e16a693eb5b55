// SPDX-License-Identifier: MIT
// Tests of the container layer: the ordered table (order, lookups, walks that meet insertions,
// also from a second thread), the single-producer/single-consumer queues (order across blocks,
// two threads at once) and the sized heap blocks.
#include "divuruvev/divuruvev.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Item {
    char key[16];
    uint32_t magic;  // set before insertion; a walker that sees an item sees it set
};
constexpr uint32_t ITEM_MAGIC = 0x5eedu;

int item_cmp(const void *a, const void *b, void *param) {
    ++*static_cast<int *>(param);
    return std::strcmp(static_cast<const Item *>(a)->key, static_cast<const Item *>(b)->key);
}

std::vector<Item> make_items(size_t n) {
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; i++) {
        snprintf(items[i].key, sizeof items[i].key, "k%06zu", i);
        items[i].magic = ITEM_MAGIC;
    }
    return items;
}

std::vector<std::string> walk_keys(const avl_table *t) {
    std::vector<std::string> keys;
    avl_traverser trav{};
    while (void *p = avl_traverse(t, &trav)) keys.push_back(static_cast<Item *>(p)->key);
    return keys;
}

TEST(OrderedTable, KeepsItemsInOrderAndFindsThem) {
    int calls = 0;
    avl_table *t = avl_create(item_cmp, &calls);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(walk_keys(t).empty());

    // More items than the first index capacity, inserted in a shuffled order.
    std::vector<Item> items = make_items(300);
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t i : order) EXPECT_EQ(avl_probe(t, &items[i]), &items[i]);

    std::vector<std::string> keys = walk_keys(t);
    ASSERT_EQ(keys.size(), items.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_GT(calls, 0);  // the parameter reaches the comparison

    Item probe{};
    std::memcpy(probe.key, items[123].key, sizeof probe.key);
    EXPECT_EQ(avl_find(t, &probe), &items[123]);
    // An equal item is not stored twice: the stored one comes back.
    EXPECT_EQ(avl_probe(t, &probe), &items[123]);
    EXPECT_EQ(walk_keys(t).size(), items.size());

    snprintf(probe.key, sizeof probe.key, "k9");
    EXPECT_EQ(avl_find(t, &probe), nullptr);
    EXPECT_EQ(avl_probe(t, nullptr), nullptr);
    EXPECT_EQ(avl_create(nullptr, nullptr), nullptr);
    avl_destroy(t, nullptr);
}

TEST(OrderedTable, WalkSeesInsertionsBehindItNowAndInFrontOfItNextTime) {
    int calls = 0;
    avl_table *t = avl_create(item_cmp, &calls);
    ASSERT_NE(t, nullptr);
    Item b{"b", ITEM_MAGIC}, d{"d", ITEM_MAGIC}, f{"f", ITEM_MAGIC};
    Item a{"a", ITEM_MAGIC}, c{"c", ITEM_MAGIC}, e{"e", ITEM_MAGIC}, g{"g", ITEM_MAGIC};

    // An empty table's walk ends at once, and goes on once an item arrived.
    avl_traverser early{};
    EXPECT_EQ(avl_traverse(t, &early), nullptr);
    avl_probe(t, &d);
    EXPECT_EQ(avl_traverse(t, &early), &d);
    avl_probe(t, &b);
    avl_probe(t, &f);

    avl_traverser trav{};
    EXPECT_EQ(avl_traverse(t, &trav), &b);
    EXPECT_EQ(avl_traverse(t, &trav), &d);
    avl_probe(t, &a);  // in front of the walk
    avl_probe(t, &c);  // in front of the walk too: before d, the last item returned
    avl_probe(t, &e);  // behind the walk
    EXPECT_EQ(avl_traverse(t, &trav), &e);
    EXPECT_EQ(avl_traverse(t, &trav), &f);
    EXPECT_EQ(avl_traverse(t, &trav), nullptr);
    // After the end the walk goes on behind its last item only.
    avl_probe(t, &g);
    EXPECT_EQ(avl_traverse(t, &trav), &g);
    EXPECT_EQ(avl_traverse(t, &trav), nullptr);

    EXPECT_EQ(walk_keys(t), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
    avl_destroy(t, nullptr);
}

void count_item(void *item, void *param) {
    EXPECT_EQ(static_cast<Item *>(item)->magic, ITEM_MAGIC);
    ++*static_cast<int *>(param);
}

// Taking out a set of items in one pass: the first, the last, every third, none and all; what
// stays is found, walked in order and can take the removed ones back.
TEST(OrderedTable, RemoveIfTakesOutExactlyTheChosenItems) {
    struct row {
        const char *what;
        bool (*drop)(size_t i, size_t n);
    };
    const row rows[] = {
        {"none", [](size_t, size_t) { return false; }},
        {"first", [](size_t i, size_t) { return i == 0; }},
        {"last", [](size_t i, size_t n) { return i + 1 == n; }},
        {"every third", [](size_t i, size_t) { return i % 3 == 1; }},
        {"all", [](size_t, size_t) { return true; }},
    };
    constexpr size_t N = 100;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int calls = 0;
        avl_table *t = avl_create(item_cmp, &calls);
        ASSERT_NE(t, nullptr);
        std::vector<Item> items = make_items(N);
        for (Item &it : items) ASSERT_EQ(avl_probe(t, &it), &it);
        std::vector<std::string> kept;
        for (size_t i = 0; i < N; i++) {
            items[i].magic = r.drop(i, N) ? 0 : ITEM_MAGIC;  // the mark the callback reads
            if (items[i].magic != 0) kept.push_back(items[i].key);
        }
        const size_t gone = avl_remove_if(
            t, [](void *item, void *) { return static_cast<Item *>(item)->magic == 0; }, nullptr);
        EXPECT_EQ(gone, N - kept.size());
        EXPECT_EQ(walk_keys(t), kept);
        for (Item &it : items) EXPECT_EQ(avl_find(t, &it), it.magic != 0 ? &it : nullptr) << it.key;
        for (Item &it : items) EXPECT_EQ(avl_probe(t, &it), &it);
        EXPECT_EQ(walk_keys(t).size(), N);
        avl_destroy(t, nullptr);
    }
}

TEST(OrderedTable, DestroyVisitsEveryItem) {
    int calls = 0;
    avl_table *t = avl_create(item_cmp, &calls);
    ASSERT_NE(t, nullptr);
    std::vector<Item> items = make_items(40);
    for (Item &it : items) avl_probe(t, &it);
    calls = 0;
    avl_destroy(t, count_item);
    EXPECT_EQ(calls, 40);
    avl_destroy(nullptr, count_item);
}

// One thread inserts while another walks again and again. Every walk is strictly ascending,
// shows only complete items, and holds every item whose insertion had finished before the
// walk began: so an item inserted during a walk is seen by that walk or the next.
TEST(OrderedTable, WalksRunSafelyBesideInsertions) {
    constexpr size_t N = 3000;
    std::vector<Item> items = make_items(N);
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));

    int calls = 0;  // touched by the inserting thread only
    avl_table *t = avl_create(item_cmp, &calls);
    ASSERT_NE(t, nullptr);
    std::atomic<size_t> inserted{0};  // items of order[] stored so far

    std::thread inserter([&] {
        for (size_t i = 0; i < N; i++) {
            avl_probe(t, &items[order[i]]);
            inserted.store(i + 1, std::memory_order_release);
            if (i % 64 == 0) sched_yield();
        }
    });

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::vector<char> seen(N);
    bool ok = true;
    size_t walks = 0;
    for (bool last = false; !last && Clock::now() < deadline && ok; walks++) {
        last = inserted.load(std::memory_order_acquire) == N;
        const size_t before = inserted.load(std::memory_order_acquire);
        std::fill(seen.begin(), seen.end(), 0);
        avl_traverser trav{};
        const Item *prev = nullptr;
        while (void *p = avl_traverse(t, &trav)) {
            const Item *it = static_cast<const Item *>(p);
            if (it->magic != ITEM_MAGIC ||
                (prev != nullptr && std::strcmp(prev->key, it->key) >= 0)) {
                ok = false;
                break;
            }
            seen[static_cast<size_t>(it - items.data())] = 1;
            prev = it;
        }
        for (size_t i = 0; i < before && ok; i++)
            if (!seen[order[i]]) ok = false;
    }
    inserter.join();
    EXPECT_TRUE(ok) << "after " << walks << " walks";
    EXPECT_EQ(walk_keys(t).size(), N);
    avl_destroy(t, nullptr);
}

void *tag(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(Queue, KeepsFifoOrderAcrossManyBlocks) {
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_delete(q), nullptr);
    EXPECT_EQ(queue_insert(q, nullptr), -1);

    // Fill far beyond one block, drain half, refill: blocks are linked, emptied and reused.
    uintptr_t next_in = 1, next_out = 1;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 1000; i++) ASSERT_EQ(queue_insert(q, tag(next_in++)), 0);
        for (int i = 0; i < 500; i++) ASSERT_EQ(queue_delete(q), tag(next_out++));
    }
    while (void *p = queue_delete(q)) ASSERT_EQ(p, tag(next_out++));
    EXPECT_EQ(next_out, next_in);
    // Alternating one in, one out keeps working at every slot position.
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(queue_insert(q, tag(next_in++)), 0);
        ASSERT_EQ(queue_delete(q), tag(next_out++));
        ASSERT_EQ(queue_delete(q), nullptr);
    }
    queue_destroy(q, nullptr);
}

int freed_items = 0;
void free_item(void *item) {
    void *p = item;
    base_free(&p);
    freed_items++;
}

TEST(Queue, DestroyReleasesWhatIsLeft) {
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(queue_insert(q, base_malloc(8)), 0);
    for (int i = 0; i < 30; i++) free_item(queue_delete(q));
    freed_items = 0;
    queue_destroy(q, free_item);
    EXPECT_EQ(freed_items, 70);
    queue_destroy(nullptr, free_item);
}

// The receiver and writer pattern: one thread allocates blocks and appends them, the other
// takes them, checks them and releases them, both at full speed, so that released blocks are
// handed out again to the allocating thread while it runs.
TEST(Queue, OneProducerAndOneConsumerAtOnce) {
    constexpr uintptr_t N = 300000;
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::atomic<bool> failed{false};
    auto size_of = [](uintptr_t i) { return sizeof(uintptr_t) + static_cast<size_t>(i % 300); };

    std::thread producer([&] {
        for (uintptr_t i = 1; i <= N && !failed.load(std::memory_order_relaxed); i++) {
            void *block = base_malloc(size_of(i));
            if (block == nullptr) {
                failed = true;
                break;
            }
            std::memcpy(block, &i, sizeof i);
            std::memset(static_cast<char *>(block) + sizeof i, static_cast<int>(i & 0x7f),
                        size_of(i) - sizeof i);
            if (queue_insert(q, block) != 0) failed = true;
            if (i % 1024 == 0) sched_yield();  // let the consumer empty the queue now and then
        }
    });
    uintptr_t expect = 1;
    while (expect <= N && Clock::now() < deadline && !failed.load()) {
        void *p = queue_delete(q);
        if (p == nullptr) {
            sched_yield();
            continue;
        }
        uintptr_t got = 0;
        std::memcpy(&got, p, sizeof got);
        const char *tail = static_cast<const char *>(p) + sizeof got;
        if (got != expect || base_size(p) != size_of(expect) ||
            (size_of(expect) > sizeof got &&
             tail[size_of(expect) - sizeof got - 1] != static_cast<char>(expect & 0x7f))) {
            failed = true;
            break;
        }
        base_free(&p);
        expect++;
    }
    if (expect <= N) failed = true;
    producer.join();
    EXPECT_FALSE(failed.load()) << "stopped at " << expect;
    while (void *p = queue_delete(q)) base_free(&p);
    queue_destroy(q, nullptr);
}

TEST(Heap, BlocksKnowTheirSizeAndFreeingClearsTheVariable) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{48}, size_t{4096}}) {
        SCOPED_TRACE(n);
        unsigned char *p = static_cast<unsigned char *>(base_malloc(n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(base_size(p), n);
        std::memset(p, 0xa5, n);  // the whole block is usable
        base_free(&p);
        EXPECT_EQ(p, nullptr);
        base_free(&p);  // a cleared variable frees nothing
    }
    void *a = base_malloc(0);
    void *b = base_malloc(0);
    EXPECT_NE(a, b);
    base_free(&a);
    base_free(&b);
    // A block handed out again keeps the size asked for this time, whatever it served before.
    for (size_t n : {size_t{100}, size_t{120}, size_t{65}, size_t{5000}, size_t{3}}) {
        SCOPED_TRACE(n);
        void *p = base_malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(base_size(p), n);
        std::memset(p, 0x5a, n);
        base_free(&p);
    }
    EXPECT_EQ(base_size(nullptr), 0u);
    EXPECT_EQ(base_malloc(SIZE_MAX), nullptr);
}

}  // namespace
