// Caps remove: the interface manager's batch, the removal of every policy of an interface, the
// readiness gate of one removal, the dispatch by interface kind and the undo of one if_qos.
#include "agent/attach/qos_ea_caps_remove.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_refusal.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/evm/heap_trim.h"
#include "platform/ifh/ifh.h"
#include "platform/im/im_batch.h"
#include "platform/qos_client/qos_client.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t TR_REM_ALLOC = 0x903651;  // (rc, count)
constexpr uint32_t TR_REM_START = 0x903652;  // (index, ifh, caps)
constexpr uint32_t TR_REM_DONE = 0x903653;   // (rc, index, elapsed_ms, ifh, caps)
constexpr uint32_t TR_REM_FAILED = 0x903655; // (rc, ifh, dir)

// An item that succeeds after this long is still recorded in the error buffer.
constexpr uint64_t SLOW_ITEM_MS = 60000;

constexpr uint32_t POLICY_TYPE_RESULT_FOUND = 1;
constexpr uint32_t POLICY_TYPE_RESULT_ERROR = 3; // the interface could not be classified
constexpr uint64_t SEQ1_ATTACHED = 0x2;
constexpr uint64_t SEQ2_ATTACHED = 0x4;

bool is_subscriber_kind(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

uint32_t parent_of(const if_qos *rec)
{
    qos_ea_init_data_hdr h;
    std::memcpy(&h, rec->init_data, sizeof h);
    return h.parent_ifhandle;
}

// The record's interface kind. A record whose attachment header named an interface-manager type
// without a mapped kind (a plain port's own type, say) was attached by the kind the platform
// reports for the interface, and is removed by the same.
uint32_t kind_of(const if_qos *rec)
{
    if (rec->mapped_ift != TSR_PM_MAPPED_IFT_NONE)
        return rec->mapped_ift;
    ifh_info_t info{};
    if (ifh_info(rec->ifh, &info) != QOS_EA_OK)
        return TSR_PM_MAPPED_IFT_NONE;
    return info.pm_type;
}

// One item of the batch: the direction from the caps id, then the removal.
qos_rc remove_item(const im_caps_record *rec, uint32_t i, uint32_t count)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - caps_remove %d of %d: ifh %x caps %d ", int(i + 1),
                 int(count), rec->ifh, int(rec->caps));
    uint64_t start_ms = plat::now_ms();
    qos_ea_trace(qos_ea_ltrace_int_ctx, TR_REM_START, i, rec->ifh, rec->caps);
    uint32_t dir = qos_ea_caps_to_qos_caps_type(rec->caps);
    qos_rc status =
        dir > QOS_CAPS_TYPE_EGRESS ? QOS_EA_ERR_INVALID : qos_ea_caps_remove(rec->ifh, dir);
    // The attachment is gone: so is what refused it.
    if (dir <= QOS_CAPS_TYPE_EGRESS)
        qos_ea_last_refusal_clear(rec->ifh, dir);
    uint64_t elapsed_ms = plat::now_ms() - start_ms;
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_REM_DONE, status, i, elapsed_ms, rec->ifh, rec->caps);
    if (status != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_REM_DONE, status, i, elapsed_ms, rec->ifh, rec->caps);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %d of %d: ifh %x caps %d Status: %s", int(i + 1),
                     int(count), rec->ifh, int(rec->caps), cerr_strerror(status));
        return status;
    }
    if (elapsed_ms > SLOW_ITEM_MS)
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_REM_DONE, 0, i, elapsed_ms, rec->ifh, rec->caps);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - %d of %d: ifh %x caps %d Status: %s", int(i + 1),
                 int(count), rec->ifh, int(rec->caps), cerr_strerror(status));
    return status;
}

