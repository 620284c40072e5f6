#include "common/containers/avl2.h"
#include "common/containers/queue.h"
#include "platform/containers/byte_ring.h"
#include "platform/containers/chunk.h"
#include "platform/containers/index_bits.h"
#include "platform/containers/u64_map.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

// ---- Queues -------------------------------------------------------------------------------

struct item {
    queue_link_t link; // first member
    int value;
};

std::vector<int> contents(const queue_type_t *q)
{
    std::vector<int> out;
    for (void *e = queue_get_next(q, nullptr); e; e = queue_get_next(q, e))
        out.push_back(static_cast<item *>(e)->value);
    return out;
}

TEST(QueueTest, FifoWithHeadInsertAndLimit)
{
    item it[5];
    for (int i = 0; i < 5; i++)
        it[i].value = i;
    queue_type_t q;
    queue_init(&q, 4);
    EXPECT_TRUE(queue_empty(&q));
    EXPECT_EQ(queue_dequeue(&q), nullptr);
    EXPECT_EQ(queue_enqueue(&q, &it[1]), 1);
    EXPECT_EQ(queue_enqueue(&q, &it[2]), 1);
    EXPECT_EQ(queue_requeue(&q, &it[0]), 1);
    EXPECT_EQ(queue_enqueue(&q, &it[3]), 1);
    EXPECT_TRUE(queue_full(&q));
    EXPECT_EQ(queue_enqueue(&q, &it[4]), 0); // over the limit: not linked
    EXPECT_EQ(contents(&q), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue_dequeue(&q), &it[0]);
    EXPECT_EQ(queue_size(&q), 3u);

    queue_type_t unbounded;
    queue_init(&unbounded, 0);
    std::vector<item> many(10000);
    for (auto &m : many)
        ASSERT_EQ(queue_enqueue(&unbounded, &m), 1);
    EXPECT_EQ(queue_size(&unbounded), 10000u);
}

