// The opening of an interface-manager batch and the checks of a shared instance's name that the
// attach roads share.
#include "agent/attach/qos_ea_attach_common.h"

#include <cstring>

#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/im/im_batch.h"
#include "platform/qos_client/plwkr.h"

namespace attach_common
{

// A caller that gets false just returns: any refusal that is due has been sent by then, and `it`
// is only ready for im_batch_next() after true.
bool begin_batch(uint16_t cmd, const im_caps_record *first, size_t msg_bytes, im_count_width width,
                 const char *fn, const batch_texts &texts, im_batch_iter *it)
{
    if (!first && texts.no_payload) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, texts.no_payload);
        return false;
    }
    qos_rc rc = im_batch_begin(it, first, msg_bytes, width, qos_ea_im_trace_ctx());
    if (rc == QOS_EA_OK)
        return true;
    if (texts.refused)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, texts.refused);
    // The reader's own code goes into the refusal, so the interface manager learns why the batch
    // could not be read.
    qos_ea_im_refuse_batch(cmd, first, msg_bytes, rc);
    return false;
}

// Runs after begin_batch() has counted the records. With no reply object to fill, the refusal is
// built from the raw message again, which is why `first` and `msg_bytes` are still passed here.
bool create_reply(uint16_t cmd, const im_caps_record *first, size_t msg_bytes, uint32_t count,
                  uint32_t parts, const char *fn, const batch_texts &texts, im_notif_reply *reply)
{
    if (im_reply_create(reply, cmd, qos_ea_imc_cb_handle, count, parts) == QOS_EA_OK)
        return true;
    qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, texts.no_memory);
    qos_ea_im_refuse_batch(cmd, first, msg_bytes, QOS_EA_ERR_NOMEM);
    return false;
}

// The order of the checks matters: lookup failure, then parent, then policy. `*lookup_failed` lets
// the caller tell the lookup's own error from a verdict on the name, as both come back as a
// non-zero code.
qos_rc check_spi_name(const spi_name_road &road, const char *fn, const qos_ea_init_data_hdr *hdr,
                      uint32_t dir, bool *lookup_failed)
{
    const char *name = hdr->instance_name;
    if_qos *found = nullptr;
    *lookup_failed = false;
    qos_rc rc = instance_manager_get_instance_if_qos_by_name(name, road.is_bundle, dir, &found);
    // An unknown name and one used in the other direction are ordinary answers here, so these two
    // codes go on to the checks below.
    if (rc != QOS_EA_OK && rc != QOS_EA_ERR_SPI_NOT_FOUND && rc != QOS_EA_ERR_SPI_OTHER_DIR) {
        *lookup_failed = true;
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, road.lookup_failed, rc, cerr_strerror(rc));
        return rc;
    }
    if (rc == QOS_EA_ERR_SPI_OTHER_DIR && found)
        qos_ea_debug_named(road.other_dir_slot, fn, "%s - SPI %s is also configured on other dir\n",
                           name);
    // This test does not look at `rc`: an instance found in the other direction under a different
    // parent is a conflict too.
    if (found && found->ifh != hdr->parent_ifhandle) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, road.conflict, found->ifh);
        return QOS_EA_ERR_SPI_PARENT_CONFLICT;
    }
    // Only a match in the same direction is compared. With the same parent, an instance found
    // through QOS_EA_ERR_SPI_OTHER_DIR may hold another policy and the answer is still 0.
    if (road.mismatch && found && rc == QOS_EA_OK &&
        strncmp(found->policy_name, hdr->policy_name, QOS_POLICY_NAME_SIZE) != 0) {
        const char *first = road.header_policy_first ? hdr->policy_name : found->policy_name;
        const char *second = road.header_policy_first ? found->policy_name : hdr->policy_name;
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, road.mismatch, name, first, second);
        return QOS_EA_ERR_SPI_POLICY_MISMATCH;
    }
    return QOS_EA_OK;
}

bool parent_refuses_subif_policy(const if_qos *parent, bool fragments_allowed)
{
    // A placeholder (the replay's, or a parent of subscribers without a policy) holds no policy:
    // what it ends with is judged when it is applied, beside the sub-interface's.
    if (parent == nullptr || parent->port_shaper ||
        parent->instance_type == IF_QOS_INSTANCE_DUMMY ||
        qos_ea_if_qos_is_placeholder_parent(parent))
        return false;
    // Reached only with a real policy that is no port shaper. With `fragments_allowed`, an
    // `sfrag_info` of 0 refuses and any other value permits; without it the answer is true
    // whatever `sfrag_info` holds.
    return !fragments_allowed || parent->sfrag_info == 0;
}

namespace
{

// Class callback for pending_policy_refuses_subif_policy(), which looks for this 1 as the result
// of the walk. A service-fragment action without the "defines" flag does not count.
uint32_t class_defines_fragments(const walk_stack_entry *stack, uint32_t depth, void *)
{
    uint32_t kind = 0, flags = 0;
    const plwkr_pclass *actions = stack[depth].actions;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(
             actions, nullptr, stack[depth].flags, &kind, nullptr, &flags);
         a; a = plwkr_pclass_get_next_paction_data(actions, a, stack[depth].flags, &kind, nullptr,
                                                   &flags))
        if (kind == PLWKR_ACTION_SERVICE_FRAGMENT && (flags & PLWKR_SFRAG_FLAG_DEFINES))
            return 1;
    return 0;
}

} // namespace

