// The interface manager's replay of a PWHE attachment after a restart: the interface record and
// the pin-down member records were rebuilt from the checkpoints, with their PWHE entry, interface
// table and pin-down slots; here they take the replay's download again and every member is
// rebound; a member the checkpoint never saw is programmed afresh. A failing member does not
// stop the others.
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_PWHE_REPLAY_FAILED = 0x903901;     // (ifh, dir, rc)
constexpr uint32_t TR_PWHE_REPLAY_MBR_FAILED = 0x903902; // (ifh, member, rc)
constexpr uint16_t NO_UL_ID = 128;
constexpr uint32_t SPI_INTF_PWHE = 1;

static_assert(sizeof(qos_target) <= QOS_EA_CAPS_ADD_EXTRA_SIZE);

const qos_ea_init_data_hdr *header_of(const qos_ea_caps_tgt_info *tgt)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(tgt->init_data);
}

struct pwhe_replay {
    qos_ea_caps_tgt_info *tgt = nullptr;
    const qos_ea_init_data_hdr *hdr = nullptr;
    uint32_t pwhe_ifh = 0;        // the PWHE main interface whose entry holds the records
    uint32_t expected_parent = 0; // the handle a shared instance must belong to
    bool shared = false;
    pwhe_db_t *db = nullptr;
    if_qos *inst = nullptr;
    spi_info spi{};
    // Once the interface record holds the download, the download is not given back on failure:
    // the record (and its members) would point at a released policy.
    bool held = false;
};

// Gives the download back unless a record holds it, and returns rc.
qos_rc fail(const pwhe_replay &p, qos_rc rc)
{
    if (!p.held) {
        qos_target target{};
        std::memcpy(&target, p.tgt->caps_add_extra, sizeof target);
        (void)qos_client_free_policy_hd(p.hdr->policy_name, p.tgt->policy_handle, &target, nullptr);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

// Steps 2 to 6: the PWHE entry and the restored interface record. Sets *final_rc for a
// subscriber without its record (the road goes on).
qos_rc find_restored(pwhe_replay &p, qos_rc *final_rc)
{
    qos_ea_caps_tgt_info *t = p.tgt;
    ifh_info_t info{};
    qos_rc rc = ifh_info(t->ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", t->ifh, rc,
                     cerr_strerror(rc));
        return rc;
    }
    p.pwhe_ifh = p.expected_parent = t->ifh;
    if (t->is_subif) {
        p.pwhe_ifh = p.expected_parent = p.hdr->parent_ifhandle;
    } else if (info.pm_type == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        p.expected_parent = p.hdr->parent_ifhandle;
        if (t->subscriber_info) {
            // The attach keys the entry by the PWHE main interface that carries the parent.
            p.pwhe_ifh = t->subscriber_info->grandparent_ifh;
        } else {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Subscriber info is NULL");
            *final_rc = QOS_EA_ERR_INVALID;
        }
    }
    if (t->subscriber_info) {
        t->uidb_index = t->subscriber_info->uidb_index;
    } else {
        rc = qos_ea_get_uidb_index(t->ifh, t->dir, &t->uidb_index);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REPLAY_FAILED, t->ifh, t->dir, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_uidb_index failed rc: 0x%x (%s)", rc,
                         cerr_strerror(rc));
            return rc;
        }
    }
    rc = qos_ea_pwhe_db_search(p.pwhe_ifh, t->dir, &p.db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_db_search failed rc 0x%x", rc);
        return rc;
    }
    if (!p.db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  pwhe_db null or type is unexpected pwhe_db 0x%p\n",
                     static_cast<void *>(p.db));
        return QOS_EA_ERR_INVALID;
    }
    if (!t->if_qos) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null if_qos_pwhe in replay, unexp, ifh 0x%x dir %d",
                     t->ifh, t->dir);
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// The request the interface record is re-initialised from in the replay; its shared instance's is
// the same but for its handle, the instance mark and no header.
qos_ea_attach_req record_request(const pwhe_replay &p)
{
    const qos_ea_caps_tgt_info *t = p.tgt;
    return {.ifh = t->ifh,
            .dir = t->dir,
            .intf_type = p.hdr->intf_type,
            .is_subif = t->is_subif,
            .vport = t->if_qos->pwhe_vport,
            .uidb_index = t->uidb_index,
            .ul_id = NO_UL_ID,
            .lag_id = uint16_t(qos_ea_engine_get_num_lag_ids()),
            .policy_name = p.hdr->policy_name,
            .policy_handle = t->policy_handle,
            .replay = 1,
            .walk_flags = t->walk_flags,
            .init_data = p.hdr,
            .intf_kbps = t->intf_kbps};
}

