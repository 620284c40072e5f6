// The policy views (interfaces/IFH/DIR/details and the bundle-member and PWHE pin-down member
// details) and the member lists of bundles and PWHE interfaces. A policy view re-resolves the
// record's policy into a resolution of its own, refreshes its classes' rates and scratch records
// from it and reads the class results back from the line card before it encodes the header. The
// port-shaper floor of the view is applied to the bag only: the record keeps the rates it was
// programmed with.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/qos_rate.h"
#include "common/result_text.h"
#include "platform/bag/bag.h"
#include "platform/hal/hal_tm.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t EDM_VALUE_BAG = 7;
constexpr uint32_t UNIT_KBPS = 6;

uint16_t init_intf_type(const if_qos *q)
{
    uint16_t t;
    memcpy(&t, q->init_data + offsetof(qos_ea_init_data_hdr, intf_type), sizeof t);
    return t;
}

// A DIRNAME beginning with "input" is ingress, anything else egress.
uint32_t dir_of(const edm_keys *keys, uint32_t n)
{
    const char *name = static_cast<const char *>(keys->args[n]);
    return name && strncmp(name, "input", 5) == 0 ? 0 : 1;
}

uint32_t int_key(const edm_keys *keys, uint32_t n)
{
    return *static_cast<const uint32_t *>(keys->args[n]);
}

int refuse_open(const char *fn, const edm_keys *keys, uint32_t n)
{
    if (!keys || keys->count < n || (keys->open_mask & ((1u << n) - 1))) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - BGEN_ARG error");
        return (int)SYSDB_ERR_INVALID;
    }
    return 0;
}

uint32_t class_resolver_flags(const if_qos *q, const bng_params &bng, bool detail)
{
    uint32_t flags = 0;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    uint16_t t = init_intf_type(q);
    if (t == 65 || t == 66) {
        flags |= 0x3460;
        if (bng.valid && bng.atm_cell_tax && qos_ea_is_legacy_np_engine())
            flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    } else {
        flags |= PWHE_RESOLVER_FLAGS_BASE;
    }
    if (q->dir == 1 && is_low_queue_card == 0)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    uint16_t parent_type;
    memcpy(&parent_type, q->init_data + offsetof(qos_ea_init_data_hdr, parent_intf_type),
           sizeof parent_type);
    if (detail && qos_ea_intf_supports_policer_bucket_sharing(t, parent_type))
        flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    qos_ea_pwhe_adjust_resolver_flags(q, &flags);
    if (q->valid_subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (q->bundle_bw_programed ||
        (agg_bundle_mode && q->lag_id < qos_ea_engine_get_num_lag_ids() &&
         (q->mapped_ift == 14 || q->mapped_ift == 15 || q->mapped_ift == 16) &&
         q->port_shaper_rate))
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    return flags;
}

// Resolves the record's policy again with the inputs of its attachment into `res` and walks it in
// display mode: the classes' rates and scratch records (which the caller gave) are filled again.
qos_rc resolve_and_walk(if_qos *q, const qos_class_list &classes, bool detail, uint32_t resolve_ifh,
                        qos_ea_resolution *res)
{
    bng_params bng{};
    uint16_t t = init_intf_type(q);
    bool broadband = t == 65 || t == 66;
    if (broadband)
        get_bng_params(q, q->init_data, &bng);
    rate_param none{0, 0};
    // The detail view resolves a port-shaped record against the port's own rate, as its attach did.
    uint32_t reference = q->intf_kbps_configured;
    if (detail && (q->port_shaper || q->has_l1_shaper))
        reference = qos_util_get_port_kbps(
            tsr_np_lib_get_subslot(q->port), tsr_np_lib_get_ifsubinst(q->port),
            tsr_np_lib_get_ifsubinst_port(q->port), q->sat_vport, q->dir);
    qos_port_shaper_pair l1 = {0, 0};
    qos_resolver_quiet quiet;
    uint32_t rc = qos_resolve_policy(
        q->policy_handle, resolve_ifh ? resolve_ifh : q->ifh, {reference, QOS_RATE_UNIT_KBPS},
        {q->ancp_bw_configured, QOS_RATE_UNIT_KBPS}, 0, q->dir, res,
        class_resolver_flags(q, bng, detail), &l1, broadband ? bng.igmp_bw_usage : none,
        broadband ? bng.min_shape_bw : none, {q->bundle_bw_programed, QOS_RATE_UNIT_KBPS},
        {q->intf_kbps_configured, QOS_RATE_UNIT_KBPS});
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - resolve policy failed, rc %x err: %s\n", rc,
                     res->info.err_str);
        return (qos_rc)rc;
    }
    rc = qos_ea_walk_policy(QOS_EA_WALK_REFRESH, q->policy_handle, q, res, 0, 0, &classes);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - walk policy failed, rc %d\n", rc);
        return (qos_rc)rc;
    }
    return QOS_EA_OK;
}

