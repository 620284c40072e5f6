// Savers and deleters of the records that describe attachments: `if_qos` (table 7), its
// classes (table 8); the backups of table 10 are saved in chkpt_save_bkup.cpp.
#include <cstdio>
#include <cstring>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "common/class_info.h"
#include "common/if_qos.h"

namespace
{

// The records whose saves an attach holds back, innermost last, and whether a save of each is
// owed. Holds beyond the array (none are nested that deep) hold nothing back.
struct held_record {
    // Compared by address only and never followed: the record that gets saved is the one the
    // caller passes in at the release.
    if_qos *rec;
    // Set when a stage save is held back, cleared once a whole save succeeds or the record is
    // deleted.
    bool owed;
};
constexpr size_t MAX_HELD = 8;
held_record held[MAX_HELD];
// Counts every open hold, those past the array included, so it can exceed MAX_HELD and must not
// bound a loop over `held` directly.
size_t held_depth = 0;

// Number of `held` slots in use: a depth of 3 gives 3, a depth of 10 gives 8.
size_t held_entries()
{
    return held_depth < MAX_HELD ? held_depth : MAX_HELD;
}

// A save or a deletion of `q` settles what its holds owed.
void settle(const if_qos *q)
{
    // The same record can be held at several depths, so the loop goes through all slots instead of
    // stopping at the first match.
    for (size_t i = 0; i < held_entries(); i++)
        if (held[i].rec == q)
            held[i].owed = false;
}

// Offsets inside the attachment header copy `init_data`.
constexpr size_t INIT_PARENT_IFHANDLE = 4;
constexpr size_t INIT_PARENT_INTF_TYPE = 8;
constexpr size_t INIT_L2_OVERHEAD = 162;
constexpr size_t INIT_BNG_FLAGS = 164;
constexpr size_t INIT_IGMP_BW_USAGE = 168;
constexpr size_t INIT_MIN_SHAPE_BW = 172;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment for `T`.
// `T` sets how many bytes are read and must match the field: 164 is read as 16 bits, while a
// 32-bit read there would also take in bytes 166 and 167.
template <typename T> T init_field(const if_qos *q, size_t off)
{
    T v;
    memcpy(&v, q->init_data + off, sizeof(v));
    return v;
}

// Gives 1 or 0 whatever the position of the mask: flags 0x06 with mask 0x04 give 1, not 4.
uint32_t bit(uint8_t flags, uint8_t mask)
{
    return (flags & mask) ? 1u : 0u;
}

void fill_if_qos_rec(const if_qos *q, qos_ea_chkpt_if_qos_rec *r)
{
    // The record is a local of the caller and is saved whole, so bytes that no line below fills
    // must be zero instead of stack leftovers.
    memset(r, 0, sizeof(*r));
    r->qos_ifh = q->qos_ifh;
    r->ifh = q->ifh;
    r->ul_ifh = q->ul_ifh;
    r->base_ifh = q->base_ifh;
    r->pwhe_ifh = q->pwhe_ifh;
    r->intf_type = q->intf_type;
    r->mapped_ift = q->mapped_ift;
    r->lag_id = q->lag_id;
    r->parent_ifh = q->parent_ifh;
    r->is_sat = bit(q->intf_flags, IF_QOS_INTF_SATELLITE);
    r->base_ifh_given = bit(q->intf_flags, IF_QOS_INTF_BASE_GIVEN);
    r->is_pwhe_member = bit(q->pwhe_flags, IF_QOS_PWHE_MEMBER);
    r->sat_vport = q->sat_vport;
    r->pwhe_vport = q->pwhe_vport;
    r->icl_ifh = q->icl_ifh;
    r->bndl = q->bndl;
    r->is_all_np_virtual_interface = q->is_all_np_virtual_interface;
    r->instance_id = q->instance_id;
    r->chip = q->chip;
    // One 32-bit value is split over two fields: 0x00020005 gives port 5 and subslot 2. Bits 24
    // and up are not kept.
    r->port = static_cast<uint16_t>(q->port);
    r->port_subslot = static_cast<uint8_t>(q->port >> 16);
    memcpy(r->policy_chksum, q->policy_chksum, sizeof(r->policy_chksum));
    r->num_classes = q->num_classes;
    r->policy_depth = q->policy_depth;
    r->pgm = q->pgm;
    r->instance_type = q->instance_type;
    memcpy(r->root_handle, &q->root_handle, sizeof(r->root_handle));
    memcpy(r->l1_handle, &q->l1_handle, sizeof(r->l1_handle));
    r->intf_kbps_configured = q->intf_kbps_configured;
    r->intf_kbps_programed = q->intf_kbps_programed;
    r->ancp_bw_configured = q->ancp_bw_configured;
    r->ancp_bw_programed = q->ancp_bw_programed;
    r->bundle_bw_programed = q->bundle_bw_programed;
    r->port_shaper_rate = q->port_shaper_rate;
    r->show_err_flag = q->show_err_flag;
    r->show_err_rc = q->show_err_rc;
    // The name goes through a terminated copy because the setter takes a C string. A name that
    // fills all of the array loses its last character here.
    char name[QOS_POLICY_NAME_SIZE];
    memcpy(name, q->policy_name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    qos_ea_chkpt_if_qos_rec_set_policy_name(r, name);
    r->ul_id = static_cast<uint8_t>(q->ul_id);
    r->base_ul_id = static_cast<uint8_t>(q->base_ul_id);
    r->port_shaper = q->port_shaper;
    r->has_l1_shaper = q->has_l1_shaper;
    r->parent_ifhandle = init_field<uint32_t>(q, INIT_PARENT_IFHANDLE);
    r->parent_intf_type = init_field<uint16_t>(q, INIT_PARENT_INTF_TYPE);
    r->depth0_shaper_value = q->depth0_shaper_value;
    r->bng_l2_overhead = init_field<int16_t>(q, INIT_L2_OVERHEAD);
    r->bng_flags = init_field<uint16_t>(q, INIT_BNG_FLAGS);
    r->igmp_bw_usage = init_field<uint32_t>(q, INIT_IGMP_BW_USAGE);
    r->min_shape_bw = init_field<uint32_t>(q, INIT_MIN_SHAPE_BW);
    r->valid_subscriber_parent = q->valid_subscriber_parent;
    r->interface_vlan_tag = q->interface_vlan_tag;
    r->qos_present_grp = q->qos_present_grp;
    r->sfrag_info = q->sfrag_info;
    r->is_pwhe_agg_shaper_member = bit(q->pwhe_flags, IF_QOS_PWHE_AGG_SHAPER_MBR);
    r->stats_by_pm = bit(q->intf_flags, IF_QOS_INTF_OUTPUT_STATS);
    // The sequence id is kept for policy type 1 only; other types store 0, whatever `seq_id`
    // holds.
    r->seq_id = q->policy_type == 1 ? q->seq_id : 0;
    r->policy_type = q->policy_type;
    r->second_policy_pending = (q->flags & IF_QOS_FLAG_SECOND_PENDING) ? 1 : 0;
    r->np_down = q->np_down;
}

// The interface handle, instance id and both ul ids come from `q`, the rest from the class. A
// change of those fields in `q` therefore reaches the class records only when the classes are
// saved again.
void fill_class_rec(const class_info *c, const if_qos *q, qos_ea_chkpt_class_rec *r)
{
    memset(r, 0, sizeof(*r));
    r->qos_ifh = q->qos_ifh;
    r->instance_id = q->instance_id;
    r->police_stats_id = c->police_stats_id;
    memcpy(r->result_word, c->qid_words, sizeof(r->result_word));
    r->stats_id = c->stats_id;
    r->node_flags = c->node_flags;
    r->walk_idx = c->walk_idx;
    r->depth = c->depth;
    r->wred_byte = c->wred_type;
    r->ul_id = static_cast<uint8_t>(q->ul_id);
    r->base_ul_id = static_cast<uint8_t>(q->base_ul_id);
    r->police_profile_id = static_cast<uint8_t>(c->police_profile_id);
    memcpy(r->match_chksum, c->acl_chksum, sizeof(r->match_chksum));
    memcpy(r->node_handle, &c->node_handle, sizeof(r->node_handle));
    r->wred_offset_idx = c->wred_offset_idx;
    r->class_id = c->class_id;
    r->parent_walk_idx = c->parent_walk_idx;
    r->sfrag_info = c->sfrag_info;
    // Only the low three bits are stored: 0x1d is saved as 0x5.
    r->class_flags2 = c->class_flags2 & 0x7;
    r->flow_limit = c->flow_max_count;
    r->flow_counter_id = c->flow_counter_id;
    r->flow_idle_timeout = c->flow_age;
    r->flow_kind = c->flow_mask_mode;
}

} // namespace

// Writes at once even while a hold on `q` is open, which is what callers that cannot wait for the
// end of the attach need.
qos_rc qos_ea_chkpt_save_if_qos(if_qos *q)
{
    if (!q)
        return QOS_EA_ERR_INVALID;
    qos_ea_chkpt_if_qos_rec rec;
    fill_if_qos_rec(q, &rec);
    qos_rc rc = qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_IF_QOS, &q->recid, &rec, sizeof(rec));
    // Only a successful save clears the debt; after a failed one an open hold still owes the
    // record, and its release tries again.
    if (rc == QOS_EA_OK)
        settle(q);
    if (rc != QOS_EA_OK)
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - save failed: recid %d qos_ifh 0x%llx ifh 0x%x ul_ifh 0x%x intf_type %d bndl %d "
            "base_ifh 0x%x rc 0x%x",
            static_cast<int>(q->recid), static_cast<unsigned long long>(q->qos_ifh), q->ifh,
            q->ul_ifh, q->intf_type, q->bndl, q->base_ifh, rc);
    return rc;
}

