// Stand-in QoS policy client library: registrations and the init-data bracket.
#include "platform/qos_client/qos_client.h"

#include "common/errors.h"
#include "platform/runtime/runtime.h"

namespace
{

// Failure code of an injected fault.
constexpr int qos_client_err_fault = 0x4ff00600;

const qos_client_reg_t *qos_client_reg = nullptr;
int qos_client_init_data_depth = 0;

} // namespace

int qos_client_lib_init(const qos_client_reg_t *reg, qos_client_reg_out_t *out)
{
    if (!reg || !reg->evm || !out)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("qos_client_lib_init"))
        return qos_client_err_fault;
    *out = {};
    qos_client_reg = reg;
    return 0;
}

int qos_client_fab_register(event_mgr_t *evm, qos_client_fab_fn pol_cb, qos_client_fab_fn stats_cb)
{
    if (!evm || !pol_cb || !stats_cb)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qos_client_fab_register") ? qos_client_err_fault : 0;
}

const qos_client_reg_t *qos_client_registration()
{
    return qos_client_reg;
}

void qos_client_set_init_data()
{
    qos_client_init_data_depth = 1;
}
void qos_client_reset_init_data()
{
    qos_client_init_data_depth = 0;
}
int qos_client_init_data_set()
{
    return qos_client_init_data_depth;
}

int qos_client_free_policy(const char *policy_name, uint32_t, uint32_t)
{
    return (policy_name && policy_name[0]) ? 0 : int(QOS_RC_NOT_FOUND);
}
