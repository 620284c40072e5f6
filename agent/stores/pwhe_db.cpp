/*
 * Keeps one entry per PWHE interface and direction, each with a table of the interfaces that use
 * it and an array of pin-down members. Every interface record owns a bit-list whose bit i stands
 * for slot i of that array, which is how an interface is tied to its members. Building goes from
 * the entry to the interface record, whose bit-list is then passed to the member insertion; taking
 * down first drops a use and releases the member after its last one. Member lists and targets are
 * made by turning a bit-list back into members. An entry owns its records, bit-lists and members
 * but only refers to the `if_qos` records, and the tables must exist before entries are made.
 */
#include "agent/stores/pwhe_db.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "platform/log/syslog.h"

// Keyed by interface handle and direction, so ingress and egress of one interface are two separate
// entries. Null before the init and after the destroy.
hash_table *qos_pwhe_db;
hash_table *qos_pwhe_agg_shaper_db;

namespace
{

// Used both as the size of the tables and as the parameter of the hash functions below, so the two
// change together.
constexpr uint32_t DB_BUCKETS = 512;
constexpr uint16_t DB_KEY_BYTES = 8;
constexpr uint16_t IFQOS_KEY_BYTES = 4;
constexpr uint16_t DUMMY_PARENT_FLAG = IF_QOS_FLAG_DUMMY_PARENT;
constexpr uint8_t IS_QUEUING = IF_QOS_INTF_OUTPUT_STATS; // `intf_flags` bit 3
constexpr uint32_t PLACEHOLDER_SHOW_ERR = 0x100000;
constexpr uint32_t TGT_KIND_PWHE_MAIN = 8;
constexpr uint32_t TGT_KIND_PWHE_SUBIF = 9;
constexpr uint32_t TGT_KIND_PWHE_SUBSCRIBER = 10;

constexpr uint32_t TR_INIT_DB = 0x900280;  // (rc, _)
constexpr uint32_t TR_INIT_AGG = 0x900281; // (rc, _)
constexpr uint32_t TR_SEARCH = 0x900282;   // (ifh, detail)
constexpr uint32_t TR_NEW = 0x900283;      // (pwhe_ifh, detail)
constexpr uint32_t TR_DEL = 0x900284;      // (pwhe_ifh, rc)
constexpr uint32_t TR_IFQOS = 0x900285;    // (ifh, rc)
constexpr uint32_t TR_PINDOWN = 0x900286;  // (ifh, detail)
constexpr uint32_t TR_MBRS = 0x900288;     // (ifh, rc)
constexpr uint32_t TR_TARGET = 0x900289;   // (pwhe_ifh, detail)
constexpr uint32_t TR_TMP = 0x90028a;      // (ifh, rc)
constexpr uint32_t TR_DUMMY = 0x90028b;    // (ifh, detail)

#define PWHE_DBG(...) store_debug(store_cat::pwhe, __VA_ARGS__)

// Hashed and compared as raw bytes, so it must have no padding; the assertion below holds it to
// the eight bytes given to the table as key length.
struct db_key {
    uint32_t ifh;
    uint32_t dir;
};
static_assert(sizeof(db_key) == DB_KEY_BYTES);

// Whether an interface's use of a member is counted: sub-interfaces and subscribers only.
bool use_is_counted(const if_qos *ifq)
{
    return ifq->parent_ifh != 0;
}

bool use_is_queuing(const if_qos *ifq)
{
    return (ifq->intf_flags & IS_QUEUING) != 0;
}

// The main interface has no parent and changes neither counter. A sub-interface or subscriber
// raises exactly one of them, chosen by its queuing bit.
void count_use(uint16_t *q, uint16_t *nq, const if_qos *ifq)
{
    if (!use_is_counted(ifq))
        return;
    if (use_is_queuing(ifq))
        ++*q;
    else
        ++*nq;
}

// Counters saturate at 0.
void uncount_use(uint16_t *q, uint16_t *nq, bool queuing)
{
    // The counters are 16 bits wide and unsigned: lowering one from 0 would give 65535 and make
    // the member or entry look heavily used.
    uint16_t *c = queuing ? q : nq;
    if (*c)
        --*c;
}

void free_subif_info(void *data)
{
    auto *rec = static_cast<pwhe_subif_info *>(data);
    // A removal that found no record passes null on to here.
    if (rec == nullptr)
        return;
    // The bit-list goes with its record, so a caller that still holds the pointer handed out at
    // insertion must not use it afterwards. The `if_qos` the record points to is left alone.
    bitlist_destroy(rec->pindown_bitlist);
    free(rec);
}

// Frees the interface records left in an entry's table, then the table.
qos_rc delete_ifqos_hash(pwhe_db_t *db)
{
    // An entry without a table counts as done, so the call may be repeated.
    if (db->hash == nullptr)
        return QOS_EA_OK;
    struct collect {
        static int one(void *data, uint16_t, const void *, void *)
        {
            free_subif_info(data);
            return 1;
        }
    };
    // The records are freed by a walk first, because their bit-lists are separate allocations that
    // deleting the table alone would not reach.
    hash_iterate_cb(db->hash, collect::one, nullptr);
    qos_rc rc = hash_delete(db->hash, 0);
    if (rc == QOS_EA_OK)
        db->hash = nullptr;
    return rc;
}

void free_members(pwhe_db_t *db)
{
    // Taken by reference so that the assignment at the end clears the slot itself and not a copy
    // of the pointer.
    for (pin_down_mbr *&m : db->pin_down_mbrs) {
        if (m == nullptr)
            continue;
        // The shaper's info is owned by the member, so it has to go before the pointer to it is
        // lost.
        free(m->agg_shaper_info);
        free(m);
        m = nullptr;
    }
}

} // namespace

// ---- Tables -----------------------------------------------------------------------------------

uint32_t qos_ea_pwhe_db_hash(const void *key, uint16_t key_len)
{
    return hash_calculate_masked<DB_BUCKETS>(key, key_len);
}

int pwhe_db_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return std::memcmp(a, b, key_len);
}

