// Open-addressing index from a small fixed-size key to a caller's record.
//
// The agent's two hot lookups (an interface record by its 24-byte key, and by the low 40 bits of
// its qos_ifh) must cost the same at 1k and at 100k records. A chained table or a tree touches
// one separately allocated node per step, each a cache miss once the records outgrow the cache;
// this index keeps the keys themselves in one array of slots and finds a key in one or two
// adjacent cache lines.
//
// Linear probing, deletion by backward shift (no tombstones), load at most 4/5, doubling when
// full; a removal that leaves it below 1/8 full halves it down to at most half full (never below
// 1024 slots), so that detaching everything gives the peak's array back while a count that
// moves up and down by a little neither grows nor shrinks it each time. Equal keys may be filed
// more than once: a search finds the one filed first, and removing it makes the next one visible
// (probing, removal and growth all keep equal keys in filing order). Memory: the index owns its
// slot array; the records are the caller's and are never dereferenced. Lookups allocate nothing;
// only an insert that grows the array allocates. Thread-safety: none; main thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"

// Spreads a 64-bit value over all 64 bits (the slot is taken from the low bits, and handles,
// directions and sequence ids are small and regular).
inline uint64_t flat_index_mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

inline uint64_t flat_index_hash(uint64_t key)
{
    return flat_index_mix(key);
}

template <class Key, class Rec> struct flat_index {
    struct slot {
        Key key;
        Rec *rec; // NULL: empty
    };
    slot *slots;   // NULL until the first insert
    uint32_t mask; // slot count - 1
    uint32_t count;
};

