// Steps the member removals share (bundle, ICL and PWHE member): the shared-instance lookup,
// the subscriber's service-accounting list, the teardown mark and the closing trace record.
// Internal to agent/attach. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/attach/qos_ea_attach_common.h"
#include "common/errors.h"

struct if_qos;
struct pwhe_db_t;
struct bitlist;

namespace member_remove
{

constexpr uint32_t SHOW_ERR_MBR_FAILED = 0x4000;         // the member's addition failed; kept
constexpr uint32_t SHOW_ERR_PWHE_PLACEHOLDER = 0x100000; // PWHE member record without a policy
constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_A = 65; // subscriber types whose service-accounting
constexpr uint16_t INTF_TYPE_SUBSCRIBER_B = 66; // list lives on the interface's own record

// Trace records.
constexpr uint32_t TR_MREM_SEARCH_FAILED = 0x903601; // (rc, ifh, member, dir)
constexpr uint32_t TR_MREM_NOT_FOUND = 0x903602;     // (ifh, member, base, dir)
constexpr uint32_t TR_MREM_INSTANCE = 0x903603;      // (rc, instance_id, ul_id, dir)
constexpr uint32_t TR_MREM_OWNER = 0x903604;         // (rc, ifh, dir)
constexpr uint32_t TR_MREM_HW_FAILED = 0x903605;     // (rc, ifh, member, dir)
constexpr uint32_t TR_MREM_INST_REMOVE = 0x903606;   // (rc, instance_id)
constexpr uint32_t TR_MREM_BUNDLE_EVENT = 0x903607;  // (rc, ifh, member, base, dir, elapsed_ms)
constexpr uint32_t TR_MREM_ICL_EVENT = 0x903608;     // (rc, ifh, member, base, dir, elapsed_ms)
constexpr uint32_t TR_MREM_PWHE_EVENT = 0x903609;    // (rc, ifh, member, base, dir, elapsed_ms)
constexpr uint32_t TR_MREM_BSDB = 0x90360a;          // (rc, ifh, member, dir)
constexpr uint32_t TR_MREM_TMP = 0x90360b;           // (rc, ifh, member, dir)
constexpr uint32_t TR_MREM_PINDOWN = 0x90360c;       // (rc, pwhe_ifh, member, dir)
constexpr uint32_t TR_MREM_ACCT = 0x90360d;          // (rc, ifh, ul_ifh, dir)
constexpr uint32_t TR_MREM_ACCT_LIST = 0x90360e;     // (rc, ifh, ul_ifh, policy)

using attach_common::is_server_down;
bool is_instance_user(const if_qos *rec);

// The shared instance a member uses; `last` when the member is its only user.
struct shared_instance {
    if_qos *inst = nullptr;
    bool last = false;
};
// Looks the instance of a shared-instance user up; 0 with nothing for other records. A failure
// answers its code, "nothing found" answers 0 with no instance (the caller then stops). The last
// user becomes the one that takes the instance's programming away, whoever made it.
qos_rc find_instance(if_qos *rec, shared_instance *out);
// The last user takes the instance record out of the store (`print` names it in the caps log).
void drop_last_instance(const shared_instance &si, const char *print);

// The owner's micro-IDB words when member `rec` (bundle or PWHE pin-down member) leaves or its
// add is undone: they serve every member of the owner, so a member left on `rec`'s NP writes them
// again; without one the words `rec` wrote are cleared and a writer on another NP writes the
// words shared by every NP again. Nothing for a member that only noted the stage. 0 or the
// failing step's code.
qos_rc uidb_off(if_qos *rec);
// After a failed micro-IDB add of `rec`, which clears every word the add sets (also those the
// owner's other members use): a member left writes them again, one on `rec`'s NP first. 0 when
// no member is left, else the programming's code.
qos_rc uidb_take_over(const if_qos *rec);

// The interface whose pin-down list is `pindown_bitlist` no longer uses pin-down member
// `mbr_ifh` (`parent_ifh` and `intf_flags` are the member record's, which may be gone by then).
qos_rc drop_pwhe_pindown(pwhe_db_t *db, bitlist *pindown_bitlist, uint32_t pwhe_ifh,
                         uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type, uint32_t dir,
                         uint32_t parent_ifh, uint8_t intf_flags);

// Teardown mark: `pgm` bit 0x10, saved; the class table cleared for the record.
void mark_teardown(if_qos *rec);

// The service-accounting list of a bundle subscriber's member (types 65 and 66): the
// subscriber's own record holds it. Sets *stop with the lookup's code (0 when nothing was found)
// when that record cannot be had.
qos_rc subscriber_acct_list(if_qos *rec, void **list, bool *stop);

// The steps of a bundle or ICL member removal once its record is found: teardown, deferral
// (parent 0), shared instance, hardware removal, port shaper, release or (fail_rc set) keep it
// marked. A failing instance lookup answers `kept_status` when that is set.
qos_rc remove_member(if_qos *rec, uint32_t parent, qos_rc fail_rc, qos_rc kept_status);

// Event record of a member removal, copied to the error buffer when rc is not 0.
void trace_result(uint32_t number, qos_rc rc, uint32_t ifh, uint32_t member, uint32_t base,
                  uint32_t dir, uint64_t start_ms);

} // namespace member_remove