TEST(QueueTest, UnqueueKeepsHeadTailAndCountRight)
{
    struct {
        int remove;
        std::vector<int> left;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const auto &c : cases) {
        item it[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
        queue_type_t q;
        queue_init(&q, 0);
        for (auto &i : it)
            queue_enqueue(&q, &i);
        EXPECT_EQ(queue_unqueue(&q, &it[c.remove]), 1);
        EXPECT_EQ(queue_unqueue(&q, &it[c.remove]), 0); // not on it any more
        EXPECT_EQ(contents(&q), c.left);
        item extra{{}, 9};
        queue_enqueue(&q, &extra); // the tail must still be right
        EXPECT_EQ(contents(&q).back(), 9);
        EXPECT_EQ(queue_size(&q), 3u);
    }
}

TEST(QueueTest, RemovingTheCurrentElementWhileIterating)
{
    item it[6];
    queue_type_t q;
    queue_init(&q, 0);
    for (int i = 0; i < 6; i++) {
        it[i].value = i;
        queue_enqueue(&q, &it[i]);
    }
    for (void *e = queue_get_next(&q, nullptr), *next; e; e = next) {
        next = queue_get_next(&q, e);
        if (static_cast<item *>(e)->value % 2)
            queue_unqueue(&q, e);
    }
    EXPECT_EQ(contents(&q), (std::vector<int>{0, 2, 4}));
}

// ---- AVL trees ----------------------------------------------------------------------------

struct rec {
    avl2_node_t node; // first member
    uint32_t key;
};

int rec_compare(const void *a, const void *b)
{
    uint32_t ka = static_cast<const rec *>(a)->key, kb = static_cast<const rec *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Checks the AVL invariants below `n`; returns its height, or -1 when one is broken.
int check(const avl2_node_t *n, const uint32_t *lo, const uint32_t *hi)
{
    if (!n)
        return 0;
    uint32_t k = reinterpret_cast<const rec *>(n)->key;
    if ((lo && k <= *lo) || (hi && k >= *hi))
        return -1;
    int l = check(n->left, lo, &k), r = check(n->right, &k, hi);
    if (l < 0 || r < 0 || std::abs(l - r) > 1 || n->height != uint32_t(std::max(l, r) + 1))
        return -1;
    return std::max(l, r) + 1;
}

TEST(AvlTest, StaysBalancedAndOrderedUnderRandomInsertsAndDeletes)
{
    std::mt19937 rng(7);
    std::vector<rec> pool(4000);
    avl2_tree_t tree;
    avl2_init(&tree, rec_compare);
    std::set<uint32_t> model;
    for (int round = 0; round < 20000; round++) {
        uint32_t key = rng() % 4000;
        rec probe{{}, key};
        if (rng() % 3) {
            pool[key].key = key;
            bool fresh = model.insert(key).second;
            ASSERT_EQ(avl2_insert(&tree, &pool[key]), fresh ? 1 : 0);
        } else {
            void *gone = avl2_delete(&tree, &probe);
            ASSERT_EQ(gone != nullptr, model.erase(key) == 1);
            if (gone) {
                ASSERT_EQ(gone, &pool[key]);
            }
        }
        if (round % 500 == 0) {
            ASSERT_GE(check(tree.root, nullptr, nullptr), 0) << "round " << round;
        }
    }
    ASSERT_GE(check(tree.root, nullptr, nullptr), 0);
    ASSERT_EQ(avl2_count(&tree), model.size());
    // In-order walk and getnext agree with the model.
    std::vector<uint32_t> walked;
    avl2_walk(
        &tree,
        [](void *r, void *ctx) {
            static_cast<std::vector<uint32_t> *>(ctx)->push_back(static_cast<rec *>(r)->key);
            return 0;
        },
        &walked);
    EXPECT_EQ(walked, std::vector<uint32_t>(model.begin(), model.end()));
    std::vector<uint32_t> stepped;
    for (void *r = avl2_get_first(&tree); r; r = avl2_get_next(&tree, r))
        stepped.push_back(static_cast<rec *>(r)->key);
    EXPECT_EQ(stepped, walked);
}

TEST(AvlTest, SearchGetNextOfAbsentKeysAndStoppedWalk)
{
    rec r[3] = {{{}, 10}, {{}, 20}, {{}, 30}};
    avl2_tree_t tree;
    avl2_init(&tree, rec_compare);
    EXPECT_EQ(avl2_get_first(&tree), nullptr);
    for (auto &x : r)
        avl2_insert(&tree, &x);
    rec k15{{}, 15}, k30{{}, 30}, k5{{}, 5};
    EXPECT_EQ(avl2_search(&tree, &k15), nullptr);
    EXPECT_EQ(avl2_search(&tree, &k30), &r[2]);
    EXPECT_EQ(avl2_get_next(&tree, &k15), &r[1]);
    EXPECT_EQ(avl2_get_next(&tree, &k5), &r[0]);
    EXPECT_EQ(avl2_get_next(&tree, &k30), nullptr);
    EXPECT_EQ(avl2_delete(&tree, &k15), nullptr);
    int seen = 0;
    EXPECT_EQ(avl2_walk(
                  &tree, [](void *, void *ctx) { return ++*static_cast<int *>(ctx) == 2 ? 7 : 0; },
                  &seen),
              7);
    EXPECT_EQ(seen, 2);
}

TEST(AvlTest, DeletingWhileSteppingWithGetNext)
{
    std::vector<rec> r(100);
    avl2_tree_t tree;
    avl2_init(&tree, rec_compare);
    for (uint32_t i = 0; i < 100; i++) {
        r[i].key = i;
        avl2_insert(&tree, &r[i]);
    }
    for (void *cur = avl2_get_first(&tree), *next; cur; cur = next) {
        next = avl2_get_next(&tree, cur);
        if (static_cast<rec *>(cur)->key % 3 == 0) {
            ASSERT_EQ(avl2_delete(&tree, cur), cur);
        }
    }
    EXPECT_EQ(avl2_count(&tree), 66u);
    EXPECT_GE(check(tree.root, nullptr, nullptr), 0);
}

// ---- Pools --------------------------------------------------------------------------------

TEST(ChunkTest, FixedPoolExhaustsAndReusesFreedElements)
{
    chunk_t *pool = chunk_create(296, 4, 0, "test pool");
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(chunk_name(pool), "test pool");
    std::vector<void *> got;
    for (int i = 0; i < 4; i++) {
        got.push_back(chunk_malloc(pool));
        ASSERT_NE(got.back(), nullptr);
        std::memset(got.back(), 0xab, 296); // the whole element is usable
    }
    EXPECT_EQ(chunk_malloc(pool), nullptr);
    EXPECT_EQ(chunk_in_use(pool), 4u);
    EXPECT_EQ(chunk_free(pool, got[2]), 1);
    EXPECT_EQ(chunk_free(pool, got[2]), 0); // second free refused
    EXPECT_EQ(chunk_malloc(pool), got[2]);
    EXPECT_EQ(chunk_destroy(pool), 4u); // reports what was still handed out
}

TEST(ChunkTest, DynamicPoolGrowsByBlocksAndZeroesWhenAsked)
{
    chunk_t *pool = chunk_create(296, 512, 257, "ClassInfo chunkNode");
    ASSERT_NE(pool, nullptr);
    std::vector<void *> got;
    for (int i = 0; i < 1100; i++) {
        void *e = chunk_malloc(pool);
        ASSERT_NE(e, nullptr);
        for (int b = 0; b < 296; b++)
            ASSERT_EQ(static_cast<uint8_t *>(e)[b], 0);
        std::memset(e, 0xff, 296);
        got.push_back(e);
    }
    EXPECT_EQ(chunk_capacity(pool), 1536u);
    // A block emptied at the boundary of a nearly full pool is kept: no add and drop per call.
    for (size_t i = 1024; i < got.size(); i++)
        EXPECT_EQ(chunk_free(pool, got[i]), 1);
    EXPECT_EQ(chunk_capacity(pool), 1536u);
    got.resize(1024);
    void *one = chunk_malloc(pool);
    EXPECT_EQ(chunk_free(pool, one), 1);
    EXPECT_EQ(chunk_capacity(pool), 1536u);
    // Emptied blocks go back once the pool shrinks (the spare kept above stays); the last
    // block stays.
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_EQ(chunk_free(pool, got[i]), 1);
    EXPECT_EQ(chunk_capacity(pool), 1024u);
    EXPECT_EQ(chunk_free(pool, got[0]), 1);
    EXPECT_EQ(chunk_in_use(pool), 0u);
    EXPECT_EQ(chunk_capacity(pool), 512u);
    // The pool grows again from what it kept, handing out zeroed, distinct elements.
    std::set<void *> again;
    for (int i = 0; i < 1100; i++) {
        auto *e = static_cast<uint8_t *>(chunk_malloc(pool));
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(*std::max_element(e, e + 296), 0);
        ASSERT_TRUE(again.insert(e).second);
    }
    for (void *e : again)
        EXPECT_EQ(chunk_free(pool, e), 1);
    EXPECT_EQ(chunk_destroy(pool), 0u);
}

// The idle release: every block with nothing handed out goes, the last one too, and none that
// still holds an element; the pool then grows again from nothing. A fixed pool keeps its block.
TEST(ChunkTest, ReleaseEmptyKeepsOnlyBlocksInUseAndThePoolGrowsAgain)
{
    chunk_t *pool = chunk_create(40, 8, CHUNK_FLAGS_DYNAMIC | CHUNK_FLAGS_ZERO, "idle");
    ASSERT_NE(pool, nullptr);
    std::vector<void *> got;
    for (int i = 0; i < 24; i++)
        got.push_back(chunk_malloc(pool));
    ASSERT_EQ(chunk_capacity(pool), 24u);
    for (int i = 0; i < 24; i++)
        if (i != 12) {
            EXPECT_EQ(chunk_free(pool, got[size_t(i)]), 1);
        }
    ASSERT_EQ(chunk_capacity(pool), 16u); // one emptied block kept as the spare
    EXPECT_EQ(chunk_release_empty(pool), 1u);
    EXPECT_EQ(chunk_capacity(pool), 8u);
    std::memset(got[12], 0x5a, 40); // still the caller's
    EXPECT_EQ(chunk_free(pool, got[0]), 0);
    EXPECT_EQ(chunk_free(pool, got[12]), 1);
    EXPECT_EQ(chunk_release_empty(pool), 1u);
    EXPECT_EQ(chunk_capacity(pool), 0u);
    EXPECT_EQ(chunk_free(pool, got[12]), 0);
    EXPECT_EQ(chunk_release_empty(pool), 0u);
    std::set<void *> again;
    for (int i = 0; i < 10; i++) {
        auto *e = static_cast<uint8_t *>(chunk_malloc(pool));
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(*std::max_element(e, e + 40), 0);
        ASSERT_TRUE(again.insert(e).second);
    }
    EXPECT_EQ(chunk_capacity(pool), 16u);
    EXPECT_EQ(chunk_destroy(pool), 10u);

    chunk_t *fixed = chunk_create(40, 4, 0, "fixed");
    EXPECT_EQ(chunk_release_empty(fixed), 0u);
    EXPECT_NE(chunk_malloc(fixed), nullptr);
    chunk_destroy(fixed);
}

// Many small blocks, some given back and made again (the heap hands their memory out again, so
// new blocks land between older ones): every element of every block, its first and last above
// all, is found and freed once; addresses beside a block or inside an element are refused.
TEST(ChunkTest, ElementsAreFoundInEveryBlockWhereverItLies)
{
    constexpr uint32_t per = 4, stride = 32, blocks = 64;
    chunk_t *pool = chunk_create(24, per, CHUNK_FLAGS_DYNAMIC, "many");
    ASSERT_NE(pool, nullptr);
    // A pool that grows from an empty free list hands a new block out from its start.
    auto grab = [&](std::vector<uintptr_t> *out, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            void *e = chunk_malloc(pool);
            ASSERT_NE(e, nullptr);
            out->push_back(reinterpret_cast<uintptr_t>(e));
        }
    };
    auto free_at = [&](uintptr_t a) { return chunk_free(pool, reinterpret_cast<void *>(a)); };
    std::vector<uintptr_t> got;
    grab(&got, per * blocks);
    // Blocks 10 to 29 go back to the system (the first and last of the others are free, so
    // enough is spare) and are made again from the memory just released.
    for (uint32_t b = 0; b < blocks; b++)
        if (b < 10 || b >= 30) {
            ASSERT_EQ(free_at(got[b * per]), 1);
            ASSERT_EQ(free_at(got[b * per + per - 1]), 1);
        }
    for (uint32_t i = 10 * per; i < 30 * per; i++)
        ASSERT_EQ(free_at(got[i]), 1);
    EXPECT_EQ(chunk_capacity(pool), (blocks - 20) * per);
    std::vector<uintptr_t> again; // drain the free list first: its elements are old blocks'
    grab(&again, chunk_capacity(pool) - chunk_in_use(pool));
    std::vector<uintptr_t> fresh;
    grab(&fresh, 20 * per);
    EXPECT_EQ(chunk_capacity(pool), blocks * per);
    std::set<uintptr_t> all(got.begin(), got.end());
    all.insert(again.begin(), again.end());
    all.insert(fresh.begin(), fresh.end());
    for (uint32_t b = 0; b < 20; b++) {
        uintptr_t first = fresh[b * per], last = fresh[b * per + per - 1];
        ASSERT_EQ(last - first, (per - 1) * stride) << "block " << b;
        for (uintptr_t probe : {first - stride, last + stride, first + 8, last + 16})
            if (!all.count(probe)) {
                EXPECT_EQ(free_at(probe), 0) << "block " << b;
            }
    }
    // Every handed-out element is freed exactly once: the first and last of each new block,
    // then the rest.
    for (uint32_t b = 0; b < 20; b++) {
        EXPECT_EQ(free_at(fresh[b * per]), 1);
        EXPECT_EQ(free_at(fresh[b * per + per - 1]), 1);
        EXPECT_EQ(free_at(fresh[b * per]), 0);
    }
    std::vector<uintptr_t> rest = again;
    for (uint32_t i = 0; i < fresh.size(); i++)
        if (i % per != 0 && i % per != per - 1)
            rest.push_back(fresh[i]);
    for (uint32_t i = 0; i < got.size(); i++)
        if ((i / per < 10 || i / per >= 30) && i % per != 0 && i % per != per - 1)
            rest.push_back(got[i]);
    for (uintptr_t a : rest)
        EXPECT_EQ(free_at(a), 1);
    EXPECT_EQ(chunk_in_use(pool), 0u);
    EXPECT_EQ(chunk_destroy(pool), 0u);
}

TEST(ChunkTest, ForeignPointersAndFaultsAreRefused)
{
    chunk_t *pool = chunk_create(24, 8, 0, "p");
    uint8_t *e = static_cast<uint8_t *>(chunk_malloc(pool));
    int local = 0;
    EXPECT_EQ(chunk_free(pool, &local), 0);
    EXPECT_EQ(chunk_free(pool, e + 1), 0); // inside an element, not its start
    plat::fault_set("chunk_malloc", plat::fault_mode::once);
    EXPECT_EQ(chunk_malloc(pool), nullptr);
    EXPECT_NE(chunk_malloc(pool), nullptr);
    plat::fault_set("chunk_create", plat::fault_mode::once);
    EXPECT_EQ(chunk_create(24, 8, 0, "q"), nullptr);
    EXPECT_EQ(chunk_create(0, 8, 0, "q"), nullptr);
    chunk_destroy(pool);
}

TEST(IndexBitsTest, AnswersAsAnOrderedSetUnderRandomSetsAndTakes)
{
    // Indexes around and across word boundaries; every query from every position, against an
    // ordered set.
    plat::index_bits bits;
    std::set<uint32_t> want;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; step++) {
        uint32_t i = rng() % 300;
        if (rng() % 2) {
            bits.set(i);
            want.insert(i);
        } else {
            ASSERT_EQ(bits.take(i), want.erase(i) == 1) << "take " << i;
        }
        uint64_t from = rng() % 320;
        auto it = want.lower_bound(uint32_t(from));
        ASSERT_EQ(bits.next(from), it == want.end() ? plat::index_bits::NONE : int64_t(*it))
            << "from " << from;
    }
    bits.clear();
    EXPECT_EQ(bits.next(), plat::index_bits::NONE);
    EXPECT_FALSE(bits.take(5));
}