namespace flat_index_detail
{

constexpr uint32_t INITIAL_SLOTS = 1024;

template <class Key> bool same_key(const Key &a, const Key &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

template <class Key, class Rec> uint32_t home(const flat_index<Key, Rec> *ix, const Key &key)
{
    return uint32_t(flat_index_hash(key)) & ix->mask;
}

template <class Key, class Rec> void place(flat_index<Key, Rec> *ix, const Key &key, Rec *rec)
{
    uint32_t i = home(ix, key);
    while (ix->slots[i].rec)
        i = (i + 1) & ix->mask;
    ix->slots[i] = {key, rec};
}

// Refiles every entry in an array of `new_n` slots (a power of two that holds them). The walk
// starts at an empty slot, so that each run of the old array, also one that wraps around its
// end, is refiled in its own order.
template <class Key, class Rec> qos_rc resize(flat_index<Key, Rec> *ix, uint32_t new_n)
{
    using slot = typename flat_index<Key, Rec>::slot;
    uint32_t old_n = ix->slots ? ix->mask + 1 : 0;
    auto *slots = static_cast<slot *>(calloc(new_n, sizeof(slot)));
    if (!slots)
        return QOS_EA_ERR_NOMEM;
    slot *old = ix->slots;
    ix->slots = slots;
    ix->mask = new_n - 1;
    uint32_t start = 0;
    while (start < old_n && old[start].rec)
        start++;
    for (uint32_t k = 0; k < old_n; k++) {
        const slot &s = old[(start + k) & (old_n - 1)];
        if (s.rec)
            place(ix, s.key, s.rec);
    }
    free(old);
    return QOS_EA_OK;
}

template <class Key, class Rec> qos_rc grow(flat_index<Key, Rec> *ix)
{
    uint32_t old_n = ix->slots ? ix->mask + 1 : 0;
    uint32_t new_n = old_n ? old_n * 2 : INITIAL_SLOTS;
    if (new_n < old_n)
        return QOS_EA_ERR_NOMEM;
    return resize(ix, new_n);
}

// Below 1/8 full, to at most half full; kept as it is when the smaller array cannot be had.
template <class Key, class Rec> void shrink_if_sparse(flat_index<Key, Rec> *ix)
{
    uint32_t n = ix->mask + 1;
    if (n <= INITIAL_SLOTS || uint64_t(ix->count) * 8 >= n)
        return;
    uint32_t new_n = INITIAL_SLOTS;
    while (new_n < uint64_t(ix->count) * 2)
        new_n *= 2;
    (void)resize(ix, new_n);
}

// True when an entry whose home is `h` may move from `from` back to the hole at `hole`: its
// home does not lie cyclically in (hole, from].
inline bool may_fill_hole(uint32_t h, uint32_t hole, uint32_t from)
{
    if (hole <= from)
        return h <= hole || h > from;
    return h <= hole && h > from;
}

} // namespace flat_index_detail

// Files `rec` under `key`; 0, or 0x4fe10200 when the slot array cannot grow (nothing changes
// then).
template <class Key, class Rec>
qos_rc flat_index_insert(flat_index<Key, Rec> *ix, const Key &key, Rec *rec)
{
    if (!ix->slots || uint64_t(ix->count + 1) * 5 > (uint64_t(ix->mask) + 1) * 4) {
        qos_rc rc = flat_index_detail::grow(ix);
        if (rc != QOS_EA_OK)
            return rc;
    }
    flat_index_detail::place(ix, key, rec);
    ix->count++;
    return QOS_EA_OK;
}

// Returns the record filed first under `key` for which `pred(rec)` holds, or NULL.
template <class Key, class Rec, class Pred>
Rec *flat_index_find_if(const flat_index<Key, Rec> *ix, const Key &key, Pred pred)
{
    if (!ix->slots)
        return nullptr;
    for (uint32_t i = flat_index_detail::home(ix, key);; i = (i + 1) & ix->mask) {
        const auto &s = ix->slots[i];
        if (!s.rec)
            return nullptr;
        if (flat_index_detail::same_key(s.key, key) && pred(s.rec))
            return s.rec;
    }
}

// Returns the record filed first under `key`, or NULL.
template <class Key, class Rec> Rec *flat_index_find(const flat_index<Key, Rec> *ix, const Key &key)
{
    return flat_index_find_if(ix, key, [](const Rec *) { return true; });
}

// Takes out the entry of `rec` under `key`, and shrinks the slot array when it became sparse
// (above); false (nothing changes) when there is none.
template <class Key, class Rec>
bool flat_index_remove(flat_index<Key, Rec> *ix, const Key &key, const Rec *rec)
{
    if (!ix->slots)
        return false;
    uint32_t hole = flat_index_detail::home(ix, key);
    while (ix->slots[hole].rec &&
           !(ix->slots[hole].rec == rec && flat_index_detail::same_key(ix->slots[hole].key, key)))
        hole = (hole + 1) & ix->mask;
    if (!ix->slots[hole].rec)
        return false;
    // Close the gap so that every later entry of the run stays reachable from its home slot;
    // entries move in run order, so equal keys keep their filing order.
    for (uint32_t j = (hole + 1) & ix->mask; ix->slots[j].rec; j = (j + 1) & ix->mask) {
        if (flat_index_detail::may_fill_hole(flat_index_detail::home(ix, ix->slots[j].key), hole,
                                             j)) {
            ix->slots[hole] = ix->slots[j];
            hole = j;
        }
    }
    ix->slots[hole].rec = nullptr;
    ix->count--;
    flat_index_detail::shrink_if_sparse(ix);
    return true;
}

// Frees the slot array of an index that holds nothing (its floor of 1024 slots, kept while
// records come and go); the next insert makes it again. Returns true when it freed one.
template <class Key, class Rec> bool flat_index_release_if_empty(flat_index<Key, Rec> *ix)
{
    if (!ix || !ix->slots || ix->count)
        return false;
    free(ix->slots);
    *ix = {};
    return true;
}

// Frees the slot array and empties the index; the records are not touched.
template <class Key, class Rec> void flat_index_reset(flat_index<Key, Rec> *ix)
{
    free(ix->slots);
    *ix = {};
}
