// Caps add of an NP-virtual interface (a BVI or a tunnel): its traffic may reach any network
// processor, so the policy is resolved once and programmed on every NP through one record per
// NP, under a parent record that the removal finds. Every record's request is a copy of the
// attach request handed in.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/km/km.h"
#include "platform/np/np.h"
#include "platform/prm/prm_srh.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_NPV_RESOLVE_FAILED = 0x903301;    // (rc, ifh, dir)
constexpr uint32_t TR_NPV_UIDB_INDEX_FAILED = 0x903302; // (rc, ifh, dir)
constexpr uint32_t TR_NPV_NOMEM = 0x903303;             // (ifh, dir, count)
constexpr uint32_t TR_NPV_REPLAY_MISSING = 0x903304;    // (ifh, np, dir)
constexpr uint32_t TR_NPV_ROLLBACK = 0x903305;          // (ifh, np, rc)
constexpr uint32_t TR_NPV_SAVE_FAILED = 0x903306;       // (rc, ifh, dir)
constexpr uint32_t TR_NPV_ROLLBACK_MISSING = 0x903307;  // (ifh, np, dir)

constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;
constexpr uint32_t RESOLVER_FLAGS_NP_VIRTUAL = 0x4000;

using attach_common::is_server_down;

using attach_common::kbps;

uint16_t no_lag_id()
{
    return uint16_t(qos_ea_engine_get_num_lag_ids());
}

bool np_is_up(uint32_t np)
{
    prm_srh_np_state state{};
    state.query = PRM_SRH_NP_STATE_QUERY;
    if (rvp_prm_srh_np_state_get(prm_srh_hdl, &state) != 0)
        return false;
    return np < 32 && (state.up_mask & (1u << np)) != 0;
}

// The key-manager program of a policy is shared by every interface that uses it: only the last
// user takes it away.
void drop_km_program(const char *policy_name)
{
    if (km_get_policy_ref_count(policy_name) == 0)
        km_policy_delete(policy_name);
}

void free_class_scratch(const if_qos *rec, const qos_class_list &classes)
{
    for (uint32_t i = 0; i < rec->num_classes && i < QOS_MAX_CLASSES; i++)
        if (classes[i])
            qos_util_free_tmp(classes[i]);
}

// Takes the record of NP `np` back: store, hardware (with its key-manager program), micro-IDB
// features where they were programmed, policy memory. Goes on after failures. The downloaded
// policy is the dispatcher's to release.
void roll_back_np(uint32_t ifh, uint32_t dir, uint32_t np, const char *policy_name)
{
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(ifh, np + 1, 0, dir, &rec, nullptr) != QOS_EA_OK || !rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Abnormal error in removing if_qos");
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_ROLLBACK_MISSING, ifh, np, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fail in removing policy %s for np %d", policy_name,
                     np);
        return;
    }
    (void)qos_util_remove_if_qos(rec);
    // Features left on an NP whose policy goes would point at nothing.
    if (rec->pgm & IF_QOS_PGM_UIDB) {
        qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - uidb remove for np %d failed rc 0x%x", np, rc);
    }
    qos_rc rc = qos_ea_remove_hw_config(rec, nullptr, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_ROLLBACK, ifh, np, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove hw_config %s for np %d", policy_name, np);
    }
    drop_km_program(rec->policy_name);
    if (qos_ea_free_policy_mem(rec, nullptr, 1) != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_ROLLBACK, ifh, np, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - error in free policy mem");
    }
}

// Rolls back NPs `from` down to 0 and the parent.
void roll_back(if_qos *parent, uint32_t from, bool any, const char *policy_name)
{
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - caps roll back from chan_id %d", from);
    for (uint32_t k = from + 1; any && k-- > 0;)
        roll_back_np(parent->ifh, parent->dir, k, policy_name);
    if (qos_util_remove_if_qos(parent) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - error in qos_util_remove_if_qos for if_qos");
    (void)qos_ea_free_policy_mem(parent, nullptr, 1);
}

} // namespace

// NP records without their parent, left by an add that ended (a restart) before it saved the
// parent: the new add would find their keys taken and answer "already exists" for ever, and
// their hardware would belong to no one. They are taken back first.
void qos_ea_take_back_orphan_nps(uint32_t ifh, uint32_t dir, const char *policy_name)
{
    for (uint32_t n = 0; n < tsr_np_how_many(); n++) {
        if_qos *rec = nullptr;
        if (qos_util_search_if_qos(ifh, n + 1, 0, dir, &rec, nullptr) == QOS_EA_OK && rec) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - NP %d record of ifh 0x%x left without parent",
                         int(n), ifh);
            roll_back_np(ifh, dir, n, policy_name);
        }
    }
}

