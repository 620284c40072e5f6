// The interface manager's replay after a restart, as the caps-add batch meets it: the rules by
// which each replayed record is judged against what the checkpoint restored, so that the replay
// answers what a fresh start with the same configuration answers and leaves the same line card.
//
// A replayed record goes one of three ways (batch::missing): its restored record is applied over
// (kept, or marked for mark-and-sweep to apply again), it waits as a placeholder that
// mark-and-sweep applies once the hardware is reconciled, or it is attached as a first attach
// and its answer goes to the interface manager. Most rules below exist because the second and
// third ways differ in *when* a refusal is met: a placeholder's re-application meets it after the
// replay has answered done and leaves the interface holding nothing, where a fresh start's first
// attach answers it. Each rule picks the first attach, or answers the refusal at once, in the
// cases where the two differ. replay_second_pass() applies them in order; each predicate's own
// comment says which cases it covers and why.
//
// Keeps, across batches, the restored parents that refused a sub-interface before the replay
// named them (qos_ea_caps_replay_parents_unnamed()). Thread-safety: the agent's event loop only.
#include "common/errors.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_batch_int.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_restore.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/im/imc.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

namespace caps_batch
{

constexpr uint32_t TR_CAPS_PLACEHOLDER = 0x903406; // (ifh, dir): replayed as a placeholder

// Whether a placeholder of this kind can be applied again by mark-and-sweep: every interface kind
// can, from its header alone (a subscriber finds its line and its parent from its handle and the
// header's parent, as its attach does) or with the member handles the placeholder keeps (a bundle,
// its sub-interfaces and their subscribers, a satellite over a redundant ICL, the PWHE kinds). An
// interface the platform cannot place has no kind.
bool placeholder_reapplies(uint32_t mapped)
{
    return mapped != TSR_PM_MAPPED_IFT_NONE && mapped <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// Kinds programmed per member of a bundle, the member named by its slot: a bundle, its
// sub-interfaces and the subscriber lines under them (the message lists the bundle's members),
// and a satellite interface over a redundant ICL (the ICL bundle's members).
bool members_by_slot(uint32_t mapped)
{
    return mapped == TSR_PM_MAPPED_IFT_BUNDLE || mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
           mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           mapped == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL ||
           mapped == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
}

bool is_pwhe_kind(uint32_t mapped)
{
    return mapped == TSR_PM_MAPPED_IFT_PWHE || mapped == TSR_PM_MAPPED_IFT_PWHE_SUB ||
           mapped == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// The member handles a placeholder of kind `mapped` keeps from the message: a bundle's (or an
// ICL bundle's) by slot, a PWHE interface's pin-down members in the message's order (the
// re-application attaches them as the message lists them; none when the message carries no
// lists, as its attach takes none). False when the kind needs members and the list cannot give
// them; the attach then answers its own code.
bool placeholder_members(const im_caps_record *rec, uint32_t mapped, uint32_t *slots)
{
    if (members_by_slot(mapped))
        return qos_ea_bundle_member_slots_of(rec, slots) == QOS_EA_OK;
    if (!is_pwhe_kind(mapped) || rec->repl_type != IM_REPL_TYPE_LISTS)
        return true;
    const im_ul_list &l = rec->latest;
    if (l.count == 0 || l.count > MAX_MEMBERS || !l.ifh_array)
        return false;
    static_assert(MAX_MEMBERS <= DUMMY_IF_QOS_MEMBER_SLOTS);
    for (uint32_t k = 0; k < l.count; k++)
        slots[k] = im_ul_list_ifh(&l, k);
    return true;
}

// Makes the placeholder of record i (kind `mapped`, holding no policy reference) with the member
// handles `members` of its kind, and files it as the record's; null when it could not be made.
if_qos *make_placeholder(batch *b, uint32_t i, uint32_t mapped, const uint32_t *members)
{
    const uint32_t ifh = b->ifh[i], dir = b->dir[i];
    create_dummy_if_qos(ifh, dir, &b->hdr[i], mapped, false);
    if_qos *made = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &made, nullptr) != QOS_EA_OK || !made) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Can not show interface 0x%x as inconsistent", ifh);
        return nullptr;
    }
    if ((members_by_slot(mapped) || is_pwhe_kind(mapped)) &&
        made->instance_type == IF_QOS_INSTANCE_DUMMY)
        dummy_if_qos_keep_members(ifh, dir, members);
    b->rec_qos[i] = made;
    b->missing[i] = PLACEHOLDER;
    return made;
}

// A replayed attachment the checkpoint does not hold. After a restart the previous incarnation
// may have left part of it on the line card, so it waits as a placeholder that mark-and-sweep
// applies once the hardware is reconciled; the placeholder of a kind programmed per member keeps
// the message's members for that. On a start without checkpoint nothing can be left over: it is
// attached as new and the reply carries its outcome, and so is a kind that needs more than its
// header and members, or one whose member list cannot be read (the attach answers its code).
// False when the record is answered here.
bool replay_placeholder(batch *b, uint32_t i, if_qos **found)
{
    const im_caps_record *rec = b->rec[i];
    ifh_info_t info{};
    qos_rc rc = ifh_info(rec->ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", rec->ifh, rc,
                     cerr_strerror(rc));
        info.pm_type = 0;
    }
    if (dummy_if_qos_take_refused(rec->ifh, b->dir[i])) {
        // Its placeholder's re-application was refused after the last replay answered it done:
        // nothing of it is held, and its first attach gives the interface manager the answer.
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused when applied, added as new", rec->ifh);
        b->missing[i] = AS_NEW;
        return true;
    }
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (!checkpoint_exists || !placeholder_reapplies(info.pm_type) ||
        !placeholder_members(rec, info.pm_type, members)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - if_qos NULL in replay, ifh 0x%x added as new",
                     rec->ifh);
        b->missing[i] = AS_NEW;
        return true;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_PLACEHOLDER, rec->ifh, b->dir[i]);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - if_qos NULL in replay, return for now");
    // The policy is downloaded after this step: the placeholder takes no reference over.
    *found = make_placeholder(b, i, info.pm_type, members);
    if (!*found) {
        b->status[i] = QOS_EA_OK;
        b->getpol[i] = QOS_EA_ERR_INVALID;
        b->skip[i] = 1;
        return false;
    }
    return true;
}

// Whether an interface of kind `mapped` is a sub-interface whose policy its parent's may refuse
// (*fragments_allowed: a VLAN sub-interface's, by the port's fragments).
bool subif_beside_parent(uint32_t mapped, bool *fragments_allowed)
{
    switch (mapped) {
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
        *fragments_allowed = true;
        return true;
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
        *fragments_allowed = false;
        return true;
    default:
        return false;
    }
}

// The refusal a PWHE sub-interface's attach meets in direction `dir` beside a main-interface
// policy (`agg`: an aggregate shaper), as the attach judges it: none only where the direction
// allows coexistence and the policy is an aggregate shaper.
qos_rc pwhe_sub_refusal_beside_main(uint32_t dir, bool agg)
{
    if (pwhe_coexist_cfg[dir & 1] == PWHE_COEXIST_DISABLED)
        return QOS_EA_ERR_BINDING_REFUSED;
    return agg ? QOS_EA_OK : QOS_EA_ERR_PWHE_NOT_AGG_SHAPER;
}

bool handed_over(const if_qos *rec);

// A placeholder the first pass made for a PWHE sub-interface whose PWHE interface, named earlier
// in this replay (as a fresh start attaches it first), ends with a policy beside which a
// sub-interface takes none: one that is no aggregate shaper, or any where the direction allows no
// coexistence. That is the one the replay downloaded, whether mark-and-sweep is to apply it again
// (a record marked for it, or a placeholder handed to it) or it was kept. The sub-interface's
// first attach after it is refused before it touches anything, where the placeholder's
// re-application would be refused only after the replay had answered it done, holding nothing.
// Returns that refusal, else 0.
qos_rc pwhe_sub_refused_beside_parent(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i] ||
        b.rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY ||
        b.rec_qos[i]->mapped_ift != TSR_PM_MAPPED_IFT_PWHE_SUB)
        return QOS_EA_OK;
    if_qos *parent = nullptr;
    if (qos_util_search_if_qos(b.hdr[i].parent_ifhandle, 0, 0, b.dir[i], &parent, nullptr) !=
            QOS_EA_OK ||
        !parent || (parent->instance_type == IF_QOS_INSTANCE_DUMMY && !handed_over(parent)) ||
        (parent->flags & IF_QOS_FLAG_DUMMY_PARENT) || !(parent->flags & IF_QOS_FLAG_REPLAYED) ||
        !parent->policy_handle)
        return QOS_EA_OK;
    return pwhe_sub_refusal_beside_main(
        b.dir[i], qos_is_pwhe_aggregate_shaper_policy(parent->policy_handle, b.dir[i], 0));
}

// Whether record i is a placeholder the first pass made for a sub-interface whose policy its
// parent's may refuse.
bool beside_parent(const batch &b, uint32_t i, bool *fragments_allowed)
{
    return b.replay && b.missing[i] == PLACEHOLDER &&
           subif_beside_parent(b.rec_qos[i]->mapped_ift, fragments_allowed);
}

// The second pass takes record i in turn 0, 1 or 2. A subscriber line on a bundle (1) is
// programmed on the members the attachments of its bundle list: one that this batch lists too is
// attached on them, as a later batch would attach it, rather than wait without members, be
// answered done, and meet a refusal of its policy only when the members join. Sub-interface
// placeholders (2) program nothing, and by then each parent this batch replays has been replayed
// (refused_beside_parent()).
uint32_t handling_turn(const batch &b, uint32_t i)
{
    bool fragments_allowed = false;
    if (beside_parent(b, i, &fragments_allowed))
        return 2;
    ifh_info_t info{};
    if (ifh_info(b.ifh[i], &info) == QOS_EA_OK &&
        info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
        return 1;
    return 0;
}

// Whether the interface manager sent record i behind a subscriber line on a bundle, in this
// batch, that hangs from `sub_ifh` (0: from any sub-interface of record i's bundle) and whose own
// checks pass. Such a line is handled after record i (handling_turn()) only so that it is
// programmed on the members the batch lists; against its parent and its bundle it is judged in
// the order it was sent, as a line under a VLAN sub-interface is: its placeholder parent stood at
// the sub-interface before record i came, as it stands when the line came in an earlier batch.
bool behind_bundle_line(const batch &b, uint32_t i, uint32_t sub_ifh)
{
    for (uint32_t k = 0; k < i; k++) {
        ifh_info_t line{}, sub{};
        const uint32_t parent = b.hdr[k].parent_ifhandle;
        if (b.skip[k] || b.getpol[k] != QOS_EA_OK || b.dir[k] != b.dir[i] ||
            ifh_info(b.ifh[k], &line) != QOS_EA_OK ||
            line.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
            continue;
        if (sub_ifh ? parent != sub_ifh
                    : ifh_info(parent, &sub) != QOS_EA_OK || sub.parent_ifh != b.ifh[i])
            continue;
        // A line its own checks refuse leaves no placeholder parent behind.
        if (qos_ea_caps_add_check(b.ifh[k], b.init[k], b.dir[k], b.result.handles[k], b.target[k],
                                  b.rec[k], false) == QOS_EA_OK)
            return true;
    }
    return false;
}

qos_rc refused_behind_bundle_line(const batch &b, uint32_t i)
{
    ifh_info_t info{};
    if (ifh_info(b.ifh[i], &info) != QOS_EA_OK ||
        (info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE && info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUB))
        return QOS_EA_OK;
    // Only an attachment that holds nothing yet: one held (restored, or this replay's
    // placeholder) goes its own road.
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next)
        if (q->ifh == b.ifh[i] && q->dir == b.dir[i] && !(q->flags & IF_QOS_FLAG_DUMMY_PARENT))
            return QOS_EA_OK;
    const bool pair = b.result.second && i < b.result.num_names && b.result.second[i].count != 0;
    switch (info.pm_type) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
        // Beside the placeholder parent in its bundle's record, as beside a sub-interface's
        // policy, unless it is a port shaper; the attach meets that after the policy's
        // verification, so a policy the verification refuses is left to the attach. (A pair is
        // judged half by half: left to its attach.)
        if (pair ||
            attach_common::pending_port_shaper(reinterpret_cast<const void *>(b.phd[i]),
                                               b.hdr[i].qos_bw_kbps) ||
            !behind_bundle_line(b, i, 0) ||
            qos_ea_caps_add_check(b.ifh[i], b.init[i], b.dir[i], b.phd[i], b.target[i], b.rec[i],
                                  false) != QOS_EA_OK)
            return QOS_EA_OK;
        return QOS_EA_ERR_BINDING_REFUSED;
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
        // A pair on the placeholder parent of lines (process_multi_policy()).
        return pair && behind_bundle_line(b, i, b.ifh[i]) ? QOS_EA_ERR_INVALID : QOS_EA_OK;
    default:
        return QOS_EA_OK;
    }
}

// The header a placeholder was handed to mark-and-sweep with (the record's own copy).
qos_ea_init_data_hdr placeholder_hdr(const if_qos *rec)
{
    qos_ea_init_data_hdr h{};
    std::memcpy(&h, rec->init_data, sizeof h);
    return h;
}

// A placeholder this replay handed to mark-and-sweep with the policy it downloaded for it.
bool handed_over(const if_qos *rec)
{
    const uint16_t reapplied =
        IF_QOS_FLAG_REPLAYED | IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    return rec->instance_type == IF_QOS_INSTANCE_DUMMY && (rec->flags & reapplied) == reapplied &&
           rec->policy_handle != nullptr;
}

// Where the interface manager sent (ifh, dir) in this replay relative to record i: -1 before it,
// 1 after it, 0 when this batch does not send it. A record sent earlier in the batch is not
// necessarily handled earlier: the second pass takes lines on a bundle after the others and
// sub-interface placeholders last (handling_turn()).
int order_in_batch(const batch &b, uint32_t i, uint32_t ifh, uint32_t dir)
{
    for (uint32_t j = 0; j < b.count; j++)
        if (j != i && b.ifh[j] == ifh && b.dir[j] == dir && !b.skip[j])
            return j < i ? -1 : 1;
    return 0;
}

// Restored parents that refused a sub-interface's placeholder in this replay before the replay
// named them, and those a whole replay ended without naming (see caps_replay_parents_unnamed()).
struct parent_key {
    uint32_t ifh, dir;
    bool operator==(const parent_key &) const = default;
};
std::vector<parent_key> refused_before_named;
std::vector<parent_key> unnamed_by_last_replay;

bool listed(const std::vector<parent_key> &v, parent_key k)
{
    return std::find(v.begin(), v.end(), k) != v.end();
}

