/*
 * Tracks which policies sit on an interface and direction, and how a sequence 1 policy is tied to
 * its sequence 2 partner. Per-interface entries live in a bsdb's hash under the interface handle;
 * a single policy's entry holds a record pointer, a sequenced one's holds bits. Binding checks
 * read these entries, and lookups by name go on to the if_qos store. Two further tables, keyed by
 * padded policy name, hold the counted pairings and the classification-only policies.
 * Traffic-class matching and the saved buffers use process-wide state, so order matters: matching
 * runs init, find, free; buffers are saved, selected by index, read, then freed.
 */
#include "agent/stores/multi_policy.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"

// Maps a sequence 1 policy name to its one sequence 2 name and a reference count. Nothing is keyed
// by the sequence 2 name, so several sequence 1 policies may share a partner.
hash_table *seq1_seq2_mapping_db;
hash_table *dual_policy_classification_only_db;
// Borrowed pointers into the sequence 2 policy's class tree, which owns the classes. They are
// usable only between qos_ea_match_traffic_class_init() and qos_ea_match_traffic_class_free(), and
// that tree must not be released in between.
class_info *qos_ea_matching_classes[MATCHING_SET_MAX];
uint32_t qos_ea_matching_class_count;

namespace
{

constexpr uint32_t TR_BINDING_REFUSED = 0x400038; // (ifh)

// The saved init-data buffers of the caps-add batch in progress.
uint16_t init_data_count;
void **init_data_bufs;
uint64_t *init_data_sizes;
// Position of the buffer that qos_ea_get_init_data_buf() hands out; -1 means that none is
// selected.
int32_t init_data_index = -1;

uint32_t name_table_hash(const void *key, uint16_t key_len)
{
    return hash_calculate_masked<SEQ1_SEQ2_MAPPING_DB_BUCKETS>(key, key_len);
}

// Appends one pair to the show record handed as `user`.
void seq1_seq2_collect(void *data, uint16_t, const void *key, void *user)
{
    auto *show = static_cast<seq1_seq2_mapping_show *>(user);
    const auto *e = static_cast<const seq1_seq2_mapping_entry *>(data);
    // There is no bound check, so the caller must provide room for one element per table entry
    // (seq1_seq2_mapping_num_entries() gives the number) and set `count` to its starting value,
    // normally 0.
    seq1_seq2_mapping_show_elem &out = show->elem[show->count++];
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.seq1_name, key, strnlen(static_cast<const char *>(key), MULTI_POLICY_NAME_MAX));
    std::memcpy(out.seq2_name, e->seq2_name, strnlen(e->seq2_name, MULTI_POLICY_NAME_MAX));
    out.ref_count = e->ref_count;
}

// An existing table is kept and reported as success, so a repeated start-up loses no entries.
qos_rc create_table(hash_table **table, hash_iterate_fn_t iterate)
{
    if (*table)
        return QOS_EA_OK;
    return hash_new(SEQ1_SEQ2_MAPPING_DB_BUCKETS, name_table_hash, hash_byte_compare,
                    hash_byte_copy, iterate, table);
}

// The search's return code is not needed: `data` stays NULL on a miss and the caller sees NULL.
// The table must exist, which the callers check first.
seq1_seq2_mapping_entry *find_pair(const char *seq1)
{
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key(seq1, key);
    void *data = nullptr;
    hash_search(seq1_seq2_mapping_db, key, sizeof key, &data);
    return static_cast<seq1_seq2_mapping_entry *>(data);
}

bool names_equal(const char *a, const char *b)
{
    // Compares no more than the bytes that are stored, so names that differ only beyond
    // MULTI_POLICY_NAME_MAX count as equal, here and in the table keys.
    return std::strncmp(a, b, MULTI_POLICY_NAME_MAX) == 0;
}

void free_acg_queue(dual_policy_classification_only_entry *e)
{
    while (void *n = queue_dequeue(&e->acl_q))
        free(n);
}

// pm type of the interface -> kind of bsdb_search; 0 for a type that has none.
bool bsdb_kind_of_pm_type(uint32_t pm_type, uint32_t *kind)
{
    static const uint8_t KINDS[] = {0, 3, 7, 1, 2, 4, 0, 0, 6, 1, 1, 2, 2, 7, 8, 9, 10};
    if (pm_type == 0 || pm_type == 6 || pm_type >= sizeof KINDS)
        return false;
    *kind = KINDS[pm_type];
    return true;
}

