/*
 * Maps byte-string keys to caller-owned data pointers, chaining the entries of a bucket in
 * insertion order, so duplicate keys can coexist and the oldest is found first. An operation
 * hashes the key to a bucket, then compares lengths and keys along that bucket's list. A table is
 * either fixed in size or growing; a growing one is resized after inserts, removals and walks, but
 * not while a walk is running. Searches remember their last hit, and code that removes entries or
 * replaces the buckets must clear that memory.
 */
#include "agent/core/hash_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "agent/core/qos_ea_log.h"

namespace
{

qos_rc null_ptr(const char *fn, uint32_t trace_point)
{
    store_err_trace(trace_point);
    store_debug(store_cat::error, "%s - NULL ptr\n", fn);
    return QOS_EA_ERR_INVALID;
}

// Returns the bucket of a key, or NULL (reported under `fn`) when hash_fn answers out of range.
queue_type_t *bucket_of(hash_table *t, const void *key, uint16_t key_len, const char *fn,
                        uint32_t trace_point)
{
    uint32_t idx = t->hash_fn(key, key_len);
    // A growing table's size is a power of two, so the mask keeps any hash in range: with 16
    // buckets, hash 0x35 gives index 5. A fixed table takes the hash as it is, so its hash
    // function must itself answer below the size.
    if (t->min_size != 0)
        idx &= t->size - 1;
    if (idx >= t->size) {
        store_err_trace(trace_point, idx, t->size);
        store_debug(store_cat::error, "%s - hash = 0x%x >= table size = 0x%x", fn, idx, t->size);
        return nullptr;
    }
    store_debug(store_cat::misc, "%s - hash %d\n", fn, idx);
    return &t->buckets[idx];
}

// Returns the first entry of a bucket list.
hash_entry *bucket_first(const queue_type_t *b)
{
    return static_cast<hash_entry *>(b->qhead);
}

// Zeroed memory is a row of empty, unbounded queues (the table never relies on a limit), so the
// buckets are not written one by one: a large table's pages stay untouched until used, so the
// agent's start does not write the megabytes of its largest tables.
queue_type_t *new_buckets(uint32_t size)
{
    static_assert(std::is_trivial_v<queue_type_t>);
    return static_cast<queue_type_t *>(calloc(size, sizeof(queue_type_t)));
}

// Moves every entry of a growing table into `size` new buckets, walking the old ones in order
// and appending, so entries that share a bucket afterwards keep their order (duplicates always
// share one). Without memory for them the table stays as it is.
void rehash(hash_table *t, uint32_t size)
{
    queue_type_t *b = new_buckets(size);
    if (!b)
        return;
    for (uint32_t i = 0; i < t->size; i++) {
        for (auto *e = bucket_first(&t->buckets[i]); e;) {
            // Read before the enqueue, which relinks the entry into its new bucket.
            hash_entry *next = e->link;
            e->link = nullptr;
            queue_enqueue(&b[t->hash_fn(e->key, e->key_len) & (size - 1)], e);
            e = next;
        }
    }
    free(t->buckets);
    t->buckets = b;
    t->size = size;
    t->last_found = nullptr;
}

// Sizes a growing table to its entries: more entries than buckets doubles them, fewer than a
// quarter halves them (not below min_size). Not during a walk, which holds bucket positions.
void fit(hash_table *t)
{
    // A `min_size` of 0 marks a fixed table.
    if (t->min_size == 0 || t->walks != 0)
        return;
    uint32_t size = t->size;
    // With 16 buckets the 17th entry doubles them to 32, and they halve again only once 7 entries
    // are left (7 < 32 / 4). The gap keeps a table near one limit from rehashing on alternate
    // inserts and removals. Both steps loop because a walk may have removed many entries before
    // the size is looked at again.
    while (t->num_entries > size && size < (1u << 30))
        size *= 2;
    while (size > t->min_size && t->num_entries < size / 4)
        size /= 2;
    if (size != t->size)
        rehash(t, size);
}

} // namespace

