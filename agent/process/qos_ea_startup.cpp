// The start-up steps of the agent, in order.
#include "agent/process/qos_ea_startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/changes/qos_ea_agg_bundle_mode.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/policy/qos_ea_policy.h"
#include "agent/process/chkpt_replay.h"
#include "agent/process/qos_ea_install.h"
#include "agent/process/qos_ea_lc_neighbours.h"
#include "agent/process/qos_ea_main.h"
#include "agent/statistics/qos_ea_stats.h"
#include "agent/stores/small_ops.h"
#include "platform/acl/es_acl.h"
#include "platform/km/km.h"
#include "platform/log/capture.h"
#include "platform/node/node.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/qosrm/qosrm.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/runtime.h"
#include "platform/sysmgr/sysmgr.h"

namespace
{

// Brings the agent up by running a table of small step functions in a fixed order.
// qos_ea_run_startup installs the process operations, then walks the table, and the kind of each
// row decides whether a failure is skipped, logged, or logged and followed by exit code 1. The
// steps pass state on through the records below and through qos_ea_evm, so a row can move only if
// what it hands to a library has been set up by then. One step may wait without limit for the
// runtime directory to take writes, and leaves its reason in a string that other code reads
// through qos_ea_startup_waiting.
constexpr const char *qos_ea_name = "korvane";
// 0x80000000 is 2,147,483,648 bytes, that is 2 GiB. If the limit cannot be set, the failure is
// only logged and the start goes on.
constexpr uint64_t qos_ea_mem_limit_bytes = 0x80000000ull;
constexpr uint32_t qos_ea_evm_flags = 0x3800003e;

// Records handed to platform libraries at start-up; they must outlive the calls.
km_config_t qos_ea_km_cfg;
// The slots are null until step_fill_records sets them, and step_km passes the array on much
// later.
km_acl_update_fn qos_ea_acl_update_cbs[3];
// One slot fewer than the update array: es_acl_res_check is registered by a step of its own,
// step_es_acl_res_check, after step_es_acl.
km_acl_res_check_fn qos_ea_acl_res_check_cbs[2];
qos_client_reg_t qos_ea_client_reg;
qos_client_reg_out_t qos_ea_client_reg_out;
// Nothing in these steps writes it directly. step_sm_init hands its address to the state machine
// first; step_uidb and step_results_api pass the same address afterwards.
qos_ea_notif_cbs qos_ea_notif_pair;

// Runs first in the table, before the event manager exists, so it can only fill memory and must
// not use qos_ea_evm. step_km relies on everything set here.
qos_rc step_fill_records()
{
    memset(&qos_ea_km_cfg, 0, sizeof(qos_ea_km_cfg));
    qos_ea_km_cfg.param_8 = 127;
    qos_ea_km_cfg.param_12 = 3;
    qos_ea_km_cfg.param_24 = 1024;
    // The one setting that is asked for and not fixed. The call is made before any other step has
    // run, so it cannot count on anything a later step sets up.
    qos_ea_km_cfg.max_policy_maps = qos_ea_engine_get_km_max_policy_map();
    qos_ea_acl_update_cbs[0] = ipv4_acl_update_callback;
    qos_ea_acl_update_cbs[1] = ipv6_acl_update_callback;
    qos_ea_acl_update_cbs[2] = es_acl_update;
    qos_ea_acl_res_check_cbs[0] = ipv4_acl_res_check;
    qos_ea_acl_res_check_cbs[1] = ipv6_acl_res_check;
    return QOS_EA_OK;
}

// Any non-zero answer becomes QOS_EA_ERR_INVALID, so the library's own code is lost here. The row
// logs "main" as its detail and would not show that code anyway.
qos_rc step_util_api()
{
    return qos_util_api_init() == 0 ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}
qos_rc step_pwhe()
{
    return qos_ea_pwhe_init();
}
qos_rc step_rlimit()
{
    return (qos_rc)wd_set_rlimit(qos_ea_mem_limit_bytes);
}

// Every step that passes qos_ea_evm stands after this one in the table, and a failure here ends
// the process.
qos_rc step_evm()
{
    return qos_ea_proc_init_evm("/dev/korvane", qos_ea_evm_flags);
}

qos_rc step_card_type()
{
    qos_ea_proc_init_card_type();
    return QOS_EA_OK;
}

qos_rc step_debug()
{
    return qos_ea_debug_init(qos_ea_evm);
}

// Must come before step_km, which passes the trace contexts on. The store log is bound in the same
// step, after the trace is initialised, because it is given the address of qos_ea_ltrace_w_ctx.
qos_rc step_ltrace()
{
    qos_ea_ltrace_init();
    qos_ea_bind_store_log();
    return QOS_EA_OK;
}

qos_rc step_sm_init()
{
    qos_ea_sm_init(&qos_ea_notif_pair);
    return QOS_EA_OK;
}

// Its row is a logged one, so a failure here does not hold up the steps that follow.
qos_rc step_uidb()
{
    return qos_ea_uidb_init(qos_ea_evm, qos_ea_name, &qos_ea_notif_pair);
}
qos_rc step_instance_manager()
{
    return qos_ea_instance_manager_init();
}
qos_rc step_results_api()
{
    return qos_ea_results_api_init(qos_ea_evm, qos_ea_name, &qos_ea_notif_pair);
}
qos_rc step_prm_stats()
{
    return qos_prm_stats_init();
}
qos_rc step_hal()
{
    return qos_ea_hal_config_tm_api_init(qos_ea_evm, qos_ea_name);
}
qos_rc step_wred()
{
    return qos_ea_wred_init(tsr_np_how_many());
}

qos_rc step_event_context()
{
    qos_ea_fill_event_context();
    return QOS_EA_OK;
}

// Reports readiness to the system manager while the key manager, the checkpoint and the state
// machine are still to come. Being reported ready therefore does not mean that the replay has run.
qos_rc step_proc_ready()
{
    return (qos_rc)sysmgr_proc_ready();
}

// The record is cleared first, so fields not set here reach the library as zero. Both modification
// callbacks are the same function.
qos_rc step_client_lib()
{
    memset(&qos_ea_client_reg, 0, sizeof(qos_ea_client_reg));
    qos_ea_client_reg.evm = qos_ea_evm;
    qos_ea_client_reg.pl_mod_cb = pl_mod_func_wrapper;
    qos_ea_client_reg.pl_mod_cb2 = pl_mod_func_wrapper;
    qos_ea_client_reg.lookup_cb = qos_ea_lookup_policy;
    qos_ea_client_reg.word_36 = 4096;
    qos_ea_client_reg.word_40 = 16384;
    qos_ea_client_reg.word_44 = 63;
    return (qos_rc)qos_client_lib_init(&qos_ea_client_reg, &qos_ea_client_reg_out);
}

qos_rc step_edm()
{
    return qos_ea_edm_init(qos_ea_evm);
}
qos_rc step_fab()
{
    return (qos_rc)qos_client_fab_register(qos_ea_evm, qos_ea_fab_pol_cb, qos_ea_fab_stats_cb);
}
qos_rc step_acl_mod_handler()
{
    return init_acl_mod_plcy_tgt_handler(qos_ea_evm);
}
qos_rc step_acl_modify()
{
    return init_acl_modify();
}

// A start writes its checkpoint tables (a first start creates them) and, at its first change,
// its models: on a full or read-only runtime directory one of those failed, the agent exited, and
// every start did the same while the cause stayed. It waits here instead, saying on stderr and in
// the system log what fails and what to do, and goes on once a page can be written beside the
// tables; it then starts as on any disk. Meanwhile its control socket answers "ping" and "ready"
// (what it waits for), as it does between the steps of a long load.
std::string startup_waiting;

// Tries without limit: it either returns QOS_EA_OK or ends the process, which is why its row can
// be a plain one. It has to stay ahead of step_chkpt, which needs the directory to take writes.
qos_rc step_wait_writable()
{
    // The result of the mkdir below is dropped because an existing directory is the normal case; a
    // directory that really could not be made shows up as a failed probe write.
    const std::string dir = plat::runtime_path("chkpt");
    (void)mkdir(dir.c_str(), 0755);
    const std::string probe = dir + "/.writable";
    // A full page and not an empty file: a full disk can still accept a new name while it has no
    // room for data.
    const std::vector<char> page(4096, 0);
    for (unsigned tries = 0;; tries++) {
        // The synced write makes a lack of space show up here, where a buffered write could
        // succeed and fail later.
        if (plat::file_replace(plat::file_kind::chkpt, probe, probe + ".tmp", page.data(),
                               page.size(), 0600, /*sync=*/true)) {
            (void)unlink(probe.c_str());
            // Empty again means that nothing is being waited for. The messages below appear only
            // after at least one failed try, so an ordinary start stays silent.
            startup_waiting.clear();
            if (tries > 0) {
                std::fprintf(stderr, "korvane: %s can be written again: starting\n", dir.c_str());
                plat::log_append("syslog", "korvane: " + dir + " can be written again: starting");
            }
            return QOS_EA_OK;
        }
        // errno is taken straight after the failed write, before another call can change it. The
        // waiting text is rebuilt on each try and follows a changing cause, while the log keeps
        // the first one.
        const std::string error = plat::file_error_text(probe, errno);
        startup_waiting = "the runtime directory to take writes (" + error + ")";
        if (tries == 0) {
            std::string text = "korvane: the runtime directory cannot be written (" + error +
                               "): free space or make it writable; the agent waits and starts "
                               "once it can (tried every second)";
            std::fprintf(stderr, "%s\n", text.c_str());
            plat::log_append("syslog", text);
        }
        // 50 slices of 20 ms make the one second between tries. Slicing it lets plat::busy run and
        // a stop signal be noticed within about 20 ms.
        for (int slice = 0; slice < 50; slice++) {
            plat::busy();
            plat::sleep_ms(20);
            // The stop signals are held until the loop runs, which this wait may never reach: a
            // stop asked for meanwhile ends the agent here, as it would at its loop's next turn.
            sigset_t pending;
            // sigpending reports only signals that are blocked, so this works only while SIGTERM
            // and SIGINT are masked. The check does not consume them.
            if (sigpending(&pending) == 0 &&
                (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)) {
                const std::string text = "korvane: stopped while waiting for " + dir +
                                         " to take writes; nothing was started";
                std::fprintf(stderr, "%s\n", text.c_str());
                plat::log_append("syslog", text);
                // _exit runs no exit handlers and flushes no streams, so the flush is done by
                // hand. The code is 0 because a requested stop is not a failure.
                std::fflush(nullptr);
                _exit(0);
            }
        }
    }
}

// Needs the records from step_fill_records and the trace contexts from step_ltrace.
qos_rc step_km()
{
    return (qos_rc)km_init_v2(qos_ea_evm, 0, &qos_ea_km_cfg, qos_ea_ltrace_u_ctx,
                              qos_ea_ltrace_w_ctx, qos_ea_ltrace_int_ctx, qos_ea_acl_update_cbs,
                              qos_ea_acl_res_check_cbs, 1);
}

qos_rc step_es_acl()
{
    return (qos_rc)es_acl_clib_init(qos_ea_evm);
}
qos_rc step_es_acl_usage()
{
    return (qos_rc)es_acl_register_check_usage_callback(korvane_es_acl_check_usage, 0);
}
qos_rc step_es_acl_res_check()
{
    return (qos_rc)es_acl_register_res_check_callback(es_acl_res_check, 0);
}
// A failed load is only logged, and the start goes on to step_sm_start with whatever was recorded
// here.
qos_rc step_chkpt()
{
    int exists = 0;
    qos_rc rc = qos_ea_chkpt_init(qos_ea_evm, &exists);
    // Set before the result is looked at, so the state machine has an answer even when the load
    // fails; it is false if the load left the flag at 0.
    qos_ea_sm_set_checkpoint_exists(exists != 0);
    // The fragment uses of the restored sub-interfaces: the replay's mark-and-sweep re-applies a
    // port under them in place only while it knows they are there.
    if (rc == QOS_EA_OK && exists) {
        // Both calls work on restored records, so they are skipped on a first start and after a
        // failed load.
        qos_ea_trim_cut_class_trees();
        qos_ea_restore_sfrag_users();
    }
    return rc;
}
qos_rc step_qosrm()
{
    return (qos_rc)qosrm_init(qos_ea_evm, 0);
}

// Comes after step_chkpt so that the state machine already knows whether a checkpoint exists when
// it starts.
qos_rc step_sm_start()
{
    qos_ea_sm_start();
    return QOS_EA_OK;
}

qos_rc step_pwhe_coexist()
{
    return qos_ea_pwhe_coexist_cfg_init();
}

// Installed only after step_wait_writable, which is why that wait looks for pending stop signals
// itself.
qos_rc step_signals()
{
    qos_ea_install_signal_handlers();
    return QOS_EA_OK;
}

qos_rc step_im_attr()
{
    return qos_im_attr_client_init(qos_ea_evm);
}
qos_rc step_qos_mode()
{
    return qos_ea_init_qos_mode_cfg(qos_ea_evm, qos_ea_mode_notify_agg_bundle);
}

qos_rc step_rate_thread()
{
    qos_ea_stats_rate_thread_create();
    return QOS_EA_OK;
}

qos_rc step_tallyra()
{
    qos_ea_tallyra_start(qos_ea_evm);
    return QOS_EA_OK;
}

qos_rc step_catchall()
{
    qos_ea_init_catchall_police_params();
    return QOS_EA_OK;
}

// For steps that can only answer QOS_EA_OK. The runner skips a plain row whatever its result, so
// the null text is never logged; a step that can fail needs one of the other macros.
#define PLAIN(fn)                                                                                  \
    {                                                                                              \
        nullptr, QOS_EA_STEP_PLAIN, QOS_EA_DETAIL_MAIN, fn                                         \
    }
// Ends the process on failure and logs the fixed word "main" in place of the error text.
#define FATAL_MAIN(text, fn)                                                                       \
    {                                                                                              \
        text, QOS_EA_STEP_FATAL, QOS_EA_DETAIL_MAIN, fn                                            \
    }
// Ends the process on failure and logs the step's code through cerr_strerror, so the step should
// return the library's code unchanged.
#define FATAL_ERR(text, fn)                                                                        \
    {                                                                                              \
        text, QOS_EA_STEP_FATAL, QOS_EA_DETAIL_ERROR, fn                                           \
    }
// Logs the failure with "main" and goes on, as for step_rlimit.
#define LOGGED_MAIN(text, fn)                                                                      \
    {                                                                                              \
        text, QOS_EA_STEP_LOGGED, QOS_EA_DETAIL_MAIN, fn                                           \
    }
// Logs the failure with its error text and goes on; used where the agent can run without the step
// having succeeded.
#define LOGGED_ERR(text, fn)                                                                       \
    {                                                                                              \
        text, QOS_EA_STEP_LOGGED, QOS_EA_DETAIL_ERROR, fn                                          \
    }

// Steps 1 to 37; the event loop (step 38) follows in qos_ea_main.
const qos_ea_startup_step qos_ea_steps[] = {
    PLAIN(step_fill_records),
    FATAL_MAIN("qos_util_api_init() failed", step_util_api),
    FATAL_MAIN("qos_ea_pwhe_init() failed", step_pwhe),
    LOGGED_MAIN(" wd_set_rlimit() failed", step_rlimit),
    FATAL_MAIN("event_manager_create failed", step_evm),
    PLAIN(step_card_type),
    FATAL_ERR("qos_ea_debug_init failed", step_debug),
    PLAIN(step_ltrace),
    PLAIN(step_sm_init),
    LOGGED_ERR("UIDB_INIT failed retry will happen in background", step_uidb),
    FATAL_MAIN("qos_ea_instance_manager_init() failed", step_instance_manager),
    FATAL_MAIN("qos_ea_results_api_init() failed", step_results_api),
    FATAL_MAIN("qos_prm_stats_init() failed", step_prm_stats),
    FATAL_MAIN("qos_ea_config_tm_api_init() failed", step_hal),
    FATAL_MAIN("qos_ea_wred_init() failed", step_wred),
    PLAIN(step_event_context),
    FATAL_ERR("sysmgr_proc_ready failed", step_proc_ready),
    FATAL_ERR("qos_client_lib_init failed", step_client_lib),
    FATAL_ERR("qos_ea_edm_init failed", step_edm),
    FATAL_ERR("qos_client_fab_register", step_fab),
    FATAL_ERR("init_acl_mod_plcy_tgt_handler", step_acl_mod_handler),
    FATAL_ERR("init_acl_modify failed", step_acl_modify),
    PLAIN(step_wait_writable),
    FATAL_ERR("km_init failed", step_km),
    FATAL_ERR("es_acl_clib_init failed", step_es_acl),
    FATAL_ERR("es_acl_register_check_usage_callback", step_es_acl_usage),
    FATAL_ERR("es_acl_register_res_check_callback", step_es_acl_res_check),
    LOGGED_ERR("qos_ea_chkpt_init", step_chkpt),
    FATAL_ERR("qosrm_init", step_qosrm),
    PLAIN(step_sm_start),
    FATAL_ERR("Failed to initialize PWHE coexistence", step_pwhe_coexist),
    PLAIN(step_signals),
    FATAL_ERR("qos_im_attr_client", step_im_attr),
    FATAL_ERR("Failed to initialize aggregate bundle mode", step_qos_mode),
    PLAIN(step_rate_thread),
    PLAIN(step_tallyra),
    PLAIN(step_catchall),
};

} // namespace

