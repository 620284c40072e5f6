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
// (exactly once), so the caller does not release it again. Each member's add lays its record's
// classes out in a list of its own, on its stack for the length of that add. Thread-safety: main
// thread only (uses the resolver's process-wide scratch records).
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct qos_ea_init_data_hdr;
struct qos_target;
struct subscriber_info;
struct im_caps_record;
struct multi_policy_info;

// The satellite base links of the policy-modification callers: per member slot a pointer to ten
// base-link handles (index = the base link's id), or null.
using qos_ea_sat_base_arrays = const uint32_t *const *;

// ---- Bundle main interface ------------------------------------------------------------------
// Attaches `r.policy_handle` to the bundle `r.ifh` in `r.dir`, resolved against `r.intf_kbps`
// (the bundle's interface-manager bandwidth when `r.im_bw_flag` is 1). The member slots come from
// `r.im`'s latest member list (caps add) or else from `r.members` (64 handles by slot) and
// `r.sat_bases` (policy modification). A first attach: `r.existing` and `r.replay` are not read.
// Returns 0 with the owner record stored, checkpointed and entered in the bundle's bsdb and every
// member programmed (a first sequence of a dual policy waits for its partner with no member
// programmed). Otherwise the first failure's code, with nothing of this call left; a server-down
// code leaves the records for the crash handling's deferred cleanup.
qos_rc caps_add_bundle_int(const qos_ea_attach_req &r);

// ---- Bundle sub-interface or subscriber on a bundle -----------------------------------------
// Attaches `r.policy_handle` to the bundle sub-interface (`r.is_subif` 1, `r.sub` null) or to
// the subscriber (`r.is_subif` 0, `r.sub` given) `r.ifh` in `r.dir`. The parent bundle's policy
// may forbid it (only a port shaper there is accepted); a shared-instance name binds the interface
// to that instance; a subscriber whose parent has no record gets a placeholder parent. Members are
// programmed with `r.bundle_kbps` when `r.im_bw_flag` is 1 (sub-interfaces only). A first attach:
// `r.existing` and `r.replay` are not read. Returns 0 when attached, and also when the
// sub-interface holds a single policy in `r.dir` already (nothing changes, this download is given
// back). Otherwise the first failure's code, with nothing of this call left (a server-down code
// leaves the records for the crash handling).
qos_rc caps_add_bundle_subint(const qos_ea_attach_req &r);

// ---- Shared by the two bundle adds (agent/attach only) --------------------------------------
struct if_qos;
struct bsdb;
struct sat_base_info;
struct uidb_index_set;

// What a member slot holds after the walk, for the undo.
enum bundle_slot_state : uint8_t {
    BUNDLE_SLOT_UNTOUCHED = 0,
    BUNDLE_SLOT_MEMBER = 1,    // an ordinary member: one record (ul_ifh = the member)
    BUNDLE_SLOT_SAT_BASES = 2, // a satellite member over an ICL bundle: a record per base link
};

// One walk over the 64 member slots of an owner record.
struct bundle_member_walk {
    // Inputs.
    uint32_t ifh;
    const qos_ea_init_data_hdr *hdr;
    uint32_t dir;
    void *policy;
    uint32_t mod_flags;
    uint8_t subscriber_parent;
    subscriber_info *sub;             // members of a subscriber, else null
    const im_caps_record *im;         // the satellite base lists of a caps add, or null
    qos_ea_sat_base_arrays sat_bases; // those of a policy modification, or null
    multi_policy_info *mpi;           // the members' key (null for a shared instance)
    uint32_t mbr_is_subif;
    uint32_t ancp_kbps;
    uint32_t bundle_kbps;
    const uidb_index_set *uidb; // the owner's indexes per NP; null: every member `sub_uidb`
    uint32_t sub_uidb;
    qos_rc channel_rc; // the walk's code when a member's NP cannot be asked
    bool main_results; // the owner takes a main interface's member results
    if_qos *inst;      // the shared instance the owner is bound to, or null
    if_qos *rec;
    bsdb *db;
    // Outputs.
    bool programmed = false; // at least one member was programmed
    bool pending = false;    // the record waits for its second policy: no member
    uint8_t slot_state[64] = {};
    bool sat_created[64] = {}; // the walk made the slot's satellite base information
};

// Fills the 64 `slots` (cleared first) from `im`'s latest member list, each member in the slot of
// its id in its replication data. Returns 0, or 0x4FE10400 for a list without its arrays or an id
// beyond the 64 slots.
qos_rc qos_ea_bundle_member_slots_of(const im_caps_record *im, uint32_t *slots);
// Fills `info`'s base links (by base id) and their count with those `im`'s latest member list gives
// satellite member `member`. Returns 0, or 0x4FE10400 when the list does not name the member, has
// no base lists, or gives it none or more than 10.
qos_rc qos_ea_bundle_member_bases_of(const im_caps_record *im, uint32_t member,
                                     sat_base_info *info);
// Fills the cleared member slots of `db` from `im`'s latest member list (slot = each member's id
// in its replication data), else from `members`. Returns 0, or 0x4FE10400 for a list without its
// arrays or an id beyond the 64 slots.
qos_rc qos_ea_bundle_fill_member_slots(bsdb *db, const im_caps_record *im, const uint32_t *members);
// The shaper rate an owner record takes from a member just programmed. A bundle sub-interface's
// own record takes none, nor the bundle's lone shaper as its bandwidth
// (qos_ea_subif_reference_kbps): that shaper is its members' reference only, and a shaper attached
// after the sub-interface never reaches its own record, so a record that took it would be saved as
// no fresh start saves it. Lines and satellite sub-interfaces over an ICL keep their members' rate.
uint32_t qos_ea_bundle_owner_shaper_rate(bool bundle_sub_interface, const if_qos *mbr);
// Programs every member slot in order. Returns 0, or the first failure's code with *last_slot
// the slot it stopped at (the crash handler has been told of it). Members programmed before stay
// for the caller's bundle_undo_members().
qos_rc qos_ea_bundle_walk_members(bundle_member_walk *w, int *last_slot);
// Removes the members the walk made in slots 0..last_slot, and the satellite base information
// it made. `deferrable` removes each as its own removal does: while a server is down, left whole
// to a deferred deletion (one already queued for it stays), instead of taken as far as it goes.
void qos_ea_bundle_undo_members(bundle_member_walk *w, int last_slot, bool deferrable = false);
