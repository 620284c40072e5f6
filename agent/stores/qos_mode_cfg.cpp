/*
 * Tracks two on/off QoS switches that the system database stores as items which exist or do not,
 * and mirrors each one into a checkpoint record. Start-up binds to the database, then either reads
 * and saves both items or, when a checkpoint exists, compares them with the replayed values, and
 * last registers the notifications. The replay functions must therefore run before
 * qos_ea_init_qos_mode_cfg, which leaves both switches alone when checkpoint_exists is set. A
 * differing aggregate bundle mode waits in pending_agg_bundle_mode until it is taken, while a
 * differing policer mode is just reported.
 */
#include "agent/stores/qos_mode_cfg.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "agent/core/chkpt_save.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "platform/log/syslog.h"
#include "platform/node/node.h"
#include "platform/runtime/runtime.h"

uint32_t *agg_bundle_db;
uint32_t agg_bundle_mode;
uint64_t agg_bundle_mode_chkpt_recid;
uint32_t bundle_agg_policer_cfg;
uint64_t bundle_agg_policer_mode_chkpt_recid;

const tarn_msg_rec tarn_msg_rec_qos_ea_bundle_mode_change = {
    "QOS", "QOS_EA_BUNDLE_MODE_CHANGE", "FAILED", 0x0c430003,
    "The QoS EA process encountered the error during changing bundle mode.  %s"};
const tarn_msg_rec tarn_msg_rec_bundle_agg_policer = {
    "QOS", "BUNDLE_AGG_POLICER", "MODE_CHANGE", 0x0c430006, "Bundle aggregate policer mode %s"};