bool is_classification_of_pair(const if_qos *q)
{
    return q->policy_type == 1 && q->seq_id == 1;
}

// The classification record of a pair finds its results through the traffic classes that its
// queuing partner's classes match, which the partner's scratch records hold; the attach drops
// those once both policies are programmed. Gives the partner's classes scratch records (those it
// gave in *given) and walks the partner's policy in display mode, as its own view does. The
// class array is left on the partner's classes. 0 when `q` has no queuing partner.
qos_rc prepare_queuing_partner(const if_qos *q, bool detail, uint32_t resolve_ifh,
                               std::vector<class_info *> *given)
{
    const qos_policy_key key = {1, 2};
    if_qos *partner = nullptr;
    qos_rc rc = qos_util_search_if_qos(q->ifh, q->ul_ifh, 0, q->dir, &partner, &key);
    if (rc || !partner || !partner->policy_handle || partner->num_classes == 0)
        return rc;
    qos_class_list classes; // the partner's, for its own walk
    rc = qos_util_extract_class_info(partner, &classes);
    for (uint32_t i = 0; i < partner->num_classes && rc == QOS_EA_OK; i++) {
        class_info *ci = classes[i];
        if (ci && ci->tmp)
            continue;
        rc = ci ? qos_util_add_tmp(ci) : QOS_EA_ERR_INVALID;
        if (rc == QOS_EA_OK)
            given->push_back(ci);
    }
    qos_ea_resolution partner_res; // only the partner's scratch records are read afterwards
    if (rc == QOS_EA_OK)
        rc = resolve_and_walk(partner, classes, detail, resolve_ifh, &partner_res);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - queuing partner of ifh 0x%x not walked, rc %d\n",
                     q->ifh, rc);
    return rc;
}

