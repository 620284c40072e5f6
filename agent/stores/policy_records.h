// The records the stores share with policy and the walks above them: the rate
// resolver's per-class record (`per_class_rate`) with its field codes, the resolver flags callers
// compose, the summary of a resolution (`resolver_policy_info`), the L1-shaper out-parameter, and
// the verification context with the sequenced-policy record.
//
// They sit here, below policy, so that the stores' PWHE and subscriber data can hold and read
// them without including a policy header; policy (qos_ea_resolver.h, qos_ea_verify.h) includes
// this header and owns what they mean. Types only: nothing is kept here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qos_rate.h"

// ---- Resolver flags ---------------------------------------------------------------------------
constexpr uint32_t QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER = 0x1;
constexpr uint32_t QOS_RESOLVER_FLAGS_NO_L4_SHAPING =
    0x2; // composed by callers; the resolver does not read it
constexpr uint32_t QOS_RESOLVER_FLAGS_TOP_LEVEL_QUEUES = 0x8;
constexpr uint32_t QOS_RESOLVER_FLAGS_PRIORITY_QUEUES = 0x10; // every priority class gets a queue
constexpr uint32_t QOS_RESOLVER_FLAGS_NO_GRANDPARENT_BW = 0x20;
constexpr uint32_t QOS_RESOLVER_FLAGS_CHECK_CHILD_QUEUES = 0x40;
constexpr uint32_t QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX = 0x80;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT = 0x100;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_TARGET = 0x2000;
constexpr uint32_t QOS_RESOLVER_FLAGS_NP_ALL_VIRTUAL = 0x4000;
constexpr uint32_t QOS_RESOLVER_FLAGS_SAT_BUNDLE_MEMBER = 0x10000;
constexpr uint32_t QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING = 0x20000;
constexpr uint32_t QOS_RESOLVER_FLAGS_SAT_L2FAB = 0x40000;
// A rate above its parent's is lowered to it instead of refused (outside a modification batch).
constexpr uint32_t QOS_RESOLVER_FLAGS_AGG_BUNDLE = 0x800000;
// Bases of a subscriber dry run: egress on a card outside the low-queue set, and otherwise.
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER_EGRESS = 0x1470;
constexpr uint32_t QOS_RESOLVER_FLAGS_SUBSCRIBER = 0x1460;

// Priority levels 1..7 that share one queue per policy level.
constexpr uint32_t QOS_RESOLVER_FLAGS_SHARED_PRIO[7] = {0x400,    0x800,    0x1000,  0x80000,
                                                        0x100000, 0x200000, 0x400000};

// ---- Per-class results ------------------------------------------------------------------------
// `valid_fields` bits.
constexpr uint32_t QOS_RATE_VALID_POLICER = 0x1;
constexpr uint32_t QOS_RATE_VALID_MIN_BW = 0x2; // minimum bandwidth and sharing resolved
constexpr uint32_t QOS_RATE_VALID_SHAPER = 0x4;
constexpr uint32_t QOS_RATE_VALID_PRIO_QLIMIT = 0x8;
constexpr uint32_t QOS_RATE_VALID_SINGLE_TOP_CLASS = 0x10; // record 0 only
constexpr uint32_t QOS_RATE_VALID_CHILD_QUEUES = 0x20;
constexpr uint32_t QOS_RATE_VALID_PRIO_OWN_QUEUE = 0x40;
constexpr uint32_t QOS_RATE_VALID_QUEUE_WRED_QLIMIT = 0x80;
constexpr uint32_t QOS_RATE_VALID_POLICER_PPS = 0x100;
constexpr uint32_t QOS_RATE_VALID_FLOW_KEY = 0x200;
constexpr uint32_t QOS_RATE_VALID_QUEUE = 0x400;
constexpr uint32_t QOS_RATE_VALID_MIN_BW_ACTION = 0x800;

