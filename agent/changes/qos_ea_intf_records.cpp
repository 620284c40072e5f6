// Lookup of the records of one interface's policies.
#include "agent/changes/qos_ea_intf_records.h"

#include <initializer_list>

#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"

namespace
{

// Finds an interface's records by trying the single-policy lookup first and, only when that finds
// nothing, the two halves of a pair under their own keys.
constexpr uint32_t POLICY_TYPE_MULTI = 1; // the policy type of a classification-plus-queuing pair

} // namespace

qos_ea_intf_records qos_ea_intf_records_of(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                           uint32_t dir)
{
    qos_ea_intf_records f;
    if_qos *q = nullptr;
    if (qos_util_search_if_qos(ifh, ul_ifh, base_ifh, dir, &q, nullptr) == QOS_EA_OK && q) {
        f.rec[f.count++] = q;
        return f;
    }
    // Sequence 2 is the queuing half, so searching it first puts it ahead of the classification
    // half in the result.
    for (uint32_t seq : {2u, 1u}) {
        qos_policy_key key{POLICY_TYPE_MULTI, seq};
        q = nullptr;
        if (qos_util_search_if_qos(ifh, ul_ifh, base_ifh, dir, &q, &key) == QOS_EA_OK && q)
            f.rec[f.count++] = q;
    }
    // Emptying the list keeps callers that loop over it from programming a half whose partner is
    // absent.
    if (f.count == 1 && (f.rec[0]->flags & IF_QOS_FLAG_SECOND_PENDING)) {
        f.waiting = f.rec[0];
        f.rec[0] = nullptr;
        f.count = 0;
    }
    return f;
}
