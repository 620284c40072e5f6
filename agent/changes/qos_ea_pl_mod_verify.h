// The verify stage of a policy modification and its entry point for the policy client library:
// `pl_mod_func_wrapper` (the library's callback, in qos_ea_changes.h) and the rateless-checksum
// comparison. A target that fails in best effort is cleaned up as the apply stage cleans its own
// (verify_best_effort_cleanup, qos_ea_plcy_tgt.h).
//
// The port-shaper dry run and the member description of an attach belong to the attach
// subsystem, which sits above this one: the agent process fills `qos_ea_pl_mod_verify_ops` at
// start-up. Without the first a new port shaper is not re-checked against the port's other
// policies here (the attach of the apply stage still checks it); without the second a PWHE
// placeholder cannot be queued with its members and stays a placeholder. Keeps nothing else.
// Thread-safety: main thread.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/qos_client/plcy_tgt.h"

struct bsdb;
struct im_ul_list;
struct qos_ea_caps_tgt_info;
struct qos_ea_init_data_hdr;
struct qos_target;

struct qos_ea_pl_mod_verify_ops {
    // Dry run of a new port-shaper rate against the port's other policies; 0 or the refusal.
    qos_rc (*verify_port_shaper)(uint32_t ifh, uint32_t ul_ifh, uint32_t rate_kbps, bsdb *db,
                                 uint32_t dir, uint32_t bundle_bw_kbps, uint32_t port_bw_kbps);
    // Fills the member entries of `tgt` from `list` (at most tgt->mbr_count) as an attach does:
    // kind, bundle and record of each member; 0 or the failure.
    qos_rc (*fill_member_info)(qos_ea_caps_tgt_info *tgt, const im_ul_list *list,
                               const qos_ea_init_data_hdr *hdr);
};
// The operations in use (set by qos_ea_pl_mod_verify_set_ops; empty until then).
extern qos_ea_pl_mod_verify_ops qos_ea_pl_mod_verify_ops_in_use;
void qos_ea_pl_mod_verify_set_ops(const qos_ea_pl_mod_verify_ops *ops);

// Compares the rateless checksums of the policy's version `phd` and of its newest configured
// version for `target`: *rate_only becomes 1 when only rates differ, else 0. Returns 0, or the
// code of a failed checksum fetch (*rate_only then untouched).
qos_rc compare_policy_rateless_checksum(uint8_t *rate_only, void *phd, const qos_target *target);
