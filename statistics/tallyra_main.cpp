// Request service: start-up, the statistics mutex, request dispatch and replies of both forms.
#include "statistics/tallyra.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/syslog.h"
#include "platform/murel/murel.h"
#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "statistics/stats_rate.h"
#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/stats_scol.h"
#include "statistics/tallyra_debug.h"
#include "statistics/tallyra_edm.h"

// Brings the library up, serializes its work under one mutex and routes each request record to its
// handler. In the message form the host's loop takes the request lock before tallyra_msg_dispatch
// runs; in the direct-call form tallyra_main_handler takes it itself. Both then reach the shared
// dispatch, whose handlers answer through stats_reply_status or stats_reply_bytes, so a handler
// need not know which form it runs in. Start-up must come first, because it prepares the record
// store and, depending on the form, publishes the agent's settings or opens the PRM connection.
murel_mutex qos_ea_stats_mutex = {PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP,
                                  PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, PTHREAD_COND_INITIALIZER,
                                  0};
// Raised before a request tries for the mutex and lowered only after it has let go, so 1 covers
// both the wait and the work done under the lock.
std::atomic<int> waiting_for_stats_mutex;
// Both hooks are null until tallyra_add_stats_fn copies a set in.
prm_stats_fns prm_fns;

#ifdef TALLYRA_DIRECT
// The agent's settings in force. Published whole through the pointer: the agent starts its rate
// thread before the library, so a tick may ask for them while start-up stores them.
static tallyra_settings agent_settings;
// Null until start-up has stored a complete copy; the accessors below then fall back to their
// defaults.
static std::atomic<const tallyra_settings *> settings_in_force;
// Stands in when the agent gives no table, so that callers get a readable entry and not a null
// pointer.
static const uint8_t no_queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES] = {};

static const tallyra_settings *settings()
{
    // Pairs with the release store in tallyra_main: a thread that sees the pointer also sees the
    // filled settings behind it.
    return settings_in_force.load(std::memory_order_acquire);
}

void *tallyra_prm_conn()
{
    const tallyra_settings *s = settings();
    return s && s->prm_conn ? s->prm_conn() : nullptr;
}

const uint8_t *tallyra_queue_stats_ids_base(uint32_t np)
{
    // np indexes the table unchecked, so the caller must keep it below QOS_STATS_MAX_NP in either
    // case.
    const tallyra_settings *s = settings();
    return s && s->queue_stats_ids_base ? s->queue_stats_ids_base[np] : no_queue_stats_ids_base[np];
}

bool tallyra_counters_bound()
{
    // Without settings, or without the hook, the counters count as not bound.
    const tallyra_settings *s = settings();
    return s && s->counters_bound && s->counters_bound();
}

bool tallyra_rate_walk_held()
{
    const tallyra_settings *s = settings();
    return s && s->rate_walk_held && s->rate_walk_held();
}
#else
uint8_t queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES];
int stats_client_bound;
prm_mgr_handle tallyra_prm_handle;
#endif

// The main mutex is made robust once, before first use, so that a dead owner is repaired.
static int make_mutex_robust()
{
    return murel_mm_init(&qos_ea_stats_mutex);
}
// The initializer runs the set-up while this file's statics are constructed, ahead of any request.
static int mutex_ready = make_mutex_robust();

// Nesting depth of this thread's hold: 0 for none, 1 for the outermost. The mutex is of the
// error-checking kind and would refuse a second lock by its owner, so this count is what makes the
// lock re-entrant.
static thread_local int holds_stats_mutex;

// ---- Statistics mutex ---------------------------------------------------------------------

