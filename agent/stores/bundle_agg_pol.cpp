/*
 * Keeps two in-memory tables: aggregate policers shared by the members of a bundle, and UBRL
 * entries that belong to one member each. A bundle entry carries a linked list of members, is born
 * with its first member and is removed with its last, so a filed entry has a `ref_count` of at
 * least 1. Joins and leaves go through one insert and one delete call, which change the list and
 * can mirror the change into the checkpoint; after a restart the replay rebuilds entries from
 * those records. The tables must be created before any search or replay. UBRL entries have no
 * member list, no reference count and no checkpoint calls here.
 */
#include "agent/stores/bundle_agg_pol.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "platform/log/syslog.h"

// Both pointers are null until the create functions run, and null again after
// qos_util_bundle_agg_pol_tables_free(). The create functions test exactly this, so a freed table
// can be created anew.
hash_table *bundle_agg_pol_hash_tbl;
hash_table *ubrl_hash_table;

namespace
{

#pragma pack(push, 1)
// Hashed and compared as raw bytes, hence the packing: with natural alignment two padding bytes
// would follow `np_id`, and equal keys could then differ in bytes nobody set. Packed, the length
// is 4 + 2 + 4 + 4 = 14.
struct bundle_agg_pol_key {
    uint32_t ifh;
    uint16_t np_id;
    uint32_t dir;
    uint32_t class_id;
};
// Has the member handle as part of the key, so each member of a bundle gets its own entry, whereas
// a bundle aggregate policer is found without naming a member. Packed length is 4 + 4 + 2 + 4 + 4
// = 18.
struct ubrl_key {
    uint32_t ifh;
    uint32_t ul_ifh;
    uint16_t np_id;
    uint32_t dir;
    uint32_t class_id;
};
#pragma pack(pop)
// A field added to either key breaks the build here until the matching length constant is changed
// too.
static_assert(sizeof(bundle_agg_pol_key) == BUNDLE_AGG_POL_KEY_BYTES);
static_assert(sizeof(ubrl_key) == UBRL_KEY_BYTES);

// Takes `np_id` before `dir`, in the key's order, while the public functions take `dir` first.
// Both are integers, so swapped arguments compile quietly and merely make lookups miss.
bundle_agg_pol_key make_key(uint32_t ifh, uint16_t np_id, uint32_t dir, uint32_t class_id)
{
    return {ifh, np_id, dir, class_id};
}

uint32_t ubrl_hash_calculate(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & UBRL_HASH_MASK;
}
int ubrl_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return memcmp(a, b, key_len);
}
void ubrl_copy_key(void *dst, const void *src, uint16_t key_len)
{
    memcpy(dst, src, key_len);
}

// Empties the list but leaves `ref_count` as it was, so it suits only an entry that is about to be
// freed.
void free_members(bundle_agg_pol *e)
{
    for (bundle_agg_pol_ul_ifh_node *n = e->ul_ifh_list_head; n;) {
        bundle_agg_pol_ul_ifh_node *next = n->next;
        free(n);
        n = next;
    }
    e->ul_ifh_list_head = e->ul_ifh_list_tail = nullptr;
}

// Walks at most `ref_count` nodes, as the list never holds more.
bundle_agg_pol_ul_ifh_node *find_member(const bundle_agg_pol *e, uint32_t ul_ifh,
                                        bundle_agg_pol_ul_ifh_node **prev)
{
    // `p` trails one node behind `n`. A match on the head therefore reports a null predecessor,
    // which unlink_member() takes as "move the head". `*prev` is written only on a match.
    bundle_agg_pol_ul_ifh_node *p = nullptr;
    bundle_agg_pol_ul_ifh_node *n = e->ul_ifh_list_head;
    for (uint32_t i = 0; n && i < e->ref_count; i++, p = n, n = n->next)
        if (n->ul_ifh == ul_ifh) {
            if (prev)
                *prev = p;
            return n;
        }
    return nullptr;
}

