/*
 * Keeps interface records in an ordered map by key and, when asked, on a doubly linked list that
 * the rate walk's cursor moves along. Child records are linked into hashes hanging off a parent's
 * blocks, and a child remembers its parent by key, not by pointer, so the way back to the parent
 * goes through the map. Releasing a record unlinks it from its parents, takes it out of map and
 * list, releases its SVLAN and PWHE children, then frees it, in that order. Reading a child hash
 * fills one shared key vector, which the next read overwrites.
 */
#include "statistics/stats_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "statistics/stats_sa.h"
#include "statistics/stats_scol.h"
#include "statistics/tallyra_debug.h"

// The record tree. std::map is a balanced tree; the records themselves stay calloc'ed.
static std::map<uint64_t, ifh_main *> *ifh_main_tree;
static ifh_main *ifh_main_head, *ifh_main_tail;
// Taking a record off the list moves this on to the next one, so it is not left pointing at freed
// memory.
ifh_main *cur_rate_ifh_main;

// Shared child-key vector: a count, then the keys.
static uint64_t *child_keys;
static uint32_t child_keys_count, max_children;

static std::map<uint64_t, ifh_main *> &tree()
{
    if (!ifh_main_tree)
        ifh_main_tree = new std::map<uint64_t, ifh_main *>();
    return *ifh_main_tree;
}

int tallyra_avl_init()
{
    tree().clear();
    ifh_main_head = ifh_main_tail = cur_rate_ifh_main = nullptr;
    return 0;
}

qos_rc qos_util_insert_ifh_main_in_avl(ifh_main *rec, int in_list)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    auto [it, fresh] = tree().emplace(rec->qos_ifh, rec);
    (void)it;
    // emplace() leaves an existing entry alone, so a taken key returns before the list step and
    // rec stays wholly outside the store, still the caller's to free.
    if (!fresh)
        return QOS_RC_EXISTS;
    if (in_list)
        qos_util_insert_ifh_main_in_list(rec);
    return 0;
}

ifh_main *qos_util_search_ifh_main_by_qos_ifh(uint64_t qos_ifh)
{
    auto it = tree().find(qos_ifh);
    return it == tree().end() ? nullptr : it->second;
}

qos_rc qos_util_remove_ifh_main_from_avl(uint64_t qos_ifh, ifh_main **rec)
{
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - ifh_main is null\n");
        return QOS_EA_ERR_INVALID;
    }
    auto it = tree().find(qos_ifh);
    if (it == tree().end()) {
        TDBG(TALLYRA_ERR, "%s - ifh_main not found\n");
        *rec = nullptr;
        return QOS_EA_ERR_INVALID;
    }
    *rec = it->second;
    tree().erase(it);
    return 0;
}

void qos_util_insert_ifh_main_in_list(ifh_main *rec)
{
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - Null ifh_main passed \n");
        tallyra_trace(TR_TALLYRA_LIST_NULL, "null ifh_main");
        return;
    }
    // Appending the tail a second time would make it its own neighbour and a forward walk endless.
    if (rec->listed)
        return;
    rec->prev = ifh_main_tail;
    rec->next = nullptr;
    if (ifh_main_tail)
        ifh_main_tail->next = rec;
    else
        ifh_main_head = rec;
    ifh_main_tail = rec;
    rec->listed = 1;
}

void qos_util_remove_ifh_main_in_list(ifh_main *rec)
{
    if (!rec || !rec->listed)
        return;
    if (rec->prev)
        rec->prev->next = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
    if (ifh_main_head == rec)
        ifh_main_head = rec->next;
    if (ifh_main_tail == rec)
        ifh_main_tail = rec->prev;
    // Has to come before next is cleared below; when rec is the tail the cursor becomes null.
    if (cur_rate_ifh_main == rec)
        cur_rate_ifh_main = rec->next;
    rec->prev = rec->next = nullptr;
    rec->listed = 0;
}

ifh_main *qos_util_first_ifh_main()
{
    return ifh_main_head;
}

uint32_t qos_util_num_ifh_main()
{
    return (uint32_t)tree().size();
}

