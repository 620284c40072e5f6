// The interface manager's caps-add batch: every record is checked, the policies of the whole
// batch are downloaded in one call, each surviving record goes to qos_ea_caps_add() (or, for a
// classification-plus-queuing pair, through the dual-policy step here) and the batch gets one
// reply with one status per record.
//
// The message is outside input: records are reached through the bounds-checked iterator, and a
// record that cannot be reached, or whose init data is shorter than its header, is answered
// 0x4fe10400 without being downloaded. Every outcome, an allocation failure included, ends in
// the reply.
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
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/im/imc.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

namespace
{

// Set by a replay record that a later replay can mend, read at the end of the replay.
bool retry_im_resync = false;

constexpr uint32_t TR_CAPS_SEARCH_FAILED = 0x903401; // (ifh, dir, rc)
constexpr uint32_t TR_CAPS_ALREADY = 0x903402;       // (ifh, dir, flags)
constexpr uint32_t TR_CAPS_START = 0x903403;         // (index, count, ifh, dir, policy, intf_type)
constexpr uint32_t TR_CAPS_DONE = 0x903404;  // (rc, index, elapsed_ms, ifh, dir, policy, intf_type)
constexpr uint32_t TR_CAPS_ALLOC = 0x903405; // (count)
constexpr uint32_t TR_CAPS_PLACEHOLDER = 0x903406; // (ifh, dir): replayed as a placeholder

constexpr qos_rc DOWNLOAD_RESYNC_CODE = 0xcfeaa000;
constexpr uint32_t HDR_SUBSCRIBER_PARENT = 0x20;
constexpr uint64_t SLOW_ADD_MS = 60000;
// A PWHE record names at most this many underlying members (one member slot each).
constexpr uint32_t MAX_MEMBERS = 64;

bool is_np_virtual_hdr_type(uint16_t t)
{
    return t == 37 || t == 78;
}

bool is_pwhe_record(const qos_ea_init_data_hdr &h, uint32_t mapped)
{
    return h.intf_type == 82 || h.intf_type == 84 ||
           (h.parent_intf_type == 82 && h.intf_type == 25) ||
           mapped == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// How a replayed record goes whose interface the checkpoint held no record of.
enum : uint8_t {
    RESTORED = 0,    // a record was found (or none is looked for)
    AS_NEW = 1,      // added as a first attach
    PLACEHOLDER = 2, // a placeholder made by the first pass, for mark-and-sweep
};

// The per-record arrays of one batch, zero-filled; freed by release().
struct batch {
    uint32_t count = 0;
    bool replay = false;
    uint32_t *status = nullptr;
    uint32_t *ifh = nullptr;
    uint8_t **init = nullptr;
    uint64_t *size = nullptr;
    uint64_t *phd = nullptr;
    qos_target *target = nullptr;
    if_qos **rec_qos = nullptr;
    uint8_t *skip = nullptr;
    uint32_t *getpol = nullptr;
    caps_target_info *tgt = nullptr;
    qos_ea_init_data_hdr *hdr = nullptr; // host-order copies of the headers
    const im_caps_record **rec = nullptr;
    uint32_t *dir = nullptr;
    uint32_t *replay_multi = nullptr;
    uint8_t *missing = nullptr; // replay: how a record without a restored if_qos goes (above)
    // Replay: the interface records (placeholders included) holding each policy name when the
    // batch's attaches began.
    std::unordered_map<std::string, uint32_t> policy_users;
    uint32_t turn = 0; // the second pass's handling turn (handling_turn())
    init_data_result result{};
    uint64_t scratch[8]{};
};

template <typename T> bool alloc(T **p, uint32_t n)
{
    *p = static_cast<T *>(calloc(n, sizeof(T)));
    return *p != nullptr;
}

bool batch_alloc(batch *b)
{
    if (plat::fault_hit("caps_batch_alloc"))
        return false;
    uint32_t n = b->count;
    return alloc(&b->status, n) && alloc(&b->ifh, n) && alloc(&b->init, n) && alloc(&b->size, n) &&
           alloc(&b->phd, n) && alloc(&b->target, n) && alloc(&b->rec_qos, n) &&
           alloc(&b->skip, n) && alloc(&b->getpol, n) && alloc(&b->tgt, n) && alloc(&b->hdr, n) &&
           alloc(&b->rec, n) && alloc(&b->dir, n) &&
           (!b->replay || (alloc(&b->replay_multi, n) && alloc(&b->missing, n)));
}

void free_result(batch *b)
{
    init_data_result &r = b->result;
    free(r.handles);
    if (r.names) {
        for (uint32_t i = 0; i < r.num_names; i++)
            free(r.names[i]);
        free(r.names);
    }
    if (r.second) {
        for (uint32_t i = 0; i < r.num_names; i++) {
            for (uint16_t k = 0; k < r.second[i].count; k++)
                free(r.second[i].entries[k].name);
            free(r.second[i].entries);
        }
        free(r.second);
    }
    r = init_data_result{};
}

void batch_release(batch *b)
{
    if (b->tgt) {
        for (uint32_t i = 0; i < b->count; i++)
            free(b->tgt[i].member_info);
    }
    free_result(b);
    free(b->status);
    free(b->ifh);
    free(b->init);
    free(b->size);
    free(b->phd);
    free(b->target);
    free(b->rec_qos);
    free(b->skip);
    free(b->getpol);
    free(b->tgt);
    free(b->hdr);
    free(b->rec);
    free(b->dir);
    free(b->replay_multi);
    free(b->missing);
    if (b->replay)
        qos_ea_free_init_data_bufs();
}

// Sends one reply for every record the batch declares: the status (code) of each record, the
// handle where the record could be read. `last` names the proto and caps id answered.
void send_reply(const batch &b, const uint32_t *status, const im_caps_record *last)
{
    im_notif_reply reply;
    if (im_reply_create(&reply, IM_CMD_CAPS_ADD, qos_ea_imc_cb_handle, b.count,
                        IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_MEMBERS) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory for the reply of %u records\n", b.count);
        return;
    }
    for (uint32_t i = 0; i < b.count; i++)
        im_reply_set_record(&reply, i, b.ifh ? b.ifh[i] : 0, status[i]);
    if (last)
        im_reply_set_source(&reply, last->proto, last->caps);
    qos_ea_im_send_reply(&reply, b.count);
    im_reply_release(&reply, b.count);
    for (uint32_t i = 0; i < b.count; i++)
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - status[%d] = %s", i, cerr_strerror(status[i]));
}

// The arrays could not be had: every record is answered "no memory" rather than left unanswered.
void reply_no_memory(const im_caps_record *first, size_t msg_bytes, uint32_t count)
{
    im_notif_reply reply;
    if (im_reply_create(&reply, IM_CMD_CAPS_ADD, qos_ea_imc_cb_handle, count,
                        IM_REPLY_HANDLES | IM_REPLY_STATUS) != QOS_EA_OK) {
        qos_ea_im_refuse_batch(IM_CMD_CAPS_ADD, first, msg_bytes, QOS_RC_NO_MEMORY);
        return;
    }
    im_batch_iter it;
    bool readable = im_batch_begin(&it, first, msg_bytes, IM_COUNT_U32, nullptr) == QOS_EA_OK;
    const im_caps_record *last = first;
    for (uint32_t i = 0; i < count; i++) {
        const im_caps_record *rec = nullptr;
        if (readable && (im_batch_next(&it, &rec) != QOS_EA_OK || !rec))
            readable = false;
        if (readable)
            last = rec;
        im_reply_set_record(&reply, i, readable ? rec->ifh : 0, QOS_RC_NO_MEMORY);
    }
    im_reply_set_source(&reply, last->proto, last->caps);
    qos_ea_im_send_reply(&reply, count);
    im_reply_release(&reply, count);
}

void answer(batch *b, uint32_t i, qos_rc code)
{
    b->status[i] = code;
    b->getpol[i] = code ? code : QOS_EA_ERR_INVALID;
    b->skip[i] = 1;
}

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
constexpr uint32_t HANDLING_TURNS = 3;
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
    uint32_t kind;
    switch (b.rec_qos[i]->mapped_ift) {
    case TSR_PM_MAPPED_IFT_MAIN:
        kind = BSDB_KIND_PORT_MAIN;
        break;
    case TSR_PM_MAPPED_IFT_BUNDLE:
        kind = BSDB_KIND_BUNDLE_MAIN;
        break;
    default:
        return false;
    }
    if (attach_common::pending_port_shaper(reinterpret_cast<const void *>(b.phd[i]),
                                           b.hdr[i].qos_bw_kbps))
        return false;
    bsdb *db = nullptr;
    if (bsdb_search(kind, b.ifh[i], b.dir[i], &db, 0) == QOS_EA_OK && db != nullptr &&
        db->hash != nullptr && hash_num_entries(db->hash) != 0)
        return true;
    *beside_placeholder = placeholder_subif_ahead(b, i);
    return *beside_placeholder;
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

// A placeholder the first pass made for a policy that is one half of a classification-plus-queuing
// pair (it sets the traffic class or matches it, not both). Its first attach holds it waiting for
// the other half and programs nothing, so it takes the first attach's road, as on a start without
// checkpoint: mark-and-sweep's re-application would attach it as a single policy.
bool lone_pair_half(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != PLACEHOLDER || !b.rec_qos[i] ||
        b.rec_qos[i]->instance_type != IF_QOS_INSTANCE_DUMMY)
        return false;
    qos_ea_policy_type_info t{};
    if (qos_ea_walk_get_policy_type(reinterpret_cast<const void *>(b.phd[i]), 0, &b.target[i],
                                    &t) != QOS_EA_OK)
        return false; // the re-application meets the same failure
    return (t.sets_traffic_class != 0) != (t.matches_traffic_class != 0);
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

// Outside the replay, a placeholder shown inconsistent (a policy that could not be applied) holds
// nothing: a caps add of its interface attaches in its place, answering what that attach
// answers. One waiting for mark-and-sweep, or holding subscribers, is left alone.
bool placeholder_to_replace(const if_qos *found)
{
    const uint16_t kept = IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REMOVE_NEEDED;
    return found->instance_type == IF_QOS_INSTANCE_DUMMY && !(found->flags & kept);
}

// PWHE replicated record: its members go into the target record. Returns 0, or the record's
// answer.
qos_rc fill_pwhe_members(batch *b, uint32_t i, const im_batch_iter &it)
{
    const im_caps_record *rec = b->rec[i];
    caps_target_info &t = b->tgt[i];
    uint32_t n = rec->latest.count;
    if (n == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Zero UL intf count received from IM during caps add for ifh: 0x%x, "
                     "repl type: %u, IM resync done: %u",
                     rec->ifh, rec->repl_type, 0u);
        return QOS_EA_ERR_INVALID;
    }
    if (n > MAX_MEMBERS || im_batch_check_ul_list(&it, &rec->latest) != QOS_EA_OK)
        return QOS_EA_ERR_INVALID;
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - UL intf count %d received from IM during caps add for ifh: 0x%x, repl "
                 "type: %u",
                 n, rec->ifh, rec->repl_type);
    t.intf_type = b->hdr[i].intf_type;
    t.mbr_count = n;
    t.dir = b->dir[i];
    memcpy(t.caps_add_extra, &b->target[i], sizeof(t.caps_add_extra));
    t.member_info = static_cast<qos_ea_member_info *>(calloc(n, sizeof(qos_ea_member_info)));
    if (!t.member_info) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - calloc failed for member_info for ifh: 0x%x, ul intf count: %u",
                     rec->ifh, n);
        return QOS_RC_NO_MEMORY;
    }
    // A member the fill could not describe (or did not reach) would be attached with no type,
    // or passed over while the record is answered done: the record is answered with the code.
    qos_rc rc = qos_ea_fill_member_info(&t, &rec->latest, &b->hdr[i]);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_fill_member_info() failed 0x%x (%s)", rc,
                     cerr_strerror(rc));
    return rc;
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

