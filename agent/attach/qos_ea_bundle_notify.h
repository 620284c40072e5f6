// Bundle membership notifications: a member port joins or leaves a link bundle (or the redundant
// ICL bundle behind a satellite interface), and every policy of the bundle follows it.
//
// qos_ea_iir_add_mbr() brings the policies of the bundle main interface (both policies of a
// sequenced pair), of its sub-interfaces and of the subscribers under them onto a new member,
// one member record per interface and policy; qos_ea_iir_remove_mbr() takes them off again. The
// bundle's port record (bsdb kind 3, or 4 when only sub-interfaces hold policies) keeps the
// member of each slot (ul_id 0..63) in `mbr_ifh`, and whether the add came during the interface
// manager's replay in `mbr_replay`.
//
// Memory: member records are made here and belong to the if_qos store once the member
// programming has inserted them; the removal paths free them. The handle buffers of the table
// walks live for one call. Thread-safety: main thread only (the member programming uses the
// resolver's process-wide scratch records).
#pragma once

#include <cstdint>

#include "common/errors.h"

struct bsdb;
struct if_qos;

// ---- Subscriber lines on a bundle --------------------------------------------------------------
// A line on a bundle is programmed on the members its bundle's port record holds in the line's
// direction: the members the attachments of the bundle and of its sub-interfaces list there (a
// line's own caps add lists none), which member joins and leaves keep. While none of them lists
// members, the line waits for them, holding no member record, as a pair's lone half waits for its
// partner; in whatever order they come, it ends programmed on the listed members.

// True when no slot of the port record names a member.
bool qos_ea_bundle_slots_empty(const bsdb *db);

// Brings the lines under the placeholder parents of port record `db` (the interface `owner`
// aside, 0 for none) onto every member its slots name, as a member join brings them, and saves
// each line's record with its stages. Failures are reported, not returned, as for a join.
void qos_ea_bundle_lines_join(bsdb *db, uint32_t owner, uint32_t dir);

// When the port record's interface table holds placeholder parents of lines and nothing else
// (the last attachment listing the members has gone), takes the members of its slots off every
// line, saves each line's record without them and empties the slots: no member join or leave
// reaches the record any longer, and the lines wait for a member list again, as on a fresh start.
void qos_ea_bundle_lines_leave(bsdb *db, uint32_t dir);

// ---- Member add -----------------------------------------------------------------------------
// Programs every policy of the bundle `bundle` in `dir` on member `member` in slot `ul_id`.
// `base_ifh` (0 = none) and `base_ul_id` (128 = none) name a satellite host link; `bundle_kbps`
// is the bundle's bandwidth in aggregate bundle mode, else 0. Returns 0 (also when the bundle
// holds no policy in `dir`, or for a repeated add outside replay), 0x4fe10400 for a slot above
// 63 or a zero handle, or the first failure's code. A member already in the slot is taken out
// first. The slot is recorded only when every programming of the member succeeded, so that a
// repeated notification programs it again.
qos_rc qos_ea_iir_add_mbr(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t replay,
                          uint32_t base_ifh, uint16_t base_ul_id, uint32_t dir,
                          uint32_t bundle_kbps);

// Finds the bundle's port record of `dir`: kind 3, else kind 4. Returns 0 with the record or
// with null when the bundle has none; 0x4fe10400 for a zero handle or a null out-parameter; the
// search's code when it fails.
qos_rc qos_ea_iir_get_bsdb(uint32_t bundle, bsdb **out, uint32_t dir);

// Programs the member for one interface of the bundle: the main interface (`is_subif` 0,
// `is_subscriber` 0), a sub-interface (`is_subif` 1) or a subscriber (`is_subscriber` 1), then
// for the subscribers under it. Returns 0 (also for an interface whose sequenced pair still
// waits for its second policy), the failure of the interface's own programming (the member
// record then stays, marked failed, unless a server is down), or a lookup's code. Failures on
// subscribers are reported, not returned.
qos_rc qos_ea_iir_add_mbr_bun(uint32_t ifh, uint32_t member, uint16_t ul_id, uint32_t dir, bsdb *db,
                              uint32_t is_subif, uint32_t is_subscriber, uint32_t base_ifh,
                              uint16_t base_ul_id, uint32_t bundle_kbps);

// Programs the member for every interface of the record's interface table other than `bundle`.
// Returns 0, 0x4fe10200 / the iteration's code when the table cannot be read, a server-down
// code at once (the remaining interfaces untried, so that the notification is repeated), or the
// first other failure after trying every interface.
qos_rc qos_ea_iir_add_mbr_bun_sub(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir,
                                  bsdb *db, uint32_t is_subif, uint32_t base_ifh,
                                  uint16_t base_ul_id, uint32_t bundle_kbps);

// ---- Member remove --------------------------------------------------------------------------
// Takes every policy of the bundle in `dir` off member `member` of slot `ul_id`: the main
// interface first (its subscribers before it), then every interface of the record's table;
// with `clear_slot` the slot is emptied. Returns 0 (also for an empty slot or a bundle without
// a record), 0x4fe10400 for a slot above 63 or a zero handle, or the record lookup's code.
// Failures of single removals are reported and the walk goes on.
qos_rc qos_ea_iir_remove_mbr(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t base_ifh,
                             uint16_t base_ul_id, uint32_t clear_slot, uint32_t dir);

// Removes the member from every interface of the record's table (the main interface included)
// but `done_ifh`, an interface the caller took it off already (0 for none). Returns 0,
// 0x4fe10400 for null input, 0x4fe10200 / the iteration's code when the table cannot be read, or
// the code of a failing interface query or ICL member removal, which ends the walk.
qos_rc qos_ea_iir_remove_mbr_bun_sub(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir,
                                     bsdb *db, uint32_t base_ifh, uint16_t base_ul_id,
                                     uint32_t done_ifh);

// Removes the member records of interface `ifh` (one, or both of a sequenced pair) for
// `member`; `rollback` and `fail_rc` are handed to qos_ea_remove_bundle_mbr(). Unless
// `keep_port_rec` is set, the member's own port record (kind 1) is deleted first. Returns 0 (also
// when the interface's policy kind cannot be looked up) or the removal's code.
qos_rc qos_ea_remove_bundle_mbr_internal(uint32_t ifh, uint32_t member, uint32_t base_ifh,
                                         uint32_t dir, uint32_t rollback, qos_rc fail_rc,
                                         uint32_t keep_port_rec);

// Removes the member records of the subscribers under interface `ifh` for `member` (of base
// link `base_ifh`, 0 for an ordinary member) and gives back the interface's own record in *out
// (null when it has none or holds a sequenced pair). Returns 0, the lookup's code, 0x4fe10400
// when a single-policy interface has no record, or the last subscriber failure (all subscribers
// are visited).
qos_rc qos_ea_remove_mbr_bun_subscribers(uint32_t ifh, uint32_t member, uint16_t ul_id,
                                         uint32_t dir, bsdb *db, uint32_t base_ifh, if_qos **out);
