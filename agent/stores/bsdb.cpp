/*
 * Files the bsdb records of ports and bundles in two hash tables and finds, creates and deletes
 * them there. The port table is keyed by direction, subslot, sub-instance, port and virtual port,
 * the LAG table by direction, LAG id and virtual port. A search turns an interface handle into
 * such a key through platform queries and, for main interfaces, scans the table when a query
 * fails; a delete is a search that unlinks, followed by a release of the record. Each record owns
 * a hash of interface handles and a tree of PWHE nodes, so both go before the record does. The
 * tables must exist before any search or insert, and they, the satellite tree and the walk cursor
 * are plain globals with no locking here.
 */
#include "agent/stores/bsdb.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agent/core/qos_ea_log.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/qos_engine/qos_engine.h"

// Null until the create functions run and again after bsdb_tables_destroy(). The tables hold
// pointers to the records, not copies.
hash_table *port_bsdb;
hash_table *lag_bsdb;
avl2_tree_t sat_base_info_tree;

namespace
{

// Must stay powers of two: port_bsdb_hash() and lag_bsdb_hash() pick a bucket by masking with the
// count less one.
constexpr uint32_t port_bsdb_buckets = 512;
constexpr uint32_t lag_bsdb_buckets = 2048;
constexpr uint32_t if_hash_buckets = 512;

constexpr uint32_t TR_INIT_NOMEM = 0x900150;               // (rc, _)
constexpr uint32_t TR_INIT_OTHER = 0x900151;               // (rc, _)
constexpr uint32_t TR_NEW_BAD_ARGS = 0x900152;             // (kind)
constexpr uint32_t TR_NEW_PORT_RANGE = 0x900153;           // (port, _)
constexpr uint32_t TR_NEW_PORT_SEARCH = 0x900154;          // (rc, _)
constexpr uint32_t TR_LAG_ID_RANGE = 0x900155;             // (lag_id, _)
constexpr uint32_t TR_VPORT_RANGE = 0x900156;              // (virtual_port, _)
constexpr uint32_t TR_NEW_CALLOC = 0x900157;               // (kind, _)
constexpr uint32_t TR_SEARCH_NULL = 0x900158;              // (ifh, _)
constexpr uint32_t TR_SEARCH_SAT_INFO = 0x900159;          // (ifh, _)
constexpr uint32_t TR_SEARCH_LOCAL_PORT = 0x90015a;        // (ifh, rc)
constexpr uint32_t TR_SEARCH_LOCAL_SUBPORT = 0x90015b;     // (ifh, rc)
constexpr uint32_t TR_SEARCH_PORT_RANGE = 0x90015c;        // (port, _)
constexpr uint32_t TR_SEARCH_ICL_NOT_REDUNDANT = 0x90015d; // (ifh, _)
constexpr uint32_t TR_SEARCH_LAG_ID = 0x90015e;            // (ifh, _)
constexpr uint32_t TR_SEARCH_BAD_KIND = 0x90015f;          // (kind, _)
constexpr uint32_t TR_DELETE_NOT_FOUND = 0x900160;         // (ifh, kind)
constexpr uint32_t TR_DELETE_NULL = 0x900161;              // (ifh, kind)
constexpr uint32_t TR_DELETE_NO_HASH = 0x900162;           // (ifh, _)
constexpr uint32_t TR_DELETE_HASH_FAIL = 0x900163;         // (ifh, _)
constexpr uint32_t TR_BY_IFQOS_NULL = 0x900164;            // (kind, _)
constexpr uint32_t TR_BY_IFQOS_PORT_RANGE = 0x900165;      // (port, _)
constexpr uint32_t TR_BY_IFQOS_BAD_KIND = 0x900166;        // (kind, _)
constexpr uint32_t TR_BY_IFQOS_DELETE_NULL = 0x900167;     // (kind, _)
constexpr uint32_t TR_GETALL_CALLOC = 0x900168;            // (count, _)
constexpr uint32_t TR_INSERT_PORT = 0x900169;              // (rc, _)
constexpr uint32_t TR_DELETE_PORT_RANGE = 0x90016a;        // (subslot, port)
constexpr uint32_t TR_DELETE_PORT_DIR = 0x90016b;          // (dir, _)
constexpr uint32_t TR_DELETE_PORT_ABSENT = 0x90016c;       // (subslot, port)
constexpr uint32_t TR_DELETE_LAG_ID = 0x90016d;            // (lag_id, _)
constexpr uint32_t TR_DELETE_LAG_VPORT = 0x90016e;         // (virtual_port, _)
constexpr uint32_t TR_DELETE_LAG_DIR = 0x90016f;           // (dir, _)
constexpr uint32_t TR_DELETE_LAG_ABSENT = 0x900170;        // (lag_id, virtual_port)
constexpr uint32_t TR_BSDB_AVL = 0x900287;                 // (pwhe_ifh, member)
constexpr uint32_t TR_SAT_BASE_NULL = 0x900171;            // (_, _)

// Bucket cursor of qos_util_lag_bsdb_get_next().
uint32_t lag_bsdb_cursor;

// Folds any non-zero direction to 1, so 1 and 2 give the same key. Code that compares a direction
// with a filed key has to fold it the same way first.
uint32_t key_dir(uint32_t dir)
{
    return dir != 0 ? 1 : 0;
}

// The casts drop high bits, so a port of 256 would be filed as port 0. bsdb_new() and the handle
// searches therefore compare the port with its limit before they build a key.
bsdb_port_key make_port_key(uint32_t dir, uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                            uint32_t virtual_port)
{
    bsdb_port_key k;
    k.dir = key_dir(dir);
    k.subslot = static_cast<uint8_t>(subslot);
    k.ifsubsys = static_cast<uint8_t>(ifsubsys);
    k.ep_port = static_cast<uint8_t>(ep_port);
    k.virtual_port = static_cast<uint16_t>(virtual_port);
    return k;
}

// LAG id and virtual port are cut to 16 bits: 65536 would become 0 and hit another bundle's
// record, so lag_key_checked() has to come first where the input is not known to be in range.
bsdb_lag_key make_lag_key(uint32_t dir, uint32_t lag_id, uint32_t virtual_port)
{
    bsdb_lag_key k;
    k.dir = key_dir(dir);
    k.lag_id = static_cast<uint16_t>(lag_id);
    k.virtual_port = static_cast<uint16_t>(virtual_port);
    return k;
}

// Appends the 4-byte interface-handle key to the caller's counted array (word 0 = count).
void bsdb_hash_collect_ifh(void *, uint16_t, const void *key, void *user)
{
    uint32_t *arr = static_cast<uint32_t *>(user);
    uint32_t ifh;
    std::memcpy(&ifh, key, sizeof(ifh));
    // The count is raised before the store, so the first handle lands in word 1. The array needs
    // one word more than the number of handles and must start with word 0 at zero.
    arr[++arr[0]] = ifh;
}

bool is_port_kind(uint32_t kind)
{
    return kind == BSDB_KIND_PORT_MAIN || kind == BSDB_KIND_PORT_SUB;
}

bool is_lag_kind(uint32_t kind)
{
    return kind == BSDB_KIND_BUNDLE_MAIN || kind == BSDB_KIND_BUNDLE_SUB;
}

// Returns whether a LAG key is in range, printing the part that is not under `fn`.
bool lag_key_checked(const char *fn, uint32_t lag_id, uint32_t virtual_port)
{
    // The limit is asked of the engine on each call, and an id equal to it is refused: with 4 ids,
    // 0 to 3 pass.
    if (lag_id >= qos_ea_engine_get_num_lag_ids()) {
        store_error(TR_LAG_ID_RANGE, lag_id, 0, "%s - lag_id %d out of bounds\n", fn, lag_id);
        return false;
    }
    if (virtual_port >= BSDB_MAX_VIRTUAL_PORT) {
        store_error(TR_VPORT_RANGE, virtual_port, 0, "%s - virtual_port %d out of bounds\n", fn,
                    virtual_port);
        return false;
    }
    return true;
}

void port_out_of_bounds(uint32_t trace_point, const char *fn, uint32_t port)
{
    store_error(trace_point, port, 0, "%s - port %d out of bounds", fn, port);
}

void dump_port_key(const char *fn, const bsdb_port_key &k)
{
    store_debug(store_cat::misc,
                "%s - port key: dir %d subslot %d ifsubsys %d ep_port %d v_port %d\n", fn, k.dir,
                k.subslot, k.ifsubsys, k.ep_port, k.virtual_port);
}

void dump_lag_key(const char *fn, const bsdb_lag_key &k)
{
    store_debug(store_cat::misc, "%s - lag key: dir %d lag_id %d v_port %d\n", fn, k.dir, k.lag_id,
                k.virtual_port);
}

// Unlinks a found record from its table, keeping a port record that holds a port shaper.
void unlink_found(uint32_t kind, bsdb *db, const void *key, uint16_t key_len)
{
    // Receives the removed pointer and is dropped, since the caller already holds the record.
    void *gone = nullptr;
    if (is_lag_kind(kind))
        hash_remove(lag_bsdb, key, key_len, &gone);
    else if (db->port_shaper == 0)
        hash_remove(port_bsdb, key, key_len, &gone);
}

// Returns the record filed under `key` in `table`, unlinking it when `remove` is set.
bsdb *find_record(hash_table *table, uint32_t kind, const void *key, uint16_t key_len,
                  uint32_t remove)
{
    // The search's return code is not looked at, so a failed search and a miss both come back as
    // null.
    void *found = nullptr;
    hash_search(table, key, key_len, &found);
    // Once unlinked, the record belongs to the caller, who has to release it. A port record with a
    // port shaper stays in the table even with `remove` set.
    if (found != nullptr && remove)
        unlink_found(kind, static_cast<bsdb *>(found), key, key_len);
    return static_cast<bsdb *>(found);
}

// Returns the record filed under a port key (dumped under `fn`), unlinking it when `remove` is set.
bsdb *find_port_record(const char *fn, uint32_t kind, const bsdb_port_key &key, uint32_t remove)
{
    dump_port_key(fn, key);
    return find_record(port_bsdb, kind, &key, sizeof(key), remove);
}

// Returns the record filed under a LAG key (dumped under `fn`), unlinking it when `remove` is set.
bsdb *find_lag_record(const char *fn, uint32_t kind, const bsdb_lag_key &key, uint32_t remove)
{
    dump_lag_key(fn, key);
    return find_record(lag_bsdb, kind, &key, sizeof(key), remove);
}

// Drops the record's interface hash and frees the record, unless it is a port record that
// still holds a port shaper: that one stays filed, inert, for the next bsdb_new().
void release_record(const char *fn, uint32_t kind, bsdb *db)
{
    // A missing hash, or one that fails to go, is reported but does not stop the release: the tree
    // and the record are still dealt with.
    if (db->hash == nullptr) {
        store_error(TR_DELETE_NO_HASH, db->ifh, 0, "%s - bsdb->hash is NULL", fn);
    } else if (hash_delete(db->hash, 1) != 0) { // the interface entries are the record's own
        store_error(TR_DELETE_HASH_FAIL, db->ifh, 0, "%s - hash delete failed", fn);
    }
    // A record that stays filed must not keep a pointer to the deleted hash. The null also tells
    // bsdb_new() to build a new hash when it takes the record up again.
    db->hash = nullptr;
    qos_ea_bsdb_avl_free_all(db); // PWHE member nodes, the record's own like the entries
    // This test has to match the one in unlink_found(). Were a record left filed there but freed
    // here, the table would point at freed memory.
    if (is_port_kind(kind) && db->port_shaper != 0)
        return;
    std::free(db);
}

// The first two fields are the question, the last two the answer. `dir` must already be folded to
// 0 or 1, as it is compared with the direction in the filed key. `key` is the pointer the walk
// handed over, so it is to be copied before the entry is removed.
struct sequential_match {
    uint32_t ifh;
    uint32_t dir;
    bsdb *found;
    const void *key;
};

// Returns 1 to let the walk go on and 0 to end it at the first match.
int match_ifh(void *data, uint16_t, const void *key, void *user)
{
    sequential_match *m = static_cast<sequential_match *>(user);
    const bsdb *db = static_cast<const bsdb *>(data);
    uint32_t dir;
    // Reads the direction from the first four bytes of the key. Both key types must keep it there,
    // which is what lets one matcher serve the two tables.
    std::memcpy(&dir, key, sizeof(dir));
    if (db == nullptr || db->ifh != m->ifh || dir != m->dir)
        return 1;
    m->found = const_cast<bsdb *>(db);
    m->key = key;
    return 0;
}

int bsdb_match_port_bsdb_ifh(void *data, uint16_t key_len, const void *key, void *user)
{
    return match_ifh(data, key_len, key, user);
}

int bsdb_match_lag_bsdb_ifh(void *data, uint16_t key_len, const void *key, void *user)
{
    return match_ifh(data, key_len, key, user);
}

// The sequential fallback of a search: the first record of the table filed for the handle,
// unlinked under the key it was found with when `remove` is set (freeing a record that is
// still filed would leave the table pointing at freed memory).
bsdb *sequential_fallback(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove)
{
    bsdb *db = nullptr;
    uint32_t subslot, ifsubsys, ep_port, lag_id, vport;
    // The kind alone picks the table; main and sub kinds of the same family share one.
    uint32_t table = is_lag_kind(kind) ? BSDB_TABLE_LAG : BSDB_TABLE_PORT;
    bsdb_search_sequential(table, ifh, dir, &db, &subslot, &ifsubsys, &ep_port, &lag_id, &vport);
    if (db == nullptr || !remove)
        return db;
    // The scan returns the parts of the key, not the key itself, so the key is built again from
    // them to unlink the entry. The direction folds to the same value as when the record was
    // filed.
    if (table == BSDB_TABLE_LAG) {
        bsdb_lag_key key = make_lag_key(dir, lag_id, vport);
        unlink_found(kind, db, &key, sizeof(key));
    } else {
        bsdb_port_key key = make_port_key(dir, subslot, ifsubsys, ep_port, vport);
        unlink_found(kind, db, &key, sizeof(key));
    }
    return db;
}

// Port key of an interface through the platform: subslot, sub-instance, port and virtual port.
uint32_t port_key_of(uint32_t ifh, uint32_t icl_ifh, const ifh_sat_port_info &sat,
                     uint32_t *subslot, uint32_t *ifsubinst, uint32_t *port, uint32_t *vport)
{
    // For a satellite port the key uses the place of the ICL, not of the port itself. Satellite
    // ports behind one ICL differ in the virtual port alone: two of them with virtual ports 3 and
    // 4 share subslot and port but have separate keys.
    uint32_t port_ifh = ifh;
    *vport = 0;
    if (sat.is_sat) {
        *vport = sat.sat_vport;
        // The caller's ICL handle counts only when it is given (not 0) and the ICL is redundant;
        // otherwise the handle from the port information is used.
        port_ifh = (icl_ifh != 0 && sat.icl_redundant) ? icl_ifh : sat.icl_ifh;
    }
    return ifh_2_local_ifsubinst_subslot_ifsubinst_port(port_ifh, subslot, ifsubinst, port);
}

} // namespace

