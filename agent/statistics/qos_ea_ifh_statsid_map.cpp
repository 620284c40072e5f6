#include "agent/statistics/qos_ea_ifh_statsid_map.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/evm/heap_trim.h"
#include "platform/qos_client/qos_client.h"
#include "statistics/stats_read.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"

namespace
{

constexpr uint16_t INTF_TYPE_SUBIF = 25;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_A = 65;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_B = 66;

qos_ea_init_data_hdr header_of(const if_qos *rec)
{
    qos_ea_init_data_hdr h;
    static_assert(sizeof h == sizeof rec->init_data);
    std::memcpy(&h, rec->init_data, sizeof h);
    return h;
}

bool is_subscriber(const if_qos *rec)
{
    return rec->intf_type == INTF_TYPE_SUBSCRIBER_A || rec->intf_type == INTF_TYPE_SUBSCRIBER_B;
}

// Calls fn(ci) for every class in depth-first order (a class, then its subtree, then its next
// sibling); stops and answers false as soon as fn does.
template <typename Fn> bool walk_classes(const queue_type_t *q, Fn &fn)
{
    for (class_info *ci = static_cast<class_info *>(q->qhead); ci != nullptr; ci = ci->link)
        if (!fn(ci) || !walk_classes(&ci->child, fn))
            return false;
    return true;
}

// The fields of a map entry that the create and the delete v2 both fill.
void fill_entry(qos_stats_class_dc *c, const class_info *ci)
{
    *c = qos_stats_class_dc{};
    c->stats_id = ci->stats_id;
    std::memcpy(c->class_ids, ci->qid_words, sizeof c->class_ids);
    c->node_flags = ci->node_flags;
    c->police_flags = ci->police_flags;
    c->num_wred = ci->wred_curve_count;
    std::memcpy(c->node_handle, &ci->node_handle, sizeof c->node_handle);
    c->serv_acct_id = ci->class_id;
    c->depth = ci->depth;
}

// The create record of this thread (86 kB), allocated once: a calloc and free of it on every
// attach cost more than the rest of the map, most of it in page faults. Only the head, the
// tail and the class slots in use are cleared, which leaves every field not filled at 0.
thread_local std::unique_ptr<qos_stats_create_dc> create_req;

// Run when the program is idle, on the main loop's thread (the attaches'): the pages they wrote
// go back and read as zeros when next touched, as every field a request does not fill is.
void give_back_create_request()
{
    if (create_req)
        plat::heap_give_back_pages(create_req.get(), sizeof(qos_stats_create_dc));
}

qos_stats_create_dc *create_request()
{
    std::unique_ptr<qos_stats_create_dc> &req = create_req;
    if (!req) {
        req.reset(new (std::nothrow) qos_stats_create_dc);
        if (req) // the release sees the record of the thread that runs it
            (void)plat::heap_trim_add_release(give_back_create_request);
    }
    if (!req)
        return nullptr;
    std::memset(static_cast<void *>(req.get()), 0, offsetof(qos_stats_create_dc, classes));
    req->isMacInMac = 0;
    req->subif_ifh = 0;
    req->main_ifh = 0;
    return req.get();
}

// Fills the classes of `rec` in depth-first order; false for more than the record holds.
template <typename Extra>
bool fill_classes(const if_qos *rec, qos_stats_create_dc *req, Extra extra)
{
    auto add = [&](const class_info *ci) {
        if (req->num_classes >= QOS_STATS_MAX_CLASSES)
            return false;
        qos_stats_class_dc *c = &req->classes[req->num_classes++];
        fill_entry(c, ci);
        extra(c, ci);
        return true;
    };
    return walk_classes(&rec->class_list, add);
}

// The first class (depth first) that refers to a service fragment, or null.
const class_info *first_sfrag_class(const if_qos *rec)
{
    const class_info *found = nullptr;
    auto find = [&](const class_info *ci) {
        if (ci->sfrag_info == 1)
            found = ci;
        return found == nullptr;
    };
    walk_classes(&rec->class_list, find);
    return found;
}

// Looks up a parent record; 0 with *out, or the lookup's code. Nothing found is 0 with *out
// null. A failure or an absent parent writes `which` to the error trace.
qos_rc find_parent(const if_qos *rec, uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                   uint32_t which, if_qos **out)
{
    *out = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, ul_ifh, base_ifh, rec->dir, out, nullptr);
    if (rc != QOS_EA_OK || *out == nullptr) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_STATSID_PARENT, rec->ifh, rc, which);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_util_search_if_qos() failed for parent-ifh:0x%x "
                     "subscriber-ifh:0x%x dir:%d svlan_if_qos:%p rc%s\n",
                     ifh, rec->ifh, int(rec->dir), static_cast<void *>(*out), cerr_strerror(rc));
        *out = nullptr;
    }
    return rc;
}

