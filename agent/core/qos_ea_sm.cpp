// Readiness state machine: handler table, sequences, gates, notifications and crash handler.
#include "agent/core/qos_ea_sm.h"

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"

const char *const qos_ea_state_str[QOS_EA_ST_COUNT] = {
    "Uninitialized", "Initializing",         "In sync",        "Out of sync",
    "IM replay",     "MDF - All servers up", "MDF - IIR down", "MDF - IM & PRM down",
};

int32_t prm_up = 0;
int32_t uidb_up = 0;
int32_t np_up = 1;
int32_t iir_eor = 0;
std::atomic<int32_t> checkpoint_exists = 0;
std::atomic<int32_t> statid_map_done = 0;
rvp_prm_srh_t *prm_srh_hdl = nullptr;
std::atomic<int32_t> prm_qos_stats_conn_opened = 0;

void qos_ea_sm_set_checkpoint_exists(bool exists)
{
    checkpoint_exists = exists ? 1 : 0;
}

void qos_ea_sm_set_prm_srh(rvp_prm_srh_t *hdl)
{
    prm_srh_hdl = hdl;
}

void qos_ea_sm_set_stats_conn_opened()
{
    prm_qos_stats_conn_opened = 1;
}

void qos_ea_sm_set_iir_eor(bool in_replay)
{
    iir_eor = in_replay ? 1 : 0;
}

bool qos_ea_sm_statid_maps_pending()
{
    return checkpoint_exists && !statid_map_done;
}

namespace
{

uint32_t sm_state = QOS_EA_ST_UNINIT;
uint32_t sm_event = QOS_EA_EV_START;
// Until the process installs its operations every entry does the least.
qos_rc op_ok()
{
    return QOS_EA_OK;
}
void op_none() {}
int op_zero()
{
    return 0;
}
constexpr qos_ea_sm_ops quiet_ops = {op_ok,   op_none, op_none, op_ok,   op_ok,
                                     op_none, op_zero, op_ok,   op_ok,   op_zero,
                                     op_zero, op_none, op_none, op_none, op_none};
qos_ea_sm_ops default_ops = quiet_ops;
qos_ea_sm_ops sm_ops = quiet_ops;

// `ops` with each null entry taken from `base`.
qos_ea_sm_ops merged(const qos_ea_sm_ops &ops, const qos_ea_sm_ops &base)
{
    qos_ea_sm_ops m = ops;
    auto keep = [](auto &entry, auto fallback) {
        if (!entry)
            entry = fallback;
    };
    keep(m.im_conn_create, base.im_conn_create);
    keep(m.im_conn_failed, base.im_conn_failed);
    keep(m.im_unbind, base.im_unbind);
    keep(m.get_queue_stats_ids, base.get_queue_stats_ids);
    keep(m.sync_with_hw, base.sync_with_hw);
    keep(m.mark_and_sweep, base.mark_and_sweep);
    keep(m.pwhe_db_empty, base.pwhe_db_empty);
    keep(m.pwhe_coexist_cfg_read, base.pwhe_coexist_cfg_read);
    keep(m.recreate_statid_maps, base.recreate_statid_maps);
    keep(m.mark_n_sweep_db_exists, base.mark_n_sweep_db_exists);
    keep(m.mark_n_sweep_db_count, base.mark_n_sweep_db_count);
    keep(m.mark_n_sweep_apply, base.mark_n_sweep_apply);
    keep(m.mark_n_sweep_db_delete, base.mark_n_sweep_db_delete);
    keep(m.prm_server_up, base.prm_server_up);
    keep(m.qos_mode_apply_pending, base.qos_mode_apply_pending);
    return m;
}

// Trace points of this module.
enum : uint32_t {
    TP_SM_BEFORE = 0x100001, // (event, state, prm_up, uidb_up, np_up, iir_eor)
    TP_SM_AFTER,             // (event, state, prm_up, uidb_up, np_up, iir_eor)
    TP_SM_ERROR,             // (event, state)
    TP_SM_BAD_INDEX,         // (event, state)
    TP_PRM_NOTIFY,           // (type, flags, state, event)
    TP_UIDB_NOTIFY,          // (flags, event, state)
    TP_NOT_READY,            // (event, state, ifh, dir)
    TP_CRASH,                // (hw_pgm, action, rc, replay)
};

bool all_up()
{
    return prm_up && uidb_up && np_up;
}

// After a restart, the first time the agent is ready: recreates the statistics-id maps and puts
// in force a QoS mode that was configured while the agent was down. Once per process life.
void recreate_statid_maps_once()
{
    if (checkpoint_exists && !statid_map_done) {
        sm_ops.recreate_statid_maps();
        statid_map_done = 1;
        sm_ops.qos_mode_apply_pending();
    }
}

// Re-applies the targets that mark-and-sweep collected, then deletes their table.
void apply_mark_n_sweep_db()
{
    if (!sm_ops.mark_n_sweep_db_exists())
        return;
    if (sm_ops.mark_n_sweep_db_count() > 0)
        sm_ops.mark_n_sweep_apply();
    sm_ops.mark_n_sweep_db_delete();
}

// ---- Handlers -----------------------------------------------------------------------------

void qos_sm_nop()
{
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Nop event %d in state %d\n", sm_event, sm_state);
}
void qos_sm_nop_uidb_down()
{
    qos_sm_nop();
}
void qos_sm_nop_server_down_in_replay()
{
    qos_sm_nop();
}
void qos_sm_nop_prm_down_in_init()
{
    qos_sm_nop();
}
void qos_sm_nop_server_up_in_mdf()
{
    qos_sm_nop();
}

void qos_sm_error()
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_SM_ERROR, sm_event, sm_state);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Unexpected event %d in state %d\n", sm_event, sm_state);
}

