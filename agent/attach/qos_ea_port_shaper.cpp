// Port shaper: programming, the dry run over the port's other policies, the propagation of the
// new reference bandwidth and the removal.
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/changes/qos_ea_pwhe_bw.h"
#include "common/errors.h"

#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_subscriber_verify.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/qos_rate.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"

namespace
{

constexpr uint32_t TR_PS_FAILED = 0x906201;        // (step, ifh, dir, rc)
constexpr uint32_t TR_PS_CHKPT_FAILED = 0x906202;  // (qos_ifh, ifh, ul_ifh, policy)
constexpr uint32_t TR_PS_LOOKUP_FAILED = 0x906203; // (ifh, dir, rc)

constexpr uint32_t INIT_FLAG_SFRAG_PARENT = 0x80;
constexpr uint32_t PS_RESOLVER_FLAGS_BASE = 0x20000 | 0x781C60;
constexpr uint32_t POLICY_TYPE_ERROR = 3;
constexpr uint32_t SEQ_BIT_CLASSIFICATION = 0x2; // sequence 1 of a pair is present
constexpr uint32_t SEQ_BIT_QUEUING = 0x4;        // sequence 2 of a pair is present
constexpr uint32_t BW_CHANGE_KIND_PORT_SHAPER = 2;

bool is_member(const if_qos *r)
{
    return r->bndl != 0;
}

bool is_icl_l2(const if_qos *r)
{
    return r->intf_flags & IF_QOS_INTF_ICL_L2;
}

uint32_t agg_of(uint32_t bundle_bw_kbps)
{
    return bundle_bw_kbps != 0 && agg_bundle_mode != 0;
}

// The bsdb of the record's port (or, for a member record, of its bundle). A satellite interface
// reaches its port through the ICL that carries it; *port_info_rc tells a failed port query
// (the satellite's port cannot be named) from a failed search.
qos_rc find_bsdb(const if_qos *r, uint32_t member_kind, const char *who, const char *where,
                 bsdb **out, qos_rc *port_info_rc)
{
    *out = nullptr;
    *port_info_rc = QOS_EA_OK;
    uint32_t kind = is_member(r) ? member_kind : BSDB_KIND_PORT_MAIN;
    uint32_t icl = 0;
    if (r->intf_flags & IF_QOS_INTF_SATELLITE) {
        ifh_sat_port_info pi{};
        uint32_t rc = ifh_2_port_info(r->ifh, &pi);
        if (rc != 0) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, who, "%s - ifh_2_port_info() failed in %s", where);
            *port_info_rc = rc;
            return rc;
        }
        icl = pi.icl_ifh;
        qos_ea_debug_named(QOS_EA_DBG_CAPS, who,
                           "%s - bsdb_search called from %s for Satellite Interface = %x with "
                           "icl_ifh = %x",
                           where, r->ifh, icl);
    }
    uint32_t rc = bsdb_search(kind, r->ifh, r->dir, out, icl);
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_FAILED, "bsdb_search", r->ifh, r->dir,
                     uint64_t(rc));
        qos_ea_debug_named(QOS_EA_DBG_ERROR, who,
                           "%s - bsdb_search_internal ifh: %x dir: %u failed: %s", r->ifh, r->dir,
                           cerr_strerror(rc));
    }
    return rc;
}

// The interfaces and PWHE interfaces listed by a bsdb; released with the listing.
struct listing {
    uint32_t *ifhs = nullptr;
    uint32_t num_ifhs = 0;
    uint32_t *pwhe = nullptr;
    uint32_t num_pwhe = 0;
    ~listing()
    {
        std::free(ifhs);
        std::free(pwhe);
    }
    // Word 0 of each array is its count; the handles follow.
    uint32_t ifh(uint32_t k) const { return ifhs[k + 1]; }
    uint32_t pwhe_ifh(uint32_t k) const { return pwhe[k + 1]; }
};

// Returns 0 with *empty set when the bsdb is missing or lists nothing, else lists it.
qos_rc list_bsdb(const bsdb *db, const char *who, listing *l, bool *empty)
{
    *empty = true;
    if (!db)
        return QOS_EA_OK;
    uint32_t rc = bsdb_getall_ifhs(db, &l->ifhs, &l->num_ifhs, &l->pwhe, &l->num_pwhe);
    if (rc != 0) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, who, "%s - bsdb_getall_ifhs bsdb: %p failed 0x%x (%s)",
                           static_cast<const void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    *empty = l->num_ifhs == 0 && l->num_pwhe == 0;
    return QOS_EA_OK;
}