// One run of the test below with keys `spread` apart.
void check_u64_map(uint64_t spread)
{
    plat::u64_map<uint32_t> map;
    std::map<uint64_t, uint32_t> want;
    std::mt19937 rng(11);
    auto some_key = [&](uint64_t range) { return 1000 + (rng() % range) * spread; };
    auto check = [&](uint64_t key) {
        auto it = want.find(key);
        const uint32_t *v = map.find(key);
        ASSERT_EQ(v != nullptr, it != want.end()) << "key " << key;
        if (v) {
            ASSERT_EQ(*v, it->second) << "key " << key;
        }
    };
    for (int phase = 0; phase < 3; phase++) {
        uint64_t range = phase == 1 ? 4000 : 200;
        for (int step = 0; step < 20000; step++) {
            uint64_t key = some_key(range);
            bool grow = phase == 1 ? step < 12000 : rng() % 2 == 0;
            if (grow) {
                uint32_t value = rng();
                map.put(key, value);
                want[key] = value;
            } else {
                ASSERT_EQ(map.erase(key), want.erase(key) == 1) << "erase " << key;
            }
            ASSERT_EQ(map.size(), want.size());
            check(key);
            check(some_key(range));
        }
        size_t seen = 0;
        map.for_each([&](uint64_t key, uint32_t value) {
            seen++;
            auto it = want.find(key);
            ASSERT_TRUE(it != want.end() && it->second == value) << "key " << key;
        });
        EXPECT_EQ(seen, want.size());
    }
    for (auto [key, value] : want)
        ASSERT_TRUE(map.erase(key));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(1000), nullptr);
    EXPECT_FALSE(map.erase(1000));
}