// Drops every deferred access-list modification; the start-up sequence re-reads the lists.
void remove_deferred_acl_mods()
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - **** ENTER %s ****", "qos_ea_defer_remove_code");
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Code to delete is %d", QOS_EA_DEFER_ACL);
    qos_ea_defer_remove_code(QOS_EA_DEFER_ACL);
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - **** EXIT %s ****", "qos_ea_defer_remove_code");
}

// The start-up sequence: runs whenever a server comes up while Initializing.
void qos_sm_action_servers_up()
{
    if (!all_up())
        return;
    if (sm_ops.mark_n_sweep_db_exists())
        sm_ops.mark_n_sweep_db_delete();
    qos_rc rc = sm_ops.get_queue_stats_ids();
    if (rc != QOS_EA_OK) {
        qos_ea_log_init_failure_rc("get queue stat ids\n", rc);
        return;
    }
    remove_deferred_acl_mods();
    qos_ea_process_defer_list();
    if (!all_up())
        return;
    // Also on a first start: the line card may hold what an earlier run programmed while its
    // checkpoint is gone or was set aside, and nothing but the reconciliation takes that off
    // before the replay attaches the same interfaces again.
    sm_ops.sync_with_hw();
    if (!all_up())
        return;
    rc = sm_ops.im_conn_create();
    if (rc != QOS_EA_OK) {
        qos_ea_log_init_failure_rc("Connect to IM Server\n", rc);
        exit(1);
    }
}

void qos_sm_action_start()
{
    sm_state = QOS_EA_ST_INITIALIZING;
    qos_sm_action_servers_up();
}
void qos_sm_action_prm_up_in_init()
{
    qos_sm_action_servers_up();
}
void qos_sm_action_uidb_up_in_init()
{
    qos_sm_action_servers_up();
}

void qos_sm_action_prm_down_in_sync()
{
    sm_state = QOS_EA_ST_OUT_OF_SYNC;
}
void qos_sm_action_uidb_down_in_sync()
{
    sm_state = QOS_EA_ST_OUT_OF_SYNC;
}

// The resynchronisation sequence: a server came back while Out of sync.
void qos_sm_action_server_up_out_of_sync()
{
    if (!all_up())
        return;
    qos_ea_process_defer_list();
    qos_ea_process_dual_policy_add_defer_list();
    if (!all_up())
        return;
    sm_ops.sync_with_hw();
    if (!all_up())
        return;
    recreate_statid_maps_once();
    sm_state = QOS_EA_ST_IN_SYNC;
    apply_mark_n_sweep_db();
}
void qos_sm_action_uidb_up_out_of_sync()
{
    qos_sm_action_server_up_out_of_sync();
}

