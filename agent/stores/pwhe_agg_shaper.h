// PWHE aggregate shapers, their data: the shaper of a pin-down member
// (`pin_down_mbr`.`agg_shaper_info`), the table `qos_pwhe_agg_shaper_db` that finds a shaper's
// entry and member by its `qos_ifh`, the rebuild of shapers from their checkpoint records (table
// 12) at restart, the test whether a policy is an aggregate-shaper policy, the member's reference
// bandwidth, the request of engine operations 17 and 18 filled from a record, and the resolver
// values of PWHE records.
//
// The work that programs shapers and re-resolves the sub-interfaces on their member lives above
// the stores: agent/changes/qos_ea_pwhe_shaper.h (shapers), agent/changes/qos_ea_pwhe_bw.h
// (bandwidth changes of a PWHE interface), agent/hardware/qos_ea_pwhe_shaper_result.h (results)
// and agent/statistics/qos_ea_pwhe_shaper_stats.h (counter clears).
//
// Memory: an info belongs to its member; table records belong to the table. Thread-safety: none;
// main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/stores/pwhe_db.h"
#include "common/errors.h"
#include "platform/hal/hal_tm.h"

constexpr size_t PWHE_AGG_HAL_HANDLE_BYTES = sizeof(tm_agg_shaper_handle_block);
constexpr size_t PWHE_AGG_RESULT_BYTES = 236;

#pragma pack(push, 1)
// One HAL class result with the queue-id block copied from its bytes 104..111.
struct pwhe_agg_shaper_result {
    uint32_t qid_words[2]; // the second word is the queue id
    uint8_t result[PWHE_AGG_RESULT_BYTES];
};

struct pwhe_agg_shaper_info {
    uint64_t recid; // table-12 record, 0 = none
    uint32_t is_dummy;
    uint64_t qos_ifh;
    uint32_t port;
    uint32_t shape_rate; // kbps; 0 for a dummy
    uint32_t xs_ratio_valid;
    uint8_t hal_handle[PWHE_AGG_HAL_HANDLE_BYTES];
    uint32_t results_valid; // 0 after a restart until read back
    pwhe_agg_shaper_result pn, p1, p2, p3;
};

#pragma pack(pop)

// A record of `qos_pwhe_agg_shaper_db`.
struct pwhe_agg_shaper_db_entry {
    uint64_t qos_ifh;
    uint32_t pwhe_ifh;
    uint32_t mbr_ifh;
    uint32_t dir;
    uint16_t ul_id;
};

extern hash_table *qos_pwhe_agg_shaper_db;

// Error trace points of the aggregate shapers' table and checkpoint records, written here and by
// the shaper work above the stores.
constexpr uint32_t TR_PWHE_AGG_HASH = 0x900290;  // (qos_ifh, rc)
constexpr uint32_t TR_PWHE_AGG_CHKPT = 0x900295; // (handle, rc)

struct bng_params;
struct per_class_rate;
struct subscriber_info;

// Change kind of the aggregate-shaper callers of the sub-interface bandwidth walk.
constexpr uint32_t PWHE_BW_CHANGE_AGG_SHAPER = 3;
// Resolver flags of every PWHE record before the per-record additions.
constexpr uint32_t PWHE_RESOLVER_FLAGS_BASE = 0x781c60;

uint32_t qos_ea_pwhe_agg_shaper_db_hash(const void *key, uint16_t key_len);
int pwhe_agg_shaper_db_compare_key(const void *a, const void *b, uint16_t key_len);

// ---- Table ------------------------------------------------------------------------------------
// 0; 12 when the record cannot be allocated; 0x4fe10400 without the table; the insertion's code.
qos_rc qos_ea_pwhe_agg_shaper_hash_add(uint64_t qos_ifh, const pwhe_db_t *db,
                                       const pin_down_mbr *mbr, uint16_t ul_id);
