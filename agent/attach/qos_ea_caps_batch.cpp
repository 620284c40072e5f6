// The interface manager's caps-add batch: every record is checked, the policies of the whole
// batch are downloaded in one call, each surviving record goes to qos_ea_caps_add() (or, for a
// classification-plus-queuing pair, through the dual-policy step here) and the batch gets one
// reply with one status per record. During the interface manager's replay after a restart, each
// record is judged by the replay's rules (qos_ea_caps_replay.cpp) before it is attached.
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
#include "agent/core/qos_ea_refusal.h"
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
#include "common/result_text.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/im/imc.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

#include "agent/attach/qos_ea_caps_batch_int.h"

using namespace caps_batch;

namespace
{

// Set by a replay record that a later replay can mend, read at the end of the replay.
bool retry_im_resync = false;

constexpr uint32_t TR_CAPS_SEARCH_FAILED = 0x903401; // (ifh, dir, rc)
constexpr uint32_t TR_CAPS_ALREADY = 0x903402;       // (ifh, dir, flags)
constexpr uint32_t TR_CAPS_START = 0x903403;         // (index, count, ifh, dir, policy, intf_type)
constexpr uint32_t TR_CAPS_DONE = 0x903404;  // (rc, index, elapsed_ms, ifh, dir, policy, intf_type)
constexpr uint32_t TR_CAPS_ALLOC = 0x903405; // (count)

constexpr qos_rc DOWNLOAD_RESYNC_CODE = 0xcfeaa000;
constexpr uint64_t SLOW_ADD_MS = 60000;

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

// Outside the replay, a placeholder shown inconsistent (a policy that could not be applied) holds
// nothing: a caps add of its interface attaches in its place, answering what that attach
// answers. One waiting for mark-and-sweep, or holding subscribers, is left alone.
bool placeholder_to_replace(const if_qos *found)
{
    const uint16_t kept = IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REMOVE_NEEDED;
    return found->instance_type == IF_QOS_INSTANCE_DUMMY && !(found->flags & kept);
}

// A record whose removal failed (a model or table write, say) stays, marked for teardown, for the
// removal to be repeated: an attach of its interface repeats it first and then attaches afresh,
// rather than being answered "already configured" over a half-removed record. False when the
// removal fails again: the record is answered with its code.
bool finish_failed_removal(batch *b, uint32_t i, if_qos **found)
{
    if (!((*found)->pgm & IF_QOS_PGM_TEARDOWN) || ((*found)->flags & IF_QOS_FLAG_DELETE_DEFERRED))
        return true;
    const uint32_t ifh = b->ifh[i], dir = b->dir[i];
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x dir %u: its failed removal is finished first", ifh,
                 dir);
    qos_rc rc = qos_ea_caps_remove(ifh, dir);
    if (rc == QOS_EA_OK)
        rc = qos_util_search_if_qos(ifh, 0, 0, dir, &b->rec_qos[i], nullptr);
    // A removal the gate queued has not run yet: the attach is not ready either.
    if (rc == QOS_EA_OK && b->rec_qos[i] && (b->rec_qos[i]->pgm & IF_QOS_PGM_TEARDOWN))
        rc = QOS_EA_ERR_INVALID;
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh 0x%x dir %u: its removal failed again: %s", ifh,
                     dir, cerr_strerror(rc));
        answer(b, i, rc);
        return false;
    }
    *found = b->rec_qos[i];
    return true;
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
    if (found && !b->replay && !finish_failed_removal(b, i, &found))
        return true;
    if (found && !b->replay && placeholder_to_replace(found)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x shown inconsistent, attached anew", rec->ifh);
        remove_dummy_if_qos(found);
        found = b->rec_qos[i] = nullptr;
    }
    // A placeholder parent of subscribers holds no policy: the attach takes it over, lines and
    // all, as the replay's does when a line came before its parent, so that the parent ends
    // attached whichever order its attachments came in.
    if (found && !b->replay && !qos_ea_if_qos_is_placeholder_parent(found)) {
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

    // A pair on the placeholder parent of lines is refused before anything is touched: the lines
    // keep their parent. The replay refuses it alike, whether the placeholder was restored or
    // made by its own batch, so that a restart answers what a fresh start answers.
    if (b->rec_qos[i] && qos_ea_if_qos_is_placeholder_parent(b->rec_qos[i])) {
        release_policy(n1, h1, &target);
        release_policy(n2, h2, &target);
        return QOS_EA_ERR_INVALID;
    }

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
                    // The lines on a bundle sub-interface, handled before it, are judged on the
                    // members the pair is now programmed on, as for a single policy.
                    ifh_info_t info{};
                    if (b->replay && ifh_info(b->ifh[i], &info) == QOS_EA_OK &&
                        info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
                        try_lines_below(b, i);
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

// A refused binding names, where the stores show it, the interface whose policy it meets (the
// interface's parent, or one of its sub-interfaces); otherwise the code's sentence names the
// rules (a policy pair, PWHE coexistence). The attachment's line gives the interface and policy
// (report_outcome()).
void report_binding_refusal(const batch &b, uint32_t i)
{
    const qos_ea_init_data_hdr &h = b.hdr[i];
    uint32_t ifh = b.ifh[i], dir = b.dir[i];
    std::string what;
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
        what = whose + " carries policy " + other->policy_name + " in this direction";
    qos_ea_log_refusal(what.c_str(), QOS_EA_ERR_BINDING_REFUSED);
}

// The outcome of record i for the operator. A refusal is written to the system log once, with
// the interface, the direction and the policy attached, then the words of whatever refused it
// (`words`: the verification's or the programming's, held while the record was handled: the
// policy and class they concern and the values compared), else the code and, for a
// configuration that does not hold together, its error; it is kept as the interface's last
// refusal for the shows. An attach that succeeds clears it.
void report_outcome(const batch &b, uint32_t i, const std::vector<qos_ea_refusal> &words)
{
    const qos_rc st = b.status[i];
    uint32_t ifh = b.ifh[i] ? b.ifh[i] : (b.rec[i] ? b.rec[i]->ifh : 0);
    uint32_t dir = b.dir[i];
    // "Try again" is no refusal: the interface manager replays the attachment.
    if (st == QOS_EA_OK || st == QOS_RC_AGAIN) {
        // Words of a refusal that did not refuse the record (a member or line below it) are
        // written as they came.
        for (const qos_ea_refusal &w : words)
            tarn_errmsg(&tarn_msg_rec_qos_ea_verify_failed, QOS_EA_VERIFY_SYSLOG_LEVEL,
                        w.what.c_str(), cerr_strerror(w.rc));
        if (st == QOS_EA_OK)
            qos_ea_last_refusal_clear(ifh, dir);
        return;
    }
    if (!ifh)
        return;
    const std::string policy(b.hdr[i].policy_name,
                             strnlen(b.hdr[i].policy_name, sizeof b.hdr[i].policy_name));
    const std::string own = "Policy: " + policy + " ";
    std::string prefix = (policy.empty() ? std::string("An attachment") : "Policy: " + policy) +
                         " on " + intf_label(ifh) + (dir ? " output" : " input");
    std::vector<qos_ea_refusal> lines;
    for (const qos_ea_refusal &w : words) {
        // The words name the policy when it is the one attached: said once.
        std::string what = w.what.rfind(own, 0) == 0 ? w.what.substr(own.size()) : w.what;
        lines.push_back({prefix + (what.empty() ? "" : ": " + what), w.rc});
    }
    if (lines.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, " (0x%08x)", st);
        // A code the table does not name (an errno from a platform call) is given as a number.
        const char *name = qos_rc_name(st);
        std::string what = prefix + ": refused with " + (name ? name : "code") + code;
        std::string config_error = st == QOS_CLIENT_ERR_CONFIG ? qc::store_error() : "";
        if (!config_error.empty())
            what += ": " + config_error;
        lines.push_back({what, st});
    }
    for (const qos_ea_refusal &l : lines)
        tarn_errmsg(&tarn_msg_rec_qos_ea_verify_failed, QOS_EA_VERIFY_SYSLOG_LEVEL, l.what.c_str(),
                    cerr_strerror(l.rc));
    qos_ea_last_refusal_set(ifh, dir, lines.front().what + ": " + cerr_strerror(lines.front().rc),
                            st);
}

// Replay: the placeholder parent of lines the interface holds when record i's turn comes, where
// the first pass found another record. An earlier line of the batch, taken off and attached
// again, freed the placeholder it found (its last line went) and made a new one: record i takes
// that one over, as a fresh start's parent takes over the placeholder its line made. Where the
// interface holds no record any more, record i is attached as new, as on a fresh start. The
// pointer the first pass kept is only compared, never read: it may be freed.
void follow_remade_placeholder(batch *b, uint32_t i)
{
    if (!b->rec_qos[i] || b->replay_multi[i])
        return;
    if_qos *now = nullptr;
    if (qos_util_search_if_qos(b->ifh[i], 0, 0, b->dir[i], &now, nullptr) != QOS_EA_OK)
        now = nullptr;
    if (now == b->rec_qos[i])
        return;
    if (now == nullptr) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x lost the placeholder its lines left",
                     b->ifh[i]);
        b->rec_qos[i] = nullptr;
        b->missing[i] = AS_NEW;
        return;
    }
    if (!qos_ea_if_qos_is_placeholder_parent(now))
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x takes the placeholder its lines made again",
                 b->ifh[i]);
    b->rec_qos[i] = now;
}

