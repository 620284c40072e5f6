// Bandwidth notifications: registration of the interest and the callback.
#include "agent/changes/qos_ea_bw_notify.h"

#include <cstdlib>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/qos_mode_cfg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/imc_attr.h"
#include "platform/qos_engine/qos_engine.h"

const uint16_t qos_im_attr_if_types[QOS_IM_ATTR_NUM_TYPES] = {15, 30, 24, 87, 73, 89, 90, 28};
uint32_t qos_im_attr_cb_handle;

namespace
{

constexpr uint32_t TR_ATTR_NOTIFY = 0x9002ba;
constexpr uint32_t MAX_RECORDS = 4096;

// Keeps the bundle's handle by its LAG id and, in aggregate bundle mode, re-programs its
// members against the bandwidth. Returns false when the notification must stop.
bool bundle_bw(uint32_t ifh, uint32_t kbps)
{
    uint32_t lag_ids = qos_ea_engine_get_num_lag_ids();
    if (!agg_bundle_db) {
        agg_bundle_db = static_cast<uint32_t *>(std::calloc(lag_ids, sizeof(uint32_t)));
        if (!agg_bundle_db) {
            store_error(TR_ATTR_NOTIFY, ifh, QOS_EA_ERR_NOMEM, "%s - out of memory", __func__);
            return false;
        }
    }
    uint32_t lag_id = 0;
    if (ifh_2_lag_id(ifh, &lag_id) != 0 || lag_id >= lag_ids)
        return true;
    agg_bundle_db[lag_id] = ifh;
    if (agg_bundle_mode)
        (void)qos_ea_handle_bundle_bw_change(ifh, kbps);
    return true;
}

} // namespace

int qos_bw_change_notify_cb(void *, void *notif)
{
    const auto *rec = static_cast<const imc_attr_notif *>(notif);
    if (!rec) {
        store_error(TR_ATTR_NOTIFY, 0, 0, "%s - IM Attribute notification notify_info is NULL",
                    __func__);
        return 0;
    }
    uint32_t count = rec->count;
    if (count > MAX_RECORDS) {
        store_error(TR_ATTR_NOTIFY, count, MAX_RECORDS, "%s - attr_count(%u) > MAX(%u) ", __func__,
                    count, MAX_RECORDS);
        return 0;
    }
    if (rec->type != IMC_ATTR_NOTIF_VALUES)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        const imc_attr_value *attr = rec->attr;
        if (!attr || attr->id != IMC_ATTR_BANDWIDTH || attr->len != sizeof(uint32_t)) {
            store_error(TR_ATTR_NOTIFY, attr ? attr->id : 0, attr ? attr->len : 0,
                        "%s - Unknown IM %u Attribute %u Len %u", __func__, rec->ifh,
                        attr ? attr->id : 0, attr ? uint32_t(attr->len) : 0);
            return 0;
        }
        ifh_info_t info{};
        // A change during a policy modification is dropped: it is neither queued nor replayed.
        if (attr->value && ifh_info(rec->ifh, &info) == 0 &&
            !qos_ea_state_is_modify_in_progress() && info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE &&
            !bundle_bw(rec->ifh, *static_cast<const uint32_t *>(attr->value)))
            return 0;
        rec = reinterpret_cast<const imc_attr_notif *>(reinterpret_cast<const uint8_t *>(rec) +
                                                       rec->record_len);
    }
    return 0;
}

qos_rc qos_im_attr_client_init(event_mgr_t *evm)
{
    if (!evm)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = qos_im_attr_register(evm);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error, "%s - qos_im_attr_register failed: %s", __func__,
                    cerr_strerror(rc));
    return rc;
}

qos_rc qos_im_attr_register(event_mgr_t *evm)
{
    if (!evm)
        return QOS_EA_ERR_INVALID;
    imc_cb_reg reg{};
    reg.evm = evm;
    reg.msg_cb = qos_bw_change_notify_cb;
    int rc = imc_register_callback(qos_ea_imc_conn_ctx, &reg, IMC_REG_ATTR_NOTIFY,
                                   &qos_im_attr_cb_handle);
    if (rc != 0) {
        qos_ea_log_init_failure_rc("im attribute library register", qos_rc(rc));
        return qos_rc(rc);
    }
    imc_attr_query entries[QOS_IM_ATTR_NUM_TYPES] = {};
    uint32_t results[QOS_IM_ATTR_NUM_TYPES] = {};
    for (uint32_t i = 0; i < QOS_IM_ATTR_NUM_TYPES; i++) {
        entries[i].im_type = qos_im_attr_if_types[i];
        entries[i].state_mask = 0xff;
    }
    rc = imc_attr_register(qos_ea_imc_conn_ctx, QOS_IM_ATTR_NUM_TYPES, entries,
                           qos_im_attr_cb_handle, results);
    if (rc != 0) {
        qos_ea_log_init_failure_rc("im attribute library register", qos_rc(rc));
        return qos_rc(rc);
    }
    for (uint32_t r : results)
        if (r != 0) {
            qos_ea_log_init_failure_rc("im attribute library register 1", r);
            return r;
        }
    return QOS_EA_OK;
}