// Bytes are taken as signed, so 0x80 adds 0xffffff80; reading them unsigned would move such keys
// to other buckets. The result spans 32 bits and needs masking. For the single byte 0x01, h goes
// 1, 1025, 1041 in the loop, then 9369, 9373 and 307143837, which is bucket 13 of 16.
uint32_t hash_calculate(const void *key, int key_len)
{
    const auto *p = static_cast<const int8_t *>(key);
    uint32_t h = 0;
    for (int i = 0; i < key_len; i++) {
        h += static_cast<uint32_t>(static_cast<int32_t>(p[i]));
        h += h << 10;
        h ^= h >> 6;
    }
    if (key_len <= 0)
        return 0;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

int hash_byte_compare(const void *a, const void *b, uint16_t key_len)
{
    return memcmp(a, b, key_len);
}

void hash_byte_copy(void *dst, const void *src, uint16_t key_len)
{
    memcpy(dst, src, key_len);
}

// The table comes out fixed in size, since the zeroed block leaves `min_size` at 0. `iterate_fn`
// may be null if `hash_iterate` is not used. On failure `*out` is not written.
qos_rc hash_new(uint32_t size, hash_fn_t hash_fn, hash_compare_fn_t compare_fn,
                hash_copy_fn_t copy_fn, hash_iterate_fn_t iterate_fn, hash_table **out)
{
    if (!hash_fn || !compare_fn || !copy_fn || !out)
        return null_ptr(__func__, TR_HT_NEW_NULL);
    auto *t = static_cast<hash_table *>(calloc(1, sizeof(hash_table)));
    queue_type_t *b = t ? new_buckets(size) : nullptr;
    if (!b) {
        free(t);
        store_err_trace(TR_HT_NEW_NOMEM);
        store_debug(store_cat::error, "%s - out of memory\n", __func__);
        return QOS_EA_ERR_NOMEM;
    }
    t->hash_fn = hash_fn;
    t->compare_fn = compare_fn;
    t->copy_fn = copy_fn;
    t->iterate_fn = iterate_fn;
    t->num_entries = 0;
    t->size = size;
    t->buckets = b;
    *out = t;
    return QOS_EA_OK;
}

qos_rc hash_new_growing(uint32_t min_size, hash_fn_t hash_fn, hash_compare_fn_t compare_fn,
                        hash_copy_fn_t copy_fn, hash_iterate_fn_t iterate_fn, hash_table **out)
{
    // The bucket mask and the doubling and halving work only on powers of two: 64 passes, 48 and 0
    // are refused.
    if (min_size == 0 || (min_size & (min_size - 1)) != 0)
        return null_ptr(__func__, TR_HT_NEW_NULL);
    qos_rc rc = hash_new(min_size, hash_fn, compare_fn, copy_fn, iterate_fn, out);
    if (rc == QOS_EA_OK)
        (*out)->min_size = min_size;
    return rc;
}

// Doesn't look for an existing equal key: a second insert is appended behind the first, and
// searches keep answering the first until it is removed. The key is copied, while `data` is stored
// as a bare pointer.
qos_rc hash_insert(hash_table *table, const void *key, uint16_t key_len, void *data)
{
    if (!table || !key)
        return null_ptr(__func__, TR_HT_INSERT_NULL);
    queue_type_t *bucket = bucket_of(table, key, key_len, __func__, TR_HT_INSERT_RANGE);
    if (!bucket)
        return QOS_EA_ERR_INVALID;
    // The key lives in the same block, right behind the entry, so one free releases both.
    auto *e = static_cast<hash_entry *>(calloc(1, sizeof(hash_entry) + key_len));
    if (!e) {
        store_err_trace(TR_HT_INSERT_NOMEM);
        store_debug(store_cat::error, "%s - out of memory\n", __func__);
        return QOS_EA_ERR_NOMEM;
    }
    e->data = data;
    e->key_len = key_len;
    table->copy_fn(e->key, key, key_len);
    queue_enqueue(bucket, e);
    table->last_found = nullptr;
    if (table->num_entries != UINT32_MAX)
        table->num_entries++;
    // May replace the bucket array, so `bucket` must not be used after this.
    fit(table);
    return QOS_EA_OK;
}

// Returns 0 when found and 1 otherwise. Lengths are compared first, so `compare_fn` sees only keys
// of equal length.
int hash_search_internal(hash_table *table, queue_type_t *bucket, const void *key, uint16_t key_len,
                         hash_entry **out)
{
    if (!table || !bucket || !out) {
        null_ptr(__func__, TR_HT_SEARCH_INT_NULL);
        return 1;
    }
    for (auto *e = bucket_first(bucket); e; e = e->link) {
        if (e->key_len == key_len && table->compare_fn(key, e->key, key_len) == 0) {
            *out = e;
            return 0;
        }
    }
    *out = nullptr;
    return 1;
}

// Returns success for a missing key too, so callers judge by `*data`; an entry stored with null
// data looks the same as a miss. With a null argument or an out-of-range hash, `*data` keeps its
// earlier value.
qos_rc hash_search(hash_table *table, const void *key, uint16_t key_len, void **data)
{
    if (!table || !key || !data) {
        null_ptr(__func__, TR_HT_SEARCH_NULL);
        return QOS_EA_OK;
    }
    // The same key bytes as the last search's: the same bucket and, with no entry added or
    // removed since, the same first match (compared byte for byte, not with compare_fn, which may
    // take keys of other buckets as equal).
    if (hash_entry *last = table->last_found;
        last && last->key_len == key_len && memcmp(last->key, key, key_len) == 0) {
        store_debug(store_cat::misc, "%s - hash %d\n", __func__, table->last_found_bucket);
        *data = last->data;
        return QOS_EA_OK;
    }
    queue_type_t *bucket = bucket_of(table, key, key_len, __func__, TR_HT_SEARCH_RANGE);
    if (!bucket)
        return QOS_EA_OK;
    hash_entry *e = nullptr;
    *data = hash_search_internal(table, bucket, key, key_len, &e) == 0 ? e->data : nullptr;
    // A miss stores null here, so misses are not remembered and are searched afresh.
    table->last_found = e;
    table->last_found_bucket = uint32_t(bucket - table->buckets);
    return QOS_EA_OK;
}

// Takes out the oldest match and hands its data back unfreed; later duplicates stay and become
// findable. A missing key is a success with `*data` null.
qos_rc hash_remove(hash_table *table, const void *key, uint16_t key_len, void **data)
{
    store_debug(store_cat::misc, "%s - entry\n", __func__);
    if (!table || !key || !data)
        return null_ptr(__func__, TR_HT_REMOVE_NULL);
    *data = nullptr;
    queue_type_t *bucket = bucket_of(table, key, key_len, __func__, TR_HT_REMOVE_RANGE);
    if (!bucket)
        return QOS_EA_ERR_INVALID;
    hash_entry *e = nullptr;
    if (hash_search_internal(table, bucket, key, key_len, &e) == 0) {
        queue_unqueue(bucket, e);
        // The remembered entry may be the one freed below; the next search would otherwise read
        // its key from freed memory.
        table->last_found = nullptr;
        *data = e->data;
        free(e);
        if (table->num_entries != 0)
            table->num_entries--;
        fit(table);
        store_debug(store_cat::misc, "%s - *p %p\n", __func__, *data);
    } else {
        store_debug(store_cat::misc, "%s - *p NULL\n", __func__);
    }
    store_debug(store_cat::misc, "%s - returns %d\n", __func__, 0);
    return QOS_EA_OK;
}

// Picks one among duplicates by its data pointer: with A and B under the same key, removing B
// leaves A in place. No match still returns success, and the data itself is not freed.
qos_rc hash_remove_data(hash_table *table, const void *key, uint16_t key_len, const void *data)
{
    if (!table || !key)
        return null_ptr(__func__, TR_HT_REMOVE_NULL);
    queue_type_t *bucket = bucket_of(table, key, key_len, __func__, TR_HT_REMOVE_RANGE);
    if (!bucket)
        return QOS_EA_ERR_INVALID;
    for (auto *e = bucket_first(bucket); e; e = e->link) {
        if (e->data != data || e->key_len != key_len ||
            table->compare_fn(key, e->key, key_len) != 0)
            continue;
        queue_unqueue(bucket, e);
        table->last_found = nullptr;
        free(e);
        if (table->num_entries != 0)
            table->num_entries--;
        fit(table);
        // The loop can't go on: `e` is freed and the resize may have replaced the buckets.
        break;
    }
    return QOS_EA_OK;
}

uint32_t hash_num_entries(const hash_table *table)
{
    return table ? table->num_entries : 0;
}

// A visitor may remove the entry it is given, but not the one after it in the same bucket, because
// that pointer is already held.
qos_rc hash_iterate_int(hash_table *table, hash_iterate_fn_t plain, hash_visit_fn_t stoppable,
                        void *user)
{
    if (!table || (!plain && !stoppable))
        return null_ptr(__func__, TR_HT_WALK_NULL);
    // A counter, not a flag, so a walk started inside a visitor doesn't allow resizing while the
    // outer one still runs.
    table->walks++;
    bool stopped = false;
    for (uint32_t i = 0; i < table->size && !stopped; i++) {
        auto *e = bucket_first(&table->buckets[i]);
        while (e) {
            // Fetched first: the visitor may free the entry it is given.
            hash_entry *next = e->link;
            if (stoppable) {
                // Zero from the visitor ends the whole walk; the break leaves just this bucket,
                // and `stopped` ends the outer loop.
                if (stoppable(e->data, e->key_len, e->key, user) == 0) {
                    stopped = true;
                    break;
                }
            } else {
                plain(e->data, e->key_len, e->key, user);
            }
            e = next;
        }
    }
    // Must come before the resize, which does nothing while a walk is counted.
    table->walks--;
    fit(table); // what the visitors removed
    return QOS_EA_OK;
}

qos_rc hash_iterate(hash_table *table, void *user)
{
    if (!table)
        return null_ptr(__func__, TR_HT_WALK_NULL);
    // A table created without `iterate_fn` is refused inside this call as an invalid argument.
    return hash_iterate_int(table, table->iterate_fn, nullptr, user);
}

qos_rc hash_iterate_cb(hash_table *table, hash_visit_fn_t visit, void *user)
{
    if (!table || !visit)
        return null_ptr(__func__, TR_HT_WALK_NULL);
    return hash_iterate_int(table, nullptr, visit, user);
}

// With `free_data` set, each data pointer must come from malloc or its kin and belong to one
// entry, or it would be freed twice. The table pointer is invalid afterwards.
qos_rc hash_delete(hash_table *table, int free_data)
{
    if (!table)
        return null_ptr(__func__, TR_HT_WALK_NULL);
    for (uint32_t i = 0; i < table->size; i++) {
        auto *e = bucket_first(&table->buckets[i]);
        while (e) {
            hash_entry *next = e->link;
            if (free_data && e->data)
                free(e->data);
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    free(table);
    return QOS_EA_OK;
}

void print_hash_table(const hash_table *table)
{
    if (!table)
        return;
    for (uint32_t i = 0; i < table->size; i++)
        printf("table idx %d, size %d\n", i, table->buckets[i].count);
}

void hash_dump_entries(const hash_table *table)
{
    if (!table)
        return;
    for (uint32_t i = 0; i < table->size; i++) {
        for (auto *e = bucket_first(&table->buckets[i]); e; e = e->link) {
            // Shows at most the first 12 key bytes as three words in host byte order; for a 4-byte
            // key the last two print as 0.
            uint32_t words[3] = {};
            memcpy(words, e->key, e->key_len < sizeof words ? e->key_len : sizeof words);
            store_debug(store_cat::misc, "%s - hash entry: if_qos 0x%p ifh 0x%x ul_ifh 0x%x dir %d",
                        __func__, e->data, words[0], words[1], words[2]);
        }
    }
}
