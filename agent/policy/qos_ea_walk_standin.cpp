// Stand-in for the policy walk, whose module is built with the policy translation. It is weak:
// the real definition, once linked, takes its place.
#include "agent/policy/qos_ea_dual_policy.h"
#include "common/errors.h"
#include "platform/qos_client/plwkr.h"

// The policy walk comes with the policy translation; until it is linked, a verify walk only
// checks that the walker knows the policy.
__attribute__((weak)) uint32_t qos_ea_walk_policy(uint32_t, void *policy_handle, if_qos *rec,
                                                  uint32_t, uint32_t walk_flags)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    return plwkr_policy_map_do_for_all_classes2(policy_handle, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, walk_flags | PLWKR_FLAG_AGENT_WALK);
}
