// Weak stand-ins for the neighbour operations of qos_ea_lc_neighbours.h. Each does the least its
// lifecycle caller relies on: start-up steps succeed, a store holds no record, nothing is left
// to reconcile or sweep. The real definitions take their place when they are linked.
#include "agent/process/qos_ea_lc_neighbours.h"

#include <mutex>

#include "agent/core/chkpt_tables.h"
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

KORV_STANDIN qos_rc qos_ea_sync_with_hw()
{
    return QOS_EA_OK;
}

// The card description's "nps", 1 when it has none. Read once per document generation: every
// attach asks, and the card of a large line card is too big to copy each time.
KORV_STANDIN uint32_t tsr_np_how_many()
{
    static std::mutex mu;
    static uint64_t generation = ~uint64_t(0);
    static uint32_t count = 1;
    std::lock_guard lk(mu);
    if (plat::doc_generation() != generation) {
        generation = plat::doc_generation();
        uint64_t nps = plat::json_u64(plat::doc("card").value("nps", plat::json(1)), 1);
        count = nps ? uint32_t(nps) : 1;
    }
    return count;
}
