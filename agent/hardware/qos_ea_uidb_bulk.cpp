// Micro-IDB features in bulk: a port with all its sub-interfaces and the subscribers under them,
// and a subscriber parent with its subscribers, in batches of at most QOS_UIDB_BATCH_MAX
// interfaces.
//
// The port's or parent's `pgm` bit 0x8 is set only once the own entry and every inheriting entry
// were programmed. An add that fails after its own entry was sent clears everything again
// whatever the bit says (it is not set yet), so a failed add leaves no entry behind.
#include <algorithm>
#include <memory>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/hardware/qos_ea_uidb_req.h"
#include "platform/log/syslog.h"
#include "platform/np/pmlib.h"

using namespace uidb_detail;

namespace
{

// Most subscribers one list of a sub-interface's search may hold (16-bit count, 1 to 4095).
constexpr uint32_t QOS_UIDB_SUBIF_SUBSCRIBERS_MAX = 4095;

// ---- NP fields ----------------------------------------------------------------------------
// A word lives at (interface, direction, NP, feature): a clear goes to the NP its set went to,
// or the set's word would stay behind after a removal.

// The port's own entry (add and removal).
uint32_t np_port_own(const if_qos *q)
{
    return np_field(q, q->bndl || q->is_all_np_virtual_interface || is_pwhe_main(q));
}
// The sub-interface entries of a port (add and removal).
uint32_t np_port_subif(const if_qos *q)
{
    return np_field(q, q->bndl || is_pwhe_main(q));
}
// A subscriber parent's own entry and its subscribers' entries (add and removal).
uint32_t np_subscriber(const if_qos *q)
{
    return np_field(q, q->bndl || is_pwhe_main(q) || is_pwhe_subif(q));
}

// ---- Feature sets -------------------------------------------------------------------------
// `uidb_inherit_set`: interface `ifh` uses the policy of port or parent `q`.
void add_inherit_set(batch_req &b, uint32_t ifh, const if_qos *q, uint32_t np)
{
    const uint32_t dir = q->dir;
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_FORMAT, q->format);
    b.add(ifh, dir, q->chip, QOS_UIDB_FEATURE_ID, q->qos_id);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_INHERITANCE, 1);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_AGG_POLICY, 0);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_UIDB_INDEX, own_uidb_index(q));
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, q->qos_present_grp);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_KEY_OPT, q->is_key_opt);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_L2_KEY_OPT, l2_key_opt(q));
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, q->is_l2_data_in_key_only_vlan);
    b.add(ifh, dir, np, QOS_UIDB_FEATURE_ENABLE, 1);
}

// `uidb_clear_set`: the features of `ifh` back to 0, but for the L2 VLAN-only key option, which
// means nothing while ENABLE is 0 (see qos_ea_uidb.h). The QoS id entry goes to the `chip`, where
// every set puts it.
void add_clear_set(batch_req &b, uint32_t ifh, const if_qos *q, uint32_t np)
{
    for (uint32_t id :
         {QOS_UIDB_FEATURE_ENABLE, QOS_UIDB_FEATURE_FORMAT, QOS_UIDB_FEATURE_ID,
          QOS_UIDB_FEATURE_INHERITANCE, QOS_UIDB_FEATURE_AGG_POLICY, QOS_UIDB_FEATURE_UIDB_INDEX,
          QOS_UIDB_FEATURE_QOS_PRESENT_GRP, QOS_UIDB_FEATURE_KEY_OPT, QOS_UIDB_FEATURE_L2_KEY_OPT})
        b.add(ifh, q->dir, id == QOS_UIDB_FEATURE_ID ? uint32_t(q->chip) : np, id, 0);
}

void log_batch_failure(const char *fn, const char *what, qos_rc rc, const if_qos *q, uint32_t n,
                       uint32_t start, uint32_t end)
{
    qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                       "%s - uidb %s batch failed: rc 0x%x qifh 0x%llx ifh 0x%x count 0x%x start "
                       "%d end %d policy %s format %d id 0x%x is_key_opt %d is_l2_data_in_key %d "
                       "is_l2_data_in_key_only_vlan %d Status: %s\n",
                       what, rc, (unsigned long long)q->qos_ifh, q->ifh, n, int(start), int(end),
                       q->policy_name, int(q->format), unsigned(q->qos_id), int(q->is_key_opt),
                       int(q->is_l2_data_in_key), int(q->is_l2_data_in_key_only_vlan),
                       cerr_strerror(rc));
    trace_failure(TR_UIDB_BULK_FAILED, rc, q);
}

