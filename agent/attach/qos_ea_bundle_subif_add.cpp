// Caps add of a bundle sub-interface, or of a broadband subscriber whose parent is a bundle or a
// bundle sub-interface: the parent's binding rules, the bundle-sub-interface bsdb, a shared
// instance or a placeholder parent, the owner record, then the member walk of the bundle adds.
// The owner's and the instance's requests are copies of the attach request handed in.
#include "common/errors.h"
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_attach_req.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh_port.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_BUNDLE_SUB_FAILED = 0x903691; // (rc, ifh, dir)

constexpr uint16_t IM_IFTYPE_SUBIF = 25;
constexpr uint32_t POLICY_TYPE_LOOKUP_FAILED = 3;
constexpr uint32_t POLICY_TYPE_FOUND = 1;

struct sub_args {
    qos_ea_attach_req req;
    if_qos *adopted = nullptr; // a placeholder parent this attach takes over
};

struct sub_state {
    ifh_sat_port_info port{};
    uint32_t lag_id = 0;
    uidb_index_set uidb{};
    uint32_t uidb_index = 0;
    uint32_t kind = BSDB_KIND_BUNDLE_SUB;
    uint32_t key = 0;
    bsdb *db = nullptr;
    bool db_created = false;
    uint32_t db_old_type = 0;
    uint32_t db_old_slots[BSDB_NUM_MBR_SLOTS] = {};
    bool slots_refilled = false;
    bool lines_wait = false;     // this call filled the empty slots: waiting lines join the members
    if_qos *parent = nullptr;    // the subscriber's parent record or placeholder
    uint32_t parent_created = 0; // this call made the placeholder parent
    if_qos *inst = nullptr;      // shared instance record
    uint32_t inst_created = 0;
    bool bound = false; // this call holds a user of the instance
    if_qos *rec = nullptr;
    bool in_bsdb_hash = false; // this call entered the record (or placeholder) in the bsdb
    bool in_subscriber_hash = false;
};

void fail_trace(qos_rc rc, uint32_t ifh, uint32_t dir)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BUNDLE_SUB_FAILED, rc, ifh, dir);
}

// Gives the bsdb back as it was: deleted when this call made it, else its kind and slots.
void restore_bsdb(const sub_args &a, sub_state *s)
{
    bsdb *db = s->db;
    if (!db)
        return;
    if (s->db_created) {
        bsdb_delete(s->kind, s->key, a.req.dir, 0);
        s->db = nullptr;
        return;
    }
    db->type = s->db_old_type;
    if (s->slots_refilled)
        std::memcpy(db->mbr_ifh, s->db_old_slots, sizeof db->mbr_ifh);
}

void drop_placeholder(const sub_args &a, sub_state *s)
{
    if (s->parent_created && s->parent) {
        remove_subscriber_parent_if_qos(a.req.sub, s->parent);
        s->parent = nullptr;
        s->parent_created = 0;
    }
}

// Gives back this call's user of the shared instance before the record holds it.
void unbind_instance(const sub_args &a, sub_state *s)
{
    if (!s->bound)
        return;
    uint32_t last = 0;
    (void)instance_manager_remove_subint(s->inst->instance_id, SPI_UL_ID_SELF, SPI_UL_ID_SELF,
                                         a.req.dir, &last);
    s->bound = false;
    s->inst = nullptr;
}

// Undo of a failure before the owner record is stored.
qos_rc refuse(const sub_args &a, sub_state *s, qos_rc rc)
{
    unbind_instance(a, s);
    restore_bsdb(a, s);
    drop_placeholder(a, s);
    char err[256] = {};
    (void)qos_client_free_policy_hd(a.req.init_data->policy_name, a.req.policy_handle, a.req.target,
                                    err);
    return rc;
}

