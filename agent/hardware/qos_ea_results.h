// Results programming: puts the classification results prepared for one `if_qos` into the
// network processors. The TCAM results go to the key manager as the interface's class-map
// policy; the hash keys and hash results go to the resource manager's hash service as the
// interface's hash entries. Also the start-up of both: the resource-manager connection and the
// process-wide result arrays.
//
// Keeps the result arrays below, created once by qos_ea_results_api_init() and kept for the
// life of the process, and the static `srh_entries` array filled per hash-service call. The
// key array `hash_keys` lives inside the 8216-byte `chkpt_hash` block, which the checkpoint walk
// of the hash table also reads into; that walk only runs during the start-up replay, which
// programs no results, so the two uses never overlap.
//
// Memory: the arrays are owned here (malloc) and never freed while the process runs; callers
// only write into them. Thread-safety: main thread only; the arrays are scratch for one add,
// remove, modify or show call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_wred.h" // QOS_EA_ADD, QOS_EA_EDM
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/evm/evm.h"
#include "platform/prm/prm_hash.h"

// ---- Programming actions ------------------------------------------------------------------
// QOS_EA_ADD (0) and QOS_EA_EDM (3) come from qos_ea_wred.h.
constexpr uint32_t QOS_EA_REMOVE = 1;
constexpr uint32_t QOS_EA_MODIFY = 2;

// Hash-service actions of qos_ea_program_hash_entries().
constexpr uint32_t QOS_EA_HASH_ADD = 0;
constexpr uint32_t QOS_EA_HASH_DEL = 1;
constexpr uint32_t QOS_EA_HASH_MOD = 2;

// ---- Result arrays ------------------------------------------------------------------------
constexpr uint32_t QOS_EA_MAX_RESULTS = 1024;       // result indexes and TCAM indexes per pass
constexpr size_t QOS_EA_TCAM_RESULT_BYTES = 39;     // one TCAM result
constexpr size_t QOS_EA_HASH_RESULT_BYTES = 66;     // one hash-result slot
constexpr size_t QOS_EA_REDIRECT_RESULT_BYTES = 32; // sent of a redirect entry's TCAM result
constexpr size_t QOS_EA_HASH_KEY_BYTES = 8;
constexpr size_t QOS_EA_KEY_BLOCK_BYTES = 8216;   // the `chkpt_hash` block
constexpr size_t QOS_EA_KEY_BLOCK_KEYS_AT = 20;   // first key inside the block
constexpr size_t QOS_EA_KEY_BLOCK_CLEARED_AT = 8; // 64-bit word cleared at creation
constexpr uint32_t QOS_EA_SRH_BLOCK_MAX = 8192;   // entries per hash-service call at most
static_assert(QOS_EA_KEY_BLOCK_KEYS_AT + QOS_EA_MAX_RESULTS * QOS_EA_HASH_KEY_BYTES + 4 ==
              QOS_EA_KEY_BLOCK_BYTES);

// `result_kind` of a slot.
constexpr uint32_t QOS_EA_RESULT_KIND_HASH = 0;     // the slot holds a 66-byte hash result
constexpr uint32_t QOS_EA_RESULT_KIND_REDIRECT = 1; // it holds a redirect entry's TCAM result

using qos_tcam_result_slot = uint8_t[QOS_EA_TCAM_RESULT_BYTES];
using qos_hash_result_slot = uint8_t[QOS_EA_HASH_RESULT_BYTES];
using qos_hash_key_slot = uint8_t[QOS_EA_HASH_KEY_BYTES];

// TCAM results by TCAM index; null before start-up.
extern qos_tcam_result_slot *tcam_results;
// Hash results (or a redirect entry's 39-byte TCAM result) by result index; null before
// start-up.
extern qos_hash_result_slot *hash_results;
// Hash keys by result index, at byte 20 of `chkpt_hash`; null before start-up.
extern qos_hash_key_slot *hash_keys;
// QOS_EA_RESULT_KIND_* by result index.
extern uint32_t result_kind[QOS_EA_MAX_RESULTS];
// Result indexes usable in the current pass (QOS_EA_MAX_RESULTS once the arrays exist).
extern uint32_t num_result_slots;
// The entries of one hash-service call, filled from index 0 by each call.
extern prm_srh_qos_intf_entry srh_entries[QOS_EA_MAX_RESULTS];

