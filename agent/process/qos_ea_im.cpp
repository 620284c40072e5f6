// Interface-manager connection and message dispatch.
#include "agent/process/qos_ea_im.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_main.h"
#include "agent/statistics/qos_ea_stats.h"
#include "platform/im/im_batch.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc.h"
#include "platform/node/node.h"
#include "platform/qos_client/qos_client.h"
#include "platform/runtime/runtime.h"

event_conn_t *qos_ea_im_event_conn = nullptr;
int32_t qos_ea_attr_reregister_req = 0;

namespace
{

// The interface manager's QoS service, and the commands the filter admits (up to 31).
const uint32_t imc_bind_param = 10;
const imc_msg_filter imc_filter = {IMC_FILTER_KIND_EA, 10, 31, 0};

enum : uint32_t {
    TP_IM_BIND = 0x120001, // (rc)
    TP_IM_CONNID,          // (rc)
    TP_IM_REGISTER,        // (rc)
    TP_IM_EVENT,           // (event, sm_event, state)
    TP_IM_UNEXPECTED,      // (event)
    TP_IM_RESYNC,          // (delay_s)
    TP_IM_RESET_FAIL,      // (rc)
    TP_IM_SHORT_MSG,       // (bytes)
    TP_IM_DPC_MIXED,       // (index, dpc_type)
    TP_IM_UNKNOWN_CMD,     // (cmd, bytes)
};

// Releases the binding after a failed step of the open callback and refuses the open.
// The event manager does not retry an open its callback refused (a failed bind or callback
// registration, a refused bandwidth interest, a policy modification in progress): without this
// retry after its reopen delay the agent would stay without the interface manager for good.
event_timer_t *refused_open_retry = nullptr;

void retry_refused_open(event_timer_t *timer, void *)
{
    event_timer_destroy(timer);
    refused_open_retry = nullptr;
    if (qos_ea_im_event_conn && !qos_ea_imc_conn_ctx)
        (void)event_conn_open(qos_ea_im_event_conn);
}

// The reset asked for by qos_ea_im_replay_again(), while its pause runs.
event_timer_t *replay_again_timer = nullptr;

void reset_for_replay(uint32_t delay_s);

void replay_again_due(event_timer_t *timer, void *)
{
    event_timer_destroy(timer);
    replay_again_timer = nullptr;
    reset_for_replay(0);
}

int refuse_open()
{
    imc_control_server_unbind(qos_ea_imc_conn_ctx);
    qos_ea_reply_set_binding(nullptr);
    return -1;
}

} // namespace

// ---- Connection ---------------------------------------------------------------------------

qos_rc qos_ea_imc_bind(void **out_ctx)
{
    int scope = platform_am_i_rp() ? IMC_SCOPE_RP : IMC_SCOPE_LC;
    return (qos_rc)imc_control_server_bind(&imc_bind_param, scope, out_ctx);
}

qos_rc qos_ea_im_conn_create()
{
    if (qos_ea_imc_conn_ctx)
        return QOS_EA_OK;
    qos_ea_attr_reregister_req = 0;
    // One connection at a time: a connection left from an earlier binding would reopen itself.
    if (qos_ea_im_event_conn) {
        event_conn_destroy(qos_ea_im_event_conn);
        qos_ea_im_event_conn = nullptr;
    }
    qos_rc rc = event_conn_create(&qos_ea_im_event_conn, qos_ea_evm, qos_ea_im_connect, nullptr, 2);
    if (rc != QOS_EA_OK) {
        qos_ea_log_init_failure_rc("Failed to create connection", rc);
        return rc;
    }
    rc = event_conn_notify(qos_ea_im_event_conn, 0x7000, qos_ea_im_conn_event_handler);
    if (rc != QOS_EA_OK) {
        qos_ea_log_init_failure_rc("failed to initialize event", rc);
        return rc;
    }
    rc = event_conn_open(qos_ea_im_event_conn);
    if (rc != QOS_EA_OK)
        qos_ea_log_init_failure_rc("failed to open connection", rc);
    return rc;
}

