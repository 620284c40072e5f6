// Access-list changes: from the access-list libraries' callbacks to the re-application of every
// policy that matches the changed list.
#include "agent/changes/qos_ea_acl_mod.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "platform/km/km.h"
#include "platform/qos_client/pclnt_policy_map.h"

plcy_tgt_hash *acl_mod_db = nullptr;

namespace
{

constexpr uint32_t TR_ACL_STATE = 0x906401;    // (name, state, ready)
constexpr uint32_t TR_ACL_RESULT = 0x906402;   // (function, result)
constexpr uint32_t TR_ACL_TARGET = 0x906403;   // (ifh, dir, np)
constexpr uint32_t TR_ACL_DEFERRED = 0x906404; // (name, note)

constexpr uint32_t KM_NP_COUNT = 8;

// An access list held by name, whatever its family; released once by release().
struct held_acl {
    acl_list *list = nullptr;
    void *es_handle = nullptr; // an Ethernet-services list is held through its request's handle

    // Looks `name` up as an IPv4, then IPv6, then Ethernet-services list. True when one was
    // found; whatever a lookup handed back is held (and released) even when it failed.
    bool take(const char *name)
    {
        if (ipv4_acl_getlist_evm(&list, name, qos_ea_evm) == 0 && list)
            return true;
        release();
        if (ipv6_acl_get_list_2(&list, name, qos_ea_evm, 0) == 0 && list)
            return true;
        release();
        const char *names[1] = {name};
        acl_list *found = nullptr;
        es_acl_def_req req{1, 0, names, &found, nullptr};
        int rc = es_acl_get_definition(&req);
        es_handle = req.handle;
        list = found;
        if (rc == 0 && req.ret_data == 0 && list)
            return true;
        release();
        return false;
    }
    void release()
    {
        if (es_handle)
            es_acl_release(es_handle);
        else if (list && list->af == ACL_AF_IPV6)
            ipv6_acl_release(list);
        else if (list)
            ipv4_acl_release(list);
        list = nullptr;
        es_handle = nullptr;
    }
    uint32_t refcnt() const { return list ? list->refcnt : 0; }
};

// How the policies of a change are collected (the pulse path and the deferred path differ only
// in the query that hands out policy handles and in what a failed walk abandons).
struct collect_mode {
    int (*get_handle)(const char *name, const void **out);
    const char *func; // the entry point, for the logs
};

int pulse_handle(const char *name, const void **out)
{
    char scratch[256] = {};
    return pclnt_get_policy_map_hd(name, 0, scratch, out);
}

int deferred_handle(const char *name, const void **out)
{
    char scratch[256] = {};
    return plclnt_policy_map_cons_get_policy(name, 1, out, 0, scratch);
}

// What collecting the targets reached.
struct collect_result {
    qos_rc rc = QOS_EA_OK;
    bool bad_state = false; // a target could not be entered: nothing of the table may run
};

// Queues the change of `name` on the defer list (kind 4), to be run once the agent is In sync.
void defer_acl_change(const char *name, const char *func)
{
    auto *rec = static_cast<qos_ea_acl_defer_rec *>(std::calloc(1, sizeof(qos_ea_acl_defer_rec)));
    if (!rec) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, func, "%s - Cant modify ACL name %s", name);
        return;
    }
    std::strncpy(rec->name, name, sizeof(rec->name) - 1);
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_ACL, qos_ea_defer_params{});
    qos_ea_trace(pmod_ltrace, TR_ACL_DEFERRED, name, "Modification deferred");
}