// One policy (selected by `key`) of a dual-policy interface: its name is kept for the mapping
// entry when it exists.
qos_rc remove_sequence(uint32_t ifh, uint32_t dir, uint32_t seq, char *name)
{
    uint32_t key[2] = {1, seq};
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &rec, key);
    if (rc != QOS_EA_OK || !rec)
        return rc;
    std::memcpy(name, rec->policy_name, QOS_POLICY_NAME_SIZE);
    name[QOS_POLICY_NAME_SIZE - 1] = '\0';
    rc = qos_ea_caps_remove_internal(ifh, dir, key);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     seq == 1 ? "%s - Failed to remove sequence_id 1 policy from ifh %x"
                              : "%s - Failed to remove sequence_id 2 policy from ifh %x",
                     ifh);
    return rc;
}

// The gate refused: queue the delete of the record, unless one is queued already. The record's
// deferred-delete bit tells whether the entry is in the list; without it the interface manager
// would be told of a removal that nobody will ever do.
qos_rc defer_removal(if_qos *rec)
{
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return QOS_EA_OK;
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - removal of ifh 0x%x dir %d could not be deferred",
                 rec->ifh, int(rec->dir));
    return QOS_EA_ERR_NOMEM;
}

// The subscriber's list for a record reached through the gate: the one already kept, or a new
// one.
qos_rc subscriber_list(if_qos *rec)
{
    if (!is_subscriber_kind(rec->mapped_ift) || rec->service_acct_list)
        return QOS_EA_OK;
    qos_rc rc = qos_ea_get_subscriber_svc_acct_stats_list(rec->ifh, 0, 0, rec->dir);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_sub_svc_act_list() failed ifh:0x%x  dir:%d rc:%s\n", rec->ifh,
                     int(rec->dir), cerr_strerror(rc));
    return rc;
}

} // namespace

// ---- Batch -----------------------------------------------------------------------------------

void qos_ea_process_caps_remove(const im_caps_record *first, size_t msg_bytes)
{
    // An empty batch (count 0 in the low 16 bits) ends without a reply: the interface manager
    // waits for none. One whose count does not fit the message is refused with one record.
    if (first && msg_bytes >= sizeof(im_caps_record) && (first->bulk_count & 0xffff) == 0) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - empty caps remove batch, not answered");
        return;
    }
    im_batch_iter it;
    qos_rc rc = im_batch_begin(&it, first, msg_bytes, IM_COUNT_LOW16, qos_ea_im_trace_ctx());
    if (rc != QOS_EA_OK) {
        qos_ea_im_refuse_batch(IM_CMD_CAPS_REM, first, msg_bytes, rc);
        return;
    }
    im_notif_reply reply;
    rc = im_reply_create(&reply, IM_CMD_CAPS_REM, qos_ea_imc_cb_handle, it.count,
                         IM_REPLY_HANDLES | IM_REPLY_STATUS);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_REM_ALLOC, rc, it.count);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Malloc fail status/ifh %p/%p",
                     static_cast<void *>(reply.status_array), static_cast<void *>(reply.ifh_array));
        return;
    }
    for (uint32_t i = 0; i < it.count; i++) {
        const im_caps_record *rec = nullptr;
        rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            // The rest of the batch cannot be reached: each item is answered with the reason.
            qos_ea_im_report_bad_record(IM_CMD_CAPS_REM, i, it.count, rc);
            for (uint32_t rest = i; rest < it.count; rest++)
                im_reply_set_record(&reply, rest, 0, rc);
            break;
        }
        im_reply_set_record(&reply, i, rec->ifh, remove_item(rec, i, it.count));
        im_reply_set_source(&reply, rec->proto, rec->caps);
    }
    qos_ea_im_send_reply(&reply, it.count);
    for (uint32_t i = 0; i < it.count; i++)
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - status[%d] = %s", int(i),
                     cerr_strerror(reply.status_array[i]));
    im_reply_release(&reply, it.count);
    // The allocator keeps the pages a batch of removals freed, scattered between live blocks:
    // they go back once the loop is idle (this batch's message freed too, the next batch
    // first), so that detaching everything returns the agent near its idle size.
    plat::heap_trim_when_idle();
}

// ---- Every policy of an interface ---------------------------------------------------------------