int qos_ea_im_connect(void *)
{
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Binding to the im server");
    if (qos_ea_state_is_modify_in_progress())
        return -1;
    qos_ea_reply_set_binding(nullptr);
    void *ctx = nullptr;
    int rc = imc_control_server_bind(&imc_bind_param, IMC_SCOPE_LC, &ctx);
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_BIND, (uint32_t)rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - IM server bind failed - %s(%d)\n", cerr_strerror(rc),
                     rc);
        return -1;
    }
    qos_ea_reply_set_binding(ctx);
    int connid = -1;
    rc = imc_conn_ctx_to_connid(qos_ea_imc_conn_ctx, 0, &connid);
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_CONNID, (uint32_t)rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - IM conn context failed - %s(%d)\n", cerr_strerror(rc),
                     rc);
        return refuse_open();
    }
    imc_cb_reg reg;
    memset(&reg, 0, sizeof(reg));
    reg.evm = qos_ea_evm;
    reg.filter = &imc_filter;
    reg.msg_cb = qos_ea_im_msg_handler;
    uint32_t handle = 0;
    rc = imc_register_callback(qos_ea_imc_conn_ctx, &reg, 0, &handle);
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_REGISTER, (uint32_t)rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - IM register cb handler failed - %s(%d)\n",
                     cerr_strerror(rc), rc);
        return refuse_open();
    }
    qos_ea_reply_set_cb_handle(handle);
    qos_ea_caps_replay_retry_clear();
    if (qos_ea_attr_reregister_req) {
        qos_rc arc = qos_im_attr_register(qos_ea_evm);
        if (arc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_im_attr_register failed: %s",
                         cerr_strerror(arc));
            imc_unregister_callback(qos_ea_imc_conn_ctx, qos_ea_imc_cb_handle, 0);
            qos_ea_reply_set_cb_handle(0);
            return refuse_open();
        }
        qos_ea_attr_reregister_req = 0;
    }
    return connid;
}

void qos_ea_im_release_binding()
{
    if (!qos_ea_imc_conn_ctx)
        return;
    if (qos_ea_imc_cb_handle) {
        int rc = imc_unregister_callback(qos_ea_imc_conn_ctx, qos_ea_imc_cb_handle, 0);
        if (rc != 0)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - imc_unregister_callback failed (Error %s)",
                         cerr_strerror(rc));
    }
    qos_ea_reply_set_cb_handle(0);
    imc_control_server_unbind(qos_ea_imc_conn_ctx);
    qos_ea_reply_set_binding(nullptr);
}

void qos_ea_im_conn_event_handler(event_conn_t *, uint32_t event, void *)
{
    uint32_t sm_event;
    if (event == EVENT_CONN_OPENED) {
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Connection opened to im");
        dummy_if_qos_replay_began();
        if (replay_again_timer) { // the replay it was to ask for comes now
            event_timer_destroy(replay_again_timer);
            replay_again_timer = nullptr;
        }
        if (mark_n_sweep_db_renew() != QOS_EA_OK)
            exit(1);
        sm_event = QOS_EA_EV_IMP_UP;
    } else if (event == EVENT_CONN_CLOSED || event == EVENT_CONN_ERROR) {
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Connection to improxy closed/errored - %d", event);
        mark_n_sweep_db_release();
        if (qos_ea_imc_conn_ctx) {
            qos_ea_im_release_binding();
            qos_ea_attr_reregister_req = 1;
        } else if (event == EVENT_CONN_ERROR && qos_ea_im_event_conn && !refused_open_retry) {
            refused_open_retry = event_timer_create(qos_ea_evm, EVENT_CONN_REOPEN_MS, 0,
                                                    retry_refused_open, nullptr);
        }
        sm_event = QOS_EA_EV_IMP_DOWN;
    } else {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_UNEXPECTED, event);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Received unexpected connection event - %d", event);
        return;
    }
    qos_ea_trace(qos_ea_ltrace_u_ctx, TP_IM_EVENT, event, sm_event, qos_ea_get_state());
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - IM event %d sm_evt %d st %d prm %d %d %d\n", event,
                 sm_event, qos_ea_get_state(), prm_up, uidb_up, np_up);
    qos_ea_sm_raise(sm_event);
}

// ---- Request batches (command 30) ---------------------------------------------------------

