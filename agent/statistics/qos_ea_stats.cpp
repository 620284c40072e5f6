// Agent statistics: the entry points the lifecycle calls. Statistics-id maps, counters and the
// show data are built by the agent statistics work; until then no interface has counters, so a
// request is answered "no such interface state" and there is nothing to recreate or clear.
#include "agent/statistics/qos_ea_stats.h"

#include "agent/core/qos_ea_reply.h"

qos_rc qos_ea_edm_init(event_mgr_t *evm)
{
    return evm ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

int qos_ea_fab_pol_cb(void *)
{
    return 0;
}
int qos_ea_fab_stats_cb(void *)
{
    return 0;
}

void qos_ea_stats_rate_thread_create() {}

void qos_ea_tallyra_start(event_mgr_t *) {}

qos_rc qos_ea_recreate_statid_maps()
{
    return QOS_EA_OK;
}

void qos_ea_fill_stats(const im_caps_record *rec, uint32_t i, im_notif_reply *reply)
{
    if (!rec || !reply)
        return;
    im_reply_set_record(reply, i, rec->ifh, QOS_EA_ERR_INVALID);
}

void qos_ea_clear_stats(const im_caps_record *rec, uint32_t cb_handle)
{
    if (rec)
        qos_ea_im_reply_single(IM_CMD_DPC, cb_handle, rec->caps, IM_DPC_CLEAR_STATS, rec->ifh,
                               QOS_EA_ERR_INVALID);
}

void qos_ea_clear_all_stats(const im_caps_record *rec, uint32_t cb_handle)
{
    if (rec)
        qos_ea_im_reply_single(IM_CMD_DPC, cb_handle, rec->caps, IM_DPC_CLEAR_ALL_STATS, rec->ifh,
                               QOS_EA_OK);
}