// The records of one listed interface: a sequenced pair gives up to two (queuing first), any
// other interface its one record. Returns the lookup's result; `n` counts the records found.
struct found_records {
    if_qos *rec[2] = {nullptr, nullptr};
    uint32_t n = 0;
    bool pair = false;
};

qos_rc lookup_pair(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir, uint64_t info,
                   const char *who, found_records *f)
{
    f->pair = true;
    const uint32_t seqs[2] = {2, 1};
    const uint32_t bits[2] = {SEQ_BIT_QUEUING, SEQ_BIT_CLASSIFICATION};
    for (int k = 0; k < 2; k++) {
        if (!(info & bits[k]))
            continue;
        const uint32_t key[2] = {1, seqs[k]};
        if_qos *r = nullptr;
        qos_rc rc = qos_util_search_if_qos(ifh, ul_ifh, base_ifh, dir, &r, key);
        if (rc != QOS_EA_OK || !r) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, who, "%s - failed to look up seq1 if_qos");
            continue;
        }
        f->rec[f->n++] = r;
    }
    return QOS_EA_OK;
}

// The resolver flags of one record in the dry run.
uint32_t dry_run_resolver_flags(const if_qos *r, uint32_t agg)
{
    uint32_t flags = PS_RESOLVER_FLAGS_BASE;
    if (agg)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    if (r->dir == 1 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (r->valid_subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    return flags;
}

uint32_t hdr_qos_bw(const if_qos *r)
{
    uint32_t v = 0;
    std::memcpy(&v, r->init_data + offsetof(qos_ea_init_data_hdr, qos_bw_kbps), sizeof(v));
    return v;
}

// Verifies and resolves one record's policy at the new rate; programs nothing.
qos_rc dry_run_policy(if_qos *r, uint32_t rate_kbps, uint32_t agg, uint32_t bundle_bw_kbps,
                      uint32_t port_bw_kbps)
{
    qos_ea_verify_ctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.init_data = r->init_data;
    ctx.mapped_ift = r->mapped_ift;
    ctx.agg_bundle = agg;
    qos_ea_debug_named(QOS_EA_DBG_TRACE, "qos_ea_verify_port_shaper", "%s - ea_ctx.agg_bundle: %d",
                       int(agg));
    uint32_t caps = r->dir == 1 ? 1 : 0;
    qos_target target = {0, 0, r->ifh, caps, {}};
    multi_policy_info mpi{};
    mpi.policy_type = r->policy_type;
    mpi.seq_id = r->seq_id;
    uint32_t rc =
        qos_ea_verify_policy(r->policy_handle, &ctx, caps, &target, rate_kbps, 0, 0, &mpi);
    if (rc != 0) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_verify_port_shaper",
                           "%s - qos_ea_verify_policy failed: ifh: %x dir: %u shape_rate: %u kbps "
                           "ancp: %u kbps error: %s",
                           r->ifh, r->dir, rate_kbps, hdr_qos_bw(r), cerr_strerror(rc));
        return rc;
    }
    uint32_t flags = dry_run_resolver_flags(r, agg);
    qos_ea_resolution res; // the dry run's own: the attach above still reads its resolution
    const resolver_policy_info &info = res.info;
    qos_port_shaper_pair l1 = {0, 0};
    rc = qos_resolve_policy(r->policy_handle, r->ifh, {rate_kbps, QOS_RATE_UNIT_KBPS},
                            {hdr_qos_bw(r), QOS_RATE_UNIT_KBPS}, 0, r->dir, &res, flags, &l1,
                            {0, 0}, {0, 0}, {bundle_bw_kbps, QOS_RATE_UNIT_KBPS},
                            {port_bw_kbps, QOS_RATE_UNIT_KBPS});
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_FAILED, "resolve", r->ifh, r->dir, uint64_t(rc));
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_verify_port_shaper",
                           "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x "
                           "err_str %s policy %snum_cl %d Status: %s",
                           rc, int(rate_kbps), int(r->dir), flags, info.err_str, r->policy_name,
                           int(info.num_cl), cerr_strerror(rc));
    }
    return rc;
}

