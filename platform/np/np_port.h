// Network-processor port numbers of the stand-in platform: the NP port that a front port's
// traffic enters the network processor on, and the port ids of the interfaces that exist on
// every network processor (GRE tunnels, BVIs). Answered from card.json (docs/runtime-directory.md).
//
// Keeps what it read of card.json until the document changes (plat::doc_generation). Memory:
// that derived copy only. Thread-safety: every call may be made from any thread (one lock).
#pragma once

#include <cstdint>

// ---- Front ports --------------------------------------------------------------------------
// Returns the NP port of the front port with NP interface number `port`: its port number
// (bits 0-7) plus card.json "node"."np_port_base" (default 0), kept to 16 bits.
uint32_t tsr_np_front_port_to_np_port(uint32_t port);
// Returns true when the NP interface number `port` names a front port that maps to an NP port:
// its port number is below card.json "node"."np_front_ports" (default 80).
bool tsr_port_to_np_valid(uint32_t port);

// ---- Interfaces on every network processor ------------------------------------------------
// Return 0 with the port id of a GRE tunnel or BVI interface (card.json "interfaces" entry
// "port_id", default 0) in *port_id; 2 for an unknown handle, 22 for a null out-parameter.
uint32_t ifh_2_gre_port_id(uint32_t ifh, uint16_t *port_id);
uint32_t ifh_2_bvi_port_id(uint32_t ifh, uint16_t *port_id);