int qos_stats_mutex_lock(const char *who)
{
    (void)mutex_ready;
    if (holds_stats_mutex) {
        // A nested lock only counts; each one needs its own unlock before the mutex is really
        // released.
        holds_stats_mutex++;
        return 0;
    }
    // Trying first keeps the uncontended path free of the bookkeeping that marks a thread as
    // blocked.
    int rc = pthread_mutex_trylock(&qos_ea_stats_mutex.mutex);
    // The former owner died while holding the mutex. The caller owns it now, but the state must be
    // revived before it can be used.
    if (rc == EOWNERDEAD) {
        rc = murel_mm_revive_and_mark_mutex(&qos_ea_stats_mutex);
    } else if (rc != 0) {
        // The mark brackets just the blocking call, so it must be taken off whatever that call
        // returns.
        ptd_set_mutex_block(&qos_ea_stats_mutex.mutex, who, __LINE__);
        rc = pthread_mutex_lock(&qos_ea_stats_mutex.mutex);
        ptd_unset_mutex_block(&qos_ea_stats_mutex.mutex);
        if (rc == EOWNERDEAD)
            rc = murel_mm_revive_and_mark_mutex(&qos_ea_stats_mutex);
    }
    if (rc)
        return rc;
    // Owning the mutex is not enough while a revival is marked. If the wait fails, the mutex is
    // given back and the depth stays 0, so the caller must not unlock.
    if (qos_ea_stats_mutex.reviving) {
        rc = murel_mm_wait_on_revival_condvar(&qos_ea_stats_mutex);
        if (rc) {
            pthread_mutex_unlock(&qos_ea_stats_mutex.mutex);
            return rc;
        }
    }
    // Set last, once no step can fail any more; set earlier, a failed lock would make the next
    // call look nested.
    holds_stats_mutex = 1;
    return 0;
}

int qos_stats_mutex_unlock()
{
    if (holds_stats_mutex > 1) {
        holds_stats_mutex--;
        return 0;
    }
    if (!qos_ea_stats_mutex.reviving) {
        // For a thread that does not own the mutex this returns EPERM and changes nothing. The
        // depth is reset only after a successful release.
        int rc = pthread_mutex_unlock(&qos_ea_stats_mutex.mutex);
        if (rc == 0)
            holds_stats_mutex = 0;
        return rc;
    }
    // An absolute time long past, so the timed lock below never waits; it serves as a test of who
    // owns the revival mutex.
    struct timespec zero = {0, 0};
    int rc = pthread_mutex_timedlock(&qos_ea_stats_mutex.revival_mutex, &zero);
    // The error-checking mutex reports EDEADLK to its own owner, which shows that this thread is
    // the one doing the revival and must end it here.
    if (rc == EDEADLK) {
        // Cleared before the broadcast, so that woken waiters find the revival over. The main
        // mutex is still held and is released last.
        qos_ea_stats_mutex.reviving = 0;
        if (pthread_cond_broadcast(&qos_ea_stats_mutex.revival_cond) ||
            pthread_mutex_unlock(&qos_ea_stats_mutex.revival_mutex)) {
            // Threads may be waiting for the end of this revival, and there is no way to go on
            // without it, hence the abort.
            fputs("qos_ea_stats_mutex: revival could not be ended\n", stderr);
            abort();
        }
        rc = pthread_mutex_unlock(&qos_ea_stats_mutex.mutex);
        if (rc == 0)
            holds_stats_mutex = 0;
        return rc;
    }
    // The test took the revival mutex, so this thread was not the reviver; it must hand the mutex
    // back at once.
    if (rc == 0)
        pthread_mutex_unlock(&qos_ea_stats_mutex.revival_mutex);
    return 1;
}

int qos_stats_request_lock(const char *who)
{
    waiting_for_stats_mutex = 1;
    int rc = qos_stats_mutex_lock(who);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex lock failed rc 0x%08x (%s)", (unsigned)rc,
             strerror(rc));
        // A caller whose lock failed does not call the unlock, so the flag has to be lowered here.
        waiting_for_stats_mutex = 0;
    }
    return rc;
}

int qos_stats_request_unlock()
{
    int rc = qos_stats_mutex_unlock();
    if (rc)
        TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex unlock failed rc 0x%08x (%s)", (unsigned)rc,
             "unlock");
    // Lowered even if the unlock failed, and only after the attempt.
    waiting_for_stats_mutex = 0;
    return rc;
}

// ---- Hooks and shared set-up --------------------------------------------------------------

void tallyra_add_stats_fn(const prm_stats_fns *fns)
{
    // A null set leaves the hooks in force as they are.
    if (fns)
        prm_fns = *fns;
}

