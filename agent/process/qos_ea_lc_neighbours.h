// Private to the lifecycle: the neighbour headers its start-up and state machine use.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_save_if.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/spi.h"
#include "common/errors.h"
#include "platform/np/np.h"

struct if_qos;
struct bsdb;

// ---- Mark-and-sweep after the interface-manager replay (qos_ea_mark_sweep.cpp) ------------
void qos_ea_mark_and_sweep();
