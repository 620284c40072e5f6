// The library's chained hash table (child hashes of parent records and the sub-interface
// accounting hash).
//
// Keeps: per table its callbacks, entry count and buckets (and, when asked, a pool of entries);
// per entry a copy of the key and the caller's data pointer. The table owns its entries; the data
// belongs to the caller unless qos_stats_hash_delete() is asked to free it (with free()).
// Thread-safety: none; callers hold qos_ea_stats_mutex.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/containers/chunk.h"

struct qos_stats_hash_entry {
    qos_stats_hash_entry *next;
    void *data;
    uint16_t keylen;
    uint8_t key[];
};

using qos_stats_hash_fn = uint32_t (*)(const void *key, uint16_t keylen);
using qos_stats_compare_fn = int (*)(const void *a, const void *b, uint16_t keylen); // 0 = equal
using qos_stats_copy_fn = void (*)(void *dst, const void *src, uint16_t keylen);
using qos_stats_iterate_fn = int (*)(void *data, uint16_t keylen, const void *key, void *user);

struct qos_stats_hash {
    qos_stats_hash_fn hash_cb;
    qos_stats_compare_fn compare_cb;
    qos_stats_copy_fn copy_cb;
    qos_stats_iterate_fn iterate_cb;
    uint32_t num_entries;
    uint32_t num_buckets;
    chunk_t *node_pool; // entries with keys of pool_keylen bytes, when pooled
    uint16_t pool_keylen;
    qos_stats_hash_entry *buckets[];
};

// ---- Creation and deletion ----------------------------------------------------------------
// Returns 0 with an empty table, QOS_EA_ERR_INVALID when a required callback or the out
// parameter is missing, QOS_EA_ERR_NOMEM; the iterate callback may be null.
qos_rc qos_stats_hash_new(uint32_t buckets, qos_stats_hash_fn hash_cb,
                          qos_stats_compare_fn compare_cb, qos_stats_copy_fn copy_cb,
                          qos_stats_iterate_fn iterate_cb, qos_stats_hash **out);
// Takes the entries whose key is `keylen` bytes from a pool of blocks of `per_block` entries
// instead of one allocation each, so that a table filled while other work allocates keeps its
// entries together (and an emptied table its blocks' memory only). Returns 0, or
// QOS_EA_ERR_INVALID (no table, entries already there, a pool already), QOS_EA_ERR_NOMEM.
qos_rc qos_stats_hash_pool_entries(qos_stats_hash *table, uint16_t keylen, uint32_t per_block);
// Frees every entry (and its data when free_data is non-zero) and the table; null is ignored.
void qos_stats_hash_delete(qos_stats_hash *table, int free_data);

// ---- Insertion and removal ----------------------------------------------------------------
// Appends an entry at its bucket's tail; does not look for an equal key already there.
qos_rc qos_stats_hash_insert(qos_stats_hash *table, const void *key, uint16_t keylen, void *data);
// Unlinks the first matching entry and hands back its data (null when none matched, still 0).
// In a table of 64 kB of buckets or more, the removal that leaves it empty, or with a power of
// two of entries up to one per 256 buckets, gives the pages of its all-null buckets back to the
// system (a sub-interface accounting hash of 65536 buckets kept 0.5 MB after a detach).
qos_rc qos_stats_hash_remove(qos_stats_hash *table, const void *key, uint16_t keylen, void **data);
// As that removal does, whatever the entry count: gives the pages of the all-null buckets of a
// table of 64 kB of buckets or more back to the system, looking only at resident pages. For a
// holder's release at an idle moment: entries added back between removals (an accounting run
// of a sub-interface just deleted) can leave a table whose last removal did not sweep.
void qos_stats_hash_release_empty_buckets(qos_stats_hash *table);

// ---- Search and iteration -----------------------------------------------------------------
// Always 0; *data is the first matching entry's data or null.
qos_rc qos_stats_hash_search(qos_stats_hash *table, const void *key, uint16_t keylen, void **data);
// Calls the iterate callback for every entry, bucket by bucket; the callback may remove the
// entry it is given. Returns the first non-zero callback result, or 0.
qos_rc qos_stats_hash_iterate(qos_stats_hash *table, void *user);
// Returns the entry count, 0 for null.
uint32_t qos_stats_hash_num_entries(const qos_stats_hash *table);
// Prints the size of every non-empty bucket to standard output (diagnostic).
void qos_stats_print_hash_table(const qos_stats_hash *table);

// ---- Key helpers --------------------------------------------------------------------------
// One-at-a-time hash over the key bytes taken as signed chars.
uint32_t qos_stats_hash_calculate(const void *key, uint16_t len);
uint32_t qos_stats_child_hash_calculate(const void *key, uint16_t len); // 256 buckets
int qos_stats_key_compare_u64(const void *a, const void *b, uint16_t len);
void qos_stats_hash_key_copy(void *dst, const void *src, uint16_t len);
