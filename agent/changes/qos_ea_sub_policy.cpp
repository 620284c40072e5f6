// Subscriber policy changes from the interface manager: the item handler, the rate-only update
// of a subscriber and its members, the one-target modification transaction, and the deferred
// run of either.
#include "agent/changes/qos_ea_sub_policy.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/im/im_batch.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_SUBCHG_FAILED = 0x906a01;     // (step, ifh, dir, rc)
constexpr uint32_t TR_SUBCHG_DEFERRED = 0x906a02;   // (ifh, dir)
constexpr uint32_t TR_SUBCHG_SKIPPED = 0x906a03;    // (reason, instance_type, pgm)
constexpr uint32_t TR_SUBCHG_MEMBER = 0x906a04;     // (step, ifh, ul_ifh, rc)
constexpr size_t NAME_BYTES = QOS_POLICY_NAME_SIZE; // 65
constexpr size_t CHKSUM_BYTES = 16;
constexpr uint32_t PWHE_MAX_MEMBERS = 64;

qos_rc refuse_multi_policy(const im_caps_record *)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc refuse_members(qos_ea_caps_tgt_info *, const im_ul_list *, const qos_ea_init_data_hdr *)
{
    return QOS_EA_ERR_INVALID;
}
qos_ea_sub_policy_ops sub_ops = {refuse_multi_policy, refuse_members};

bool is_subscriber_kind(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

qos_target target_of(uint32_t ifh, uint32_t dir)
{
    return {0, 0, ifh, dir ? 1u : 0u, {}};
}

void copy_name(char *dst, const char *src)
{
    size_t n = src ? strnlen(src, NAME_BYTES - 1) : 0;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Releases the interface's reference on the version `hd` of `name`: an older or newer version
// downloaded under the same name stays held.
void release_policy(const char *name, const void *hd, uint32_t ifh, uint32_t dir)
{
    qos_target target = target_of(ifh, dir);
    char err[256] = {};
    int rc = qos_client_free_policy_hd(name, hd, &target, err);
    if (rc != 0)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_free_policy %s ifh 0x%x failed: %s", name,
                     ifh, cerr_strerror(qos_rc(rc)));
}

// The slot that names the record's current policy: the RADIUS name of an attribute policy.
const char *current_name(const if_qos *rec)
{
    if (rec->radius_policy_name && plwkr_pmap_is_attr_policy(rec->policy_handle, 0))
        return rec->radius_policy_name;
    return rec->policy_name;
}

// Puts the old policy of `upd` back into the record: handle, name, header and, for an attribute
// policy, the checksum text it is known by; a RADIUS buffer this change allocated goes again.
void restore_old_policy(if_qos *rec, const bng_params &upd)
{
    qos_ea_set_if_qos_policy(rec, upd.old_pmap_hd, upd.old_policy_name, upd.old_init_data,
                             upd.old_name_is_policy_name);
    if (!upd.old_name_is_policy_name) {
        uint8_t chksum[CHKSUM_BYTES] = {};
        qos_target target = target_of(rec->ifh, rec->dir);
        if (qos_client_get_pmap_rateless_chksum(upd.old_pmap_hd, chksum, &target, 0) == 0)
            qos_ea_convert_rateless_chk_sum_to_str(chksum, rec->policy_name);
    }
    if (upd.radius_name_allocated) {
        std::free(rec->radius_policy_name);
        rec->radius_policy_name = nullptr;
    }
}

// Whether the interface is a sub-interface; 0 or the lookup's failure. No interface is none.
qos_rc is_subinterface(uint32_t ifh, bool *out)
{
    *out = false;
    if (ifh == 0)
        return QOS_EA_OK;
    ifh_info_t info{};
    qos_rc rc = ifh_info(ifh, &info);
    *out = rc == QOS_EA_OK &&
           (info.pm_type == TSR_PM_MAPPED_IFT_SUB || info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB);
    return rc;
}

const qos_ea_init_data_hdr *hdr_of(const if_qos *rec)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(rec->init_data);
}

// Fills the broadband part of `upd` (values and change bits) from the old record and the new
// header, leaving the rest of the update record as it is.
void fill_bng_part(const if_qos *old_rec, const void *new_hdr, bng_params *upd)
{
    bng_params fresh;
    get_bng_params(old_rec, new_hdr, &fresh);
    std::memcpy(upd, &fresh, offsetof(bng_params, chgd) + sizeof fresh.chgd);
}

