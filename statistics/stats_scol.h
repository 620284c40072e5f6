// The statistics collector interface of the library: registration, the four pull handlers
// with their free handlers, the sub-interface accounting entries and the final-report push.
//
// Keeps: the collector connection and callback handles, the sub-interface hash (entries owned
// here), the deleted sub-interfaces' entries until the next periodic pull reports them, and the
// buffer of the last periodic sub-interface pull (owned until its free handler).
// Thread-safety: none; callers hold qos_ea_stats_mutex (the direct-call form takes it around
// its pull handlers itself).
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "statistics/stats_sa.h"

// Returns 0 or the failing call's code; the library works on without a collector.
qos_rc qos_ea_scol_stats_init(void *evm);
// Unbinds and frees the sub-interface entries.
void qos_ea_scol_stats_shutdown();
// Folds one record's sums into the entry of ifh.
void qos_ea_subif_account_stats(uint32_t ifh, subif_stats *sums, int restamp, uint32_t time);
// Marks the entry of ifh deleted and moves it out of the hash: the next periodic pull reports it
// and drops it (after the hash's entries), an on-demand pull still reads it, and accounting for
// ifh before then counts on in it. No effect when there is none.
void qos_ea_subif_stats_notify_delete(uint32_t ifh);
// Returns the collector's time.
uint32_t qos_ea_statsd_get_time();
// Pushes count final reports; returns the collector's result.
qos_rc qos_ea_scol_stats_update(stats_type_td *tds, uint32_t count);
