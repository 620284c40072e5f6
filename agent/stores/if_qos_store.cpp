/*
 * Keeps interface QoS records findable by key, by `qos_ifh` and in insertion order. Insertion
 * files a record in the ordered tree, its parallel key index, the `qos_ifh` hash and the global
 * list, in that order, so a duplicate key is refused before anything else changes; removal undoes
 * the same steps and tolerates a record that was only partly filed. Which indexes apply depends on
 * the record's own fields. qos_util_api_init() must run before the first insertion, since it sets
 * up the tree and creates the hash, along with the other store tables. Once the list is empty, an
 * idle-time callback gives index memory back.
 */
#include "agent/stores/if_qos_store.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/multi_policy.h"
#include "platform/evm/heap_trim.h"
#include "platform/runtime/card_index.h"

avl2_tree_t if_qos_tree;
uidb_index *uidb_hash;
if_qos *if_qos_list_head;
if_qos *if_qos_list_tail;

namespace
{

constexpr size_t IF_QOS_KEY_OFFSET = offsetof(if_qos, ifh);
constexpr size_t IF_QOS_KEY_BYTES = sizeof(if_qos_key);
// The key is copied and compared as one run of bytes, so the fields from `ifh` to the 4-byte
// `seq_id` must span exactly 24 bytes. A field added between them, or padding, stops the build
// here instead of silently changing what counts as a duplicate.
static_assert(offsetof(if_qos, seq_id) + 4 == IF_QOS_KEY_OFFSET + IF_QOS_KEY_BYTES);

// The key lookups go through this index; the tree keeps the ordered set and refuses duplicates.
flat_index<if_qos_key, if_qos> key_index;

constexpr uint32_t TR_INIT_NOMEM = 0x90000a;             // (rc)
constexpr uint32_t TR_INIT_OTHER = 0x90000b;             // (rc)
constexpr uint32_t TR_INSERT_NULL = 0x90000c;            // ()
constexpr uint32_t TR_SEARCH_NULL = 0x90000e;            // ()
constexpr uint32_t TR_HASH_TABLE_NULL = 0x900028;        // ()
constexpr uint32_t TR_HASH_INSERT = 0x900029;            // (rc)
constexpr uint32_t TR_INSERT_NULL2 = 0x90002a;           // ()
constexpr uint32_t TR_INSERT_HASH_FAIL = 0x90002b;       // (rc)
constexpr uint32_t TR_REMOVE_HASH_TABLE_NULL = 0x90002c; // ()
constexpr uint32_t TR_REMOVE_HASH_FAIL = 0x90002e;       // (qos_ifh)

bool in_tree(const if_qos *rec)
{
    return !(rec->instance_type & IF_QOS_INSTANCE_RECORD);
}

// This test and in_tree() are evaluated again at removal, so `instance_type` and whatever decides
// the PWHE kind must still read as they did at insertion. Otherwise removal would skip an index
// that still points at the record.
bool in_uidb_hash(const if_qos *rec)
{
    return rec->instance_type != IF_QOS_INSTANCE_DUMMY && !qos_ea_if_qos_is_pwhe(rec);
}

uint64_t uidb_key(const if_qos *rec)
{
    // Only the low 40 bits count: 0x010000000005 and 0x020000000005 both file under key 5. The
    // value is recomputed at removal, so `qos_ifh` must not change while the record is filed.
    return rec->qos_ifh & QOS_IFH_HASH_MASK;
}

// Once idle with no record left (everything detached), the indexes give back their slots, and
// the card's interface index goes too: nothing queries an interface until the next attach, which
// builds it again (in 1.5 ms at 4,000 interfaces; with records left it is kept, so a removal
// followed by an add does not pay that).
void release_empty_indexes()
{
    // Every successful insertion ends in the list, whatever the record's kind, so an empty list is
    // the test that covers tree-only, hash-only and list-only records alike.
    if (!if_qos_list_head)
        plat::card_index_release();
    flat_index_release_if_empty(&key_index);
    flat_index_release_if_empty(uidb_hash);
}

qos_rc uidb_hash_create()
{
    if (uidb_hash)
        return QOS_EA_OK;
    // The zeroed block is used directly as an empty index, with no flat_index_reset() call as for
    // `key_index`.
    uidb_hash = static_cast<uidb_index *>(calloc(1, sizeof(uidb_index)));
    if (!uidb_hash)
        return QOS_EA_ERR_NOMEM;
    // Registered only after the allocation succeeded, because release_empty_indexes() passes
    // `uidb_hash` on without a check. The early return above keeps a second start-up call from
    // registering it twice.
    plat::heap_trim_add_release(release_empty_indexes);
    return QOS_EA_OK;
}

// One store table created by qos_util_api_init, with its two messages.
struct store_table {
    qos_rc (*create)();
    // Both messages are used as format strings with the caller's function name as the sole
    // argument, so each must contain exactly one %s.
    const char *nomem_msg;
    const char *other_msg;
};

// In creation order; the first failure stops start-up.
const store_table STORE_TABLES[] = {
    {uidb_hash_create, "%s - out of memory for uidb hash table\n",
     "%s - internal error uidb hash table init\n"},
    {port_bsdb_create, "%s - out of memory for port basb hash table\n",
     "%s - internal error port bsdb hash table init\n"},
    {bundle_agg_pol_hash_tbl_create,
     "%s - out of memory for bundle aggregate policer  hash table\n",
     "%s - internal error for bundle aggregate policer hash table init\n"},
    {lag_bsdb_create, "%s - out of memory for lag bsdb hash table\n",
     "%s - internal error lag bsdb hash table init\n"},
    {ubrl_hash_table_create, "%s - out of memory for ubrl hash table\n",
     "%s - internal error ubrl hash table init\n"},
    {seq1_seq2_mapping_db_create, "%s - out of memory for seq1-seg2 mapping hash table\n",
     "%s - internal error seq1-seq2 mapping hash table init\n"},
    {dual_policy_classification_only_db_create,
     "%s - out of memory for dual_policy_classification_onlyhash table\n",
     "%s - internal error dual_policy_classification_only hash table init\n"},
};

qos_rc insert_in_uidb_hash(if_qos *rec)
{
    const char *fn = "qos_util_insert_if_qos_in_uidb_hash";
    if (!uidb_hash) {
        store_err_trace(TR_HASH_TABLE_NULL);
        store_debug(store_cat::error, "%s - if_qos or uidb_hash_table is null\n", fn);
        return QOS_EA_ERR_INVALID;
    }
    uint64_t key = uidb_key(rec);
    qos_rc rc = flat_index_insert(uidb_hash, key, rec);
    if (rc != QOS_EA_OK) {
        store_err_trace(TR_HASH_INSERT, rc);
        store_debug(store_cat::error, "%s - hash insert fail %d\n", fn, rc);
    }
    return rc;
}

// Returns nothing, so that removal can go on to the list even when the table is absent; the
// failure shows only in the trace and the log.
void remove_from_uidb_hash(if_qos *rec)
{
    if (!uidb_hash) {
        store_err_trace(TR_REMOVE_HASH_TABLE_NULL);
        store_debug(store_cat::error, "%s - if_qos or uidb_hash_table is null\n",
                    "qos_util_remove_if_qos_in_uidb_hash");
        store_err_trace(TR_REMOVE_HASH_FAIL, rec->qos_ifh);
        store_debug(store_cat::error, "%s - if_qos removal from uidb_hash failed qos_ifh 0x%llx\n",
                    "qos_util_remove_if_qos", static_cast<unsigned long long>(rec->qos_ifh));
        return;
    }
    // Records that share the 40-bit key each have an entry: remove this record's own. A record
    // that was never filed (its insert failed) is simply absent.
    flat_index_remove(uidb_hash, uidb_key(rec), rec);
}

void append_to_list(if_qos *rec)
{
    // `rec->next` is not written here, so it must already be NULL on entry; unlink_from_list()
    // leaves it that way for a record that is inserted again.
    if (if_qos_list_tail) {
        rec->prev = if_qos_list_tail;
        if_qos_list_tail->next = rec;
    } else {
        if_qos_list_head = rec;
    }
    if_qos_list_tail = rec;
    store_debug(store_cat::misc, "%s - %s:if_qos %p %p %p ifh 0x%x head %p tail %p\n",
                "qos_util_insert_if_qos_in_list", "insert", static_cast<void *>(rec),
                static_cast<void *>(rec->prev), static_cast<void *>(rec->next), rec->ifh,
                static_cast<void *>(if_qos_list_head), static_cast<void *>(if_qos_list_tail));
}

// Also works for a record that was never appended: with both links NULL and neither end pointing
// at it, none of the four conditions holds and the list stays as it is.
void unlink_from_list(if_qos *rec)
{
    if (rec->prev)
        rec->prev->next = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
    if (if_qos_list_head == rec)
        if_qos_list_head = rec->next;
    if (if_qos_list_tail == rec)
        if_qos_list_tail = rec->prev;
    // Clearing the links makes a repeated removal harmless and satisfies append_to_list() on a
    // later insertion.
    rec->prev = nullptr;
    rec->next = nullptr;
    store_debug(store_cat::misc, "%s - %s:if_qos %p ifh 0x%x head %p tail %p\n",
                "qos_util_remove_if_qos_in_list", "remove", static_cast<void *>(rec), rec->ifh,
                static_cast<void *>(if_qos_list_head), static_cast<void *>(if_qos_list_tail));
}

} // namespace

