// Undo of one if_qos in any stage of programming: the attach roads' cleanup and the deferred
// delete of the defer list.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_UNDO_FAILED = 0x903687;     // (rc, ifh, dir)
constexpr uint32_t TR_UNDO_MBR_FAILED = 0x903686; // (rc, ifh, ul_ifh, dir)

bool is_subscriber_kind(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

bool is_member_record(const if_qos *rec)
{
    return (rec->bndl && rec->ul_id < QOS_UL_ID_PARENT) ||
           (rec->is_all_np_virtual_interface && rec->ul_ifh);
}

uint32_t parent_of(const if_qos *rec)
{
    qos_ea_init_data_hdr h;
    std::memcpy(&h, rec->init_data, sizeof h);
    return h.parent_ifhandle;
}

// Writes again the micro-IDB words of subscriber `sub` (its own record's, or those of the member
// records that wrote them): a parent's words written into them, or cleared with the parent's,
// give way to the subscriber's own.
qos_rc rewrite_subscriber_words(if_qos *sub)
{
    qos_rc result = QOS_EA_OK;
    bool members = false;
    for (if_qos *q = qos_ea_bundle_first_record(sub->ifh); q; q = qos_ea_bundle_next_record(q)) {
        if (!q->ul_ifh || q->dir != sub->dir)
            continue;
        members = true;
        if ((q->pgm & IF_QOS_PGM_UIDB) && !(q->pgm & IF_QOS_PGM_UIDB_NOTED)) {
            qos_rc rc = qos_ea_program_uidb_add_internal(q);
            if (result == QOS_EA_OK)
                result = rc;
        }
    }
    if (!members && (sub->pgm & IF_QOS_PGM_UIDB))
        result = qos_ea_program_uidb_add_internal(sub);
    return result;
}

struct rewrite_walk {
    qos_rc rc = QOS_EA_OK;
};

int rewrite_one(void *data, uint16_t, const void *, void *user)
{
    auto *w = static_cast<rewrite_walk *>(user);
    qos_rc rc = rewrite_subscriber_words(static_cast<if_qos *>(data));
    if (w->rc == QOS_EA_OK)
        w->rc = rc;
    return 1;
}

// The micro-IDB features a failed take-over of the placeholder could not take back (their
// server was down), and the words of its subscribers, which the take-over's members may have
// written with the parent's policy (their removal clears them): the subscribers write their own
// again. A failure again leaves them to the server's next return.
qos_rc remove_placeholder_features(if_qos *rec)
{
    if (!(rec->pgm & IF_QOS_PGM_UIDB))
        return QOS_EA_OK;
    qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
    if (rc == QOS_EA_OK) {
        rewrite_walk w;
        (void)hash_iterate_cb(rec->subscriber_hash, rewrite_one, &w);
        rc = w.rc;
    }
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - micro-IDB removal failed for placeholder 0x%x: %s",
                     rec->ifh, cerr_strerror(rc));
        attach_common::leave_features_to_return(rec);
        return rc;
    }
    rec->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
    // The removal saved the record; a placeholder keeps no checkpoint record.
    (void)qos_ea_chkpt_delete_if_qos(rec);
    rec->recid = 0;
    return QOS_EA_OK;
}