// Steps 1 to 8: where the interface sits and what its parent allows; nothing is made except a
// subscriber's placeholder parent. *done is set when the add ends here with nothing to do.
qos_rc check_parent(const sub_args &a, sub_state *s)
{
    qos_rc rc = ifh_2_port_info(a.req.ifh, &s->port);
    if (rc != QOS_EA_OK) {
        fail_trace(rc, a.req.ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Satellite Port info for ifh 0x%x\n",
                     a.req.ifh);
        return rc;
    }
    if (s->port.is_sat) {
        s->lag_id = s->port.icl_lag_id;
    } else {
        rc = ifh_2_lag_id(a.req.ifh, &s->lag_id);
        if (rc != QOS_EA_OK) {
            fail_trace(rc, a.req.ifh, a.req.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_lag_id() failed\n");
            return rc;
        }
    }
    bool shared = a.req.init_data->instance_name[0] != 0;
    if (shared && a.req.subscriber_parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - SPI not supported on subscriber parent interfaces\n");
        return QOS_EA_ERR_SPI_ON_SUBSCRIBER_PARENT;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 shared ? "%s - SPI for bundle subint iname: %s" : "%s - not shared instance",
                 a.req.init_data->instance_name);
    uint32_t ptype = 0;
    uint64_t pinfo = 0;
    uint32_t found = qos_ea_get_policy_type_and_info(a.req.init_data->parent_ifhandle, a.req.dir,
                                                     &ptype, &pinfo);
    if (found == POLICY_TYPE_LOOKUP_FAILED) {
        // Answering 0 here would report an attachment that was never made.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy type of parent 0x%x unknown",
                     a.req.init_data->parent_ifhandle);
        return QOS_EA_ERR_INVALID;
    }
    if (found == POLICY_TYPE_FOUND && ptype == 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - If multi policy applied to main intf, then policy not allowed on sub");
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    if_qos *parent = nullptr;
    rc =
        qos_util_search_if_qos(a.req.init_data->parent_ifhandle, 0, 0, a.req.dir, &parent, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos failed");
        return rc;
    }
    if (a.req.is_subif) {
        rc = qos_ea_get_uidb_index_v2(a.req.ifh, a.req.dir, &s->uidb);
        if (rc != QOS_EA_OK) {
            fail_trace(rc, a.req.ifh, a.req.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
            return rc;
        }
        s->uidb_index = s->uidb.np_uidb_index[0];
        s->kind = BSDB_KIND_BUNDLE_SUB;
        s->key = a.req.ifh;
        if (attach_common::parent_refuses_subif_policy(parent, false)) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - can't bind policy-map to both parent bundle and subinterface");
            return QOS_EA_ERR_BINDING_REFUSED;
        }
        return QOS_EA_OK;
    }
    s->uidb_index = a.req.sub->uidb_index;
    s->kind = a.req.init_data->parent_intf_type == IM_IFTYPE_SUBIF ? BSDB_KIND_BUNDLE_SUB
                                                                   : BSDB_KIND_BUNDLE_MAIN;
    s->key = a.req.init_data->parent_ifhandle;
    if (a.req.sub->parent_if_qos) {
        s->parent = a.req.sub->parent_if_qos;
        return QOS_EA_OK;
    }
    rc = alloc_subscriber_parent_if_qos(a.req.sub, &s->parent, &s->parent_created);
    if (rc != QOS_EA_OK) {
        fail_trace(rc, a.req.ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - alloc_subscriber_parent_if_qos() failed for parent-ifh:0x%x "
                     "subscriber-ifh:0x%x dir:%d rc:%s\n",
                     a.req.init_data->parent_ifhandle, a.req.ifh, a.req.dir, cerr_strerror(rc));
        return rc;
    }
    a.req.sub->parent_if_qos = s->parent;
    return QOS_EA_OK;
}

// The slots from the members the message lists, given back if the add fails; a message without
// members changes nothing. For a placeholder parent the restore made for a line saved before its
// member records, which knows none of the members or only those saved: its take-over is a first
// attach, programmed on the listed members. For a record whose interfaces are lines waiting for
// members (a line attached before anything of its bundle listed them): the first list fills it.
qos_rc refill_slots(const sub_args &a, sub_state *s)
{
    uint32_t slots[BSDB_NUM_MBR_SLOTS] = {};
    if (a.req.im) {
        qos_rc rc = qos_ea_bundle_member_slots_of(a.req.im, slots);
        if (rc != QOS_EA_OK)
            return rc;
    } else if (a.req.members) {
        std::memcpy(slots, a.req.members, sizeof slots);
    }
    bool listed = false;
    for (uint32_t m : slots)
        listed = listed || m != 0;
    if (!listed)
        return QOS_EA_OK; // a message without members changes nothing
    std::memcpy(s->db_old_slots, s->db->mbr_ifh, sizeof s->db_old_slots);
    std::memcpy(s->db->mbr_ifh, slots, sizeof slots);
    s->slots_refilled = true;
    return QOS_EA_OK;
}

// Steps 9 and 10: the bsdb, made with its member slots when nothing of the bundle holds a policy
// in this direction. *held is set when the sub-interface holds a single policy already.
qos_rc take_bsdb(const sub_args &a, sub_state *s, bool *held)
{
    qos_rc rc = bsdb_search(s->kind, s->key, a.req.dir, &s->db, 0);
    if (rc != QOS_EA_OK) {
        fail_trace(rc, a.req.ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        s->db = nullptr;
        return rc;
    }
    if (s->db && hash_num_entries(s->db->hash) != 0) {
        s->db_old_type = s->db->type;
        if (!a.req.is_subif) {
            if (!qos_ea_bundle_slots_empty(s->db))
                return QOS_EA_OK;
            qos_rc rc = refill_slots(a, s);
            s->lines_wait = rc == QOS_EA_OK && s->slots_refilled;
            return rc;
        }
        if (a.adopted)
            return refill_slots(a, s);
        uint32_t ptype = 0;
        uint64_t pinfo = 0;
        uint32_t found = qos_ea_get_policy_type_and_info(a.req.ifh, a.req.dir, &ptype, &pinfo);
        if (found == POLICY_TYPE_LOOKUP_FAILED)
            return QOS_EA_ERR_INVALID;
        *held = found == POLICY_TYPE_FOUND && ptype != 1;
        if (*held || !qos_ea_bundle_slots_empty(s->db))
            return QOS_EA_OK;
        qos_rc rc = refill_slots(a, s);
        s->lines_wait = rc == QOS_EA_OK && s->slots_refilled;
        return rc;
    }
    s->db_created = s->db == nullptr;
    if (s->db) {
        s->db_old_type = s->db->type;
        std::memcpy(s->db_old_slots, s->db->mbr_ifh, sizeof s->db_old_slots);
    }
    rc = bsdb_new(s->kind, a.req.ifh, s->port.icl_ifh, a.req.dir, 0, 0, 0, s->lag_id,
                  s->port.sat_vport, s->port.is_sat, &s->db);
    if (rc != QOS_EA_OK || !s->db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_new failed %d", rc);
        if (s->db_created)
            s->db = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    s->slots_refilled = true;
    return qos_ea_bundle_fill_member_slots(s->db, a.req.im, a.req.members);
}

// The request of the owner record: the handed one where the bundle sub-interface sits, programmed
// per member.
qos_ea_attach_req owner_request(const sub_args &a, const sub_state &s)
{
    qos_ea_attach_req q = a.req;
    q.intf_type = a.req.init_data->intf_type;
    q.bndl = 1;
    q.vport = uint16_t(s.port.sat_vport);
    q.uidb_index = uint16_t(s.uidb_index);
    q.ul_id = QOS_UL_ID_PARENT;
    q.icl_ifh = s.port.icl_ifh;
    q.lag_id = uint16_t(s.lag_id);
    q.policy_name = a.req.init_data->policy_name;
    return q;
}

// The checks of a shared instance's name on this road.
constexpr attach_common::spi_name_road SPI_NAME_ROAD = attach_common::bundle_subif_spi_road(1);

// Steps 11 and 12: the checks of a named shared instance, then this interface's binding.
qos_rc bind_instance(const sub_args &a, sub_state *s)
{
    const char *name = a.req.init_data->instance_name;
    bool lookup_failed;
    qos_rc rc = attach_common::check_spi_name(SPI_NAME_ROAD, __func__, a.req.init_data, a.req.dir,
                                              &lookup_failed);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Get/Add bundle ifqos from/to the hash");
    spi_info spi{name, SPI_UL_ID_SELF, SPI_UL_ID_SELF, 0};
    if_qos *other = nullptr;
    rc = instance_manager_add_subint(&spi, a.req.dir, 1, a.req.init_data->intf_type, 0, &s->inst,
                                     &other, &s->inst_created);
    if (rc != QOS_EA_OK || !s->inst) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint(if_qos_bunlde) failed");
        s->inst = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    s->bound = true;
    if (!s->inst_created)
        return QOS_EA_OK;
    // The instance is the parent's: no header, no sequenced pair of its own.
    qos_ea_attach_req q = owner_request(a, *s);
    q.ifh = a.req.init_data->parent_ifhandle;
    q.spi = 1;
    q.init_data = nullptr;
    q.mpi = nullptr;
    rc = qos_ea_if_qos_init(q, s->inst);
    qos_ea_debug(QOS_EA_DBG_TRACE,
                 "%s - Done init of bp_if_qos 0x%p bp_if_qos ifh: 0x%x intf_type %d",
                 (void *)s->inst, s->inst->ifh, int(a.req.init_data->intf_type));
    return rc;
}

// Steps 13 to 15: the owner record, stored. A failure frees it (its binding with it).
qos_rc owner_record(const sub_args &a, sub_state *s)
{
    auto *rec = a.adopted;
    if (rec) {
        // Out of the stores while its keys change; in again below as an attachment.
        (void)qos_util_remove_if_qos(rec);
        rec->flags &= uint16_t(~(IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REPLAYED));
    } else {
        rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    }
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return QOS_EA_ERR_NOMEM;
    }
    bool shared = s->inst != nullptr;
    qos_ea_attach_req q = owner_request(a, *s);
    q.spi = s->inst != nullptr ? 1 : 0;
    qos_rc rc = qos_ea_if_qos_init(q, rec);
    rec->intf_kbps_configured = a.req.intf_kbps;
    rec->depth0_shaper_value = a.req.intf_kbps;
    rec->bundle_bw_programed = a.req.bundle_kbps;
    rec->valid_subscriber_parent = a.req.subscriber_parent;
    // A line names its sub-interface's parent; a sub-interface's own record names none (a
    // placeholder parent taken over named its line's).
    rec->parent_ifh = a.req.sub ? a.req.sub->grandparent_ifh : 0;
    if (shared) {
        rec->instance_id = s->inst->instance_id;
        rec->instance_type = IF_QOS_INSTANCE_USER;
        rec->instance_count = 0;
        rec->first_instance = uint8_t(s->inst_created);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE,
                 "%s - adding bundle sub to the hash if_qos_bundle 0x%p intf_type %u", (void *)rec,
                 unsigned(a.req.init_data->intf_type));
    if (rc == QOS_EA_OK)
        rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos failed() %d", rc);
        if (a.adopted)
            attach_common::give_back_placeholder(rec, s->inst);
        else
            (void)qos_ea_free_policy_mem(rec, s->inst, 1);
        if (shared) {
            // The record's release gave this call's binding back.
            s->bound = false;
            s->inst = nullptr;
        }
        return rc;
    }
    s->rec = rec;
    s->bound = false; // the record holds the binding from now on
    return QOS_EA_OK;
}

// Steps 16 to 18: checkpoints, the bsdb's interface table and the subscriber tables.
qos_rc enter_tables(const sub_args &a, sub_state *s)
{
    qos_rc rc = qos_ea_chkpt_save_if_qos(s->rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle sub if_qos chkpt failed qos_ifh 0x%llx\n",
                     (unsigned long long)s->rec->qos_ifh);
        return rc;
    }
    if (s->inst) {
        rc = qos_ea_chkpt_save_if_qos(s->inst);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                         (unsigned long long)s->inst->qos_ifh);
            return rc;
        }
    }
    if_qos *entry = a.req.is_subif ? s->rec : (s->parent_created ? s->parent : nullptr);
    // A placeholder taken over holds its entry already: a second would outlive its removal.
    if (entry && !a.adopted) {
        rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(s->db, entry);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash insert failed, %d", rc);
            return rc;
        }
        s->in_bsdb_hash = true;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", hash_num_entries(s->db->hash));
    }
    if (s->rec->valid_subscriber_parent)
        rc = init_and_or_insert_subscriber_hash(nullptr, s->rec);
    else if (a.req.sub)
        rc = init_and_or_insert_subscriber_hash(s->rec, s->parent);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - init/insert of/into subscriber-hash failed subscriber_ifh:0x%x "
                     "parent-ifh:0x%x dir:%d rc:%s\n",
                     a.req.ifh, a.req.init_data->parent_ifhandle, a.req.dir, cerr_strerror(rc));
        return rc;
    }
    s->in_subscriber_hash = a.req.sub != nullptr;
    return QOS_EA_OK;
}