if_qos_key if_qos_key_of(const if_qos *rec)
{
    if_qos_key k;
    memcpy(&k, reinterpret_cast<const uint8_t *>(rec) + IF_QOS_KEY_OFFSET, sizeof k);
    return k;
}

// The order is that of raw bytes, not of numbers. On a little-endian machine `ifh` 0x100 (bytes 00
// 01 00 00) sorts before `ifh` 1 (bytes 01 00 00 00), so a walk of the tree must not be taken as
// ascending by interface.
int if_qos_avl_compare(const void *a, const void *b)
{
    return memcmp(static_cast<const uint8_t *>(a) + IF_QOS_KEY_OFFSET,
                  static_cast<const uint8_t *>(b) + IF_QOS_KEY_OFFSET, IF_QOS_KEY_BYTES);
}

uint32_t qos_util_api_init()
{
    // The indexes are set up with the uidb hash, once: a second call keeps the records in all
    // three, as it keeps every table below.
    if (!uidb_hash) {
        avl2_init(&if_qos_tree, if_qos_avl_compare);
        flat_index_reset(&key_index);
        sat_base_info_tree_init();
    }
    for (const store_table &t : STORE_TABLES) {
        qos_rc rc = t.create();
        if (rc == QOS_EA_OK)
            continue;
        bool nomem = rc == QOS_EA_ERR_NOMEM;
        store_err_trace(nomem ? TR_INIT_NOMEM : TR_INIT_OTHER, rc);
        store_debug(store_cat::error, nomem ? t.nomem_msg : t.other_msg, __func__);
        return 1;
    }
    return 0;
}

