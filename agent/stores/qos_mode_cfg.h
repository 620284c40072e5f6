// QoS mode configuration: aggregate bundle mode and bundle aggregate policer mode.
//
// Keeps the two node-wide switches `agg_bundle_mode` and `bundle_agg_policer_cfg` with the ids of
// the checkpoint records that keep them (tables 4 and 13), `agg_bundle_db` (bundle handle
// per LAG id, filled by the bandwidth notification handler) and the system-database
// connection to "/cfg/gl/prm/qos-mode/". Both switches are items whose presence means "on".
// They are read at start-up when no checkpoint exists (else the replay has set them), then
// followed through notifications that run on the agent's event loop. A notification still queued
// when the process died is lost, so after a restart the configuration is read all the same and
// compared with the replayed values: a different aggregate bundle mode is kept pending for change
// handling to apply once the agent is ready (agent/changes/qos_ea_agg_bundle_mode.h); the bundle
// aggregate policer mode keeps its replayed value (it changes only with a line-card reload) and
// the difference is reported.
// Main thread only, no locks.
#pragma once

#include <cstdint>

#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "platform/log/syslog.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/sysdb/sysdb.h"

constexpr const char *PRM_QOSMODE_CFG_ROOT = "/cfg/gl/prm/qos-mode/";
constexpr const char *QOS_MODE_AGG_BUNDLE_ITEM = "node/all/aggregate-bundle-mode";
constexpr const char *QOS_MODE_BUNDLE_AGG_POLICER_ITEM = "node/all/bundle-agg-policer";
constexpr uint32_t QOS_MODE_BIND_ATTEMPTS = 11;
constexpr uint64_t QOS_MODE_BIND_RETRY_MS = 1000;

// Error trace points: the number each refusal writes to the agent's error trace buffer.
constexpr uint32_t TR_QMODE_BUNDLE_MODE_CHANGE = 0x900032;         // (rc)
constexpr uint32_t TR_QMODE_NOTIFY_SAVE_AGG_BUNDLE = 0x900033;     // (rc, _)
constexpr uint32_t TR_QMODE_BIND = 0x900034;                       // (rc, _)
constexpr uint32_t TR_QMODE_ITEM_GET = 0x900035;                   // (rc, _)
constexpr uint32_t TR_QMODE_INIT_SAVE_AGG_BUNDLE = 0x900036;       // (rc, _)
constexpr uint32_t TR_QMODE_REGISTER = 0x900037;                   // (rc, _)
constexpr uint32_t TR_QMODE_REGISTER_AGG_POLICER = 0x900038;       // (rc, _)
constexpr uint32_t TR_QMODE_NOTIFY_SAVE_AGG_POLICER = 0x9001e0;    // (function, step, rc)
constexpr uint32_t TR_QMODE_BUNDLE_BW = 0x9001e1;                  // (ifh, rc)
constexpr uint32_t TR_QMODE_INIT_SAVE_AGG_POLICER = 0x9001e2;      // (rc, _)
constexpr uint32_t TR_QMODE_BUNDLE_AGG_POLICER_DIFFERS = 0x9001e3; // (configured, running)

// Bundle handle per LAG id (0 = none); null until the first bundle bandwidth report.
extern uint32_t *agg_bundle_db;
// Creates `agg_bundle_db` with lag_ids entries, none set, when it does not exist; 0 or
// QOS_EA_ERR_NOMEM.
qos_rc agg_bundle_db_init(uint32_t lag_ids);
// Keeps `ifh` as the bundle of LAG id `lag_id` (below the lag_ids `agg_bundle_db` was created
// with).
void agg_bundle_db_set(uint32_t lag_id, uint32_t ifh);
// The two switches (1 = on) and their record ids (0 = none yet).
extern uint32_t agg_bundle_mode;
extern uint64_t agg_bundle_mode_chkpt_recid;
extern uint32_t bundle_agg_policer_cfg;
extern uint64_t bundle_agg_policer_mode_chkpt_recid;

// ---- Checkpoint ----------------------------------------------------------------------------
// Save the switch in force in its table (4, 13); 0 or the save's failure.
qos_rc qos_ea_chkpt_save_agg_bundle_mode();
qos_rc qos_ea_chkpt_save_bundle_agg_policer_mode();
// Replay of a saved switch at a restart (the agent process hands them to the checkpoint's
// replay table): sets the switch and its record id; always 0.
qos_rc qos_ea_replay_agg_bundle_mode(uint32_t mode, uint64_t recid);
qos_rc qos_ea_replay_bundle_agg_policer_mode(uint32_t mode, uint64_t recid);

// ---- Start-up ------------------------------------------------------------------------------
// Binds to the QoS mode root (11 attempts, one second apart), reads both items when no
// checkpoint exists and saves them, and registers both notifications on `evm`: the aggregate
// bundle item's with `agg_bundle_notify` (change handling follows it, re-programming bundles),
// the bundle aggregate policer's with qos_ea_cfg_notify_bundle_agg_policer. Returns the bind
// failure, an item read failure other than "not found", or the bundle aggregate policer
// registration's failure; checkpoint save failures are only reported. After a restart the items
// are read only to compare them with the replayed modes; a read failure then is reported and not
// returned.
qos_rc qos_ea_init_qos_mode_cfg(void *evm, sysdb_notify_fn agg_bundle_notify);
// After a restart: the aggregate bundle mode that start-up found configured differently from the
// replayed one, -1 when none; the value is handed out once (a second call answers -1).
int32_t qos_ea_qos_mode_take_pending();
// Puts `mode` in force as the aggregate bundle mode; false when it already was.
bool qos_ea_agg_bundle_mode_set(uint32_t mode);

// ---- Notifications -------------------------------------------------------------------------
// A notification's new value of a presence item: 1 created, 0 deleted, -1 neither (or none).
int qos_mode_notified_value(const sysdb_notification_t *notif);
// Follows "bundle-agg-policer": a changed value is saved in table 13 and reported as taking
// effect after a line-card reload; nothing is re-programmed.
void qos_ea_cfg_notify_bundle_agg_policer(sysdb_connection_t *conn,
                                          const sysdb_notification_t *notif, void *ctx);

// System-log messages of mode changes.
extern const tarn_msg_rec tarn_msg_rec_qos_ea_bundle_mode_change;
extern const tarn_msg_rec tarn_msg_rec_bundle_agg_policer;

// Test hook: drops the connection and resets both switches, their record ids and `agg_bundle_db`.
void qos_mode_cfg_reset();
