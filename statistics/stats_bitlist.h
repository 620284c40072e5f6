// The library's own bit-list of service-accounting slots.
//
// Keeps: a header (counts, a search cursor, the highest used id and a released-id hint) and a
// separately allocated word array in which a set bit means free. Ids run from 0. The caller
// owns the header; the word array belongs to it. Thread-safety: none (callers hold
// qos_ea_stats_mutex).
#pragma once

#include <cstdint>

struct stats_bitlist {
    uint32_t num_words;
    uint32_t num_bits;
    uint32_t used_count;
    uint32_t cursor_word;
    uint32_t cursor_bit;
    uint32_t highest_used;
    int32_t lowest_free; // lowest released id not taken again, -1 none
    uint32_t *words;
};

constexpr uint32_t STATS_BITLIST_GROWTH = 8192;

// ---- Life cycle ---------------------------------------------------------------------------
// Allocates the words for n bits, all free; 0 or 12. Does not free an earlier word array.
int bitlist_init(stats_bitlist *bl, uint32_t n);
// Frees the word array and zeroes the header.
void bitlist_destroy(stats_bitlist *bl);
// Replaces *bl by a list with 8192 more bits, every old id used; 0 or 12 (old list kept).
int bitlist_expand(stats_bitlist **bl);
// Marks every id free and zeroes the counters.
void bitlist_clearall(stats_bitlist *bl);

// ---- Ids ----------------------------------------------------------------------------------
// Returns 1 when 0 <= i < num_bits; otherwise prints "OUT OF BOUND" and returns 0.
int bitlist_validbit(const stats_bitlist *bl, int64_t i);
// Returns 1 when i is valid and free.
int stats_bitlist_test(const stats_bitlist *bl, int64_t i);
// Marks a valid free id used; a used or invalid id changes nothing.
void bitlist_alloc_bit(stats_bitlist *bl, int64_t i);
// Marks a valid used id free; a free or invalid id changes nothing.
void bitlist_free_bit(stats_bitlist *bl, int64_t i);
// Takes and returns a free id, -1 when full.
int64_t bitlist_get_next(stats_bitlist *bl);

// ---- Search -------------------------------------------------------------------------------
int64_t bitlist_find_next(stats_bitlist *bl);
int64_t bitlist_find_first(stats_bitlist *bl);
int64_t bitlist_find_after(stats_bitlist *bl, int64_t i);
// Returns the highest used id below highest_used, or -33 when there is none.
int64_t bitlist_find_highest_used_bit(const stats_bitlist *bl);
// Index of the highest set bit of w, -1 for 0.
int find_highest(uint32_t w);
