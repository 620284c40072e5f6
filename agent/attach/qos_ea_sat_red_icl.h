// A satellite access port reached over a redundant ICL (an ICL that is a bundle): a policy on the
// satellite main interface is held by one record (ul_id 128, never programmed) entered in the
// bundle-kind port record of the ICL, and programmed once per ICL member port, each member with
// its own record (ul_id = the member's slot).
//
// Memory: the records made here belong to the if_qos store once inserted; on failure every
// record this call made is deleted again. The header, the policy and the caps record belong to
// the caller. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct if_qos;
struct spi_info;
struct subscriber_info;
struct qos_target;
struct qos_ea_init_data_hdr;
struct im_caps_record;
struct ifh_sat_port_info;

// Attaches `r.policy_handle` to the satellite main interface `r.ifh` whose port is `r.port_info`
// (outside the interface manager's replay). The member slots come from `r.im`'s latest
// underlying-interface list (slot = the member's replication id) or, without it, from the 64
// `r.members`. Returns 0 with every member
// programmed, or when the main interface carries its policy already (the download is then given
// back); 0x4fe17c00 for a policy other than a port shaper while sub-interfaces of the satellite
// carry policies in `dir`. A member failure that shows a hardware server down leaves what was made
// to the crash handling; any other failure leaves nothing of this call. On failure the download
// stays the caller's to give back.
qos_rc caps_add_sat_interface_for_red_icl(const qos_ea_attach_req &r);

// Programs the satellite `req.ifh`'s policy on ICL member port `req.ul_ifh` (slot `req.ul_id`,
// the satellite's port information `req.port_info`) through the member record `rec` (new and
// zero-filled, or the restored one in replay). `keep_status` 1: a failed programming removes the
// member record again; 0: it stays in the store marked failed. 0x4fe10400 without a policy, a
// record or the satellite port information.
qos_rc qos_ea_add_icl_bundle_mbr(const qos_ea_attach_req &req, if_qos *rec, uint32_t keep_status);
