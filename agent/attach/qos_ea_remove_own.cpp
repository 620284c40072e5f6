// Removal of a policy that the interface's own record carries: main interfaces (with the port
// service fragments and the port shaper they may define) and sub-interfaces and subscribers
// (with their port record, parent, shared instance and subscriber table).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save.h"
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
#include "platform/ifh/ifh.h"
#include "platform/km/km.h"
#include "platform/np/pmlib.h"

namespace
{

constexpr uint32_t TR_OWN_SEARCH = 0x903611; // (rc, ifh, dir)
constexpr uint32_t TR_OWN_NONE = 0x903612;   // (ifh, dir)
constexpr uint32_t TR_OWN_BSDB = 0x903613;   // (rc, ifh, dir)
constexpr uint32_t TR_OWN_STEP = 0x903614;   // (rc, ifh, dir, step)
constexpr uint32_t TR_OWN_PORT = 0x903615;   // (rc, qos_ifh)

constexpr uint32_t STAGE_UIDB = 8;
constexpr uint8_t SFRAG_USES = 1;
constexpr uint8_t SFRAG_DEFINES = 2;

// A status keeps the first failure.
void keep_first(qos_rc *status, qos_rc rc)
{
    if (*status == QOS_EA_OK)
        *status = rc;
}

bool is_icl_l2(const if_qos *rec)
{
    return (rec->intf_flags & IF_QOS_INTF_ICL_L2) != 0;
}

bool has_subscribers(const if_qos *rec)
{
    return rec->subscriber_hash && hash_num_entries(rec->subscriber_hash) != 0;
}

bool bsdb_empty(const bsdb *db)
{
    return (!db->hash || hash_num_entries(db->hash) == 0) && avl2_count(&db->pwhe_ctx_tree) == 0;
}

uint16_t parent_intf_type_of(const if_qos *rec)
{
    qos_ea_init_data_hdr h;
    std::memcpy(&h, rec->init_data, sizeof h);
    return h.parent_intf_type;
}

// The record's lookup: 0 with the record, or the answer of the routine in *answer.
bool lookup(uint32_t ifh, uint32_t dir, const uint32_t *key, if_qos **rec, qos_rc *answer)
{
    *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, rec, key);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_SEARCH, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
        *answer = rc;
        return false;
    }
    if (!*rec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_NONE, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x dir %d", ifh,
                     int(dir));
        *answer = QOS_EA_OK;
        return false;
    }
    return true;
}

void mark_teardown(if_qos *rec)
{
    rec->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(rec);
}

// The micro-IDB features off. True when a server went down and the deferred delete finishes the
// removal; another failure goes to *status when one is given.
bool uidb_off_deferred(if_qos *rec, qos_rc *status = nullptr)
{
    qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
    if (rc == QOS_EA_OK)
        return false;
    if (status)
        keep_first(status, rc);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, rec->ifh, rec->dir, STAGE_UIDB);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - program uidb failed");
    qos_ea_state_crash_handler(1, rc, STAGE_UIDB, rec, 0);
    return (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) != 0;
}

// The key manager's program of a policy is shared by every interface that uses it: it goes with
// its last user only.
qos_rc drop_km_program(const char *policy_name)
{
    if (km_get_policy_ref_count(policy_name) != 0)
        return QOS_EA_OK;
    return qos_rc(km_policy_delete(policy_name));
}

// The client's reference goes; one found already gone is gone (a repeated removal after a
// failure of a later step).
qos_rc release_client_policy(if_qos *rec)
{
    qos_rc rc = qos_ea_free_client_policy(rec);
    return rc == QOS_RC_NOT_FOUND ? QOS_EA_OK : rc;
}

void hand_back_output_count(const if_qos *rec)
{
    if (!qos_ea_is_egress_queuing_if_qos(rec))
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Flag PM for output stats no longer from qos");
    (void)tsr_pmlib_ifh_set_qos_provides_output_count(nullptr, rec->ifh, 0);
}

