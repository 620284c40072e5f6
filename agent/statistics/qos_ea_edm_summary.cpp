// The queue, police and policy summaries: the interface detail items of one interface or of
// every interface in store order, then "intf_count". The queue and police summaries over every
// interface come in pages of at most QOS_EA_EDM_SUMMARY_PAGE interfaces: a page that stops
// early is marked "more", and the reader asks again with the last interface's keys.
#include <endian.h>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/result_text.h"

namespace
{

// Skips the first-sequence record of an interface that carries a sequence pair with both of
// its policies: the pair is shown once, through its second record.
bool is_hidden_first_of_pair(const if_qos *r)
{
    uint32_t type = 0;
    uint64_t info = 0;
    return r->seq_id == 1 && qos_ea_get_policy_type_and_info(r->ifh, r->dir, &type, &info) == 1 &&
           type == 1 && (info & 0x6) == 0x6;
}

// Sets the keys of record `r` into the parameters; false when `r` is not shown by itself (the
// parent of members, per-NP records or PWHE members).
bool take_record(const if_qos *r, qos_ea_edm_params *p)
{
    bool aggregate = r->is_all_np_virtual_interface || r->bndl || r->pwhe_ifh;
    if (aggregate && r->ul_ifh == 0)
        return false;
    p->ifh = r->ifh;
    p->ul_ifh = r->ul_ifh;
    p->base_ifh = r->base_ifh;
    p->pwhe_if = r->pwhe_ifh;
    p->is_all_np_virtual_interface = aggregate ? r->is_all_np_virtual_interface : 0;
    if (aggregate && r->is_all_np_virtual_interface)
        p->np_idx = r->chip;
    return true;
}

// Shows every record of direction `p->dir` from `start` on, in list order.
qos_rc show_all(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, const if_qos *start)
{
    bool paged = which == QOS_EA_EDM_SUM_QUEUE || which == QOS_EA_EDM_SUM_POLICE;
    uint32_t dir = p->dir;
    for (const if_qos *r = start; r; r = r->next) {
        if ((r->instance_type & IF_QOS_INSTANCE_RECORD) || r->dir != dir)
            continue;
        if (!take_record(r, p) || is_hidden_first_of_pair(r))
            continue;
        qos_rc rc = qos_ea_edm_get_interface_info(which, reply, p, 255);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_edm_get_interface_info fail(%s)",
                         qos_rc_text(rc));
            continue;
        }
        intf_count++;
        if (paged && intf_count >= QOS_EA_EDM_SUMMARY_PAGE) {
            if (r->next)
                sysdb_edm_datalist_set_more_flag(reply);
            break;
        }
    }
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_edm_get_summary_info(edm_reply *reply, const edm_keys *keys, uint32_t which,
                                   uint32_t spi_intf_type)
{
    if (!reply || !keys) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr info or args\n");
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_edm_params p{};
    uint32_t loop = QOS_EA_EDM_LOOP_ONE;
    qos_rc rc = qos_ea_edm_get_params(keys, &p, which, &loop);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_edm_get_params failed (%s)", qos_rc_text(rc));
        return rc;
    }
    if (loop == QOS_EA_EDM_LOOP_ONE) {
        rc = qos_ea_edm_get_interface_info(which, reply, &p, spi_intf_type);
        intf_count = 1;
    } else if (loop == QOS_EA_EDM_LOOP_ALL) {
        const if_qos *start = qos_util_get_if_qos_list_head();
        if (p.ifh && which != QOS_EA_EDM_SUM_POLICY) {
            // A later page: resume after the last interface of the previous one.
            if_qos *last = nullptr;
            rc = qos_util_search_if_qos(p.ifh, p.ul_ifh, 0, p.dir, &last, nullptr);
            if (rc || !last) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - invalid last ifqos\n");
                reply->items.clear();
                return rc;
            }
            start = last->next;
        }
        rc = show_all(which, reply, &p, start);
    } else {
        // Member and per-NP sequences are not served yet.
        rc = QOS_EA_ERR_OPER_NOT_SERVED;
    }
    if (rc == QOS_EA_OK) {
        uint32_t count = htobe32(intf_count);
        rc = (qos_rc)sysdb_edm_datalist_add(reply, "intf_count", 5, 0, &count, sizeof count);
    }
    if (rc)
        reply->items.clear();
    return rc;
}

// One summary handler: the count starts at 0 for each request.
static int summary(const char *fn, edm_reply *reply, const edm_keys *keys, uint32_t which)
{
    intf_count = 0;
    qos_rc rc = qos_ea_edm_get_summary_info(reply, keys, which, 255);
    if (rc)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_edm_get_summary_info failed (%s)",
                           qos_rc_text(rc));
    return (int)rc;
}

int qos_ea_edm_get_summary_queue_info(edm_reply *reply, const edm_keys *keys)
{
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_QUEUE);
}

int qos_ea_edm_get_summary_police_info(edm_reply *reply, const edm_keys *keys)
{
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_POLICE);
}

int qos_ea_edm_get_policy_info(edm_reply *reply, const edm_keys *keys)
{
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_POLICY);
}
