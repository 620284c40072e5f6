// Bundle member programming and the bundle caps-add replay.
//
// A policy on a link bundle, a bundle sub-interface or a subscriber on a bundle is held by one
// owner if_qos (ul_id 128) and programmed once per member port, each member with its own if_qos
// (`bndl` 1, ul_id = its slot 0..63 in the bundle's bsdb). qos_ea_add_bundle_mbr() programs one
// member; caps_add_bundle_replay() re-programs the restored owner and members of one attachment
// when the interface manager replays it after a restart.
//
// Memory: the member record belongs to the caller (a new zero-filled 709-byte record, or the one
// restored from the checkpoint); once inserted the store indexes it and the removal paths free it.
// Nothing is kept here. Thread-safety: main thread only (uses the resolver's process-wide
// scratch records).
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct if_qos;
struct spi_info;
struct subscriber_info;
struct multi_policy_info;
struct qos_target;
struct ifh_sat_port_info;
struct im_caps_record;

// ---- One member ---------------------------------------------------------------------------
// Programs the policy `req.policy_handle` of the owner `req.ifh` on the member port `req.ul_ifh`
// through the member record `rec` (slot `req.ul_id`, the owner's micro-IDB index
// `req.uidb_index` on the member's NP; `req.init_data` the owner's header, `req.spi_rec`,
// `req.sub`, `req.ancp_kbps`, `req.base_ifh` and `req.bundle_kbps` as the owner's attach has
// them). Returns 0 when the member is programmed, else the failing step's code. After a failed
// programming step the member's state is removed again (unless the code says a hardware server
// is down): with `caller_reports` 1 (an attach, which reports its own failure) the record leaves
// the store and is freed (*released, when given, is then set), else it stays in the store marked
// failed with the code and the operator is told. After an earlier failure the record may be in
// the store and the caller removes it with qos_ea_remove_bundle_mbr(). With `req.replay` 1 the
// record is the restored one, already in the store, and is re-programmed without being saved
// again.
qos_rc qos_ea_add_bundle_mbr(const qos_ea_attach_req &req, if_qos *rec, uint32_t caller_reports,
                             bool *released = nullptr);

// Resolves the policy `req.policy_handle` of the bundle or bundle sub-interface `req.ifh` (not a
// line's; `subscriber_parent` as its header marks it) on the member `req.ul_ifh` as a first
// attach's qos_ea_add_bundle_mbr() resolves it: at the member's reference (for a sub-interface
// its port's shaper, else its speed; *ref_kbps), with the same resolver flags, `req.ancp_kbps`
// and `req.bundle_kbps`. Nothing is stored, programmed or logged. *refusal is the resolver's
// code; false when the member could not be judged (its port or rates cannot be had).
bool qos_ea_bundle_mbr_check(const qos_ea_attach_req &req, bool subscriber_parent, qos_rc *refusal,
                             uint32_t *ref_kbps);

// Takes the member record of (owner, member, base_ifh, dir) and `key` ({policy type, sequence
// id}, null for {0, 0}) out of the hardware (unless it is already marked failed, bit 0x4000 of
// `show_err_flag`). With `fail_rc` 0 the record then leaves the stores and is freed; otherwise it
// stays with its classes freed, marked failed with `fail_rc` ORed into `show_err_rc`, and is
// checkpointed again. With `rollback` 0 a record whose deletion is deferred is left alone and a
// server-down code of the hardware removal goes to the crash handler. Returns 0 (also when there
// is no such record) or the first failure's code; a server-down code returns at once.
qos_rc qos_ea_remove_bundle_mbr(uint32_t owner, uint32_t member, uint32_t base_ifh, uint32_t dir,
                                uint32_t rollback, qos_rc fail_rc, const void *key);