// The display run proper: resolve, walk, read the results back and prepare them.
qos_rc display_run(if_qos *q, const qos_class_list &classes, bool detail, uint32_t resolve_ifh)
{
    qos_ea_resolution res;
    if (qos_rc rc = resolve_and_walk(q, classes, detail, resolve_ifh, &res))
        return rc;
    uint32_t n = q->num_classes;
    // The request names every class by its node; a list that lacks one cannot ask for it.
    if (classes.size() < n)
        return QOS_EA_ERR_INVALID;
    std::vector<uint8_t> req(tm_get_result_request_bytes(n));
    std::vector<uint8_t> resp(tm_get_result_response_bytes(n));
    memcpy(req.data(), &n, 4);
    for (uint32_t i = 0; i < n; i++)
        memcpy(req.data() + tm_get_result_handle_offset(i), &classes.data()[i]->node_handle,
               sizeof(node_handle));
    uint32_t rc = tsr_hal_wrapper_get_result(req.data(), resp.data());
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - tsr_hal_wrapper_get_result() ifh: %x policy: %s failed: %s", q->ifh,
                     q->policy_name, qos_rc_text((qos_rc)rc));
        return (qos_rc)rc;
    }
    uint32_t status;
    memcpy(&status, resp.data(), 4);
    if (status != 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad bulk results status\n");
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t i = 0; i < n; i++)
        if (classes[i]->tmp)
            memcpy(classes[i]->tmp->tm_result, resp.data() + tm_get_result_result_offset(i),
                   sizeof(tm_class_result));
    rc = qos_ea_program_results(QOS_EA_EDM, q, &res, classes, 0);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prepare results failed, rc %d\n", rc);
        return (qos_rc)rc;
    }
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_edm_display_run(if_qos *q, const qos_class_list &classes, bool detail,
                              uint32_t resolve_ifh)
{
    if (!is_classification_of_pair(q))
        return display_run(q, classes, detail, resolve_ifh);
    std::vector<class_info *> given;
    // The partner's walk reads a list of its own: the caller's stays on this record's classes.
    qos_rc rc = prepare_queuing_partner(q, detail, resolve_ifh, &given);
    if (rc == QOS_EA_OK)
        rc = display_run(q, classes, detail, resolve_ifh);
    // The results preparation released the partner's scratch records; a run that stopped
    // before it did not.
    for (class_info *ci : given)
        qos_util_free_tmp(ci);
    return rc;
}

