// Removal of a policy programmed per member: bundle main interfaces, bundle sub-interfaces and
// their subscribers, and satellite interfaces whose ICL is a redundant bundle. The interface's
// record is a container; its member records (per bundle member, per satellite base link, per ICL
// member) carry the programming and the micro-IDB features they share, and go first.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh_port.h"
#include "platform/np/np.h"
#include "platform/np/pmlib.h"

namespace
{

constexpr uint32_t TR_MBR_REM_SEARCH = 0x903631; // (rc, ifh, dir)
constexpr uint32_t TR_MBR_REM_STEP = 0x903632;   // (rc, ifh, dir, step)
constexpr uint32_t TR_MBR_REM_MEMBER = 0x903633; // (rc, ifh, dir)
constexpr uint32_t TR_MBR_REM_NOMEM = 0x903634;  // (bytes)

constexpr uint32_t STAGE_HW = 7;

enum class road { bundle_int, bundle_sub, sat_int, sat_sub };

struct member_removal {
    road kind;
    uint32_t ifh;
    uint32_t parent;
    uint32_t dir;
    bool is_subscriber;
    const uint32_t *key;
    if_qos *rec = nullptr;
    if_qos *inst = nullptr;
    bsdb *db = nullptr;
    uint32_t db_ifh = 0; // the handle the bundle record was found by
    subscriber_info sub{};
    bool parent_dropped = false;
    bool in_store = true;
    uint32_t remove = 1;
    uint32_t lag_over_lag = 0;
    qos_rc status = QOS_EA_OK; // first failure of the steps that go on
    qos_rc answer = QOS_EA_OK; // failure that kept the removal from the members
    bundle_mbr_arrays mbrs{};
};

bool is_bundle(const member_removal &m)
{
    return m.kind == road::bundle_int || m.kind == road::bundle_sub;
}
bool is_sub_road(const member_removal &m)
{
    return m.kind == road::bundle_sub || m.kind == road::sat_sub;
}

// A bundle's or bundle sub-interface's own attachment, whose member list the lines on the
// bundle follow.
bool lines_follow(const member_removal &m)
{
    return !m.is_subscriber && m.db && (m.kind == road::bundle_int || m.kind == road::bundle_sub);
}

bool has_subscribers(const if_qos *rec)
{
    return rec->subscriber_hash && hash_num_entries(rec->subscriber_hash) != 0;
}

// The subscribers of the bundle's sub-interfaces without a policy hang from the bundle's own
// record while it holds a port shaper; when it goes they move to their sub-interface's
// placeholder, which later bandwidth changes reach, as when the bundle never had a shaper. The
// placeholder and each line's own record take the reference a line attached under a bundle
// without a record takes (the card's default port speed, as `get_refbw_for_svlan` gives it):
// kept at the shaper, the line's record is saved with a reference and a shaper rate a fresh
// start never saves. The lines' member records were re-resolved at their ports' speeds by the
// members' removals.
void rehome_lines(if_qos *rec)
{
    uint32_t *lines = qos_ea_collect_subscribers(__func__, TR_MBR_REM_NOMEM, rec->subscriber_hash);
    uint32_t ref_kbps = qos_ea_default_port_kbps_by_card();
    uint32_t rc_home = qos_ea_rehome_subscribers(rec, ref_kbps);
    if (rc_home != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - subscribers of ifh: %x dir: %u not moved: %s",
                     rec->ifh, rec->dir, cerr_strerror(qos_rc(rc_home)));
    for (uint32_t i = 1; lines && i <= lines[0]; i++) {
        void *kept = nullptr;
        if (hash_search(rec->subscriber_hash, &lines[i], sizeof(lines[i]), &kept) == QOS_EA_OK &&
            kept)
            continue; // not moved
        if_qos *line = nullptr;
        if (qos_util_search_if_qos(lines[i], 0, 0, rec->dir, &line, nullptr) != QOS_EA_OK || !line)
            continue;
        line->intf_kbps_configured = ref_kbps;
        line->port_shaper_rate = 0;
        (void)qos_ea_chkpt_save_if_qos(line);
    }
    std::free(lines);
}

uint32_t hash_size(const bsdb *db)
{
    return db->hash ? hash_num_entries(db->hash) : 0;
}

bool bsdb_empty(const bsdb *db)
{
    return hash_size(db) == 0 && avl2_count(&db->pwhe_ctx_tree) == 0;
}

void keep_first(qos_rc *status, qos_rc rc)
{
    if (*status == QOS_EA_OK)
        *status = rc;
}

// A failed member removal: the crash handler sees a server that went down. True when the
// removal is deferred and stops here.
bool member_failed(member_removal *m, qos_rc rc, const char *what)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_MEMBER, rc, m->ifh, m->dir);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s() failed", what);
    keep_first(&m->status, rc);
    qos_ea_state_crash_handler(1, rc, STAGE_HW, m->rec, 0);
    return (m->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) != 0;
}

