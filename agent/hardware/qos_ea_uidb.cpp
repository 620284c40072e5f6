// Micro-IDB features of one interface: the retrying senders, enable, disable or re-point to a
// subscriber parent's aggregate policy, clearing a main interface, and re-pointing a PWHE
// sub-interface to its parent.
#include "agent/hardware/qos_ea_uidb.h"

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_uidb_req.h"
#include "agent/stores/caps_tgt_info.h"
#include "agent/stores/if_qos_store.h"
#include "platform/log/syslog.h"
#include "platform/runtime/runtime.h"

using namespace uidb_detail;

// Queues feature words for one interface in a one_req or batch_req, sends them, and on failure
// passes the code through map_down before logging, tracing and returning it. Enable and disable
// both consult aggregate_parent and share np_of_one, so a removal writes to the same NP as the add
// before it. The IF_QOS_PGM_UIDB bit in the record links the calls: enabling and PWHE re-pointing
// set it, and disabling does nothing without it. The pointer defined here serves only the
// subscriber-parent lookup; the PWHE member lookup calls qos_util_search_if_qos directly, so
// replacing the pointer does not affect it.
uidb_detail::parent_search_fn uidb_detail::parent_search = qos_util_search_if_qos;

namespace
{

// The client's own results 3 and 9 are not in this set, so they end the retry loop at once;
// callers turn them into QOS_EA_ERR_UIDB_DOWN afterwards through map_down.
bool is_down_code(qos_rc rc)
{
    return rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_UIDB_DOWN;
}

// Sends through `call` and retries while the resource manager is down (see the header).
template <typename Call> qos_rc send_with_retry(const char *fn, Call call)
{
    qos_rc rc = call();
    // The first send is not counted as a retry. With 5 retries of 1000 ms, a manager that stays
    // down gets 6 sends and blocks the caller for at least 5 seconds; one that recovers on the
    // second retry costs 3 sends and 2 seconds.
    for (uint32_t retry = 1; retry <= QOS_UIDB_RETRIES && is_down_code(rc); retry++) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - uidb in PRM down state. Retry #%d",
                           int(retry));
        plat::sleep_ms(QOS_UIDB_RETRY_MS);
        rc = call();
    }
    return rc;
}

// NP field of enabling and disabling one interface: the whole interface for a member, all-NP
// or PWHE record, else its network processor.
uint32_t np_of_one(const if_qos *q)
{
    return np_field(q, q->bndl || q->is_all_np_virtual_interface || is_pwhe_main(q) ||
                           qos_ea_is_pwhe_subint_pm_type(q->mapped_ift));
}

} // namespace

// ---- Sending ------------------------------------------------------------------------------

qos_rc qos_ea_uidb_set_feature(rvp_uidb_conn_t *hdl, uidb_feature_req *req)
{
    // __func__ is evaluated here and not inside the lambda, where it would read operator(), so the
    // retry message names this wrapper. The same request object is passed again on every retry.
    return send_with_retry(__func__, [&] { return rvp_uidb_set_feature(hdl, req); });
}

qos_rc qos_ea_uidb_set_feature_batch(rvp_uidb_conn_t *hdl, uidb_feature_batch *req)
{
    return send_with_retry(__func__, [&] { return rvp_uidb_set_feature_batch(hdl, req); });
}

// ---- Parent's aggregate policy --------------------------------------------------------------