// Adds to `table` the targets of `policy` on every NP and direction where the key manager has
// it attached and the interface's record carries it. `ctx_word` is the key manager's walk word
// of the whole change.
qos_rc collect_policy_targets(plcy_tgt_hash *table, const char *policy, const char *acl_name,
                              uint32_t *ctx_word, const char *func)
{
    for (uint32_t np = 0; np < KM_NP_COUNT; np++) {
        for (uint32_t dir = 0; dir < 2; dir++) {
            uint32_t cursor = 0;
            while (uint32_t ifh = km_get_next_ifh(policy, &cursor, ctx_word, np, dir)) {
                // Each interface's own multi-policy word selects its record: the policy may be
                // a single policy on one interface and one half of a pair on the next. An
                // interface none of whose records carries the policy is no target.
                qos_policy_key word{};
                if_qos *rec = nullptr;
                if (qos_ea_get_policy_type_by_policy_name(ifh, policy, dir, &word) != QOS_EA_OK)
                    qos_ea_debug_named(QOS_EA_DBG_ERROR, func,
                                       "%s - Failed to determine policy type during acl %s "
                                       "modification processing",
                                       acl_name);
                else
                    (void)qos_util_search_if_qos(ifh, 0, 0, dir, &rec, &word);
                if (rec && std::strncmp(rec->policy_name, policy, sizeof(rec->policy_name)) == 0) {
                    plcy_target target{0, ifh, 0, 0, dir};
                    plcy_mp_word mp{word.policy_type, word.seq_id};
                    if (qos_rc rc = insert_if_info_in_plcy_tgt_hash(table, policy, &target, &mp)) {
                        qos_ea_debug_named(QOS_EA_DBG_ERROR, func,
                                           "%s - LC in bad state.Can't modify policy %s with ACL "
                                           "%s. Error is %s",
                                           policy, acl_name, cerr_strerror(rc));
                        return rc;
                    }
                }
                qos_ea_debug_named(QOS_EA_DBG_POLICY_MOD, func,
                                   "%s - IFH 0x%x, direction = %d,NP = %d is a target", ifh,
                                   int(dir), int(np));
                qos_ea_trace(pmod_ltrace, TR_ACL_TARGET, ifh, dir, np);
            }
        }
    }
    return QOS_EA_OK;
}

// Fills `table` with one record per policy linked to access list `name` and its targets.
collect_result collect_acl_policies(plcy_tgt_hash *table, const char *name,
                                    const collect_mode &mode)
{
    collect_result out;
    name_link_child *cursor = nullptr;
    uint32_t ctx_word = 0;
    for (;;) {
        const char *policy = nullptr;
        qos_rc rc = get_next_child_in_name_link_db(acl_2_policy, name, &cursor, &policy);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, mode.func,
                               "%s - Inconsistent config and state.Can't modify some policies "
                               "with ACL %s.Error is %s. Will attempt to resync when possible",
                               name, cerr_strerror(rc));
            out.rc = rc;
            return out;
        }
        if (!policy)
            return out;
        qos_ea_debug_named(QOS_EA_DBG_POLICY_MOD, mode.func, "%s - Need to modify policy %s",
                           policy);
        const void *handle = nullptr;
        rc = qos_rc(mode.get_handle(policy, &handle));
        if (rc == QOS_EA_OK)
            rc = create_policy_name_in_plcy_tgt_hash(table, policy, const_cast<void *>(handle), 64);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, mode.func,
                               "%s - Inconsistent config and state.Can't modify policy %s with "
                               "ACL %s.Error is %s. Will attempt to resync when possible",
                               policy, name, cerr_strerror(rc));
            continue;
        }
        rc = collect_policy_targets(table, policy, name, &ctx_word, mode.func);
        if (rc != QOS_EA_OK) {
            out.rc = rc;
            out.bad_state = true;
            return out;
        }
    }
}

// Common gate of both paths: false when the change is not to be run now (dropped during the
// interface manager's replay, deferred while not In sync).
bool acl_change_runs_now(const char *name, uint32_t state, const char *func)
{
    if (state == QOS_EA_ST_IM_REPLAY)
        return false;
    if (!qos_ea_state_is_in_sync()) {
        defer_acl_change(name, func);
        return false;
    }
    return true;
}

// The resource check shared by the three families; `def_ok` reads one entry's definition.
int res_check(const char *func, const char *name, uint32_t count, const acl_res_entry *entries,
              bool (*def_ok)(const void *def))
{
    qos_ea_debug_named(QOS_EA_DBG_EVENTS, func, "%s - Current state: %d", int(qos_ea_get_state()));
    qos_ea_debug_named(QOS_EA_DBG_TRACE, func, "%s - **** ENTER: %s ****", func);
    int rc = QOS_EA_OK;
    if (!name || !name_link_db_contains(acl_2_policy, name))
        rc = QOS_EA_OK; // no QoS policy uses the list
    else if (!qos_ea_state_is_in_sync())
        rc = QOS_RC_AGAIN;
    else
        for (uint32_t i = 0; i < count && entries; i++)
            if (!entries[i].def || !def_ok(entries[i].def)) {
                rc = int(QOS_EA_ERR_ACL_RESOURCE);
                break;
            }
    qos_ea_debug_named(QOS_EA_DBG_TRACE, func, "%s - **** EXIT: %s, error is %s ****", func,
                       cerr_strerror(qos_rc(rc)));
    qos_ea_trace(pmod_ltrace, TR_ACL_RESULT, func, cerr_strerror(qos_rc(rc)));
    return rc;
}

