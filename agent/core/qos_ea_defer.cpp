// Defer list and dual-policy add defer queue.
#include "agent/core/qos_ea_defer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_defer_ifq.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "common/containers/queue.h"
#include "common/if_qos.h"

// ---- Operations -----------------------------------------------------------------------------

namespace
{

qos_rc quiet_key_lookup(const qos_ea_defer_key *, bool, if_qos **out)
{
    *out = nullptr;
    return QOS_RC_NOT_FOUND;
}
qos_rc quiet_search(uint32_t, uint32_t, const uint32_t *, if_qos **out)
{
    *out = nullptr;
    return QOS_RC_NOT_FOUND;
}
qos_rc quiet_rec_work(if_qos *)
{
    return QOS_EA_OK;
}
void quiet_rec_none(if_qos *) {}
qos_rc quiet_ancp(if_qos *, uint32_t, const qos_ea_defer_params &)
{
    return QOS_EA_OK;
}
void quiet_policy_change(if_qos *, const qos_ea_defer_params *) {}
void quiet_acl(void *) {}
void quiet_dual_policy_add(qos_ea_dual_policy_defer_entry *) {}

constexpr qos_ea_defer_ops quiet_ops = {
    quiet_key_lookup, quiet_search,        quiet_rec_work, quiet_rec_none, quiet_rec_work,
    quiet_ancp,       quiet_policy_change, quiet_acl,      quiet_acl,      quiet_dual_policy_add};

qos_ea_defer_ops defer_ops = quiet_ops;

} // namespace

void qos_ea_defer_set_ops(const qos_ea_defer_ops *ops)
{
    defer_ops = ops ? *ops : quiet_ops;
}

namespace
{

// One postponed piece of work: the 360 bytes the list has always laid out, then the number of
// runs that failed it, so that an entry that keeps failing is given up instead of retried forever,
// and the record it was queued for (codes 1, 2, 8): the key copy alone also finds a later record
// of the same interface, which a deletion queued for an earlier one must not take away. The
// record is named by its address and its serial together: a later record may be given the
// block of a freed one.
struct defer_entry {
    defer_entry *link;
    void *data;
    uint32_t code;
    uint32_t ancp_bw_kbps;
    qos_ea_defer_params params;
    uint32_t failed_runs;
    uint32_t rec_serial;
    const if_qos *rec;
};
static_assert(offsetof(defer_entry, failed_runs) == 360);

// Both queues are platform queues without limit; an entry's first member is its link.
queue_type_t defer_list;
queue_type_t dual_policy_list;

enum : uint32_t {
    TP_DEFER_DONE = 0x110001, // (processed, remaining, event, state)
    TP_DEFER_DELETE_FAIL,     // (qos_ifh, ifh, rc)
    TP_DEFER_NOT_FOUND,       // (ifh, dir)
    TP_DEFER_RETRY,           // (ifh, code, failed_runs, rc)
    TP_DEFER_DROPPED,         // (ifh, code, failed_runs, rc)
};

uint16_t flag_of(uint32_t code)
{
    switch (code) {
    case QOS_EA_DEFER_DELETE:
        return QOS_EA_IFQ_FLAG_DELETE_DEFERRED;
    case QOS_EA_DEFER_ANCP:
        return QOS_EA_IFQ_FLAG_ANCP_DEFERRED;
    default:
        return QOS_EA_IFQ_FLAG_SUBSCRIBER_DEFERRED;
    }
}

void free_entry(defer_entry *e)
{
    if (e->code != QOS_EA_DEFER_ACL)
        free(e->data);
    else
        defer_ops.acl_record_free(e->data);
    free(e);
}

// Finds the record of an entry's key copy and takes the entry's key; null when gone.
if_qos *entry_if_qos(defer_entry *e, bool with_type)
{
    if_qos *rec = nullptr;
    qos_rc rc =
        defer_ops.key_lookup(static_cast<const qos_ea_defer_key *>(e->data), with_type, &rec);
    if (rc != QOS_EA_OK || !rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - \nNull if qos");
        return nullptr;
    }
    return rec;
}

// How one entry ended: done (handled to its end), skipped (its record is gone), or retry (it
// failed and goes back to the tail, still the caller's, for a later run).
enum class run_result { done, skipped, retry };

// Code 1: undo the record; a placeholder parent without policy stays, and loses only what a
// failed take-over left programmed.
run_result run_delete(defer_entry *e)
{
    if (!e->data) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - q_data->data cannot find\n");
        free(e);
        return run_result::skipped;
    }
    if_qos *rec = entry_if_qos(e, true);
    const if_qos *queued_for = e->rec;
    uint32_t serial = e->rec_serial;
    free_entry(e);
    if (!rec)
        return run_result::skipped;
    if (rec != queued_for || rec->defer_serial != serial) {
        // Another record of the interface, attached after the one this entry was queued for.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - deletion of an earlier record of ifh 0x%x dropped\n",
                     qos_ea_ifq_ifh(rec));
        return run_result::skipped;
    }
    qos_ea_ifq_clear_flag(rec, QOS_EA_IFQ_FLAG_DELETE_DEFERRED);
    if (qos_ea_ifq_is_placeholder_parent(rec) && !qos_ea_ifq_pgm(rec))
        return run_result::done;
    uint64_t qos_ifh = qos_ea_ifq_qos_ifh(rec);
    uint32_t ifh = qos_ea_ifq_ifh(rec);
    qos_rc rc = defer_ops.delete_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_DEFER_DELETE_FAIL, qos_ifh, ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - delete if_qos failed qos_ifh 0x%llx, ifh 0x%x \n",
                     (unsigned long long)qos_ifh, ifh);
    }
    return run_result::done;
}

