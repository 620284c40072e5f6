// Readiness state machine of the agent.
//
// Keeps the agent's state (8 states), the last event (10 events) and the server-up flags of the
// resource manager (PRM), the micro-IDB server (UIDB) and the network processors (NP). Server
// notifications, the interface-manager connection and the policy-modification transaction
// drive it through one handler table of 80 cells. It decides when the interface-manager
// connection opens, runs postponed work when the servers come back, and answers the readiness
// gates that every other subsystem asks before it touches the hardware.
//
// Memory: all state is process globals owned here; nothing is allocated. Thread-safety: main
// thread only (the event loop); the rate thread reads `statid_map_done`, `checkpoint_exists`
// and `prm_qos_stats_conn_opened`, atomics for that reason. Other modules change the flags only
// through the functions below.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/errors.h"
#include "platform/prm/prm_srh.h"
#include "platform/uidb/uidb.h"

struct if_qos;

// ---- States and events --------------------------------------------------------------------
enum qos_ea_sm_state_t : uint32_t {
    QOS_EA_ST_UNINIT = 0,
    QOS_EA_ST_INITIALIZING = 1,
    QOS_EA_ST_IN_SYNC = 2,
    QOS_EA_ST_OUT_OF_SYNC = 3,
    QOS_EA_ST_IM_REPLAY = 4,
    QOS_EA_ST_MDF_ALL_UP = 5,
    QOS_EA_ST_MDF_IIR_DOWN = 6,
    QOS_EA_ST_MDF_IM_PRM_DOWN = 7,
};
constexpr uint32_t QOS_EA_ST_COUNT = 8;

enum qos_ea_sm_event_t : uint32_t {
    QOS_EA_EV_START = 0,
    QOS_EA_EV_PRM_UP = 1,
    QOS_EA_EV_PRM_DOWN = 2,
    QOS_EA_EV_UIDB_UP = 3,
    QOS_EA_EV_UIDB_DOWN = 4,
    QOS_EA_EV_IMP_EOR = 5,
    QOS_EA_EV_IMP_UP = 6,
    QOS_EA_EV_IMP_DOWN = 7,
    QOS_EA_EV_MODIFY_START = 8,
    QOS_EA_EV_MODIFY_DONE = 9,
};
constexpr uint32_t QOS_EA_EV_COUNT = 10;

// Names of the states, indexed by state.
extern const char *const qos_ea_state_str[QOS_EA_ST_COUNT];

// ---- Exported flags -----------------------------------------------------------------------
extern int32_t prm_up;
extern int32_t uidb_up;
extern int32_t np_up;
extern int32_t iir_eor;
extern std::atomic<int32_t> checkpoint_exists;
extern std::atomic<int32_t> statid_map_done;
extern rvp_prm_srh_t *prm_srh_hdl;
extern std::atomic<int32_t> prm_qos_stats_conn_opened;

// Start-up: whether the checkpoint tables held records, i.e. this process is a restart.
void qos_ea_sm_set_checkpoint_exists(bool exists);
// The resource manager's hardware handle registered or taken over at its server-up.
void qos_ea_sm_set_prm_srh(rvp_prm_srh_t *hdl);
// The resource manager's statistics client is bound: counters may be read from now on.
void qos_ea_sm_set_stats_conn_opened();
// Set while a verify stage of a policy-target replay that follows the interface manager's
// replay runs (shown in the state machine's traces).
void qos_ea_sm_set_iir_eor(bool in_replay);
// True while a restarted agent has not recreated its statistics-id maps yet (any thread).
bool qos_ea_sm_statid_maps_pending();

// ---- Notification records -----------------------------------------------------------------
// The resource-manager record (type, flags) and the UIDB record (flags) are the clients' own.
// The two-entry callback record handed to the resource-manager and UIDB connections.
struct qos_ea_notif_cbs {
    rvp_prm_notify_fn prm;
    rvp_uidb_notify_fn uidb;
};

// State information for operational data: seven i32 in this order.
struct qos_ea_sm_info {
    int32_t state;
    int32_t event;
    int32_t prm_up;
    int32_t uidb_up;
    int32_t np_up;
    int32_t iir_eor;
    int32_t defer_count;
};
static_assert(sizeof(qos_ea_sm_info) == 28);

// ---- Neighbour operations -----------------------------------------------------------------
// What the handlers call above the agent core: the interface-manager connection, the hardware,
// statistics, change handling and stores. The state machine sits below all of them, so the agent
// process fills this table at start-up (qos_ea_process_install_ops); until then every entry does
// the least (succeeds, finds nothing, changes nothing). Tests replace entries to watch the
// sequences.
struct qos_ea_sm_ops {
    qos_rc (*im_conn_create)();        // open the interface-manager connection
    void (*im_conn_failed)();          // treat the open connection as failed (error event)
    void (*im_unbind)();               // release the control-server binding, clear its context
    qos_rc (*get_queue_stats_ids)();   // queue statistics-id bases from the traffic manager
    qos_rc (*sync_with_hw)();          // hardware reconciliation after a restart
    void (*mark_and_sweep)();          // mark-and-sweep after the interface manager's replay
    int (*pwhe_db_empty)();            // 1 when the PWHE database holds nothing
    qos_rc (*pwhe_coexist_cfg_read)(); // PWHE coexistence configuration from the database
    qos_rc (*recreate_statid_maps)();  // statistics-id maps after a restart
    int (*mark_n_sweep_db_exists)();   // the policy-target table of mark-and-sweep exists
    int (*mark_n_sweep_db_count)();    // its number of entries
    void (*mark_n_sweep_apply)();      // re-apply the collected targets (policy modification)
    void (*mark_n_sweep_db_delete)();  // delete the table with its data
    void (*prm_server_up)();           // resource-manager registrations on server up
    void (*qos_mode_apply_pending)();  // apply a QoS-mode change that waited for In sync
};

