// Classification results: the preparation pass, the hash keys, shared policer buckets and the
// bundle aggregate-policer bookkeeping. The hash and TCAM results are in
// qos_ea_classres_result.cpp.
#include "agent/hardware/qos_ea_classres.h"

#include <cstring>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/log/syslog.h"
#include "platform/node/node.h"
#include "platform/np/np_port.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t INHERIT_L1 = 0x1;
constexpr uint32_t INHERIT_L2_L3 = 0x10 | 0x100;
// Either bit is enough: a level of 0x10 or 0x100 puts the interface's own UIDB index into the key.
constexpr uint8_t SAT_NP_PORT_BITS = IF_QOS_INTF_SATELLITE | IF_QOS_INTF_BASE_GIVEN;

constexpr size_t SBUCK_NAME_CHARS = 64;
// Bytes of the police record after these stay the referring class's own when a shared bucket is
// copied.
constexpr size_t POLICE_RECORD_SHARED_BYTES = 160; // rates, action lists and colours
constexpr uint16_t POLICE_STATS_MODE_BITS = 0x000c;

// The card.json list of card types whose NP-port interfaces carry no classification results.
constexpr const char *NO_RESULTS_CARD_TYPES = "np_port_no_class_results_card_types";

// The pass's resolved police and mark record, reused for every leaf class.
resolved_police_mark pass_resolved;

// The walk indexes of the classes the last add pass (of `new_policer_members_of`) made members of
// a bundle aggregate policer (not those that were members already), so that a failed add can
// leave the policers as it found them.
std::vector<uint32_t> pass_new_policer_members;
// This pointer is compared and not followed, so it may outlive the record it names.
const if_qos *new_policer_members_of;

const char *name_of(const class_info *ci)
{
    return ci && ci->tmp ? ci->tmp->class_name : "";
}

// The key and result images are byte arrays whose fields may be unaligned, hence memcpy. The value
// keeps the host's byte order.
void put_u16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

void put_u32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

bool is_egress(const if_qos *ifq)
{
    return ifq->dir == 1;
}

bool is_leaf(const class_info *ci)
{
    return ci->node_flags & CLASS_NODE_LEAF;
}

bool is_redirect(const class_info *ci)
{
    return ci->class_flags2 & CLASS_FLAGS2_REDIRECT;
}

// Needs a non-null `ci->tmp`; the result is null for a class without a police action.
const plwkr_police_data *police_data_of(const class_info *ci)
{
    return static_cast<const plwkr_police_data *>(ci->tmp->police_action);
}

// The checks that the class key and the redirect key share.
qos_rc check_key_args(uint32_t action, const if_qos *ifq, uint32_t leaf_idx, uint32_t result_idx,
                      class_info **out)
{
    if (action == QOS_EA_MODIFY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action not supported");
        return QOS_EA_ERR_INVALID;
    }
    if (action > QOS_EA_EDM) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
    // The slot is checked here because the key builders copy straight into `hash_keys[result_idx]`
    // without a test of their own.
    if (!ifq || leaf_idx >= QOS_MAX_CLASSES || result_idx >= num_result_slots || !hash_keys) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad args: leaf_idx %d result_idx %d", int(leaf_idx),
                     int(result_idx));
        return QOS_EA_ERR_INVALID;
    }
    // The class comes from the list of the running pass, not from `ifq`, so the key builders that
    // call this need a pass begun with that interface's classes.
    class_info *ci = qos_ea_results_pass_classes()[leaf_idx];
    if (!ci) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info, leaf_idx %d", int(leaf_idx));
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info->tmp, leaf_idx %d", int(leaf_idx));
        return QOS_EA_ERR_INVALID;
    }
    *out = ci;
    return 0;
}