// Adds at the tail in constant time and counts the node. It checks neither for duplicates nor for
// the member limit; callers do that first. On a failed allocation the entry is unchanged.
bundle_agg_pol_ul_ifh_node *append_member(bundle_agg_pol *e, uint32_t ul_ifh, uint32_t stats_id)
{
    auto *n =
        static_cast<bundle_agg_pol_ul_ifh_node *>(calloc(1, sizeof(bundle_agg_pol_ul_ifh_node)));
    if (!n)
        return nullptr;
    n->ul_ifh = ul_ifh;
    n->stats_id = stats_id;
    // A null tail means an empty list, so the new node becomes the head as well.
    if (e->ul_ifh_list_tail)
        e->ul_ifh_list_tail->next = n;
    else
        e->ul_ifh_list_head = n;
    e->ul_ifh_list_tail = n;
    e->ref_count++;
    return n;
}

// Frees the node, so anything needed from it must be read before the call. `prev` must be the
// predecessor reported by find_member() for this same node.
void unlink_member(bundle_agg_pol *e, bundle_agg_pol_ul_ifh_node *n,
                   bundle_agg_pol_ul_ifh_node *prev)
{
    if (prev)
        prev->next = n->next;
    else
        e->ul_ifh_list_head = n->next;
    // With members A and B, removing B makes A the tail; removing a sole member leaves both head
    // and tail null, which append_member() relies on to recognise an empty list.
    if (e->ul_ifh_list_tail == n)
        e->ul_ifh_list_tail = prev;
    e->ref_count--;
    free(n);
}

// Creates a new entry with its first member and checkpoints both; undoes everything on failure.
qos_rc create_entry(uint32_t ifh, uint32_t ul_ifh, uint32_t parent_ifh, uint32_t dir,
                    uint16_t np_id, uint32_t class_id, uint32_t token_bucket, uint32_t stats_id,
                    bundle_agg_pol **out)
{
    // Messages carry the public insert function's name, since this helper is the creating half of
    // it.
    const char *fn = "qos_util_insert_bundle_agg_pol_hash_tbl";
    store_debug(store_cat::caps,
                "%s - %s: bundle aggregate policer hash entry not found.Going to create", fn, fn);
    auto *e = static_cast<bundle_agg_pol *>(calloc(1, sizeof(bundle_agg_pol)));
    if (!e) {
        store_err_strace(TR_BAP_CREATE_CALLOC, fn, "calloc failed", QOS_EA_ERR_NOMEM);
        store_debug(store_cat::error, "%s - %s %d: calloc() failed", fn, fn, __LINE__);
        return QOS_EA_ERR_NOMEM;
    }
    e->parent_ifh = parent_ifh;
    e->ifh = ifh;
    e->dir = dir;
    e->np_id = np_id;
    e->token_bucket = token_bucket;
    e->class_id = class_id;
    // The zeroed allocation would read as "every slot taken", because a set bit in
    // `chkpt_slot_free` stands for a free slot. The slots must be marked free before a member is
    // saved.
    qos_ea_chkpt_bundle_agg_pol_free_all_slots(e);
    // The member joins before the entry is filed or saved, so both the table and the saved record
    // see a count of 1, never an entry without members.
    bundle_agg_pol_ul_ifh_node *node = append_member(e, ul_ifh, stats_id);
    if (!node) {
        store_err_strace(TR_BAP_CREATE_MEMBER_CALLOC, fn, "ul_ifh node calloc failed",
                         QOS_EA_ERR_NOMEM);
        store_debug(store_cat::error, "%s - %s: Memory allocation Failure", fn, fn);
        free(e);
        return QOS_EA_ERR_NOMEM;
    }
    qos_rc rc = qos_util_insert_bundle_agg_pol(ifh, dir, np_id, class_id, e);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_CREATE_INSERT, fn, "qos_util_insert_bundle_agg_pol failed", rc);
        // The entry never reached the table, so the ordinary delete could not find it; the list
        // and the entry are freed by hand.
        free_members(e);
        free(e);
        return rc;
    }
    int member_freed = 0, entry_freed = 0;
    // The entry's record is saved before the member's, because the member save is given
    // `chkpt_recid`, which is still zero from the allocation until then.
    rc = qos_ea_chkpt_save_bun_agg_policer(e);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_CREATE_SAVE, fn, "qos_ea_chkpt_save_bun_agg_policer failed", rc);
        store_debug(store_cat::error, "%s - qos_ea_chkpt_save_bun_agg_policer() failed, rc %s", fn,
                    cerr_strerror(rc));
        // The entry is filed by now and has one member, so the ordinary delete unfiles and frees
        // everything. The checkpoint flag is 0 because the record was not saved. `e` and `node`
        // are dangling afterwards.
        qos_util_delete_bundle_agg_pol_hash_tbl(ifh, ul_ifh, dir, np_id, class_id, 0, &member_freed,
                                                &entry_freed);
        return rc;
    }
    rc = qos_ea_chkpt_save_bun_agg_policer_ul_ifh(e, node, e->chkpt_recid);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_CREATE_SAVE_MEMBER, fn,
                         "qos_ea_chkpt_save_bun_agg_policer_ul_ifh failed", rc);
        store_debug(store_cat::error,
                    "%s - qos_ea_chkpt_save_bun_agg_policer_ul_ifh() failed, rc %s", fn,
                    cerr_strerror(rc));
        // Here the entry's record has already been saved, so the flag is 1 and the undo deletes it
        // as well; otherwise a record would outlive its entry.
        qos_util_delete_bundle_agg_pol_hash_tbl(ifh, ul_ifh, dir, np_id, class_id, 1, &member_freed,
                                                &entry_freed);
        return rc;
    }
    *out = e;
    return QOS_EA_OK;
}

} // namespace