qos_rc qos_util_insert_if_qos(if_qos *rec)
{
    store_debug(store_cat::trace, "%s - entry\n", __func__);
    if (!rec) {
        store_err_trace(TR_INSERT_NULL);
        store_err_trace(TR_INSERT_NULL2);
        store_debug(store_cat::error, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    store_debug(store_cat::misc, "%s - ifh 0x%x, ul_ifh 0x%x, dir %d\n", __func__, rec->ifh,
                rec->ul_ifh, rec->dir);
    // A duplicate key would leave the record in the hash and the list but not in the tree, and
    // its later removal would take the other record's node: refuse it before touching anything.
    if (in_tree(rec)) {
        if (!avl2_insert(&if_qos_tree, rec)) {
            store_debug(store_cat::error,
                        "%s - if_qos already present: ifh 0x%x ul_ifh 0x%x dir %d\n", __func__,
                        rec->ifh, rec->ul_ifh, rec->dir);
            return QOS_RC_EXISTS;
        }
        // The key is copied into the index from the record, so none of the six key fields may
        // change until the record is removed; a changed one would make both the tree search and
        // the index removal miss.
        qos_rc rc = flat_index_insert(&key_index, if_qos_key_of(rec), rec);
        if (rc != QOS_EA_OK) {
            // Undoes the tree insertion so that the two never disagree: lookups read only the
            // index, while duplicates are detected only by the tree.
            avl2_delete(&if_qos_tree, rec);
            store_debug(store_cat::error, "%s - out of memory for the key index: ifh 0x%x\n",
                        __func__, rec->ifh);
            return rc;
        }
    }
    if (in_uidb_hash(rec)) {
        // A failure here leaves the record in the tree and the key index but not in the list. The
        // owner must therefore still call qos_util_remove_if_qos() before freeing it.
        qos_rc rc = insert_in_uidb_hash(rec);
        if (rc != QOS_EA_OK) {
            store_err_trace(TR_INSERT_HASH_FAIL, rc);
            store_debug(store_cat::error, "%s - if_qos insert in uidb_hash fail %d\n", __func__,
                        rc);
            return rc;
        }
    }
    append_to_list(rec);
    store_debug(store_cat::trace, "%s - returns %d\n", __func__, 0);
    return QOS_EA_OK;
}

qos_rc qos_util_remove_if_qos(if_qos *rec)
{
    store_debug(store_cat::trace, "%s - entry\n", __func__);
    if (!rec)
        return QOS_EA_OK;
    store_debug(store_cat::misc, "%s - ifh 0x%x, ul_ifh 0x%x, dir %d\n", __func__, rec->ifh,
                rec->ul_ifh, rec->dir);
    // Comparing pointers, not just finding a match, matters for a record that was refused as a
    // duplicate: the search then returns the other record with that key, which must stay filed.
    if (in_tree(rec) && avl2_search(&if_qos_tree, rec) == rec) {
        avl2_delete(&if_qos_tree, rec);
        flat_index_remove(&key_index, if_qos_key_of(rec), rec);
    }
    if (in_uidb_hash(rec))
        remove_from_uidb_hash(rec);
    unlink_from_list(rec);
    store_debug(store_cat::trace, "%s - returns %d\n", __func__, 0);
    return QOS_EA_OK;
}

qos_rc qos_util_search_if_qos(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir,
                              if_qos **out, const void *policy_key)
{
    if (!out) {
        store_err_trace(TR_SEARCH_NULL);
        store_debug(store_cat::error, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    store_debug(store_cat::misc, "%s - ifh 0x%x, ul_ifh 0x%x, dir %d\n", __func__, ifh, ul_ifh,
                dir);
    if_qos_key key = {{ifh, ul_ifh, base_ifh, dir, 0, 0}};
    // Words 4 and 5 of the key are the policy type and the sequence id. For example, {1, 2}
    // selects the sequence 2 policy of a pair, while leaving them at zero selects a record filed
    // with both fields zero. The copy makes no demand on the caller's pointer alignment.
    if (policy_key)
        memcpy(&key.w[4], policy_key, 2 * sizeof(uint32_t));
    store_debug(store_cat::misc, "%s - Key: ifh 0x%x, ul_ifh 0x%x, base_ifh 0x%x dir %dx\n",
                __func__, ifh, ul_ifh, base_ifh, dir);
    *out = flat_index_find(&key_index, key);
    store_debug(store_cat::misc, "%s - returns %d. If qos is %p\n", __func__, 0,
                static_cast<void *>(*out));
    return QOS_EA_OK;
}

if_qos *qos_util_search_if_qos_by_qos_ifh(uint64_t qos_ifh)
{
    return uidb_hash ? flat_index_find(uidb_hash, qos_ifh & QOS_IFH_HASH_MASK) : nullptr;
}

if_qos *qos_util_search_if_qos_by_exact_qos_ifh(uint64_t qos_ifh)
{
    if (!uidb_hash)
        return nullptr;
    // The hash alone cannot tell apart records with equal low 40 bits, so the predicate compares
    // the full value of each candidate.
    return flat_index_find_if(uidb_hash, qos_ifh & QOS_IFH_HASH_MASK,
                              [qos_ifh](const if_qos *r) { return r->qos_ifh == qos_ifh; });
}

// A caller that removes records while walking must read `next` before each removal, because
// unlink_from_list() clears it.
if_qos *qos_util_get_if_qos_list_head()
{
    return if_qos_list_head;
}
