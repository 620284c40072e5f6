// Hash maps giving back the bucket array of their peak: at a removal once they fall far below
// it, and once the program is idle at any size, without rehashing a map that is about full.
#include "common/containers/fit_buckets.h"

#include <gtest/gtest.h>
#include <unordered_map>

namespace
{

TEST(FitBuckets, AnEmptiedMapShrinksAndAFullOneIsLeftAlone)
{
    struct shape {
        size_t peak, left;
        bool at_removal_shrinks, when_idle_shrinks;
    };
    // A removal leaves the floor of 1,024 buckets and anything above 1/8 full; idle, only a map
    // that holds about what its buckets are for keeps them.
    const shape cases[] = {
        {5000, 0, true, true}, {5000, 600, true, true},  {5000, 4000, false, false},
        {300, 0, false, true}, {300, 250, false, false}, {20, 10, false, false},
    };
    for (const shape &c : cases) {
        std::unordered_map<int, int> at_removal, when_idle;
        for (int i = 0; i < int(c.peak); i++)
            at_removal[i] = when_idle[i] = i;
        for (int i = int(c.left); i < int(c.peak); i++) {
            at_removal.erase(i);
            when_idle.erase(i);
            fit_buckets(at_removal);
        }
        size_t peak_buckets = when_idle.bucket_count();
        fit_buckets_when_idle(when_idle);
        EXPECT_EQ(at_removal.bucket_count() < peak_buckets, c.at_removal_shrinks)
            << c.peak << " " << c.left;
        EXPECT_EQ(when_idle.bucket_count() < peak_buckets, c.when_idle_shrinks)
            << c.peak << " " << c.left;
        EXPECT_EQ(when_idle.size(), c.left);
        for (int i = 0; i < int(c.left); i++)
            ASSERT_EQ(when_idle.at(i), i);
    }
}

} // namespace