// ---- Tables --------------------------------------------------------------------------------

uint32_t bundle_agg_pol_hash_calculate(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & BUNDLE_AGG_POL_HASH_MASK;
}

int bundle_agg_pol_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return memcmp(a, b, key_len);
}

qos_rc bundle_agg_pol_hash_tbl_create()
{
    // An existing table is kept with its entries, so repeated calls are harmless.
    if (bundle_agg_pol_hash_tbl)
        return QOS_EA_OK;
    return hash_new(BUNDLE_AGG_POL_HASH_BUCKETS, bundle_agg_pol_hash_calculate,
                    bundle_agg_pol_compare_key, hash_byte_copy, nullptr, &bundle_agg_pol_hash_tbl);
}

qos_rc ubrl_hash_table_create()
{
    if (ubrl_hash_table)
        return QOS_EA_OK;
    return hash_new(UBRL_HASH_BUCKETS, ubrl_hash_calculate, ubrl_compare_key, ubrl_copy_key,
                    nullptr, &ubrl_hash_table);
}

// Stops at the first failure and leaves a bundle table already created in place. A later call then
// makes only what is missing.
qos_rc qos_util_bundle_agg_pol_tables_init()
{
    qos_rc rc = bundle_agg_pol_hash_tbl_create();
    if (rc == QOS_EA_OK)
        rc = ubrl_hash_table_create();
    return rc;
}

void qos_util_bundle_agg_pol_tables_free()
{
    if (bundle_agg_pol_hash_tbl) {
        // The member nodes hang off the entries and are reachable only through the table, so they
        // have to be released before the table is deleted.
        hash_iterate_cb(
            bundle_agg_pol_hash_tbl,
            [](void *data, uint16_t, const void *, void *) -> int {
                free_members(static_cast<bundle_agg_pol *>(data));
                return 1;
            },
            nullptr);
        hash_delete(bundle_agg_pol_hash_tbl, 1);
        bundle_agg_pol_hash_tbl = nullptr;
    }
    if (ubrl_hash_table) {
        hash_delete(ubrl_hash_table, 1);
        ubrl_hash_table = nullptr;
    }
}

// ---- Bundle aggregate policers -------------------------------------------------------------