// First pass over record i. Returns false when the batch is to be answered at once (the gate
// refused its last record).
bool first_pass(batch *b, uint32_t i, const im_batch_iter &it)
{
    const im_caps_record *rec = b->rec[i];
    uint32_t caps_type = qos_ea_caps_to_qos_caps_type(rec->caps);
    if (caps_type != 0 && caps_type != 1) {
        answer(b, i, QOS_EA_ERR_INVALID);
        return true;
    }
    uint32_t dir = caps_type;
    b->dir[i] = dir;
    b->ifh[i] = rec->ifh;
    caps_target_info &t = b->tgt[i];
    if (im_batch_record_hdr(&it, rec, &b->hdr[i]) != QOS_EA_OK) {
        // Init data missing, shorter than its header or outside the message: nothing to read.
        answer(b, i, QOS_EA_ERR_INVALID);
        return true;
    }
    // The member list is read later (bundle member slots, PWHE members): whatever it points at
    // must lie inside the message.
    if (im_batch_check_ul_list(&it, &rec->latest) != QOS_EA_OK) {
        answer(b, i, QOS_EA_ERR_INVALID);
        return true;
    }
    b->init[i] = rec->init_data;
    b->size[i] = rec->init_data_size_bytes;

    int32_t replay_flag = 0;
    qos_rc gate = qos_ea_state_caps_handler(IM_CMD_CAPS_ADD, rec->ifh, dir, &replay_flag, nullptr);
    if (gate != QOS_EA_OK) {
        // The interface manager learns only that the record was refused, never the gate's own
        // code (11 during a modification).
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - EA state is not ready rc: %s", cerr_strerror(gate));
        answer(b, i, QOS_EA_ERR_INVALID);
        return i + 1 != b->count;
    }
    const qos_ea_init_data_hdr &h = b->hdr[i];
    memcpy(t.init_data, &h, sizeof(t.init_data));
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - caps_add %d of %d: ifh: %x dir: %d policy: %s instance: %s intf_type %u "
                 "qos_bw: %u",
                 i, b->count, rec->ifh, dir, h.policy_name, h.instance_name, h.intf_type,
                 h.qos_bw_kbps);
    if (dir == 0 && (h.attach_flags & HDR_SUBSCRIBER_PARENT)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - No QoS support on subscriber parent interfaces in ingress direction\n");
        answer(b, i, ERR_SUBSCRIBER_PARENT_INGRESS);
        return true;
    }
    if (is_np_virtual_hdr_type(h.intf_type) &&
        !qos_ea_engine_is_all_np_virtual_interface_supported()) {
        answer(b, i, QOS_EA_OK);
        return true;
    }
    b->status[i] = qos_util_search_if_qos(rec->ifh, 0, 0, dir, &b->rec_qos[i], nullptr);
    if (b->replay && b->status[i] == QOS_EA_OK)
        replay_multi_lookup(b, i);
    if (b->status[i] != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_SEARCH_FAILED, rec->ifh, dir, b->status[i]);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed ifh 0x%x dir %d rc 0x%x",
                     rec->ifh, dir, b->status[i]);
        answer(b, i, b->status[i]);
        return true;
    }
    if_qos *found = b->rec_qos[i];
    if (found && !b->replay && placeholder_to_replace(found)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x shown inconsistent, attached anew", rec->ifh);
        remove_dummy_if_qos(found);
        found = b->rec_qos[i] = nullptr;
    }
    if (found && !b->replay) {
        if (found->flags & IF_QOS_FLAG_DUMMY_PARENT) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Cannot add policy as subscribers present under interface\n");
            answer(b, i, QOS_EA_ERR_SUBSCRIBERS_PRESENT);
            return true;
        }
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_ALREADY, rec->ifh, dir, uint32_t(found->flags));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos already configed flags 0x%x",
                     uint32_t(found->flags));
        answer(b, i, QOS_EA_OK);
        return true;
    }
    ifh_info_t info{};
    qos_rc rc = QOS_EA_OK;
    if (!found && b->replay && !b->replay_multi[i]) {
        if (!replay_placeholder(b, i, &found))
            return true;
    }
    rc = ifh_info(rec->ifh, &info);
    if (rc != QOS_EA_OK) {
        // The record cannot be placed: answered with the query's code, not added on handle 0.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", rec->ifh, rc,
                     cerr_strerror(rc));
        answer(b, i, rc);
        return true;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - ifh 0x%x mapped_ift %d", rec->ifh, info.pm_type);
    b->target[i] = qos_target{};
    b->target[i].type = 0;
    b->target[i].ifh = rec->ifh;
    b->target[i].caps = caps_type;
    t.ifh = rec->ifh;
    t.keep_failed_members = rec->keep_failed_members;
    if (rec->repl_type == IM_REPL_TYPE_LISTS && is_pwhe_record(h, info.pm_type)) {
        rc = fill_pwhe_members(b, i, it);
        if (rc != QOS_EA_OK)
            answer(b, i, rc);
    }
    return true;
}

