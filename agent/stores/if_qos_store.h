// The interface QoS store: every `if_qos` record in three indexes at once.
//
// - `if_qos_tree`: AVL tree on the 24-byte key at record offset 24 (ifh, ul_ifh, base_ifh, dir,
//   policy_type, seq_id), compared as bytes. Shared-instance records (instance_type bit 1) are
//   never in it. A second record with an existing key is refused.
// - `uidb_hash`: chained hash on the low 40 bits of `qos_ifh`, sized so that chains stay about
//   one entry long at 100k records (lookups by `qos_ifh` stay flat as the card fills). Placeholder
//   records (instance_type 4) and PWHE-kind records are never in it.
// - the global list `if_qos_list_head` .. `if_qos_list_tail` through `prev` / `next`, in
//   insertion order.
//
// Memory: the store never allocates or frees a record; the attach and remove paths own them and
// free one only after qos_util_remove_if_qos(). Lookups allocate nothing.
// Thread-safety: none; main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/hash_table.h"
#include "common/if_qos.h"
#include "platform/containers/avl2.h"

constexpr uint32_t UIDB_HASH_BUCKETS = 65536;

extern avl2_tree_t if_qos_tree;
extern hash_table *uidb_hash;
extern if_qos *if_qos_list_head;
extern if_qos *if_qos_list_tail;

// ---- Start-up -------------------------------------------------------------------------------------

// Initialises the interface tree and creates the store tables in their fixed order; 0, or 1 at
// the first table that cannot be created (the tables made before it stay).
uint32_t qos_util_api_init();

// ---- Insertion and removal ------------------------------------------------------------------------

// Indexes `rec` in the tree, the hash and the list (each where its kind belongs); 0,
// 0x4fe10400 for NULL, 17 when the tree holds another record with the same key (nothing is
// indexed then), or the hash insert's code (the record then stays in the tree only).
qos_rc qos_util_insert_if_qos(if_qos *rec);
// Takes `rec` out of every index that holds it; never fails, ignores NULL, and leaves alone a
// tree node or hash entry that belongs to another record with the same key.
qos_rc qos_util_remove_if_qos(if_qos *rec);

// ---- Lookup ---------------------------------------------------------------------------------------

// Stores in *out the record of (ifh, ul_ifh, base_ifh, dir) and, when `policy_key` points at
// {u32 policy type, u32 sequence id} (for example a multi_policy_info), that pair, else {0, 0};
// NULL when there is none. 0, or 0x4fe10400 when `out` is NULL.
qos_rc qos_util_search_if_qos(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir, if_qos **out,
                              const void *policy_key);
// Returns the first-inserted record whose `qos_ifh` has the same low 40 bits, or NULL.
if_qos *qos_util_search_if_qos_by_qos_ifh(uint64_t qos_ifh);
// Returns the first record of the global list, NULL when the store is empty.
if_qos *qos_util_get_if_qos_list_head();

// ---- Helpers --------------------------------------------------------------------------------------

// Orders two records (or a record and a key record) by the 24 key bytes at offset 24.
int if_qos_avl_compare(const void *a, const void *b);
