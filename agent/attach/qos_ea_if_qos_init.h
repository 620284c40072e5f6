// Initialisation of one if_qos record for an attachment, the micro-IDB index queries of the
// attach roads, and the micro-IDB feature add/remove chosen by the record's inheritance level.
//
// Keeps nothing of its own. Memory: the record belongs to the caller; the initialisation may
// allocate its `radius_policy_name` (65 bytes, released with the record). Thread-safety: main
// thread only.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct if_qos;

// The placeholder policy name under which scratch records (policy-modification verify) are
// initialised: 18 characters.
inline constexpr char QOS_EA_PLACEHOLDER_POLICY_NAME[] = "<<<<<<<<tmp>>>>>>>";

// `inheritance_level` bits.
constexpr uint32_t QOS_INHERIT_L1 = 0x1;   // port
constexpr uint32_t QOS_INHERIT_L2 = 0x10;  // sub-interface
constexpr uint32_t QOS_INHERIT_L3 = 0x100; // subscriber and NP-virtual kinds

// Output of qos_ea_get_uidb_index_v2(). The caller zeroes it; only these fields are written.
constexpr uint32_t QOS_EA_MAX_NP = 8;
struct uidb_index_set {
    uint16_t np_uidb_index[QOS_EA_MAX_NP]; // entry n: the index on network processor n
    uint16_t uidb_aux;                     // first extra output of the platform query
    uint16_t np_map;                       // bit n: the interface lives on network processor n
};

// ---- Initialisation ---------------------------------------------------------------------------
// Fills `rec` from the request `req` (or, with `req.replay`, re-checks a record restored at
// restart and marks it remove-and-add needed, `flags` 0x600, when its policy changed). Returns 0,
// or the code of a failed interface query, rateless checksum or allocation; the record is then
// only partly filled and the caller fails the attach. A null record answers 0 and does nothing.
qos_rc qos_ea_if_qos_init(const qos_ea_attach_req &req, if_qos *rec);

// ---- Micro-IDB index queries ------------------------------------------------------------------
// Returns 0 with the interface's micro-IDB index of `dir` in *out; 0x4FE10400 for a bad
// direction or a null out; the platform's code for a failed query.
qos_rc qos_ea_get_uidb_index(uint32_t ifh, uint32_t dir, uint16_t *out);
// Returns 0 with the per-network-processor indexes, `uidb_aux` and `np_map` in *out; on failure
// `np_uidb_index` is left untouched.
qos_rc qos_ea_get_uidb_index_v2(uint32_t ifh, uint32_t dir, uidb_index_set *out);

// ---- Micro-IDB features by inheritance level ---------------------------------------------------
// L1: the interface with its sub-interfaces and subscribers; L2: the interface as subscriber
// parent with its subscribers; L3: the interface only. Returns the checkpoint save's result
// after a successful step (also when the level has no known bit), the programming's code when it
// failed (nothing saved), 0x4FE10400 for level 0 or a null record.
qos_rc qos_ea_program_uidb_add_internal(if_qos *rec);
qos_rc qos_ea_program_uidb_remove_internal(if_qos *rec);
