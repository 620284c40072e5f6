// Stand-in QoS resource manager.
#include "platform/qosrm/qosrm.h"

#include "common/errors.h"
#include "platform/runtime/runtime.h"

// Rejects a null event manager, then succeeds unless the fault plan fails it.
int qosrm_init(event_mgr_t *evm, uint32_t)
{
    if (!evm)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qosrm_init") ? QOSRM_ERR_FAULT : 0;
}
