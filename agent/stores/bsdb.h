// Bundle, satellite and port database: one `bsdb` record per port or bundle and direction, filed
// in `port_bsdb` (ports, kinds 1 and 2) or `lag_bsdb` (bundles, kinds 3 and 4), each with its
// interface hash of `bsd_if_info` entries, PWHE context tree (the members of each PWHE interface
// riding on the port or bundle, one `pwhe_bsdb_ctx` node per PWHE interface), 64 member slots and
// the port attributes of port_bw.h; and the satellite base-information records in
// `sat_base_info_tree`.
//
// Memory: a `bsdb` is owned by the table it is filed in and freed by bsdb_delete() /
// bsdb_delete_by_ifqos() (or kept, inert, while it holds a port shaper). `bsd_if_info` values
// are made by the multi-policy bookkeeping and owned by the record's hash: whoever removes one
// frees it, and deleting the record frees those left (and its PWHE member nodes);
// `sat_base_info` records belong to the attach and removal paths. Arrays handed out by
// bsdb_getall_ifhs() belong to the caller.
// Thread-safety: none; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/hash_table.h"
#include "common/containers/avl2.h"

struct if_qos;

constexpr uint32_t BSDB_MAX_EP_PORT = 80;        // ep_port must be below this
constexpr uint32_t BSDB_MAX_SUBSLOT = 3;         // subslot must be below this
constexpr uint32_t BSDB_MAX_VIRTUAL_PORT = 8192; // virtual port must be below this
constexpr uint32_t BSDB_NUM_MBR_SLOTS = 64;      // bundle member slots (ul_id 0..63)
constexpr uint32_t BSDB_NUM_DEFAULT_QUEUES = 4;  // IF_DEFAULT, IF_PRIO_1, IF_PRIO_2, IF_PRIO_3
constexpr uint32_t BSDB_TM_RESULT_BYTES = 236;   // hardware result of one default queue's node
constexpr uint32_t SAT_BASE_MAX = 10;            // base links of one satellite member
constexpr uint32_t BSDB_SAT_RED_ICL_VPORT =
    127; // port key of a satellite main over a redundant ICL

// Kinds of lookup and of record.
enum bsdb_kind : uint32_t {
    BSDB_KIND_NONE = 0,        // made by a port-attribute setter
    BSDB_KIND_PORT_MAIN = 1,   // port, policy on the main interface
    BSDB_KIND_PORT_SUB = 2,    // port, policy on a sub-interface
    BSDB_KIND_BUNDLE_MAIN = 3, // bundle whose main interface carries a policy
    BSDB_KIND_BUNDLE_SUB = 4,  // bundle whose sub-interfaces only carry policies
};

// Which table bsdb_search_sequential() walks.
enum bsdb_table_id : uint32_t { BSDB_TABLE_PORT = 1, BSDB_TABLE_LAG = 2 };

// One port default queue: the two queue identifiers, then the hardware result of its node.
struct bsdb_default_queue {
    uint32_t qid[2];
    uint8_t tm_result[BSDB_TM_RESULT_BYTES];
};
static_assert(sizeof(bsdb_default_queue) == 244);

// One service-fragment element (a record of checkpoint table 11).
struct bsdb_sfrag_elem {
    uint64_t chkpt_recid;
    char name[65];
    uint8_t reserved;
    uint16_t user_count;
    uint8_t node_handle[52];
    uint64_t history[6]; // queue-history counters of removed referring classes
};
static_assert(sizeof(bsdb_sfrag_elem) == 176);
static_assert(offsetof(bsdb_sfrag_elem, user_count) == 74);
static_assert(offsetof(bsdb_sfrag_elem, node_handle) == 76);
static_assert(offsetof(bsdb_sfrag_elem, history) == 128);

constexpr uint32_t PWHE_BSDB_CTX_MAX_MBRS = 64; // members of one PWHE interface on one bsdb

// The members of one PWHE interface riding on one port or bundle (a `bsdb` tree node).
struct pwhe_bsdb_ctx {
    avl2_node_t link; // first member, as the tree requires
    uint32_t pwhe_ifh;
    uint32_t num_mbrs;
    uint32_t mbr_ifh[PWHE_BSDB_CTX_MAX_MBRS];
};
static_assert(offsetof(pwhe_bsdb_ctx, pwhe_ifh) == sizeof(avl2_node_t));

