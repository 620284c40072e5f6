// Engine settings of the traffic-manager layer that the resolver flags depend on, read from
// the layer when its servers come up.
//
// Keeps the process globals below, set by the hardware layer (qos_ea_hal_mode_set) when the
// traffic manager answers and read by the stores, policy and attach afterwards: they sit in the
// agent core so that those readers need not reach up into the hardware layer. Thread-safety:
// main thread only.
#pragma once

#include <cstdint>

// 0 when the engine has no level-4 shaping; 1 until the traffic-manager layer reports otherwise.
extern uint32_t hal_mode_l4_shaping_enabled;
// 0 when the engine has no three-parameter level-4 scheduler.
extern uint32_t hal_mode_l4_3param_scheduler;
// 0 when the engine has flow QoS switched off (flow-key and admission-control matches are then
// refused); 1 until the traffic-manager layer reports otherwise.
extern uint32_t flow_qos_enabled;

// Records the traffic manager's answer: the level-4 shaping, three-parameter scheduler and flow
// QoS settings.
void qos_ea_hal_mode_set(uint32_t l4_shaping, uint32_t l4_3param_scheduler, uint32_t flow_qos);