void release_policy(const char *name, uint64_t handle, const qos_target *target)
{
    if (name && name[0])
        (void)qos_client_free_policy_hd(name, reinterpret_cast<const void *>(handle), target,
                                        nullptr);
}

// Replay: the saved copy of record i's init data goes to the dual-policy defer queue, with the
// members the record lists.
qos_rc defer_saved_copy(const batch &b, uint32_t i, const char *missing_text)
{
    const void *buf = nullptr;
    uint64_t size = 0;
    if (qos_ea_get_init_data_buf(&buf, &size) != 1 || !buf) {
        qos_ea_debug(QOS_EA_DBG_ERROR, missing_text);
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_queue_dual_policy_add(b.ifh[i], b.dir[i], buf, size, b.rec[i]);
    return QOS_EA_OK;
}

multi_policy_info seq_info(uint32_t seq, const char *name)
{
    multi_policy_info mp{};
    mp.policy_type = 1;
    mp.seq_id = seq;
    snprintf(mp.policy_name, sizeof(mp.policy_name), "%s", name);
    return mp;
}

struct dual_pair {
    uint64_t seq1_handle, seq2_handle;
    const char *seq1_name, *seq2_name;
};

// Classifies P1 and P2 into classification (sets the traffic class) and queuing (matches it).
qos_rc classify_pair(uint64_t h1, const char *n1, uint64_t h2, const char *n2,
                     const qos_target *target, dual_pair *out)
{
    qos_ea_policy_type_info t[2]{};
    const uint64_t handles[2] = {h1, h2};
    for (int k = 0; k < 2; k++) {
        qos_rc rc = qos_ea_walk_get_policy_type(reinterpret_cast<const void *>(handles[k]), 0,
                                                target, &t[k]);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  Unable to determing multi pol type, rc = %s",
                         cerr_strerror(rc));
            return rc;
        }
        if (t[k].sets_traffic_class && t[k].matches_traffic_class) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Invalid multi policy type.cannot have both set and match "
                         "traffic-class in the same policy");
            return ERR_MULTI_SET_AND_MATCH;
        }
    }
    bool p1_sets = t[0].sets_traffic_class && !t[1].sets_traffic_class &&
                   t[1].matches_traffic_class && !t[0].matches_traffic_class;
    bool p2_sets = t[1].sets_traffic_class && !t[0].sets_traffic_class &&
                   t[0].matches_traffic_class && !t[1].matches_traffic_class;
    if (!p1_sets && !p2_sets) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid dual policy combination");
        return ERR_MULTI_COMBINATION;
    }
    *out = p1_sets ? dual_pair{h1, h2, n1, n2} : dual_pair{h2, h1, n2, n1};
    return QOS_EA_OK;
}