namespace
{

char *copy_name(const char *name)
{
    return strndup(name ? name : "", QOS_POLICY_NAME_SIZE - 1);
}

template <typename T> T *make(T value)
{
    T *p = static_cast<T *>(calloc(1, sizeof(T)));
    if (p)
        *p = value;
    return p;
}

// One element of the first-form class list: class `c` as its display run resolved it (names)
// and as the line card holds it (`cfg`: queue, limit, shaper, policer, weights). Null when out of
// memory; what was allocated hangs from the element, which bag_free_indirections releases.
qos_show_ea_st_v1 *class_element(const class_info *c, const tm_node_runtime_config &cfg)
{
    auto *e = static_cast<qos_show_ea_st_v1 *>(calloc(1, sizeof(qos_show_ea_st_v1)));
    if (!e)
        return nullptr;
    const tmp *t = c->tmp;
    const tmp *pt = c->parent ? c->parent->tmp : nullptr;
    e->ClassLevel = uint8_t(c->depth + 1);
    e->ClassName = copy_name(t ? t->class_name : "");
    e->PolicyName = copy_name(t ? t->pmap_name : "");
    e->ParentClassName = copy_name(pt ? pt->class_name : "");
    e->ParentPolicyName = copy_name(pt ? pt->pmap_name : "");
    bool ok = e->ClassName && e->PolicyName && e->ParentClassName && e->ParentPolicyName;
    const qos_param bytes0{0, QOS_RATE_UNIT_BYTES};
    if (ok && cfg.queue_id != TSR_HAL_TM_NO_QID) {
        e->Queue = make(queue_params{cfg.queue_id, 0, copy_name(e->ClassName)});
        ok = e->Queue && e->Queue->ClassName;
    }
    if (ok && cfg.qlimit_bytes) {
        qos_param limit{cfg.qlimit_bytes, QOS_RATE_UNIT_BYTES};
        ok = (e->QueueLimitParameters = make(queue_limit_params_v1{limit, nullptr, 0, 0}));
    }
    if (ok && (cfg.shape_cir_kbps || cfg.shape_pir_kbps))
        ok = (e->Shape = make(shaper_params_v1{{cfg.shape_cir_kbps, UNIT_KBPS},
                                               nullptr,
                                               {cfg.shape_cbs_bytes, QOS_RATE_UNIT_BYTES},
                                               {cfg.shape_pir_kbps, UNIT_KBPS},
                                               {cfg.shape_pbs_bytes, QOS_RATE_UNIT_BYTES},
                                               0}));
    if (ok && cfg.police_type) {
        police_params_show pol{};
        pol.PolicerType = cfg.police_type;
        pol.CIR = {cfg.police_cir_kbps, UNIT_KBPS};
        pol.CBS = {cfg.police_cbs_bytes, QOS_RATE_UNIT_BYTES};
        pol.ProfileID = cfg.police_profile == 0xFFFF ? 0 : cfg.police_profile;
        pol.PoliceConfigParameters = {pol.CIR, nullptr, pol.CBS, nullptr};
        ok = (e->Police = make(pol));
        if (ok && cfg.police_pir_kbps)
            ok = (e->Police->PIR = make(qos_param{cfg.police_pir_kbps, UNIT_KBPS})) &&
                 (e->Police->PBS = make(cfg.police_pbs_bytes
                                            ? qos_param{cfg.police_pbs_bytes, QOS_RATE_UNIT_BYTES}
                                            : bytes0));
    }
    if (ok && (cfg.bw_kbps || cfg.parent_kbps || cfg.xs_ratio)) {
        wfq_params w{};
        w.ParentBandwidth = {cfg.parent_kbps, UNIT_KBPS};
        w.Bandwidth = {cfg.bw_kbps, UNIT_KBPS};
        w.ExcessRatio = uint16_t(cfg.xs_ratio);
        w.Level = uint8_t(cfg.level);
        ok = (e->WFQ = make(w));
    }
    if (!ok) {
        bag_free_indirections(e, &qos_show_ea_st_v1_bag);
        free(e);
        return nullptr;
    }
    return e;
}

// The first-form class list of the view, one element per class in class order, from the
// configurations read back; QOS_EA_ERR_NOMEM when an element cannot be made.
qos_rc fill_class_list(qos_show_ea_policy *view, const qos_class_list &classes, uint32_t n,
                       const qos_ea_edm_config_reply &resp)
{
    qos_show_ea_st_v1 **tail = &view->Policy;
    for (uint32_t i = 0; i < n; i++) {
        tm_node_runtime_config cfg;
        // Only the leading words carry the configuration.
        memcpy(&cfg, resp.entry(i), 4 * TM_NODE_RUNTIME_CONFIG_WORDS);
        qos_show_ea_st_v1 *e = class_element(classes[i], cfg);
        if (!e)
            return QOS_EA_ERR_NOMEM;
        *tail = e;
        tail = &e->next;
    }
    return QOS_EA_OK;
}

// The view's classes: re-resolved in display mode, their results and configuration read back
// from the line card, laid into the view's class list (the engine library checks the reply).
qos_rc class_views(const char *fn, if_qos *q, qos_show_ea_policy *view)
{
    qos_class_list classes; // this view's own
    qos_rc rc = qos_util_extract_class_info(q, &classes);
    if (rc) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - extract class pointers failed, rc %d\n", rc);
        return QOS_EA_ERR_OPER_NO_RECORD;
    }
    qos_ea_edm_tmp_scope scratch;
    rc = scratch.give(classes, q->num_classes);
    qos_ea_edm_config_reply cfg;
    if (rc == QOS_EA_OK && q->policy_handle) {
        rc = qos_ea_edm_display_run(q, classes, false);
        if (rc == QOS_EA_OK)
            rc = qos_ea_edm_read_config(q, classes, q->num_classes, &cfg);
    }
    if (rc) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - class info population failed, rc %d\n", rc);
        return QOS_EA_ERR_OPER_NO_RECORD;
    }
    if (!q->policy_handle)
        return QOS_EA_OK; // nothing programmed to read back
    uint8_t *unused = nullptr;
    uint32_t unused_len = 0;
    qos_show_ea_st_v2 v2{};
    int engine = qos_ea_engine_fill_bags(q, 0, reinterpret_cast<void *const *>(classes.data()),
                                         view, cfg.bytes.get(), &unused, &unused_len, &v2);
    if (engine) {
        bag_free_indirections(&v2, &qos_show_ea_st_v2_bag);
        return (qos_rc)engine;
    }
    return fill_class_list(view, classes, q->num_classes, cfg);
}