// 0 after removing and freeing the record (an absent key is logged); 0x4fe10400 without table.
qos_rc qos_ea_pwhe_agg_shaper_hash_remove(uint64_t qos_ifh);
// 0 with the entry, member and slot of the shaper; 2 when any of them is missing.
qos_rc qos_ea_pwhe_agg_shaper_db_search(uint64_t qos_ifh, pwhe_db_t **db, pin_down_mbr **mbr,
                                        uint16_t *ul_id);

// ---- Policies and bandwidths ------------------------------------------------------------------
// True when the direction's coexistence value is not 0 and the policy has one level-1 class,
// one level, and 1 or 2 actions on that class, each a shape or a bandwidth remaining.
bool qos_is_pwhe_aggregate_shaper_policy(const void *policy_handle, uint32_t dir,
                                         uint32_t walker_flags);
// The reference bandwidth of a pin-down member: the parent record's top shaper, else the port
// shaper, else the port speed; a subscriber takes its dummy parent's shaper or its own reference
// bandwidth. A port shaper that is not the member's reference yet (`port_shaper_pending`) is
// passed over. 0 with *rate_kbps; 0x4fe10400 without `rate_kbps`; the port-speed query's code.
qos_rc qos_ea_pwhe_get_pindown_ref_bw(if_qos *parent, uint32_t mbr_ifh, uint32_t *rate_kbps,
                                      uint16_t subslot, uint16_t instance, uint16_t port,
                                      uint32_t dir, subscriber_info *subscriber,
                                      bool port_shaper_pending = false);
// Fills an operation 17/18 request from the record's top class; hands out (and stores in the
// record's `depth0_shaper_value`) the shape peak rate, 0 when the request does not shape.
// 0; 0x4fe10400 without record or request, for a bandwidth of 0, or without top class or `tmp`.
qos_rc qos_ea_fill_cfg_agg_shaper_request_from_ifqos(if_qos *ifq, uint32_t remove, uint32_t excess,
                                                     agg_shaper_cfg_request *req, uint32_t bw_kbps,
                                                     const uint8_t *hal_handle,
                                                     uint32_t *shape_rate_kbps);
// The rate a resolution gave a class for its sub-interfaces: its shape peak rate when set and
// not unlimited, else its bandwidth when set, else its effective rate (bandwidth plus the
// excess share, capped by the peak rate).
uint32_t qos_ea_pwhe_get_bw(const per_class_rate *rates);
// Resolver flags of a PWHE record (0x781c60 with the engine, direction and subscriber additions,
// 0x800000 with `agg_bundle`; sub-interface records in coexistence value 1 lack 0x10).
uint32_t qos_ea_pwhe_resolver_flags(const if_qos *ifq, uint32_t agg_bundle);
// 1 when the record's aggregate bundle applies: the mode is on, its LAG id is below the
// engine's count and it has a port shaper.
uint32_t qos_ea_pwhe_agg_bundle(const if_qos *ifq);

// ---- Shapers ----------------------------------------------------------------------------------
// 0 with the `qos_ifh` of the shaper on the sub-interface's member, or 0 when the member has
// none (a copy: the info is packed); 0x4fe10400 for missing arguments or no entry.
qos_rc qos_ea_pwhe_get_agg_shaper_qos_ifh(const if_qos *sub, uint64_t *qos_ifh);
// True when the member exists and has a shaper.
bool qos_ea_pwhe_pindown_has_agg_shaper(const pin_down_mbr *mbr);
// True for change kind 3 on a non-queuing PWHE member record.
bool qos_ea_pwhe_sub_int_hash_modify_required(uint32_t change_kind, const if_qos *ifq);

// Checkpoint replay: rebuilds one aggregate shaper from its record (the agent process hands it to
// the checkpoint's replay table).
qos_rc qos_ea_replay_pwhe_agg_shaper(uint64_t recid, uint64_t qos_ifh, uint32_t pwhe_ifh,
                                     uint32_t member_ifh, uint32_t dir, uint16_t ul_id,
                                     uint32_t is_dummy, uint32_t port, uint32_t shape_rate,
                                     uint32_t xs_ratio_valid, const uint8_t *hal_handle);