void drop_classification_only_ref(if_qos *rec)
{
    if (rec->policy_type != 1 || rec->seq_id != 1 || !(rec->flags & IF_QOS_FLAG_SECOND_PENDING))
        return;
    if (qos_ea_dual_policy_classification_only_update_hash_entry(rec, 0, 0) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for "
                     "seq1:%s",
                     rec->policy_name);
}

// The port service fragments a main interface's policy defines: each is reported while
// sub-interface policies still refer to it, its checkpoint record deleted, then the array freed.
void release_port_sfrags(if_qos *rec, bsdb *db)
{
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        if (!db->sfrag_array) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - port_sfrag NULL for class: %d if_qos: %p ifh: 0x%x", int(i),
                         static_cast<void *>(rec), rec->ifh);
            break;
        }
        bsdb_sfrag_elem *e = &db->sfrag_array[i];
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - port_sfrag: %p uc: %d", static_cast<void *>(e),
                     int(e->user_count));
        if (e->user_count)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - policy rmv on If: 0x%x failed frag wth pclass walkidx: %d in use, "
                         "remove subif policies referring to this subif",
                         rec->ifh, int(e->user_count));
        qos_rc rc = qos_ea_chkpt_delete_port_bsdb_sfrag_rh(&e->chkpt_recid);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Sfrag RH Chkpt deletion failed rc: %d Chkpt recid: %d", int(rc),
                         int(e->chkpt_recid));
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Removed port bsdb class: %d from heap / chkpt", int(i));
    }
    if (db->sfrag_array) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Freeing port bsdb sfrag: %p",
                     static_cast<void *>(db->sfrag_array));
        std::free(db->sfrag_array);
        db->sfrag_array = nullptr;
    }
}

// The shared instance of a sub-interface's record: 0 with it (and the last-user mark), or the
// answer of the routine.
bool shared_instance(if_qos *rec, uint32_t parent, qos_rc status, if_qos **inst, qos_rc *answer)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - remove shared instance 0x%x", rec->instance_id);
    qos_rc rc = instance_manager_get_instance_if_qos(rec->instance_id, rec->ul_id & 0xff,
                                                     rec->base_ul_id & 0xff, rec->dir, inst);
    if (rc != QOS_EA_OK || !*inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, rec->ifh, rec->dir, 9);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_get_instance_if_qos() failed %d",
                     int(rc));
        *answer = status != QOS_EA_OK ? status : rc;
        return false;
    }
    if ((*inst)->ifh != parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh of the instance mismatch 0x%x 0x%x", (*inst)->ifh,
                     parent);
        *answer = QOS_EA_ERR_SPI_OTHER_PARENT;
        return false;
    }
    if ((*inst)->instance_count == 1) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - last shared instance");
        rec->first_instance = 1;
    }
    return true;
}

// The lines still hanging from a main interface's record whose policy goes (those directly under
// the interface: the ones under its sub-interfaces went to their own placeholders with the
// shaper), taken from it so that they outlive its record; null for none. A modification's
// removal is followed by the add of the same interface, which finds the lines again: a
// placeholder of the interface would stand in its way.
hash_table *take_lines(if_qos *rec)
{
    if (rec->ul_ifh != 0 || !has_subscribers(rec) || qos_ea_state_is_modify_in_progress())
        return nullptr;
    hash_table *lines = rec->subscriber_hash;
    rec->subscriber_hash = nullptr;
    return lines;
}