// One record of the dry run. A placeholder parent (also one holding a policy of its own that is
// no subscriber-parent policy: its subscribers take the same reference) is checked with the new
// rate as its top shaper and then given its own value back: a dry run leaves every record as it
// found it. A policy the record holds is checked as any other.
qos_rc dry_run_record(if_qos *r, uint32_t rate_kbps, uint32_t agg, uint32_t bundle_bw_kbps,
                      uint32_t port_bw_kbps)
{
    bool placeholder = r->flags & IF_QOS_FLAG_DUMMY_PARENT;
    if (!qos_ea_if_qos_is_placeholder_parent(r)) {
        qos_rc rc = dry_run_policy(r, rate_kbps, agg, bundle_bw_kbps, port_bw_kbps);
        if (rc != QOS_EA_OK)
            return rc;
    }
    if (!placeholder && !r->valid_subscriber_parent)
        return QOS_EA_OK;
    uint32_t saved = r->depth0_shaper_value;
    if (placeholder)
        r->depth0_shaper_value = rate_kbps;
    qos_rc rc = qos_ea_verify_subscribers(r);
    if (placeholder)
        r->depth0_shaper_value = saved;
    return rc;
}

} // namespace

qos_rc qos_ea_verify_port_shaper(uint32_t ifh, uint32_t ul_ifh, uint32_t rate_kbps, bsdb *db,
                                 uint32_t dir, uint32_t bundle_bw_kbps, uint32_t port_bw_kbps)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - Entry ifh: %x  shaper_rate: %u kbps bundle_bw: %u kbps",
                 ifh, rate_kbps, bundle_bw_kbps);
    listing l;
    bool empty = true;
    qos_rc rc = list_bsdb(db, __func__, &l, &empty);
    if (rc != QOS_EA_OK || empty)
        return rc;
    uint32_t agg = agg_of(bundle_bw_kbps);
    for (uint32_t k = 0; k < l.num_ifhs; k++) {
        uint32_t intf = l.ifh(k);
        if (intf == ifh)
            continue;
        qos_ea_debug(QOS_EA_DBG_TRACE,
                     "%s - Processing ifh: %x  new_bw: %u kbps bsdb[%u]: %p num_entries: %u ", intf,
                     rate_kbps, k, static_cast<void *>(db), l.num_ifhs);
        uint32_t type = 0;
        uint64_t info = 0;
        if (qos_ea_get_policy_type_and_info(intf, dir, &type, &info) == POLICY_TYPE_ERROR) {
            rc = QOS_EA_ERR_INVALID;
            break;
        }
        found_records f;
        if (type == 1) {
            lookup_pair(intf, 0, 0, dir, info, __func__, &f);
        } else {
            if_qos *r = nullptr;
            qos_rc lrc = qos_util_search_if_qos(intf, 0, 0, dir, &r, nullptr);
            if (lrc != QOS_EA_OK) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_LOOKUP_FAILED, intf, dir, uint64_t(lrc));
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_util_search_if_qos failed  ifh : %x  dir: %u error: %s",
                             intf, dir, cerr_strerror(lrc));
                continue;
            }
            if (!r) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_util_search_if_qos ret NULL ifh : %x  dir: %u", intf, dir);
                continue;
            }
            f.rec[f.n++] = r;
        }
        for (uint32_t j = 0; j < f.n && rc == QOS_EA_OK; j++)
            rc = dry_run_record(f.rec[j], rate_kbps, agg, bundle_bw_kbps, port_bw_kbps);
        if (rc != QOS_EA_OK)
            break;
    }
    for (uint32_t k = 0; rc == QOS_EA_OK && k < l.num_pwhe; k++) {
        bng_params none{};
        qos_ea_debug(
            QOS_EA_DBG_CAPS,
            "%s - Processing ifh: %x ul_ifh: %x new_bw: %u kbps bsdb[%u]: %p num_entries: %u ",
            l.pwhe_ifh(k), ul_ifh, rate_kbps, k, static_cast<void *>(db), l.num_pwhe);
        rc = qos_ea_process_pwhe_bw_change(l.pwhe_ifh(k), dir, ifh, ul_ifh, rate_kbps,
                                           BW_CHANGE_KIND_PORT_SHAPER, 1, 1, &none, 1, agg);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

namespace
{

// The record whose bandwidth the propagation updates for one listed single-policy interface:
// the interface's own record, or its member/base record when the interface carries a policy.
if_qos *propagation_target(uint32_t intf, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir,
                           bool *placeholder)
{
    if_qos *r = nullptr;
    qos_rc rc = qos_util_search_if_qos(intf, 0, 0, dir, &r, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_LOOKUP_FAILED, intf, dir, uint64_t(rc));
        qos_ea_debug_named(
            QOS_EA_DBG_ERROR, "qos_ea_handle_port_shaper_change",
            "%s - qos_util_search_if_qos failed  ifh : %x  ul_ifh: %x dir: %u error: %s", intf,
            ul_ifh, dir, cerr_strerror(rc));
        return nullptr;
    }
    if (!r) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_handle_port_shaper_change",
                           "%s - qos_util_search_if_qos ret NULL ifh : %x  ul_ifh: %x dir: %u",
                           intf, ul_ifh, dir);
        return nullptr;
    }
    *placeholder = r->flags & IF_QOS_FLAG_DUMMY_PARENT;
    if (!r->policy_handle || (ul_ifh == 0 && base_ifh == 0))
        return r;
    if_qos *m = nullptr;
    rc = qos_util_search_if_qos(intf, ul_ifh, base_ifh, dir, &m, nullptr);
    if (rc != QOS_EA_OK || !m) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_handle_port_shaper_change",
                           "%s - qos_util_search_if_qos ret NULL ifh : %x  ul_ifh: %x dir: %u",
                           intf, ul_ifh, dir);
        return nullptr;
    }
    return m;
}