// A satellite member of a bundle: one member record per base link, then its base record when
// this interface is the bundle's last. True when the removal is deferred.
bool remove_sat_member(member_removal *m, uint32_t slot, uint32_t mbr, sat_base_info *sbi)
{
    for (uint32_t b = 0; b < SAT_BASE_MAX; b++) {
        uint32_t base = sbi->base_ifh[b];
        if (!base)
            continue;
        if_qos *mrec = nullptr;
        if (qos_util_search_if_qos(m->ifh, mbr, base, m->dir, &mrec, m->key) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search sat_if_qos failed");
        bundle_mbr_base_entry &e = m->mbrs.base[slot][b];
        if (mrec) {
            e.port = mrec->port;
            e.sat_vport = mrec->sat_vport;
        }
        e.base_ifh = base;
        qos_rc rc = qos_ea_remove_bundle_mbr(m->ifh, mbr, base, m->dir, 1, 0, nullptr);
        if (rc != QOS_EA_OK && member_failed(m, rc, "qos_ea_remove_bundle_mbr"))
            return true;
    }
    m->lag_over_lag = 1;
    // The subscribers of the bundle's own record keep their records on the base links (they move
    // to their placeholder below): the base links stay known for them.
    if (hash_size(m->db) == 1 && !(m->kind == road::bundle_int && has_subscribers(m->rec))) {
        (void)qos_util_remove_sat_base_info(sbi);
        std::free(sbi);
    }
    return false;
}

// The NP interface number of a member whose record went with an earlier try of this removal (its
// port record still has to go with the bundle's).
uint32_t member_port(uint32_t mbr)
{
    uint32_t subslot = 0, ifsubsys = 0, port = 0;
    if (ifh_2_local_ifsubinst_subslot_ifsubinst_port(mbr, &subslot, &ifsubsys, &port) != 0)
        return 0;
    return tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(subslot, ifsubsys, port);
}

// Every member of the bundle record's slots. True when the removal is deferred.
bool remove_members(member_removal *m)
{
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t mbr = m->db->mbr_ifh[slot];
        if (!mbr)
            continue;
        qos_rc rc;
        if (!is_bundle(*m)) {
            rc = qos_ea_remove_icl_bundle_mbr(m->ifh, mbr, m->dir, 1, 0, 0);
            if (rc != QOS_EA_OK &&
                member_failed(m, rc,
                              m->kind == road::sat_sub ? "qos_ea_remove_icl_bundle_mbr"
                                                       : "qos_ea_remove_bundle_mbr"))
                return true;
            continue;
        }
        m->mbrs.mbr_ifh[slot] = mbr;
        sat_base_info *sbi = nullptr;
        if (qos_util_search_sat_base_info(mbr, m->dir, &sbi) == QOS_EA_OK && sbi) {
            if (remove_sat_member(m, slot, mbr, sbi))
                return true;
            continue;
        }
        if_qos *mrec = nullptr;
        if (qos_util_search_if_qos(m->ifh, mbr, 0, m->dir, &mrec, m->key) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
        m->mbrs.port[slot] = mrec ? mrec->port : member_port(mbr);
        rc = qos_ea_remove_bundle_mbr(m->ifh, mbr, 0, m->dir, 1, 0, m->key);
        if (rc != QOS_EA_OK && member_failed(m, rc, "qos_ea_remove_bundle_mbr"))
            return true;
    }
    return false;
}

// The bundle record of the interface: 0 with it, else the code (0x4fe10400 for none).
qos_rc find_bundle_record(member_removal *m)
{
    qos_rc rc;
    switch (m->kind) {
    case road::bundle_int:
        rc = bsdb_search_by_ifqos(BSDB_KIND_BUNDLE_MAIN, m->rec, 0, &m->db);
        break;
    case road::bundle_sub:
        rc = bsdb_search_by_ifqos(BSDB_KIND_BUNDLE_SUB, m->rec, 0, &m->db);
        break;
    case road::sat_int:
        m->db_ifh = m->ifh;
        rc = bsdb_search(BSDB_KIND_BUNDLE_MAIN, m->ifh, m->dir, &m->db, 0);
        break;
    default:
        m->db_ifh = m->is_subscriber ? m->parent : m->ifh;
        rc = bsdb_search(BSDB_KIND_BUNDLE_SUB, m->db_ifh, m->dir, &m->db, 0);
        break;
    }
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 10);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        m->db = nullptr;
        return rc;
    }
    if (!m->db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, 0, m->ifh, m->dir, 10);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL bsdb for bundle");
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// The shared instance of a sub-interface: false when it is missing or of another parent (the
// removal then goes to its closing steps).
bool shared_instance(member_removal *m)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - get the parent bundle if_qos from the SPI hash 0x%x, %d",
                 m->rec->instance_id, int(m->dir));
    qos_rc rc = instance_manager_get_instance_if_qos(m->rec->instance_id, QOS_UL_ID_PARENT,
                                                     QOS_BASE_UL_ID_NONE, m->dir, &m->inst);
    if (rc != QOS_EA_OK || !m->inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 5);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - instance_manager_get_instance_if_qos_by_id() failed %d", int(rc));
        m->inst = nullptr;
        m->answer = rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        return false;
    }
    if (m->inst->ifh != m->parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh mismatch, not a bundle instance 0x%x, 0x%x",
                     m->inst->ifh, m->parent);
        m->inst = nullptr;
        m->answer = QOS_EA_ERR_SPI_OTHER_PARENT;
        return false;
    }
    return true;
}