// Replay of a pair after its queuing policy was re-added: re-adds the classification policy. A
// pair whose either half changed while the agent was down keeps that half's record marked for
// remove and add: mark-and-sweep applies the pair again, every removal before the adds, as a
// policy change does (an interface's own remove and add would find the other interfaces' records
// still holding the old key-manager program).
qos_rc replay_classification(batch *b, uint32_t i, const dual_pair &p, const if_qos *seq2_rec,
                             const qos_target &target, bool *seq1_taken)
{
    constexpr uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    *seq1_taken = false;
    multi_policy_info mp1 = seq_info(1, p.seq1_name);
    if_qos *seq1_rec = nullptr;
    (void)qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &seq1_rec, &mp1);
    if (seq2_rec && seq1_rec && (seq2_rec->flags & remove_add) == remove_add) {
        // The classification half cannot be replayed over a queuing half that was not: it is
        // kept as restored, with the policy the re-application attaches it with.
        seq1_rec->flags |= IF_QOS_FLAG_REPLAYED;
        seq1_rec->policy_handle = reinterpret_cast<void *>(p.seq1_handle);
        *seq1_taken = true;
        return QOS_EA_OK;
    }
    qos_rc rc = qos_ea_caps_add(b->ifh[i], b->init[i], b->dir[i], p.seq1_handle, seq1_rec, nullptr,
                                target, b->rec[i], &mp1);
    if (rc != QOS_EA_OK)
        return rc; // a replayed add keeps no policy on failure: still the step's to release
    *seq1_taken = true;
    return QOS_EA_OK;
}

// A policy the download holds for record i: its name and handle.
struct held_policy {
    const char *name;
    uint64_t *handle;
};

// How replaced_while_away() finds record i.
enum class replacement { none, alone, shared };
replacement replaced_while_away(const batch &b, uint32_t i,
                                std::initializer_list<held_policy> policies);
bool take_off_for_first_attach(batch *b, uint32_t i, std::initializer_list<held_policy> held);
const if_qos *restored_own_record(const batch &b, uint32_t i);
bool parent_settled(const batch &b, uint32_t i);

