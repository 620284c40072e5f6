// Restore of one interface record at restart: an `if_qos` rebuilt from its checkpoint record
// (table 7), placed in the stores with its relations (port and bundle records, member slots,
// satellite base links, subscriber parent and table, shared instance) and its key-manager stage
// reconciled with what the key manager still holds. Nothing is programmed: the line card kept its
// state, and the interface manager's replay later initialises the record in replay form.
//
// Keeps the list of ports whose replay must move a PWHE member onto the port's shaper
// (qos_ea_restore_note_port_follow()). Memory: a restored record belongs to the stores once
// inserted; a placeholder subscriber parent made here belongs to the subscriber module.
// Thread-safety: main thread only, during start-up.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_records.h"
#include "common/errors.h"
#include "common/if_qos.h"

// Fills a new zero-filled record from `rec` (class tree empty, level and record id unset) and
// stores it in *out. 0; 0x4fe10400 without an out-parameter; 0x4fe10200 when out of memory.
qos_rc qos_ea_create_if_qos_from_chkpt(const qos_ea_chkpt_if_qos_rec *rec, if_qos **out);
// Restores one table-7 record with its record id and stores the restored record (or the one
// already there with the same key, which is then left as it is) in *out. A record saved by older
// code with a kind the attach no longer gives (a line under a bundle sub-interface saved as a
// plain subscriber) takes the kind its relations name.
// 0, or the failing step's code with *out null: a record that cannot enter its relations
// (subscriber table, port or bundle record, PWHE entry or pin-down slot) leaves the stores and
// the tables, so that the interface manager's replay attaches it afresh.
qos_rc qos_ea_add_if_qos(const qos_ea_chkpt_if_qos_rec *rec, uint64_t recid, if_qos **out);
// The inheritance level a restored record of mapped interface type `mapped_ift` gets (0 for the
// satellite kinds, IFLX and unknown types; 0 for a main or bundle port-shaper-only policy).
uint32_t qos_ea_restore_inheritance_level(uint32_t mapped_ift, uint32_t port_shaper);

// Gives the port tables, which are not checkpointed, the shaper of every restored record the
// interface manager's replay has not reached yet that shapes its port (a main interface's own, a
// bundle's member record of the bundle's own policy), while the port's speed now still takes it:
// a record replayed before the port's own one (a PWHE interface pinned to the port, judged and
// maybe attached afresh there) then takes the port's shaper as its reference, as on the running
// card and on a fresh start, not the port's speed, from which the port's replay would not move
// it (a member refused at it is attached at the speed, and the port's replay moves it:
// qos_ea_restore_note_port_follow()). A shaper above the speed is left out: the port's replay
// refuses that policy, as a fresh start does. The port's own replay or removal sets the tables
// again; a port whose tables hold a shaper is left alone. Called at each caps-add batch of the
// replay.
void qos_ea_restore_port_shapers();

// The interface record of the port at (subslot, ifsubsys, port) in `dir` whose shaper
// qos_ea_restore_port_shapers() gave the port tables, while the replay has not reached that
// record yet: a restored main interface's policy that shapes the port under classes of its own.
// Null outside the replay, for a lone port shaper (whose own add verifies the others against it)
// unless `lone_too`, and when the tables' shaper is another one.
const if_qos *qos_ea_restore_unreplayed_port_shaper(uint32_t subslot, uint32_t ifsubsys,
                                                    uint32_t port, uint32_t dir,
                                                    bool lone_too = false);
// Notes that the replay attached a PWHE member on the port of record `port_rec` at the port's
// speed, refused at the shaper that record gave: the port's own replay moves it onto the shaper,
// as a fresh start's attach of the port's policy moves a member attached before it.
void qos_ea_restore_note_port_follow(const if_qos *port_rec);
// Whether the replay of the port's record (ifh, dir) must move the members noted for it; the
// note goes.
bool qos_ea_restore_take_port_follow(uint32_t ifh, uint32_t dir);
