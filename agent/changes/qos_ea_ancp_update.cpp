// The ANCP rate and broadband-parameter update of one record. Kept apart from the item handler so
// that a test of the defer list or of the attach paths may put its own update in its place.
#include <cstring>

#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bng.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"

namespace
{

constexpr uint32_t TR_ANCP_UPDATE = 0x9002bf; // (ifh, rc)
// The entry point the lines below are printed under.
constexpr const char *NOTIFY_FN = "qos_ea_notify_update_ancp";
// The bit of `intf_flags` the attach paths set for an interface that received an ANCP rate; the
// policy walk copies it into every shaper's programming record.
constexpr uint8_t INTF_HAS_ANCP = IF_QOS_INTF_MEMBER_PGM;

qos_rc notify(if_qos *rec, uint32_t ancp_bw_kbps, uint32_t program_hw, uint32_t walk_flags,
              const qos_ea_defer_params &bng, const qos_ea_attach_resolution *fresh)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    bng_params params;
    std::memcpy(&params, bng.bytes, sizeof(params));
    uint32_t port_kbps = qos_ea_record_port_kbps(rec);
    rec->intf_flags |= INTF_HAS_ANCP;
    // A shared instance's user keeps the instance's rate as programmed, its own as configured.
    bool own_kept =
        !(rec->instance_type & IF_QOS_INSTANCE_USER) || rec->ancp_bw_configured == ancp_bw_kbps;
    if (own_kept && align_ancp_value(ancp_bw_kbps) == rec->ancp_bw_programed) {
        if (!qos_ea_bng_params_changed(params)) {
            qos_ea_debug_named(
                QOS_EA_DBG_ANCP, NOTIFY_FN,
                "%s - QoS ANCP same as new value if_qos %p, if_qos->ancp_bw_programed%d. "
                "No BNG parameters have changed.",
                static_cast<void *>(rec), int(rec->ancp_bw_programed));
            return QOS_EA_OK;
        }
        qos_ea_debug_named(QOS_EA_DBG_ANCP, NOTIFY_FN,
                           "%s - No ANCP change but BNG Params have changed.");
    }
    uint32_t shaper = qos_ea_record_port_shaper(rec);
    uint32_t ref_kbps = shaper ? shaper : port_kbps;
    if (qos_ea_is_subscriber_record(rec)) {
        subscriber_info si{};
        uint32_t rc = qos_ea_get_subscriber_info(rec->ifh, rec->init_data, rec->dir, &si);
        if (rc != 0) {
            store_error(TR_ANCP_UPDATE, rec->ifh, rc,
                        "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n",
                        NOTIFY_FN, rec->ifh, int(rec->dir), cerr_strerror(rc));
            return rc;
        }
        ref_kbps = qos_ea_subscriber_record_ref_kbps(rec, si);
    }
    qos_rc rc = fresh
                    ? qos_ea_update_bw_change_at_attach(rec, ref_kbps, ancp_bw_kbps,
                                                        rec->bundle_bw_programed, QOS_BW_CAUSE_ANCP,
                                                        walk_flags, params, *fresh)
                    : qos_ea_update_bw_change(rec, nullptr, ref_kbps, ancp_bw_kbps,
                                              rec->bundle_bw_programed, QOS_BW_CAUSE_ANCP,
                                              program_hw, walk_flags, params);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error, "%s - update of ifh 0x%x ul_ifh 0x%x failed: %s", NOTIFY_FN,
                    rec->ifh, rec->ul_ifh, cerr_strerror(rc));
    return rc;
}

} // namespace

qos_rc qos_ea_notify_update_ancp(if_qos *rec, uint32_t ancp_bw_kbps, uint32_t program_hw,
                                 uint32_t walk_flags, uint32_t, uint32_t, qos_ea_defer_params bng)
{
    return notify(rec, ancp_bw_kbps, program_hw, walk_flags, bng, nullptr);
}

qos_rc qos_ea_notify_update_ancp_at_attach(if_qos *rec, uint32_t ancp_bw_kbps, uint32_t walk_flags,
                                           qos_ea_defer_params bng,
                                           const qos_ea_attach_resolution &fresh)
{
    return notify(rec, ancp_bw_kbps, 0, walk_flags, bng, &fresh);
}
