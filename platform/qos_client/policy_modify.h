// The policy-modification transaction of the policy client library: when a configuration change
// alters policy maps that downloads hold, the library asks the registered agent, through its
// modification callback, to verify every changed policy on all its targets, then to apply them
// and to end (abort after a refused verify; apply again in best effort after a failed apply),
// and reports to the operator what became of each target.
//
// Keeps the transaction in progress (its id and the agent's progress reports). Memory: the
// records handed to the callback live in the caller's `modify_item`s for the whole transaction.
// Thread-safety: main thread of the program (the agent's callback runs inside these calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qos_client/plcy_tgt.h"
#include "platform/runtime/runtime.h"

namespace qc
{

// One changed policy map with the targets that hold it.
struct modify_item {
    std::string name;
    const void *phd = nullptr; // the new version's handle
    std::vector<plcy_target> targets;
    plcy_tgt record{};    // handed to the callback; points into `targets`
    int32_t reached = -1; // the last target index the agent reported during the verify
};

struct modify_txn {
    uint32_t tid = 0;
    std::vector<modify_item> items;
    int verify_rc = 0;  // first refusal, 0 when every policy verified
    size_t refused = 0; // the item that was refused
    std::string verify_error;
    int apply_rc = 0; // first failed apply, 0 when the apply succeeded
    std::string apply_error;
    bool deferred = false; // the agent was not in sync: the transaction runs again later
};

// True when an agent registered a modification callback.
bool modify_available();
// Starts transaction `txn` (a new id) and verifies every item in order; stops at the first
// refusal and aborts the policies verified before it. An agent out of sync answers 11 for a
// policy that verifies: the next ones are verified all the same, and without a refusal the
// transaction ends with `verify_rc` 11 (deferred). Returns true when every item verified (the
// caller then applies or aborts); false after a refusal or 11 (the transaction is over).
bool modify_verify(modify_txn *txn);
// Drops a verified transaction (its change is not made): aborts every item.
void modify_abort(modify_txn *txn);
// Applies a verified transaction: apply for every item, then end; after a failed apply, apply
// again in best effort for every other item.
void modify_apply(modify_txn *txn);
// Notes the agent's progress report (qos_client_modify_status) of transaction `tid`: the target
// it reached in the policy being verified. Reports of another transaction are not taken.
void modify_progress(uint32_t tid, uint32_t index);
// The outcome per target, for the operator: [{"policy", "ifh", "dir", "outcome", "error"?}]
// with outcome "applied", "apply failed", "refused", "unchanged" or "deferred".
plat::json modify_outcome(const modify_txn &txn);
// The same, counted: {"targets": how many, "outcomes": {outcome: how many}}, outcomes that no
// target had left out. An edit over every interface of a large card answers this rather than a
// line per target.
plat::json modify_summary(const modify_txn &txn);

} // namespace qc
