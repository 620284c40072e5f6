// Interface attach and detach: the batch handlers of the interface manager's caps and
// underlying-interface messages, the deferred dual-policy add, and the undo and release of one
// if_qos that the defer list runs.
//
// Keeps, between replays, the restored parents a replay's refusals were judged by (see
// qos_ea_caps_replay_parents_unnamed()) and whether the interface manager is to replay again.
// Memory: the message records belong to the interface manager's client library for the duration of
// the call; replies are built and released here. Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/qos_ea_defer.h"
#include "common/errors.h"
#include "common/im_msg.h"

struct if_qos;

// ---- Batches ------------------------------------------------------------------------------
// Each handler walks the msg_bytes-long batch that starts at `first`, asks the readiness gate
// per record and sends one reply for the batch.
void qos_ea_process_caps_add(const im_caps_record *first, size_t msg_bytes);
void qos_ea_process_caps_remove(const im_caps_record *first, size_t msg_bytes);
void qos_ea_process_ul_intf_add(const im_caps_record *first, size_t msg_bytes);
void qos_ea_process_ul_intf_rem(const im_caps_record *first, size_t msg_bytes);
// At the end of the caps replay: whether a sub-interface was refused in it beside a parent
// restored from the checkpoint that the replay then never named. Mark-and-sweep removes such a
// parent, and a fresh start would have attached the sub-interface: the interface manager is to
// replay again, and the next replay does not judge by these parents.
bool qos_ea_caps_replay_parents_unnamed();
// Whether the interface manager is to replay again once the current replay has ended: set when
// a replay record failed in a way a later replay can mend (a download to be resynced, "try
// again", a take-over that met a server down), or by the end of the replay itself.
bool qos_ea_caps_replay_retry_wanted();
void qos_ea_caps_replay_retry_want();
// A new binding: its replay starts without a wish to replay again.
void qos_ea_caps_replay_retry_clear();
// While a caps-add batch of the replay is processed: its records handled so far (0 otherwise).
// A "ready" asked during a replay sent in one large batch counts them.
uint32_t qos_ea_caps_replay_batch_done();

// ---- Removal of one policy -----------------------------------------------------------------
// Removes the policy of (ifh, dir) selected by `key` ({policy type, sequence id}, null for
// {0, 0}). Answers 0 when there is no such record. When the readiness gate refuses the removal
// (a modification runs, or the agent is not ready) the removal is queued in the defer list and
// answered 0: the gate's own code never reaches the interface manager. Otherwise answers the
// removal's result.
qos_rc qos_ea_caps_remove_internal(uint32_t ifh, uint32_t dir, const uint32_t *key);
// The same removal for the agent's own modification, which holds the agent in a modification
// state: the readiness gate is not asked.
qos_rc qos_ea_caps_remove_in_modification(uint32_t ifh, uint32_t dir, const uint32_t *key);

// ---- Deferred and undo paths --------------------------------------------------------------
// Runs one deferred classification-plus-queuing caps add; 0x4fe10400 for a null entry. On a
// bundle or bundle sub-interface the pair is programmed on the members it was queued with, else on
// those the bundle's port record holds.
qos_rc qos_ea_process_deferred_caps_add_multi_policy(const qos_ea_dual_policy_defer_entry *entry);
// Queues the deferred classification-plus-queuing add of (ifh, dir) with a copy of `init_data`,
// and with the members `rec` (the interface manager's record, or null) lists for a bundle or
// bundle sub-interface: the queued copy carries no member list.
void qos_ea_queue_dual_policy_add(uint32_t ifh, uint32_t dir, const void *init_data, uint64_t size,
                                  const im_caps_record *rec);
// Takes away one if_qos in any stage of programming: a record whose delete is deferred only gives
// its client policy back (the defer list takes it later), a shared-instance record with no users
// left goes, a member or per-NP record by its member removal, any other by the remove routine of
// its kind (qos_ea_caps_remove.h). A placeholder parent without policy is never freed (its lines
// hold it): only micro-IDB features left on it go. Returns 0 (also for null) or the failure.
qos_rc qos_ea_delete_if_qos(if_qos *rec);
// Releases the record's reference in the policy client library; returns 0 or the failure.
qos_rc qos_ea_free_client_policy(if_qos *rec);
