// Results programming: add, replay add, remove, modify and show of one interface's
// classification results through the key manager and the resource manager's hash service, and
// the start-up of the result arrays and the resource-manager connection.
#include "agent/hardware/qos_ea_results.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_links.h"
#include "agent/stores/pwhe_db.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/prm/prm_hash.h"

qos_tcam_result_slot *tcam_results = nullptr;
qos_hash_result_slot *hash_results = nullptr;
qos_hash_key_slot *hash_keys = nullptr;
uint32_t result_kind[QOS_EA_MAX_RESULTS];
uint32_t num_result_slots = 0;
prm_srh_qos_intf_entry srh_entries[QOS_EA_MAX_RESULTS];

namespace
{

constexpr uint32_t TR_HASH_PGM_FAILED = 0x905301; // (rc, action, qos_ifh, policy)
constexpr uint32_t TR_RESULTS_FAILED = 0x905302;  // (rc, action, ifh)

constexpr uint32_t REPLAY_NOT_ATTACHED = 2;
constexpr uint32_t ERR_BAD_CHIP = 22;
constexpr size_t HEX_TEXT_BYTES = 200;

uint32_t egress_flag(const if_qos *q)
{
    return q->dir == 1 ? 1 : 0;
}

// Member records (bundle or PWHE) carry the UIDB entry of the member link.
uint32_t uidb_ifh_of(const if_qos *q)
{
    return (q->pwhe_flags & IF_QOS_PWHE_MEMBER) || q->bndl ? q->ul_ifh : q->ifh;
}

bool is_dual_queuing_policy(const if_qos *q)
{
    return q->policy_type == 1 && q->seq_id == 2;
}

bool is_dual_classification_policy(const if_qos *q)
{
    return q->policy_type == 1 && q->seq_id == 1;
}

// Checkpoints `q` after a `pgm` change (unless its attach holds its stage saves back for one at
// its end); the add relies on it, so its failure is returned.
qos_rc save_pgm(if_qos *q)
{
    qos_rc rc = qos_ea_chkpt_save_if_qos_stage(q);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't save chkpt, rc %s", cerr_strerror(rc));
    return rc;
}

qos_rc get_uidb_info(if_qos *q, void *ctx)
{
    qos_rc rc = km_cm_get_policy_uidb_info_v2(uidb_ifh_of(q), ctx, egress_flag(q), uint8_t(q->chip),
                                              &q->qos_id);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't get uidb info, rc %d", int(rc));
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_RESULTS,
                 "%s - uidb info: format %d, id 0x%x is_key_opt %d is_l2_data_in_key %d "
                 "is_l2_data_in_key_only_vlan %d",
                 int(q->format), unsigned(q->qos_id), int(q->is_key_opt), int(q->is_l2_data_in_key),
                 int(q->is_l2_data_in_key_only_vlan));
    return QOS_EA_OK;
}

qos_rc prepare(uint32_t action, if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl,
               uint32_t *n)
{
    qos_rc rc = qos_ea_results_prepare_results(action, q, res, cl, n);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't prepare results, rc %d", int(rc));
    return rc;
}

// ---- Add ----------------------------------------------------------------------------------

// The classes are checkpointed with the traffic manager, before the results reserve their WRED
// offset indexes. The classes that held no index yet, so that the ones that took one in this
// pass can be saved again: a restart then reuses the index instead of reserving another (and
// a detach gives it back).
// The list is kept from call to call (main thread only), so an attach makes no heap block for it.
const std::vector<class_info *> &classes_without_wred_offset(const if_qos *q,
                                                             const qos_class_list &cl)
{
    static std::vector<class_info *> out;
    out.clear();
    uint32_t n = q->num_classes < QOS_MAX_CLASSES ? q->num_classes : QOS_MAX_CLASSES;
    for (uint32_t i = 0; i < n; i++)
        if (cl[i] && !cl[i]->wred_offset_idx)
            out.push_back(cl[i]);
    return out;
}