// The hold itself stays open: a stage save made after the deletion is owed again and would create
// a new record at the release.
qos_rc qos_ea_chkpt_delete_if_qos(if_qos *q)
{
    if (!q)
        return QOS_EA_ERR_INVALID;
    settle(q); // a save owed now would bring the record back
    return qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_IF_QOS, &q->recid);
}

// The token is the depth before this hold: the first hold gets 0, one nested in it gets 1. A hold
// past the array is still counted, so that its release brings the depth back correctly.
size_t qos_ea_chkpt_stage_saves_hold(if_qos *q)
{
    size_t token = held_depth++;
    if (token < MAX_HELD)
        held[token] = held_record{q, false};
    return token;
}

// A 0 from here can mean that nothing was written yet: on a first save `recid` then stays 0 until
// the hold is released.
qos_rc qos_ea_chkpt_save_if_qos_stage(if_qos *q)
{
    // Every hold of the record owes it: an inner one that fails and ends without its save leaves
    // the outer one's debt.
    bool held_back = false;
    // A null `q` skips the loop and reaches the direct save, which refuses it.
    for (size_t i = 0; q != nullptr && i < held_entries(); i++)
        if (held[i].rec == q)
            held[i].owed = held_back = true;
    return held_back ? QOS_EA_OK : qos_ea_chkpt_save_if_qos(q);
}