// A placeholder the first pass made for a sub-interface whose parent holds a policy that refuses
// the sub-interface's own: its first attach was refused and left nothing, and the re-application
// would be refused the same way, after the replay answered it done, and leave a placeholder
// behind. The parent is judged by the policy it ends with: the one it holds when the replay left
// it unchanged or has not reached it yet (a later batch: the checkpoint's record, which the first
// attach was refused beside), the one the replay downloaded when mark-and-sweep is to apply it
// again. A placeholder parent of subscribers may yet end with a port shaper: the sub-interface's
// placeholder then stays for mark-and-sweep. A replay placeholder parent is *beside_placeholder.
bool refused_beside_parent(const batch &b, uint32_t i, bool *beside_placeholder)
{
    bool fragments_allowed;
    *beside_placeholder = false;
    if (!beside_parent(b, i, &fragments_allowed))
        return false;
    uint32_t parent_ifh = b.hdr[i].parent_ifhandle;
    if_qos *parent = nullptr;
    if (qos_util_search_if_qos(parent_ifh, 0, 0, b.dir[i], &parent, nullptr) != QOS_EA_OK ||
        parent == nullptr || (parent->flags & IF_QOS_FLAG_DUMMY_PARENT))
        return false;
    if (parent->instance_type == IF_QOS_INSTANCE_DUMMY) {
        // Both came back without a record: a fresh start attaches them in the replay's order,
        // so the parent refuses only when the interface manager sent it first (an earlier batch
        // handed it over before this one began).
        *beside_placeholder = true;
        if (!handed_over(parent) || order_in_batch(b, i, parent_ifh, b.dir[i]) > 0)
            return false;
        return attach_common::pending_policy_refuses_subif_policy(
            parent->policy_handle, placeholder_hdr(parent).qos_bw_kbps, fragments_allowed);
    }
    const uint16_t reapplied = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    if (!(parent->flags & reapplied)) {
        if (parent->flags & IF_QOS_FLAG_REPLAYED)
            return attach_common::parent_refuses_subif_policy(parent, fragments_allowed);
        // Not named yet: most likely in a later batch, and refused as beside it. Should the
        // replay end without naming it, mark-and-sweep removes it and the refusal was wrong;
        // the end of the replay then asks for another one, in which it no longer refuses.
        parent_key k{parent_ifh, b.dir[i]};
        if (listed(unnamed_by_last_replay, k) ||
            !attach_common::parent_refuses_subif_policy(parent, fragments_allowed))
            return false;
        if (!listed(refused_before_named, k))
            refused_before_named.push_back(k);
        return true;
    }
    // Marked before the replay named it: what it will hold is not known yet.
    if (!(parent->flags & IF_QOS_FLAG_REPLAYED))
        return false;
    return attach_common::pending_policy_refuses_subif_policy(
        parent->policy_handle, parent->intf_kbps_configured, fragments_allowed);
}

// Whether a sub-interface of (ifh, dir) came back without a record and waits as a placeholder
// that the interface manager sent ahead of record i: it holds (or will hold) a policy that the
// parent's own, no port shaper, meets as a fresh start's attach would.
bool placeholder_subif_ahead(const batch &b, uint32_t i)
{
    bool fragments_allowed;
    for (uint32_t k = 0; k < i; k++)
        if (beside_parent(b, k, &fragments_allowed) && b.hdr[k].parent_ifhandle == b.ifh[i] &&
            b.dir[k] == b.dir[i] && !b.skip[k] && b.getpol[k] == QOS_EA_OK)
            return true;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next)
        if (q->dir == b.dir[i] && handed_over(q) &&
            subif_beside_parent(q->mapped_ift, &fragments_allowed) &&
            placeholder_hdr(q).parent_ifhandle == b.ifh[i] &&
            order_in_batch(b, i, q->ifh, q->dir) == 0)
            return true;
    return false;
}

// What the policy record i downloads meets on its port or bundle (an interface of kind `mapped`)
// beside the sub-interfaces' records: nothing to meet (not a port or bundle, or a port shaper,
// which takes sub-interfaces beside it), no sub-interface record, or records its attach is
// refused beside.
enum class beside_subifs { allowed, none, held };
beside_subifs subifs_beside(const batch &b, uint32_t i, uint32_t mapped)
{
    uint32_t kind;
    switch (mapped) {
    case TSR_PM_MAPPED_IFT_MAIN:
        kind = BSDB_KIND_PORT_MAIN;
        break;
    case TSR_PM_MAPPED_IFT_BUNDLE:
        kind = BSDB_KIND_BUNDLE_MAIN;
        break;
    default:
        return beside_subifs::allowed;
    }
    if (attach_common::pending_port_shaper(reinterpret_cast<const void *>(b.phd[i]),
                                           b.hdr[i].qos_bw_kbps))
        return beside_subifs::allowed;
    bsdb *db = nullptr;
    if (bsdb_search(kind, b.ifh[i], b.dir[i], &db, 0) == QOS_EA_OK && db != nullptr &&
        db->hash != nullptr && hash_num_entries(db->hash) != 0)
        return beside_subifs::held;
    return beside_subifs::none;
}

// A port's or bundle's placeholder parent of lines, restored, given by the replay a policy that is
// no port shaper beside its sub-interfaces' records: its take-over, a first attach on a running
// agent and on a fresh card, is refused beside them, where the replay's apply, which skips that
// check, would program it. Left unnamed, it stays the lines' placeholder parent.
bool placeholder_parent_refused_beside_subifs(const batch &b, uint32_t i)
{
    ifh_info_t info{};
    return b.replay && b.missing[i] == RESTORED && !b.replay_multi[i] && b.rec_qos[i] &&
           qos_ea_if_qos_is_placeholder_parent(b.rec_qos[i]) &&
           ifh_info(b.ifh[i], &info) == QOS_EA_OK &&
           subifs_beside(b, i, info.pm_type) == beside_subifs::held;
}

// The other way round: a placeholder the first pass made for a port or bundle whose
// sub-interfaces hold policies (restored, or replayed before it), with a policy that is no port
// shaper. Its first attach was refused beside them before it touched anything, and its
// re-application would be refused the same way after the replay answered it done. Sub-interface
// placeholders sent ahead of it count too (*beside_placeholder).
bool refused_beside_subifs(const batch &b, uint32_t i, bool *beside_placeholder)
{
    *beside_placeholder = false;
    if (!b.replay || b.missing[i] != PLACEHOLDER)
        return false;
    switch (subifs_beside(b, i, b.rec_qos[i]->mapped_ift)) {
    case beside_subifs::held:
        return true;
    case beside_subifs::none:
        *beside_placeholder = placeholder_subif_ahead(b, i);
        return *beside_placeholder;
    case beside_subifs::allowed:
        break;
    }
    return false;
}

// A placeholder the first pass made for an attachment whose first attach refuses it before it
// programs anything (its interface, its reference bandwidth, the policy's verification and
// resolution): its re-application verifies nothing and would program what a first start refuses,
// or be refused after the replay answered it done. Judged as things stand, unless the interface
// hangs from a parent that is itself to be applied again (what it will hold is not known yet). A
// check that errs only sends the record down the first attach's road, which a start without
// checkpoint takes.
bool refused_as_first_attach(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i] ||
        b.rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY)
        return false;
    if_qos *parent = nullptr;
    uint32_t parent_ifh = b.hdr[i].parent_ifhandle;
    if (parent_ifh &&
        qos_util_search_if_qos(parent_ifh, 0, 0, b.dir[i], &parent, nullptr) == QOS_EA_OK &&
        parent &&
        (parent->instance_type == IF_QOS_INSTANCE_DUMMY ||
         (parent->flags & IF_QOS_FLAG_REMOVE_NEEDED)))
        return false;
    return qos_ea_caps_add_check(b.ifh[i], b.init[i], b.dir[i], b.phd[i], b.target[i], b.rec[i]) !=
           QOS_EA_OK;
}

// A placeholder the first pass made for an interface whose attach depends on nothing the replay
// or mark-and-sweep is still to apply: its policy held by no other record (mark-and-sweep rebuilds
// the key manager's objects of a policy it takes off and puts on again), a port or bundle no
// sub-interface of which holds a record or waits as a placeholder and to which no PWHE interface
// is pinned, or a sub-interface whose parent holds no policy or was replayed with it unchanged.
// The reconciliation has taken back what the line card held of it, so it is attached here as a
// first attach, as on a fresh start: the reply carries what programming answers (a refusal the
// verifier cannot foresee, such as a policer whose colours mark two types), where mark-and-sweep
// would meet it only after the replay answered it done. Subscriber lines and parents, PWHE and
// satellite interfaces keep the placeholder road.
bool attaches_as_first(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i])
        return false;
    const if_qos *rec = b.rec_qos[i];
    if (rec->instance_type != IF_QOS_INSTANCE_DUMMY || (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
        (b.hdr[i].attach_flags & HDR_SUBSCRIBER_PARENT))
        return false;
    // Another record of the policy may be applied again by mark-and-sweep, which rebuilds the
    // key manager's objects of the policy under every user it takes off and puts on again.
    auto users = b.policy_users.find(rec->policy_name);
    if (users != b.policy_users.end() && users->second > 1)
        return false;
    uint32_t bsdb_kind;
    switch (rec->mapped_ift) {
    case TSR_PM_MAPPED_IFT_MAIN:
        bsdb_kind = BSDB_KIND_PORT_MAIN;
        break;
    case TSR_PM_MAPPED_IFT_BUNDLE:
        bsdb_kind = BSDB_KIND_BUNDLE_MAIN;
        break;
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB: {
        if_qos *parent = nullptr;
        if (qos_util_search_if_qos(b.hdr[i].parent_ifhandle, 0, 0, b.dir[i], &parent, nullptr) !=
            QOS_EA_OK)
            return false;
        const uint16_t settled = IF_QOS_FLAG_REPLAYED | IF_QOS_FLAG_REMOVE_NEEDED |
                                 IF_QOS_FLAG_ADD_NEEDED | IF_QOS_FLAG_DUMMY_PARENT;
        return !parent || (parent->instance_type != IF_QOS_INSTANCE_DUMMY &&
                           (parent->flags & settled) == IF_QOS_FLAG_REPLAYED);
    }
    default:
        return false;
    }
    // The PWHE interfaces pinned to the port share its key-manager attachment and follow its
    // shaper: they are applied again by mark-and-sweep, and the port with them.
    bsdb *db = nullptr;
    if (bsdb_search(bsdb_kind, b.ifh[i], b.dir[i], &db, 0) != QOS_EA_OK ||
        (db != nullptr && ((db->hash != nullptr && hash_num_entries(db->hash) != 0) ||
                           avl2_count(&db->pwhe_ctx_tree) != 0)))
        return false;
    return !placeholder_subif_ahead(b, i);
}

// Whether the policy downloaded for record i is one half of a classification-plus-queuing pair:
// it sets the traffic class or matches it, not both.
bool downloaded_pair_half(const batch &b, uint32_t i)
{
    qos_ea_policy_type_info t{};
    if (qos_ea_walk_get_policy_type(reinterpret_cast<const void *>(b.phd[i]), 0, &b.target[i],
                                    &t) != QOS_EA_OK)
        return false; // the re-application meets the same failure
    return (t.sets_traffic_class != 0) != (t.matches_traffic_class != 0);
}

// A placeholder the first pass made for a policy that is one half of a classification-plus-queuing
// pair (it sets the traffic class or matches it, not both). Its first attach holds it waiting for
// the other half and programs nothing, so it takes the first attach's road, as on a start without
// checkpoint: mark-and-sweep's re-application would attach it as a single policy.
bool lone_pair_half(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i] ||
        b.rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY)
        return false;
    return downloaded_pair_half(b, i);
}

// Replay: counts the interface records that hold each policy name, placeholders included (a
// member, per-NP or shared-instance record belongs to one of them), once the batch has made its
// placeholders. Nothing when the batch made none.
void count_policy_users(batch *b)
{
    bool placeholders = false;
    for (uint32_t i = 0; i < b->count && !placeholders; i++)
        placeholders = b->missing[i] == PLACEHOLDER;
    if (!placeholders)
        return;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next)
        if (q->ul_ifh == 0 && q->base_ifh == 0 && q->instance_type != IF_QOS_INSTANCE_RECORD &&
            q->policy_name[0] != '\0')
            b->policy_users[std::string(q->policy_name,
                                        strnlen(q->policy_name, sizeof(q->policy_name)))]++;
}

// Replay: does the interface carry a multi-policy, and which sequence's record stands for it.
void replay_multi_lookup(batch *b, uint32_t i)
{
    uint32_t type = 0;
    uint64_t info = 0;
    if (qos_ea_get_policy_type_and_info(b->ifh[i], b->dir[i], &type, &info) != 1 || type == 0)
        return;
    b->replay_multi[i] = 1;
    if (type == 1 && (info & 0x6) != 0x6) {
        uint32_t key[2] = {1, (info & 0x2) ? 1u : 2u};
        b->status[i] = qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &b->rec_qos[i], key);
    }
}

const if_qos *restored_own_record(const batch &b, uint32_t i, bool line_parent = false);
bool parent_settled(const batch &b, uint32_t i);

