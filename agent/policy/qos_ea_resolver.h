// The rate resolver: turns a policy's relative rates (percentages, ratios, time and packet
// units) into absolute rates against an interface's bandwidths, into the per-class result
// records that `resolved_rates` (agent/stores/small_ops.h) points at after a successful
// resolution, record k for the class of walk index k - 1.
//
// Memory: the per-class records belong to the resolver; callers clear `resolved_rates` after
// use. The summary and the port-shaper pair live in the caller. Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qos_rate.h"

// Resolver flag bits that the stores and attach paths compose.
constexpr uint32_t QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER = 0x1;
constexpr uint32_t QOS_RESOLVER_FLAGS_NO_L4_SHAPING = 0x2;
constexpr uint32_t QOS_RESOLVER_FLAGS_EGRESS_QUEUES = 0x10;
constexpr uint32_t QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX = 0x80;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT = 0x100;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_TARGET = 0x2000;
constexpr uint32_t QOS_RESOLVER_FLAGS_AGG_BUNDLE = 0x800000;
// Bases of a subscriber dry run: egress on a card outside the low-queue set, and otherwise.
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_EGRESS = 0x1470;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER = 0x1460;

// The resolver's summary of one policy (cleared by the caller).
struct resolver_policy_info {
    uint32_t ancp_not_applied; // 0 with an ANCP rate given: the ANCP rate was applied
    uint32_t num_classes;
    uint32_t policy_depth;
    uint32_t queuing_levels;
    uint32_t warnings;
    uint32_t reserved;
    char err_str[256];
    uint32_t reserved2[2];
};
static_assert(sizeof(resolver_policy_info) == 288);
static_assert(offsetof(resolver_policy_info, err_str) == 24);

// Set when the policy is a port-shaper-only policy.
struct qos_port_shaper_pair {
    uint32_t port_shaper;
    uint32_t l1_shaper;
};

// ---- Resolution ---------------------------------------------------------------------------
// Returns 0 with *rates pointing at the per-class records and `info` filled, or the failure's
// code with `info->err_str` set. Programs nothing.
uint32_t qos_resolve_policy(void *policy_handle, uint32_t ifh, qos_rate intf_bw, qos_rate ancp_bw,
                            uint32_t walk_flags, uint32_t egress, uint8_t **rates,
                            uint32_t resolver_flags, resolver_policy_info *info,
                            qos_port_shaper_pair *port_shaper, qos_rate igmp_bw,
                            qos_rate min_shape_bw, qos_rate bundle_bw, qos_rate port_bw);