// The lines of a main interface whose policy went hang from a placeholder of the interface, as
// when a fresh start attaches them under an interface without a policy: at the port's speed,
// each with its own micro-IDB entry (no longer re-pointed to the interface's). A failure is
// logged on the line it met; the others still move.
void lines_to_placeholder(uint32_t ifh, uint32_t dir, uint32_t port_kbps, hash_table *lines)
{
    subscriber_info si{};
    si.parent_ifh = ifh;
    si.grandparent_ifh = ifh;
    si.dir = dir;
    si.ref_bw = port_kbps;
    if_qos *home = nullptr;
    uint32_t allocated = 0;
    qos_rc rc = qos_rc(alloc_subscriber_parent_if_qos(&si, &home, &allocated));
    if (rc != QOS_EA_OK || home == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no placeholder for the lines of ifh 0x%x dir %u: %s",
                     ifh, dir, cerr_strerror(rc));
        (void)hash_delete(lines, 0);
        return;
    }
    home->subscriber_hash = lines;
    rc = qos_ea_follow_parent(home, 0);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - lines of ifh 0x%x dir %u at %u kbps: %s", ifh, dir,
                     port_kbps, cerr_strerror(rc));
    std::vector<uint32_t> ifhs(hash_num_entries(lines) + 1, 0); // word 0: the count
    hash_iterate(lines, ifhs.data());
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        if_qos *line = nullptr;
        if (qos_util_search_if_qos(ifhs[i], 0, 0, dir, &line, nullptr) != QOS_EA_OK || !line ||
            !(line->pgm & IF_QOS_PGM_UIDB))
            continue;
        rc = qos_ea_program_uidb_add_internal(line);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - micro-IDB entry of line 0x%x dir %u: %s",
                         line->ifh, dir, cerr_strerror(rc));
    }
}

} // namespace

// ---- Main interface ---------------------------------------------------------------------------

qos_rc caps_remove_int(uint32_t ifh, uint32_t ifh2, uint32_t dir, const uint32_t *key)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if_qos *rec = nullptr;
    qos_rc answer = QOS_EA_OK;
    if (!lookup(ifh, dir, key, &rec, &answer))
        return answer;
    if (rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
        remove_dummy_if_qos(rec);
        return QOS_EA_OK;
    }
    if (rec->sat_vport && rec->bndl)
        return caps_remove_sat_interface_for_red_icl(ifh, ifh2, dir);

    // The port record first: without it nothing is touched.
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, rec, 0, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_PORT, rc, qos_ea_qos_ifh_to_string(rec->qos_ifh));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return rc;
    }
    if (!db)
        return QOS_EA_ERR_INVALID;
    if (rec->sfrag_info == SFRAG_DEFINES)
        release_port_sfrags(rec, db);

    mark_teardown(rec);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - rem pol %s,ifh 0x%x, dir %d, if_qos %p rec %d",
                 rec->policy_name, ifh, int(dir), static_cast<void *>(rec), int(rec->recid));
    // From here a failed step is answered and the record stays, marked for teardown: the hardware
    // stages undone so far are cleared from its `pgm`, so a repeated removal retries only the
    // rest, and nothing is left without a record to find it by.
    qos_rc status = QOS_EA_OK;
    rc = release_client_policy(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 8);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy");
        keep_first(&status, rc);
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - in if_qos port_shaper:%d is_icl_l2:%d",
                 int(rec->port_shaper), int(is_icl_l2(rec)));
    if (!qos_ea_if_qos_is_second_policy_or_override(rec) && !rec->port_shaper &&
        uidb_off_deferred(rec, &status))
        return QOS_EA_OK;
    // The hardware removal deletes the record's checkpoint entries once its own steps pass: after
    // a failed step the record is kept, so it must stay in the tables too, or a restart before
    // the repeat loses what the failed step left (the micro-IDB words).
    if (status != QOS_EA_OK)
        return status;
    rc = qos_ea_remove_hw_config(rec, nullptr, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 14);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove policy");
        keep_first(&status, rc);
    }
    if (!rec->port_shaper && status == QOS_EA_OK)
        keep_first(&status, drop_km_program(rec->policy_name));
    if (rec->port_shaper || rec->has_l1_shaper) {
        rc = qos_ea_remove_port_shaper(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 16);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove port shaper");
            keep_first(&status, rc);
        }
        qos_util_set_port_shaper(tsr_np_lib_get_subslot(rec->port),
                                 tsr_np_lib_get_ifsubinst(rec->port),
                                 tsr_np_lib_get_ifsubinst_port(rec->port), rec->sat_vport, 0, dir);
    }
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return QOS_EA_OK;
    if (status != QOS_EA_OK)
        return status;
    rc = qos_ea_remove_bsdb_hash_entry_by_if_qos(db, rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 22);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash_remove() failed");
    }
    drop_classification_only_ref(rec);
    if (bsdb_empty(db))
        bsdb_delete_by_ifqos(BSDB_KIND_PORT_MAIN, rec);
    hash_table *lines = take_lines(rec);
    const uint32_t port_kbps = qos_ea_record_port_kbps(rec);
    (void)qos_util_remove_if_qos(rec);
    rc = qos_ea_free_policy_mem(rec, nullptr, 1);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 26);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
    }
    if (lines)
        lines_to_placeholder(ifh, dir, port_kbps, lines);
    return QOS_EA_OK;
}