// The refusal a first attach of a pair on record i's interface meets by its kind or direction
// alone (a kind that takes no pair, or ingress), before anything is programmed, when the
// interface's own single record was restored below a settled parent: the pair replaced it while
// the agent was down, and its deferred add would meet the refusal only after the replay had
// answered it done. A parent of lines refuses any pair (QOS_EA_ERR_INVALID): once its own policy
// is off it is their placeholder parent, whose take-over refuses a pair before anything is
// touched. 0 otherwise.
qos_rc pair_refused_by_kind(const batch &b, uint32_t i)
{
    ifh_info_t info{};
    const if_qos *rec = restored_own_record(b, i, true);
    if (!rec || !parent_settled(b, i) || ifh_info(b.ifh[i], &info) != QOS_EA_OK)
        return QOS_EA_OK;
    if (rec->flags & IF_QOS_FLAG_DUMMY_PARENT)
        return QOS_EA_ERR_INVALID;
    if (info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE && info.pm_type != TSR_PM_MAPPED_IFT_MAIN &&
        info.pm_type != TSR_PM_MAPPED_IFT_SUB && info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return ERR_MULTI_INTF;
    return b.dir[i] != 1 ? ERR_MULTI_INGRESS : QOS_EA_OK;
}

// The parent interface (the header's) of record i as this replay has it: none (no parent, or no
// record of it), a placeholder, a record the replay has not named yet (what it will hold is not
// known), one named and to be applied again by mark-and-sweep, or one named and kept as it is.
enum class parent_state { none, placeholder, unnamed, reapplied, kept };
parent_state parent_in_replay(const batch &b, uint32_t i, if_qos **parent)
{
    *parent = nullptr;
    const uint32_t parent_ifh = b.hdr[i].parent_ifhandle;
    if (!parent_ifh)
        return parent_state::none;
    if (qos_util_search_if_qos(parent_ifh, 0, 0, b.dir[i], parent, nullptr) != QOS_EA_OK)
        return parent_state::unnamed;
    if (!*parent)
        return parent_state::none;
    if ((*parent)->instance_type == IF_QOS_INSTANCE_DUMMY)
        return parent_state::placeholder;
    if (!((*parent)->flags & IF_QOS_FLAG_REPLAYED))
        return parent_state::unnamed;
    return ((*parent)->flags & IF_QOS_FLAG_REMOVE_NEEDED) ? parent_state::reapplied
                                                          : parent_state::kept;
}

// Whether the first attach's checks (qos_ea_caps_add_check()) judge an interface of kind
// `mapped` against the reference its attach resolves with: a port's or a VLAN sub-interface's
// own. A kind programmed per member resolves against each member's.
bool judged_as_attached(uint32_t mapped)
{
    return mapped == TSR_PM_MAPPED_IFT_MAIN || mapped == TSR_PM_MAPPED_IFT_SUB ||
           mapped == TSR_PM_MAPPED_IFT_SAT_MAIN || mapped == TSR_PM_MAPPED_IFT_SAT_SUB;
}

// Whether the policy of restored record `rec` (record i of the batch) may no longer fit its
// interface's bandwidth: the bandwidth moved while the agent was down (as the replay's
// initialisation judges it; bundle records take their reference after it and are left out, as
// there), or a change of it reached the agent before, which could not resolve the policy at the
// new bandwidth and kept it as it was, shown inconsistent (on the record or on one of its
// members' records).
bool member_reference(uint32_t member, uint32_t dir, uint32_t *ref_kbps);
bool judged_at_members(uint32_t mapped);

bool reference_moved(const batch &b, uint32_t i, const if_qos *rec, uint32_t mapped)
{
    if (rec->show_err_flag & SHOW_ERR_RESOLVE_MASK)
        return true;
    uint32_t now_kbps = 0;
    if (!rec->bndl && qos_ea_get_port_bw(rec->ifh, &now_kbps, rec->dir, 0) == QOS_EA_OK &&
        now_kbps != 0 && now_kbps != rec->intf_kbps_configured)
        return true;
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (!(members_by_slot(mapped) || is_pwhe_kind(mapped)) ||
        !placeholder_members(b.rec[i], mapped, members))
        return false;
    for (uint32_t member : members) {
        if_qos *mrec = nullptr;
        uint32_t ref_kbps = 0;
        if (!member ||
            qos_util_search_if_qos(rec->ifh, member, 0, rec->dir, &mrec, nullptr) != QOS_EA_OK ||
            !mrec)
            continue;
        if (mrec->show_err_flag & SHOW_ERR_RESOLVE_MASK)
            return true;
        // A member resolved at its own port's reference: that port's speed or shaper moved
        // while the agent was down.
        if (judged_at_members(mapped) && member_reference(member, rec->dir, &ref_kbps) &&
            ref_kbps != mrec->intf_kbps_configured)
            return true;
    }
    return false;
}

// Whether the policy of record i, a PWHE interface's, is refused with `rc` at each of its
// members' references (a port's shaper, else its speed), which its first attach resolves it
// against: then the refusal is the policy's own, and a fresh attach meets it whatever the
// reference the checks took. A member whose reference cannot be had leaves it unjudged.
bool refused_at_every_member(const batch &b, uint32_t i, qos_rc rc)
{
    const caps_target_info &t = b.tgt[i];
    bool judged = false;
    for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
        const uint32_t member = t.member_info[k].mbr_ifh;
        if (!member)
            continue;
        uint32_t subslot = 0, ifsubsys = 0, port = 0, ref_kbps = 0;
        if (ifh_2_local_ifsubinst_subslot_ifsubinst_port(member, &subslot, &ifsubsys, &port) !=
            QOS_EA_OK)
            return false;
        ref_kbps = qos_util_get_port_shaper(subslot, ifsubsys, port, 0, b.dir[i]);
        if (ref_kbps == 0 && qos_ea_get_port_bw(member, &ref_kbps, b.dir[i], 0) != QOS_EA_OK)
            return false;
        if (ref_kbps == 0)
            return false;
        qos_ea_resolution res;
        qos_port_shaper_pair l1{};
        const rate_param none = attach_common::kbps(0);
        if (qos_resolve_policy(reinterpret_cast<void *>(b.phd[i]), b.ifh[i],
                               attach_common::kbps(ref_kbps), none, 0, b.dir[i] != 0 ? 1 : 0, &res,
                               0, &l1, none, none, none, none) != rc)
            return false;
        judged = true;
    }
    return judged;
}

// Whether an interface of kind `mapped` is resolved at each member's own port (its speed or
// shaper): a bundle or a bundle sub-interface outside aggregate bundle mode.
bool judged_at_members(uint32_t mapped)
{
    return !agg_bundle_mode &&
           (mapped == TSR_PM_MAPPED_IFT_BUNDLE || mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB);
}

// Whether an interface of kind `mapped` is programmed per member at each member's reference (a
// bundle or a bundle sub-interface in aggregate bundle mode): its first attach's checks judge
// the bundle's bandwidth, and each member's resolution may refuse what they pass.
bool resolved_per_member(uint32_t mapped)
{
    return agg_bundle_mode &&
           (mapped == TSR_PM_MAPPED_IFT_BUNDLE || mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB);
}

// The refusal a first attach of record i, a bundle's or a bundle sub-interface's resolved per
// member, meets at its members' references as they are now: the first member in slot order
// (the attach walks the slots in order and stops at the first refusal) whose resolution fails,
// when `moved` or when that member's record was programmed against another reference or bundle
// bandwidth or is shown unresolved (they moved while the agent was down, or a live change could
// not resolve it and kept it as it was). 0 when every member resolves or none is judged.
qos_rc refused_on_a_member(const batch &b, uint32_t i, uint32_t mapped, bool moved)
{
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (!placeholder_members(b.rec[i], mapped, members))
        return QOS_EA_OK;
    const qos_ea_init_data_hdr &h = b.hdr[i];
    const bool is_subif = mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB;
    const bool subscriber_parent = (h.attach_flags & HDR_SUBSCRIBER_PARENT) != 0;
    // The bundle's bandwidth, as the attach asks for it (reference_bw(), qos_ea_caps_add.cpp).
    uint32_t asked = is_subif ? h.parent_ifhandle : b.ifh[i], bundle_kbps = 0, status = 0;
    if (qos_get_im_attr_bw_info(1, &asked, &bundle_kbps, &status) != QOS_EA_OK)
        return QOS_EA_OK;
    if (!is_subif && bundle_kbps == 0)
        bundle_kbps = qos_ea_default_port_kbps_by_card();
    else if (is_subif && subscriber_parent)
        bundle_kbps = 0;
    for (uint32_t member : members) {
        if (!member)
            continue;
        qos_ea_attach_req req{};
        req.ifh = b.ifh[i];
        req.ul_ifh = member;
        req.dir = b.dir[i];
        req.intf_type = h.intf_type;
        req.is_subif = is_subif ? 1 : 0;
        req.policy_handle = reinterpret_cast<void *>(b.phd[i]);
        req.init_data = &h;
        req.ancp_kbps = h.qos_bw_kbps;
        req.bundle_kbps = bundle_kbps;
        qos_rc refusal = QOS_EA_OK;
        uint32_t ref_kbps = 0;
        if (!qos_ea_bundle_mbr_check(req, subscriber_parent, &refusal, &ref_kbps))
            return QOS_EA_OK;
        if (refusal == QOS_EA_OK)
            continue;
        if_qos *mrec = nullptr;
        bool member_moved =
            qos_util_search_if_qos(b.ifh[i], member, 0, b.dir[i], &mrec, nullptr) == QOS_EA_OK &&
            mrec &&
            ((mrec->show_err_flag & SHOW_ERR_RESOLVE_MASK) ||
             mrec->intf_kbps_configured != ref_kbps || mrec->bundle_bw_programed != bundle_kbps);
        return moved || member_moved ? refusal : QOS_EA_OK;
    }
    return QOS_EA_OK;
}

// The reference a PWHE member `member` resolves against in a first attach now: its port's
// shaper, else its port's speed. A shaper only the restore gave is not the member's reference
// yet: a fresh start attaches the member at the port's speed before the port's policy moves it.
// False when none can be had.
bool member_reference(uint32_t member, uint32_t dir, uint32_t *ref_kbps)
{
    uint32_t subslot = 0, ifsubsys = 0, port = 0;
    *ref_kbps = 0;
    if (ifh_2_local_ifsubinst_subslot_ifsubinst_port(member, &subslot, &ifsubsys, &port) !=
        QOS_EA_OK)
        return false;
    if (!qos_ea_restore_unreplayed_port_shaper(subslot, ifsubsys, port, dir))
        *ref_kbps = qos_util_get_port_shaper(subslot, ifsubsys, port, 0, dir);
    if (*ref_kbps == 0 && qos_ea_get_port_bw(member, ref_kbps, dir, 0) != QOS_EA_OK)
        return false;
    return *ref_kbps != 0;
}

// The refusal the policy of record i, a PWHE interface's or sub-interface's, meets first on its
// members (at each member's reference, as refused_at_every_member() takes it), else 0.
qos_rc first_member_refusal(const batch &b, uint32_t i)
{
    const caps_target_info &t = b.tgt[i];
    for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
        const uint32_t member = t.member_info[k].mbr_ifh;
        uint32_t ref_kbps = 0;
        if (!member || !member_reference(member, b.dir[i], &ref_kbps))
            continue;
        qos_ea_resolution res;
        qos_port_shaper_pair l1{};
        const rate_param none = attach_common::kbps(0);
        qos_rc rc = qos_resolve_policy(reinterpret_cast<void *>(b.phd[i]), b.ifh[i],
                                       attach_common::kbps(ref_kbps), none, 0,
                                       b.dir[i] != 0 ? 1 : 0, &res, 0, &l1, none, none, none, none);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return QOS_EA_OK;
}

// The refusal a PWHE sub-interface's restored record i meets at its members, as its first
// attach resolves it there, when its parent holds no policy this replay keeps (none, or a
// restored one it has not named: a fresh start attaches the sub-interface before that one, or
// without it) and its policy changed or a member's reference moved (a port shaper the replay of
// its port's changed policy gave, a port's new speed): the re-application after the replay would
// meet that refusal only after the replay answered done, or keep the record marked where a
// fresh start refuses it. 0 otherwise.
qos_rc pwhe_sub_refused_at_members(const batch &b, uint32_t i, parent_state parent, bool changed)
{
    if (parent != parent_state::none && parent != parent_state::unnamed)
        return QOS_EA_OK;
    bool moved = false;
    const caps_target_info &t = b.tgt[i];
    for (uint32_t k = 0; k < t.mbr_count && t.member_info && !changed && !moved; k++) {
        const qos_ea_member_info &m = t.member_info[k];
        const if_qos *mrec = m.mbr_if_qos;
        uint32_t ref_kbps = 0;
        if (m.mbr_ifh && mrec)
            moved = (mrec->show_err_flag & SHOW_ERR_RESOLVE_MASK) ||
                    (member_reference(m.mbr_ifh, b.dir[i], &ref_kbps) &&
                     ref_kbps != mrec->intf_kbps_configured);
    }
    return changed || moved ? first_member_refusal(b, i) : QOS_EA_OK;
}

// Whether record i, a PWHE interface, is alone in its PWHE entry in that direction (no
// sub-interface record hangs from it).
bool pwhe_alone(const batch &b, uint32_t i)
{
    pwhe_db_t *db = nullptr;
    return qos_ea_pwhe_db_search(b.ifh[i], b.dir[i], &db) == QOS_EA_OK &&
           (!db || !db->hash || hash_num_entries(db->hash) <= 1);
}

// The sub-interfaces PWHE entry `db` holds, each with its record (null for one without).
std::vector<std::pair<uint32_t, const if_qos *>> pwhe_subifs(pwhe_db_t *db)
{
    std::vector<std::pair<uint32_t, const if_qos *>> out;
    (void)hash_iterate_cb(
        db->hash,
        [](void *data, uint16_t, const void *, void *user) {
            const auto *entry = static_cast<const pwhe_subif_info *>(data);
            static_cast<std::vector<std::pair<uint32_t, const if_qos *>> *>(user)->emplace_back(
                entry->ifh, entry->if_qos);
            return 1;
        },
        &out);
    return out;
}

// Whether replay record i is a PWHE interface attached as a first attach in the replay (or waiting
// as a placeholder that would be); *db is then its PWHE entry in that direction, or null.
bool pwhe_first_attach(const batch &b, uint32_t i, pwhe_db_t **db)
{
    *db = nullptr;
    if (!b.replay || b.hdr[i].parent_ifhandle != 0 ||
        !(b.missing[i] == AS_NEW || (b.missing[i] == PLACEHOLDER && b.rec_qos[i] &&
                                     b.rec_qos[i]->instance_type == IF_QOS_INSTANCE_DUMMY)))
        return false;
    ifh_info_t info{};
    return ifh_info(b.ifh[i], &info) == QOS_EA_OK && info.pm_type == TSR_PM_MAPPED_IFT_PWHE &&
           qos_ea_pwhe_db_search(b.ifh[i], b.dir[i], db) == QOS_EA_OK;
}

// Record i, a PWHE interface attached as a first attach in the replay (or waiting as a
// placeholder that would be), while every sub-interface its PWHE entry holds in that direction is
// a restored one the replay has not named yet (the interface manager sends it after the PWHE
// interface, or not at all): a fresh start attaches the PWHE interface before them, or without
// them, so its coexistence with them is not what refuses it there, but the first refusal its
// own checks or its members meet: the checks' own when every member's reference meets it too (as
// changed_policy_refusal() takes it), else the first member's. 0 when neither refuses (the
// attach answers). Either way the sub-interfaces keep their records.
qos_rc pwhe_refused_ahead_of_subifs(const batch &b, uint32_t i)
{
    pwhe_db_t *db = nullptr;
    if (!pwhe_first_attach(b, i, &db) || !db || !db->hash || db->pwhe_if_qos)
        return QOS_EA_OK;
    uint32_t later = 0, named = 0;
    for (const auto &[ifh, rec] : pwhe_subifs(db))
        (rec && (rec->flags & IF_QOS_FLAG_REPLAYED) ? named : later)++;
    if (later == 0 || named != 0)
        return QOS_EA_OK;
    qos_rc rc =
        qos_ea_caps_add_check(b.ifh[i], b.init[i], b.dir[i], b.phd[i], b.target[i], b.rec[i]);
    if (rc != QOS_EA_OK)
        return refused_at_every_member(b, i, rc) ? rc : QOS_EA_OK;
    return first_member_refusal(b, i);
}

// The refusal a fresh start gives record i, a PWHE interface, beside placeholders of its
// sub-interfaces that the interface manager sent ahead of it and that this replay handed to
// mark-and-sweep with their policies: a fresh start attaches those sub-interfaces first, and the
// PWHE interface meets them. 0 when there are none, or when the checks it makes ahead of the
// coexistence refuse it (its own checks up to the verification, and a shared instance's
// refusal; the resolution and the hardware come only at its members, after the coexistence).
qos_rc refusal_beside_handed_subifs(const batch &b, uint32_t i)
{
    const uint32_t dir = b.dir[i];
    bool beside = false;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr && !beside; q = q->next)
        beside = q->dir == dir && q->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUB && handed_over(q) &&
                 placeholder_hdr(q).parent_ifhandle == b.ifh[i] &&
                 order_in_batch(b, i, q->ifh, dir) <= 0;
    if (!beside || b.hdr[i].instance_name[0] != '\0' ||
        qos_ea_caps_add_check(b.ifh[i], b.init[i], dir, b.phd[i], b.target[i], b.rec[i], false) !=
            QOS_EA_OK)
        return QOS_EA_OK;
    return pwhe_sub_refusal_beside_main(
        dir, qos_is_pwhe_aggregate_shaper_policy(reinterpret_cast<const void *>(b.phd[i]), dir, 0));
}

