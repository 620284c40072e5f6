// Rate computation: the per-counter rate state, the per-record update and the tick walk.
//
// Keeps: the rate scratch arrays (bytes, packets, stamps, kinds per counter) and the per-queue
// merge table, reused by every record; the two intervals read at thread start. Thread-safety:
// none of its own; the tick holds qos_ea_stats_mutex around each record.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "statistics/stats_store.h"

constexpr uint32_t QOS_STATS_TICK_BUDGET = 800; // record units per tick
constexpr uint32_t QOS_STATS_IDLE_MS = 20000;   // no traffic for this long: rate 0
constexpr uint32_t QOS_STATS_GAP_MS = 900000;   // a longer gap only re-seeds the state

// ---- Arithmetic ---------------------------------------------------------------------------
// Interval from b to a in ms; wraps as one less than the modular difference.
stats_val_t qos_stats_diff(stats_val_t a, stats_val_t b);
// diff_kbytes x 8192 / time_diff_ms in kbit/s, saturating at 2^32 - 1; 0 for time 0.
uint32_t qos_compute_rate(uint64_t diff_kbytes, uint64_t time_diff_ms);
// Updates one counter's rate state from a sample (bytes at prm_ts) taken at cur_ts.
void qos_update_rate(stats_val_t cur_ts, stats_val_t prm_ts, uint64_t bytes,
                     stats_val_t *timestamp_old, stats_val_t *kbytes_old, stats_val_t *rate_old);

// ---- Records ------------------------------------------------------------------------------
// Recounts num_rate_stats and gives rec a zeroed rate_stats; 0, 22 (0 or more than 7000
// counters) or 12.
int qos_ea_alloc_rate_stats(ifh_main *rec);
// Updates every counter and rate of rec, adding it to the given parent sums; 0 or the error.
int qos_ea_update_data_rate(stats_val_t now, ifh_main *rec, child_stats *pwhe_sums,
                            child_stats *svlan_sums, child_stats *sfrag_sums);
int qos_ea_update_svlan_data_rate(stats_val_t now, ifh_main *rec);
int qos_ea_update_pwhe_aggregator_data_rate(stats_val_t now, ifh_main *rec);
int qos_ea_update_sfrag_data_rate(stats_val_t now, ifh_main *rec);

// ---- Tick ---------------------------------------------------------------------------------
// Reads the two intervals (thread start).
void qos_stats_rate_init();
// Current time of the rate walk in ms.
stats_val_t qos_stats_now_ms();
// Frees the scratch arrays.
void qos_stats_rate_shutdown();