// The table holds pointers to the event entries, not copies of them. Its order must match
// store_cat: a category added there without an entry here still compiles and leaves a null pointer
// in its slot.
void qos_ea_bind_store_log()
{
    // Indexed by store_cat: error, misc, trace, caps, bng, spi, chkpt, events, l2-ovhd, cmap,
    // policy-mod, pwhe.
    static debug_event_t *const store_categories[STORE_CAT_COUNT] = {
        &qos_ea_event_type[QOS_EA_DBG_ERROR],      &qos_ea_event_type[QOS_EA_DBG_MISC],
        &qos_ea_event_type[QOS_EA_DBG_TRACE],      &qos_ea_event_type[QOS_EA_DBG_CAPS],
        &qos_ea_event_type[QOS_EA_DBG_BNG],        &qos_ea_event_type[QOS_EA_DBG_SPI],
        &qos_ea_event_type[QOS_EA_DBG_CHKPT],      &qos_ea_event_type[QOS_EA_DBG_EVENTS],
        &qos_ea_event_type[QOS_EA_DBG_L2_OVHD],    &qos_ea_event_type[QOS_EA_DBG_CMAP],
        &qos_ea_event_type[QOS_EA_DBG_POLICY_MOD], &qos_ea_event_type[QOS_EA_DBG_PWHE]};
    store_log_bind(store_categories, &qos_ea_ltrace_w_ctx);
}

