// Change handling: the entry points the lifecycle calls. Policy modification, bandwidth and
// ANCP handling are built by the change handling work; until then no
// interface carries a policy, so updates find nothing to change and requests are refused.
#include "agent/changes/qos_ea_changes.h"

#include <cstdlib>

#include "agent/core/qos_ea_reply.h"

int pl_mod_func_wrapper(void *)
{
    return 0;
}

qos_rc qos_ea_notify_update_subscriber(if_qos *rec, const qos_ea_defer_params *)
{
    return rec ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

qos_rc pl_mod_func_subscriber(if_qos *rec, uint64_t)
{
    return rec ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

void qos_ea_handle_policy_change(const im_caps_record *rec, uint32_t cb_handle)
{
    if (rec)
        qos_ea_im_reply_single(IM_CMD_INIT_DATA_UPD, cb_handle, rec->caps, IM_DPC_POLICY_CHANGE,
                               rec->ifh, QOS_EA_ERR_INVALID);
}