bsd_if_info *lookup_entry(bsdb *db, uint32_t ifh)
{
    void *data = nullptr;
    hash_search(db->hash, &ifh, sizeof ifh, &data);
    return static_cast<bsd_if_info *>(data);
}

// Gives 0 for a sequence id other than 1 or 2. The insert and remove paths rely on that 0 to
// reject the id before it reaches an entry.
uint8_t seq_bit(uint32_t seq_id)
{
    return seq_id == 1 ? BSD_SEQ1_BIT : seq_id == 2 ? BSD_SEQ2_BIT : 0;
}

} // namespace

// ---- Tables ---------------------------------------------------------------------------------

void multi_policy_name_key(const char *name, uint8_t key[MULTI_POLICY_KEY_BYTES])
{
    // The tables hash and compare the whole fixed-length key, so the bytes after the name must be
    // zero: "gold" becomes four letters followed by zeros wherever it was read from. Leftover
    // stack bytes would make equal names miss each other.
    std::memset(key, 0, MULTI_POLICY_KEY_BYTES);
    if (name)
        std::memcpy(key, name, strnlen(name, MULTI_POLICY_NAME_MAX));
}

qos_rc seq1_seq2_mapping_db_create()
{
    return create_table(&seq1_seq2_mapping_db, seq1_seq2_collect);
}

qos_rc dual_policy_classification_only_db_create()
{
    return create_table(&dual_policy_classification_only_db, nullptr);
}

void multi_policy_tables_destroy()
{
    if (dual_policy_classification_only_db) {
        // The queue of each entry can be reached only through the entry, so the nodes are freed
        // while the table still leads to them; hash_delete() comes after.
        hash_iterate_cb(
            dual_policy_classification_only_db,
            [](void *data, uint16_t, const void *, void *) {
                free_acg_queue(static_cast<dual_policy_classification_only_entry *>(data));
                return 1;
            },
            nullptr);
        hash_delete(dual_policy_classification_only_db, 1);
        dual_policy_classification_only_db = nullptr;
    }
    if (seq1_seq2_mapping_db) {
        hash_delete(seq1_seq2_mapping_db, 1);
        seq1_seq2_mapping_db = nullptr;
    }
}

// ---- Per-interface policy kinds ---------------------------------------------------------------

qos_rc qos_ea_insert_update_bsdb_hash_entry_by_if_qos(bsdb *db, const if_qos *rec)
{
    if (!db || !rec) {
        store_debug(store_cat::error, "%s -  Invalid arguments passed bdsb %p, if_qos %p", __func__,
                    static_cast<void *>(db), static_cast<const void *>(rec));
        return QOS_EA_ERR_INVALID;
    }
    if (rec->policy_type > 1) {
        store_debug(store_cat::error, "%s - Inserting invalid policy type %d into basb hash",
                    __func__, rec->policy_type);
        return QOS_EA_ERR_INVALID;
    }
    uint8_t bit = seq_bit(rec->seq_id);
    if (rec->policy_type == 1 && !bit) {
        store_debug(store_cat::error, "%s - Inserting invalid sequence-id %d into basb hash",
                    __func__, rec->seq_id);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t ifh = rec->ifh;
    bsd_if_info *e = rec->policy_type == 1 ? lookup_entry(db, ifh) : nullptr;
    if (e) {
        // A pair's bits would overwrite a single policy's record pointer.
        if (e->policy_type != 1) {
            store_debug(store_cat::error, "%s - Inserting invalid policy type %d into basb hash",
                        __func__, rec->policy_type);
            return QOS_EA_ERR_INVALID;
        }
        // The partner's bit is kept: an entry made for sequence 1 holds BSD_SEQ1_BIT, and adding
        // sequence 2 leaves both bits set. Adding the same sequence again changes nothing and
        // still succeeds.
        e->info.seq_bits |= bit;
        return QOS_EA_OK;
    }
    e = static_cast<bsd_if_info *>(calloc(1, sizeof(bsd_if_info)));
    if (!e) {
        store_debug(store_cat::error, "%s -  Failed to allocate memory for bsdb hash entry",
                    __func__);
        return QOS_EA_ERR_NOMEM;
    }
    e->policy_type = rec->policy_type;
    // The entry borrows the record and does not own it, so the entry must be removed before the
    // record is freed.
    if (rec->policy_type == 0)
        e->info.ifq = const_cast<if_qos *>(rec);
    else
        e->info.seq_bits = bit;
    qos_rc rc = hash_insert(db->hash, &ifh, sizeof ifh, e);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - Failed to insert bsd_if_info into bsdb hash entry ",
                    __func__);
        // The table did not take the entry, so it is still owned here.
        free(e);
    }
    return rc;
}