bool qos_util_bundle_agg_pol_has_member(const bundle_agg_pol *entry, uint32_t ul_ifh)
{
    // A null entry has no members, so the result of a search that found nothing can be passed
    // straight in.
    return entry && find_member(entry, ul_ifh, nullptr);
}

// Finding nothing is not an error: the call returns QOS_EA_OK with `*out` null. Callers must check
// the pointer as well as the code; an error code leaves `*out` untouched.
qos_rc qos_util_search_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t dir, uint16_t np_id,
                                               uint32_t class_id, bundle_agg_pol **out)
{
    if (!bundle_agg_pol_hash_tbl) {
        store_err_strace(TR_BAP_TABLE_MISSING, __func__, "bundle_agg_pol_hash_tbl NULL",
                         QOS_EA_ERR_INVALID);
        store_debug(store_cat::error, "%s - %s: bundle_agg_pol_hash_tbl NULL. Return Error ",
                    __func__, __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (!out)
        return QOS_EA_ERR_INVALID;
    bundle_agg_pol_key key = make_key(ifh, np_id, dir, class_id);
    // Starts as null so that a miss yields a null entry, as the search's own return code is not
    // looked at.
    void *data = nullptr;
    hash_search(bundle_agg_pol_hash_tbl, &key, sizeof(key), &data);
    *out = static_cast<bundle_agg_pol *>(data);
    return QOS_EA_OK;
}

// Files an entry the caller has built, without saving it to the checkpoint, which is why the
// replay can use it too. On failure the entry still belongs to the caller, and both callers here
// free it.
qos_rc qos_util_insert_bundle_agg_pol(uint32_t ifh, uint32_t dir, uint16_t np_id, uint32_t class_id,
                                      bundle_agg_pol *entry)
{
    if (!entry) {
        store_err_strace(TR_BAP_INSERT_NULL, __func__, "bundle_agg_pol NULL", QOS_EA_ERR_INVALID);
        return QOS_EA_ERR_INVALID;
    }
    // A missing table makes the insert fail, reported below.
    bundle_agg_pol_key key = make_key(ifh, np_id, dir, class_id);
    qos_rc rc = hash_insert(bundle_agg_pol_hash_tbl, &key, sizeof(key), entry);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_INSERT_HASH, __func__, "hash_insert failed", rc);
        store_debug(store_cat::error, "%s - %s: hash insert fail with rc:%d error message:%s\n",
                    __func__, __func__, rc, cerr_strerror(rc));
        return rc;
    }
    // Recomputed with the table's own bucket function and the same key bytes, so it names the
    // bucket the entry was filed in.
    entry->bucket_idx = bundle_agg_pol_hash_calculate(&key, sizeof(key));
    return QOS_EA_OK;
}