void qos_sm_action_server_down_in_mdf()
{
    sm_ops.im_unbind();
    sm_event = QOS_EA_EV_IMP_DOWN;
    sm_state = QOS_EA_ST_MDF_IM_PRM_DOWN;
}

// The end-of-replay sequence: the interface manager finished replaying its attachments.
void qos_sm_action8()
{
    sm_ops.mark_and_sweep();
    if (sm_ops.pwhe_db_empty()) {
        qos_rc rc = sm_ops.pwhe_coexist_cfg_read();
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_pwhe_coexist_cfg_read_sysdb()....failed, rc = %d", (int)rc);
    }
    sm_state = QOS_EA_ST_OUT_OF_SYNC;
    if (!all_up())
        return;
    qos_ea_process_defer_list();
    if (!all_up())
        return;
    recreate_statid_maps_once();
    sm_state = QOS_EA_ST_IN_SYNC;
    apply_mark_n_sweep_db();
    qos_ea_process_dual_policy_add_defer_list();
}

void qos_sm_action_imp_up_in_init()
{
    if (all_up()) {
        sm_state = QOS_EA_ST_IM_REPLAY;
        return;
    }
    sm_ops.im_conn_failed();
}

void qos_sm_action_imp_down_in_sync()
{
    sm_state = QOS_EA_ST_INITIALIZING;
}
void qos_sm_action_imp_down_out_of_sync()
{
    sm_state = QOS_EA_ST_INITIALIZING;
}
void qos_sm_action_imp_down_in_replay()
{
    sm_state = QOS_EA_ST_INITIALIZING;
}
void qos_sm_action_imp_down_in_mdf()
{
    sm_state = QOS_EA_ST_MDF_IM_PRM_DOWN;
}

void qos_sm_action_modify_start()
{
    sm_state = QOS_EA_ST_MDF_ALL_UP;
    sm_event = QOS_EA_EV_MODIFY_START;
}

void modify_done()
{
    if (all_up()) {
        sm_event = QOS_EA_EV_MODIFY_DONE;
        recreate_statid_maps_once();
        sm_state = QOS_EA_ST_IN_SYNC;
        if (qos_ea_get_defer_list_size() != 0)
            qos_ea_process_defer_list();
        return;
    }
    sm_ops.im_unbind();
    sm_event = QOS_EA_EV_IMP_DOWN;
    sm_state = QOS_EA_ST_INITIALIZING;
}
void qos_sm_action_modify_done_all_up()
{
    modify_done();
}
void qos_sm_action_modify_done_iir_down()
{
    modify_done();
}

void qos_sm_action_modify_done_all_down()
{
    sm_state = QOS_EA_ST_INITIALIZING;
    sm_event = QOS_EA_EV_MODIFY_DONE;
}

// Handlers indexed by event * 8 + state.
#define N qos_sm_nop
#define E qos_sm_error
const qos_ea_sm_handler_fn sm_table[QOS_EA_EV_COUNT * QOS_EA_ST_COUNT] = {
    // 0 Start
    qos_sm_action_start,
    qos_sm_action_servers_up,
    E,
    E,
    E,
    E,
    E,
    E,
    // 1 PRM up
    N,
    qos_sm_action_prm_up_in_init,
    E,
    qos_sm_action_server_up_out_of_sync,
    E,
    E,
    E,
    qos_sm_nop_server_up_in_mdf,
    // 2 PRM down
    N,
    qos_sm_nop_prm_down_in_init,
    qos_sm_action_prm_down_in_sync,
    N,
    qos_sm_nop_server_down_in_replay,
    qos_sm_action_server_down_in_mdf,
    qos_sm_action_server_down_in_mdf,
    N,
    // 3 UIDB up
    N,
    qos_sm_action_uidb_up_in_init,
    N,
    qos_sm_action_uidb_up_out_of_sync,
    N,
    E,
    E,
    qos_sm_nop_server_up_in_mdf,
    // 4 UIDB down
    N,
    qos_sm_nop_uidb_down,
    qos_sm_action_uidb_down_in_sync,
    qos_sm_nop_uidb_down,
    qos_sm_nop_server_down_in_replay,
    qos_sm_action_server_down_in_mdf,
    qos_sm_action_server_down_in_mdf,
    N,
    // 5 IMP EOR
    E,
    E,
    N,
    E,
    qos_sm_action8,
    E,
    E,
    E,
    // 6 IMP up
    E,
    qos_sm_action_imp_up_in_init,
    E,
    E,
    N,
    E,
    E,
    E,
    // 7 IMP down
    E,
    N,
    qos_sm_action_imp_down_in_sync,
    qos_sm_action_imp_down_out_of_sync,
    qos_sm_action_imp_down_in_replay,
    qos_sm_action_imp_down_in_mdf,
    qos_sm_action_imp_down_in_mdf,
    E,
    // 8 Modify start
    E,
    E,
    qos_sm_action_modify_start,
    E,
    E,
    E,
    E,
    E,
    // 9 Modify done
    E,
    E,
    E,
    E,
    E,
    qos_sm_action_modify_done_all_up,
    qos_sm_action_modify_done_iir_down,
    qos_sm_action_modify_done_all_down,
};
#undef N
#undef E

} // namespace

