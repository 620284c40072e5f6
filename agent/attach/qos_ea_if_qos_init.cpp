// Record initialisation for an attachment, the micro-IDB index queries and the micro-IDB feature
// add/remove by inheritance level.
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/core/intf_query.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_restore.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/km/km.h"
#include "platform/np/np.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_IFQ_INIT_FAILED = 0x906101;   // (step, ifh, rc)
constexpr uint32_t TR_UIDB_INDEX_FAILED = 0x906102; // (step, ifh, dir, rc)
constexpr uint32_t TR_UIDB_PGM_FAILED = 0x906103;   // (step, uidb_index, rc)
constexpr uint32_t TR_IFQ_CHKPT_FAILED = 0x906104;  // (qos_ifh, recid, rc)
constexpr uint32_t TR_PMOD_REMOVE_ADD = 0x9;        // (ifh, ul_ifh, dir, pgm)

constexpr uint32_t CLASS_LIST_LIMIT = 1024;
constexpr uint32_t PLACEHOLDER_CMP_BYTES = sizeof(QOS_EA_PLACEHOLDER_POLICY_NAME); // with the NUL
static_assert(PLACEHOLDER_CMP_BYTES == 19);

// Interface-manager interface types this initialisation tells apart.
constexpr uint16_t IFT_PWHE_MBR_BUNDLE = 25;
constexpr uint16_t IFT_SUBSCRIBER_A = 65;
constexpr uint16_t IFT_SUBSCRIBER_B = 66;
constexpr uint16_t IFT_NP_VIRTUAL_A = 37;
constexpr uint16_t IFT_NP_VIRTUAL_B = 78;
constexpr uint16_t IFT_PWHE_MAIN_A = 82;
constexpr uint16_t IFT_PWHE_MAIN_B = 84;
constexpr uint16_t IFT_SATELLITE_A = 89;
constexpr uint16_t IFT_SATELLITE_B = 90;

constexpr uint32_t MAPPED_PWHE_MEMBER = 14;
constexpr uint32_t MAPPED_PWHE_BUNDLE_MEMBER = 15;
constexpr uint32_t MAPPED_PWHE_SUBSCRIBER = 16;

void copy_name(char *dst, const char *src)
{
    size_t n = src ? strnlen(src, QOS_POLICY_NAME_SIZE - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_placeholder(const char *name)
{
    return name && std::strncmp(name, QOS_EA_PLACEHOLDER_POLICY_NAME, PLACEHOLDER_CMP_BYTES) == 0;
}

// Step 9: an attribute policy is named by its rateless checksum and keeps the attached name as
// its RADIUS name; any other policy takes the sequenced policy's name or the attached one.
qos_rc init_policy_name(if_qos *rec, const char *name, uint32_t walk_flags,
                        const multi_policy_info *mpi)
{
    if (plwkr_pmap_is_attr_policy(rec->policy_handle, walk_flags) && !is_placeholder(name)) {
        uint8_t chksum[16] = {};
        int rc = qos_client_get_pmap_rateless_chksum(rec->policy_handle, chksum, nullptr, 0);
        if (rc != 0) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - failed to get rateless checksum\n");
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IFQ_INIT_FAILED, "rateless checksum", rec->ifh,
                         uint64_t(rc));
            return uint32_t(rc);
        }
        char text[QOS_POLICY_NAME_SIZE] = {};
        qos_ea_convert_rateless_chk_sum_to_str(chksum, text);
        copy_name(rec->policy_name, text);
        auto *radius = static_cast<char *>(std::calloc(1, QOS_POLICY_NAME_SIZE));
        if (!radius) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - malloc failed for radius_policy_name\n");
            return QOS_EA_ERR_NOMEM;
        }
        copy_name(radius, name);
        rec->radius_policy_name = radius;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - policy_name:%s radius_policy_name:%s\n",
                     rec->policy_name, rec->radius_policy_name);
        return QOS_EA_OK;
    }
    copy_name(rec->policy_name, mpi ? mpi->policy_name : name);
    return QOS_EA_OK;
}