// Key steps common to both key kinds: UIDB index, walk index, kind, source and NP ports.
void build_key(const if_qos *ifq, const class_info *ci, uint16_t np_port, uint8_t kind,
               uint8_t *key)
{
    // Bytes that no field below covers stay zero, so the same class gives the same key at add and
    // at remove.
    std::memset(key, 0, QOS_EA_HASH_KEY_BYTES);
    uint16_t uidb = 0;
    // The index stays 0 for ingress below the L2 and L3 levels, and for egress there when the
    // engine type is 1. For example, ingress at level 0x1 gets 0, and at level 0x10 it gets
    // `uidb_index`.
    if (ifq->inheritance_level & INHERIT_L2_L3)
        uidb = ifq->uidb_index;
    else if (is_egress(ifq) && qos_ea_get_engine_type() != 1)
        uidb = ifq->uidb_index;
    uint16_t src_port = np_port;
    if (ifq->intf_flags & IF_QOS_INTF_SATELLITE)
        src_port = ifq->sat_vport;
    uint8_t hw_np_port = uint8_t(np_port);
    // Egress keeps the NP port when both satellite bits are set; with one of them or none the byte
    // becomes 0. Ingress keeps it here in either case.
    if (is_egress(ifq) && (ifq->intf_flags & SAT_NP_PORT_BITS) != SAT_NP_PORT_BITS)
        hw_np_port = 0;
    // An ingress key of an interface that lives on all NPs names no single port. The satellite
    // port is put back because the line that clears `src_port` also wiped the value chosen above.
    if (ifq->is_all_np_virtual_interface && !is_egress(ifq)) {
        src_port = 0;
        hw_np_port = 0;
        if (ifq->intf_flags & IF_QOS_INTF_SATELLITE)
            src_port = ifq->sat_vport;
    }
    key[HKEY_KIND] = kind;
    put_u16(key + HKEY_UIDB, uidb);
    put_u16(key + HKEY_WALK_IDX, ci->walk_idx);
    put_u16(key + HKEY_SRC_PORT, src_port);
    key[HKEY_HW_NP_PORT] = hw_np_port;
}

// The class key of a leaf class; a PWHE member's names the PWHE interface's index and port.
void class_key(const if_qos *ifq, const class_info *ci, uint16_t np_port, uint8_t *key)
{
    build_key(ifq, ci, np_port, is_egress(ifq) ? HKEY_CLASS_EGRESS : HKEY_CLASS_INGRESS, key);
    // Overwrites three fields of the finished key, so it must follow build_key. The NP port
    // returns even where build_key cleared it for egress; kind and walk index stay as built.
    if (ifq->pwhe_flags & IF_QOS_PWHE_MEMBER) {
        bool no_uidb = (ifq->inheritance_level & INHERIT_L1) && !is_egress(ifq);
        put_u16(key + HKEY_UIDB, no_uidb ? 0 : ifq->pwhe_uidb_index);
        put_u16(key + HKEY_SRC_PORT, ifq->pwhe_vport);
        key[HKEY_HW_NP_PORT] = uint8_t(np_port);
    }
}

// ---- Shared buckets ---------------------------------------------------------------------------

// The first class of the pass's classes 0 .. n - 1 whose police action defines bucket `name`.
class_info *qos_ea_extract_sbuck_defn_class(const char *name, uint32_t n)
{
    // `n` is the class count of the interface. The walk stops at the first null class, even if a
    // later one defines the bucket.
    for (uint32_t i = 0; i < n && i < QOS_MAX_CLASSES; i++) {
        class_info *c = qos_ea_results_pass_classes()[i];
        if (!c) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - class_info is NULL");
            return nullptr;
        }
        if (!c->tmp || !c->tmp->police_action)
            continue;
        const plwkr_police_data *pa = police_data_of(c);
        if (pa->sbuck_type != PLWKR_SBUCK_DEFINES)
            continue;
        // Names that agree in their first 64 characters count as equal, and a missing name is
        // treated as an empty one.
        if (std::strncmp(pa->sbuck_name ? pa->sbuck_name : "", name, SBUCK_NAME_CHARS) == 0)
            return c;
    }
    return nullptr;
}

uint16_t stats_mode_of_algo(uint32_t tb_algo)
{
    // Algorithms 3 and 4 share one mode; any value not listed gives 0, which leaves both mode bits
    // clear in the caller's flags.
    switch (tb_algo) {
    case 1:
        return CLASS_POLICE_STATS_MODE_01;
    case 2:
        return CLASS_POLICE_STATS_MODE_10;
    case 3:
    case 4:
        return CLASS_POLICE_STATS_MODE_11;
    default:
        return 0;
    }
}

// ---- Bundle aggregate policers ----------------------------------------------------------------

