// The saves of an interface record's programming stages, held back while its attach runs.
//
// An attach saves its record when the traffic manager holds its tree (the save that creates the
// record) and once more after its last stage. The saves between them, each of one stage bit of
// `pgm` or of the ANCP rates, change nothing a restart does: a record restored without its
// micro-IDB stage is removed and added again, and the reconciliation takes off whatever the line
// card holds that no saved stage claims (key-manager attachments, hash entries, micro-IDB words).
// So the attach holds them back and owes one save instead.
//
// Main thread only; one record held at a time.
#pragma once

#include "common/errors.h"

struct if_qos;

// Holds back the stage saves of `q` until qos_ea_chkpt_stage_saves_release().
void qos_ea_chkpt_stage_saves_hold(if_qos *q);
// Saves `q` as qos_ea_chkpt_save_if_qos() does, unless its stage saves are held: the save is then
// owed, and 0 is returned.
qos_rc qos_ea_chkpt_save_if_qos_stage(if_qos *q);
// Ends the hold. When `q` is the held record and a save is owed (none of its saves or a deletion
// of its record came after the last stage), saves it and returns the save's code. Null ends the
// hold without a save (the record is gone, or is being taken back).
qos_rc qos_ea_chkpt_stage_saves_release(if_qos *q);