void init_inheritance(if_qos *rec, uint32_t is_subif)
{
    uint16_t t = rec->intf_type;
    if (t == IFT_SUBSCRIBER_A || t == IFT_SUBSCRIBER_B || t == IFT_NP_VIRTUAL_A ||
        t == IFT_NP_VIRTUAL_B) {
        rec->inheritance_level |= QOS_INHERIT_L3;
        rec->policy_type = 0;
        rec->seq_id = 0;
        qos_ea_debug(QOS_EA_DBG_INHERITANCE,
                     "%s - L3 Inheritance (Subscriber), ifh: 0x%x,level:0x%x", rec->ifh,
                     rec->inheritance_level);
    } else if (is_subif) {
        rec->inheritance_level |= QOS_INHERIT_L2;
        qos_ea_debug(QOS_EA_DBG_INHERITANCE, "%s - L2 Inheritance (Sub i/f), ifh: 0x%x,level:0x%x",
                     rec->ifh, rec->inheritance_level);
    } else {
        rec->inheritance_level |= QOS_INHERIT_L1;
        qos_ea_debug(QOS_EA_DBG_INHERITANCE,
                     "%s - L1 Inheritance (Port), ifh: 0x%x,level:0x%x sat_vport: %d", rec->ifh,
                     rec->inheritance_level, int(rec->sat_vport));
    }
}

// Step 13: a new attachment starts with no programming state and an empty class tree.
void init_new_attachment(if_qos *rec, const qos_ea_attach_req &req, const uint8_t *chksum)
{
    std::memset(rec->reserved_56, 0, sizeof(rec->reserved_56));
    rec->prev = nullptr;
    rec->next = nullptr;
    rec->qos_ifh = qos_ea_compose_qos_ifh(rec);
    if (rec->is_all_np_virtual_interface)
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - if_qos 0x%p qos_ifh 0x%llx chip 0x%x qos_ifh_index 0x%llx",
                     static_cast<void *>(rec), (unsigned long long)rec->qos_ifh, rec->chip,
                     (unsigned long long)(rec->qos_ifh & QOS_IFH_HASH_MASK));
    rec->recid = 0;
    std::memset(&rec->root_handle, 0, sizeof(rec->root_handle));
    std::memset(&rec->l1_handle, 0, sizeof(rec->l1_handle));
    rec->pgm = 0;
    rec->flags = 0;
    rec->ancp_bw_configured = 0;
    rec->ancp_bw_programed = 0;
    rec->show_err_flag = 0;
    rec->intf_kbps_configured = req.intf_kbps;
    rec->port_shaper_rate = req.port_shaper_kbps;
    rec->port_shaper = req.port_shaper_flags.port_shaper;
    rec->has_l1_shaper = req.port_shaper_flags.has_l1_shaper;
    queue_init(&rec->class_list, CLASS_LIST_LIMIT);
    std::memcpy(rec->policy_chksum, chksum, sizeof(rec->policy_chksum));
    rec->policy_depth = req.policy_depth;
    rec->num_classes = req.num_classes;
    rec->sfrag_info = 0;
    if (req.mpi && req.mpi->learned && req.mpi->policy_type == 1) {
        rec->num_classes = 0;
        rec->flags |= IF_QOS_FLAG_SECOND_PENDING;
    }
}

// An interface record saved before the micro-IDB step that switches QoS on, its last stage: the
// previous incarnation died in the middle of the attach, and nothing else would ever finish it.
bool programming_cut_short(const if_qos *rec)
{
    // A port shaper takes no micro-IDB stage: its traffic-manager stage is all it programs.
    if (rec->port_shaper && (rec->pgm & IF_QOS_PGM_TM))
        return false;
    return rec->ul_ifh == 0 && !(rec->pgm & IF_QOS_PGM_UIDB) &&
           !(rec->flags & IF_QOS_FLAG_SECOND_PENDING) &&
           !qos_ea_if_qos_is_second_policy_or_linked(rec);
}

