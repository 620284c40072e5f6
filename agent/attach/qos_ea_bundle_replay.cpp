// Bundle caps-add replay: after a restart the checkpoint replay has restored the owner and member
// records of a bundle attachment; the interface manager's replayed caps add re-initialises them,
// rebinds the shared instance and re-programs each member with the replay flag.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"

#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/spi.h"
#include "common/containers/avl2.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_BREPLAY_FAILED = 0x903211;      // (rc, ifh, dir)
constexpr uint32_t TR_BREPLAY_MBR_FAILED = 0x903212;  // (rc, ifh, member, slot)
constexpr uint32_t TR_BREPLAY_MBR_ADDED = 0x903213;   // (ifh, member, slot, dir)
constexpr uint32_t TR_BREPLAY_MBR_DROPPED = 0x903214; // (ifh, member, slot, dir)
constexpr uint32_t TR_BREPLAY_BASE_FAILED = 0x903215; // (rc, ifh, member, slot, base_idx)

constexpr uint16_t IM_IFTYPE_BUNDLE = 3;
constexpr uint16_t IM_IFTYPE_SUBIF = 25;
constexpr uint32_t CHIP_ALL = 10; // a chip id that takes the first NP's index
constexpr uint16_t FLAGS_REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;

// What the replay of one attachment works with.
struct replay_ctx {
    const qos_ea_attach_req &req;
    uint32_t key[2]; // dual-policy part of the owner's and members' search key
    uint32_t lag_id = 0;
    uint32_t vport = 0;
    uint32_t icl_ifh = 0;
    uint32_t ancp_kbps = 0;
    uint32_t bundle_kbps = 0;
    bool shared = false;
    uidb_index_set uidb{};
    uint32_t uidb_index = 0;
    bsdb *db = nullptr;
    if_qos *owner = nullptr;
    bool owner_holds_policy = false; // the owner was re-initialised with the downloaded policy
    bool bandwidth_moved = false;    // the owner's saved bundle bandwidth is not the bundle's now
};

// Counts the owner's policy once more for mark-and-sweep, which removes and adds it again when
// the replay ends; a count that cannot be kept leaves no consistent way on.
void count_for_readd(const if_qos *owner)
{
    if (create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, owner->policy_name,
                                            owner->policy_handle, 1) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover...");
        // The restart and both replays rebuild a consistent state.
        exit(1);
    }
}

// The owner record after a member has been replayed takes the member's programmed results. Its
// ANCP rate as programmed stays its own: neither its attach nor a live report gives it a member's
// (the members program the rate, the owner only keeps it as configured).
void copy_member_results(const replay_ctx &c, const if_qos *mbr)
{
    if_qos *owner = c.owner;
    owner->format = mbr->format;
    owner->ancp_bw_configured = mbr->ancp_bw_configured;
    owner->port_shaper_rate =
        qos_ea_bundle_owner_shaper_rate(c.req.is_subif && !c.req.port_info, mbr);
    owner->port_shaper = mbr->port_shaper;
    owner->has_l1_shaper = mbr->has_l1_shaper;
    owner->qos_present_grp = mbr->qos_present_grp;
    owner->intf_flags = uint8_t((owner->intf_flags & ~IF_QOS_INTF_OUTPUT_STATS) |
                                (mbr->intf_flags & IF_QOS_INTF_OUTPUT_STATS));
    owner->pwhe_flags = uint8_t((owner->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) |
                                (mbr->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
    owner->depth0_shaper_value = mbr->depth0_shaper_value;
}

// Finds the owner's micro-IDB index and the bsdb whose member slots are walked.
qos_rc find_bsdb(replay_ctx &c, uint32_t kind)
{
    uint32_t key_ifh = c.req.ifh;
    if (!c.req.sub) {
        qos_rc rc = qos_ea_get_uidb_index_v2(c.req.ifh, c.req.dir, &c.uidb);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
            return rc;
        }
        c.uidb_index = c.uidb.np_uidb_index[0];
    } else {
        c.uidb_index = c.req.sub->uidb_index;
        kind = c.req.init_data->parent_intf_type == IM_IFTYPE_SUBIF ? BSDB_KIND_BUNDLE_SUB
                                                                    : BSDB_KIND_BUNDLE_MAIN;
        key_ifh = c.req.init_data->parent_ifhandle;
    }
    qos_rc rc = bsdb_search(kind, key_ifh, c.req.dir, &c.db, c.icl_ifh);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed rc 0x%x", rc);
        return rc;
    }
    return QOS_EA_OK;
}