// The refusal a first attach of a pair on record i's interface meets by its kind or direction
// alone (a kind that takes no pair, or ingress), before anything is programmed, when the
// interface's own single record was restored below a settled parent: the pair replaced it while
// the agent was down, and its deferred add would meet the refusal only after the replay had
// answered it done. 0 otherwise.
qos_rc pair_refused_by_kind(const batch &b, uint32_t i)
{
    ifh_info_t info{};
    if (!restored_own_record(b, i) || !parent_settled(b, i) ||
        ifh_info(b.ifh[i], &info) != QOS_EA_OK)
        return QOS_EA_OK;
    if (info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE && info.pm_type != TSR_PM_MAPPED_IFT_MAIN &&
        info.pm_type != TSR_PM_MAPPED_IFT_SUB && info.pm_type != TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return ERR_MULTI_INTF;
    return b.dir[i] != 1 ? ERR_MULTI_INGRESS : QOS_EA_OK;
}

// The dual-policy step of record i. The downloaded pair is released on every failure; once an
// add took a policy it is that add's (its failure path releases it), so each policy is released
// exactly once.
qos_rc process_multi_policy(batch *b, uint32_t i)
{
    qos_target target{};
    target.ifh = b->ifh[i];
    target.caps = b->dir[i];
    uint64_t h1 = b->result.handles[i];
    const char *n1 = b->result.names[i];
    const qos_client_policy_entry &second = b->result.second[i].entries[0];
    uint64_t h2 = second.handle;
    const char *n2 = second.name;
    bool p1_owned = true, p2_owned = true; // still ours to release on failure

    // A pair the replay finds no record of (the checkpoint never held it, or the agent died before
    // it was attached) is attached as a first attach with the batch's record, in place of the
    // placeholder the first pass made: the deferred add that restores a pair has no member list,
    // and a bundle's members would never be programmed.
    bool replaying = b->replay && b->missing[i] != AS_NEW;
    if (replaying) {
        multi_policy_info k2 = seq_info(2, ""), k1 = seq_info(1, "");
        if_qos *r2 = nullptr, *r1 = nullptr;
        (void)qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &r2, &k2);
        (void)qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &r1, &k1);
        if (!r1 && !r2 && b->missing[i] == PLACEHOLDER && b->rec_qos[i] &&
            b->rec_qos[i]->instance_type == IF_QOS_INSTANCE_DUMMY &&
            drop_dummy_if_qos(b->rec_qos[i])) {
            b->rec_qos[i] = nullptr;
            b->missing[i] = AS_NEW;
            replaying = false;
        } else if (!r1 && !r2 &&
                   replaced_while_away(*b, i, {{n1, &h1}, {n2, &h2}}) == replacement::alone &&
                   take_off_for_first_attach(b, i, {{n1, &h1}, {n2, &h2}})) {
            // A single policy the pair replaced while the agent was away: its record is off, and
            // the pair is attached as a first attach, answering what a fresh start answers.
            replaying = false;
        } else if (qos_rc refusal = !r1 && !r2 ? pair_refused_by_kind(*b, i) : QOS_EA_OK) {
            // Not named by the replay: mark-and-sweep takes the restored record off, and nothing
            // of the interface is held, as on a fresh start.
            release_policy(n1, h1, &target);
            release_policy(n2, h2, &target);
            return refusal;
        } else if ((r1 != nullptr) != (r2 != nullptr) &&
                   ((r1 ? r1 : r2)->flags & IF_QOS_FLAG_SECOND_PENDING) &&
                   take_off_for_first_attach(b, i, {{n1, &h1}, {n2, &h2}})) {
            // A lone half that waited for its partner, programming nothing, and whose pair came
            // while the agent was away: the pair is attached as a first attach, as a fresh start
            // attaches it, so that its members are programmed within the replay (the lines on a
            // bundle are judged on them there), not by the deferred add after it.
            replaying = false;
        } else if (!r1 || !r2) {
            release_policy(n1, h1, &target);
            release_policy(n2, h2, &target);
            return defer_saved_copy(*b, i, "%s - Unable to retrieve original init_data");
        }
    }
    dual_pair p{};
    qos_rc rc = classify_pair(h1, n1, h2, n2, &target, &p);
    if (rc == QOS_EA_OK && !qos_ea_check_seq1_seq2_mapping(p.seq1_name, p.seq2_name)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Seq1:%s already associated with a different policy:%s",
                     p.seq1_name, p.seq2_name);
        rc = ERR_MULTI_SEQ1_TAKEN;
    }
    if (rc == QOS_EA_OK) {
        multi_policy_info mp2 = seq_info(2, p.seq2_name);
        if_qos *seq2_rec = nullptr;
        if (replaying)
            (void)qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &seq2_rec, &mp2);
        rc = replaying || !b->replay
                 ? qos_ea_caps_add(b->ifh[i], b->init[i], b->dir[i], p.seq2_handle, seq2_rec,
                                   nullptr, target, b->rec[i], &mp2)
                 : qos_ea_caps_add_new(b->ifh[i], b->init[i], b->dir[i], p.seq2_handle, nullptr,
                                       target, b->rec[i], &mp2);
        // The add releases the queuing policy itself when it fails outside replay.
        (p.seq2_handle == h1 ? p1_owned : p2_owned) = replaying && rc != QOS_EA_OK;
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Caps add for queuing (seq 2) policy :%s failed, rc = %s",
                         p.seq2_name, cerr_strerror(rc));
        } else if (replaying) {
            bool seq1_taken = false;
            rc = replay_classification(b, i, p, seq2_rec, target, &seq1_taken);
            if (seq1_taken)
                (p.seq1_handle == h1 ? p1_owned : p2_owned) = false;
            if (rc == QOS_EA_OK)
                rc = qos_ea_insert_update_seq1_seq2_mapping_entry(p.seq1_name, p.seq2_name);
            if (rc == QOS_EA_OK)
                return QOS_EA_OK;
        } else {
            multi_policy_info mp1 = seq_info(1, p.seq1_name);
            rc = !b->replay ? qos_ea_caps_add(b->ifh[i], b->init[i], b->dir[i], p.seq1_handle,
                                              nullptr, nullptr, target, b->rec[i], &mp1)
                            : qos_ea_caps_add_new(b->ifh[i], b->init[i], b->dir[i], p.seq1_handle,
                                                  nullptr, target, b->rec[i], &mp1);
            (p.seq1_handle == h1 ? p1_owned : p2_owned) = false;
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Caps add for classification (seq 1) :%s failed, rc = %s",
                             p.seq1_name, cerr_strerror(rc));
                uint32_t key[2] = {1, 2};
                qos_rc urc = qos_ea_caps_remove_internal(b->ifh[i], b->dir[i], key);
                if (urc != QOS_EA_OK)
                    qos_ea_debug(QOS_EA_DBG_ERROR,
                                 "%s - Failed to rollback applied qeueuing (seq 2) policy %s, "
                                 "on ifh = %x, rc = %s",
                                 p.seq2_name, b->ifh[i], cerr_strerror(urc));
            } else {
                rc = qos_ea_insert_update_seq1_seq2_mapping_entry(p.seq1_name, p.seq2_name);
                if (rc == QOS_EA_OK) {
                    // Made during the replay, so named by it: mark-and-sweep keeps both.
                    if (b->replay)
                        for (multi_policy_info *k : {&mp2, &mp1}) {
                            if_qos *made = nullptr;
                            if (qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &made, k) ==
                                    QOS_EA_OK &&
                                made)
                                made->flags |= IF_QOS_FLAG_REPLAYED;
                        }
                    return QOS_EA_OK;
                }
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Failed to add/update seq1-seq2:%s-%s in mapping hashing entry",
                             p.seq1_name, p.seq2_name);
                qos_rc urc = qos_ea_caps_remove(b->ifh[i], b->dir[i]);
                if (urc != QOS_EA_OK)
                    qos_ea_debug(QOS_EA_DBG_ERROR,
                                 "%s - Caps remove for Existing policy failed, rc = %s",
                                 cerr_strerror(urc));
            }
        }
    }
    if (p1_owned)
        release_policy(n1, h1, &target);
    if (p2_owned)
        release_policy(n2, h2, &target);
    if (replaying)
        (void)defer_saved_copy(*b, i, "%s - Failed to get original init_data");
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  Failed to process multi-policy add, rc = %s",
                 cerr_strerror(rc));
    return rc;
}

