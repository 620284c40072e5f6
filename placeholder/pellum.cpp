/*
 * Runs a process that connects to the interface manager and gives every message the same fixed
 * answer without reading it. pellum_main creates the event manager first, because both the
 * connection and the callback registration use it, then reports ready and opens the connection.
 * The connect callback binds and registers the message handler, and the loop dispatches events
 * until blocking fails. The steps share the event manager and the binding context through globals.
 */
#include "placeholder/pellum.h"

#include "platform/im/imc.h"
#include "platform/sysmgr/sysmgr.h"

extern "C" {
event_mgr_t *qos_ea_evm;
void *qos_ea_imc_conn_ctx;
uint32_t qos_ea_imc_cb_handle;
uint32_t retry_im_resync;

void qos_ea_im_conn_event_handler(event_conn_t *conn, uint32_t cause, void *ctx)
{
    (void)conn, (void)cause, (void)ctx;
}
}

namespace
{

// The same service and message filter as the agent's connection.
const uint32_t pellum_bind_param = 10;
const imc_msg_filter pellum_filter = {4, 10, 31, 0};
constexpr int PELLUM_BIND_SCOPE = 4;
constexpr int PELLUM_REGISTER_FLAGS = 4;
constexpr int PELLUM_MSG_ANSWER = 2;

event_conn_t *pellum_im_event_conn;
char pellum_recv_buf[PELLUM_RECV_BYTES];

} // namespace

uint32_t pellum_im_conn_create(void)
{
    // A context that is already bound makes a repeat call succeed without creating a second
    // connection.
    if (qos_ea_imc_conn_ctx)
        return 0;
    uint32_t rc =
        event_conn_create(&pellum_im_event_conn, qos_ea_evm, pellum_im_connect, nullptr, 2);
    if (rc != 0)
        return rc;
    rc = event_conn_notify(pellum_im_event_conn, 0x7000, qos_ea_im_conn_event_handler);
    if (rc != 0)
        return rc;
    return event_conn_open(pellum_im_event_conn);
}

int pellum_im_connect(void *ctx)
{
    (void)ctx;
    // Each attempt starts without a context and leaves none on failure, so a non-null value means
    // bound and registered once this returns.
    qos_ea_imc_conn_ctx = nullptr;
    if (imc_control_server_bind(&pellum_bind_param, PELLUM_BIND_SCOPE, &qos_ea_imc_conn_ctx) != 0) {
        qos_ea_imc_conn_ctx = nullptr;
        return -1;
    }
    int connid = -1;
    imc_cb_reg reg{};
    reg.evm = qos_ea_evm;
    reg.filter = &pellum_filter;
    reg.msg_cb = pellum_im_msg_handler;
    reg.rsvd_88 = nullptr;
    uint32_t handle = 0;
    // Registration is tried only after the connection id is obtained; a failure of either drops
    // the binding.
    if (imc_conn_ctx_to_connid(qos_ea_imc_conn_ctx, 0, &connid) != 0 ||
        imc_register_callback(qos_ea_imc_conn_ctx, &reg, PELLUM_REGISTER_FLAGS, &handle) != 0) {
        // Release the binding so that the interface manager does not keep a dead client.
        imc_control_server_unbind(qos_ea_imc_conn_ctx);
        qos_ea_imc_conn_ctx = nullptr;
        return -1;
    }
    qos_ea_imc_cb_handle = handle;
    retry_im_resync = 0;
    return connid;
}

int pellum_im_msg_handler(void *client_ctx, void *first_record)
{
    (void)client_ctx, (void)first_record;
    return PELLUM_MSG_ANSWER;
}

int pellum_main(void)
{
    qos_ea_evm = event_manager_create(nullptr, PELLUM_EVM_PATH, PELLUM_EVM_FLAGS, 0);
    if (!qos_ea_evm)
        return 1;
    event_context_t block{};
    block.evm = qos_ea_evm;
    block.flags = 0;
    // Every event reuses this one static buffer.
    block.msg = pellum_recv_buf;
    block.msg_size_bytes = sizeof(pellum_recv_buf);
    block.event_kind = 0;
    block.event = nullptr;
    block.rcvid = 0;
    block.msg_len_bytes = 0;
    if (sysmgr_proc_ready() != 0)
        return 1;
    if (pellum_im_conn_create() != 0)
        return 1;
    for (;;) {
        // A failed wait ends the process with 0, whereas the start-up failures above return 1.
        if (event_block(&block) == -1)
            return 0;
        zel_event_dispatch(&block, 0);
    }
}
