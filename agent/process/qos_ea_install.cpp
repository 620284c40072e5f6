// Installs the operations tables of the agent core.
#include "agent/process/qos_ea_install.h"

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/changes/qos_ea_pl_mod_verify.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/changes/qos_ea_sub_policy.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_defer_ifq.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/policy/qos_ea_action.h"
#include "agent/process/chkpt_replay.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/process/qos_ea_sm_ops.h"

// Fills the hook tables through which lower modules call up into code they cannot include
// directly. The state machine, defer list and checkpoint replay receive defaults built by their
// own functions, while the remaining hooks are bound here to attach, policy-change and hardware
// functions. The calls report no result, so a hook that is not set here goes unnoticed at this
// point.
void qos_ea_process_install_ops()
{
    qos_ea_sm_ops sm = qos_ea_sm_default_ops();
    qos_ea_sm_set_default_ops(&sm);
    qos_ea_defer_ops defer = qos_ea_defer_default_ops();
    qos_ea_defer_set_ops(&defer);
    qos_ea_chkpt_replay_ops replay = qos_ea_chkpt_replay_default_ops();
    qos_ea_chkpt_set_replay_ops(&replay);
    qos_ea_tm_set_agg_shaper_mbr_op(qos_ea_pwhe_agg_shaper_mbr_action);
    qos_ea_action_set_wred(qos_ea_paction_wred);
    // Value-initialised, so a member not assigned here is zero.
    qos_ea_pl_mod_ops pl_mod{};
    pl_mod.kind_ops = qos_ea_kind_ops_of;
    qos_ea_pl_mod_set_ops(&pl_mod);
    // Initialised by position: the two functions must stay in the struct's member order.
    qos_ea_sub_policy_ops sub_policy = {qos_ea_process_init_data_multi_policy,
                                        qos_ea_fill_member_info};
    qos_ea_sub_policy_set_ops(&sub_policy);
    // Shares qos_ea_fill_member_info with the table above.
    qos_ea_pl_mod_verify_ops verify = {qos_ea_verify_port_shaper, qos_ea_fill_member_info};
    qos_ea_pl_mod_verify_set_ops(&verify);
}
