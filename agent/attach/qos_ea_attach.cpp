// Interface attach and detach: the caps-remove batch entry point (the caps add is in
// qos_ea_caps_batch.cpp, the underlying-interface batches in qos_ea_ul_add.cpp and
// qos_ea_ul_remove.cpp). Until the remove routines exist a removal takes away the record it finds
// (or queues that when the agent is not ready), and each batch still gets its one reply.
#include "agent/attach/qos_ea_attach.h"

#include <vector>

#include "agent/lifecycle/qos_ea_im.h"
#include "agent/lifecycle/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"

namespace
{

// Status of one record of a batch whose handler is not built: adds are refused, removals done.
qos_rc stand_in_status(uint16_t cmd, const im_caps_record *rec)
{
    if (rec->caps != IM_CAPS_INGRESS && rec->caps != IM_CAPS_EGRESS)
        return QOS_EA_ERR_INVALID;
    uint32_t dir = rec->caps == IM_CAPS_EGRESS ? 1 : 0;
    if (cmd == IM_CMD_CAPS_REM)
        return qos_ea_caps_remove_internal(rec->ifh, dir, nullptr);
    int32_t replay = 0;
    (void)qos_ea_state_caps_handler(cmd, rec->ifh, dir, &replay, nullptr);
    return QOS_EA_ERR_INVALID;
}

// Answers every record of a batch with the stand-in status; members of an add get the same.
// Every record the batch declares is answered: those that cannot be reached are refused with
// the reason, and a batch that cannot be read at all gets one refused record.
void answer_batch(uint16_t cmd, const im_caps_record *first, size_t msg_bytes, uint32_t parts)
{
    im_batch_iter it;
    im_count_width width = (cmd == IM_CMD_CAPS_ADD) ? IM_COUNT_U32 : IM_COUNT_LOW16;
    qos_rc rc = im_batch_begin(&it, first, msg_bytes, width, qos_ea_im_trace_ctx());
    if (rc != QOS_EA_OK) {
        qos_ea_im_refuse_batch(cmd, first, msg_bytes, rc);
        return;
    }
    im_notif_reply reply;
    if (im_reply_create(&reply, cmd, qos_ea_imc_cb_handle, it.count, parts) != QOS_EA_OK)
        return;
    for (uint32_t n = 0; n < it.count; n++) {
        const im_caps_record *rec = nullptr;
        rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            qos_ea_im_report_bad_record(cmd, n, it.count, rc);
            for (uint32_t rest = n; rest < it.count; rest++)
                im_reply_set_record(&reply, rest, 0, rc);
            break;
        }
        qos_rc status = stand_in_status(cmd, rec);
        im_reply_set_record(&reply, n, rec->ifh, status);
        im_reply_set_source(&reply, rec->proto, rec->caps);
        if ((parts & IM_REPLY_MEMBERS) && rec->repl_type == IM_REPL_TYPE_LISTS &&
            im_batch_check_ul_list(&it, &rec->latest) == QOS_EA_OK) {
            std::vector<uint32_t> codes(rec->latest.count, status);
            im_reply_set_members(&reply, n, codes.data(), rec->latest.count);
        }
    }
    qos_ea_im_send_reply(&reply, it.count);
    im_reply_release(&reply, it.count);
}

} // namespace

void qos_ea_process_caps_remove(const im_caps_record *first, size_t msg_bytes)
{
    answer_batch(IM_CMD_CAPS_REM, first, msg_bytes, IM_REPLY_HANDLES | IM_REPLY_STATUS);
}

qos_rc qos_ea_caps_remove_internal(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, key) != QOS_EA_OK || !rec)
        return QOS_EA_OK; // nothing to remove
    int32_t replay = 0;
    qos_rc gate = qos_ea_state_caps_handler(IM_CMD_CAPS_REM, ifh, dir, &replay, key);
    if (gate == QOS_EA_ERR_DEFERRED)
        return QOS_EA_OK; // the gate queued it
    if (gate != QOS_EA_OK) {
        // A modification running (11) or a state that takes no removal: the removal waits in the
        // defer list; the interface manager is told it is done, never the gate's code.
        qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
        return QOS_EA_OK;
    }
    return qos_ea_caps_remove_record(rec);
}

__attribute__((weak)) qos_rc qos_ea_caps_remove_record(if_qos *rec)
{
    return qos_ea_delete_if_qos(rec);
}

__attribute__((weak)) qos_rc qos_ea_delete_if_qos(if_qos *rec)
{
    return rec ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}
