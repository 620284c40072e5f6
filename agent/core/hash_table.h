// Generic chained hash table: every keyed store of the agent except the two AVL trees.
//
// A power-of-two bucket count: fixed at creation (hash_new), or sized to the entries held
// (hash_new_growing: never below the count given at creation, doubled when the entries outnumber
// the buckets, halved when they fall under a quarter of them, never while a walk is under way).
// Byte-string keys of up to 65535 bytes copied into each entry, opaque data pointers and four
// per-table callbacks. Duplicate keys are not rejected: entries are appended at the tail of their
// bucket, so among duplicates the oldest is the one found and the one removed (a resize keeps
// that order).
//
// Memory: the table (header, and the bucket heads in a second allocation) and its entries (one
// allocation each, key inline) belong to the table; the data pointers belong to the caller and
// are freed only by hash_delete() with its free-data flag. Thread-safety: none; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/containers/avl2.h"
#include "common/containers/queue.h"
#include "common/errors.h"

// Error trace points: the number each refusal writes to the agent's error trace buffer.
constexpr uint32_t TR_HT_INSERT_NULL = 0x900000;     // ()
constexpr uint32_t TR_HT_INSERT_RANGE = 0x900001;    // (hash, size)
constexpr uint32_t TR_HT_INSERT_NOMEM = 0x900002;    // ()
constexpr uint32_t TR_HT_SEARCH_INT_NULL = 0x900003; // ()
constexpr uint32_t TR_HT_SEARCH_NULL = 0x900004;     // ()
constexpr uint32_t TR_HT_SEARCH_RANGE = 0x900005;    // (hash, size)
constexpr uint32_t TR_HT_REMOVE_NULL = 0x900006;     // ()
constexpr uint32_t TR_HT_REMOVE_RANGE = 0x900007;    // (hash, size)
constexpr uint32_t TR_HT_NEW_NULL = 0x900008;        // ()
constexpr uint32_t TR_HT_NEW_NOMEM = 0x900009;       // ()
constexpr uint32_t TR_HT_WALK_NULL = 0x900010;       // () a walk or a delete without a table

using hash_fn_t = uint32_t (*)(const void *key, uint16_t key_len);
using hash_compare_fn_t = int (*)(const void *a, const void *b, uint16_t key_len);
using hash_copy_fn_t = void (*)(void *dst, const void *src, uint16_t key_len);
// Visitor of hash_iterate(): data, key length, key, user pointer.
using hash_iterate_fn_t = void (*)(void *data, uint16_t key_len, const void *key, void *user);
// Visitor of hash_iterate_cb(): as above; returning 0 ends the whole walk.
using hash_visit_fn_t = int (*)(void *data, uint16_t key_len, const void *key, void *user);

struct hash_entry {
    hash_entry *link; // bucket list link (first member)
    void *data;       // caller's value, never dereferenced by the table
    uint16_t key_len;
    uint8_t key[]; // key_len bytes, copied with copy_fn
};
static_assert(sizeof(hash_entry) == 24);
static_assert(offsetof(hash_entry, key) == 18);

struct hash_table {
    hash_fn_t hash_fn;            // bucket index of a key: hash_calculate & (size - 1); for a
                                  // growing table the whole hash, of which the table takes
                                  // the low bits
    hash_compare_fn_t compare_fn; // 0 when equal
    hash_copy_fn_t copy_fn;
    hash_iterate_fn_t iterate_fn; // may be NULL
    uint32_t num_entries;         // saturates at 0xFFFFFFFF
    uint32_t size;                // bucket count
    uint32_t min_size;            // growing table: fewest buckets; 0 for a fixed table
    uint32_t walks;               // walks under way: a growing table is not resized meanwhile
    queue_type_t *buckets;        // `size` bucket lists
    // The entry the last search found and its bucket, while no entry came or went since: an
    // attach asks for its port's record some seven times in a row. Null when unknown.
    hash_entry *last_found;
    uint32_t last_found_bucket;
};

// ---- Hashing
// --------------------------------------------------------------------------------------

// Returns the one-at-a-time hash of the key bytes, each taken as a sign-extended signed byte;
// 0 for a length of 0 or less. Unmasked.
uint32_t hash_calculate(const void *key, int key_len);