// Creates the entry on first use and otherwise adds the member to it. For an existing entry
// `parent_ifh` and `token_bucket` are ignored, and for a member already listed `stats_id` is
// ignored too: the first values stay. `*out` is set only on success.
qos_rc qos_util_insert_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t ul_ifh, uint32_t parent_ifh,
                                               uint32_t dir, uint16_t np_id, uint32_t class_id,
                                               uint32_t token_bucket, uint32_t stats_id,
                                               bundle_agg_pol **out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    bundle_agg_pol *e = nullptr;
    qos_rc rc = qos_util_search_bundle_agg_pol_hash_tbl(ifh, dir, np_id, class_id, &e);
    if (rc != QOS_EA_OK)
        return rc;
    if (!e)
        return create_entry(ifh, ul_ifh, parent_ifh, dir, np_id, class_id, token_bucket, stats_id,
                            out);

    // A member already listed is accepted as it is, also when the entry is full.
    if (find_member(e, ul_ifh, nullptr)) {
        *out = e;
        return QOS_EA_OK;
    }
    if (e->ref_count >= BUNDLE_AGG_POL_MAX_MEMBERS) {
        store_err_strace(TR_BAP_ADD_FULL, __func__, "bundle_agg_pol->ref_count exceeds max",
                         e->ref_count);
        store_debug(store_cat::error, "%s - %s: ul_ifh count has reached max value %d", __func__,
                    __func__, BUNDLE_AGG_POL_MAX_MEMBERS);
        return QOS_EA_ERR_INVALID;
    }
    // The entry's record exists already, so only the member is saved, under the entry's
    // `chkpt_recid`.
    bundle_agg_pol_ul_ifh_node *node = append_member(e, ul_ifh, stats_id);
    if (!node) {
        store_err_strace(TR_BAP_ADD_MEMBER_CALLOC, __func__, "ul_ifh node calloc failed",
                         QOS_EA_ERR_NOMEM);
        store_debug(store_cat::error, "%s - %s: Memory allocation Failure", __func__, __func__);
        return QOS_EA_ERR_NOMEM;
    }
    rc = qos_ea_chkpt_save_bun_agg_policer_ul_ifh(e, node, e->chkpt_recid);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_ADD_SAVE_MEMBER, __func__,
                         "qos_ea_chkpt_save_bun_agg_policer_ul_ifh failed", rc);
        store_debug(store_cat::error,
                    "%s - qos_ea_chkpt_save_bun_agg_policer_ul_ifh() failed, rc %s", __func__,
                    cerr_strerror(rc));
        int member_freed = 0, entry_freed = 0;
        // Takes back just the new member. The entry had at least one member before, so the count
        // is now 2 or more and the delete cannot reach its last-member branch; for example 3 rises
        // to 4 and returns to 3. The flag is 0 because the member's save did not succeed.
        qos_util_delete_bundle_agg_pol_hash_tbl(ifh, ul_ifh, dir, np_id, class_id, 0, &member_freed,
                                                &entry_freed);
        return rc;
    }
    *out = e;
    return QOS_EA_OK;
}

// Removes one member and, with the last one, the entry itself. `chkpt` chooses whether the stored
// record follows. The two result flags may be null and are only ever set to 1, so the caller must
// clear them beforehand. Pointers to the entry must not be used once `*entry_freed` is 1.
qos_rc qos_util_delete_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t ul_ifh, uint32_t dir,
                                               uint16_t np_id, uint32_t class_id, int chkpt,
                                               int *member_freed, int *entry_freed)
{
    bundle_agg_pol *e = nullptr;
    qos_rc rc = qos_util_search_bundle_agg_pol_hash_tbl(ifh, dir, np_id, class_id, &e);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_DELETE_SEARCH, __func__,
                         "qos_util_search_bundle_agg_pol_hash_tbl failed", rc);
        store_debug(
            store_cat::error,
            "%s - %s: qos_util_search_bundle_agg_pol_hash_tbl() failed with rc:%d err msg:%s\n",
            __func__, __func__, rc, cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    if (!e) {
        store_err_strace(TR_BAP_DELETE_NO_ENTRY, __func__, "bundle_agg_pol hash lookup gives NULL",
                         ul_ifh);
        store_debug(
            store_cat::error,
            "%s - %s: bundle_agg_pol hash lookup gives NULL ifh 0x%x ul_ifh 0x%x dir %d np_id:%d",
            __func__, __func__, ifh, ul_ifh, dir, np_id);
        return QOS_EA_ERR_INVALID;
    }
    bundle_agg_pol_ul_ifh_node *prev = nullptr;
    bundle_agg_pol_ul_ifh_node *node = find_member(e, ul_ifh, &prev);
    if (!node) {
        store_err_strace(TR_BAP_DELETE_NO_MEMBER, __func__,
                         "bundle aggregate policer not found on ul_ifh", ul_ifh);
        store_debug(store_cat::error, "%s - %s: bundle aggregate policer not found on ul_ifh:0x%x",
                    __func__, __func__, ul_ifh);
        return QOS_EA_ERR_INVALID;
    }
    // The member was found and the count is 1, so it is the only one and the whole entry goes,
    // together with its record rather than just a slot.
    if (e->ref_count == 1) {
        unlink_member(e, node, prev);
        if (member_freed)
            *member_freed = 1;
        // Must come before the entry is freed, since the record to delete is identified through
        // it.
        if (chkpt)
            (void)qos_ea_chkpt_delete_bundle_agg_pol_ifh(e); // a failure is logged there
        bundle_agg_pol_key key = make_key(ifh, np_id, dir, class_id);
        void *removed = nullptr;
        rc = hash_remove(bundle_agg_pol_hash_tbl, &key, sizeof(key), &removed);
        free(e);
        if (entry_freed)
            *entry_freed = 1;
        if (rc != QOS_EA_OK || removed != e) {
            store_err_strace(TR_BAP_DELETE_HASH, __func__,
                             "hash delete from bundle_agg_pol_hash_tbl failed", rc);
            store_debug(store_cat::error,
                        "%s - hash delete from bundle_agg_pol_hash_tbl fail rc:%d  err msg:%s\n",
                        __func__, rc, cerr_strerror(rc));
            return QOS_EA_ERR_INVALID;
        }
        return QOS_EA_OK;
    }
    // The record's count is saved with its slot, so the member leaves the list first.
    const uint32_t slot = node->chkpt_slot;
    unlink_member(e, node, prev);
    if (member_freed)
        *member_freed = 1;
    if (chkpt)
        (void)qos_ea_chkpt_delete_bundle_agg_pol_ul_ifh(e, ul_ifh, slot, e->chkpt_recid);
    store_debug(store_cat::caps, "%s - Decreased ref count %u", __func__, e->ref_count);
    return QOS_EA_OK;
}

