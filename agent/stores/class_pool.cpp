#include "agent/stores/class_pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "platform/containers/chunk.h"
#include "platform/evm/heap_trim.h"

namespace
{

chunk_t *class_pool;

// Flattening state: the running index into the output array and the nesting depth.
uint32_t extract_idx;
uint32_t extract_depth;

// Nesting depth of qos_util_free_policy, for its prints.
uint32_t free_policy_depth;

void free_bkup_clear_counter(qos_ea_bkup_clear_counter *bkup)
{
    if (!bkup)
        return;
    free(bkup->bkup_plc_stats);
    free(bkup->bkup_q_stats);
    free(bkup->bkup_red_profile_stats);
    free(bkup->bkup_cac_rej_stats);
    free(bkup);
}

// A class's scratch record. Only the part before `hash_entry_dump` is cleared: that buffer is
// the tail three quarters of the record and nothing reads it before writing it, so clearing it
// for every class cost more than the rest of the allocation.
// Scratch records given back wait here for the next classes: each is an 8 kB block, and every
// class of an attach took one from malloc and gave it back within the same attach. A few policies'
// worth are kept (128 kB at most); the rest go back to the heap.
constexpr size_t TMP_CACHE_SLOTS = 16;
tmp *tmp_cache[TMP_CACHE_SLOTS];
size_t tmp_cached;

tmp *alloc_tmp()
{
    auto *t = tmp_cached ? tmp_cache[--tmp_cached] : static_cast<tmp *>(malloc(sizeof(tmp)));
    if (t)
        memset(static_cast<void *>(t), 0, offsetof(tmp, hash_entry_dump));
    return t;
}

void release_tmp(tmp *t)
{
    if (t && tmp_cached < TMP_CACHE_SLOTS)
        tmp_cache[tmp_cached++] = t;
    else
        free(t);
}

// Run by the idle trim: the pool's emptied blocks (the last one too) and the cached scratch
// records are kept for the next attach while the agent works, not once it is idle.
void release_when_idle()
{
    chunk_release_empty(class_pool);
    while (tmp_cached)
        free(tmp_cache[--tmp_cached]);
}

qos_rc extract_range_error(uint32_t idx, uint32_t depth)
{
    store_err_trace(TR_CPOOL_EXTRACT_RANGE, idx, depth);
    store_debug(store_cat::error, "%s - exceed range:idx = %d, instance %d\n", "extract_class_info",
                idx, depth);
    return QOS_EA_ERR_INVALID;
}

void print_class(const char *fn, const char *what, const class_info *ci, uint32_t idx)
{
    if (ci->tmp)
        store_debug(store_cat::misc, "%s - %s %s ptr %p saved at idx %d\n", fn, what,
                    ci->tmp->class_name, static_cast<const void *>(ci), idx);
    else
        store_debug(store_cat::misc, "%s - %s idx %d ptr %p saved at idx %d\n", fn, what,
                    ci->walk_idx, static_cast<const void *>(ci), idx);
}

// The body of extract_class_info, between the depth bookkeeping of entry and exit.
qos_rc extract_queue(queue_type_t *q, uint32_t *count, class_info **array)
{
    if (!q || !count || !array) {
        store_err_trace(TR_CPOOL_EXTRACT_NULL);
        store_debug(store_cat::error, "%s - NULL ptr\n", "extract_class_info");
        return QOS_EA_ERR_INVALID;
    }
    if (extract_idx > QOS_MAX_CLASSES - 1 || extract_depth > QOS_MAX_CLASS_DEPTH)
        return extract_range_error(extract_idx, extract_depth);
    for (auto *ci = static_cast<class_info *>(queue_get_next(q, nullptr)); ci;
         ci = static_cast<class_info *>(queue_get_next(q, ci))) {
        // Checked at every store, not only on entering a queue: a wide level would otherwise
        // run past the end of the array.
        if (extract_idx > QOS_MAX_CLASSES - 1)
            return extract_range_error(extract_idx, extract_depth);
        array[extract_idx] = ci;
        print_class("extract_class_info", "class", ci, extract_idx);
        extract_idx++;
        if (!queue_empty(&ci->child)) {
            qos_rc rc = extract_class_info(&ci->child, count, array);
            if (rc != QOS_EA_OK) {
                store_err_trace(TR_CPOOL_EXTRACT_FAILED, rc);
                store_debug(store_cat::error, "%s - failed, rc %d\n", "extract_class_info", rc);
                return rc;
            }
        }
    }
    *count = extract_idx;
    return QOS_EA_OK;
}

} // namespace

// ---- Class records
// --------------------------------------------------------------------------------

class_info *qos_util_alloc_class_info(uint32_t with_tmp)
{
    if (!class_pool) {
        class_pool = chunk_create(sizeof(class_info), CLASS_POOL_ELEMENTS_PER_CHUNK,
                                  CLASS_POOL_FLAGS, CLASS_POOL_NAME);
        if (!class_pool)
            return nullptr;
        plat::heap_trim_add_release(release_when_idle);
    }
    auto *ci = static_cast<class_info *>(chunk_malloc(class_pool));
    if (!ci)
        return nullptr;
    if (with_tmp) {
        ci->tmp = alloc_tmp();
        if (!ci->tmp) {
            chunk_free(class_pool, ci);
            return nullptr;
        }
    }
    ci->wred_type =
        static_cast<uint8_t>((ci->wred_type & CLASS_WRED_DEFAULT_CURVE) | CLASS_WRED_TYPE_NONE);
    ci->recid = 0;
    return ci;
}