// Takes back a stored owner record with the members of slots 0..last_slot, in reverse;
// `deferrable` as qos_ea_bundle_undo_members() has it.
void undo_owner(const sub_args &a, sub_state *s, bundle_member_walk *w, int last_slot,
                bool deferrable = false)
{
    if (w)
        qos_ea_bundle_undo_members(w, last_slot, deferrable);
    // A placeholder taken over was in the port record before this call.
    if (s->in_bsdb_hash && !a.adopted) {
        if_qos *entry = a.req.is_subif ? s->rec : s->parent;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", hash_num_entries(s->db->hash));
        if (qos_ea_remove_bsdb_hash_entry_by_if_qos(s->db, entry) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash remove failed, idx %d", last_slot);
    }
    restore_bsdb(a, s);
    if (s->in_subscriber_hash) {
        // Takes the placeholder parent this call made with it once it is empty.
        remove_from_subscriber_hash(s->rec, a.req.sub, s->parent_created);
        s->parent_created = 0;
    } else if (s->rec->subscriber_hash && !a.adopted) {
        hash_delete(s->rec->subscriber_hash, 0); // a subscriber parent's own, still empty
        s->rec->subscriber_hash = nullptr;
    }
    drop_placeholder(a, s);
    if (qos_ea_free_client_policy(s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy for if qos failed at %s",
                     "caps_add_bundle_subint");
    (void)qos_util_remove_if_qos(s->rec);
    if (a.adopted) {
        attach_common::give_back_placeholder(s->rec, s->inst);
    } else if (qos_ea_free_policy_mem(s->rec, s->inst, 1) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos free failed");
    }
    s->rec = nullptr;
    s->inst = nullptr;
}

qos_rc add_sub(const sub_args &a, sub_state *s)
{
    qos_rc rc = check_parent(a, s);
    bool held = false;
    if (rc == QOS_EA_OK)
        rc = take_bsdb(a, s, &held);
    if (rc == QOS_EA_OK && held) {
        // Attached before: the record holds its own reference, this download's is not needed.
        return refuse(a, s, QOS_EA_OK);
    }
    if (rc == QOS_EA_OK && a.req.init_data->instance_name[0])
        rc = bind_instance(a, s);
    if (rc == QOS_EA_OK)
        rc = owner_record(a, s);
    if (rc != QOS_EA_OK)
        return refuse(a, s, rc);
    rc = enter_tables(a, s);
    if (rc != QOS_EA_OK) {
        undo_owner(a, s, nullptr, -1);
        return rc;
    }
    bundle_member_walk w{};
    w.ifh = a.req.ifh;
    w.hdr = a.req.init_data;
    w.dir = a.req.dir;
    w.policy = a.req.policy_handle;
    w.mod_flags = a.req.walk_flags;
    w.subscriber_parent = a.req.subscriber_parent;
    w.sub = a.req.sub;
    w.im = a.req.im;
    w.sat_bases = a.req.sat_bases;
    w.mpi = s->inst ? nullptr : a.req.mpi;
    w.mbr_is_subif = a.req.is_subif;
    w.ancp_kbps = a.req.init_data->qos_bw_kbps;
    w.bundle_kbps = a.req.bundle_kbps;
    w.uidb = a.req.sub ? nullptr : &s->uidb;
    w.sub_uidb = s->uidb_index;
    w.channel_rc = QOS_EA_ERR_INVALID;
    w.inst = s->inst;
    w.rec = s->rec;
    w.db = s->db;
    int last = -1;
    rc = qos_ea_bundle_walk_members(&w, &last);
    if (rc == QOS_EA_OK && w.pending) {
        if (s->lines_wait)
            qos_ea_bundle_lines_join(s->db, a.req.is_subif ? a.req.ifh : 0, a.req.dir);
        return QOS_EA_OK;
    }
    if (rc == QOS_EA_OK && w.programmed)
        s->rec->pgm |= IF_QOS_PGM_UIDB;
    if (rc == QOS_EA_OK) {
        s->rec->ancp_bw_configured = a.req.init_data->qos_bw_kbps;
        rc = qos_ea_chkpt_save_if_qos(s->rec);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                         (unsigned long long)s->rec->qos_ifh);
            last = int(BSDB_NUM_MBR_SLOTS) - 1;
        }
    }
    if (rc == QOS_EA_OK) {
        if (s->lines_wait)
            qos_ea_bundle_lines_join(s->db, a.req.is_subif ? a.req.ifh : 0, a.req.dir);
        return QOS_EA_OK;
    }
    bool server_down = attach_common::is_server_down(rc);
    if (a.adopted) {
        // Its subscribers hold the record: undone now and given back as a placeholder, which
        // a queued deletion then passes over. Its members are records of their own: with a
        // server down, whatever they programmed (on the card's other servers too) goes whole
        // with their deferred deletions at the server's return; taken now, a member's removal
        // would stop at the server down and leave the rest behind.
        if_qos *rec = s->rec;
        rec->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
        undo_owner(a, s, &w, last, server_down);
        if (rc == QOS_EA_ERR_UIDB_DOWN)
            attach_common::leave_features_to_return(rec);
        return rc;
    }
    if (server_down || (s->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)) {
        // The crash handling owns the cleanup now; only the reference goes.
        (void)qos_ea_free_client_policy(s->rec);
        return rc;
    }
    undo_owner(a, s, &w, last);
    return rc;
}

} // namespace

