// The interface QoS store: every `if_qos` record in three indexes at once.
//
// - `if_qos_tree`: AVL tree on the 24-byte key at record offset 24 (ifh, ul_ifh, base_ifh, dir,
//   policy_type, seq_id), compared as bytes. Shared-instance records (instance_type bit 1) are
//   never in it. A second record with an existing key is refused. Lookups by key go through a
//   flat index of the same records (common/flat_index.h), kept in step with the tree, so that
//   they cost the same at 1k and at 100k records.
// - `uidb_hash`: flat index on the low 40 bits of `qos_ifh` (records that share them are all
//   filed; a lookup finds the first filed). Placeholder records (instance_type 4) and PWHE-kind
//   records are never in it.
// - the global list `if_qos_list_head` .. `if_qos_list_tail` through `prev` / `next`, in
//   insertion order.
//
// Memory: the store never allocates or frees a record; the attach and remove paths own them and
// free one only after qos_util_remove_if_qos(). Lookups allocate nothing.
// Thread-safety: none; main thread only.
#pragma once

#include <cstdint>

#include "common/containers/avl2.h"
#include "common/errors.h"
#include "common/flat_index.h"
#include "common/if_qos.h"

// The 24 key bytes at record offset 24: ifh, ul_ifh, base_ifh, dir, policy_type, seq_id.
struct if_qos_key {
    uint32_t w[6];
};
static_assert(sizeof(if_qos_key) == 24);

using uidb_index = flat_index<uint64_t, if_qos>;

extern avl2_tree_t if_qos_tree;
extern uidb_index *uidb_hash; // created by qos_util_api_init
extern if_qos *if_qos_list_head;
extern if_qos *if_qos_list_tail;

// ---- Start-up
// -------------------------------------------------------------------------------------

// Initialises the interface tree and its key index and creates the store tables in their fixed
// order; 0, or 1 at the first table that cannot be created (the tables made before it stay).
// A second call changes nothing that exists: the records stay in every index and table.
uint32_t qos_util_api_init();

// ---- Insertion and removal
// ------------------------------------------------------------------------

// Indexes `rec` in the tree, the hash and the list (each where its kind belongs); 0,
// 0x4fe10400 for NULL, 17 when the tree holds another record with the same key (nothing is
// indexed then), 0x4fe10200 when the key index cannot grow (nothing is indexed then), or the
// hash insert's code (the record then stays in the tree only).
qos_rc qos_util_insert_if_qos(if_qos *rec);
// Takes `rec` out of every index that holds it; never fails, ignores NULL, and leaves alone a
// tree node or hash entry that belongs to another record with the same key.
qos_rc qos_util_remove_if_qos(if_qos *rec);

// ---- Lookup
// ---------------------------------------------------------------------------------------

// Stores in *out the record of (ifh, ul_ifh, base_ifh, dir) and, when `policy_key` points at
// {u32 policy type, u32 sequence id} (for example a multi_policy_info), that pair, else {0, 0};
// NULL when there is none. 0, or 0x4fe10400 when `out` is NULL.
qos_rc qos_util_search_if_qos(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir,
                              if_qos **out, const void *policy_key);
// Returns the first-inserted record whose `qos_ifh` has the same low 40 bits, or NULL.
if_qos *qos_util_search_if_qos_by_qos_ifh(uint64_t qos_ifh);
// Returns the first-inserted record whose `qos_ifh` equals all 64 bits of `qos_ifh`, or NULL:
// records of two network processors may share the low 40 bits (the same micro-IDB index).
if_qos *qos_util_search_if_qos_by_exact_qos_ifh(uint64_t qos_ifh);
// Returns the first record of the global list, NULL when the store is empty.
if_qos *qos_util_get_if_qos_list_head();

// ---- Helpers
// --------------------------------------------------------------------------------------

// Returns the key of `rec`.
if_qos_key if_qos_key_of(const if_qos *rec);
// Returns the key's hash for the flat index: a polynomial over its three 64-bit words, mixed.
inline uint64_t flat_index_hash(const if_qos_key &k)
{
    auto pair = [&](int i) { return uint64_t(k.w[i]) | uint64_t(k.w[i + 1]) << 32; };
    return flat_index_mix((pair(0) * 0x9e3779b97f4a7c15ull + pair(2)) * 0x9e3779b97f4a7c15ull +
                          pair(4));
}

// Orders two records (or a record and a key record) by the 24 key bytes at offset 24.
int if_qos_avl_compare(const void *a, const void *b);