qos_rc qos_ea_remove_bsdb_hash_entry_by_if_qos(bsdb *db, const if_qos *rec)
{
    if (!db || !rec) {
        store_debug(store_cat::error, "%s -  Invalid arguments passed bdsb %p, if_qos %p", __func__,
                    static_cast<void *>(db), static_cast<const void *>(rec));
        return QOS_EA_ERR_INVALID;
    }
    uint32_t ifh = rec->ifh;
    // Types 1 and 2 look first and treat a missing entry as already removed. A type 0 record goes
    // straight to hash_remove() below, whose code is returned when it fails.
    if (rec->policy_type == 1 || rec->policy_type == 2) {
        bsd_if_info *e = lookup_entry(db, ifh);
        if (!e)
            return QOS_EA_OK;
        if (rec->policy_type == 2) {
            store_debug(store_cat::error, "%s - Removing invalid policy type %d into basb hash",
                        __func__, rec->policy_type);
            return QOS_EA_ERR_INVALID;
        }
        uint8_t bit = seq_bit(rec->seq_id);
        if (!bit) {
            store_debug(store_cat::error, "%s - Deleting invalid sequence-id %d into basb hash",
                        __func__, rec->seq_id);
            return QOS_EA_ERR_INVALID;
        }
        // Only this record's sequence is cleared. With both bits set, removing sequence 1 leaves
        // sequence 2 and the entry stays; removing sequence 2 afterwards leaves neither and the
        // entry is deleted.
        e->info.seq_bits &= uint8_t(~bit);
        if (e->info.seq_bits & (BSD_SEQ1_BIT | BSD_SEQ2_BIT))
            return QOS_EA_OK;
    }
    void *data = nullptr;
    qos_rc rc = hash_remove(db->hash, &ifh, sizeof ifh, &data);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - Failed to delete ifh %x from bsdb hash, rc = %d",
                    __func__, ifh, rc);
        return rc;
    }
    // hash_remove() hands back the entry that the insert function allocated, and it is freed here.
    free(data);
    return QOS_EA_OK;
}

