// The operations that the defer list's entries run: record lookups in the stores and the work
// of attach, change handling and the checkpoint.
#include "agent/process/qos_ea_defer_work.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/qos_ea_lc_neighbours.h"
#include "common/if_qos.h"

// ---- Lookups ------------------------------------------------------------------------------

qos_rc qos_ea_defer_key_lookup(const qos_ea_defer_key *key, bool with_type, if_qos **out)
{
    uint32_t type_seq[2] = {key->policy_type, key->seq_id};
    return qos_util_search_if_qos(key->ifh, key->ul_ifh, key->base_ifh, key->dir, out,
                                  with_type ? type_seq : nullptr);
}

qos_rc qos_ea_defer_search(uint32_t ifh, uint32_t dir, const uint32_t *key, if_qos **out)
{
    return qos_util_search_if_qos(ifh, 0, 0, dir, out, key);
}

// ---- Work of the entries ------------------------------------------------------------------

qos_rc qos_ea_defer_delete_if_qos(if_qos *rec)
{
    return qos_ea_delete_if_qos(rec);
}

void qos_ea_defer_free_client_policy(if_qos *rec)
{
    qos_ea_free_client_policy(rec);
}

qos_rc qos_ea_defer_save_if_qos(if_qos *rec)
{
    if (!rec->recid)
        return QOS_EA_OK;
    return qos_ea_chkpt_save_if_qos(rec);
}

// The update an item in sync makes: the parent record of an interface on a bundle takes the rate
// too, once its members have it, and is checkpointed (left as it was, a restart would restore it
// with the rate it had before).
qos_rc qos_ea_defer_apply_ancp(if_qos *rec, uint32_t ancp_bw_kbps,
                               const qos_ea_defer_params &params)
{
    bng_params bng;
    std::memcpy(&bng, params.bytes, sizeof(bng));
    qos_rc rc = qos_ea_ancp_apply_to_record(rec, ancp_bw_kbps, bng);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_notify_update_ancp() failed %d", (int)rc);
    return rc;
}

void qos_ea_defer_apply_policy_change(if_qos *rec, const qos_ea_defer_params *params)
{
    qos_ea_apply_subscriber_policy_change(rec, params);
}

void qos_ea_defer_run_acl(void *acl_record)
{
    do_acl_modification_deferred(acl_record);
}

void qos_ea_defer_acl_record_free(void *acl_record)
{
    free(acl_record);
}

void qos_ea_defer_run_dual_policy_add(qos_ea_dual_policy_defer_entry *entry)
{
    qos_ea_process_deferred_caps_add_multi_policy(entry);
}

qos_ea_defer_ops qos_ea_defer_default_ops()
{
    qos_ea_defer_ops ops = {};
    ops.key_lookup = qos_ea_defer_key_lookup;
    ops.search = qos_ea_defer_search;
    ops.delete_if_qos = qos_ea_defer_delete_if_qos;
    ops.free_client_policy = qos_ea_defer_free_client_policy;
    ops.save_if_qos = qos_ea_defer_save_if_qos;
    ops.apply_ancp = qos_ea_defer_apply_ancp;
    ops.apply_policy_change = qos_ea_defer_apply_policy_change;
    ops.run_acl = qos_ea_defer_run_acl;
    ops.acl_record_free = qos_ea_defer_acl_record_free;
    ops.run_dual_policy_add = qos_ea_defer_run_dual_policy_add;
    return ops;
}