qos_rc save_new_wred_offsets(const if_qos *q, const std::vector<class_info *> &classes)
{
    for (class_info *c : classes) {
        if (!c->wred_offset_idx || !c->recid)
            continue;
        if (qos_rc rc = qos_ea_chkpt_save_if_class(c, q)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't save class chkpt, rc %s", cerr_strerror(rc));
            return rc;
        }
    }
    return QOS_EA_OK;
}

qos_rc program_add(if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl)
{
    // Chips count from 0: the NP count itself names no chip.
    if (q->chip >= tsr_np_how_many()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - invalid chip ID: %d", int(q->chip));
        return ERR_BAD_CHIP;
    }
    void *ctx = nullptr;
    if (!is_dual_queuing_policy(q)) {
        ctx = km_get_context(q->policy_name);
        if (!ctx) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL km context");
            return QOS_EA_ERR_INVALID;
        }
        q->is_policy_attached =
            km_cm_is_policy_attached(q->ifh, q->ul_ifh, q->chip, egress_flag(q), ctx);
    }
    uint32_t n = 0;
    const std::vector<class_info *> &without_offset = classes_without_wred_offset(q, cl);
    if (qos_rc rc = prepare(QOS_EA_ADD, q, res, cl, &n))
        return rc;
    if (qos_rc rc = save_new_wred_offsets(q, without_offset))
        return rc;
    // A second or linked policy shares what its first policy programmed.
    if (qos_ea_if_qos_is_second_policy_or_linked(q))
        return QOS_EA_OK;

    const uint8_t *tcam = q->is_policy_attached ? nullptr : tcam_results[0];
    if (qos_rc rc = km_cm_program_policy(q->ifh, q->ul_ifh, q->chip, egress_flag(q), ctx, tcam)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't program cm policy, rc %d", int(rc));
        return rc;
    }
    q->pgm |= IF_QOS_PGM_KM;
    if (qos_rc rc = save_pgm(q))
        return rc;

    if (qos_rc rc = qos_ea_program_hash_entries(QOS_EA_HASH_ADD, q, n)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't program hash entries, rc %d", int(rc));
        return rc;
    }
    q->pgm |= IF_QOS_PGM_HASH;
    if (qos_rc rc = save_pgm(q))
        return rc;
    return get_uidb_info(q, ctx);
}

// An add that fails before its hash entries are programmed takes its record out of the bundle
// aggregate policers it joined: its removal only drops the members of programmed entries, and a
// fresh start that refuses the record never lists it.
qos_rc results_add(if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl)
{
    qos_rc rc = program_add(q, res, cl);
    if (rc && !(q->pgm & IF_QOS_PGM_HASH))
        qos_ea_results_undo_new_policer_members(q);
    return rc;
}

// The hardware kept the hash entries over the restart; only the key manager's program of the
// interface is brought back.
qos_rc results_add_replay(if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl)
{
    if (q->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK;
    void *ctx = km_get_context(q->policy_name);
    if (!ctx) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL km context");
        return q->pgm & IF_QOS_PGM_KM ? QOS_EA_ERR_INVALID : QOS_EA_OK;
    }
    q->is_policy_attached =
        km_cm_is_policy_attached(q->ifh, q->ul_ifh, q->chip, egress_flag(q), ctx);
    if (!q->is_policy_attached) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos must be attached in replay mode ifh %d chip %d",
                     int(q->ifh), int(q->chip));
        return REPLAY_NOT_ATTACHED;
    }
    // The replay rewrites the attachment's TCAM results, so they are built even though the
    // policy is attached; otherwise the results would be rewritten with an unfilled array.
    uint32_t n = 0;
    q->is_policy_attached = 0;
    qos_rc prep_rc = prepare(QOS_EA_ADD, q, res, cl, &n);
    q->is_policy_attached = 1;
    if (prep_rc)
        return prep_rc;
    if (qos_rc rc = km_cm_program_policy_replay(q->ifh, q->ul_ifh, q->chip, egress_flag(q), ctx,
                                                tcam_results[0])) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't program cm policy, rc %d", int(rc));
        return rc;
    }
    return get_uidb_info(q, ctx);
}

