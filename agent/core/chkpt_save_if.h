// Savers and deleters of the attachment records: `if_qos` (table 7), its classes (table 8) and
// their clear-counter backups (table 10).
//
// Keeps nothing: record ids live in the objects (`recid` of `if_qos` and `class_info`,
// `bkup_recid` of the backup). The save and delete rules of chkpt_save.h apply: one service
// call per save (two for a first save), nothing allocated, failures logged and returned.
// Main thread only, no locks.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_save.h"

struct if_qos;
struct class_info;
struct qos_ea_bkup_clear_counter;

// ---- Interface records ---------------------------------------------------------------------
// Saves the 376-byte record of `q`, creating it on first use.
qos_rc qos_ea_chkpt_save_if_qos(if_qos *q);
// Deletes the record of `q` (0 at once when it has none).
qos_rc qos_ea_chkpt_delete_if_qos(if_qos *q);

// ---- Class records -------------------------------------------------------------------------
// Saves the 136-byte record of class `c` of `q`.
qos_rc qos_ea_chkpt_save_if_class(class_info *c, const if_qos *q);
// Deletes the table-8 record of `c` and, when it has a backup, the backup's table-10 record, so
// that freeing a class leaves no backup behind; tries both and returns the first failure.
qos_rc qos_ea_chkpt_delete_if_class(class_info *c);
// Saves classes 0 .. num_classes - 1 of `classes` in order; stops at the first failure. The
// records of a new policy are so created in walk order, which the replay relies on.
qos_rc qos_ea_chkpt_save_all_classes(const if_qos *q, class_info *const *classes);
// Deletes the records of classes 0 .. num_classes - 1; goes on after a failure and returns
// the first failure's code.
qos_rc qos_ea_chkpt_delete_all_classes(const if_qos *q, class_info *const *classes);

// ---- Clear-counter backups -----------------------------------------------------------------
// Saves the 216-byte backup record of class `c`; returns 0 without saving when `bkup` is null.
qos_rc qos_ea_chkpt_save_if_class_bkup(qos_ea_bkup_clear_counter *bkup, const class_info *c,
                                       uint64_t qos_ifh);
// Deletes the backup's table-10 record.
qos_rc qos_ea_chkpt_delete_if_class_bkup(qos_ea_bkup_clear_counter *bkup);