// A member record takes the token bucket of the bundle's aggregate policer of the class, and is
// recorded as one of its members.
qos_rc update_bundle_agg_policer(uint32_t action, const if_qos *ifq, class_info *ci)
{
    // `ci->tmp` is followed without a test: add_one_class runs find_n_update_sbuck_tokenbkt first,
    // and that refuses a class without it.
    if (!bundle_agg_policer_cfg || !ifq->bndl || !ci->tmp->police_action)
        return 0;
    bundle_agg_pol *entry = nullptr;
    qos_rc rc = qos_util_search_bundle_agg_pol_hash_tbl(ifq->ifh, ifq->dir, uint16_t(ifq->chip),
                                                        ci->walk_idx, &entry);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Search in bundle agg policer hash table failed");
        return rc;
    }
    // With an entry present the class gives up its own bucket for the shared one, in the class
    // record and in its result image alike. Without one, the insert below passes the class's own
    // id as the token bucket.
    if (entry) {
        ci->police_stats_id = entry->token_bucket;
        put_u32(ci->tmp->tm_result + TM_RESULT_POLICE_STATS_ID, entry->token_bucket);
    }
    // Asked before the insert, because afterwards this interface would be listed whether or not it
    // was a member before, and undo could not tell the two apart.
    const bool listed = qos_util_bundle_agg_pol_has_member(entry, ifq->ul_ifh);
    rc = qos_util_insert_bundle_agg_pol_hash_tbl(ifq->ifh, ifq->ul_ifh, ifq->base_ifh, ifq->dir,
                                                 uint16_t(ifq->chip), ci->walk_idx,
                                                 ci->police_stats_id, 0, &entry);
    // Only an add records the class for undo; an EDM pass inserts the member without noting it.
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Bundle agg policer hash table insert failed");
    else if (!listed && action == QOS_EA_ADD)
        pass_new_policer_members.push_back(ci->walk_idx);
    return rc;
}

// A failed delete is logged and not returned, so removal and undo go on with the remaining
// classes.
void drop_bundle_agg_policer_member(const if_qos *ifq, uint32_t walk_idx)
{
    int member_freed = 0, entry_freed = 0;
    if (qos_util_delete_bundle_agg_pol_hash_tbl(ifq->ifh, ifq->ul_ifh, ifq->dir,
                                                uint16_t(ifq->chip), walk_idx, 1, &member_freed,
                                                &entry_freed))
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Bundle agg policer hash table delete failed");
}

void drop_bundle_agg_policer_member(const if_qos *ifq, const class_info *ci)
{
    if (!bundle_agg_policer_cfg || !ifq->bndl)
        return;
    drop_bundle_agg_policer_member(ifq, ci->walk_idx);
}

// ---- The pass ---------------------------------------------------------------------------------

// The NP port of the keys; stored in `np_port` by add and EDM.
qos_rc keys_np_port(uint32_t action, if_qos *ifq, uint16_t *np_port)
{
    *np_port = 0;
    // The port id is looked up from the interface handle for each action, remove included, and is
    // not stored in `ifq`. Types other than GRE and BVI keep port 0.
    if (ifq->is_all_np_virtual_interface) {
        uint32_t rc = 0;
        if (ifq->intf_type == QOS_EA_INTF_TYPE_GRE)
            rc = ifh_2_gre_port_id(ifq->ifh, np_port);
        else if (ifq->intf_type == QOS_EA_INTF_TYPE_BVI)
            rc = ifh_2_bvi_port_id(ifq->ifh, np_port);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_bvi_port_id failed rc %d error %s", int(rc),
                         cerr_strerror(rc));
        return rc;
    }
    // Remove reads back the port that add or EDM stored, so its keys match the programmed ones
    // even if the port mapping would answer differently now.
    if (action == QOS_EA_REMOVE) {
        *np_port = ifq->np_port;
        return 0;
    }
    *np_port = uint16_t(tsr_np_front_port_to_np_port(ifq->port));
    ifq->np_port = *np_port;
    return 0;
}

// Remove: the keys of every leaf class (and the redirect keys), nothing else.
qos_rc remove_one_class(if_qos *ifq, const qos_class_list &cl, uint32_t i, uint16_t np_port,
                        uint32_t *r)
{
    class_info *ci = cl[i];
    // Comes before the leaf test because add also makes policed classes that are not leaves
    // members of the bundle policer.
    drop_bundle_agg_policer_member(ifq, ci);
    if (!is_leaf(ci))
        return 0;
    if (qos_rc rc = prepare_one_hash_key(QOS_EA_REMOVE, ifq, i, *r, np_port)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash key prep failed %d", int(rc));
        return rc;
    }
    ++*r;
    if (!is_redirect(ci))
        return 0;
    if (qos_rc rc = prepare_one_redirect_hash_key(QOS_EA_REMOVE, ifq, i, *r, np_port)) {
        // Only that entry is left out; the other keys still go.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash key prep failed %d", int(rc));
        return 0;
    }
    ++*r;
    return 0;
}