TEST(U64MapTest, AnswersAsAMapThroughGrowthRemovalsAndShrinking)
{
    // Keys from a small range sit side by side (a key's home is its low bits); the same keys
    // spread 1024 apart from a home near the array's end collide and wrap around it, so removals
    // shift runs back across it; filling to 3,000 and emptying again makes the array grow and
    // shrink. After every step each key is found with its value or not at all, and for_each
    // visits exactly the entries.
    for (uint64_t spread : {1, 1024})
        check_u64_map(spread);
}

// A ring (16 bytes to start with) that keeps its last 8 strings, fed strings whose lengths creep
// up by one byte, so that the space the dropped one leaves is short of the new one by a little and
// the buffer runs full while wrapped, then one longer than the whole buffer, empty ones and lengths
// falling again; the same after a clear(), then keeping up to 150: after every push it holds
// exactly the strings kept, each whole.
TEST(ByteRing, KeepsTheLastStringsWholeThroughWrapsAndGrowth)
{
    plat::byte_ring ring(16);
    std::deque<std::string> want;
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 200; n++)
        lengths.push_back(n / 3);
    lengths.push_back(5000);
    for (size_t n = 0; n < 40; n++)
        lengths.push_back(n % 4 ? 70 - n : 0);
    for (size_t i = 0; i < 2 * lengths.size(); i++) {
        if (i == lengths.size()) {
            ring.clear();
            want.clear();
        }
        std::string line(lengths[i % lengths.size()], char('a' + i % 26));
        if (!line.empty())
            line[0] = char('A' + i % 26); // a string overwritten from either end shows
        // Eight kept, then (with the oldest dropped first) up to 150, past the ring's first
        // table of places while it is wrapped.
        size_t keep = i < lengths.size() + 100 ? 8 : 150;
        if (want.size() == keep) {
            EXPECT_EQ(ring.front(), want.front());
            ring.pop_front();
            want.pop_front();
        }
        ring.push(line);
        want.push_back(line);
        ASSERT_EQ(ring.size(), want.size());
        for (size_t k = 0; k < want.size(); k++)
            ASSERT_EQ(ring[k], want[k]) << "string " << k << " after push " << i;
    }
    EXPECT_LE(ring.buffer_bytes(), 4 * (5000 + 150 * 70)); // it grew by doubling, not per string
}