// The subscriber parent of a broadband subscriber for a delete: its `qos_ifh` when the lookup
// finds a valid subscriber parent, else 0 (a failed lookup is ignored).
uint64_t svlan_of(const if_qos *rec, uint32_t parent_ifh)
{
    if (!is_subscriber(rec))
        return 0;
    if_qos *p = nullptr;
    if (qos_util_search_if_qos(parent_ifh, rec->ul_ifh, rec->base_ifh, rec->dir, &p, nullptr) !=
            QOS_EA_OK ||
        p == nullptr || !p->valid_subscriber_parent)
        return 0;
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - SVLAN qos_ifh:0x%llx set\n",
                 static_cast<unsigned long long>(p->qos_ifh));
    return p->qos_ifh;
}

// The aggregate shaper above a PWHE sub-interface for a delete; 0 with *agg (0 for none), or
// the lookup's code.
qos_rc pwhe_agg_of(const if_qos *rec, uint32_t parent_ifh, uint64_t *agg)
{
    *agg = 0;
    if (parent_ifh == 0 || !(rec->pwhe_flags & IF_QOS_PWHE_MEMBER))
        return QOS_EA_OK;
    qos_rc rc = qos_ea_pwhe_get_agg_shaper_qos_ifh(rec, agg);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_STATSID_AGG, rec->ifh, rec->ul_ifh, rec->dir, rc);
        qos_ea_debug(QOS_EA_DBG_PWHE,
                     "%s - qos_ea_pwhe_get_agg_shaper_qos_ifh for sub_ifh: 0x%x parent_ifh: 0x%x "
                     "failed rc: %s",
                     rec->ifh, parent_ifh, cerr_strerror(rc));
        *agg = 0;
    }
    return rc;
}

// Sends a record whose reply is one status word and logs the outcome with `what`
// ("create", "delete"); 0, 2 when refused, or the handler's code.
qos_rc send_map_request(const void *req, const if_qos *rec, const char *what, const char *fn)
{
    uint32_t status = 0;
    qos_rc rc = qos_ea_statsid_send(req, &status);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s -  qos statsid map %s msg send failed, policy %s\n", what,
                           rec->policy_name);
        return rc;
    }
    if (status != QOS_STATS_STATUS_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s -  qos statsid map %s failed,policy %s, err %d\n", what,
                           rec->policy_name, int(status));
        return QOS_EA_STATSID_REFUSED;
    }
    qos_ea_debug_named(QOS_EA_DBG_TRACE, fn, "%s -  qos statsid map %s success, policy %s\n", what,
                       rec->policy_name);
    return QOS_EA_OK;
}

} // namespace

// Only the ids that hold a count are cleared (most are fresh). Without this an interface would
// show the traffic of the one that held its ids before. The line card keeps the zeroed counters,
// so a restart (which recreates the map without this) finds them as they were.
void qos_ea_zero_new_map_counters(uint64_t stats_qos_ifh, const char *policy)
{
    if (int lrc = qos_stats_request_lock(__func__)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - statistics mutex lock failed rc %d, policy %s\n", lrc,
                     policy);
        return;
    }
    qos_rc rc = QOS_EA_OK;
    if (ifh_main *m = qos_util_search_ifh_main_by_qos_ifh(stats_qos_ifh)) {
        rc = qos_stats_zero_prm_ssmh_stats(m);
        qos_stats_clear_cache_stats(m);
    }
    qos_stats_request_unlock();
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - zeroing the counters of qos_ifh 0x%llx failed rc 0x%x, policy %s\n",
                     static_cast<unsigned long long>(stats_qos_ifh), unsigned(rc), policy);
}

