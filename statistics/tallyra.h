// The statistics library `tallyra`: entry points, request handler, host hooks and the
// statistics mutex.
//
// Keeps: the request service state (counter-read hooks `prm_fns`, the statistics mutex and its
// waiting flag, the queue statistics-id bases of the message form or the agent's settings of the
// direct-call form, the GET reply and idle-time buffers). Built in two forms from one tree: the
// message form (libtallyra.so, requests arrive as messages) and the direct-call form
// (TALLYRA_DIRECT, linked into the agent, requests are plain records).
// Thread-safety: the request handler and the rate tick take qos_ea_stats_mutex; everything the
// handlers touch is shared only under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "statistics/tallyra_form.h"

// Installed with the library: it and the headers it includes stand on their own. The mutex's
// layout is the platform's (platform/murel/murel.h); callers take it through the functions below.
struct murel_mutex;
extern murel_mutex qos_ea_stats_mutex;
// Set by the request side while it wants or holds the mutex; the rate walk yields to it.
extern std::atomic<int> waiting_for_stats_mutex;
extern prm_stats_fns prm_fns;

#ifdef TALLYRA_DIRECT
// What the agent hands the direct-call form at start-up (tallyra_main): the values it owns and
// the library reads. A null function answers null or false; a null table reads as zeros. The
// library keeps a copy of the record; the table and the functions must outlive the library.
struct tallyra_settings {
    // The agent's resource-manager connection, handed to the counter reads.
    void *(*prm_conn)();
    // The queue statistics-id base block of each network processor (QOS_STATS_MAX_NP rows).
    const uint8_t (*queue_stats_ids_base)[QOS_STATS_QBASE_ENTRY_BYTES];
    // True once the agent's statistics client is bound; counters are read only then.
    bool (*counters_bound)();
    // True while a restarted agent has not rebuilt its statistics-id maps: the rate walk waits.
    // Asked on the rate thread.
    bool (*rate_walk_held)();
};
#else
// Filled by the INIT request: the queue statistics-id base block of each network processor.
extern uint8_t queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES];
extern int stats_client_bound;
#endif

// ---- Start-up and loops -------------------------------------------------------------------
// Copies the host's two counter-read hooks into prm_fns.
void tallyra_add_stats_fn(const prm_stats_fns *fns);
#ifdef TALLYRA_DIRECT
// Sets the library up on the agent's event manager (no loop) with the agent's settings (copied;
// null counts as all null); exits with 1 without an event manager.
void tallyra_main(void *evm, const tallyra_settings *settings);
// Runs one request under the mutex; 0, or the error of a failed lock or unlock.
uint32_t tallyra_main_handler(const void *req, void *dest);
#else
// Creates "/dev/tallyra_ea", sets the library up and runs the request loop (wait, lock,
// dispatch, unlock); returns when the loop ends. Exits with 1 without an event manager.
void tallyra_main();
// 1 while the request loop runs.
int tallyra_is_ready();
// Ends the request loop from any thread.
void tallyra_main_stop();
// Start-up of the message form without the loop: record store, debug, service accounting,
// collector, PRM connection and statistics-client bind.
void tallyra_msg_setup(void *evm);
// Sends one reply of the message form (bytes) to the request's sender.
using tallyra_reply_fn = int (*)(void *rcvid, const void *data, size_t len);
// Runs one received message of len bytes; answers through reply (no answer for a bad
// request). The caller holds the statistics mutex (the request loop does).
void tallyra_msg_dispatch(const void *msg, size_t len, void *rcvid, tallyra_reply_fn reply);
// The resource manager's notification callback (types 1 up, 2 down, 4 error).
struct prm_notif;
void tallyra_prm_notify(const prm_notif *notif);
// The whole of the host program `tallyra_host` (only in libtallyra.so): starts the program on
// the platform, installs counter-read hooks on the resource manager's counters, serves the
// counter, collector and operational-data control commands, and runs the request loop and the
// rate loop in two threads until the request loop ends. Returns the program's exit status.
int tallyra_host_run();
#endif
// Frees every record, service, collector entry and buffer of the library.
void tallyra_shutdown();
// Exported, registered nowhere: logs the callback.
void tallyra_prm_callback();

// ---- Rate thread --------------------------------------------------------------------------
// The rate thread's body: a one-second timer on its own event manager; returns when the loop
// ends (tallyra_rate_stop(), from any thread). Exits with 1 when it cannot be set up.
int tallyra_rate();
void tallyra_rate_stop();
// One tick of the rate walk (the periodic timer's handler).
void qos_ea_datarate_timer_hdlr();

// ---- Statistics mutex ---------------------------------------------------------------------
// Locks by the recoverable protocol; 0 or the error. Re-entry by the holding thread is a no-op.
int qos_stats_mutex_lock(const char *who);
// Unlocks; 0, 1 when a revival could not be ended, or the pthread error.
int qos_stats_mutex_unlock();
// Request side: sets the waiting flag, then locks (the flag is cleared again on failure).
int qos_stats_request_lock(const char *who);
// Request side: unlocks and clears the waiting flag.
int qos_stats_request_unlock();