// Masks with 0x1ff: a hash of 0x1234 goes to bucket 0x34.
uint32_t port_bsdb_hash(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & (port_bsdb_buckets - 1);
}

// Masks with 0x7ff: a hash of 0x1234 goes to bucket 0x234.
uint32_t lag_bsdb_hash(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & (lag_bsdb_buckets - 1);
}

// Returns the full hash with no mask, because it serves the growing per-record tables, whose
// bucket count is not a constant.
uint32_t bsdb_hash(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len);
}

// Compares four bytes whatever key length is passed, since the keys of this table are interface
// handles.
int bsdb_compare_key(const void *a, const void *b, uint16_t)
{
    return std::memcmp(a, b, sizeof(uint32_t));
}

// Byte order is not numeric order on a little-endian machine: 0x100 is stored as 00 01 00 00 and
// sorts before 0x1, stored as 01 00 00 00. Walks of the tree hand out the handles in that order.
int pwhe_ctx_avl_compare(const void *a, const void *b)
{
    // The PWHE handle follows the tree link; compared as raw bytes, as the tree order expects.
    const uint8_t *x = static_cast<const uint8_t *>(a) + sizeof(avl2_node_t);
    const uint8_t *y = static_cast<const uint8_t *>(b) + sizeof(avl2_node_t);
    return std::memcmp(x, y, sizeof(uint32_t));
}

