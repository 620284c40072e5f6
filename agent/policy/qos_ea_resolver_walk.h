// Helpers the resolver's walk callbacks share: reading a class's actions and their parameters
// through the walker, and saturating arithmetic on rate sums.
//
// Memory: nothing is kept; the action data belongs to the policy client library.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/policy/qos_ea_resolver.h"

// One action of a class, as the walker gives it.
struct resolver_action {
    const plwkr_paction *handle; // null past the last action
    uint32_t kind;               // PLWKR_ACTION_*
    const void *data;
};

// The class's first action (handle null when it has none).
inline resolver_action resolver_first_action(const walk_stack_entry &entry, uint32_t flags)
{
    resolver_action a = {nullptr, 0, nullptr};
    a.handle = plwkr_pclass_get_next_paction_data(entry.actions, nullptr, flags, &a.kind, &a.data,
                                                  nullptr);
    return a;
}

// The action after `a`.
inline resolver_action resolver_next_action(const walk_stack_entry &entry, uint32_t flags,
                                            const resolver_action &a)
{
    resolver_action n = {nullptr, 0, nullptr};
    n.handle = plwkr_pclass_get_next_paction_data(entry.actions, a.handle, flags, &n.kind, &n.data,
                                                  nullptr);
    return n;
}

// A parameter of the class at `depth` of `stack`; unit 0 when it cannot be read.
inline rate_param resolver_param(const walk_stack_entry *stack, uint32_t depth,
                                 const plwkr_param &p)
{
    rate_param out = {0, 0};
    if (plwkr_get_var_uint32_param_val(stack, depth, &p, &out) != 0)
        return {0, 0};
    return out;
}

// A 64-bit sum narrowed to 32 bits, saturating.
constexpr uint32_t resolver_sat_u32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

// a + b, saturating at the 64-bit limit.
constexpr uint64_t resolver_sat_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Whether priority level n (1..7) shares one queue per policy level.
inline bool resolver_prio_shared(const resolver_ctx *ctx, uint32_t n)
{
    return (ctx->resolver_flags & QOS_RESOLVER_FLAGS_SHARED_PRIO[n - 1]) != 0;
}

// A shaper rate usable as a reference or a bound: set, and not the "no shaper" marker.
inline bool resolver_shaper_valid(const per_class_rate &r)
{
    return qos_rate_unit_valid(r.shape_pir.unit) && r.shape_pir.value != QOS_RATE_UNLIMITED;
}