const char *qos_stats_util_qos_ifh_2_str(uint64_t qos_ifh)
{
    // Sixteen hex digits for a 64-bit key plus the terminator make 17.
    static char buf[17];
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)qos_ifh);
    return buf;
}

// The zeroed block has null pointers, no flags and listed 0, which the release path takes as
// nothing to undo. num_classes is not stored in the record: the caller must set the field, to no
// more than was allocated, because release loops over classes by it.
ifh_main *qos_stats_alloc_ifh_main(uint32_t num_classes)
{
    return static_cast<ifh_main *>(
        calloc(1, sizeof(ifh_main) + (size_t)num_classes * sizeof(stats_classinfo)));
}

child_stats *qos_stats_alloc_child_stats()
{
    return static_cast<child_stats *>(calloc(1, sizeof(child_stats)));
}

// ---- Child hashes -------------------------------------------------------------------------

static int child_iterator_collect_cb(void *, uint16_t, const void *key, void *)
{
    // There is no bounds check here: child_iterator_wrapper() sizes the vector to the hash's entry
    // count and resets the index before it iterates.
    memcpy(&child_keys[child_keys_count++], key, 8);
    return 0;
}

static qos_rc make_child_hash(qos_stats_hash **out)
{
    return qos_stats_hash_new(256, qos_stats_child_hash_calculate, qos_stats_key_compare_u64,
                              qos_stats_hash_key_copy, child_iterator_collect_cb, out);
}

// Makes the hash when asked and inserts child under its key.
static qos_rc insert_child(child_stats *block, ifh_main *child, int create, const char *kind)
{
    if (create && !block->child_hash) {
        qos_rc rc = make_child_hash(&block->child_hash);
        if (rc) {
            if (rc == QOS_EA_ERR_NOMEM)
                TDBG(TALLYRA_ERR, "%s - out of memory for %s hash table create parent-ifh:%s\n",
                     kind, qos_stats_util_qos_ifh_2_str(child->qos_ifh));
            else
                TDBG(TALLYRA_ERR, "%s - internal error %s hash table init rc:%u\n", kind, rc);
            tallyra_trace(TR_TALLYRA_CHILD_HASH, kind);
            return rc;
        }
    }
    if (!block->child_hash)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = qos_stats_hash_insert(block->child_hash, &child->qos_ifh, 8, child);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - %s hash insert failed sub-ifh:%llu rc:%u\n", kind,
             (unsigned long long)child->qos_ifh, rc);
        tallyra_trace(TR_TALLYRA_CHILD_INSERT, kind);
    }
    return rc;
}

qos_rc qos_util_insert_sub_hash_in_ifh_main(ifh_main *child, ifh_main *svlan, int create)
{
    if (!child || !svlan || !svlan->svlan_stats)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = insert_child(svlan->svlan_stats, child, create, "subscriber");
    // Set only once the entry exists: unlink_from_parents() acts on the flag and looks the parent
    // up by this key.
    if (rc == 0) {
        child->flags |= IFH_MAIN_IN_SVLAN_HASH;
        child->svlan_parent = svlan->qos_ifh;
    }
    return rc;
}

qos_rc qos_util_insert_sfrag_hash_in_ifh_main_class(ifh_main *child, ifh_main *parent,
                                                    uint32_t walk_idx, int create)
{
    if (!child || !parent || walk_idx >= parent->num_classes ||
        !parent->classes[walk_idx].sfrag_stats)
        return QOS_EA_ERR_INVALID;
    qos_rc rc =
        insert_child(parent->classes[walk_idx].sfrag_stats, child, create, "service fragment");
    // One parent key serves all classes of the child, so its linked classes must share a parent
    // record. sfrag_linked, psfrag_walk_idx and the parent's sfrag_count are not touched here; the
    // caller has to keep them, since release finds and undoes the link through them.
    if (rc == 0) {
        child->sfrag_parent = parent->qos_ifh;
        TDBG(TALLYRA_EV, "%s - SFRAG HASH Insert success");
    }
    return rc;
}