// ---- Remove -------------------------------------------------------------------------------

// A classification policy still paired in a dual-policy pair keeps its access-list links: the
// pair's table still refers to them.
bool keeps_acl_links(const if_qos *q)
{
    if (!is_dual_classification_policy(q))
        return false;
    uint32_t found = qos_ea_dual_policy_classification_only_check_mapping(q);
    qos_ea_debug_named(QOS_EA_DBG_RESULTS, "qos_ea_results_remove",
                       "%s - qos_ea_dual_policy_classification_only_check_mapping policy:%s "
                       "found:%d",
                       q->policy_name, int(found));
    return found != 0;
}

// The last user of a policy map is gone: its access lists forget it, then the key manager.
// Answers the key manager's code (a failed delete keeps the context for a retry).
qos_rc forget_unused_policy(const if_qos *q)
{
    if (km_get_policy_ref_count(q->policy_name) != 0)
        return QOS_EA_OK;
    if (!keeps_acl_links(q)) {
        const char *linked = q->radius_policy_name ? q->radius_policy_name : q->policy_name;
        uint32_t iter = 0;
        while (const char *acl = km_get_next_acl_name(q->policy_name, &iter))
            delete_child_name_from_name_link_db(acl_2_policy, acl, linked);
    }
    return qos_rc(km_policy_delete(q->policy_name));
}

// The policy map the key manager holds at the record's attachment when it is not the one the
// record names, else "". A record replayed after its attachment was given another policy while
// the agent was down (or while a removal of it was cut short by a kill) takes the new policy's
// name, and mark-and-sweep then removes what the old one programmed. The policy maps with a
// context are few: this runs only when the record's own map is not attached.
std::string km_map_held_instead(const if_qos *q, void *own_ctx)
{
    const uint32_t egress = egress_flag(q);
    if (own_ctx && km_cm_is_policy_attached(q->ifh, q->ul_ifh, q->chip, egress, own_ctx))
        return {};
    for (const std::string &name : km_policy_names())
        if (km_cm_is_policy_attached(q->ifh, q->ul_ifh, q->chip, egress,
                                     km_get_context(name.c_str())))
            return name;
    return {};
}

// Detaches the policy map `name` the record's attachment holds in place of its own, and forgets
// that map once nothing uses it.
qos_rc remove_km_program_held_instead(if_qos *q, const std::string &name)
{
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - ifh 0x%x ul_ifh 0x%x dir %d holds %s, not %s", q->ifh,
                 q->ul_ifh, int(q->dir), name.c_str(), q->policy_name);
    qos_rc rc = km_cm_remove_policy(q->ifh, q->ul_ifh, q->chip, egress_flag(q),
                                    km_get_context(name.c_str()));
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - km_cm_remove_policy() failed");
        return rc;
    }
    q->pgm &= uint8_t(~IF_QOS_PGM_KM);
    qos_ea_chkpt_save_if_qos(q); // the next save carries the bit if this one fails
    return qos_ea_forget_unused_policy_map(name.c_str());
}

