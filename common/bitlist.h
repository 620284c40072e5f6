// Id bit-list: the agent's id allocator.
//
// Keeps one bit per id (1 = free, 0 = used) behind a 32-byte header with a search cursor, the
// used-id count, the highest used index and a lowest-free hint, so that allocation is usually
// O(1) and otherwise a next-fit scan from the cursor with one wrap to the start. Ids include
// `base`; indexes are relative to it. Bits at and above `num_bits` in the last word are always 0.
//
// Memory: header and words are one allocation owned by the caller of bitlist_alloc() and
// released by bitlist_destroy() (or replaced by bitlist_expand()). Arrays from bitlist_get_ids()
// belong to the caller. Thread-safety: none; each bit-list is used by one thread or under its
// owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct bitlist {
    uint32_t num_words;   // (num_bits + 31) / 32
    uint32_t num_bits;    // number of ids
    int32_t base;         // id of index 0
    uint32_t cursor_word; // search cursor: the last position found or taken
    uint32_t cursor_bit;  // 0..31
    uint32_t used;        // number of used ids
    int32_t highest_used; // highest used index; 0 when none is used
    int32_t lowest_free;  // freed index to hand out next; 0 = no hint, -1 = hint taken
    uint32_t words[];     // bit i of word w is index 32 w + i
};
static_assert(offsetof(bitlist, words) == 32, "bit-list header is 32 bytes");

// ---- Creation and release -----------------------------------------------------------------

// Returns a bit-list of `num_ids` free ids numbered from `base`, or NULL when out of memory or
// `num_ids` does not fit an index.
bitlist *bitlist_alloc(uint32_t num_ids, int32_t base);
// Fills the header and words of `bl` (sized for `num_ids`) as a fresh list; does not allocate.
void bitlist_init(bitlist *bl, uint32_t num_ids, int32_t base);
// Frees the bit-list; nothing for NULL.
void bitlist_destroy(bitlist *bl);
// Replaces *blp by a list with `additional` more ids in which every old id is used and every
// new id free; returns 0, or 12 when out of memory (the old list stays).
uint32_t bitlist_expand(bitlist **blp, uint32_t additional);

// ---- Allocation and release of ids --------------------------------------------------------

// Returns a newly used id, or -1 when every id is used; first-fit through the hint, otherwise
// next-fit from the cursor with one wrap.
int32_t bitlist_get_next(bitlist *bl);
// Marks `id` used (out-of-range ids are ignored); does not move the cursor except to take the hint.
void bitlist_alloc_bit(bitlist *bl, int32_t id);
// bitlist_alloc_bit(), then moves the cursor to `id` (restoring ids at restart).
void bitlist_alloc_bit_and_seek(bitlist *bl, int32_t id);
// Marks `id` free again; out-of-range or already free ids change nothing.
void bitlist_free_bit(bitlist *bl, int32_t id);

// ---- Queries ------------------------------------------------------------------------------

// Returns true when 0 <= index < num_bits.
bool bitlist_validbit(const bitlist *bl, int32_t index);
// Returns true when `id` is free; an id outside the list is not free.
bool stats_bitlist_test(const bitlist *bl, int32_t id);
// Returns the highest used index below `highest_used`, or -33 when there is none; changes nothing.
int32_t bitlist_find_highest_used_bit(const bitlist *bl);
// Returns the id of the first free index from 0 (first != 0) or after the cursor, moving the
// cursor there; -1 when none is left. Does not mark the id used.
int32_t bitlist_find_bit(bitlist *bl, int first);
int32_t bitlist_find_next(bitlist *bl);
int32_t bitlist_find_first(bitlist *bl);

// ---- Listing ------------------------------------------------------------------------------

// Stores in *out a new array {n, id1, ..., idn} of the free (free_ids != 0) or used ids in
// increasing order, or NULL when out of memory. The caller frees the array.
void bitlist_get_ids(const bitlist *bl, uint32_t **out, int free_ids);
void bitlist_get_used_ids(const bitlist *bl, uint32_t **out);
void bitlist_get_free_ids(const bitlist *bl, uint32_t **out);