qos_rc propagate_record(if_qos *r, bool placeholder, uint32_t ul_ifh, uint32_t rate_kbps,
                        uint32_t dir)
{
    // A record whose tree cannot be laid out is not re-resolved (the update lays it out in a list
    // of its own).
    if (r->num_classes) {
        qos_class_list classes;
        qos_rc rc = qos_util_extract_class_info(r, &classes);
        if (rc != QOS_EA_OK)
            return rc;
    }
    uint32_t out_rate = 0;
    bng_params none{};
    qos_rc rc =
        qos_ea_update_bw_change(r, &out_rate, rate_kbps, r->ancp_bw_configured,
                                r->bundle_bw_programed, BW_CHANGE_KIND_PORT_SHAPER, 1, 1, none);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(
            QOS_EA_DBG_ERROR, "qos_ea_handle_port_shaper_change",
            "%s - qos_ea_update_bw_change failed: ifh: %x ul_ifh: %x dir: %u new_bw: "
            "%u kbps ancp: %u kbps error: %s",
            r->ifh, ul_ifh, dir, rate_kbps, r->ancp_bw_configured, cerr_strerror(rc));
        return rc;
    }
    if (placeholder)
        r->depth0_shaper_value = rate_kbps;
    if (!placeholder && !r->valid_subscriber_parent)
        return QOS_EA_OK;
    // Re-resolved against the new reference, not only given it: a line's ANCP rate must be
    // capped at the new shaper (or no longer capped at the old one).
    rc = qos_ea_follow_parent(r, ul_ifh);
    if (rc != QOS_EA_OK)
        qos_ea_debug_named(
            QOS_EA_DBG_ERROR, "qos_ea_handle_port_shaper_change",
            "%s - qos_ea_update_subscriber failed: ifh: %x ul_ifh: %x dir: %u new_bw: "
            "%u kbps error: %s",
            r->ifh, ul_ifh, dir, rate_kbps, cerr_strerror(rc));
    return rc;
}

} // namespace