qos_rc remove_km_program(if_qos *q)
{
    void *ctx = km_get_context(q->policy_name);
    if (q->pgm & IF_QOS_PGM_KM) {
        const std::string held = km_map_held_instead(q, ctx);
        if (!held.empty()) {
            if (qos_rc rc = remove_km_program_held_instead(q, held))
                return rc;
        }
    }
    if (!ctx) {
        // With the class-map policy already detached there is nothing left in the key manager:
        // a retry after a failed hash delete of the policy's last user (whose detach deleted
        // the context) must still reach the hash entries.
        if ((q->flags & IF_QOS_FLAG_REMOVE_NEEDED) || !(q->pgm & IF_QOS_PGM_KM))
            return QOS_EA_OK;
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL km context");
        return QOS_EA_ERR_INVALID;
    }
    if (q->pgm & IF_QOS_PGM_KM) {
        qos_rc rc = km_cm_remove_policy(q->ifh, q->ul_ifh, q->chip, egress_flag(q), ctx);
        // Detached already: a removal that ended after the key manager's write, before the
        // stage was saved, is being finished.
        if (rc == qos_rc(KM_ERR_NOT_ATTACHED))
            rc = QOS_EA_OK;
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - km_cm_remove_policy() failed");
            return rc;
        }
        q->pgm &= uint8_t(~IF_QOS_PGM_KM);
        qos_ea_chkpt_save_if_qos(q); // the next save carries the bit if this one fails
    }
    return forget_unused_policy(q);
}

qos_rc remove_hash_entries(if_qos *q, const qos_class_list &cl)
{
    if (!(q->pgm & IF_QOS_PGM_HASH))
        return QOS_EA_OK;
    uint32_t n = 0;
    if (qos_rc rc = prepare(QOS_EA_REMOVE, q, nullptr, cl, &n))
        return rc;
    if (qos_rc rc = qos_ea_program_hash_entries(QOS_EA_HASH_DEL, q, n)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't program hash entries, rc %d", int(rc));
        return rc;
    }
    return QOS_EA_OK;
}

qos_rc results_remove(if_qos *q, const qos_class_list &cl)
{
    if (!qos_ea_if_qos_is_second_policy_or_linked(q)) {
        if (qos_rc rc = remove_km_program(q))
            return rc;
        if (qos_rc rc = remove_hash_entries(q, cl))
            return rc;
        q->pgm &= uint8_t(~IF_QOS_PGM_HASH);
        qos_ea_chkpt_save_if_qos(q);
    }
    // A failed delete is answered, not only logged: the index stays in its classes and the
    // entry in the table, and the caller's repeated removal deletes it.
    if (qos_rc rc = qos_ea_del_dscp_exp_wred_profile_offset_table_entry(q, cl)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - del dscp exp wred profile table entry failed: %s",
                     cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

// ---- Modify and show ----------------------------------------------------------------------

// Rewrites the hash results of an attached policy in place; the key manager's program stays.
qos_rc results_modify(if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl)
{
    if (qos_rc rc = qos_ea_hal_restore_class_results(q, cl)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results restore failed, rc %d(%s)", int(rc),
                     cerr_strerror(rc));
        return rc;
    }
    uint32_t n = 0;
    if (qos_rc rc = qos_ea_results_edm(q, res, cl, &n)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results edm failed, rc %d(%s)", int(rc),
                     cerr_strerror(rc));
        return rc;
    }
    if (qos_rc rc = qos_ea_program_hash_entries(QOS_EA_HASH_MOD, q, n)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_program_hash_entries failed, rc %d(%s)",
                     int(rc), cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

qos_rc results_edm(if_qos *q, const qos_ea_resolution *res, const qos_class_list &cl)
{
    uint32_t n = 0;
    return qos_ea_results_edm(q, res, cl, &n);
}

qos_rc run_action(uint32_t action, if_qos *q, const qos_ea_resolution *res,
                  const qos_class_list &cl, uint32_t replay)
{
    qos_rc rc;
    switch (action) {
    case QOS_EA_ADD:
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - QOS_EA_ADD");
        rc = replay ? results_add_replay(q, res, cl) : results_add(q, res, cl);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results add failed, rc %d", int(rc));
        return rc;
    case QOS_EA_REMOVE:
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - QOS_EA_REMOVE");
        rc = results_remove(q, cl);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results remove failed, rc %d", int(rc));
        return rc;
    case QOS_EA_MODIFY:
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - QOS_EA_MODIFY");
        rc = results_modify(q, res, cl);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results modify failed, rc %d", int(rc));
        return rc;
    case QOS_EA_EDM:
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - QOS_EA_EDM");
        rc = results_edm(q, res, cl);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - results edm failed, rc %d", int(rc));
        return rc;
    default:
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
}

qos_rc program_results(uint32_t action, if_qos *q, const qos_ea_resolution *res,
                       const qos_class_list &cl, uint32_t replay)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - if_qos cannot be NULL, return error");
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos");
        return QOS_EA_ERR_INVALID;
    }
    if (qos_rc rc = reallocate_result_and_key_buffers(q->num_classes)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - reallocate() failed, rc %d", int(rc));
        return rc;
    }
    if (qos_rc rc = qos_ea_set_pwhe_db_in_if_qos_tmp(q)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_set_pwhe_db_in_if_qos_tmp() failed rc: 0x%x (%s)", rc,
                     cerr_strerror(rc));
        return rc;
    }
    qos_rc rc = run_action(action, q, res, cl, replay);
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - rc %d", int(rc));
    if (rc)
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_RESULTS_FAILED, rc, uint64_t(action),
                     uint64_t(q->ifh));
    return rc;
}

