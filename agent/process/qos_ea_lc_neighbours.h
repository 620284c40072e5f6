// Private to the lifecycle: operations of other subsystems and platform services that the
// lifecycle calls and whose own headers have not landed yet. qos_ea_lc_standins.cpp gives each
// a weak stand-in that does the least its caller relies on; the real definition, once linked,
// takes its place and its header replaces the declaration here.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_save_if.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/spi.h"
#include "common/errors.h"

struct if_qos;
struct bsdb;

// ---- Stores -------------------------------------------------------------------------------
qos_rc qos_ea_get_policy_type_and_info(uint32_t ifh, uint32_t dir, uint32_t *policy_type,
                                       void **info);
qos_rc qos_ea_pwhe_init();
int qos_ea_pwhe_db_is_empty();
qos_rc qos_ea_pwhe_coexist_cfg_init();
qos_rc qos_ea_pwhe_coexist_cfg_read_sysdb();

// ---- Lifecycle work not built yet (mark-and-sweep, hardware reconciliation) ---------------
void qos_ea_mark_and_sweep();
qos_rc qos_ea_sync_with_hw();