// Record i, a PWHE interface attached as a first attach in the replay (or waiting as a
// placeholder that would be) while its entry holds no sub-interface: its attach here would take
// the placeholders of refusal_beside_handed_subifs() for no policy and be refused at its members
// or answered done. Returns that function's refusal, else 0.
qos_rc pwhe_refused_beside_handed_subifs(const batch &b, uint32_t i)
{
    pwhe_db_t *db = nullptr;
    if (!pwhe_first_attach(b, i, &db) || (db && db->hash && hash_num_entries(db->hash) != 0))
        return QOS_EA_OK;
    return refusal_beside_handed_subifs(b, i);
}

// The record the checkpoint held for replay record i when it is the interface's own single
// record (not a shared instance, a placeholder parent, a member or a pair's), else null. With
// `line_parent`, a parent of subscriber lines that holds a policy of its own counts too (its
// lines set the placeholder bit on it, but it is no placeholder).
const if_qos *restored_own_record(const batch &b, uint32_t i, bool line_parent)
{
    if (!b.replay || b.missing[i] != RESTORED || b.replay_multi[i] || !b.rec_qos[i])
        return nullptr;
    const if_qos *rec = b.rec_qos[i];
    const bool placeholder = line_parent ? qos_ea_if_qos_is_placeholder_parent(rec)
                                         : (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) != 0;
    if (rec->instance_type != IF_QOS_INSTANCE_NONE || placeholder || rec->ul_ifh != 0 ||
        rec->policy_type != 0)
        return nullptr;
    return rec;
}

// A record the checkpoint held whose policy changed while the agent was down into one that a
// first attach refuses before programming anything (a lone classification half in ingress, a
// half of a pair on a kind that takes no pair, one level too many on a sub-interface), or whose
// policy no longer fits its interface's bandwidth (reference_moved(): a shaper above the port's
// new speed): its re-application would be refused after the replay answered it done, and leave a
// placeholder where a fresh start holds nothing. Returns that refusal, else 0. Judged as
// refused_as_first_attach() judges a placeholder. After a change of policy, on a kind the checks
// judge against another reference than its attach, only the refusals of a traffic-class policy
// that no reference changes: in ingress, or on a kind that takes no pair (a BVI, a PWHE
// interface), and on a PWHE interface a refusal its members' references meet too; after a
// change of bandwidth, the checks' refusal at the bandwidth as it is now, which a fresh attach
// meets before anything else. On a bundle or bundle sub-interface resolved per member, after
// either change, the checks' refusal, then the first member's refusal at its reference as it is
// now (refused_on_a_member()); on a PWHE sub-interface without a kept parent, the first member's
// refusal (pwhe_sub_refused_at_members()).
qos_rc changed_policy_refusal(const batch &b, uint32_t i)
{
    // A parent of lines is judged too: unnamed, its removal keeps it as their placeholder parent,
    // as a fresh start that refuses the parent's policy holds the lines.
    const if_qos *rec = restored_own_record(b, i, true);
    if (!rec)
        return QOS_EA_OK;
    uint8_t chksum[16] = {};
    const void *dep = nullptr;
    bool changed = plwkr_pmap_get_chk_sum_dep_obj2(reinterpret_cast<const void *>(b.phd[i]), chksum,
                                                   &dep, 0) == 0 &&
                   plwkr_compare_chk_sum(chksum, rec->policy_chksum) != 0;
    // A moved bandwidth is judged only where the checks resolve as the attach does: a line's or a
    // member's reference is taken again inside its attach (a line's placeholder parent is renewed
    // there), so the checks would judge it against the stale one. A bundle's or bundle
    // sub-interface's, resolved per member, is judged at each member's reference as it is now.
    // (The restored record learns its kind in the attach: the interface's own is asked here.)
    ifh_info_t info{};
    bool judged = ifh_info(rec->ifh, &info) == QOS_EA_OK && judged_as_attached(info.pm_type);
    bool per_member = resolved_per_member(info.pm_type);
    bool moved = !changed && (judged || per_member) && reference_moved(b, i, rec, info.pm_type);
    if_qos *parent = nullptr;
    parent_state state = parent_in_replay(b, i, &parent);
    // An unchanged policy on a PWHE sub-interface can be refused only at its members now.
    if (!changed && info.pm_type == TSR_PM_MAPPED_IFT_PWHE_SUB)
        return pwhe_sub_refused_at_members(b, i, state, false);
    if (!changed && !moved && !per_member)
        return QOS_EA_OK;
    // A parent waiting as a placeholder that the interface manager sends after this record
    // holds nothing yet where a fresh start attaches this record: it is judged as without one.
    if (state == parent_state::placeholder &&
        order_in_batch(b, i, b.hdr[i].parent_ifhandle, b.dir[i]) > 0)
        state = parent_state::none;
    if (state != parent_state::none && state != parent_state::kept)
        return QOS_EA_OK;
    // One half of a pair alone on a parent of lines is refused as on their placeholder parent.
    if (changed && (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && downloaded_pair_half(b, i))
        return QOS_EA_ERR_INVALID;
    if (!changed && !moved)
        return refused_on_a_member(b, i, info.pm_type, false);
    // A kind resolved per member is resolved only at its members, where aggregate bundle mode may
    // lower a rate above its reference that a resolution against the bundle would refuse: its
    // checks stop after the verification, and a changed policy is resolved afresh at every
    // member, as its first attach resolves it.
    qos_rc rc = qos_ea_caps_add_check(b.ifh[i], b.init[i], b.dir[i], b.phd[i], b.target[i],
                                      b.rec[i], !per_member);
    if (per_member)
        return rc != QOS_EA_OK ? rc : refused_on_a_member(b, i, info.pm_type, true);
    bool by_kind_alone = rc == ERR_MULTI_INGRESS || rc == ERR_MULTI_INTF;
    // (A restored port's record does not know its kind yet: the interface's is judged.)
    // A PWHE interface alone in its entry is refused by its members as a fresh attach would be:
    // the checks resolve it against no member's reference.
    if (rc == QOS_EA_OK && changed && info.pm_type == TSR_PM_MAPPED_IFT_PWHE && pwhe_alone(b, i)) {
        qos_rc beside = refusal_beside_handed_subifs(b, i);
        return beside != QOS_EA_OK ? beside : first_member_refusal(b, i);
    }
    if (rc == QOS_EA_OK && changed && info.pm_type == TSR_PM_MAPPED_IFT_PWHE_SUB)
        return pwhe_sub_refused_at_members(b, i, state, true);
    // A parent of lines given another policy, no port shaper, while the agent was down is
    // refused beside its sub-interfaces' records, as its attach after the removal is on a running
    // agent. Its take-off for a first attach (replaced_while_away()) leaves it as the lines'
    // placeholder parent and fails; unnamed, mark-and-sweep's removal keeps it so, at the port's
    // speed.
    const bool lines_below = (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
                             (rec->subscriber_hash && hash_num_entries(rec->subscriber_hash) != 0);
    if (rc == QOS_EA_OK && lines_below && b.result.names[i] &&
        strncmp(rec->policy_name, b.result.names[i], sizeof rec->policy_name) != 0 &&
        subifs_beside(b, i, info.pm_type) == beside_subifs::held)
        return QOS_EA_ERR_BINDING_REFUSED;
    if (rc == QOS_EA_OK || moved || judged || by_kind_alone)
        return rc;
    return info.pm_type == TSR_PM_MAPPED_IFT_PWHE && refused_at_every_member(b, i, rc) ? rc
                                                                                       : QOS_EA_OK;
}

// Whether `q`, a placeholder this replay handed to mark-and-sweep, is a user of the shared
// instance that record i names (by the name and the parent of its attachment header): it binds
// the instance when mark-and-sweep applies it.
bool handed_instance_user(const batch &b, uint32_t i, const if_qos *q)
{
    const auto *hdr = reinterpret_cast<const qos_ea_init_data_hdr *>(q->init_data);
    return q->instance_type == IF_QOS_INSTANCE_DUMMY && (q->flags & IF_QOS_FLAG_REPLAYED) &&
           q->dir == b.dir[i] && hdr->parent_ifhandle == b.hdr[i].parent_ifhandle &&
           strncmp(hdr->instance_name, b.hdr[i].instance_name, sizeof hdr->instance_name) == 0;
}

// A user of a shared instance (record i: restored, given another policy while the agent was
// down, or a placeholder) when a user this replay named before it holds the instance with
// another policy (a restored user, or a placeholder handed to mark-and-sweep): a fresh start,
// given the users in the same order, binds the instance to the first one's policy and refuses
// the later QOS_EA_ERR_SPI_POLICY_MISMATCH, where the replay's bind would carry the instance over
// to the later one's (or mark-and-sweep refuse it after the replay answered it done). Answered
// here, unnamed, so that mark-and-sweep takes the record off.
qos_rc shared_instance_refusal(const batch &b, uint32_t i)
{
    const if_qos *rec = b.rec_qos[i];
    if (!b.replay || b.replay_multi[i] || !rec || b.hdr[i].instance_name[0] == '\0' ||
        !b.result.names[i])
        return QOS_EA_OK;
    const char *name = b.result.names[i];
    const bool restored =
        b.missing[i] == RESTORED && (rec->instance_type & IF_QOS_INSTANCE_USER) && rec->ul_ifh == 0;
    if (!restored && (b.missing[i] != PLACEHOLDER || rec->instance_type != IF_QOS_INSTANCE_DUMMY))
        return QOS_EA_OK;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next) {
        if (q == rec || strncmp(q->policy_name, name, sizeof q->policy_name) == 0)
            continue;
        if ((restored && (q->instance_type & IF_QOS_INSTANCE_USER) && q->ul_ifh == 0 &&
             q->instance_id == rec->instance_id && q->dir == rec->dir &&
             (q->flags & IF_QOS_FLAG_REPLAYED)) ||
            handed_instance_user(b, i, q))
            return QOS_EA_ERR_SPI_POLICY_MISMATCH;
    }
    return QOS_EA_OK;
}

// Whether record i, a restored user of a shared instance, was given another policy while the
// agent was down and is the first of the instance's users this replay names (none named, nor
// handed to mark-and-sweep, before it): a fresh start binds the instance to its new policy, or,
// when programming refuses that policy (a policer whose colours mark two types), to the next
// user's. Kept for mark-and-sweep, its refusal would come after the replay answered it done, and
// would leave the later users refused beside a policy the instance never carried.
bool instance_rebound_first(const batch &b, uint32_t i)
{
    const if_qos *rec = b.rec_qos[i];
    ifh_info_t info{};
    if (!b.replay || b.missing[i] != RESTORED || b.replay_multi[i] || !rec ||
        !(rec->instance_type & IF_QOS_INSTANCE_USER) || rec->ul_ifh != 0 ||
        b.hdr[i].instance_name[0] == '\0' || !b.result.names[i] ||
        strncmp(rec->policy_name, b.result.names[i], sizeof rec->policy_name) == 0 ||
        ifh_info(b.ifh[i], &info) != QOS_EA_OK || !placeholder_reapplies(info.pm_type))
        return false;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && (((q->instance_type & IF_QOS_INSTANCE_USER) && q->ul_ifh == 0 &&
                          q->instance_id == rec->instance_id && q->dir == rec->dir &&
                          (q->flags & IF_QOS_FLAG_REPLAYED)) ||
                         handed_instance_user(b, i, q)))
            return false;
    return true;
}

bool take_off_other(batch *b, uint32_t i, uint32_t ifh, uint32_t dir);

// Takes off the instance's other restored users (none named by this replay), so that record i,
// taken off in turn, is tried as a first attach as the instance's first user, as on a fresh
// start; they are then met as a fresh start meets them (take_off_other()). False when one of
// them could not be taken off.
bool take_off_other_users(batch *b, uint32_t i)
{
    const if_qos *rec = b->rec_qos[i];
    std::vector<std::pair<uint32_t, uint32_t>> users;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && (q->instance_type & IF_QOS_INSTANCE_USER) && q->ul_ifh == 0 &&
            q->instance_id == rec->instance_id && q->dir == rec->dir)
            users.emplace_back(q->ifh, q->dir);
    for (const auto &[ifh, dir] : users)
        if (!take_off_other(b, i, ifh, dir))
            return false;
    return true;
}