// ---- Hash entries -------------------------------------------------------------------------

void hex_text(const uint8_t *bytes, size_t size, char *out)
{
    size_t at = 0;
    out[0] = '\0';
    for (size_t i = 0; i < size && at + 3 <= HEX_TEXT_BYTES; i++)
        at += size_t(std::snprintf(out + at, HEX_TEXT_BYTES - at, "%02x", bytes[i]));
}

void dump_entries(uint32_t action, uint32_t first, uint32_t count)
{
    if (!qos_ea_debug_on(QOS_EA_DBG_HASH_PGM))
        return;
    const prm_srh_qos_intf_entry &e0 = srh_entries[0];
    qos_ea_debug_named(QOS_EA_DBG_HASH_PGM, "qos_ea_program_one_block_hash_entries",
                       "%s - Chan: %u keysize: %u result_size: %u ", unsigned(e0.channel),
                       unsigned(e0.key_size), unsigned(e0.result_size));
    char key[HEX_TEXT_BYTES + 1];
    char result[HEX_TEXT_BYTES + 1];
    for (uint32_t j = 0; j < count; j++) {
        const prm_srh_qos_intf_entry &e = srh_entries[j];
        hex_text(e.key, e.key_size, key);
        if (action == QOS_EA_HASH_DEL)
            std::snprintf(result, sizeof(result), "NULL");
        else
            hex_text(e.result, e.result_size, result);
        qos_ea_debug_named(QOS_EA_DBG_HASH_PGM, "qos_ea_program_one_block_hash_entries",
                           "%s - Index: %u Key: %s Result: %s", unsigned(first + j), key, result);
    }
}

// Entry j of `srh_entries` from result index `idx`. The array is reused by every call, so each
// entry starts from zero: nothing of an earlier call's longer result or key survives.
void fill_entry(uint32_t action, const if_qos *q, uint32_t j, uint32_t idx)
{
    prm_srh_qos_intf_entry &e = srh_entries[j];
    std::memset(&e, 0, sizeof(e));
    e.channel = q->chip;
    e.key_size = QOS_EA_HASH_KEY_BYTES;
    std::memcpy(e.key, hash_keys[idx], QOS_EA_HASH_KEY_BYTES);
    e.result_kind = result_kind[idx];
    bool redirect = result_kind[idx] == QOS_EA_RESULT_KIND_REDIRECT;
    e.result_size = action != QOS_EA_HASH_DEL && redirect ? QOS_EA_REDIRECT_RESULT_BYTES
                                                          : QOS_EA_HASH_RESULT_BYTES;
    if (action != QOS_EA_HASH_DEL)
        std::memcpy(e.result, hash_results[idx], e.result_size);
}

