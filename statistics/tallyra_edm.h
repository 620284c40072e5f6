// Operational data of the statistics library under "/oper/tallyra/&&/": the record list, one
// service's slot counts with its users, the slot bit-list summary, and one record's
// service-accounting items, all in network byte order.
//
// Keeps: the constant path table `tallyra_edm_bgen_data`. Replies belong to the back end.
// Thread-safety: every handler takes qos_ea_stats_mutex (re-entrant for the request loop).
#pragma once

#include "platform/edm/edm.h"

extern const edm_bgen_data tallyra_edm_bgen_data;

// Registers the path table under "/oper/tallyra/&&/"; 0 or the failing call's code.
int tallyra_edm_init(void *evm);
// Registers the control command that reads operational data by path.
void tallyra_edm_ctl_init();

// ---- Handlers -----------------------------------------------------------------------------
int tallyra_edm_get_all_map_info(edm_reply *reply, const edm_keys *keys);
int tallyra_edm_get_statsid_map(edm_reply *reply, const edm_keys *keys);
int tallyra_edm_get_bitlist_map(edm_reply *reply, const edm_keys *keys);
int tallyra_edm_get_qosifh_map(edm_reply *reply, const edm_keys *keys);