namespace
{

// As qos_ea_search_bsdb_hash_entry(), with the interface's facts already read.
qos_rc search_entry_of(uint32_t ifh, const ifh_info_t &info, uint32_t dir, uint32_t icl_ifh,
                       bsd_if_info **out)
{
    uint32_t kind = 0;
    if (!bsdb_kind_of_pm_type(info.pm_type, &kind)) {
        store_debug(store_cat::error, "%s - Invalid interface type %d",
                    "qos_ea_search_bsdb_hash_entry", info.pm_type);
        return QOS_EA_ERR_INVALID;
    }
    bsdb *db = nullptr;
    if (uint32_t rc = bsdb_search(kind, ifh, dir, &db, icl_ifh)) {
        store_debug(store_cat::error, "%s - BSDB search failed, rc = %d",
                    "qos_ea_search_bsdb_hash_entry", rc);
        return rc;
    }
    if (db && db->hash)
        *out = lookup_entry(db, ifh);
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_search_bsdb_hash_entry(uint32_t ifh, uint32_t dir, uint32_t icl_ifh,
                                     bsd_if_info **out)
{
    if (!out) {
        store_debug(store_cat::error, "%s -  Invalid arguments passed bdsb_if_info %p", __func__,
                    static_cast<void *>(out));
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    ifh_info_t info{};
    if (uint32_t rc = ifh_info(ifh, &info)) {
        store_debug(store_cat::error, "%s - ifh_info ifh: 0x%x failed: %x (%s)", __func__, ifh, rc,
                    cerr_strerror(rc));
        return rc;
    }
    return search_entry_of(ifh, info, dir, icl_ifh, out);
}

// Returns 1 when an entry was found, 0 when there is none, 2 when the interface kind is not one of
// the four that can carry several policies, and 3 when a lookup failed. `*info` is written only
// for 1, and `*policy_type` is left alone for 3, so a caller must look at the result before either
// output.
uint32_t qos_ea_get_policy_type_and_info(uint32_t ifh, uint32_t dir, uint32_t *policy_type,
                                         uint64_t *info)
{
    ifh_info_t ii{};
    if (uint32_t rc = ifh_info(ifh, &ii)) {
        store_debug(store_cat::error, "%s - ifh_info ifh: 0x%x failed: %x (%s)", __func__, ifh, rc,
                    cerr_strerror(rc));
        return 3;
    }
    uint32_t pm = ii.pm_type;
    if (pm != TSR_PM_MAPPED_IFT_BUNDLE && pm != TSR_PM_MAPPED_IFT_MAIN &&
        pm != TSR_PM_MAPPED_IFT_SUB && pm != TSR_PM_MAPPED_IFT_BUNDLE_SUB) {
        *policy_type = 0;
        return 2;
    }
    bsd_if_info *e = nullptr;
    // Reuses the interface facts read above instead of querying them a second time through
    // qos_ea_search_bsdb_hash_entry().
    if (search_entry_of(ifh, ii, dir, 0, &e) != QOS_EA_OK)
        return 3;
    if (!e) {
        *policy_type = 0;
        return 0;
    }
    *policy_type = e->policy_type;
    *info = e->info.word;
    // The raw word has to be read according to `*policy_type`: for 0 it carries the record
    // pointer, for 1 the sequence bits.
    return 1;
}

qos_rc qos_ea_get_policy_type_by_policy_name(uint32_t ifh, const char *policy_name, uint32_t dir,
                                             qos_policy_key *out)
{
    bsd_if_info *e = nullptr;
    // The return code is dropped on purpose of the flow below: after a failed search `e` is still
    // NULL, and the function answers {0, 0} with success, just as for an interface without an
    // entry.
    qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e);
    if (e && e->policy_type == 1) {
        for (uint32_t seq = 1; seq <= 2; seq++) {
            if (!(e->info.seq_bits & seq_bit(seq)))
                continue;
            // The pair {1, seq} is laid out as the last two words of the store's key, so it serves
            // both as the search key and as the answer. The search uses 0 for `ul_ifh` and
            // `base_ifh`, so only records filed with those values are found.
            qos_policy_key key = {1, seq};
            if_qos *rec = nullptr;
            if (qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &rec, &key))
                return rc;
            // A set bit promises a record in the store. If it is absent the search stops with an
            // error and does not try the other sequence.
            if (!rec)
                return QOS_EA_ERR_INVALID;
            if (policy_name && names_equal(rec->policy_name, policy_name)) {
                *out = key;
                return QOS_EA_OK;
            }
        }
        store_debug(store_cat::error,
                    "%s - Policy-map name:%s does not doesnt match configured policies on "
                    "interface:%x",
                    __func__, policy_name ? policy_name : "", ifh);
        return QOS_EA_ERR_INVALID;
    }
    if (e && e->policy_type == 2) {
        // Only the type is filled in for type 2; `seq_id` keeps whatever the caller had there.
        out->policy_type = 2;
        return QOS_EA_OK;
    }
    *out = {0, 0};
    return QOS_EA_OK;
}

// Decides whether one more policy may be bound. An interface with no entry is refused only if the
// bsdb holds others and neither `port_shaper` nor `exempt` is set; a single policy refuses any
// addition; a sequenced one accepts only a multi policy whose sequence is still free. For example,
// with sequence 1 bound, sequence 2 passes and a second sequence 1 is refused. An entry of type 2
// raises no objection.
qos_rc qos_ea_check_policy_compatible_on_main_int(bsdb *db, uint32_t ifh, uint32_t dir, uint32_t,
                                                  uint32_t port_shaper, uint32_t exempt,
                                                  const qos_multi_policy_check *mp)
{
    if (!db)
        return QOS_EA_OK;
    bsd_if_info *e = nullptr;
    if (qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e) != QOS_EA_OK)
        return QOS_EA_ERR_INVALID;
    const char *msg = nullptr;
    bool trace = true;
    if (!e) {
        // The interface itself has no entry, so a non-empty table means that policies are bound on
        // other interfaces sharing this bsdb.
        if (hash_num_entries(db->hash) != 0 && !port_shaper && !exempt)
            msg = "%s - can't bind policy-map to both interface and subinterface in the same "
                  "direction";
    } else if (e->policy_type == 0) {
        msg = "%s - can't bind additional policy-map when a non multi policy type is applied";
    } else if (e->policy_type == 1) {
        if (!mp || !mp->is_multi) {
            msg = "%s - can't bind  non multi policy-map when a multi policy type is applied";
        } else if (e->info.seq_bits & seq_bit(mp->seq_id)) {
            msg = "%s - can't bind  2 multi policy-maps of the same type";
            // A repeated sequence is refused like the other cases but is only logged, without an
            // entry in the error trace buffer.
            trace = false;
        }
    }
    if (!msg)
        return QOS_EA_OK;
    if (trace)
        store_err_trace(TR_BINDING_REFUSED, ifh);
    store_debug(store_cat::error, msg, __func__);
    return QOS_EA_ERR_BINDING_REFUSED;
}