void log_own_entry_failure(const char *fn, qos_rc rc, const if_qos *q)
{
    qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                       "%s - uidb pgming failed: rc 0x%x qifh 0x%llx ifh 0x%x ul_ifh 0x%x policy "
                       "%s format %d id 0x%x is_key_opt %d is_l2_data_in_key %d "
                       "is_l2_data_in_key_only_vlan %d Status: %s\n",
                       rc, (unsigned long long)q->qos_ifh, q->ifh, q->ul_ifh, q->policy_name,
                       int(q->format), unsigned(q->qos_id), int(q->is_key_opt),
                       int(q->is_l2_data_in_key), int(q->is_l2_data_in_key_only_vlan),
                       cerr_strerror(rc));
    trace_failure(TR_UIDB_BULK_FAILED, rc, q);
}

// The own entry of a port (`inheritance` 1: its sub-interfaces inherit) or of a subscriber
// parent (`inheritance` 0, with its subscriber-parent word): the policy's features, enabled.
void add_own_set(one_req &req, const if_qos *q, uint32_t np, uint32_t inheritance,
                 const uint32_t *sub_parent)
{
    req.add(np, QOS_UIDB_FEATURE_FORMAT, q->format);
    req.add(q->chip, QOS_UIDB_FEATURE_ID, q->qos_id);
    req.add(np, QOS_UIDB_FEATURE_ENABLE, 1);
    req.add(np, QOS_UIDB_FEATURE_INHERITANCE, inheritance);
    req.add(np, QOS_UIDB_FEATURE_UIDB_INDEX, own_uidb_index(q));
    req.add(np, QOS_UIDB_FEATURE_AGG_POLICY, 0);
    req.add(np, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, q->qos_present_grp);
    if (sub_parent)
        req.add(np, QOS_UIDB_FEATURE_SUBSCRIBER_PARENT, *sub_parent);
    req.add(np, QOS_UIDB_FEATURE_KEY_OPT, q->is_key_opt);
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_OPT, l2_key_opt(q));
    req.add(np, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, q->is_l2_data_in_key_only_vlan);
}

// Sends the own entry of `q`; a failure is logged under `fn` and its code returned (3 and 9
// reported as server down, as map_down says with `not_connected`).
qos_rc send_own(one_req &req, const char *fn, const if_qos *q, bool not_connected)
{
    qos_rc rc = req.send();
    if (rc != QOS_EA_OK) {
        rc = map_down(rc, not_connected);
        log_own_entry_failure(fn, rc, q);
    }
    return rc;
}

// ---- Subscriber search --------------------------------------------------------------------
enum class list_form { parent, subif };

// The answer of one search and the list chosen from it; releases the answer.
struct subscriber_list {
    imc_attr_find_result *answer = nullptr;
    const imc_attr_found *subs = nullptr;
    uint32_t n = 0;
    ~subscriber_list() { imc_attr_find_results_free(answer, 2); }
};

bool holds_subscribers(const imc_attr_find_result &r, list_form form)
{
    if (!r.found)
        return false;
    if (form == list_form::subif) {
        uint16_t n = uint16_t(r.count);
        return n >= 1 && n <= QOS_UIDB_SUBIF_SUBSCRIBERS_MAX;
    }
    return r.count > 0;
}