namespace
{

// Prints one entry and its members under "caps"; always continues the walk.
int qos_util_bundle_agg_pol_hash_table_walk(void *data, uint16_t, const void *, void *)
{
    const auto *e = static_cast<const bundle_agg_pol *>(data);
    store_debug(
        store_cat::caps,
        "%s - ifh 0x%x np_id %d dir %d class_id %u parent_ifh 0x%x ref_count %u token_bucket %u",
        __func__, e->ifh, e->np_id, e->dir, e->class_id, e->parent_ifh, e->ref_count,
        e->token_bucket);
    const bundle_agg_pol_ul_ifh_node *n = e->ul_ifh_list_head;
    // Bounded by `ref_count` and by the end of the list, whichever comes first. A list shorter
    // than its count is reported in the output instead of being followed through a null pointer.
    for (uint32_t i = 1; i <= e->ref_count; i++, n = n->next) {
        if (!n) {
            store_debug(store_cat::caps, "%s -  Bundle ul_ifh_list entry NULL", __func__);
            break;
        }
        store_debug(store_cat::caps, "%s - %u: ul_ifh 0x%x stats_id %u", __func__, i, n->ul_ifh,
                    n->stats_id);
    }
    return 1;
}

} // namespace

// Prints nothing when the table has not been created.
void qos_util_dump_bundle_agg_pol_hash_tbl()
{
    if (bundle_agg_pol_hash_tbl)
        hash_iterate_cb(bundle_agg_pol_hash_tbl, qos_util_bundle_agg_pol_hash_table_walk, nullptr);
}

// ---- Restart replay of table 14 --------------------------------------------------------------