// Second pass over record i (download made; `dl_rc` the download's own code): a download that
// failed is answered, a pair goes through the dual-policy step, a replayed record through the
// replay's rules (qos_ea_caps_replay.cpp), and any other record is attached.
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
        // A refused download is answered as a fresh start answers it: the record's placeholder
        // is not marked, so mark-and-sweep drops it and the interface holds nothing.
        if (b->replay && ((code & ~0x400u) == DOWNLOAD_RESYNC_CODE || dl_rc != QOS_EA_OK))
            retry_im_resync = true;
        return;
    }
    b->phd[i] = b->result.handles[i];
    if (b->replay)
        follow_remade_placeholder(b, i);
    const bool pair = b->result.second && i < b->result.num_names && b->result.second[i].count != 0;
    if (qos_rc refusal = refused_behind_bundle_line(*b, i)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh 0x%x sent behind a line on its bundle: %s",
                     b->ifh[i], cerr_strerror(refusal));
        release_policy(b->result.names[i], b->phd[i], &b->target[i]);
        if (pair)
            release_policy(b->result.second[i].entries[0].name,
                           b->result.second[i].entries[0].handle, &b->target[i]);
        b->status[i] = refusal;
        return;
    }
    if (pair) {
        b->status[i] = process_multi_policy(b, i);
        if (b->status[i] == QOS_EA_OK)
            completion_trace(*b, i, start_ms);
        return;
    }
    if (b->replay) {
        replay_second_pass(b, i, start_ms);
        return;
    }
    copy_policy_name(b, i);
    apply_record(b, i, start_ms);
}

} // namespace

namespace caps_batch
{

void copy_policy_name(batch *b, uint32_t i)
{
    auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(b->init[i]);
    // Cut as before at QOS_POLICY_NAME_SIZE - 2 characters (a copy: formatting it cost more than
    // the rest of the pass).
    size_t name_len = strnlen(b->result.names[i], QOS_POLICY_NAME_SIZE - 2);
    std::memcpy(hdr->policy_name, b->result.names[i], name_len);
    hdr->policy_name[name_len] = '\0';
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

} // namespace caps_batch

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
    std::vector<bool> reported(b.count);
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
                    qos_ea_refusals_collect(true);
                    second_pass(&b, i, dl_rc);
                    report_outcome(b, i, qos_ea_refusals_collected());
                    reported[i] = true;
                    replay_batch_done += b.replay;
                    event_serve_control();
                }
    }
    replay_batch_done = 0;
    for (uint32_t i = 0; i < b.count; i++)
        if (!reported[i])
            report_outcome(b, i, {});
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