// Searches the subscribers of `parent_ifh` (first kind 66, then 65). Returns the search's code,
// or the status of the entry that failed: the subscribers are unknown then, and no caller may
// answer success over them. On 0 the list is in `out` (empty when none).
qos_rc find_subscribers(const char *fn, uint32_t parent_ifh, list_form form, subscriber_list *out)
{
    imc_attr_query queries[2] = {};
    queries[0].im_type = IMC_IFT_SUBSCRIBER_B;
    queries[1].im_type = IMC_IFT_SUBSCRIBER_A;
    for (imc_attr_query &q : queries) {
        q.state_mask = 0xff;
        q.parent_ifh = parent_ifh;
    }
    qos_rc rc = qos_ea_im_find_all_subscribers(2, queries, &out->answer);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_im_find_all_subscribers failed.\n");
        trace_failure(TR_UIDB_SUBSCRIBER_FAILED, rc, nullptr);
        return rc;
    }
    for (int i = 0; i < 2; i++) {
        const imc_attr_find_result &r = out->answer[i];
        if (r.status != 0) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - qos_ea_im_find_all_subscribers failed. rc: %s",
                               cerr_strerror(r.status));
            trace_failure(TR_UIDB_SUBSCRIBER_FAILED, r.status, nullptr);
            return r.status;
        }
        if (holds_subscribers(r, form)) {
            out->subs = r.found;
            out->n = form == list_form::subif ? uint16_t(r.count) : r.count;
            qos_ea_debug_named(QOS_EA_DBG_BNG, fn,
                               "%s - IM query returned (positive) %d matching subscribers, "
                               "query_index is:%d",
                               int(out->n), i);
            return QOS_EA_OK;
        }
        if (form == list_form::subif)
            qos_ea_debug_named(QOS_EA_DBG_BNG, fn,
                               "%s - No Subscribers Found in Query in iteration number (%d).", i);
        else
            qos_ea_debug_named(QOS_EA_DBG_BNG, fn,
                               "%s - IM query returned No (%d) matching subscribers, "
                               "query_index is:%d",
                               int(r.count), i);
    }
    qos_ea_debug_named(QOS_EA_DBG_BNG, fn, "%s - No Subscribers Found in Query.");
    return QOS_EA_OK;
}

// ---- Slices -------------------------------------------------------------------------------
// A step over many interfaces sends one batch per slice of at most QOS_UIDB_BATCH_MAX of them.
// An add stops at the first failed slice; a removal goes on past failed slices and answers the
// last failure, so that what is left keeps its bit and a later removal clears it.
class slice_sweep
{
  public:
    enum mode { stop_at_failure, go_on };

    // `fn` is the step named in the log, `q` the port or parent whose policy the entries carry,
    // `not_connected` map_down's second argument.
    slice_sweep(const char *fn, mode m, const if_qos *q, bool not_connected, uint32_t n,
                uint32_t entries_per_interface)
        : batch(std::min(n, QOS_UIDB_BATCH_MAX) * entries_per_interface), fn_(fn), mode_(m), q_(q),
          not_connected_(not_connected)
    {
    }

    // False, logged, when the batch could not be allocated.
    bool ok() const
    {
        if (batch.ok())
            return true;
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn_, "%s - no mem\n");
        return false;
    }

    // Calls `fill(i)` for each interface i of [0, n), slice by slice, and sends what it added to
    // `batch` (a slice with nothing added is not sent). A code other than 0 from `fill` ends the
    // sweep with that code. A failed slice is logged with its code, 3 and 9 reported as server
    // down, and kept in `last`.
    template <typename Fill> qos_rc run(uint32_t n, Fill fill)
    {
        for (uint32_t start = 0; start < n; start += QOS_UIDB_BATCH_MAX) {
            const uint32_t end = std::min(n, start + QOS_UIDB_BATCH_MAX);
            batch.reset();
            for (uint32_t i = start; i < end; i++)
                if (qos_rc rc = fill(i))
                    return rc;
            if (batch.count() == 0)
                continue;
            if (qos_rc rc = batch.send()) {
                last = map_down(rc, not_connected_);
                send_failed = true;
                log_batch_failure(fn_, mode_ == go_on ? "remove" : "set", last, q_, n, start, end);
                if (mode_ == stop_at_failure)
                    return last;
            }
        }
        return last;
    }

    batch_req batch;
    qos_rc last = QOS_EA_OK;  // a removal's last failure; `fill` may set it too
    bool send_failed = false; // whether a slice failed

  private:
    const char *fn_;
    mode mode_;
    const if_qos *q_;
    bool not_connected_;
};

// ---- Subscriber lists ---------------------------------------------------------------------
// Sends `uidb_inherit_set` for every subscriber, slice by slice; stops at the first failed
// slice and returns its code (3 and 9 reported as server down). Undoes nothing.
qos_rc set_subscriber_slices(const char *fn, uint32_t n, const imc_attr_found *subs,
                             const if_qos *q)
{
    slice_sweep sweep(fn, slice_sweep::stop_at_failure, q, false, n, QOS_UIDB_INHERIT_ENTRIES);
    if (!sweep.ok())
        return QOS_EA_ERR_NOMEM;
    const uint32_t np = np_subscriber(q);
    return sweep.run(n, [&](uint32_t i) {
        add_inherit_set(sweep.batch, subs[i].ifh, q, np);
        return QOS_EA_OK;
    });
}