// Whether record i is a subscriber line on a bundle whose member list (its bundle's slots in its
// direction) comes only from restored attachments this replay has not named yet. The replay may
// never name them (detached while the agent was down, or in a detach it was killed in): a fresh
// start then holds the line waiting without members, answered done, where a first attach here
// would be programmed on (and refused by) members nothing lists any longer. So the line is not
// attached here: mark-and-sweep removes what the replay did not name (the removal of the last
// attachment listing the members takes them off the lines and empties the slots) before it
// applies the placeholders, and the line then waits without members as on a fresh start.
bool line_list_unnamed(const batch &b, uint32_t i)
{
    ifh_info_t info{};
    if (!b.replay || ifh_info(b.ifh[i], &info) != QOS_EA_OK ||
        info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
        return false;
    bsdb *db = nullptr;
    if (bsdb_search(BSDB_KIND_BUNDLE_SUB, b.hdr[i].parent_ifhandle, b.dir[i], &db, 0) !=
            QOS_EA_OK ||
        !db || !db->hash ||
        std::all_of(std::begin(db->mbr_ifh), std::end(db->mbr_ifh),
                    [](uint32_t m) { return m == 0; }))
        return false;
    const uint32_t n = hash_num_entries(db->hash);
    std::vector<uint32_t> ifhs(size_t(n) + 1, 0);
    if (n == 0 || hash_iterate(db->hash, ifhs.data()) != QOS_EA_OK)
        return false;
    bool unnamed = false;
    for (uint32_t k = 1; k <= std::min(ifhs[0], n); k++) {
        // The interface's own record, or the halves of a pair (found only by their sequence).
        bool found = false;
        for (uint32_t seq : {0u, 1u, 2u}) {
            uint32_t key[2] = {1, seq};
            if_qos *rec = nullptr;
            if (qos_util_search_if_qos(ifhs[k], 0, 0, b.dir[i], &rec, seq ? key : nullptr) !=
                    QOS_EA_OK ||
                !rec)
                continue;
            found = true;
            // A placeholder parent of lines lists no members.
            if ((rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && !rec->policy_handle)
                break;
            if (rec->instance_type != IF_QOS_INSTANCE_NONE || (rec->flags & IF_QOS_FLAG_REPLAYED))
                return false;
            unnamed = true;
            if (!seq)
                break;
        }
        if (!found)
            return false;
    }
    return unnamed;
}

// A placeholder the first pass made for an interface that does not attach as a first attach in
// the replay (its attach depends on what the replay or mark-and-sweep is still to apply), whose
// first attach is not refused before it programs anything as things stand: its parent (if any)
// already named by this replay, or a placeholder, and not refusing it. Programming may still
// refuse it (a policer whose colours mark two types, the traffic manager out of resources):
// tried_as_first() finds out in the replay, so that its answer is the refusal a fresh start
// answers rather than "done" until a second replay. A line whose members only restored
// attachments the replay has not named list keeps the placeholder (line_list_unnamed()).
bool to_try_as_first(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i])
        return false;
    const if_qos *rec = b.rec_qos[i];
    if (rec->instance_type != IF_QOS_INSTANCE_DUMMY || (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
        attach_common::adoptable_placeholder(b.ifh[i], b.dir[i], b.rec_qos[i]) ||
        line_list_unnamed(b, i))
        return false;
    // A parent applied again is judged by the policy it holds until then: only a VLAN, bundle or
    // satellite sub-interface, whose one rule beside it (refused_beside_parent() judged it by
    // the policy it will hold) is checked against that policy here too.
    if_qos *parent = nullptr;
    parent_state state = parent_in_replay(b, i, &parent);
    bool fragments_allowed = false;
    bool beside = subif_beside_parent(rec->mapped_ift, &fragments_allowed);
    if (state == parent_state::unnamed || (state == parent_state::reapplied && !beside) ||
        ((state == parent_state::kept || state == parent_state::reapplied) && beside &&
         attach_common::parent_refuses_subif_policy(parent, fragments_allowed)))
        return false;
    return qos_ea_caps_add_check(b.ifh[i], b.init[i], b.dir[i], b.phd[i], b.target[i], b.rec[i]) ==
           QOS_EA_OK;
}

// Attaches line i of this batch, handed to mark-and-sweep as a placeholder while its parent
// waited as one (its first attach met no members then), as a first attach now that the parent is
// programmed on its members, as a fresh start attaches it after its parent. Refused, it holds
// nothing: its placeholder goes with the reference it held, and the line answers the refusal
// that mark-and-sweep would meet only after the replay answered it done. Programmed, it is taken
// off again and handed over as before.
void try_line_below(batch *b, uint32_t i)
{
    const uint32_t ifh = b->ifh[i], dir = b->dir[i];
    const uint32_t mapped = b->rec_qos[i]->mapped_ift;
    const uint64_t held = reinterpret_cast<uint64_t>(b->rec_qos[i]->policy_handle);
    const char *name = b->result.names[i];
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    const void *trial = nullptr;
    if (!placeholder_members(b->rec[i], mapped, members) ||
        qos_client_get_policy(name, &b->target[i], 0, nullptr, &trial) != 0 || !trial)
        return;
    if (!drop_dummy_if_qos(b->rec_qos[i])) {
        release_policy(name, reinterpret_cast<uint64_t>(trial), &b->target[i]);
        return;
    }
    b->rec_qos[i] = nullptr;
    b->missing[i] = AS_NEW;
    // The attach gives the trial's reference back when it fails, and its removal when it is
    // taken off.
    qos_rc rc = qos_ea_caps_add_new(ifh, b->init[i], dir, reinterpret_cast<uint64_t>(trial),
                                    &b->tgt[i], b->target[i], b->rec[i]);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused on its parent's members: %s", ifh,
                     cerr_strerror(rc));
        release_policy(name, held, &b->target[i]);
        if (attach_common::is_server_down(rc) || rc == QOS_RC_AGAIN)
            qos_ea_caps_replay_retry_want();
        b->status[i] = rc;
        return;
    }
    qos_rc off = qos_ea_caps_remove_in_modification(ifh, dir, nullptr);
    if (if_qos *made = made_record(ifh, dir); off != QOS_EA_OK || made) {
        // Kept as attached: a first attach made it, and the replay names it.
        if (made)
            made->flags |= IF_QOS_FLAG_REPLAYED;
        release_policy(name, held, &b->target[i]);
        return;
    }
    if (!make_placeholder(b, i, mapped, members)) {
        release_policy(name, held, &b->target[i]);
        return;
    }
    b->phd[i] = held;
    b->status[i] = qos_ea_caps_add(ifh, b->init[i], dir, held, b->rec_qos[i], &b->tgt[i],
                                   b->target[i], b->rec[i], nullptr);
}

bool reapplied_elsewhere(const if_qos *rec, const held_policy &p);

// Whether line i of this batch kept its restored record in the replay with nothing programmed:
// it waited without members, or the members that joined since refused its policy (marked
// failed). Only a policy no other record may have applied again by mark-and-sweep. That record,
// else null.
if_qos *unprogrammed_line(const batch &b, uint32_t i)
{
    if_qos *rec = made_record(b.ifh[i], b.dir[i]);
    if (!rec || rec->instance_type != IF_QOS_INSTANCE_NONE ||
        (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) || !(rec->flags & IF_QOS_FLAG_REPLAYED) ||
        !b.result.names[i])
        return nullptr;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q->ifh == rec->ifh && q->dir == rec->dir && q->ul_ifh != 0 &&
            !(q->show_err_flag & SHOW_ERR_MBR_ADD_FAILED))
            return nullptr;
    uint64_t handle = b.phd[i];
    return reapplied_elsewhere(rec, {b.result.names[i], &handle}) ? nullptr : rec;
}

// Line i of this batch, which kept its restored record with nothing programmed while its
// bundle's slots were still to be listed by a sub-interface's placeholder (unprogrammed_line()),
// is taken off and attached as a first attach while that sub-interface is programmed on its
// members, as a fresh start attaches it after the sub-interface: the members joining the kept
// record would mark it failed and keep it answered done. Refused, it holds nothing and answers
// the refusal. Programmed, it stays attached, named by the replay (a sub-interface taken off
// again after its trial takes the members off the line, and mark-and-sweep's re-application of
// the sub-interface brings them back).
void try_unprogrammed_line_below(batch *b, uint32_t i)
{
    if (!take_off_for_first_attach(b, i, {{b->result.names[i], &b->phd[i]}}))
        return;
    qos_rc rc = qos_ea_caps_add_new(b->ifh[i], b->init[i], b->dir[i], b->phd[i], &b->tgt[i],
                                    b->target[i], b->rec[i]);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused on its parent's members: %s",
                     b->ifh[i], cerr_strerror(rc));
        if (attach_common::is_server_down(rc) || rc == QOS_RC_AGAIN)
            qos_ea_caps_replay_retry_want();
        b->status[i] = rc;
        return;
    }
    if (if_qos *made = made_record(b->ifh[i], b->dir[i]))
        made->flags |= IF_QOS_FLAG_REPLAYED;
}

// Tries, while bundle sub-interface j is programmed by its first attach in the replay, the lines
// of this batch on its bundle (the slots of one bundle record list their members) that were
// handled before it (in turn 1, j in turn 2): handed to mark-and-sweep (try_line_below()), or
// kept with nothing programmed (try_unprogrammed_line_below()).
void try_lines_below(batch *b, uint32_t j)
{
    bsdb *slots = nullptr;
    if (b->turn <= 1 ||
        bsdb_search(BSDB_KIND_BUNDLE_SUB, b->ifh[j], b->dir[j], &slots, 0) != QOS_EA_OK || !slots)
        return;
    for (uint32_t i = 0; i < b->count; i++) {
        const if_qos *rec = b->rec_qos[i];
        bsdb *db = nullptr;
        if (i != j && !b->skip[i] && b->status[i] == QOS_EA_OK && b->dir[i] == b->dir[j] && rec &&
            handed_over(rec) && rec->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER &&
            bsdb_search(BSDB_KIND_BUNDLE_SUB, b->hdr[i].parent_ifhandle, b->dir[i], &db, 0) ==
                QOS_EA_OK &&
            db == slots)
            try_line_below(b, i);
        else if (i != j && !b->skip[i] && b->status[i] == QOS_EA_OK && b->dir[i] == b->dir[j] &&
                 unprogrammed_line(*b, i) &&
                 bsdb_search(BSDB_KIND_BUNDLE_SUB, b->hdr[i].parent_ifhandle, b->dir[i], &db, 0) ==
                     QOS_EA_OK &&
                 db == slots)
            try_unprogrammed_line_below(b, i);
    }
}

// Attaches record i, whose placeholder to_try_as_first() chose, as a first attach. Refused, it
// holds nothing (every attach road leaves nothing behind when it fails): true, with the refusal
// as the record's status. Programmed, it is taken off again (a removal leaves nothing behind) and
// waits as the placeholder it was, holding a reference of its own on the policy, for
// mark-and-sweep: false. What stays of a replay that ends without a refusal is as before.
bool tried_as_first(batch *b, uint32_t i)
{
    const uint32_t ifh = b->ifh[i], dir = b->dir[i];
    const uint32_t mapped = b->rec_qos[i]->mapped_ift;
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (!placeholder_members(b->rec[i], mapped, members))
        return false;
    const char *name = b->result.names[i];
    const void *again = nullptr;
    if (qos_client_get_policy(name, &b->target[i], 0, nullptr, &again) != 0 || !again)
        return false;
    if (!drop_dummy_if_qos(b->rec_qos[i])) {
        release_policy(name, reinterpret_cast<uint64_t>(again), &b->target[i]);
        return false;
    }
    b->rec_qos[i] = nullptr;
    b->missing[i] = AS_NEW;
    qos_rc rc =
        qos_ea_caps_add_new(ifh, b->init[i], dir, b->phd[i], &b->tgt[i], b->target[i], b->rec[i]);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused as a first attach: %s", ifh,
                     cerr_strerror(rc));
        release_policy(name, reinterpret_cast<uint64_t>(again), &b->target[i]);
        // A server found down leaves the attach to the crash handling: a later replay attaches it.
        if (attach_common::is_server_down(rc) || rc == QOS_RC_AGAIN)
            qos_ea_caps_replay_retry_want();
        b->status[i] = rc;
        return true;
    }
    if (mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        try_lines_below(b, i);
    qos_rc off = qos_ea_caps_remove_in_modification(ifh, dir, nullptr);
    if (off != QOS_EA_OK || made_record(ifh, dir) != nullptr) {
        // Kept as attached: a first attach made it, and the replay names it.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh 0x%x attached, not taken off: %s", ifh,
                     cerr_strerror(off));
        if (if_qos *made = made_record(ifh, dir))
            made->flags |= IF_QOS_FLAG_REPLAYED;
        release_policy(name, reinterpret_cast<uint64_t>(again), &b->target[i]);
        b->status[i] = QOS_EA_OK;
        return true;
    }
    b->phd[i] = reinterpret_cast<uint64_t>(again);
    if (!make_placeholder(b, i, mapped, members)) {
        release_policy(name, b->phd[i], &b->target[i]);
        b->status[i] = QOS_EA_OK;
        return true;
    }
    return false;
}

// Whether a record other than `rec` (an interface's own record, not a member's or an instance's)
// holds policy `name`: mark-and-sweep rebuilds the key manager's objects of a policy under every
// user it re-applies, so a first attach in the replay keeps to policies no other record holds.
bool held_elsewhere(const if_qos *rec, const char *name)
{
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && q->ul_ifh == 0 && q->base_ifh == 0 &&
            q->instance_type != IF_QOS_INSTANCE_RECORD &&
            strncmp(q->policy_name, name, sizeof q->policy_name) == 0)
            return true;
    return false;
}

// Whether record i's parent (the header's) is one a first attach of it in the replay meets as a
// fresh start's would: none, or one this replay named and keeps as it is. A parent still to be
// named or applied again, or a placeholder, may yet end with another policy.
bool parent_settled(const batch &b, uint32_t i)
{
    if_qos *parent = nullptr;
    parent_state state = parent_in_replay(b, i, &parent);
    return state == parent_state::none || state == parent_state::kept;
}

// Whether a record other than `rec` holds policy `p` and may be applied again by mark-and-sweep,
// which rebuilds the key manager's objects of a policy under every user it re-applies: one marked
// for it, or one that ran another version than the download's. Records holding the version
// downloaded, kept as they are, share it with a first attach as on a running agent.
bool reapplied_elsewhere(const if_qos *rec, const held_policy &p)
{
    uint8_t chksum[16] = {};
    const void *dep = nullptr;
    bool known = plwkr_pmap_get_chk_sum_dep_obj2(reinterpret_cast<const void *>(*p.handle), chksum,
                                                 &dep, 0) == 0;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && q->ul_ifh == 0 && q->base_ifh == 0 &&
            q->instance_type != IF_QOS_INSTANCE_RECORD &&
            strncmp(q->policy_name, p.name, sizeof q->policy_name) == 0 &&
            (!known || (q->flags & IF_QOS_FLAG_REMOVE_NEEDED) ||
             plwkr_compare_chk_sum(chksum, q->policy_chksum) != 0))
            return true;
    return false;
}