// A restored owner without its bsdb cannot be replayed: it is marked for remove-and-add so that
// mark-and-sweep programs it afresh. Without an owner the replay fails.
qos_rc replay_without_bsdb(replay_ctx &c)
{
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  bsdb null or type is unexpected bsdb %p\n", (void *)c.db);
    if_qos *owner = nullptr;
    qos_rc rc = qos_util_search_if_qos(c.req.ifh, 0, 0, c.req.dir, &owner, c.key);
    if (rc != QOS_EA_OK)
        return rc;
    if (!owner)
        return QOS_EA_ERR_INVALID;
    c.owner = owner;
    if ((owner->flags & FLAGS_REMOVE_AND_ADD) != FLAGS_REMOVE_AND_ADD) {
        owner->flags |= FLAGS_REMOVE_AND_ADD;
        count_for_readd(owner);
    }
    return QOS_EA_OK;
}

// The request the owner is re-initialised from in the replay; its shared instance's is the same
// but for its handle, the instance mark, and no header or pair.
qos_ea_attach_req owner_request(const replay_ctx &c, uint32_t bw_kbps)
{
    return {.ifh = c.req.ifh,
            .dir = c.req.dir,
            .intf_type = c.req.init_data->intf_type,
            .bndl = 1,
            .is_subif = c.req.is_subif,
            .vport = uint16_t(c.vport),
            .uidb_index = uint16_t(c.uidb_index),
            .ul_id = QOS_UL_ID_PARENT,
            .icl_ifh = c.icl_ifh,
            .lag_id = uint16_t(c.lag_id),
            .policy_name = c.req.init_data->policy_name,
            .policy_handle = c.req.policy_handle,
            .replay = 1,
            .walk_flags = c.req.walk_flags,
            .init_data = c.req.init_data,
            .mpi = c.req.mpi,
            .intf_kbps = bw_kbps};
}

// Rebinds the owner to its shared instance and re-initialises the instance record.
qos_rc rebind_instance(replay_ctx &c, uint32_t bw_kbps)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Get/Add bundle ifqos from/to the hash");
    uint32_t spi_type = 1;
    if (c.owner->intf_flags & IF_QOS_INTF_BASE_GIVEN)
        spi_type = (c.owner->mapped_ift == 1 || c.owner->mapped_ift == 5) ? 1 : 0;
    spi_info info{c.req.init_data->instance_name, SPI_UL_ID_SELF, SPI_UL_ID_SELF, 0};
    if_qos *inst = nullptr, *other = nullptr;
    uint32_t created = 0;
    qos_rc rc = instance_manager_add_subint(&info, c.req.dir, spi_type, c.req.init_data->intf_type,
                                            1, &inst, &other, &created);
    if (rc != QOS_EA_OK || !inst) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint(bp_if_qos) failed");
        if (c.db && hash_num_entries(c.db->hash) == 0 && avl2_count(&c.db->pwhe_ctx_tree) == 0)
            bsdb_delete(BSDB_KIND_BUNDLE_SUB, c.req.ifh, c.req.dir, 0);
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    if (inst->ifh != c.req.init_data->parent_ifhandle) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - something wrong... replay failed");
        return QOS_EA_ERR_INVALID;
    }
    c.owner->instance_id = inst->instance_id;
    c.owner->instance_type |= IF_QOS_INSTANCE_USER;
    qos_ea_attach_req q = owner_request(c, bw_kbps);
    q.ifh = c.req.init_data->parent_ifhandle;
    q.spi = 1;
    q.init_data = nullptr; // the instance keeps no header and no pair of its own
    q.mpi = nullptr;
    rc = qos_ea_if_qos_init(q, inst);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - Done init of bp_if_qos ifh: 0x%x", inst->ifh);
    inst->instance_type = IF_QOS_INSTANCE_RECORD;
    return QOS_EA_OK;
}

// The micro-IDB index of the member's NP; false when the member's NP is not one the owner
// lives on (the replay then fails).
bool member_uidb_index(const replay_ctx &c, uint32_t m, uint32_t *index)
{
    if (c.req.sub) {
        *index = c.req.sub->uidb_index;
        return true;
    }
    uint32_t chip = 0;
    if (ifh_2_channel_id(m, &chip) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return false;
    }
    if (chip == CHIP_ALL) {
        *index = c.uidb.np_uidb_index[0];
        return true;
    }
    uint32_t np_map = c.uidb.np_map;
    if (chip >= QOS_EA_MAX_NP || (np_map && !(np_map & (1u << (chip % 32))))) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error in verifying np_map np_map:0x%x chip:%d np_mask:%d result:%d",
                     np_map, chip, 1u << (chip % 32), np_map & (1u << (chip % 32)));
        return false;
    }
    *index = c.uidb.np_uidb_index[chip];
    return true;
}

