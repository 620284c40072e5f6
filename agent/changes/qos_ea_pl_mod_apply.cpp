// The apply stage of a policy modification: the queued targets are taken off and put on again
// through the attach operations the agent process installs.
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"

namespace
{

qos_rc no_remove(uint32_t, uint32_t, const uint32_t *)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc no_add(const if_info *)
{
    return QOS_EA_ERR_INVALID;
}
qos_ea_pl_mod_ops pl_mod_ops = {no_remove, no_add};

} // namespace

void qos_ea_pl_mod_set_ops(const qos_ea_pl_mod_ops *ops)
{
    pl_mod_ops = ops ? *ops : qos_ea_pl_mod_ops{no_remove, no_add};
}

// Removes every queued interface, then adds each again; an add that fails leaves the interface
// as a placeholder shown inconsistent with its configuration.
qos_rc pl_mod_func_apply(uint32_t, uint32_t, uint32_t best_effort, uint32_t,
                         pl_mod_apply_outcome *outcome)
{
    if (outcome)
        *outcome = {};
    if (!qos_ea_is_prm_uidb_np_up()) {
        for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
            if (best_effort)
                create_dummy_if_qos_for_if_info(e);
        return best_effort ? QOS_EA_OK : QOS_RC_AGAIN;
    }
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e)) {
        const uint32_t key[2] = {e->mp_word.policy_type, e->mp_word.seq_id};
        qos_rc rc = pl_mod_ops.remove_target(e->ifh, e->dir, key);
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Remove caps for ifh 0x%x direction %d: %s",
                     e->ifh, int(e->dir), cerr_strerror(rc));
    }
    qos_rc result = QOS_EA_OK;
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e)) {
        qos_rc rc = pl_mod_ops.add_target(e);
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Add caps for ifh 0x%x direction %d: %s", e->ifh,
                     int(e->dir), cerr_strerror(rc));
        if (rc == QOS_EA_OK)
            continue;
        result = rc;
        if (!best_effort)
            return rc;
        create_dummy_if_qos_for_if_info(e);
    }
    return result;
}