// The records the checkpoint held for replay record i when they are a pair, or a lone half of
// one, that the interface holds itself (`pair` the classification and the queuing half, null for
// a half it does not hold), else false.
bool restored_own_pair(const batch &b, uint32_t i, const if_qos *pair[2])
{
    if (!b.replay || b.missing[i] != RESTORED || !b.replay_multi[i])
        return false;
    bool found = false;
    for (uint32_t seq : {1u, 2u}) {
        uint32_t key[2] = {1, seq};
        if_qos *rec = nullptr;
        pair[seq - 1] = nullptr;
        if (qos_util_search_if_qos(b.ifh[i], 0, 0, b.dir[i], &rec, key) != QOS_EA_OK || !rec)
            continue;
        if (rec->instance_type != IF_QOS_INSTANCE_NONE || (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
            rec->ul_ifh != 0)
            return false;
        pair[seq - 1] = rec;
        found = true;
    }
    return found;
}

// Whether the restored record of record i, the interface's own single record, pair or lone half,
// was given another policy while the agent was down, or by a replacement the agent was killed in
// (the download carries other names: one policy, or both halves of a pair), below a settled parent.
// Mark-and-sweep would remove it and add the new policy only after the replay had answered it done,
// and a refusal there (a policer whose colours mark two types, layer-2 marking on a BVI, CoS on a
// PWHE sub-interface, a pair on a kind that takes none) left a placeholder where a fresh start
// holds nothing; taken off and attached as a first attach in the replay, as the interface manager's
// removal and add on a running agent are, it answers what a fresh start answers. `shared` when
// another record of those policies may be applied again by mark-and-sweep.
replacement replaced_while_away(const batch &b, uint32_t i,
                                std::initializer_list<held_policy> policies)
{
    const if_qos *restored[2] = {restored_own_record(b, i), nullptr};
    if ((!restored[0] && !restored_own_pair(b, i, restored)) || !parent_settled(b, i))
        return replacement::none;
    // A single record the agent was killed in the add of (a replacement's add, after the
    // checkpoint took the new name): the restore marked its stages torn down, so mark-and-sweep
    // removes and adds it again, as it does a replaced one, and would meet a refusal only after
    // the replay answered done.
    bool cut_short = restored[0] && (restored[0]->pgm & IF_QOS_PGM_TEARDOWN);
    bool shared = false;
    for (const held_policy &p : policies) {
        if (!p.name)
            return replacement::none;
        // A pair given one of its own halves keeps the mark-and-sweep road.
        for (const if_qos *rec : restored)
            if (rec && !cut_short &&
                strncmp(rec->policy_name, p.name, sizeof rec->policy_name) == 0)
                return replacement::none;
        shared = shared || reapplied_elsewhere(restored[0], p);
    }
    return shared ? replacement::shared : replacement::alone;
}

// Whether record i, one half of a pair sent alone, finds only that half restored, programmed as a
// pair's (not waiting for its partner): the agent was killed in a replacement of the pair by
// that half after the other half's record went. Kept, it would stay programmed where a first
// attach holds a lone half waiting for its partner, programming nothing; it is taken off and
// attached as a first attach.
bool pair_half_cut_short(const batch &b, uint32_t i)
{
    const if_qos *pair[2] = {};
    if (!restored_own_pair(b, i, pair) || (pair[0] != nullptr) == (pair[1] != nullptr) ||
        !parent_settled(b, i))
        return false;
    const if_qos *half = pair[0] ? pair[0] : pair[1];
    return !(half->flags & IF_QOS_FLAG_SECOND_PENDING) &&
           strncmp(half->policy_name, b.result.names[i], sizeof half->policy_name) == 0;
}

// Whether the restored record of a PWHE main interface (record i) would be applied again by
// mark-and-sweep for a reason a fresh attach in the replay settles as a fresh start does: the
// replay carries another policy than the record ran (a replacement, or an edit, that no other
// record holds), or a member's reference moved (a port's new speed, or a change of it that the
// running agent could not resolve the policy at). Its re-application after the replay would meet
// a refusal (a policer whose colours mark two types, a shaper above a member's new speed) only
// after the replay had answered it done, and leave a placeholder where a fresh start holds
// nothing. Only an interface alone in its PWHE entry in this direction: sub-interfaces beside it
// hang from its aggregate shaper.
bool pwhe_reapplies_as_first(const batch &b, uint32_t i)
{
    const if_qos *rec = restored_own_record(b, i);
    if (!rec || b.hdr[i].parent_ifhandle != 0 || b.hdr[i].instance_name[0] != '\0')
        return false;
    ifh_info_t info{};
    if (ifh_info(rec->ifh, &info) != QOS_EA_OK || info.pm_type != TSR_PM_MAPPED_IFT_PWHE)
        return false;
    pwhe_db_t *db = nullptr;
    if (qos_ea_pwhe_db_search(rec->ifh, b.dir[i], &db) != QOS_EA_OK || !db ||
        (db->hash && hash_num_entries(db->hash) > 1))
        return false;
    const char *name = b.result.names[i];
    uint8_t chksum[16] = {};
    const void *dep = nullptr;
    bool changed = strncmp(rec->policy_name, name, sizeof rec->policy_name) != 0 ||
                   (plwkr_pmap_get_chk_sum_dep_obj2(reinterpret_cast<const void *>(b.phd[i]),
                                                    chksum, &dep, 0) == 0 &&
                    plwkr_compare_chk_sum(chksum, rec->policy_chksum) != 0);
    if (changed)
        return !held_elsewhere(rec, name);
    const caps_target_info &t = b.tgt[i];
    for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
        const qos_ea_member_info &m = t.member_info[k];
        const if_qos *mrec = m.mbr_if_qos;
        if (!m.mbr_ifh || !mrec)
            continue;
        if (mrec->show_err_flag & SHOW_ERR_RESOLVE_MASK)
            return true;
        // The reference a main interface's member resolves against: its port's shaper, else
        // its port's speed.
        uint32_t subslot = 0, ifsubsys = 0, port = 0, ref_kbps = 0;
        if (ifh_2_local_ifsubinst_subslot_ifsubinst_port(m.mbr_ifh, &subslot, &ifsubsys, &port) !=
            QOS_EA_OK)
            continue;
        ref_kbps = qos_util_get_port_shaper(subslot, ifsubsys, port, 0, b.dir[i]);
        if (ref_kbps == 0 && qos_ea_get_port_bw(m.mbr_ifh, &ref_kbps, b.dir[i], 0) != QOS_EA_OK)
            continue;
        if (ref_kbps != 0 && ref_kbps != mrec->intf_kbps_configured)
            return true;
    }
    return false;
}

// Whether the restored record of record i, a subscriber line on a bundle below a settled parent,
// holds member records marked failed: the member-join road brought the line onto members that
// refused its policy (a policer marking two types) and kept it answered done. Mark-and-sweep's
// re-application would meet the refusal only after the replay had answered it done, and leave the
// attachment listing members with no record held; taken off and attached as a first attach on
// the members its bundle lists now, it answers what a fresh start answers (first_attach_road()).
// Only on members that an attachment this replay named lists (line_list_unnamed()). That record,
// else null.
const if_qos *line_refused_at_members(const batch &b, uint32_t i)
{
    const if_qos *rec = restored_own_record(b, i);
    ifh_info_t info{};
    if (!rec || !b.result.names[i] || !parent_settled(b, i) ||
        ifh_info(rec->ifh, &info) != QOS_EA_OK ||
        info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER || line_list_unnamed(b, i))
        return nullptr;
    bool failed = false;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q && !failed; q = q->next)
        failed = q->ifh == rec->ifh && q->dir == rec->dir && q->ul_ifh != 0 &&
                 (q->show_err_flag & SHOW_ERR_MBR_ADD_FAILED);
    return failed ? rec : nullptr;
}

// The restored record of record i, the own record (a single policy, a pair or a lone half of
// one) of an interface programmed per member (a bundle, a bundle sub-interface, a subscriber line
// on a bundle, a PWHE interface alone in its entry or a PWHE sub-interface) below a settled
// parent, when it holds no member record while the replay lists members, or one whose programming
// a kill cut short (the restore's check marked it for teardown): its attach was killed after the
// record's own checkpoint and before any member's or in the middle of one, or it had no members
// then and they joined while the agent was down. The replay would add the members to the record
// one by one, or mark it for remove-and-add, and on a refusal (a policer marking two types) keep
// the record answered done and marked inconsistent, or answer the refusal and keep the record;
// what it programmed is incomplete, so taken off and attached as a first attach on the members
// listed now, it answers what a fresh start answers and holds nothing when refused. A line only
// on members that an attachment this replay named lists (line_list_unnamed()). Else null.
const if_qos *members_cut_short(const batch &b, uint32_t i)
{
    const if_qos *rec = restored_own_record(b, i);
    const if_qos *pair[2] = {};
    if (!rec && restored_own_pair(b, i, pair))
        rec = pair[0] ? pair[0] : pair[1];
    ifh_info_t info{};
    if (!rec || !b.result.names[i] || !parent_settled(b, i) ||
        ifh_info(rec->ifh, &info) != QOS_EA_OK ||
        (info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE && info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUB &&
         info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER &&
         info.pm_type != TSR_PM_MAPPED_IFT_PWHE && info.pm_type != TSR_PM_MAPPED_IFT_PWHE_SUB) ||
        (info.pm_type == TSR_PM_MAPPED_IFT_PWHE && !pwhe_alone(b, i)))
        return nullptr;
    // A line is programmed on the slots of its parent's bundle, which the message does not list.
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    bsdb *db = nullptr;
    if (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER) {
        if (line_list_unnamed(b, i) ||
            qos_ea_iir_get_bsdb(b.hdr[i].parent_ifhandle, &db, b.dir[i]) != QOS_EA_OK || !db)
            return nullptr;
        static_assert(sizeof db->mbr_ifh <= sizeof members);
        std::memcpy(members, db->mbr_ifh, sizeof db->mbr_ifh);
    } else if (!placeholder_members(b.rec[i], info.pm_type, members))
        return nullptr;
    if (std::all_of(std::begin(members), std::end(members), [](uint32_t m) { return m == 0; }))
        return nullptr;
    // Cut short: a listed member without a record, beside none held or one marked for teardown
    // (a member that left, marked so by a removal cut short, is the member sync's to drop). The
    // member records of either half of a pair count.
    auto listed = [&](uint32_t m) {
        return m != 0 && std::find(std::begin(members), std::end(members), m) != std::end(members);
    };
    std::set<uint32_t> held;
    bool cut = false;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q->ifh == rec->ifh && q->dir == rec->dir && q->ul_ifh != 0) {
            held.insert(q->ul_ifh);
            cut = cut || ((q->pgm & IF_QOS_PGM_TEARDOWN) && listed(q->ul_ifh));
        }
    if (held.empty())
        return rec;
    bool member_missing = std::any_of(std::begin(members), std::end(members),
                                      [&](uint32_t m) { return m != 0 && !held.count(m); });
    return cut && member_missing ? rec : nullptr;
}

// Whether the restored record of record i, a bundle or bundle sub-interface resolved at its
// members' own ports (judged_at_members()) below a settled parent, has a member whose port's
// reference moved while the agent was down, or that a running agent could not resolve again:
// mark-and-sweep's re-application would meet a refusal (a shaper above a member's new speed)
// only after the replay answered it done. Attached again as a first attach, it answers what a
// fresh start answers. That record, else null.
const if_qos *members_moved(const batch &b, uint32_t i)
{
    const if_qos *rec = restored_own_record(b, i);
    ifh_info_t info{};
    if (!rec || !b.result.names[i] || !parent_settled(b, i) ||
        ifh_info(rec->ifh, &info) != QOS_EA_OK || !judged_at_members(info.pm_type))
        return nullptr;
    return reference_moved(b, i, rec, info.pm_type) ? rec : nullptr;
}

// How record i goes when `rec`, its restored record, is to be attached again as a first attach
// (members_cut_short(), line_refused_at_members()): taken off and attached, or, when another
// record of its policy may be applied again by mark-and-sweep (reapplied_elsewhere(), which
// rebuilds the policy's key-manager objects under every user it applies), tried as a first
// attach and handed over with the others (tried_after_take_off()).
enum class cut_short { no, attach_first, try_first };
cut_short first_attach_road(const batch &b, uint32_t i, const if_qos *rec)
{
    if (!rec)
        return cut_short::no;
    uint64_t handle = b.phd[i];
    return reapplied_elsewhere(rec, {b.result.names[i], &handle}) ? cut_short::try_first
                                                                  : cut_short::attach_first;
}

// Takes record i's restored attachment off (a removal leaves nothing) so that it is attached as
// a first attach, as pwhe_reapplies_as_first() or replaced_while_away() chose: its answer is then
// what programming answers on a fresh start. The removal gives back the record's policy by its
// name, which may be one the download holds (`held`): when none is left for the attach, one is
// taken again. A record the removal left (a failed step keeps it, marked for teardown) is
// replayed as before, for mark-and-sweep: false.
// A removal gives back its interface's reference on the policy, and so the one a download held
// for a replayed record: policy `p` is taken again (its handle the version now) when the
// interface holds none.
void retake_reference(const held_policy &p, const qos_target &target)
{
    const void *again = nullptr;
    if (p.name && qos_client_policy_ref_count(p.name, &target) == 0 &&
        qos_client_get_policy(p.name, &target, 0, nullptr, &again) == 0 && again)
        *p.handle = reinterpret_cast<uint64_t>(again);
}

bool take_off_for_first_attach(batch *b, uint32_t i, std::initializer_list<held_policy> held)
{
    const uint32_t ifh = b->ifh[i], dir = b->dir[i];
    // A pair goes as its removal takes it: the classification half, then the queuing one.
    qos_rc off = QOS_EA_OK;
    if (b->replay_multi[i])
        for (uint32_t seq : {1u, 2u}) {
            uint32_t key[2] = {1, seq};
            qos_rc rc = qos_ea_caps_remove_in_modification(ifh, dir, key);
            off = off != QOS_EA_OK ? off : rc;
        }
    else
        off = qos_ea_caps_remove_in_modification(ifh, dir, nullptr);
    caps_target_info &t = b->tgt[i];
    if_qos *left = made_record(ifh, dir);
    for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
        qos_ea_member_info &m = t.member_info[k];
        m.mbr_if_qos = nullptr;
        m.mbr_status = 0;
        if (left && m.mbr_ifh)
            (void)qos_util_search_if_qos(ifh, m.mbr_ifh, 0, dir, &m.mbr_if_qos, nullptr);
    }
    // The removal gave back the download's reference, whether it took the record or a failed
    // step left it (the replay goes on with the download then): it is taken again.
    for (const held_policy &p : held)
        retake_reference(p, b->target[i]);
    if (left) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh 0x%x not taken off for a first attach: %s", ifh,
                     cerr_strerror(off));
        b->rec_qos[i] = left;
        return false;
    }
    t.if_qos = nullptr;
    b->rec_qos[i] = nullptr;
    b->missing[i] = AS_NEW;
    b->replay_multi[i] = 0;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x taken off, attached as new", ifh);
    return true;
}

// Record i's restored record, replaced by a policy that another record holds and mark-and-sweep
// may apply again (replaced_while_away()): taken off, it waits as a placeholder tried as a first
// attach (tried_as_first()). Refused, it holds nothing and answers the refusal: true. Programmed,
// the placeholder is handed to mark-and-sweep with the policy's other users, as one of a record
// the checkpoint did not hold is: false. A kind whose placeholder cannot be made keeps the
// mark-and-sweep road.
bool tried_after_take_off(batch *b, uint32_t i)
{
    ifh_info_t info{};
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (ifh_info(b->ifh[i], &info) != QOS_EA_OK || !placeholder_reapplies(info.pm_type) ||
        !placeholder_members(b->rec[i], info.pm_type, members))
        return false;
    if (!take_off_for_first_attach(b, i, {{b->result.names[i], &b->phd[i]}}))
        return false;
    return make_placeholder(b, i, info.pm_type, members) && tried_as_first(b, i);
}

// Whether restored record `rec` is an interface's own single record (not a placeholder, a shared
// instance, a subscriber parent, a member or a pair's half) that this replay has not named yet.
bool unnamed_own_record(const if_qos *rec)
{
    return rec && rec->instance_type == IF_QOS_INSTANCE_NONE &&
           !(rec->flags & (IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REPLAYED)) && rec->ul_ifh == 0 &&
           rec->policy_type == 0;
}