int policy_view(const char *fn, edm_reply *reply, uint32_t ifh, uint32_t member, uint32_t dir)
{
    if_qos *q = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, member, 0, dir, &q, nullptr);
    if (rc || !q) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - search_if_qos fails, rc %d if_qos 0x%p\n",
                           rc, (void *)q);
        return (int)QOS_EA_ERR_OPER_NO_RECORD;
    }
    char name[QOS_POLICY_NAME_SIZE + 1] = {};
    intf_config_programed params{};
    qos_show_ea_policy view{};
    qos_ea_edm_fill_policy_header(q, &view, name, &params);
    if (q->num_classes)
        rc = class_views(fn, q, &view);
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (rc == QOS_EA_OK) {
        rc = (qos_rc)bag_encode(&buf, &len, &view, &qos_show_ea_policy_bag);
        if (rc)
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - Bag encode failed : %s\n",
                               qos_rc_text(rc));
    }
    // The header's name and bandwidth pairs live here; the class list is the view's own.
    view.Header.PolicyName = nullptr;
    view.Header.InterfaceParameters = nullptr;
    bag_free_indirections(&view, &qos_show_ea_policy_bag);
    if (rc)
        return (int)rc;
    int set = sysdb_edm_get_set(reply, EDM_VALUE_BAG, buf, len);
    free(buf);
    return set;
}

int add_handle(edm_reply *reply, uint32_t ifh)
{
    char item[16];
    snprintf(item, sizeof item, "0x%x/", ifh);
    return sysdb_edm_list_add(reply, item);
}

} // namespace

qos_rc qos_ea_edm_tmp_scope::give(const qos_class_list &classes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        class_info *ci = classes[i];
        if (!ci) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info");
            return QOS_EA_ERR_INVALID;
        }
        if (!ci->tmp) {
            if (qos_rc rc = qos_util_add_tmp(ci))
                return rc;
            added.push_back(ci);
        }
    }
    return QOS_EA_OK;
}

qos_ea_edm_tmp_scope::~qos_ea_edm_tmp_scope()
{
    for (class_info *ci : added)
        qos_util_free_tmp(ci);
}

void qos_ea_edm_fill_policy_header(const if_qos *q, qos_show_ea_policy *view, char *name,
                                   intf_config_programed *params)
{
    memcpy(name, q->policy_name, QOS_POLICY_NAME_SIZE);
    name[QOS_POLICY_NAME_SIZE] = 0;
    // A port shaper below the line card's 10 Mbps floor runs at the floor: the view says so,
    // while the record keeps the configured rate that later bandwidth changes compare against.
    uint32_t shaper = q->port_shaper_rate;
    uint32_t programmed = q->intf_kbps_programed;
    if (shaper > 0 && shaper < QOS_EA_PORT_SHAPER_FLOOR_KBPS) {
        shaper = QOS_EA_PORT_SHAPER_FLOOR_KBPS;
        programmed = QOS_EA_PORT_SHAPER_FLOOR_KBPS;
    }
    params->PortConfigBandwidth = {q->intf_kbps_configured, UNIT_KBPS};
    params->ANCPConfigBandwidth = {q->ancp_bw_configured, UNIT_KBPS};
    params->ANCPProgrammedBandwidth = {q->ancp_bw_programed, UNIT_KBPS};
    params->PortShaperRate = {shaper, UNIT_KBPS};
    view->Header.Classes = (uint16_t)q->num_classes;
    view->Header.PolicyName = name;
    view->Header.InterfaceParameters = params;
    view->Header.ProgrammedBandwidth = {programmed, UNIT_KBPS};
}

int qos_ea_edm_get_policy(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (int rc = refuse_open(__func__, keys, 2))
        return rc;
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    return policy_view(__func__, reply, int_key(keys, 0), 0, dir_of(keys, 1));
}