// Replays one member record through the member programming; 0 or its code.
qos_rc replay_member(const replay_ctx &c, if_qos *rec, uint32_t m, uint32_t slot, uint32_t index,
                     uint32_t base_ifh, uint32_t base_idx)
{
    rec->valid_subscriber_parent = c.req.subscriber_parent;
    spi_info spi{c.req.init_data->instance_name, uint8_t(slot), uint8_t(base_idx),
                 c.owner->instance_id};
    qos_rc rc = qos_ea_add_bundle_mbr({.ifh = c.req.ifh,
                                       .ul_ifh = m,
                                       .dir = c.req.dir,
                                       .intf_type = c.req.init_data->intf_type,
                                       .is_subif = c.req.is_subif,
                                       .base_ifh = base_ifh,
                                       .uidb_index = uint16_t(index),
                                       .ul_id = uint16_t(slot),
                                       .policy_name = c.req.init_data->policy_name,
                                       .policy_handle = c.req.policy_handle,
                                       .replay = 1,
                                       .walk_flags = c.req.walk_flags,
                                       .init_data = c.req.init_data,
                                       .mpi = (c.shared || base_ifh) ? nullptr : c.req.mpi,
                                       .spi_rec = c.shared ? &spi : nullptr,
                                       .sub = c.req.sub,
                                       .ancp_kbps = c.ancp_kbps,
                                       .bundle_kbps = c.bundle_kbps},
                                      rec, 1);
    if (rc != QOS_EA_OK)
        return rc;
    uint8_t class_id_bit = c.owner->pwhe_flags & IF_QOS_PWHE_CLASS_ID;
    copy_member_results(c, rec);
    // A bundle's own record never took its members' class-id bit when it was attached: the
    // replay leaves it as restored, so that a restart changes nothing of it.
    if (!c.req.is_subif && !c.req.sub && !c.req.port_info)
        c.owner->pwhe_flags = uint8_t((c.owner->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) | class_id_bit);
    return rc;
}

// Replays the base-link records of a satellite member reached over an ICL bundle.
qos_rc replay_sat_member(const replay_ctx &c, uint32_t m, uint32_t slot, uint32_t index)
{
    sat_base_info *sbi = nullptr;
    (void)qos_util_search_sat_base_info(m, c.req.dir, &sbi);
    if (!sbi) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - No Sat Base Info for UL ifh 0x%x\n", m);
        return QOS_EA_OK;
    }
    qos_rc result = QOS_EA_OK;
    for (uint32_t j = 0; j < SAT_BASE_MAX; j++) {
        uint32_t base = sbi->base_ifh[j];
        if (!base)
            continue;
        if_qos *rec = nullptr;
        qos_rc rc = qos_util_search_if_qos(c.req.ifh, m, base, c.req.dir, &rec, nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - search_if_qos failed ifh 0x%x ul_ifh 0x%x dir %d rc 0x%x %s",
                         c.req.ifh, m, c.req.dir, rc, cerr_strerror(rc));
            continue;
        }
        if (!rec) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - if_qos for member should be present in replay ifh 0x%x ul_ifh "
                         "0x%x dir %d ul_id %dbase_ifh 0x%x base_ul_id %d",
                         c.req.ifh, m, c.req.dir, slot, base, j);
            continue;
        }
        rec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
        rec->base_ul_id = uint16_t(j);
        rc = replay_member(c, rec, m, slot, index, base, j);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_BASE_FAILED, rc, c.req.ifh, m, slot, j);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add bundle mbr failed, idx %d base_idx %d", slot,
                         j);
            if (result == QOS_EA_OK)
                result = rc;
        }
    }
    return result;
}

// Walks the 64 member slots. A member that cannot be placed stops the walk with
// 0x4fe10400; a member whose replay fails does not, and the first such code is kept.
qos_rc replay_members(const replay_ctx &c)
{
    qos_rc result = QOS_EA_OK;
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t m = c.db->mbr_ifh[slot];
        if (!m)
            continue;
        ifh_sat_port_info pi{};
        if (ifh_2_port_info(m, &pi) != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n", m);
            return QOS_EA_ERR_INVALID;
        }
        uint32_t index = 0;
        if (!member_uidb_index(c, m, &index))
            return QOS_EA_ERR_INVALID;
        qos_rc rc;
        if (pi.is_sat && pi.icl_redundant) {
            rc = replay_sat_member(c, m, slot, index);
        } else {
            if_qos *rec = nullptr;
            rc = qos_util_search_if_qos(c.req.ifh, m, 0, c.req.dir, &rec, c.key);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - search_if_qos failed ifh 0x%x ul_ifh 0x%x dir %d rc 0x%x %s",
                             c.req.ifh, m, c.req.dir, rc, cerr_strerror(rc));
            } else if (!rec) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - if_qos for member should be present in replay ifh 0x%x ul_ifh "
                             "0x%x dir %d ul_id %d",
                             c.req.ifh, m, c.req.dir, slot);
                continue;
            } else {
                // An ICL member of a satellite over a redundant ICL is an ordinary port: it is
                // replayed as a bundle member, as its add programmed it.
                rc = replay_member(c, rec, m, slot, index, 0, QOS_BASE_UL_ID_NONE);
            }
            if (rc != QOS_EA_OK) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_MBR_FAILED, rc, c.req.ifh, m, slot);
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add bundle mbr failed, idx %d", slot);
            }
        }
        if (rc != QOS_EA_OK && result == QOS_EA_OK)
            result = rc;
    }
    return result;
}

