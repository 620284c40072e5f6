/*
 * Checks a hash table that maps byte keys of an explicit length to void pointers, along with the
 * hash function meant for it. The fixture builds a two-bucket table before each of its tests and
 * deletes it afterwards, while the plain tests create their own with other sizes, hashes or
 * growth. Data are mostly small integers cast to pointers, so a result shows which entry answered.
 * Searches report through an out-parameter that is preset to a marker where a miss must be told
 * from an untouched variable. Some tests also read or set the size and entry count inside the
 * table to reach resizing and counter limits.
 */
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace
{

// Reference one-at-a-time hash over bytes taken unsigned, to show the difference.
uint32_t unsigned_oaat(const uint8_t *p, int n)
{
    uint32_t h = 0;
    for (int i = 0; i < n; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

TEST(HashCalculate, OneAtATimeOverSignExtendedBytes)
{
    EXPECT_EQ(hash_calculate("a", 1), 0xca2e9442u);
    // With a length of 0 or less no byte is mixed in, and the final shifts leave the starting
    // value 0 unchanged.
    EXPECT_EQ(hash_calculate("a", 0), 0u);
    EXPECT_EQ(hash_calculate("a", -1), 0u);
    // Both bytes are below 0x80, so sign extension does not alter them and the two hashes must
    // agree. 0x7f is the largest such byte.
    const uint8_t ascii[] = {0x12, 0x7f};
    EXPECT_EQ(hash_calculate(ascii, 2), unsigned_oaat(ascii, 2));
    const uint8_t high[] = {0xff};
    EXPECT_NE(hash_calculate(high, 1), unsigned_oaat(high, 1));
    // 0xFF adds 0xFFFFFFFF, the same as adding 0x7F and then 0xFFFFFF80 in one step.
    uint32_t h = 0xFFFFFFFFu;
    // The first two steps give 0xFFFFFFFF + 0xFFFFFC00 = 0xFFFFFBFF, then 0xFFFFFBFF ^ 0x03FFFFEF
    // = 0xFC000410. An unsigned byte would have started from 0xFF instead.
    h += h << 10;
    h ^= h >> 6;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(hash_calculate(high, 1), h);
}

// A fixture with a small table whose hash puts every key in bucket 0 or 1 so that collisions are
// exercised; the visitor records what it sees.
class HashTest : public ::testing::Test
{
  protected:
    // Keeping only the low bit matches the table size of 2 in SetUp. A larger result would be out
    // of range, which a fixed-size table refuses on insert.
    static uint32_t two_buckets(const void *key, uint16_t len)
    {
        return hash_calculate(key, len) & 1;
    }
    // The cast relies on the caller of hash_iterate passing a std::vector<void *> as its user
    // pointer.
    static void collect(void *data, uint16_t, const void *, void *user)
    {
        static_cast<std::vector<void *> *>(user)->push_back(data);
    }
    void SetUp() override
    {
        // Clears the trace left by an earlier test, so that a code read later comes from this
        // test's own calls.
        store_clear_err_trace();
        ASSERT_EQ(hash_new(2, two_buckets, hash_byte_compare, hash_byte_copy, collect, &t_), 0u);
    }
    void TearDown() override
    {
        // Flag 0 leaves the data alone. This matters because the fixture's data are tags, not heap
        // blocks, and must not reach free.
        if (t_)
            hash_delete(t_, 0);
    }
    void *find(const char *key, uint16_t len)
    {
        // The marker separates two outcomes: a miss writes NULL over it, while a search that is
        // refused would return it unchanged.
        void *d = reinterpret_cast<void *>(0xdead);
        EXPECT_EQ(hash_search(t_, key, len, &d), 0u);
        return d;
    }
    hash_table *t_ = nullptr;
};

// Makes a recognisable datum out of a number. The pointer is only compared, so it must not be
// dereferenced or freed.
void *tag(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

TEST_F(HashTest, DuplicatesAreKeptOldestFoundAndRemovedFirst)
{
    ASSERT_EQ(hash_insert(t_, "k", 1, tag(1)), 0u);
    ASSERT_EQ(hash_insert(t_, "k", 1, tag(2)), 0u);
    EXPECT_EQ(hash_num_entries(t_), 2u);
    EXPECT_EQ(find("k", 1), tag(1));
    void *d = nullptr;
    EXPECT_EQ(hash_remove(t_, "k", 1, &d), 0u);
    EXPECT_EQ(d, tag(1));
    EXPECT_EQ(find("k", 1), tag(2));
    EXPECT_EQ(hash_num_entries(t_), 1u);
}

// A search that repeats the last one answers what the table holds now: after every kind of
// change in between, and for a key its compare function takes as equal but that hashes elsewhere.
TEST_F(HashTest, RepeatedSearchesFollowEveryChange)
{
    ASSERT_EQ(hash_insert(t_, "k", 1, tag(1)), 0u);
    EXPECT_EQ(find("k", 1), tag(1));
    // Removal by key and datum is a separate way to change the table, so it needs its own check
    // that the repeated search no longer returns tag(1).
    EXPECT_EQ(hash_remove_data(t_, "k", 1, tag(1)), 0u);
    EXPECT_EQ(find("k", 1), nullptr);
    ASSERT_EQ(hash_insert(t_, "k", 1, tag(2)), 0u);
    EXPECT_EQ(find("k", 1), tag(2));
    void *d = nullptr;
    ASSERT_EQ(hash_remove(t_, "k", 1, &d), 0u);
    ASSERT_EQ(hash_insert(t_, "k", 1, tag(3)), 0u);
    EXPECT_EQ(find("k", 1), tag(3));
    // Nothing changed since the previous line, so this is the plain repeat, which must give the
    // same answer.
    EXPECT_EQ(find("k", 1), tag(3));
}

// Keys equal in their first byte, in the bucket of their last byte.
uint32_t last_byte_bucket(const void *key, uint16_t len)
{
    // The character '0' is 0x30 and '1' is 0x31, so "a0" goes to bucket 0 and "a1" to bucket 1. An
    // empty key has no last byte and takes bucket 0.
    return len ? static_cast<const uint8_t *>(key)[len - 1] & 1 : 0;
}
// Looks at the first byte alone, so "a0" and "a1" compare equal although they live in different
// buckets.
int first_byte_compare(const void *a, const void *b, uint16_t len)
{
    return len ? *static_cast<const uint8_t *>(a) - *static_cast<const uint8_t *>(b) : 0;
}

TEST(HashSearch, RepeatedSearchesOfAGrowingTableAndOfLooseKeys)
{
    hash_table *t = nullptr;
    ASSERT_EQ(hash_new(2, last_byte_bucket, first_byte_compare, hash_byte_copy, nullptr, &t), 0u);
    void *d = nullptr;
    ASSERT_EQ(hash_insert(t, "a0", 2, tag(1)), 0u);
    ASSERT_EQ(hash_search(t, "a0", 2, &d), 0u);
    EXPECT_EQ(d, tag(1));
    ASSERT_EQ(hash_search(t, "a1", 2, &d), 0u);
    EXPECT_EQ(d, nullptr) << "equal to the last key found, but its bucket is empty";
    hash_delete(t, 0);

    // The lambda returns the full 32-bit hash without masking. Inserts still succeed, so a growing
    // table has to reduce the value to its current size itself.
    ASSERT_EQ(hash_new_growing(
                  2, [](const void *k, uint16_t n) { return hash_calculate(k, n); },
                  hash_byte_compare, hash_byte_copy, nullptr, &t),
              0u);
    for (uintptr_t i = 1; i <= 40; i++) {
        ASSERT_EQ(hash_insert(t, &i, sizeof i, tag(i)), 0u);
        // Searching for the same key after each insert makes every search a repeat of the last
        // one, including those that follow a resize.
        uintptr_t first = 1;
        ASSERT_EQ(hash_search(t, &first, sizeof first, &d), 0u);
        EXPECT_EQ(d, tag(1)) << "after " << i << " entries";
    }
    // Stops at 2 so that key 1 stays in the table and can be found while the table empties around
    // it.
    for (uintptr_t i = 40; i >= 2; i--) {
        ASSERT_EQ(hash_remove(t, &i, sizeof i, &d), 0u);
        uintptr_t first = 1;
        ASSERT_EQ(hash_search(t, &first, sizeof first, &d), 0u);
        EXPECT_EQ(d, tag(1)) << "with " << i - 1 << " entries";
    }
    hash_delete(t, 0);
}

TEST_F(HashTest, AbsentKeysAnswerZeroWithNull)
{
    EXPECT_EQ(find("nope", 4), nullptr);
    void *d = tag(7);
    EXPECT_EQ(hash_remove(t_, "nope", 4, &d), 0u);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(hash_num_entries(t_), 0u);
}

TEST_F(HashTest, KeysOfDifferentLengthNeverMatch)
{
    // These keys share a prefix, so comparing only the bytes of the shorter one would match "ab"
    // with "abc". The length has to take part in the match.
    ASSERT_EQ(hash_insert(t_, "abc", 3, tag(3)), 0u);
    ASSERT_EQ(hash_insert(t_, "ab", 2, tag(2)), 0u);
    EXPECT_EQ(find("abc", 3), tag(3));
    EXPECT_EQ(find("ab", 2), tag(2));
    EXPECT_EQ(find("a", 1), nullptr);
    EXPECT_EQ(find("abcd", 4), nullptr);
}

TEST_F(HashTest, EmptyKeyAndNullDataAreStored)
{
    // A key of length 0 is valid as long as its pointer is not null; the next test shows a null
    // key refused.
    ASSERT_EQ(hash_insert(t_, "", 0, nullptr), 0u);
    EXPECT_EQ(hash_num_entries(t_), 1u);
    EXPECT_EQ(find("", 0), nullptr); // a NULL datum looks like a miss
}

TEST_F(HashTest, MissingArgumentsAreRefused)
{
    EXPECT_EQ(hash_insert(nullptr, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_HT_INSERT_NULL);
    EXPECT_EQ(hash_insert(t_, nullptr, 1, nullptr), QOS_EA_ERR_INVALID);
    void *d = tag(5);
    // A search returns 0 even when it is refused, so the return value alone cannot tell a refusal
    // from a hit or a miss.
    EXPECT_EQ(hash_search(t_, nullptr, 1, &d), 0u);
    EXPECT_EQ(d, tag(5)) << "a refused search leaves the out-parameter alone";
    EXPECT_EQ(hash_search(t_, "k", 1, nullptr), 0u);
    EXPECT_EQ(hash_remove(t_, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_HT_REMOVE_NULL);
    EXPECT_EQ(hash_num_entries(nullptr), 0u);
    EXPECT_EQ(hash_delete(nullptr, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(hash_iterate(nullptr, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(hash_iterate_cb(t_, nullptr, nullptr), QOS_EA_ERR_INVALID);
    hash_entry *e = nullptr;
    EXPECT_EQ(hash_search_internal(t_, nullptr, "k", 1, &e), 1);
}

uint32_t out_of_range(const void *, uint16_t)
{
    // Valid buckets of a two-bucket table are 0 and 1, so 2 is the first value past the end.
    return 2;
}

TEST(HashNew, RequiredCallbacksAndOutOfRangeBuckets)
{
    hash_table *t = nullptr;
    // Each of these calls leaves out one required argument. The visitor is null in all of them,
    // but it is optional, as the successful call further down shows.
    EXPECT_EQ(hash_new(4, nullptr, hash_byte_compare, hash_byte_copy, nullptr, &t),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(hash_new(4, out_of_range, nullptr, hash_byte_copy, nullptr, &t), QOS_EA_ERR_INVALID);
    EXPECT_EQ(hash_new(4, out_of_range, hash_byte_compare, nullptr, nullptr, &t),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(hash_new(4, out_of_range, hash_byte_compare, hash_byte_copy, nullptr, nullptr),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_HT_NEW_NULL);
    EXPECT_EQ(t, nullptr);

    ASSERT_EQ(hash_new(2, out_of_range, hash_byte_compare, hash_byte_copy, nullptr, &t), 0u);
    EXPECT_EQ(hash_insert(t, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_HT_INSERT_RANGE);
    void *d = tag(9);
    // An out-of-range bucket makes insert and remove fail, whereas search returns 0 and leaves the
    // out-parameter untouched.
    EXPECT_EQ(hash_search(t, "k", 1, &d), 0u);
    EXPECT_EQ(d, tag(9));
    EXPECT_EQ(hash_remove(t, "k", 1, &d), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_HT_REMOVE_RANGE);
    EXPECT_EQ(hash_iterate(t, nullptr), QOS_EA_ERR_INVALID) << "no iterate callback";
    EXPECT_EQ(hash_delete(t, 0), 0u);
}

struct freeing_walk {
    hash_table *t;
    std::vector<void *> seen;
};

// Removal by key takes the oldest entry with that key. With duplicates this is still the entry
// being visited, because a walk goes oldest first within a bucket. The key must not be used after
// the removal, and returning 1 keeps the walk going.
int remove_and_free_self(void *data, uint16_t key_len, const void *key, void *user)
{
    auto *w = static_cast<freeing_walk *>(user);
    w->seen.push_back(data);
    void *got = nullptr;
    hash_remove(w->t, key, key_len, &got); // frees the entry we were handed
    return 1;
}

TEST_F(HashTest, WalkToleratesAVisitorThatFreesItsOwnEntry)
{
    for (uintptr_t i = 1; i <= 20; i++)
        ASSERT_EQ(hash_insert(t_, &i, sizeof i, tag(i)), 0u);
    freeing_walk w{t_, {}};
    EXPECT_EQ(hash_iterate_cb(t_, remove_and_free_self, &w), 0u);
    // The vector's size shows that no entry was skipped, and the set's size that none was visited
    // twice.
    EXPECT_EQ(w.seen.size(), 20u);
    EXPECT_EQ(std::set<void *>(w.seen.begin(), w.seen.end()).size(), 20u);
    EXPECT_EQ(hash_num_entries(t_), 0u);
}

int stop_at_once(void *, uint16_t, const void *, void *user)
{
    ++*static_cast<int *>(user);
    return 0;
}

TEST_F(HashTest, StoppableWalkEndsAtTheFirstZero)
{
    for (uintptr_t i = 1; i <= 5; i++)
        ASSERT_EQ(hash_insert(t_, &i, sizeof i, tag(i)), 0u);
    int calls = 0;
    // Stopping early counts as success, so the walk returns 0 here just as a complete one does.
    EXPECT_EQ(hash_iterate_cb(t_, stop_at_once, &calls), 0u);
    EXPECT_EQ(calls, 1);
}

TEST_F(HashTest, PlainWalkVisitsBucketsInOrderOldestFirst)
{
    std::vector<uintptr_t> keys;
    for (uintptr_t i = 1; i <= 8; i++) {
        ASSERT_EQ(hash_insert(t_, &i, sizeof i, tag(i)), 0u);
        keys.push_back(i);
    }
    std::vector<void *> seen;
    EXPECT_EQ(hash_iterate(t_, &seen), 0u);
    // Builds the expected order independently: all keys of bucket 0 in insertion order, then those
    // of bucket 1.
    std::vector<void *> want;
    for (uint32_t b = 0; b < 2; b++)
        for (uintptr_t k : keys)
            if (two_buckets(&k, sizeof k) == b)
                want.push_back(tag(k));
    EXPECT_EQ(seen, want);
}

// A table sized to its entries: every key stays found through each doubling and halving,
// duplicates stay oldest first, and a walk whose visitor removes its own entry sees each entry
// once (the table is not resized under it) and leaves the table at its smallest.
TEST(HashGrowing, FollowsItsEntriesWithoutLosingOrReorderingAny)
{
    hash_table *t = nullptr;
    ASSERT_EQ(hash_new_growing(
                  4, [](const void *k, uint16_t n) { return hash_calculate(k, n); },
                  hash_byte_compare, hash_byte_copy, nullptr, &t),
              0u);
    constexpr uintptr_t N = 5000;
    uintptr_t dup = 7;
    ASSERT_EQ(hash_insert(t, &dup, sizeof dup, tag(1)), 0u); // the older of two
    // Keys start at 100 to stay clear of the duplicate key 7, whose two entries are inserted
    // before and after all of these.
    for (uintptr_t i = 100; i < 100 + N; i++)
        ASSERT_EQ(hash_insert(t, &i, sizeof i, tag(i)), 0u);
    ASSERT_EQ(hash_insert(t, &dup, sizeof dup, tag(2)), 0u);
    // The table now holds 5002 entries. Doubling from 4 passes through 4096, which is too small,
    // so 8192 and 16384 are the sizes these bounds admit.
    EXPECT_GE(t->size, N);
    EXPECT_LE(t->size, 4 * N);
    for (uintptr_t i = 100; i < 100 + N; i++) {
        void *d = nullptr;
        hash_search(t, &i, sizeof i, &d);
        ASSERT_EQ(d, tag(i)) << i;
    }
    // Leaves keys 5090 to 5099 and the two entries of key 7, 12 in all, so the table must have
    // shrunk many times.
    for (uintptr_t i = 100; i < 100 + N - 10; i++) {
        void *d = nullptr;
        ASSERT_EQ(hash_remove(t, &i, sizeof i, &d), 0u);
        ASSERT_EQ(d, tag(i));
    }
    EXPECT_LE(t->size, 64u);
    void *d = nullptr;
    hash_search(t, &dup, sizeof dup, &d);
    EXPECT_EQ(d, tag(1));

    // Keys 1 to 5000 miss the ten survivors but add a third entry for key 7. Offsetting the data
    // by 50000 keeps every tag distinct, which the set's size check below needs for its N + 12.
    for (uintptr_t i = 1; i <= N; i++)
        ASSERT_EQ(hash_insert(t, &i, sizeof i, tag(i + 10 * N)), 0u);
    freeing_walk w{t, {}};
    EXPECT_EQ(hash_iterate_cb(t, remove_and_free_self, &w), 0u);
    EXPECT_EQ(w.seen.size(), N + 12);
    EXPECT_EQ(std::set<void *>(w.seen.begin(), w.seen.end()).size(), N + 12);
    EXPECT_EQ(hash_num_entries(t), 0u);
    EXPECT_EQ(t->size, 4u);
    hash_delete(t, 0);

    // The other arguments are all present, so the size is what gets refused: 6 is not a power of
    // two, unlike the 2 and 4 accepted earlier.
    EXPECT_EQ(hash_new_growing(6, hash_calculate_masked<8>, hash_byte_compare, hash_byte_copy,
                               nullptr, &t),
              QOS_EA_ERR_INVALID);
}

TEST(HashDelete, FreesDataOnlyWhenAsked)
{
    // Under the sanitizer a leak or double free fails the run: flag 1 frees each datum once.
    hash_table *t = nullptr;
    ASSERT_EQ(hash_new(8, hash_calculate_masked<8>, hash_byte_compare, hash_byte_copy, nullptr, &t),
              0u);
    std::vector<void *> owned;
    for (int i = 0; i < 4; i++) {
        void *p = malloc(16);
        owned.push_back(p);
        ASSERT_EQ(hash_insert(t, &i, sizeof i, p), 0u);
    }
    // A null datum must be harmless under either flag, since free accepts NULL.
    ASSERT_EQ(hash_insert(t, "n", 1, nullptr), 0u);
    EXPECT_EQ(hash_delete(t, 0), 0u);
    for (void *p : owned) {
        memset(p, 0, 16); // still allocated
    }

    // The second table receives the same blocks and releases them with flag 1, so the test does
    // not free them itself.
    ASSERT_EQ(hash_new(8, hash_calculate_masked<8>, hash_byte_compare, hash_byte_copy, nullptr, &t),
              0u);
    for (size_t i = 0; i < owned.size(); i++)
        ASSERT_EQ(hash_insert(t, &i, sizeof i, owned[i]), 0u);
    ASSERT_EQ(hash_insert(t, "n", 1, nullptr), 0u);
    EXPECT_EQ(hash_delete(t, 1), 0u);
}

TEST(HashTable, EntryCountSaturates)
{
    hash_table *t = nullptr;
    ASSERT_EQ(hash_new(4, hash_calculate_masked<4>, hash_byte_compare, hash_byte_copy, nullptr, &t),
              0u);
    // Sets the counter directly, as filling the table that far is impractical. The insert must
    // leave it at the maximum, not wrap it to 0.
    t->num_entries = UINT32_MAX;
    ASSERT_EQ(hash_insert(t, "a", 1, nullptr), 0u);
    EXPECT_EQ(hash_num_entries(t), UINT32_MAX);
    // One entry is still stored while the count says 0, so removing it would wrap the counter to
    // UINT32_MAX if it did not stop at zero.
    t->num_entries = 0;
    void *d = nullptr;
    ASSERT_EQ(hash_remove(t, "a", 1, &d), 0u);
    EXPECT_EQ(hash_num_entries(t), 0u);
    hash_delete(t, 0);
}

} // namespace