qos_rc qos_util_insert_pwhe_sub_hash_in_ifh_main(ifh_main *child, ifh_main *pwhe, int create)
{
    if (!child || !pwhe || !pwhe->pwhe_stats)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = insert_child(pwhe->pwhe_stats, child, create, "pwhe sub intf");
    if (rc == 0) {
        child->flags |= IFH_MAIN_IN_PWHE_HASH;
        child->pwhe_parent = pwhe->qos_ifh;
    }
    return rc;
}

qos_rc child_iterator_wrapper(qos_stats_hash *hash, uint32_t *count)
{
    if (!hash || !count) {
        TDBG(TALLYRA_ERR, "%s - NULL pointers passed\n");
        return QOS_RC_MISSING_ARG;
    }
    uint32_t n = qos_stats_hash_num_entries(hash);
    *count = n;
    if (n == 0)
        return 0;
    // The vector grows but does not shrink: after a hash of 10 children, one of 3 reuses it and
    // only the first 3 keys count. The new block is obtained before the old one is freed, so a
    // failed calloc leaves vector and capacity matching.
    if (n > max_children || !child_keys) {
        auto *v = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
        if (!v) {
            TDBG(TALLYRA_ERR, "%s - calloc failed\n");
            return QOS_RC_NO_MEMORY;
        }
        free(child_keys);
        child_keys = v;
        max_children = n;
    }
    child_keys_count = 0;
    qos_rc rc = qos_stats_hash_iterate(hash, nullptr);
    if (rc)
        TDBG(TALLYRA_ERR, "%s - child_iterate failed\n");
    return rc;
}

const uint64_t *child_stats_iter_keys()
{
    return child_keys;
}

// Copies the keys of a child hash so that releasing children may reuse the shared vector.
static uint64_t *copy_child_keys(qos_stats_hash *hash, uint32_t *n)
{
    *n = 0;
    if (qos_stats_hash_num_entries(hash) == 0)
        return nullptr;
    uint32_t count = 0;
    if (child_iterator_wrapper(hash, &count) != 0 || count == 0)
        return nullptr;
    auto *keys = static_cast<uint64_t *>(malloc(count * sizeof(uint64_t)));
    if (!keys)
        return nullptr;
    memcpy(keys, child_keys, count * sizeof(uint64_t));
    *n = count;
    return keys;
}

// ---- Teardown -----------------------------------------------------------------------------

// Removes rec from hash when the entry under its key is rec itself.
static bool unlink_from_hash(qos_stats_hash *hash, ifh_main *rec)
{
    void *data = nullptr;
    if (!hash)
        return false;
    qos_stats_hash_search(hash, &rec->qos_ifh, 8, &data);
    // The search goes by key, and a different record may sit under the same key; comparing
    // pointers keeps that one in place.
    if (data != rec)
        return false;
    qos_stats_hash_remove(hash, &rec->qos_ifh, 8, &data);
    return true;
}

static void unlink_from_parents(ifh_main *rec)
{
    if (rec->flags & IFH_MAIN_IN_SVLAN_HASH) {
        ifh_main *p = qos_util_search_ifh_main_by_qos_ifh(rec->svlan_parent);
        if (p && p->svlan_stats)
            unlink_from_hash(p->svlan_stats->child_hash, rec);
        rec->flags &= ~IFH_MAIN_IN_SVLAN_HASH;
    }
    if (rec->flags & IFH_MAIN_IN_PWHE_HASH) {
        ifh_main *p = qos_util_search_ifh_main_by_qos_ifh(rec->pwhe_parent);
        if (p && p->pwhe_stats)
            unlink_from_hash(p->pwhe_stats->child_hash, rec);
        rec->flags &= ~IFH_MAIN_IN_PWHE_HASH;
    }
    ifh_main *sp =
        rec->sfrag_parent ? qos_util_search_ifh_main_by_qos_ifh(rec->sfrag_parent) : nullptr;
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        stats_classinfo *c = &rec->classes[i];
        if (!c->sfrag_linked)
            continue;
        c->sfrag_linked = 0;
        if (!sp || c->psfrag_walk_idx >= sp->num_classes)
            continue;
        child_stats *cs = sp->classes[c->psfrag_walk_idx].sfrag_stats;
        // Two classes of rec may point at the same parent class. The first removes the entry and
        // the second finds none and skips, so sfrag_count drops once per removed entry, not once
        // per class.
        if (!cs || !unlink_from_hash(cs->child_hash, rec))
            continue;
        if (sp->sfrag_count)
            sp->sfrag_count--;
        // The last child out takes the hash with it; the block stays, so a later insert with
        // create can make a new hash.
        if (qos_stats_hash_num_entries(cs->child_hash) == 0) {
            qos_stats_hash_delete(cs->child_hash, 0);
            cs->child_hash = nullptr;
        }
    }
}

