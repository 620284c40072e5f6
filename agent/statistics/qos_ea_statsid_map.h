// Statistics-id maps and counter clears of the agent's statistics library (direct-call form):
// the map of a PWHE aggregate shaper (its shaper node and three queues) and the clear of one
// `if_qos` or of a list of `qos_ifh` values.
//
// Each call builds one request on the stack (the create request is heap-allocated: it is 86 kB),
// sends it through tallyra_main_handler() and reads the library's status words. Nothing is kept.
// Thread-safety: main thread; the library takes its own request lock.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct pwhe_agg_shaper_info;

// The library refused the request (a status other than 1).
constexpr qos_rc QOS_EA_STATSID_REFUSED = 2;
// No info or no record.
constexpr qos_rc QOS_EA_STATSID_NO_ARG = 22;

// Creates (recreate 0) or recreates the map of the shaper's `qos_ifh` with four classes, built
// from its pn, p1, p2 and p3 results. 0; 2 when refused; 22 without an info; 12 when the request
// cannot be allocated; the send's code otherwise.
qos_rc qos_ea_create_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info,
                                                 uint32_t recreate);
// Deletes the map of the shaper's `qos_ifh`. 0; 2 when refused; 22 without an info; the send's
// code otherwise.
qos_rc qos_ea_delete_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info);
// Clears the counters of the record's `qos_ifh`. 0; 2 when refused; 22 without a record; the
// send's code otherwise.
qos_rc qos_ea_prm_ssmh_clear_stats(const if_qos *ifq);
// `list`: a u16 count n in its first 8 bytes, then n `qos_ifh` values (u64). Sends one bulk
// clear and expects n statuses of 1: 0, or 2 when the count differs or a status is not 1. A
// failed send is logged and answers 0. 22 without a list; 12 when the request cannot be made.
qos_rc qos_ea_prm_ssmh_bulk_clear_stats(const void *list);