// Add and EDM: shared bucket and bundle policer of every class, then a leaf's key, hash result
// and TCAM result (or redirect entry). On failure *r is the count to report.
qos_rc add_one_class(uint32_t action, if_qos *ifq, const qos_class_list &cl, uint32_t i,
                     uint16_t np_port, uint32_t *r, uint32_t *t)
{
    class_info *ci = cl[i];
    // The order matters: a class that refers to a shared bucket first takes over the definition's
    // police data and statistics id. The bundle policer may then replace that id or pass it on to
    // a new entry, and the resolution below sees the copied police data.
    if (qos_rc rc = find_n_update_sbuck_tokenbkt(ci, ifq->num_classes)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sbuck update failed %d", int(rc));
        return rc;
    }
    if (qos_rc rc = update_bundle_agg_policer(action, ifq, ci))
        return rc;
    if (!is_leaf(ci))
        return 0;
    // `pass_resolved` is filled here for this class and read by the result builders below, so
    // resolution has to come before them and the record is good for one class at a time.
    qos_rc rc = resolve_police_and_marking(action, ci, &pass_resolved, ifq->num_classes);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - resolve_police_and_marking failed");
        return rc;
    }
    if ((rc = prepare_one_hash_key(action, ifq, i, *r, np_port))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash key prep failed %d", int(rc));
        return rc;
    }
    if ((rc = prepare_one_hash_result(action, ifq, i, *r, &pass_resolved))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash result prep failed %d", int(rc));
        return rc;
    }
    if (!is_redirect(ci)) {
        // An add on an interface whose policy is already attached prepares the key and hash result
        // but no TCAM result. `*t` then falls behind `*r`, which is why the two are counted apart.
        if (!(action == QOS_EA_ADD && ifq->is_policy_attached)) {
            if ((rc = prepare_one_tcam_result(ifq->dir, action, i, *t, &pass_resolved))) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - build one tcam result failed: rc %d", int(rc));
                // Slot `*r` already holds a finished key and hash result, so it is counted even
                // though the TCAM result failed.
                ++*r;
                return rc;
            }
            ++*t;
        }
        ++*r;
        return 0;
    }
    // A redirect class takes two slots. With `*r` at 4, its class key and hash result go to 4, its
    // redirect key to 5, and the count ends at 6; a failure in the second half reports 5.
    if ((rc = prepare_one_redirect_hash_key(action, ifq, i, *r + 1, np_port))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash key prep failed %d", int(rc));
        ++*r;
        return rc;
    }
    // The index here is the redirect slot `*r + 1`, not the TCAM counter `*t`, which redirect
    // classes leave alone.
    if ((rc = prepare_one_tcam_result(ifq->dir, action, i, *r + 1, &pass_resolved))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - build one hash result failed: rc %d", int(rc));
        ++*r;
        return rc;
    }
    *r += 2;
    return 0;
}

// Walks the classes in list order and hands out result slots as it goes. On a failure inside the
// walk `num_results` receives the slots finished so far; a failure to find the NP port leaves the
// caller's 0.
qos_rc prepare_classes(uint32_t action, if_qos *ifq, const qos_ea_resolution *res,
                       const qos_class_list &cl, uint32_t *num_results)
{
    // The destructor ends the pass on every return below, so no early error leaves the pass
    // pointing at this call's class list.
    struct pass_scope {
        pass_scope(const qos_ea_resolution *res, const qos_class_list *cl)
        {
            qos_ea_results_pass_begin(res, cl);
        }
        ~pass_scope() { qos_ea_results_pass_end(); }
    } scope(res, &cl);
    uint16_t np_port = 0;
    if (qos_rc rc = keys_np_port(action, ifq, &np_port))
        return rc;
    uint32_t r = 0, t = 0;
    qos_ea_resolved_police_mark_init(&pass_resolved);
    // Each add starts a fresh undo list. Remove and EDM leave it alone, so it keeps describing the
    // last add.
    if (action == QOS_EA_ADD) {
        pass_new_policer_members.clear();
        new_policer_members_of = ifq;
    }
    for (uint32_t i = 0; i < ifq->num_classes; i++) {
        if (!cl[i]) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info, idx %d", int(i));
            *num_results = r;
            return QOS_EA_ERR_INVALID;
        }
        qos_rc rc = action == QOS_EA_REMOVE ? remove_one_class(ifq, cl, i, np_port, &r)
                                            : add_one_class(action, ifq, cl, i, np_port, &r, &t);
        if (rc) {
            *num_results = r;
            return rc;
        }
    }
    *num_results = r;
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - %d results, %d tcam results", int(r), int(t));
    return 0;
}

} // namespace

