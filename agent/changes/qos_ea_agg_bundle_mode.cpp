// Aggregate bundle mode changes: the bundles re-programmed at the new mode.
#include "agent/changes/qos_ea_agg_bundle_mode.h"

#include <cstdio>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/log/syslog.h"

namespace
{

// Puts a new aggregate bundle mode in force as its change notification does: re-programs the
// known bundles, then saves the mode. `fn` names the caller in the prints.
void change_agg_bundle_mode(uint32_t mode, const char *fn)
{
    const char *text = mode ? "aggregate bundle mode enabled" : "aggregate bundle mode disabled";
    if (!qos_ea_agg_bundle_mode_set(mode)) {
        store_debug(store_cat::events, "%s - No change for bundle mode:%s", fn, text);
        return;
    }
    if (agg_bundle_db) {
        store_debug(store_cat::events,
                    "%s - change to bundle mode: %s,  re-program bundle policies", fn, text);
        qos_rc rc = agg_bundle_mode_change_handle();
        if (rc != QOS_EA_OK) {
            char msg[128];
            snprintf(msg, sizeof(msg), "bundle mode change failed: %s", cerr_strerror(rc));
            tarn_errmsg(&tarn_msg_rec_qos_ea_bundle_mode_change, 3, msg);
            store_err_trace(TR_QMODE_BUNDLE_MODE_CHANGE, rc);
            // The new mode is in force in memory: save it all the same, so that a restarted
            // agent comes back in the mode it was running in.
        }
    }
    qos_rc rc = qos_ea_chkpt_save_agg_bundle_mode();
    if (rc != QOS_EA_OK) {
        store_error(TR_QMODE_NOTIFY_SAVE_AGG_BUNDLE, rc, 0,
                    "%s - qos_ea_chkpt_save_agg_bundle_mode() failed. rc = %s", fn,
                    cerr_strerror(rc));
    }
}

} // namespace

qos_rc agg_bundle_mode_change_handle()
{
    qos_rc rc = QOS_EA_OK;
    uint32_t lag_ids = qos_ea_engine_get_num_lag_ids();
    for (uint32_t lag = 0; agg_bundle_db && lag < lag_ids; lag++) {
        uint32_t ifh = agg_bundle_db[lag];
        if (!ifh)
            continue;
        uint32_t bw_kbps = 0;
        if (agg_bundle_mode) {
            uint32_t status = 0;
            rc = qos_get_im_attr_bw_info(1, &ifh, &bw_kbps, &status);
            if (rc != QOS_EA_OK) {
                store_error(
                    TR_QMODE_BUNDLE_BW, ifh, rc,
                    "%s - Error: qos_get_im_attr_bw_info for bundle ifh: %x failed at line %d :%s ",
                    __func__, ifh, __LINE__, cerr_strerror(rc));
                return rc;
            }
        }
        rc = qos_ea_handle_bundle_bw_change(ifh, bw_kbps);
    }
    store_debug(store_cat::events, "%s - exit with rc: %s", __func__, cerr_strerror(rc));
    return rc;
}

void qos_ea_mode_notify_agg_bundle(sysdb_connection_t *, const sysdb_notification_t *notif, void *)
{
    int mode = qos_mode_notified_value(notif);
    if (mode < 0)
        return;
    (void)qos_ea_qos_mode_take_pending(); // the notification is newer than what start-up read
    change_agg_bundle_mode(static_cast<uint32_t>(mode), __func__);
}

void qos_ea_qos_mode_apply_pending()
{
    int32_t mode = qos_ea_qos_mode_take_pending();
    if (mode < 0)
        return;
    change_agg_bundle_mode(uint32_t(mode), __func__);
}