// Queue type codes (field `queue`). The shared-priority and interface-priority codes of priority
// level n (1..7) are the base plus n.
constexpr uint32_t IF_DEFAULT = 0;           // the interface's default queue
constexpr uint32_t POLICY_DEFAULT = 1;       // the queue of the level's class-default
constexpr uint32_t TYPE_NEW_SHARED_BASE = 1; // 2..8: first class of a shared priority level
constexpr uint32_t TYPE_LEVEL_Priority_QUEUE_BASE = 8; // 9..15: a later class of that level
constexpr uint32_t IF_PRIO_BASE = 15;                  // 16..22: the interface's priority queue
constexpr uint32_t IF_PRIO_1 = IF_PRIO_BASE + 1;
constexpr uint32_t IF_PRIO_2 = IF_PRIO_BASE + 2;
constexpr uint32_t IF_PRIO_3 = IF_PRIO_BASE + 3;
constexpr uint32_t TYPE_NEW = 23; // a queue of the class's own
constexpr uint32_t QUEUE_TYPE_PARENT = 24;

// Policer kinds (`policer_type`).
constexpr uint32_t QOS_POLICER_NONE = 0;
constexpr uint32_t QOS_POLICER_1R2C = 1;
constexpr uint32_t QOS_POLICER_1R3C = 2;
constexpr uint32_t QOS_POLICER_2R3C = 3;
constexpr uint32_t QOS_POLICER_CONFORM_AWARE_PARENT = 4;
constexpr uint32_t QOS_POLICER_UNDER_PARENT_POLICER = 5; // no policer; the parent's applies

// The unset shaper of a queued class without priority.
constexpr uint32_t QOS_RATE_UNLIMITED = 0xFFFFFFFF;

// The resolved rates of one class: rates in kbps, bursts and sizes in bytes unless said.
struct per_class_rate {
    rate_param min_bw;     // reference for the min-bandwidth of the children
    rate_param bw_rem_cfg; // as configured: percent or ratio
    uint32_t valid_fields; // QOS_RATE_VALID_*
    uint32_t policer_type; // QOS_POLICER_*
    uint32_t policer_pps;
    uint32_t parent_policer;
    uint32_t max_tx_rate_valid;
    rate_param cir; // pps policer: unit 10
    rate_param pir;
    rate_param bc; // pps policer: packets, unit 14
    rate_param be;
    rate_param max_tx_rate;
    uint32_t queue;       // queue type code
    rate_param queue_len; // bytes, or us / ms as configured
    uint32_t q_level;
    uint32_t service_mode;
    rate_param bw;
    rate_param level_min_bw_sum; // unit word stays 0
    rate_param parent_bw;
    rate_param bw_rem; // percent or ratio
    uint32_t default_wfq_bw_rem;
    rate_param parent_bw_rem;
    rate_param bw_rem_avail;
    uint32_t level_min_bw;
    uint32_t level_max_bw;
    uint32_t level_min_bw_rem;
    uint32_t level_max_bw_rem;
    rate_param shape_cir;
    rate_param shape_pir;
    rate_param shape_be;
    uint32_t shape_be_default;
    rate_param prio_rate;
    rate_param service_rate_3p;
    rate_param service_rate_2p;
    rate_param cac_flow_rate;
    rate_param cac_rate;
    uint16_t cac_idle_timeout;
};
static_assert(sizeof(per_class_rate) == 236);
static_assert(offsetof(per_class_rate, valid_fields) == 16);
static_assert(offsetof(per_class_rate, cir) == 36);
static_assert(offsetof(per_class_rate, max_tx_rate) == 68);
static_assert(offsetof(per_class_rate, queue) == 76);
static_assert(offsetof(per_class_rate, q_level) == 88);
static_assert(offsetof(per_class_rate, bw) == 96);
static_assert(offsetof(per_class_rate, default_wfq_bw_rem) == 128);
static_assert(offsetof(per_class_rate, level_min_bw) == 148);
static_assert(offsetof(per_class_rate, shape_cir) == 164);
static_assert(offsetof(per_class_rate, shape_pir) == 172);
static_assert(offsetof(per_class_rate, shape_be_default) == 188);
static_assert(offsetof(per_class_rate, prio_rate) == 192);
static_assert(offsetof(per_class_rate, service_rate_3p) == 200);
static_assert(offsetof(per_class_rate, cac_idle_timeout) == 232);