// ---- PWHE aggregate-shaper ports ----------------------------------------------------------
// The PWHE entry of a port whose sub-interfaces may carry policies of their own (an
// aggregate-shaper member), else null. A failed lookup or a missing entry ends the step.
qos_rc pwhe_entry_of(const char *fn, const if_qos *port, pwhe_db_t **db)
{
    *db = nullptr;
    if (!(port->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR))
        return QOS_EA_OK;
    qos_rc rc = qos_ea_pwhe_db_search(port->ifh, port->dir, db);
    if (rc == QOS_EA_OK && *db)
        return QOS_EA_OK;
    if (rc == QOS_EA_OK)
        rc = QOS_EA_ERR_INVALID;
    qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                       "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %dpwhe_db: %p failed: %x "
                       "(%s)",
                       port->ifh, int(port->dir), (void *)*db, rc, cerr_strerror(rc));
    trace_failure(TR_UIDB_BULK_FAILED, rc, port);
    return rc;
}

// Whether sub-interface `sub_ifh` of a PWHE entry carries a policy of its own (never without an
// entry); the decision's code.
qos_rc skip_subif(const char *fn, pwhe_db_t *db, uint32_t sub_ifh, bool *skip)
{
    *skip = false;
    if (!db)
        return QOS_EA_OK;
    uint32_t s = 0;
    qos_rc rc = qos_ea_pwhe_skip_coexist_subint(db, sub_ifh, &s);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s - qos_ea_pwhe_skip_coexist_subint pwhe_db: %psub_ifh: 0x%x failed "
                           "rc: %s",
                           (void *)db, sub_ifh, cerr_strerror(rc));
        return rc;
    }
    *skip = s != 0;
    return QOS_EA_OK;
}

// The sub-interface step of the port add.
qos_rc set_all_subifs(if_qos *port, const uint32_t *subifs, uint32_t n)
{
    const char *fn = "qos_ea_uidb_set_all_subifs";
    slice_sweep sweep(fn, slice_sweep::stop_at_failure, port, true, n, QOS_UIDB_INHERIT_ENTRIES);
    if (!sweep.ok())
        return QOS_EA_ERR_NOMEM;
    pwhe_db_t *pwhe = nullptr;
    if (qos_rc rc = pwhe_entry_of(fn, port, &pwhe))
        return rc;
    const uint32_t np = np_port_subif(port);
    qos_rc result = sweep.run(n, [&](uint32_t i) {
        bool skip = false;
        if (qos_rc rc = skip_subif(fn, pwhe, subifs[i], &skip))
            return rc;
        if (skip)
            return QOS_EA_OK; // it carries a policy of its own
        add_inherit_set(sweep.batch, subifs[i], port, np);
        uint32_t count = 0;
        qos_rc rc = qos_ea_program_uidb_add_bulk_subscriber_port(subifs[i], port, &count);
        if (rc != QOS_EA_OK)
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - Failure to program subscriber UIDB.rc: 0x%x, count:%d.", rc,
                               int(count));
        return rc;
    });
    if (sweep.send_failed)
        qos_ea_program_uidb_remove_bulk_subscriber(port);
    return result;
}

// The sub-interface step of the port removal: goes on past failed slices and subscriber steps
// and returns the last failure's code, so that the port keeps its bit and a later removal
// clears what is left.
qos_rc clear_all_subifs(if_qos *port, const uint32_t *subifs, uint32_t n)
{
    const char *fn = "qos_ea_uidb_subint_remove";
    slice_sweep sweep(fn, slice_sweep::go_on, port, true, n, QOS_UIDB_CLEAR_ENTRIES);
    if (!sweep.ok())
        return QOS_EA_ERR_NOMEM;
    pwhe_db_t *pwhe = nullptr;
    if (qos_rc rc = pwhe_entry_of(fn, port, &pwhe))
        return rc;
    const uint32_t np = np_port_subif(port);
    return sweep.run(n, [&](uint32_t i) {
        bool skip = false;
        if (qos_rc rc = skip_subif(fn, pwhe, subifs[i], &skip))
            return rc;
        if (skip)
            return QOS_EA_OK;
        add_clear_set(sweep.batch, subifs[i], port, np);
        uint32_t count = 0;
        qos_rc rc = qos_ea_program_uidb_remove_bulk_subscriber_port(subifs[i], port, &count);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - Failure to program subscriber UIDB.rc: 0x%x", rc);
            sweep.last = rc;
        }
        return QOS_EA_OK;
    });
}

