// The agent process: start-up in its fixed order, the event loop, deferred fatal signals, and the
// entry points handed to platform libraries at start-up (policy lookup, access-list usage check)
// with the logger of start-up failures.
//
// Keeps the process globals below; the event loop's 8192-byte receive buffer lives as long as
// the process. Memory: `qos_ea_lookup_policy` hands its array to the caller. Thread-safety:
// start-up and the loop run on the main thread; the signal handler touches only `restart_ctx`,
// and SIGINT and SIGTERM reach the agent only as events of its loop.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_proc.h"
#include "common/errors.h"
#include "platform/evm/evm.h"
#include "platform/log/syslog.h"

// ---- Process globals ----------------------------------------------------------------------

// Signal deferral: a fatal signal caught while an event is dispatched is raised again only
// after the callback returns.
struct qos_ea_restart_ctx {
    volatile int32_t in_dispatch;
    volatile int32_t pending_signal;
};
extern qos_ea_restart_ctx restart_ctx;

// ---- Start-up and loop --------------------------------------------------------------------
// Runs start-up in order and then the event loop; never returns. Exits 1 when a required step
// fails and 0 when the loop can no longer block: logged as a clean stop (QOS_EA_EXIT) after the
// stop command, SIGTERM or SIGINT, as "Failed in event_block exiting" (QOS_EA_INIT) otherwise.
[[noreturn]] void qos_ea_main();
// Runs the event loop until event_block fails; returns -1 then, with event_block's errno (EINTR:
// the loop was stopped). Does not exit.
int qos_ea_event_loop();

// ---- Signals ------------------------------------------------------------------------------
// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts) until
// qos_ea_install_signal_handlers hands them to the loop: a stop asked for while the agent starts
// waits for the loop instead of ending the process unlogged. Called first thing in main.
void qos_ea_hold_stop_signals();
// Installs qos_ea_signal_handler for the fatal signals, hands SIGINT and SIGTERM to the event
// loop, which stops as on the "stop" command, and lets a held stop signal through; the results
// are not checked.
void qos_ea_install_signal_handlers();
// Records the signal, restores its default action and raises it at once outside a dispatch.
void qos_ea_signal_handler(int signo);
// Returns 1 when a caught signal waits to be raised again.
int qos_ea_signal_pending();
// Raises the waiting signal again (its default action is in force) and clears it.
void qos_ea_raise_pending_signal();

// ---- Callbacks handed to platform libraries -----------------------------------------------
// One found policy: the name (at most 64 characters, zero-padded) and the handle.
struct qos_ea_policy_lookup_entry {
    char policy_name[128];
    uint64_t policy_handle;
};
static_assert(sizeof(qos_ea_policy_lookup_entry) == 136);

// Returns the policy maps attached to (ifh, ul_ifh) in the direction of caps id 165 or 166:
// 0 with *out_count entries in *out_array (owned by the caller then; null when none), 22 for a
// bad argument, 2 when the interface has no attached policy, or the store's error.
uint32_t qos_ea_lookup_policy(uint32_t ifh, uint32_t ul_ifh, uint16_t caps_id, uint16_t *out_count,
                              qos_ea_policy_lookup_entry **out_array);
// The Ethernet-services access-list usage check; answers 1 for every query.
int32_t korvane_es_acl_check_usage();
