// Stand-in for the resource manager's statistics service: the hardware counters of every
// network processor, the statistics client (open, bind, bulk read), the per-counter read of the
// agent's connection and server up/down notifications.
//
// Keeps: per (network processor, statistics id) a counter of packets and bytes (the shared
// counts the read calls return), the counts still in the hardware (which only the bulk read
// returns) and the number of clearing reads. A counter is what the hardware counts at one id:
// the statistics library finds a class's match or policer counters (conform, exceed, violate) at
// the class's statistics id and the next ones, and its queue's transmit and drop (per WRED
// profile) counters at the queue's ids; a drop is simply a count at a drop id. The counters live
// in the runtime directory's record log "prm_stats.log" (one record per counter, written whole
// on every change), so they survive the agent as the rest of the simulated line card does, and
// in memory by number, taken again from the log whenever it is opened anew; a counter never
// written reads zero. The open client handles and the up/down state are per process. Counters
// are set and advanced by tests and by the control commands "prm.stats.set",
// "prm.stats.advance", "prm.stats.get", "prm_stats" (dump) and "prm.server" (up/down), present
// in every program that links this file.
// A read in mode 2 clears the counter.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/runtime/runtime.h"

// ---- Counters -----------------------------------------------------------------------------
void prm_stats_set(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes);
// Sets the counts still in the hardware, which only the bulk read returns (the read hooks
// return the shared counts); a mode-2 read clears both.
void prm_stats_set_hw(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes);
// Adds to the shared counts, saturating at the largest count rather than wrapping.
void prm_stats_advance(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes);
// Reads one counter (mode 2 also clears it); returns 0, or non-zero while the server is down
// or when the fault "prm_stats_read" is set.
int prm_stats_read(uint32_t np, uint32_t stats_id, uint64_t *pkts, uint64_t *bytes, uint32_t mode);
// Number of mode-2 reads of one counter since the last reset (for tests).
uint32_t prm_stats_clear_count(uint32_t np, uint32_t stats_id);
// Forgets every counter and clear count (in the runtime directory too); the server is up again.
void prm_stats_reset_all();
// Closes the counter log so that the next call reads the file again (a test that let another
// process change the counters).
void prm_stats_reload();
// Every counter that was ever set, advanced or cleared, by network processor then id: `counters`
// with `np`, `id`, `pkts`, `bytes`, `hw_pkts`, `hw_bytes`, `clears`; and the same as text lines.
plat::json prm_stats_dump_json();
std::string prm_stats_dump_text();
// Registers the control commands again (they are registered when the program starts; a test
// that unregistered them calls this). Idempotent.
void prm_stats_ctl_init();

// ---- Statistics client --------------------------------------------------------------------
struct prm_notif {
    uint32_t handle_id;
    uint32_t type; // 1 up, 2 down, 4 error
};
using prm_notify_fn = void (*)(const prm_notif *notif);

struct prm_mgr_rec {
    uint32_t id;
    uint32_t mask;
    prm_notify_fn notify;
    uint8_t reserved[132 - 16];
    uint32_t stats_opts; // byte 132
    uint32_t bound;
};
static_assert(offsetof(prm_mgr_rec, stats_opts) == 132);
using prm_mgr_handle = prm_mgr_rec *;

// Read-list entry of the message form's bulk read.
struct prm_stats_read_entry {
    uint32_t np;
    uint32_t first_id;
    uint32_t count;
    uint32_t unset;
    uint64_t *pkts;
    uint64_t *bytes;
};
static_assert(sizeof(prm_stats_read_entry) == 32);

// Read-list entry of the agent's bulk read (the count lies at byte 12).
struct rvp_prm_stats_read_entry {
    uint32_t np;
    uint32_t first_id;
    uint32_t unset;
    uint32_t count;
    uint64_t *pkts;
    uint64_t *bytes;
};
static_assert(sizeof(rvp_prm_stats_read_entry) == 32);

// Opens a client; 0 with *handle, or non-zero (server down, fault "prm_mgr_open").
int prm_mgr_open(void *evm, uint32_t zero, const char *client_name, prm_notify_fn notify,
                 uint32_t mask, uint32_t zero2, prm_mgr_handle *handle);
// Closes a client opened by prm_mgr_open.
void prm_mgr_close(prm_mgr_handle handle);
// Binds the statistics client; 0 or non-zero (server down, fault "prm_stats_cl_bind").
int prm_stats_cl_bind(prm_mgr_handle handle, uint32_t zero);
// Reads every entry of the list (consecutive ids per entry); 0 or non-zero.
int prm_stats_cl_read_opt_v2(prm_mgr_handle handle, prm_stats_read_entry *list, uint32_t n,
                             uint32_t opt);
int rvp_prm_stats_cl_read_opt(void *prm_conn, rvp_prm_stats_read_entry *list, uint32_t n,
                              uint32_t opt);
// The agent connection's counter read: *count consecutive counters from `stats_id` of processor
// `np` into pkts[] and bytes[] (mode 2 clears each after reading it); the timestamped form also
// writes the platform clock's milliseconds into ts_ms[]. 0; QOS_RC_MISSING_ARG for a missing
// count or array; non-zero while the server is down or when the fault "rvp_prm_stats_cl_read"
// (or "rvp_prm_stats_cl_read_with_timestamp") is set, with the arrays untouched.
int rvp_prm_stats_cl_read(void *prm_conn, uint32_t stats_id, uint32_t zero, uint32_t np,
                          uint32_t *count, uint64_t *pkts, uint64_t *bytes, uint32_t mode);
int rvp_prm_stats_cl_read_with_timestamp(void *prm_conn, uint32_t stats_id, uint32_t zero,
                                         uint32_t np, uint32_t *count, uint64_t *pkts,
                                         uint64_t *bytes, uint64_t *ts_ms, uint32_t mode);
// Takes the server down or brings it up, notifying every open client (type 2 or 1).
void prm_stats_server_set_up(bool up);
