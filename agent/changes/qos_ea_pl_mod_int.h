// Helpers shared by the apply and the removal side of a policy modification (agent/changes
// only). Keeps nothing. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct qos_ea_kind_ops;
struct qos_ea_caps_tgt_info;
struct if_qos;

// `kind` when it names a kind (1..16), else the kind the platform gives the interface (its
// interface type may be one the mapping of the attachment header does not list).
uint32_t pl_mod_known_kind(uint32_t ifh, uint32_t kind);
// The operations of mapped kind `kind` the installed lookup gives, or null (none installed, or
// no entry for the kind).
const qos_ea_kind_ops *pl_mod_kind_ops(uint32_t kind);
// Runs the removal routine of mapped kind `kind` for (ifh, dir) with the header's parent `parent`
// and `key` ({policy type, sequence id}, or null); the subscriber kinds pass no key. Returns the
// routine's result, QOS_EA_ERR_INVALID for kind 0 and kinds above 16.
qos_rc pl_mod_remove_by_kind(uint32_t kind, uint32_t ifh, uint32_t parent, uint32_t dir,
                             const uint32_t *key);
// Ends the process after the removal of (ifh, dir) failed with `rc` and every server up (exit
// code 1), saying so in the system log and on stderr first: the state is no longer known, and the
// restart with its replays rebuilds it.
[[noreturn]] void pl_mod_internal_error(uint32_t ifh, uint32_t dir, qos_rc rc);
// Leaves a placeholder for (ifh, dir) with the 176-byte header `init_data` (create_dummy_if_qos)
// and, when the interface now shows as one, tells the operator (QOS_EA_MODIFY). The placeholder
// keeps `members` (DUMMY_IF_QOS_MEMBER_SLOTS handles: a bundle kind's by slot, a PWHE kind's in
// order), as a replayed one does, for its re-application; null keeps none.
void pl_mod_leave_placeholder(uint32_t ifh, uint32_t dir, const uint8_t *init_data,
                              uint32_t mapped_kind, const uint32_t *members);
// The member handles of bundle record `owner` by slot into `ul_ifh` (IF_INFO_UL_SLOTS): those kept
// for its placeholder, else its bundle's database entry's, else its member records'.
void pl_mod_member_slots(const if_qos *owner, uint32_t *ul_ifh);
// The members of PWHE target `t`, in its order, into `slots` (DUMMY_IF_QOS_MEMBER_SLOTS).
void pl_mod_pwhe_member_list(const qos_ea_caps_tgt_info *t, uint32_t *slots);
// The members the placeholder left for record `rec`, kind `mapped_kind`, is to keep, read from what
// is held now (pl_mod_member_slots(), its PWHE entry) into `slots` (DUMMY_IF_QOS_MEMBER_SLOTS of
// them): false for a kind without members, or when none can be read.
bool pl_mod_placeholder_members(const if_qos *rec, uint32_t mapped_kind, uint32_t *slots);
