// Stand-in for the replay step of the clear-counter backups (table 10), whose statistics work is
// not built yet: it accepts its record and rebuilds nothing, so that registration and the walks
// run end to end. It is weak: the real implementation, once linked, takes its place
// (docs/stand-ins.md).
#include "agent/process/chkpt_replay.h"

__attribute__((weak)) qos_rc qos_ea_replay_if_class_bkup(const qos_ea_chkpt_class_bkup_rec *,
                                                         uint64_t)
{
    return QOS_EA_OK;
}