qos_rc caps_add_bundle_subint(const qos_ea_attach_req &r)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    const qos_ea_init_data_hdr *header = r.init_data;
    qos_rc rc;
    if (!header || !r.target) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL init_data");
        rc = QOS_EA_ERR_INVALID;
    } else if ((r.is_subif != 0) == (r.sub != nullptr)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid parameters is_subif:%d subscriber_info:0x%p\n",
                     r.is_subif, (void *)r.sub);
        char err[256] = {};
        (void)qos_client_free_policy_hd(header->policy_name, r.policy_handle, r.target, err);
        rc = QOS_EA_ERR_INVALID;
    } else {
        // A first attach, also of a placeholder parent the replay hands over.
        sub_args a{.req = r};
        a.req.existing = nullptr;
        a.req.replay = 0;
        a.req.bundle_kbps =
            (r.im_bw_flag && !r.subscriber_parent && r.is_subif) ? r.bundle_kbps : 0;
        const uint32_t ifh = r.ifh;
        const uint32_t dir = r.dir;
        if (r.is_subif)
            a.adopted = attach_common::adoptable_placeholder(ifh, dir, nullptr);
        if (a.adopted && attach_common::members_await_deletion(ifh, dir)) {
            char err[256] = {};
            (void)qos_client_free_policy_hd(header->policy_name, r.policy_handle, r.target, err);
            rc = QOS_RC_AGAIN;
        } else {
            sub_state s;
            rc = add_sub(a, &s);
        }
        if (rc == QOS_EA_OK && a.adopted) {
            attach_common::taken_over(a.adopted);
            attach_common::mark_parent_of_lines(a.adopted);
        }
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

qos_rc bundle_sub_add(const qos_ea_attach_req &r)
{
    return caps_add_bundle_subint(attach_common::sub_interface_request(r, r.members));
}

// As the bundle's replay, the members following the parent bundle's list. A placeholder parent of
// subscribers holds nothing to reconcile: its attach is a first.
qos_rc bundle_sub_replay(const qos_ea_attach_req &r)
{
    if (attach_common::adoptable_placeholder(r.ifh, r.dir, r.existing))
        return bundle_sub_add(r);
    qos_rc rc = caps_add_bundle_replay(attach_common::sub_interface_request(r, r.members),
                                       QOS_EA_INTF_BUNDLE_SUB);
    bool pair_first = r.mpi && r.mpi->policy_type == 1 && r.mpi->seq_id == 2;
    if (rc == QOS_EA_OK && !pair_first)
        rc = caps_add_bundle_replay_sync_members(r.ifh, r.init_data->parent_ifhandle, r.dir, 1,
                                                 r.im, r.im_bw_flag ? r.bundle_kbps : 0);
    return rc;
}

qos_rc bundle_sub_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_bundle_subint(c.ifh, c.parent, c.dir, 0, c.key);
}