uint32_t send_entries(uint32_t action, uint32_t count)
{
    uint32_t rc;
    switch (action) {
    case QOS_EA_HASH_ADD:
        rc = rvp_prm_srh_qos_intf_add(prm_srh_hdl, srh_entries, count);
        qos_ea_debug_named(QOS_EA_DBG_RESULTS, "qos_ea_program_one_block_hash_entries",
                           "%s - prm_srh_qos_intf_add() returned rc: %u", rc);
        return rc;
    case QOS_EA_HASH_DEL:
        rc = rvp_prm_srh_qos_intf_del(prm_srh_hdl, srh_entries, count);
        qos_ea_debug_named(QOS_EA_DBG_RESULTS, "qos_ea_program_one_block_hash_entries",
                           "%s - prm_srh_qos_intf_del() returned rc: %u", rc);
        return rc;
    default:
        rc = rvp_prm_srh_qos_intf_mod(prm_srh_hdl, srh_entries, count);
        qos_ea_debug_named(QOS_EA_DBG_RESULTS, "qos_ea_program_one_block_hash_entries",
                           "%s - prm_srh_qos_intf_mod() returned rc: %u", rc);
        return rc;
    }
}

// A delete refused because some keys are gone already (a removal that ended after deleting
// them, before it recorded so): the entries still there go one by one, so that a repeated
// removal finishes instead of failing on them for ever.
uint32_t delete_present_entries(uint32_t count)
{
    for (uint32_t j = 0; j < count; j++) {
        uint32_t rc = rvp_prm_srh_qos_intf_del(prm_srh_hdl, &srh_entries[j], 1);
        if (rc != QOS_EA_OK && rc != PRM_SRH_ERR_NOT_FOUND)
            return rc;
    }
    return QOS_EA_OK;
}

} // namespace

// ---- Start-up and arrays ------------------------------------------------------------------

qos_rc allocate_result_and_key_buffers(uint32_t count, qos_tcam_result_slot **tcam,
                                       qos_hash_result_slot **hash)
{
    if (!tcam || !hash || count == 0 || count > QOS_EA_MAX_RESULTS)
        return QOS_EA_ERR_INVALID;
    auto *t = static_cast<qos_tcam_result_slot *>(std::calloc(count, sizeof(qos_tcam_result_slot)));
    auto *h = static_cast<qos_hash_result_slot *>(std::calloc(count, sizeof(qos_hash_result_slot)));
    auto *block = static_cast<uint8_t *>(std::calloc(1, QOS_EA_KEY_BLOCK_BYTES));
    if (!t || !h || !block) {
        std::free(block);
        std::free(h);
        std::free(t);
        return QOS_EA_ERR_NOMEM;
    }
    qos_ea_chkpt_set_hash_buffer(block);
    hash_keys = reinterpret_cast<qos_hash_key_slot *>(block + QOS_EA_KEY_BLOCK_KEYS_AT);
    *tcam = t;
    *hash = h;
    return QOS_EA_OK;
}

qos_rc reallocate_result_and_key_buffers(uint32_t)
{
    if (!tcam_results || !hash_results || !hash_keys) {
        qos_tcam_result_slot *t = nullptr;
        qos_hash_result_slot *h = nullptr;
        if (qos_rc rc = allocate_result_and_key_buffers(QOS_EA_MAX_RESULTS, &t, &h))
            return rc;
        std::free(tcam_results);
        std::free(hash_results);
        tcam_results = t;
        hash_results = h;
    }
    num_result_slots = QOS_EA_MAX_RESULTS;
    return QOS_EA_OK;
}

