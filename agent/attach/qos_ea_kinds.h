// The interface kinds of the attach subsystem: each kind's operations (agent/changes/
// qos_ea_kind_ops.h), defined in the kind's own file, and their lookup by the platform's mapped
// kind. The caps add, the caps remove, the restart's replay and the policy modification reach a
// kind's routines only through its entry. A new kind is one entry, its file and its rows in the
// lookup (qos_ea_kinds.cpp).
//
// Keeps nothing but constant tables. Thread-safety: any thread may look up.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_kind_ops.h"

// ---- The entries, each defined in its kind's file -----------------------------------------------
const qos_ea_kind_ops &qos_ea_kind_main();              // qos_ea_caps_main_int.cpp (ports, IFLX)
const qos_ea_kind_ops &qos_ea_kind_np_virtual();        // qos_ea_caps_np_virtual.cpp (BVI, tunnel)
const qos_ea_kind_ops &qos_ea_kind_sub();               // qos_ea_subif.cpp
const qos_ea_kind_ops &qos_ea_kind_subscriber();        // qos_ea_subif.cpp
const qos_ea_kind_ops &qos_ea_kind_bundle();            // qos_ea_bundle_add.cpp
const qos_ea_kind_ops &qos_ea_kind_bundle_sub();        // qos_ea_bundle_subif_add.cpp
const qos_ea_kind_ops &qos_ea_kind_bundle_subscriber(); // qos_ea_bundle_subif_add.cpp
const qos_ea_kind_ops &qos_ea_kind_pwhe_main();         // qos_ea_pwhe_attach.cpp
const qos_ea_kind_ops &qos_ea_kind_pwhe_sub();          // qos_ea_pwhe_attach.cpp
const qos_ea_kind_ops &qos_ea_kind_pwhe_subscriber();   // qos_ea_pwhe_attach.cpp

// ---- Lookup ------------------------------------------------------------------------------------
// The operations of an interface of platform kind `mapped_ift` (common/intf_kind.h): satellite
// ports and IFLX interfaces are main interfaces, satellite sub-interfaces sub-interfaces, BVIs
// and tunnels NP-virtual. Null for kind 0 and any value above 16.
const qos_ea_kind_ops *qos_ea_kind_ops_of(uint32_t mapped_ift);
