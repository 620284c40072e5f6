// Small interface, rate and hook operations shared by several subsystems: filling a PWHE attach
// target, the resolver's per-class rate records, comparing attachment headers, interface-type
// tests, an interface-subsystem query, and hooks that keep their call sites but do nothing here.
//
// Keeps `resolved_rates`, the pointer to the resolver's per-class rate array (owned by the rate
// resolver; record k belongs to the class of walk index k - 1). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"
#include "common/if_qos.h"

struct qos_ea_init_data_hdr;
struct subscriber_info;

constexpr size_t QOS_RESOLVED_RATE_RECORD_SIZE = 236;
constexpr uint16_t QOS_MAX_WALK_IDX = 1024;

// The resolver's per-class rate records, or NULL when no policy is being resolved.
extern uint8_t *resolved_rates;
// The summary of the resolution of the policy being processed (class count, depth, queuing
// levels, bundle scaling): the caller of qos_resolve_policy fills it before the walk, and action
// processing reads it. Process-wide scratch, valid during one add, remove or refresh.
struct resolver_policy_info;
extern resolver_policy_info qos_ea_resolver_info;

// ---- Targets and headers
// --------------------------------------------------------------------------

// Fills the attach fields of `tgt` (record, header copy, direction, bandwidth, the 32-byte
// caps-add block, policy handle, flags, interface type, subscriber); leaves `ifh`, `uidb_index`,
// `mbr_count`, `member_info` and `keep_failed_members` as they are. Nothing for a NULL target.
void qos_ea_fill_caps_add_params(qos_ea_caps_tgt_info *tgt, if_qos *rec,
                                 const qos_ea_init_data_hdr *hdr, uint32_t dir, uint32_t intf_kbps,
                                 const void *caps_add_extra, void *policy_handle, uint32_t is_subif,
                                 uint8_t is_subscriber_parent, uint32_t walk_flags,
                                 uint16_t intf_type, subscriber_info *sub_info);
// Returns true when both policy names and both shared-instance names of the two headers are
// equal strings (compared within their fields); false when either header is NULL.
bool qos_ea_policy_class_names_equal(const qos_ea_init_data_hdr *a, const qos_ea_init_data_hdr *b);

// ---- Resolver rate records
// ------------------------------------------------------------------------

// Exchanges the rate records of two walk indexes; 0 (also when there is no rate array), or
// 0x4fe10400 when an index is above 1024.
qos_rc qos_ea_swap_walk_idx_associations(uint16_t walk_idx1, uint16_t walk_idx2);
// Returns the effective rate of one 236-byte rate record: the shape PIR (lowered to the maximum
// rate when that is valid), else the bandwidth, else the fallback value.
uint32_t qos_ea_get_resolved_rate_value(const uint8_t *rate_record);

// ---- Interface types
// ------------------------------------------------------------------------------

// Returns true when the type, or for a sub-interface (25) its parent's type, is 30, 15, 87, 73
// or 28.
bool qos_ea_intf_supports_policer_bucket_sharing(uint16_t intf_type, uint16_t parent_intf_type);
// Returns true for interface types listed in the operational data: 15, 24, 30, 73, 87, 195, 196,
// 203, and a sub-interface (25) whose parent is not PWHE (82) and that is not on a bundle.
bool qos_ea_edm_is_listed_intf_type(uint16_t intf_type, uint16_t parent_intf_type, uint32_t ifh);
// Stores in *out the second answer word of the interface-subsystem query {0, word1, word2}, or
// 0xFFFFFFFF when the query fails; nothing for a NULL `out`.
void qos_ea_get_ifsubsys_value(uint32_t word1, uint32_t word2, uint32_t *out);

// ---- Hooks
// ----------------------------------------------------------------------------------------

// Return 0 and do nothing else: statistics start-up and the flow-QoS counter life cycle.
qos_rc qos_prm_stats_init();
qos_rc qos_ea_alloc_flow_qos_counter(uint32_t *counter_id, uint32_t np_index);
qos_rc qos_ea_free_flow_qos_counter(uint32_t counter_id, uint32_t np_index);
qos_rc qos_ea_mark_flow_qos_counter_used(uint32_t counter_id, uint32_t np_index);
// Leaves *counter as the caller gave it.
void qos_ea_update_np_long_counter(uint32_t np_index, uint32_t *counter);
