// Installs the operations tables of the agent core.
#include "agent/process/qos_ea_install.h"

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_defer_ifq.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/chkpt_replay.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/process/qos_ea_sm_ops.h"

void qos_ea_process_install_ops()
{
    qos_ea_sm_ops sm = qos_ea_sm_default_ops();
    qos_ea_sm_set_default_ops(&sm);
    qos_ea_defer_ops defer = qos_ea_defer_default_ops();
    qos_ea_defer_set_ops(&defer);
    qos_ea_chkpt_replay_ops replay = qos_ea_chkpt_replay_default_ops();
    qos_ea_chkpt_set_replay_ops(&replay);
}
