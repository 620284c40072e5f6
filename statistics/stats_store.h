// Per-interface statistics records (`ifh_main`) and their store.
//
// Keeps: every record in a tree keyed by qos_ifh, the rate-walk list (creation order) with its
// resume cursor `cur_rate_ifh_main`, the parent blocks (`child_stats`) with their child hashes,
// and the shared child-key vector. The store owns the records: they are calloc'ed by CREATE and
// released only through qos_stats_release_ifh_main(), which also detaches a record from its
// parents, from service accounting and from the collector. Thread-safety: none; every caller
// holds qos_ea_stats_mutex.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "statistics/stats_hash.h"
#include "statistics/tallyra_form.h"

struct service_acct;

struct rate_stats_entry {
    stats_val_t kbytes_old;
    stats_val_t rate_old;      // kbit/s
    stats_val_t timestamp_old; // ms, 0 = none yet
};

// Service-accounting item, one per counter (32 bytes).
struct sa_item {
    uint8_t stat_type;
    uint8_t pad[3];
    int32_t statsd_msg_buffer_idx;
    int32_t parent_statsd_msg_buffer_idx;
    uint32_t pad2;
    uint64_t byte_stamp;
    uint64_t pkt_stamp;
};
static_assert(sizeof(sa_item) == 32);

struct child_stats {
    qos_stats_hash *child_hash;
    uint64_t trans_pkts_sum, trans_bytes_sum;
    uint64_t drop_pkts_sum, drop_bytes_sum;
    uint32_t trans_rate_sum, drop_rate_sum; // kbit/s, saturating
};

struct subif_stats {
    uint64_t xmit_pkts, xmit_bytes, xmit_pkts_stamp, xmit_bytes_stamp;
    uint64_t drop_pkts, drop_bytes, drop_pkts_stamp, drop_bytes_stamp;
};

struct stats_classinfo {
    uint32_t class_ids[2];
    uint32_t stats_id;
    uint16_t node_flags;
    uint16_t police_flags;
    uint8_t num_wred;
    uint8_t depth;
    uint8_t sfrag_info;
    uint8_t sfrag_linked; // this class sits in its parent class's sfrag_hash
    uint16_t psfrag_walk_idx;
    uint8_t node_handle[NODE_HANDLE_BYTES];
    struct service_acct *service_acct;
    struct service_acct_user *sa_user; // this class's user entry in service_acct
    child_stats *sfrag_stats;
};

enum : uint8_t {
    IFH_MAIN_IN_SVLAN_HASH = 0x01,
    IFH_MAIN_RESTAMP = 0x02,
    IFH_MAIN_IN_PWHE_HASH = 0x04, // internal: sits in its PWHE aggregator's hash
    IFH_MAIN_MAC_IN_MAC = 0x08,
};

struct ifh_main {
    uint64_t qos_ifh;
    ifh_main *prev, *next;
    rate_stats_entry *rate_stats;
    uint32_t num_rate_stats;
    stats_val_t last_rate_ts;
    child_stats *svlan_stats;
    child_stats *pwhe_stats;
    sa_item *stats_helper;
    subif_stats *subif_stats_helper;
    subif_stats *main_if_stats_helper;
    uint8_t flags;
    uint8_t listed; // on the rate-walk list
    uint32_t num_service_class;
    uint32_t num_classes;
    uint8_t sfrag_info;
    uint32_t sfrag_count;
    uint32_t is_satellite;
    uint32_t subif_ifh;
    uint32_t main_ifh;
    uint64_t svlan_parent; // parents this record is linked into (0 none)
    uint64_t pwhe_parent;
    uint64_t sfrag_parent;
    stats_classinfo classes[];
};

// Bits of qos_ifh that the library reads.
inline uint32_t ifh_np(uint64_t qos_ifh)
{
    return (uint32_t)((qos_ifh >> 40) & 0x7);
}
inline bool ifh_egress(uint64_t qos_ifh)
{
    return (qos_ifh >> 39) & 1;
}
inline bool ifh_pwhe(uint64_t qos_ifh)
{
    return (qos_ifh >> 37) & 1;
}

extern ifh_main *cur_rate_ifh_main;

// Adds two counts, stopping at the largest value instead of wrapping.
inline uint64_t stats_sat_add(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Zeroes the six sums of a parent block (its hash stays).
inline void qos_stats_zero_sums(child_stats *cs)
{
    cs->trans_pkts_sum = cs->trans_bytes_sum = cs->drop_pkts_sum = cs->drop_bytes_sum = 0;
    cs->trans_rate_sum = cs->drop_rate_sum = 0;
}

// ---- Record tree and rate list ------------------------------------------------------------
// Returns 0; clears the tree (records are not freed: call qos_util_remove_all_ifh_main first).
int tallyra_avl_init();
// Inserts rec in the tree and, when in_list, at the tail of the rate list. Returns 0, 17 when
// the key is taken, QOS_EA_ERR_NOMEM.
qos_rc qos_util_insert_ifh_main_in_avl(ifh_main *rec, int in_list);
// Returns the record of qos_ifh or null.
ifh_main *qos_util_search_ifh_main_by_qos_ifh(uint64_t qos_ifh);
// Takes the record out of the tree (not the list) and hands it back.
qos_rc qos_util_remove_ifh_main_from_avl(uint64_t qos_ifh, ifh_main **rec);
void qos_util_insert_ifh_main_in_list(ifh_main *rec);
// Unlinks rec from the list, moving the cursor past it; null and unlisted records are ignored.
void qos_util_remove_ifh_main_in_list(ifh_main *rec);
ifh_main *qos_util_first_ifh_main();
// Number of records in the tree.
uint32_t qos_util_num_ifh_main();
// Formats the key with "%llx" into one static buffer (overwritten by the next call).
const char *qos_stats_util_qos_ifh_2_str(uint64_t qos_ifh);

// ---- Records ------------------------------------------------------------------------------
// Returns a zeroed record with room for num_classes classes, or null.
ifh_main *qos_stats_alloc_ifh_main(uint32_t num_classes);
// Detaches rec from every parent hash, service accounting (without reports), the collector,
// the tree and the list; tears its SVLAN and PWHE children down the same way; frees it and
// every block it owns. The one way a record goes away. With notify_collector the record's
// sub-interface accounting entries are marked deleted.
void qos_stats_release_ifh_main(ifh_main *rec, int notify_collector);
// Frees every record (DELETE ALL), each through qos_stats_release_ifh_main().
void qos_util_remove_all_ifh_main();

// Frees every record, listed or not, and the shared scratch (library shutdown).
void qos_stats_store_shutdown();

// ---- Child hashes -------------------------------------------------------------------------
qos_rc qos_util_insert_sub_hash_in_ifh_main(ifh_main *child, ifh_main *svlan, int create);
qos_rc qos_util_insert_sfrag_hash_in_ifh_main_class(ifh_main *child, ifh_main *parent,
                                                    uint32_t walk_idx, int create);
qos_rc qos_util_insert_pwhe_sub_hash_in_ifh_main(ifh_main *child, ifh_main *pwhe, int create);
// Fills child_stats_iter_ctx with the keys of every child of hash and sets count.
// Returns 0, 22 (null argument), 12 (no memory) or the iteration's error.
qos_rc child_iterator_wrapper(qos_stats_hash *hash, uint32_t *count);
// The keys collected by the last child_iterator_wrapper() call.
const uint64_t *child_stats_iter_keys();
// Returns a zeroed child_stats block, or null.
child_stats *qos_stats_alloc_child_stats();
