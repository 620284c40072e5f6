// The agent process's replay of checkpoint records: the if_qos, class and sub-fragment records
// rebuilt into the stores and re-attached, and the replay table that the checkpoint's restore
// callbacks (agent/core) hand each record to.
//
// Keeps nothing. Main thread only, during start-up.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_tables.h"

qos_rc qos_ea_replay_if_qos(const qos_ea_chkpt_if_qos_rec *rec, uint64_t recid);
qos_rc qos_ea_replay_if_class(const qos_ea_chkpt_class_rec *rec, uint64_t recid);
qos_rc qos_ea_replay_if_class_bkup(const qos_ea_chkpt_class_bkup_rec *rec, uint64_t recid);
qos_rc qos_ea_replay_port_bsdb_sfrag_rh(const qos_ea_chkpt_sfrag_rh_rec *rec, uint64_t recid);
// Gives every shared-instance user the class tree of its instance; a user whose instance did not
// come back is skipped (left without a tree). Returns 0.
qos_rc qos_ea_attach_spi_if_qos();
// Counts again, in each port's service-fragment elements, the sub-interface classes that refer
// to them, from the restored records and their class trees: the counts are not checkpointed, and
// the replay of a restored record does not count it again. Run once, after the tables and the
// shared-instance users; records without their port's fragments are passed over.
void qos_ea_restore_sfrag_users();
// A record whose add was cut short before all its classes were saved comes back with fewer
// classes than it counts: every road that reads its tree (its removal among them) would refuse
// it. It keeps the classes that came back, counted as its own, and is marked torn down, so that
// mark-and-sweep removes it and the replay attaches it again; the hardware sync took the other
// classes' objects as stale (and an aggregate shaper whose record was not saved, which the
// member then no longer holds). Run once, after the tables and the shared-instance users.
void qos_ea_trim_cut_class_trees();

// The replay table: the stores' and the routines above.
qos_ea_chkpt_replay_ops qos_ea_chkpt_replay_default_ops();
