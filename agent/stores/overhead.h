// ATM and L2 overhead rules of broadband subscribers: whether a subscriber needs the per-packet
// overhead adjustment, the valid range of a configured L2 overhead, the VLAN-tag delta kept in
// the subscriber's SVLAN parent, the final overhead, and the engine test that decides whether
// the resolver imposes the ATM cell tax itself.
//
// Memory: nothing is allocated. Thread-safety: none; main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/bng.h"

struct if_qos;

constexpr int32_t L2_OVERHEAD_MIN_BYTES = -63;
constexpr int32_t L2_OVERHEAD_MAX_BYTES = 63;
constexpr uint16_t VLAN_TAG_SINGLE_BYTES = 4;
constexpr uint16_t VLAN_TAG_DOUBLE_BYTES = 8;
constexpr uint32_t VLAN_ENCAP_SINGLE = 1;
constexpr uint32_t VLAN_ENCAP_DOUBLE = 2;

// ---- Predicates ---------------------------------------------------------------------------
// Returns true on the older engine generations (types 1, 2 and 3).
bool qos_ea_is_legacy_np_engine(void);
// Returns 0; *exists := 1 when the parameters are valid and ask for ATM cell tax or an offset.
uint32_t qos_ea_l2_overhead_exists(uint32_t *exists, bng_params params);
// Returns 1 when the record's own parameters ask for overhead processing; fills `params` from
// the record (old = new).
uint32_t is_atm_subscriber(const if_qos *ifq, bng_params *params);
// Returns 1 when the record's L2 overhead lies in -63..63; 0 otherwise and for null.
uint32_t is_overhead_valid(const if_qos *ifq);

// ---- VLAN-tag delta -----------------------------------------------------------------------
// Returns 0 with the encapsulation of an interface: always a double tag here.
uint32_t qos_ea_get_interface_vlan_tag(uint32_t *encap);
// Returns the encapsulation query's result; *delta := 8 for a double tag, 4 for a single one,
// unchanged otherwise.
uint32_t qos_ea_delta_atm_overhead(uint32_t ifh, uint16_t *delta);
// Returns 0 after storing the delta in the SVLAN record and checkpointing it (a placeholder is
// not checkpointed); 0x4fe10400 for null; the checkpoint's code on failure.
uint32_t qos_ea_save_delta_to_svlan_ifqos(if_qos *svlan, uint16_t delta);
// Returns 0 with the VLAN-tag delta of the subscriber's SVLAN parent, computing and saving it
// on first use; 0x4fe10400 when there is no SVLAN parent record.
uint32_t get_svlan_tag_info(const if_qos *subscriber, uint16_t *delta);

// ---- Final overhead -----------------------------------------------------------------------
// Returns 0 with the overhead to program: the user-defined L2 overhead as configured, or the
// pre-defined AAL5 overhead less the VLAN-tag delta. Leaves *overhead untouched on failure.
uint32_t qos_ea_get_final_atm_overhead(const if_qos *subscriber, int16_t *overhead,
                                       bng_params params);