// Steps of the replay up to the member walk; 0 or the code to fail with. Sets *done when the
// replay ends early with success.
qos_rc replay_owner(replay_ctx &c, uint32_t kind, uint32_t bw_kbps, uint32_t im_bw_flag,
                    uint32_t bundle_kbps, bool *done)
{
    if (c.req.port_info) {
        c.lag_id = c.req.port_info->icl_lag_id;
        c.vport = c.req.port_info->sat_vport;
        c.icl_ifh = c.req.port_info->icl_ifh;
    } else {
        qos_rc rc = ifh_2_lag_id(c.req.ifh, &c.lag_id);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_lag_id() failed\n");
            return rc;
        }
    }
    if (!c.req.init_data) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL init_data");
        return QOS_EA_ERR_INVALID;
    }
    c.ancp_kbps = c.req.init_data->intf_type == IM_IFTYPE_BUNDLE ? 0 : c.req.init_data->qos_bw_kbps;
    c.bundle_kbps = im_bw_flag ? bundle_kbps : 0;
    c.shared = c.req.init_data->instance_name[0] != '\0';
    if (c.shared)
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - SPI for bundle subint iname: %s",
                     c.req.init_data->instance_name);
    else
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - not shared instance");

    qos_rc rc = find_bsdb(c, kind);
    if (rc != QOS_EA_OK)
        return rc;
    if (!c.db) {
        *done = true;
        return replay_without_bsdb(c);
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", hash_num_entries(c.db->hash));

    rc = qos_util_search_if_qos(c.req.ifh, 0, 0, c.req.dir, &c.owner, c.key);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos failed ifh 0x%x dir %d rc 0x%x %s",
                     c.req.ifh, c.req.dir, rc, cerr_strerror(rc));
        return rc;
    }
    if (!c.owner) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null if_qos_bundle in replay, unexp, ifh 0x%x dir %d",
                     c.req.ifh, c.req.dir);
        return QOS_EA_ERR_INVALID;
    }
    rc = qos_ea_if_qos_init(owner_request(c, bw_kbps), c.owner);
    if (rc != QOS_EA_OK)
        return rc;
    c.owner_holds_policy = true;

    if (c.owner->flags & IF_QOS_FLAG_SECOND_PENDING) {
        *done = true;
        if (qos_ea_dual_policy_classification_only_update_hash_entry(c.owner, 1,
                                                                     c.req.walk_flags) == QOS_EA_OK)
            return QOS_EA_OK;
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for "
                     "seq1:%s",
                     c.owner->policy_name);
        c.owner->flags |= FLAGS_REMOVE_AND_ADD | IF_QOS_FLAG_REPLAYED;
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy:%s modified when EA was down",
                     c.owner->policy_name);
        count_for_readd(c.owner);
        return QOS_EA_OK;
    }
    c.owner->valid_subscriber_parent = c.req.subscriber_parent;
    // A bundle bandwidth change the agent died in after its members' saves, before its owner's:
    // the owner takes the bandwidth as its attach does in aggregate bundle mode.
    c.bandwidth_moved = c.owner->bundle_bw_programed != c.bundle_kbps ||
                        (im_bw_flag && c.owner->intf_kbps_configured != bw_kbps);
    c.owner->bundle_bw_programed = c.bundle_kbps;
    if (im_bw_flag)
        c.owner->intf_kbps_configured = bw_kbps;
    if (c.shared)
        return rebind_instance(c, bw_kbps);
    return QOS_EA_OK;
}

// One member record of an owner: an ordinary member's, or one per base link of a satellite access
// port over a redundant ICL (its base link and the base link's id).
struct member_link {
    uint16_t slot;
    uint32_t member;
    uint32_t base;
    uint16_t base_id;
    bool operator<(const member_link &o) const
    {
        return std::tie(slot, member, base, base_id) <
               std::tie(o.slot, o.member, o.base, o.base_id);
    }
};

// A member behind a satellite over an ICL that is not redundant, or one that cannot be looked up:
// its records are left as restored.
bool unknown_road(uint32_t member, bool *behind_satellite)
{
    ifh_sat_port_info pi{};
    if (ifh_2_port_info(member, &pi) != QOS_EA_OK)
        return true;
    *behind_satellite = pi.is_sat && pi.icl_redundant;
    return pi.is_sat && !pi.icl_redundant;
}

