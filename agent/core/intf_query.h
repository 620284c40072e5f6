// Interface facts that only the platform knows: the mapped interface kind `mapped_ift` (bundle
// and virtual-interface queries), the chip id of a port (the card description) and the
// `qos_ifh` composed from a record with it.
//
// Keeps the card type, read once per generation of the card description. Threads: any; the
// card type's cache is locked.
#pragma once

#include <cstdint>

#include "common/if_qos.h"
#include "common/intf_kind.h"

// Returns the mapped interface kind 0..16 of an interface from the interface manager's types and
// the satellite, base and all-NP flags; asks the platform only for bundle and virtual queries,
// and for the kind of a subscriber line (a line the platform names a VLAN one, or one on a
// bundle or a PWHE it does not mark virtual, keeps the kind the platform gives it, as the caps
// add does).
uint32_t qos_ea_get_mapped_intf_type(uint32_t ifh, uint16_t parent_intf_type, uint16_t intf_type,
                                     bool satellite, bool base, bool all_np, uint32_t base_ifh);

// Returns the chip id of an NP interface number `port` (low two bits of its sub-instance on the
// configured card types, 1 on any other card); never fails.
uint8_t qos_ea_get_ifh_chip_id(uint32_t port);

// Returns the `qos_ifh` of `rec` by the first form that applies (shared instance, per-NP, PWHE
// member, parent of members, default); does not store it in the record.
uint64_t qos_ea_compose_qos_ifh(const if_qos *rec);