// Step 7: the interface record takes the replay's download.
qos_rc reinit_record(pwhe_replay &p)
{
    qos_ea_caps_tgt_info *t = p.tgt;
    if_qos *rec = t->if_qos;
    rec->pwhe_vport = p.db->virtual_port;
    // The initialisation clears the queuing mark, which the first attach sets from its policy.
    // The restored one stays: the members take it from this record on their rebind, and the
    // pin-down slots were counted with it, so a removal finds the dummy shaper it must take off.
    uint8_t queuing = rec->intf_flags & IF_QOS_INTF_OUTPUT_STATS;
    qos_rc rc = qos_ea_if_qos_init(record_request(p), rec);
    if (rc != QOS_EA_OK)
        return rc;
    rec->intf_flags |= queuing;
    p.held = true;
    rec->valid_subscriber_parent = t->is_subscriber_parent;
    return QOS_EA_OK;
}

// Step 8: a shared interface binds its instance record again.
qos_rc rebind_instance(pwhe_replay &p)
{
    qos_ea_caps_tgt_info *t = p.tgt;
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Get/Add bundle ifqos from/to the hash");
    p.spi.iname = p.hdr->instance_name;
    p.spi.ul_id = uint8_t(NO_UL_ID);
    p.spi.base_ul_id = uint8_t(NO_UL_ID);
    if_qos *other = nullptr;
    uint32_t created = 0;
    qos_rc rc = instance_manager_add_subint(&p.spi, t->dir, SPI_INTF_PWHE, p.hdr->intf_type, 1,
                                            &p.inst, &other, &created);
    if (rc != QOS_EA_OK || !p.inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REPLAY_FAILED, t->ifh, t->dir, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint(bp_if_qos) failed");
        if (hash_num_entries(p.db->hash) == 0)
            (void)qos_ea_pwhe_db_del(p.db);
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    if (p.inst->ifh != p.expected_parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - something wrong... replay failed");
        return QOS_EA_ERR_INVALID;
    }
    if_qos *rec = t->if_qos;
    rec->instance_id = p.inst->instance_id;
    rec->instance_type |= IF_QOS_INSTANCE_USER;
    qos_ea_attach_req q = record_request(p);
    q.ifh = p.inst->ifh;
    q.spi = 1;
    q.init_data = nullptr; // the instance keeps no header of its own
    rc = qos_ea_if_qos_init(q, p.inst);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - Done init of pp_if_qos ifh: 0x%x", p.inst->ifh);
    p.inst->instance_type = IF_QOS_INSTANCE_RECORD;
    p.spi.ul_id = 0;
    p.spi.instance_id = p.inst->instance_id;
    return QOS_EA_OK;
}

// What a rebound member shows on the interface's own record.
void copy_member_into_record(if_qos *rec, const if_qos *m)
{
    rec->format = m->format;
    rec->ancp_bw_configured = m->ancp_bw_configured;
    rec->ancp_bw_programed = m->ancp_bw_programed;
    rec->port_shaper_rate = m->port_shaper_rate;
    rec->port_shaper = m->port_shaper;
    rec->has_l1_shaper = m->has_l1_shaper;
    rec->qos_present_grp = m->qos_present_grp;
    rec->pwhe_flags =
        uint8_t((rec->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) | (m->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
    rec->depth0_shaper_value = m->depth0_shaper_value;
}

// A member saved before its programming ended (the previous incarnation died in it) cannot be
// rebound: its results are not all on the line card. The whole attachment is then left to
// mark-and-sweep, which takes it off and puts it on again, and so are the members rebound
// under an interface already marked so (their rebind leaves the line card alone).
void leave_cut_short_to_mark_and_sweep(if_qos *rec, if_qos *mbr)
{
    constexpr uint8_t stages = IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH;
    constexpr uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    if (!mbr->port_shaper && (mbr->pgm & stages) != stages &&
        (rec->flags & remove_add) != remove_add) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                     "%s - Ifh 0x%x ul_ifh 0x%x dir %d pgm 0x%x cut short: needs remove/add",
                     mbr->ifh, mbr->ul_ifh, int(mbr->dir), unsigned(mbr->pgm));
        rec->flags |= remove_add;
        (void)create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, rec->policy_name,
                                                  rec->policy_handle, 1);
    }
    if ((rec->flags & remove_add) == remove_add)
        mbr->flags |= remove_add;
}

