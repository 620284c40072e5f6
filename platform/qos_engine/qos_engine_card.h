// The "engine" section of card.json as the capability queries read it: every key with its
// default for the engine type in force. Private to platform/qos_engine.
//
// Memory: plain values. Thread-safety: read_engine_card() reads the runtime's cached document and
// the atomic settings; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace qos_engine_card
{

enum class vlan_match { none, main, main_or_l3, all };

struct engine_card {
    int type; // 1..4 (or what a test set)
    uint32_t num_lag_ids;
    uint16_t km_max_policy_maps;
    uint32_t min_shape_rate_kbps;
    uint32_t min_shape_burst_bytes;
    bool all_np_virtual_interface;
    bool three_level_policer;
    bool hash_results_modify;
    bool ingress_prio_queues;
    bool wred_full_dscp_map;
    vlan_match vlan;
    uint32_t wred_max_curves;
    uint32_t max_level_queues;
    uint32_t max_priority_queues;
    uint32_t qid_offset;
    int acos_with_min_bw; // -1: leave acos alone
    int l1_overhead_adjust_bytes;
    uint32_t ipg_bytes;
    uint32_t rate_min_intv_ms;
    uint32_t rate_processing_intv_ms;
};

// Reads the section; a malformed key takes its default and, with `errors`, adds a text that
// names it.
engine_card read_engine_card(std::vector<std::string> *errors = nullptr);

// The control command "qos_engine" (docs/control-protocol.md).
plat::json ctl_qos_engine(const plat::json &req);

} // namespace qos_engine_card
