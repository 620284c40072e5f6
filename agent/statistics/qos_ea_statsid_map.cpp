#include "agent/statistics/qos_ea_statsid_map.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "common/if_qos.h"
#include "platform/hal/hal_tm.h"
#include "platform/log/syslog.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"

namespace
{

constexpr uint32_t TR_STATSID = 0x9002a0;

// Sends one request; 0 with the library's first status word in *status, or the send's code.
qos_rc send(const void *req, void *reply)
{
    return tallyra_main_handler(req, reply);
}

qos_rc status_to_rc(uint32_t status)
{
    return status == QOS_STATS_STATUS_OK ? QOS_EA_OK : QOS_EA_STATSID_REFUSED;
}

// One map class from a shaper result: its statistics id and node handle; the queues are leaves.
void fill_class(qos_stats_class_dc *c, const pwhe_agg_shaper_result &r, uint32_t class_id,
                uint8_t depth)
{
    tm_class_result res;
    static_assert(sizeof(res) == sizeof(r.result));
    std::memcpy(&res, r.result, sizeof(res));
    c->stats_id = res.stats_id;
    c->class_ids[0] = class_id;
    c->node_flags = depth ? NODE_FLAG_QLEAF : 0;
    c->depth = depth;
    std::memcpy(c->node_handle, &res.handle, sizeof(c->node_handle));
}

} // namespace

qos_rc qos_ea_create_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info,
                                                 uint32_t recreate)
{
    if (info == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    auto *req = static_cast<qos_stats_create_dc *>(calloc(1, sizeof(qos_stats_create_dc)));
    if (req == nullptr)
        return 12;
    req->head.req_code = recreate ? QOS_STATS_REQ_RECREATE : QOS_STATS_REQ_CREATE;
    req->qos_ifh = info->qos_ifh;
    req->num_classes = 4;
    fill_class(&req->classes[0], info->pn, 1, 0);
    fill_class(&req->classes[1], info->p1, 2, 1);
    fill_class(&req->classes[2], info->p2, 3, 1);
    fill_class(&req->classes[3], info->p3, 4, 1);
    req->is_pwhe_agg = 1; // the sub-interfaces' maps name it as their parent
    uint32_t status = 0;
    qos_rc rc = send(req, &status);
    free(req);
    if (rc != QOS_EA_OK) {
        store_error(TR_STATSID, info->qos_ifh, rc, "%s - send failed qos_ifh 0x%llx: %s", __func__,
                    static_cast<unsigned long long>(info->qos_ifh), cerr_strerror(rc));
        return rc;
    }
    return status_to_rc(status);
}

qos_rc qos_ea_delete_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info)
{
    if (info == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    qos_stats_delete_dc req{};
    req.head.req_code = QOS_STATS_REQ_DELETE;
    req.qos_ifh = info->qos_ifh;
    uint32_t status = 0;
    qos_rc rc = send(&req, &status);
    if (rc != QOS_EA_OK)
        return rc;
    return status_to_rc(status);
}

qos_rc qos_ea_prm_ssmh_clear_stats(const if_qos *ifq)
{
    if (ifq == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    qos_stats_key_dc req{};
    req.head.req_code = QOS_STATS_REQ_CLEAR;
    req.qos_ifh = ifq->qos_ifh;
    uint32_t status = 0;
    qos_rc rc = send(&req, &status);
    if (rc != QOS_EA_OK)
        return rc;
    return status_to_rc(status);
}

qos_rc qos_ea_prm_ssmh_bulk_clear_stats(const void *list)
{
    if (list == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    uint16_t n = 0;
    std::memcpy(&n, list, sizeof(n));
    const auto *ifhs = static_cast<const uint8_t *>(list) + 8;
    size_t req_bytes = sizeof(qos_stats_bulk_clear_dc) + size_t(n) * sizeof(uint64_t);
    size_t reply_bytes = sizeof(qos_stats_bulk_reply_dc) + size_t(n) * sizeof(uint32_t);
    auto *req = static_cast<qos_stats_bulk_clear_dc *>(calloc(1, req_bytes));
    auto *reply = static_cast<qos_stats_bulk_reply_dc *>(calloc(1, reply_bytes));
    if (req == nullptr || reply == nullptr) {
        free(req);
        free(reply);
        return 12;
    }
    req->req_code = QOS_STATS_REQ_BULK_CLEAR;
    req->num_qosifh = n;
    std::memcpy(req->qos_ifhs, ifhs, size_t(n) * sizeof(uint64_t));
    qos_rc result = QOS_EA_OK;
    qos_rc rc = send(req, reply);
    if (rc != QOS_EA_OK) {
        store_error(TR_STATSID, n, rc, "%s - bulk clear of %u failed: %s", __func__, unsigned(n),
                    cerr_strerror(rc));
    } else if (reply->num_qosifh != n) {
        result = QOS_EA_STATSID_REFUSED;
    } else {
        for (uint16_t i = 0; i < n; i++)
            if (reply->status[i] != QOS_STATS_STATUS_OK)
                result = QOS_EA_STATSID_REFUSED;
    }
    free(req);
    free(reply);
    return result;
}