namespace
{

// The start-up step's helpers print under its name.
constexpr const char *init_fn = "qos_ea_init_qos_mode_cfg";

// Shared by the reads and registrations below; qos_mode_cfg_reset unbinds it and sets it back to
// null.
sysdb_connection_t *qos_mode_conn;
bool sysdb_lib_present;
// After a restart: the configured aggregate bundle mode when it differs from the replayed one
// (a notification lost with the process), applied once the agent is ready; -1 when none.
int32_t pending_agg_bundle_mode = -1;

// The client library is tested once; after it was found, never again.
bool sysdb_library_ready()
{
    if (!sysdb_lib_present && access(sysdb_library_path(), R_OK) == 0)
        sysdb_lib_present = true;
    return sysdb_lib_present;
}

// Sleeps before each try but the first, so 11 attempts with pauses of 1000 ms block the caller for
// about 10 seconds before the failure is reported. The library is tested again on each attempt,
// which lets the bind succeed when the library file appears while the agent is already starting.
// The code returned is that of the last attempt.
qos_rc bind_with_retries()
{
    qos_rc rc = SYSDB_ERR_NO_LIBRARY;
    for (uint32_t attempt = 0; attempt < QOS_MODE_BIND_ATTEMPTS; attempt++) {
        if (attempt)
            plat::sleep_ms(QOS_MODE_BIND_RETRY_MS);
        rc = sysdb_library_ready() ? _sysdb_bind(&qos_mode_conn, PRM_QOSMODE_CFG_ROOT, 2)
                                   : SYSDB_ERR_NO_LIBRARY;
        if (rc == QOS_EA_OK)
            return rc;
    }
    store_error(TR_QMODE_BIND, rc, 0,
                "%s - *** Error 0x%08x : %s : SysDB bind to PRM_QOSMODE_CFG_ROOT failed. Will not "
                "be able to read "
                "aggregate bundle configure (%s)",
                init_fn, rc, PRM_QOSMODE_CFG_ROOT, cerr_strerror(rc));
    return rc;
}

// Reads one presence item into `*flag`: found = 1, not found = 0; other codes are returned.
qos_rc read_presence(const char *item, uint32_t *flag)
{
    uint32_t type = 1, len = 0;
    // Starts as null so that the free below is harmless when the call hands back no value.
    void *value = nullptr;
    qos_rc rc = sysdb_item_get(qos_mode_conn, item, &type, &value, &len, 0);
    free(value); // presence is all that counts
    if (rc == QOS_EA_OK) {
        *flag = 1;
        return QOS_EA_OK;
    }
    if (rc == SYSDB_ERR_NOT_FOUND) {
        *flag = 0;
        return QOS_EA_OK;
    }
    // `*flag` is not written on this path, so the value the caller had before stands.
    store_error(TR_QMODE_ITEM_GET, rc, 0, "%s - sysdb_item_get failed: %s at %d", init_fn,
                cerr_strerror(rc), __LINE__);
    return rc;
}

// Reads straight into the live switches and saves each one before going on to the next. A read
// failure ends the work at that item: if the first read fails, the policer switch is neither read
// nor saved.
qos_rc read_items()
{
    qos_rc rc = read_presence(QOS_MODE_AGG_BUNDLE_ITEM, &agg_bundle_mode);
    if (rc != QOS_EA_OK)
        return rc;
    store_debug(store_cat::events,
                agg_bundle_mode ? "%s - aggregate-bundle-mode Configured"
                                : "%s - aggregate-bundle-mode is not Configured",
                init_fn);
    rc = qos_ea_chkpt_save_agg_bundle_mode();
    if (rc != QOS_EA_OK) {
        // The next read overwrites rc, so a failed save does not stop start-up; the switch just
        // read stays in force.
        store_error(TR_QMODE_INIT_SAVE_AGG_BUNDLE, rc, 0,
                    "%s - qos_ea_chkpt_save_agg_bundle_mode() failed. rc = %s", init_fn,
                    cerr_strerror(rc));
    }
    rc = read_presence(QOS_MODE_BUNDLE_AGG_POLICER_ITEM, &bundle_agg_policer_cfg);
    if (rc != QOS_EA_OK)
        return rc;
    store_debug(store_cat::events,
                bundle_agg_policer_cfg ? "%s - bundle-agg-policer Cfg mode Configured"
                                       : "%s - bundle-agg-policer Cfg mode is not Configured",
                init_fn);
    rc = qos_ea_chkpt_save_bundle_agg_policer_mode();
    if (rc != QOS_EA_OK) {
        store_error(TR_QMODE_INIT_SAVE_AGG_POLICER, rc, 0,
                    "%s - qos_ea_chkpt_save_bundle_agg_policer_mode() failed. rc = %s", init_fn,
                    cerr_strerror(rc));
    }
    return QOS_EA_OK;
}

qos_rc register_item(const char *item, sysdb_notify_fn fn, void *evm)
{
    if (!sysdb_library_ready())
        return SYSDB_ERR_INVALID;
    return _sysdb_register_notification(qos_mode_conn, item, 5, 1, fn, evm, 0, 0, 0, nullptr);
}

// After a restart: reads the configuration and compares it with the replayed modes. A read
// failure is reported and leaves the replayed values, as before the comparison existed.
void compare_with_configuration()
{
    // Local copies keep the replayed switches untouched during the comparison. With
    // agg_bundle_mode replayed as 1 and the item gone, cfg_agg is read as 0 and 0 becomes pending,
    // which is why "none" is -1 and not 0.
    uint32_t cfg_agg = 0, cfg_pol = 0;
    if (read_presence(QOS_MODE_AGG_BUNDLE_ITEM, &cfg_agg) == QOS_EA_OK &&
        cfg_agg != agg_bundle_mode) {
        pending_agg_bundle_mode = int32_t(cfg_agg);
        store_debug(store_cat::events,
                    "%s - aggregate-bundle-mode configured %d, replayed %d: follows the "
                    "configuration once the agent is ready",
                    init_fn, int(cfg_agg), int(agg_bundle_mode));
    }
    if (read_presence(QOS_MODE_BUNDLE_AGG_POLICER_ITEM, &cfg_pol) == QOS_EA_OK &&
        cfg_pol != bundle_agg_policer_cfg) {
        // The running mode changes only with a line-card reload; say that one is needed.
        const char *state = cfg_pol ? "enabled" : "disabled";
        store_error(TR_QMODE_BUNDLE_AGG_POLICER_DIFFERS, cfg_pol, bundle_agg_policer_cfg,
                    "%s - bundle-agg-policer configured %s, running %s until the line card "
                    "reloads",
                    init_fn, state, bundle_agg_policer_cfg ? "enabled" : "disabled");
        char msg[64];
        snprintf(msg, sizeof(msg), "%s.LC reboot required ", state);
        tarn_errmsg(&tarn_msg_rec_bundle_agg_policer, 6, msg);
    }
}

} // namespace

