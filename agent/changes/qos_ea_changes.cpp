// Change handling: the entry points the lifecycle calls. Policy modification, access-list
// changes, bandwidth and ANCP handling are built by the change handling work; until then no
// interface carries a policy, so updates find nothing to change and requests are refused.
#include "agent/changes/qos_ea_changes.h"

#include <cstdlib>

#include "agent/core/qos_ea_reply.h"

int pl_mod_func_wrapper(void *)
{
    return 0;
}

qos_rc init_acl_mod_plcy_tgt_handler(event_mgr_t *evm)
{
    return evm ? QOS_EA_OK : QOS_RC_MISSING_ARG;
}

qos_rc init_acl_modify()
{
    if (acl_2_policy)
        return QOS_EA_OK;
    return name_link_db_create(&acl_2_policy);
}

int ipv4_acl_update_callback(void *)
{
    return 0;
}
int ipv6_acl_update_callback(void *)
{
    return 0;
}
int es_acl_update(void *)
{
    return 0;
}
int ipv4_acl_res_check(void *)
{
    return 0;
}
int ipv6_acl_res_check(void *)
{
    return 0;
}
int es_acl_res_check(void *)
{
    return 0;
}

void do_acl_modification_deferred(void *) {}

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