void tallyra_prm_callback()
{
    TDBG(TALLYRA_EV, "%s - prm stats lib callback \n");
}

// Steps shared by both forms' start-up; none of their failures stops it.
static void tallyra_setup(void *evm)
{
    if (tallyra_avl_init())
        tallyra_trace(TR_TALLYRA_AVL_INIT, "avl init");
    if (tallyra_debug_init(evm))
        tallyra_trace(TR_TALLYRA_DEBUG_INIT, "debug init");
    if (tallyra_edm_init(evm))
        TDBG(TALLYRA_ERR, "%s - stats lib edm init FAILED\n");
    else
        TDBG(TALLYRA_EV, "%s - stats lib edm init SUCCESS\n");
    if (qos_statd_init())
        TDBG(TALLYRA_ERR, "%s - statd data structure init FAILED\n");
    else
        TDBG(TALLYRA_EV, "%s - statd data structure init SUCCESS\n");
    if (qos_ea_scol_stats_init(evm))
        TDBG(TALLYRA_ERR, "%s - statsd interface init FAILED\n");
    else
        TDBG(TALLYRA_EV, "%s - statsd interface init SUCCESS\n");
}

void tallyra_shutdown()
{
    qos_stats_store_shutdown();
    qos_ea_scol_stats_shutdown();
    qos_statd_shutdown();
    qos_stats_read_shutdown();
    qos_stats_rate_shutdown();
#ifndef TALLYRA_DIRECT
    if (tallyra_prm_handle)
        prm_mgr_close(tallyra_prm_handle);
    // Nulling the handle makes a second shutdown skip the close, and keeps a late connection
    // notice from binding on a closed handle.
    tallyra_prm_handle = nullptr;
    stats_client_bound = 0;
#endif
}

// ---- Dispatch (shared) --------------------------------------------------------------------

// Runs the handler of code; false for a code this form does not serve.
static bool dispatch(uint32_t code, const void *req, size_t len, stats_reply_ctx *out)
{
    // The caller must hold the statistics mutex. INIT has no case, since only the message form
    // knows it and takes it out beforehand.
    switch (code) {
    case QOS_STATS_REQ_CREATE:
        TDBG(TALLYRA_EV, "%s - recd CREATE request\n");
        tallyra_handle_create_request(req, len, out, 0);
        return true;
    case QOS_STATS_REQ_DELETE:
        TDBG(TALLYRA_EV, "%s - recd DELETE request\n");
        tallyra_handle_delete_request(req, len, out);
        return true;
    case QOS_STATS_REQ_DELETE_ALL:
        TDBG(TALLYRA_EV, "%s - recd DELETE ALL request\n");
        tallyra_handle_delete_all_request(req, len, out);
        return true;
    case QOS_STATS_REQ_GET:
        TDBG(TALLYRA_EV, "%s - recd GET request\n");
        tallyra_handle_get_request(req, len, out);
        return true;
    case QOS_STATS_REQ_CLEAR:
        TDBG(TALLYRA_EV, "%s - recd CLEAR request\n");
        tallyra_handle_clear_request(req, len, out);
        return true;
    case QOS_STATS_REQ_DELETE_V2:
        TDBG(TALLYRA_EV, "%s - recd DELETE v2 request\n");
        tallyra_handle_delete_v2_request(req, len, out);
        return true;
    case QOS_STATS_REQ_RECREATE:
        TDBG(TALLYRA_EV, "%s - recd RECREATE request\n");
        // Shares the create handler; the last argument, 1 here and 0 for CREATE, tells the two
        // apart.
        tallyra_handle_create_request(req, len, out, 1);
        return true;
    case QOS_STATS_REQ_BULK_CLEAR:
        TDBG(TALLYRA_EV, "%s - recd BULK CLEAR request\n");
        tallyra_handle_bulk_clear_request(req, len, out);
        return true;
    case QOS_STATS_REQ_IDLE_TS_GET:
        TDBG(TALLYRA_EV, "%s - recd IDLE_TS_GET request\n");
        tallyra_handle_get_idle_ts_request(req, len, out);
        return true;
    default:
        TDBG(TALLYRA_ERR, "%s - recd BAD request\n");
        // Nothing has been written to out, so the requester gets no status from here.
        return false;
    }
}

