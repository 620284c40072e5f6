// Interface-handle port queries of the stand-in platform: the satellite port information, the
// LAG id and the local port numbering of an interface, answered from the "interfaces" list of
// card.json (keys "port", "lag_id", "satellite", "sat_vport", "icl_ifh", "icl_redundant",
// "icl_lag_id", "is_icl", "channel_id", "virtual_port", "uidb_index_in", "uidb_index_out"; see
// docs/runtime-directory.md).
//
// Memory: nothing is allocated. Thread-safety: every query may be called from any thread.
#pragma once

#include "common/errors.h"
#include <cstdint>

constexpr uint32_t IFH_ERR_NOT_FOUND = 2; // the handle is not in the card description

// Satellite port information of one interface handle.
struct ifh_sat_port_info {
    uint32_t is_sat;        // 1 when the handle is a satellite access port
    uint32_t sat_vport;     // the satellite's virtual port
    uint32_t icl_redundant; // 1 when the ICL is a redundant bundle
    uint32_t icl_ifh;       // interface handle of the ICL
    uint32_t icl_lag_id;    // LAG id of the ICL bundle
    uint32_t is_icl;        // 1 when the interface itself is an ICL of an L2 fabric ("is_icl")
};

// ---- Queries ------------------------------------------------------------------------------
// Returns 0 with the satellite port information (all 0 for a plain interface);
// IFH_ERR_NOT_FOUND (out zeroed) for an unknown handle.
uint32_t ifh_2_port_info(uint32_t ifh, ifh_sat_port_info *out);
// Returns 0 with the LAG id of a bundle or bundle sub-interface; QOS_EA_ERR_IFLX_TOP_CLASSES when
// the interface has no "lag_id". Does not check the id against the engine's count.
uint32_t ifh_2_lag_id(uint32_t ifh, uint32_t *lag_id);
// Returns 0 with the interface's channel id ("channel_id", 0 when absent); IFH_ERR_NOT_FOUND for
// an unknown handle.
uint32_t ifh_2_channel_id(uint32_t ifh, uint32_t *channel_id);
// Returns 0 with the interface's virtual port ("virtual_port", 0 when absent); IFH_ERR_NOT_FOUND
// for an unknown handle.
uint32_t ifh_2_virtual_port_id(uint32_t ifh, uint32_t *vport);
// Return 0 with the interface's micro-IDB index of that direction ("uidb_index_in",
// "uidb_index_out"); QOS_EA_ERR_IFLX_TOP_CLASSES when the interface has none.
uint32_t ifh_2_ingress_uidb_index(uint32_t ifh, uint16_t *uidb_index);
uint32_t ifh_2_egress_uidb_index(uint32_t ifh, uint16_t *uidb_index);
// Per-network-processor form: writes the interface's index of that direction into entry n of
// `np_index` (size_bytes long, one u16 per NP) for every NP n it lives on ("uidb_nps", else its
// "np"), sets bit n of *np_map for each and *aux to 0. Returns 0; QOS_EA_ERR_IFLX_TOP_CLASSES when
// it has no index of that direction; 22 for a null output or an NP beyond the array.
uint32_t ifh_2_ingress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                     uint16_t *aux, uint16_t *np_map);
uint32_t ifh_2_egress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                    uint16_t *aux, uint16_t *np_map);
// Returns 0 with subslot, interface sub-instance and port of the interface's local port (its
// packed "port"); QOS_EA_ERR_IFLX_TOP_CLASSES when it has none. Does not range-check the numbers.
uint32_t ifh_2_local_ifsubinst_subslot_ifsubinst_port(uint32_t ifh, uint32_t *subslot,
                                                      uint32_t *ifsubinst, uint32_t *port);