using subif_list_ptr = std::unique_ptr<tsr_pm_subif_list, decltype(&std::free)>;

// Lists the port's sub-interfaces into a fresh list; null on allocation failure.
subif_list_ptr new_subif_list(const if_qos *port)
{
    subif_list_ptr list(static_cast<tsr_pm_subif_list *>(std::calloc(1, sizeof(tsr_pm_subif_list))),
                        &std::free);
    if (list) {
        list->port_ifh = port->ifh;
        list->capacity = TSR_PM_SUBIF_MAX;
    }
    return list;
}

// The listed count, never more than the list holds.
uint32_t listed_subifs(const tsr_pm_subif_list *list)
{
    return std::min(list->count, TSR_PM_SUBIF_MAX);
}

// The port removal without its "nothing programmed" short cut.
qos_rc remove_port(if_qos *port)
{
    const char *fn = "qos_ea_program_uidb_remove_bulk";
    subif_list_ptr list = new_subif_list(port);
    if (!list) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    qos_rc rc = tsr_pmlib_find_all_subif(list.get());
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - tsr_pmlib_find_all_subif failed in %s\n",
                           fn);
        trace_failure(TR_UIDB_SUBIF_LIST_FAILED, rc, port);
        qos_ea_uidb_int_remove(port);
        return rc;
    }
    rc = qos_ea_uidb_int_remove(port);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - remove interface uidb failed\n");
        return rc;
    }
    const uint32_t n = listed_subifs(list.get());
    if (n > 0) {
        rc = clear_all_subifs(port, list->subif_ifh, n);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - remove all subinterface uidb failed\n");
            return rc;
        }
    }
    port->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
    return QOS_EA_OK;
}

// Clears the whole port again after a failed add and leaves its `pgm` bit 0x8 clear, whatever
// the clearing answers: the add reports its own failure.
void undo_port_add(if_qos *port)
{
    remove_port(port);
    port->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
}

// Clears a subscriber parent and its subscribers after a failed add and leaves its `pgm` bit
// 0x8 clear.
void undo_subscriber_add(if_qos *parent)
{
    qos_ea_program_uidb_remove_bulk_subscriber(parent);
    parent->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
}

} // namespace

// ---- Interface-manager subscriber search ----------------------------------------------------

qos_rc qos_ea_im_find_all_subscribers(int32_t count, const imc_attr_query *queries,
                                      imc_attr_find_result **answer)
{
    if (count <= 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Query count is either less than or equal to 0.");
        return QOS_EA_ERR_INVALID;
    }
    if (!queries || !answer)
        return QOS_EA_ERR_INVALID;
    int rc = imc_attr_find(qos_ea_imc_conn_ctx, uint32_t(count), queries, 0, answer);
    if (rc != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - imc_attr_find failed rc = %s",
                     cerr_strerror(uint32_t(rc)));
        return uint32_t(rc);
    }
    return QOS_EA_OK;
}

// ---- Subscriber lists -----------------------------------------------------------------------