#ifdef TALLYRA_DIRECT
// ---- Direct-call form ---------------------------------------------------------------------

void stats_reply_status(stats_reply_ctx *out, uint32_t status)
{
    // A status is four bytes at the start of dest, without the leading zero word of the message
    // form. A null dest drops the reply.
    if (out->dest)
        memcpy(out->dest, &status, sizeof status);
}

void stats_reply_bytes(stats_reply_ctx *out, const void *data, size_t len)
{
    // The size of dest is unknown here; the caller must have provided room for the reply to its
    // request.
    if (out->dest)
        memcpy(out->dest, data, len);
}

// Size of the direct-call record of a request code (the caller built the whole record).
static size_t dc_record_bytes(uint32_t code)
{
    // A direct call passes no length, so the size handed to the handlers follows from the request
    // code alone.
    switch (code) {
    case QOS_STATS_REQ_CREATE:
    case QOS_STATS_REQ_RECREATE:
        return sizeof(qos_stats_create_dc);
    case QOS_STATS_REQ_DELETE:
        return sizeof(qos_stats_delete_dc);
    case QOS_STATS_REQ_DELETE_V2:
        return sizeof(qos_stats_delete_v2_dc);
    case QOS_STATS_REQ_GET:
        return sizeof(qos_stats_get_dc);
    case QOS_STATS_REQ_BULK_CLEAR:
        // Covers just the 8-byte head: the qos_ifhs entries behind it are not counted, and their
        // number is in num_qosifh.
        return sizeof(qos_stats_bulk_clear_dc);
    default:
        // Serves DELETE_ALL, CLEAR and IDLE_TS_GET, and also unknown codes, which dispatch turns
        // down without reading further.
        return sizeof(qos_stats_key_dc);
    }
}

void tallyra_main(void *evm, const tallyra_settings *agent)
{
    TDBG(TALLYRA_EV, "%s - tallyra ##\n");
    if (!evm) {
        tallyra_trace(TR_TALLYRA_NO_EVM, "no event manager");
        exit(1);
    }
    // Copied, so the agent's structure need not outlive the call. Without an agent the empty
    // settings make each accessor use its default.
    agent_settings = agent ? *agent : tallyra_settings{};
    // Must follow the copy; published earlier, the pointer could show the rate thread half-filled
    // settings.
    settings_in_force.store(&agent_settings, std::memory_order_release);
    tallyra_ltrace_init();
    tallyra_trace(TR_TALLYRA_STARTED, "direct-call start");
    tallyra_setup(evm);
    qos_stats_rate_init();
}

// Returns 0 or the error of the lock or unlock. The outcome of the request itself is found only in
// dest, and a null req merely takes and releases the lock.
uint32_t tallyra_main_handler(const void *req, void *dest)
{
    int rc = qos_stats_request_lock(__func__);
    if (rc)
        return (uint32_t)rc;
    if (req) {
        uint32_t code;
        memcpy(&code, req, sizeof code);
        stats_reply_ctx out{dest};
        dispatch(code, req, dc_record_bytes(code), &out);
    }
    return (uint32_t)qos_stats_request_unlock();
}

#else
// ---- Message form -------------------------------------------------------------------------

void stats_reply_status(stats_reply_ctx *out, uint32_t status)
{
    qos_stats_status_reply_msg r{0, status};
    stats_reply_bytes(out, &r, sizeof r);
}

void stats_reply_bytes(stats_reply_ctx *out, const void *data, size_t len)
{
    if (out->reply && out->reply(out->rcvid, data, len) != 0)
        TDBG(TALLYRA_ERR, "%s - msg_reply failed errno 0x%08x (%s)", (unsigned)errno,
             strerror(errno));
}