qos_rc bundle_subscriber_add(const qos_ea_attach_req &r)
{
    return caps_add_bundle_subint(attach_common::line_request(r, r.members));
}

// The line's member records follow the slots its parent's replay left.
qos_rc bundle_subscriber_replay(const qos_ea_attach_req &r)
{
    qos_rc rc = caps_add_bundle_replay(attach_common::line_request(r, r.members),
                                       QOS_EA_INTF_BUNDLE_SUBSCRIBER);
    if (rc == QOS_EA_OK)
        rc = caps_add_bundle_replay_sync_line_members(r.ifh, r.init_data->parent_ifhandle, r.dir);
    return rc;
}

// A subscriber holds no sequenced pair and takes no bundle bandwidth of its own.
qos_rc bundle_subscriber_modify(const qos_ea_attach_req &r)
{
    qos_ea_attach_req q = attach_common::line_request(r, r.members);
    q.mpi = nullptr;
    q.im_bw_flag = 0;
    q.bundle_kbps = 0;
    return caps_add_bundle_subint(q);
}

// A subscriber on a bundle is removed by its interface alone: the key is not passed on.
qos_rc bundle_subscriber_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_bundle_subint(c.ifh, c.parent, c.dir, 1, nullptr);
}

// Both routines give the downloaded policy back on their own failure paths.
constexpr qos_ea_kind_ops k_bundle_sub_ops{bundle_sub_add, bundle_sub_replay, bundle_sub_add,
                                           bundle_sub_remove, true};
constexpr qos_ea_kind_ops k_bundle_subscriber_ops{bundle_subscriber_add, bundle_subscriber_replay,
                                                  bundle_subscriber_modify,
                                                  bundle_subscriber_remove, true};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_bundle_sub()
{
    return k_bundle_sub_ops;
}

const qos_ea_kind_ops &qos_ea_kind_bundle_subscriber()
{
    return k_bundle_subscriber_ops;
}