// Step 14: a restored record whose policy changed while the agent was down (or whose hardware
// state cannot be trusted) is marked for removal and re-add, and so is its interface's record.
// So is one resolved against another bandwidth than its interface has now (`intf_kbps`, as a
// fresh attach takes it): a speed change the agent died in the middle of, or one made while it
// was down, would otherwise leave it programmed at the old speed. Bundle records are left out:
// their reference is set after this initialisation (the member's share, the bundle's
// bandwidth), so `intf_kbps` is not what they were resolved against.
void init_replayed(if_qos *rec, uint32_t spi, const uint8_t *chksum, uint32_t intf_kbps)
{
    rec->flags |= IF_QOS_FLAG_REPLAYED;
    if (spi)
        return;
    bool bw_moved = !rec->bndl && intf_kbps != 0 && rec->intf_kbps_configured != intf_kbps;
    bool same = plwkr_compare_chk_sum(chksum, rec->policy_chksum) == 0 &&
                !(rec->pgm & IF_QOS_PGM_TEARDOWN) && !bw_moved;
    if (same && !programming_cut_short(rec))
        return;
    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    rec->flags |= remove_add;
    // Its add moves the lines under it in place: mark-and-sweep leaves them (and their counters).
    if (same && rec->port_shaper)
        rec->flags |= IF_QOS_FLAG_SHAPER_READD;
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                 "%s - Ifh 0x%x ul_ifh 0x%x dir %dhw_flags 0x%x needs remove/add", rec->ifh,
                 rec->ul_ifh, int(rec->dir), unsigned(rec->pgm));
    qos_ea_trace(pmod_ltrace, TR_PMOD_REMOVE_ADD, rec->ifh, rec->ul_ifh, rec->dir,
                 uint32_t(rec->pgm));
    if_qos *owner = rec;
    if (rec->ul_ifh != 0) {
        // The owner is the record of the member's own half of a pair: searched without the key,
        // a pair's owner is not found and nothing re-applies the member.
        owner = nullptr;
        const uint32_t key[2] = {rec->policy_type, rec->seq_id};
        if (qos_util_search_if_qos(rec->ifh, 0, 0, rec->dir, &owner, key) != QOS_EA_OK || !owner)
            return;
        owner->flags |= remove_add;
    }
    // Either half of a pair is re-applied like a single policy: the re-application takes the
    // pair off and attaches both halves again.
    if (owner->flags & IF_QOS_FLAG_SECOND_PENDING)
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s -  A policy applied in pending 2nd policy apply state "
                                        "has been modified when EA down");
    else if (owner->policy_type == 1)
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Dual policy modified when EA down ");
    if (create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, owner->policy_name,
                                            owner->policy_handle, 1) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover...");
        // The restart and both replays rebuild a consistent state.
        exit(1);
    }
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Not equal");
}

} // namespace

