// Caps remove: the interface manager's caps-remove batch (command 27), the removal of every policy
// of one interface and direction, and the remove routine of each interface kind.
//
// The batch (qos_ea_process_caps_remove, declared in qos_ea_attach.h) answers one status per
// item; qos_ea_caps_remove (declared in qos_ea_caps_add.h) removes a single policy or a
// classification-plus-queuing pair; qos_ea_caps_remove_internal asks the readiness gate and hands
// the found record to the routine of its kind; qos_ea_delete_if_qos takes away a record in any
// stage of programming (the undo of the attach roads and the deferred delete of the defer list).
//
// The routines below take one interface's policy in one direction off the line card and out of
// the agent's state. Once a removal has marked its record (`pgm` 0x10, checkpointed) nothing is
// rolled back: later failures are logged and the removal goes on. A hardware server found down
// stops the removal with the record left in the store, its deletion deferred (`flags` 0x10) and a
// delete queued in the defer list, which finishes it when the server is back.
//
// Memory: each routine frees the records it takes out of the store; a dummy subscriber parent
// that still has subscribers keeps its record. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;

// A PWHE sub-interface's shared instance that belongs to another PWHE interface.
constexpr qos_rc QOS_EA_ERR_PWHE_INSTANCE = 0x2C;

// ---- Remove routines per interface kind ------------------------------------------------------
// Each answers 0 when there is no record (or the record was removed), the lookup's code when the
// lookup fails, else the code the routine's header names. `key` is {policy type, sequence id} or
// null for {0, 0}.

// Main interface of a port (plain, IFLX or satellite access port). Refuses (0x4fe10400 or the
// lookup's code) before touching anything when the port record cannot be found. A satellite
// record over a redundant ICL goes to caps_remove_sat_interface_for_red_icl().
qos_rc caps_remove_int(uint32_t ifh, uint32_t ifh2, uint32_t dir, const uint32_t *key);
// Sub-interface, satellite sub-interface or (with `is_subscriber`) subscriber of a main or
// sub-interface. A subscriber parent with subscribers answers QOS_EA_ERR_SUBSCRIBERS_PRESENT with
// nothing changed.
qos_rc caps_remove_subint(uint32_t ifh, uint32_t parent, uint32_t dir, uint32_t is_subscriber,
                          const uint32_t *key);
// NP-virtual interface (BVI, tunnel): the parent record and one record per network processor.
// An NP without its record is logged and skipped.
qos_rc caps_remove_all_np_virtual_int(uint32_t ifh, uint32_t ifh2, uint32_t dir);
// Bundle main interface and bundle sub-interface or subscriber: the owner record and its members.
qos_rc caps_remove_bundle_int(uint32_t ifh, uint32_t ifh2, uint32_t dir, const uint32_t *key);
qos_rc caps_remove_bundle_subint(uint32_t ifh, uint32_t parent, uint32_t dir,
                                 uint32_t is_subscriber, const uint32_t *key);
// Satellite main or sub-interface whose ICL is a redundant bundle: the owner and its ICL members.
qos_rc caps_remove_sat_interface_for_red_icl(uint32_t ifh, uint32_t ifh2, uint32_t dir);
qos_rc caps_remove_sat_sub_int_for_red_icl(uint32_t ifh, uint32_t parent, uint32_t dir,
                                           uint32_t is_subscriber);
// PWHE main interface, and PWHE sub-interface or (with `is_subscriber`) subscriber: the record and
// its pin-down member records. The record leaves the store even when the PWHE database or the
// shared instance is missing (0x4fe10400, 0x2c or the lookup's code is answered).
qos_rc caps_remove_pwhe_main_int(uint32_t ifh, uint32_t dir);
qos_rc caps_remove_pwhe_sub_int(uint32_t ifh, uint32_t pwhe_ifh, uint32_t dir,
                                uint32_t is_subscriber);

// A sub-interface's record whose policy came off while subscribers still hang from it, flagged
// as their placeholder parent: it stays in the stores as a placeholder parent made for a
// subscriber stands, without policy handle, policy name or programming stages (the removal took
// everything off the line card).
void qos_ea_keep_placeholder_parent(if_qos *rec);

// ---- Dispatch --------------------------------------------------------------------------------
// Runs the remove routine of the record's kind (`mapped_ift`) for (ifh, dir), with `key` (the
// subscriber kind on a bundle passes none). 0x4fe10400 for kind 0 and above 16.
qos_rc qos_ea_caps_remove_dispatch(const if_qos *rec, uint32_t ifh, uint32_t dir,
                                   const uint32_t *key);
