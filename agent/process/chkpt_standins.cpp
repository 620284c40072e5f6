// Stand-ins for the replay steps of subsystems that are not built yet: each accepts its record
// and rebuilds nothing, so that registration and the walks run end to end. They are weak: the
// real implementation, once linked, takes their place.
#include "agent/process/chkpt_replay.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN qos_rc qos_ea_replay_if_class_bkup(const qos_ea_chkpt_class_bkup_rec *, uint64_t)
{
    return QOS_EA_OK;
}