// Gives a member record the parent's new policy: handle, change mark, name and checksum. A
// member takes the name where the parent keeps it, with a RADIUS buffer of its own when needed.
qos_rc give_member_policy(if_qos *member, const if_qos *parent)
{
    member->policy_handle = parent->policy_handle;
    member->pwhe_flags = uint8_t((member->pwhe_flags & ~IF_QOS_PWHE_NAME_SWAP) |
                                 (parent->pwhe_flags & IF_QOS_PWHE_NAME_SWAP));
    if (parent->radius_policy_name) {
        if (!member->radius_policy_name) {
            member->radius_policy_name = static_cast<char *>(std::calloc(1, NAME_BYTES));
            if (!member->radius_policy_name) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - malloc failed for radius_policy_name");
                return QOS_EA_ERR_NOMEM;
            }
        }
        copy_name(member->radius_policy_name, parent->radius_policy_name);
    } else {
        copy_name(member->policy_name, parent->policy_name);
    }
    std::memcpy(member->policy_chksum, parent->policy_chksum, CHKSUM_BYTES);
    return QOS_EA_OK;
}

// One member's rate update at the parent's values; 0 or the failure.
qos_rc update_member(if_qos *member, const if_qos *parent, const bng_params &upd)
{
    qos_rc rc = give_member_policy(member, parent);
    if (rc == QOS_EA_OK)
        rc = qos_ea_update_bw_change(member, nullptr, upd.ref_bw_kbps, parent->ancp_bw_configured,
                                     parent->bundle_bw_programed, 1, 1, 1, upd);
    if (rc == QOS_EA_OK) {
        member->pwhe_flags &= uint8_t(~IF_QOS_PWHE_NAME_SWAP);
        return QOS_EA_OK;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_MEMBER, "qos_ea_update_bw_change", member->ifh,
                 member->ul_ifh, rc);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - if_qos %p ifh: %x updating if_qos->ancp_bw_configured %u "
                 "if_qos->ancp_bw_programed %u to new_bw: %u failed: %s",
                 static_cast<void *>(member), member->ifh, member->ancp_bw_configured,
                 member->ancp_bw_programed, upd.ref_bw_kbps, cerr_strerror(rc));
    return rc;
}

// Looks up the member record of (ifh, member, base link); 0 with it, or the lookup's failure
// (QOS_EA_ERR_INVALID when there is none).
qos_rc member_record(const if_qos *parent, uint32_t mbr_ifh, uint32_t base_ifh, if_qos **out)
{
    qos_rc rc = qos_util_search_if_qos(parent->ifh, mbr_ifh, base_ifh, parent->dir, out, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ul_ifh search_if_qos fails\n");
        return rc;
    }
    if (!*out) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_util_search_if_qos() cannot find if_qos for ifh %x", mbr_ifh);
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// The members of a subscriber on a bundle, in slot order (a satellite member over an ICL once
// per base link).
qos_rc update_bundle_members(if_qos *rec, bool parent_is_subif, const bng_params &upd)
{
    qos_rc rc = qos_ea_chkpt_save_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos chkpt failed ifh 0x%x\n", rec->ifh);
        return rc;
    }
    uint32_t parent = hdr_of(rec)->parent_ifhandle;
    bsdb *db = nullptr;
    rc = bsdb_search(parent_is_subif ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_BUNDLE_MAIN, parent,
                     rec->dir, &db, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:bsdb_search failed ifh 0x%x dir %d", __func__,
                     parent, int(rec->dir));
        return rc;
    }
    if (!db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_MEMBER, "bsdb NULL", rec->ifh, parent, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:bsdb is NULL", __func__);
        return QOS_EA_OK;
    }
    // A line hanging from one placeholder parent for all its members: the parent's reference is
    // that of the member it served last, and each member record is resolved at its own member's
    // reference, as the line's attach and an ANCP rate resolve it.
    subscriber_info si{};
    bool own_refs = qos_ea_get_subscriber_info(rec->ifh, rec->init_data, rec->dir, &si) == 0;
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t mbr = db->mbr_ifh[slot];
        uint32_t bases[SAT_BASE_MAX];
        uint32_t num_bases = mbr ? qos_util_member_bases(mbr, rec->dir, bases) : 0;
        for (uint32_t b = 0; b < num_bases; b++) {
            if_qos *member = nullptr;
            rc = member_record(rec, mbr, bases[b], &member);
            bng_params own = upd;
            if (rc == QOS_EA_OK && own_refs)
                own.ref_bw_kbps = qos_ea_subscriber_record_ref_kbps(member, si);
            if (rc == QOS_EA_OK)
                rc = update_member(member, rec, own);
            if (rc != QOS_EA_OK)
                return rc;
        }
    }
    return QOS_EA_OK;
}