// Tokens are depths: with holds 0, 1 and 2 open, releasing 0 sets the depth to 0, and a later
// release of 1 finds 0 <= 1 and does nothing. The next hold gets the same number again, so a
// caller releases its token once.
qos_rc qos_ea_chkpt_stage_saves_release(size_t token, if_qos *q)
{
    if (held_depth <= token)
        return QOS_EA_OK; // ended already
    // Debts of inner holds for other records are dropped, not paid.
    bool owed = token < MAX_HELD && q != nullptr && held[token].rec == q && held[token].owed;
    held_depth = token; // inner holds still open end with it
    // The hold is closed before the save. On success the save also settles outer holds of the same
    // record, so they do not write it again; on failure their debt remains.
    return owed ? qos_ea_chkpt_save_if_qos(q) : QOS_EA_OK;
}

// Stage holds do not cover class records: this writes at once. The id it leaves in `c->recid` is
// copied into the class's backup record, so a class is saved before its backup.
qos_rc qos_ea_chkpt_save_if_class(class_info *c, const if_qos *q)
{
    if (!c || !q)
        return QOS_EA_ERR_INVALID;
    qos_ea_chkpt_class_rec rec;
    fill_class_rec(c, q, &rec);
    qos_rc rc = qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_CLASS, &c->recid, &rec, sizeof(rec));
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - rec %d qos_ifh 0x%llx node_flags 0x%x walk_idx %d depth %d",
                     static_cast<int>(c->recid), static_cast<unsigned long long>(q->qos_ifh),
                     c->node_flags, c->walk_idx, c->depth);
    return rc;
}

