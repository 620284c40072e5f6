/*
 * Keeps one reference-counted entry per policy name in dual_policy_classification_only_db, holding
 * the access lists that a walk of that policy registered. The first add verifies the policy, walks
 * it to fill the entry's queue, inserts the entry and, when the key manager has no context for the
 * name, links each list to the policy in acl_2_policy. Later adds and removes only move the count,
 * and the remove that brings it to zero releases the lists and frees the entry. A failed first add
 * is unwound in full steps by one helper, so callers see either an entry or none. A separate
 * helper fetches a policy from the QoS client for a given interface handle.
 */
#include "agent/policy/qos_ea_dual_policy.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/stores/policy_links.h"
#include "common/if_qos.h"
#include "platform/acl/acl.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_PMOD_WALK_FAILED = 0xc;       // (step, error)
constexpr uint32_t TR_GET_POLICY_FAILED = 0x900141; // (rc, policy)
// The last byte is kept for the terminator, so at most 255 characters of error text are logged.
constexpr size_t ERR_STR_BYTES = 256;

// Releases the reference a node holds; 0, or 0x4fe10400 for an unknown kind.
qos_rc release_acl(const acg_node *node)
{
    // The kind selects the release call because each list family has its own. An unknown kind
    // releases nothing, and the caller must then keep or drop the node itself.
    switch (node->kind) {
    case ACG_KIND_IPV6:
        ipv6_acl_release(static_cast<acl_list *>(node->handle));
        return QOS_EA_OK;
    case ACG_KIND_ES:
        es_acl_release(node->handle);
        return QOS_EA_OK;
    case ACG_KIND_IPV4:
        ipv4_acl_release(static_cast<acl_list *>(node->handle));
        return QOS_EA_OK;
    default:
        return QOS_EA_ERR_INVALID;
    }
}

// Frees only the node memory and drops no access-list reference, so it has to run after the lists
// were unregistered.
void free_nodes(dual_policy_classification_only_entry *e)
{
    while (void *n = queue_dequeue(&e->acl_q))
        free(n);
}

// Undoes a classification-only add that failed after its walk began.
void undo_add(if_qos *rec, dual_policy_classification_only_entry *e, bool inserted,
              const uint8_t *key)
{
    // The entry leaves the table first, so that no lookup can find it while its lists are released
    // and its memory is freed.
    if (inserted)
        hash_remove_data(dual_policy_classification_only_db, key, MULTI_POLICY_KEY_BYTES, e);
    // A failure is only logged, because the caller returns the error that started the undo. Nodes
    // the call left queued are freed just below.
    if (qos_ea_dual_policy_classification_only_unregister_acls(rec, e) != QOS_EA_OK)
        store_debug(store_cat::error,
                    "%s - qos_ea_dual_policy_classification_only_unregister_acls failed for "
                    "seq1:%s",
                    "qos_ea_dual_policy_classification_only_update_hash_entry", rec->policy_name);
    free_nodes(e);
    free(e);
}

// On success *found is the entry, or stays null when the policy matches on no access list. On
// failure it stays null too, since it is set only after the last step that can fail.
qos_rc add_entry(if_qos *rec, const uint8_t *key, uint32_t walk_flags,
                 dual_policy_classification_only_entry **found)
{
    const char *fn = "qos_ea_dual_policy_classification_only_update_hash_entry";
    // A known policy only gains a reference, without a new verify or walk. Two adds give counts 1
    // and 2; the first remove then leaves 1 and the second reaches 0 and tears the entry down.
    if (*found) {
        (*found)->ref_count++;
        return QOS_EA_OK;
    }
    // Runs before anything is allocated or registered, so a refusal can return without an undo.
    if (uint32_t rc = qos_ea_dual_policy_classification_only_verify(rec)) {
        store_debug(store_cat::error,
                    "%s - qos_ea_dual_policy_classification_only_verifyfailed for %s", fn,
                    rec->policy_name);
        return rc;
    }
    auto *e = static_cast<dual_policy_classification_only_entry *>(
        calloc(1, sizeof(dual_policy_classification_only_entry)));
    if (!e) {
        store_debug(store_cat::error,
                    "%s - Failed to alloc memory for dual_policy_classification_only_result_t "
                    "entry",
                    fn);
        return QOS_EA_ERR_NOMEM;
    }
    // The queue must be ready before the walk, because undo_add drains it even when the walk fails
    // early.
    queue_init(&e->acl_q, 0);
    if (qos_rc rc = qos_ea_dual_policy_classification_only_walk_register_acl(rec, e, walk_flags)) {
        store_debug(store_cat::error,
                    "%s - qos_ea_dual_policy_classification_only_walk_register_aclfailed for %s",
                    fn, rec->policy_name);
        undo_add(rec, e, false, key);
        return rc;
    }
    // An empty queue means no node and no reference is held, so a plain free is enough and the
    // policy gets no table entry.
    if (queue_empty(&e->acl_q)) {
        store_debug(store_cat::events, "%s - policy:%s doesnt have match on acl", fn,
                    rec->policy_name);
        free(e);
        return QOS_EA_OK;
    }
    e->ref_count = 1;
    if (qos_rc rc =
            hash_insert(dual_policy_classification_only_db, key, MULTI_POLICY_KEY_BYTES, e)) {
        store_debug(store_cat::error,
                    "%s - Failed to insert seq1: %s in dual_policy_classification_only hash entry",
                    fn, rec->policy_name);
        undo_add(rec, e, false, key);
        return rc;
    }
    // Links are made only while the key manager has no context for this name. The unregister
    // function tests the same condition before it deletes them.
    if (!km_get_context(rec->policy_name)) {
        if (qos_rc rc = qos_ea_dual_policy_classification_only_populate_acl_name_link_db(rec, e)) {
            store_debug(store_cat::error,
                        "%s - qos_ea_dual_policy_classification_only_populate_acl_name_link_"
                        "dbfailed for seq1: %s",
                        fn, rec->policy_name);
            // Links made before the failing one are taken out again by the unregister call inside
            // the undo.
            undo_add(rec, e, true, key);
            return rc;
        }
    }
    *found = e;
    return QOS_EA_OK;
}