namespace
{

// The subscriber parent `q` hangs from, into *agg_parent (null for none). QOS_EA_ERR_INVALID when
// the lookup fails.
qos_rc aggregate_parent(const if_qos *q, const if_qos **agg_parent)
{
    *agg_parent = nullptr;
    if_qos *parent = nullptr;
    qos_rc rc = parent_search(header_parent_ifh(q), 0, 0, q->dir, &parent, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Internal Error,returned failure. ",
                     "qos_util_search_if_qos");
        trace_failure(TR_UIDB_AGG_LOOKUP_FAILED, rc, q);
        return QOS_EA_ERR_INVALID;
    }
    // A successful lookup that finds no record, or finds one that is not a subscriber parent,
    // still returns QOS_EA_OK with a null *agg_parent. Callers must therefore test the code and
    // the pointer separately.
    if (parent && parent->valid_subscriber_parent)
        *agg_parent = parent;
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_aggregate_policy(const if_qos *q, uint32_t *is_agg, uint16_t *uidb_index,
                               uint16_t *qos_id)
{
    if (!q || !is_agg || !uidb_index || !qos_id)
        return QOS_EA_ERR_INVALID;
    const if_qos *parent = nullptr;
    if (aggregate_parent(q, &parent) != QOS_EA_OK)
        return QOS_EA_ERR_INVALID;
    *is_agg = parent ? 1 : 0;
    // The index and QoS id are written only when *is_agg becomes 1. A caller must initialise them
    // or look at the flag first.
    if (parent) {
        *uidb_index = parent->uidb_index;
        *qos_id = parent->qos_id;
    }
    return QOS_EA_OK;
}

// ---- Enable -------------------------------------------------------------------------------

qos_rc qos_ea_program_uidb_add(if_qos *q)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    // The capacity matches the ten add calls below. A feature added there needs
    // QOS_UIDB_ONE_ENTRIES raised as well, and the disable path shares that constant.
    one_req req(q->ifh, q->dir, QOS_UIDB_ONE_ENTRIES);
    if (!req.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    qos_ea_debug(QOS_EA_DBG_UIDB, "%s - qos-id: %d for policy %s", int(q->qos_id), q->policy_name);

    // Egress under a subscriber parent uses the parent's aggregate policy. A failed lookup
    // leaves the index undecided: nothing is sent.
    uint32_t is_agg = 0;
    uint16_t parent_index = 0, parent_qos_id = 0;
    // Ingress skips the lookup, so is_agg stays 0 and a failing parent search cannot stop an
    // ingress enable.
    if (q->dir == 1) {
        qos_rc rc = qos_ea_aggregate_policy(q, &is_agg, &parent_index, &parent_qos_id);
        if (rc != QOS_EA_OK)
            return rc;
    }
    uint32_t index = own_uidb_index(q);
    if (is_agg) {
        index = parent_index;
        qos_ea_debug(QOS_EA_DBG_UIDB, "%s - uidb add: ifh 0x%x, (Aggregate) ", q->ifh);
    } else {
        qos_ea_debug(QOS_EA_DBG_UIDB, "%s - uidb add: ifh 0x%x, (Non Aggregate) ", q->ifh);
    }

    const uint32_t np = np_of_one(q);
    req.add(np, QOS_UIDB_FEATURE_FORMAT, q->format);
    // The id remains the interface's own even under an aggregate parent; only the index and the
    // aggregate flag change. With q's qos_id 5 and a parent index of 40, the entry gets id 5,
    // index 40 and AGG_POLICY 1.
    req.add(q->chip, QOS_UIDB_FEATURE_ID, q->qos_id);
    req.add(np, QOS_UIDB_FEATURE_ENABLE, 1);
    req.add(np, QOS_UIDB_FEATURE_INHERITANCE, 0);
    req.add(np, QOS_UIDB_FEATURE_UIDB_INDEX, index);
    req.add(np, QOS_UIDB_FEATURE_AGG_POLICY, is_agg ? 1 : 0);
    req.add(np, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, q->qos_present_grp);
    req.add(np, QOS_UIDB_FEATURE_KEY_OPT, q->is_key_opt);
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_OPT, l2_key_opt(q));
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, q->is_l2_data_in_key_only_vlan);

    qos_ea_debug(QOS_EA_DBG_UIDB,
                 "%s - uidb enable: ifh 0x%x, dir %d, np %d format %d, id 0x%x inheritance_level "
                 "%d is_key_opt %d is_l2_data_in_key %d  is_l2_data_in_key_only_vlan %d\n",
                 q->ifh, int(q->dir), int(np), int(q->format), unsigned(q->qos_id),
                 int(q->inheritance_level), int(q->is_key_opt), int(q->is_l2_data_in_key),
                 int(q->is_l2_data_in_key_only_vlan));
    qos_rc rc = req.send();
    if (rc == QOS_EA_OK) {
        // The bit changes only in memory here. Unlike the disable path, this function does not
        // checkpoint the record.
        q->pgm |= IF_QOS_PGM_UIDB;
        return QOS_EA_OK;
    }
    // Mapping comes before the log and trace so that both show the code the caller receives. The
    // true argument also reports "not connected" as a down code. The pgm bit keeps its earlier
    // value on this path.
    rc = map_down(rc, true);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - uidb pgming failedi: rc 0x%x qifh 0x%llx ifh 0x%x ul_ifh 0x%x policy %s "
                 "format %d id 0x%x is_key_opt %d is_l2_data_in_key %d "
                 "is_l2_data_in_key_only_vlan %d  Status: %s\n",
                 rc, (unsigned long long)q->qos_ifh, q->ifh, q->ul_ifh, q->policy_name,
                 int(q->format), unsigned(q->qos_id), int(q->is_key_opt), int(q->is_l2_data_in_key),
                 int(q->is_l2_data_in_key_only_vlan), cerr_strerror(rc));
    trace_failure(TR_UIDB_ADD_FAILED, rc, q);
    return rc;
}

// ---- Disable or re-point ------------------------------------------------------------------