qos_rc qos_ea_replay_bundle_agg_policer(const qos_ea_chkpt_bundle_agg_pol_rec *rec, uint64_t recid)
{
    if (!bundle_agg_pol_hash_tbl) {
        qos_ea_chkpt_err_trace(__func__, "bundle_agg_pol_hash_tbl NULL", QOS_EA_ERR_INVALID);
        store_debug(store_cat::error,
                    "%s - bundle_agg_pol_hash_tbl not init, can't restore ckeckpoint", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (!rec) {
        qos_ea_chkpt_err_trace(__func__, "bun_agg_pol_chkpt NULL", QOS_EA_ERR_INVALID);
        store_debug(store_cat::error, "%s - NULL bun_agg_pol_chkpt", __func__);
        return QOS_EA_ERR_INVALID;
    }
    auto *e = static_cast<bundle_agg_pol *>(calloc(1, sizeof(bundle_agg_pol)));
    if (!e) {
        qos_ea_chkpt_err_trace(__func__, "bundle_agg_pol NULL", QOS_EA_ERR_NOMEM);
        return QOS_EA_ERR_NOMEM;
    }
    e->ifh = rec->ifh;
    e->np_id = rec->np_id;
    e->dir = rec->dir;
    e->class_id = rec->class_id;
    e->parent_ifh = rec->parent_ifh;
    e->token_bucket = rec->token_bucket;
    // Later joins and leaves update this same record, so the restored entry must keep its
    // identifier.
    e->chkpt_recid = recid;
    // Every slot starts as free, and the loop below then claims those in use. Run after the loop,
    // this would release the slots of restored members.
    qos_ea_chkpt_bundle_agg_pol_free_all_slots(e);
    // The count is rebuilt from the valid slots: a table saved by an older agent kept a member's
    // leave out of the stored count, and the member list must hold exactly `ref_count` nodes.
    for (uint32_t slot = 0; slot < BUNDLE_AGG_POL_MAX_MEMBERS; slot++) {
        const qos_ea_chkpt_bundle_agg_pol_slot &s = rec->slots[slot];
        if (s.valid != 1)
            continue;
        // Members are appended in slot order, which may differ from the order in which they
        // joined. Each append raises `ref_count`, so with slots 0 and 5 valid the entry ends with
        // a count of 2 whatever the record says.
        bundle_agg_pol_ul_ifh_node *node = append_member(e, s.ul_ifh, s.stats_id);
        if (!node) {
            free_members(e);
            free(e);
            return QOS_EA_ERR_INVALID;
        }
        // The member keeps its stored slot, so a later leave clears the right one.
        node->chkpt_slot = static_cast<uint16_t>(slot);
        // Marks the slot as taken, 32 slots to a word: slot 5 clears bit 5 of word 0. A slot left
        // marked free could be given to the next member and overwrite this one's data.
        e->chkpt_slot_free[slot / 32] &= ~(1u << (slot % 32));
    }
    if (e->ref_count == 0) { // an entry exists only with members; drop the stale record
        free(e);
        uint64_t stale = recid;
        return qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER, &stale);
    }
    // Filed only once the list is complete, so a failure inside the loop has nothing to take out
    // of the table.
    qos_rc rc = qos_util_insert_bundle_agg_pol(e->ifh, e->dir, e->np_id, e->class_id, e);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "qos_util_insert_bundle_agg_pol Failed", rc);
        free_members(e);
        free(e);
        return rc;
    }
    return QOS_EA_OK;
}

// ---- UBRL ----------------------------------------------------------------------------------

qos_rc qos_util_search_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id, ubrl_entry **out)
{
    if (!ubrl_hash_table) {
        store_err_strace(TR_BAP_UBRL_TABLE_MISSING, __func__, "ubrl_hash_table NULL",
                         QOS_EA_ERR_INVALID);
        store_debug(store_cat::error, "%s - %s: ubrl_hash_table NULL. Return Error ", __func__,
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (!out)
        return QOS_EA_ERR_INVALID;
    ubrl_key key{ifh, ul_ifh, np_id, dir, class_id};
    void *data = nullptr;
    hash_search(ubrl_hash_table, &key, sizeof(key), &data);
    *out = static_cast<ubrl_entry *>(data);
    return QOS_EA_OK;
}

// Files an entry built by the caller, who keeps ownership if this fails. `bucket_idx` is written
// only after the table has accepted the entry.
qos_rc qos_util_insert_ubrl_hash(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                 uint32_t class_id, ubrl_entry *entry)
{
    if (!entry) {
        store_err_strace(TR_BAP_UBRL_INSERT_NULL, __func__, "ubrl_entry NULL", QOS_EA_ERR_INVALID);
        return QOS_EA_ERR_INVALID;
    }
    // A missing table makes the insert fail, reported below.
    ubrl_key key{ifh, ul_ifh, np_id, dir, class_id};
    qos_rc rc = hash_insert(ubrl_hash_table, &key, sizeof(key), entry);
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_BAP_UBRL_INSERT, __func__, "hash_insert failed", rc);
        store_debug(store_cat::error, "%s - %s: hash insert fail with rc:%d error message:%s\n",
                    __func__, __func__, rc, cerr_strerror(rc));
        return rc;
    }
    entry->bucket_idx = ubrl_hash_calculate(&key, sizeof(key));
    return rc;
}