bool qos_ea_is_both_sequences_applied(uint32_t ifh, uint32_t dir)
{
    bsd_if_info *e = nullptr;
    qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e);
    // Tests for equality, so any bit set beyond those of the two sequences makes the answer false.
    return e && e->applied_seq == BSD_BOTH_SEQ_APPLIED;
}

void qos_ea_mark_sequence_applied(uint32_t ifh, uint32_t dir, const qos_policy_key *key,
                                  uint32_t *first)
{
    bsd_if_info *e = nullptr;
    qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e);
    // The id becomes a shift count for a 32-bit value below, so 32 and above must be turned away.
    if (!e || !key || key->seq_id >= 32)
        return;
    // `*first` is only ever cleared, never set, so the caller starts it at a non-zero value.
    // Marking sequence 1 on a fresh entry leaves it alone and gives 0x2; marking sequence 2 next
    // clears it and gives 0x6.
    if (e->applied_seq && first)
        *first = 0;
    e->applied_seq |= 1u << key->seq_id;
}

void qos_ea_clear_sequences_applied(uint32_t ifh, uint32_t dir)
{
    bsd_if_info *e = nullptr;
    qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e);
    if (e)
        e->applied_seq = 0;
}

bool qos_ea_is_multi_policy_applied(uint32_t ifh, uint32_t dir)
{
    bsd_if_info *e = nullptr;
    if (qos_ea_search_bsdb_hash_entry(ifh, dir, 0, &e) != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - bsdb hash search failed", __func__);
        return false;
    }
    return e && (e->policy_type == 1 || e->policy_type == 2);
}

// ---- Pairing ----------------------------------------------------------------------------------

uint32_t qos_ea_check_seq1_seq2_mapping(const char *seq1, const char *seq2)
{
    if (!seq1_seq2_mapping_db || !seq1 || !seq2)
        return 1;
    const seq1_seq2_mapping_entry *e = find_pair(seq1);
    if (!e || names_equal(e->seq2_name, seq2))
        return 1;
    store_debug(store_cat::error,
                "%s - Seq1 already associated with a different policy nameassoicated seq2 name %s",
                __func__, e->seq2_name);
    return 0;
}