namespace
{

bool is_get_stats(uint32_t kind)
{
    return kind == IM_DPC_GET_STATS || kind == IM_DPC_GET_STATS_ALL_MBRS;
}

// Answers one record that cannot be handled (no parameters) in the form its kind replies in.
void refuse_dpc_record(const im_caps_record *rec)
{
    switch (rec->dpc_type) {
    case IM_DPC_CLEAR_STATS:
    case IM_DPC_CLEAR_ALL_STATS:
        qos_ea_im_reply_single(IM_CMD_DPC, qos_ea_imc_cb_handle, rec->caps, rec->dpc_type, rec->ifh,
                               QOS_EA_ERR_INVALID);
        break;
    case IM_DPC_CONFIG_DATA:
    case IM_DPC_POLICY_CHANGE:
        qos_ea_im_reply_single(IM_CMD_INIT_DATA_UPD, qos_ea_imc_cb_handle, rec->caps, rec->dpc_type,
                               rec->ifh, QOS_EA_ERR_INVALID);
        break;
    default:
        break;
    }
}

// Whether the data an item of `kind` points at lies inside the message: a configuration data
// item's init data, a policy change's init data and member list (the handlers read them).
bool data_inside(const im_batch_iter *it, const im_caps_record *rec, uint32_t kind)
{
    if (kind != IM_DPC_CONFIG_DATA && kind != IM_DPC_POLICY_CHANGE)
        return true;
    if (im_batch_check_span(it, rec->init_data, rec->init_data_size_bytes) != QOS_EA_OK)
        return false;
    return kind == IM_DPC_CONFIG_DATA || im_batch_check_ul_list(it, &rec->latest) == QOS_EA_OK;
}

// Runs one request record; `reply` holds the get-statistics arrays or is null.
void run_dpc_record(const im_caps_record *rec, uint32_t i, im_notif_reply *reply)
{
    switch (rec->dpc_type) {
    case IM_DPC_GET_STATS:
    case IM_DPC_GET_STATS_ALL_MBRS:
        if (!reply) {
            // A batch that began with another kind has no arrays to fill.
            qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_DPC_MIXED, i, rec->dpc_type);
            return;
        }
        qos_ea_fill_stats(rec, i, reply);
        return;
    case IM_DPC_CLEAR_STATS:
        qos_ea_clear_stats(rec, qos_ea_imc_cb_handle);
        return;
    case IM_DPC_CONFIG_DATA:
        qos_ea_handle_config_data(rec, qos_ea_imc_cb_handle);
        return;
    case IM_DPC_POLICY_CHANGE:
        qos_client_set_init_data();
        qos_ea_handle_policy_change(rec, qos_ea_imc_cb_handle);
        qos_client_reset_init_data();
        return;
    case IM_DPC_CLEAR_ALL_STATS:
        qos_ea_clear_all_stats(rec, qos_ea_imc_cb_handle);
        return;
    default:
        return;
    }
}

void qos_ea_process_dpc(const im_caps_record *first, size_t msg_bytes)
{
    im_batch_iter it;
    qos_rc begin_rc = im_batch_begin(&it, first, msg_bytes, IM_COUNT_U32, qos_ea_im_trace_ctx());
    if (begin_rc != QOS_EA_OK) {
        qos_ea_im_refuse_batch(IM_CMD_DPC, first, msg_bytes, begin_rc);
        return;
    }
    uint32_t n = it.count;
    bool stats_batch = is_get_stats(first->dpc_type);
    im_notif_reply reply;
    memset(&reply, 0, sizeof(reply));
    bool have_arrays = false;
    if (stats_batch) {
        qos_rc rc = im_reply_create(&reply, IM_CMD_DPC, qos_ea_imc_cb_handle, n,
                                    IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_DPC);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Process DPC failed - %s(%d)\n",
                         cerr_strerror(QOS_EA_ERR_STATS), (int)QOS_EA_ERR_STATS);
            // Answer the batch all the same, with one record and no arrays.
            memset(&reply, 0, sizeof(reply));
            reply.cmd = IM_CMD_DPC;
            reply.cb_handle = qos_ea_imc_cb_handle;
            reply.proto = first->proto;
            reply.caps = first->caps;
            reply.dpc_type = first->dpc_type;
            qos_ea_im_send_reply(&reply, 1);
            return;
        }
        have_arrays = true;
        im_reply_set_source(&reply, first->proto, first->caps);
        // An entry the batch never reaches is answered as refused, never as a success.
        for (uint32_t i = 0; i < n; i++)
            reply.status_array[i] = QOS_EA_ERR_INVALID;
        reply.dpc_type = first->dpc_type;
    }
    uint32_t last_kind = first->dpc_type;
    bool refusing = false;
    const im_caps_record *rec = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        qos_rc next_rc = im_batch_next(&it, &rec);
        if (next_rc != QOS_EA_OK || !rec) {
            // The rest of the batch cannot be reached: a statistics batch answers it refused in
            // its one reply; records that answer themselves get one refusal for all of them.
            qos_ea_im_report_bad_record(IM_CMD_DPC, i, n, next_rc);
            if (have_arrays) {
                for (uint32_t j = i; j < n; j++)
                    reply.status_array[j] = next_rc;
                last_kind = first->dpc_type;
            } else {
                qos_ea_im_refuse_batch(IM_CMD_DPC, first, msg_bytes, next_rc);
            }
            break;
        }
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - %s: idx %u caps %u dpc type %u\n",
                     "qos_ea_process_dpc", i, rec->caps, rec->dpc_type);
        last_kind = rec->dpc_type;
        if (!refusing &&
            (rec->dpc_params_len_bytes == 0 ||
             im_batch_check_span(&it, rec->dpc_params, rec->dpc_params_len_bytes) != QOS_EA_OK)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: dpc_params Length is zero\n",
                         "qos_ea_process_dpc");
            // This record and the rest of the batch are answered as refused, not left unanswered.
            refusing = true;
        }
        if (!refusing && !data_inside(&it, rec, rec->dpc_type)) {
            refuse_dpc_record(rec);
        } else if (!refusing) {
            run_dpc_record(rec, i, have_arrays ? &reply : nullptr);
        } else if (have_arrays) {
            im_reply_set_record(&reply, i, rec->ifh, QOS_EA_ERR_INVALID);
            last_kind = first->dpc_type;
        } else {
            refuse_dpc_record(rec);
        }
    }
    if (have_arrays && is_get_stats(last_kind))
        qos_ea_im_send_reply(&reply, n);
    if (have_arrays)
        im_reply_release(&reply, n);
}