// ---- Sub-interface and subscriber ------------------------------------------------------------

namespace
{

// What a sub-interface removal found on its way, for the steps after the hardware removal.
struct sub_removal {
    if_qos *rec = nullptr;
    if_qos *inst = nullptr;
    if_qos *parent = nullptr;
    bsdb *db = nullptr;
    subscriber_info sub{};
    bool is_subscriber = false;
    bool parent_dropped = false;
    uint32_t remove = 1;
};

// Port record of the sub-interface (of a subscriber only under a VLAN sub-interface parent).
void find_port_record(sub_removal *s, qos_rc *status)
{
    if (s->is_subscriber && parent_intf_type_of(s->rec) != IM_IFT_VLAN_SUBIF)
        return;
    qos_rc rc = bsdb_search_by_ifqos(BSDB_KIND_PORT_SUB, s->rec, 0, &s->db);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_BSDB, rc, s->rec->ifh, s->rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb search failed");
        *status = rc;
        s->db = nullptr;
    } else if (!s->db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_BSDB, QOS_EA_ERR_INVALID, s->rec->ifh,
                     s->rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb NULL");
        *status = QOS_EA_ERR_INVALID;
    }
}

// A fragment user gives its use back to the parent's fragment, unless other users of its shared
// instance still count it.
void give_back_sfrag(sub_removal *s)
{
    if_qos *rec = s->rec;
    if (rec->sfrag_info != SFRAG_USES || !s->parent || s->parent->sfrag_info != SFRAG_DEFINES)
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - Subif ifh: 0x%x sfrag policy removal Sfrag case, updating parent for subif "
                 "policy rmv",
                 rec->ifh);
    if (rec->instance_type & IF_QOS_INSTANCE_USER) {
        if (rec->first_instance)
            qos_ea_update_parent_sfrag_info(rec, s->parent, s->db, s->inst);
        else
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Since there are more spi instance, not collecting "
                                          "the parent history stats for this.");
        return;
    }
    qos_ea_update_parent_sfrag_info(rec, s->parent, s->db, nullptr);
}

// The subscriber leaves its parent's table, or a removed parent's table goes.
void subscriber_table(sub_removal *s)
{
    if_qos *rec = s->rec;
    if ((rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && has_subscribers(rec))
        s->remove = 0;
    if (s->is_subscriber) {
        remove_from_subscriber_hash(rec, &s->sub, 1);
        if (!s->sub.parent_if_qos) {
            s->parent_dropped = true;
            s->parent = nullptr;
        }
    } else if (s->remove && rec->subscriber_hash) {
        (void)hash_delete(rec->subscriber_hash, 1);
        rec->subscriber_hash = nullptr;
    }
}

// A fragment user goes back to the port policy's micro-IDB features. 0, or the programming's
// code with the record left in the store.
qos_rc back_to_port_policy(sub_removal *s)
{
    if_qos *rec = s->rec;
    if (rec->sfrag_info != SFRAG_USES)
        return QOS_EA_OK;
    if (!s->parent || s->parent->sfrag_info != SFRAG_DEFINES) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error: Subif ifh: 0x%x sfrag policy removal,parent if qos does not "
                     "define any sfrag",
                     rec->ifh);
        return QOS_EA_OK;
    }
    rec->format = s->parent->format;
    rec->qos_id = s->parent->qos_id;
    rec->uidb_index = s->parent->uidb_index;
    rec->inheritance_level = QOS_INHERIT_L1;
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - Subif ifh: 0x%x sfrag policy removal Sfrag case, updating the subif uidb "
                 "bits as per the port policy",
                 rec->ifh);
    qos_rc rc = qos_ea_program_uidb_add_internal(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, rec->ifh, rec->dir, 20);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to program the uidb of parent/port policy");
    }
    return rc;
}