int sat_base_info_avl_compare(const void *a, const void *b)
{
    const sat_base_info *x = static_cast<const sat_base_info *>(a);
    const sat_base_info *y = static_cast<const sat_base_info *>(b);
    // Compares eight bytes starting at `ul_ifh`, so the direction has to be the 32-bit field
    // directly after it. Moving either field, or putting one between them, changes the order and
    // breaks the searches.
    return std::memcmp(&x->ul_ifh, &y->ul_ifh, 2 * sizeof(uint32_t));
}

namespace
{

pwhe_bsdb_ctx *find_bsdb_ctx(bsdb *db, uint32_t pwhe_ifh)
{
    // The comparison looks at the handle and nothing else, so an otherwise zeroed node is enough
    // to search with.
    pwhe_bsdb_ctx probe{};
    probe.pwhe_ifh = pwhe_ifh;
    return static_cast<pwhe_bsdb_ctx *>(avl2_search(&db->pwhe_ctx_tree, &probe));
}

} // namespace

// ---- PWHE member nodes -----------------------------------------------------------------------

qos_rc qos_ea_insert_bsdb_avl(bsdb *db, uint32_t pwhe_ifh, uint32_t mbr_ifh)
{
    if (db == nullptr)
        return QOS_EA_ERR_INVALID;
    // One node per PWHE handle holds the list of its members; it is made with the first member and
    // removed with the last.
    pwhe_bsdb_ctx *ctx = find_bsdb_ctx(db, pwhe_ifh);
    bool created = false;
    if (ctx == nullptr) {
        store_debug(store_cat::pwhe, "%s - pwhe_ifh: 0x%x not found creating", __func__, pwhe_ifh);
        ctx = static_cast<pwhe_bsdb_ctx *>(calloc(1, sizeof(*ctx)));
        if (ctx == nullptr)
            return 12;
        // The handle has to be set before the insert, because the tree places the node by it.
        ctx->pwhe_ifh = pwhe_ifh;
        avl2_insert(&db->pwhe_ctx_tree, ctx);
        created = true;
    }
    // Adding a member twice succeeds and leaves the list as it is. There is no reference count, so
    // a single delete takes the member out however often it was added.
    for (uint32_t i = 0; i < ctx->num_mbrs; i++) {
        if (ctx->mbr_ifh[i] == mbr_ifh) {
            store_debug(store_cat::pwhe, "%s - ul_ifh: 0x%x already found", __func__, mbr_ifh);
            return QOS_EA_OK;
        }
    }
    // A node holds 64 members; a 65th would write past its array.
    if (ctx->num_mbrs >= PWHE_BSDB_CTX_MAX_MBRS) {
        store_error(TR_BSDB_AVL, pwhe_ifh, mbr_ifh,
                    "%s - pwhe_ifh: 0x%x member table full, ul_ifh: 0x%x refused", __func__,
                    pwhe_ifh, mbr_ifh);
        return QOS_EA_ERR_INVALID;
    }
    (void)created;
    store_debug(store_cat::pwhe, "%s - Inserting mbr_idx: %d ul_ifh: 0x%x", __func__, ctx->num_mbrs,
                mbr_ifh);
    // Stores at the old count and then raises it: with 2 members the new one goes to index 2 and
    // the count becomes 3.
    ctx->mbr_ifh[ctx->num_mbrs++] = mbr_ifh;
    return QOS_EA_OK;
}

