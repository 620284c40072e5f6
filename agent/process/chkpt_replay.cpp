// Restart replay of the attachment tables: interface records (table 7, restored by the attach
// subsystem), their class trees (table 8), the port service-fragment history (table 11) and,
// after every table, the class trees of shared-instance users and the users of each port's
// service fragments.
//
// The class trees are rebuilt from records that the saver wrote in walk order (pre-order, one
// tree after the other): a cursor keeps the record whose tree is open, and its `class_default`
// the class placed last, whose depth tells where the next one goes. Main thread only, during
// start-up.
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_restore.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/chkpt_replay.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/intf_kind.h"

namespace
{

constexpr uint32_t TR_CLASS_REPLAY = 0x906302;   // (step, walk_idx, rc)
constexpr uint32_t TR_CLASS_TREE_CUT = 0x906308; // (qos_ifh_low, found, num_classes)
constexpr uint32_t INSTANCE_ID_MAX = 0xFFFFFE;
constexpr uint64_t QOS_IFH_EGRESS_BIT = 1ull << 39;
constexpr uint8_t CLASS_FLAGS2_FLOW_COUNTER = 0x2;
constexpr uint8_t SFRAG_REFERS = 1;
constexpr size_t INIT_PARENT_IFHANDLE = 4; // in the attachment header copy `init_data`

if_qos *rebuild_cursor = nullptr; // the record whose class tree is open

void close_tree()
{
    if (rebuild_cursor)
        rebuild_cursor->class_default = nullptr;
    rebuild_cursor = nullptr;
}

void fill_class(const qos_ea_chkpt_class_rec *r, uint64_t recid, class_info *c)
{
    c->walk_idx = r->walk_idx;
    c->stats_id = r->stats_id;
    c->police_stats_id = r->police_stats_id;
    std::memcpy(c->qid_words, r->result_word, sizeof(c->qid_words));
    c->depth = r->depth;
    c->wred_type = r->wred_byte;
    std::memcpy(&c->node_handle, r->node_handle, sizeof(c->node_handle));
    c->wred_offset_idx = r->wred_offset_idx;
    c->node_flags = r->node_flags;
    c->recid = recid;
    c->class_id = r->class_id;
    c->class_flags2 = uint8_t((c->class_flags2 & ~0x7) | (r->class_flags2 & 0x7));
    c->flow_max_count = r->flow_limit;
    c->flow_counter_id = r->flow_counter_id;
    c->flow_age = r->flow_idle_timeout;
    c->flow_mask_mode = uint8_t(r->flow_kind);
    c->police_profile_id = r->police_profile_id;
    c->parent_walk_idx = r->parent_walk_idx;
    c->sfrag_info = r->sfrag_info;
    std::memcpy(c->acl_chksum, r->match_chksum, sizeof(c->acl_chksum));
    c->parent = nullptr;
    c->bkup_clear_counter = nullptr;
    queue_init(&c->child, QOS_MAX_CLASSES);
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Restoring Sfrag info: %d p_walkidx: %d\n",
                 int(c->sfrag_info), int(c->parent_walk_idx));
}

// The record a tree's first class names: a shared instance's own record, or the interface's.
qos_rc open_tree(const qos_ea_chkpt_class_rec *r, if_qos **out)
{
    *out = nullptr;
    if (r->instance_id >= 1 && r->instance_id <= INSTANCE_ID_MAX) {
        uint32_t dir = (r->qos_ifh & QOS_IFH_EGRESS_BIT) ? 1 : 0;
        qos_rc rc =
            instance_manager_get_instance_if_qos(r->instance_id, r->ul_id, r->base_ul_id, dir, out);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_get_instance_if_qos() fail %d",
                         int(rc));
            return rc;
        }
    } else {
        *out = qos_util_search_if_qos_by_exact_qos_ifh(r->qos_ifh);
    }
    if (*out == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in searching the if_qos, qifh 0x%llx\n",
                     (unsigned long long)r->qos_ifh);
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// Whether a record belongs to the open tree: a class is never hung under another record than
// the one its own identity names.
bool names_cursor(const qos_ea_chkpt_class_rec *r)
{
    if (r->instance_id >= 1 && r->instance_id <= INSTANCE_ID_MAX)
        return rebuild_cursor->instance_id == r->instance_id;
    return rebuild_cursor->qos_ifh == r->qos_ifh;
}