// Bucket function of a table of `Buckets` buckets (a power of two).
template <uint32_t Buckets> uint32_t hash_calculate_masked(const void *key, uint16_t key_len)
{
    static_assert((Buckets & (Buckets - 1)) == 0, "bucket counts are powers of two");
    return hash_calculate(key, key_len) & (Buckets - 1);
}
// Returns memcmp of the two keys over `key_len` bytes.
int hash_byte_compare(const void *a, const void *b, uint16_t key_len);
// Copies `key_len` bytes.
void hash_byte_copy(void *dst, const void *src, uint16_t key_len);

// ---- Creation and deletion
// ------------------------------------------------------------------------

// Stores in *out a new empty table of `size` buckets; 0, 0x4fe10400 when a required callback or
// `out` is missing, 0x4fe10200 when out of memory. `iterate_fn` may be NULL.
qos_rc hash_new(uint32_t size, hash_fn_t hash_fn, hash_compare_fn_t compare_fn,
                hash_copy_fn_t copy_fn, hash_iterate_fn_t iterate_fn, hash_table **out);
// As hash_new, for a table whose bucket count follows its entries, starting at `min_size` (a
// power of two) and never below it; `hash_fn` gives the whole hash of a key, not a bucket.
// A table that cannot get memory to grow keeps its buckets (longer chains, same answers).
qos_rc hash_new_growing(uint32_t min_size, hash_fn_t hash_fn, hash_compare_fn_t compare_fn,
                        hash_copy_fn_t copy_fn, hash_iterate_fn_t iterate_fn, hash_table **out);
// Frees every entry and the table, and with `free_data` non-zero every non-NULL data; 0, or
// 0x4fe10400 for a NULL table.
qos_rc hash_delete(hash_table *table, int free_data);

// ---- Insertion and removal
// ------------------------------------------------------------------------

// Appends an entry (copy of the key, `data`) to its bucket; does not look for an equal key.
// 0, 0x4fe10400 (NULL table or key, bucket index out of range), 0x4fe10200 (no memory; table
// unchanged).
qos_rc hash_insert(hash_table *table, const void *key, uint16_t key_len, void *data);
// Unlinks and frees the first entry of the key and returns its data in *data (NULL when absent:
// still 0). 0x4fe10400 for missing arguments or an out-of-range bucket. Never frees the data.
qos_rc hash_remove(hash_table *table, const void *key, uint16_t key_len, void **data);

// Unlinks and frees the first entry of the key whose data is `data` (for tables in which several
// records may share a key); 0 also when there is none, 0x4fe10400 for missing arguments or an
// out-of-range bucket. Never frees the data.
qos_rc hash_remove_data(hash_table *table, const void *key, uint16_t key_len, const void *data);

// ---- Search
// ---------------------------------------------------------------------------------------

// Stores the data of the first entry of the key in *data, NULL when absent; always returns 0.
// On missing arguments *data is left as the caller set it.
qos_rc hash_search(hash_table *table, const void *key, uint16_t key_len, void **data);
// Scans one bucket: 0 with the first matching entry in *out, 1 with NULL when none matches or an
// argument is missing.
int hash_search_internal(hash_table *table, queue_type_t *bucket, const void *key, uint16_t key_len,
                         hash_entry **out);
// Returns the number of entries; 0 for NULL.
uint32_t hash_num_entries(const hash_table *table);

// ---- Iteration
// --------------------------------------------------------------------------------------

// Visits every entry with the table's own iterate_fn (buckets in order, entries oldest first); a
// visitor may free the entry it was given and no other. 0, or 0x4fe10400 for a NULL table or a
// table without iterate_fn.
qos_rc hash_iterate(hash_table *table, void *user);
// Visits entries with `visit` until it returns 0; 0 (also when stopped), or 0x4fe10400 for a
// NULL table or visitor.
qos_rc hash_iterate_cb(hash_table *table, hash_visit_fn_t visit, void *user);
// The walk behind both: exactly one of `plain` and `stoppable` is used. 0, or 0x4fe10400 when
// both are NULL.
qos_rc hash_iterate_int(hash_table *table, hash_iterate_fn_t plain, hash_visit_fn_t stoppable,
                        void *user);

// ---- Debugging aids
// ---------------------------------------------------------------------------------

// Writes each bucket's entry count to standard output.
void print_hash_table(const hash_table *table);
// Prints every entry of a table whose keys begin with ifh, ul_ifh and dir (data is an if_qos).
void hash_dump_entries(const hash_table *table);