qos_rc qos_ea_delete_bsdb_avl(bsdb *db, uint32_t pwhe_ifh, uint32_t mbr_ifh)
{
    // Deleting is forgiving: a null record, an unknown PWHE handle and an unknown member all
    // return success, whereas the insert refuses a null record.
    if (db == nullptr)
        return QOS_EA_OK;
    // The tree is walked for printing only while this debug category is on.
    if (store_debug_on(store_cat::pwhe)) {
        struct print {
            static int one(void *record, void *)
            {
                auto *n = static_cast<const pwhe_bsdb_ctx *>(record);
                store_debug_print(store_cat::pwhe, "%s - Node: pwhe_ifh: 0x%x num_mbrs: %d",
                                  "print_pwhe_bsdb_ctx", n->pwhe_ifh, n->num_mbrs);
                // Prints the first five slots whatever the count is. Unused slots read as 0, since
                // the node starts zeroed and a delete clears the slot it vacates.
                store_debug_print(store_cat::pwhe, "%s - Member Ifhs: 0x%x 0x%x 0x%x 0x%x 0x%x",
                                  "print_pwhe_bsdb_ctx", n->mbr_ifh[0], n->mbr_ifh[1],
                                  n->mbr_ifh[2], n->mbr_ifh[3], n->mbr_ifh[4]);
                return 0;
            }
        };
        avl2_walk(&db->pwhe_ctx_tree, print::one, nullptr);
    }
    pwhe_bsdb_ctx *ctx = find_bsdb_ctx(db, pwhe_ifh);
    if (ctx == nullptr) {
        store_debug(store_cat::pwhe, "%s - pwhe_ifh: 0x%x not found ", __func__, pwhe_ifh);
        return QOS_EA_OK;
    }
    for (uint32_t i = 0; i < ctx->num_mbrs; i++) {
        if (ctx->mbr_ifh[i] != mbr_ifh)
            continue;
        // Closes the gap and keeps the order. With members A, B, C, removing B (index 1) moves 3 -
        // 1 - 1 = 1 word; removing the last member moves none.
        std::memmove(&ctx->mbr_ifh[i], &ctx->mbr_ifh[i + 1],
                     (ctx->num_mbrs - i - 1) * sizeof(uint32_t));
        // Lowers the count first, so the index is that of the old last slot, which now holds a
        // duplicate or the removed handle.
        ctx->mbr_ifh[--ctx->num_mbrs] = 0;
        break;
    }
    if (ctx->num_mbrs == 0) {
        store_debug(store_cat::pwhe, "%s - all members removed, removing AVL Node pwhe_ifh: 0x%x",
                    __func__, pwhe_ifh);
        // The links sit inside the node, so it has to leave the tree before it is freed.
        avl2_delete(&db->pwhe_ctx_tree, ctx);
        free(ctx);
    }
    return QOS_EA_OK;
}

// Appends the PWHE handles to a counted array. The caller sets word 0 to zero and provides room
// for the number of nodes plus one; with either pointer null nothing is written.
void qos_ea_bsdb_avl_walk(const bsdb *db, uint32_t *out)
{
    struct collect {
        static int one(void *record, void *ctx)
        {
            auto *arr = static_cast<uint32_t *>(ctx);
            arr[++arr[0]] = static_cast<const pwhe_bsdb_ctx *>(record)->pwhe_ifh;
            return 0;
        }
    };
    if (db != nullptr && out != nullptr)
        avl2_walk(&db->pwhe_ctx_tree, collect::one, out);
}

void qos_ea_bsdb_avl_free_all(bsdb *db)
{
    if (db == nullptr)
        return;
    // Takes the first node afresh each time instead of walking, because a walk would have to step
    // on from a node just freed. The tree ends up empty and can be used again.
    while (void *first = avl2_get_first(&db->pwhe_ctx_tree)) {
        avl2_delete(&db->pwhe_ctx_tree, first);
        free(first);
    }
}

uint32_t port_bsdb_create(void)
{
    // An existing table is kept with its records, so a second call does nothing and returns 0.
    if (port_bsdb != nullptr)
        return 0;
    return hash_new(port_bsdb_buckets, port_bsdb_hash, hash_byte_compare, hash_byte_copy, nullptr,
                    &port_bsdb);
}

uint32_t lag_bsdb_create(void)
{
    if (lag_bsdb != nullptr)
        return 0;
    return hash_new(lag_bsdb_buckets, lag_bsdb_hash, hash_byte_compare, hash_byte_copy, nullptr,
                    &lag_bsdb);
}

void sat_base_info_tree_init(void)
{
    avl2_init(&sat_base_info_tree, sat_base_info_avl_compare);
}

// Stops at the first failure and returns its code. A table made before the failure stays, and a
// later call picks up from there.
uint32_t bsdb_tables_init(void)
{
    uint32_t rc = port_bsdb_create();
    if (rc == 0)
        rc = lag_bsdb_create();
    if (rc == 0)
        sat_base_info_tree_init();
    return rc;
}

void bsdb_tables_destroy(void)
{
    // Frees every filed record, including port records with a port shaper, which an ordinary
    // delete would keep.
    for (hash_table **table : {&port_bsdb, &lag_bsdb}) {
        if (*table == nullptr)
            continue;
        hash_iterate_cb(
            *table,
            [](void *data, uint16_t, const void *, void *) -> int {
                bsdb *db = static_cast<bsdb *>(data);
                // The interface entries are the tables' own; nothing else frees them at teardown.
                if (db->hash != nullptr)
                    hash_delete(db->hash, 1);
                qos_ea_bsdb_avl_free_all(db);
                std::free(db);
                // 1 keeps the walk going, so that no record is left behind.
                return 1;
            },
            nullptr);
        // The records were freed in the walk above, so the table is deleted with 0, not with the 1
        // used for the interface hashes, whose entries go with them.
        hash_delete(*table, 0);
        *table = nullptr;
    }
    // Empties the tree without freeing its nodes: they were handed in through
    // qos_util_insert_sat_base_info() and are not allocated here.
    avl2_init(&sat_base_info_tree, sat_base_info_avl_compare);
}

uint32_t bsdb_init_bsdb_internals(bsdb *db)
{
    uint32_t rc = hash_new_growing(if_hash_buckets, bsdb_hash, bsdb_compare_key, hash_byte_copy,
                                   bsdb_hash_collect_ifh, &db->hash);
    // Running out of memory keeps its own code; any other failure is logged with the real code and
    // returned as the general invalid code.
    if (rc == QOS_EA_ERR_NOMEM) {
        store_error(TR_INIT_NOMEM, rc, 0, "%s - out of memory for bsdb hash table\n", __func__);
    } else if (rc != 0) {
        store_error(TR_INIT_OTHER, rc, 0, "%s - internal error bsdb hash table init\n", __func__);
        rc = QOS_EA_ERR_INVALID;
    }
    // Done even when the hash could not be made. On a record taken up again the tree must already
    // be empty, since this forgets its nodes; release_record() sees to that.
    avl2_init(&db->pwhe_ctx_tree, pwhe_ctx_avl_compare);
    return rc;
}