int qos_ea_edm_get_member_policy(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (int rc = refuse_open(__func__, keys, 3))
        return rc;
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    return policy_view(__func__, reply, int_key(keys, 0), int_key(keys, 2), dir_of(keys, 1));
}

int qos_ea_edm_get_pwhe_member_policy(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return qos_ea_edm_get_member_policy(reply, keys);
}

int qos_ea_edm_list_bundlemember_interface(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (int rc = refuse_open(__func__, keys, 2))
        return rc;
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t ifh = int_key(keys, 0);
    uint32_t dir = dir_of(keys, 1);
    ifh_info_t info{};
    if (uint32_t rc = ifh_info(ifh, &info)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_is_subinterface returned %s\n",
                     qos_rc_text((qos_rc)rc));
        return (int)rc;
    }
    bsdb *db = nullptr;
    uint32_t kind = info.parent_ifh ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_BUNDLE_MAIN;
    uint32_t rc = bsdb_search(kind, ifh, dir, &db, 0);
    if (rc || !db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return (int)QOS_EA_ERR_OPER_NO_RECORD;
    }
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++)
        if (db->mbr_ifh[slot])
            if (int add = add_handle(reply, db->mbr_ifh[slot])) {
                reply->items.clear();
                return add;
            }
    return 0;
}

int qos_ea_edm_list_pwhemember_interface(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (int rc = refuse_open(__func__, keys, 2))
        return rc;
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    pwhe_db_t *entry = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(int_key(keys, 0), dir_of(keys, 1), &entry);
    if (rc || !entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_pwhe_db_search failed");
        return (int)QOS_EA_ERR_OPER_NO_RECORD;
    }
    for (uint32_t k = 0; k < PWHE_MAX_PINDOWN; k++) {
        const pin_down_mbr *m = entry->pin_down_mbrs[k];
        if (m && m->pindown_mbr_ifh && add_handle(reply, m->pindown_mbr_ifh)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_list_add failed");
            reply->items.clear();
            return -1;
        }
    }
    return 0;
}

namespace
{

// True when the bundle itself carries a policy in either direction: a record of one of the
// members of its main-interface bsdb record.
bool is_qos_on_mainbundle(uint32_t bundle)
{
    for (uint32_t dir = 0; dir < 2; dir++) {
        bsdb *db = nullptr;
        if (bsdb_search(BSDB_KIND_BUNDLE_MAIN, bundle, dir, &db, 0) || !db)
            continue;
        for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
            if_qos *q = nullptr;
            if (db->mbr_ifh[slot] &&
                qos_util_search_if_qos(bundle, db->mbr_ifh[slot], 0, dir, &q, nullptr) == 0 && q)
                return true;
        }
    }
    return false;
}

// The bundles the agent holds records of, in store order: a bundle's own records, and those of
// its sub-interfaces and members.
std::vector<uint32_t> bundles_with_records()
{
    std::vector<uint32_t> out;
    for (const if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        if (!r->ifh || !platform_ifhandle_is_bundle(r->ifh))
            continue;
        ifh_info_t info{};
        if (ifh_info(r->ifh, &info))
            continue;
        uint32_t bundle = info.parent_ifh   ? info.parent_ifh
                          : info.bundle_ifh ? info.bundle_ifh
                                            : r->ifh;
        if (std::find(out.begin(), out.end(), bundle) == out.end())
            out.push_back(bundle);
    }
    return out;
}

} // namespace

int qos_ea_edm_list_bundle_interface(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    // The answer counts exactly the items it adds: a bundle with a policy on its main interface
    // is one item, otherwise each sub-interface with a record is one item per direction.
    for (uint32_t bundle : bundles_with_records()) {
        if (is_qos_on_mainbundle(bundle)) {
            if (int rc = add_handle(reply, bundle)) {
                reply->items.clear();
                return rc;
            }
            continue;
        }
        for (uint32_t dir = 0; dir < 2; dir++) {
            bsdb *db = nullptr;
            if (bsdb_search(BSDB_KIND_BUNDLE_SUB, bundle, dir, &db, 0) || !db)
                continue;
            uint32_t *ifhs = nullptr, *pwhe = nullptr, n = 0, np = 0;
            if (uint32_t rc = bsdb_getall_ifhs(db, &ifhs, &n, &pwhe, &np)) {
                reply->items.clear();
                return (int)rc;
            }
            int rc = 0;
            for (uint32_t i = 0; i < n && rc == 0; i++)
                rc = add_handle(reply, ifhs[1 + i]);
            free(ifhs);
            free(pwhe);
            if (rc) {
                reply->items.clear();
                return rc;
            }
        }
    }
    return 0;
}

