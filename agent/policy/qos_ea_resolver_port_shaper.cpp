// Recognising a policy that is only a port shaper: one level, one class, one shape action.
#include "agent/policy/qos_ea_resolver.h"
#include "platform/qos_client/plwkr_units.h"

namespace
{

constexpr uint32_t PORT_SHAPER_WALK_FLAGS = 1;

} // namespace

// The checks run from cheap to detailed, and each one that fails gives 0 and leaves *rate_kbps as
// the caller had it. `reference` is handed to the unit conversion for shape rates that are not
// plain bit rates.
int is_port_shaper(const void *policy_handle, uint32_t *rate_kbps, rate_param reference)
{
    const uint32_t flags = PORT_SHAPER_WALK_FLAGS;
    if (policy_handle == nullptr || rate_kbps == nullptr ||
        plwkr_pmap_get_max_hierarchy2(policy_handle, flags) != 1 ||
        plwkr_pmap_get_num_l1_classes2(policy_handle, flags) != 1)
        return 0;
    const plwkr_pclass *pclass =
        plwkr_pmap_get_next_pclass_data_hd(policy_handle, nullptr, flags, 0);
    // The action count is checked before the kind, so a class that shapes and also does something
    // else gives 0.
    if (pclass == nullptr || plwkr_pclass_get_num_actions(pclass, flags) != 1)
        return 0;
    uint32_t kind = 0;
    const void *data = nullptr;
    if (plwkr_pclass_get_next_paction_data(pclass, nullptr, flags, &kind, &data, nullptr) ==
            nullptr ||
        kind != PLWKR_ACTION_SHAPE || data == nullptr)
        return 0;
    const auto *shape = static_cast<const plwkr_shape_data *>(data);
    // There is no class stack at this point, so the variable is read with a null stack and depth
    // 0.
    rate_param rate = {plwkr_get_var_uint32_val(shape->rate.value, nullptr, 0), shape->rate.unit};
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    if (plwkr_get_param_in_new_unit2(&rate, &kbps, &reference) != 0)
        return 0;
    *rate_kbps = kbps.value;
    return 1;
}