// ---- Set-up and events --------------------------------------------------------------------

void qos_ea_sm_set_default_ops(const qos_ea_sm_ops *ops)
{
    default_ops = ops ? merged(*ops, quiet_ops) : quiet_ops;
    sm_ops = default_ops;
}

void qos_ea_sm_set_ops(const qos_ea_sm_ops *ops)
{
    sm_ops = ops ? merged(*ops, default_ops) : default_ops;
}

void qos_ea_sm_init(qos_ea_notif_cbs *cbs)
{
    qos_ea_defer_init();
    sm_state = QOS_EA_ST_UNINIT;
    if (cbs) {
        cbs->prm = qos_ea_prm_notify;
        cbs->uidb = qos_ea_uidb_notify;
    }
}

qos_ea_sm_handler_fn qos_ea_sm_handler(uint32_t event, uint32_t state)
{
    if (event >= QOS_EA_EV_COUNT || state >= QOS_EA_ST_COUNT)
        return nullptr;
    return sm_table[event * QOS_EA_ST_COUNT + state];
}

void qos_ea_sm_action(uint32_t event, uint32_t state)
{
    qos_ea_sm_handler_fn handler = qos_ea_sm_handler(event, state);
    if (!handler) {
        // The callers pass the program's own values; a bad one is a bug, never a table overrun.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_SM_BAD_INDEX, event, state);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid event %u or state %u\n", event, state);
        return;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_SM_BEFORE, event, state, (uint64_t)prm_up,
                 (uint64_t)uidb_up, (uint64_t)np_up, (uint64_t)iir_eor);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Before:Event %d State %d prm %d %d %d iir_eor %d\n",
                 event, state, prm_up, uidb_up, np_up, iir_eor);
    handler();
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_SM_AFTER, sm_event, sm_state, (uint64_t)prm_up,
                 (uint64_t)uidb_up, (uint64_t)np_up, (uint64_t)iir_eor);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - After:Event %d State %d prm %d %d %d iir_eor %d\n",
                 sm_event, sm_state, prm_up, uidb_up, np_up, iir_eor);
}

void qos_ea_sm_raise(uint32_t event)
{
    sm_event = event;
    qos_ea_sm_action(event, sm_state);
}

void qos_ea_sm_start()
{
    qos_ea_sm_raise(QOS_EA_EV_START);
}
void qos_ea_sm_imp_eor()
{
    qos_ea_sm_raise(QOS_EA_EV_IMP_EOR);
}

// ---- State --------------------------------------------------------------------------------

void qos_ea_set_state(uint32_t state)
{
    if (state == QOS_EA_ST_IN_SYNC) {
        if (!all_up())
            return;
        recreate_statid_maps_once();
    }
    if (state < QOS_EA_ST_COUNT)
        sm_state = state;
}

uint32_t qos_ea_get_state()
{
    return sm_state;
}
uint32_t qos_ea_sm_get_state()
{
    return sm_state;
}
uint32_t qos_ea_sm_get_event()
{
    return sm_event;
}

