// The handlers of the operational-data path table. The key checks come first: a handler that
// needs a key the request left open refuses before any lookup, and the ea_interface view is not
// served while the agent replays its interfaces. Paths whose data the agent does not serve yet
// answer QOS_EA_ERR_OPER_NOT_SERVED, so that every path of the table gives a definite answer.
// The handlers of the card's own bookkeeping (capability, HA state, inconsistency summary, the
// interface list and the node-wide modes) are in qos_ea_edm_node.cpp, the checkpoint views in
// qos_ea_edm_ha.cpp, the summaries in qos_ea_edm_summary.cpp, the policy views and member lists
// in qos_ea_edm_policy.cpp.
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "common/result_text.h"

namespace
{

int not_served(const char *fn)
{
    qos_ea_debug_named(QOS_EA_DBG_EDM, fn, "%s - not served");
    return (int)QOS_EA_ERR_OPER_NOT_SERVED;
}

// The interface views (kinds 0 and 1): parse the keys, then the detail items of the record.
int show_interface(const char *fn, edm_reply *reply, const edm_keys *keys, uint32_t which)
{
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    qos_ea_edm_params params{};
    qos_rc rc = qos_ea_edm_get_params(keys, &params, which, nullptr);
    if (rc) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_edm_get_params failed (%s)",
                           qos_rc_text(rc));
        return (int)rc;
    }
    rc = qos_ea_edm_get_interface_info(which, reply, &params, 255);
    if (rc)
        reply->items.clear();
    return (int)rc;
}

} // namespace

int qos_ea_edm_get_show_qos_interface_info(edm_reply *reply, const edm_keys *keys)
{
    return show_interface(__func__, reply, keys, QOS_EA_EDM_SHOW_INTF);
}

int qos_ea_edm_get_show_qos_spi_info(edm_reply *, const edm_keys *)
{
    return not_served(__func__);
}

int qos_ea_edm_get_summary_spi_info(edm_reply *, const edm_keys *)
{
    return not_served(__func__);
}

int qos_ea_edm_get_show_qos_ea_interface_info(edm_reply *reply, const edm_keys *keys)
{
    if (qos_ea_get_state() == QOS_EA_ST_IM_REPLAY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_state is in QOS_EA_STATE_REPLAY\n");
        return (int)QOS_RC_AGAIN;
    }
    return show_interface(__func__, reply, keys, QOS_EA_EDM_SHOW_EA_INTF);
}

int qos_ea_edm_get_show_qos_ea_spi_info(edm_reply *, const edm_keys *)
{
    return not_served(__func__);
}

int qos_ea_edm_get_pwhe_default_queues(edm_reply *, const edm_keys *)
{
    return not_served(__func__);
}

int qos_ea_edm_get_dual_policy_mapping(edm_reply *, const edm_keys *)
{
    return not_served(__func__);
}
