// Counter reads of one statistics record: the bulk hardware read, the counter walk that fills
// the GET reply and feeds service accounting, its on-demand twin for the collector, and the
// request handlers of the library (GET, IDLE_TS_GET, CREATE, DELETE, CLEAR ...).
//
// Keeps: the shared hardware-read buffers, the scratch service-accounting items, the GET reply
// `reply_msg` and the idle-time table `per_class_idle_ts`, all reused by every request.
// Thread-safety: none; callers hold qos_ea_stats_mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"

extern reply_msg qos_stats_reply;
extern uint32_t per_class_idle_ts[QOS_STATS_MAX_CLASSES];

#ifdef TALLYRA_DIRECT
// ---- The agent's settings (tallyra_main.cpp) ----------------------------------------------
// Each answers what the settings handed to tallyra_main say, or null, zeros or false before.
void *tallyra_prm_conn();
// The queue statistics-id base block of network processor np (np < QOS_STATS_MAX_NP).
const uint8_t *tallyra_queue_stats_ids_base(uint32_t np);
bool tallyra_counters_bound();
// Asked on the rate thread.
bool tallyra_rate_walk_held();
#endif

// Where a handler's reply goes.
struct stats_reply_ctx {
#ifdef TALLYRA_DIRECT
    void *dest;
#else
    void *rcvid;
    tallyra_reply_fn reply;
#endif
};

// True when a request of len bytes holds need bytes; direct-call records are whole by
// construction.
inline bool stats_req_fits(size_t len, size_t need)
{
    return tallyra_direct_form || len >= need;
}

// ---- Per-class counter layout -------------------------------------------------------------
struct stats_queue_ids {
    uint32_t conform;
    uint32_t exceed; // 0 none (always 0 in the direct-call form)
    uint32_t drops[4];
    uint32_t num_drops;
};
// Looks the class's queue statistics ids up; 0 or the engine library's code.
int qos_stats_get_queue_ids(const ifh_main *rec, const stats_classinfo *cls, stats_queue_ids *q);
// Counter slots of one class and of a whole record.
uint32_t qos_stats_class_slots(const stats_classinfo *cls);
uint32_t tallyra_get_num_rate_stats(const ifh_main *rec);

// ---- Reads --------------------------------------------------------------------------------
// Reads every counter of rec from the hardware in one bulk call into the shared buffers.
qos_rc qos_ea_read_hw_stats(ifh_main *rec);
// Walks every counter slot through the read hook into qos_stats_reply (final 1: before a
// clear or removal, feeding service accounting); hw 1 adds the hardware read.
qos_rc qos_stats_fill_stats_reply(ifh_main *rec, int final, int hw);
// The collector's on-demand twin: service accounting only, no reply.
qos_rc qos_stats_fill_stats_on_srg_so(ifh_main *rec, int final, int hw);
// Frees the shared read buffers.
void qos_stats_read_shutdown();

// ---- Replies (per form) -------------------------------------------------------------------
void stats_reply_status(stats_reply_ctx *out, uint32_t status);
void stats_reply_bytes(stats_reply_ctx *out, const void *data, size_t len);

// ---- Request handlers ---------------------------------------------------------------------
// Each reads a request of len bytes (len is the record's own size in the direct-call form),
// checks it against len and the array bounds, and replies through out.
void tallyra_handle_create_request(const void *req, size_t len, stats_reply_ctx *out, int recreate);
void tallyra_handle_delete_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_delete_v2_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_delete_all_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_get_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_get_idle_ts_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_clear_request(const void *req, size_t len, stats_reply_ctx *out);
void tallyra_handle_bulk_clear_request(const void *req, size_t len, stats_reply_ctx *out);
// Sends the final service-accounting reports of rec; 1 done, 0 no memory.
int tallyra_report_class_final(ifh_main *rec, const qos_stats_create_req *body, uint32_t n_inactive,
                               const uint32_t *inactive_ids);
// Clears one record in hardware (mode-2 reads); 0, or the first failure.
qos_rc qos_stats_clear_prm_ssmh_stats(ifh_main *rec);
// The same for the ids that hold a count only; an id at zero is read and left as it is (a new
// record's ids are mostly fresh, and a clear in hardware is a write). 0, or the first failure.
qos_rc qos_stats_zero_prm_ssmh_stats(ifh_main *rec);
void qos_stats_clear_cache_stats(ifh_main *rec);