qos_rc qos_ea_handle_port_shaper_change(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                        uint32_t rate_kbps, uint32_t bundle_bw_kbps, bsdb *db,
                                        uint32_t dir)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - Entry ifh: %x ul_ifh: %x new_bw: %u kbps", ifh, ul_ifh,
                 rate_kbps);
    listing l;
    bool empty = true;
    qos_rc rc = list_bsdb(db, __func__, &l, &empty);
    if (rc != QOS_EA_OK || empty)
        return rc;
    uint32_t agg = agg_of(bundle_bw_kbps);
    for (uint32_t k = 0; k < l.num_ifhs; k++) {
        uint32_t intf = l.ifh(k);
        if (intf == ifh)
            continue;
        qos_ea_debug(
            QOS_EA_DBG_TRACE,
            "%s - Processing ifh: %x ul_ifh: %x new_bw: %u kbps bsdb[%u]: %p num_entries: %u ",
            intf, ul_ifh, rate_kbps, k, static_cast<void *>(db), l.num_ifhs);
        uint32_t type = 0;
        uint64_t info = 0;
        if (qos_ea_get_policy_type_and_info(intf, dir, &type, &info) == POLICY_TYPE_ERROR)
            return QOS_EA_ERR_INVALID;
        found_records f;
        bool placeholder = false;
        if (type == 1) {
            lookup_pair(intf, ul_ifh, base_ifh, dir, info, __func__, &f);
            if (f.n == 1 && (f.rec[0]->flags & IF_QOS_FLAG_SECOND_PENDING)) {
                qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Skipping if_qos in pending 2nd policy state");
                continue;
            }
        } else if (if_qos *r = propagation_target(intf, ul_ifh, base_ifh, dir, &placeholder)) {
            f.rec[f.n++] = r;
        }
        for (uint32_t j = 0; j < f.n; j++) {
            rc = propagate_record(f.rec[j], placeholder, ul_ifh, rate_kbps, dir);
            if (rc != QOS_EA_OK)
                return rc;
        }
    }
    // The PWHE interfaces follow on a best-effort basis: the port's own policies are in place.
    for (uint32_t k = 0; k < l.num_pwhe; k++) {
        bng_params none{};
        qos_ea_debug(
            QOS_EA_DBG_CAPS,
            "%s - Processing ifh: %x ul_ifh: %x new_bw: %u kbps bsdb[%u]: %p num_entries: %u ",
            l.pwhe_ifh(k), ul_ifh, rate_kbps, k, static_cast<void *>(db), l.num_pwhe);
        (void)qos_ea_process_pwhe_bw_change(l.pwhe_ifh(k), dir, ifh, ul_ifh, rate_kbps,
                                            BW_CHANGE_KIND_PORT_SHAPER, 1, 1, &none, 0, agg);
    }
    return QOS_EA_OK;
}

namespace
{

// Takes the shaper off again when its classes could not be checkpointed, so that the hardware
// holds nothing the checkpoint does not know about.
void undo_programming(if_qos *r, const qos_class_list &classes)
{
    (void)qos_ea_chkpt_delete_all_classes(r, classes.data());
    (void)qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, r, nullptr, classes);
}

} // namespace