qos_rc qos_ea_program_uidb_remove(if_qos *q)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    // After a failed first add the bit is still clear, so a removal that follows returns 0 here
    // without sending or checkpointing anything.
    if (!(q->pgm & IF_QOS_PGM_UIDB))
        return QOS_EA_OK;
    one_req req(q->ifh, q->dir, QOS_UIDB_ONE_ENTRIES);
    if (!req.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    const if_qos *parent = nullptr;
    if (qos_rc rc = aggregate_parent(q, &parent))
        return rc; // nothing decided, nothing sent; the entry stays as it is

    // Under an aggregate parent the entry keeps QoS on with the parent's policy, as the parent's
    // own programming gives every line under it. A port shaper programs no micro-IDB entry, its
    // lines' neither: a line leaving it is cleared, as it never was there.
    const bool agg = parent && !parent->port_shaper;
    // With a parent of index 40 and QoS id 7 that is no port shaper, the entry is sent with ENABLE
    // 1, id 7, index 40 and q's own format and key options. With no such parent, all ten words are
    // sent as 0.
    const uint16_t parent_index = agg ? parent->uidb_index : 0;
    const uint16_t parent_qos_id = agg ? parent->qos_id : 0;
    qos_ea_debug(QOS_EA_DBG_UIDB,
                 agg ? "%s - uidb disable: ifh 0x%x, (Aggregate) "
                     : "%s - uidb disable: ifh 0x%x, (Non Aggregate) ",
                 q->ifh);
    const uint32_t np = np_of_one(q);
    req.add(np, QOS_UIDB_FEATURE_ENABLE, agg ? 1 : 0);
    req.add(np, QOS_UIDB_FEATURE_FORMAT, agg ? q->format : 0);
    req.add(q->chip, QOS_UIDB_FEATURE_ID, agg ? parent_qos_id : 0);
    req.add(np, QOS_UIDB_FEATURE_INHERITANCE, 0);
    req.add(np, QOS_UIDB_FEATURE_UIDB_INDEX, agg ? parent_index : 0);
    // The aggregate flag and the present group are reset even when the entry is re-pointed, so the
    // 1 written by an aggregate add does not stay behind.
    req.add(np, QOS_UIDB_FEATURE_AGG_POLICY, 0);
    req.add(np, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 0);
    req.add(np, QOS_UIDB_FEATURE_KEY_OPT, agg ? q->is_key_opt : 0);
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_OPT, agg ? l2_key_opt(q) : 0);
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, agg ? q->is_l2_data_in_key_only_vlan : 0);

    qos_ea_debug(QOS_EA_DBG_UIDB, "%s - uidb disable: ifh 0x%x, dir %d, np %d\n", q->ifh,
                 int(q->dir), int(np));
    qos_rc rc = req.send();
    // A failed send returns with the bit still set, so a later removal gets past the check above
    // and tries again.
    if (rc != QOS_EA_OK) {
        rc = map_down(rc, true);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - programming uidb failed\n");
        trace_failure(TR_UIDB_REMOVE_FAILED, rc, q);
        return rc;
    }
    // The bit goes before the checkpoint so that the saved record no longer claims the policy,
    // also when the entry was re-pointed and keeps QoS on. If the checkpoint fails, its code is
    // returned with the bit already clear, and calling again returns 0 without another save. The
    // cast narrows the int that ~ produces.
    q->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
    return qos_ea_chkpt_save_if_qos(q);
}

// ---- Clear a main interface -----------------------------------------------------------------

qos_rc qos_ea_uidb_int_remove(if_qos *q)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    // The pgm bit is deliberately not consulted: the bulk port add undoes itself through this
    // function before its bit has been set.
    one_req req(q->ifh, q->dir, QOS_UIDB_INT_CLEAR_ENTRIES);
    if (!req.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    // This is the condition np_port_own uses in the bulk code, so the clear reaches the words of
    // the port's own entry. It differs from np_of_one, which also tests mapped_ift for PWHE
    // sub-interfaces.
    const uint32_t np = np_field(q, q->bndl || q->is_all_np_virtual_interface || is_pwhe_main(q));
    // Nine ids match QOS_UIDB_INT_CLEAR_ENTRIES. The QoS id is the one word cleared at the chip;
    // the others go to np.
    for (uint32_t id :
         {QOS_UIDB_FEATURE_ENABLE, QOS_UIDB_FEATURE_FORMAT, QOS_UIDB_FEATURE_ID,
          QOS_UIDB_FEATURE_INHERITANCE, QOS_UIDB_FEATURE_UIDB_INDEX, QOS_UIDB_FEATURE_AGG_POLICY,
          QOS_UIDB_FEATURE_QOS_PRESENT_GRP, QOS_UIDB_FEATURE_KEY_OPT, QOS_UIDB_FEATURE_L2_KEY_OPT})
        req.add(id == QOS_UIDB_FEATURE_ID ? uint32_t(q->chip) : np, id, 0);
    qos_rc rc = req.send();
    if (rc != QOS_EA_OK) {
        rc = map_down(rc, true);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove uidb from main interface failed\n");
        trace_failure(TR_UIDB_INT_REMOVE_FAILED, rc, q);
    }
    return rc;
}

