// Change handling: the entry points the lifecycle calls. Policy modification, access-list
// changes, bandwidth and ANCP handling are built by the change handling work; until then no
// interface carries a policy, so updates find nothing to change and requests are refused.
#include "agent/changes/qos_ea_changes.h"

#include <cstdlib>

#include "agent/core/qos_ea_reply.h"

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
