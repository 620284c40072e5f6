// Stand-in for the platform's interface-handle queries: what kind an interface handle is, where
// it sits (network processor, NP interface number) and whether it is on a bundle or virtual.
//
// Answers come from the "interfaces" section of the line card's description (card.json, see
// docs/runtime-directory.md); an unknown handle is an error. Every query first asks the runtime's
// fault injection under its own name, so tests can make it fail. Keeps no state of its own;
// thread-safe.
#pragma once

#include <cstdint>

// ---- Interface information
// ------------------------------------------------------------------------

struct ifh_info_t {
    uint32_t pm_type;    // mapped interface kind (first word)
    uint32_t im_type;    // interface manager's interface type
    uint32_t np;         // network processor index
    uint32_t port;       // NP interface number: subslot, sub-instance and port packed
    uint32_t parent_ifh; // parent interface, 0 for none
    uint32_t bundle_ifh; // bundle of a bundle member, 0 for none
    uint32_t is_mim;     // MAC-in-MAC satellite link
};

// Returns 0 with the interface's information in *info; 2 for an unknown handle, 22 for a NULL
// `info`, 0x4fe10400 when the fault "ifh_info" is set.
uint32_t ifh_info(uint32_t ifh, ifh_info_t *info);
// Returns 0 with the interface manager's interface type of the handle in *iftype; 2 for an
// unknown handle, 22 for a NULL `iftype`, 0x4fe10400 when the fault "ifh_2_iftype" is set.
uint32_t ifh_2_iftype(uint32_t ifh, uint32_t *iftype);
// Returns true when the interface is a bundle, a bundle sub-interface or a bundle member; false
// for unknown handles.
bool platform_ifhandle_is_bundle(uint32_t ifh);
// Returns 0 with *is_virtual set when the interface exists on every network processor; 2 for an
// unknown handle, 22 for a NULL out-parameter.
uint32_t imc_ifhandle_is_virtual(uint32_t ifh, bool *is_virtual);
// Returns true when the interface is a layer-2 interface (card.json "l2"); false for unknown
// handles and when the fault "platform_ifhandle_is_l2" is set.
bool platform_ifhandle_is_l2(uint32_t ifh);

// ---- NP interface numbers
// -------------------------------------------------------------------------

// An NP interface number packs subslot (bits 16-23), interface sub-instance (bits 8-15) and
// port (bits 0-7). These return one part; they never fail.
uint32_t tsr_np_lib_get_subslot(uint32_t port);
uint32_t tsr_np_lib_get_ifsubinst(uint32_t port);
uint32_t tsr_np_lib_get_ifsubinst_port(uint32_t port);

// ---- Interface subsystem
// ----------------------------------------------------------------------------

// Answers the interface-subsystem query {0, word1, word2} with the two-word record of the card's
// "ifsubsys" entry for (word1, word2); returns 0, or 2 when there is none.
uint32_t lda_ifsubsys_get_info(const uint32_t request[3], uint32_t answer[2]);