void qos_ea_keep_placeholder_parent(if_qos *rec)
{
    rec->policy_handle = nullptr;
    std::memset(rec->policy_name, 0, sizeof rec->policy_name);
    rec->pgm = 0;
    // Nothing is left to take off or apply again: mark-and-sweep's deletion of a parent the
    // replay did not name leaves its lines' placeholder without its mark, as a fresh one.
    rec->flags &= uint16_t(~(IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
}

qos_rc qos_ea_caps_remove(uint32_t ifh, uint32_t dir)
{
    dir = dir ? 1 : 0;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint32_t type = 0;
    uint64_t seq_bits = 0;
    uint32_t found = qos_ea_get_policy_type_and_info(ifh, dir, &type, &seq_bits);
    // An interface the platform no longer classifies (gone before its policy) cannot carry a
    // pair we would know of; its single policy still goes rather than stay on the card for good.
    if (found == POLICY_TYPE_RESULT_ERROR)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy type of ifh 0x%x dir %d unknown", ifh,
                     int(dir));
    if (found != POLICY_TYPE_RESULT_FOUND || type != 1)
        return qos_ea_caps_remove_internal(ifh, dir, nullptr);

    // A classification-plus-queuing pair: both sequences, then their mapping entry. The first
    // failure is the answer: a later success must not hide it.
    char seq1[QOS_POLICY_NAME_SIZE] = "", seq2[QOS_POLICY_NAME_SIZE] = "";
    qos_rc result = QOS_EA_OK;
    if (seq_bits & SEQ1_ATTACHED)
        result = remove_sequence(ifh, dir, 1, seq1);
    if (seq_bits & SEQ2_ATTACHED) {
        qos_rc rc = remove_sequence(ifh, dir, 2, seq2);
        if (result == QOS_EA_OK)
            result = rc;
    }
    if (seq1[0] && seq2[0]) {
        qos_rc rc = qos_ea_remove_update_seq1_seq2_mapping_entry(seq1, seq2);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed to remove seq1: %s seq2: %s mapping hash entry ", seq1, seq2);
        if (result == QOS_EA_OK)
            result = rc;
    }
    return result;
}

// ---- One policy
// -----------------------------------------------------------------------------------

namespace
{
qos_rc remove_found(if_qos *rec, uint32_t ifh, uint32_t dir, const uint32_t *key);
} // namespace

qos_rc qos_ea_caps_remove_internal(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if_qos *rec = nullptr;
    // A placeholder parent of lines holds no policy of the interface: nothing to remove (it goes
    // with its last line).
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, key) != QOS_EA_OK || !rec ||
        qos_ea_if_qos_is_placeholder_parent(rec))
        return QOS_EA_OK; // nothing to remove
    int32_t replay = 0;
    qos_rc gate = qos_ea_state_caps_handler(IM_CMD_CAPS_REM, ifh, dir, &replay, key);
    if (gate == QOS_EA_ERR_DEFERRED)
        return QOS_EA_OK; // the gate queued it
    if (gate != QOS_EA_OK)
        // A modification running (11) or a state that takes no removal: the removal waits in the
        // defer list; the interface manager is told it is done, never the gate's code.
        return defer_removal(rec);
    return remove_found(rec, ifh, dir, key);
}

qos_rc qos_ea_caps_remove_in_modification(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, key) != QOS_EA_OK || !rec)
        return QOS_EA_OK; // nothing to remove
    return remove_found(rec, ifh, dir, key);
}

namespace
{

qos_rc remove_found(if_qos *rec, uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    qos_rc rc = subscriber_list(rec);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t kind = kind_of(rec); // the routine may free the record
    rc = qos_ea_caps_remove_dispatch(rec, ifh, dir, key);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_REM_FAILED, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - caps remove %d failed: %s", int(kind),
                     cerr_strerror(rc));
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

} // namespace

qos_rc qos_ea_caps_remove_dispatch(const if_qos *rec, uint32_t ifh, uint32_t dir,
                                   const uint32_t *key)
{
    const qos_ea_kind_ops *ops = qos_ea_kind_ops_of(kind_of(rec));
    if (!ops)
        return QOS_EA_ERR_INVALID;
    qos_ea_kind_remove_call c;
    c.ifh = ifh;
    c.parent = parent_of(rec);
    c.dir = dir;
    c.key = key;
    return ops->remove(c);
}
