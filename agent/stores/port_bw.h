// Port tables and port bandwidth: the attributes of a front port and direction kept in its
// `port_bsdb` record (port speed, port-shaper rate, default queues), their accessors by port key,
// the card's default port speed, and qos_ea_get_port_bw(), which answers an interface's bandwidth
// for rate resolution and learns a port's speed from the interface manager once.
//
// Memory: records made here are `bsdb` records owned by `port_bsdb` (see bsdb.h).
// Thread-safety: none; main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/bsdb.h"

struct event_mgr;
struct if_qos;

constexpr uint32_t QOS_EA_TUNNEL_BVI_KBPS = 100000000; // bandwidth of tunnel and BVI interfaces

// ---- Port speed ---------------------------------------------------------------------------
// Returns the speed of the record in `dir`, else of the other direction's record, else 0;
// 0 also for a bad key.
uint32_t qos_util_get_port_kbps(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                uint32_t virtual_port, uint32_t dir);
// Stores the speed in the record of `dir` (creating it) and in the other direction's record
// when that exists; does not create the other one.
void qos_util_set_port_kbps(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                            uint32_t virtual_port, uint32_t kbps, uint32_t dir);

// The speed and the port shaper (0 for none) in kbps of the port the record is programmed on, in
// its direction.
uint32_t qos_ea_record_port_kbps(const if_qos *ifq);
uint32_t qos_ea_record_port_shaper(const if_qos *ifq);

// ---- Port shaper --------------------------------------------------------------------------
// Returns the port-shaper rate in kbps of the record, 0 when there is none or the key is bad.
uint32_t qos_util_get_port_shaper(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                  uint32_t virtual_port, uint32_t dir);
// The port shaper `shaper_kbps` as the reference of the port's PWHE members: 0 when the port's
// speed (known, not 0) has dropped below it. The port's own policy then no longer fits and stays
// programmed only until a restart refuses it, as a fresh start does, so they run at the speed.
uint32_t qos_util_port_shaper_within_speed(uint32_t shaper_kbps, uint32_t speed_kbps);
// The reference of sub-interface `ifh`'s own record in `dir`, of mapped type `mapped_ift`, under
// its parent's record `parent` (null for none), from the `kbps` its kind gives it: the parent's
// lone port shaper when it holds one the port's speed admits (a shaper above a speed that dropped
// under the running agent is no reference: the speed is, as on a fresh start). A bundle's lone
// shaper is its members' reference only: a bundle sub-interface's own record keeps the bundle's
// bandwidth, as when it was attached before the shaper, which never reaches it then. The attach,
// the replay and a policy's re-add all take their reference here.
uint32_t qos_ea_subif_reference_kbps(const if_qos *parent, uint32_t ifh, uint32_t dir,
                                     uint32_t mapped_ift, uint32_t kbps);
// Stores the port-shaper rate in the record of `dir`, creating it; touches no other direction.
void qos_util_set_port_shaper(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                              uint32_t virtual_port, uint32_t rate_kbps, uint32_t dir);

// ---- Default queues -----------------------------------------------------------------------
// Returns the record's `valid`; 0 when there is no record or the key is bad.
uint32_t qos_util_is_port_valid(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                uint32_t virtual_port, uint32_t dir);
// Returns 1 after storing `value` in an existing record; 0 (nothing created) otherwise.
uint32_t qos_util_set_port_valid(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                 uint32_t virtual_port, uint32_t dir, uint32_t value);
// Returns the default queues of a valid record: one lookup for what qos_util_is_port_valid()
// and then qos_util_get_default_qids() answer; null when there is no record, it is not valid or
// the key is bad (nothing is created).
bsdb_default_queue *qos_util_get_valid_port_default_qids(uint32_t subslot, uint32_t ifsubsys,
                                                         uint32_t ep_port, uint32_t virtual_port,
                                                         uint32_t dir);
// Returns the record's default queues, creating the record when missing; null for a bad key or
// a failed creation.
bsdb_default_queue *qos_util_get_default_qids(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                              uint32_t virtual_port, uint32_t dir);

// ---- Bandwidth ----------------------------------------------------------------------------
// Returns the default port speed in kbps of this card type; never 0.
uint32_t qos_ea_default_port_kbps_by_card(void);
// Returns 0 with the bandwidth in kbps of `ifh` (or, with `ifh2`, of the logical interface
// `ifh2` whose physical port is `ifh`); finds or creates the port record on the way.
// 0x4fe10400 or the platform query's code when the interface cannot be placed.
uint32_t qos_ea_get_port_bw(uint32_t ifh, uint32_t *kbps, uint32_t dir, uint32_t ifh2);

// The interface manager's bandwidth attribute (id 28, kbps). The attribute library's handle,
// set by qos_im_attr_lib_init at start-up and kept until exit; null before.
extern void *qos_im_attr_lib_handle;
// Initialises the attribute library on `evm` and keeps its handle; 0 or the library's code.
uint32_t qos_im_attr_lib_init(event_mgr *evm);
// Reads the bandwidth attribute of `count` interfaces (every caller asks for one): 0 with
// kbps[i] filled; QOS_EA_ERR_INVALID when the first interface cannot be classified or is a
// bundle sub-interface (the service is not asked); IM_ATTR_NO_VALUE when an item carries no
// valid bandwidth (kbps[i] untouched); otherwise the attribute service's code. status[i] (may
// be null) receives each item's code.
uint32_t qos_get_im_attr_bw_info(uint32_t count, const uint32_t *ifhs, uint32_t *kbps,
                                 uint32_t *status);
