// PWHE attach: the caps add of a PWHE main interface, sub-interface or subscriber, and the
// programming of its policy on every pin-down member.
//
// A PWHE interface's own if_qos holds the policy name, handle and micro-IDB index and is
// checkpointed, never programmed; the policy is programmed once per pin-down member on a member
// if_qos (`ifh` the PWHE interface, `ul_ifh` the member, `ul_id` its pin-down slot, `pwhe_flags`
// bit 0). The coexistence value of the direction decides whether a main-interface policy and
// sub-interface policies may live side by side (see docs/attach.md).
//
// Every failure leaves nothing of the call: the member records it programmed, the interface
// record, a PWHE database entry or a placeholder subscriber parent it made. What existed before
// the call (another interface's attachment, members programmed before) stays. The downloaded
// policy is not released here: the caps-add dispatcher releases it after a failure.
//
// Memory: the target record and its member array belong to the caller; member records and the
// interface record belong to the stores once inserted. Thread-safety: main thread only (uses the
// resolver's process-wide scratch records).
#pragma once

#include <cstdint>

#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"

struct pwhe_db_t;
struct bitlist;
struct bsdb;
struct spi_info;

// ---- Interface attach ---------------------------------------------------------------------
// Attaches the target's policy to a PWHE main interface (`is_subif` 0, no subscriber). Returns
// 17 touching nothing when the target already has its if_qos, 0 when the interface is attached
// already, 0 after attaching, or the refusal's or failing step's code with everything the call
// made undone.
qos_rc caps_add_pwhe_main_int(qos_ea_caps_tgt_info *tgt);
// The same for a PWHE sub-interface (`is_subif` 1) or a PWHE subscriber (`subscriber_info`).
qos_rc caps_add_pwhe_sub_int(qos_ea_caps_tgt_info *tgt);
// The attach of a PWHE sub-interface whose subscribers' placeholder parent `placeholder` (see
// attach_common::adoptable_placeholder()) becomes its record: the subscribers keep pointing at
// it. A failure undoes the attach and makes the record a placeholder again, in the stores.
qos_rc caps_add_pwhe_sub_int_over_placeholder(qos_ea_caps_tgt_info *tgt, if_qos *placeholder);

// ---- Replay after a restart --------------------------------------------------------------
// The interface manager's replay of a PWHE attachment (any of the three kinds) whose interface
// record and member records were restored from the checkpoints: the record takes the target's
// policy handle again, a shared interface rebinds its instance, and every member entry with a
// restored `mbr_if_qos` is rebound in replay form; entries without one are passed over. A
// failing member does not stop the others: the first failure is returned. The downloaded policy
// (its `qos_target` in `caps_add_extra`) is given back on a failure only while no record holds
// it. Returns 0 or the first failure's code.
qos_rc caps_add_pwhe_replay(qos_ea_caps_tgt_info *tgt);

// ---- Pin-down members ---------------------------------------------------------------------
// Creates and programs a member record for every member entry of the target that has none and
// records it in its pin-down slot (`mbr_status` and `mbr_if_qos` of each entry are written).
// Without `keep_failed_members` the first failure undoes the members this call programmed and
// is returned; with it a failed member gets a placeholder record in its slot and the walk goes
// on. *mbr_added is 1 when at least one member was programmed and kept. `spi` names the shared
// instance of a shared sub-interface, else null.
qos_rc qos_ea_alloc_and_add_pwhe_member_if_qos(pwhe_db_t *db, bitlist *pindown_bitlist,
                                               qos_ea_caps_tgt_info *tgt, spi_info *spi,
                                               uint32_t *mbr_added);
// Programs member entry `idx` of the target through its record `mbr_if_qos`: port, bsdb of
// `bsdb_ifh` (found or made; handed back in *db_out), reference bandwidth, resolution, shared
// instance, aggregate shaper, policy, checkpoint and micro-IDB. With `replay` 1 the record is
// the restored one: re-initialised in place, not inserted, saved or micro-IDB programmed, and a
// resolve failure marks it inconsistent instead of failing. Returns 0 or the failing step's
// code (also written to the entry's `mbr_status`); a failure after the argument checks removes
// what the record reached and clears the entry's `mbr_if_qos`.
qos_rc caps_add_pwhe_pindown_member_int(pwhe_db_t *db, uint32_t bsdb_ifh, qos_ea_caps_tgt_info *tgt,
                                        uint32_t idx, spi_info *spi, uint32_t replay,
                                        bsdb **db_out);
