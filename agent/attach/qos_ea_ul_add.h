// Underlying interfaces that come and go: the interface manager's underlying-interface add and
// remove batches (qos_ea_process_ul_intf_add / qos_ea_process_ul_intf_rem, declared in
// qos_ea_attach.h) hand members of PWHE interfaces to the PWHE member programming and removal,
// and members of bundles and of satellite interfaces over a redundant ICL to the bundle
// membership add and remove; a LAG-over-LAG member (a satellite port whose ICL is a bundle) goes
// once per base link, its base links kept in its `sat_base_info`.
//
// Memory: the batch arrays and target records live for one call; `sat_base_info` records are
// made on a member's first base link and freed with its last. Thread-safety: main thread only.
#pragma once

#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"

// Removes the member records of every member entry of the PWHE target (its `member_info`) and
// drops the target's use of their pin-down members. Returns 0, 0x4fe10400 for a null target or
// a PWHE interface without database entry, or the first failing lookup's or removal's code (the
// entries after a failed removal stay).
qos_rc qos_ea_ul_intf_rem(qos_ea_caps_tgt_info *tgt);