// Finds or makes the record for a key and files it. `*out` is read as well as written: it must
// hold null or a record the caller made beforehand, which is filed if the key is still free. On
// success it points at the filed record; on failure it is unchanged.
uint32_t bsdb_new(uint32_t kind, uint32_t ifh, uint32_t alt_ifh, uint32_t dir, uint32_t subslot,
                  uint32_t ifsubsys, uint32_t ep_port, uint32_t lag_id, uint32_t virtual_port,
                  uint32_t use_alt, bsdb **out)
{
    if (out == nullptr || kind == BSDB_KIND_NONE || kind > BSDB_KIND_BUNDLE_SUB) {
        store_err_trace(TR_NEW_BAD_ARGS, kind);
        return QOS_EA_ERR_INVALID;
    }

    // Both keys are declared outside the branches because `key` points at one of them until the
    // insert at the end.
    bsdb_port_key pkey;
    bsdb_lag_key lkey;
    hash_table *table;
    const void *key;
    uint16_t key_len;
    void *filed = nullptr;
    if (is_port_kind(kind)) {
        if (ep_port >= BSDB_MAX_EP_PORT) {
            port_out_of_bounds(TR_NEW_PORT_RANGE, __func__, ep_port);
            return QOS_EA_ERR_INVALID;
        }
        bsdb *found = nullptr;
        uint32_t rc =
            qos_util_search_port_bsdb(dir, subslot, ifsubsys, ep_port, virtual_port, &found);
        // A miss has to come back as 0 with a null record; any other code is a failed search and
        // ends the call before something is filed twice.
        if (rc != 0) {
            store_error(TR_NEW_PORT_SEARCH, rc, 0, "%s - qos_util_search_port_bsdb() failed\n",
                        __func__);
            return rc;
        }
        filed = found;
        pkey = make_port_key(dir, subslot, ifsubsys, ep_port, virtual_port);
        table = port_bsdb, key = &pkey, key_len = sizeof(pkey);
        dump_port_key(__func__, pkey);
    } else {
        if (!lag_key_checked(__func__, lag_id, virtual_port))
            return QOS_EA_ERR_INVALID;
        lkey = make_lag_key(dir, lag_id, virtual_port);
        table = lag_bsdb, key = &lkey, key_len = sizeof(lkey);
        hash_search(table, key, key_len, &filed);
        dump_lag_key(__func__, lkey);
    }

    // The record under the key wins over the caller's: a second record for one key would be
    // unreachable and leak.
    bsdb *db = filed != nullptr ? static_cast<bsdb *>(filed) : *out;
    bool allocated = false;
    if (db == nullptr) {
        db = static_cast<bsdb *>(std::calloc(1, sizeof(bsdb)));
        if (db == nullptr) {
            store_error(TR_NEW_CALLOC, kind, 0, "%s - out of memory\n", __func__);
            return QOS_EA_ERR_NOMEM;
        }
        // Remembers that the record was made in this call. The failure paths free it only then; a
        // record the caller brought, or one already filed, is left alone.
        allocated = true;
        store_debug(store_cat::misc,
                    "%s - %s: bsdb for subslot %d ifsubsys %d ep_port %d v_port %d lag_id %d was "
                    "not created at "
                    "CAPS_ADD.",
                    __func__, __func__, subslot, ifsubsys, ep_port, virtual_port, lag_id);
    }
    db->type = kind;
    // A live record keeps its hash and entries. A port record kept for its port shaper comes here
    // without one and gets a new, empty hash.
    if (db->hash == nullptr) {
        uint32_t rc = bsdb_init_bsdb_internals(db);
        if (rc != 0) {
            if (allocated)
                std::free(db);
            return rc;
        }
    }
    // A record found under the key takes over the new handle and kind, so later scans by handle
    // find it under the new one.
    db->ifh = use_alt ? alt_ifh : ifh;
    // The member arrays are cleared even when the record was already filed, so members have to be
    // entered again after this call.
    std::memset(db->mbr_ifh, 0, sizeof(db->mbr_ifh));
    std::memset(db->mbr_replay, 0, sizeof(db->mbr_replay));
    // A record found under the key is in the table already; inserting it again would be a second
    // entry for the same key.
    if (filed == nullptr) {
        uint32_t rc = hash_insert(table, key, key_len, db);
        if (rc != 0) {
            if (allocated) {
                // The hash was made a few lines up and has no entries yet, so there are none to
                // free with it.
                hash_delete(db->hash, 0);
                std::free(db);
            }
            return rc;
        }
    }
    *out = db;
    return 0;
}

uint32_t bsdb_search(uint32_t kind, uint32_t ifh, uint32_t dir, bsdb **out, uint32_t icl_ifh)
{
    return bsdb_search_internal(kind, ifh, dir, 0, out, icl_ifh);
}