// A shared instance runs at the lowest ANCP rate of its users: once a user that is not the last
// has left the store, the instance takes the rate of those that stay (through one of them), as a
// fresh card that never attached the user programs it. A failure is logged by the update.
void instance_rate_without(const if_qos *leaving, if_qos *inst)
{
    if (leaving->ancp_bw_configured == 0 || leaving->ancp_bw_configured != inst->ancp_bw_configured)
        return; // it did not set the rate
    inst->ancp_bw_configured = qos_ea_spi_users_ancp_kbps(leaving, 0);
    if_qos *other = nullptr;
    qos_ea_spi_each_other_user(
        leaving,
        [](if_qos *q, void *out) {
            if (*static_cast<if_qos **>(out) == nullptr)
                *static_cast<if_qos **>(out) = q;
        },
        &other);
    if (other != nullptr)
        (void)qos_ea_notify_update_ancp(other, other->ancp_bw_configured, 1, 0, 0, 0,
                                        qos_ea_defer_params{});
}

// The record and an emptied port record leave the stores.
void leave_stores(sub_removal *s, bool remove_port_record)
{
    if_qos *rec = s->rec;
    if (s->remove) {
        qos_rc rc = qos_util_remove_if_qos(rec);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos(if_qos) fails %d", int(rc));
        if (rec->first_instance && s->inst) {
            rc = qos_util_remove_if_qos(s->inst);
            if (rc != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_util_remove_if_qos() fails for instance if_qos %p %s",
                             static_cast<void *>(s->inst), cerr_strerror(rc));
        }
    }
    bool entry_goes = s->is_subscriber ? s->parent_dropped : s->remove == 1;
    if (!s->db || !entry_goes)
        return;
    qos_rc rc = QOS_EA_OK;
    if (s->is_subscriber) {
        // A subscriber's entry is its placeholder parent's, filed under the parent's handle when
        // the placeholder was made; the placeholder went with its last subscriber.
        void *entry = nullptr;
        uint32_t key = s->sub.parent_ifh;
        rc = hash_remove(s->db->hash, &key, sizeof key, &entry);
        std::free(entry);
    } else {
        rc = qos_ea_remove_bsdb_hash_entry_by_if_qos(s->db, rec);
    }
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, rec->ifh, rec->dir, 22);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash remove failed");
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d",
                 s->db->hash ? int(hash_num_entries(s->db->hash)) : 0);
    if (bsdb_empty(s->db) && remove_port_record) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Calling delete bsdb: %p", static_cast<void *>(s->db));
        bsdb_delete_by_ifqos(BSDB_KIND_PORT_SUB, rec);
        s->db = nullptr;
    }
}

} // namespace

