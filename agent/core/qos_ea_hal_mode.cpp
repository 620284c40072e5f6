// Engine settings of the traffic-manager layer.
#include "agent/core/qos_ea_hal_mode.h"

// Holds three engine settings as plain globals whose start values stand until one setter
// overwrites them together.
uint32_t hal_mode_l4_shaping_enabled = 1;
uint32_t hal_mode_l4_3param_scheduler = 0;
uint32_t flow_qos_enabled = 1;

// Stores each value as given, without a lock or range check.
void qos_ea_hal_mode_set(uint32_t l4_shaping, uint32_t l4_3param_scheduler, uint32_t flow_qos)
{
    hal_mode_l4_shaping_enabled = l4_shaping;
    hal_mode_l4_3param_scheduler = l4_3param_scheduler;
    flow_qos_enabled = flow_qos;
}
