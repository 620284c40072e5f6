// Hardware reconciliation after a restart: takes off the line card what the agent no longer
// knows. The key manager drops TCAM attachments of policy maps it has no context for; the
// traffic-manager layer is asked for the handles (`qos_ifh`) of the agent's two clients (2, its
// own interfaces; 13, NP-virtual interfaces), and every handle that no `if_qos` of the store
// holds (a PWHE aggregate-shaper handle: that the aggregate-shaper table does not know with its
// PWHE entry and pin-down member) is removed with all its nodes. Key-manager attachments and
// contexts, hash entries and micro-IDB words that no record uses, and WRED offsets that no class
// holds, are deleted.
//
// Keeps only the name of the step that runs now (qos_ea_sync_step). The 262,168-byte handle list is
// allocated (tmhal_calloc, qos_ea_tm.h) once per reconciliation, reused for both clients and
// released before it returns. A list that claims more than TSR_HAL_MAX_QOS_IFH handles is read only
// that far. Reads the stores (if_qos_store.h, pwhe_agg_shaper.h); changes nothing in the agent but
// the restored records' NP ports and the access lists' links to a policy map it forgets (class
// trees are laid out in lists of its own). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/hal/hal_tm.h"

// Bit of a `qos_ifh` that marks a PWHE aggregate shaper's handle.
constexpr uint64_t QOS_IFH_PWHE_AGG_SHAPER = 0x1000000000ull;

// Restores the records' NP ports (qos_ea_sync_np_ports), synchronises the TCAM (a failure is
// printed and does not stop the rest), the key-manager attachments and contexts
// (qos_ea_sync_km_attachments, qos_ea_sync_km_contexts),
// reconciles the traffic manager (qos_ea_sync_with_tmhal), the hash table
// (qos_ea_sync_hash_table), the micro-IDB words (qos_ea_sync_uidb_words), then the WRED offset
// table (qos_ea_sync_wred_offsets). Returns 0 always: nothing here stops the state machine.
// Answers "ping" and "ready" between two steps and between two records of the long ones
// (event_serve_control): on a large card it takes seconds.
qos_rc qos_ea_sync_with_hw();
// While qos_ea_sync_with_hw runs: the part of the line card it reconciles now ("the traffic
// manager", ...); null otherwise.
const char *qos_ea_sync_step();
// Reconciles the handle lists of clients 2 and 13. Returns QOS_EA_ERR_NOMEM when the list cannot
// be allocated; the code of a failed client-2 request (client 13 is then not asked); else the
// last result: the client-13 request's, or its failed removal's (0 when the client-13 list came
// back without status). A failed client-2 removal is printed and does not stop client 13.
qos_rc qos_ea_sync_with_tmhal();
// Gives every record of the store without an NP port (one restored from its checkpoint, which
// does not keep it) the one its add derives from the front port, so that a removal before any
// replay builds the hash keys the add programmed. NP-virtual records are left alone.
void qos_ea_sync_np_ports();
// Detaches every key-manager attachment (ifh, ul_ifh, chip, direction) that no record of the
// store claims (`pgm`). Returns the last failed detach's code (0 when all went).
qos_rc qos_ea_sync_km_attachments();
// Deletes the key-manager context (and its label record, and the access lists' links to it) of
// policy map `name` when it has one, nothing is attached with it and no record of the store names
// it. Returns the delete's code, else 0.
qos_rc qos_ea_forget_unused_policy_map(const char *name);
// qos_ea_forget_unused_policy_map for every policy map with a context. Returns the last failed
// delete's code (0 when all went).
qos_rc qos_ea_sync_km_contexts();
// Clears every micro-IDB word of an (interface, direction) that no record which switched the
// micro-IDB on (`pgm`) uses, as its interface or its member, and that is no sub-interface of
// such an interface (whose words inherit the parent's). Returns the listing's code, else the
// last failed clear's (0 when all went).
qos_rc qos_ea_sync_uidb_words();
// Deletes every hash entry of the line card whose (chip, key) no record of the store that claims
// hash entries (`pgm`) programs, the keys built as the record's removal builds them. Nothing is
// deleted when a claiming record's keys cannot be built (QOS_EA_ERR_INVALID). Returns the
// listing's code, else the last failed delete's (0 when all went).
qos_rc qos_ea_sync_hash_table();
// Clears (and saves cleared) every class's WRED offset index that the table does not hold on its
// record's chip, then deletes every index of the table that no class of the store holds. Returns
// the listing's code (nothing changed), else the last failed delete's or class save's (0 when all
// went).
qos_rc qos_ea_sync_wred_offsets();
// Hands the removal request `req` (a handle list whose count is the number of stale handles at
// its front) and the output record to the traffic-manager layer; returns the layer's code.
qos_rc qos_ea_hal_remove_qos_ifh(tsr_hal_qos_ifh_list *req, tsr_hal_qos_ifh_remove_reply *out);
// Removes the traffic-manager configuration of `ifq` (marking it programmed first, so that the
// remover acts), takes the record out of the store and frees it. Returns the removal's code
// (the record is freed also then); QOS_EA_ERR_INVALID for a null record.
qos_rc qos_ea_sync_if_qos(if_qos *ifq);
// With both given, deletes the hash entries that `hash_rec` (a hash record of checkpoint table
// 9: its u16 entry count at byte 18, the 8-byte keys from byte 24) lists, on the chip of `ifq`;
// returns the hash service's code, or QOS_EA_ERR_INVALID for a count above QOS_EA_MAX_RESULTS
// or before the result arrays exist. With either missing: 0, nothing is removed.
qos_rc qos_ea_sync_hash_entries(if_qos *ifq, const void *hash_rec);