qos_rc qos_ea_results_api_init(event_mgr_t *evm, const char *name, const qos_ea_notif_cbs *cbs)
{
    if (!evm || !name || !cbs || !cbs->prm) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr: %p %p", static_cast<void *>(evm),
                     static_cast<const void *>(name));
        return QOS_EA_ERR_INVALID;
    }
    prm_conn = rvp_prm_mgr_open(evm, 0, name, cbs->prm, 15, 0);
    if (!prm_conn) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prm_ss_open() failed, returned %d",
                     int(QOS_EA_ERR_INVALID));
        return QOS_EA_ERR_INVALID;
    }
    return reallocate_result_and_key_buffers(QOS_EA_MAX_RESULTS);
}

// ---- Programming --------------------------------------------------------------------------

qos_rc qos_ea_program_results(uint32_t action, if_qos *q, const qos_ea_resolution *res,
                              const qos_class_list &classes, uint32_t replay)
{
    qos_rc rc = program_results(action, q, res, classes, replay);
    if (q)
        qos_util_free_if_qos_tmp(q);
    if (qos_rc rc0 = reallocate_result_and_key_buffers(0)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - reallocate_result_and_key_buffers failed");
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - reallocate(0) failed, rc %d", int(rc0));
        if (rc == QOS_EA_OK)
            rc = rc0;
    }
    return rc;
}

qos_rc qos_ea_program_hash_entries(uint32_t action, if_qos *q, uint32_t n)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos");
        return QOS_EA_ERR_INVALID;
    }
    if (n > QOS_EA_MAX_RESULTS) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad args: num_classes %d num_results %d",
                     int(q->num_classes), int(n));
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t first = 0; first < n; first += QOS_EA_SRH_BLOCK_MAX) {
        uint32_t count = n - first < QOS_EA_SRH_BLOCK_MAX ? n - first : QOS_EA_SRH_BLOCK_MAX;
        qos_rc rc = qos_ea_program_one_block_hash_entries(action, q, first, count);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Hash pgm failed: rc 0x%x action %d qos_ifh 0x%llx ifh 0x%x ul_ifh "
                         "0x%x entries %d policy %s Status: %s",
                         rc, int(action), static_cast<unsigned long long>(q->qos_ifh), q->ifh,
                         q->ul_ifh, int(count), q->policy_name, cerr_strerror(rc));
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_HASH_PGM_FAILED, rc, uint64_t(action),
                         qos_ea_qos_ifh_to_string(q->qos_ifh), q->policy_name);
            return rc;
        }
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_program_one_block_hash_entries(uint32_t action, if_qos *q, uint32_t first,
                                             uint32_t count)
{
    if (!q) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos");
        return QOS_EA_ERR_INVALID;
    }
    if (count == 0 || count > QOS_EA_SRH_BLOCK_MAX) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad size %d", int(count));
        return QOS_EA_ERR_INVALID;
    }
    // In 64 bits: a first index near the top must not wrap round into range.
    uint64_t max_idx = uint64_t(first) + count - 1;
    if (max_idx >= num_result_slots || count > QOS_EA_MAX_RESULTS) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad args: max_idx %d", int(max_idx));
        return QOS_EA_ERR_INVALID;
    }
    if (action != QOS_EA_HASH_ADD && action != QOS_EA_HASH_DEL && action != QOS_EA_HASH_MOD) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t j = 0; j < count; j++)
        fill_entry(action, q, j, first + j);
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - programming hash idx %d to %d", int(first),
                 int(max_idx));
    dump_entries(action, first, count);
    uint32_t rc = send_entries(action, count);
    if (action == QOS_EA_HASH_DEL && rc == PRM_SRH_ERR_NOT_FOUND)
        rc = delete_present_entries(count);
    if (rc == QOS_EA_OK || rc == PRM_SRH_RC_EXISTS)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - Hash pgm failed: rc 0x%x action %d qos_ifh 0x%llx ifh 0x%x ul_ifh 0x%x "
                 "size %d policy %s: Status %s",
                 rc, int(action), static_cast<unsigned long long>(q->qos_ifh), q->ifh, q->ul_ifh,
                 int(count), q->policy_name, cerr_strerror(rc));
    return rc;
}
