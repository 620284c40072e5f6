// Agent statistics: the entry points the lifecycle calls. Statistics-id maps, counters and the
// show data are built by the agent statistics work; until then no interface has counters, so a
// request is answered "no such interface state". The start of the library and of its rate
// thread and the recreation of the maps are in qos_ea_statsid_map.cpp.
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