// Allocates once: a later call with another lag_ids keeps the existing table and its first size.
// calloc zeroes the entries, and 0 stands for a LAG without a bundle.
qos_rc agg_bundle_db_init(uint32_t lag_ids)
{
    if (!agg_bundle_db)
        agg_bundle_db = static_cast<uint32_t *>(calloc(lag_ids, sizeof(uint32_t)));
    return agg_bundle_db ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

// Needs a successful agg_bundle_db_init first, since the table is indexed directly. A second call
// for the same LAG id replaces the handle.
void agg_bundle_db_set(uint32_t lag_id, uint32_t ifh)
{
    agg_bundle_db[lag_id] = ifh;
}

qos_rc qos_ea_init_qos_mode_cfg(void *evm, sysdb_notify_fn agg_bundle_notify)
{
    qos_rc rc = bind_with_retries();
    if (rc != QOS_EA_OK)
        return rc;
    // Cleared before the comparison so that a value left from an earlier start-up is not taken for
    // a result of this one.
    pending_agg_bundle_mode = -1;
    if (!checkpoint_exists) {
        rc = read_items();
        if (rc != QOS_EA_OK)
            return rc;
    } else {
        compare_with_configuration();
    }
    rc = register_item(QOS_MODE_AGG_BUNDLE_ITEM, agg_bundle_notify, evm);
    if (rc != QOS_EA_OK) {
        // Reported but not returned: the second registration is tried all the same and overwrites
        // rc.
        store_error(TR_QMODE_REGISTER, rc, 0,
                    "%s - *** Error 0x%08x : Failed to register notification for path '%s' (%s)",
                    __func__, rc, QOS_MODE_AGG_BUNDLE_ITEM, cerr_strerror(rc));
    }
    rc = register_item(QOS_MODE_BUNDLE_AGG_POLICER_ITEM, qos_ea_cfg_notify_bundle_agg_policer, evm);
    if (rc != QOS_EA_OK) {
        store_error(TR_QMODE_REGISTER_AGG_POLICER, rc, 0,
                    "%s - *** Error 0x%08x : Failed to register notification for path '%s' (%s) in "
                    "cfg mode",
                    __func__, rc, QOS_MODE_BUNDLE_AGG_POLICER_ITEM, cerr_strerror(rc));
    }
    return rc;
}

// Deletion is tested first, so a notification with both bits set counts as deleted and gives 0.
int qos_mode_notified_value(const sysdb_notification_t *notif)
{
    if (!notif)
        return -1;
    if (notif->kind & SYSDB_NOTIF_DELETED)
        return 0;
    if (notif->kind & SYSDB_NOTIF_CREATED)
        return 1;
    return -1;
}

// Changes the value in memory only. A caller that gets true and wants the mode to survive a
// restart must also call qos_ea_chkpt_save_agg_bundle_mode, which saves whatever agg_bundle_mode
// then holds.
bool qos_ea_agg_bundle_mode_set(uint32_t mode)
{
    if (mode == agg_bundle_mode)
        return false;
    agg_bundle_mode = mode;
    return true;
}

// 0 is a real answer here (the mode is to be switched off), so callers must test against -1 and
// not against zero.
int32_t qos_ea_qos_mode_take_pending()
{
    int32_t mode = pending_agg_bundle_mode;
    pending_agg_bundle_mode = -1;
    return mode;
}

void qos_ea_cfg_notify_bundle_agg_policer(sysdb_connection_t *, const sysdb_notification_t *notif,
                                          void *)
{
    int value = qos_mode_notified_value(notif);
    if (value < 0) {
        store_debug(store_cat::events, "%s - Sysdb Neither Delete nor Create. Return", __func__);
        return;
    }
    store_debug(store_cat::events,
                value ? "%s - Sysdb Create. bundle_agg_pol_enabled = TRUE"
                      : "%s - Sysdb Delete. bundle_agg_pol_enabled = FALSE",
                __func__);
    char node[33] = {};
    (void)platform_get_node_name(node, 32);
    const char *state = value ? "enabled" : "disabled";
    char msg[64];
    // A repeat, such as a create while the switch is already 1, is not saved again. Its system-log
    // message carries the state alone, without the reboot text that a real change adds.
    if (static_cast<uint32_t>(value) == bundle_agg_policer_cfg) {
        store_debug(store_cat::events, "%s - No change for bundle mode:%s", __func__,
                    value ? "bundle aggregate policer mode enabled"
                          : "bundle aggregate policer mode disabled");
        tarn_errmsg(&tarn_msg_rec_bundle_agg_policer, 6, state);
        return;
    }
    // Must be set before the save, because the save function reads this variable. If the save
    // fails, that is reported, the new value stays and the system-log message below still goes
    // out.
    bundle_agg_policer_cfg = static_cast<uint32_t>(value);
    store_debug(store_cat::events, "%s - change to bundle mode: %s,  re-program bundle policies",
                __func__, state);
    qos_rc rc = qos_ea_chkpt_save_bundle_agg_policer_mode();
    if (rc != QOS_EA_OK) {
        store_err_strace(TR_QMODE_NOTIFY_SAVE_AGG_POLICER, __func__,
                         "qos_ea_chkpt_save_bundle_agg_policer_mode failed", rc);
        store_debug(store_cat::error, "%s - %s failed. rc %x: %s", __func__,
                    "qos_ea_chkpt_save_bundle_agg_policer_mode", rc, cerr_strerror(rc));
    }
    snprintf(msg, sizeof(msg), "%s.LC reboot required ", state);
    tarn_errmsg(&tarn_msg_rec_bundle_agg_policer, 6, msg);
}

// Saves the value that the global switch holds at the time of the call, so the switch has to be
// set first.
qos_rc qos_ea_chkpt_save_agg_bundle_mode()
{
    return qos_ea_chkpt_save_u32(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, &agg_bundle_mode_chkpt_recid,
                                 agg_bundle_mode);
}

qos_rc qos_ea_chkpt_save_bundle_agg_policer_mode()
{
    return qos_ea_chkpt_save_u32(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE,
                                 &bundle_agg_policer_mode_chkpt_recid, bundle_agg_policer_cfg);
}

// Sets the switch without a save or a comparison, since the value comes from the checkpoint
// itself. The id has to be kept too: the next save hands it to qos_ea_chkpt_save_u32.
qos_rc qos_ea_replay_agg_bundle_mode(uint32_t mode, uint64_t recid)
{
    agg_bundle_mode = mode;
    agg_bundle_mode_chkpt_recid = recid;
    return QOS_EA_OK;
}

qos_rc qos_ea_replay_bundle_agg_policer_mode(uint32_t mode, uint64_t recid)
{
    bundle_agg_policer_cfg = mode;
    bundle_agg_policer_mode_chkpt_recid = recid;
    return QOS_EA_OK;
}

void qos_mode_cfg_reset()
{
    // The connection is released while its handle is still known, and only then forgotten. Freeing
    // and nulling agg_bundle_db further down lets the next agg_bundle_db_init allocate a table of
    // another size.
    if (qos_mode_conn)
        _sysdb_unbind(qos_mode_conn);
    qos_mode_conn = nullptr;
    sysdb_lib_present = false;
    pending_agg_bundle_mode = -1;
    agg_bundle_mode = 0;
    agg_bundle_mode_chkpt_recid = 0;
    bundle_agg_policer_cfg = 0;
    bundle_agg_policer_mode_chkpt_recid = 0;
    free(agg_bundle_db);
    agg_bundle_db = nullptr;
}