// The pin-down members of a PWHE subscriber, in the target's order.
qos_rc update_pwhe_members(if_qos *rec, qos_ea_caps_tgt_info *tgt, const bng_params &upd)
{
    for (uint32_t i = 0; i < tgt->mbr_count && tgt->member_info; i++) {
        qos_ea_member_info &m = tgt->member_info[i];
        if (!m.mbr_ifh) {
            m.mbr_status = QOS_EA_ERR_INVALID;
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - program mbr: ul_ifh 0x%x, ul_id %d", m.mbr_ifh, int(i));
        if_qos *member = nullptr;
        qos_rc rc = member_record(rec, m.mbr_ifh, 0, &member);
        if (rc == QOS_EA_OK)
            rc = update_member(member, rec, upd);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return QOS_EA_OK;
}

// ---- The one-target transaction ------------------------------------------------------------

// Runs verify, apply and end of the record's change to the policy its `policy_handle` names.
// A refused verify restores the old policy in the record; a failed apply re-applies it from
// the old handle and header (the record is replaced then). 0 or the failing stage's code.
qos_rc subscriber_transaction(if_qos *rec, const bng_params &upd)
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - function entry");
    auto *targets = static_cast<plcy_target *>(std::calloc(1, sizeof(plcy_target)));
    if (!targets)
        return QOS_EA_ERR_NOMEM;
    plcy_tgt record{};
    record.phd = rec->policy_handle;
    record.num_targets = 1;
    record.modify_flags = 1;
    record.targets = targets;
    // The removal takes off what is programmed, found under the old handle and name; the new
    // header stays for the add.
    uint8_t new_init[INIT_HDR_BYTES];
    std::memcpy(new_init, rec->init_data, sizeof new_init);
    restore_old_policy(rec, upd);
    std::memcpy(rec->init_data, new_init, sizeof new_init);
    record.targets[0].ifh = rec->ifh;
    record.targets[0].dir = rec->dir ? 1 : 0;
    const plcy_mp_word none{};
    char err[256] = {};
    qos_rc rc = pl_mod_func(0, &record, PL_MOD_ACTION_VERIFY, err, 0, 0, 1, 1, 0, none);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: pl_mod_func failed for verify: %s\n", __func__,
                     cerr_strerror(rc));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_FAILED, "pl_mod_func", rec->ifh, rec->dir, rc);
        (void)pl_mod_func(0, &record, PL_MOD_ACTION_ABORT, err, 0, 1, 0, 1, 0, none);
        // Nothing was reprogrammed: the record takes its old header again.
        std::memcpy(rec->init_data, upd.old_init_data, sizeof rec->init_data);
    } else {
        // From here the record may be removed and added again: it is not read any more.
        rc = pl_mod_func(0, &record, PL_MOD_ACTION_APPLY, err, 0, 0, 1, 1, 0, none);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: pl_mod_func failed for apply: %s\n", __func__,
                         cerr_strerror(rc));
            // The interface goes back to its old policy, named by its old header.
            if (if_info *first = pl_mod_if_info_db_get_next(nullptr)) {
                first->pmap_hd = upd.old_pmap_hd;
                std::memcpy(first->init_data, upd.old_init_data, sizeof first->init_data);
                auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(first->init_data);
                std::memset(hdr->policy_name, 0, sizeof hdr->policy_name);
                std::memcpy(hdr->policy_name, upd.old_policy_name,
                            strnlen(upd.old_policy_name, sizeof hdr->policy_name - 1));
            }
            // In best effort: an interface the old policy cannot go back on either is left a
            // placeholder shown inconsistent, as every other target of a failed apply.
            (void)pl_mod_func(0, &record, PL_MOD_ACTION_APPLY_AGAIN, err, 0, 1, 1, 1, 0, none);
        } else {
            (void)pl_mod_func(0, &record, PL_MOD_ACTION_END, err, 0, 1, 1, 1, 0, none);
        }
    }
    std::free(record.targets);
    return rc;
}

// ---- The change carried out ----------------------------------------------------------------

// Step 21.3 and 21.4: the rates of the new policy programmed in place; on failure the old
// policy is put back and its rates programmed again. Releases the policy that is given up.
qos_rc carry_out_rates(if_qos *rec, qos_ea_caps_tgt_info *tgt, const bng_params &upd)
{
    char new_name[NAME_BYTES];
    copy_name(new_name, current_name(rec));
    void *new_hd = rec->policy_handle;
    bool attr = plwkr_pmap_is_attr_policy(rec->policy_handle, 0) != 0;
    rec->pwhe_flags |= IF_QOS_PWHE_NAME_SWAP;
    qos_rc rc = qos_ea_notify_update_subscriber_members(rec, tgt, upd);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_notify_update_subscriber()  fails, %d",
                     int(rc));
        restore_old_policy(rec, upd);
        (void)qos_ea_notify_update_subscriber_members(rec, tgt, upd);
        release_policy(new_name, new_hd, rec->ifh, rec->dir);
        return rc;
    }
    (void)plwkr_pmap_get_chk_sum_dep_obj2(rec->policy_handle, rec->policy_chksum, nullptr, 0);
    copy_name(attr && rec->radius_policy_name ? rec->radius_policy_name : rec->policy_name,
              hdr_of(rec)->policy_name);
    qos_rc save = qos_ea_chkpt_save_if_qos(rec);
    if (save != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos chkpt failed ifh 0x%x\n", rec->ifh);
    release_policy(upd.old_policy_name, upd.old_pmap_hd, rec->ifh, rec->dir);
    return save;
}