// Answers a reference to the live string, which each failed try rewrites and success empties; copy
// it to keep a reading.
const std::string &qos_ea_startup_waiting()
{
    return startup_waiting;
}

// The table is private to this file and lasts as long as the process. count may be null when the
// caller does not need the length.
const qos_ea_startup_step *qos_ea_startup_steps(size_t *count)
{
    if (count)
        *count = sizeof(qos_ea_steps) / sizeof(qos_ea_steps[0]);
    return qos_ea_steps;
}

// Returns only when the whole table has been walked; a fatal failure leaves through exit. For
// example, a failing step_rlimit is logged and step_evm runs next, while a failing step_km is
// logged and the process ends with code 1.
void qos_ea_run_startup()
{
    // The core's tables first: the steps below start the state machine and the checkpoint replay.
    qos_ea_process_install_ops();
    for (const qos_ea_startup_step &step : qos_ea_steps) {
        qos_rc rc = step.run();
        if (rc == QOS_EA_OK || step.kind == QOS_EA_STEP_PLAIN)
            continue;
        // Logged before the kind is tested, so a fatal step leaves its reason behind before the
        // process exits.
        qos_ea_log_init_failure(step.text,
                                step.detail == QOS_EA_DETAIL_MAIN ? "main" : cerr_strerror(rc));
        if (step.kind == QOS_EA_STEP_FATAL)
            exit(1);
    }
}
