// Small interface, rate and hook operations shared by several subsystems: filling a PWHE attach
// target, the resolver's per-class rate records, comparing attachment headers, interface-type
// tests, an interface-subsystem query, and hooks that keep their call sites but do nothing here.
//
// Keeps nothing. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"
#include "common/if_qos.h"

struct qos_ea_init_data_hdr;
struct subscriber_info;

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