// Step 9: every member with a restored record is rebound; the first failure is the result.
// The members without one are listed in *missing.
qos_rc rebind_members(pwhe_replay &p, std::vector<uint32_t> *missing)
{
    qos_ea_caps_tgt_info *t = p.tgt;
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 0; i < t->mbr_count; i++) {
        qos_ea_member_info &m = t->member_info[i];
        if (!m.mbr_if_qos) {
            qos_ea_debug(QOS_EA_DBG_PWHE,
                         "%s - if_qos for member does not present in replay ifh 0x%x ul_ifh 0x%x "
                         "dir %d ",
                         t->ifh, m.mbr_ifh, t->dir);
            if (m.mbr_ifh)
                missing->push_back(i);
            continue;
        }
        if_qos *mbr = m.mbr_if_qos;
        leave_cut_short_to_mark_and_sweep(t->if_qos, mbr);
        bsdb *port_db = nullptr;
        qos_rc rc = caps_add_pwhe_pindown_member_int(p.db, qos_ea_member_bsdb_ifh(&m), t, i,
                                                     p.inst ? &p.spi : nullptr, 1, &port_db);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REPLAY_MBR_FAILED, t->ifh, m.mbr_ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add pwhe mbr failed, idx %d rc 0x%x (%s)", i, rc,
                         cerr_strerror(rc));
            if (result == QOS_EA_OK)
                result = rc;
            continue;
        }
        copy_member_into_record(t->if_qos, mbr);
    }
    return result;
}

// A member the interface manager names but the checkpoint never saw (the previous incarnation
// died while programming it, maybe after some of its entries reached the line card) is
// programmed afresh, as a member joining the attachment is: passed over, the interface would
// answer ok with that member unprogrammed and its leftovers owned by nobody.
qos_rc add_missing_members(pwhe_replay &p, const std::vector<uint32_t> &missing)
{
    if (missing.empty())
        return QOS_EA_OK;
    qos_ea_caps_tgt_info *t = p.tgt;
    pwhe_subif_info *entry = nullptr;
    qos_rc rc = qos_ea_search_pwhe_ifqos_hash(t->ifh, p.db, &entry);
    if (rc != QOS_EA_OK || !entry || !entry->pindown_bitlist) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifqos not found in pwhe_db hash ifh: 0x%x pwhe_db:%p",
                     t->ifh, static_cast<void *>(p.db));
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    // Only those members: one whose rebind failed keeps its restored record for the removal.
    std::vector<qos_ea_member_info> members;
    for (uint32_t i : missing)
        members.push_back(t->member_info[i]);
    qos_ea_caps_tgt_info only = *t;
    only.mbr_count = uint32_t(members.size());
    only.member_info = members.data();
    uint32_t added = 0;
    rc = qos_ea_alloc_and_add_pwhe_member_if_qos(p.db, entry->pindown_bitlist, &only,
                                                 p.inst ? &p.spi : nullptr, &added);
    for (size_t k = 0; k < missing.size(); k++)
        t->member_info[missing[k]] = members[k];
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add of members missing in replay failed ifh 0x%x: %s",
                     t->ifh, cerr_strerror(rc));
        return rc;
    }
    if (added && !(t->if_qos->pgm & IF_QOS_PGM_UIDB)) {
        t->if_qos->pgm |= IF_QOS_PGM_UIDB;
        (void)qos_ea_chkpt_save_if_qos(t->if_qos);
    }
    return QOS_EA_OK;
}

} // namespace

qos_rc caps_add_pwhe_replay(qos_ea_caps_tgt_info *tgt)
{
    if (!tgt)
        return QOS_EA_ERR_INVALID;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry replay of pwhe subint");
    pwhe_replay p;
    p.tgt = tgt;
    p.hdr = header_of(tgt);
    p.shared = p.hdr->instance_name[0] != '\0';
    if (p.shared)
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - SPI for PWHE subint iname: %s", p.hdr->instance_name);
    else
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - not shared instance");
    qos_rc final_rc = QOS_EA_OK;
    qos_rc rc = find_restored(p, &final_rc);
    if (rc == QOS_EA_OK)
        rc = reinit_record(p);
    if (rc == QOS_EA_OK && p.shared)
        rc = rebind_instance(p);
    if (rc != QOS_EA_OK)
        return fail(p, rc);
    std::vector<uint32_t> missing;
    rc = rebind_members(p, &missing);
    if (final_rc == QOS_EA_OK)
        final_rc = rc;
    rc = add_missing_members(p, missing);
    if (final_rc == QOS_EA_OK)
        final_rc = rc;
    if (final_rc != QOS_EA_OK)
        return fail(p, final_rc);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", 0);
    return QOS_EA_OK;
}
