// Private to the lifecycle modules: the default neighbour operations of the state machine and
// the resource manager's server-up registration.
#pragma once

#include "agent/core/qos_ea_sm.h"

// Returns the real neighbour operations.
qos_ea_sm_ops qos_ea_sm_default_ops();

// On resource-manager server up: registers (or re-registers) the server-restart handler, binds
// the statistics client and registers the TCAM client; ends the process with exit code 1 when
// one of them cannot be done. Does not set `prm_up`.
void qos_ea_prm_server_up();