int qos_ea_state_is_modify_in_progress()
{
    return sm_state >= QOS_EA_ST_MDF_ALL_UP && sm_state <= QOS_EA_ST_MDF_IM_PRM_DOWN;
}

namespace
{
bool own_reapply = false;
}

void qos_ea_state_set_own_reapply(bool own)
{
    own_reapply = own;
}

int qos_ea_state_may_clamp_rates()
{
    return !qos_ea_state_is_modify_in_progress() || own_reapply;
}
int qos_ea_state_is_in_sync()
{
    return sm_state == QOS_EA_ST_IN_SYNC;
}
int qos_ea_is_prm_uidb_np_up()
{
    return all_up() ? 1 : 0;
}
int qos_ea_is_prm_up()
{
    return prm_up;
}
int qos_ea_is_prm_uidb_up()
{
    return (prm_up && uidb_up) ? 1 : 0;
}

void qos_ea_get_sm_info(qos_ea_sm_info *info)
{
    if (!info)
        return;
    *info = {(int32_t)sm_state,
             (int32_t)sm_event,
             prm_up,
             uidb_up,
             np_up,
             iir_eor,
             (int32_t)qos_ea_get_defer_list_size()};
}

// ---- Gates --------------------------------------------------------------------------------

qos_rc qos_ea_state_is_ready(uint32_t ifh, uint32_t dir)
{
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s -  ev %d st %d prm %d %d %d \n", sm_event, sm_state, prm_up,
                 uidb_up, np_up);
    if (sm_state == QOS_EA_ST_IN_SYNC && all_up())
        return QOS_EA_OK;
    if (sm_state <= QOS_EA_ST_OUT_OF_SYNC) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_NOT_READY, sm_event, sm_state, ifh, dir);
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - EA not ready: ev caps_add, sm_ev %d st %d, ea_rdy %d %d %d ifh %d dir %d\n",
            sm_event, sm_state, prm_up, uidb_up, np_up, ifh, dir);
    }
    return QOS_EA_ERR_INVALID;
}

namespace
{

qos_rc caps_add_gate(uint32_t ifh, uint32_t dir, int32_t *replay)
{
    if (qos_ea_state_is_modify_in_progress())
        return QOS_RC_AGAIN;
    if (sm_state == QOS_EA_ST_IN_SYNC && all_up())
        return QOS_EA_OK;
    if (sm_state == QOS_EA_ST_IM_REPLAY) {
        *replay = 1;
        return QOS_EA_OK;
    }
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - EA not ready: ev caps_add, sm_ev %d st %d, ea_rdy %d %d %d ifh %d dir %d\n",
                 sm_event, sm_state, prm_up, uidb_up, np_up, ifh, dir);
    return QOS_EA_ERR_INVALID;
}

qos_rc caps_remove_gate(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    if (qos_ea_state_is_modify_in_progress())
        return QOS_RC_AGAIN;
    if (sm_state == QOS_EA_ST_IN_SYNC && all_up())
        return QOS_EA_OK;
    if (all_up() && sm_state != QOS_EA_ST_OUT_OF_SYNC) {
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - EA not ready: inval ev caps_del, sm_ev %d st %d, ea_rdy %d %d %d ifh %d dir %d\n",
            sm_event, sm_state, prm_up, uidb_up, np_up, ifh, dir);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = qos_ea_defer_enqueue(ifh, dir, key);
    if (rc == QOS_EA_OK)
        rc = QOS_EA_ERR_DEFERRED;
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - EA not ready: ev caps_del, sm_ev %d st %d, ea_rdy %d %d %d ifh %d dir %d\n",
                 sm_event, sm_state, prm_up, uidb_up, np_up, ifh, dir);
    return rc;
}

} // namespace

qos_rc qos_ea_state_caps_handler(uint32_t cmd, uint32_t ifh, uint32_t dir, int32_t *replay,
                                 const uint32_t *key)
{
    int32_t replay_unused = 0;
    if (!replay)
        replay = &replay_unused;
    *replay = 0;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - cmd %d ev %d st %d prm %d %d %d \n", cmd, sm_event,
                 sm_state, prm_up, uidb_up, np_up);
    switch (cmd) {
    case 26:
    case 28:
        return caps_add_gate(ifh, dir, replay);
    case 27:
        return caps_remove_gate(ifh, dir, key);
    default:
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - inval cmd_type %d, sm_ev %d st %d, ea_rdy %d %d %d ifh %d\n", cmd,
                     sm_event, sm_state, prm_up, uidb_up, np_up, ifh);
        return QOS_EA_ERR_INVALID;
    }
}