static void release_record(ifh_main *rec, bool notify);

// Releases every child of a parent block that still names parent_key as its parent.
static void release_children(child_stats *block, uint64_t parent_key, bool svlan)
{
    if (!block)
        return;
    uint32_t n = 0;
    uint64_t *keys = copy_child_keys(block->child_hash, &n);
    for (uint32_t i = 0; i < n; i++) {
        // Looked up afresh by key: an earlier release in this loop may already have freed this
        // child, and then the lookup gives null.
        ifh_main *child = qos_util_search_ifh_main_by_qos_ifh(keys[i]);
        if (!child)
            continue;
        // Both the flag and the parent key must match, so a child since linked to another parent
        // survives.
        bool mine =
            svlan ? (child->flags & IFH_MAIN_IN_SVLAN_HASH) && child->svlan_parent == parent_key
                  : (child->flags & IFH_MAIN_IN_PWHE_HASH) && child->pwhe_parent == parent_key;
        if (mine)
            release_record(child, true);
    }
    free(keys);
    qos_stats_hash_delete(block->child_hash, 0);
    free(block);
}

static void release_record(ifh_main *rec, bool notify)
{
    ifh_main *in_tree = qos_util_search_ifh_main_by_qos_ifh(rec->qos_ifh);
    // Runs while the parents can still be found by key. When rec's own children are released
    // later, the same lookup no longer finds rec, which has left the tree by then, so they do not
    // alter the hash being torn down.
    unlink_from_parents(rec);
    // A record refused as a duplicate shares its key with the stored one; this check lets it be
    // freed without evicting the other.
    if (in_tree == rec) {
        ifh_main *dummy;
        qos_util_remove_ifh_main_from_avl(rec->qos_ifh, &dummy);
    }
    qos_util_remove_ifh_main_in_list(rec);
    release_children(rec->svlan_stats, rec->qos_ifh, true);
    release_children(rec->pwhe_stats, rec->qos_ifh, false);
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        tallyra_remove_class(rec->qos_ifh, &rec->classes[i], nullptr);
        // Fragment children are not released with their parent, only the hash that lists them.
        // They keep the parent's key, which finds nothing at their own release unless that key has
        // been created again.
        if (rec->classes[i].sfrag_stats) {
            qos_stats_hash_delete(rec->classes[i].sfrag_stats->child_hash, 0);
            free(rec->classes[i].sfrag_stats);
        }
    }
    if (notify) {
        if (rec->subif_ifh)
            qos_ea_subif_stats_notify_delete(rec->subif_ifh);
        if (rec->main_ifh)
            qos_ea_subif_stats_notify_delete(rec->main_ifh);
    }
    free(rec->rate_stats);
    free(rec->stats_helper);
    free(rec->subif_stats_helper);
    free(rec->main_if_stats_helper);
    free(rec);
}

void qos_stats_release_ifh_main(ifh_main *rec, int notify_collector)
{
    if (rec)
        release_record(rec, notify_collector != 0);
}

void qos_util_remove_all_ifh_main()
{
    // The head is read again each time because one release can free several records, including the
    // one that was next.
    while (ifh_main_head)
        release_record(ifh_main_head, true);
    ifh_main_head = ifh_main_tail = cur_rate_ifh_main = nullptr;
}

void qos_stats_store_shutdown()
{
    qos_util_remove_all_ifh_main();
    // Reaches the records that were inserted without in_list. Each release takes at least its own
    // entry out of the tree, so the loop ends.
    while (!tree().empty())
        release_record(tree().begin()->second, false);
    free(child_keys);
    child_keys = nullptr;
    child_keys_count = max_children = 0;
}