qos_rc qos_ea_if_qos_init(const qos_ea_attach_req &req, if_qos *rec)
{
    const uint32_t ifh = req.ifh;
    const uint32_t ul_ifh = req.ul_ifh;
    const uint32_t dir = req.dir;
    const uint16_t intf_type = req.intf_type;
    const uint32_t base_ifh = req.base_ifh;
    const uint32_t replay = req.replay;
    const qos_ea_init_data_hdr *init_data = req.init_data;
    const multi_policy_info *mpi = req.mpi;
    void *policy_handle = req.policy_handle;
    const uint32_t walk_flags = req.walk_flags;
    const uint32_t intf_kbps = req.intf_kbps;
    if (!rec)
        return QOS_EA_OK;
    uint8_t chksum[16] = {};
    const void *dep = nullptr;
    (void)plwkr_pmap_get_chk_sum_dep_obj2(policy_handle, chksum, &dep, walk_flags);
    qos_ea_debug(QOS_EA_DBG_TRACE,
                 "%s - entry if_qos 0x%p ifh 0x%x ul_ifh 0x%x intf_type %d dir %d intf_kbps %d",
                 static_cast<void *>(rec), ifh, ul_ifh, int(intf_type), int(dir), int(intf_kbps));

    rec->is_iflx = req.is_iflx;
    rec->class_default = nullptr;
    rec->policy_handle = policy_handle;
    rec->ifh = ifh;
    rec->ul_ifh = ul_ifh;
    rec->base_ifh = base_ifh;
    rec->intf_type = intf_type;
    rec->bndl = req.bndl;
    rec->is_all_np_virtual_interface = req.is_all_np_virtual_interface;
    rec->dir = dir;
    rec->chip = req.chip;
    rec->port = req.port;
    rec->intf_flags = uint8_t((rec->intf_flags & 0xF0) | IF_QOS_INTF_INITIALISED);
    rec->engine_type = uint32_t(qos_ea_get_engine_type());
    // A restored or reused record may still hold the name of its earlier attachment.
    std::free(rec->radius_policy_name);
    rec->radius_policy_name = nullptr;
    if (!replay) {
        rec->policy_type = mpi ? mpi->policy_type : 0;
        rec->seq_id = mpi ? mpi->seq_id : 0;
    }

    ifh_info_t info{};
    if (ifh != 0) {
        uint32_t rc = ifh_info(ifh, &info);
        if (rc != 0) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", ifh, rc,
                         cerr_strerror(rc));
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IFQ_INIT_FAILED, "ifh_info", ifh, uint64_t(rc));
            return rc;
        }
    }

    bool pwhe_subif = false;
    bool pwhe_subscriber = false;
    if (init_data) {
        pwhe_subif = qos_ea_is_pwhe_subif_type(init_data->parent_intf_type, intf_type);
        pwhe_subscriber = qos_ea_is_pwhe_subint_pm_type(info.pm_type);
    }
    bool pwhe_member = rec->pwhe_flags & IF_QOS_PWHE_MEMBER;
    if (pwhe_member || pwhe_subif || intf_type == IFT_PWHE_MAIN_A || intf_type == IFT_PWHE_MAIN_B) {
        rec->pwhe_ifh = ifh;
        rec->pwhe_vport = req.vport;
    } else {
        rec->sat_vport = req.vport;
    }

    rec->uidb_index = req.uidb_index;
    rec->ul_id = req.ul_id;
    if (base_ifh)
        rec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
    else
        rec->base_ul_id = QOS_BASE_UL_ID_NONE;
    bool satellite =
        intf_type == IFT_SATELLITE_A || intf_type == IFT_SATELLITE_B || rec->sat_vport != 0;
    rec->intf_flags = uint8_t(satellite ? (rec->intf_flags | IF_QOS_INTF_SATELLITE)
                                        : (rec->intf_flags & ~IF_QOS_INTF_SATELLITE));

    if (pwhe_member)
        rec->mapped_ift =
            intf_type == IFT_PWHE_MBR_BUNDLE ? MAPPED_PWHE_BUNDLE_MEMBER : MAPPED_PWHE_MEMBER;
    else if (pwhe_subif)
        rec->mapped_ift = MAPPED_PWHE_BUNDLE_MEMBER;
    else
        rec->mapped_ift = qos_ea_get_mapped_intf_type(ifh, 0, intf_type, satellite,
                                                      rec->intf_flags & IF_QOS_INTF_BASE_GIVEN,
                                                      pwhe_subscriber, base_ifh);
    if (pwhe_subscriber)
        rec->mapped_ift = MAPPED_PWHE_SUBSCRIBER;
    // The header of a classification-plus-queuing pair may name an interface type that maps to
    // no kind (a bundle's 3): its records take the kind the platform reports, by which the
    // attach chose their road, so that their removal, restore and changes read it off the
    // record.
    if (rec->mapped_ift == TSR_PM_MAPPED_IFT_NONE && rec->policy_type == 1 && ifh != 0)
        rec->mapped_ift = info.pm_type;

    rec->icl_ifh = req.icl_ifh;
    rec->lag_id = req.lag_id;
    if (init_data)
        std::memcpy(rec->init_data, init_data, QOS_INIT_DATA_SIZE);

    qos_rc rc = init_policy_name(rec, req.policy_name, walk_flags, mpi);
    if (rc != QOS_EA_OK)
        return rc;

    rec->interface_vlan_tag = 0;
    rec->km_unique = km_is_policy_map_unique(rec->policy_name, replay, dir == 1);
    rec->is_policy_attached = 0;
    init_inheritance(rec, req.is_subif);
    if (!req.spi) {
        rec->instance_type = 0;
        rec->instance_id = 0;
        rec->instance_count = 0;
        rec->first_instance = 0;
    }
    if (!replay)
        init_new_attachment(rec, req, chksum);
    else
        init_replayed(rec, req.spi, chksum, intf_kbps);
    return QOS_EA_OK;
}

