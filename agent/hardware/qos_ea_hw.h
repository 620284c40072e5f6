// Hardware programming: the server connections and start-up services that the lifecycle uses.
//
// Keeps the resource-manager connection `prm_conn` and the UIDB connection, opened once at
// start-up and kept for the process's life, and the queue statistics-id bases read when the
// servers come up. Memory: the platform owns the connections. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_results.h"
#include "common/errors.h"
#include "platform/evm/evm.h"
#include "platform/prm/prm_srh.h"
#include "platform/uidb/uidb.h"

extern rvp_prm_conn_t *prm_conn;
extern rvp_uidb_conn_t *qos_ea_uidb_conn;

// ---- Start-up -----------------------------------------------------------------------------
// Opens the UIDB connection whose notifications go to cbs->uidb; returns 0, 0x4fe10400 for a
// missing argument, or the open's code. Does not wait for the server.
qos_rc qos_ea_uidb_init(event_mgr_t *evm, const char *name, const qos_ea_notif_cbs *cbs);
// qos_ea_results_api_init (the resource-manager connection and the result arrays) is declared
// in agent/hardware/qos_ea_results.h, included above.
// Prepares traffic-manager programming (agent/hardware/qos_ea_tm.h): allocates the default
// request buffers and opens the layer; returns 0 (also when the layer cannot be opened) or
// QOS_EA_ERR_NOMEM.
qos_rc qos_ea_hal_config_tm_api_init(event_mgr_t *evm, const char *name);
// Prepares the WRED tables for `np_count` network processors; returns 0 always.
qos_rc qos_ea_wred_init(uint32_t np_count);

// ---- Servers up ---------------------------------------------------------------------------
// Reads the per-NP queue statistics-id bases; returns 0 or the layer's code.
qos_rc qos_ea_get_queue_stats_ids();
// The number of network processors as the traffic manager counts them: twice the card's on the
// card types listed in the description's "np_count_doubled_card_types".
uint32_t qos_ea_tm_np_count();
