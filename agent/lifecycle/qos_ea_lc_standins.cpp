// Weak stand-ins for the neighbour operations of qos_ea_lc_neighbours.h. Each does the least its
// lifecycle caller relies on: start-up steps succeed, a store holds no record, nothing is left
// to reconcile or sweep. The real definitions take their place when they are linked.
#include "agent/lifecycle/qos_ea_lc_neighbours.h"

#include "agent/lifecycle/chkpt_tables.h"
#include "platform/runtime/runtime.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN qos_rc qos_ea_get_policy_type_and_info(uint32_t, uint32_t, uint32_t *policy_type,
                                                    void **info)
{
    if (policy_type)
        *policy_type = 0;
    if (info)
        *info = nullptr;
    return 0;
}

KORV_STANDIN void qos_ea_mark_and_sweep() {}
KORV_STANDIN qos_rc qos_ea_sync_with_hw()
{
    return QOS_EA_OK;
}

// The card description's "nps", 1 when it has none.
KORV_STANDIN uint32_t tsr_np_how_many()
{
    uint64_t nps = plat::json_u64(plat::doc("card").value("nps", plat::json(1)), 1);
    return nps ? uint32_t(nps) : 1;
}