// Sets the operations that `qos_ea_sm_set_ops(nullptr)` restores (the process's real ones).
void qos_ea_sm_set_default_ops(const qos_ea_sm_ops *ops);
// Replaces the neighbour operations; null restores the defaults, and a null entry of `ops` keeps
// the default entry.
void qos_ea_sm_set_ops(const qos_ea_sm_ops *ops);

// ---- Set-up and events --------------------------------------------------------------------
// Empties both defer queues, sets state Uninitialized and fills `cbs`; does not dispatch.
void qos_ea_sm_init(qos_ea_notif_cbs *cbs);
// Records event Start and dispatches it in the current state.
void qos_ea_sm_start();
// Runs the handler of (event, state); an index out of range is reported and changes nothing.
void qos_ea_sm_action(uint32_t event, uint32_t state);
// Records event IMP EOR and dispatches it in the current state.
void qos_ea_sm_imp_eor();
// Records `event` and dispatches it in the current state (the connection and modification paths).
void qos_ea_sm_raise(uint32_t event);
// Handler of one table cell; null for indexes out of range. Does not run it.
typedef void (*qos_ea_sm_handler_fn)();
qos_ea_sm_handler_fn qos_ea_sm_handler(uint32_t event, uint32_t state);

// ---- State --------------------------------------------------------------------------------
// Sets the state; a request for In sync is honoured only when all servers are up, and then
// recreates the statistics-id maps once first.
void qos_ea_set_state(uint32_t state);
// Returns the current state.
uint32_t qos_ea_get_state();
uint32_t qos_ea_sm_get_state();
// Returns the last recorded event.
uint32_t qos_ea_sm_get_event();
// Returns 1 while a policy modification runs (states 5 to 7).
int qos_ea_state_is_modify_in_progress();
// Marks the modification that runs as the agent's own re-application of policies the
// configuration already holds (the replay's remove-and-add, an access-list change), or not.
void qos_ea_state_set_own_reapply(bool own);
// Returns 1 when a resolution in aggregate bundle mode may lower a rate above its reference
// rather than refuse it: outside a policy modification, as an attach does, and in the agent's own
// re-application, which must end where a first attach of the same configuration ends.
int qos_ea_state_may_clamp_rates();
// Returns 1 in state In sync.
int qos_ea_state_is_in_sync();
// Returns 1 when PRM, UIDB and NP are all up.
int qos_ea_is_prm_uidb_np_up();
// Returns `prm_up`.
int qos_ea_is_prm_up();
// Returns 1 when PRM and UIDB are up.
int qos_ea_is_prm_uidb_up();
// Fills `info`; does not change anything.
void qos_ea_get_sm_info(qos_ea_sm_info *info);

// ---- Gates --------------------------------------------------------------------------------
// Returns 0 when the agent is In sync with all servers up, else 0x4fe10400.
qos_rc qos_ea_state_is_ready(uint32_t ifh, uint32_t dir);
// The caps gate of caps add (26), caps remove (27) and underlying-interface add (28). A refused
// remove is queued in the defer list (answer 0x4fe14800); `key` is the record's policy type and
// sequence id (may be null). Sets *replay to 1 only for an add during the IM replay.
qos_rc qos_ea_state_caps_handler(uint32_t cmd, uint32_t ifh, uint32_t dir, int32_t *replay,
                                 const uint32_t *key);

// ---- Server notifications -----------------------------------------------------------------
// The resource manager's notification; registers the restart handler, binds the statistics
// client and registers the TCAM client on server up (ending the process when these fail).
void qos_ea_prm_notify(void *client_ctx, const rvp_prm_notif *notif);
// The UIDB server's notification.
void qos_ea_uidb_notify(void *client_ctx, const rvp_uidb_notif *notif);
// The resource manager's server-restart-handler callback; does nothing.
void qos_ea_prm_srh_cb();

// ---- Crash handler ------------------------------------------------------------------------
// Reacts to a server-down result of a programming path: clears the server's flag and defers the
// deletion of `rec` (action 0 always, action 1 only for a programmed or bundle-parent record).
// Does not dispatch an event; other result codes change nothing.
void qos_ea_state_crash_handler(uint32_t action, qos_rc rc, uint32_t failed_steps, if_qos *rec,
                                int32_t replay);
// Prints up to 15 return addresses of the current stack under "chkpt"; collects and formats
// nothing while that category is off.
void qos_ea_traceback();