void subscriber_table(member_removal *m)
{
    if_qos *rec = m->rec;
    if ((rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && has_subscribers(rec))
        m->remove = 0;
    if (m->is_subscriber) {
        // A placeholder parent goes with its last subscriber, and with it the entry its first
        // subscriber's add gave it in the bundle record (the subscriber itself has none there).
        if_qos *parent = m->sub.parent_if_qos;
        if (m->db && parent && (parent->flags & IF_QOS_FLAG_DUMMY_PARENT) &&
            !parent->policy_handle && hash_num_entries(parent->subscriber_hash) == 1)
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(m->db, parent);
        remove_from_subscriber_hash(rec, &m->sub, 1);
        m->parent_dropped = m->sub.parent_if_qos == nullptr;
    } else if (m->remove && rec->subscriber_hash) {
        (void)hash_delete(rec->subscriber_hash, 1);
        rec->subscriber_hash = nullptr;
    }
}

void leave_bundle_record(member_removal *m)
{
    bool goes = !is_sub_road(*m) || (m->is_subscriber ? m->parent_dropped : m->remove == 1);
    if (!goes)
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", int(hash_size(m->db)));
    qos_rc rc = qos_ea_remove_bsdb_hash_entry_by_if_qos(m->db, m->rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 14);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash_remove() failed");
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", int(hash_size(m->db)));
}

void release_instance(member_removal *m)
{
    if (!m->inst)
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - decrement instance count for the bundle, delete the "
                                  "bundle parent if_qos if it was the last ");
    if (m->inst->instance_count == 1)
        (void)qos_ea_chkpt_delete_if_qos(m->inst);
    uint32_t last = 0;
    qos_rc rc = instance_manager_remove_subint(m->rec->instance_id, QOS_UL_ID_PARENT,
                                               QOS_BASE_UL_ID_NONE, m->dir, &last);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 16);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_remove_subint() failed %d", int(rc));
    }
    if (last)
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - no more subint, deleting the instance parent ifqos");
    // The binding is given back here: the record's release must not count it off again.
    m->rec->instance_type = IF_QOS_INSTANCE_NONE;
    m->rec->instance_id = 0;
    m->inst = nullptr;
}