// Places `c` after the class placed last (L), by depth. Answers the queue it went to, or null
// when no ancestor of L has the depth of `c`.
queue_type_t *place(class_info *c)
{
    class_info *last = rebuild_cursor->class_default;
    queue_type_t *q = nullptr;
    class_info *parent = nullptr;
    if (last == nullptr) {
        q = &rebuild_cursor->class_list;
    } else if (last->depth == c->depth) {
        parent = last->parent;
        q = parent ? &parent->child : &rebuild_cursor->class_list;
    } else if (last->depth < c->depth) {
        parent = last;
        q = &last->child;
    } else {
        for (class_info *a = last->parent; a != nullptr; a = a->parent) {
            if (a->depth != c->depth)
                continue;
            parent = a->parent;
            q = parent ? &parent->child : &rebuild_cursor->class_list;
            break;
        }
    }
    if (q == nullptr || !queue_enqueue(q, c))
        return nullptr;
    c->parent = parent;
    return q;
}

qos_rc fail_class(class_info *c, uint32_t step, qos_rc rc)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CLASS_REPLAY, step, uint32_t(c->walk_idx), uint32_t(rc));
    qos_util_free_class_info(c); // also deletes its checkpoint record
    return rc;
}

} // namespace

qos_rc qos_ea_replay_if_qos(const qos_ea_chkpt_if_qos_rec *rec, uint64_t recid)
{
    if_qos *restored = nullptr;
    return qos_ea_add_if_qos(rec, recid, &restored);
}

qos_rc qos_ea_replay_if_class(const qos_ea_chkpt_class_rec *r, uint64_t recid)
{
    if (r == nullptr)
        return QOS_EA_ERR_INVALID;
    class_info *c = qos_util_alloc_class_info(0);
    if (c == nullptr) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CLASS_REPLAY, 1, uint32_t(r->walk_idx), 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Null Class info\n");
        return QOS_EA_ERR_NOMEM;
    }
    fill_class(r, recid, c);
    if (c->walk_idx == 0) {
        if (rebuild_cursor != nullptr) {
            // The open tree lost its last records: it is closed as it stands rather than this
            // complete tree's first record being refused.
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos should be null initially");
            close_tree();
        }
        if_qos *owner = nullptr;
        qos_rc rc = open_tree(r, &owner);
        if (rc != QOS_EA_OK)
            return fail_class(c, 3, rc);
        rebuild_cursor = owner;
        queue_init(&owner->class_list, QOS_MAX_CLASSES);
        owner->class_default = nullptr;
    } else {
        if (rebuild_cursor == nullptr || !names_cursor(r)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Null if_qos or cur_cl\n");
            return fail_class(c, 4, QOS_EA_ERR_INVALID);
        }
        if (c->walk_idx >= rebuild_cursor->num_classes) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - walk_idx more than num_classes\n");
            close_tree();
            return fail_class(c, 4, QOS_EA_ERR_INVALID);
        }
    }
    queue_type_t *q = place(c);
    if (q == nullptr)
        return fail_class(c, 4, QOS_EA_ERR_INVALID);
    rebuild_cursor->class_default = c;
    if (c->class_flags2 & CLASS_FLAGS2_FLOW_COUNTER) {
        qos_rc rc = qos_ea_mark_flow_qos_counter_used(c->flow_counter_id, rebuild_cursor->chip);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_mark_flow_qos_counter_used fail index %d np %d rc %d",
                         int(c->flow_counter_id), int(rebuild_cursor->chip), int(rc));
            (void)queue_unqueue(q, c);
            rebuild_cursor->class_default = nullptr;
            return fail_class(c, 6, rc);
        }
    }
    if (uint32_t(c->walk_idx) + 1 == rebuild_cursor->num_classes)
        close_tree();
    return QOS_EA_OK;
}

