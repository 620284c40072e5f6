/*
 * Hands out and takes back integer ids from a bitmap. bitlist_get_next tries the cheapest source
 * first: the id after a gapless run, then the lowest_free hint, then a search onward from the
 * cursor that wraps to the start. bitlist_alloc_bit and bitlist_free_bit keep used_count,
 * highest_used and lowest_free in step with the words, and those shortcuts rely on them, so bits
 * must not be changed behind their back.
 */
#include "statistics/stats_bitlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int8_t highest_in_byte[256];
static const int8_t lowest_in_nibble[16] = {-1, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

static void build_tables()
{
    if (highest_in_byte[1])
        return;
    highest_in_byte[0] = -1;
    for (int b = 1; b < 256; b++) {
        int h = 0;
        while ((b >> (h + 1)) != 0)
            h++;
        highest_in_byte[b] = (int8_t)h;
    }
    highest_in_byte[1] = 0;
}

// The first non-zero byte from the top decides: 0x00012000 has 1 in byte 2, which gives 16 + 0 =
// 16.
int find_highest(uint32_t w)
{
    build_tables();
    for (int byte = 3; byte >= 0; byte--) {
        uint32_t v = (w >> (byte * 8)) & 0xff;
        if (v)
            return byte * 8 + highest_in_byte[v];
    }
    return -1;
}

static int find_lowest(uint32_t w)
{
    for (int nib = 0; nib < 8; nib++) {
        uint32_t v = (w >> (nib * 4)) & 0xf;
        if (v)
            return nib * 4 + lowest_in_nibble[v];
    }
    return -1;
}

int bitlist_init(stats_bitlist *bl, uint32_t n)
{
    uint32_t words = (n + 31) / 32;
    // n = 0 still gets one word, because bitlist_find_first reads words[0] before it compares the
    // id with num_bits. Padding bits are set as well: n = 40 takes two words, and bits 40 to 63
    // look free until bitlist_find_bit rejects them.
    auto *w = static_cast<uint32_t *>(malloc((size_t)(words ? words : 1) * sizeof(uint32_t)));
    if (!w)
        return 12;
    memset(w, 0xff, (size_t)(words ? words : 1) * sizeof(uint32_t));
    *bl = stats_bitlist{words, n, 0, 0, 0, 0, 0, w};
    return 0;
}

void bitlist_destroy(stats_bitlist *bl)
{
    free(bl->words);
    *bl = stats_bitlist{};
}

void bitlist_clearall(stats_bitlist *bl)
{
    memset(bl->words, 0xff, (size_t)bl->num_words * sizeof(uint32_t));
    bl->used_count = bl->cursor_word = bl->cursor_bit = bl->highest_used = 0;
    bl->lowest_free = 0;
}

int bitlist_validbit(const stats_bitlist *bl, int64_t i)
{
    if (i >= 0 && i < (int64_t)bl->num_bits)
        return 1;
    printf("OUT OF BOUND pointer:%d base:%d max:%d\n", (int)i, 0, (int)bl->num_bits - 1);
    return 0;
}

// Does no range check, so i must already have passed bitlist_validbit.
static bool is_free(const stats_bitlist *bl, int64_t i)
{
    return (bl->words[i / 32] >> (i % 32)) & 1u;
}

int stats_bitlist_test(const stats_bitlist *bl, int64_t i)
{
    return bitlist_validbit(bl, i) && is_free(bl, i);
}

void bitlist_alloc_bit(stats_bitlist *bl, int64_t i)
{
    if (!bitlist_validbit(bl, i) || !is_free(bl, i))
        return;
    bl->words[i / 32] &= ~(1u << (i % 32));
    bl->used_count++;
    if ((uint32_t)i > bl->highest_used)
        bl->highest_used = (uint32_t)i;
    // Once the hinted id is taken no released id is known, so the cursor moves there and the next
    // search goes on behind it.
    if (i == bl->lowest_free) {
        bl->cursor_word = (uint32_t)(i / 32);
        bl->cursor_bit = (uint32_t)(i % 32);
        bl->lowest_free = -1;
    }
}

int64_t bitlist_find_highest_used_bit(const stats_bitlist *bl)
{
    if (bl->highest_used == 0)
        return -33;
    // With highest_used = 40 the scan starts in word 1 and the mask keeps ids 32 to 39. With 64 it
    // also starts in word 1, which then lies wholly below and needs no mask.
    for (int64_t w = (int64_t)(bl->highest_used - 1) / 32; w >= 0; w--) {
        uint32_t used = ~bl->words[w];
        if (w == (int64_t)(bl->highest_used / 32))
            used &= (1u << (bl->highest_used % 32)) - 1; // only ids below highest_used
        if (used)
            return find_highest(used) + w * 32;
    }
    return -33;
}

void bitlist_free_bit(stats_bitlist *bl, int64_t i)
{
    if (!bitlist_validbit(bl, i) || is_free(bl, i))
        return;
    bl->used_count--;
    bl->words[i / 32] |= 1u << (i % 32);
    if (bl->used_count == 0) {
        bl->highest_used = 0;
        bl->lowest_free = 0;
        return;
    }
    // Freeing the top id lowers highest_used instead of setting the hint. With 0 to 5 used,
    // freeing 5 leaves five ids up to 4, so 5 comes next by the gapless rule; freeing 2 sets the
    // hint to 2.
    if ((uint32_t)i != bl->highest_used) {
        if (bl->lowest_free == -1 || i < bl->lowest_free)
            bl->lowest_free = (int32_t)i;
    } else {
        int64_t h = bitlist_find_highest_used_bit(bl);
        bl->highest_used = h < 0 ? 0 : (uint32_t)h;
    }
}

static int64_t bitlist_find_bit(stats_bitlist *bl, bool from_start)
{
    uint32_t word = 0, bit = 0;
    if (!from_start) {
        word = bl->cursor_word;
        bit = bl->cursor_bit + 1;
        if (bl->cursor_bit >= 31) {
            word++;
            bit = 0;
        }
        if (word >= bl->num_words)
            return -1;
    }
    // Masks off the bits up to and including the cursor, so that a search resumes strictly after
    // the last id found.
    uint32_t w = bl->words[word] & (bit ? ~((1u << bit) - 1) : ~0u);
    while (!w) {
        if (++word >= bl->num_words)
            return -1;
        w = bl->words[word];
    }
    int low = find_lowest(w);
    bl->cursor_word = word;
    bl->cursor_bit = (uint32_t)low;
    int64_t id = (int64_t)word * 32 + low;
    if (id < (int64_t)bl->num_bits)
        return id;
    // The hit was a padding bit of the last word, so no valid id follows. Parking the cursor past
    // the end makes the next bitlist_find_next answer -1 at once.
    bl->cursor_word = bl->num_words;
    return -1;
}

int64_t bitlist_find_next(stats_bitlist *bl)
{
    return bitlist_find_bit(bl, false);
}
int64_t bitlist_find_first(stats_bitlist *bl)
{
    return bitlist_find_bit(bl, true);
}

// Moves the shared cursor, so it also changes where bitlist_get_next searches later.
int64_t bitlist_find_after(stats_bitlist *bl, int64_t i)
{
    if (!bitlist_validbit(bl, i))
        return -1;
    bl->cursor_word = (uint32_t)(i / 32);
    bl->cursor_bit = (uint32_t)(i % 32);
    return bitlist_find_next(bl);
}

int64_t bitlist_get_next(stats_bitlist *bl)
{
    if (bl->used_count >= bl->num_bits)
        return -1;
    int64_t id;
    // As many used ids as highest_used + 1 means that 0 to highest_used has no gap, so the count
    // itself is the next id.
    if (bl->used_count == 0 || bl->used_count == bl->highest_used + 1) {
        id = bl->used_count;
        if (bl->used_count && !is_free(bl, id))
            id = -1;
    } else {
        id = -1;
    }
    if (id < 0) {
        if (bl->lowest_free != -1 && stats_bitlist_test(bl, bl->lowest_free)) {
            id = bl->lowest_free;
        } else {
            id = bitlist_find_next(bl);
            if (id < 0)
                id = bitlist_find_first(bl);
            if (id < 0)
                return -1;
        }
    }
    if (id > (int64_t)bl->num_bits - 1)
        return -1;
    bitlist_alloc_bit(bl, id);
    return id;
}

int bitlist_expand(stats_bitlist **blp)
{
    stats_bitlist *old = *blp;
    stats_bitlist grown;
    if (bitlist_init(&grown, old->num_bits + STATS_BITLIST_GROWTH))
        return 12;
    memset(grown.words, 0, (size_t)old->num_words * sizeof(uint32_t));
    // Bits of a partly used last old word beyond num_bits were free; keep them used only up to
    // the old num_bits so that no id is lost.
    for (uint32_t i = old->num_bits; i < old->num_words * 32; i++)
        grown.words[i / 32] |= 1u << (i % 32);
    // Every old id counts as used, matching the zeroed words. Growing from 100 bits gives
    // used_count 100 and hint 100, so the next id handed out is 100.
    grown.used_count = old->num_bits;
    grown.highest_used = old->highest_used;
    grown.cursor_word = old->num_words;
    grown.cursor_bit = 0;
    grown.lowest_free = (int32_t)old->num_bits;
    free(old->words);
    *old = grown;
    return 0;
}
