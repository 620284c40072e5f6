// Agent statistics and operational data: the services that start-up, the request dispatcher and
// the state machine call.
//
// Keeps nothing yet beyond what each call says. Memory: a get-statistics payload is allocated
// here and released by the dispatcher after the reply. Thread-safety: main thread only, except
// the rate thread that qos_ea_stats_rate_thread_create starts.
#pragma once

#include <cstdint>

#include "agent/statistics/qos_ea_edm.h" // qos_ea_edm_init, which start-up calls
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"

// ---- Start-up -----------------------------------------------------------------------------
// The fabric-QoS callbacks handed to the policy client library, whose registration passes no
// arguments through: they answer 0.
int qos_ea_fab_pol_cb(void *ctx);
int qos_ea_fab_stats_cb(void *ctx);
// The fabric-QoS callbacks with their arguments: the policy call-back leaves a fixed text in
// the 256-byte buffer and answers 0; the statistics call-back answers QOS_EA_ERR_INVALID without
// a fabric policy (`fabric_policy`, written by no one in the agent), 0 for a clear (action 1),
// else the class walk's result (which refuses every class: no walk context).
extern char fabric_policy[65];
int qos_ea_fab_pol_cb(const char *policy, uint32_t action, char *err_buf);
int qos_ea_fab_stats_cb(const void *unused, uint32_t action, uint8_t **bag, uint32_t *len);
// Starts the statistics rate thread with SIGRTMIN+6 and SIGRTMIN+10 blocked; ends the process
// with exit code 1 when the thread cannot be created.
void qos_ea_stats_rate_thread_create();
// Hands the counter-read hooks to the agent's statistics library and starts it.
void qos_ea_tallyra_start(event_mgr_t *evm);

// ---- After a restart ----------------------------------------------------------------------
// Recreates the statistics-id maps of every programmed interface, each whatever became of the
// others; returns 0 or the first error.
qos_rc qos_ea_recreate_statid_maps();

// ---- Interface-manager requests -----------------------------------------------------------
// Answers get-statistics record i of a batch by filling entry i of the reply's handle, status,
// payload-length and payload arrays (which must exist); does not send the reply.
void qos_ea_fill_stats(const im_caps_record *rec, uint32_t i, im_notif_reply *reply);
// Clears one interface's counters and sends its own single-record reply (command 30, kind 1).
void qos_ea_clear_stats(const im_caps_record *rec, uint32_t cb_handle);
// Replies first (command 30, kind 5, status 0), then clears the counters of every interface.
void qos_ea_clear_all_stats(const im_caps_record *rec, uint32_t cb_handle);