// A bounded ring (1 kB, 20 strings) fed strings of creeping, then large, then empty lengths, one
// longer than the bound among them: after every push it holds the latest strings whole, the
// dropped ones reported oldest first, within both bounds (the long one alone, until the next
// push), and it drops no more than wrapping needs; at the end, twenty short strings kept, its
// buffer has shrunk back from the bound.
// A ring made with a tally keeps it equal to what it holds through growth and shrinking, and
// takes all of it off when it goes.
TEST(ByteRing, TallyFollowsTheHeldBytes)
{
    std::atomic<size_t> tally{100}; // another ring's share stays
    {
        plat::byte_ring ring(64, 1u << 16, 256, &tally);
        for (int i = 0; i < 2000; i++) {
            ring.push(std::string(size_t(i % 50), 'x'));
            ASSERT_EQ(tally.load(), 100 + ring.held_bytes()) << i;
        }
        size_t peak = ring.buffer_bytes();
        for (int i = 0; i < 300; i++) // short strings only: the buffer shrinks
            ring.push("y");
        EXPECT_LT(ring.buffer_bytes(), peak);
        EXPECT_EQ(tally.load(), 100 + ring.held_bytes());
    }
    EXPECT_EQ(tally.load(), 100u);
}

TEST(ByteRing, BoundedRingDropsTheOldestWithinItsBytesAndCount)
{
    constexpr size_t MAX_BYTES = 1024, MAX_STRINGS = 20;
    plat::byte_ring ring(64, MAX_BYTES, MAX_STRINGS);
    std::deque<std::string> want;
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 300; n++)
        lengths.push_back(n < 100 ? n / 2 : n < 200 ? 100 - n % 60 : n % 7 ? 3 : 0);
    lengths.insert(lengths.begin() + 150, 3000);
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string line(lengths[i], char('a' + i % 26));
        if (!line.empty())
            line[0] = char('A' + i % 26);
        size_t dropped_bytes = 0;
        ring.push(line, [&](std::string_view s) {
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(s, want.front());
            dropped_bytes += s.size() + 1;
            want.pop_front();
        });
        want.push_back(line);
        ASSERT_EQ(ring.size(), want.size()) << "push " << i;
        size_t kept_bytes = 0;
        for (size_t k = 0; k < want.size(); k++) {
            ASSERT_EQ(ring[k], want[k]) << "string " << k << " after push " << i;
            kept_bytes += want[k].size() + 1;
        }
        ASSERT_LE(ring.size(), MAX_STRINGS);
        if (line.size() >= MAX_BYTES) {
            EXPECT_EQ(ring.size(), 1u);
            continue;
        }
        ASSERT_LE(ring.buffer_bytes(), MAX_BYTES) << "push " << i;
        if (dropped_bytes && ring.size() < MAX_STRINGS && lengths[i - 1] < MAX_BYTES) {
            EXPECT_GT(kept_bytes, MAX_BYTES / 2) << "push " << i;
        }
    }
    EXPECT_LE(ring.buffer_bytes(), 256u);
}