// ---- Server notifications -----------------------------------------------------------------

void qos_ea_prm_srh_cb() {}

void qos_ea_prm_notify(void *client_ctx, const rvp_prm_notif *notif)
{
    (void)client_ctx;
    if (!notif) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ERROR: notif: %p", (const void *)notif);
        return;
    }
    qos_ea_traceback();
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - utype %d, flags %d\n", notif->type, notif->flags);
    uint32_t event;
    if (notif->type == 0 && notif->flags == 1) {
        sm_ops.prm_server_up();
        prm_up = 1;
        event = QOS_EA_EV_PRM_UP;
    } else if (notif->type == 0 && (notif->flags == 2 || notif->flags == 4)) {
        prm_srh_hdl = nullptr;
        prm_up = 0;
        event = QOS_EA_EV_PRM_DOWN;
    } else if (notif->type == 1 && notif->flags == 3) {
        np_up = 1;
        event = QOS_EA_EV_PRM_UP;
    } else {
        return;
    }
    qos_ea_trace(qos_ea_ltrace_u_ctx, TP_PRM_NOTIFY, notif->type, notif->flags, sm_state, event);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - prm ntfy type %d flags %d st %d event %d prm %d %d %d\n",
                 notif->type, notif->flags, sm_state, event, prm_up, uidb_up, np_up);
    qos_ea_sm_raise(event);
}

void qos_ea_uidb_notify(void *client_ctx, const rvp_uidb_notif *notif)
{
    (void)client_ctx;
    if (!notif)
        return;
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - flags %d\n", notif->flags);
    uint32_t event;
    if (notif->flags == 1) {
        uidb_up = 1;
        event = QOS_EA_EV_UIDB_UP;
    } else if (notif->flags == 2 || notif->flags == 4) {
        uidb_up = 0;
        event = QOS_EA_EV_UIDB_DOWN;
    } else {
        return;
    }
    qos_ea_trace(qos_ea_ltrace_u_ctx, TP_UIDB_NOTIFY, notif->flags, event, sm_state);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - uidb ntfy flags 0x%x event %d st %d prm %d %d %d\n",
                 notif->flags, event, sm_state, prm_up, uidb_up, np_up);
    qos_ea_sm_raise(event);
}

// ---- Crash handler ------------------------------------------------------------------------

void qos_ea_state_crash_handler(uint32_t action, qos_rc rc, uint32_t failed_steps, if_qos *rec,
                                int32_t replay)
{
    bool prm_down = rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2;
    if (!prm_down && rc != QOS_EA_ERR_UIDB_DOWN)
        return;
    if ((failed_steps & 0xf) == 0)
        return;
    if (prm_down)
        prm_up = 0;
    else
        uidb_up = 0;
    int hw_pgm = qos_ea_defer_crash_if_qos(action, rec);
    qos_ea_trace(qos_ea_ltrace_u_ctx, TP_CRASH, (uint64_t)hw_pgm, action, rc, (uint64_t)replay);
    qos_ea_debug(QOS_EA_DBG_EVENTS,
                 "%s - prm/uidb server crashed: hw_pgm %d, action %d replay %d ea_rdy %d\n", hw_pgm,
                 action, replay, qos_ea_is_prm_uidb_np_up());
}

void qos_ea_traceback()
{
    // Runs on every resource-manager notification: nothing is collected or formatted unless
    // someone reads it.
    if (!qos_ea_debug_on(QOS_EA_DBG_CHKPT))
        return;
    void *frames[15] = {};
    int n = backtrace(frames, 15);
    char line[16 * 15 + 64];
    int len = 0;
    for (int i = 0; i < 15; i++)
        len += snprintf(line + len, sizeof(line) - (size_t)len, " 0x%08x",
                        (unsigned)(uintptr_t)frames[i]);
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Frames %d -Traceback=%s\n", n, line);
}