constexpr size_t QOS_RESOLVED_RATE_RECORD_SIZE = sizeof(per_class_rate);

// ---- Summary of a resolution ----------------------------------------------------------------
// `clamp_flags`: rates lowered to the parent rate instead of being refused.
constexpr uint32_t QOS_CLAMP_POLICER_CIR = 0x10000000;
constexpr uint32_t QOS_CLAMP_POLICER_PIR = 0x20000000;
constexpr uint32_t QOS_CLAMP_MIN_BW = 0x40000000;
constexpr uint32_t QOS_CLAMP_SHAPER = 0x80000000;

constexpr size_t QOS_RESOLVER_ERR_STR_LEN = 256;

// Cleared by the caller, filled by the resolver.
struct resolver_policy_info {
    uint32_t ancp_below_shaper;
    uint32_t num_cl;
    uint32_t max_hierarchy;
    uint32_t mqc_level_depth; // queuing levels
    uint32_t clamp_flags;     // QOS_CLAMP_*
    float scale_factor;       // 1.0 without bundle scaling
    char err_str[QOS_RESOLVER_ERR_STR_LEN];
    uint32_t igmp_over_shape;
    uint32_t scaled;
    // Written once the walk has run, also when the policy is then refused for their pairing.
    uint32_t wred_configured; // some class has random-detect
    uint32_t prio_above_2;    // some class has a priority level of 3 or more
};
static_assert(sizeof(resolver_policy_info) == 296);
static_assert(offsetof(resolver_policy_info, scale_factor) == 20);
static_assert(offsetof(resolver_policy_info, err_str) == 24);
static_assert(offsetof(resolver_policy_info, igmp_over_shape) == 280);

// The L1-shaper out-parameter (cleared by the caller): set when the policy's single top-level
// class has a shaper as its only counted action; callers then take the port shaper rate from
// `shape_pir` of record 1.
struct qos_port_shaper_pair {
    uint32_t one_level;   // the policy has one level
    uint32_t multi_level; // the policy has two or three levels
};
static_assert(sizeof(qos_port_shaper_pair) == 8);

// ---- Verification context -------------------------------------------------------------------
// One verification's context (zeroed by the caller, filled by it up to `mapped_ift`); the checks
// write the words marked "written".
struct qos_ea_verify_ctx {
    void *init_data;           // the attachment header (qos_ea_init_data_hdr) in host order
    uint32_t main_intf;        // the interface is of a main-interface kind
    uint8_t subscriber_parent; // header flag 0x20
    uint32_t cluster_link;     // a cluster inter-rack link
    uint32_t max_hier_levels;  // written: deepest level seen + 1
    uint32_t non_cd_at_root;   // written: a top-level class matches more than "any"
    uint32_t is_icl;           // an inter-chassis link of an L2 fabric
    uint32_t mapped_ift;       // TSR_PM_MAPPED_IFT_*; 16 is a PWHE form
    uint32_t prio_above_3;     // written: a priority level above 3 was seen
    uint32_t bw_at_root;       // written: a top-level class has a bandwidth action
    uint32_t agg_bundle;       // aggregate bundle mode applies
    uint32_t needs_seq_type;   // written: the checks learned the dual-policy type
    uint32_t policy_type;      // 0 single policy, 1 one policy of a dual-policy pair
    uint32_t seq_id;           // 1 classification policy, 2 queuing policy of the pair
};
// The name the older callers use.
using ea_ctx = qos_ea_verify_ctx;

// The sequenced-policy record that verification fills and record initialisation reads.
struct multi_policy_info {
    uint32_t policy_type;
    uint32_t seq_id;
    char policy_name[64];
    uint32_t unused;
    uint32_t learned; // the type was learned by verification
};
static_assert(sizeof(multi_policy_info) == 80);