struct bsdb {
    uint32_t type;                           // bsdb_kind of the record
    uint32_t ifh;                            // port or bundle handle, or the ICL's for a satellite
    hash_table *hash;                        // ifh -> bsd_if_info; null while not initialised
    avl2_tree_t pwhe_ctx_tree;               // PWHE contexts keyed by PWHE handle
    uint32_t mbr_ifh[BSDB_NUM_MBR_SLOTS];    // member handle per member id; 0 = empty
    uint32_t mbr_replay[BSDB_NUM_MBR_SLOTS]; // replay flag of the add that filled the slot
    uint32_t port_kbps;                      // port speed; 0 = not learned yet
    uint32_t port_shaper;                    // port-shaper rate in kbps; 0 = none
    uint32_t valid;                          // 1 once the default queues are known
    bsdb_default_queue default_queues[BSDB_NUM_DEFAULT_QUEUES];
    bsdb_sfrag_elem *sfrag_array; // one element per class of the defining policy, or null
};
static_assert(offsetof(bsdb, hash) == 8);
static_assert(offsetof(bsdb, pwhe_ctx_tree) == 16);
static_assert(offsetof(bsdb, mbr_ifh) == 40);
static_assert(offsetof(bsdb, port_kbps) == 552);
static_assert(offsetof(bsdb, default_queues) == 564);
static_assert(offsetof(bsdb, sfrag_array) == 1544);
static_assert(sizeof(bsdb) == 1552);

// An interface's entry in a record's `hash`.
struct bsd_if_info {
    uint32_t policy_type; // 0 single policy, 1 sequenced pair
    uint32_t reserved;
    union {
        if_qos *ifq;      // policy type 0
        uint8_t seq_bits; // policy type 1: 0x2 sequence 1, 0x4 sequence 2
        uint64_t word;
    } info;
    uint32_t applied_seq; // 1 << sequence id of the sequences applied during a modification
};
static_assert(sizeof(bsd_if_info) == 24);
static_assert(offsetof(bsd_if_info, info) == 8);

// Base links of one satellite member and direction.
struct sat_base_info {
    avl2_node_t link; // first member, as the tree requires
    uint32_t ul_ifh;  // key, with dir
    uint32_t dir;
    uint32_t base_ifh[SAT_BASE_MAX]; // base handle per base index
    uint16_t base_count;             // occupied base slots, 1..10
};
static_assert(offsetof(sat_base_info, ul_ifh) == 24);

// Packed table keys.
struct __attribute__((packed)) bsdb_port_key {
    uint32_t dir;
    uint8_t subslot;
    uint8_t ifsubsys;
    uint8_t ep_port;
    uint16_t virtual_port;
};
static_assert(sizeof(bsdb_port_key) == 9);

struct __attribute__((packed)) bsdb_lag_key {
    uint32_t dir;
    uint16_t lag_id;
    uint16_t virtual_port;
};
static_assert(sizeof(bsdb_lag_key) == 8);

// The two record tables and the satellite base tree.
extern hash_table *port_bsdb;
extern hash_table *lag_bsdb;
extern avl2_tree_t sat_base_info_tree;

// ---- Tables -------------------------------------------------------------------------------
// Returns 0 after creating `port_bsdb`, `lag_bsdb` and `sat_base_info_tree` when missing; the
// creation's code otherwise. Does not touch tables that exist.
uint32_t bsdb_tables_init(void);
// Each returns 0 after creating its table when missing, hash_new's code otherwise
// (qos_util_api_init creates them one by one, in its own order).
uint32_t port_bsdb_create(void);
uint32_t lag_bsdb_create(void);
// Empties the satellite base tree's filing; frees no record.
void sat_base_info_tree_init(void);
// Frees every filed record with its interface hash, both tables and the satellite base tree's
// filing (not the satellite records, which their owners free). For process end and tests.
void bsdb_tables_destroy(void);
// Bucket functions of the tables: one-at-a-time hash masked to the bucket count.
uint32_t port_bsdb_hash(const void *key, uint16_t key_len);
uint32_t lag_bsdb_hash(const void *key, uint16_t key_len);
// Hash of a record's interface hash, whose buckets follow its entries from 512 up (a record of
// at most 512 interfaces keeps 512 and walks them in the same order): the whole hash.
uint32_t bsdb_hash(const void *key, uint16_t key_len);
// Returns 0 when the first 4 bytes of both keys are equal, whatever the length.
int bsdb_compare_key(const void *a, const void *b, uint16_t key_len);
// Orders PWHE contexts by the raw bytes of the PWHE handle that follows their tree link.
int pwhe_ctx_avl_compare(const void *a, const void *b);
// Orders satellite base records by their 8-byte {ul_ifh, dir} key, bytewise.
int sat_base_info_avl_compare(const void *a, const void *b);

// ---- Records ------------------------------------------------------------------------------
// Returns 0 after creating the record's interface hash; 0x4fe10200 / 0x4fe10400 when that fails.
// Initialises the PWHE context tree empty in either case.
uint32_t bsdb_init_bsdb_internals(bsdb *db);
// Finds or creates the record of the key; *out may carry the caller's earlier search result.
// Clears the 64 member slots. Returns 0 with the record, 0x4fe10400 for a bad key or kind,
// 0x4fe10200 when a record cannot be made, or the table insert's failure.
uint32_t bsdb_new(uint32_t kind, uint32_t ifh, uint32_t alt_ifh, uint32_t dir, uint32_t subslot,
                  uint32_t ifsubsys, uint32_t ep_port, uint32_t lag_id, uint32_t virtual_port,
                  uint32_t use_alt, bsdb **out);