// Code 2: apply the ANCP / broadband update to the record, or to every member of a bundle.
// A failed update is kept for a later run without holding up the entries behind it; after
// QOS_EA_DEFER_MAX_FAILED_RUNS failed runs it is given up with a trace record.
run_result run_ancp(defer_entry *e)
{
    if_qos *rec = entry_if_qos(e, true);
    if (!rec) {
        free_entry(e);
        return run_result::skipped;
    }
    qos_rc rc = defer_ops.apply_ancp(rec, e->ancp_bw_kbps, e->params);
    if (rc == QOS_EA_OK) {
        qos_ea_ifq_clear_flag(rec, QOS_EA_IFQ_FLAG_ANCP_DEFERRED);
        free_entry(e);
        return run_result::done;
    }
    uint32_t ifh = qos_ea_ifq_ifh(rec);
    if (++e->failed_runs < QOS_EA_DEFER_MAX_FAILED_RUNS) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_DEFER_RETRY, ifh, e->code, e->failed_runs, rc);
        return run_result::retry;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_DEFER_DROPPED, ifh, e->code, e->failed_runs, rc);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ANCP update of ifh 0x%x dropped after %u failed runs\n",
                 ifh, e->failed_runs);
    qos_ea_ifq_clear_flag(rec, QOS_EA_IFQ_FLAG_ANCP_DEFERRED);
    free_entry(e);
    return run_result::done;
}

// Code 8: the subscriber's policy change, with a fall-back to the previous policy on failure.
run_result run_subscriber(defer_entry *e)
{
    qos_ea_defer_params params = e->params;
    if_qos *rec = entry_if_qos(e, false);
    free_entry(e);
    if (!rec)
        return run_result::skipped;
    qos_ea_ifq_clear_flag(rec, QOS_EA_IFQ_FLAG_SUBSCRIBER_DEFERRED);
    defer_ops.apply_policy_change(rec, &params);
    return run_result::done;
}

// Runs one entry taken from the head; on retry the entry is still the caller's.
run_result run_entry(defer_entry *e)
{
    switch (e->code) {
    case QOS_EA_DEFER_DELETE:
        return run_delete(e);
    case QOS_EA_DEFER_ANCP:
        return run_ancp(e);
    case QOS_EA_DEFER_ACL:
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Found ACL modification deferred");
        defer_ops.run_acl(e->data);
        free_entry(e);
        return run_result::done;
    case QOS_EA_DEFER_SUBSCRIBER:
        return run_subscriber(e);
    default:
        free(e);
        return run_result::done;
    }
}

// The pending ANCP entry of the record takes the later rate and broadband values.
void refresh_pending_ancp(const if_qos *rec, uint32_t ancp_bw_kbps,
                          const qos_ea_defer_params &params)
{
    qos_ea_defer_key key;
    qos_ea_defer_key_of(rec, &key);
    for (void *it = queue_get_next(&defer_list, nullptr); it;
         it = queue_get_next(&defer_list, it)) {
        auto *e = static_cast<defer_entry *>(it);
        if (e->code == QOS_EA_DEFER_ANCP && e->data &&
            std::memcmp(e->data, &key, sizeof(key)) == 0) {
            e->ancp_bw_kbps = ancp_bw_kbps;
            e->params = params;
            return;
        }
    }
}

} // namespace

// ---- Set-up -------------------------------------------------------------------------------

void qos_ea_defer_init()
{
    while (auto *e = static_cast<defer_entry *>(queue_dequeue(&defer_list)))
        free_entry(e);
    while (auto *d =
               static_cast<qos_ea_dual_policy_defer_entry *>(queue_dequeue(&dual_policy_list))) {
        free(d->init_data);
        free(d);
    }
    queue_init(&defer_list, 0);
    queue_init(&dual_policy_list, 0);
}

