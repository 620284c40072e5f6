/*
 * Maps byte keys to caller-supplied data pointers in a chained hash table whose hashing, comparing
 * and copying are callbacks given to qos_stats_hash_new. Insert, search and remove pick the chain
 * through bucket_of, and the latter two match the key length before they call the compare
 * callback. Entries come from the heap or, for one key length, from a pool that must be set up
 * while the table is empty. Removal can also return unused bucket pages to the system. Nothing
 * here takes a lock, so callers must serialise access to a table.
 */
#include "statistics/stats_hash.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "statistics/tallyra_debug.h"

uint32_t qos_stats_hash_calculate(const void *key, uint16_t len)
{
    const signed char *p = static_cast<const signed char *>(key);
    uint32_t h = 0;
    for (uint16_t i = 0; i < len; i++) {
        // Bytes are added sign-extended: 0x80 adds 0xffffff80, not 0x80. Reading them as unsigned
        // would change the hash of keys with such bytes.
        h += (uint32_t)(int32_t)p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Answers 0 to 255, so a table using it needs at least 256 buckets, or bucket_of refuses some
// keys.
uint32_t qos_stats_child_hash_calculate(const void *key, uint16_t len)
{
    return qos_stats_hash_calculate(key, len) & 0xff;
}

// Reads 8 bytes from both sides whatever length is passed, so it suits only tables whose keys have
// at least 8 bytes.
int qos_stats_key_compare_u64(const void *a, const void *b, uint16_t)
{
    return memcmp(a, b, 8);
}

void qos_stats_hash_key_copy(void *dst, const void *src, uint16_t len)
{
    memcpy(dst, src, len);
}

qos_rc qos_stats_hash_new(uint32_t buckets, qos_stats_hash_fn hash_cb,
                          qos_stats_compare_fn compare_cb, qos_stats_copy_fn copy_cb,
                          qos_stats_iterate_fn iterate_cb, qos_stats_hash **out)
{
    if (!hash_cb || !compare_cb || !copy_cb || !out || buckets == 0) {
        TDBG(TALLYRA_ERR, "%s - NULL ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    // Header and bucket array share one zeroed block: every chain starts empty, and a single free
    // releases both.
    auto *t = static_cast<qos_stats_hash *>(
        calloc(1, sizeof(qos_stats_hash) + (size_t)buckets * sizeof(qos_stats_hash_entry *)));
    if (!t) {
        TDBG(TALLYRA_ERR, "%s - out of memory\n");
        return QOS_EA_ERR_NOMEM;
    }
    t->hash_cb = hash_cb;
    t->compare_cb = compare_cb;
    t->copy_cb = copy_cb;
    t->iterate_cb = iterate_cb;
    t->num_buckets = buckets;
    *out = t;
    return 0;
}

// Refused once entries exist or a pool is set, because free_entry tells a pooled entry only by its
// key length and would hand an earlier heap entry to chunk_free. The size rounds up to a multiple
// of 8: 29 bytes become 36 & ~7 = 32.
qos_rc qos_stats_hash_pool_entries(qos_stats_hash *table, uint16_t keylen, uint32_t per_block)
{
    if (!table || table->node_pool || table->num_entries)
        return QOS_EA_ERR_INVALID;
    // Rounded up to keep every entry's pointers aligned.
    uint32_t bytes = (uint32_t)(sizeof(qos_stats_hash_entry) + keylen + 7) & ~7u;
    table->node_pool =
        chunk_create(bytes, per_block,
                     CHUNK_FLAGS_DYNAMIC | CHUNK_FLAGS_ZERO | CHUNK_FLAGS_NO_FAULTS, "stats hash");
    if (!table->node_pool)
        return QOS_EA_ERR_NOMEM;
    table->pool_keylen = keylen;
    return 0;
}

// Must answer the same when an entry is freed as when it was allocated; keys of another length
// stay on the heap.
static bool pooled(const qos_stats_hash *t, uint16_t keylen)
{
    return t->node_pool && keylen == t->pool_keylen;
}

static void free_entry(qos_stats_hash *t, qos_stats_hash_entry *e)
{
    if (pooled(t, e->keylen))
        chunk_free(t->node_pool, e);
    else
        free(e);
}

// With free_data set, each data pointer goes to free(), so it must come from malloc or be null.
// Otherwise the data stays with the caller.
void qos_stats_hash_delete(qos_stats_hash *table, int free_data)
{
    if (!table)
        return;
    for (uint32_t b = 0; b < table->num_buckets; b++) {
        qos_stats_hash_entry *e = table->buckets[b];
        while (e) {
            qos_stats_hash_entry *next = e->next;
            if (free_data)
                free(e->data);
            free_entry(table, e);
            e = next;
        }
    }
    if (table->node_pool)
        chunk_destroy(table->node_pool);
    free(table);
}

// Returns the bucket of a key, or -1 (logged) when the hash callback answers out of range.
static int64_t bucket_of(qos_stats_hash *t, const void *key, uint16_t keylen)
{
    uint32_t b = t->hash_cb(key, keylen);
    if (b >= t->num_buckets) {
        TDBG(TALLYRA_ERR, "%s - hash = 0x%x >= table size = 0x%x", b, t->num_buckets);
        return -1;
    }
    // The wider signed type leaves room for -1 beside every 32-bit bucket number.
    return b;
}

// Does not look for an equal key. A duplicate goes to the end of the chain, so search and remove
// meet the older entry first, and removing that one uncovers the newer. The data pointer is stored
// as it is, while the key is copied into the entry.
qos_rc qos_stats_hash_insert(qos_stats_hash *table, const void *key, uint16_t keylen, void *data)
{
    if (!table || !key)
        return QOS_EA_ERR_INVALID;
    int64_t b = bucket_of(table, key, keylen);
    if (b < 0)
        return QOS_EA_ERR_INVALID;
    auto *e = static_cast<qos_stats_hash_entry *>(
        pooled(table, keylen) ? chunk_malloc(table->node_pool)
                              : calloc(1, sizeof(qos_stats_hash_entry) + keylen));
    if (!e)
        return QOS_EA_ERR_NOMEM;
    e->data = data;
    e->keylen = keylen;
    table->copy_cb(e->key, key, keylen);
    // The new entry's next is not set here; the chain ends properly because both allocations ask
    // for zeroed memory.
    qos_stats_hash_entry **pp = &table->buckets[b];
    while (*pp)
        pp = &(*pp)->next;
    *pp = e;
    // Stops at the maximum instead of wrapping to 0, which would make a full table look empty.
    if (table->num_entries != UINT32_MAX)
        table->num_entries++;
    return 0;
}

// Whole pages of buckets that are all null are given back to the system (they read as zeros,
// which is null, when touched again), so that a large table made resident by a burst of entries
// does not keep its peak once they are gone, also when a few stay. Looked at when a removal
// leaves no entry, or a power of two of them up to one per 256 buckets: a handful of sweeps
// while a table empties, each reading only the resident pages. Small tables keep theirs: the
// calls would cost more than they save.
static void sweep_empty_buckets(qos_stats_hash *t)
{
    constexpr size_t MIN_BYTES = 64u << 10;
    size_t bytes = (size_t)t->num_buckets * sizeof(qos_stats_hash_entry *);
    uint32_t n = t->num_entries;
    if (bytes < MIN_BYTES)
        return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Start rounds up and end rounds down, so that only pages wholly inside the array are given
    // back; the edge pages also hold the header or other heap data. With 4096-byte pages, 0x10000
    // bytes at 0x10010 give 0x11000 to 0x20000, 15 pages.
    auto start = (reinterpret_cast<uintptr_t>(t->buckets) + page - 1) & ~(uintptr_t)(page - 1);
    auto end = (reinterpret_cast<uintptr_t>(t->buckets) + bytes) & ~(uintptr_t)(page - 1);
    if (end <= start)
        return;
    auto give_back = [](uintptr_t from, uintptr_t to) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    };
    std::vector<unsigned char> resident((end - start) / page);
    // An empty table needs no page check, so the whole range goes at once. If mincore fails while
    // entries remain, nothing is given back.
    if (n == 0 || mincore(reinterpret_cast<void *>(start), end - start, resident.data()) != 0) {
        if (n == 0)
            give_back(start, end);
        return;
    }
    uintptr_t run = 0; // first page of the run of empty pages ending here
    for (uintptr_t p = start; p < end; p += page) {
        bool empty = true;
        if (resident[(p - start) / page] & 1) {
            auto *const *b = reinterpret_cast<qos_stats_hash_entry *const *>(p);
            empty = std::all_of(b, b + page / sizeof *b, [](const void *e) { return !e; });
        }
        // Neighbouring empty pages are joined into one madvise call: empty, empty, used, empty
        // makes two calls, the last one after the loop.
        if (empty && !run)
            run = p;
        if (!empty && run) {
            give_back(run, p);
            run = 0;
        }
    }
    if (run)
        give_back(run, end);
}

static void release_empty_buckets(qos_stats_hash *t)
{
    uint32_t n = t->num_entries;
    // For 65536 buckets the limit is 256, so emptying the table one by one sweeps at 256, 128, 64
    // and so on down to 1, and at 0.
    if (n <= t->num_buckets / 256 && (n & (n - 1)) == 0)
        sweep_empty_buckets(t);
}

// Sweeps whatever the entry count is, without the test that removal applies; the minimum table
// size still holds.
void qos_stats_hash_release_empty_buckets(qos_stats_hash *table)
{
    if (table)
        sweep_empty_buckets(table);
}

// A key that is not found is no error: the answer is 0 with *data null, so callers must look at
// *data. A stored null pointer looks the same.
qos_rc qos_stats_hash_remove(qos_stats_hash *table, const void *key, uint16_t keylen, void **data)
{
    if (!table || !key || !data)
        return QOS_EA_ERR_INVALID;
    *data = nullptr;
    int64_t b = bucket_of(table, key, keylen);
    if (b < 0)
        return QOS_EA_ERR_INVALID;
    // pp points at the link that leads to the entry, so the head of a chain is unlinked like any
    // other entry.
    for (qos_stats_hash_entry **pp = &table->buckets[b]; *pp; pp = &(*pp)->next) {
        qos_stats_hash_entry *e = *pp;
        if (e->keylen == keylen && table->compare_cb(e->key, key, keylen) == 0) {
            *pp = e->next;
            *data = e->data;
            free_entry(table, e);
            if (table->num_entries)
                table->num_entries--;
            release_empty_buckets(table);
            return 0;
        }
    }
    return 0;
}

qos_rc qos_stats_hash_search(qos_stats_hash *table, const void *key, uint16_t keylen, void **data)
{
    if (!data)
        return 0;
    if (!table || !key) {
        *data = nullptr;
        return 0;
    }
    int64_t b = bucket_of(table, key, keylen);
    if (b < 0)
        return 0;
    *data = nullptr;
    for (qos_stats_hash_entry *e = table->buckets[b]; e; e = e->next) {
        if (e->keylen == keylen && table->compare_cb(e->key, key, keylen) == 0) {
            *data = e->data;
            break;
        }
    }
    return 0;
}

// Visits entries bucket by bucket, not in insertion order. The first non-zero callback result ends
// the walk and is returned; a table without a callback answers 0.
qos_rc qos_stats_hash_iterate(qos_stats_hash *table, void *user)
{
    if (!table)
        return QOS_EA_ERR_INVALID;
    if (!table->iterate_cb)
        return 0;
    for (uint32_t b = 0; b < table->num_buckets; b++) {
        qos_stats_hash_entry *e = table->buckets[b];
        while (e) {
            // Read before the callback runs, so that the callback may remove the entry it is
            // given, but not the one after it.
            qos_stats_hash_entry *next = e->next;
            int rc = table->iterate_cb(e->data, e->keylen, e->key, user);
            if (rc)
                return (qos_rc)rc;
            e = next;
        }
    }
    return 0;
}

// Duplicates count separately, and a null table counts as empty.
uint32_t qos_stats_hash_num_entries(const qos_stats_hash *table)
{
    return table ? table->num_entries : 0;
}

// Lists only occupied buckets with their chain lengths, which shows how evenly the hash spreads
// the keys.
void qos_stats_print_hash_table(const qos_stats_hash *table)
{
    if (!table)
        return;
    for (uint32_t b = 0; b < table->num_buckets; b++) {
        int n = 0;
        for (qos_stats_hash_entry *e = table->buckets[b]; e; e = e->next)
            n++;
        if (n)
            printf("table idx %d, size %d\n", (int)b, n);
    }
}