// The emptied bundle record goes with its members' port records.
void drop_bundle_record(member_removal *m)
{
    if (!m->db)
        return;
    if (is_bundle(*m)) {
        if (!bsdb_empty(m->db))
            return;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - %s: if0x%x - Calling delete port bsdb: %p", "", m->ifh,
                     static_cast<void *>(m->db));
        qos_rc rc = caps_remove_bundle_member_port_bsdb(m->ifh, &m->mbrs, m->dir, m->lag_over_lag);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 2);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - %s: caps_remove_bundle_member_port_bsdb ifh:0x%x bundle_ifh:0x%x "
                         "dir:%u LAGoLAG:%d failed: %s",
                         "", m->ifh, m->db->ifh, m->dir, int(m->lag_over_lag), cerr_strerror(rc));
        }
        bsdb_delete_by_ifqos(BSDB_KIND_BUNDLE_MAIN, m->rec);
        m->db = nullptr;
        return;
    }
    if (hash_size(m->db) != 0)
        return;
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++)
        if (m->db->mbr_ifh[slot])
            bsdb_delete(BSDB_KIND_PORT_SUB, m->ifh, m->dir, m->db->mbr_ifh[slot]);
    bsdb_delete(m->kind == road::sat_sub ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_BUNDLE_MAIN, m->db_ifh,
                m->dir, 0);
    m->db = nullptr;
}

// Member records of the interface are left in the store.
bool has_member_records(const member_removal *m)
{
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != m->rec && q->ifh == m->ifh && q->dir == m->dir && q->ul_ifh)
            return true;
    return false;
}

// The record leaves the store (unless it did already) and is released. Answers the store
// removal's code.
qos_rc release_record(member_removal *m)
{
    qos_rc rc = QOS_EA_OK;
    if (m->in_store) {
        rc = qos_util_remove_if_qos(m->rec);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos failed for 0x%p",
                         static_cast<void *>(m->rec));
    }
    // The binding was given back by the removal, or the instance was not this record's.
    m->rec->instance_type = IF_QOS_INSTANCE_NONE;
    m->rec->instance_id = 0;
    (void)qos_ea_free_policy_mem(m->rec, nullptr, 1);
    m->rec = nullptr;
    return rc;
}

// Closing steps: a deferred removal stops; otherwise the emptied bundle record goes and the
// record is kept as a placeholder parent or released.
qos_rc close(member_removal *m, qos_rc reached)
{
    if (m->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return reached;
    drop_bundle_record(m);
    if (is_sub_road(*m)) {
        std::free(m->rec->radius_policy_name);
        m->rec->radius_policy_name = nullptr;
        if (!m->remove) {
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - Keep DUMMY %d bundle_if_qos for  ifh%x dir %d ifqos:%p",
                         int(m->rec->flags & IF_QOS_FLAG_DUMMY_PARENT), m->ifh, int(m->dir),
                         static_cast<void *>(m->rec));
            qos_ea_keep_placeholder_parent(m->rec);
            return reached;
        }
    }
    // A removal that could not reach the members (no instance, no bundle record) keeps the record
    // while member records are left, so that a repeated removal can reach them; without any it
    // releases the record, and says so.
    if (m->answer != QOS_EA_OK && has_member_records(m))
        return m->answer;
    qos_rc rc = release_record(m);
    return m->answer != QOS_EA_OK ? m->answer : rc;
}