// ---- Micro-IDB index queries -------------------------------------------------------------------

qos_rc qos_ea_get_uidb_index(uint32_t ifh, uint32_t dir, uint16_t *out)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    qos_rc rc;
    if (dir == 0) {
        rc = out ? ifh_2_ingress_uidb_index(ifh, out) : QOS_EA_OK;
        if (rc != QOS_EA_OK || !out) {
            qos_ea_debug(
                QOS_EA_DBG_ERROR,
                "%s - ifh_2_ingress_uidb_index() failed: ifh 0x%lx uidb_idx %lu uidb_count "
                "%lu",
                (unsigned long)ifh, (unsigned long)(out ? *out : 0), 0ul);
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UIDB_INDEX_FAILED, "ingress uidb index", ifh, dir,
                         uint64_t(rc));
        }
    } else if (dir == 1) {
        rc = out ? ifh_2_egress_uidb_index(ifh, out) : QOS_EA_OK;
        if (rc != QOS_EA_OK || !out) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_egress_uidb_index() failed");
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UIDB_INDEX_FAILED, "egress uidb index", ifh, dir,
                         uint64_t(rc));
        }
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Bad dir %u in caps add for interface 0x%x", dir, ifh);
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UIDB_INDEX_FAILED, "bad dir", ifh, dir,
                     uint64_t(QOS_EA_ERR_INVALID));
        rc = QOS_EA_ERR_INVALID;
    }
    // A missing output is no answer at all: refuse it rather than report success.
    if (rc == QOS_EA_OK && !out)
        rc = QOS_EA_ERR_INVALID;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

qos_rc qos_ea_get_uidb_index_v2(uint32_t ifh, uint32_t dir, uidb_index_set *out)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if (dir > 1 || !out) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Bad dir %u in caps add for interface 0x%x", dir, ifh);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t nps = tsr_np_how_many();
    if (nps > QOS_EA_MAX_NP)
        nps = QOS_EA_MAX_NP;
    std::vector<uint16_t> scratch;
    try {
        scratch.assign(nps, 0);
    } catch (const std::bad_alloc &) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:malloc to uidb_index failed", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t bytes = uint32_t(nps * sizeof(uint16_t));
    qos_rc rc;
    if (dir == 0) {
        rc = ifh_2_ingress_uidb_index_v2(ifh, scratch.data(), bytes, &out->uidb_aux, &out->np_map);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_ingress_uidb_index_v2() failed");
    } else {
        rc = ifh_2_egress_uidb_index_v2(ifh, scratch.data(), bytes, &out->uidb_aux, &out->np_map);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_egress_uidb_index_v2() failed");
    }
    if (rc == QOS_EA_OK)
        std::memcpy(out->np_uidb_index, scratch.data(), bytes);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - %s:returns %d", __func__, int(rc));
    return rc;
}

// ---- Micro-IDB features by inheritance level ---------------------------------------------------