namespace
{

// The helpers below log under the public function's name; `__func__` would print the helper's name
// instead.
constexpr const char *search_fn = "bsdb_search_internal";

// Port-table half of bsdb_search_internal(): the key through the platform's port query.
uint32_t search_port_table(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove, bsdb **out,
                           uint32_t icl_ifh, const ifh_sat_port_info &sat)
{
    uint32_t subslot = 0, ifsubinst = 0, port = 0, vport = 0;
    uint32_t rc = port_key_of(ifh, icl_ifh, sat, &subslot, &ifsubinst, &port, &vport);
    if (rc != 0) {
        // A sub-interface gets the platform's code and no scan. A main interface is looked up by
        // handle instead and returns 0 whether or not the scan finds it, so the caller has to test
        // `*out`.
        if (kind == BSDB_KIND_PORT_SUB) {
            store_error(TR_SEARCH_LOCAL_SUBPORT, ifh, rc,
                        "%s - ifh_2_local_subinterface_number() failed\n", search_fn);
            return rc;
        }
        store_error(TR_SEARCH_LOCAL_PORT, ifh, rc,
                    "%s - ifh_2_local_interface_number failed for ifh: %x error: %s", search_fn,
                    ifh, cerr_strerror(rc));
        *out = sequential_fallback(kind, ifh, dir, remove);
        return 0;
    }
    if (port >= BSDB_MAX_EP_PORT) {
        port_out_of_bounds(TR_SEARCH_PORT_RANGE, search_fn, port);
        // The record pointer is still null here, as search_internal() cleared it before the call.
        return kind == BSDB_KIND_PORT_MAIN ? QOS_RC_MISSING_ARG : QOS_EA_ERR_INVALID;
    }
    *out = find_port_record(search_fn, kind, make_port_key(dir, subslot, ifsubinst, port, vport),
                            remove);
    return 0;
}

// LAG-table half of bsdb_search_internal(): the key through the satellite or LAG-id query.
uint32_t search_lag_table(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove, bsdb **out,
                          const ifh_sat_port_info &sat)
{
    // Returns 0 on every path, so a null `*out` is the one sign that nothing was found.
    uint32_t lag_id = 0, vport = 0;
    if (sat.is_sat) {
        // Without a redundant ICL the satellite port has no LAG id to build a key from, so the
        // search ends with no record.
        if (!sat.icl_redundant) {
            store_error(TR_SEARCH_ICL_NOT_REDUNDANT, ifh, 0,
                        "%s - Satellite port's ICL is not redundant\n", search_fn);
            return 0;
        }
        // A satellite bundle is filed under the LAG id of its ICL plus its own virtual port, for
        // example (5, 3); an ordinary bundle has virtual port 0, so (5, 0).
        lag_id = sat.icl_lag_id;
        vport = sat.sat_vport;
    } else if (ifh_2_lag_id(ifh, &lag_id) != 0) {
        store_error(TR_SEARCH_LAG_ID, ifh, 0, "%s - ifh_2_lag_id() failed\n", search_fn);
        // Main bundles are scanned for by handle; for a bundle sub-interface the result stays
        // null.
        if (kind == BSDB_KIND_BUNDLE_MAIN)
            *out = sequential_fallback(kind, ifh, dir, remove);
        return 0;
    }
    if (!lag_key_checked(search_fn, lag_id, vport))
        return 0;
    *out = find_lag_record(search_fn, kind, make_lag_key(dir, lag_id, vport), remove);
    return 0;
}

uint32_t search_internal(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove, bsdb **out,
                         uint32_t icl_ifh)
{
    // Tested first because the next steps write through `out`. From here on the caller gets null
    // unless a record is found.
    if (out == nullptr) {
        store_error(TR_SEARCH_NULL, ifh, 0, "%s - NULL pointer", search_fn);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    if (!is_port_kind(kind) && !is_lag_kind(kind)) {
        store_error(TR_SEARCH_BAD_KIND, kind, 0, "%s - invalid interface type for bsdb", search_fn);
        return QOS_EA_ERR_INVALID;
    }
    ifh_sat_port_info sat;
    // The port information decides between satellite and ordinary keys. Without it no key can be
    // built, so main kinds are scanned for by handle and sub kinds report a miss with 0.
    if (ifh_2_port_info(ifh, &sat) != 0) {
        store_error(TR_SEARCH_SAT_INFO, ifh, 0,
                    "%s - Failed to get Satellite Port info for ifh 0x%x\n", search_fn, ifh);
        if (kind == BSDB_KIND_PORT_MAIN || kind == BSDB_KIND_BUNDLE_MAIN)
            *out = sequential_fallback(kind, ifh, dir, remove);
        return 0;
    }
    if (is_port_kind(kind))
        return search_port_table(kind, ifh, dir, remove, out, icl_ifh, sat);
    return search_lag_table(kind, ifh, dir, remove, out, sat);
}

} // namespace

uint32_t bsdb_search_internal(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove,
                              bsdb **out, uint32_t icl_ifh)
{
    store_debug(store_cat::trace, "%s - entry: kind %d ifh 0x%x dir %d remove %d\n", __func__, kind,
                ifh, dir, remove);
    uint32_t rc = search_internal(kind, ifh, dir, remove, out, icl_ifh);
    // `out` may still be null at this point: search_internal() refuses it with a code, and the
    // trace runs all the same.
    store_debug(store_cat::trace, "%s - returns %d bsdb %p\n", __func__, rc,
                static_cast<void *>(out != nullptr ? *out : nullptr));
    return rc;
}

void bsdb_delete(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t icl_ifh)
{
    bsdb *db = nullptr;
    // The 1 unlinks the record during the search, so that release_record() can free it without
    // leaving a table entry behind.
    if (bsdb_search_internal(kind, ifh, dir, 1, &db, icl_ifh) != 0) {
        store_error(TR_DELETE_NOT_FOUND, ifh, kind, "%s - attempt to delete non-existant bsdb",
                    __func__);
        return;
    }
    // The search returns 0 for many misses, so the pointer needs its own test.
    if (db == nullptr) {
        store_error(TR_DELETE_NULL, ifh, kind, "%s - bsdb_search_internal() returns NULL bsdb",
                    __func__);
        return;
    }
    release_record(__func__, kind, db);
}

// Builds the key from the values stored in the interface record instead of querying by handle, and
// has no scan to fall back on. Returns 0 with a null `*out` when nothing is filed under the key.
uint32_t bsdb_search_by_ifqos(uint32_t kind, const if_qos *ifq, uint32_t remove, bsdb **out)
{
    if (out == nullptr || ifq == nullptr) {
        store_error(TR_BY_IFQOS_NULL, kind, 0, "%s - NULL pointer", __func__);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    if (is_port_kind(kind)) {
        // The record's `port` packs subslot, sub-instance and port in one value; the library calls
        // split it into the parts of the key.
        uint32_t port = tsr_np_lib_get_ifsubinst_port(ifq->port);
        if (port >= BSDB_MAX_EP_PORT) {
            port_out_of_bounds(TR_BY_IFQOS_PORT_RANGE, __func__, port);
            return QOS_EA_ERR_INVALID;
        }
        bsdb_port_key key =
            make_port_key(ifq->dir, tsr_np_lib_get_subslot(ifq->port),
                          tsr_np_lib_get_ifsubinst(ifq->port), port, ifq->sat_vport);
        *out = find_port_record(__func__, kind, key, remove);
    } else if (is_lag_kind(kind)) {
        if (!lag_key_checked(__func__, ifq->lag_id, ifq->sat_vport))
            return QOS_EA_ERR_INVALID;
        // A base that is marked as given but is 0 selects the satellite's own record. With LAG id
        // 5 and virtual port 3 the key is then (5, 3); in the other cases the virtual port is left
        // out and the key is (5, 0).
        bool icl_bundle = (ifq->intf_flags & IF_QOS_INTF_BASE_GIVEN) && ifq->base_ifh == 0;
        if (icl_bundle)
            store_debug(store_cat::misc, "%s - ICL bundle: returning bsdb of Satellite Interface",
                        __func__);
        else
            store_debug(store_cat::misc,
                        "%s - Sat bundle/Normal bundle: returning bsdb of Bundle I/F", __func__);
        bsdb_lag_key key = make_lag_key(ifq->dir, ifq->lag_id, icl_bundle ? ifq->sat_vport : 0);
        *out = find_lag_record(__func__, kind, key, remove);
    } else {
        store_error(TR_BY_IFQOS_BAD_KIND, kind, 0, "%s - invalid interface type for bsdb",
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    return 0;
}

void bsdb_delete_by_ifqos(uint32_t kind, const if_qos *ifq)
{
    bsdb *db = nullptr;
    // No message here: each failing path of the search has already logged its own.
    if (bsdb_search_by_ifqos(kind, ifq, 1, &db) != 0)
        return;
    if (db == nullptr) {
        store_error(TR_BY_IFQOS_DELETE_NULL, kind, 0,
                    "%s - bsdb_search_by_ifqos() returns NULL bsdb", __func__);
        return;
    }
    release_record(__func__, kind, db);
}

// Looks through a whole table for a handle and direction, at a cost that grows with the table, and
// gives back the parts of the key the record is filed under. All output pointers must be valid;
// the parts that do not belong to the chosen table stay 0, as do all of them on a miss.
void bsdb_search_sequential(uint32_t table, uint32_t ifh, uint32_t dir, bsdb **out,
                            uint32_t *subslot, uint32_t *ifsubsys, uint32_t *ep_port,
                            uint32_t *lag_id, uint32_t *virtual_port)
{
    *out = nullptr;
    *subslot = *ifsubsys = *ep_port = *lag_id = *virtual_port = 0;
    // The direction is folded as in the keys, otherwise a direction of 2 would match nothing.
    sequential_match m{ifh, key_dir(dir), nullptr, nullptr};
    if (table == BSDB_TABLE_PORT)
        hash_iterate_cb(port_bsdb, bsdb_match_port_bsdb_ifh, &m);
    else if (table == BSDB_TABLE_LAG)
        hash_iterate_cb(lag_bsdb, bsdb_match_lag_bsdb_ifh, &m);
    if (m.found == nullptr)
        return;
    *out = m.found;
    if (table == BSDB_TABLE_PORT) {
        bsdb_port_key k;
        // Copied out at once, since the pointer leads to the key the walk handed over and is of no
        // use after the entry goes.
        std::memcpy(&k, m.key, sizeof(k));
        *subslot = k.subslot, *ifsubsys = k.ifsubsys, *ep_port = k.ep_port;
        *virtual_port = k.virtual_port;
    } else {
        bsdb_lag_key k;
        std::memcpy(&k, m.key, sizeof(k));
        *lag_id = k.lag_id, *virtual_port = k.virtual_port;
    }
}

uint32_t bsdb_getall_ifhs(const bsdb *db, uint32_t **ifhs, uint32_t *num_ifhs, uint32_t **pwhe_ifhs,
                          uint32_t *num_pwhe)
{
    *ifhs = *pwhe_ifhs = nullptr;
    *num_ifhs = *num_pwhe = 0;
    // A port record kept for its port shaper has no hash, which counts as no interfaces.
    uint32_t n = db->hash != nullptr ? hash_num_entries(db->hash) : 0;
    // Word 0 is the count, hence n + 1 words, zeroed so the count starts at 0. With no interfaces
    // the array is the single word 0, so on success both arrays are non-null and the caller frees
    // both.
    uint32_t *a = static_cast<uint32_t *>(std::calloc(n + 1, sizeof(uint32_t)));
    if (a == nullptr) {
        store_error(TR_GETALL_CALLOC, n, 0, "%s - ERROR calloc failed num_ifhs %d", __func__, n);
        return QOS_RC_NO_MEMORY;
    }
    // Fills the array through bsdb_hash_collect_ifh(), which was given to the hash when it was
    // made.
    if (n != 0)
        hash_iterate(db->hash, a);
    uint32_t p = avl2_count(&db->pwhe_ctx_tree);
    uint32_t *b = static_cast<uint32_t *>(std::calloc(p + 1, sizeof(uint32_t)));
    if (b == nullptr) {
        store_error(TR_GETALL_CALLOC, p, 0, "%s - ERROR calloc failed num_ifhs %d", __func__, p);
        // The outputs are still null, so after a failure the caller has nothing to free.
        std::free(a);
        return QOS_RC_NO_MEMORY;
    }
    qos_ea_bsdb_avl_walk(db, b);
    *ifhs = a, *num_ifhs = a[0];
    *pwhe_ifhs = b, *num_pwhe = b[0];
    return 0;
}

// Looks the key up as given, with no range check, and sets `*out` in every case. The code of the
// lookup is passed on, which bsdb_new() needs to tell a failure from a miss.
uint32_t qos_util_search_port_bsdb(uint32_t dir, uint32_t subslot, uint32_t ifsubsys,
                                   uint32_t ep_port, uint32_t virtual_port, bsdb **out)
{
    bsdb_port_key key = make_port_key(dir, subslot, ifsubsys, ep_port, virtual_port);
    void *found = nullptr;
    uint32_t rc = hash_search(port_bsdb, &key, sizeof(key), &found);
    *out = static_cast<bsdb *>(found);
    return rc;
}

// Files the caller's record itself. It must stay allocated until it is taken out of the table
// again.
uint32_t qos_util_insert_port_bsdb(uint32_t dir, uint32_t subslot, uint32_t ifsubsys,
                                   uint32_t ep_port, uint32_t virtual_port, bsdb *db)
{
    bsdb_port_key key = make_port_key(dir, subslot, ifsubsys, ep_port, virtual_port);
    uint32_t rc = hash_insert(port_bsdb, &key, sizeof(key), db);
    if (rc != 0) {
        store_error(TR_INSERT_PORT, rc, 0, "%s - hash insert fail %d\n", __func__, rc);
    }
    return rc;
}

// Takes the entry out of the table and does nothing to the record: whoever holds it still has to
// free it. Unlike the delete by handle, it does not spare a record with a port shaper.
void qos_util_delete_port_bsdb(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                               uint32_t virtual_port, uint32_t dir)
{
    if (subslot >= BSDB_MAX_SUBSLOT || ep_port >= BSDB_MAX_EP_PORT) {
        store_error(TR_DELETE_PORT_RANGE, subslot, ep_port,
                    "%s - %s: Out of bound subslot %d or ep_port %d.\n", __func__, __func__,
                    subslot, ep_port);
        return;
    }
    // Refused here because the key would fold 2 to 1 and unlink the record of a valid direction.
    if (dir >= 2) {
        store_error(TR_DELETE_PORT_DIR, dir, 0, "%s - %s: Invalid direction %d.\n", __func__,
                    __func__, dir);
        return;
    }
    bsdb_port_key key = make_port_key(dir, subslot, ifsubsys, ep_port, virtual_port);
    void *gone = nullptr;
    hash_remove(port_bsdb, &key, sizeof(key), &gone);
    // Nothing was filed under the key; this is logged, but the caller is not told.
    if (gone == nullptr) {
        store_error(TR_DELETE_PORT_ABSENT, subslot, ep_port,
                    "%s - %s: port_bsdb is NULL for subslot %d ifsubsys %d or ep_port %d  "
                    "sat_vport %d dir %d",
                    __func__, __func__, subslot, ifsubsys, ep_port, virtual_port, dir);
    }
}

uint32_t qos_util_search_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port, bsdb **out)
{
    bsdb_lag_key key = make_lag_key(dir, lag_id, virtual_port);
    void *found = nullptr;
    uint32_t rc = hash_search(lag_bsdb, &key, sizeof(key), &found);
    *out = static_cast<bsdb *>(found);
    return rc;
}

uint32_t qos_util_insert_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port, bsdb *db)
{
    bsdb_lag_key key = make_lag_key(dir, lag_id, virtual_port);
    return hash_insert(lag_bsdb, &key, sizeof(key), db);
}

// The LAG counterpart of qos_util_delete_port_bsdb(): it unlinks without freeing, and checks the
// ranges first because the key's casts would turn a bad value into some other bundle's key.
void qos_util_delete_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port)
{
    if (lag_id >= qos_ea_engine_get_num_lag_ids()) {
        store_error(TR_DELETE_LAG_ID, lag_id, 0, "%s - %s: lag_id %d out of bounds\n", __func__,
                    __func__, lag_id);
        return;
    }
    if (virtual_port >= BSDB_MAX_VIRTUAL_PORT) {
        store_error(TR_DELETE_LAG_VPORT, virtual_port, 0,
                    "%s - %s: virtual_port %d out of bounds\n", __func__, __func__, virtual_port);
        return;
    }
    if (dir >= 2) {
        store_error(TR_DELETE_LAG_DIR, dir, 0, "%s - %s: Invalid direction %d.\n", __func__,
                    __func__, dir);
        return;
    }
    bsdb_lag_key key = make_lag_key(dir, lag_id, virtual_port);
    void *gone = nullptr;
    hash_remove(lag_bsdb, &key, sizeof(key), &gone);
    if (gone == nullptr) {
        store_error(TR_DELETE_LAG_ABSENT, lag_id, virtual_port,
                    "%s - %s: lag_bsdb is NULL for lag_id %u  sat_vport %u dir %d", __func__,
                    __func__, lag_id, virtual_port, dir);
    }
}

// Links the caller's own node into the tree, so it must stay allocated, with handle and direction
// unchanged, until it is removed.
uint32_t qos_util_insert_sat_base_info(sat_base_info *info)
{
    if (info == nullptr) {
        store_error(TR_SAT_BASE_NULL, 0, 0, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    return avl2_insert(&sat_base_info_tree, info) ? 0 : QOS_EA_ERR_INVALID;
}

uint32_t qos_util_remove_sat_base_info(sat_base_info *info)
{
    // Removes without freeing; the node goes back to the caller. A null is ignored.
    if (info != nullptr)
        avl2_delete(&sat_base_info_tree, info);
    return 0;
}

// A miss also returns 0, with `*out` null; the error code stands for a null `out` alone.
uint32_t qos_util_search_sat_base_info(uint32_t ul_ifh, uint32_t dir, sat_base_info **out)
{
    if (out == nullptr)
        return QOS_EA_ERR_INVALID;
    sat_base_info probe{};
    probe.ul_ifh = ul_ifh;
    probe.dir = dir;
    *out = static_cast<sat_base_info *>(avl2_search(&sat_base_info_tree, &probe));
    return 0;
}

// Writes the base handles of a member into `bases` and returns how many. The array needs room for
// SAT_BASE_MAX entries.
uint32_t qos_util_member_bases(uint32_t mbr_ifh, uint32_t dir, uint32_t *bases)
{
    ifh_sat_port_info port{};
    // A member with no redundant ICL, no handle or no port information yields one base of 0.
    // Callers that loop over the result thus still run once, with no base.
    if (mbr_ifh == 0 || ifh_2_port_info(mbr_ifh, &port) != 0 || !port.icl_redundant) {
        bases[0] = 0;
        return 1;
    }
    sat_base_info *info = nullptr;
    (void)qos_util_search_sat_base_info(mbr_ifh, dir, &info);
    uint32_t n = 0;
    // Gaps are skipped: bases of 0x10, 0, 0x20 give 0x10, 0x20 and a return of 2. When no
    // information is filed the loop does not run and the result is 0.
    for (uint32_t b = 0; info && b < SAT_BASE_MAX; b++)
        if (info->base_ifh[b])
            bases[n++] = info->base_ifh[b];
    return n;
}

// Steps through the LAG table: start with a null position, then pass the record returned last. The
// bucket is kept in the file-level cursor, so two walks at a time would disturb each other. `end`,
// when given, becomes 1 once there are no more records.
bsdb *qos_util_lag_bsdb_get_next(const bsdb *position, uint32_t *end)
{
    if (end != nullptr)
        *end = 0;
    if (lag_bsdb == nullptr || lag_bsdb->size == 0) {
        if (end != nullptr)
            *end = 1;
        return nullptr;
    }
    // A null position starts over, and a cursor beyond the table is brought back to the first
    // bucket.
    if (position == nullptr || lag_bsdb_cursor >= lag_bsdb->size)
        lag_bsdb_cursor = 0;
    const queue_type_t *bucket = &lag_bsdb->buckets[lag_bsdb_cursor];
    const hash_entry *e = static_cast<const hash_entry *>(queue_get_next(bucket, nullptr));
    if (position != nullptr) {
        // Step past the given record in the cursor's bucket; when it is gone, the bucket is done.
        while (e != nullptr && e->data != position)
            e = static_cast<const hash_entry *>(queue_get_next(bucket, e));
        if (e != nullptr)
            e = static_cast<const hash_entry *>(queue_get_next(bucket, e));
    }
    // Passes over empty buckets until an entry turns up. With 2048 buckets the walk ends when the
    // cursor is at 2047 and that bucket has nothing more; the cursor goes back to 0.
    while (e == nullptr) {
        if (lag_bsdb_cursor + 1 >= lag_bsdb->size) {
            lag_bsdb_cursor = 0;
            if (end != nullptr)
                *end = 1;
            return nullptr;
        }
        bucket = &lag_bsdb->buckets[++lag_bsdb_cursor];
        e = static_cast<const hash_entry *>(queue_get_next(bucket, nullptr));
    }
    return static_cast<bsdb *>(e->data);
}