namespace
{

constexpr uint32_t PWHE_TYPE_MAIN = 8;

// True when the PWHE interface itself carries a policy in either direction.
bool qos_ea_policy_on_main_pwhe_int(uint32_t pwhe)
{
    for (uint32_t dir = 0; dir < 2; dir++) {
        pwhe_db_t *e = nullptr;
        if (qos_ea_pwhe_db_search(pwhe, dir, &e)) {
            qos_ea_debug(QOS_EA_DBG_EDM, dir ? "%s - qos_ea_pwhe_db_search failed for output"
                                             : "%s - qos_ea_pwhe_db_search failed for input");
            continue;
        }
        if (e && e->type == PWHE_TYPE_MAIN)
            return true;
    }
    return false;
}

// The PWHE interfaces of the agent's PWHE entries, in table order, each once.
std::vector<uint32_t> pwhe_interfaces()
{
    std::vector<uint32_t> out;
    if (!qos_pwhe_db)
        return out;
    uint32_t n = hash_num_entries(qos_pwhe_db);
    std::vector<uint64_t> refs(1 + size_t(n), 0);
    if (hash_iterate(qos_pwhe_db, refs.data()) != 0)
        return out;
    for (uint64_t i = 0; i < refs[0] && i < n; i++) {
        const auto *e = reinterpret_cast<const pwhe_db_t *>(uintptr_t(refs[1 + i]));
        if (e && std::find(out.begin(), out.end(), e->pwhe_ifh) == out.end())
            out.push_back(e->pwhe_ifh);
    }
    return out;
}

// Adds the records of every sub-interface of `e` over each of its pin-down members.
int add_pwhe_sub_records(edm_reply *reply, pwhe_db_t *e)
{
    uint32_t *subs = nullptr;
    if (qos_ea_pwhe_getall_ifh(e, &subs)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_if_hash_ctx error\n");
        return -1;
    }
    int rc = 0;
    for (uint32_t k = 0; k < PWHE_MAX_PINDOWN && rc == 0; k++) {
        const pin_down_mbr *m = e->pin_down_mbrs[k];
        if (!m || !m->pindown_mbr_ifh)
            continue;
        for (uint32_t i = 0; i < subs[0] && rc == 0; i++) {
            if_qos *q = nullptr;
            if (qos_util_search_if_qos(subs[1 + i], m->pindown_mbr_ifh, 0, e->dir, &q, nullptr) ||
                !q)
                continue;
            if (add_handle(reply, q->pwhe_ifh)) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_list_add error\n");
                rc = -1;
            }
        }
    }
    free(subs);
    return rc;
}

} // namespace

int qos_ea_edm_list_pwhe_interface(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    // As the bundle list: the answer counts exactly the items it adds.
    for (uint32_t pwhe : pwhe_interfaces()) {
        if (qos_ea_policy_on_main_pwhe_int(pwhe)) {
            if (add_handle(reply, pwhe)) {
                reply->items.clear();
                return -1;
            }
            continue;
        }
        for (uint32_t dir : {1u, 0u}) {
            pwhe_db_t *e = nullptr;
            if (qos_ea_pwhe_db_search(pwhe, dir, &e) || !e)
                continue;
            if (add_pwhe_sub_records(reply, e)) {
                reply->items.clear();
                return -1;
            }
        }
    }
    return 0;
}
