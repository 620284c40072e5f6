// How far the restore of the checkpoint tables at start-up is (qos_ea_chkpt_init,
// chkpt_tables.h). A restart on a large card restores hundreds of thousands of records, for
// seconds: between two of them the control socket answers "ping" and "ready"
// (event_serve_control), "ready" says how far the restore is, and a QOS_EA_PROGRESS line is
// written per tenth of a restore of QOS_EA_PROGRESS_MIN_ITEMS records or more.
//
// Keeps the counts of the one restore of the process. Thread-safety: main thread only.
#pragma once

#include <cstdint>

// While qos_ea_chkpt_init reads its tables (`*total` 0: their records are not counted yet) and
// restores their records: true, with the records restored so far and those the tables held
// when the restore began.
bool qos_ea_chkpt_restore_progress(uint64_t *done, uint64_t *total);
// Counts one record restored and answers the control requests that may be answered meanwhile;
// nothing outside qos_ea_chkpt_init's restore. A walk of a table in passes counts each record
// in the pass that restores it.
void qos_ea_chkpt_restore_counted();
