// Placeholder records: an interface whose policy could not be applied and must show as
// inconsistent until its configuration is removed.
//
// Keeps the member handles a replayed bundle, satellite-over-ICL or PWHE attachment named for its
// placeholder (a bundle's or ICL bundle's by slot, a PWHE interface's pin-down members in the
// message's order): the placeholder has no member records and its bundle or PWHE entry may not
// know them, so its re-application takes its members from here. Memory: the placeholder belongs to
// the store once inserted; its removal (remove_dummy_if_qos, mark-and-sweep, drop_dummy_if_qos)
// frees it and forgets its members. Thread-safety: main thread only.
//
// Also keeps the (ifh, dir) of the placeholders a replay handed to mark-and-sweep until their
// re-application ends, and those whose re-application was refused until the next replay: a
// refused one holds nothing and is attached again as a first attach by that replay, so that the
// interface manager learns the refusal a first start answers.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct qos_ea_init_data_hdr;

// When (ifh, dir) has no record, inserts a placeholder (instance type 4, the header as init
// data, show-error flag word 0x8000, `mapped_ift`, the header's policy name) that takes over the
// caller's reference on the header's policy, when `holds_reference`. When it cannot be made or
// stored, the failure is logged and that reference released (a caller that holds none, as the
// replay before its download, has nothing given back).
void create_dummy_if_qos(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr *hdr,
                         uint32_t mapped_ift, bool holds_reference = true);

// Takes a placeholder that holds no policy reference (one the replay made before its download)
// out of the stores and frees it, forgetting the members kept for it. False when it could not be
// taken out: it stays a placeholder.
bool drop_dummy_if_qos(if_qos *rec);

constexpr uint32_t DUMMY_IF_QOS_MEMBER_SLOTS = 64;

// Keeps the member handles `slots` (DUMMY_IF_QOS_MEMBER_SLOTS of them, 0 for an empty slot) for
// the placeholder of (ifh, dir), replacing any kept before.
void dummy_if_qos_keep_members(uint32_t ifh, uint32_t dir, const uint32_t *slots);
// Copies the member handles kept for (ifh, dir) into `slots`; false (slots untouched) when none.
bool dummy_if_qos_members(uint32_t ifh, uint32_t dir, uint32_t *slots);
// Forgets the member handles kept for (ifh, dir), if any, and that a modification left it;
// every removal of a placeholder calls it.
void dummy_if_qos_forget_members(uint32_t ifh, uint32_t dir);
// Notes that a policy modification left the placeholder of (ifh, dir): a later change of
// bandwidth applies it again (qos_ea_reapply_placeholders()).
void dummy_if_qos_left_by_modification(uint32_t ifh, uint32_t dir);
bool dummy_if_qos_is_modification_left(uint32_t ifh, uint32_t dir);
// A modification is verifying the policy of `rec`: when `rec` is a placeholder a modification
// left, it is marked for remove and add as the replay marks one it hands over (naming `handle`,
// the version applied, when it names none), so that the apply takes it off and attaches it anew
// and the answer says what that attach did. True when `rec` is (now) marked so.
bool dummy_if_qos_mark_left_for_reapply(if_qos *rec, void *handle);
// The modification's batch closed: the placeholders marked above that are still placeholders so
// marked (refused again, or never reached) lose the mark and wait as before.
void dummy_if_qos_unmark_left();

// ---- Replayed attachments applied again by mark-and-sweep
// ----------------------------------------

// Notes that the replay handed the placeholder of (ifh, dir) to mark-and-sweep.
void dummy_if_qos_await_reapply(uint32_t ifh, uint32_t dir);
// The re-application of (ifh, dir) failed with `rc`. True when it was a placeholder the replay
// handed over and the failure is a refusal (the servers up, neither a server-down code nor "try
// again"): it is noted for the next replay and no placeholder is to stay. False otherwise (the
// caller leaves its placeholder).
bool dummy_if_qos_reapply_refused(uint32_t ifh, uint32_t dir, qos_rc rc);
// The re-application ended: forgets the placeholders handed over. True when one was refused
// since the last replay, which the interface manager is then to send again.
bool dummy_if_qos_end_reapply();
// A replay began: placeholders handed over by an earlier one that never reached its
// re-application are not awaited any more.
void dummy_if_qos_replay_began();
// Whether the re-application of (ifh, dir) was refused since the last replay; forgets it.
bool dummy_if_qos_take_refused(uint32_t ifh, uint32_t dir);
// A replay ended: refusals it did not name are forgotten.
void dummy_if_qos_replay_ended();
