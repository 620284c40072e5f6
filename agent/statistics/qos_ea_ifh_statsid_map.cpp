#include "agent/statistics/qos_ea_ifh_statsid_map.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "agent/statistics/qos_ea_statsid_map.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"

namespace
{

// Appends the classes of `q` (and their subtrees) in walk order; false when they do not fit.
bool add_classes(const queue_type_t *q, qos_stats_create_dc *req)
{
    for (class_info *ci = static_cast<class_info *>(q->qhead); ci != nullptr; ci = ci->link) {
        if (req->num_classes >= QOS_STATS_MAX_CLASSES)
            return false;
        qos_stats_class_dc &c = req->classes[req->num_classes++];
        c = qos_stats_class_dc{};
        c.stats_id = ci->stats_id;
        c.class_ids[0] = ci->class_id;
        // The class's own flags and curve count: the library lays the counter slots of its
        // reply out from them, and the per-class fill reads them back by the same rules.
        c.node_flags = ci->node_flags;
        c.police_flags = ci->police_flags;
        c.num_wred = ci->wred_curve_count;
        c.depth = ci->depth;
        c.psfrag_walk_idx = ci->parent_walk_idx;
        c.sfrag_info = ci->sfrag_info;
        std::memcpy(c.node_handle, &ci->node_handle, sizeof c.node_handle);
        if (!add_classes(&ci->child, req))
            return false;
    }
    return true;
}

qos_rc status_to_rc(uint32_t status)
{
    return status == QOS_STATS_STATUS_OK ? QOS_EA_OK : QOS_EA_STATSID_REFUSED;
}

// The create request (86 kB, room for the largest policy) of this thread, allocated once: a
// calloc and free of it on every attach cost more than the rest of the statistics map, most
// of it in page faults. Only the head, the tail and the class slots in use are cleared.
qos_stats_create_dc *create_request()
{
    thread_local std::unique_ptr<qos_stats_create_dc> req;
    if (!req)
        req.reset(new (std::nothrow) qos_stats_create_dc);
    if (!req)
        return nullptr;
    std::memset(static_cast<void *>(req.get()), 0, offsetof(qos_stats_create_dc, classes));
    req->isMacInMac = 0;
    req->subif_ifh = 0;
    req->main_ifh = 0;
    return req.get();
}

} // namespace

qos_rc qos_ea_create_ifh_statsid_map(const if_qos *rec, uint64_t stats_qos_ifh,
                                     uint64_t agg_qos_ifh, const if_qos *bng_parent, uint32_t)
{
    if (rec == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    qos_stats_create_dc *req = create_request();
    if (req == nullptr)
        return 12;
    req->head.req_code = QOS_STATS_REQ_CREATE;
    req->qos_ifh = stats_qos_ifh;
    req->pwhe_agg_qos_ifh = agg_qos_ifh;
    if (bng_parent != nullptr) {
        req->svlan_qos_ifh = bng_parent->qos_ifh;
        req->is_svlan = 1;
    }
    req->sfrag_info = rec->sfrag_info;
    req->is_satellite = (rec->intf_flags & IF_QOS_INTF_SATELLITE) ? 1 : 0;
    req->main_ifh = rec->ifh;
    if (!add_classes(&rec->class_list, req) || req->num_classes != rec->num_classes)
        return QOS_EA_ERR_INVALID;
    uint32_t status = 0;
    qos_rc rc = tallyra_main_handler(req, &status);
    return rc != QOS_EA_OK ? rc : status_to_rc(status);
}

qos_rc qos_ea_delete_ifh_statsid_map(const if_qos *rec, uint32_t)
{
    if (rec == nullptr)
        return QOS_EA_STATSID_NO_ARG;
    qos_stats_delete_dc req{};
    req.head.req_code = QOS_STATS_REQ_DELETE;
    req.qos_ifh = rec->qos_ifh;
    uint32_t status = 0;
    qos_rc rc = tallyra_main_handler(&req, &status);
    return rc != QOS_EA_OK ? rc : status_to_rc(status);
}

qos_rc qos_ea_delete_ifh_statsid_map_v2(const if_qos *rec, uint32_t parent_ifh, void *)
{
    return qos_ea_delete_ifh_statsid_map(rec, parent_ifh);
}

int qos_ea_is_egress_queuing_if_qos(const if_qos *rec)
{
    return rec != nullptr && rec->dir == 1 && (rec->intf_flags & IF_QOS_INTF_OUTPUT_STATS) &&
           !(rec->instance_type & IF_QOS_INSTANCE_USER);
}