qos_rc caps_remove_subint(uint32_t ifh, uint32_t parent, uint32_t dir, uint32_t is_subscriber,
                          const uint32_t *key)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    sub_removal s;
    s.is_subscriber = is_subscriber != 0;
    qos_rc answer = QOS_EA_OK;
    if (!lookup(ifh, dir, key, &s.rec, &answer))
        return answer;
    if_qos *rec = s.rec;
    if (rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
        remove_dummy_if_qos(rec);
        return QOS_EA_OK;
    }
    if (rec->sat_vport && rec->bndl)
        return caps_remove_sat_sub_int_for_red_icl(ifh, parent, dir, is_subscriber);
    if (!s.is_subscriber && rec->valid_subscriber_parent && has_subscribers(rec)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Cannot remove policy as subscribers present under sub-interface\n");
        return QOS_EA_ERR_SUBSCRIBERS_PRESENT;
    }
    mark_teardown(rec);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - remove policy %s, ifh 0x%x, dir %d", rec->policy_name, ifh,
                 int(dir));
    qos_rc status = QOS_EA_OK;
    if (s.is_subscriber) {
        qos_rc rc = qos_ea_get_subscriber_info_by_ifqos(rec, rec->init_data, &s.sub);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 6);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n",
                         ifh, int(dir), cerr_strerror(rc));
            status = rc;
        }
    }
    find_port_record(&s, &status);
    // A failed undo step below is answered with the record kept, as for a main interface.
    qos_rc undo = QOS_EA_OK;
    qos_rc rc = release_client_policy(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 8);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy");
        keep_first(&status, rc);
        keep_first(&undo, rc);
    }
    if ((rec->instance_type & IF_QOS_INSTANCE_USER) &&
        !shared_instance(rec, parent, status, &s.inst, &answer))
        return answer;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - in if_qos port_shaper:%d is_icl_l2:%d",
                 int(rec->port_shaper), int(is_icl_l2(rec)));
    if (!rec->port_shaper && !is_icl_l2(rec) && !qos_ea_if_qos_is_second_policy_or_override(rec) &&
        uidb_off_deferred(rec, &undo))
        return QOS_EA_OK;
    // Kept after a failed step, the record keeps its checkpoint entries, which the hardware
    // removal would delete (as for a main interface).
    if (undo != QOS_EA_OK)
        return undo;
    if (qos_util_search_if_qos(parent, rec->ul_ifh, 0, dir, &s.parent, nullptr) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search parent if_qos failed, unexpected");
        s.parent = nullptr;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - if_qos sfrag_info %d", int(rec->sfrag_info));
    give_back_sfrag(&s);

    void *acct = nullptr;
    if (s.is_subscriber) {
        acct = rec->service_acct_list;
        if (!qos_ea_state_is_modify_in_progress())
            rec->flags |= IF_QOS_FLAG_PRM_CLASS_STATS;
        if (acct)
            qos_ea_debug(QOS_EA_DBG_BNG, "%s - send per class info to prm-ssmh\n");
    }
    rc = qos_ea_remove_hw_config(rec, s.inst, acct);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 14);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove policy");
        keep_first(&undo, rc);
    }
    hand_back_output_count(rec);
    if (!rec->port_shaper && !is_icl_l2(rec) && undo == QOS_EA_OK)
        keep_first(&undo, drop_km_program(rec->policy_name));
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - is_icl_l2:%d", int(is_icl_l2(rec)));
    if (rec->port_shaper && is_icl_l2(rec)) {
        rc = qos_ea_remove_port_shaper(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 16);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove port shaper");
            keep_first(&undo, rc);
        }
    }
    if (undo != QOS_EA_OK && !(rec->flags & IF_QOS_FLAG_DELETE_DEFERRED))
        return undo;
    subscriber_table(&s);
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return QOS_EA_OK;
    bool remove_port_record = true;
    if (s.parent && s.parent->sfrag_info == SFRAG_DEFINES) {
        remove_port_record = false;
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - Subif ifh: 0x%x sfrag policy removal Setting remove_port_bsdb "
                     "FALSEpolicy rmv",
                     ifh);
    }
    rc = back_to_port_policy(&s);
    if (rc != QOS_EA_OK)
        return rc;
    leave_stores(&s, remove_port_record);
    if (s.remove && s.inst && !rec->first_instance)
        instance_rate_without(rec, s.inst);
    drop_classification_only_ref(rec);
    if (!s.remove) {
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - kepp DUMMY if_qos for ifh:%x dir %d", ifh, int(dir));
        qos_ea_keep_placeholder_parent(rec);
    }
    rc = qos_ea_free_policy_mem(rec, s.inst, s.remove);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_OWN_STEP, rc, ifh, dir, 26);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
    }
    return QOS_EA_OK;
}
