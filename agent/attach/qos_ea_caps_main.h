// Caps add of a main interface of a physical port, and of an NP-virtual interface (a BVI or a
// tunnel) whose policy is programmed once on every network processor of the card.
//
// Keeps nothing of its own. Memory: the if_qos records made here belong to the stores once
// inserted; on failure every record this call made is deleted again. The init data and the
// policy belong to the caller (the downloaded policy is released by the dispatcher on failure).
// Thread-safety: main thread only (uses the resolver's and the policy walk's process-wide
// scratch records).
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct if_qos;
struct qos_target;
struct qos_ea_init_data_hdr;
struct im_caps_record;
struct multi_policy_info;
class qos_ea_resolution;

// Reference bandwidth of an NP-virtual interface.
constexpr uint32_t QOS_EA_NP_VIRTUAL_KBPS = 100000000;

// ---- Main interface -------------------------------------------------------------------------
// Attaches `r.policy_handle` to the main interface `r.ifh` in `r.dir`, resolved against
// `r.intf_kbps` (or the port shaper's rate when the policy shapes the port). Reads the request's
// interface, header, target, `replay` with `existing` (the record restored at restart),
// `is_iflx`, `is_subif`, `walk_flags`, `subscriber_parent`, `im`, `members` (a satellite port's
// ICL members when `im` is null) and `mpi`. Returns 0 with the record in the stores, programmed,
// checkpointed and entered in its port record (in replay also when the record is left to
// mark-and-sweep); else the failing step's code with no record of this call left, nor a port
// record or port-shaper rate this call created or set.
qos_rc caps_add_int(const qos_ea_attach_req &r);

// ---- NP-virtual interface -------------------------------------------------------------------
// Takes back the NP records of NP-virtual interface `ifh` in `dir` that have no parent record
// (an add that ended before it saved the parent, or a placeholder's): store, hardware, micro-IDB
// features, checkpoint. `policy_name` is only printed.
void qos_ea_take_back_orphan_nps(uint32_t ifh, uint32_t dir, const char *policy_name);
// Attaches `r.policy_handle` to the NP-virtual interface `r.ifh`: one parent record (ul_id 128,
// chip = NP count, never programmed) and one record per network processor n (ul_ifh n + 1, ul_id
// n), each programmed before its micro-IDB features. Returns 0 when every NP is done; a server-down
// code leaves what was done for the crash handling; any other failure leaves nothing of this
// call (micro-IDB features included).
// Reads the request's interface, header, policy, `intf_kbps`, `existing`, `replay`, `is_subif`
// and `walk_flags`; an NP-virtual interface holds no sequenced pair.
qos_rc caps_add_all_np_virtual_int(const qos_ea_attach_req &r);
// One network processor of the above, `r` being the NP's request (NP number in `chip`); `rec` is
// a new zero-filled record or, in replay, the one restored for that NP, programmed from `res`, the
// resolution the NPs share. After a failed policy programming the record stays in the stores for
// the caller's rollback; after a failed micro-IDB step it is deleted here.
qos_rc qos_ea_add_all_np_virtual_int_np(const qos_ea_attach_req &r, if_qos *rec,
                                        qos_ea_resolution *res);

// ---- Dual policy --------------------------------------------------------------------------
// Applies new init data of an interface that carries a classification-plus-queuing pair: the
// old pair goes, the new one comes, and a failure rolls back to the old init data (or queues it
// while the servers are down). Returns 0, the application's code, 0x4FE10400 when the interface
// carries no such pair, or a server-down code when the old init data was queued instead.
qos_rc qos_ea_process_init_data_multi_policy(const im_caps_record *rec);