// ---- PWHE member nodes -------------------------------------------------------------------
// 0; 12 when a node cannot be allocated; 0x4fe10400 when the node already holds 64 members.
qos_rc qos_ea_insert_bsdb_avl(bsdb *db, uint32_t pwhe_ifh, uint32_t mbr_ifh);
// 0 always; removes the node once its last member is gone.
qos_rc qos_ea_delete_bsdb_avl(bsdb *db, uint32_t pwhe_ifh, uint32_t mbr_ifh);
// Appends each node's PWHE handle to the counted u32 array `out` (sized by the caller).
void qos_ea_bsdb_avl_walk(const bsdb *db, uint32_t *out);
// Frees every node of a `bsdb`'s tree (record teardown).
void qos_ea_bsdb_avl_free_all(bsdb *db);

// ---- Search and removal -------------------------------------------------------------------
// Returns 0 with the record of the interface (or none); does not unlink it.
uint32_t bsdb_search(uint32_t kind, uint32_t ifh, uint32_t dir, bsdb **out, uint32_t icl_ifh);
// Returns 0 with the record of the interface through the platform's port and LAG queries,
// unlinking it when `remove` is set (a port record with a port shaper stays filed).
uint32_t bsdb_search_internal(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t remove,
                              bsdb **out, uint32_t icl_ifh);
// Unlinks and frees the interface's record (keeping a port record with a port shaper, without
// its hash). Does not free the `bsd_if_info` values.
void bsdb_delete(uint32_t kind, uint32_t ifh, uint32_t dir, uint32_t icl_ifh);
// Returns 0 with the record named by the interface record's own fields, no platform query.
uint32_t bsdb_search_by_ifqos(uint32_t kind, const if_qos *ifq, uint32_t remove, bsdb **out);
// As bsdb_delete() on the record bsdb_search_by_ifqos() finds.
void bsdb_delete_by_ifqos(uint32_t kind, const if_qos *ifq);
// Finds the first record of a table whose ifh and key direction match, with its key parts
// (0 where the table's key lacks them); all 0 and no record when nothing matches.
void bsdb_search_sequential(uint32_t table, uint32_t ifh, uint32_t dir, bsdb **out,
                            uint32_t *subslot, uint32_t *ifsubsys, uint32_t *ep_port,
                            uint32_t *lag_id, uint32_t *virtual_port);
// Returns 0 with two counted arrays (word 0 = count): the interface handles of the record's hash
// and the PWHE handles of its context tree; 12 when an allocation fails. The caller frees both.
uint32_t bsdb_getall_ifhs(const bsdb *db, uint32_t **ifhs, uint32_t *num_ifhs, uint32_t **pwhe_ifhs,
                          uint32_t *num_pwhe);

// ---- Plain table access (no bounds checks) ------------------------------------------------
uint32_t qos_util_search_port_bsdb(uint32_t dir, uint32_t subslot, uint32_t ifsubsys,
                                   uint32_t ep_port, uint32_t virtual_port, bsdb **out);
uint32_t qos_util_insert_port_bsdb(uint32_t dir, uint32_t subslot, uint32_t ifsubsys,
                                   uint32_t ep_port, uint32_t virtual_port, bsdb *db);
// Unlinks a port record without freeing it; refuses subslot > 2, ep_port >= 80, dir >= 2.
void qos_util_delete_port_bsdb(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                               uint32_t virtual_port, uint32_t dir);
uint32_t qos_util_search_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port, bsdb **out);
uint32_t qos_util_insert_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port, bsdb *db);
// Unlinks a bundle record without freeing it; refuses out-of-range keys.
void qos_util_delete_lag_bsdb(uint32_t dir, uint32_t lag_id, uint32_t virtual_port);
// Returns the `lag_bsdb` record after `position` (the first one for null), walking the buckets with
// a cursor kept in this module; after the last one returns null with *end = 1 and resets the
// cursor. A record unlinked between two calls ends its bucket's part of the walk.
bsdb *qos_util_lag_bsdb_get_next(const bsdb *position, uint32_t *end);

// ---- Satellite base information -----------------------------------------------------------
// Returns 0 after filing the record; 0x4fe10400 for a null record.
uint32_t qos_util_insert_sat_base_info(sat_base_info *info);
// Unlinks a filed record without freeing it; always 0.
uint32_t qos_util_remove_sat_base_info(sat_base_info *info);
// Returns 0 with the record of {ul_ifh, dir} or none; 0x4fe10400 without an out-parameter.
uint32_t qos_util_search_sat_base_info(uint32_t ul_ifh, uint32_t dir, sat_base_info **out);
// Fills `bases` (SAT_BASE_MAX entries) with the base handles under which the records of bundle
// member `mbr_ifh` are keyed, in base-slot order, and returns their count: the base links of a
// satellite access port over a redundant ICL (none while its base information is missing), else
// the one base 0 (also for no member).
uint32_t qos_util_member_bases(uint32_t mbr_ifh, uint32_t dir, uint32_t *bases);
