// Bandwidth notifications of the interface manager's attribute service and their propagation:
// a port's new speed is stored in the port tables and every record resolved against that port
// (the interface, its sub-interfaces, bundle member records on it, satellite ports over an ICL,
// PWHE interfaces pinned to it, subscribers under parents) is re-resolved in place; a bundle's
// new bandwidth is kept in `agg_bundle_db` by LAG id and, in aggregate bundle mode, applied to
// its members.
//
// Records that arrive while a policy modification runs, or while a hardware server that went
// down in sync is down, are kept (latest value per interface) and processed once it is over: at
// the next notification, by a retry timer on the agent's loop, or by the loop once in sync. Keeps
// that list and its timer; `agg_bundle_db` is the QoS mode configuration's (qos_mode_cfg.h).
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct bsdb;

// The interface types whose bandwidth is watched, in registration order.
constexpr uint32_t QOS_IM_ATTR_NUM_TYPES = 8;
extern const uint16_t qos_im_attr_if_types[QOS_IM_ATTR_NUM_TYPES];
// Handle of the notification callback's registration; 0 while none.
extern uint32_t qos_im_attr_cb_handle;

// The notification callback: `ctx` is not read; `notif` is the first of the notification's
// chained records. A record too short to hold its header ends the notification; a record of
// another attribute is passed over. Always answers 0.
int qos_bw_change_notify_cb(void *ctx, void *notif);
// Processes the records kept back by a policy modification or a server down, unless one still
// runs or a server is still down.
void qos_bw_notify_replay_deferred();
// Returns the number of interfaces whose bandwidth record waits for the modification's end.
uint32_t qos_bw_notify_deferred_count();
// Re-resolves, for ingress then egress, the record of (ifh, ul_ifh, base_ifh) at its port's
// speed and the records listed in `dbs[dir]` (the port's or bundle's database; null for none) at
// the port shaper, else the speed, with the PWHE interfaces pinned there. `vport` and `icl_ifh`
// place the port of a satellite. Failures are printed and recorded per record.
void qos_ea_handle_intf_speed_change(uint32_t ifh, uint32_t ul_ifh, uint32_t kbps,
                                     bsdb *const dbs[2], uint16_t vport, uint32_t icl_ifh,
                                     uint32_t base_ifh);
