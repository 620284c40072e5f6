// Agent statistics: the entry points the lifecycle calls. Statistics items and clears are
// answered by qos_ea_stats_req and qos_ea_stats_clear.
#include "agent/statistics/qos_ea_stats.h"

#include "agent/core/qos_ea_reply.h"
#include "agent/statistics/qos_ea_stats_clear.h"
#include "agent/statistics/qos_ea_stats_req.h"

qos_rc qos_ea_edm_init(event_mgr_t *evm)
{
    return evm ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

int qos_ea_fab_pol_cb(void *)
{
    // The registration hands no arguments through yet: the full call-backs are in
    // qos_ea_stats_clear.h.
    return 0;
}
int qos_ea_fab_stats_cb(void *)
{
    return 0;
}

void qos_ea_fill_stats(const im_caps_record *rec, uint32_t i, im_notif_reply *reply)
{
    qos_ea_stats_answer(rec, i, reply);
}

void qos_ea_clear_stats(const im_caps_record *rec, uint32_t cb_handle)
{
    qos_ea_clear_item(rec, cb_handle);
}

void qos_ea_clear_all_stats(const im_caps_record *rec, uint32_t cb_handle)
{
    qos_ea_clear_all_items(rec, cb_handle);
}
