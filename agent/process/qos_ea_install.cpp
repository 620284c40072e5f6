// Installs the operations tables of the agent core.
#include "agent/process/qos_ea_install.h"

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/attach/qos_ea_subif.h"
#include "agent/changes/qos_ea_bw_change.h"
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
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/process/chkpt_replay.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/process/qos_ea_sm_ops.h"
#include "agent/statistics/qos_ea_statsid_map.h"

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
    qos_ea_pl_mod_ops pl_mod{};
    pl_mod.caps_remove_int = caps_remove_int;
    pl_mod.caps_remove_subint = caps_remove_subint;
    pl_mod.caps_remove_bundle_int = caps_remove_bundle_int;
    pl_mod.caps_remove_bundle_subint = caps_remove_bundle_subint;
    pl_mod.caps_remove_all_np_virtual_int = caps_remove_all_np_virtual_int;
    pl_mod.caps_remove_pwhe_main_int = caps_remove_pwhe_main_int;
    pl_mod.caps_remove_pwhe_sub_int = caps_remove_pwhe_sub_int;
    pl_mod.caps_add_int = caps_add_int;
    pl_mod.caps_add_subint = caps_add_subint;
    pl_mod.caps_add_bundle_int = caps_add_bundle_int;
    pl_mod.caps_add_bundle_subint = caps_add_bundle_subint;
    pl_mod.caps_add_all_np_virtual_int = caps_add_all_np_virtual_int;
    pl_mod.caps_add_pwhe_main_int = caps_add_pwhe_main_int;
    pl_mod.caps_add_pwhe_sub_int = caps_add_pwhe_sub_int;
    qos_ea_pl_mod_set_ops(&pl_mod);
    qos_ea_sub_policy_ops sub_policy = {qos_ea_process_init_data_multi_policy,
                                        qos_ea_fill_member_info};
    qos_ea_sub_policy_set_ops(&sub_policy);
    qos_ea_pl_mod_verify_ops verify = {qos_ea_verify_port_shaper, qos_ea_fill_member_info};
    qos_ea_pl_mod_verify_set_ops(&verify);
}