// The member records the owner `ifh` holds in `dir` under `key` (policy type and sequence), but
// those of members of an unknown road.
std::set<member_link> held_links(uint32_t ifh, uint32_t dir, const multi_policy_info &key)
{
    std::set<member_link> held;
    bool behind = false;
    for (if_qos *q = qos_ea_bundle_first_record(ifh); q; q = qos_ea_bundle_next_record(q))
        if (q->bndl && q->ul_ifh && q->dir == dir && q->policy_type == key.policy_type &&
            q->seq_id == key.seq_id && q->ul_id < BSDB_NUM_MBR_SLOTS &&
            !unknown_road(q->ul_ifh, &behind))
            held.insert({q->ul_id, q->ul_ifh, q->base_ifh,
                         q->base_ifh ? q->base_ul_id : uint16_t(QOS_BASE_UL_ID_NONE)});
    return held;
}

// The base links of satellite member `m` in `dir`: those the message `im` gives it, or without a
// message those its base information holds (kept by the sync of the owner the line hangs from).
bool bases_of(const im_caps_record *im, uint32_t m, uint32_t dir, sat_base_info *bases)
{
    bases->dir = dir;
    if (im)
        return qos_ea_bundle_member_bases_of(im, m, bases) == QOS_EA_OK;
    sat_base_info *held = nullptr;
    (void)qos_util_search_sat_base_info(m, dir, &held);
    if (!held)
        return false;
    std::memcpy(bases->base_ifh, held->base_ifh, sizeof bases->base_ifh);
    return true;
}

// The member records a list of slots asks of an owner: one per listed member, one per base link
// of a member behind a satellite. The members whose records cannot be told (an unknown road, base
// links that cannot be read) go to `untold`.
std::set<member_link> listed_links(const im_caps_record *im, const uint32_t *listed, uint32_t dir,
                                   std::set<uint32_t> *untold)
{
    std::set<member_link> out;
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t m = listed[slot];
        bool behind = false;
        if (!m)
            continue;
        if (unknown_road(m, &behind)) {
            untold->insert(m);
            continue;
        }
        if (!behind) {
            out.insert({uint16_t(slot), m, 0, uint16_t(QOS_BASE_UL_ID_NONE)});
            continue;
        }
        sat_base_info bases{};
        if (!bases_of(im, m, dir, &bases)) {
            untold->insert(m);
            continue;
        }
        for (uint16_t j = 0; j < SAT_BASE_MAX; j++)
            if (bases.base_ifh[j])
                out.insert({uint16_t(slot), m, bases.base_ifh[j], j});
    }
    return out;
}

// Notes base link `l` of a satellite member in (or, `held` false, takes it out of) the member's
// base information, which the replay and the removal walk; the information goes with its last
// base link.
void note_base_link(const member_link &l, uint32_t dir, bool held)
{
    sat_base_info *sbi = nullptr;
    (void)qos_util_search_sat_base_info(l.member, dir, &sbi);
    if (!sbi && held) {
        sbi = static_cast<sat_base_info *>(std::calloc(1, sizeof(sat_base_info)));
        if (!sbi)
            return;
        sbi->ul_ifh = l.member;
        sbi->dir = dir;
        if (qos_util_insert_sat_base_info(sbi) != QOS_EA_OK) {
            std::free(sbi);
            return;
        }
    }
    if (!sbi || l.base_id >= SAT_BASE_MAX)
        return;
    sbi->base_ifh[l.base_id] = held ? l.base : 0;
    sbi->base_count = 0;
    for (uint32_t b : sbi->base_ifh)
        sbi->base_count = uint16_t(sbi->base_count + (b ? 1 : 0));
    if (sbi->base_count == 0) {
        (void)qos_util_remove_sat_base_info(sbi);
        std::free(sbi);
    }
}

// One owner whose member records are brought in line with a list.
struct member_sync {
    uint32_t ifh;
    uint32_t dir;
    bsdb *db; // the bundle's port record, whose slots name its members
    uint32_t is_subif;
    uint32_t bundle_kbps;
    bool icl_satellite; // a satellite over a redundant ICL: its members are the ICL's
    // A subscriber line on the bundle: it follows the slots and the members' base information as
    // the owner it hangs from left them, and changes neither.
    bool line;
    uint32_t listed[BSDB_NUM_MBR_SLOTS];
    std::set<member_link> want;
    std::set<uint32_t> untold;
    // The links held by every record of the owner (both of a sequenced pair), and by any of them.
    std::set<member_link> held;
    std::set<member_link> held_any;
};