qos_rc qos_ea_add_all_np_virtual_int_np(const qos_ea_attach_req &r, if_qos *rec,
                                        qos_ea_resolution *res)
{
    const uint32_t ifh = r.ifh;
    const uint32_t dir = r.dir;
    const uint32_t np = r.chip;
    const qos_ea_init_data_hdr *hdr = r.init_data;
    const uint32_t replay = r.replay;
    const uint32_t mod_flags = r.walk_flags;
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - entry parent_ifhandle 0x%x parent_intf_type 0x%x basecaps_type 0x%x "
                 "intf_type 0x%x chan_id %d if_qos 0x%p",
                 hdr->parent_ifhandle, hdr->parent_intf_type, hdr->basecaps_type, hdr->intf_type,
                 np, (void *)rec);
    if (!np_is_up(np)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - NP %d is DOWN", np);
        rec->np_down = 1;
    }
    qos_rc rc = qos_ea_if_qos_init(r, rec);
    if (rc != QOS_EA_OK) {
        if (!replay) // not stored yet: the caller's rollback would not find it
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        return rc;
    }
    if (rec->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // left to mark-and-sweep
    // This NP's record's classes, laid out by its programming and read until its add ends.
    qos_class_list classes;
    if (!replay) {
        rc = qos_util_insert_if_qos(rec);
        if (rc != QOS_EA_OK) {
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
            return rc;
        }
        // Saved once, whole, with the micro-IDB step (chkpt_stage_saves.h). Killed before it,
        // the NP has no record and the reconciliation takes off what was programmed there; the
        // parent is saved only once every NP is programmed.
        qos_ea_stage_saves_hold hold(&rec, true);
        rc = qos_ea_add_policy(rec, res, 0, mod_flags, &classes);
        if (rc != QOS_EA_OK) {
            hold.drop();
            qos_ea_state_crash_handler(0, rc, STAGE_HW, rec, 0);
            return rc; // the record stays for the caller's rollback
        }
        // The policy is on this NP before its features point at it.
        rc = qos_ea_program_uidb_add_internal(rec); // saves the record
        if (rc == QOS_EA_OK)
            rc = hold.release();
        if (rc != QOS_EA_OK) {
            hold.drop();
            qos_ea_state_crash_handler(0, rc, STAGE_UIDB, rec, 0);
            // The caller's rollback finds no record for this NP and takes the others back.
            roll_back_np(ifh, dir, np, hdr->policy_name);
            return rc;
        }
    } else {
        if (rec->np_down)
            return QOS_EA_OK;
        rc = qos_ea_add_policy(rec, res, replay, mod_flags, &classes);
        if (rc != QOS_EA_OK) {
            qos_ea_state_crash_handler(0, rc, STAGE_HW, rec, 0);
            return rc;
        }
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - num_classes %d for the class list", rec->num_classes);
    free_class_scratch(rec, classes);
    return QOS_EA_OK;
}

qos_rc caps_add_all_np_virtual_int(const qos_ea_attach_req &r)
{
    uint32_t num_nps = tsr_np_how_many();
    qos_ea_debug(QOS_EA_DBG_TRACE,
                 "%s - entry parent_ifhandle 0x%x parent_intf_type 0x%x basecaps_type 0x%x "
                 "intf_type 0x%x if_qos 0x%p replay %d num_nps %d",
                 r.init_data->parent_ifhandle, r.init_data->parent_intf_type,
                 r.init_data->basecaps_type, r.init_data->intf_type, (void *)r.existing, r.replay,
                 num_nps);
    if (r.init_data->instance_name[0] != '\0') {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - shared instance not supported on BVI/GRE virtual interface");
        return QOS_EA_ERR_INSTANCE_ON_PORT;
    }
    // One resolution for every NP: each NP's records are walked and programmed from it.
    qos_ea_resolution res;
    qos_port_shaper_pair l1 = {0, 0};
    const rate_param none = kbps(0);
    qos_rc rc = qos_resolve_policy(r.policy_handle, r.ifh, kbps(r.intf_kbps), none, r.walk_flags,
                                   r.dir != 0, &res, RESOLVER_FLAGS_NP_VIRTUAL, &l1, none, none,
                                   none, none);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_RESOLVE_FAILED, rc, r.ifh, r.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                     "%s policy %s num_cl %d Status: %s",
                     rc, r.intf_kbps, r.dir, RESOLVER_FLAGS_NP_VIRTUAL, res.info.err_str,
                     r.init_data->policy_name, res.info.num_cl, cerr_strerror(rc));
        if (!r.replay || !r.existing)
            return rc;
        r.existing->pgm |= IF_QOS_PGM_TEARDOWN;
        (void)qos_ea_chkpt_save_if_qos(r.existing);
    }
    uint16_t uidb_index = 0;
    rc = qos_ea_get_uidb_index(r.ifh, r.dir, &uidb_index);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_UIDB_INDEX_FAILED, rc, r.ifh, r.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }
    if_qos *parent = r.existing;
    if (!parent) {
        parent = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        if (!parent) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_NOMEM, r.ifh, r.dir, 0);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
            return QOS_EA_ERR_NOMEM;
        }
    }
    // Every record of the interface: no sequenced pair, no LAG, the header's name.
    qos_ea_attach_req own = r;
    own.mpi = nullptr;
    own.intf_type = r.init_data->intf_type;
    own.is_all_np_virtual_interface = 1;
    own.uidb_index = uidb_index;
    own.lag_id = no_lag_id();
    own.policy_name = r.init_data->policy_name;
    qos_ea_attach_req top = own; // the parent: never programmed, no class count of its own
    top.chip = num_nps;
    top.ul_id = QOS_UL_ID_PARENT;
    top.port_shaper_flags = {l1.one_level, l1.multi_level};
    rc = qos_ea_if_qos_init(top, parent);
    if (rc != QOS_EA_OK) {
        if (!r.existing)
            (void)qos_ea_free_policy_mem(parent, nullptr, 1);
        return rc;
    }
    if (parent->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // left to mark-and-sweep
    if (!r.replay && !r.existing)
        qos_ea_take_back_orphan_nps(r.ifh, r.dir, r.init_data->policy_name);
    if (!r.replay) {
        rc = qos_util_insert_if_qos(parent);
        if (rc != QOS_EA_OK) {
            (void)qos_ea_free_policy_mem(parent, nullptr, 1);
            return rc;
        }
    }
    for (uint32_t n = 0; n < num_nps; n++) {
        if_qos *rec = nullptr;
        if (!r.replay) {
            rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
            if (!rec) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_NOMEM, r.ifh, r.dir, n);
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
                roll_back(parent, n ? n - 1 : 0, n > 0, r.init_data->policy_name);
                return QOS_EA_ERR_NOMEM;
            }
        } else {
            rc = qos_util_search_if_qos(r.ifh, n + 1, 0, r.dir, &rec, nullptr);
            if (rc != QOS_EA_OK || !rec) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REPLAY_MISSING, r.ifh, n, r.dir);
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos_np search failed.\t hash_dump");
                return rc;
            }
        }
        qos_ea_attach_req one = own;
        one.ul_ifh = n + 1;
        one.chip = n;
        one.ul_id = uint16_t(n);
        one.policy_depth = uint8_t(res.info.max_hierarchy);
        one.num_classes = uint16_t(res.info.num_cl);
        rc = qos_ea_add_all_np_virtual_int_np(one, rec, &res);
        if (rc == QOS_EA_OK) {
            parent->format = rec->format;
            continue;
        }
        if (is_server_down(rc)) {
            // The crash handling takes the records back once the server is up again.
            qos_ea_state_crash_handler(0, rc, STAGE_HW, parent, r.replay);
            return rc;
        }
        if (!r.replay)
            roll_back(parent, n, true, r.init_data->policy_name);
        return rc;
    }
    if (!r.replay) {
        parent->pgm |= IF_QOS_PGM_UIDB;
        rc = qos_ea_chkpt_save_if_qos(parent);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_SAVE_FAILED, rc, r.ifh, r.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - np all if_qos chkpt save failedqos_ifh 0x%llx rec %d\n",
                         (unsigned long long)parent->qos_ifh, int(parent->recid));
            // A restart would find NP records without their parent: take the attach back.
            roll_back(parent, num_nps - 1, num_nps > 0, r.init_data->policy_name);
            return rc;
        }
    }
    return QOS_EA_OK;
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

// The caps add, the replay and the modification hand the request on as it is.
qos_rc np_virtual_add(const qos_ea_attach_req &r)
{
    return caps_add_all_np_virtual_int(r);
}

qos_rc np_virtual_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_all_np_virtual_int(c.ifh, 0, c.dir);
}

constexpr qos_ea_kind_ops k_np_virtual_ops{np_virtual_add, np_virtual_add, np_virtual_add,
                                           np_virtual_remove, false};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_np_virtual()
{
    return k_np_virtual_ops;
}
