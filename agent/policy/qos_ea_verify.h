// Policy verification: the context one verification carries (`ea_ctx`), the sequenced-policy
// record it fills (`multi_policy_info`) and the verifier that checks a policy against the line
// card's capabilities before anything is programmed. The attach target (`qos_target`) is the
// policy client library's.
//
// Memory: every record lives in the caller; the verifier keeps nothing. Thread-safety: main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qos_client/plwkr.h" // qos_target

// The context of one verification (zeroed by the caller); the check callbacks read and write it.
struct ea_ctx {
    void *init_data;    // host-order attachment header; required by the checks
    uint32_t main_kind; // 1 for bundle, main, satellite main or PWHE interfaces
    uint8_t cb_byte;
    uint32_t cb_word;
    uint32_t max_hier_levels; // deepest hierarchy level seen + 1
    uint32_t non_cd_at_root;  // a class other than class-default exists at the root
    uint32_t match_word;
    uint32_t mapped_ift; // TSR_PM_MAPPED_IFT_*
    uint32_t prio_above_3;
    uint32_t bw_at_root;
    uint32_t agg_bundle;
    uint32_t needs_seq_type; // the policy must be treated as a sequenced policy
    uint32_t policy_type;    // 1 = sequenced (SEQUENCE_ID)
    uint32_t seq_id;
};

// The sequenced-policy record that verification fills and record initialisation reads.
struct multi_policy_info {
    uint32_t policy_type;
    uint32_t seq_id;
    char policy_name[64];
    uint32_t unused;
    uint32_t learned; // the type was learned by verification
};
static_assert(sizeof(multi_policy_info) == 80);

// ---- Verification -------------------------------------------------------------------------
// Returns 0 when the policy may be attached at `bw_kbps` in the direction of `caps_type` (0, 3,
// 4 ingress; 1, 2 egress), else the refusal's code; `mpi` (may be null) comes back with the
// learned policy type. Programs nothing; `unused` is not read.
uint32_t qos_ea_verify_policy(void *policy_handle, ea_ctx *ctx, uint32_t caps_type,
                              qos_target *target, uint32_t bw_kbps, uint32_t unused,
                              uint32_t verify_flags, multi_policy_info *mpi);
