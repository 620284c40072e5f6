// Stand-in policy client library: policy-map handles by name.
#include "platform/qos_client/pclnt_policy_map.h"

#include "common/errors.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "platform/runtime/runtime.h"

namespace
{

// Both public calls differ only in argument order and fault name. They share one lookup, which
// checks arguments, clears the output, gives fault injection its chance, and only then asks the
// policy store.
int lookup(const char *name, const char *fault, const void **out)
{
    if (!name || !out)
        return QOS_RC_MISSING_ARG;
    *out = nullptr;
    // *out is already null here, so an injected fault or unknown name leaves no stale handle.
    if (plat::fault_hit(fault))
        return QOS_CLIENT_ERR_FAULT;
    auto p = qc::store_policy(name);
    if (!p)
        return int(QOS_CLIENT_ERR_NO_POLICY);
    *out = p->top;
    return 0;
}

} // namespace

int pclnt_get_policy_map_hd(const char *name, uint32_t, void *, const void **out)
{
    return lookup(name, "pclnt_get_policy_map_hd", out);
}

int plclnt_policy_map_cons_get_policy(const char *name, uint32_t, const void **out, uint32_t,
                                      void *)
{
    return lookup(name, "plclnt_policy_map_cons_get_policy", out);
}
