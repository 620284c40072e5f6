// The agent's side of its statistics library (direct-call form), beside the maps of an if_qos
// (qos_ea_ifh_statsid_map.h): the maps of PWHE aggregate shapers, the clear and bulk clear of
// counters, the delete of every map, the recreation of every map once after a restart, the two
// counter-read hooks handed to the library, and the start of the library and of its rate thread.
//
// Every builder zero-fills its request, sends it through qos_ea_statsid_send (the library's
// request handler, which takes the statistics mutex) and reads the status. Nothing is kept; the
// bulk-clear buffers are allocated and released within the call.
// Thread-safety: main thread, except the hooks, which run on whichever thread the library reads
// counters from, always under the statistics mutex, and keep no state.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct pwhe_agg_shaper_info;

// The library refused the request (a status other than 1).
constexpr qos_rc QOS_EA_STATSID_REFUSED = 2;
// No info, record or list.
constexpr qos_rc QOS_EA_STATSID_NO_ARG = 22;

// Error-trace records of the builders: a failed parent lookup (interface, code, which lookup:
// TR_PARENT_CREATE in the create and the delete, TR_PARENT_RECREATE_1 and _3 in the
// recreation), a failed aggregate-shaper lookup, a failed bulk clear.
constexpr uint32_t TR_STATSID_PARENT = 0x9002a4; // (ifh, rc, which)
constexpr uint32_t TR_STATSID_AGG = 0x9002a2;    // (ifh, ul_ifh, dir, rc)
constexpr uint32_t TR_STATSID_BULK = 0x9002a5;   // (qos_ifh_lo, qos_ifh_hi, dir, rc_masked)
constexpr uint32_t TR_PARENT_CREATE = 5;
constexpr uint32_t TR_PARENT_RECREATE_1 = 1;
constexpr uint32_t TR_PARENT_RECREATE_3 = 3;

// ---- Sending ------------------------------------------------------------------------------
// The request handler every builder calls: tallyra_main_handler. Tests replace it to read the
// records the builders make; 0 with the reply written to `dest`, or the handler's code.
using qos_ea_statsid_send_fn = uint32_t (*)(const void *req, void *dest);
extern qos_ea_statsid_send_fn qos_ea_statsid_send;

// ---- PWHE aggregate shapers ---------------------------------------------------------------
// Creates (recreate 0) or recreates the map of the shaper's `qos_ifh`: four queue classes from
// its pn, p1, p2 and p3 results. 0; 2 when refused; 22 without an info; 12 when the request
// cannot be made; the send's code otherwise.
qos_rc qos_ea_create_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info,
                                                 uint32_t recreate);
// Deletes the map of the shaper's `qos_ifh`. 0; 2 when refused; 22 without an info; the send's
// code otherwise.
qos_rc qos_ea_delete_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info);

// ---- Clearing and deleting ----------------------------------------------------------------
// Clears the counters of the record's `qos_ifh`. 0; 2 when refused; 22 without a record; the
// send's code otherwise.
qos_rc qos_ea_prm_ssmh_clear_stats(const if_qos *ifq);
// `list`: a u16 count n, six bytes not read, then n `qos_ifh` values (u64). One bulk clear: 0
// when the library answers n statuses of 1; 2 when it answers another count or a status that is
// not 1; 22 without a list or with n 0; 12 when the buffers cannot be made; the send's code.
qos_rc qos_ea_prm_ssmh_bulk_clear_stats(const void *list);
// Removes every map of the library. 0; 2 when refused; the send's code otherwise.
qos_rc qos_ea_delete_all_statid_maps();

// ---- After a restart ----------------------------------------------------------------------
// Recreates the map of every aggregate shaper of `qos_pwhe_db`; 0, or the first failure's code
// (12 without memory, 0x4fe10400 for a null entry). A shaper whose map cannot be made does not
// stop the others.
qos_rc qos_ea_recreate_all_pwhe_agg_shaper_statsid_maps();
// (qos_ea_recreate_statid_maps, declared in qos_ea_stats.h, recreates the shapers' maps, then
// the map of every if_qos with classes that is not a shared-instance user or an aggregate-shaper
// record, with its subscriber parent or aggregate shaper; a failure is logged and the others
// are made all the same, and the first is returned.)

// ---- Counter-read hooks -------------------------------------------------------------------
// Zero count x 8 bytes of each array, then read through the agent's resource-manager
// connection (rvp_prm_stats_cl_read and its timestamped form), arguments unchanged; that
// call's result. QOS_EA_ERR_PRM_HOOK_ARG without the count or an array, reading nothing.
int prm_ssmh_stats_cl_read(void *prm_conn, uint32_t stats_id, uint32_t zero, uint32_t np,
                           uint32_t *count, uint64_t *pkts, uint64_t *bytes, uint32_t mode);
int prm_ssmh_stats_cl_read_with_timestamp(void *prm_conn, uint32_t stats_id, uint32_t zero,
                                          uint32_t np, uint32_t *count, uint64_t *pkts,
                                          uint64_t *bytes, uint64_t *ts_ms, uint32_t mode);
// (qos_ea_stats_rate_thread_create and qos_ea_tallyra_start, declared in qos_ea_stats.h, start
// the "rate thread" with SIGRTMIN+6 and SIGRTMIN+10 blocked, and hand the hooks to the library
// and initialise it, in this order.)
