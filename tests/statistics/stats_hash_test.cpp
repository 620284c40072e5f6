#include "statistics/stats_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

uint32_t low16(const void *key, uint16_t len)
{
    return qos_stats_hash_calculate(key, len) & 0xffff;
}

// Resident pages among the whole pages of [p, p + bytes).
size_t resident_pages(const void *p, size_t bytes)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~uintptr_t(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~uintptr_t(page - 1);
    std::vector<unsigned char> in((end - start) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void *>(start), end - start, in.data()), 0);
    size_t n = 0;
    for (unsigned char c : in)
        n += c & 1;
    return n;
}

// A large table filled (every bucket page touched) and emptied gives its buckets' pages back,
// and works as before afterwards; with one entry left, all but the page of its bucket.
TEST(StatsHash, AnEmptiedLargeTableGivesItsBucketPagesBack)
{
    qos_stats_hash *t = nullptr;
    ASSERT_EQ(qos_stats_hash_new(65536, low16, qos_stats_key_compare_u64, qos_stats_hash_key_copy,
                                 nullptr, &t),
              0);
    size_t bucket_bytes = 65536 * sizeof(qos_stats_hash_entry *);
    std::vector<uint64_t> keys(20000);
    for (uint64_t i = 0; i < keys.size(); i++) {
        keys[i] = i * 7 + 1;
        ASSERT_EQ(qos_stats_hash_insert(t, &keys[i], 8, &keys[i]), 0);
    }
    EXPECT_GT(resident_pages(t->buckets, bucket_bytes), 100u);
    for (size_t i = 0; i + 1 < keys.size(); i++) {
        void *data = nullptr;
        ASSERT_EQ(qos_stats_hash_remove(t, &keys[i], 8, &data), 0);
        ASSERT_EQ(data, &keys[i]);
    }
    EXPECT_LE(resident_pages(t->buckets, bucket_bytes), 1u);
    void *data = nullptr;
    ASSERT_EQ(qos_stats_hash_search(t, &keys.back(), 8, &data), 0);
    EXPECT_EQ(data, &keys.back());
    ASSERT_EQ(qos_stats_hash_remove(t, &keys.back(), 8, &data), 0);
    EXPECT_EQ(qos_stats_hash_num_entries(t), 0u);
    EXPECT_EQ(resident_pages(t->buckets, bucket_bytes), 0u);

    for (uint64_t i = 0; i < 100; i++)
        ASSERT_EQ(qos_stats_hash_insert(t, &keys[i], 8, &keys[i]), 0);
    for (uint64_t i = 0; i < keys.size(); i++) {
        ASSERT_EQ(qos_stats_hash_search(t, &keys[i], 8, &data), 0);
        ASSERT_EQ(data, i < 100 ? &keys[i] : nullptr) << i;
    }
    qos_stats_hash_delete(t, 0);
}

uint32_t low16_of_key(const void *key, uint16_t)
{
    uint64_t k;
    memcpy(&k, key, sizeof k);
    return uint32_t(k & 0xffff);
}

// A table whose removals stop above the counts that sweep (entries taken back in between, as
// accounting during a detach does) keeps its bucket pages until the idle release, which gives
// back every page without an entry and keeps the entries found.
TEST(StatsHash, TheIdleReleaseGivesBackBucketPagesAtAnyCount)
{
    qos_stats_hash *t = nullptr;
    ASSERT_EQ(qos_stats_hash_new(65536, low16_of_key, qos_stats_key_compare_u64,
                                 qos_stats_hash_key_copy, nullptr, &t),
              0);
    size_t bucket_bytes = 65536 * sizeof(qos_stats_hash_entry *);
    std::vector<uint64_t> keys(65536);
    for (uint64_t i = 0; i < keys.size(); i++) {
        keys[i] = i; // bucket i
        ASSERT_EQ(qos_stats_hash_insert(t, &keys[i], 8, &keys[i]), 0);
    }
    const size_t kept = 512; // the first page or two of buckets; above one per 256 buckets
    for (size_t i = kept; i < keys.size(); i++) {
        void *data = nullptr;
        ASSERT_EQ(qos_stats_hash_remove(t, &keys[i], 8, &data), 0);
    }
    EXPECT_GT(resident_pages(t->buckets, bucket_bytes), 100u);
    qos_stats_hash_release_empty_buckets(t);
    EXPECT_LE(resident_pages(t->buckets, bucket_bytes), 2u);
    for (size_t i = 0; i < keys.size(); i += 97) {
        void *data = nullptr;
        ASSERT_EQ(qos_stats_hash_search(t, &keys[i], 8, &data), 0);
        ASSERT_EQ(data, i < kept ? &keys[i] : nullptr) << i;
    }
    qos_stats_hash_release_empty_buckets(nullptr);
    qos_stats_hash_delete(t, 0);
}

} // namespace
