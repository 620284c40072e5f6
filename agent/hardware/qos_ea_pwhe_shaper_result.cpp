// The results of PWHE aggregate shapers: a traffic-manager answer copied into the member's
// shaper info, and the read-back of results after a restart (operation 20).
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"

#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_tm.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/hal/hal.h"

namespace
{

// Asking for the entry after null gives the head of the list, or null when the list is empty. The
// cast takes the entry's address as that of the class.
class_info *top_class(const if_qos *ifq)
{
    return static_cast<class_info *>(queue_get_next(&ifq->class_list, nullptr));
}

} // namespace

// Works in two stages: the member's info is updated first, then, if a record is given, its top
// class and checkpoint. An error from the second stage leaves the first in place, with the results
// already marked valid.
qos_rc qos_ea_update_agg_shaper_info(if_qos *ifq, pin_down_mbr *mbr,
                                     const agg_shaper_response *resp, uint32_t op)
{
    // A null `ifq` is not refused here, since the read-back passes none. Nothing has been changed
    // when this returns.
    if (mbr == nullptr || mbr->agg_shaper_info == nullptr || resp == nullptr)
        return QOS_EA_ERR_INVALID;
    pwhe_agg_shaper_info *info = mbr->agg_shaper_info;
    // The queue id words are taken from byte 104 of the stored result, so the result has to be
    // copied first. They duplicate part of it and must be refreshed whenever it changes.
    auto copy = [](pwhe_agg_shaper_result *dst, const tm_class_result &src) {
        std::memcpy(dst->result, &src, sizeof(dst->result));
        std::memcpy(dst->qid_words, dst->result + 104, sizeof(dst->qid_words));
    };
    copy(&info->pn, resp->pn);
    copy(&info->p1, resp->p1);
    copy(&info->p2, resp->p2);
    copy(&info->p3, resp->p3);
    store_debug(store_cat::pwhe,
                "%s - request_type:%d ifqos:%p pn_qid:0x%x p1_qid:0x%x p2_qid:0x%x p3_qid:0x%x",
                __func__, op, static_cast<void *>(ifq), uint32_t(info->pn.qid_words[1]),
                uint32_t(info->p1.qid_words[1]), uint32_t(info->p2.qid_words[1]),
                uint32_t(info->p3.qid_words[1]));
    // The handle is stored on an add alone. Other operations keep the stored one, which the
    // read-back later sends as its request.
    if (op == TSR_HAL_OP_AGG_SHAPER_ADD)
        std::memcpy(info->hal_handle, &resp->hal_handle, sizeof(info->hal_handle));
    info->results_valid = 1;
    if (ifq != nullptr && op == TSR_HAL_OP_AGG_SHAPER_ADD) {
        info->qos_ifh = ifq->qos_ifh;
        info->port = ifq->port;
    }
    // The read-back ends here, with no class populated and nothing checkpointed.
    if (ifq == nullptr)
        return QOS_EA_OK;
    class_info *top = top_class(ifq);
    if (top == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_update_agg_shaper_info if_qos %p NULL class_info", __func__,
                    static_cast<void *>(ifq));
        return QOS_EA_ERR_INVALID;
    }
    // The class takes the `pn` result; the other three stay in the member's info.
    qos_ea_populate_class_info(top, &resp->pn, 1);
    qos_rc rc = qos_ea_chkpt_save_if_qos(ifq);
    if (rc != QOS_EA_OK)
        store_error(TR_PWHE_AGG_CHKPT, ifq->qos_ifh, rc,
                    "%s - if_qos chkpt save failed qos_ifh 0x%llx, ifh %d ul_ifh %d name %s\n",
                    __func__, static_cast<unsigned long long>(ifq->qos_ifh), ifq->ifh, ifq->ul_ifh,
                    ifq->policy_name);
    return rc;
}

qos_rc qos_ea_pwhe_get_agg_shaper_result(pwhe_db_t *db, pin_down_mbr *mbr)
{
    if (db == nullptr || mbr == nullptr || mbr->agg_shaper_info == nullptr)
        return QOS_EA_ERR_INVALID;
    store_debug(store_cat::pwhe, "%s - Enter: pwhe_main_ifh: 0x%x dir: %u pindown_mbr_ifh: 0x%x",
                __func__, db->pwhe_ifh, db->dir, mbr->pindown_mbr_ifh);
    // The request is the handle block saved by an earlier add, so the info must already hold one.
    tm_agg_shaper_handle_block req;
    std::memcpy(&req, mbr->agg_shaper_info->hal_handle, sizeof(req));
    agg_shaper_response resp{};
    qos_rc rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_RESULT, &req, &resp);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - tsr_hal_get_pwhe_agg_shaper_result failed rc: 0x%x (%s)", __func__, rc,
                    cerr_strerror(rc));
        return rc;
    }
    // Passing the modify operation and no record refreshes the four results while leaving the
    // saved handle, `qos_ifh` and `port` as they were.
    rc = qos_ea_update_agg_shaper_info(nullptr, mbr, &resp, TSR_HAL_OP_AGG_SHAPER_MODIFY);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error, "%s - qos_ea_update_agg_shaper_info failed rc: 0x%x (%s)",
                    __func__, rc, cerr_strerror(rc));
    return rc;
}