// ---- Preparation pass ---------------------------------------------------------------------------

qos_rc qos_ea_results_prepare_results(uint32_t action, if_qos *ifq, const qos_ea_resolution *res,
                                      const qos_class_list &classes, uint32_t *num_results)
{
    if (!num_results) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL num_results");
        return QOS_EA_ERR_INVALID;
    }
    *num_results = 0;
    if (!ifq) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos");
        return QOS_EA_ERR_INVALID;
    }
    // An interface with a port shaper has no classification results: the answer is success with a
    // count of 0.
    if (ifq->port_shaper)
        return 0;
    if (ifq->num_classes > QOS_MAX_CLASSES) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad args: num_classes %d", int(ifq->num_classes));
        return QOS_EA_ERR_INVALID;
    }
    // Only add, remove and EDM prepare anything; another action would prepare nothing and
    // look like success.
    if (action != QOS_EA_ADD && action != QOS_EA_REMOVE && action != QOS_EA_EDM) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
    // Remove builds keys alone, and those need no traffic-class matching data.
    bool matching = action != QOS_EA_REMOVE;
    if (matching) {
        if (qos_rc rc = qos_ea_match_traffic_class_init(ifq)) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed to initialize traffic-class mapping, rc = %s",
                         cerr_strerror(rc));
            return rc;
        }
    }
    qos_rc rc = 0;
    // Both conditions must hold, a listed card type and a port that maps to an NP. The call then
    // succeeds with 0 results, and no bundle policer membership is touched either.
    if (platform_card_type_listed(NO_RESULTS_CARD_TYPES, platform_get_my_card_type()) &&
        tsr_port_to_np_valid(ifq->port))
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - no classification results on this port");
    else
        rc = prepare_classes(action, ifq, res, classes, num_results);
    // The matching data is released on every way out, not only after the last class.
    if (matching)
        qos_ea_match_traffic_class_free(ifq);
    return rc;
}

// Takes back what the last add pass added. If it newly joined walk indexes 2 and 5 while 3 was a
// member before, 2 and 5 are dropped and 3 stays. Another interface drops nothing, yet the list is
// cleared all the same, so call this before the next add. A second call has nothing left to do.
void qos_ea_results_undo_new_policer_members(const if_qos *ifq)
{
    if (ifq && ifq == new_policer_members_of)
        for (uint32_t walk_idx : pass_new_policer_members)
            drop_bundle_agg_policer_member(ifq, walk_idx);
    pass_new_policer_members.clear();
    new_policer_members_of = nullptr;
}

qos_rc qos_ea_results_edm(if_qos *ifq, const qos_ea_resolution *res, const qos_class_list &classes,
                          uint32_t *num_results)
{
    if (!ifq || !num_results) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr if_qos: %p num_results: %p",
                     static_cast<void *>(ifq), static_cast<void *>(num_results));
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = qos_ea_results_prepare_results(QOS_EA_EDM, ifq, res, classes, num_results);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't prepare results, rc %d", int(rc));
    return rc;
}

// Rebuilds the keys an attached interface holds, in the order remove uses: class key, then
// redirect key. It works on local copies and touches neither the result slots nor the classes' own
// key buffers. Keys are appended, so what the vector held stays, and a failure midway leaves those
// already added.
qos_rc qos_ea_results_held_hash_keys(if_qos *ifq, std::vector<qos_ea_hash_key> *keys)
{
    if (!ifq || !keys || ifq->num_classes > QOS_MAX_CLASSES)
        return QOS_EA_ERR_INVALID;
    // This test and the card test below mirror the preparation pass: where that prepares nothing,
    // there are no keys to list.
    if (ifq->port_shaper || ifq->num_classes == 0)
        return 0;
    if (platform_card_type_listed(NO_RESULTS_CARD_TYPES, platform_get_my_card_type()) &&
        tsr_port_to_np_valid(ifq->port))
        return 0;
    uint16_t np_port = 0;
    // Asking as a remove reads the stored NP port and leaves `ifq` unchanged.
    if (qos_rc rc = keys_np_port(QOS_EA_REMOVE, ifq, &np_port))
        return rc;
    qos_class_list cl;
    if (qos_rc rc = qos_util_extract_class_info(ifq, &cl))
        return rc;
    for (uint32_t i = 0; i < ifq->num_classes; i++) {
        const class_info *ci = cl[i];
        if (!ci)
            return QOS_EA_ERR_INVALID;
        if (!is_leaf(ci))
            continue;
        qos_ea_hash_key k{};
        class_key(ifq, ci, np_port, k.data());
        keys->push_back(k);
        if (is_redirect(ci)) {
            // `k` can be reused because build_key clears the whole key before filling it.
            build_key(ifq, ci, np_port,
                      is_egress(ifq) ? HKEY_REDIRECT_EGRESS : HKEY_REDIRECT_INGRESS, k.data());
            keys->push_back(k);
        }
    }
    return 0;
}

