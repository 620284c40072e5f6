// The policy-target record: a policy map with the interfaces it is attached to, as the policy
// client library hands it to the agent's modification callback (and as the agent builds it for
// its own re-applications). The layout is exchanged across that boundary, so its offsets are
// fixed.
//
// Memory: a record owns its target array (who allocates it frees it: the library for the records
// it hands over, the agent for its own). Thread-safety: plain data.
#pragma once

#include <cstddef>
#include <cstdint>

// One target interface of a policy map (20 bytes).
struct plcy_target {
    uint32_t rsvd0;
    uint32_t ifh;
    uint32_t rsvd8;
    uint32_t target_type; // the interface's qos_target type; 0 in targets the agent builds
    uint32_t dir;         // 0 ingress, 1 egress
};
static_assert(sizeof(plcy_target) == 20);

// Multi-policy word of the interfaces that carry a policy: {policy type, sequence id}.
struct plcy_mp_word {
    uint32_t policy_type;
    uint32_t seq_id;
};

struct plcy_tgt {
    void *phd;             // policy-map handle of the policy client library
    uint32_t num_targets;  // while the agent builds the record: capacity of `targets`
    uint32_t modify_flags; // from the policy client library; 0 in records the agent builds
    plcy_target *targets;  // num_targets entries; owned by the record
    uint32_t curr_tgts;    // targets filled in (agent-built records)
    plcy_mp_word mp_word;  // fixed by the first insertion (agent-built records)
};
static_assert(offsetof(plcy_tgt, num_targets) == 8 && offsetof(plcy_tgt, targets) == 16);
static_assert(offsetof(plcy_tgt, curr_tgts) == 24 && offsetof(plcy_tgt, mp_word) == 28);

// Action codes of the modification transaction the library drives through the callback.
enum pl_mod_action : uint32_t {
    PL_MOD_ACTION_VERIFY = 0,
    PL_MOD_ACTION_ABORT = 1,
    PL_MOD_ACTION_APPLY = 2,
    PL_MOD_ACTION_APPLY_AGAIN = 3,
    PL_MOD_ACTION_END = 4,
};