// Step 20: the transaction, releasing the policy that is given up.
qos_rc carry_out_transaction(if_qos *rec, const bng_params &upd)
{
    char new_name[NAME_BYTES];
    copy_name(new_name, current_name(rec));
    void *new_hd = rec->policy_handle;
    uint32_t ifh = rec->ifh, dir = rec->dir;
    qos_target target = target_of(ifh, dir);
    uint32_t held = qos_client_policy_ref_count_hd(new_name, new_hd, &target);
    qos_rc rc = subscriber_transaction(rec, upd);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pl_mod_func_subscriber() fails, %d", int(rc));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_FAILED, "pl_mod_func_subscriber", ifh, dir, rc);
        // A failed add of the new policy has released its reference already.
        if (qos_client_policy_ref_count_hd(new_name, new_hd, &target) == held)
            release_policy(new_name, new_hd, ifh, dir);
        return rc;
    }
    release_policy(upd.old_policy_name, upd.old_pmap_hd, ifh, dir);
    return QOS_EA_OK;
}

// ---- The item ------------------------------------------------------------------------------

// One change in progress: the item, the record and what the steps found.
struct change {
    const im_caps_record *item = nullptr;
    uint32_t dir = 0;
    if_qos *rec = nullptr;
    qos_ea_caps_tgt_info *tgt = nullptr;
    qos_ea_init_data_hdr item_hdr{}; // the item's header in host order, before decoding
    std::vector<uint8_t> init;       // the item's init data, decoded in place
    void *new_hd = nullptr;
    char new_name[NAME_BYTES] = {};
    bng_params upd{};
    uint8_t old_chksum[CHKSUM_BYTES] = {};
    char old_policy_name_slot[NAME_BYTES] = {}; // the record's policy_name before the change

    qos_ea_init_data_hdr *new_hdr()
    {
        return reinterpret_cast<qos_ea_init_data_hdr *>(init.data());
    }
    qos_target target() const { return target_of(item->ifh, dir); }
};

// Step 5: the target of a PWHE subscriber with its members; 0 or the failure.
qos_rc build_pwhe_target(change &c)
{
    const im_caps_record *item = c.item;
    uint32_t count = item->latest.count;
    if (count == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Zero UL intf count received from IM during handle_policy for ifh: 0x%x, "
                     "repl type: %u, IM resync done: %u",
                     item->ifh, item->repl_type, 0u);
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - UL intf count %d received from IM during handle_policy_change for ifh: "
                 "0x%x, repl type: %u",
                 int(count), item->ifh, item->repl_type);
    // A PWHE interface has at most one member per slot.
    if (count > PWHE_MAX_MEMBERS)
        return QOS_EA_ERR_INVALID;
    auto *tgt = static_cast<qos_ea_caps_tgt_info *>(std::calloc(1, sizeof(qos_ea_caps_tgt_info)));
    if (!tgt) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Malloc failed");
        return QOS_EA_ERR_INVALID;
    }
    c.tgt = tgt;
    tgt->member_info =
        static_cast<qos_ea_member_info *>(std::calloc(count, sizeof(qos_ea_member_info)));
    if (!tgt->member_info) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - calloc failed for member_info for ifh: 0x%x, ul intf count: %u",
                     item->ifh, count);
        return QOS_EA_ERR_NOMEM;
    }
    tgt->ifh = item->ifh;
    tgt->if_qos = c.rec;
    tgt->intf_type = c.item_hdr.intf_type;
    tgt->mbr_count = count;
    tgt->dir = c.dir;
    std::memcpy(tgt->init_data, &c.item_hdr, sizeof tgt->init_data);
    tgt->policy_handle = c.rec->policy_handle;
    return sub_ops.fill_member_info(tgt, &item->latest, &c.item_hdr);
}

