/*
 * Hands out ids from a fixed range by keeping a set bit for each free index and clearing it when
 * the id is taken. bitlist_get_next() picks a candidate from the used count, the freed-index hint
 * or a scan from the cursor, and passes it to bitlist_alloc_bit(), which updates the word, the
 * count, the highest index and the hint together. bitlist_free_bit() reverses this and feeds the
 * hint. The find functions move the cursor but leave the id free, so their caller has to mark it.
 */
#include "common/bitlist.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr uint32_t ALL_FREE = 0xFFFFFFFFu;

// floor(log2 v) for a byte; entry 0 is -1.
struct log2_table {
    int8_t v[256];
    constexpr log2_table() : v{}
    {
        // The seed -1 makes v[1] = 0, and each later entry is one more than that of half its
        // index: v[6] = v[3] + 1 = 2.
        v[0] = -1;
        for (int i = 1; i < 256; i++)
            v[i] = static_cast<int8_t>(v[i / 2] + 1);
    }
};
constexpr log2_table LOG2_BYTE;

// Lowest set bit of a nibble; entry 0 is unused.
constexpr int8_t LOWEST_NIBBLE_BIT[16] = {0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

// Returns the index of the highest set bit of v, -1 for 0, from its highest non-zero byte.
int find_highest(uint32_t v)
{
    if (v >> 24)
        return 24 + LOG2_BYTE.v[v >> 24];
    if (v >> 16)
        return 16 + LOG2_BYTE.v[(v >> 16) & 0xff];
    if (v >> 8)
        return 8 + LOG2_BYTE.v[(v >> 8) & 0xff];
    return LOG2_BYTE.v[v & 0xff];
}

// Returns the index of the lowest set bit of a non-zero v by halving down to a nibble.
int find_lowest(uint32_t v)
{
    int pos = 0;
    // Each step drops a zero lower half and adds its width. 0x00500000 becomes 0x50 with pos 16,
    // then 0x5 with pos 20, and nibble 5 adds 0, giving 20.
    if ((v & 0xffff) == 0) {
        v >>= 16;
        pos += 16;
    }
    if ((v & 0xff) == 0) {
        v >>= 8;
        pos += 8;
    }
    if ((v & 0xf) == 0) {
        v >>= 4;
        pos += 4;
    }
    return pos + LOWEST_NIBBLE_BIT[v & 0xf];
}

// Mask of the bits of word w that name real indexes (the last word may be partial).
uint32_t valid_mask(const bitlist *bl, uint32_t w)
{
    uint32_t rem = bl->num_bits % 32;
    // With 70 ids the third word gets mask 63. A multiple of 32 takes the full mask instead,
    // because a remainder of 0 would give mask 0 and lose the whole last word.
    if (w + 1 == bl->num_words && rem != 0)
        return (1u << rem) - 1;
    return ALL_FREE;
}

bool index_in_range(const bitlist *bl, int64_t index)
{
    return index >= 0 && index < static_cast<int64_t>(bl->num_bits);
}

bool index_free(const bitlist *bl, uint32_t index)
{
    return (bl->words[index / 32] >> (index % 32)) & 1u;
}

size_t bitlist_bytes(uint32_t num_ids)
{
    return sizeof(bitlist) + sizeof(uint32_t) * ((static_cast<size_t>(num_ids) + 31) / 32);
}

} // namespace

void bitlist_init(bitlist *bl, uint32_t num_ids, int32_t base)
{
    bl->num_words = static_cast<uint32_t>((static_cast<uint64_t>(num_ids) + 31) / 32);
    bl->num_bits = num_ids;
    bl->base = base;
    bl->cursor_word = 0;
    bl->cursor_bit = 0;
    bl->used = 0;
    bl->highest_used = 0;
    bl->lowest_free = 0;
    for (uint32_t w = 0; w < bl->num_words; w++)
        bl->words[w] = ALL_FREE;
    if (bl->num_words > 0)
        bl->words[bl->num_words - 1] &= valid_mask(bl, bl->num_words - 1);
}