// ---- Initialisation-data updates (command 31) ---------------------------------------------

void qos_ea_process_init_data_update(const im_caps_record *first, size_t msg_bytes)
{
    im_batch_iter it;
    qos_rc rc = im_batch_begin(&it, first, msg_bytes, IM_COUNT_U32, qos_ea_im_trace_ctx());
    if (rc != QOS_EA_OK) {
        qos_ea_im_refuse_batch(IM_CMD_INIT_DATA_UPD, first, msg_bytes, rc);
        return;
    }
    const im_caps_record *rec = nullptr;
    for (uint32_t i = 0; i < it.count; i++) {
        rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            qos_ea_im_report_bad_record(IM_CMD_INIT_DATA_UPD, i, it.count, rc);
            qos_ea_im_refuse_batch(IM_CMD_INIT_DATA_UPD, first, msg_bytes, rc);
            return;
        }
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - %s: idx %u caps %u type %u\n",
                     "qos_ea_process_init_data_update", i, rec->caps, rec->init_data_type);
        if (!data_inside(&it, rec, rec->init_data_type)) {
            qos_ea_im_reply_single(IM_CMD_INIT_DATA_UPD, qos_ea_imc_cb_handle, rec->caps,
                                   rec->init_data_type, rec->ifh, QOS_EA_ERR_INVALID);
        } else if (rec->init_data_type == IM_DPC_CONFIG_DATA) {
            qos_ea_handle_config_data(rec, qos_ea_imc_cb_handle);
        } else if (rec->init_data_type == IM_DPC_POLICY_CHANGE) {
            qos_client_set_init_data();
            qos_ea_handle_policy_change(rec, qos_ea_imc_cb_handle);
            qos_client_reset_init_data();
        }
    }
}

// ---- End of the caps replay (command 9) ---------------------------------------------------

// Resets the connection after `delay_s` seconds of pause, so that the interface manager replays
// every attachment again.
void reset_for_replay(uint32_t delay_s)
{
    if (delay_s) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_RESYNC, delay_s);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error(s) during caps resync with IM, will reset connection with IM "
                     "after %u seconds to force IM to re-download all caps again",
                     delay_s);
        plat::sleep_ms(uint64_t(delay_s) * 1000);
    }
    uint32_t rc = event_conn_error(qos_ea_im_event_conn);
    if (rc != 0 && rc != EVENT_ERR_CONN_NOT_OPEN) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_RESET_FAIL, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Unable to signal error on IM event connection, error: %s",
                     cerr_strerror(rc));
    }
}

void qos_ea_process_eor()
{
    if (qos_ea_caps_replay_parents_unnamed())
        qos_ea_caps_replay_retry_want();
    // Refusals noted for this replay that it did not name are over: their configuration went.
    dummy_if_qos_replay_ended();
    if (!qos_ea_caps_replay_retry_wanted()) {
        qos_ea_sm_imp_eor();
        return;
    }
    reset_for_replay(QOS_EA_IM_RESYNC_DELAY_S);
}

} // namespace