namespace
{

using uidb_step = qos_rc (*)(if_qos *);

// Runs the level's programming step (none for a level without a known bit) and checkpoints the
// record so that its stage bit survives a restart; a failed step is not checkpointed.
qos_rc uidb_by_level(if_qos *rec, uidb_step step, const char *what, const char *fail_fmt)
{
    if (step) {
        qos_rc rc = step(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UIDB_PGM_FAILED, what, uint32_t(rec->uidb_index),
                         uint64_t(rc));
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_uidb_internal", fail_fmt,
                               int(rec->uidb_index), rc, cerr_strerror(rc));
            return rc;
        }
    }
    qos_rc rc = qos_ea_chkpt_save_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IFQ_CHKPT_FAILED, rec->qos_ifh, rec->recid,
                     uint64_t(rc));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos chkpt save failed qos_ifh 0x%llx rec %d\n",
                     (unsigned long long)rec->qos_ifh, int(rec->recid));
    }
    return rc;
}

// The level a record restored from its checkpoint without one, but with its micro-IDB stage, is
// removed at (the replay no longer names it, and its features must still go): the level its attach
// used, by the kind the platform reports for an attachment whose header named none.
uint32_t level_for_removal(const if_qos *rec)
{
    uint32_t kind = rec->mapped_ift;
    ifh_info_t info{};
    if (kind == TSR_PM_MAPPED_IFT_NONE && ifh_info(rec->ifh, &info) == QOS_EA_OK)
        kind = info.pm_type;
    return qos_ea_restore_inheritance_level(kind, 0);
}

} // namespace

qos_rc qos_ea_program_uidb_add_internal(if_qos *rec)
{
    if (!rec || rec->inheritance_level == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Invalid Inheritance Level found ", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t level = rec->inheritance_level;
    uidb_step step = nullptr;
    if (level & QOS_INHERIT_L1) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE,
                     "%s - Case of L1 Inheritance (Add).ifh:0x%x,level:0x%x", rec->ifh, level);
        step = qos_ea_program_uidb_add_bulk;
    } else if (level & QOS_INHERIT_L2) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE,
                     "%s - Case of L2 Inheritance (Add). ifh:0x%x,level:0x%x", rec->ifh, level);
        step = qos_ea_program_uidb_add_bulk_subscriber;
    } else if (level & QOS_INHERIT_L3) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE,
                     "%s - Case of L3 Inheritance (Add). ifh:0x%x,level:0x%x", rec->ifh, level);
        step = qos_ea_program_uidb_add;
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:INV Inheritance Level found, ifh:0x%x,level:0x%x",
                     __func__, rec->ifh, level);
    }
    return uidb_by_level(rec, step, "uidb add", "%s - uidb add failed: uidb_index %d rc 0x%x %s\n");
}

qos_rc qos_ea_program_uidb_remove_internal(if_qos *rec)
{
    if (rec && rec->inheritance_level == 0 && (rec->pgm & IF_QOS_PGM_UIDB))
        rec->inheritance_level = level_for_removal(rec);
    if (!rec || rec->inheritance_level == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Invalid Inheritance Level found ", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t level = rec->inheritance_level;
    uidb_step step = nullptr;
    if (level & QOS_INHERIT_L1) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE, "%s - Case of L1 Inheritance (Removal).");
        step = qos_ea_program_uidb_remove_bulk;
    } else if (level & QOS_INHERIT_L2) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE, "%s - Case of L2 Inheritance (Removal).");
        step = qos_ea_program_uidb_remove_bulk_subscriber;
    } else if (level & QOS_INHERIT_L3) {
        qos_ea_debug(QOS_EA_DBG_INHERITANCE, "%s - Case of L3 Inheritance (Removal).");
        step = qos_ea_program_uidb_remove;
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Invalid Inheritance Level found ", __func__);
    }
    return uidb_by_level(rec, step, "uidb remove",
                         "%s - uidb remove failed: uidb_index %d rc 0x%x %s\n");
}