// Steps 6 to 8: the old state remembered and the new attachment data downloaded.
qos_rc remember_and_download(change &c)
{
    if_qos *rec = c.rec;
    qos_target target = c.target();
    std::memcpy(c.upd.old_init_data, rec->init_data, sizeof c.upd.old_init_data);
    c.upd.old_pmap_hd = rec->policy_handle;
    int crc = qos_client_get_pmap_rateless_chksum(rec->policy_handle, c.old_chksum, &target, 0);
    if (crc != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_get_pmap_rateless_chksum failed");
        return qos_rc(crc);
    }
    bool old_attr = plwkr_pmap_is_attr_policy(rec->policy_handle, 0) != 0;
    const char *old_name = rec->policy_name;
    c.upd.old_name_is_policy_name = 1;
    if (old_attr && rec->radius_policy_name) {
        old_name = rec->radius_policy_name;
        c.upd.old_name_is_policy_name = 0;
    } else if (!old_attr && rec->radius_policy_name) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_SKIPPED,
                     "none PQOS policy with allocated radius_policy_name", rec->instance_type,
                     rec->pgm);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - none PQOS policy with allocated radius_policy_name");
        return QOS_EA_OK;
    }
    copy_name(c.upd.old_policy_name, old_name);
    copy_name(c.old_policy_name_slot, rec->policy_name);

    uint8_t *bufs[1] = {c.init.data()};
    uint64_t sizes[1] = {c.init.size()};
    uint32_t status[1] = {0};
    init_data_result res{};
    res.status = status;
    int drc = qos_client_process_init_data(bufs, sizes, &target, 1, 0, &res);
    qos_rc rc = drc != 0 ? qos_rc(drc) : status[0];
    if (rc == QOS_EA_OK && (!res.handles || !res.names))
        rc = QOS_EA_ERR_INVALID;
    if (rc == QOS_EA_OK) {
        c.new_hd = reinterpret_cast<void *>(res.handles[0]);
        copy_name(c.new_name, res.names[0]);
        std::memset(c.new_hdr()->policy_name, 0, sizeof c.new_hdr()->policy_name);
        std::memcpy(c.new_hdr()->policy_name, c.new_name,
                    strnlen(c.new_name, sizeof c.new_hdr()->policy_name - 1));
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_process_init_data () failed: %s",
                     cerr_strerror(rc));
    }
    if (res.names)
        for (uint32_t i = 0; i < res.num_names; i++)
            std::free(res.names[i]);
    std::free(res.names);
    std::free(res.handles);
    return rc;
}

// The change given up before the record took the new policy: the new reference goes and the
// record keeps its old header and names.
qos_rc give_up_early(change &c, qos_rc rc)
{
    release_policy(c.new_name, c.new_hd, c.rec->ifh, c.dir);
    std::memcpy(c.rec->init_data, c.upd.old_init_data, sizeof c.upd.old_init_data);
    copy_name(c.rec->policy_name, c.old_policy_name_slot);
    if (c.upd.radius_name_allocated) {
        std::free(c.rec->radius_policy_name);
        c.rec->radius_policy_name = nullptr;
    } else if (!c.upd.old_name_is_policy_name && c.rec->radius_policy_name) {
        copy_name(c.rec->radius_policy_name, c.upd.old_policy_name);
    }
    return rc;
}

// Step 10: the same policy object with only broadband overhead changes. The classification
// results are rebuilt by the refresh walk of a re-resolution, which needs the subscriber's
// reference bandwidth; an overhead change alone is marked so that the update is not skipped
// as unchanged.
qos_rc same_policy_overhead(change &c)
{
    if_qos *rec = c.rec;
    release_policy(c.new_name, c.new_hd, rec->ifh, c.dir);
    subscriber_info si{};
    qos_rc rc = qos_ea_get_subscriber_info(rec->ifh, rec->init_data, c.dir, &si);
    if (rc != QOS_EA_OK) {
        std::memcpy(rec->init_data, c.upd.old_init_data, sizeof c.upd.old_init_data);
        return rc;
    }
    c.upd.ref_bw_kbps = si.ref_bw;
    if (!(c.upd.chgd & BNG_ATM_CELL_TAX_CHGD))
        c.upd.chgd |= BNG_RATE_ONLY_CHGD;
    return qos_ea_notify_update_subscriber_members(rec, c.tgt, c.upd);
}

// Step 12: the slot the new name goes to. 0 or QOS_EA_ERR_NOMEM.
qos_rc place_new_name(change &c, bool new_attr)
{
    if_qos *rec = c.rec;
    if (!new_attr) {
        copy_name(rec->policy_name, c.new_name);
        return QOS_EA_OK;
    }
    if (!rec->radius_policy_name) {
        rec->radius_policy_name = static_cast<char *>(std::calloc(1, NAME_BYTES));
        if (!rec->radius_policy_name) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - malloc failed for radius_policy_name");
            return QOS_EA_ERR_NOMEM;
        }
        c.upd.radius_name_allocated = 1;
    }
    copy_name(rec->radius_policy_name, c.new_name);
    return QOS_EA_OK;
}

// Step 17: bit 0x20 when only the rates differ.
void mark_rate_only(change &c, const qos_ea_init_data_hdr *old_hdr, const uint8_t *new_chksum,
                    bool new_attr)
{
    if (!qos_ea_policy_class_names_equal(c.new_hdr(), old_hdr))
        return;
    if (!new_attr || c.upd.old_name_is_policy_name) {
        if (plwkr_compare_chk_sum(new_chksum, c.old_chksum) == 0)
            c.upd.chgd |= BNG_RATE_ONLY_CHGD;
        return;
    }
    char text[NAME_BYTES] = {};
    qos_ea_convert_rateless_chk_sum_to_str(new_chksum, text);
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - %s,new checksum: %s\n", c.rec->policy_name, text);
    if (std::strncmp(c.rec->policy_name, text, NAME_BYTES) == 0)
        c.upd.chgd |= BNG_RATE_ONLY_CHGD;
}