// Returns the entry of the key, making it if needed. An entry that exists is handed back
// unchanged: with index 7 stored, a second call passing 9 still yields 7. Repeated calls are not
// counted.
qos_rc qos_util_insert_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id, uint32_t index, ubrl_entry **out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    ubrl_entry *e = nullptr;
    qos_rc rc = qos_util_search_ubrl_hash_table(ifh, ul_ifh, dir, np_id, class_id, &e);
    if (rc != QOS_EA_OK)
        return rc;
    if (!e) {
        e = static_cast<ubrl_entry *>(calloc(1, sizeof(ubrl_entry)));
        if (!e) {
            store_err_strace(TR_BAP_UBRL_CALLOC, __func__, "calloc failed", QOS_EA_ERR_NOMEM);
            store_debug(store_cat::error, "%s - %s %d: calloc() failed", __func__, __func__,
                        __LINE__);
            return QOS_EA_ERR_NOMEM;
        }
        *e = {ifh, ul_ifh, dir, np_id, class_id, index, 0};
        // Until this succeeds the new entry is known only here, so a failure frees it directly.
        rc = qos_util_insert_ubrl_hash(ifh, ul_ifh, dir, np_id, class_id, e);
        if (rc != QOS_EA_OK) {
            free(e);
            return rc;
        }
    }
    *out = e;
    return QOS_EA_OK;
}

// Since inserts are not counted, one delete ends the entry however often it was requested, and
// every pointer handed out for it becomes invalid.
qos_rc qos_util_delete_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id)
{
    if (!ubrl_hash_table) {
        store_err_strace(TR_BAP_UBRL_TABLE_MISSING, __func__, "ubrl_hash_table NULL",
                         QOS_EA_ERR_INVALID);
        store_debug(store_cat::error, "%s - %s: ubrl_hash_table NULL. Return Error ", __func__,
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    ubrl_key key{ifh, ul_ifh, np_id, dir, class_id};
    void *data = nullptr;
    // Lookup and removal happen in one step; `data` staying null is how a missing key shows.
    hash_remove(ubrl_hash_table, &key, sizeof(key), &data);
    if (!data) {
        store_err_strace(TR_BAP_UBRL_DELETE_NONE, __func__, "ubrl hash lookup gives NULL", ul_ifh);
        store_debug(
            store_cat::error,
            "%s - %s: ubrl hash lookup gives NULL ifh 0x%x ul_ifh 0x%x dir %d np_id:%d class_id:%d",
            __func__, __func__, ifh, ul_ifh, dir, np_id, class_id);
        return QOS_EA_ERR_INVALID;
    }
    free(data);
    return QOS_EA_OK;
}

// Accepts modes 1 to 3 and passes them on with the same number, so the narrowing to 8 bits loses
// nothing; 0 and 4 are refused and leave `*hw_mode` untouched. With a null `hw_mode` the call just
// checks the mode.
qos_rc qos_ea_convert_ubrl_flow_mask_mode(uint32_t mode, uint8_t *hw_mode)
{
    if (mode < 1 || mode > 3) {
        store_err_strace(TR_BAP_UBRL_MASK_MODE, __func__, "mask mode not supported", mode);
        store_debug(store_cat::error, "%s - Mask mode not supported for UBRL %u \n", __func__,
                    mode);
        return QOS_EA_ERR_UBRL_MASK_MODE;
    }
    if (hw_mode)
        *hw_mode = static_cast<uint8_t>(mode);
    return QOS_EA_OK;
}