// A bounded ring fed past its bounds (wrapped, the oldest dropped) whose pages are released every
// few pushes reads exactly the strings kept, before and after each release, whether it is paged
// in a file of the runtime directory, paged without one (no directory: on the heap, where a
// release must not drop a byte) or on the heap; its tally counts nothing of a released mapping
// until the next push.
TEST(ByteRing, ReleasedPagesReadTheSame)
{
    e2e::temp_dir dir("byte-ring");
    ASSERT_TRUE(dir.ok());
    struct paging {
        const char *name;
        plat::ring_pages pages;
        std::string runtime;
        bool mapped;
    };
    for (const paging &c : {paging{"file", plat::ring_pages::file, dir.path(), true},
                            paging{"no file", plat::ring_pages::file, "/proc/none", false},
                            paging{"heap", plat::ring_pages::heap, dir.path(), false}}) {
        SCOPED_TRACE(c.name);
        plat::set_runtime_dir(c.runtime);
        std::atomic<size_t> tally{0};
        {
            plat::byte_ring ring(64, 4096, 50, &tally, c.pages);
            std::deque<std::string> want;
            auto same = [&](int i) {
                ASSERT_EQ(ring.size(), want.size()) << i;
                for (size_t k = 0; k < want.size(); k++)
                    ASSERT_EQ(ring[k], want[k]) << "string " << k << " at push " << i;
            };
            for (int i = 0; i < 400; i++) {
                std::string line(size_t(i * 7 % 150), char('a' + i % 26));
                ring.push(line, [&](std::string_view s) {
                    ASSERT_EQ(s, want.front());
                    want.pop_front();
                });
                want.push_back(line);
                ASSERT_EQ(tally.load(), ring.held_bytes()) << i;
                if (i % 37 == 36) {
                    same(i);
                    ring.release_pages();
                    EXPECT_EQ(tally.load(), c.mapped ? 0 : ring.held_bytes()) << i;
                    same(i);
                }
            }
            EXPECT_EQ(ring.buffer_mapped(), c.mapped);
            EXPECT_LE(ring.buffer_bytes(), 4096u);
        }
        EXPECT_EQ(tally.load(), 0u);
    }
    plat::set_runtime_dir(""); // chosen again by the next test that asks
}

// A paged ring shares its mapping with a forked child: what the child pushes (enough to wrap over
// every string kept) stays the child's, and the parent reads its strings as they were.
TEST(ByteRing, AForkedChildsPushesStayInTheChild)
{
    e2e::temp_dir dir("byte-ring-fork");
    ASSERT_TRUE(dir.ok());
    plat::set_runtime_dir(dir.path());
    plat::byte_ring ring(64, 2048, 40, nullptr, plat::ring_pages::file);
    std::vector<std::string> kept;
    for (int i = 0; i < 30; i++)
        ring.push(kept.emplace_back(size_t(20 + i), char('a' + i % 26)));
    ASSERT_TRUE(ring.buffer_mapped());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 200; i++)
            ring.push(std::string(60, 'Z'));
        bool ok = ring.size() > 0 && ring.front() == std::string(60, 'Z');
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(ring.size(), kept.size());
    for (size_t k = 0; k < kept.size(); k++)
        EXPECT_EQ(ring[k], kept[k]) << k;
    plat::set_runtime_dir(""); // chosen again by the next test that asks
}

} // namespace