// ---- PWHE sub-interface ---------------------------------------------------------------------

qos_rc qos_ea_uidb_set_one_pwhe_subif(uint32_t sub_ifh, if_qos *parent,
                                      const qos_ea_caps_tgt_info *tgt)
{
    if (!parent || !tgt) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - called for sub_ifh: 0x%x parent_ifh: 0x%x", sub_ifh,
                 parent->ifh);
    // This early success leaves the parent's pgm bit as it was, since nothing was programmed.
    if (tgt->mbr_count == 0 || !tgt->member_info)
        return QOS_EA_OK; // no pin-down member: no entry to re-point
    // One batch covers all members, ten entries for each: 3 members need room for 30.
    batch_req batch(tgt->mbr_count * QOS_UIDB_INHERIT_ENTRIES);
    if (!batch.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    const uint32_t dir = parent->dir;
    const uint32_t all = RVP_UIDB_NP_ALL;
    for (uint32_t m = 0; m < tgt->mbr_count; m++) {
        // The interface's own record is never programmed: the member's record (on its NP) holds
        // the qos id and key options the member's add gave the sub-interface.
        const if_qos *src = parent;
        // The NP from the target info is only the fallback, used together with the parent's
        // values. A member record, when found, replaces both.
        uint32_t np = tgt->member_info[m].mbr_np;
        if_qos *mrec = nullptr;
        // A failed lookup is not an error here; the member is then programmed from the parent's
        // own record.
        if (qos_util_search_if_qos(parent->ifh, tgt->member_info[m].mbr_ifh, 0, dir, &mrec,
                                   nullptr) == QOS_EA_OK &&
            mrec) {
            src = mrec;
            np = mrec->chip;
        }
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_FORMAT, src->format);
        // Only this word is specific to a member's NP; the other nine address the whole interface
        // and are queued again for each member. Two members on NPs 1 and 3 with ids 5 and 6 give
        // id 5 at NP 1 and id 6 at NP 3.
        batch.add(sub_ifh, dir, np, QOS_UIDB_FEATURE_ID, src->qos_id);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_INHERITANCE, 1);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_AGG_POLICY, 0);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_UIDB_INDEX, own_uidb_index(src));
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, src->qos_present_grp);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_KEY_OPT, src->is_key_opt);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_L2_KEY_OPT, l2_key_opt(src));
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY,
                  src->is_l2_data_in_key_only_vlan);
        batch.add(sub_ifh, dir, all, QOS_UIDB_FEATURE_ENABLE, 1);
    }
    qos_rc rc = batch.send();
    if (rc == QOS_EA_OK) {
        // The bit is kept on the main interface's record, not on the member records that supplied
        // the values.
        parent->pgm |= IF_QOS_PGM_UIDB;
        return QOS_EA_OK;
    }
    // With false, "not connected" is not turned into QOS_EA_ERR_UIDB_DOWN, unlike in the
    // single-interface functions above.
    rc = map_down(rc, false);
    // The "subint count" printed is the number of pin-down members, and the policy values are the
    // parent's, even where a member's record supplied those sent.
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - uidb set batch failed: rc 0x%x qos_ifh 0x%llx ifh 0x%x subint count 0x%x "
                 "policy %s format %d id 0x%x is_key_opt %d is_l2_data_in_key %d "
                 "is_l2_data_in_key_only_vlan %d Status: %s\n",
                 rc, (unsigned long long)parent->qos_ifh, parent->ifh, tgt->mbr_count,
                 parent->policy_name, int(parent->format), unsigned(parent->qos_id),
                 int(parent->is_key_opt), int(parent->is_l2_data_in_key),
                 int(parent->is_l2_data_in_key_only_vlan), cerr_strerror(rc));
    trace_failure(TR_UIDB_PWHE_SUBIF_FAILED, rc, parent);
    return rc;
}

uint32_t qos_ea_if_qos_test_flag3(const if_qos *q)
{
    // && binds tighter than ?:, so a null q gives 0 without being read, and a set flag gives 1 and
    // not the mask value.
    return q && (q->intf_flags & IF_QOS_INTF_OUTPUT_STATS) ? 1 : 0;
}