// The record a first attach of (ifh, dir) made: a single policy's, or that of a pair's half the
// attach holds waiting for the other half.
if_qos *made_record(uint32_t ifh, uint32_t dir)
{
    if_qos *made = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &made, nullptr) == QOS_EA_OK && made)
        return made;
    for (uint32_t seq : {1u, 2u}) {
        multi_policy_info key = seq_info(seq, "");
        if (qos_util_search_if_qos(ifh, 0, 0, dir, &made, &key) == QOS_EA_OK && made)
            return made;
    }
    return nullptr;
}

// The card's name of an interface, else its handle.
std::string intf_label(uint32_t ifh)
{
    char name[64] = {};
    uint32_t result = 0;
    if (imc_interface_name(nullptr, 1, &ifh, 0, name, &result) == 0 && result == 0 && name[0])
        return name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", ifh);
    return hex;
}

// A refused binding reaches the operator in the system log, as a refused verification does:
// the interface, the direction, the policy and, where the stores show it, the interface whose
// policy it meets (the interface's parent, or one of its sub-interfaces); otherwise the code's
// sentence names the rules (a policy pair, PWHE coexistence).
void report_binding_refusal(const batch &b, uint32_t i)
{
    const qos_ea_init_data_hdr &h = b.hdr[i];
    uint32_t ifh = b.ifh[i], dir = b.dir[i];
    std::string what = std::string("Policy: ") + h.policy_name + " on " + intf_label(ifh) +
                       (dir ? " output" : " input");
    if_qos *other = nullptr;
    std::string whose;
    if (h.parent_ifhandle &&
        qos_util_search_if_qos(h.parent_ifhandle, 0, 0, dir, &other, nullptr) == QOS_EA_OK && other)
        whose = "its parent interface " + intf_label(h.parent_ifhandle);
    for (if_qos *r = qos_util_get_if_qos_list_head(); !other && r; r = r->next)
        if (placeholder_hdr(r).parent_ifhandle == ifh && r->dir == dir && r->ifh != ifh &&
            r->ul_ifh == 0) {
            other = r;
            whose = "its sub-interface " + intf_label(r->ifh);
        }
    if (other)
        what += ": " + whose + " carries policy " + other->policy_name + " in this direction";
    tarn_errmsg(&tarn_msg_rec_qos_ea_verify_failed, QOS_EA_VERIFY_SYSLOG_LEVEL, what.c_str(),
                cerr_strerror(QOS_EA_ERR_BINDING_REFUSED));
}