// ---- Members of one owner -------------------------------------------------------------------
// The owner's micro-IDB words serve all its members: words for every NP and one qos-id word per
// NP. The first member on an NP writes them; later members on that NP (and a member whose port's
// micro-IDB the key manager already counts for another attachment of the policy) only note the
// stage (IF_QOS_PGM_UIDB with IF_QOS_PGM_UIDB_NOTED).
//
// Another member record of `rec`'s owner (a bundle member, or a PWHE interface's pin-down member,
// whose words are the interface's) with its direction, policy type and sequence id, in the store
// and neither marked failed nor a placeholder: on `rec`'s NP when `same_chip`; with `writer` only
// one that wrote the owner's words itself (stage set, not only noted). Null when there is none.
// Costs a tree lookup and a walk over the owner's own records.
if_qos *qos_ea_bundle_mbr_sibling(const if_qos *rec, bool same_chip, bool writer);

// The records of the owner `ifh` (its own and its members'), in the store's key order: the first
// one, and the one after `rec` (null after the last). A tree lookup each.
if_qos *qos_ea_bundle_first_record(uint32_t ifh);
if_qos *qos_ea_bundle_next_record(const if_qos *rec);

// ---- Replay of one attachment ---------------------------------------------------------------
// Re-initialises the restored owner record of (`req.ifh`, `req.dir`) in replay form (against
// `req.intf_kbps`; `req.im_bw_flag` with `req.bundle_kbps` when that is the interface manager's
// bundle bandwidth), rebinds its shared instance and re-programs every member of the bsdb of
// `kind` (3 bundle, 4 bundle sub-interface, 6 subscriber) with the replay flag. Allocates no
// record; missing member records are passed over, and what cannot be replayed is left to
// mark-and-sweep. Returns 0, or the first failure's code (the walk goes on after a member failure).
// On failure the downloaded policy is released unless a record holds it (the owner re-initialised
// with it, or marked for remove-and-add); nothing else is undone. `req.port_info` (a satellite
// interface over a redundant ICL bundle) gives the LAG id, virtual port and ICL handle; its ICL
// members are replayed as bundle members.
qos_rc caps_add_bundle_replay(const qos_ea_attach_req &req, uint32_t kind);

// After a successful replay of the single policy of the bundle or bundle sub-interface `ifh` in
// `dir` (of bundle `bundle`; `is_subif` 1 for a sub-interface), or of a satellite interface over
// a redundant ICL (`bundle` is then `ifh` itself, its members the ICL's): brings its member
// records in line with the member list of the interface manager's replayed caps add `im`. A
// member the interface manager lists in a slot without a record of it (a member add killed before
// the records were saved) is programmed as the member add programs it, and the slot records it;
// a restored member record whose member it no longer lists in that slot (a member removal that
// was not finished) is taken out of the hardware and deleted. A member behind a satellite over a
// redundant ICL is held per base link: those the list gives it (its base lists) are programmed,
// those it no longer gives are taken off, and the member's base information follows. An owner
// marked for remove-and-add only loses the members (and base links) the list no longer names:
// the re-application programs the listed ones afresh, and walks only the slots the list fills.
// Does nothing for a sequenced pair, a member behind a satellite over an ICL that is not
// redundant or whose base links the list does not give, or a caps add without a readable member
// list: a clean restart changes nothing. Returns 0 or the first failing member add's code (that
// member is then taken off the interface again).
qos_rc caps_add_bundle_replay_sync_members(uint32_t ifh, uint32_t bundle, uint32_t dir,
                                           uint32_t is_subif, const im_caps_record *im,
                                           uint32_t bundle_kbps);

// The same after a successful replay of the subscriber line `line` in `dir` on a bundle, whose
// parent `parent` (the bundle or one of its sub-interfaces) was replayed before it: its caps add
// lists no members, so its member records follow the bundle's slots and its satellite members'
// base information as the parent's own sync left them (a line's record per member uses the
// line's own micro-IDB index). Changes neither the slots nor the base information.
qos_rc caps_add_bundle_replay_sync_line_members(uint32_t line, uint32_t parent, uint32_t dir);