qos_rc remove_entry(if_qos *rec, const uint8_t *key, dual_policy_classification_only_entry **found)
{
    const char *fn = "qos_ea_dual_policy_classification_only_update_hash_entry";
    dual_policy_classification_only_entry *e = *found;
    if (!e) {
        store_debug(store_cat::error,
                    "%s - dual_policy_classification_only result for seq1:%s is NULL during "
                    "removal",
                    fn, rec->policy_name);
        return QOS_EA_ERR_INVALID;
    }
    // Checked before the decrement, which would otherwise wrap the unsigned-style count below
    // zero.
    if (e->ref_count == 0) {
        store_debug(store_cat::error,
                    "%s - Stale dual_policy_classification_only entry found seq1 %s", fn,
                    rec->policy_name);
        return QOS_EA_ERR_INVALID;
    }
    if (--e->ref_count != 0)
        return QOS_EA_OK;
    // Must come before the table removal, since it needs the entry's queue. On failure the entry
    // stays in the table.
    if (qos_rc rc = qos_ea_dual_policy_classification_only_unregister_acls(rec, e))
        return rc;
    void *data = nullptr;
    qos_rc rc = hash_remove(dual_policy_classification_only_db, key, MULTI_POLICY_KEY_BYTES, &data);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - Failed to remove dual_policy_classification_only entry for seq1 %s", fn,
                    rec->policy_name);
        return rc;
    }
    // The table hands back the stored pointer, which is the entry itself. Clearing *found
    // afterwards keeps the caller from reading freed memory.
    free(data);
    *found = nullptr;
    return QOS_EA_OK;
}

} // namespace

namespace
{

constexpr const char *DUAL_VERIFY = "qos_ea_dual_policy_classification_only_verify";

// The verify compiles the policy only to check it: the compiled context goes again, unless
// interfaces already carry it (a pair's classification half on another interface).
void drop_unused_context(const char *policy_name)
{
    if (km_get_policy_ref_count(policy_name) == 0)
        km_policy_delete(policy_name);
}

uint32_t classification_only_verify(if_qos *rec)
{
    if (!rec) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, DUAL_VERIFY, "%s - NULL ptr\n");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t rc = qos_ea_walk_policy(QOS_EA_WALK_VERIFY, rec->policy_handle, rec, nullptr, 0, 0);
    if (rc != 0) {
        qos_ea_debug_named(QOS_EA_DBG_EVENTS, DUAL_VERIFY, "%s - Walk policy failed. RC is %s",
                           cerr_strerror(rc));
        qos_ea_trace(pmod_ltrace, TR_PMOD_WALK_FAILED, "Walk policy", cerr_strerror(rc));
        // A failed walk may already have added classes under this name, so the context is dropped
        // here as well.
        drop_unused_context(rec->policy_name);
        return rc;
    }
    // For these records the walk alone decides, and nothing is compiled or checked in the key
    // manager.
    if (qos_ea_if_qos_is_second_policy_or_linked(rec))
        return 0;
    // A context that already exists (the pair's half on another interface, or one a restart
    // brought back without its classes) is only checked: compiling it again would rebuild it from
    // the classes this walk added, none once the context exists, and empty it under the pairs.
    int km_rc = km_get_context(rec->policy_name)
                    ? km_check_policy_map(rec->policy_name, rec->dir == 1)
                    : km_compile_policy_map(rec->policy_name, rec->dir == 1);
    // Done before the result is examined, so success and failure both drop a context that no
    // interface uses.
    drop_unused_context(rec->policy_name);
    if (km_rc != 0) {
        qos_ea_debug_named(QOS_EA_DBG_EVENTS, DUAL_VERIFY,
                           "%s - km compile policy map failed. Rc is %s",
                           cerr_strerror(uint32_t(km_rc)));
        return QOS_EA_ERR_KM_COMPILE;
    }
    return 0;
}

} // namespace

