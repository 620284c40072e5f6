// The agent process: start-up in its fixed order, the event loop and signal deferral.
#include "agent/process/qos_ea_main.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "agent/changes/qos_ea_bw_notify.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/policy/qos_ea_policy.h"
#include "agent/process/qos_ea_startup.h"
#include "agent/statistics/qos_ea_stats.h"
#include "platform/qos_client/qos_client_modify.h"

qos_ea_restart_ctx restart_ctx = {0, 0};

namespace
{

// The loop's receive buffer and block context, filled once before the process says it is up.
constexpr size_t qos_ea_rcv_buf_bytes = 8192;
uint8_t qos_ea_rcv_buf[qos_ea_rcv_buf_bytes];
event_context_t qos_ea_evctx;

// The signals whose default action is deferred while an event is dispatched, in install order.
const int qos_ea_fatal_signals[] = {SIGABRT, SIGBUS,  SIGCONT, SIGFPE,
                                    SIGHUP,  SIGKILL, SIGQUIT, SIGSEGV};
// The signals that stop the agent as the "stop" command does: the loop ends after the event it
// dispatches, and the process exits 0.
const int qos_ea_stop_signals[] = {SIGINT, SIGTERM};

// What ended the loop, for the line that logs the stop.
const char *qos_ea_stop_cause = "stop command";

// The end of a clean stop, logged as such (a failing event_block keeps its QOS_EA_INIT line).
const tarn_msg_rec tarn_msg_rec_qos_ea_stopped = {"QOS", "QOS_EA_EXIT", "INFO", 0x0c43000a,
                                                  "QoS EA stopped (%s), exiting"};

// Runs on the loop, between two events (event_signal_attach).
void qos_ea_stop_on_signal(int signo, void *)
{
    qos_ea_stop_cause = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    event_manager_stop(qos_ea_evm);
}

} // namespace

// ---- Signals ------------------------------------------------------------------------------

void qos_ea_signal_handler(int signo)
{
    restart_ctx.pending_signal = signo;
    signal(signo, SIG_DFL);
    if (!restart_ctx.in_dispatch)
        raise(signo);
}

namespace
{

sigset_t qos_ea_stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : qos_ea_stop_signals)
        sigaddset(&set, signo);
    return set;
}

} // namespace

void qos_ea_hold_stop_signals()
{
    sigset_t set = qos_ea_stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void qos_ea_install_signal_handlers()
{
    // The system refuses a handler for SIGKILL; that refusal, like the others, is not checked.
    for (int signo : qos_ea_fatal_signals)
        signal(signo, qos_ea_signal_handler);
    // Without the loop's pipe the signal keeps its default action: the agent still ends.
    for (int signo : qos_ea_stop_signals)
        event_signal_attach(qos_ea_evm, signo, qos_ea_stop_on_signal, nullptr);
    // A stop signal that came during start-up is delivered now, to the loop's pipe: the loop's
    // first turn stops the agent with its log line.
    sigset_t set = qos_ea_stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int qos_ea_signal_pending()
{
    return restart_ctx.pending_signal != 0 ? 1 : 0;
}

void qos_ea_raise_pending_signal()
{
    int signo = restart_ctx.pending_signal;
    if (!signo)
        return;
    // Cleared first, so that a signal whose default action does not end the process (SIGCONT)
    // is raised once and not on every later pass of the loop.
    restart_ctx.pending_signal = 0;
    raise(signo);
}

// ---- Event loop ---------------------------------------------------------------------------

void qos_ea_fill_event_context()
{
    memset(&qos_ea_evctx, 0, sizeof(qos_ea_evctx));
    qos_ea_evctx.evm = qos_ea_evm;
    qos_ea_evctx.msg = qos_ea_rcv_buf;
    qos_ea_evctx.msg_size_bytes = qos_ea_rcv_buf_bytes;
}

int qos_ea_event_loop()
{
    for (;;) {
        if (qos_ea_signal_pending())
            qos_ea_raise_pending_signal();
        if (event_block(&qos_ea_evctx) == -1)
            return -1;
        restart_ctx.in_dispatch = 1;
        zel_event_dispatch(&qos_ea_evctx, 0);
        restart_ctx.in_dispatch = 0;
        // A policy edit the library took while the agent was out of sync runs once it is back,
        // here between events rather than inside the state machine's action.
        if (qos_client_modify_pending() && qos_ea_state_is_in_sync())
            qos_client_modify_retry();
        // So do bandwidth records kept back while a server was down: before the next request,
        // so that nothing is answered ready while they wait.
        if (qos_bw_notify_deferred_count() != 0 && qos_ea_state_is_in_sync())
            qos_bw_notify_replay_deferred();
    }
}

// ---- Main ---------------------------------------------------------------------------------

void qos_ea_main()
{
    qos_ea_run_startup();
    qos_ea_event_loop();
    // event_block answers EINTR only once the loop was stopped: the stop command or a stop
    // signal, not a failure.
    if (errno == EINTR)
        tarn_errmsg(&tarn_msg_rec_qos_ea_stopped, 6, qos_ea_stop_cause);
    else
        qos_ea_log_init_failure("Failed in event_block exiting", "main");
    exit(0);
}

// ---- Callbacks handed to platform libraries -----------------------------------------------

int32_t korvane_es_acl_check_usage()
{
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Entering : %s", "korvane_es_acl_check_usage");
    return 1;
}
