// Restore of one interface record at restart: an `if_qos` rebuilt from its checkpoint record
// (table 7), placed in the stores with its relations (port and bundle records, member slots,
// satellite base links, subscriber parent and table, shared instance) and its key-manager stage
// reconciled with what the key manager still holds. Nothing is programmed: the line card kept its
// state, and the interface manager's replay later initialises the record in replay form.
//
// Keeps nothing of its own. Memory: a restored record belongs to the stores once inserted; a
// placeholder subscriber parent made here belongs to the subscriber module. Thread-safety: main
// thread only, during start-up.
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
// it. A shaper above the speed is left out: the port's replay refuses that policy, as a fresh
// start does. The port's own replay or removal sets the tables again; a port whose tables hold
// a shaper is left alone. Called at each caps-add batch of the replay.
void qos_ea_restore_port_shapers();
