// Port-mapping library of the stand-in platform: the sub-interfaces of a port, answered from the
// "interfaces" list of card.json (an entry whose "parent_ifh" is the port is one of its
// sub-interfaces, in the order of the list, unless it is a subscriber: listed in "subscribers"
// or of interface type 65 or 66; see docs/runtime-directory.md).
//
// Memory: the list record belongs to the caller. The answer is derived from card.json once per
// change of the documents and kept, so a lookup costs the same whatever the card's size.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/np/np.h"

// Sub-interfaces one list record holds.
constexpr uint32_t TSR_PM_SUBIF_MAX = 8192;

#pragma pack(push, 1)
// Sub-interface list (32780 bytes): the caller sets `port_ifh` and `capacity`, the library
// fills `count` and `subif_ifh`.
struct tsr_pm_subif_list {
    uint32_t port_ifh;
    uint32_t capacity; // handles the caller has room for (at most TSR_PM_SUBIF_MAX are written)
    uint32_t count;    // the port's sub-interfaces; may exceed what was written
    uint32_t subif_ifh[TSR_PM_SUBIF_MAX];
};
#pragma pack(pop)
static_assert(sizeof(tsr_pm_subif_list) == 32780);
static_assert(offsetof(tsr_pm_subif_list, count) == 8);
static_assert(offsetof(tsr_pm_subif_list, subif_ifh) == 12);

// Lists the sub-interfaces of list->port_ifh: returns 0 with `count` set to how many the port
// has and the first min(count, capacity, TSR_PM_SUBIF_MAX) handles written (a count above that
// tells the caller that the list was cut). A port without sub-interfaces answers 0 with count 0.
// Errors: 22 for a null list; TSR_PM_ERR_NOT_FOUND (count 0) when the port is not in card.json;
// QOS_EA_ERR_PRP_3PARAM, or the fault's code, when the fault "tsr_pmlib_find_all_subif" hits.
uint32_t tsr_pmlib_find_all_subif(tsr_pm_subif_list *list);

// Tells the port manager whether QoS provides the output counters of `ifh` (`on` 1) or gives
// them back (0). The stand-in keeps the set of such interfaces in memory. Returns 0;
// QOS_EA_ERR_PRP_3PARAM, or the fault's code, when the fault
// "tsr_pmlib_ifh_set_qos_provides_output_count" hits (nothing changes then).
uint32_t tsr_pmlib_ifh_set_qos_provides_output_count(void *evm, uint32_t ifh, uint32_t on);
// Test accessors: whether QoS provides the output counters of `ifh`; forget every interface.
bool tsr_pmlib_qos_provides_output_count(uint32_t ifh);
void tsr_pmlib_output_count_reset();