// ---- Defer list ---------------------------------------------------------------------------

void qos_ea_defer_enqueue_data(void *data, uint32_t ancp_bw_kbps, uint32_t code,
                               qos_ea_defer_params params)
{
    if (code != QOS_EA_DEFER_DELETE && code != QOS_EA_DEFER_ANCP && code != QOS_EA_DEFER_ACL &&
        code != QOS_EA_DEFER_SUBSCRIBER) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid command to defer");
        return;
    }
    if (!data)
        return;
    auto *e = static_cast<defer_entry *>(malloc(sizeof(defer_entry)));
    if (!e) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory\n");
        // The list owns an access-list record from the call on, queued or not.
        if (code == QOS_EA_DEFER_ACL)
            defer_ops.acl_record_free(data);
        return;
    }
    e->link = nullptr;
    e->failed_runs = 0;
    e->rec_serial = 0;
    e->code = code;
    e->ancp_bw_kbps = ancp_bw_kbps;
    e->params = params;
    e->rec = nullptr;
    if (code == QOS_EA_DEFER_ACL) {
        e->data = data;
        queue_enqueue(&defer_list, e);
        return;
    }
    auto *rec = static_cast<if_qos *>(data);
    uint16_t flag = flag_of(code);
    if (qos_ea_ifq_has_flag(rec, flag)) {
        // One entry per record; an ANCP update still pending takes the newer rate and broadband
        // values, so that the replay programs what the line reports now, not what it reported
        // first.
        if (code == QOS_EA_DEFER_ANCP)
            refresh_pending_ancp(rec, ancp_bw_kbps, params);
        free(e);
        return;
    }
    auto *key = static_cast<qos_ea_defer_key *>(malloc(sizeof(qos_ea_defer_key)));
    if (!key) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory\n");
        free(e);
        return;
    }
    qos_ea_defer_key_of(rec, key);
    e->data = key;
    e->rec = rec;
    e->rec_serial = qos_ea_ifq_defer_serial(rec);
    if (qos_ea_ifq_is_member(rec))
        queue_requeue(&defer_list, e);
    else
        queue_enqueue(&defer_list, e);
    qos_ea_ifq_set_flag(rec, flag);
}

qos_rc qos_ea_defer_enqueue(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    if_qos *rec = nullptr;
    qos_rc rc = defer_ops.search(ifh, dir, key, &rec);
    if (rc != QOS_EA_OK || !rec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TP_DEFER_NOT_FOUND, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos failed ifh 0x%x dir %d\n", ifh, dir);
        return QOS_RC_NOT_FOUND;
    }
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
    defer_ops.free_client_policy(rec);
    return QOS_EA_OK;
}

void qos_ea_defer_if_qos_delete(if_qos *rec)
{
    if (rec && !qos_ea_is_prm_uidb_np_up())
        qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
}

uint32_t qos_ea_get_defer_list_size()
{
    return queue_size(&defer_list);
}

void qos_ea_process_defer_list()
{
    uint32_t n = queue_size(&defer_list);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - processing deferlist size %d\n", n);
    for (uint32_t i = 0; i < n; i++) {
        auto *e = static_cast<defer_entry *>(queue_dequeue(&defer_list));
        if (!e)
            break;
        run_result r = run_entry(e);
        if (r == run_result::retry) {
            // Behind every entry this run takes, so it neither blocks them nor runs twice now.
            queue_enqueue(&defer_list, e);
        }
        if (r != run_result::skipped && !qos_ea_is_prm_uidb_np_up())
            return;
    }
    qos_ea_trace(qos_ea_ltrace_u_ctx, TP_DEFER_DONE, n, queue_size(&defer_list),
                 qos_ea_sm_get_event(), qos_ea_get_state());
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - processed deferlist size %d %d ev %d %d\n", n,
                 queue_size(&defer_list), qos_ea_sm_get_event(), qos_ea_get_state());
}

uint32_t qos_ea_defer_remove_code(uint32_t code)
{
    uint32_t n = queue_size(&defer_list);
    uint32_t removed = 0;
    auto *e = static_cast<defer_entry *>(queue_get_next(&defer_list, nullptr));
    for (uint32_t i = 0; i < n && e; i++) {
        auto *next = static_cast<defer_entry *>(queue_get_next(&defer_list, e));
        if (e->code == code) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Found one");
            queue_unqueue(&defer_list, e);
            free_entry(e);
            removed++;
        }
        e = next;
    }
    return removed;
}