// Wraps the check so that each of its return paths passes through one exit trace.
uint32_t qos_ea_dual_policy_classification_only_verify(if_qos *rec)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint32_t rc = classification_only_verify(rec);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

uint32_t qos_ea_get_policy(uint32_t ifh, uint32_t caps, const char *policy_name, qos_target *target,
                           void **policy)
{
    if (!target || !policy)
        return QOS_EA_ERR_INVALID;
    *target = {};
    // Only the handle and caps are filled in; the other target fields keep the zero values set
    // above. The caller's target is overwritten even when the fetch fails.
    target->ifh = ifh;
    target->caps = caps;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - qos_target: type %d, ifhandle 0x%x, caps %d",
                 int(target->type), target->ifh, int(target->caps));
    char err_str[ERR_STR_BYTES] = {};
    const void *out = nullptr;
    int rc = qos_client_get_policy(policy_name, target, 0, err_str, &out);
    if (rc != 0) {
        // Terminates the text in case the client filled the whole buffer, since it is printed as a
        // string below.
        err_str[ERR_STR_BYTES - 1] = '\0';
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_GET_POLICY_FAILED, uint64_t(rc),
                     policy_name ? policy_name : "");
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_get_policy failed %s::%s",
                     cerr_strerror(uint32_t(rc)), err_str);
        // *policy is left untouched on this path, so the caller must look at the return code
        // before using it.
        return uint32_t(rc);
    }
    *policy = const_cast<void *>(out);
    return 0;
}

// Stops at the first link that fails and leaves the earlier ones in place for the caller to undo.
qos_rc qos_ea_dual_policy_classification_only_populate_acl_name_link_db(
    const if_qos *rec, dual_policy_classification_only_entry *entry)
{
    if (!rec || !entry)
        return QOS_RC_MISSING_ARG;
    for (auto *n = static_cast<acg_node *>(entry->acl_q.qhead); n;
         n = static_cast<acg_node *>(queue_get_next(&entry->acl_q, n))) {
        store_debug(store_cat::events, "%s - Populating acl:%s to acl_2_policy", __func__, n->name);
        if (qos_rc rc = link_names_in_name_link_db(acl_2_policy, n->name, rec->policy_name))
            return rc;
    }
    return QOS_EA_OK;
}

qos_rc
qos_ea_dual_policy_classification_only_unregister_acls(const if_qos *rec,
                                                       dual_policy_classification_only_entry *entry)
{
    if (!rec || !entry)
        return QOS_EA_ERR_INVALID;
    // Read once before the loop, so every node of this call is treated alike.
    bool linked = !km_get_context(rec->policy_name);
    // Looks at the head without taking it off, so a node whose release fails is still queued on
    // return, while the ones before it are already gone.
    while (auto *n = static_cast<acg_node *>(entry->acl_q.qhead)) {
        if (release_acl(n) != QOS_EA_OK)
            return QOS_EA_ERR_INVALID;
        queue_dequeue(&entry->acl_q);
        if (linked) {
            store_debug(store_cat::events, "%s - Removing acl:%s from acl_2_policy", __func__,
                        n->name);
            delete_child_name_from_name_link_db(acl_2_policy, n->name, rec->policy_name);
        }
        // Freed last because the link removal above still reads the node's name.
        free(n);
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_dual_policy_classification_only_update_hash_entry(if_qos *rec, uint32_t add,
                                                                uint32_t walk_flags)
{
    // Without the table the feature has nothing to track, so both add and remove succeed without
    // doing anything.
    if (!dual_policy_classification_only_db)
        return QOS_EA_OK;
    if (!rec)
        return QOS_RC_MISSING_ARG;
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key(rec->policy_name, key);
    // Starts as null because the search result is not examined: a name that is not found is seen
    // as no entry.
    void *data = nullptr;
    hash_search(dual_policy_classification_only_db, key, sizeof key, &data);
    auto *e = static_cast<dual_policy_classification_only_entry *>(data);
    qos_rc rc = add ? add_entry(rec, key, walk_flags, &e) : remove_entry(rec, key, &e);
    // Reads the count through e, which remove_entry sets to null after freeing the entry, so a
    // final remove logs 0.
    store_debug(store_cat::events,
                "%s - dual_policy_classification_only_hash seq1_name:%s "
                "ref_count:%d",
                __func__, rec->policy_name, e ? int(e->ref_count) : 0);
    return rc;
}