// ---- Start-up -----------------------------------------------------------------------------
// Opens the resource-manager connection `prm_conn` whose notifications go to cbs->prm, then
// creates the result arrays (once; a second call keeps those it finds). Returns 0,
// QOS_EA_ERR_INVALID for a missing argument or a failed open, or QOS_EA_ERR_NOMEM. Does not
// wait for the server.
qos_rc qos_ea_results_api_init(event_mgr_t *evm, const char *name, const qos_ea_notif_cbs *cbs);
// Allocates `count` TCAM results into *tcam, `count` hash-result slots into *hash and a new
// key block that becomes `chkpt_hash` (the previous block is freed); the block's word at byte 8
// is cleared. Returns 0, QOS_EA_ERR_INVALID for a missing out-pointer or a count of 0 or above
// QOS_EA_MAX_RESULTS, or QOS_EA_ERR_NOMEM, in which case it frees what it allocated and changes
// nothing. Does not set the globals other than `chkpt_hash` and `hash_keys`.
qos_rc allocate_result_and_key_buffers(uint32_t count, qos_tcam_result_slot **tcam,
                                       qos_hash_result_slot **hash);
// Makes the start-up arrays current (creating them when start-up has not) with
// `num_result_slots` QOS_EA_MAX_RESULTS, whatever `count`; 0 or QOS_EA_ERR_NOMEM.
qos_rc reallocate_result_and_key_buffers(uint32_t count);

// ---- Programming --------------------------------------------------------------------------
// Runs `action` (QOS_EA_ADD, QOS_EA_REMOVE, QOS_EA_MODIFY, QOS_EA_EDM) for `q`; `replay`, used
// by add only, re-attaches the key-manager program of an `if_qos` whose hash entries survived a
// restart. Add sets `pgm` bits IF_QOS_PGM_KM and IF_QOS_PGM_HASH and checkpoints them, and fills
// the UIDB information block at `qos_id`; remove clears them. An action stops at its first
// failing step and returns its code; nothing is rolled back here (the caller undoes by `pgm`).
// Remove's last step, the WRED offset-table delete, is answered like the others, so that the
// caller repeats the removal. Add, modify and EDM read the rate records and the queuing depth of
// `res`, the resolution the classes were walked with; remove reads none (null is fine). A class
// that needs a record `res` does not have is refused with QOS_EA_ERR_INVALID. Returns 0 or a
// result code; QOS_EA_ERR_INVALID for a null `q` or an unknown action. Every action reads the
// record's classes from `classes`, the caller's list (borrowed for the call).
qos_rc qos_ea_program_results(uint32_t action, if_qos *q, const qos_ea_resolution *res,
                              const qos_class_list &classes, uint32_t replay);
// Sends the prepared hash entries 0 to n - 1 of `q` with hash-service `action`
// (QOS_EA_HASH_*); 0 without a call when n is 0, QOS_EA_ERR_INVALID for a null `q` or n above
// QOS_EA_MAX_RESULTS, else the first failing block's code.
qos_rc qos_ea_program_hash_entries(uint32_t action, if_qos *q, uint32_t n);
// One hash-service call for the prepared entries first to first + count - 1 of `q`; the
// service's 0 and 17 (entry exists) are success. QOS_EA_ERR_INVALID for a null `q`, a count of
// 0 or above QOS_EA_SRH_BLOCK_MAX, entries beyond `num_result_slots` or an unknown action.
qos_rc qos_ea_program_one_block_hash_entries(uint32_t action, if_qos *q, uint32_t first,
                                             uint32_t count);
