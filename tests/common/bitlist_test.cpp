/*
 * Checks an allocator of numeric ids kept as a bitmap in which a set bit means free. An id is the
 * zero-based index plus the list's base, and bitlist_get_next picks one from the hint left by a
 * freed id or by scanning on from its last position. The tests compare returned ids with the
 * bookkeeping fields used, highest_used and lowest_free, so the order of calls inside a test
 * matters.
 */
#include "common/bitlist.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace
{

struct bitlist_deleter {
    void operator()(bitlist *bl) const { bitlist_destroy(bl); }
};
using bitlist_ptr = std::unique_ptr<bitlist, bitlist_deleter>;

bitlist_ptr make(uint32_t n, int32_t base = 0)
{
    return bitlist_ptr(bitlist_alloc(n, base));
}

// The array from bitlist_get_ids starts with the number of ids that follow, so raw[0] + 1 entries
// are copied and the count stays in front: {3, 0, 5, 37} means three ids. The caller releases the
// array with free.
std::vector<uint32_t> ids_of(const bitlist *bl, int free_ids)
{
    uint32_t *raw = nullptr;
    bitlist_get_ids(bl, &raw, free_ids);
    std::vector<uint32_t> v(raw, raw + raw[0] + 1);
    free(raw);
    return v;
}

TEST(Bitlist, WordsAndTheTailOfAPartialLastWord)
{
    // Words hold 32 bits, and bits past the last id stay 0: of 100 ids, 96 fill three words and 4
    // remain, giving 0x0000000F.
    struct {
        uint32_t n;
        uint32_t words;
        uint32_t last;
    } cases[] = {
        {128, 4, 0xFFFFFFFF}, {100, 4, 0x0000000F}, {1, 1, 0x1}, {32, 1, 0xFFFFFFFF}, {0, 0, 0}};
    for (auto &c : cases) {
        auto bl = make(c.n);
        ASSERT_TRUE(bl);
        EXPECT_EQ(bl->num_words, c.words) << c.n;
        // A list of 0 ids is still allocated but has no last word to read.
        if (c.words) {
            EXPECT_EQ(bl->words[c.words - 1], c.last) << c.n;
        }
    }
    auto bl = make(100);
    EXPECT_FALSE(stats_bitlist_test(bl.get(), 100));
    EXPECT_TRUE(stats_bitlist_test(bl.get(), 99));
    EXPECT_FALSE(stats_bitlist_test(bl.get(), -1));
}

TEST(Bitlist, FreshListHandsOutOneThenTwoAndWrapsToZeroLast)
{
    // The ids are 10..13. The search starts after index 0, so 10 comes out only after the wrap.
    auto bl = make(4, 10);
    EXPECT_EQ(bitlist_get_next(bl.get()), 11);
    EXPECT_EQ(bitlist_get_next(bl.get()), 12);
    EXPECT_EQ(bitlist_get_next(bl.get()), 13);
    EXPECT_EQ(bitlist_get_next(bl.get()), 10);
    EXPECT_EQ(bitlist_get_next(bl.get()), -1);
    EXPECT_EQ(bl->used, 4u);
}

TEST(Bitlist, ContinuesAfterTheCursorWhenNoHintExists)
{
    auto bl = make(64);
    EXPECT_EQ(bitlist_get_next(bl.get()), 1);
    EXPECT_EQ(bitlist_get_next(bl.get()), 2);
    bitlist_free_bit(bl.get(), 1);
    bitlist_free_bit(bl.get(), 2);
    // Index 0 was never taken, so lowest_free stays 0, yet that does not pull the search back to 0
    // or to the freed 1.
    EXPECT_EQ(bl->highest_used, 0);
    EXPECT_EQ(bl->lowest_free, 0);
    EXPECT_EQ(bitlist_get_next(bl.get()), 3);
    EXPECT_EQ(bitlist_get_next(bl.get()), 4);
}

TEST(Bitlist, HintOfAFreedIdIsReusedFirst)
{
    auto bl = make(64);
    for (int i = 0; i < 5; i++)
        bitlist_get_next(bl.get()); // 1..5
    // Index 0 has to be taken first: while it is free, lowest_free stays 0 and a freed 3 would not
    // become the hint.
    bitlist_alloc_bit(bl.get(), 0);
    EXPECT_EQ(bl->lowest_free, -1);
    bitlist_free_bit(bl.get(), 3);
    EXPECT_EQ(bl->lowest_free, 3);
    bitlist_free_bit(bl.get(), 2);
    EXPECT_EQ(bl->lowest_free, 2);
    EXPECT_EQ(bitlist_get_next(bl.get()), 2);
    EXPECT_EQ(bl->lowest_free, -1);
    // The hint is gone: the scan goes on from the hint's position.
    EXPECT_EQ(bitlist_get_next(bl.get()), 3);
}

TEST(Bitlist, TakingIndexZeroWithoutHintMakesTheNextCallSearch)
{
    auto bl = make(32);
    bitlist_alloc_bit(bl.get(), 0);
    EXPECT_EQ(bl->lowest_free, -1);
    EXPECT_EQ(bitlist_get_next(bl.get()), 1);
}

TEST(Bitlist, FreeingTheHighestMovesItDown)
{
    // The ids lie in words 3, 1 and 0, so the way down from 99 to 37 passes word 2, where nothing
    // is used.
    auto bl = make(100);
    bitlist_alloc_bit(bl.get(), 5);
    bitlist_alloc_bit(bl.get(), 37);
    bitlist_alloc_bit(bl.get(), 99);
    EXPECT_EQ(bl->highest_used, 99);
    bitlist_free_bit(bl.get(), 99);
    EXPECT_EQ(bl->highest_used, 37);
    bitlist_free_bit(bl.get(), 37);
    EXPECT_EQ(bl->highest_used, 5);
    bitlist_free_bit(bl.get(), 5);
    EXPECT_EQ(bl->highest_used, 0);
    EXPECT_EQ(bl->lowest_free, 0);
    EXPECT_EQ(bl->used, 0u);
}

TEST(Bitlist, HighestUsedIgnoresThePaddingOfTheLastWord)
{
    // 100 ids: bits 100..127 of the last word are 0 but are not used ids.
    auto bl = make(100);
    bitlist_alloc_bit(bl.get(), 10);
    bitlist_alloc_bit(bl.get(), 99);
    bitlist_alloc_bit(bl.get(), 98);
    // As a 0 bit means used, a downward scan that included the padding would answer 127 instead of
    // 98.
    bitlist_free_bit(bl.get(), 99);
    EXPECT_EQ(bl->highest_used, 98);
    bitlist_free_bit(bl.get(), 98);
    EXPECT_EQ(bl->highest_used, 10);
}

TEST(Bitlist, OutOfRangeAndDoubleFreeChangeNothing)
{
    auto bl = make(8, 100);
    bitlist_alloc_bit(bl.get(), 99);
    bitlist_alloc_bit(bl.get(), 108);
    EXPECT_EQ(bl->used, 0u);
    bitlist_alloc_bit(bl.get(), 103);
    bitlist_free_bit(bl.get(), 103);
    bitlist_free_bit(bl.get(), 103);
    bitlist_free_bit(bl.get(), 1000);
    EXPECT_EQ(bl->used, 0u);
    // bitlist_validbit takes the index, not the id: the ids are 100..107, but 7 is the last valid
    // argument.
    EXPECT_TRUE(bitlist_validbit(bl.get(), 7));
    EXPECT_FALSE(bitlist_validbit(bl.get(), 8));
}

TEST(Bitlist, ListsUsedAndFreeIds)
{
    auto bl = make(40);
    for (int id : {0, 5, 37})
        bitlist_alloc_bit(bl.get(), id);
    EXPECT_EQ(ids_of(bl.get(), 0), (std::vector<uint32_t>{3, 0, 5, 37}));
    auto free_ids = ids_of(bl.get(), 1);
    EXPECT_EQ(free_ids[0], 37u);
    EXPECT_EQ(free_ids[1], 1u);
    EXPECT_EQ(free_ids.back(), 39u);
    auto empty = make(3, 7);
    EXPECT_EQ(ids_of(empty.get(), 1), (std::vector<uint32_t>{3, 7, 8, 9}));
    EXPECT_EQ(ids_of(empty.get(), 0), (std::vector<uint32_t>{0}));
}

TEST(Bitlist, FindBitStopsAtTheEnd)
{
    // With 33 ids the second word holds a single bit, the last place a search can reach.
    auto bl = make(33);
    for (int i = 0; i < 33; i++)
        bitlist_alloc_bit(bl.get(), i);
    EXPECT_EQ(bitlist_find_first(bl.get()), -1);
    bitlist_free_bit(bl.get(), 32);
    EXPECT_EQ(bitlist_find_first(bl.get()), 32);
    EXPECT_EQ(bitlist_find_next(bl.get()), -1);
}

TEST(Bitlist, ExpandOfAFullListContinuesWithTheFirstNewId)
{
    bitlist *raw = bitlist_alloc(8192, 0);
    for (int i = 0; i < 8192; i++)
        ASSERT_GE(bitlist_get_next(raw), 0);
    EXPECT_EQ(bitlist_get_next(raw), -1);
    ASSERT_EQ(bitlist_expand(&raw, 8192), 0u);
    // The owner is created only after bitlist_expand, which takes the pointer's address and may
    // replace the list.
    bitlist_ptr bl(raw);
    EXPECT_EQ(bl->num_bits, 16384u);
    EXPECT_EQ(bitlist_get_next(bl.get()), 8192);
    EXPECT_EQ(bitlist_get_next(bl.get()), 8193);
}

TEST(Bitlist, ExpandMarksEveryOldIdUsedWhateverItsState)
{
    bitlist *raw = bitlist_alloc(40, 0);
    bitlist_alloc_bit(raw, 3);
    ASSERT_EQ(bitlist_expand(&raw, 10), 0u);
    bitlist_ptr bl(raw);
    // Only id 3 was taken, yet all 40 old ids now count as used, while highest_used keeps 3. The
    // next id therefore comes from the new range 40..49.
    EXPECT_EQ(bl->used, 40u);
    EXPECT_EQ(bl->highest_used, 3);
    EXPECT_FALSE(stats_bitlist_test(bl.get(), 0));
    EXPECT_FALSE(stats_bitlist_test(bl.get(), 39));
    EXPECT_TRUE(stats_bitlist_test(bl.get(), 40));
    EXPECT_TRUE(stats_bitlist_test(bl.get(), 49));
    EXPECT_EQ(bitlist_get_next(bl.get()), 40);
}

} // namespace