// ---- Keys -----------------------------------------------------------------------------------

qos_rc prepare_one_hash_key(uint32_t action, if_qos *ifq, uint32_t leaf_idx, uint32_t result_idx,
                            uint16_t np_port)
{
    class_info *ci = nullptr;
    if (qos_rc rc = check_key_args(action, ifq, leaf_idx, result_idx, &ci))
        return rc;
    // The key is built in the class's own buffer and then copied to its result slot, so the slot
    // survives when a redirect key is later built in the same buffer.
    uint8_t *key = ci->tmp->hash_key;
    class_key(ifq, ci, np_port, key);
    std::memcpy(hash_keys[result_idx], key, QOS_EA_HASH_KEY_BYTES);
    return 0;
}

qos_rc prepare_one_redirect_hash_key(uint32_t action, if_qos *ifq, uint32_t leaf_idx,
                                     uint32_t result_idx, uint16_t np_port)
{
    class_info *ci = nullptr;
    if (qos_rc rc = check_key_args(action, ifq, leaf_idx, result_idx, &ci))
        return rc;
    uint8_t *key = ci->tmp->hash_key;
    // Uses build_key directly, so a PWHE member's redirect key keeps the values of `ifq` itself,
    // without the substitution that class_key makes. The class key in this buffer is overwritten.
    build_key(ifq, ci, np_port, is_egress(ifq) ? HKEY_REDIRECT_EGRESS : HKEY_REDIRECT_INGRESS, key);
    std::memcpy(hash_keys[result_idx], key, QOS_EA_HASH_KEY_BYTES);
    return 0;
}

// ---- Shared buckets ---------------------------------------------------------------------------

qos_rc find_n_update_sbuck_tokenbkt(class_info *ci, uint32_t n)
{
    if (!ci || !ci->tmp) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    const plwkr_police_data *pa = police_data_of(ci);
    // Classes that define a bucket or use none are left as they are; that is success, not an
    // error.
    if (!pa || pa->sbuck_type != PLWKR_SBUCK_REFERS)
        return 0;
    const char *name = pa->sbuck_name ? pa->sbuck_name : "";
    class_info *def = qos_ea_extract_sbuck_defn_class(name, n);
    if (!def) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Shared policer bucket definition not found");
        return QOS_EA_ERR_SBUCK_NOT_DEFINED;
    }
    qos_ea_debug(QOS_EA_DBG_PACTION, "%s - Matched Class_name %s Sbuck_name %s", name_of(def),
                 name);
    tmp *t = ci->tmp;
    *qos_ea_tm_police(t, TM_CFG_POLICE_FIRST) = *qos_ea_tm_police(def->tmp, TM_CFG_POLICE_FIRST);
    std::memcpy(t->police_record, def->tmp->police_record, POLICE_RECORD_SHARED_BYTES);
    uint32_t algo = qos_ea_tm_police(t, TM_CFG_POLICE_FIRST)->tb_algo;
    // The old mode bits are cleared before the new ones go in: flags of 0x001c become 0x0010 and
    // then take the mode of the copied algorithm. Without the clearing, a former mode would mix
    // with the new one.
    ci->police_flags =
        uint16_t((ci->police_flags & ~POLICE_STATS_MODE_BITS) | stats_mode_of_algo(algo));
    // Sharing the definition's id is what makes both classes use one bucket. It is written to the
    // class record and to the result image, and the two must agree.
    ci->police_stats_id = def->police_stats_id;
    put_u32(t->tm_result + TM_RESULT_POLICE_STATS_ID, def->police_stats_id);
    qos_ea_debug(QOS_EA_DBG_PACTION, "%s - referred Class_name %s defined class_name %s",
                 name_of(ci), name_of(def));
    return 0;
}
