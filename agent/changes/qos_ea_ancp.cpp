// ANCP rate and broadband-parameter updates: the configuration data item of the interface
// manager, the one-record update the attach paths and the defer list also use, and the member
// walk of an interface on a bundle.
#include "agent/changes/qos_ea_ancp.h"

#include <cstring>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/changes/qos_ea_intf_records.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/im/im_batch.h"

namespace
{

constexpr uint32_t TR_ANCP = 0x9002be; // (ifh, rc)
constexpr uint32_t EGRESS = 1;

bool is_subscriber_type(uint16_t t)
{
    return t == 65 || t == 66; // the interface manager's two subscriber types
}

void set_hdr_ancp(if_qos *q, uint32_t kbps)
{
    std::memcpy(q->init_data + INIT_HDR_QOS_BW, &kbps, sizeof(kbps));
}

qos_ea_defer_params defer_params_of(const bng_params &p)
{
    qos_ea_defer_params d;
    std::memcpy(d.bytes, &p, sizeof(p));
    return d;
}

// The configuration data item's header in host order; its code when unreadable.
qos_rc item_header(const im_caps_record *rec, qos_ea_init_data_hdr *hdr)
{
    return qos_ea_init_data_hdr_to_host(rec->init_data, rec->init_data_size_bytes, hdr,
                                        qos_ea_ltrace_w_ctx);
}

// Steps 5 to 8 for one record of the interface; returns the status it gives the reply.
qos_rc apply_to(if_qos *q, uint32_t kbps, const qos_ea_init_data_hdr &hdr, bool subinterface)
{
    bng_params params{};
    if (!subinterface)
        get_bng_params(q, &hdr, &params);
    if (q->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return QOS_EA_OK;
    if (q->instance_type == IF_QOS_INSTANCE_DUMMY) {
        set_hdr_ancp(q, kbps);
        return QOS_EA_OK;
    }
    if (qos_ea_state_is_ready(q->ifh, q->dir) != QOS_EA_OK) {
        store_debug(store_cat::error, "%s - EA IS DOWN, defering ANCP notify", __func__);
        qos_ea_defer_enqueue_data(q, kbps, QOS_EA_DEFER_ANCP, defer_params_of(params));
        return QOS_EA_OK;
    }
    return qos_ea_ancp_apply_to_record(q, kbps, params);
}

// Steps 2 to 8 of a configuration data item; returns the status of its reply. An interface
// carrying a classification-plus-queuing pair has a record per half, each filed under its own
// policy key: both take the rate, the queuing half first as the attach applies it. A lone half
// waiting for its partner programs nothing: it keeps the rate in its header, as a placeholder.
qos_rc config_data_status(const im_caps_record *rec)
{
    qos_ea_init_data_hdr hdr{};
    qos_rc rc = item_header(rec, &hdr);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t kbps = hdr.qos_bw_kbps;
    ifh_info_t info{};
    rc = ifh_info(rec->ifh, &info);
    if (rc != 0)
        return rc;
    // A satellite's sub-interface is attached with its header's rate (qos_ea_sat_subif.cpp), so
    // a report for it applies too.
    bool subinterface = info.pm_type == TSR_PM_MAPPED_IFT_SUB ||
                        info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
                        info.pm_type == TSR_PM_MAPPED_IFT_SAT_SUB;
    qos_ea_intf_records recs = qos_ea_intf_records_of(rec->ifh, 0, 0, EGRESS);
    if_qos *first = recs.count ? recs.rec[0] : recs.waiting;
    if (!first)
        return QOS_EA_OK;
    if (!subinterface && !is_subscriber_type(first->intf_type)) {
        qos_ea_debug(QOS_EA_DBG_ANCP,
                     "%s - ANCP BW change for parent interfaceis not supported, return SUCCESS");
        return QOS_EA_OK;
    }
    if (recs.waiting) {
        set_hdr_ancp(recs.waiting, kbps);
        return QOS_EA_OK;
    }
    // A PWHE line's attach programs its members without the header's rate, and its own record
    // programs nothing an update could resolve: the rate is kept in the header, as the attach
    // keeps it, so that a report and a rate at the attach leave the same card (an update of the
    // own record failed and left the rate configured and shown as inconsistent).
    if (info.pm_type == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        for (uint32_t i = 0; i < recs.count; i++)
            set_hdr_ancp(recs.rec[i], kbps);
        return QOS_EA_OK;
    }
    for (uint32_t i = 0; i < recs.count; i++) {
        rc = apply_to(recs.rec[i], kbps, hdr, subinterface);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_ancp_apply_to_record(if_qos *q, uint32_t kbps, const bng_params &params)
{
    set_hdr_ancp(q, kbps);
    if (!(q->bndl && q->ul_ifh == 0))
        return qos_ea_notify_update_ancp(q, kbps, 1, 0, 0, 0, defer_params_of(params));
    qos_rc rc = qos_ea_ancp_update_bundle_members(q, kbps, params);
    if (rc != QOS_EA_OK)
        return rc;
    q->ancp_bw_configured = kbps;
    qos_ea_apply_bng_params_change(q, &params);
    rc = qos_ea_chkpt_save_if_qos(q);
    if (rc != QOS_EA_OK)
        store_error(TR_ANCP, q->ifh, rc, "%s - bundle if_qos chkpt failed qifh 0x%llx\n", __func__,
                    static_cast<unsigned long long>(q->qos_ifh));
    return rc;
}

qos_rc qos_ea_ancp_update_bundle_members(if_qos *parent, uint32_t ancp_bw_kbps,
                                         const bng_params &params)
{
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search(BSDB_KIND_BUNDLE_SUB, parent->ifh, EGRESS, &db, 0);
    if (rc != QOS_EA_OK)
        return rc;
    if (!db) {
        store_debug(store_cat::error, "%s - bsdb_search NULL", __func__);
        return QOS_EA_OK;
    }
    // The member records of each half of a pair are filed under that half's policy key.
    const qos_policy_key key{parent->policy_type, parent->seq_id};
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t m = db->mbr_ifh[slot];
        uint32_t bases[SAT_BASE_MAX];
        uint32_t num_bases = m ? qos_util_member_bases(m, EGRESS, bases) : 0;
        for (uint32_t b = 0; b < num_bases; b++) {
            if_qos *member = nullptr;
            (void)qos_util_search_if_qos(parent->ifh, m, bases[b], EGRESS, &member, &key);
            if (!member)
                return QOS_EA_ERR_INVALID;
            rc = qos_ea_notify_update_ancp(member, ancp_bw_kbps, 1, 0, 0, 0,
                                           defer_params_of(params));
            if (rc != QOS_EA_OK)
                return rc;
            // The parent saves its members' top rate, as their attach leaves it.
            parent->depth0_shaper_value = member->depth0_shaper_value;
        }
    }
    return QOS_EA_OK;
}

void qos_ea_handle_config_data(const im_caps_record *rec, uint32_t cb_handle)
{
    if (!rec)
        return;
    // The item applies to the egress direction; one on the ingress caps is answered as done.
    qos_rc status = rec->caps == IM_CAPS_INGRESS ? QOS_EA_OK : config_data_status(rec);
    qos_ea_im_reply_single(IM_CMD_INIT_DATA_UPD, cb_handle, rec->caps, IM_DPC_CONFIG_DATA, rec->ifh,
                           status);
}