bool ip_def_ok(const void *def)
{
    return static_cast<const uint8_t *>(def)[ACL_RES_IP_USABLE_OFF] != 0;
}

bool es_def_ok(const void *def)
{
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t *>(def) + ACL_RES_ES_USABLE_OFF, sizeof(word));
    return word != 0;
}

int post_list_change(void *list)
{
    auto *l = static_cast<const acl_list *>(list);
    if (!l)
        return QOS_RC_MISSING_ARG;
    return int(send_acl_mod_plcy_tgt_pulse(l->name));
}

} // namespace

// ---- Start-up -----------------------------------------------------------------------------

qos_rc init_acl_mod_plcy_tgt_handler(event_mgr_t *evm)
{
    if (!evm)
        return QOS_RC_MISSING_ARG;
    if (event_async_attach(evm, QOS_EA_ACL_MOD_PULSE, async_acl_mod_plcy_tgt_handler, nullptr) <
        0) {
        qos_rc rc = qos_rc(errno);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Could not attach async events!\n",
                     cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

qos_rc init_acl_modify()
{
    return acl_2_policy_init();
}

// ---- Callbacks ----------------------------------------------------------------------------

int ipv4_acl_update_callback(void *list)
{
    return post_list_change(list);
}

int ipv6_acl_update_callback(void *list)
{
    return post_list_change(list);
}

int es_acl_update(void *list)
{
    return post_list_change(list);
}

int ipv4_acl_res_check(const char *name, uint32_t count, const acl_res_entry *entries)
{
    return res_check(__func__, name, count, entries, ip_def_ok);
}

int ipv6_acl_res_check(const char *name, uint32_t count, const acl_res_entry *entries)
{
    return res_check(__func__, name, count, entries, ip_def_ok);
}

int es_acl_res_check(const acl_list *list, uint32_t count, const acl_res_entry *entries)
{
    return res_check(__func__, list ? list->name : nullptr, count, entries, es_def_ok);
}

// ---- The change ---------------------------------------------------------------------------

qos_rc send_acl_mod_plcy_tgt_pulse(const char *name)
{
    if (!name)
        return QOS_RC_MISSING_ARG;
    if (!*name)
        return QOS_RC_NO_MEMORY;
    char *copy = strdup(name);
    if (!copy)
        return QOS_RC_NO_MEMORY;
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ACL name: %s %s %d", copy, __FILE__, __LINE__);
    if (event_send_async(qos_ea_evm, QOS_EA_ACL_MOD_PULSE, copy) != 0) {
        qos_rc rc = qos_rc(errno);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s -  Unable to send async pulse for ACL %s due to 0x%x(%s)", copy,
                     unsigned(rc), std::strerror(int(rc)));
        std::free(copy);
        return rc;
    }
    return QOS_EA_OK;
}

void async_acl_mod_plcy_tgt_handler(event_pulse_t *pulse)
{
    char *name = pulse ? static_cast<char *>(pulse->value) : nullptr;
    if (!name || !*name) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - **** Received a async pulse with NULL payload: %s ****", __func__);
        std::free(name);
        return;
    }
    if (pulse->code != QOS_EA_ACL_MOD_PULSE) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - QOS EA async_acl_mod_plcy_tgt_handler, unknown pulse received: %d",
                     int(pulse->code));
        std::free(name);
        return;
    }
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                 "%s - **** Received a async pulse to modify ACL policy: %s ****", name);
    held_acl held;
    held.take(name);
    plcy_tgt_hash *table = nullptr;
    qos_rc rc = acl_mod_create_mod_db(name, &table);
    if (rc == QOS_EA_OK && table) {
        process_a_acl_mod_plcy_tgt_hash(table);
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ref count %d", int(held.refcnt()));
    } else if (rc == QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                     "%s - **** NULL modification db for ACL  %s in : %s ****", name, __func__);
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - **** Unable to create modification db for ACL  %s in : %s ****", name,
                     __func__);
    }
    plcy_tgt_hash_delete(table);
    // The list was held once for the change, so it is released once.
    held.release();
    std::free(name);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** EXIT: %s ****", __func__);
    qos_ea_trace(pmod_ltrace, TR_ACL_RESULT, __func__, "No Error");
}

