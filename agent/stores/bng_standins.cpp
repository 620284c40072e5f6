// Stand-ins for the rate resolver and the engine settings of hardware
// programming, whose subsystems are not built yet: they resolve nothing.
// They are weak: the real definitions, once linked, take their place.
#include "agent/hardware/qos_ea_hal_mode.h"
#include "agent/policy/qos_ea_resolver.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN uint32_t hal_mode_l4_shaping_enabled = 0;
KORV_STANDIN uint32_t hal_mode_l4_3param_scheduler = 0;
KORV_STANDIN uint32_t flow_qos_enabled = 1;

KORV_STANDIN uint32_t qos_resolve_policy(void *, uint32_t, qos_rate, qos_rate, uint32_t, uint32_t,
                                         uint8_t **, uint32_t, resolver_policy_info *,
                                         qos_port_shaper_pair *, qos_rate, qos_rate, qos_rate,
                                         qos_rate)
{
    return 0;
}
