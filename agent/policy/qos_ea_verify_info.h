// The verifier's per-resolution record (`qos_ea_verify_info`): what the per-class admission check
// remembers across the classes of one resolution. It lives inside the resolver context, is zeroed
// with it, and is written by the resolver (direction, levels, interface bits) and the verifier.
//
// Memory: a plain value inside `resolver_ctx`. Thread-safety: main thread only.
#pragma once

#include <cstdint>

// Levels whose marking and admission-control facts are kept (0 to 2).
constexpr uint32_t QOS_VERIFY_LEVELS = 3;

// `intf_bits` set by the resolver from its flags.
constexpr uint8_t QOS_VERIFY_INTF_SUBSCRIBER_PARENT = 0x08;
constexpr uint8_t QOS_VERIFY_INTF_SUBSCRIBER = 0x10;
constexpr uint8_t QOS_VERIFY_INTF_SAT_BUNDLE_MEMBER = 0x40;
constexpr uint8_t QOS_VERIFY_INTF_SAT_L2FAB = 0x80;

struct qos_ea_verify_info {
    uint32_t mark_bits[QOS_VERIFY_LEVELS]; // DSCP/precedence family marked on the path
    uint32_t cac_flags[QOS_VERIFY_LEVELS];
    uint32_t dir; // 1 egress, 0 ingress
    uint32_t is_np_all_virtual_interface;
    uint8_t levels;
    uint8_t intf_bits;
    uint8_t policy_bits;
};
static_assert(sizeof(qos_ea_verify_info) == 36);