void pwhe_hash_copy_key(void *dst, const void *src, uint16_t key_len)
{
    std::memcpy(dst, src, key_len);
}

uint32_t qos_ea_pwhe_ifqos_hash(const void *key, uint16_t key_len)
{
    return hash_calculate_masked<DB_BUCKETS>(key, key_len);
}

int pwhe_ifqos_hash_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return std::memcmp(a, b, key_len);
}

// Fills the array of a table walk: element 0 is the count and the pointers follow from element 1,
// so two entries give {2, first, second}. The array must start zeroed and have room for one
// element more than the table has entries.
void pwhe_db_hash_collect(void *data, uint16_t, const void *, void *user)
{
    auto *arr = static_cast<uint64_t *>(user);
    arr[1 + arr[0]] = reinterpret_cast<uintptr_t>(data);
    arr[0]++;
}

// Collects keys and not records, as the key is the interface handle itself. The layout is the same
// as above, but with 32-bit elements: two interfaces give {2, ifh, ifh}.
void pwhe_ifqos_hash_collect(void *, uint16_t key_len, const void *key, void *user)
{
    auto *arr = static_cast<uint32_t *>(user);
    if (key_len < IFQOS_KEY_BYTES)
        return;
    // Copied bytewise, so nothing is assumed about the alignment of the stored key.
    std::memcpy(&arr[1 + arr[0]], key, sizeof(uint32_t));
    arr[0]++;
}

qos_rc qos_ea_pwhe_init()
{
    // Each table is made only when it is absent. When the second creation fails the first table
    // stays, and a later call makes just the missing one.
    if (qos_pwhe_db == nullptr) {
        qos_rc rc = hash_new(DB_BUCKETS, qos_ea_pwhe_db_hash, pwhe_db_compare_key,
                             pwhe_hash_copy_key, pwhe_db_hash_collect, &qos_pwhe_db);
        if (rc != QOS_EA_OK) {
            store_error(TR_INIT_DB, rc, 0, "%s - PWHE hash table: hash_new failed: %s", __func__,
                        cerr_strerror(rc));
            return rc;
        }
    }
    if (qos_pwhe_agg_shaper_db == nullptr) {
        qos_rc rc =
            hash_new(DB_BUCKETS, qos_ea_pwhe_agg_shaper_db_hash, pwhe_agg_shaper_db_compare_key,
                     pwhe_hash_copy_key, nullptr, &qos_pwhe_agg_shaper_db);
        if (rc != QOS_EA_OK) {
            store_error(TR_INIT_AGG, rc, 0, "%s - PWHE Agg Shaper hash table: hash_new failed: %s",
                        __func__, cerr_strerror(rc));
            return rc;
        }
    }
    return QOS_EA_OK;
}

// Counts the entries of both directions together. The coexistence notifications are applied only
// while this is true.
int qos_ea_pwhe_db_is_empty()
{
    return hash_num_entries(qos_pwhe_db) == 0;
}

// Entries are freed directly and not through qos_ea_pwhe_db_del, which would take each one out of
// the very table that is being walked.
void qos_ea_pwhe_db_destroy()
{
    if (qos_pwhe_db != nullptr) {
        struct each {
            static int one(void *data, uint16_t, const void *, void *)
            {
                auto *db = static_cast<pwhe_db_t *>(data);
                delete_ifqos_hash(db);
                free_members(db);
                free(db);
                return 1;
            }
        };
        hash_iterate_cb(qos_pwhe_db, each::one, nullptr);
        hash_delete(qos_pwhe_db, 0);
        qos_pwhe_db = nullptr;
    }
    if (qos_pwhe_agg_shaper_db != nullptr) {
        // The shaper records hold only plain numbers, so unlike the entries above they need no
        // walk to free anything hanging from them.
        hash_delete(qos_pwhe_agg_shaper_db, 1);
        qos_pwhe_agg_shaper_db = nullptr;
    }
}

// ---- Entries ----------------------------------------------------------------------------------

qos_rc qos_ea_pwhe_db_search(uint32_t ifh, uint32_t dir, pwhe_db_t **out)
{
    // Success with *out null means that there is no entry, so callers have to test both the code
    // and the pointer.
    if (out == nullptr || qos_pwhe_db == nullptr) {
        store_error(TR_SEARCH, ifh, dir, "%s - ERROR: qos_pwhe_db %p result %p", __func__,
                    static_cast<void *>(qos_pwhe_db), static_cast<void *>(out));
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    if_qos *ifq = nullptr;
    // The interface record decides which key is used. A sub-interface 0x20 with parent 0x10 in
    // direction 1 is looked up as {0x10, 1}; a handle without a record is used unchanged.
    qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &ifq, nullptr);
    if (rc != QOS_EA_OK) {
        store_error(TR_SEARCH, ifh, rc, "%s - qos_util_search_if_qos() failed", __func__);
        return rc;
    }
    // A sub-interface or subscriber finds its parent PWHE interface's entry.
    if (ifq != nullptr && (ifq->intf_type == PWHE_IFTYPE_SUBIF || (ifq->flags & DUMMY_PARENT_FLAG)))
        ifh = ifq->parent_ifh;
    db_key key{ifh, dir};
    void *data = nullptr;
    hash_search(qos_pwhe_db, &key, DB_KEY_BYTES, &data);
    *out = static_cast<pwhe_db_t *>(data);
    PWHE_DBG("%s - ifh 0x%x dir %u pwhe_db %p", __func__, ifh, dir, data);
    return QOS_EA_OK;
}

// The table stores the pointer, not a copy. When the insertion fails the entry still belongs to
// the caller, which has to free it.
qos_rc qos_ea_insert_pwhe_hash(uint32_t pwhe_ifh, uint32_t dir, pwhe_db_t *db)
{
    if (db == nullptr || qos_pwhe_db == nullptr)
        return QOS_EA_ERR_INVALID;
    db_key key{pwhe_ifh, dir};
    return hash_insert(qos_pwhe_db, &key, DB_KEY_BYTES, db);
}