void qos_ea_defer_cancel_delete(if_qos *rec)
{
    if (!rec)
        return;
    uint32_t n = queue_size(&defer_list);
    auto *e = static_cast<defer_entry *>(queue_get_next(&defer_list, nullptr));
    for (uint32_t i = 0; i < n && e; i++) {
        auto *next = static_cast<defer_entry *>(queue_get_next(&defer_list, e));
        if (e->code == QOS_EA_DEFER_DELETE && e->rec == rec && e->rec_serial == rec->defer_serial) {
            queue_unqueue(&defer_list, e);
            free_entry(e);
        }
        e = next;
    }
    qos_ea_ifq_clear_flag(rec, QOS_EA_IFQ_FLAG_DELETE_DEFERRED);
}

int qos_ea_defer_crash_if_qos(uint32_t action, if_qos *rec)
{
    if (!rec)
        return 0;
    int hw_pgm = qos_ea_ifq_pgm(rec);
    if (action == 1 && !(hw_pgm & 0xf) && !qos_ea_ifq_is_bundle_parent(rec))
        return hw_pgm;
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_DELETE, qos_ea_defer_params{});
    defer_ops.save_if_qos(rec);
    return hw_pgm;
}

// ---- Dual-policy add defer queue ----------------------------------------------------------

void qos_ea_enqueue_dual_policy_defer_q(uint32_t ifh, int32_t dir, const void *init_data,
                                        uint64_t size_bytes)
{
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Adding ifh : %x dir: %d in to dual policy add defer list",
                 ifh, dir);
    auto *d = static_cast<qos_ea_dual_policy_defer_entry *>(
        calloc(1, sizeof(qos_ea_dual_policy_defer_entry)));
    if (!d) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Failed to allocate memory for dual policy defer entry");
        return;
    }
    void *copy = size_bytes ? malloc(size_bytes) : nullptr;
    if (size_bytes && (!copy || !init_data)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Failed to allocate memory for dual policy defer entry init_data");
        free(copy);
        free(d);
        return;
    }
    if (size_bytes)
        memcpy(copy, init_data, size_bytes);
    d->ifh = ifh;
    d->dir = (uint32_t)dir;
    d->init_data = copy;
    d->init_data_size_bytes = size_bytes;
    queue_enqueue(&dual_policy_list, d);
}

uint32_t qos_ea_get_dual_policy_defer_size()
{
    return queue_size(&dual_policy_list);
}

void qos_ea_process_dual_policy_add_defer_list()
{
    uint32_t n = queue_size(&dual_policy_list);
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - processing dual policy add defer list size %d\n", n);
    for (uint32_t i = 0; i < n; i++) {
        auto *d = static_cast<qos_ea_dual_policy_defer_entry *>(queue_dequeue(&dual_policy_list));
        if (!d)
            break;
        defer_ops.run_dual_policy_add(d);
        free(d->init_data);
        free(d);
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Remaining  items in dual policy add defer %d",
                     n - i - 1);
    }
}

// ---- Record fields ------------------------------------------------------------------------

bool qos_ea_ifq_has_flag(const if_qos *rec, uint16_t flag)
{
    return (rec->flags & flag) != 0;
}
void qos_ea_ifq_set_flag(if_qos *rec, uint16_t flag)
{
    rec->flags |= flag;
}
void qos_ea_ifq_clear_flag(if_qos *rec, uint16_t flag)
{
    rec->flags &= uint16_t(~flag);
}

bool qos_ea_ifq_is_member(const if_qos *rec)
{
    if ((rec->bndl || (rec->pwhe_flags & IF_QOS_PWHE_MEMBER)) && rec->ul_id < QOS_UL_ID_PARENT)
        return true;
    return rec->is_all_np_virtual_interface && rec->ul_ifh != 0;
}

bool qos_ea_ifq_is_bundle_parent(const if_qos *rec)
{
    return rec->bndl && rec->ul_id == QOS_UL_ID_PARENT;
}

bool qos_ea_ifq_is_placeholder_parent(const if_qos *rec)
{
    return qos_ea_if_qos_is_placeholder_parent(rec);
}

int qos_ea_ifq_pgm(const if_qos *rec)
{
    return rec->pgm;
}
uint64_t qos_ea_ifq_qos_ifh(const if_qos *rec)
{
    return rec->qos_ifh;
}
uint32_t qos_ea_ifq_ifh(const if_qos *rec)
{
    return rec->ifh;
}

uint32_t qos_ea_ifq_defer_serial(if_qos *rec)
{
    static uint32_t last_serial;
    if (rec->defer_serial == 0) {
        if (++last_serial == 0)
            ++last_serial;
        rec->defer_serial = last_serial;
    }
    return rec->defer_serial;
}

void qos_ea_defer_key_of(const if_qos *rec, qos_ea_defer_key *key)
{
    *key = {rec->ifh, rec->ul_ifh, rec->base_ifh, rec->dir, rec->policy_type, rec->seq_id};
}
