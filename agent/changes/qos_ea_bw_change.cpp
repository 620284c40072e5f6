#include "agent/changes/qos_ea_bw_change.h"

#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"

namespace
{

constexpr uint32_t TR_BW_RESOLVE = 0x9002b0;
constexpr uint32_t TR_BW_WALK = 0x9002b1;
constexpr uint32_t TR_BW_TM = 0x9002b2;

bool needs_reprogram(const if_qos *ifq, uint32_t intf_bw, uint32_t ancp_bw, uint32_t bundle_bw,
                     uint32_t change_kind, const bng_params &params)
{
    return intf_bw != ifq->intf_kbps_programed || ancp_bw != ifq->ancp_bw_programed ||
           bundle_bw != ifq->bundle_bw_programed || (params.valid && params.chgd) ||
           qos_ea_pwhe_sub_int_hash_modify_required(change_kind, ifq);
}

} // namespace

qos_rc qos_ea_update_bw_change(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps,
                               uint32_t ancp_bw_kbps, uint32_t bundle_bw_kbps, uint32_t change_kind,
                               uint32_t word1, uint32_t word2, bng_params params)
{
    (void)word1;
    (void)word2;
    if (rate_kbps != nullptr)
        *rate_kbps = 0;
    if (ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    if (ifq->policy_handle == nullptr)
        return QOS_EA_OK;

    uint32_t flags = qos_ea_pwhe_resolver_flags(ifq, bundle_bw_kbps != 0);
    // The action processing and the programmer read the summary of this resolution.
    resolver_policy_info &info = qos_ea_resolver_info;
    std::memset(&info, 0, sizeof(info));
    qos_port_shaper_pair l1 = {0, 0};
    resolved_rates = nullptr;
    // The speed of the record's own port: a bundle bandwidth scales the rates by bundle / port,
    // which the resolver refuses without a port speed.
    uint32_t port_kbps = qos_util_get_port_kbps(
        tsr_np_lib_get_subslot(ifq->port), tsr_np_lib_get_ifsubinst(ifq->port),
        tsr_np_lib_get_ifsubinst_port(ifq->port), ifq->sat_vport, ifq->dir);
    uint32_t rc =
        qos_resolve_policy(ifq->policy_handle, ifq->ifh, {intf_bw_kbps, QOS_RATE_UNIT_KBPS},
                           {ancp_bw_kbps, QOS_RATE_UNIT_KBPS}, 0, ifq->dir, &resolved_rates, flags,
                           &info, &l1, params.igmp_bw_usage, params.min_shape_bw,
                           {bundle_bw_kbps, QOS_RATE_UNIT_KBPS}, {port_kbps, QOS_RATE_UNIT_KBPS});
    if (rc != 0) {
        info.err_str[sizeof(info.err_str) - 1] = '\0';
        store_error(TR_BW_RESOLVE, ifq->ifh, rc,
                    "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                    "%s policy %snum_cl %d Status: %s",
                    __func__, rc, intf_bw_kbps, ifq->dir, flags, info.err_str, ifq->policy_name,
                    info.num_cl, cerr_strerror(rc));
        return rc;
    }
    if (rate_kbps != nullptr)
        *rate_kbps = qos_ea_pwhe_get_bw(&per_class_rates[1]);

    if (!needs_reprogram(ifq, intf_bw_kbps, ancp_bw_kbps, bundle_bw_kbps, change_kind, params))
        return QOS_EA_OK;

    // The refresh walk reads the classes through the class table: it must hold this record's
    // classes, not those of the record processed last.
    rc = qos_util_extract_class_info(ifq);
    if (rc == 0)
        rc = qos_ea_walk_policy(QOS_EA_WALK_REFRESH, ifq->policy_handle, ifq, 0, 0);
    if (rc != 0) {
        store_error(TR_BW_WALK, ifq->ifh, rc, "%s - refresh walk ifh 0x%x failed: %s", __func__,
                    ifq->ifh, cerr_strerror(rc));
        return rc;
    }
    if (ifq->pgm & IF_QOS_PGM_TM) {
        rc = qos_ea_program_traffic_mgr(QOS_EA_TM_MODIFY, ifq);
        if (rc != 0) {
            store_error(TR_BW_TM, ifq->ifh, rc, "%s - tm modify ifh 0x%x bw %u failed: %s",
                        __func__, ifq->ifh, intf_bw_kbps, cerr_strerror(rc));
            return rc;
        }
    }
    ifq->intf_kbps_programed = intf_bw_kbps;
    ifq->ancp_bw_programed = ancp_bw_kbps;
    ifq->bundle_bw_programed = bundle_bw_kbps;
    return qos_ea_chkpt_save_if_qos(ifq);
}
