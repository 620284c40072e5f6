#include "common/flat_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

namespace {

struct rec {
    int id;
};

using index_t = flat_index<uint64_t, rec>;

// Random filings (with many equal keys), removals of one record and lookups against a reference
// that keeps each key's records in filing order, through several doublings and with runs that
// wrap around the end of the slot array: every removal must leave every other entry reachable,
// and the record found must always be the first filed of its key.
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
            ASSERT_EQ(flat_index_find(&ix, key), same.empty() ? nullptr : same.front()) << "step " << step;
        }
        ASSERT_EQ(ix.count, filed);
    }
    for (const auto &[key, same] : ref)
        ASSERT_EQ(flat_index_find(&ix, key), same.empty() ? nullptr : same.front());
    EXPECT_LE(uint64_t(ix.count) * 5, (uint64_t(ix.mask) + 1) * 4);
    flat_index_reset(&ix);
    EXPECT_EQ(flat_index_find(&ix, uint64_t(1)), nullptr);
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

} // namespace