// Counts the uses of a pairing. Adding (A, B) twice gives one entry with count 2; adding (A, C) is
// then refused and the count stays 2. Each success needs one matching call to the remove function.
qos_rc qos_ea_insert_update_seq1_seq2_mapping_entry(const char *seq1, const char *seq2)
{
    if (!seq1_seq2_mapping_db)
        return QOS_EA_OK;
    if (!seq1 || !seq2)
        return QOS_EA_ERR_INVALID;
    if (seq1_seq2_mapping_entry *e = find_pair(seq1)) {
        if (!names_equal(e->seq2_name, seq2)) {
            store_debug(store_cat::error,
                        "%s - Seq1 already associated with a different policy nameassoicated "
                        "seq2 name %s",
                        __func__, e->seq2_name);
            return QOS_EA_ERR_INVALID;
        }
        e->ref_count++;
        return QOS_EA_OK;
    }
    auto *e = static_cast<seq1_seq2_mapping_entry *>(calloc(1, sizeof(seq1_seq2_mapping_entry)));
    if (!e) {
        store_debug(store_cat::error, "%s - Failed to alloc memory for seq1 seq2 mapping entry",
                    __func__);
        return QOS_EA_ERR_NOMEM;
    }
    // The entry is zero-filled by calloc(), so the bytes after a shorter name are already zero.
    std::memcpy(e->seq2_name, seq2, strnlen(seq2, MULTI_POLICY_NAME_MAX));
    e->ref_count = 1;
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key(seq1, key);
    qos_rc rc = hash_insert(seq1_seq2_mapping_db, key, sizeof key, e);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - Failed to insert seq1: %s seq2: %s mapping hash entry",
                    __func__, seq1, seq2);
        free(e);
    }
    return rc;
}

// Drops one use of the pairing and deletes the entry with the last one. The pair is found by
// `seq1` alone; `seq2` appears only in the log message and is not compared.
qos_rc qos_ea_remove_update_seq1_seq2_mapping_entry(const char *seq1, const char *seq2)
{
    if (!seq1_seq2_mapping_db || !seq1)
        return QOS_EA_OK;
    seq1_seq2_mapping_entry *e = find_pair(seq1);
    if (!e)
        return QOS_EA_OK;
    // Checked before the decrement, which would otherwise take the count below zero. An entry can
    // be left at zero when hash_remove() fails below.
    if (e->ref_count == 0) {
        store_debug(store_cat::error, "%s - Stale mapping entry found seq1 %s seq2 %s", __func__,
                    seq1, seq2 ? seq2 : "");
        return QOS_EA_ERR_INVALID;
    }
    if (--e->ref_count != 0)
        return QOS_EA_OK;
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key(seq1, key);
    void *data = nullptr;
    qos_rc rc = hash_remove(seq1_seq2_mapping_db, key, sizeof key, &data);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - Failed to remove mapping entry for seq1 %s", __func__,
                    seq1);
        return rc;
    }
    free(data);
    return QOS_EA_OK;
}

uint32_t seq1_seq2_mapping_num_entries()
{
    return hash_num_entries(seq1_seq2_mapping_db);
}

qos_rc seq1_seq2_mapping_iterate(seq1_seq2_mapping_show *show)
{
    if (!seq1_seq2_mapping_db || !show)
        return QOS_EA_ERR_INVALID;
    // `show` travels through the iteration as the user pointer and is filled by
    // seq1_seq2_collect(), one element per entry.
    return hash_iterate(seq1_seq2_mapping_db, show);
}

// ---- Classification-only policies -------------------------------------------------------------

uint32_t qos_ea_dual_policy_classification_only_check_mapping(const if_qos *rec)
{
    if (!rec || !dual_policy_classification_only_db)
        return 0;
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key(rec->policy_name, key);
    void *data = nullptr;
    hash_search(dual_policy_classification_only_db, key, sizeof key, &data);
    const auto *e = static_cast<const dual_policy_classification_only_entry *>(data);
    // An entry whose count has dropped to zero is treated as if it were absent.
    if (!e || e->ref_count == 0)
        return 0;
    store_debug(store_cat::events,
                "%s - Seq1:%s already present in dual_policy_classification_only_hash_table"
                "ref_count:%d ",
                __func__, rec->policy_name, e->ref_count);
    return 1;
}

// ---- Traffic-class matching -----------------------------------------------------------------

