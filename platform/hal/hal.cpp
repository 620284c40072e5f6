/*
 * Answers queue-depth and timestamp requests from values held in this process. Depths are set by
 * calls or by the control command, kept in one table under a mutex, and looked up by queue id when
 * a bulk request arrives; that request's bytes are also kept for later inspection. Timestamps are
 * the platform clock plus an offset per NP, held in atomics outside that mutex. Other engine
 * operations pass on to the tm handler, and named fault points can make the calls fail or answer
 * short.
 */
#include "platform/hal/hal.h"

#include "platform/hal/hal_tm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"

namespace
{

// `mu` guards both the depths and the bytes of the last request.
struct depth_table {
    std::mutex mu;
    std::map<uint32_t, uint32_t> depth_bytes; // by queue id
    std::vector<uint8_t> last_request;
};

depth_table &depths()
{
    // Built on first use, so it is ready even for a caller running during static initialization.
    static depth_table t;
    return t;
}

// A queue that was never set reads as depth 0.
uint32_t depth_of(uint32_t qid)
{
    depth_table &t = depths();
    std::lock_guard lk(t.mu);
    auto it = t.depth_bytes.find(qid);
    return it == t.depth_bytes.end() ? 0 : it->second;
}

// Control command "hal_queue_depth": {"qid", "depth_bytes"} sets one queue, {"clear": true}
// empties them all (before setting, when both are given).
plat::json ctl_queue_depth(const plat::json &req)
{
    // The clear and set calls take the table's mutex themselves, so this function locks it only
    // afterwards, for the count. A clear stays done even when the qid part is then refused.
    if (req.value("clear", false))
        tsr_hal_clear_queue_depths();
    if (req.contains("qid")) {
        if (!req.contains("depth_bytes"))
            return {{"ok", false}, {"error", "qid without depth_bytes"}};
        uint64_t qid = plat::json_u64(req["qid"], UINT64_MAX);
        uint64_t depth = plat::json_u64(req["depth_bytes"], UINT64_MAX);
        if (qid > UINT32_MAX || depth > UINT32_MAX)
            return {{"ok", false}, {"error", "qid and depth_bytes must be u32 numbers"}};
        tsr_hal_set_queue_depth(uint32_t(qid), uint32_t(depth));
    }
    depth_table &t = depths();
    std::lock_guard lk(t.mu);
    return {{"ok", true}, {"queues", t.depth_bytes.size()}};
}

// Present in every program that reads queue depths.
const bool queue_depth_cmd_registered =
    (plat::ctl_register("hal_queue_depth", ctl_queue_depth), true);

std::atomic<int64_t> np_clock_offset_ms[TSR_HAL_MAX_NPS];

} // namespace

uint32_t tsr_hal_wrapper_bulk_get_queue_depth(const void *req, uint32_t req_bytes, void *reply,
                                              uint32_t reply_bytes)
{
    if (req == nullptr || reply == nullptr || req_bytes < sizeof(uint32_t))
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t count;
    std::memcpy(&count, req, sizeof(count));
    if (req_bytes < tsr_hal_qdepth_req_bytes(count) ||
        reply_bytes < tsr_hal_qdepth_reply_bytes(count))
        return TSR_HAL_ERR_BAD_REQUEST;
    if (plat::fault_hit("tsr_hal_wrapper_bulk_get_queue_depth"))
        return TSR_HAL_ERR_FAULT;

    const auto *in = static_cast<const uint8_t *>(req) + sizeof(uint32_t);
    {
        depth_table &t = depths();
        std::lock_guard lk(t.mu);
        // Recorded only after the size checks and the fault point, so a refused request leaves the
        // previous one in place.
        t.last_request.assign(static_cast<const uint8_t *>(req),
                              static_cast<const uint8_t *>(req) + tsr_hal_qdepth_req_bytes(count));
    }
    auto *out = static_cast<uint8_t *>(reply);
    tsr_hal_qdepth_reply_hdr hdr{};
    hdr.status =
        plat::fault_hit("tsr_hal_bulk_queue_depth_no_status") ? 0 : TSR_HAL_QDEPTH_STATUS_OK;
    hdr.count = count;
    // With a count of 3 the reply then claims and fills 2 entries, and the third is left
    // untouched.
    if (count > 0 && plat::fault_hit("tsr_hal_bulk_queue_depth_short"))
        hdr.count = count - 1;
    // The table is locked per entry, so a depth set meanwhile may show in later entries only.
    for (uint32_t j = 0; j < hdr.count; j++) {
        tsr_hal_qdepth_req_entry e;
        std::memcpy(&e, in + j * sizeof(e), sizeof(e));
        tsr_hal_qdepth_reply_entry r{};
        r.qid = e.qid;
        r.depth_bytes = depth_of(e.qid);
        // The size of a reply with j entries is also the offset of entry j. Copying with memcpy
        // asks no alignment of the caller's buffers.
        std::memcpy(out + tsr_hal_qdepth_reply_bytes(j), &r, sizeof(r));
    }
    std::memcpy(out, &hdr, sizeof(hdr));
    return 0;
}

void tsr_hal_set_queue_depth(uint32_t qid, uint32_t depth_bytes)
{
    depth_table &t = depths();
    std::lock_guard lk(t.mu);
    t.depth_bytes[qid] = depth_bytes;
}

void tsr_hal_clear_queue_depths()
{
    depth_table &t = depths();
    std::lock_guard lk(t.mu);
    t.depth_bytes.clear();
}

size_t tsr_hal_last_queue_depth_request(void *out, size_t max_bytes)
{
    depth_table &t = depths();
    std::lock_guard lk(t.mu);
    if (out != nullptr)
        std::memcpy(out, t.last_request.data(), std::min(max_bytes, t.last_request.size()));
    // The full size, even when less was copied: a call with NULL learns how much room is needed.
    return t.last_request.size();
}

uint32_t tsr_hal_wrapper_engine_op(uint32_t op, void *req, void *resp)
{
    if (op != TSR_HAL_OP_NP_TIMESTAMP)
        return tsr_hal_tm_engine_op(op, req, resp);
    if (req == nullptr || resp == nullptr)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t np;
    std::memcpy(&np, req, sizeof(np));
    if (np >= TSR_HAL_MAX_NPS)
        return TSR_HAL_ERR_BAD_REQUEST;
    if (plat::fault_hit("tsr_hal_wrapper_engine_op"))
        return TSR_HAL_ERR_FAULT;
    // A negative offset works through unsigned wrap-around: at 1000 ms, an offset of -200 gives
    // 800.
    uint64_t ts_ms = plat::now_ms() + uint64_t(np_clock_offset_ms[np].load());
    std::memcpy(resp, &ts_ms, sizeof(ts_ms));
    return 0;
}

void tsr_hal_set_np_clock_offset(uint32_t np, int64_t offset_ms)
{
    // An NP out of range is ignored without a report.
    if (np < TSR_HAL_MAX_NPS)
        np_clock_offset_ms[np] = offset_ms;
}