// Step 21.1 and 21.2: the new policy verified and resolved at the subscriber's reference
// bandwidth, programming nothing. 0 or the refusal.
qos_rc verify_and_resolve(change &c)
{
    if_qos *rec = c.rec;
    qos_ea_verify_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.init_data = c.new_hdr();
    ctx.mapped_ift = rec->mapped_ift;
    qos_target target = c.target();
    uint32_t ancp = c.new_hdr()->qos_bw_kbps;
    qos_rc rc = qos_ea_verify_policy(rec->policy_handle, &ctx, c.dir, &target, c.upd.ref_bw_kbps,
                                     ancp, 1, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_verify_policy failed: ifh: %x dir: %u ref_bw: %u kbps ancp: %u "
                     "kbps error: %s",
                     rec->ifh, c.dir, c.upd.ref_bw_kbps, ancp, cerr_strerror(rc));
        return rc;
    }
    qos_ea_resolution res; // a check: nothing of it is kept
    qos_port_shaper_pair l1 = {0, 0};
    rc = qos_resolve_policy(rec->policy_handle, rec->ifh, {c.upd.ref_bw_kbps, QOS_RATE_UNIT_KBPS},
                            {0, QOS_RATE_UNIT_KBPS}, 1, c.dir, &res,
                            qos_ea_bw_change_resolver_flags(rec, c.upd), &l1, c.upd.igmp_bw_usage,
                            c.upd.min_shape_bw, {rec->bundle_bw_programed, QOS_RATE_UNIT_KBPS},
                            {0, QOS_RATE_UNIT_KBPS});
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_resolve_policy() failed with rc %s",
                     cerr_strerror(rc));
    return rc;
}

// Steps 9 to 21 once the new attachment data is downloaded.
qos_rc apply_change(change &c)
{
    if_qos *rec = c.rec;
    fill_bng_part(rec, c.new_hdr(), &c.upd);
    std::memcpy(rec->init_data, c.new_hdr(), sizeof rec->init_data);
    if (c.new_hd == rec->policy_handle &&
        (c.upd.chgd & (BNG_L2_OVERHEAD_CHGD | BNG_ATM_CELL_TAX_CHGD | BNG_L2_OVHD_OFFSET_CHGD)))
        return same_policy_overhead(c);

    qos_target target = c.target();
    uint8_t new_chksum[CHKSUM_BYTES] = {};
    int crc = qos_client_get_pmap_rateless_chksum(c.new_hd, new_chksum, &target, 1);
    if (crc != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_get_pmap_rateless_chksum failed");
        return give_up_early(c, qos_rc(crc));
    }
    bool new_attr = plwkr_pmap_is_attr_policy(c.new_hd, 0) != 0;
    qos_rc rc = place_new_name(c, new_attr);
    if (rc != QOS_EA_OK)
        return give_up_early(c, rc);
    if ((rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) || rec->instance_type == IF_QOS_INSTANCE_DUMMY ||
        (rec->pgm & IF_QOS_PGM_TEARDOWN)) {
        if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Policy update received for if_qos which is in "
                                           "defer queue for deletion\n");
        else
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_SKIPPED,
                         "Dummy or delete flag set for if_qos", rec->instance_type, rec->pgm);
        // The record keeps the new name, so the reference it holds is the new one.
        release_policy(c.upd.old_policy_name, c.upd.old_pmap_hd, rec->ifh, c.dir);
        return QOS_EA_OK;
    }
    rec->policy_handle = c.new_hd;
    subscriber_info si{};
    rc = qos_ea_get_subscriber_info(rec->ifh, c.new_hdr(), c.dir, &si);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - %s:qos_ea_get_subscriber_info() failed forifh:%x rc:%s", __func__,
                     rec->ifh, cerr_strerror(rc));
        // The record keeps the policy it has programmed.
        rec->policy_handle = c.upd.old_pmap_hd;
        return give_up_early(c, rc);
    }
    qos_ea_init_data_hdr old_hdr;
    std::memcpy(&old_hdr, c.upd.old_init_data, sizeof old_hdr);
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - New Policy/SPI %s/%s Old Policy/SPI %s/%s",
                 c.new_hdr()->policy_name, c.new_hdr()->instance_name, old_hdr.policy_name,
                 old_hdr.instance_name);
    mark_rate_only(c, &old_hdr, new_chksum, new_attr);
    c.upd.ref_bw_kbps = si.ref_bw;

    if (qos_ea_state_is_ready(rec->ifh, c.dir) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - EA IS DOWN, defering policy change notify");
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_DEFERRED, rec->ifh, c.dir);
        // The change already waiting keeps the policy programmed before it as the one to give
        // up: the policy this change replaces was never programmed and goes now.
        if (rec->flags & IF_QOS_FLAG_SUBSCRIBER_DEFERRED)
            release_policy(c.upd.old_policy_name, c.upd.old_pmap_hd, rec->ifh, c.dir);
        qos_ea_defer_params params;
        static_assert(sizeof params == sizeof c.upd);
        std::memcpy(params.bytes, &c.upd, sizeof c.upd);
        qos_ea_defer_enqueue_data(rec, c.new_hdr()->qos_bw_kbps, QOS_EA_DEFER_SUBSCRIBER, params);
        return QOS_EA_OK;
    }
    if (!(c.upd.chgd & BNG_RATE_ONLY_CHGD) || (rec->pwhe_flags & IF_QOS_PWHE_CLASS_ID))
        return carry_out_transaction(rec, c.upd);
    rc = verify_and_resolve(c);
    if (rc != QOS_EA_OK) {
        restore_old_policy(rec, c.upd);
        release_policy(c.new_name, c.new_hd, rec->ifh, c.dir);
        return rc;
    }
    return carry_out_rates(rec, c.tgt, c.upd);
}