qos_rc qos_ea_add_port_shaper(if_qos *rec, qos_ea_resolution *res, uint32_t replay,
                              uint32_t walk_flags, uint32_t bundle_bw_kbps, uint32_t port_bw_kbps,
                              qos_class_list *classes)
{
    if (!rec || !classes)
        return QOS_EA_ERR_INVALID;
    classes->clear();
    uint32_t shaper_rate = rec->port_shaper_rate;
    rec->intf_kbps_programed = shaper_rate;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - intf_kbps_programed %u intf_kbps_configured %u",
                 rec->intf_kbps_programed, rec->intf_kbps_configured);
    qos_rc rc;
    if (replay && (rc = qos_util_extract_class_info(rec, classes)) != QOS_EA_OK)
        return rc;
    rc = qos_ea_walk_policy(0, rec->policy_handle, rec, res, replay, walk_flags, classes);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t attach_flags = 0;
    std::memcpy(&attach_flags, rec->init_data + offsetof(qos_ea_init_data_hdr, attach_flags),
                sizeof(attach_flags));
    if (attach_flags & INIT_FLAG_SFRAG_PARENT) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Port Shaper Policy applied with service-fragment-parent keyword");
        return QOS_EA_ERR_PS_SFRAG_PARENT;
    }
    if (replay || (rec->flags & IF_QOS_FLAG_REMOVE_NEEDED))
        return QOS_EA_OK;
    if ((rc = qos_util_extract_class_info(rec, classes)) != QOS_EA_OK)
        return rc;

    bsdb *db = nullptr;
    qos_rc port_info_rc = QOS_EA_OK;
    rc = find_bsdb(rec, BSDB_KIND_BUNDLE_MAIN, __func__, "add_port_shaper", &db, &port_info_rc);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t ul = is_member(rec) ? rec->ul_ifh : 0;
    uint32_t base = is_member(rec) ? rec->base_ifh : 0;
    if (!is_icl_l2(rec)) {
        rc = qos_ea_verify_port_shaper(rec->ifh, rec->ul_ifh, shaper_rate, db, rec->dir,
                                       bundle_bw_kbps, port_bw_kbps);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_FAILED, "verify_port_shaper", rec->ifh,
                         rec->dir, uint64_t(rc));
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_verify_port_shaper ifh: %x dir: %u failed: %s", rec->ifh,
                         rec->dir, cerr_strerror(rc));
            return rc;
        }
    }
    if ((rc = qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, rec, res, *classes)) != QOS_EA_OK)
        return rc;
    if ((rc = qos_ea_chkpt_save_all_classes(rec, classes->data())) != QOS_EA_OK) {
        undo_programming(rec, *classes);
        return rc;
    }
    if (qos_ea_chkpt_save_if_qos(rec) != QOS_EA_OK)
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_CHKPT_FAILED, rec->qos_ifh, rec->ifh, rec->ul_ifh,
                     static_cast<const char *>(rec->policy_name));
    if (!is_icl_l2(rec)) {
        rc = qos_ea_handle_port_shaper_change(rec->ifh, ul, base, shaper_rate, bundle_bw_kbps, db,
                                              rec->dir);
        // The propagation lays the other records out in lists of their own: `classes` stays.
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_FAILED, "port_shaper_change", rec->ifh,
                         rec->dir, uint64_t(rc));
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_handle_port_shaper_change ifh: %x dir: %u failed: %s",
                         rec->ifh, rec->dir, cerr_strerror(rc));
            return rc;
        }
    }
    rec->port_shaper_rate = shaper_rate;
    // The lines whose parent is the port itself take the new shaper as their reference too: a
    // re-add after a restart leaves them in place (mark-and-sweep) and relies on this.
    if (rec->valid_subscriber_parent) {
        qos_rc follow_rc = qos_ea_follow_parent(rec, ul);
        if (follow_rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - subscribers of ifh: %x dir: %u at %u kbps failed: %s", rec->ifh,
                         rec->dir, shaper_rate, cerr_strerror(follow_rc));
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_remove_port_shaper(if_qos *rec)
{
    if (!rec)
        return QOS_EA_OK;
    bsdb *db = nullptr;
    qos_rc port_info_rc = QOS_EA_OK;
    qos_rc rc =
        find_bsdb(rec, BSDB_KIND_BUNDLE_SUB, __func__, "remove_port_shaper", &db, &port_info_rc);
    if (port_info_rc != QOS_EA_OK)
        return port_info_rc;
    if (rc != QOS_EA_OK)
        db = nullptr; // the port speed still goes back to the port table below
    uint32_t subslot = tsr_np_lib_get_subslot(rec->port);
    uint32_t subinst = tsr_np_lib_get_ifsubinst(rec->port);
    uint32_t port = tsr_np_lib_get_ifsubinst_port(rec->port);
    qos_util_set_port_shaper(subslot, subinst, port, rec->sat_vport, 0, rec->dir);
    uint32_t port_kbps = qos_util_get_port_kbps(subslot, subinst, port, rec->sat_vport, rec->dir);
    uint32_t ul = is_member(rec) ? rec->ul_ifh : 0;
    uint32_t base = is_member(rec) ? rec->base_ifh : 0;
    rc = qos_ea_handle_port_shaper_change(rec->ifh, ul, base, port_kbps, rec->bundle_bw_programed,
                                          db, rec->dir);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PS_FAILED, "port_shaper_change", rec->ifh, rec->dir,
                     uint64_t(rc));
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_handle_port_shaper_change ifh: %x dir: %u failed: %s", rec->ifh,
                     rec->dir, cerr_strerror(rc));
        return rc;
    }
    // The subscribers of sub-interfaces without a policy hang from the shaper's own record: their
    // reference goes back to the port's speed. A failure is shown on the subscriber. Those of a
    // shaper attached as a subscriber parent are left to the removal of its record: a
    // modification's re-add finds them where they are, any other removal hands them to a
    // placeholder of the port, which gives them the speed (caps_remove_int).
    qos_rc follow_rc = rec->valid_subscriber_parent ? QOS_EA_OK : qos_ea_follow_parent(rec, ul);
    if (follow_rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - subscribers of ifh: %x dir: %u at %u kbps failed: %s",
                     rec->ifh, rec->dir, port_kbps, cerr_strerror(follow_rc));
    // Without the shaper they hang from their sub-interface's placeholder, which later port
    // speeds reach, as when the port never had one.
    follow_rc = qos_ea_rehome_subscribers(rec, port_kbps);
    if (follow_rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - subscribers of ifh: %x dir: %u not moved: %s",
                     rec->ifh, rec->dir, cerr_strerror(follow_rc));
    return QOS_EA_OK;
}