qos_rc qos_ea_create_ifh_statsid_map(const if_qos *rec, uint64_t stats_qos_ifh,
                                     uint64_t agg_qos_ifh, const if_qos *bng_parent,
                                     uint32_t recreate)
{
    if (rec == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  bad ifqos pointer\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    qos_stats_create_dc *req = create_request();
    if (req == nullptr)
        return QOS_RC_NO_MEMORY;
    req->qos_ifh = stats_qos_ifh;
    req->is_svlan = rec->valid_subscriber_parent;
    req->is_pwhe_agg = (rec->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) ? 1 : 0;
    req->sfrag_info = rec->sfrag_info;
    if (rec->sat_vport != 0) {
        req->is_satellite = 1;
        req->isMacInMac = (rec->intf_flags & IF_QOS_INTF_MIM) ? 1 : 0;
    }
    if (qos_ea_is_egress_queuing_if_qos(rec)) {
        if (rec->intf_type == INTF_TYPE_SUBIF)
            req->subif_ifh = rec->ifh;
        else
            req->main_ifh = rec->ifh;
    }
    bool sfrag_referred = false;
    bool fits = fill_classes(rec, req, [&](qos_stats_class_dc *c, const class_info *ci) {
        c->psfrag_walk_idx = ci->parent_walk_idx;
        c->sfrag_info = ci->sfrag_info;
        sfrag_referred = sfrag_referred || ci->sfrag_info == 1;
    });
    if (!fits)
        return QOS_EA_ERR_INVALID;

    if (bng_parent != nullptr && bng_parent->valid_subscriber_parent) {
        req->svlan_qos_ifh = bng_parent->qos_ifh;
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - BNG/SFRAG:Has a valid parent svlan \n");
    } else if (sfrag_referred) {
        if_qos *parent = nullptr;
        qos_rc rc = find_parent(rec, header_of(rec).parent_ifhandle, rec->ul_ifh, rec->base_ifh,
                                TR_PARENT_CREATE, &parent);
        if (parent == nullptr)
            return rc;
        req->sfrag_parent_qos_ifh = parent->qos_ifh;
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - sfrag reffered: parent qos_ifh 0x%llx child 0x%llx",
                     static_cast<unsigned long long>(parent->qos_ifh),
                     static_cast<unsigned long long>(stats_qos_ifh));
    } else if (agg_qos_ifh != 0) {
        req->pwhe_agg_qos_ifh = agg_qos_ifh;
    } else {
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - BNG:Has a DUMMY parent SVLAN\n");
    }
    if (req->is_svlan)
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - BNG: 0x%llx is a valid subscriber parent \n",
                     static_cast<unsigned long long>(stats_qos_ifh));
    if (req->is_pwhe_agg)
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - PWHE: 0x%llx is a valid pwhe aggregate parent\n",
                     static_cast<unsigned long long>(stats_qos_ifh));
    req->head.req_code = recreate ? QOS_STATS_REQ_RECREATE : QOS_STATS_REQ_CREATE;
    qos_rc rc = send_map_request(req, rec, "create", __func__);
    // A recreated map reads what its own interface counted before the restart.
    if (rc == QOS_EA_OK && !recreate)
        qos_ea_zero_new_map_counters(stats_qos_ifh, rec->policy_name);
    return rc;
}

qos_rc qos_ea_delete_ifh_statsid_map(const if_qos *rec, uint32_t parent_ifh)
{
    if (rec == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  bad ifqos pointer\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    qos_stats_delete_dc req{};
    req.head.req_code = QOS_STATS_REQ_DELETE;
    req.qos_ifh = rec->qos_ifh;
    req.sfrag_info = rec->sfrag_info;
    if (const class_info *ci = first_sfrag_class(rec))
        req.psfrag_walk_idx = ci->parent_walk_idx;
    if (rec->sfrag_info == 1) {
        qos_ea_debug(QOS_EA_DBG_BNG,
                     "%s - qos_util_search_if_qos() for parent-ifh:0x%x subif-ifh:0x%x dir:%d "
                     "parent_if_qos:%p \n",
                     parent_ifh, rec->ifh, int(rec->dir), static_cast<const void *>(nullptr));
        // The map goes whether or not the parent is still there: the library releases the
        // record and its links without it, and a map left behind would keep counting.
        if_qos *parent = nullptr;
        find_parent(rec, parent_ifh, 0, 0, TR_PARENT_CREATE, &parent);
        if (parent != nullptr) {
            req.sfrag_parent_qos_ifh = parent->qos_ifh;
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - For sfrag reffered, passing  parent qos_ifh 0x%x child 0x%x",
                         unsigned(parent->qos_ifh), unsigned(rec->qos_ifh));
        }
    }
    if (is_subscriber(rec)) {
        req.svlan_qos_ifh = svlan_of(rec, parent_ifh);
        if (rec->flags & IF_QOS_FLAG_PRM_CLASS_STATS)
            req.final_report = 1;
    }
    qos_rc rc = pwhe_agg_of(rec, parent_ifh, &req.pwhe_agg_qos_ifh);
    if (rc != QOS_EA_OK)
        return rc;
    return send_map_request(&req, rec, "delete", __func__);
}