// Steps 1 to 21; returns the status of the reply.
qos_rc policy_change_status(change &c)
{
    const im_caps_record *item = c.item;
    if (!item->init_data) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: init_data is zero\n", __func__);
        qos_ea_trace(pmod_ltrace, TR_SUBCHG_FAILED, "init_data is zero", item->ifh, 0, 0);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = qos_ea_init_data_hdr_to_host(item->init_data, item->init_data_size_bytes,
                                             &c.item_hdr, qos_ea_ltrace_w_ctx);
    if (rc != QOS_EA_OK)
        return rc;
    c.dir = qos_ea_caps_to_qos_caps_type(item->caps) == 0 ? 0 : 1;
    uint32_t policy_type = 0;
    uint64_t info = 0;
    // Only a classification-plus-queuing pair is re-processed as one: an interface with one
    // policy has an entry of type 0 there.
    if (qos_ea_get_policy_type_and_info(item->ifh, c.dir, &policy_type, &info) == 1 &&
        policy_type == 1)
        return sub_ops.process_init_data_multi_policy(item);
    rc = qos_util_search_if_qos(item->ifh, 0, 0, c.dir, &c.rec, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() ifh %x failed: %s", item->ifh,
                     cerr_strerror(rc));
        return rc;
    }
    if (!c.rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - %s:qos_util_search_if_qos() cannot find if_qos for ifh %x", __func__,
                     item->ifh);
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_FAILED, "if_qos is NULL", item->ifh, c.dir, 0);
        return QOS_EA_OK;
    }
    if (!is_subscriber_kind(c.rec->mapped_ift)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid dual policy combination");
        return QOS_EA_ERR_NOT_SUBSCRIBER;
    }
    if (item->repl_type == IM_REPL_TYPE_LISTS &&
        c.rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        rc = build_pwhe_target(c);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // The download decodes the header in place: it works on a copy of the item's data.
    c.init.assign(item->init_data, item->init_data + item->init_data_size_bytes);
    c.upd.old_name_is_policy_name = 1;
    rc = remember_and_download(c);
    if (rc != QOS_EA_OK || !c.new_hd)
        return rc;
    return apply_change(c);
}

// A queued change may have been overtaken by later ones while it waited: its broadband values
// and its rate-only mark are taken afresh from the old policy it holds and the record's latest.
void refresh_queued_change(const if_qos *rec, bng_params *upd)
{
    auto *old_rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!old_rec)
        return;
    std::memcpy(old_rec->init_data, upd->old_init_data, sizeof old_rec->init_data);
    fill_bng_part(old_rec, rec->init_data, upd);
    std::free(old_rec);
    qos_target target = target_of(rec->ifh, rec->dir);
    uint8_t old_sum[CHKSUM_BYTES] = {}, new_sum[CHKSUM_BYTES] = {};
    qos_ea_init_data_hdr old_hdr;
    std::memcpy(&old_hdr, upd->old_init_data, sizeof old_hdr);
    if (qos_ea_policy_class_names_equal(hdr_of(rec), &old_hdr) &&
        qos_client_get_pmap_rateless_chksum(upd->old_pmap_hd, old_sum, &target, 0) == 0 &&
        qos_client_get_pmap_rateless_chksum(rec->policy_handle, new_sum, &target, 0) == 0 &&
        plwkr_compare_chk_sum(old_sum, new_sum) == 0)
        upd->chgd |= BNG_RATE_ONLY_CHGD;
}

// The defer list runs while the agent is still Out of sync, when no transaction can open: a
// queued change that needs one is queued again and the list run once the agent is In sync.
event_timer_t *requeue_timer;
constexpr uint64_t REQUEUE_FIRST_MS = 1, REQUEUE_RETRY_MS = 1000;

void run_requeued(event_timer_t *, void *)
{
    if (!qos_ea_state_is_in_sync())
        return; // the timer fires again
    event_timer_destroy(requeue_timer);
    requeue_timer = nullptr;
    qos_ea_process_defer_list();
}

