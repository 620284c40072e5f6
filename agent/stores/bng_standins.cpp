// Stand-ins for the policy verifier and the engine settings of hardware programming, whose
// subsystems are not built yet: they accept every policy.
// They are weak: the real definitions, once linked, take their place.
#include "agent/hardware/qos_ea_hal_mode.h"
#include "agent/policy/qos_ea_verify.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN uint32_t hal_mode_l4_shaping_enabled = 0;
KORV_STANDIN uint32_t hal_mode_l4_3param_scheduler = 0;

KORV_STANDIN uint32_t qos_ea_verify_policy(void *, ea_ctx *, uint32_t, qos_target *, uint32_t,
                                           uint32_t, uint32_t, multi_policy_info *)
{
    return 0;
}
