// Interface-attribute client of the agent: the registration of the bandwidth interest and the
// notification callback that follows the bandwidth changes the interface manager reports.
//
// Of the changes only those of bundles are followed yet: each bundle's handle is kept in
// `agg_bundle_db` by its LAG id, and in aggregate bundle mode its members are re-programmed
// against the new bandwidth. Port speed changes are not followed.
// Memory: `agg_bundle_db` is allocated on the first bundle report and owned by the QoS mode
// configuration (qos_mode_cfg.h). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

// The interface types whose bandwidth is watched, in registration order.
constexpr uint32_t QOS_IM_ATTR_NUM_TYPES = 8;
extern const uint16_t qos_im_attr_if_types[QOS_IM_ATTR_NUM_TYPES];
// Handle of the notification callback's registration; 0 while none.
extern uint32_t qos_im_attr_cb_handle;

// The notification callback: `ctx` is not read; `notif` is the first of the notification's
// records. Always answers 0.
int qos_bw_change_notify_cb(void *ctx, void *notif);
