// Replies to the interface manager on the current binding.
#include "agent/core/qos_ea_reply.h"

#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "platform/im/imc.h"

void *qos_ea_imc_conn_ctx = nullptr;
uint32_t qos_ea_imc_cb_handle = 0;

void qos_ea_reply_set_binding(void *ctx)
{
    qos_ea_imc_conn_ctx = ctx;
}

void qos_ea_reply_set_cb_handle(uint32_t handle)
{
    qos_ea_imc_cb_handle = handle;
}

namespace
{

// The trace point of a refused batch (the connection's own points follow it in qos_ea_im.cpp's
// numbering; this one keeps its number).
constexpr uint32_t TP_IM_BATCH_REFUSED = 0x12000b; // (cmd, bytes, rc)

} // namespace

void qos_ea_im_send_reply(const im_notif_reply *reply, uint32_t n)
{
    int rc = imc_ea_notif_reply(qos_ea_imc_conn_ctx, n, reply);
    if (rc != 0)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: failed - %s(%d)\n", "imc_ea_notif_reply",
                     cerr_strerror(rc), rc);
}

void qos_ea_im_reply_single(uint16_t cmd, uint32_t cb_handle, uint16_t caps, uint32_t kind,
                            uint32_t ifh, qos_rc status)
{
    im_notif_reply reply;
    if (im_reply_single(&reply, cmd, cb_handle, caps, kind, ifh, status) != QOS_EA_OK)
        return;
    qos_ea_im_send_reply(&reply, 1);
    im_reply_release(&reply, 1);
}

ltrace_ctx *qos_ea_im_trace_ctx()
{
    return qos_ea_ltrace_w_ctx;
}

void qos_ea_im_refuse_batch(uint16_t cmd, const void *first, size_t msg_bytes, qos_rc rc)
{
    // Only the bytes the message has are read; the rest of the record counts as zero.
    im_caps_record head;
    memset(&head, 0, sizeof(head));
    if (first)
        memcpy(&head, first, msg_bytes < sizeof(head) ? msg_bytes : sizeof(head));
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_BATCH_REFUSED, cmd, msg_bytes, rc);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - cmd %u: batch of %zu bytes cannot be read - %s(0x%x)\n",
                 cmd, msg_bytes, cerr_strerror(rc), rc);
    im_notif_reply reply;
    if (im_reply_create(&reply, cmd, qos_ea_imc_cb_handle, 1, IM_REPLY_HANDLES | IM_REPLY_STATUS) !=
        QOS_EA_OK)
        return;
    im_reply_set_source(&reply, head.proto, head.caps);
    im_reply_set_record(&reply, 0, head.ifh, rc);
    if (cmd == IM_CMD_DPC)
        reply.dpc_type = head.dpc_type;
    else if (cmd == IM_CMD_INIT_DATA_UPD)
        reply.dpc_type = head.init_data_type;
    qos_ea_im_send_reply(&reply, 1);
    im_reply_release(&reply, 1);
}

void qos_ea_im_report_bad_record(uint16_t cmd, uint32_t i, uint32_t count, qos_rc rc)
{
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - cmd %u: record %u of %u cannot be read, refused with the rest - %s(0x%x)\n",
                 cmd, i, count, cerr_strerror(rc), rc);
}
