// PWHE aggregate shapers: the shaper of a pin-down member (`pin_down_mbr`.`agg_shaper_info`),
// the table `qos_pwhe_agg_shaper_db` that finds a shaper's entry and member by its `qos_ifh`,
// the test whether a policy is an aggregate-shaper policy, the member's reference bandwidth,
// the add, re-programming and removal of real and dummy shapers in the traffic manager (engine
// operations 17 add, 18 modify, 19 remove, 20 read results), their checkpoint records (table
// 12), statistics-id maps and counter clears, and the rebuild of shapers at restart. Also the
// bandwidth change of a PWHE interface on one pin-down member (pwhe_bw.cpp).
//
// A failure undoes what the failing call created: a shaper added by operation 17 is removed
// again (operation 19) when a later step of the same call fails, and its info, table record and
// checkpoint record go with it. A failure of a re-programming (operation 18) keeps the shaper as
// the hardware now holds it and returns the code.
//
// Memory: an info belongs to its member; table records belong to the table; a member created
// here belongs to its entry's slot. Thread-safety: none; main thread only.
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
// bandwidth. 0 with *rate_kbps; 0x4fe10400 without `rate_kbps`; the port-speed query's code.
qos_rc qos_ea_pwhe_get_pindown_ref_bw(if_qos *parent, uint32_t mbr_ifh, uint32_t *rate_kbps,
                                      uint16_t subslot, uint16_t instance, uint16_t port,
                                      uint32_t dir, subscriber_info *subscriber);
// Fills an operation 17/18 request from the record's top class; hands out (and stores in the
// record's `depth0_shaper_value`) the shape peak rate, 0 when the request does not shape.
// 0; 0x4fe10400 without record or request, for a bandwidth of 0, or without top class or `tmp`.
qos_rc qos_ea_fill_cfg_agg_shaper_request_from_ifqos(if_qos *ifq, uint32_t remove, uint32_t excess,
                                                     agg_shaper_cfg_request *req, uint32_t bw_kbps,
                                                     const uint8_t *hal_handle,
                                                     uint32_t *shape_rate_kbps);
// Copies a response's results into the member's info (and on operation 17 the handle block,
// and the record's `qos_ifh` and `port` when a record is given); with a record, populates its
// top class from the shaper's result and checkpoints the record. 0, 0x4fe10400 (no member or
// info, or the record has no top class) or the save's code.
qos_rc qos_ea_update_agg_shaper_info(if_qos *ifq, pin_down_mbr *mbr,
                                     const agg_shaper_response *resp, uint32_t op);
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
// For a queuing sub-interface member record in coexistence value 2, creates the member's dummy
// shaper at the record's `intf_kbps_configured` unless the member has a shaper. 0 or a code;
// nothing stays behind on failure.
qos_rc qos_ea_check_n_create_dummy_pwhe_agg_shaper(pwhe_db_t *db, if_qos *ifq);
// The aggregate-shaper member record of a PWHE main interface: programs its policy as the
// member's shaper (operation 17, or 18 over an existing dummy or shaper) after verifying the
// sub-interfaces on that member at the shaper's rate. 0 or a code.
qos_rc qos_ea_add_pwhe_agg_shaper_mbr(if_qos *ifq);
// Re-programs the member's shaper at the record's `intf_kbps_configured` (operation 18); 0 when
// the record is not programmed.
qos_rc qos_ea_modify_bw_pwhe_agg_shaper_mbr(if_qos *ifq);
// Removes the policy from the member's shaper: back to a dummy (operation 18) while counted
// queuing sub-interfaces remain, else removed (operation 19); the sub-interfaces are updated to
// the record's programmed bandwidth. 0 when the record is not programmed.
qos_rc qos_ea_remove_pwhe_agg_shaper_mbr(if_qos *ifq);
// Reads a shaper's results back from the hardware into its info (operation 20).
qos_rc qos_ea_pwhe_get_agg_shaper_result(pwhe_db_t *db, pin_down_mbr *mbr);
// 0 with the `qos_ifh` of the shaper on the sub-interface's member, or 0 when the member has
// none (a copy: the info is packed); 0x4fe10400 for missing arguments or no entry.
qos_rc qos_ea_pwhe_get_agg_shaper_qos_ifh(const if_qos *sub, uint64_t *qos_ifh);
// Clears the counters of a shaper and of the non-queuing sub-interfaces on its member.
qos_rc qos_ea_clear_pwhe_agg_shaper_stats(if_qos *ifq);
// True when the member exists and has a shaper.
bool qos_ea_pwhe_pindown_has_agg_shaper(const pin_down_mbr *mbr);
// Removes a member's dummy shaper from the hardware, the table and the checkpoint; 0 when the
// member has none (or a real one). A hardware failure keeps the info and is returned.
qos_rc qos_ea_remove_dummy_pwhe_agg_shaper(pin_down_mbr *mbr, pwhe_db_t *db);

// ---- Bandwidth change (pwhe_bw.cpp) -----------------------------------------------------------
// Re-resolves (or, verify-only, verifies) the main interface's member record of `mbr_ifh` (the
// interface itself when 0) and then every sub-interface on that member. 0 or the first code.
qos_rc qos_ea_process_pwhe_bw_change(uint32_t pwhe_ifh, uint32_t dir, uint32_t ifh,
                                     uint32_t mbr_ifh, uint32_t bw_kbps, uint32_t change_kind,
                                     uint32_t word1, uint32_t word2, const bng_params *params,
                                     uint32_t verify_only, uint32_t agg_bundle);
// The sub-interfaces of the entry on one member: each is verified (subscribers always) or
// updated at `bw_kbps`. A sub-interface whose member record cannot be found is skipped; a shared-
// instance user whose instance record is missing is skipped too, and the lookup's code (or
// 0x4fe10400) returned after the walk. A failed verification or update stops the walk. Returns 0 or
// the first failure's code; *num_subint = the sub-interfaces handled (0 when the walk stopped).
qos_rc qos_ea_process_pwhe_subint_bw_change(pwhe_db_t *db, uint32_t dir, uint32_t mbr_ifh,
                                            uint32_t bw_kbps, uint32_t change_kind, uint32_t word1,
                                            uint32_t word2, const bng_params *params,
                                            uint32_t verify_only, uint32_t agg_bundle,
                                            uint32_t *num_subint);
// True for change kind 3 on a non-queuing PWHE member record.
bool qos_ea_pwhe_sub_int_hash_modify_required(uint32_t change_kind, const if_qos *ifq);

// Checkpoint replay: rebuilds one aggregate shaper from its record (the agent process hands it to
// the checkpoint's replay table).
qos_rc qos_ea_replay_pwhe_agg_shaper(uint64_t recid, uint64_t qos_ifh, uint32_t pwhe_ifh,
                                     uint32_t member_ifh, uint32_t dir, uint16_t ul_id,
                                     uint32_t is_dummy, uint32_t port, uint32_t shape_rate,
                                     uint32_t xs_ratio_valid, const uint8_t *hal_handle);