// Whether a bundle record in `dir` other than a line's holds member `m`.
bool held_beside_lines(uint32_t m, uint32_t dir)
{
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q->bndl && q->ul_ifh == m && q->dir == dir &&
            q->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
            return true;
    return false;
}

// Takes off the owner's member records (or base links) the list no longer names: members that
// left, or whose slot another member took, while the agent was down or dying.
void drop_unlisted(const member_sync &s)
{
    std::set<uint16_t> freed;
    for (const member_link &l : s.held_any) {
        if (s.want.count(l) || s.untold.count(l.member))
            continue;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_MBR_DROPPED, s.ifh, l.member, l.slot, s.dir);
        // As the member removal: the member port's own record goes with the first interface
        // that lets the member go, the one that still finds it in the slot.
        bool first = !s.line && s.db->mbr_ifh[l.slot] == l.member;
        qos_rc rc;
        if (s.line) {
            rc = qos_ea_get_subscriber_svc_acct_stats_list(s.ifh, l.member, l.base, s.dir);
            if (rc == QOS_EA_OK)
                rc = qos_ea_remove_bundle_mbr(s.ifh, l.member, l.base, s.dir, 0, 0, nullptr);
        } else if (s.icl_satellite) {
            rc = qos_ea_remove_icl_bundle_mbr(s.ifh, l.member, s.dir, 0, 1, 0);
        } else {
            rc = qos_ea_remove_bundle_mbr_internal(s.ifh, l.member, l.base, s.dir, 0, 0,
                                                   first ? 0 : 1);
        }
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - removing member 0x%x of 0x%x failed rc 0x%x",
                         l.member, s.ifh, rc);
        if (!first)
            continue;
        freed.insert(l.slot);
        if (l.base)
            note_base_link(l, s.dir, false);
    }
    for (uint16_t slot : freed)
        s.db->mbr_ifh[slot] = s.listed[slot];
    if (s.line)
        return;
    // A slot that only lines' records still fill with a member the list no longer names: a
    // replay killed in the lines' removal of a member that left restored it from their records.
    // The slot follows the list, as the leave clears it, and the lines then drop the member.
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        const uint32_t m = s.db->mbr_ifh[slot];
        if (!m || s.untold.count(m) ||
            std::find(std::begin(s.listed), std::end(s.listed), m) != std::end(s.listed) ||
            held_beside_lines(m, s.dir))
            continue;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_MBR_DROPPED, s.ifh, m, slot, s.dir);
        s.db->mbr_ifh[slot] = s.listed[slot];
    }
}

// Programs the members (or base links) the list names without a record (a member add killed
// before its records were saved) as the member add programs them. Returns 0 or the first failing
// add's code (that member is then taken off the owner again).
qos_rc add_unheld(const member_sync &s)
{
    qos_rc result = QOS_EA_OK;
    for (const member_link &l : s.want) {
        if (s.held.count(l))
            continue;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_MBR_ADDED, s.ifh, l.member, l.slot, s.dir);
        qos_rc rc = qos_ea_iir_add_mbr_bun(s.ifh, l.member, l.slot, s.dir, s.db, s.is_subif,
                                           s.line ? 1 : 0, l.base, l.base_id, s.bundle_kbps);
        if (rc == QOS_EA_OK) {
            if (s.line)
                continue;
            s.db->mbr_ifh[l.slot] = l.member;
            s.db->mbr_replay[l.slot] = 1;
            if (l.base)
                note_base_link(l, s.dir, true);
            continue;
        }
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_MBR_FAILED, rc, s.ifh, l.member, l.slot);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - adding member 0x%x of 0x%x failed rc 0x%x", l.member,
                     s.ifh, rc);
        // As after a failed member add: nothing of the member is left on this interface.
        if (!attach_common::is_server_down(rc)) {
            if (s.line)
                (void)qos_ea_remove_bundle_mbr(s.ifh, l.member, l.base, s.dir, 1, 0, nullptr);
            else
                (void)qos_ea_remove_bundle_mbr_internal(s.ifh, l.member, l.base, s.dir, 0, 0, 1);
        }
        if (result == QOS_EA_OK)
            result = rc;
    }
    return result;
}

