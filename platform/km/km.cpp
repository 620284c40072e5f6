// Stand-in key manager and TCAM client.
#include "platform/km/km.h"

#include "common/errors.h"
#include "platform/runtime/runtime.h"

namespace
{
constexpr int km_err_fault = 0x4ff10600;
} // namespace

int km_init_v2(event_mgr_t *evm, uint32_t, const km_config_t *cfg, ltrace_ctx *, ltrace_ctx *,
               ltrace_ctx *, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t)
{
    if (!evm || !cfg || !update_cbs || !res_check_cbs)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("km_init_v2") ? km_err_fault : 0;
}

void km_tcam_init(void *) {}

uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm)
{
    if (!name || !evm)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qn_itcam_client_register") ? uint32_t(km_err_fault) : 0;
}
