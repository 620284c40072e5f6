// Replay of the clear-counter backups (table 10): each record goes back onto its class, so that
// counts since a clear survive a restart.
#include "agent/process/chkpt_replay.h"
#include "agent/statistics/qos_ea_stats_clear.h"

qos_rc qos_ea_replay_if_class_bkup(const qos_ea_chkpt_class_bkup_rec *rec, uint64_t recid)
{
    return qos_ea_replay_class_bkup(rec, recid);
}