qos_rc acl_mod_create_mod_db(const char *name, plcy_tgt_hash **out)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** ENTER: %s ****", __func__);
    if (!name || !out)
        return QOS_RC_MISSING_ARG;
    *out = nullptr;
    uint32_t state = qos_ea_get_state();
    int ready = qos_ea_is_prm_uidb_np_up();
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ACL name to modify is %s. State is %d. EA ready? %d",
                 name, int(state), ready);
    qos_ea_trace(pmod_ltrace, TR_ACL_STATE, name, state, uint32_t(ready));
    if (!acl_change_runs_now(name, state, __func__))
        return QOS_EA_OK;
    if (qos_rc rc = plcy_tgt_hash_create(out))
        return rc;
    return collect_acl_policies(*out, name, {pulse_handle, __func__}).rc;
}

void acl_mod_hash_iterate(void *record, uint16_t key_len, const void *key, void *stage)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** ENTER: %s ****", __func__);
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - stage == %d", int(*static_cast<uint32_t *>(stage)));
    // The same stage step as the replay's table: best effort, internal, the record's own word.
    mark_n_sweep_hash_iterate(record, key_len, key, stage);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** EXIT: %s ****", __func__);
}

void process_a_acl_mod_plcy_tgt_hash(plcy_tgt_hash *table)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** ENTER: %s ****", __func__);
    // A list used on more interfaces than one batch queues runs in several batches.
    plcy_tgt_hash_run_batches(table, acl_mod_hash_iterate, false);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** EXIT: %s ****", __func__);
}

qos_rc do_acl_modification(const acl_list *list)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** ENTER: %s ****", __func__);
    if (!list || !list->name)
        return QOS_EA_OK;
    const char *name = list->name;
    uint32_t state = qos_ea_get_state();
    int ready = qos_ea_is_prm_uidb_np_up();
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                 "%s - ACL name to modify is %s. State is %d. EA ready? %d refcnt %d", name,
                 int(state), ready, int(list->refcnt));
    qos_ea_trace(pmod_ltrace, TR_ACL_STATE, name, state, uint32_t(ready));
    // The defer list runs when the servers are back, before the hardware is synchronised and
    // the agent is In sync: deferring again would leave the change waiting for the next outage.
    // It also runs when a modification ends, which may be this very run's end stage: a second
    // run would then start inside the first. Either way the change goes on as a pulse, handled
    // after the current event.
    if ((state == QOS_EA_ST_OUT_OF_SYNC && ready) || acl_mod_db) {
        if (send_acl_mod_plcy_tgt_pulse(name) == QOS_EA_OK)
            return QOS_EA_OK;
        if (acl_mod_db)
            return QOS_EA_OK;
    }
    if (!acl_change_runs_now(name, state, __func__))
        return QOS_EA_OK;
    plcy_tgt_hash *table = nullptr;
    if (plcy_tgt_hash_create(&table) != QOS_EA_OK)
        return QOS_EA_OK;
    acl_mod_db = table;
    held_acl held;
    held.take(name);
    collect_result got = collect_acl_policies(table, name, {deferred_handle, __func__});
    // A walk that stopped early still re-applies what it collected; a target that could not
    // be entered leaves the table incomplete, so none of it runs.
    if (!got.bad_state)
        process_a_acl_mod_plcy_tgt_hash(table);
    plcy_tgt_hash_delete(table);
    acl_mod_db = nullptr;
    held.release();
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** EXIT: %s refcnt %d ****", __func__,
                 int(list->refcnt));
    qos_ea_trace(pmod_ltrace, TR_ACL_RESULT, __func__, "No Error");
    return QOS_EA_OK;
}

void do_acl_modification_deferred(void *acl_record)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** ENTER %s ****", __func__);
    auto *rec = static_cast<const qos_ea_acl_defer_rec *>(acl_record);
    if (!rec)
        return;
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ACL name is %s", rec->name);
    // By name, whatever the list's family: IPv6 and Ethernet-services lists are changed too.
    held_acl held;
    if (held.take(rec->name))
        do_acl_modification(held.list);
    else
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ACL not found");
    held.release();
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - **** EXIT %s ****", __func__);
}
