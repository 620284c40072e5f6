// Weak stand-ins for the neighbour operations of qos_ea_lc_neighbours.h. Each does the least its
// lifecycle caller relies on: start-up steps succeed, a store holds no record, nothing is left
// to reconcile or sweep. The real definitions take their place when they are linked.
#include "agent/process/qos_ea_lc_neighbours.h"

#include "agent/core/chkpt_tables.h"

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

KORV_STANDIN qos_rc qos_ea_sync_with_hw()
{
    return QOS_EA_OK;
}
