// Stand-in Ethernet-services access-list client library.
#include "platform/acl/es_acl.h"

#include "common/errors.h"
#include "platform/runtime/runtime.h"

namespace
{
es_acl_check_usage_fn es_acl_usage_cb = nullptr;
es_acl_res_check_fn es_acl_res_cb = nullptr;
} // namespace

// The event manager is only checked for null; it is not kept.
int es_acl_clib_init(event_mgr_t *evm)
{
    if (!evm)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("es_acl_clib_init") ? ES_ACL_ERR_FAULT : 0;
}

// The callback is stored after both checks, so a null argument or an injected fault leaves the one
// registered earlier in place. The second argument is not read.
int es_acl_register_check_usage_callback(es_acl_check_usage_fn fn, uint32_t)
{
    if (!fn)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("es_acl_register_check_usage_callback"))
        return ES_ACL_ERR_FAULT;
    es_acl_usage_cb = fn;
    return 0;
}

// Works like the usage-check registration: a failed call keeps the previous callback.
int es_acl_register_res_check_callback(es_acl_res_check_fn fn, uint32_t)
{
    if (!fn)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("es_acl_register_res_check_callback"))
        return ES_ACL_ERR_FAULT;
    es_acl_res_cb = fn;
    return 0;
}
