#include "common/flat_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace
{

struct rec {
    int id;
};

using index_t = flat_index<uint64_t, rec>;

// Random filings (with many equal keys), removals of one record and lookups against a reference
// that keeps each key's records in filing order, through several doublings and with runs that
// wrap around the end of the slot array, then removals of everything in random order: every
// removal must leave every other entry reachable, the record found must always be the first
// filed of its key, and an array left sparse must shrink (back to its first size once empty).
TEST(FlatIndex, AgreesWithAReferenceThroughGrowthRemovalsAndEqualKeys)
{
    index_t ix{};
    std::map<uint64_t, std::deque<rec *>> ref;
    std::deque<rec> recs;
    size_t filed = 0;
    std::mt19937 rng(7);
    for (int step = 0; step < 80000; step++) {
        uint64_t key = rng() % 3000;
        auto &same = ref[key];
        switch (rng() % 3) {
        case 0:
            recs.push_back({step});
            ASSERT_EQ(flat_index_insert(&ix, key, &recs.back()), QOS_EA_OK);
            same.push_back(&recs.back());
            filed++;
            break;
        case 1:
            if (!same.empty()) {
                auto victim = same.begin() + ptrdiff_t(rng() % same.size());
                ASSERT_TRUE(flat_index_remove(&ix, key, *victim));
                same.erase(victim);
                filed--;
            }
            break;
        default:
            ASSERT_EQ(flat_index_find(&ix, key), same.empty() ? nullptr : same.front())
                << "step " << step;
        }
        ASSERT_EQ(ix.count, filed);
    }
    for (const auto &[key, same] : ref)
        ASSERT_EQ(flat_index_find(&ix, key), same.empty() ? nullptr : same.front());
    EXPECT_LE(uint64_t(ix.count) * 5, (uint64_t(ix.mask) + 1) * 4);
    ASSERT_GE(ix.mask + 1, 4096u);

    std::vector<std::pair<uint64_t, rec *>> all;
    for (const auto &[key, same] : ref)
        for (rec *r : same)
            all.emplace_back(key, r);
    std::shuffle(all.begin(), all.end(), rng);
    for (size_t i = 0; i < all.size(); i++) {
        auto [key, r] = all[i];
        ASSERT_TRUE(flat_index_remove(&ix, key, r));
        auto &same = ref[key];
        same.erase(std::find(same.begin(), same.end(), r));
        ASSERT_TRUE(ix.mask + 1 == 1024 || uint64_t(ix.count) * 8 >= ix.mask + 1) << i;
        uint64_t probe = all[(i * 7919) % all.size()].first;
        ASSERT_EQ(flat_index_find(&ix, probe), ref[probe].empty() ? nullptr : ref[probe].front());
    }
    EXPECT_EQ(ix.count, 0u);
    EXPECT_EQ(ix.mask + 1, 1024u);
    flat_index_reset(&ix);
    EXPECT_EQ(flat_index_find(&ix, uint64_t(1)), nullptr);
}

// Keys whose home is the given slot of a fresh (1024-slot) index.
std::vector<uint64_t> keys_homed_at(uint32_t slot, size_t count, uint64_t from = 1)
{
    std::vector<uint64_t> keys;
    for (uint64_t k = from; keys.size() < count; k++)
        if ((flat_index_hash(k) & 1023) == slot)
            keys.push_back(k);
    return keys;
}

// A run that wraps from the last slot to the first: removing its head must pull every later
// entry back across the end, and growing must keep equal keys in filing order.
TEST(FlatIndex, RunsThatWrapAroundTheEndSurviveRemovalAndGrowth)
{
    index_t ix{};
    rec a{0}, b{1}, c{2};
    std::vector<uint64_t> last = keys_homed_at(1023, 3);
    ASSERT_EQ(flat_index_insert(&ix, last[0], &a), QOS_EA_OK); // slot 1023
    ASSERT_EQ(flat_index_insert(&ix, last[1], &b), QOS_EA_OK); // slot 0
    ASSERT_EQ(flat_index_insert(&ix, last[2], &c), QOS_EA_OK); // slot 1
    ASSERT_EQ(ix.mask, 1023u);
    ASSERT_TRUE(flat_index_remove(&ix, last[0], &a)); // b moves to 1023, c must follow to 0
    EXPECT_EQ(flat_index_find(&ix, last[1]), &b);
    EXPECT_EQ(flat_index_find(&ix, last[2]), &c);
    flat_index_reset(&ix);

    // Two records under one key, the second filed across the end; then enough others to grow.
    ASSERT_EQ(flat_index_insert(&ix, last[0], &a), QOS_EA_OK);
    ASSERT_EQ(flat_index_insert(&ix, last[0], &b), QOS_EA_OK);
    std::deque<rec> others;
    for (uint64_t k = 1 << 20; ix.mask == 1023; k++) {
        others.push_back({int(k)});
        ASSERT_EQ(flat_index_insert(&ix, k, &others.back()), QOS_EA_OK);
    }
    EXPECT_EQ(flat_index_find(&ix, last[0]), &a) << "the first filed is still found after growth";
    ASSERT_TRUE(flat_index_remove(&ix, last[0], &a));
    EXPECT_EQ(flat_index_find(&ix, last[0]), &b);
    flat_index_reset(&ix);
}

TEST(FlatIndex, RemovalOfAnotherRecordOrAnAbsentKeyChangesNothing)
{
    index_t ix{};
    rec a{1}, b{2};
    EXPECT_FALSE(flat_index_remove(&ix, uint64_t(1), &a)) << "never grown";
    ASSERT_EQ(flat_index_insert(&ix, uint64_t(1), &a), QOS_EA_OK);
    EXPECT_FALSE(flat_index_remove(&ix, uint64_t(1), &b));
    EXPECT_FALSE(flat_index_remove(&ix, uint64_t(2), &a));
    EXPECT_EQ(flat_index_find(&ix, uint64_t(1)), &a);
    EXPECT_EQ(ix.count, 1u);
    flat_index_reset(&ix);
}

// The release at idle frees only an empty index's slots, and the index fills again after it.
TEST(FlatIndex, ReleaseIfEmptyFreesOnlyAnEmptyIndexAndItGrowsAgain)
{
    index_t ix{};
    rec a{1}, b{2};
    EXPECT_FALSE(flat_index_release_if_empty(&ix)) << "never grown";
    ASSERT_EQ(flat_index_insert(&ix, uint64_t(1), &a), QOS_EA_OK);
    EXPECT_FALSE(flat_index_release_if_empty(&ix));
    EXPECT_EQ(flat_index_find(&ix, uint64_t(1)), &a);
    ASSERT_TRUE(flat_index_remove(&ix, uint64_t(1), &a));
    ASSERT_NE(ix.slots, nullptr) << "kept at its floor while records come and go";
    EXPECT_TRUE(flat_index_release_if_empty(&ix));
    EXPECT_EQ(ix.slots, nullptr);
    EXPECT_EQ(flat_index_find(&ix, uint64_t(1)), nullptr);
    EXPECT_FALSE(flat_index_remove(&ix, uint64_t(1), &a));
    ASSERT_EQ(flat_index_insert(&ix, uint64_t(2), &b), QOS_EA_OK);
    EXPECT_EQ(flat_index_find(&ix, uint64_t(2)), &b);
    EXPECT_EQ(ix.count, 1u);
    flat_index_reset(&ix);
}

} // namespace
