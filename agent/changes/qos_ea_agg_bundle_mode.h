// Aggregate bundle mode changes: re-programs every known bundle when the mode switches, from its
// notification or, after a restart, from the pending value start-up found configured.
//
// The mode, its checkpoint record and the bundles known per LAG id are kept by the QoS mode
// store (agent/stores/qos_mode_cfg.h), which registers qos_ea_mode_notify_agg_bundle at start-up.
// Keeps nothing. Main thread only.
#pragma once

#include "common/errors.h"
#include "platform/sysdb/sysdb.h"

// Follows "aggregate-bundle-mode": a changed mode re-programs every known bundle and is saved
// in table 4; the mode in force is saved also when re-programming failed.
void qos_ea_mode_notify_agg_bundle(sysdb_connection_t *conn, const sysdb_notification_t *notif,
                                   void *ctx);
// After a restart, once the agent is ready: puts in force an aggregate bundle mode that start-up
// found configured differently from the replayed one (re-programming the bundles and saving it
// as the change notification does). Does nothing otherwise, and nothing a second time.
void qos_ea_qos_mode_apply_pending();
// Re-programs every bundle of `agg_bundle_db` with the bundle's bandwidth (0 with the mode
// off); returns the first bandwidth-query failure, leaving later bundles untouched.
qos_rc agg_bundle_mode_change_handle();