qos_rc qos_ea_match_traffic_class_init(const if_qos *rec)
{
    if (!rec) {
        store_debug(store_cat::error, "%s - if_qos is NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (rec->policy_type != 1 || rec->seq_id != 1)
        return QOS_EA_OK;
    // The partner differs from `rec` only in its sequence id, so the same interface and direction
    // are searched with the pair {1, 2}.
    qos_policy_key key = {1, 2};
    if_qos *queuing = nullptr;
    if (qos_rc rc = qos_util_search_if_qos(rec->ifh, rec->ul_ifh, 0, rec->dir, &queuing, &key)) {
        store_debug(store_cat::error, "%s - Multi policy sequenced-id = 2 if_qos search failed",
                    __func__);
        return rc;
    }
    if (!queuing) {
        store_debug(store_cat::error, "%s - Multi policy sequenced-id = 2 if_qos not available",
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    std::memset(qos_ea_matching_classes, 0, sizeof qos_ea_matching_classes);
    // extract_class_info() stores from the running index onwards, so the count must be zero before
    // the call or the new classes would land behind the old positions.
    qos_ea_matching_class_count = 0;
    qos_rc rc = extract_class_info(&queuing->class_list, &qos_ea_matching_class_count,
                                   qos_ea_matching_classes);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error,
                    "%s - Failed to extract classification policy classes, rc = %s", __func__,
                    cerr_strerror(rc));
    return rc;
}

// Picks the first queueing leaf, in the depth-first order of the set, that fits the class. On
// success `*out` is that class; if none fits, `*out` is NULL and an error is returned. With
// invalid inputs `*out` is not touched.
qos_rc qos_ea_find_matching_traffic_class(const class_info *ci, class_info **out)
{
    if (!ci || !out) {
        store_debug(store_cat::error,
                    "%s - Invalid inputs, class_info = %p, queuing_class_info = %p", __func__,
                    static_cast<const void *>(ci), static_cast<void *>(out));
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        store_debug(store_cat::error, "%s - classification class temporary data missing", __func__);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    bool sets_tc = ci->tmp->tc_mark_flag & 0x1;
    // A marking class carries a traffic-class number, while a queueing class carries a mask of
    // such numbers. Value 5 gives bit 0x20, which matches a queueing mask of 0x60 but not 0x40.
    // Masking with 63 keeps the shift within the 64-bit word.
    uint64_t tc_bit = uint64_t(1) << (ci->tmp->tc_mark_value & 63);
    // The count is limited to the array size so that the loop never reads past its end.
    uint32_t n = qos_ea_matching_class_count < MATCHING_SET_MAX ? qos_ea_matching_class_count
                                                                : MATCHING_SET_MAX;
    for (uint32_t i = 0; i < n; i++) {
        class_info *q = qos_ea_matching_classes[i];
        if (!q || !(q->node_flags & CLASS_NODE_LEAF))
            continue;
        // A queueing leaf without scratch data stops the whole search, even if a later leaf might
        // have matched, because its marks cannot be read.
        if (!q->tmp) {
            store_debug(store_cat::error, "%s - queueing class temporary data missing", __func__);
            return QOS_EA_ERR_INVALID;
        }
        bool match =
            sets_tc ? (q->tmp->tc_mark_value & tc_bit) != 0 : (q->tmp->tc_mark_flag & 0x4) != 0;
        if (match) {
            store_debug(store_cat::events, "%s - classification class %d matches queueing class %d",
                        __func__, ci->walk_idx, q->walk_idx);
            *out = q;
            return QOS_EA_OK;
        }
    }
    store_debug(store_cat::error,
                "%s - Cannot find matching queueing policy class for classification class %d",
                __func__, ci->walk_idx);
    return QOS_EA_ERR_INVALID;
}

// Ends what the init function began, under the same test on the record. Only the scratch data of
// the gathered classes is released; the classes stay with their policy tree. The pointers are
// cleared, so a second call does nothing.
void qos_ea_match_traffic_class_free(const if_qos *rec)
{
    if (!rec || rec->policy_type != 1 || rec->seq_id != 1)
        return;
    uint32_t n = qos_ea_matching_class_count < MATCHING_SET_MAX ? qos_ea_matching_class_count
                                                                : MATCHING_SET_MAX;
    for (uint32_t i = 0; i < n; i++) {
        if (qos_ea_matching_classes[i])
            qos_util_free_tmp(qos_ea_matching_classes[i]);
        qos_ea_matching_classes[i] = nullptr;
    }
    qos_ea_matching_class_count = 0;
}

// ---- Predicates -------------------------------------------------------------------------------

bool qos_ea_if_qos_is_second_policy(const if_qos *rec)
{
    // For type 1 the sequence id decides, for other types the type itself. So type 1 with sequence
    // 2 and type 2 with any sequence are both second policies, while type 1 with sequence 1 is
    // not.
    return rec && (rec->policy_type == 1 ? rec->seq_id : rec->policy_type) == 2;
}

bool qos_ea_if_qos_is_second_policy_or_override(const if_qos *rec)
{
    if (!rec)
        return false;
    return rec->port_shaper || qos_ea_if_qos_is_second_policy(rec);
}

bool qos_ea_if_qos_is_second_policy_or_linked(const if_qos *rec)
{
    if (!rec)
        return false;
    // Both flags must be set for the linked case; either one alone does not make the record count
    // as second.
    return qos_ea_if_qos_is_second_policy(rec) ||
           (rec->np_down && rec->is_all_np_virtual_interface);
}

// Narrower than qos_ea_if_qos_is_second_policy(): a record of type 2 does not qualify here.
bool qos_ea_is_multi_policy_seq2(const if_qos *rec)
{
    return rec && rec->policy_type == 1 && rec->seq_id == 2;
}

bool qos_ea_intf_supports_multi_policy(uint32_t mapped_ift)
{
    // These are the same four kinds that qos_ea_get_policy_type_and_info() tests, so a kind added
    // to one belongs in the other too.
    return mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE || mapped_ift == TSR_PM_MAPPED_IFT_MAIN ||
           mapped_ift == TSR_PM_MAPPED_IFT_SUB || mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB;
}

// ---- Saved init-data buffers --------------------------------------------------------------------

void qos_ea_save_init_data_bufs(const void *const *bufs, const uint64_t *sizes, uint16_t count)
{
    if (!bufs || !sizes || count == 0)
        return;
    // Zero-filled so that the clean-up below can pass every slot to free(), including those never
    // reached.
    auto **copies = static_cast<void **>(calloc(count, sizeof(void *)));
    auto *lens = static_cast<uint64_t *>(calloc(count, sizeof(uint64_t)));
    bool ok = copies && lens;
    for (uint16_t i = 0; ok && i < count; i++) {
        // malloc(0) may return NULL, which would look like a lack of memory, so an empty buffer is
        // given one byte. Its recorded size remains 0 and its source pointer is never read.
        copies[i] = malloc(sizes[i] ? sizes[i] : 1);
        ok = copies[i] != nullptr;
        if (ok && sizes[i])
            std::memcpy(copies[i], bufs[i], sizes[i]);
        lens[i] = sizes[i];
    }
    if (!ok) {
        for (uint16_t i = 0; copies && i < count; i++)
            free(copies[i]);
        free(copies);
        free(lens);
        store_debug(store_cat::error, "%s - out of memory for %u init data buffers", __func__,
                    unsigned(count));
        return;
    }
    init_data_count = count;
    init_data_bufs = copies;
    init_data_sizes = lens;
}

void qos_ea_free_init_data_bufs()
{
    // Works with nothing saved as well: the loop is skipped, and free() accepts the NULL arrays.
    for (uint16_t i = 0; init_data_bufs && i < init_data_count; i++)
        free(init_data_bufs[i]);
    free(init_data_bufs);
    free(init_data_sizes);
    init_data_bufs = nullptr;
    init_data_sizes = nullptr;
    init_data_count = 0;
    init_data_index = -1;
}

void qos_ea_set_init_data_index(int32_t index)
{
    // Stored without a check; the range is tested at each read, so the index may be set before or
    // after the buffers are saved.
    init_data_index = index;
}

// Returns 1 and lends out the selected copy, or 0 with both outputs untouched when nothing is
// saved or the index is outside 0 to count - 1. Either output may be NULL. The buffer still
// belongs to this module and is valid until qos_ea_free_init_data_bufs().
uint32_t qos_ea_get_init_data_buf(const void **buf, uint64_t *size)
{
    if (!init_data_bufs || init_data_index < 0 || init_data_index >= int32_t(init_data_count))
        return 0;
    if (buf)
        *buf = init_data_bufs[init_data_index];
    if (size)
        *size = init_data_sizes[init_data_index];
    return 1;
}