bool pending_port_shaper(const void *policy, uint32_t ref_kbps)
{
    // The reference only converts a rate given in percent, which the answer does not use.
    constexpr uint32_t NOMINAL_KBPS = 1000000;
    uint32_t shaper_kbps = 0;
    // For example, `ref_kbps` 0 is passed on as 1000000 and 50000 as 50000; the rate written to
    // `shaper_kbps` is dropped.
    return is_port_shaper(policy, &shaper_kbps,
                          {ref_kbps ? ref_kbps : NOMINAL_KBPS, QOS_RATE_UNIT_KBPS}) != 0;
}

bool pending_policy_refuses_subif_policy(const void *policy, uint32_t ref_kbps,
                                         bool fragments_allowed)
{
    if (policy == nullptr || pending_port_shaper(policy, ref_kbps))
        return false;
    // The walk runs only when fragments are allowed. Any result but 1 refuses, so a walk that ends
    // with an error counts as a policy without fragments.
    return !fragments_allowed ||
           plwkr_policy_map_do_for_all_classes2(policy, nullptr, class_defines_fragments, nullptr,
                                                nullptr, nullptr, 0) != 1;
}

if_qos *adoptable_placeholder(uint32_t ifh, uint32_t dir, if_qos *existing)
{
    if (qos_ea_get_state() != QOS_EA_ST_IM_REPLAY && !qos_ea_state_is_modify_in_progress())
        return nullptr;
    if_qos *rec = existing;
    // A record handed in is used as it is. Otherwise the search asks for the interface's own
    // record: no member, no base link and no pair key.
    if (rec == nullptr && qos_util_search_if_qos(ifh, 0, 0, dir, &rec, nullptr) != QOS_EA_OK)
        return nullptr;
    if (rec == nullptr || !qos_ea_if_qos_is_placeholder_parent(rec))
        return nullptr;
    return rec;
}

void give_back_placeholder(if_qos *rec, if_qos *inst)
{
    (void)qos_ea_free_policy_mem(rec, inst, 0);
    // The policy memory has just been freed while the record lives on, so the handle must not stay
    // behind.
    rec->policy_handle = nullptr;
    std::memset(rec->policy_name, 0, sizeof rec->policy_name);
    rec->pgm = 0;
    rec->valid_subscriber_parent = 0;
    rec->flags |= IF_QOS_FLAG_DUMMY_PARENT;
    // The insert comes last, so the stores get the record already cleared. If it fails the record
    // is still not freed, because its subscribers point at it.
    if (qos_util_insert_if_qos(rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - placeholder parent 0x%x not put back", rec->ifh);
}

void leave_features_to_return(if_qos *rec)
{
    // give_back_placeholder() zeroes `pgm`, so this has to run after it or the mark would be lost.
    rec->pgm |= IF_QOS_PGM_UIDB;
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
    // The deletion passes the record over while it is a placeholder; its bit would make a later
    // attach of the record leave its work to the list.
    rec->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
}

// Only for after the attach has succeeded: called earlier, it would drop a queued removal that a
// failed attach still needs.
void taken_over(if_qos *rec)
{
    qos_ea_defer_cancel_delete(rec);
}

void mark_parent_of_lines(if_qos *rec)
{
    // The null test guards the count. A record with no lines keeps its flags as they are; the flag
    // is only ever set here, not cleared.
    if (!rec->valid_subscriber_parent && rec->subscriber_hash != nullptr &&
        hash_num_entries(rec->subscriber_hash) != 0)
        rec->flags |= IF_QOS_FLAG_DUMMY_PARENT;
}

bool members_await_deletion(uint32_t ifh, uint32_t dir)
{
    // The `ul_ifh` test leaves out the bundle's owner record, which has 0 there, and members of
    // the other direction do not count.
    for (if_qos *q = qos_ea_bundle_first_record(ifh); q; q = qos_ea_bundle_next_record(q))
        if (q->ul_ifh && q->dir == dir && (q->flags & IF_QOS_FLAG_DELETE_DEFERRED))
            return true;
    return false;
}

// The copy is shallow: `r` stays unchanged, but `members` and the other pointers must outlive the
// use of the result.
qos_ea_attach_req sub_interface_request(const qos_ea_attach_req &r, const uint32_t *members)
{
    qos_ea_attach_req q = r;
    q.is_subif = 1;
    q.sub = nullptr;
    q.members = members;
    return q;
}

// Unlike sub_interface_request(), this keeps `sub`, and it clears `is_subif` even when the
// incoming request had it set.
qos_ea_attach_req line_request(const qos_ea_attach_req &r, const uint32_t *members)
{
    qos_ea_attach_req q = r;
    q.is_subif = 0;
    q.members = members;
    return q;
}

qos_ea_attach_req red_icl_replay_request(const qos_ea_attach_req &r, const ifh_sat_port_info *info)
{
    qos_ea_attach_req q = r;
    q.mpi = nullptr;
    // The rate and its flag are cleared together, while `intf_kbps` stays, so the policy still has
    // its reference bandwidth.
    q.bundle_kbps = 0;
    q.im_bw_flag = 0;
    q.port_info = info;
    return q;
}

} // namespace attach_common
