// Stand-in for the traffic-manager hardware abstraction wrapper: the bulk queue-depth query and
// the engine operations (21: a network processor's clock; 0, 4, 5 and 9 are answered by the
// traffic-manager model, hal_tm.h).
//
// Request (the caller's buffer): u32 count, then `count` 20-byte entries
// `tsr_hal_qdepth_req_entry`. Reply (the caller's buffer, at least 16 + 16 x count bytes): the
// 16-byte head `tsr_hal_qdepth_reply_hdr` {status, count}, then one 16-byte
// `tsr_hal_qdepth_reply_entry` per requested queue in request order, so that the j-th depth is
// the u32 at reply offset 16 + 16 j. All words in host byte order.
//
// Keeps the simulated queue depths, a process-wide table keyed by queue id that tests set with
// tsr_hal_set_queue_depth() and drivers with the control command "hal_queue_depth"; a queue not
// in the table is empty. Faults: "tsr_hal_wrapper_bulk_get_queue_depth" fails the call,
// "tsr_hal_bulk_queue_depth_no_status" answers status 0, "tsr_hal_bulk_queue_depth_short"
// answers one entry fewer than asked, "tsr_hal_wrapper_engine_op" fails an engine operation.
// A network processor's clock is the platform clock (plat::now_ms) plus a per-processor offset
// that tests set. Memory: nothing is allocated for the caller.
// Thread-safety: every call may be made from any thread.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One queue of a request: bytes 4 to 15 of the queue's 52-byte node handle, 0xFFFFFFFF, and the
// queue id.
struct tsr_hal_qdepth_req_entry {
    uint8_t node_handle_4[8];
    uint32_t node_handle_12;
    uint32_t all_ones;
    uint32_t qid;
};
static_assert(sizeof(tsr_hal_qdepth_req_entry) == 20);
static_assert(offsetof(tsr_hal_qdepth_req_entry, all_ones) == 12);

struct tsr_hal_qdepth_reply_hdr {
    uint32_t status; // TSR_HAL_QDEPTH_STATUS_OK when the depths were read, 0 otherwise
    uint32_t count;  // entries that follow
    uint8_t reserved[8];
};
static_assert(sizeof(tsr_hal_qdepth_reply_hdr) == 16);

struct tsr_hal_qdepth_reply_entry {
    uint32_t depth_bytes; // bytes waiting in the queue
    uint32_t qid;
    uint8_t reserved[8];
};
static_assert(sizeof(tsr_hal_qdepth_reply_entry) == 16);

#pragma pack(pop)

constexpr uint32_t TSR_HAL_QDEPTH_STATUS_OK = 1;
constexpr uint32_t TSR_HAL_QDEPTH_ALL_ONES = 0xFFFFFFFF;

// Returns the request size in bytes for `count` queues.
constexpr size_t tsr_hal_qdepth_req_bytes(uint32_t count)
{
    return sizeof(uint32_t) + size_t(count) * sizeof(tsr_hal_qdepth_req_entry);
}
// Returns the reply size in bytes for `count` queues.
constexpr size_t tsr_hal_qdepth_reply_bytes(uint32_t count)
{
    return sizeof(tsr_hal_qdepth_reply_hdr) + size_t(count) * sizeof(tsr_hal_qdepth_reply_entry);
}

// ---- Queue depths -------------------------------------------------------------------------
// Returns 0 after writing the depth of every requested queue into `reply`;
// TSR_HAL_ERR_BAD_REQUEST when a buffer is missing or shorter than its count needs,
// TSR_HAL_ERR_FAULT on an injected failure (the reply is not touched then).
uint32_t tsr_hal_wrapper_bulk_get_queue_depth(const void *req, uint32_t req_bytes, void *reply,
                                              uint32_t reply_bytes);

// ---- Simulated depths (tests, control socket) ---------------------------------------------
// Sets the depth that queue `qid` reports.
void tsr_hal_set_queue_depth(uint32_t qid, uint32_t depth_bytes);
// Empties every queue.
void tsr_hal_clear_queue_depths();
// Returns the number of request bytes of the last bulk query that reached the table, after
// copying at most `max_bytes` of them into `out` (tests look at what the caller sent).
size_t tsr_hal_last_queue_depth_request(void *out, size_t max_bytes);

// ---- Engine operations --------------------------------------------------------------------
constexpr uint32_t TSR_HAL_OP_NP_TIMESTAMP = 21; // request u32 NP, response u64 its clock in ms
constexpr uint32_t TSR_HAL_MAX_NPS = 8;

// Runs engine operation `op` on its request and response records. Returns 0;
// TSR_HAL_ERR_BAD_REQUEST for a missing record, a network processor out of range or an
// operation this stand-in does not model; TSR_HAL_ERR_FAULT (or the fault's code, for the
// operations of hal_tm.h) on an injected failure (the response is not touched then).
uint32_t tsr_hal_wrapper_engine_op(uint32_t op, void *req, void *resp);

// ---- Simulated network-processor clocks (tests) -------------------------------------------
// Sets how far the clock of network processor `np` runs ahead of the platform clock (negative:
// behind); ignored for an NP out of range.
void tsr_hal_set_np_clock_offset(uint32_t np, int64_t offset_ms);