qos_rc qos_ea_uidb_set_all_subscribers(uint32_t n, const imc_attr_found *subs, if_qos *parent)
{
    if (!parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    if (n == 0)
        return QOS_EA_OK;
    qos_rc rc = set_subscriber_slices(__func__, n, subs, parent);
    if (rc != QOS_EA_OK && rc != QOS_EA_ERR_NOMEM)
        qos_ea_program_uidb_remove_bulk_subscriber(parent);
    return rc;
}

qos_rc qos_ea_uidb_remove_all_subscribers(uint32_t n, const imc_attr_found *subs, if_qos *parent)
{
    if (!parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    if (n == 0)
        return QOS_EA_OK;
    slice_sweep sweep(__func__, slice_sweep::go_on, parent, false, n, QOS_UIDB_CLEAR_ENTRIES);
    if (!sweep.ok())
        return QOS_EA_ERR_NOMEM;
    const uint32_t np = np_subscriber(parent);
    return sweep.run(n, [&](uint32_t i) {
        add_clear_set(sweep.batch, subs[i].ifh, parent, np);
        return QOS_EA_OK;
    });
}

// ---- Subscriber parent ----------------------------------------------------------------------

qos_rc qos_ea_program_uidb_add_bulk_subscriber(if_qos *parent)
{
    if (!parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    one_req req(parent->ifh, parent->dir, QOS_UIDB_PARENT_SET_ENTRIES);
    if (!req.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    const uint32_t np = np_subscriber(parent);
    const uint32_t sub_parent = parent->dir == 1 && parent->valid_subscriber_parent ? 1 : 0;
    if (sub_parent)
        qos_ea_debug(QOS_EA_DBG_UIDB, "%s - uidb add: ifh 0x%x, (Subscriber Parent) ", parent->ifh);
    add_own_set(req, parent, np, 0, &sub_parent);
    qos_ea_debug(QOS_EA_DBG_UIDB,
                 "%s - Set uidb (Subscriber ADD): ifh 0x%x, dir %d, np %d, format %d, id 0x%x, "
                 "inheritance->feature_value.val %d, agg_policy->feature_value.val %d, "
                 "uidb_index->feature_value.val %d subscriber_parent->feature.val %d is_key_opt "
                 "%d is_l2_data_in_key %d is_l2_data_in_key_only_vlan %d",
                 parent->ifh, int(parent->dir), int(np), int(parent->format),
                 unsigned(parent->qos_id), 0, 0, int(own_uidb_index(parent)), int(sub_parent),
                 int(parent->is_key_opt), int(parent->is_l2_data_in_key),
                 int(parent->is_l2_data_in_key_only_vlan));
    qos_rc rc = send_own(req, __func__, parent, false);
    if (rc != QOS_EA_OK)
        return rc;
    if (!parent->valid_subscriber_parent) {
        parent->pgm |= IF_QOS_PGM_UIDB;
        return QOS_EA_OK;
    }

    subscriber_list list;
    rc = find_subscribers(__func__, parent->ifh, list_form::parent, &list);
    if (rc == QOS_EA_OK && list.n > 0) {
        rc = set_subscriber_slices(__func__, list.n, list.subs, parent);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_uidb_set_all_subscribers failed.\n");
    }
    if (rc != QOS_EA_OK) {
        undo_subscriber_add(parent);
        return rc;
    }
    parent->pgm |= IF_QOS_PGM_UIDB;
    return QOS_EA_OK;
}

qos_rc qos_ea_program_uidb_remove_bulk_subscriber(if_qos *parent)
{
    if (!parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    one_req req(parent->ifh, parent->dir, QOS_UIDB_PARENT_CLEAR_ENTRIES);
    if (!req.ok()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    const uint32_t np = np_subscriber(parent);
    for (uint32_t id :
         {QOS_UIDB_FEATURE_FORMAT, QOS_UIDB_FEATURE_ID, QOS_UIDB_FEATURE_ENABLE,
          QOS_UIDB_FEATURE_INHERITANCE, QOS_UIDB_FEATURE_UIDB_INDEX, QOS_UIDB_FEATURE_AGG_POLICY,
          QOS_UIDB_FEATURE_QOS_PRESENT_GRP, QOS_UIDB_FEATURE_SUBSCRIBER_PARENT,
          QOS_UIDB_FEATURE_KEY_OPT, QOS_UIDB_FEATURE_L2_KEY_OPT})
        req.add(id == QOS_UIDB_FEATURE_ID ? uint32_t(parent->chip) : np, id, 0);
    qos_ea_debug(QOS_EA_DBG_UIDB,
                 "%s - Set uidb (Remove subscribers): ifh 0x%x, dir %d, np %d format %d, id 0x%x, "
                 "inheritance->feature_value.val %d agg_policy->feature_value.val %d, "
                 "uidb_index->feature_value.val %d.subscriber_parent->feature_value.val %d "
                 "is_key_opt %d is_l2_data_in_key %d is_l2_data_in_key_only_vlan %d ",
                 parent->ifh, int(parent->dir), int(np), 0, 0u, 0, 0, 0, 0, 0, 0, 0);
    qos_rc rc = send_own(req, __func__, parent, false);
    if (rc != QOS_EA_OK)
        return rc;
    if (parent->valid_subscriber_parent) {
        // Subscribers the search could not list keep their words: the bit stays, so that a
        // later removal clears them.
        subscriber_list list;
        rc = find_subscribers(__func__, parent->ifh, list_form::parent, &list);
        if (rc != QOS_EA_OK)
            return rc;
        rc = qos_ea_uidb_remove_all_subscribers(list.n, list.subs, parent);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_uidb_remove_all_subscribers failed.\n");
            return rc;
        }
    }
    parent->pgm &= uint8_t(~IF_QOS_PGM_UIDB);
    return QOS_EA_OK;
}

// ---- Subscribers under one sub-interface of a port ------------------------------------------

qos_rc qos_ea_program_uidb_add_bulk_subscriber_port(uint32_t sub_ifh, if_qos *port, uint32_t *count)
{
    if (!port) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    subscriber_list list;
    qos_rc rc = find_subscribers(__func__, sub_ifh, list_form::subif, &list);
    if (rc != QOS_EA_OK)
        return rc;
    if (list.n > 0) {
        rc = set_subscriber_slices(__func__, list.n, list.subs, port);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_uidb_set_all_subscribers failed.\n");
            return rc;
        }
    }
    if (count)
        *count = list.n;
    return QOS_EA_OK;
}

qos_rc qos_ea_program_uidb_remove_bulk_subscriber_port(uint32_t sub_ifh, if_qos *port,
                                                       uint32_t *count)
{
    if (!port) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    subscriber_list list;
    qos_rc rc = find_subscribers(__func__, sub_ifh, list_form::subif, &list);
    if (rc != QOS_EA_OK)
        return rc;
    rc = qos_ea_uidb_remove_all_subscribers(list.n, list.subs, port);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_uidb_remove_all_subscribers failed.\n");
        return rc;
    }
    if (count)
        *count = list.n;
    return QOS_EA_OK;
}

// ---- Port -----------------------------------------------------------------------------------

qos_rc qos_ea_program_uidb_add_bulk(if_qos *port)
{
    if (!port) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    one_req req(port->ifh, port->dir, QOS_UIDB_ONE_ENTRIES);
    subif_list_ptr list = new_subif_list(port);
    if (!req.ok() || !list) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no mem\n");
        return QOS_EA_ERR_NOMEM;
    }
    const uint32_t np = np_port_own(port);
    add_own_set(req, port, np, 1, nullptr);
    qos_ea_debug(QOS_EA_DBG_UIDB,
                 "%s - Set uidb (add subinterface): ifh 0x%x, dir %d, np %d, format %d, id 0x%x, "
                 "inheritance_level 0x%x inheritance->feature_value.val %d, "
                 "agg_policy->feature_value.val %d, uidb_index->feature_value.val %d is_key_opt "
                 "%d l2_key_opt %d l2_key_vlan_only %d ",
                 port->ifh, int(port->dir), int(np), int(port->format), unsigned(port->qos_id),
                 port->inheritance_level, 1, 0, int(own_uidb_index(port)), int(port->is_key_opt),
                 int(l2_key_opt(port)), int(port->is_l2_data_in_key_only_vlan));
    qos_rc rc = send_own(req, __func__, port, true);
    if (rc != QOS_EA_OK)
        return rc;

    rc = tsr_pmlib_find_all_subif(list.get());
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - tsr_pmlib_find_all_subinterfaces failed\n");
        trace_failure(TR_UIDB_SUBIF_LIST_FAILED, rc, port);
        undo_port_add(port);
        return rc;
    }
    const uint32_t n = listed_subifs(list.get());
    if (n > 0) {
        rc = set_all_subifs(port, list->subif_ifh, n);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_uidb_set_all_subifs failed\n");
            undo_port_add(port);
            return rc;
        }
    }
    port->pgm |= IF_QOS_PGM_UIDB;
    return QOS_EA_OK;
}

qos_rc qos_ea_program_uidb_remove_bulk(if_qos *port)
{
    if (!port) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    if (!(port->pgm & IF_QOS_PGM_UIDB))
        return QOS_EA_OK;
    return remove_port(port);
}