qos_rc remove_members_road(member_removal *m)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    const uint32_t *key = is_bundle(*m) ? m->key : nullptr;
    qos_rc rc = qos_util_search_if_qos(m->ifh, 0, 0, m->dir, &m->rec, key);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_SEARCH, rc, m->ifh, m->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed");
        return rc;
    }
    if (!m->rec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_SEARCH, 0, m->ifh, m->dir);
        return QOS_EA_OK;
    }
    if_qos *rec = m->rec;
    if (rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
        remove_dummy_if_qos(rec);
        return QOS_EA_OK;
    }
    if (is_sub_road(*m) && !m->is_subscriber && has_subscribers(rec) &&
        (m->kind == road::sat_sub || rec->valid_subscriber_parent)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Cannot remove policy as subscribers present under sub-interface\n");
        return QOS_EA_ERR_SUBSCRIBERS_PRESENT;
    }
    rec->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(rec);
    if (is_sub_road(*m) && (rec->instance_type & IF_QOS_INSTANCE_USER) && !shared_instance(m))
        return close(m, m->status);
    rc = qos_ea_free_client_policy(rec);
    if (rc == QOS_RC_NOT_FOUND)
        rc = QOS_EA_OK; // given back by an earlier try of this removal
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 6);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_free_client_policy() failed");
        keep_first(&m->status, rc);
    }
    // The micro-IDB features belong to the members: the last member on each network processor
    // switches them off.
    if (m->kind == road::bundle_sub && qos_ea_is_egress_queuing_if_qos(rec)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Flag PM for output stats no longer from qos");
        (void)tsr_pmlib_ifh_set_qos_provides_output_count(nullptr, m->ifh, 0);
    }
    if (m->is_subscriber) {
        rc = m->kind == road::bundle_sub
                 ? qos_ea_get_subscriber_info_by_ifqos(rec, rec->init_data, &m->sub)
                 : qos_ea_get_subscriber_info(m->ifh, rec->init_data, m->dir, &m->sub);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 9);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n",
                         m->ifh, int(m->dir), cerr_strerror(rc));
            keep_first(&m->status, rc);
            if (m->kind == road::sat_sub) {
                m->answer = rc;
                return close(m, rc);
            }
        }
    }
    rc = find_bundle_record(m);
    if (rc != QOS_EA_OK) {
        m->answer = rc;
        return close(m, rc);
    }
    // The last attachment listing the bundle's members in this direction: the lines under
    // placeholders wait for a list again, as a start without it has them. Taken off while the
    // record is still saved (marked for teardown): a kill before the lines are saved without
    // their members restores it, and the restart's member sync and sweep end the same way.
    if (lines_follow(*m))
        qos_ea_bundle_lines_leave(m->db, m->ifh, m->dir);
    if (remove_members(m))
        return m->status;
    // A failed step keeps the record, marked for teardown, with the members whose removal failed:
    // the failure is answered and a repeated removal finishes (members already gone are skipped).
    if (m->status != QOS_EA_OK)
        return m->status;
    rc = qos_ea_chkpt_delete_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MBR_REM_STEP, rc, m->ifh, m->dir, 12);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - chkpt delete of if_qos failed: rec %d qos_ifh 0x%llx num_cl %d bundle "
                     "%d\n",
                     int(rec->recid), static_cast<unsigned long long>(rec->qos_ifh),
                     int(rec->num_classes), int(rec->bndl));
        return rc;
    }
    if (is_sub_road(*m))
        subscriber_table(m);
    leave_bundle_record(m);
    if (is_bundle(*m) && rec->policy_type == 1 && rec->seq_id == 1 &&
        (rec->flags & IF_QOS_FLAG_SECOND_PENDING) &&
        qos_ea_dual_policy_classification_only_update_hash_entry(rec, 0, 0) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for "
                     "seq1:%s",
                     rec->policy_name);
    if (!is_sub_road(*m)) {
        // The subscribers of sub-interfaces without a policy hang from the bundle's own record
        // (its port shaper came first); their members re-resolved them at the ports' speeds.
        // They move to their sub-interface's placeholder, which later bandwidth changes reach,
        // as when the bundle never had a shaper.
        if (m->kind == road::bundle_int && has_subscribers(rec))
            rehome_lines(rec);
        // Sub-interfaces of the bundle keep their policies: the record stays for them.
        if (hash_size(m->db) != 0)
            m->db->type = BSDB_KIND_BUNDLE_SUB;
        (void)qos_util_remove_if_qos(rec);
        m->in_store = false;
    } else {
        release_instance(m);
    }
    // Lines its removal handed to a placeholder (a bundle's port shaper they hung from) wait
    // too, when nothing else lists the members.
    if (lines_follow(*m) && m->status == QOS_EA_OK)
        qos_ea_bundle_lines_leave(m->db, 0, m->dir);
    return close(m, m->status);
}

} // namespace

qos_rc caps_remove_bundle_int(uint32_t ifh, uint32_t ifh2, uint32_t dir, const uint32_t *key)
{
    (void)ifh2;
    member_removal m{road::bundle_int, ifh, 0, dir, false, key};
    return remove_members_road(&m);
}

qos_rc caps_remove_bundle_subint(uint32_t ifh, uint32_t parent, uint32_t dir,
                                 uint32_t is_subscriber, const uint32_t *key)
{
    member_removal m{road::bundle_sub, ifh, parent, dir, is_subscriber != 0, key};
    return remove_members_road(&m);
}

qos_rc caps_remove_sat_interface_for_red_icl(uint32_t ifh, uint32_t ifh2, uint32_t dir)
{
    (void)ifh2;
    member_removal m{road::sat_int, ifh, 0, dir, false, nullptr};
    return remove_members_road(&m);
}

qos_rc caps_remove_sat_sub_int_for_red_icl(uint32_t ifh, uint32_t parent, uint32_t dir,
                                           uint32_t is_subscriber)
{
    member_removal m{road::sat_sub, ifh, parent, dir, is_subscriber != 0, nullptr};
    return remove_members_road(&m);
}