qos_rc qos_ea_chkpt_delete_if_class(class_info *c)
{
    if (!c)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_CLASS, &c->recid);
    // A backup record names its class's record: it must not outlive it.
    if (c->bkup_clear_counter) {
        qos_rc bkup_rc = qos_ea_chkpt_delete_if_class_bkup(c->bkup_clear_counter);
        // The backup is tried even when the class record could not be deleted, but its code never
        // replaces that earlier failure.
        if (rc == QOS_EA_OK)
            rc = bkup_rc;
    }
    return rc;
}

qos_rc qos_ea_chkpt_save_all_classes(const if_qos *q, class_info *const *classes)
{
    if (!q || !classes)
        return QOS_EA_ERR_INVALID;
    // The class count is capped at QOS_MAX_CLASSES; `classes` must have that many readable slots.
    uint32_t n = q->num_classes > QOS_MAX_CLASSES ? QOS_MAX_CLASSES : q->num_classes;
    for (uint32_t i = 0; i < n; i++) {
        // A null slot is refused by the class saver and so ends the loop, unlike in the deletion
        // below. Classes saved before the failure keep their records.
        qos_rc rc = qos_ea_chkpt_save_if_class(classes[i], q);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - chkpt save of class failed: rec %d idx %d qos_ifh 0x%llx\n",
                         classes[i] ? static_cast<int>(classes[i]->recid) : 0, static_cast<int>(i),
                         static_cast<unsigned long long>(q->qos_ifh));
            return rc;
        }
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_chkpt_delete_all_classes(const if_qos *q, class_info *const *classes)
{
    if (!q || !classes)
        return QOS_EA_ERR_INVALID;
    qos_rc first = QOS_EA_OK;
    uint32_t n = q->num_classes > QOS_MAX_CLASSES ? QOS_MAX_CLASSES : q->num_classes;
    for (uint32_t i = 0; i < n; i++) {
        // Empty slots are passed over, so a partly filled array can be cleaned up.
        if (!classes[i])
            continue;
        qos_rc rc = qos_ea_chkpt_delete_if_class(classes[i]);
        // The loop can be run again after a failure: records already deleted have id 0 and return
        // at once, while a failed one kept its id. The id logged is 0 when only the backup's
        // deletion failed.
        if (rc != QOS_EA_OK) {
            qos_ea_chkpt_err_trace(__func__, "chkpt delete of class failed", rc);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - chkpt delete of class failed: rec %d idx %d qos_ifh 0x%llx\n",
                         static_cast<int>(classes[i]->recid), static_cast<int>(i),
                         static_cast<unsigned long long>(q->qos_ifh));
            if (first == QOS_EA_OK)
                first = rc;
        }
    }
    return first;
}