bitlist *bitlist_alloc(uint32_t num_ids, int32_t base)
{
    if (num_ids > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    auto *bl = static_cast<bitlist *>(calloc(1, bitlist_bytes(num_ids)));
    if (!bl)
        return nullptr;
    bitlist_init(bl, num_ids, base);
    return bl;
}

void bitlist_destroy(bitlist *bl)
{
    free(bl);
}

bool bitlist_validbit(const bitlist *bl, int32_t index)
{
    return bl && index_in_range(bl, index);
}

bool stats_bitlist_test(const bitlist *bl, int32_t id)
{
    // Subtracts in 64 bits, because an id far from base could overflow 32 bits and pass the range
    // check as a wrong index.
    int64_t index = static_cast<int64_t>(id) - bl->base;
    return index_in_range(bl, index) && index_free(bl, static_cast<uint32_t>(index));
}

void bitlist_alloc_bit(bitlist *bl, int32_t id)
{
    int64_t index = static_cast<int64_t>(id) - bl->base;
    if (!index_in_range(bl, index))
        return;
    auto i = static_cast<uint32_t>(index);
    // Only a change from free to used is counted, so marking an id twice leaves the count right.
    if (index_free(bl, i)) {
        bl->words[i / 32] &= ~(1u << (i % 32));
        bl->used++;
    }
    if (static_cast<int32_t>(i) > bl->highest_used)
        bl->highest_used = static_cast<int32_t>(i);
    // Taking the hinted index spends the hint, and -1 lets a later free set a new one. Index 0
    // matches the initial 0, so on a fresh list frees set no hint until index 0 is taken.
    if (static_cast<int32_t>(i) == bl->lowest_free) {
        bl->cursor_word = i / 32;
        bl->cursor_bit = i % 32;
        bl->lowest_free = -1;
    }
}

void bitlist_alloc_bit_and_seek(bitlist *bl, int32_t id)
{
    bitlist_alloc_bit(bl, id);
    int64_t index = static_cast<int64_t>(id) - bl->base;
    if (!index_in_range(bl, index))
        return;
    bl->cursor_word = static_cast<uint32_t>(index) / 32;
    bl->cursor_bit = static_cast<uint32_t>(index) % 32;
}

int32_t bitlist_find_highest_used_bit(const bitlist *bl)
{
    if (bl->highest_used <= 0)
        return -33;
    auto start = static_cast<uint32_t>(bl->highest_used - 1);
    for (int64_t w = start / 32; w >= 0; w--) {
        auto wi = static_cast<uint32_t>(w);
        // Bits past the end of the list and above the start are not used ids: count them free.
        uint32_t word = bl->words[wi] | ~valid_mask(bl, wi);
        // Counts the bits above start as free. Start 37 is bit 5 of word 1, so the mask 63 keeps
        // bits 0 to 5; at bit 31 there is nothing above to hide.
        if (wi == start / 32 && start % 32 != 31)
            word |= ~((2u << (start % 32)) - 1);
        if (word != ALL_FREE)
            return static_cast<int32_t>(wi * 32 + find_highest(~word));
    }
    return -33;
}

void bitlist_free_bit(bitlist *bl, int32_t id)
{
    int64_t index = static_cast<int64_t>(id) - bl->base;
    if (!index_in_range(bl, index))
        return;
    auto i = static_cast<uint32_t>(index);
    if (index_free(bl, i))
        return;
    bl->words[i / 32] |= 1u << (i % 32);
    bl->used--;
    if (bl->used == 0) {
        bl->highest_used = 0;
        bl->lowest_free = 0;
    } else if (static_cast<int32_t>(i) == bl->highest_used) {
        // The search looks only below the index just freed, so highest_used must still hold that
        // index when it runs. The hint is left as it was.
        bl->highest_used = bitlist_find_highest_used_bit(bl);
    } else if (bl->lowest_free == -1 || i < static_cast<uint32_t>(bl->lowest_free)) {
        bl->lowest_free = static_cast<int32_t>(i);
    }
}

int32_t bitlist_find_bit(bitlist *bl, int first)
{
    uint32_t w = 0, bit = 0;
    if (!first) {
        w = bl->cursor_word;
        bit = bl->cursor_bit + 1;
        // Past bit 31 the search moves to the next word, since shifting a 32-bit value by 32 below
        // would be undefined.
        if (bit == 32) {
            w++;
            bit = 0;
        }
    }
    for (; w < bl->num_words; w++, bit = 0) {
        uint32_t word = bl->words[w] & ~((1u << bit) - 1);
        if (word == 0)
            continue;
        uint32_t index = w * 32 + static_cast<uint32_t>(find_lowest(word));
        if (index >= bl->num_bits) {
            bl->cursor_word = bl->num_words;
            return -1;
        }
        bl->cursor_word = w;
        bl->cursor_bit = index % 32;
        return bl->base + static_cast<int32_t>(index);
    }
    return -1;
}

int32_t bitlist_find_next(bitlist *bl)
{
    return bitlist_find_bit(bl, 0);
}

int32_t bitlist_find_first(bitlist *bl)
{
    return bitlist_find_bit(bl, 1);
}

int32_t bitlist_get_next(bitlist *bl)
{
    if (bl->used == bl->num_bits)
        return -1;
    int64_t candidate;
    // Here indexes 0 to highest_used are all used, so the next one is free: with 0 to 4 used, the
    // count is 5 and index 5 is taken without a scan.
    if (static_cast<int64_t>(bl->used) == static_cast<int64_t>(bl->highest_used) + 1) {
        candidate = bl->used;
    } else if (bl->lowest_free > 0) {
        candidate = bl->lowest_free;
    } else {
        // A fresh list of 4 ids comes here each time and gives indexes 1, 2 and 3, then wraps to
        // 0, because the scan begins after the cursor.
        int32_t id = bitlist_find_next(bl);
        if (id == -1)
            id = bitlist_find_first(bl);
        candidate = id == -1 ? -1 : static_cast<int64_t>(id) - bl->base;
    }
    if (!index_in_range(bl, candidate))
        return -1;
    int32_t id = bl->base + static_cast<int32_t>(candidate);
    bitlist_alloc_bit(bl, id);
    return id;
}

void bitlist_get_ids(const bitlist *bl, uint32_t **out, int free_ids)
{
    uint32_t n = free_ids ? bl->num_bits - bl->used : bl->used;
    auto *ids = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (static_cast<size_t>(n) + 1)));
    *out = ids;
    if (!ids)
        return;
    ids[0] = n;
    uint32_t k = 0;
    for (uint32_t i = 0; i < bl->num_bits && k < n; i++) {
        if (n == bl->num_bits || index_free(bl, i) == (free_ids != 0))
            ids[++k] = static_cast<uint32_t>(bl->base) + i;
    }
}

