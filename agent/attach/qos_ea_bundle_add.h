// Caps add of a link bundle main interface, and of a bundle sub-interface or a broadband
// subscriber on a bundle: one owner if_qos (ul_id 128) that holds the policy, the classes and the
// checkpoint of the attachment, and one member if_qos per member port of the bundle (one per base
// link for a satellite member reached over an ICL bundle), each programmed on its own network
// processor by qos_ea_add_bundle_mbr().
//
// Keeps nothing of its own: the records made here belong to the stores once inserted (the if_qos
// store, the bundle's bsdb and its interface table, a parent's subscriber table, the satellite
// base tree, the shared instance). Memory: `header`, `target`, `sub`, `im`, `members` and
// `sat_bases` belong to the caller for the duration of the call. The downloaded `policy` belongs
// to the attachment once the add succeeds; on every failure the add gives it back itself
// (exactly once), so the caller does not release it again. Thread-safety: main thread only (uses
// the resolver's process-wide scratch records and `class_info_array`).
#pragma once

#include <cstdint>

#include "common/errors.h"

struct qos_ea_init_data_hdr;
struct qos_target;
struct subscriber_info;
struct im_caps_record;
struct multi_policy_info;

// ---- Codes ----------------------------------------------------------------------------------
// (A shared-instance name on a bundle main interface: QOS_EA_ERR_INSTANCE_ON_PORT, 0x4FE15E00.)
// One sequence of a dual policy on a bundle with a satellite access member.
constexpr qos_rc QOS_EA_ERR_MULTI_POLICY_UNSUPPORTED = 0x4FE18200;

// The satellite base links of the policy-modification callers: per member slot a pointer to ten
// base-link handles (index = the base link's id), or null.
using qos_ea_sat_base_arrays = const uint32_t *const *;

// ---- Bundle main interface ------------------------------------------------------------------
// Attaches `policy` to the bundle `ifh` in `dir`, resolved against `bw_kbps` (the bundle's
// interface-manager bandwidth when `im_bw_flag` is 1). The member slots come from `im`'s latest
// member list (caps add) or else from `members` (64 handles by slot) and `sat_bases` (policy
// modification). Returns 0 with the owner record stored, checkpointed and entered in the bundle's
// bsdb and every member programmed (a first sequence of a dual policy waits for its partner with
// no member programmed). Otherwise the first failure's code, with nothing of this call left; a
// server-down code leaves the records for the crash handling's deferred cleanup.
qos_rc caps_add_bundle_int(uint32_t ifh, const qos_ea_init_data_hdr *header, uint32_t dir,
                           uint32_t bw_kbps, const qos_target *target, void *policy,
                           uint32_t is_subif, uint32_t mod_flags, const uint32_t *members,
                           uint8_t subscriber_parent, const im_caps_record *im,
                           qos_ea_sat_base_arrays sat_bases, uint32_t im_bw_flag,
                           multi_policy_info *mpi);

// ---- Bundle sub-interface or subscriber on a bundle -----------------------------------------
// Attaches `policy` to the bundle sub-interface (`is_subif` 1, `sub` null) or to the subscriber
// (`is_subif` 0, `sub` given) `ifh` in `dir`. The parent bundle's policy may forbid it (only a
// port shaper there is accepted); a shared-instance name binds the interface to that instance; a
// subscriber whose parent has no record gets a placeholder parent. Members are programmed with
// `bundle_kbps` when `im_bw_flag` is 1 (sub-interfaces only). Returns 0 when attached, and also
// when the sub-interface holds a single policy in `dir` already (nothing changes, this download
// is given back). Otherwise the first failure's code, with nothing of this call left (a
// server-down code leaves the records for the crash handling).
qos_rc caps_add_bundle_subint(uint32_t ifh, const qos_ea_init_data_hdr *header, uint32_t dir,
                              uint32_t bw_kbps, const qos_target *target, void *policy,
                              uint32_t is_subif, uint32_t mod_flags, const uint32_t *members,
                              uint8_t subscriber_parent, subscriber_info *sub,
                              const im_caps_record *im, qos_ea_sat_base_arrays sat_bases,
                              uint32_t im_bw_flag, uint32_t bundle_kbps, multi_policy_info *mpi);