// Takes the restored record of (ifh, dir) off (a removal leaves nothing) while the replay is at
// record i, another interface's: that interface is then met as a fresh start meets it when it
// comes, without a record. A record of this batch handled after record i becomes the placeholder
// its first pass makes for an interface without a record (else it is attached as new), and gets
// the policy again when the removal gave back the download's reference; a later batch's first pass
// makes the same placeholder; an interface the replay never names leaves nothing to mark-and-sweep.
// False when the removal left a record (a failed step keeps it, marked for teardown): the replay
// goes on with it as before.
bool take_off_other(batch *b, uint32_t i, uint32_t ifh, uint32_t dir)
{
    const qos_rc off = qos_ea_caps_remove_in_modification(ifh, dir, nullptr);
    if_qos *left = made_record(ifh, dir);
    const uint32_t turn = handling_turn(*b, i);
    for (uint32_t j = 0; j < b->count; j++) {
        if (j == i || b->ifh[j] != ifh || b->dir[j] != dir || b->skip[j])
            continue;
        const uint32_t turn_j = handling_turn(*b, j);
        caps_target_info &t = b->tgt[j];
        for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
            qos_ea_member_info &m = t.member_info[k];
            m.mbr_if_qos = nullptr;
            if (left && m.mbr_ifh)
                (void)qos_util_search_if_qos(ifh, m.mbr_ifh, 0, dir, &m.mbr_if_qos, nullptr);
        }
        b->rec_qos[j] = left;
        if (!left) {
            t.if_qos = nullptr;
            b->replay_multi[j] = 0;
            if (turn_j < turn || (turn_j == turn && j < i))
                continue; // already answered
        }
        // The removal gave back the download's reference, also where a failed step left the
        // record, which keeps the download: it is taken again.
        if (b->getpol[j] == QOS_EA_OK && b->result.names && b->result.handles) {
            held_policy downloaded[2] = {{b->result.names[j], &b->result.handles[j]}, {}};
            if (b->result.second && j < b->result.num_names && b->result.second[j].count != 0)
                downloaded[1] = {b->result.second[j].entries[0].name,
                                 &b->result.second[j].entries[0].handle};
            for (const held_policy &p : downloaded)
                retake_reference(p, b->target[j]);
        }
        if (left)
            continue;
        ifh_info_t info{};
        uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
        b->missing[j] = AS_NEW;
        if (ifh_info(ifh, &info) == QOS_EA_OK && placeholder_reapplies(info.pm_type) &&
            placeholder_members(b->rec[j], info.pm_type, members))
            (void)make_placeholder(b, j, info.pm_type, members);
    }
    if (left) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh 0x%x not taken off: %s", ifh, cerr_strerror(off));
        return false;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x taken off for 0x%x", ifh, b->ifh[i]);
    return true;
}

// Record i, a placeholder of a PWHE sub-interface, whose PWHE interface holds a restored record
// that this replay has not named yet (the interface manager sends it later, or not at all) and
// that refuses the sub-interface (no aggregate shaper, or no coexistence in this direction). A
// fresh start attaches the sub-interface first, without that policy, and judges the PWHE
// interface beside it when it comes; the placeholder would be answered done and refused when
// mark-and-sweep applies it beside the record. So the PWHE interface's record is taken off
// (take_off_other()) and the sub-interface attached as a first attach: true. Only where that
// attach's own checks pass (otherwise it is refused by them, beside the record or not) and the PWHE
// interface is alone in its entry. Where another record of the sub-interface's policy may be
// applied again by mark-and-sweep (reapplied_elsewhere()), the record is taken off but the
// placeholder kept for mark-and-sweep: false.
bool pwhe_sub_ahead_of_parent(batch *b, uint32_t i)
{
    if (!b->replay || b->missing[i] != PLACEHOLDER || !b->rec_qos[i] ||
        b->rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY ||
        b->rec_qos[i]->mapped_ift != TSR_PM_MAPPED_IFT_PWHE_SUB)
        return false;
    const uint32_t parent_ifh = b->hdr[i].parent_ifhandle, dir = b->dir[i];
    if_qos *parent = nullptr;
    pwhe_db_t *db = nullptr;
    if (qos_util_search_if_qos(parent_ifh, 0, 0, dir, &parent, nullptr) != QOS_EA_OK ||
        !unnamed_own_record(parent) || qos_ea_pwhe_db_search(parent_ifh, dir, &db) != QOS_EA_OK ||
        !db || db->pwhe_if_qos != parent || (db->hash && hash_num_entries(db->hash) > 1) ||
        pwhe_sub_refusal_beside_main(dir, parent->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) ==
            QOS_EA_OK)
        return false;
    if (qos_ea_caps_add_check(b->ifh[i], b->init[i], dir, b->phd[i], b->target[i], b->rec[i]) !=
        QOS_EA_OK)
        return false;
    // Where mark-and-sweep applies the sub-interface's policy elsewhere too, the placeholder goes
    // with them; the PWHE interface's record goes all the same, so that it meets the
    // sub-interface handed over, as a fresh start's does.
    const bool elsewhere = reapplied_elsewhere(b->rec_qos[i], {b->result.names[i], &b->phd[i]});
    return take_off_other(b, i, parent_ifh, dir) && !elsewhere && drop_dummy_if_qos(b->rec_qos[i]);
}

// The other way round: record i, a PWHE interface attached as a first attach in the replay (or
// waiting as a placeholder that would be), whose checks pass, with a policy that refuses
// sub-interfaces beside it, while every sub-interface its PWHE entry holds is a restored record
// this replay has not named yet (pwhe_refused_ahead_of_subifs() found no refusal of its own). A
// fresh start attaches the PWHE interface first and refuses those sub-interfaces when they come;
// its attach here would be refused beside their records. So they are taken off (take_off_other()):
// each is then judged beside the PWHE interface as a first attach, or not met at all. False when
// any of them is no own single record or stays.
bool pwhe_ahead_of_unnamed_subifs(batch *b, uint32_t i)
{
    const uint32_t dir = b->dir[i];
    pwhe_db_t *db = nullptr;
    if (!pwhe_first_attach(*b, i, &db) || !db || !db->hash || db->pwhe_if_qos ||
        pwhe_sub_refusal_beside_main(dir, qos_is_pwhe_aggregate_shaper_policy(
                                              reinterpret_cast<const void *>(b->phd[i]), dir, 0)) ==
            QOS_EA_OK)
        return false;
    std::vector<uint32_t> ifhs;
    bool all_unnamed = true;
    for (const auto &[ifh, rec] : pwhe_subifs(db)) {
        ifh_info_t kind{};
        if (!unnamed_own_record(rec) || ifh_info(ifh, &kind) != QOS_EA_OK ||
            kind.pm_type != TSR_PM_MAPPED_IFT_PWHE_SUB)
            all_unnamed = false;
        ifhs.push_back(ifh);
    }
    if (ifhs.empty() || !all_unnamed ||
        qos_ea_caps_add_check(b->ifh[i], b->init[i], dir, b->phd[i], b->target[i], b->rec[i]) !=
            QOS_EA_OK)
        return false;
    bool all_off = true;
    for (uint32_t ifh : ifhs)
        all_off = take_off_other(b, i, ifh, dir) && all_off;
    return all_off;
}

// Record i, a placeholder of a VLAN, bundle or satellite sub-interface, whose parent holds a
// restored own record that this replay has not named yet (the interface manager sends it in a
// later batch, or not at all: one sent later in this batch was met first, parent_behind_subifs())
// and whose policy refuses the sub-interface's. A fresh start attaches the sub-interface first and
// judges the parent beside it when it comes; refused beside the record, the sub-interface held
// nothing where a fresh start holds its policy. So the parent's record is taken off
// (take_off_other()) and the sub-interface goes on as one without a parent's policy: true. A
// parent met later comes back without a record and is refused beside the sub-interface
// (refused_beside_subifs()).
bool subif_ahead_of_parent(batch *b, uint32_t i)
{
    bool fragments_allowed;
    if (!beside_parent(*b, i, &fragments_allowed))
        return false;
    const uint32_t parent_ifh = b->hdr[i].parent_ifhandle, dir = b->dir[i];
    if_qos *parent = nullptr;
    ifh_info_t kind{};
    if (qos_util_search_if_qos(parent_ifh, 0, 0, dir, &parent, nullptr) != QOS_EA_OK ||
        !unnamed_own_record(parent) || ifh_info(parent_ifh, &kind) != QOS_EA_OK ||
        is_pwhe_kind(kind.pm_type) ||
        !attach_common::parent_refuses_subif_policy(parent, fragments_allowed))
        return false;
    return take_off_other(b, i, parent_ifh, dir);
}

// The other way round: record i, a port's or bundle's placeholder (it came back without a
// record) whose policy, no port shaper, refuses sub-interfaces beside it, while every
// sub-interface record its entry holds in that direction is a restored own record this replay
// has not named yet (the interface manager sends it after the parent, or not at all). A fresh
// start attaches the parent before them and refuses them when they come; refused beside their
// records here, the parent held nothing. So they are taken off (take_off_other()) and the parent
// goes on as one without sub-interfaces: true. Each, met later without a record, is judged beside
// the parent as a first attach. A placeholder parent of subscriber lines (a line detach killed
// midway leaves one the configuration no longer names) counts by its lines, each an unnamed own
// record: taken off, its last line takes the placeholder with it. False when any of them is no
// such record, or stays.
bool parent_ahead_of_unnamed_subifs(batch *b, uint32_t i)
{
    const uint32_t dir = b->dir[i];
    if (!b->replay || b->missing[i] != PLACEHOLDER || !b->rec_qos[i] ||
        b->rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY ||
        subifs_beside(*b, i, b->rec_qos[i]->mapped_ift) != beside_subifs::held)
        return false;
    bsdb *db = nullptr;
    const uint32_t kind = b->rec_qos[i]->mapped_ift == TSR_PM_MAPPED_IFT_MAIN
                              ? BSDB_KIND_PORT_MAIN
                              : BSDB_KIND_BUNDLE_MAIN;
    if (bsdb_search(kind, b->ifh[i], dir, &db, 0) != QOS_EA_OK || !db || !db->hash)
        return false;
    std::vector<const if_qos *> subifs;
    (void)hash_iterate_cb(
        db->hash,
        [](void *data, uint16_t, const void *, void *user) {
            const auto *entry = static_cast<const bsd_if_info *>(data);
            static_cast<std::vector<const if_qos *> *>(user)->push_back(
                entry->policy_type == 0 ? entry->info.ifq : nullptr);
            return 1;
        },
        &subifs);
    const auto unnamed_after = [&](const if_qos *rec) {
        return rec->ifh != b->ifh[i] && order_in_batch(*b, i, rec->ifh, dir) >= 0 &&
               !(rec->flags & IF_QOS_FLAG_REPLAYED);
    };
    std::vector<uint32_t> ifhs;
    for (const if_qos *rec : subifs) {
        // A placeholder parent of lines goes with its last line: its lines count instead (the
        // restore marks it replayed, so only they tell).
        if (rec && qos_ea_if_qos_is_placeholder_parent(rec) && rec->ifh != b->ifh[i] &&
            order_in_batch(*b, i, rec->ifh, dir) >= 0) {
            const size_t before = ifhs.size();
            for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
                if (q != rec && placeholder_hdr(q).parent_ifhandle == rec->ifh && q->dir == dir &&
                    q->ul_ifh == 0 && q->base_ifh == 0) {
                    if (!unnamed_own_record(q) || !unnamed_after(q))
                        return false;
                    ifhs.push_back(q->ifh);
                }
            if (ifhs.size() == before)
                return false;
            continue;
        }
        if (!unnamed_own_record(rec) || !unnamed_after(rec))
            return false;
        ifhs.push_back(rec->ifh);
    }
    bool all_off = !ifhs.empty();
    for (uint32_t ifh : ifhs)
        all_off = take_off_other(b, i, ifh, dir) && all_off;
    return all_off;
}

// Record i, a subscriber line under a VLAN sub-interface or its port, or under a PWHE
// sub-interface, whose main interface (the port, or the PWHE interface) holds a restored own
// record that this replay has not named yet (sent later, or not at all) and that is no port
// shaper: judged beside it, the line is refused (QOS_EA_ERR_NOT_PORT_SHAPER), where a fresh start
// attaches the line first against the port's speed and judges the main interface when it
// comes. So the main interface's record is taken off (take_off_other()): true.
bool line_ahead_of_main(batch *b, uint32_t i)
{
    ifh_info_t kind{};
    subscriber_info info{};
    if (!b->replay || b->getpol[i] != QOS_EA_OK || ifh_info(b->ifh[i], &kind) != QOS_EA_OK ||
        (kind.pm_type != TSR_PM_MAPPED_IFT_SUBSCRIBER &&
         kind.pm_type != TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER))
        return false;
    // A refusal is what this rule is for; the main interface's handle is known all the same.
    (void)qos_ea_get_subscriber_info(b->ifh[i], b->init[i], b->dir[i], &info);
    if_qos *main = nullptr;
    if (info.grandparent_ifh == 0 ||
        qos_util_search_if_qos(info.grandparent_ifh, 0, 0, b->dir[i], &main, nullptr) !=
            QOS_EA_OK ||
        !unnamed_own_record(main) || main->port_shaper)
        return false;
    return take_off_other(b, i, info.grandparent_ifh, b->dir[i]);
}

// Whether a member of record i rides on a port whose shaper only the restore gave the port tables
// (its record not replayed yet): the record's application after the replay would meet that shaper,
// where a fresh start, attaching the record first, does not.
bool ahead_of_restored_port_shaper(const batch &b, uint32_t i)
{
    const caps_target_info &t = b.tgt[i];
    for (uint32_t k = 0; k < t.mbr_count && t.member_info; k++) {
        uint32_t subslot = 0, ifsubsys = 0, port = 0;
        if (t.member_info[k].mbr_ifh != 0 &&
            ifh_2_local_ifsubinst_subslot_ifsubinst_port(t.member_info[k].mbr_ifh, &subslot,
                                                         &ifsubsys, &port) == QOS_EA_OK &&
            qos_ea_restore_unreplayed_port_shaper(subslot, ifsubsys, port, b.dir[i], true))
            return true;
    }
    return false;
}

// Record i, a placeholder the first pass made for a PWHE subscriber line. A fresh start's attach of
// the line judges its PWHE interface first (its reference: a policy there, never a port shaper,
// refuses the line QOS_EA_ERR_NOT_PORT_SHAPER), then the coexistence mode (a line is taken only
// where the direction allows no coexistence), before anything its PWHE sub-interface holds; the
// placeholder's re-application would meet either only after the replay answered it done, and the
// PWHE interface's placeholder, which programs nothing yet, gives the line the port's reference.
// The PWHE interface is judged as a fresh start has it at the line's turn: named by this replay
// and kept or marked to be applied again, or a placeholder handed to mark-and-sweep with its
// policy and sent ahead of the line (earlier in this batch, or in an earlier one). One sent after
// the line, or a restored record not named yet (taken off, line_ahead_of_main()), holds nothing
// then. Refused by the PWHE interface, the line is answered here; refused by the coexistence
// mode alone, it is attached as a first attach, which answers that refusal after the checks it
// makes ahead of it; so is one ahead of its port's restored shaper, which mark-and-sweep's
// re-application would meet (ahead_of_restored_port_shaper()); otherwise it keeps the placeholder
// road.
enum class pwhe_line_judged { placeholder, refused_by_main, first_attach };
pwhe_line_judged pwhe_line_at_its_turn(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i] ||
        b.rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY ||
        b.rec_qos[i]->mapped_ift != TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return pwhe_line_judged::placeholder;
    subscriber_info info{};
    (void)qos_ea_get_subscriber_info(b.ifh[i], b.init[i], b.dir[i], &info);
    if_qos *main = nullptr;
    if (info.grandparent_ifh != 0 &&
        qos_util_search_if_qos(info.grandparent_ifh, 0, 0, b.dir[i], &main, nullptr) == QOS_EA_OK &&
        main && !(main->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
        const bool settled =
            main->instance_type == IF_QOS_INSTANCE_DUMMY
                ? handed_over(main) && order_in_batch(b, i, main->ifh, b.dir[i]) <= 0
                : (main->flags & IF_QOS_FLAG_REPLAYED) &&
                      (!main->port_shaper || !main->valid_subscriber_parent);
        if (settled)
            return pwhe_line_judged::refused_by_main;
    }
    if (pwhe_coexist_cfg[b.dir[i] & 1] != PWHE_COEXIST_DISABLED)
        return pwhe_line_judged::first_attach;
    return ahead_of_restored_port_shaper(b, i) ? pwhe_line_judged::first_attach
                                               : pwhe_line_judged::placeholder;
}