// The keys of the owner records of `ifh` in `dir`: one for a single policy, the queuing and the
// classification key of a sequenced pair (whose member add and removal take both records at
// once). None while there is nothing to bring in line: no owner, or a pair with a sequence
// missing or waiting for its partner. Sets *readd when an owner is marked for remove-and-add.
std::vector<multi_policy_info> owner_keys(uint32_t ifh, uint32_t dir, bool pairs, bool *readd)
{
    std::vector<multi_policy_info> keys;
    uint32_t type = 0;
    uint64_t info = 0;
    bool pair = qos_ea_get_policy_type_and_info(ifh, dir, &type, &info) == 1 && type == 1;
    if (pair && (!pairs || (info & (BSD_SEQ1_BIT | BSD_SEQ2_BIT)) != (BSD_SEQ1_BIT | BSD_SEQ2_BIT)))
        return keys;
    for (uint32_t seq : pair ? std::vector<uint32_t>{2, 1} : std::vector<uint32_t>{0}) {
        multi_policy_info key{};
        key.policy_type = pair ? 1 : 0;
        key.seq_id = seq;
        if_qos *owner = nullptr;
        if (qos_util_search_if_qos(ifh, 0, 0, dir, &owner, pair ? &key : nullptr) != QOS_EA_OK ||
            !owner || owner->policy_type != key.policy_type ||
            (owner->flags & IF_QOS_FLAG_SECOND_PENDING))
            return {};
        if ((owner->flags & FLAGS_REMOVE_AND_ADD) == FLAGS_REMOVE_AND_ADD)
            *readd = true;
        keys.push_back(key);
    }
    return keys;
}

// Whether the owner of `ifh` in `dir` is a lone half of a pair that waits for its partner. It
// programs no member, but its first attach fills the bundle's slots from its list, and the lines
// on the bundle are programmed on those slots.
bool waits_for_partner(uint32_t ifh, uint32_t dir)
{
    uint32_t type = 0;
    uint64_t info = 0;
    if (qos_ea_get_policy_type_and_info(ifh, dir, &type, &info) != 1 || type != 1)
        return false;
    for (uint32_t seq : {1u, 2u}) {
        multi_policy_info key{};
        key.policy_type = 1;
        key.seq_id = seq;
        if_qos *owner = nullptr;
        if (qos_util_search_if_qos(ifh, 0, 0, dir, &owner, &key) == QOS_EA_OK && owner &&
            (owner->flags & IF_QOS_FLAG_SECOND_PENDING))
            return true;
    }
    return false;
}

// Brings the member records of owner `s.ifh` in line with `s.listed` (from the message `im`, or
// the bundle's slots for a line). An owner marked for remove-and-add only loses what left: the
// re-application programs the listed members afresh. A sequenced pair is brought in line as a
// whole: a member one of its records lacks is added (to the record lacking it), one that left
// goes from both.
qos_rc sync_members(member_sync &s, const im_caps_record *im)
{
    bool readd = false;
    // The roads of lines and of satellites over an ICL take a single policy only.
    std::vector<multi_policy_info> keys =
        owner_keys(s.ifh, s.dir, !s.line && !s.icl_satellite, &readd);
    if (keys.empty())
        return QOS_EA_OK;
    s.want = listed_links(im, s.listed, s.dir, &s.untold);
    s.held = held_links(s.ifh, s.dir, keys[0]);
    s.held_any = s.held;
    for (size_t k = 1; k < keys.size(); k++) {
        std::set<member_link> h = held_links(s.ifh, s.dir, keys[k]);
        std::set<member_link> both;
        for (const member_link &l : h)
            if (s.held.count(l))
                both.insert(l);
        s.held = both;
        s.held_any.insert(h.begin(), h.end());
    }
    drop_unlisted(s);
    if (readd)
        return QOS_EA_OK;
    return add_unheld(s);
}

// The lines on the bundle of port record `db` in `dir` that this replay brought in line with the
// slots before an attachment's list changed them (the interface manager may replay a line before
// the sub-interface whose list names the members): they follow the slots again, as a member's
// leave or join reaches them on a running card. Lines replayed later follow on their own.
void resync_replayed_lines(const bsdb *db, uint32_t dir)
{
    std::vector<std::pair<uint32_t, uint32_t>> lines; // line, parent
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next) {
        if (q->dir != dir || q->ul_ifh || q->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
            !(q->flags & IF_QOS_FLAG_REPLAYED) || q->instance_type != IF_QOS_INSTANCE_NONE)
            continue;
        const uint32_t parent =
            reinterpret_cast<const qos_ea_init_data_hdr *>(q->init_data)->parent_ifhandle;
        bsdb *pdb = nullptr;
        if (qos_ea_iir_get_bsdb(parent, &pdb, dir) == QOS_EA_OK && pdb == db)
            lines.emplace_back(q->ifh, parent);
    }
    for (const auto &[line, parent] : lines) {
        qos_rc rc = caps_add_bundle_replay_sync_line_members(line, parent, dir);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - line 0x%x dir %d did not follow the slots: %s",
                         line, dir, cerr_strerror(rc));
    }
}

} // namespace