// A PWHE member record: its pin-down member's use by its PWHE interface (or sub-interface) goes
// with it.
qos_rc delete_pwhe_member(if_qos *rec)
{
    uint32_t bsdb_ifh = rec->ul_ifh;
    uint32_t bsdb_kind = BSDB_KIND_PORT_MAIN;
    ifh_info_t info{};
    if (ifh_info(rec->ul_ifh, &info) == QOS_EA_OK && info.bundle_ifh) {
        bsdb_ifh = info.bundle_ifh;
        bsdb_kind = BSDB_KIND_BUNDLE_MAIN;
    }
    uint32_t pwhe_ifh = parent_of(rec) ? parent_of(rec) : rec->pwhe_ifh;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, rec->dir, &db);
    if (rc != QOS_EA_OK || !db) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %dpwhe_db: %p failed: %x (%s)",
                     pwhe_ifh, int(rec->dir), static_cast<void *>(db), rc, cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    pwhe_subif_info *entry = nullptr;
    rc = qos_ea_search_pwhe_ifqos_hash(rec->pwhe_ifh, db, &entry);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned rc: 0x%x (%s)",
                     rec->pwhe_ifh, static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    // Without its interface's entry (a take-over of a placeholder parent that met a server down
    // gave the record back before this member's deferred deletion ran), or outside the entry's
    // pin-down list (an attach that met a server down left it), the member's use of the pin-down
    // member is gone already: only the record and what it programmed go.
    if (!entry)
        qos_ea_debug(QOS_EA_DBG_PWHE,
                     "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned NULL",
                     rec->pwhe_ifh, static_cast<void *>(db));
    bitlist *pins = entry ? entry->pindown_bitlist : nullptr;
    if (pins && stats_bitlist_test(pins, rec->ul_id))
        pins = nullptr;
    uint32_t ul_ifh = rec->ul_ifh, dir = rec->dir, owner = rec->pwhe_ifh;
    rc = qos_ea_remove_pwhe_mbr(db, pins, owner, ul_ifh, bsdb_ifh, bsdb_kind, 0, dir);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_remove_pwhe_mbr pwhe_ifh: 0x%x ul_ifh: 0x%xbsdb_ifh: 0x%x "
                     "intf_type: %d dir: %d failed rc: 0x%x (%s)",
                     owner, ul_ifh, bsdb_ifh, int(bsdb_kind), int(dir), rc, cerr_strerror(rc));
    return rc;
}

} // namespace

// ---- Undo of one record -----------------------------------------------------------------------

qos_rc qos_ea_delete_if_qos(if_qos *rec)
{
    if (!rec)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x ul_ifh 0x%x dir %d flags 0x%x pgm 0x%x", rec->ifh,
                 rec->ul_ifh, int(rec->dir), unsigned(rec->flags), unsigned(rec->pgm));
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        // The defer list takes the record later; only the client-policy reference goes now, and
        // a member or per-NP record holds none of its own.
        if (!is_member_record(rec) && !(rec->pwhe_flags & IF_QOS_PWHE_MEMBER))
            (void)qos_ea_free_client_policy(rec);
        return QOS_EA_OK;
    }
    if (qos_ea_if_qos_is_placeholder_parent(rec))
        return remove_placeholder_features(rec);
    if (rec->instance_type & IF_QOS_INSTANCE_RECORD) {
        qos_rc rc = qos_ea_delete_dangling_instance_if_qos(rec);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_delete_dangling_instance_if_qos() fails %p %s",
                         static_cast<void *>(rec), cerr_strerror(rc));
        return rc;
    }
    if (rec->pwhe_flags & IF_QOS_PWHE_MEMBER)
        return delete_pwhe_member(rec);
    if (is_member_record(rec)) {
        uint32_t key[2] = {rec->policy_type, rec->seq_id};
        uint32_t ifh = rec->ifh, ul_ifh = rec->ul_ifh, dir = rec->dir;
        qos_rc rc = qos_ea_remove_bundle_mbr(ifh, ul_ifh, rec->base_ifh, dir, 0, 0, key);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UNDO_MBR_FAILED, rc, ifh, ul_ifh, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - mbr del failed: ifh 0x%x ul_ifh 0x%x dir %d", ifh,
                         ul_ifh, int(dir));
        }
        return rc;
    }
    if (is_subscriber_kind(rec->mapped_ift) && !rec->service_acct_list) {
        qos_rc rc = qos_ea_fetch_svc_acct_list(rec);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // The record's own key: the lookup of the routine finds this very record.
    uint32_t key[2] = {rec->policy_type, rec->seq_id};
    uint32_t ifh = rec->ifh, dir = rec->dir, kind = rec->mapped_ift;
    char policy[QOS_POLICY_NAME_SIZE + 1] = {};
    std::memcpy(policy, rec->policy_name, QOS_POLICY_NAME_SIZE);
    qos_rc rc = qos_ea_caps_remove_dispatch(rec, ifh, dir,
                                            kind == TSR_PM_MAPPED_IFT_SUBSCRIBER ? nullptr : key);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UNDO_FAILED, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - caps remove %d failed: %s", int(kind),
                     cerr_strerror(rc));
        return rc;
    }
    // An attachment taken back before any of its members reached the key manager leaves the
    // compiled policy map without the last user that would forget it.
    (void)qos_ea_forget_unused_policy_map(policy);
    return rc;
}