void bitlist_get_used_ids(const bitlist *bl, uint32_t **out)
{
    bitlist_get_ids(bl, out, 0);
}

void bitlist_get_free_ids(const bitlist *bl, uint32_t **out)
{
    bitlist_get_ids(bl, out, 1);
}

uint32_t bitlist_expand(bitlist **blp, uint32_t additional)
{
    bitlist *old = *blp;
    uint64_t total = static_cast<uint64_t>(old->num_bits) + additional;
    bitlist *bl =
        total > INT32_MAX ? nullptr : bitlist_alloc(static_cast<uint32_t>(total), old->base);
    // Also reached when the total exceeds INT32_MAX; the sum is made in 64 bits so that it cannot
    // wrap to a small number. *blp is untouched.
    if (!bl)
        return 12;
    // Every old index is used in the new list, whatever its state was.
    uint32_t full_words = old->num_bits / 32;
    memset(bl->words, 0, sizeof(uint32_t) * full_words);
    // With 40 old ids, word 0 is cleared whole and this clears bits 0 to 7 of word 1, so index 40
    // is the first free one.
    if (old->num_bits % 32)
        bl->words[full_words] &= ~((1u << (old->num_bits % 32)) - 1);
    bl->used = old->num_bits;
    bl->highest_used = old->highest_used;
    bl->cursor_word = old->num_bits / 32;
    bl->cursor_bit = old->num_bits % 32;
    bl->lowest_free = static_cast<int32_t>(old->num_bits);
    // Copies of the old pointer held elsewhere become invalid here; only *blp is updated.
    free(old);
    *blp = bl;
    return 0;
}