qos_rc qos_ea_delete_ifh_statsid_map_v2(const if_qos *rec, uint32_t parent_ifh, void *acct)
{
    const auto *list = static_cast<const serv_acct_stats_id_list *>(acct);
    if (rec == nullptr || list == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad ifqos pointer or serv_acct_stats_id_list ptr\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    auto *req =
        static_cast<qos_stats_delete_v2_dc *>(std::calloc(1, sizeof(qos_stats_delete_v2_dc)));
    if (req == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - calloc failed");
        return QOS_RC_NO_MEMORY;
    }
    qos_stats_create_dc *cr = &req->create;
    cr->qos_ifh = rec->qos_ifh;
    cr->is_svlan = rec->valid_subscriber_parent;
    cr->svlan_qos_ifh = svlan_of(rec, parent_ifh);
    qos_rc rc = pwhe_agg_of(rec, parent_ifh, &cr->pwhe_agg_qos_ifh);
    if (rc != QOS_EA_OK) {
        std::free(req);
        return rc;
    }

    const bool removing = (rec->flags & (IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED)) != 0;
    // The services the class's report is judged by: the new policy's when it adds any, else
    // those the change removes.
    auto listed = [&](uint32_t id) {
        if (list->num_added != 0 && list->added_ids != nullptr) {
            for (uint32_t k = 0; k < list->num_added; k++)
                if (list->added_ids[k].stats_id == id)
                    return true;
        } else if (list->num_removed != 0 && list->removed_ids != nullptr) {
            for (uint32_t k = 0; k < list->num_removed; k++)
                if (list->removed_ids[k].stats_id == id)
                    return true;
        }
        return false;
    };
    bool fits = fill_classes(rec, cr, [&](qos_stats_class_dc *c, const class_info *ci) {
        if (listed(ci->class_id) != removing) {
            c->sa_flag = 1;
        } else if (ci->class_id != 0 && list->removed_ids != nullptr) {
            c->serv_acct_id = list->removed_ids[0].stats_id;
            c->sa_flag = 2;
        }
    });
    if (!fits) {
        std::free(req);
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t k = 0; list->removed_ids != nullptr && k < list->num_removed; k++) {
        const serv_acct_stats_id_entry &e = list->removed_ids[k];
        if (e.is_active != 0)
            continue;
        // The record has room for QOS_STATS_DC_MAX_INACTIVE ids and the library refuses a
        // larger count; an id beyond it gets no empty final report.
        if (req->in_active_sa_cnt >= QOS_STATS_DC_MAX_INACTIVE) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - In_active service accounting ID 0x%x left out: room for %d\n",
                         e.stats_id, int(QOS_STATS_DC_MAX_INACTIVE));
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - In_active service accounting ID 0x%x", e.stats_id);
        req->in_active_sa_ids[req->in_active_sa_cnt++] = e.stats_id;
    }
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - in_active_sa_cnt %d request_msg_size %d",
                 int(req->in_active_sa_cnt), int(sizeof(qos_stats_delete_v2_dc)));
    req->req_code = QOS_STATS_REQ_DELETE_V2;
    rc = send_map_request(req, rec, "delete", __func__);
    std::free(req);
    return rc;
}

int qos_ea_is_egress_queuing_if_qos(const if_qos *rec)
{
    return rec != nullptr && rec->dir == 1 && (rec->intf_flags & IF_QOS_INTF_OUTPUT_STATS) &&
           !(rec->instance_type & IF_QOS_INSTANCE_USER);
}