qos_rc qos_ea_replay_port_bsdb_sfrag_rh(const qos_ea_chkpt_sfrag_rh_rec *r, uint64_t recid)
{
    if (r == nullptr)
        return QOS_EA_ERR_INVALID;
    if_qos *q = qos_util_search_if_qos_by_exact_qos_ifh(r->qos_ifh);
    if (q == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in searching the if_qos, qifh 0x%llx\n",
                     (unsigned long long)r->qos_ifh);
        return QOS_EA_ERR_INVALID;
    }
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search(BSDB_KIND_PORT_MAIN, q->ifh, q->dir, &db, 0);
    if (rc != QOS_EA_OK || db == nullptr) {
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - either bsdb_search failed, rc: %d or bsdb is NULL",
                     int(rc));
        return QOS_EA_ERR_INVALID;
    }
    if (db->sfrag_array == nullptr || r->walk_idx >= q->num_classes) {
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - No memory allocated for sfrag_c_array qos_ifh: 0x%llx",
                     (unsigned long long)r->qos_ifh);
        return QOS_EA_ERR_INVALID;
    }
    bsdb_sfrag_elem &e = db->sfrag_array[r->walk_idx];
    std::memcpy(e.node_handle, r->node_handle, sizeof(e.node_handle));
    std::memset(e.name, 0, sizeof(e.name));
    std::memcpy(e.name, r->sfrag_name, strnlen(r->sfrag_name, sizeof(e.name) - 1));
    e.history[0] = r->tail_drop_pkts;
    e.history[1] = r->tail_drop_bytes;
    e.history[2] = r->conform_pkts;
    e.history[3] = r->conform_bytes;
    e.history[4] = r->exceed_pkts;
    e.history[5] = r->exceed_bytes;
    e.chkpt_recid = recid;
    return QOS_EA_OK;
}

qos_rc qos_ea_attach_spi_if_qos()
{
    uint32_t processed = 0, skipped = 0;
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        if (!(q->instance_type & IF_QOS_INSTANCE_USER))
            continue;
        if_qos *inst = nullptr;
        qos_rc rc = instance_manager_get_instance_if_qos(q->instance_id, q->ul_id & 0xff,
                                                         q->base_ul_id & 0xff, q->dir, &inst);
        if (rc != QOS_EA_OK || inst == nullptr) {
            // One user whose instance did not come back must not cost every later user its
            // class tree, nor the key manager the index correction that follows a clean walk:
            // it stays without a tree, and the interface manager's replay sorts it out.
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - no instance if_qos for spi ifh 0x%x instance id 0x%x ul_id %d rc "
                         "0x%x",
                         q->ifh, q->instance_id, int(q->ul_id), rc);
            skipped++;
            continue;
        }
        q->class_list = inst->class_list; // the user shares the instance's class nodes
        inst->instance_count++;
        processed++;
        qos_ea_debug(QOS_EA_DBG_CHKPT,
                     "%s - attached spi ifh 0x%x to instance id 0x%x ul_id %d instance count %d",
                     q->ifh, q->instance_id, int(q->ul_id), int(inst->instance_count));
    }
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - %d spi if_qos's processed, %d without instance",
                 int(processed), int(skipped));
    return QOS_EA_OK;
}

