// The library's side of a policy-modification transaction: the calls of the agent's callback in
// the order the agent counts them, and the agent's progress reports.
#include "platform/qos_client/policy_modify.h"

#include <cstdio>

#include "common/errors.h"
#include "platform/qos_client/qos_client.h"

namespace qc
{
namespace
{

struct progress {
    uint32_t tid = 0; // the transaction in progress, 0 for none
    int32_t last_index = -1;
};

progress &cur()
{
    static progress p;
    return p;
}

uint32_t next_tid = 0;

int call(const modify_txn &txn, modify_item &item, uint32_t action, std::string *err)
{
    char text[256] = {};
    item.record.phd = const_cast<void *>(item.phd);
    item.record.num_targets = uint32_t(item.targets.size());
    item.record.targets = item.targets.data();
    item.record.modify_flags = 0;
    int rc = qos_client_registration()->pl_mod_cb(txn.tid, &item.record, action, text);
    text[sizeof text - 1] = '\0';
    if (err)
        *err = text;
    return rc;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

} // namespace

bool modify_available()
{
    const qos_client_reg_t *reg = qos_client_registration();
    return reg && reg->pl_mod_cb;
}

bool modify_verify(modify_txn *txn)
{
    txn->tid = ++next_tid;
    cur() = {txn->tid, -1};
    bool again = false;
    for (size_t k = 0; k < txn->items.size(); ++k) {
        modify_item &item = txn->items[k];
        cur().last_index = -1;
        std::string err;
        int rc = call(*txn, item, PL_MOD_ACTION_VERIFY, &err);
        item.reached = cur().last_index;
        if (rc == 0)
            continue;
        // An agent out of sync verifies and holds nothing: the later policies are verified too,
        // so that a refusal of any of them refuses the change before it is deferred.
        if (rc == QOS_RC_AGAIN) {
            again = true;
            continue;
        }
        // The callback aborted the refused policy itself; the ones verified before it are
        // aborted here, so that the agent closes the transaction.
        txn->verify_rc = rc;
        txn->refused = k;
        txn->verify_error = err;
        for (size_t j = 0; j < k; ++j)
            (void)call(*txn, txn->items[j], PL_MOD_ACTION_ABORT, nullptr);
        cur() = {};
        return false;
    }
    if (again) {
        txn->verify_rc = QOS_RC_AGAIN;
        txn->refused = txn->items.size();
        cur() = {};
        return false;
    }
    return true;
}

void modify_abort(modify_txn *txn)
{
    for (modify_item &item : txn->items)
        (void)call(*txn, item, PL_MOD_ACTION_ABORT, nullptr);
    txn->verify_rc = QOS_RC_AGAIN;
    txn->refused = txn->items.size();
    cur() = {};
}

void modify_apply(modify_txn *txn)
{
    size_t failed = txn->items.size();
    for (size_t k = 0; k < txn->items.size(); ++k) {
        std::string err;
        int rc = call(*txn, txn->items[k], PL_MOD_ACTION_APPLY, &err);
        if (rc != 0 && txn->apply_rc == 0) {
            // The callback went again in best effort for this policy itself.
            txn->apply_rc = rc;
            txn->apply_error = err;
            failed = k;
        }
    }
    for (size_t k = 0; k < txn->items.size(); ++k)
        if (k != failed)
            (void)call(*txn, txn->items[k],
                       txn->apply_rc ? PL_MOD_ACTION_APPLY_AGAIN : PL_MOD_ACTION_END, nullptr);
    cur() = {};
}

plat::json modify_outcome(const modify_txn &txn)
{
    plat::json out = plat::json::array();
    for (size_t k = 0; k < txn.items.size(); ++k) {
        const modify_item &item = txn.items[k];
        for (size_t i = 0; i < item.targets.size(); ++i) {
            plat::json t = {{"policy", item.name},
                            {"ifh", hex(item.targets[i].ifh)},
                            {"dir", item.targets[i].dir}};
            if (txn.deferred) {
                t["outcome"] = "deferred";
            } else if (txn.verify_rc != 0) {
                bool refused = k == txn.refused && (item.reached < 0 || size_t(item.reached) == i);
                t["outcome"] = refused ? "refused" : "unchanged";
                if (refused)
                    t["error"] = txn.verify_error;
            } else if (txn.apply_rc != 0) {
                t["outcome"] = "apply failed";
                t["error"] = txn.apply_error;
            } else {
                t["outcome"] = "applied";
            }
            out.push_back(t);
        }
    }
    return out;
}

plat::json modify_summary(const modify_txn &txn)
{
    plat::json outcomes = plat::json::object();
    size_t n = 0;
    for (const plat::json &t : modify_outcome(txn)) {
        const std::string &o = t["outcome"].get_ref<const std::string &>();
        outcomes[o] = outcomes.value(o, 0) + 1;
        n++;
    }
    return {{"targets", n}, {"outcomes", outcomes}};
}

void modify_progress(uint32_t tid, uint32_t index)
{
    if (cur().tid != 0 && tid == cur().tid)
        cur().last_index = int32_t(index);
}

} // namespace qc
