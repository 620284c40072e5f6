// The queue depths of a record's classes, read from the traffic manager in one bulk query.
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "platform/hal/hal.h"
#include "platform/log/syslog.h"

namespace
{

constexpr uint32_t TR_QUEUE_DEPTH = 0x900030; // (rc, status)

// A class owning a queue (a queue leaf, or a class on the default queue) whose depth is reported.
bool reports_queue_depth(const class_info *ci)
{
    return (ci->node_flags & (CLASS_NODE_QUEUE_LEAF | CLASS_NODE_USES_DEFAULT_QUEUE)) != 0 &&
           (ci->police_flags & CLASS_POLICE_QUEUE_DEPTH) != 0 && ci->walk_idx < QOS_MAX_CLASSES;
}

// The class's queue id from its hardware result; a class whose `tmp` was dropped keeps the same
// word in the record itself.
uint32_t class_qid(const class_info *ci)
{
    if (ci->tmp == nullptr)
        return ci->qid;
    uint32_t qid;
    std::memcpy(&qid, ci->tmp->tm_result + TM_RESULT_QID_OFFSET, sizeof(qid));
    return qid;
}

tsr_hal_qdepth_req_entry request_entry(const class_info *ci)
{
    tsr_hal_qdepth_req_entry e;
    std::memcpy(e.node_handle_4, ci->node_handle.bytes + 4, sizeof(e.node_handle_4));
    std::memcpy(&e.node_handle_12, ci->node_handle.bytes + 12, sizeof(e.node_handle_12));
    e.all_ones = TSR_HAL_QDEPTH_ALL_ONES;
    e.qid = class_qid(ci);
    return e;
}

// Builds the request of the selected classes of classes[0 .. n) into `req` and their walk
// indexes into `walk_idx_of`; returns their count.
uint32_t build_request(const qos_class_list &classes, uint32_t n, uint8_t *req,
                       uint16_t *walk_idx_of)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        const class_info *ci = classes[i];
        if (ci == nullptr || !reports_queue_depth(ci))
            continue;
        tsr_hal_qdepth_req_entry e = request_entry(ci);
        std::memcpy(req + tsr_hal_qdepth_req_bytes(count), &e, sizeof(e));
        walk_idx_of[count++] = ci->walk_idx;
    }
    std::memcpy(req, &count, sizeof(count));
    return count;
}

// Returns 0 after storing the reply's depths at the walk indexes of the requested classes; an
// error (nothing stored) when the reply does not answer the request.
qos_rc store_depths(const uint8_t *reply, uint32_t count, const uint16_t *walk_idx_of,
                    uint32_t *depths)
{
    tsr_hal_qdepth_reply_hdr hdr;
    std::memcpy(&hdr, reply, sizeof(hdr));
    if (hdr.status == 0 || hdr.count != count)
        return QOS_EA_ERR_INVALID;
    for (uint32_t j = 0; j < count; j++)
        std::memcpy(&depths[walk_idx_of[j]], reply + tsr_hal_qdepth_reply_bytes(j),
                    sizeof(uint32_t));
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_edm_get_queue_depths(if_qos *rec, const qos_class_list &classes, uint32_t *depths)
{
    if (rec == nullptr || depths == nullptr)
        return QOS_EA_ERR_INVALID;
    uint32_t n = rec->num_classes < QOS_MAX_CLASSES ? rec->num_classes : QOS_MAX_CLASSES;
    uint16_t walk_idx_of[QOS_MAX_CLASSES];
    auto *req = static_cast<uint8_t *>(calloc(1, tsr_hal_qdepth_req_bytes(n)));
    auto *reply = static_cast<uint8_t *>(calloc(1, tsr_hal_qdepth_reply_bytes(n)));
    qos_rc rc = QOS_EA_ERR_NOMEM;
    uint32_t status = 0;
    if (req != nullptr && reply != nullptr) {
        uint32_t count = build_request(classes, n, req, walk_idx_of);
        rc = tsr_hal_wrapper_bulk_get_queue_depth(req, uint32_t(tsr_hal_qdepth_req_bytes(count)),
                                                  reply,
                                                  uint32_t(tsr_hal_qdepth_reply_bytes(count)));
        std::memcpy(&status, reply, sizeof(status));
        if (rc == QOS_EA_OK)
            rc = store_depths(reply, count, walk_idx_of, depths);
    }
    if (rc != QOS_EA_OK) {
        store_err_trace(TR_QUEUE_DEPTH, rc, status);
        store_debug(store_cat::error, "%s - tsr_hal_wrapper_bulk_get_queue_depth rc = %s", __func__,
                    cerr_strerror(rc));
    }
    free(reply);
    free(req);
    return rc;
}