void qos_ea_restore_sfrag_users()
{
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    uint32_t counted = 0;
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        // Only a VLAN sub-interface's policy may refer to a fragment; an instance's own record
        // is counted through its users, as their attaches count.
        if (q->sfrag_info != SFRAG_REFERS || q->mapped_ift != TSR_PM_MAPPED_IFT_SUB ||
            (q->instance_type & (IF_QOS_INSTANCE_RECORD | IF_QOS_INSTANCE_DUMMY)))
            continue;
        uint32_t parent_ifh = 0;
        std::memcpy(&parent_ifh, q->init_data + INIT_PARENT_IFHANDLE, sizeof parent_ifh);
        if_qos *port = nullptr;
        bsdb *db = nullptr;
        uint32_t count = 0;
        if (qos_util_search_if_qos(parent_ifh, 0, 0, q->dir, &port, nullptr) != QOS_EA_OK ||
            port == nullptr || bsdb_search_by_ifqos(BSDB_KIND_PORT_SUB, q, 0, &db) != QOS_EA_OK ||
            db == nullptr || db->sfrag_array == nullptr ||
            extract_class_info(&q->class_list, &count, classes.data()) != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - no port fragments for ifh 0x%x dir %d", q->ifh,
                         int(q->dir));
            continue;
        }
        // As the attach counts: one use per referring class, of the element of its index.
        for (uint32_t i = 0; i < count; i++) {
            const class_info *ci = classes[i];
            if (ci->sfrag_info != SFRAG_REFERS || ci->parent_walk_idx >= port->num_classes)
                continue;
            db->sfrag_array[ci->parent_walk_idx].user_count++;
            counted++;
        }
    }
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - %d service-fragment uses counted", int(counted));
}

void qos_ea_trim_cut_class_trees()
{
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        // A user's tree is its instance's, judged on the instance's own record.
        if (q->num_classes == 0 ||
            (q->instance_type & (IF_QOS_INSTANCE_USER | IF_QOS_INSTANCE_DUMMY)))
            continue;
        uint32_t found = 0;
        if (extract_class_info(&q->class_list, &found, classes.data()) != QOS_EA_OK ||
            found >= q->num_classes)
            continue;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CLASS_TREE_CUT, uint32_t(q->qos_ifh), found,
                     uint32_t(q->num_classes));
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ifh 0x%x ul_ifh 0x%x dir %d: %d of %d classes restored, torn down",
                     q->ifh, q->ul_ifh, int(q->dir), int(found), int(q->num_classes));
        q->num_classes = uint16_t(found);
        q->pgm |= IF_QOS_PGM_TEARDOWN;
        // An aggregate-shaper member whose shaper record was not saved either holds no shaper:
        // the hardware sync removed it.
        pwhe_db_t *db = nullptr;
        if ((q->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) &&
            (qos_ea_pwhe_db_search(q->ifh, q->dir, &db) != QOS_EA_OK || !db ||
             q->ul_id >= PWHE_MAX_PINDOWN || !db->pin_down_mbrs[q->ul_id] ||
             !db->pin_down_mbrs[q->ul_id]->agg_shaper_info))
            q->pgm &= uint8_t(~IF_QOS_PGM_TM);
        // Only an aggregate-shaper member is saved before its classes: any other record short
        // of them was cut by damage, not by a kill, and what it programmed cannot be known from
        // it. It claims nothing on the card: the reconciliation takes its tree, attachments
        // and entries off, and the replay attaches it again as a fresh start does.
        if (!(q->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR))
            q->pgm = IF_QOS_PGM_TEARDOWN;
        (void)qos_ea_chkpt_save_if_qos(q);
    }
}

qos_ea_chkpt_replay_ops qos_ea_chkpt_replay_default_ops()
{
    qos_ea_chkpt_replay_ops ops = {};
    ops.spi = instance_manager_replay_spi;
    ops.pwhe_cfg = qos_ea_replay_pwhe_cfg;
    ops.agg_bundle_mode = qos_ea_replay_agg_bundle_mode;
    ops.bundle_agg_policer_mode = qos_ea_replay_bundle_agg_policer_mode;
    ops.if_qos = qos_ea_replay_if_qos;
    ops.if_class = qos_ea_replay_if_class;
    ops.if_class_bkup = qos_ea_replay_if_class_bkup;
    ops.port_bsdb_sfrag_rh = qos_ea_replay_port_bsdb_sfrag_rh;
    ops.pwhe_agg_shaper = qos_ea_replay_pwhe_agg_shaper;
    ops.bundle_agg_policer = qos_ea_replay_bundle_agg_policer;
    ops.attach_spi_if_qos = qos_ea_attach_spi_if_qos;
    return ops;
}