qos_rc caps_add_bundle_replay_sync_members(uint32_t ifh, uint32_t bundle, uint32_t dir,
                                           uint32_t is_subif, const im_caps_record *im,
                                           uint32_t bundle_kbps)
{
    member_sync s{ifh, dir, nullptr, is_subif, bundle_kbps, false, false, {}, {}, {}, {}, {}};
    // Without a list the interface manager says nothing of the members: they stay as restored.
    if (!im || im->latest.count == 0 || qos_ea_bundle_member_slots_of(im, s.listed) != QOS_EA_OK)
        return QOS_EA_OK;
    if (qos_ea_iir_get_bsdb(bundle, &s.db, dir) != QOS_EA_OK || !s.db)
        return QOS_EA_OK;
    // A satellite over a redundant ICL (`bundle` is then the satellite itself) has its own port
    // record, whose slots are the ICL's members.
    ifh_sat_port_info own{};
    s.icl_satellite = ifh_2_port_info(ifh, &own) == QOS_EA_OK && own.is_sat && own.icl_redundant;
    uint32_t before[BSDB_NUM_MBR_SLOTS];
    std::memcpy(before, s.db->mbr_ifh, sizeof before);
    // A restored half waiting for its partner holds no member record that would give the slots
    // back: when none names a member, the list fills them, as at its first attach.
    if (!s.icl_satellite &&
        std::all_of(std::begin(s.db->mbr_ifh), std::end(s.db->mbr_ifh),
                    [](uint32_t m) { return m == 0; }) &&
        waits_for_partner(ifh, dir))
        std::memcpy(s.db->mbr_ifh, s.listed, sizeof s.listed);
    qos_rc rc = sync_members(s, im);
    if (std::memcmp(before, s.db->mbr_ifh, sizeof before) != 0)
        resync_replayed_lines(s.db, dir);
    return rc;
}

qos_rc caps_add_bundle_replay_sync_line_members(uint32_t line, uint32_t parent, uint32_t dir)
{
    member_sync s{line, dir, nullptr, 0, 0, false, true, {}, {}, {}, {}, {}};
    if (qos_ea_iir_get_bsdb(parent, &s.db, dir) != QOS_EA_OK || !s.db)
        return QOS_EA_OK;
    std::memcpy(s.listed, s.db->mbr_ifh, sizeof s.listed);
    return sync_members(s, nullptr);
}

namespace
{

// An ANCP rate reported while the agent was down (or whose save a kill cut short) reached the
// members in their replay, but the owner only took it in memory: its checkpoint is written as the
// first attach and a live report leave it, with the rate as configured and its own programmed
// rate, or the next restart would restore the rate it had before. So with a bundle bandwidth
// whose change reached the members' saves, not the owner's.
qos_rc save_changed_owner(const replay_ctx &c, uint32_t restored_configured)
{
    if_qos *owner = c.owner;
    uint32_t kbps = c.req.init_data->qos_bw_kbps;
    if (!owner || owner->recid == 0 || (restored_configured == kbps && !c.bandwidth_moved) ||
        (owner->flags & FLAGS_REMOVE_AND_ADD) == FLAGS_REMOVE_AND_ADD)
        return QOS_EA_OK;
    owner->ancp_bw_configured = kbps;
    qos_rc rc = qos_ea_chkpt_save_if_qos(owner);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                     (unsigned long long)owner->qos_ifh);
    return rc;
}

} // namespace

qos_rc caps_add_bundle_replay(const qos_ea_attach_req &req, uint32_t kind)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry replay of bundle subint");
    replay_ctx c{req, {0, 0}};
    const multi_policy_info *mpi = req.mpi;
    const if_qos *existing = req.existing;
    if (mpi) {
        c.key[0] = mpi->policy_type;
        c.key[1] = mpi->seq_id;
    } else if (existing && existing->policy_type) {
        c.key[0] = existing->policy_type;
        c.key[1] = existing->seq_id;
    }

    bool done = false;
    qos_rc rc = replay_owner(c, kind, req.intf_kbps, req.im_bw_flag, req.bundle_kbps, &done);
    if (rc == QOS_EA_OK && !done) {
        const uint32_t restored_configured = c.owner->ancp_bw_configured;
        rc = replay_members(c);
        if (rc == QOS_EA_OK)
            rc = save_changed_owner(c, restored_configured);
    }
    if (rc == QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
        return QOS_EA_OK;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BREPLAY_FAILED, rc, req.ifh, req.dir);
    // The records re-initialised with the downloaded policy hold it: releasing it would leave
    // them pointing at a freed policy. It goes with them when they are removed.
    bool held = c.owner_holds_policy ||
                (c.owner && (c.owner->flags & FLAGS_REMOVE_AND_ADD) == FLAGS_REMOVE_AND_ADD);
    if (!held && c.req.init_data) {
        char err[256] = {0};
        (void)qos_client_free_policy_hd(c.req.init_data->policy_name, c.req.policy_handle,
                                        req.target, err);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}