void qos_ea_im_replay_again()
{
    if (replay_again_timer)
        return;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_RESYNC, QOS_EA_IM_RESYNC_DELAY_S);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - Replayed caps refused when applied, will reset connection with IM after %u "
                 "seconds to force IM to re-download all caps again",
                 QOS_EA_IM_RESYNC_DELAY_S);
    replay_again_timer = event_timer_create(qos_ea_evm, uint64_t(QOS_EA_IM_RESYNC_DELAY_S) * 1000,
                                            0, replay_again_due, nullptr);
    if (!replay_again_timer)
        reset_for_replay(QOS_EA_IM_RESYNC_DELAY_S); // no timer: pause here
}

bool qos_ea_im_replay_again_pending()
{
    return replay_again_timer != nullptr;
}

// ---- Messages -----------------------------------------------------------------------------

namespace
{

// One batch command: its handler, whether the interface manager waits for a reply, and the line
// printed under "caps" before it runs (given the batch size; null for none).
struct im_command {
    uint16_t cmd;
    void (*handle)(const im_caps_record *first, size_t msg_bytes);
    bool answered;
    const char *received;
};

void process_eor(const im_caps_record *, size_t)
{
    qos_ea_process_eor();
}

constexpr im_command k_commands[] = {
    {IM_CMD_EOR, process_eor, false, nullptr},
    {IM_CMD_CAPS_ADD, qos_ea_process_caps_add, true, nullptr},
    {IM_CMD_CAPS_REM, qos_ea_process_caps_remove, true, nullptr},
    {IM_CMD_UL_ADD, qos_ea_process_ul_intf_add, true,
     "%s - received UL intf add message (batch size: %u)"},
    {IM_CMD_UL_REM, qos_ea_process_ul_intf_rem, true,
     "%s - received UL intf rem message (batch size: %u)"},
    {IM_CMD_DPC, qos_ea_process_dpc, true, nullptr},
    {IM_CMD_INIT_DATA_UPD, qos_ea_process_init_data_update, true, nullptr},
};

const im_command *find_command(uint16_t cmd)
{
    for (const im_command &c : k_commands)
        if (c.cmd == cmd)
            return &c;
    return nullptr;
}

bool is_answered(uint16_t cmd)
{
    const im_command *c = find_command(cmd);
    return c && c->answered;
}

// A message shorter than one record: refused when its command can be read and is answered.
void refuse_short_message(const im_caps_record *first, size_t msg_bytes)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_SHORT_MSG, msg_bytes);
    uint16_t cmd = 0;
    if (first && msg_bytes >= offsetof(im_caps_record, opcode) + sizeof(cmd))
        memcpy(&cmd, reinterpret_cast<const uint8_t *>(first) + offsetof(im_caps_record, opcode),
               sizeof(cmd));
    if (is_answered(cmd)) {
        qos_ea_im_refuse_batch(cmd, first, msg_bytes, QOS_EA_ERR_MSG_TRUNCATED);
        return;
    }
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - message of %zu bytes is shorter than one record\n",
                 msg_bytes);
}

} // namespace

void qos_ea_im_dispatch(const im_caps_record *first, size_t msg_bytes)
{
    if (!first || msg_bytes < sizeof(im_caps_record)) {
        refuse_short_message(first, msg_bytes);
        return;
    }
    uint16_t cmd = first->opcode;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - cmd code %d\n", cmd);
    const im_command *c = find_command(cmd);
    if (!c) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_IM_UNKNOWN_CMD, cmd, msg_bytes);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - unknown cmd code %d, message dropped\n", cmd);
        return;
    }
    if (c->received)
        qos_ea_debug(QOS_EA_DBG_CAPS, c->received, first->bulk_count & 0xffff);
    c->handle(first, msg_bytes);
}

namespace
{

// A line in the system log per tenth of a long replay, written as each of its batches comes (the
// batches before it taken), the last one at the end of the replay.
void log_replay_progress()
{
    static uint64_t logged = 0;
    uint64_t done = 0, total = 0;
    if (!plat::im_replay_progress(&done, &total))
        return;
    if (done == 0)
        logged = 0; // a new replay
    qos_ea_log_progress("replay of the interface manager", done, total, "attachments", &logged);
}

} // namespace

int qos_ea_im_msg_handler(void *client_ctx, void *first_record)
{
    const auto *info = static_cast<const imc_msg_info *>(client_ctx);
    log_replay_progress();
    if (info)
        qos_ea_im_dispatch(static_cast<const im_caps_record *>(first_record), info->msg_bytes);
    return 2;
}