// The other way round, in one batch: record i, a port's or bundle's restored own record this
// replay names for the first time, whose replayed policy (no port shaper) refuses sub-interfaces
// beside it, while a sub-interface placeholder was sent ahead of it (placeholder_subif_ahead()).
// Sub-interface placeholders are handled after their parents in a batch (handling_turn()), so
// the record, kept, would refuse the sub-interface the interface manager named first. A fresh
// start attaches that sub-interface and refuses the parent: the record is taken off
// (take_off_for_first_attach()) and the parent answered as refused beside the placeholder: true.
bool parent_behind_subifs(batch *b, uint32_t i)
{
    ifh_info_t kind{};
    if (!b->replay || b->missing[i] != RESTORED || b->getpol[i] != QOS_EA_OK ||
        !unnamed_own_record(b->rec_qos[i]) || ifh_info(b->ifh[i], &kind) != QOS_EA_OK ||
        (kind.pm_type != TSR_PM_MAPPED_IFT_MAIN && kind.pm_type != TSR_PM_MAPPED_IFT_BUNDLE) ||
        attach_common::pending_port_shaper(reinterpret_cast<const void *>(b->phd[i]),
                                           b->hdr[i].qos_bw_kbps) ||
        !placeholder_subif_ahead(*b, i))
        return false;
    return take_off_for_first_attach(b, i, {{b->result.names[i], &b->phd[i]}});
}

// A restored record whose replay was refused (a member it lacked, after an attach killed in its
// members, refused the policy) was left marked for remove-and-add, and mark-and-sweep's
// re-application, refused again, left a placeholder for an attachment refused: its own records
// are left unnamed instead, so that mark-and-sweep takes them off and nothing is held, as on a
// fresh start. Not a subscriber parent (its lines hang from it), nor where a server was down or
// the replay is to be tried again.
void leave_refused_unnamed(const batch &b, uint32_t i)
{
    const qos_rc rc = b.status[i];
    if (rc == QOS_EA_OK || rc == QOS_RC_AGAIN || attach_common::is_server_down(rc))
        return;
    std::vector<if_qos *> own;
    for (if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q->ifh == b.ifh[i] && q->dir == b.dir[i] && q->ul_ifh == 0 && q->base_ifh == 0) {
            if (q->instance_type != IF_QOS_INSTANCE_NONE || q->valid_subscriber_parent ||
                (q->flags & IF_QOS_FLAG_DUMMY_PARENT))
                return;
            own.push_back(q);
        }
    const uint16_t named =
        IF_QOS_FLAG_REPLAYED | IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    for (if_qos *q : own) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused in the replay, left for the sweep: %s",
                     q->ifh, cerr_strerror(rc));
        q->flags &= uint16_t(~named);
    }
}

// The second pass of replay record i from its download on (`start_ms` when the pass began). The
// rules, in the order they are applied; each ends the record (answered, or attached as a first
// attach) or lets it go on to the next:
//  1. A restored pair given a single policy (replaced_while_away()): taken off and attached as a
//     first attach, tried as one beside the policy's other users, or deferred to the dual-policy
//     queue as the pair step defers it. Deferred where a first attach would differ.
//  2. A sub-interface placeholder beside a parent, or a parent beside sub-interfaces, whose policy
//     refuses it (refused_beside_parent(), refused_beside_subifs()): a first attach answers the
//     refusal; beside a placeholder, which a first attach takes for no policy, it is answered here.
//  3. A PWHE sub-interface placeholder beside its PWHE interface's policy, which takes none beside
//     it (pwhe_sub_refused_beside_parent()): answered here, unless the first attach's own checks
//     refuse it first. A PWHE line placeholder whose PWHE interface, as a fresh start has it at
//     the line's turn, holds a policy (pwhe_line_at_its_turn()): answered here; one refused by
//     the coexistence mode alone is attached as a first attach.
//  4. A PWHE sub-interface sent ahead of its PWHE interface (pwhe_sub_ahead_of_parent()), a lone
//     pair half (lone_pair_half()), a placeholder a first attach refuses before programming
//     anything (refused_as_first_attach()), or one that depends on nothing still to apply
//     (attaches_as_first()): attached as a first attach, as a fresh start attaches it.
//  5. A PWHE interface attached first whose policy its members or its sub-interfaces refuse
//     (pwhe_refused_ahead_of_subifs(), pwhe_refused_beside_handed_subifs()): answered here; one
//     ahead of sub-interfaces this replay has not named takes them off
//     (pwhe_ahead_of_unnamed_subifs()).
//  6. A placeholder of a shared instance's user beside a user named before it with another
//     policy (shared_instance_refusal()): answered here. A placeholder to be tried as a first
//     attach beside the policy's other users (to_try_as_first()): tried, and handed to
//     mark-and-sweep with them when it programs.
//  7. A restored record whose policy changed while the agent was down into one a first attach
//     refuses (changed_policy_refusal()), or a restored user of a shared instance given another
//     policy than the users named before it (shared_instance_refusal()): answered here;
//     mark-and-sweep takes it off.
//  8. A restored user of a shared instance, the first this replay names, given another policy
//     (instance_rebound_first()): the instance's other users taken off, tried as a first attach.
//     A restored record replaced while the agent was down, one whose members were cut short, a
//     line refused at its members, or one whose members' references moved
//     (replaced_while_away(), members_cut_short(), line_refused_at_members(), members_moved()):
//     taken off and attached as a first attach, or tried as one where mark-and-sweep applies the
//     policy elsewhere (first_attach_road()). So is a PWHE interface that re-applies as a first
//     attach (pwhe_reapplies_as_first()) and a pair half cut short (pair_half_cut_short()).
//  9. Anything else is applied over what it holds (apply_record()).
void replay_second_pass(batch *b, uint32_t i, uint64_t start_ms)
{
    if (b->replay_multi[i] && !b->rec_qos[i]) {
        // A restored pair given a single policy that other records hold too goes as a replaced
        // single record does: taken off and tried as a first attach, or handed to mark-and-sweep
        // with the policy's other users as a placeholder. Deferred, its refusal would come after
        // the replay had answered it done.
        const replacement replaced = replaced_while_away(*b, i, {{b->result.names[i], &b->phd[i]}});
        if (replaced == replacement::shared && tried_after_take_off(b, i)) {
            completion_trace(*b, i, start_ms);
            return;
        }
        if (replaced == replacement::shared && b->missing[i] == PLACEHOLDER) {
            apply_record(b, i, start_ms);
            return;
        }
        if (!(replaced == replacement::alone &&
              take_off_for_first_attach(b, i, {{b->result.names[i], &b->phd[i]}}))) {
            // The deferred add downloads the saved copy again: this download is not kept.
            release_policy(b->result.names[i], b->phd[i], &b->target[i]);
            b->status[i] = defer_saved_copy(*b, i, "%s - Unable to retrieve original init_data");
            return;
        }
    }
    // (A restored pair given another single policy is taken off above, and attached below as a
    // first attach.)
    copy_policy_name(b, i);
    if (placeholder_parent_refused_beside_subifs(*b, i)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - placeholder parent 0x%x refused beside its subifs",
                     b->ifh[i]);
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        b->status[i] = QOS_EA_ERR_BINDING_REFUSED;
        completion_trace(*b, i, start_ms);
        return;
    }
    if (parent_behind_subifs(b, i)) {
        // A first attach takes the placeholder ahead for no policy: the refusal it meets beside
        // the sub-interface is answered here, and nothing of this record holds the download.
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x behind its subifs' placeholders, refused",
                     b->ifh[i]);
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        b->status[i] = QOS_EA_ERR_BINDING_REFUSED;
        completion_trace(*b, i, start_ms);
        return;
    }
    if (line_ahead_of_main(b, i))
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - line 0x%x ahead of its main interface, taken off",
                     b->ifh[i]);
    switch (pwhe_line_at_its_turn(*b, i)) {
    case pwhe_line_judged::refused_by_main:
        if (drop_dummy_if_qos(b->rec_qos[i])) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - line 0x%x refused beside its PWHE interface",
                         b->ifh[i]);
            b->rec_qos[i] = nullptr;
            b->missing[i] = AS_NEW;
            release_policy(b->result.names[i], b->phd[i], &b->target[i]);
            b->status[i] = QOS_EA_ERR_NOT_PORT_SHAPER;
            completion_trace(*b, i, start_ms);
            return;
        }
        break;
    case pwhe_line_judged::first_attach:
        if (drop_dummy_if_qos(b->rec_qos[i])) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - line 0x%x refused by coexistence, added as new",
                         b->ifh[i]);
            b->rec_qos[i] = nullptr;
            b->missing[i] = AS_NEW;
        }
        break;
    case pwhe_line_judged::placeholder:
        break;
    }
    if (subif_ahead_of_parent(b, i))
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x ahead of its parent, which is taken off",
                     b->ifh[i]);
    if (parent_ahead_of_unnamed_subifs(b, i))
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x ahead of its subifs, which are taken off",
                     b->ifh[i]);
    bool beside_placeholder = false;
    if ((refused_beside_parent(*b, i, &beside_placeholder) ||
         refused_beside_subifs(*b, i, &beside_placeholder)) &&
        drop_dummy_if_qos(b->rec_qos[i])) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused beside another policy, added as new",
                     b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
        if (beside_placeholder) {
            // The other side is a placeholder, which a first attach takes for no policy: the
            // refusal its attach will meet after the replay is answered here, and nothing of
            // this record holds the download.
            release_policy(b->result.names[i], b->phd[i], &b->target[i]);
            b->status[i] = QOS_EA_ERR_BINDING_REFUSED;
            completion_trace(*b, i, start_ms);
            return;
        }
    }
    if (qos_rc refusal = pwhe_sub_refused_beside_parent(*b, i)) {
        // A refusal the first attach's own checks meet first is left to that attach.
        bool checks_refuse = qos_ea_caps_add_check(b->ifh[i], b->init[i], b->dir[i], b->phd[i],
                                                   b->target[i], b->rec[i]) != QOS_EA_OK;
        if (drop_dummy_if_qos(b->rec_qos[i])) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused beside its PWHE interface: %s",
                         b->ifh[i], cerr_strerror(refusal));
            b->rec_qos[i] = nullptr;
            b->missing[i] = AS_NEW;
            if (!checks_refuse) {
                release_policy(b->result.names[i], b->phd[i], &b->target[i]);
                b->status[i] = refusal;
                completion_trace(*b, i, start_ms);
                return;
            }
        }
    }
    if (pwhe_sub_ahead_of_parent(b, i)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x ahead of its PWHE interface, added as new",
                     b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
    }
    if (lone_pair_half(*b, i) && drop_dummy_if_qos(b->rec_qos[i])) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x one half of a pair, added as new", b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
    }
    if (refused_as_first_attach(*b, i) && drop_dummy_if_qos(b->rec_qos[i])) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused as a first attach, added as new",
                     b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
    }
    if (attaches_as_first(*b, i) && drop_dummy_if_qos(b->rec_qos[i])) {
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - ifh 0x%x depends on nothing still to apply, added as new", b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
    }
    qos_rc refusal = pwhe_refused_ahead_of_subifs(*b, i);
    const char *pwhe_why = "on its members ahead of its subifs";
    if (!refusal && (refusal = pwhe_refused_beside_handed_subifs(*b, i)))
        pwhe_why = "beside its subifs' placeholders";
    if (refusal && (b->missing[i] == AS_NEW || drop_dummy_if_qos(b->rec_qos[i]))) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused %s: %s", b->ifh[i], pwhe_why,
                     cerr_strerror(refusal));
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        b->status[i] = refusal;
        completion_trace(*b, i, start_ms);
        return;
    }
    if (pwhe_ahead_of_unnamed_subifs(b, i))
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x ahead of its subifs, which are taken off",
                     b->ifh[i]);
    if (b->missing[i] == PLACEHOLDER) {
        if (qos_rc refusal = shared_instance_refusal(*b, i)) {
            // Left unnamed: mark-and-sweep drops the placeholder, and nothing is held.
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x refused beside its instance: %s",
                         b->ifh[i], cerr_strerror(refusal));
            release_policy(b->result.names[i], b->phd[i], &b->target[i]);
            b->status[i] = refusal;
            completion_trace(*b, i, start_ms);
            return;
        }
    }
    if (to_try_as_first(*b, i) && tried_as_first(b, i)) {
        completion_trace(*b, i, start_ms);
        return;
    }
    qos_rc changed = changed_policy_refusal(*b, i);
    if (qos_rc refusal = changed ? changed : shared_instance_refusal(*b, i)) {
        // Not named by the replay: mark-and-sweep takes what it programmed off, and nothing of
        // the interface is held, as on a fresh start.
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x changed into a policy refused: %s", b->ifh[i],
                     cerr_strerror(refusal));
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        b->status[i] = refusal;
        completion_trace(*b, i, start_ms);
        return;
    }
    if (instance_rebound_first(*b, i) && take_off_other_users(b, i)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x first user of its instance, tried as new",
                     b->ifh[i]);
        if (tried_after_take_off(b, i)) {
            completion_trace(*b, i, start_ms);
            return;
        }
        apply_record(b, i, start_ms);
        return;
    }
    replacement replaced = replaced_while_away(*b, i, {{b->result.names[i], &b->phd[i]}});
    const cut_short members = first_attach_road(*b, i, members_cut_short(*b, i));
    const cut_short line = first_attach_road(*b, i, line_refused_at_members(*b, i));
    const cut_short moved = first_attach_road(*b, i, members_moved(*b, i));
    if (replaced == replacement::shared || members == cut_short::try_first ||
        line == cut_short::try_first || moved == cut_short::try_first) {
        if (tried_after_take_off(b, i)) {
            completion_trace(*b, i, start_ms);
            return;
        }
    } else if (pwhe_reapplies_as_first(*b, i) || line == cut_short::attach_first ||
               moved == cut_short::attach_first || members == cut_short::attach_first ||
               replaced == replacement::alone || pair_half_cut_short(*b, i))
        (void)take_off_for_first_attach(b, i, {{b->result.names[i], &b->phd[i]}});
    apply_record(b, i, start_ms);
}

} // namespace caps_batch

using namespace caps_batch;

bool qos_ea_caps_replay_parents_unnamed()
{
    std::vector<parent_key> unnamed;
    for (const parent_key &k : refused_before_named) {
        if_qos *parent = nullptr;
        if (qos_util_search_if_qos(k.ifh, 0, 0, k.dir, &parent, nullptr) == QOS_EA_OK && parent &&
            parent->instance_type != IF_QOS_INSTANCE_DUMMY &&
            !(parent->flags & IF_QOS_FLAG_REPLAYED))
            unnamed.push_back(k);
    }
    refused_before_named.clear();
    unnamed_by_last_replay = std::move(unnamed);
    return !unnamed_by_last_replay.empty();
}
