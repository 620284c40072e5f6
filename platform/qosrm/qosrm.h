// Stand-in QoS resource manager of the engine capability library: its start-up and the key
// manager's policy-map limit of the engine.
//
// Keeps nothing. Thread-safety: any thread.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

// Starts the QoS resource manager on `evm`; returns 0 or an error (fault "qosrm_init").
int qosrm_init(event_mgr_t *evm, uint32_t flags);
// Returns the engine's maximum number of key-manager policy maps (card.json
// "engine.km_max_policy_maps", default 4096).
uint16_t qos_ea_engine_get_km_max_policy_map();
