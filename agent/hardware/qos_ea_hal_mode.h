// Engine settings of the traffic-manager layer that the resolver flags depend on, read from
// the layer when its servers come up.
//
// Keeps three process globals, written at start-up and read afterwards. Thread-safety: main
// thread only.
#pragma once

#include <cstdint>

// 0 when the engine has no level-4 shaping.
extern uint32_t hal_mode_l4_shaping_enabled;
// 0 when the engine has no three-parameter level-4 scheduler.
extern uint32_t hal_mode_l4_3param_scheduler;
// 0 when the engine has flow QoS switched off (flow-key and admission-control matches are then
// refused); 1 until the traffic-manager layer reports otherwise.
extern uint32_t flow_qos_enabled;
