// Network-processor and port mapping of the stand-in platform: the packing of a front port's
// NP interface number and the placement of broadband subscribers, answered from card.json.
//
// An NP interface number packs subslot (bits 16-23), interface sub-instance (bits 8-15) and
// port (bits 0-7); the interface-handle queries (platform/ifh) split it. Memory: nothing is
// allocated. Thread-safety: every call may be made from any thread.
#pragma once

#include "common/errors.h"
#include <cstdint>

// ---- Network processors ------------------------------------------------------------------
// The card's number of network processors (card.json "nps"; 1 when it has none or says 0).
// Read once per document generation: every attach asks, and the card of a large line card is
// too big to copy each time.
uint32_t tsr_np_how_many();

// ---- NP interface numbers -----------------------------------------------------------------
// Returns the NP interface number of subslot and port with sub-instance 0; values that do not
// fit their 8 bits are truncated, not refused.
uint32_t tsr_np_lib_set_subslot_phy_port(uint32_t subslot, uint32_t port);
// Returns the NP interface number of subslot, sub-instance and port; values are truncated.
uint32_t tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(uint32_t subslot, uint32_t ifsubinst,
                                                         uint32_t port);

// ---- Bundle member ids ---------------------------------------------------------------------
// Returns the member id (`ul_id`) held in a 16-byte bundle replication record, given its second
// and its first 8-byte word. The stand-in's record carries the id in the low 16 bits of its first
// word; the rest is the interface manager's. Does not range-check the id.
uint32_t bundle_data_repl_get_ulid(uint64_t second_word, uint64_t first_word);

// ---- Subscriber placement -----------------------------------------------------------------
// The platform's view of one broadband subscriber.
struct tsr_pm_subscriber_info {
    uint32_t np_index;       // network processor of the subscriber's port
    uint16_t subslot;        // subslot of the port
    uint16_t port;           // port number
    uint32_t main_ifh;       // main interface (port or bundle) that carries the parent
    uint32_t parent_ifh;     // the subscriber's parent interface
    uint16_t uidb_index_in;  // micro-IDB index, ingress
    uint16_t uidb_index_out; // micro-IDB index, egress
};

// Returns 0 and fills `out` with the subscriber's placement from card.json "subscribers";
// TSR_PM_ERR_NOT_FOUND (out zeroed) when the handle is not listed. Does not consult the
// interface list.
uint32_t tsr_pmlib_ifh_get_subscriber_info(uint32_t ifh, tsr_pm_subscriber_info *out);