static void tallyra_handle_init_request(const void *msg, size_t len, stats_reply_ctx *out)
{
    TDBG(TALLYRA_EV, "%s - init request handler\n");
    const auto *r = static_cast<const qos_stats_init_msg *>(msg);
    if (len < sizeof *r) {
        stats_reply_status(out, QOS_STATS_STATUS_CREATE_FAILED);
        return;
    }
    // Whole entries that really arrived; a partial one at the end is dropped. With num_np 3 and
    // 600 bytes of entries, 600 / 260 gives 2, so two are copied, and as 780 exceeds 600 the
    // answer is CREATE_FAILED.
    size_t entries = (len - sizeof *r) / QOS_STATS_QBASE_ENTRY_BYTES;
    if (r->num_np < entries)
        entries = r->num_np;
    if (entries > QOS_STATS_MAX_NP)
        entries = QOS_STATS_MAX_NP;
    // Entries past the copied ones keep their earlier contents.
    memcpy(queue_stats_ids_base, r->entries, entries * QOS_STATS_QBASE_ENTRY_BYTES);
    tallyra_ltrace_init();
    tallyra_trace(TR_TALLYRA_STARTED, "init");
    stats_reply_status(out, r->num_np * QOS_STATS_QBASE_ENTRY_BYTES <= len - sizeof *r
                                ? QOS_STATS_STATUS_OK
                                : QOS_STATS_STATUS_CREATE_FAILED);
}

void tallyra_msg_dispatch(const void *msg, size_t len, void *rcvid, tallyra_reply_fn reply)
{
    // Takes no lock itself: the loop that delivers the message must already hold the mutex.
    stats_reply_ctx out{rcvid, reply};
    // Below 24 bytes the request code is not fully there, so the message is dropped without a
    // reply.
    if (!msg || len < sizeof(qos_stats_msg_head)) {
        TDBG(TALLYRA_ERR, "%s - recd BAD request\n");
        return;
    }
    const auto *head = static_cast<const qos_stats_msg_head *>(msg);
    if (head->req_code == QOS_STATS_REQ_INIT) {
        TDBG(TALLYRA_EV, "%s - recd INIT request\n");
        tallyra_handle_init_request(msg, len, &out);
        return;
    }
    dispatch(head->req_code, msg, len, &out);
}

// Binds the statistics client on the open PRM connection.
static void bind_stats_client()
{
    // Needs an open connection, as the handle is used unchecked.
    tallyra_prm_handle->stats_opts = 0;
    int rc = prm_stats_cl_bind(tallyra_prm_handle, 0);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - prm_stats_cl_bind failed, rc = %d", rc);
        tallyra_trace(TR_TALLYRA_PRM_BIND, cerr_strerror(uint32_t(rc)));
        stats_client_bound = 0;
        return;
    }
    stats_client_bound = 1;
}

void tallyra_prm_notify(const prm_notif *n)
{
    // A notice may come while the handle is still null, before the open has stored it; no bind is
    // tried then, and tallyra_msg_setup does it after the open.
    switch (n->type) {
    case 1:
        TDBG(TALLYRA_EV, "%s - prm_conn_up received.");
        // The server restarted: the statistics client must be bound again.
        if (tallyra_prm_handle)
            bind_stats_client();
        break;
    case 2:
        TDBG(TALLYRA_EV, "%s - prm_conn_down received.");
        // The handle is kept, so the next connection-up notice can bind on it again.
        stats_client_bound = 0;
        break;
    case 4:
        TDBG(TALLYRA_ERR, "%s - prm_conn_error received.");
        break;
    default:
        TDBG(TALLYRA_EV, "%s - Unknown type received  = %d.", (int)n->type);
        break;
    }
}

// Set-up of the message form without its loop (the host runs the loop).
void tallyra_msg_setup(void *evm)
{
    TDBG(TALLYRA_EV, "%s - tallyra ##\n");
    tallyra_setup(evm);
    qos_stats_rate_init();
    // A failed open does not end the start-up: the function returns with the client unbound, and
    // requests can still be served.
    if (int rc = prm_mgr_open(evm, 0, "tallyra", tallyra_prm_notify, 7, 0, &tallyra_prm_handle)) {
        TDBG(TALLYRA_ERR, "%s - prm connection init failed, rc = %s", "open failed");
        tallyra_trace(TR_TALLYRA_PRM_OPEN, cerr_strerror(uint32_t(rc)));
        return;
    }
    TDBG(TALLYRA_EV, "%s - prm connection init SUCCESS\n");
    bind_stats_client();
}
#endif
