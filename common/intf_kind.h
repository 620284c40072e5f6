// Interface kinds and directions: the numbers of the mapped interface kind `mapped_ift`, the
// caps-id and direction mappings, and the card types whose chip id `qos_ifh` carries. The queries
// that ask the platform are the agent core's (agent/core/intf_query.h).
//
// Keeps nothing; every function is a pure mapping, safe on any thread.
#pragma once

#include <cstdint>

// `mapped_ift`: the platform's numbering of interface kinds (the interface-handle query reports
// the same numbers as its "pm" interface type).
constexpr uint32_t TSR_PM_MAPPED_IFT_NONE = 0;
constexpr uint32_t TSR_PM_MAPPED_IFT_BUNDLE = 1;
constexpr uint32_t TSR_PM_MAPPED_IFT_TUNNEL = 2;
constexpr uint32_t TSR_PM_MAPPED_IFT_MAIN = 3;
constexpr uint32_t TSR_PM_MAPPED_IFT_SUB = 4;
constexpr uint32_t TSR_PM_MAPPED_IFT_BUNDLE_SUB = 5;
constexpr uint32_t TSR_PM_MAPPED_IFT_IFLX = 6;
constexpr uint32_t TSR_PM_MAPPED_IFT_SUBSCRIBER = 7;
constexpr uint32_t TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER = 8;
constexpr uint32_t TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL = 9;
constexpr uint32_t TSR_PM_MAPPED_IFT_SAT_MAIN = 10;
constexpr uint32_t TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL = 11;
constexpr uint32_t TSR_PM_MAPPED_IFT_SAT_SUB = 12;
constexpr uint32_t TSR_PM_MAPPED_IFT_BVI_MAIN = 13;
constexpr uint32_t TSR_PM_MAPPED_IFT_PWHE = 14;
constexpr uint32_t TSR_PM_MAPPED_IFT_PWHE_SUB = 15;
constexpr uint32_t TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER = 16;

// Caps ids of the interface manager and the caps types they map to.
constexpr uint16_t QOS_CAPS_ID_INGRESS = 165;
constexpr uint16_t QOS_CAPS_ID_EGRESS = 166;
constexpr uint32_t QOS_CAPS_TYPE_INGRESS = 0;
constexpr uint32_t QOS_CAPS_TYPE_EGRESS = 1;
constexpr uint32_t QOS_CAPS_TYPE_INVALID = 5;

// Card types on which the chip id of a port comes from its interface sub-instance: one range of
// 257 values starting here.
constexpr uint32_t QOS_CHIP_ID_CARD_TYPE_FIRST = 0x3d0;
constexpr uint32_t QOS_CHIP_ID_CARD_TYPE_COUNT = 257;

// ---- Caps ids and directions
// ----------------------------------------------------------------------

// Returns the caps type of a caps id: 165 -> 0, 166 -> 1, 167 -> 3, 168 -> 2, 169 -> 4, other -> 5.
uint32_t qos_ea_caps_to_qos_caps_type(uint16_t caps_id);
// Returns the direction handed to verification: 0, 3, 4 -> 0; 1, 2 -> 1; anything else -> 2.
uint32_t qos_ea_caps_type_to_dir(uint32_t caps_type);
// Returns the operational-data direction: 0 -> 0, 1 -> 1, anything else -> 2.
uint32_t qos_ea_dir_to_edm_dir(uint32_t dir);

// ---- Kinds --------------------------------------------------------------------------------------

// Returns true for the sub-interface kinds: VLAN, bundle, satellite (over a redundant ICL or not)
// and PWHE sub-interfaces.
bool qos_ea_mapped_ift_is_sub(uint32_t mapped_ift);