void completion_trace(const batch &b, uint32_t i, uint64_t start_ms)
{
    uint64_t elapsed_ms = plat::now_ms() - start_ms;
    const qos_ea_init_data_hdr &h = b.hdr[i];
    qos_rc st = b.status[i];
    if (st == QOS_EA_ERR_BINDING_REFUSED)
        report_binding_refusal(b, i);
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_CAPS_DONE, st, i, elapsed_ms, b.ifh[i], b.dir[i],
                 h.policy_name, uint32_t(h.intf_type));
    if (st == QOS_EA_OK && elapsed_ms <= SLOW_ADD_MS)
        return;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_DONE, st, i, elapsed_ms, b.ifh[i], b.dir[i],
                 h.policy_name, uint32_t(h.intf_type));
    int slot = st ? QOS_EA_DBG_ERROR : QOS_EA_DBG_CAPS;
    qos_ea_debug(slot,
                 "%s - %d of %d: ifh %x dir %d policy: %s intf_type %u : Status: %s "
                 "is_subscriber_parent: %s",
                 i, b.count, b.ifh[i], b.dir[i], h.policy_name, h.intf_type, cerr_strerror(st),
                 (h.attach_flags & HDR_SUBSCRIBER_PARENT) ? "TRUE" : "FALSE");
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
// record (not a shared instance, a placeholder parent, a member or a pair's), else null.
const if_qos *restored_own_record(const batch &b, uint32_t i)
{
    if (!b.replay || b.missing[i] != RESTORED || b.replay_multi[i] || !b.rec_qos[i])
        return nullptr;
    const if_qos *rec = b.rec_qos[i];
    if (rec->instance_type != IF_QOS_INSTANCE_NONE || (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
        rec->ul_ifh != 0 || rec->policy_type != 0)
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
    const if_qos *rec = restored_own_record(b, i);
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
    if (state != parent_state::none && state != parent_state::kept)
        return QOS_EA_OK;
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
    if (rc == QOS_EA_OK || moved || judged || by_kind_alone)
        return rc;
    return info.pm_type == TSR_PM_MAPPED_IFT_PWHE && refused_at_every_member(b, i, rc) ? rc
                                                                                       : QOS_EA_OK;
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
            retry_im_resync = true;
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
            retry_im_resync = true;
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
            retry_im_resync = true;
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

// The last step of record i: attached as new, or applied over what it holds (a restored record,
// a placeholder, or nothing on a running agent).
void apply_record(batch *b, uint32_t i, uint64_t start_ms)
{
    bool take_over = b->replay && attach_common::adoptable_placeholder(b->ifh[i], b->dir[i],
                                                                       b->rec_qos[i]) != nullptr;
    if (b->replay && b->missing[i] == AS_NEW) {
        b->status[i] = qos_ea_caps_add_new(b->ifh[i], b->init[i], b->dir[i], b->phd[i], &b->tgt[i],
                                           b->target[i], b->rec[i]);
        // Made during the replay, so named by it: mark-and-sweep keeps it.
        if_qos *made = b->status[i] == QOS_EA_OK ? made_record(b->ifh[i], b->dir[i]) : nullptr;
        if (made)
            made->flags |= IF_QOS_FLAG_REPLAYED;
        ifh_info_t info{};
        if (made && ifh_info(b->ifh[i], &info) == QOS_EA_OK &&
            info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
            try_lines_below(b, i);
    } else {
        b->status[i] = qos_ea_caps_add(b->ifh[i], b->init[i], b->dir[i], b->phd[i], b->rec_qos[i],
                                       &b->tgt[i], b->target[i], b->rec[i], nullptr);
        if (b->replay && b->missing[i] == RESTORED)
            leave_refused_unnamed(*b, i);
    }
    // "Try again" (a take-over whose members still wait for their deferred deletion), or a
    // take-over that met a server down: only a replay takes a placeholder over, so the interface
    // manager is made to replay again once this one has ended, the servers are back and the
    // deletions have run.
    if (b->replay && (b->status[i] == QOS_RC_AGAIN ||
                      (take_over && attach_common::is_server_down(b->status[i]))))
        retry_im_resync = true;
    completion_trace(*b, i, start_ms);
}

// Second pass over record i (download made; `dl_rc` the download's own code).
void second_pass(batch *b, uint32_t i, qos_rc dl_rc)
{
    if (b->replay)
        qos_ea_set_init_data_index(int32_t(i));
    uint64_t start_ms = plat::now_ms();
    const qos_ea_init_data_hdr &h = b->hdr[i];
    qos_ea_trace(qos_ea_ltrace_int_ctx, TR_CAPS_START, i, b->count, b->ifh[i], b->dir[i],
                 h.policy_name, uint32_t(h.intf_type));
    if (b->skip[i])
        return;
    if (dl_rc != QOS_EA_OK || b->getpol[i] != QOS_EA_OK) {
        qos_rc code = b->getpol[i] ? b->getpol[i] : dl_rc;
        if (b->getpol[i])
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - download policy failed for ifh: 0x%x i %d count %d with error: %s",
                         b->ifh[i], i, b->count, cerr_strerror(code));
        else
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - download policy failed with error: %s",
                         cerr_strerror(code));
        b->status[i] = code;
        if (b->replay) {
            if ((code & ~0x400u) == DOWNLOAD_RESYNC_CODE || dl_rc != QOS_EA_OK)
                retry_im_resync = true;
            else if (b->rec_qos[i] && b->rec_qos[i]->instance_type == IF_QOS_INSTANCE_DUMMY)
                b->rec_qos[i]->flags |= IF_QOS_FLAG_REPLAYED;
        }
        return;
    }
    b->phd[i] = b->result.handles[i];
    if (b->result.second && i < b->result.num_names && b->result.second[i].count != 0) {
        b->status[i] = process_multi_policy(b, i);
        if (b->status[i] == QOS_EA_OK)
            completion_trace(*b, i, start_ms);
        return;
    }
    if (b->replay && b->replay_multi[i] && !b->rec_qos[i]) {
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
    auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(b->init[i]);
    // The downloaded name into the header, cut as before at QOS_POLICY_NAME_SIZE - 2 characters
    // (a copy: formatting it cost more than the rest of the pass).
    size_t name_len = strnlen(b->result.names[i], QOS_POLICY_NAME_SIZE - 2);
    std::memcpy(hdr->policy_name, b->result.names[i], name_len);
    hdr->policy_name[name_len] = '\0';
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
    if (to_try_as_first(*b, i) && tried_as_first(b, i)) {
        completion_trace(*b, i, start_ms);
        return;
    }
    if (qos_rc refusal = changed_policy_refusal(*b, i)) {
        // Not named by the replay: mark-and-sweep takes what it programmed off, and nothing of
        // the interface is held, as on a fresh start.
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x changed into a policy refused: %s", b->ifh[i],
                     cerr_strerror(refusal));
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        b->status[i] = refusal;
        completion_trace(*b, i, start_ms);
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

} // namespace

namespace
{
// Records of the replay batch being processed that its second pass has handled.
uint32_t replay_batch_done = 0;
} // namespace

uint32_t qos_ea_caps_replay_batch_done()
{
    return replay_batch_done;
}

void qos_ea_process_caps_add(const im_caps_record *first, size_t msg_bytes)
{
    // An empty batch (count 0) ends without a reply: the interface manager waits for none. One
    // whose count does not fit the message is answered with one refused record, as every batch
    // command is: the interface manager is never left waiting.
    if (first && msg_bytes >= sizeof(im_caps_record) && first->bulk_count == 0) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - empty caps add batch, not answered");
        return;
    }
    im_batch_iter it;
    // A missing payload is refused as an unreadable batch, without a text of its own.
    static constexpr attach_common::batch_texts texts = {nullptr, nullptr, nullptr};
    if (!attach_common::begin_batch(IM_CMD_CAPS_ADD, first, msg_bytes, IM_COUNT_U32, __func__,
                                    texts, &it))
        return;
    batch b;
    b.count = it.count;
    b.replay = qos_ea_get_state() == QOS_EA_ST_IM_REPLAY;
    if (!batch_alloc(&b)) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_ALLOC, b.count);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Malloc fail status/ifh/init/size/phd qos_target/if_qos/skip/getpol "
                     "tgt_info%p/%p/%p/%p/%p/%p/%p/%p/%p/%p",
                     b.status, b.ifh, b.init, b.size, b.phd, b.target, b.rec_qos, b.skip, b.getpol,
                     b.tgt);
        batch_release(&b);
        reply_no_memory(first, msg_bytes, it.count);
        return;
    }
    const im_caps_record *last = first;
    bool download = true;
    for (uint32_t i = 0; i < b.count; i++) {
        const im_caps_record *rec = nullptr;
        qos_rc rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            // This record and every later one cannot be reached: each is refused with the
            // reason.
            rc = rc ? rc : QOS_EA_ERR_INVALID;
            qos_ea_im_report_bad_record(IM_CMD_CAPS_ADD, i, b.count, rc);
            for (uint32_t k = i; k < b.count; k++)
                answer(&b, k, rc);
            break;
        }
        b.rec[i] = rec;
        last = rec;
        if (!first_pass(&b, i, it)) {
            download = false;
            break;
        }
        event_serve_control(); // "ready" asked meanwhile is answered (a batch of thousands)
    }
    if (download) {
        b.result.status = b.getpol;
        b.result.scratch = b.scratch;
        if (b.replay)
            qos_ea_save_init_data_bufs(reinterpret_cast<const void *const *>(b.init), b.size,
                                       uint16_t(b.count));
        qos_rc dl_rc =
            qos_client_process_init_data(b.init, b.size, b.target, b.count, 0, &b.result);
        if (dl_rc == QOS_EA_OK && (!b.result.handles || !b.result.names))
            dl_rc = QOS_EA_ERR_INVALID;
        if (b.replay) {
            count_policy_users(&b);
            qos_ea_restore_port_shapers();
        }
        // Subscriber lines on a bundle come after the batch's other attachments, and
        // sub-interface placeholders last (handling_turn()).
        for (uint32_t turn = 0; turn < HANDLING_TURNS; turn++)
            for (uint32_t i = 0; i < b.count; i++)
                if (handling_turn(b, i) == turn) {
                    b.turn = turn;
                    second_pass(&b, i, dl_rc);
                    replay_batch_done += b.replay;
                    event_serve_control();
                }
    }
    replay_batch_done = 0;
    send_reply(b, b.status, last);
    batch_release(&b);
}

bool qos_ea_caps_replay_retry_wanted()
{
    return retry_im_resync;
}

void qos_ea_caps_replay_retry_want()
{
    retry_im_resync = true;
}

void qos_ea_caps_replay_retry_clear()
{
    retry_im_resync = false;
}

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
