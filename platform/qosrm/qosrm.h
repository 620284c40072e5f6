// Stand-in QoS resource manager of the engine capability library: its start-up. (The engine's
// limits are answered by platform/qos_engine.)
//
// Keeps nothing. Thread-safety: any thread.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

// Starts the QoS resource manager on `evm`; returns 0 or an error (fault "qosrm_init").
int qosrm_init(event_mgr_t *evm, uint32_t flags);