void qos_util_free_class_info(class_info *ci)
{
    if (!ci)
        return;
    if (ci->recid)
        qos_ea_chkpt_delete_if_class(ci);
    qos_util_free_tmp(ci);
    free_bkup_clear_counter(ci->bkup_clear_counter);
    ci->bkup_clear_counter = nullptr;
    chunk_free(class_pool, ci);
}

qos_rc qos_util_add_tmp(class_info *ci)
{
    if (!ci)
        return QOS_EA_ERR_INVALID;
    if (ci->tmp)
        return QOS_EA_OK;
    ci->tmp = alloc_tmp();
    return ci->tmp ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

void qos_util_free_tmp(class_info *ci)
{
    if (!ci)
        return;
    release_tmp(ci->tmp);
    ci->tmp = nullptr;
}

qos_rc qos_util_add_if_qos_tmp(if_qos *rec)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    if (rec->ifqos_tmp_data)
        return QOS_EA_OK;
    rec->ifqos_tmp_data = calloc(1, IF_QOS_TMP_DATA_SIZE);
    return rec->ifqos_tmp_data ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

void qos_util_free_if_qos_tmp(if_qos *rec)
{
    if (!rec)
        return;
    free(rec->ifqos_tmp_data);
    rec->ifqos_tmp_data = nullptr;
}

// ---- Class trees
// ----------------------------------------------------------------------------------

qos_rc extract_class_info(queue_type_t *q, uint32_t *count, class_info **array)
{
    if (extract_depth == 0)
        extract_idx = 0;
    extract_depth++;
    qos_rc rc = extract_queue(q, count, array);
    store_debug(store_cat::misc, "%s - instance %d returns 0x%x\n", __func__, extract_depth, rc);
    extract_depth--;
    return rc;
}

qos_rc qos_util_extract_class_info(if_qos *rec, qos_class_list *out)
{
    if (!out) {
        store_err_trace(TR_CPOOL_UTIL_EXTRACT_NULL);
        store_debug(store_cat::error, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    out->clear();
    if (!rec) {
        store_err_trace(TR_CPOOL_UTIL_EXTRACT_NULL);
        store_debug(store_cat::error, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (rec->num_classes > QOS_MAX_CLASSES) {
        store_err_trace(TR_CPOOL_UTIL_EXTRACT_RANGE, rec->num_classes);
        store_debug(store_cat::error, "%s - exceed range %d\n", __func__, rec->num_classes);
        return QOS_EA_ERR_INVALID;
    }
    // Only the record's own entries are cleared: the array form of the list (data()) then never
    // shows another policy's classes, and a road pays for its classes only.
    for (uint32_t i = 0; i < rec->num_classes; i++)
        out->entries[i] = nullptr;
    uint32_t found = 0;
    qos_rc rc = extract_class_info(&rec->class_list, &found, out->entries);
    if (rc == QOS_EA_OK && found != rec->num_classes) {
        store_err_trace(TR_CPOOL_UTIL_EXTRACT_COUNT, rec->num_classes, found);
        store_debug(store_cat::error, "%s - num classes %d, but %d found\n", __func__,
                    rec->num_classes, found);
        rc = QOS_EA_ERR_INVALID;
    } else if (rc != QOS_EA_OK) {
        store_err_trace(TR_CPOOL_UTIL_EXTRACT_FAILED, rc);
        store_debug(store_cat::error, "%s - extract class pointers failed, rc %d\n", __func__, rc);
    }
    if (rc != QOS_EA_OK)
        return rc;
    out->count = found;
    return QOS_EA_OK;
}

qos_rc qos_util_free_policy(queue_type_t *q)
{
    free_policy_depth++;
    store_debug(store_cat::misc, "%s - function entry: queue %p, instance %d", __func__,
                static_cast<void *>(q), free_policy_depth);
    qos_rc rc = QOS_EA_OK;
    if (!q) {
        store_err_trace(TR_CPOOL_FREE_POLICY_NULL);
        store_debug(store_cat::error, "%s - queue is NULL", __func__);
        rc = QOS_EA_ERR_INVALID;
    } else {
        while (auto *ci = static_cast<class_info *>(queue_dequeue(q))) {
            if (ci->child.count != 0)
                qos_util_free_policy(&ci->child);
            if (ci->tmp)
                store_debug(store_cat::misc, "%s - free class %s, addr %p\n", __func__,
                            ci->tmp->class_name, static_cast<void *>(ci));
            else
                store_debug(store_cat::misc, "%s - free class idx %d, addr %p\n", __func__,
                            ci->walk_idx, static_cast<void *>(ci));
            qos_util_free_class_info(ci);
        }
    }
    store_debug(store_cat::misc, "%s - function instance %d exit: returns 0x%x\n", __func__,
                free_policy_depth, rc);
    free_policy_depth--;
    return rc;
}