void requeue_change(if_qos *rec, const bng_params &upd)
{
    qos_ea_defer_params params;
    std::memcpy(params.bytes, &upd, sizeof upd);
    qos_ea_defer_enqueue_data(rec, hdr_of(rec)->qos_bw_kbps, QOS_EA_DEFER_SUBSCRIBER, params);
    if (!requeue_timer && qos_ea_evm)
        requeue_timer = event_timer_create(qos_ea_evm, REQUEUE_FIRST_MS, REQUEUE_RETRY_MS,
                                           run_requeued, nullptr);
}

} // namespace

void qos_ea_sub_policy_set_ops(const qos_ea_sub_policy_ops *ops)
{
    sub_ops = ops ? *ops : qos_ea_sub_policy_ops{refuse_multi_policy, refuse_members};
}

qos_rc qos_ea_notify_update_subscriber_members(if_qos *rec, qos_ea_caps_tgt_info *tgt,
                                               const bng_params &upd)
{
    qos_ea_debug(QOS_EA_DBG_RATE_TRACE,
                 "%s - Notify bw change called for ifh %x if_qos %p new_bw %d", rec->ifh,
                 static_cast<void *>(rec), int(upd.ref_bw_kbps));
    bool parent_is_subif = false;
    qos_rc rc = is_subinterface(hdr_of(rec)->parent_ifhandle, &parent_is_subif);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBCHG_FAILED, "ifh_is_subinterface", rec->ifh,
                     rec->dir, rc);
        rec->pwhe_flags &= uint8_t(~IF_QOS_PWHE_NAME_SWAP);
        return rc;
    }
    if (!rec->policy_handle) {
        rec->pwhe_flags &= uint8_t(~IF_QOS_PWHE_NAME_SWAP);
        return QOS_EA_OK;
    }
    (void)plwkr_pmap_get_chk_sum_dep_obj2(rec->policy_handle, rec->policy_chksum, nullptr, 0);
    if (rec->bndl && rec->ul_ifh == 0) {
        rc = update_bundle_members(rec, parent_is_subif, upd);
    } else if (tgt && rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER && rec->ul_ifh == 0) {
        rc = update_pwhe_members(rec, tgt, upd);
    } else {
        rc = qos_ea_update_bw_change(rec, nullptr, upd.ref_bw_kbps, rec->ancp_bw_configured,
                                     rec->bundle_bw_programed, 1, 1, 1, upd);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - if_qos %p ifh: %x updating to new_bw: %u failed: %s",
                         static_cast<void *>(rec), rec->ifh, upd.ref_bw_kbps, cerr_strerror(rc));
    }
    rec->pwhe_flags &= uint8_t(~IF_QOS_PWHE_NAME_SWAP);
    qos_ea_debug(QOS_EA_DBG_RATE_TRACE, "%s - returns %s", cerr_strerror(rc));
    return rc;
}

qos_rc qos_ea_notify_update_subscriber(if_qos *rec, const qos_ea_defer_params *params)
{
    if (!rec || !params)
        return QOS_EA_ERR_INVALID;
    bng_params upd;
    std::memcpy(&upd, params->bytes, sizeof upd);
    return qos_ea_notify_update_subscriber_members(rec, nullptr, upd);
}

qos_rc pl_mod_func_subscriber(if_qos *rec, const qos_ea_defer_params *params)
{
    if (!rec || !params)
        return QOS_EA_ERR_INVALID;
    bng_params upd;
    std::memcpy(&upd, params->bytes, sizeof upd);
    return subscriber_transaction(rec, upd);
}

void qos_ea_apply_subscriber_policy_change(if_qos *rec, const qos_ea_defer_params *params)
{
    if (!rec || !params)
        return;
    bng_params upd;
    std::memcpy(&upd, params->bytes, sizeof upd);
    refresh_queued_change(rec, &upd);
    bool rates_only = upd.chgd & BNG_RATE_ONLY_CHGD;
    if (!rates_only && !qos_ea_state_is_in_sync()) {
        requeue_change(rec, upd);
        return;
    }
    uint32_t ifh = rec->ifh;
    qos_rc rc = rates_only ? carry_out_rates(rec, nullptr, upd) : carry_out_transaction(rec, upd);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - deferred policy change of ifh 0x%x failed: %s", ifh,
                     cerr_strerror(rc));
}

void qos_ea_handle_policy_change(const im_caps_record *item, uint32_t cb_handle)
{
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - Entry");
    if (!item) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL caps");
        return;
    }
    change c;
    c.item = item;
    qos_rc status = policy_change_status(c);
    qos_ea_free_target_info(c.tgt);
    qos_ea_im_reply_single(IM_CMD_INIT_DATA_UPD, cb_handle, item->caps, IM_DPC_POLICY_CHANGE,
                           item->ifh, status);
}