qos_rc qos_ea_remove_pwhe_hash(uint32_t pwhe_ifh, uint32_t dir)
{
    db_key key{pwhe_ifh, dir};
    void *data = nullptr;
    qos_rc rc = hash_remove(qos_pwhe_db, &key, DB_KEY_BYTES, &data);
    // An absent key is only logged and success is returned, so a repeated removal is not an error.
    if (rc == QOS_EA_OK && data == nullptr)
        store_debug(store_cat::error, "%s - ERROR: hash_remove pwhe_ifh 0x%x dir %d not found",
                    __func__, pwhe_ifh, dir);
    return rc;
}

// Makes an empty entry and puts it in the table. When one exists already, the code is 17 and *out
// is that entry, so a caller can tell this case from a failure and carry on with it.
qos_rc qos_ea_pwhe_db_new(uint32_t type, uint32_t pwhe_ifh, uint32_t dir, uint16_t virtual_port,
                          pwhe_db_t **out)
{
    if (out == nullptr) {
        store_error(TR_NEW, pwhe_ifh, dir, "%s - pppwhe is NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (virtual_port >= PWHE_MAX_VIRTUAL_PORT) {
        store_error(TR_NEW, pwhe_ifh, virtual_port, "%s - virtual_port %d out of bounds\n",
                    __func__, virtual_port);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    pwhe_db_t *db = nullptr;
    // The search maps a sub-interface to its parent, so asking for an entry under a
    // sub-interface's handle finds the parent's one instead of making a second.
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
    if (rc != QOS_EA_OK) {
        store_error(TR_NEW, pwhe_ifh, rc, "%s - qos_ea_pwhe_db_search 0x%x failed 0x%x (%s)",
                    __func__, pwhe_ifh, rc, cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    if (db != nullptr) {
        store_debug(store_cat::error, "%s - ERROR pwhe db entry ifh: 0x%x dir: %d already exists",
                    __func__, pwhe_ifh, dir);
        *out = db;
        return 17;
    }
    // The zeroed memory is relied on: null slots are free members' places, and the counters start
    // at 0.
    db = static_cast<pwhe_db_t *>(calloc(1, sizeof(*db)));
    if (db == nullptr)
        return QOS_EA_ERR_NOMEM;
    db->type = type;
    db->pwhe_ifh = pwhe_ifh;
    db->dir = dir;
    db->virtual_port = virtual_port;
    rc = hash_new(DB_BUCKETS, qos_ea_pwhe_ifqos_hash, pwhe_ifqos_hash_compare_key,
                  pwhe_hash_copy_key, pwhe_ifqos_hash_collect, &db->hash);
    if (rc != QOS_EA_OK) {
        store_error(TR_NEW, pwhe_ifh, rc,
                    "%s - pwhe db (pwifh: 0x%x dir: %d) ifqos hash table failed (0x%x): %s",
                    __func__, pwhe_ifh, dir, rc, cerr_strerror(rc));
        free(db);
        return rc;
    }
    rc = qos_ea_insert_pwhe_hash(pwhe_ifh, dir, db);
    if (rc != QOS_EA_OK) {
        store_error(TR_NEW, pwhe_ifh, rc,
                    "%s - ERROR pwhe db hash table insert ifh: 0x%x dir: %d  rc: 0x%x (%s)",
                    __func__, pwhe_ifh, dir, rc, cerr_strerror(rc));
        // No interface record can be in the new table yet, so it is deleted without the freeing
        // walk.
        hash_delete(db->hash, 0);
        free(db);
        return QOS_EA_ERR_INVALID;
    }
    PWHE_DBG("%s - new pwhe db ifh 0x%x dir %u vport %u", __func__, pwhe_ifh, dir, virtual_port);
    *out = db;
    return QOS_EA_OK;
}

qos_rc qos_ea_pwhe_db_del(pwhe_db_t *db)
{
    if (db == nullptr)
        return QOS_EA_ERR_INVALID;
    // Taken out of the table before anything is freed, so that no search can return an entry that
    // is partly gone. If this fails, the entry is still whole and stays with the table.
    qos_rc rc = qos_ea_remove_pwhe_hash(db->pwhe_ifh, db->dir);
    if (rc != QOS_EA_OK) {
        store_error(TR_DEL, db->pwhe_ifh, rc,
                    "%s - ERROR pwhe db hash table del ifh: 0x%x dir: %d  rc: 0x%x (%s)", __func__,
                    db->pwhe_ifh, db->dir, rc, cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    rc = delete_ifqos_hash(db);
    if (rc != QOS_EA_OK) {
        store_error(TR_DEL, db->pwhe_ifh, rc,
                    "%s - pwhe db (pwifh: 0x%x dir: %d) del ifqos hash table failed (0x%x): %s",
                    __func__, db->pwhe_ifh, db->dir, rc, cerr_strerror(rc));
        return rc;
    }
    // Members still in their slots go with the entry: nothing else references them once the
    // entry is gone.
    free_members(db);
    free(db);
    return QOS_EA_OK;
}

// ---- Interface records ------------------------------------------------------------------------

qos_rc qos_ea_search_pwhe_ifqos_hash(uint32_t ifh, pwhe_db_t *db, pwhe_subif_info **out)
{
    // The table belongs to a single entry and so to a single direction, which is why the interface
    // handle alone is enough as key.
    if (db == nullptr || out == nullptr)
        return QOS_EA_ERR_INVALID;
    void *data = nullptr;
    qos_rc rc = hash_search(db->hash, &ifh, IFQOS_KEY_BYTES, &data);
    *out = static_cast<pwhe_subif_info *>(data);
    return rc;
}

qos_rc qos_ea_insert_pwhe_ifqos_hash(uint32_t ifh, pwhe_db_t *db, if_qos *ifq,
                                     bitlist **bitlist_out)
{
    if (db == nullptr) {
        store_error(TR_IFQOS, ifh, 0, "%s - ERROR pwhe_db %p ", __func__, static_cast<void *>(db));
        return QOS_EA_ERR_INVALID;
    }
    if (bitlist_out == nullptr || ifq == nullptr) {
        store_error(TR_IFQOS, ifh, 0, "%s - ERROR pindown_bitlist == NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    pwhe_subif_info *rec = nullptr;
    qos_rc rc = qos_ea_search_pwhe_ifqos_hash(ifh, db, &rec);
    if (rc != QOS_EA_OK)
        return rc;
    if (rec != nullptr) {
        PWHE_DBG("%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned if_qos %p", __func__,
                 ifh, static_cast<void *>(db), static_cast<void *>(rec->if_qos));
        return QOS_EA_OK;
    }
    // Sized by the number of member slots, so that a bit number can be used directly as an index
    // into the entry's member array.
    bitlist *bl = bitlist_alloc(PWHE_MAX_PINDOWN, 0);
    if (bl == nullptr) {
        store_error(TR_IFQOS, ifh, 0, "%s - bitlist_alloc() failed for ifh: 0x%x", __func__, ifh);
        return QOS_EA_ERR_NOMEM; // a success without a bit-list would leave the caller none
    }
    rec = static_cast<pwhe_subif_info *>(calloc(1, sizeof(*rec)));
    if (rec == nullptr) {
        bitlist_destroy(bl);
        return QOS_EA_ERR_NOMEM;
    }
    *rec = {ifh, ifq, bl};
    // The key is passed by the address of a parameter, which works because the table copies it
    // with pwhe_hash_copy_key.
    rc = hash_insert(db->hash, &ifh, IFQOS_KEY_BYTES, rec);
    if (rc != QOS_EA_OK) {
        store_error(TR_IFQOS, ifh, rc, "%s - ERROR hash insert ifh: 0x%x fail 0x%x (%s)", __func__,
                    ifh, rc, cerr_strerror(rc));
        // Frees the bit-list together with the record, as the record already owns it at this
        // point.
        free_subif_info(rec);
        return rc;
    }
    *bitlist_out = bl;
    // Counted only after the insertion has succeeded. The removal reads the queuing bit of the
    // `if_qos` again, so that bit must not change while the record is in the table, or the other
    // counter would be lowered.
    count_use(&db->num_q_subs, &db->num_nq_subs, ifq);
    return QOS_EA_OK;
}

// Also frees the interface's bit-list. Member uses have to be dropped before this call, because
// qos_ea_pwhe_pindown_drop_use needs that list to know which slots are in use.
qos_rc qos_ea_remove_pwhe_ifqos_hash(if_qos *ifq, pwhe_db_t *db)
{
    if (db == nullptr || ifq == nullptr) {
        store_error(TR_IFQOS, 0, 0, "%s - pwhe_db is NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    void *data = nullptr;
    uint32_t ifh = ifq->ifh;
    qos_rc rc = hash_remove(db->hash, &ifh, IFQOS_KEY_BYTES, &data);
    if (rc != QOS_EA_OK) {
        store_error(TR_IFQOS, ifh, rc, "%s - hash remove fail 0x%x (%s)", __func__, rc,
                    cerr_strerror(rc));
        return rc;
    }
    free_subif_info(data);
    if (use_is_counted(ifq))
        uncount_use(&db->num_q_subs, &db->num_nq_subs, use_is_queuing(ifq));
    return QOS_EA_OK;
}

// On success the caller gets an array to free, with the count in element 0 and the handles behind
// it. An entry without interfaces gives an array holding just the count 0.
qos_rc qos_ea_pwhe_getall_ifh(pwhe_db_t *db, uint32_t **out)
{
    if (db == nullptr || out == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    uint32_t n = hash_num_entries(db->hash);
    // One element more than there are interfaces, for the count; zeroed because the collecting
    // function starts counting from element 0.
    auto *arr = static_cast<uint32_t *>(calloc(1 + size_t(n), sizeof(uint32_t)));
    if (arr == nullptr)
        return 12;
    qos_rc rc = hash_iterate(db->hash, arr);
    if (rc != QOS_EA_OK) {
        free(arr);
        return rc;
    }
    *out = arr;
    return QOS_EA_OK;
}

// `ifqos_tmp_data` is an 8-byte side record; for a PWHE record it holds its entry.
pwhe_db_t *qos_ea_pwhe_db_of_if_qos_tmp(const if_qos *ifq)
{
    if (ifq == nullptr || ifq->ifqos_tmp_data == nullptr)
        return nullptr;
    pwhe_db_t *db;
    // The side record is treated as plain bytes, so the pointer is copied out and not read through
    // a cast.
    std::memcpy(&db, ifq->ifqos_tmp_data, sizeof(db));
    return db;
}

qos_rc qos_ea_set_pwhe_db_in_if_qos_tmp(if_qos *ifq)
{
    if (ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    // Nothing to store for a record outside PWHE, and this is no error, so callers need not test
    // the kind first.
    if (ifq->pwhe_ifh == 0)
        return QOS_EA_OK;
    qos_rc rc = qos_util_add_if_qos_tmp(ifq);
    if (rc != QOS_EA_OK) {
        store_error(TR_TMP, ifq->ifh, rc,
                    "%s - qos_util_add_if_qos_tmp failed for ifh: 0x%x ul_ifh: 0x%x dir: %d rc: "
                    "0x%x (%s)",
                    __func__, ifq->ifh, ifq->ul_ifh, ifq->dir, rc, cerr_strerror(rc));
        return rc;
    }
    // An entry that is already stored is kept, and the table is searched only the first time.
    if (qos_ea_pwhe_db_of_if_qos_tmp(ifq) != nullptr)
        return QOS_EA_OK;
    // Entries are kept under the main interface's handle: a sub-interface or subscriber names it
    // as its parent, while the main interface itself has no parent and uses its PWHE handle.
    uint32_t key_ifh = ifq->parent_ifh ? ifq->parent_ifh : ifq->pwhe_ifh;
    pwhe_db_t *db = nullptr;
    rc = qos_ea_pwhe_db_search(key_ifh, ifq->dir, &db);
    if (rc != QOS_EA_OK || db == nullptr) {
        store_error(TR_TMP, key_ifh, rc,
                    "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %dpwhe_db: %p failed: %x (%s)",
                    __func__, key_ifh, ifq->dir, static_cast<void *>(db), rc, cerr_strerror(rc));
        // The search can succeed without finding anything. That case needs an error code of its
        // own, or the caller would take the side record as filled.
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    std::memcpy(ifq->ifqos_tmp_data, &db, sizeof(db));
    return QOS_EA_OK;
}

// ---- Pin-down members -------------------------------------------------------------------------

qos_rc qos_ea_search_pwhe_pindown(uint32_t mbr_ifh, pwhe_db_t *db, pin_down_mbr **out,
                                  uint16_t *slot)
{
    if (db == nullptr || out == nullptr || slot == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    *slot = PWHE_MAX_PINDOWN;
    // The scan cannot stop at the first hole, since the member may lie behind it. With slots {A,
    // empty, B}, looking for B gives slot 2 and looking for C gives slot 1. If C is absent and no
    // slot is free, the slot stays PWHE_MAX_PINDOWN.
    for (uint16_t i = 0; i < PWHE_MAX_PINDOWN; i++) {
        pin_down_mbr *m = db->pin_down_mbrs[i];
        if (m == nullptr) {
            if (*slot == PWHE_MAX_PINDOWN)
                *slot = i;
        } else if (m->pindown_mbr_ifh == mbr_ifh) {
            *out = m;
            *slot = i;
            return QOS_EA_OK;
        }
    }
    return QOS_EA_OK;
}

// Picks a slot but reserves nothing: it stays free until qos_ea_insert_pwhe_pindown fills it, so
// two new members asked for in a row get the same number. A member that is already present gets
// its own slot back.
qos_rc qos_ea_pwhe_alloc_pindown_id(pwhe_db_t *db, uint32_t mbr_ifh, uint16_t *slot)
{
    if (db == nullptr) {
        store_error(TR_PINDOWN, mbr_ifh, 0, "%s - ERROR pwhe_db = NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (slot == nullptr) {
        store_error(TR_PINDOWN, mbr_ifh, 0, "%s - ERROR ul_id = NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    pin_down_mbr *m = nullptr;
    qos_rc rc = qos_ea_search_pwhe_pindown(mbr_ifh, db, &m, slot);
    if (rc != QOS_EA_OK)
        return rc;
    // The search leaves the slot at this limit only when the member is absent and the array has no
    // hole.
    if (*slot >= PWHE_MAX_PINDOWN) {
        store_error(TR_PINDOWN, mbr_ifh, 0, "%s - pindown array is full", __func__);
        return 12;
    }
    return QOS_EA_OK;
}

// Records that one interface uses a member, making the member on its first use. The slot comes
// from the record's `ul_id` and must have been chosen before; the bit-list must be that of the
// same interface, as its bit decides whether this use is new.
qos_rc qos_ea_insert_pwhe_pindown(if_qos *mbr, uint32_t mbr_type, uint32_t pm_iftype,
                                  uint32_t bdl_ifh, pwhe_db_t *db, bsdb *db_of_port,
                                  bitlist *pindown_bitlist)
{
    if (mbr == nullptr || db == nullptr || pindown_bitlist == nullptr || db_of_port == nullptr) {
        store_error(TR_PINDOWN, 0, 0,
                    "%s - ERROR if_qos: %p pwhe_db: %p pindown_bitlist: %p bsdb: %p", __func__,
                    static_cast<void *>(mbr), static_cast<void *>(db),
                    static_cast<void *>(pindown_bitlist), static_cast<void *>(db_of_port));
        return QOS_EA_ERR_INVALID;
    }
    uint16_t ul_id = mbr->ul_id;
    if (ul_id >= PWHE_MAX_PINDOWN) {
        store_error(TR_PINDOWN, mbr->ul_ifh, ul_id, "%s - ERROR invalid ul_id: %d", __func__,
                    ul_id);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t mbr_ifh = mbr->ul_ifh;
    pin_down_mbr *m = nullptr;
    uint16_t slot = 0;
    qos_rc rc = qos_ea_search_pwhe_pindown(mbr_ifh, db, &m, &slot);
    if (rc != QOS_EA_OK) {
        store_error(TR_PINDOWN, mbr_ifh, rc,
                    "%s - qos_ea_search_pwhe_pindown failed for member_ifh: 0x%x pwhe_db: %p rc: "
                    "0x%x (%s)",
                    __func__, mbr_ifh, static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    if (m != nullptr) {
        // Bit-lists of other interfaces already name this member by its slot, so it cannot be
        // accepted under a second number.
        if (slot != ul_id) {
            store_error(TR_PINDOWN, mbr_ifh, slot,
                        "%s - ul_id mismatch for member_ifh: 0x%x pwhe_db: %p ul_id: %d "
                        "pindown_id: %d",
                        __func__, mbr_ifh, static_cast<void *>(db), ul_id, slot);
            return QOS_EA_ERR_INVALID;
        }
        if (m->type == 0) { // made by the aggregate-shaper code without details
            m->type = mbr_type;
            m->pm_iftype = pm_iftype;
            m->bdl_ifh = bdl_ifh;
        }
    } else {
        // The member is new but its slot is held by another one. Replacing that one would redirect
        // every bit-list that has this bit set.
        if (db->pin_down_mbrs[ul_id] != nullptr) {
            store_error(TR_PINDOWN, mbr_ifh, ul_id,
                        "%s - ERROR pindown already exist for ul_id: %d", __func__, ul_id);
            return QOS_EA_ERR_INVALID;
        }
        m = static_cast<pin_down_mbr *>(calloc(1, sizeof(*m)));
        if (m == nullptr) {
            store_error(TR_PINDOWN, mbr_ifh, 0, "%s - calloc pin_down_mbr failed", __func__);
            return 12;
        }
        m->pindown_mbr_ifh = mbr_ifh;
        m->type = mbr_type;
        m->pm_iftype = pm_iftype;
        m->bdl_ifh = bdl_ifh;
        db->pin_down_mbrs[ul_id] = m;
        PWHE_DBG("%s - new pindown_mbr_ifh: 0x%x type: %d pm_iftype: %d bdl_ifh: 0x%x ul_id: %d",
                 __func__, mbr_ifh, mbr_type, pm_iftype, bdl_ifh, ul_id);
    }
    // The test is true while the bit is free. An interface therefore counts once per member, and
    // inserting the same use again leaves the counters as they are.
    if (stats_bitlist_test(pindown_bitlist, ul_id)) {
        bitlist_alloc_bit(pindown_bitlist, ul_id);
        m->ref_count++;
        count_use(&m->num_q_subs, &m->num_nq_subs, mbr);
    } else {
        store_debug(store_cat::error,
                    "%s - ERROR pindown_mbr_ifh: 0x%x already present in pwhe_db: %p ", __func__,
                    mbr_ifh, static_cast<void *>(db));
    }
    // The port's database is told of the PWHE interface with the member's first use. With two
    // sub-interfaces on one member the count goes to 1 and the link is made, then to 2 and it is
    // not made again.
    if (m->ref_count == 1) {
        rc = qos_ea_insert_bsdb_avl(db_of_port, db->pwhe_ifh, mbr_ifh);
        if (rc != QOS_EA_OK) {
            store_error(TR_PINDOWN, mbr_ifh, rc, "%s - insert to bsdb_avl failed: 0x%x (%s)",
                        __func__, rc, cerr_strerror(rc));
            return rc;
        }
    }
    PWHE_DBG("%s - new ref_count is %d", __func__, m->ref_count);
    return QOS_EA_OK;
}

// Drops one interface's use but frees nothing; the two results tell the caller what is due next.
// Take a member used by the main interface and two queuing sub-interfaces: dropping the first
// sub-interface leaves 2 references and reports neither, dropping the second reports `dummy_due`,
// and dropping the main interface reports `last_use`.
qos_rc qos_ea_pwhe_pindown_drop_use(uint32_t mbr_ifh, uint32_t counted, uint32_t queuing,
                                    bitlist *pindown_bitlist, uint16_t slot, pwhe_db_t *db,
                                    bool *dummy_due, bool *last_use)
{
    *dummy_due = false;
    *last_use = false;
    if (db == nullptr || pindown_bitlist == nullptr || slot >= PWHE_MAX_PINDOWN) {
        store_error(TR_PINDOWN, mbr_ifh, slot,
                    "%s - pindown_id: %d pwhe_db: %p pindown_bitlist: %p",
                    "qos_ea_remove_pwhe_pindown", slot, static_cast<void *>(db),
                    static_cast<void *>(pindown_bitlist));
        return QOS_EA_ERR_INVALID;
    }
    pin_down_mbr *m = db->pin_down_mbrs[slot];
    bool counted_queuing = counted && queuing;
    // True means the bit is free, so this interface has no use left to drop and no counter may
    // change. `dummy_due` is still worked out from the present count, so a repeated call reports
    // it again.
    if (stats_bitlist_test(pindown_bitlist, slot)) {
        PWHE_DBG("%s - pindown_id %d is not part of this bitlist, skip",
                 "qos_ea_remove_pwhe_pindown", slot);
        *dummy_due = counted_queuing && m != nullptr && m->num_q_subs == 0;
        return QOS_EA_OK;
    }
    // Cleared before the member is checked, so the list does not go on naming a slot that turns
    // out to be empty.
    bitlist_free_bit(pindown_bitlist, slot);
    if (m == nullptr) {
        store_error(TR_PINDOWN, mbr_ifh, slot,
                    "%s - NULL pindown for pwhe_ifh: 0x%x ul_ifh: 0x%x ul_id: %d",
                    "qos_ea_remove_pwhe_pindown", db->pwhe_ifh, mbr_ifh, slot);
        return QOS_EA_ERR_INVALID;
    }
    if (m->ref_count)
        m->ref_count--;
    else
        store_debug(store_cat::error, "%s - pindown_id %d ref count already 0",
                    "qos_ea_remove_pwhe_pindown", slot);
    if (counted_queuing) {
        // Reported only on the step from 1 to 0. A count that was 0 already does not report it
        // here.
        if (m->num_q_subs && --m->num_q_subs == 0)
            *dummy_due = true;
    } else if (counted) {
        uncount_use(&m->num_q_subs, &m->num_nq_subs, false);
    }
    *last_use = m->ref_count == 0;
    return QOS_EA_OK;
}

// The second half of a removal, meant for a member whose last use has been dropped. Entry and slot
// are used without a check, so they must be the ones that qos_ea_pwhe_pindown_drop_use has
// accepted.
qos_rc qos_ea_pwhe_pindown_release(uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type,
                                   uint32_t dir, uint16_t slot, pwhe_db_t *db)
{
    static constexpr const char *fn = "qos_ea_remove_pwhe_pindown";
    pin_down_mbr *m = db->pin_down_mbrs[slot];
    bsdb *port_db = nullptr;
    // Looked up before anything is changed, so after a failure the member is still in its slot and
    // the call can be repeated.
    qos_rc rc = bsdb_search(bsdb_type, bsdb_ifh, dir, &port_db, 0);
    if (rc != QOS_EA_OK) {
        store_error(TR_PINDOWN, bsdb_ifh, rc,
                    "%s - bsdb_search_internal ifh: %x dir: %u failed: %s", fn, bsdb_ifh, dir,
                    cerr_strerror(rc));
        return rc;
    }
    if (port_db == nullptr) {
        store_error(TR_PINDOWN, bsdb_ifh, 0, "%s - bsdb_search bsdb_ifh: %x dir: %d returned NULL",
                    fn, bsdb_ifh, dir);
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_delete_bsdb_avl(port_db, db->pwhe_ifh, mbr_ifh);
    // Tested after this member's own link is gone, as that link would otherwise keep the database
    // alive. It is deleted only when neither ordinary interfaces nor PWHE links are left in it.
    if (hash_num_entries(port_db->hash) == 0 && avl2_count(&port_db->pwhe_ctx_tree) == 0)
        bsdb_delete(bsdb_type, bsdb_ifh, dir, 0);
    // An empty slot is what the search offers to the next new member, so the number can be used
    // again from here on.
    db->pin_down_mbrs[slot] = nullptr;
    free(m);
    return QOS_EA_OK;
}

// Lists the members of one interface. The caller frees the list, but the members in it still
// belong to the entry and must not be freed through it. Without an entry given, it is looked up
// from the PWHE handle and direction.
qos_rc qos_ea_pwhe_getall_pindown_mbrs(pwhe_db_t *db, uint32_t pwhe_ifh, uint32_t ifh, uint32_t dir,
                                       pwhe_mbr_list **out)
{
    if (out == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    if (db == nullptr) {
        qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
        if (rc != QOS_EA_OK) {
            store_error(TR_MBRS, pwhe_ifh, rc,
                        "%s - qos_ea_pwhe_db_search: ifh: 0x%x dir: %dfailed: 0x%x (%s)", __func__,
                        pwhe_ifh, dir, rc, cerr_strerror(rc));
            return rc;
        }
        if (db == nullptr) {
            store_debug(store_cat::error,
                        "%s - qos_ea_pwhe_db_search: ifh: 0x%x dir: %d returned NULL", __func__,
                        pwhe_ifh, dir);
            return 2;
        }
    }
    // A handle of 0 stands for the main interface, whose record is kept under the PWHE handle.
    uint32_t key = ifh ? ifh : pwhe_ifh;
    pwhe_subif_info *rec = nullptr;
    qos_rc rc = qos_ea_search_pwhe_ifqos_hash(key, db, &rec);
    if (rc != QOS_EA_OK)
        return rc;
    if (rec == nullptr) {
        store_error(TR_MBRS, key, 0,
                    "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned NULL", __func__,
                    key, static_cast<void *>(db));
        return QOS_EA_ERR_INVALID;
    }
    uint32_t *ids = nullptr;
    // Gives an array with the count in element 0 and the slot numbers from element 1; it has to be
    // freed on each way out from here.
    bitlist_get_used_ids(rec->pindown_bitlist, &ids);
    if (ids == nullptr)
        return 12;
    // Room for every set bit, although fewer may be filled. With bits 0, 2 and 5 set and slot 2
    // empty, there is room for three members and the count ends at 2.
    auto *list = static_cast<pwhe_mbr_list *>(
        calloc(1, sizeof(pwhe_mbr_list) + size_t(ids[0]) * sizeof(pin_down_mbr *)));
    if (list == nullptr) {
        free(ids);
        return 12;
    }
    list->if_qos = rec->if_qos;
    for (uint32_t i = 1; i <= ids[0]; i++) {
        uint32_t id = ids[i];
        // The bounds test comes first, so a number outside the array is treated like an empty slot
        // and passed over.
        pin_down_mbr *m = id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[id] : nullptr;
        if (m == nullptr) {
            PWHE_DBG("%s - NULL pindown member for pwhe_ifh: 0x%x ul_id: %d", __func__, pwhe_ifh,
                     id);
            continue;
        }
        // Members are packed without gaps, so a position in the list is not the member's slot
        // number.
        list->mbrs[list->count++] = m;
    }
    free(ids);
    *out = list;
    return QOS_EA_OK;
}

// ---- Targets and placeholders -----------------------------------------------------------------

void qos_ea_free_target_info(qos_ea_caps_tgt_info *tgt)
{
    if (tgt == nullptr)
        return;
    // Only the member array belongs to the target; the interface records, policy handle and
    // subscriber it points to are left alone.
    free(tgt->member_info);
    free(tgt);
}

namespace
{

// Expects at least one member: an allocation of zero elements may return null, which would be
// taken for a lack of memory. On an error the partly filled array stays in the target, and the
// caller frees both.
qos_rc fill_target_members(qos_ea_caps_tgt_info *tgt, const pwhe_mbr_list *mbrs, uint32_t pwhe_ifh)
{
    tgt->member_info =
        static_cast<qos_ea_member_info *>(calloc(tgt->mbr_count, sizeof(qos_ea_member_info)));
    if (tgt->member_info == nullptr) {
        store_error(TR_TARGET, pwhe_ifh, tgt->mbr_count,
                    "%s - Out of Mem allocating %d member_info", "qos_ea_create_target_info",
                    tgt->mbr_count);
        return 12;
    }
    for (uint32_t i = 0; i < tgt->mbr_count; i++) {
        const pin_down_mbr *m = mbrs->mbrs[i];
        qos_ea_member_info &e = tgt->member_info[i];
        e.mbr_ifh = m->pindown_mbr_ifh;
        e.mbr_type = m->type;
        e.pm_iftype = m->pm_iftype;
        e.bundle_ifh = m->bdl_ifh;
        std::memcpy(e.init_data, tgt->init_data, sizeof(e.init_data));
        // Looks for the record of this interface on this one member, hence both handles. Having
        // none is accepted and leaves `mbr_if_qos` null and `mbr_np` 0.
        qos_rc rc = qos_util_search_if_qos(tgt->ifh, m->pindown_mbr_ifh, 0, tgt->dir, &e.mbr_if_qos,
                                           nullptr);
        if (rc != QOS_EA_OK) {
            store_error(TR_TARGET, pwhe_ifh, rc,
                        "%s - qos_util_search_ifqos pwhe_ifh: 0x%x mbr_ifh: 0x%x dir: %d failed: "
                        "0x%x (%s)",
                        "qos_ea_create_target_info", pwhe_ifh, m->pindown_mbr_ifh, tgt->dir, rc,
                        cerr_strerror(rc));
            return rc;
        }
        if (e.mbr_if_qos != nullptr)
            e.mbr_np = e.mbr_if_qos->chip;
    }
    return QOS_EA_OK;
}

} // namespace

// Gathers what describes one PWHE interface and its members. On success the caller owns the target
// and gives it back through qos_ea_free_target_info; on failure *out is null.
qos_rc qos_ea_create_target_info(uint32_t pwhe_ifh, uint32_t ifh, uint32_t dir, pwhe_db_t *db,
                                 qos_ea_caps_tgt_info **out, uint32_t walk_flags,
                                 subscriber_info *subscriber)
{
    if (out == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    auto *tgt = static_cast<qos_ea_caps_tgt_info *>(calloc(1, sizeof(qos_ea_caps_tgt_info)));
    if (tgt == nullptr) {
        store_error(TR_TARGET, pwhe_ifh, 0, "%s - Out of Mem allocating target_info", __func__);
        return 12;
    }
    // Tested before the handle, because a subscriber comes with a handle of its own and would
    // otherwise be taken for a sub-interface. With neither, the target is the main interface.
    if (subscriber != nullptr) {
        tgt->intf_type = TGT_KIND_PWHE_SUBSCRIBER;
        tgt->ifh = ifh;
    } else if (ifh != 0) {
        tgt->intf_type = TGT_KIND_PWHE_SUBIF;
        tgt->ifh = ifh;
        tgt->is_subif = 1;
    } else {
        tgt->intf_type = TGT_KIND_PWHE_MAIN;
        tgt->ifh = pwhe_ifh;
    }
    uint32_t extra[3] = {0, tgt->ifh, dir};
    std::memcpy(tgt->caps_add_extra, extra, sizeof(extra));

    pwhe_mbr_list *mbrs = nullptr;
    // The entry may be null here, as this call then looks it up itself. A handle of 0 is passed on
    // and selects the main interface's record.
    qos_rc rc = qos_ea_pwhe_getall_pindown_mbrs(db, pwhe_ifh, ifh, dir, &mbrs);
    if (rc != QOS_EA_OK) {
        store_error(TR_TARGET, pwhe_ifh, rc,
                    "%s - qos_ea_pwhe_getall_pindown_mbrs pwhe_ifh: 0x%x pwhe_sub_ifh: 0x%x dir: "
                    "%d failed 0x%x (%s)",
                    __func__, pwhe_ifh, ifh, dir, rc, cerr_strerror(rc));
        // A plain free is enough, since the member array has not been allocated yet.
        free(tgt);
        return rc;
    }
    if (mbrs->if_qos != nullptr) {
        tgt->if_qos = mbrs->if_qos;
        std::memcpy(tgt->init_data, mbrs->if_qos->init_data, sizeof(tgt->init_data));
        tgt->uidb_index = mbrs->if_qos->pwhe_uidb_index;
        tgt->policy_handle = mbrs->if_qos->policy_handle;
    }
    tgt->mbr_count = mbrs->count;
    tgt->dir = dir;
    tgt->walk_flags = walk_flags;
    tgt->subscriber_info = subscriber;
    // The rate is that of the PWHE interface itself, also when the target is a sub-interface or
    // subscriber. An error skips the members and goes to the common clean-up below.
    rc = qos_ea_get_port_bw(pwhe_ifh, &tgt->intf_kbps, dir, 0);
    if (rc != QOS_EA_OK) {
        store_error(TR_TARGET, pwhe_ifh, rc,
                    "%s - qos_ea_get_port_bw pwhe_ifh: 0x%x failed 0x%x (%s)", __func__, pwhe_ifh,
                    rc, cerr_strerror(rc));
    } else if (tgt->mbr_count > 0) {
        rc = fill_target_members(tgt, mbrs, pwhe_ifh);
    }
    // Frees the list alone; its members stay in the entry. It is no longer needed whether or not
    // the member array was filled.
    free(mbrs);
    if (rc != QOS_EA_OK) {
        qos_ea_free_target_info(tgt);
        return rc;
    }
    *out = tgt;
    return QOS_EA_OK;
}

// Finds or makes the placeholder record for a PWHE interface on one member. A record that exists
// already is returned unchanged, whatever its kind, so the caller cannot assume that it got a
// placeholder.
if_qos *create_dummy_pwhe_member_ifqos(const if_qos *pwhe_ifq, uint32_t mbr_ifh)
{
    if (pwhe_ifq == nullptr)
        return nullptr;
    if_qos *rec = nullptr;
    (void)qos_util_search_if_qos(pwhe_ifq->ifh, mbr_ifh, 0, pwhe_ifq->dir, &rec, nullptr);
    if (rec != nullptr) {
        PWHE_DBG("%s - If qos exists. Its internal flags are 0x%x", __func__, rec->flags);
        return rec;
    }
    rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    if (rec == nullptr) {
        store_error(TR_DUMMY, pwhe_ifq->ifh, mbr_ifh, "%s - Can't find memory for if_qos",
                    __func__);
        return nullptr;
    }
    rec->ifh = pwhe_ifq->ifh;
    rec->ul_ifh = mbr_ifh;
    rec->dir = pwhe_ifq->dir;
    rec->instance_type = IF_QOS_INSTANCE_DUMMY;
    rec->show_err_flag = PLACEHOLDER_SHOW_ERR;
    // Copies one byte less than the field holds and ends it explicitly, so that a name filling the
    // whole field is still terminated.
    std::memcpy(rec->policy_name, pwhe_ifq->policy_name, QOS_POLICY_NAME_SIZE - 1);
    rec->policy_name[QOS_POLICY_NAME_SIZE - 1] = '\0';
    qos_rc rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK)
        store_error(TR_DUMMY, rec->ifh, rc, "%s - qos_util_insert_if_qos failed with rc %s",
                    __func__, cerr_strerror(rc));
    return rec;
}

// ---- Kind tests -------------------------------------------------------------------------------

bool qos_ea_is_pwhe_iftype(uint16_t intf_type)
{
    return intf_type == PWHE_IFTYPE_MAIN || intf_type == PWHE_IFTYPE_MAIN_L2;
}

bool qos_ea_is_pwhe_subif_type(uint16_t parent_intf_type, uint16_t intf_type)
{
    // The parent has to be the plain main type. A sub-interface below PWHE_IFTYPE_MAIN_L2 gives
    // false, although qos_ea_is_pwhe_iftype accepts that parent.
    return parent_intf_type == PWHE_IFTYPE_MAIN && intf_type == PWHE_IFTYPE_SUBIF;
}

bool qos_ea_is_pwhe_subint_pm_type(uint32_t mapped_ift)
{
    // Takes a mapped interface type and not the `intf_type` compared above, so values of the two
    // must not be mixed. It is true for the subscriber type only.
    return mapped_ift == PWHE_MAPPED_IFT_SUBSCRIBER;
}
