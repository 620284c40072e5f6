// The class pool and class trees: allocation of `class_info` records from the fixed-size pool
// "ClassInfo chunkNode", their scratch records, the depth-first flattening of a policy's class
// tree into a caller's `qos_class_list`, and the release of a whole tree, children first.
//
// Memory: the pool (created on the first allocation, never destroyed) owns the elements; its
// emptied blocks and the scratch records kept for reuse go back at the idle trim
// (platform/evm/heap_trim.h); a class owns its `tmp` and `bkup_clear_counter`; an `if_qos` owns
// its `ifqos_tmp_data` and its class tree. Thread-safety: main thread only; the flattening and
// release keep process-wide counters, so neither may run for two trees at once.
#pragma once

#include <cstdint>

#include "common/class_info.h"
#include "common/containers/queue.h"
#include "common/errors.h"
#include "common/if_qos.h"

constexpr uint32_t CLASS_POOL_ELEMENTS_PER_CHUNK = 512;
constexpr uint32_t CLASS_POOL_FLAGS = 257;
constexpr const char *CLASS_POOL_NAME = "ClassInfo chunkNode";
constexpr size_t IF_QOS_TMP_DATA_SIZE = 8;

// Error trace points: the number each refusal writes to the agent's error trace buffer.
constexpr uint32_t TR_CPOOL_EXTRACT_NULL = 0x900012;        // ()
constexpr uint32_t TR_CPOOL_EXTRACT_RANGE = 0x900013;       // (idx, depth)
constexpr uint32_t TR_CPOOL_EXTRACT_FAILED = 0x900014;      // (rc)
constexpr uint32_t TR_CPOOL_UTIL_EXTRACT_NULL = 0x900015;   // ()
constexpr uint32_t TR_CPOOL_UTIL_EXTRACT_RANGE = 0x900016;  // (num_classes)
constexpr uint32_t TR_CPOOL_UTIL_EXTRACT_FAILED = 0x900017; // (rc)
constexpr uint32_t TR_CPOOL_UTIL_EXTRACT_COUNT = 0x900018;  // (num_classes, found)
constexpr uint32_t TR_CPOOL_FREE_POLICY_NULL = 0x90002f;    // ()

// ---- Class records
// --------------------------------------------------------------------------------

// Returns a class from the pool with `wred_type` 9 and `recid` 0 (and a `tmp` when `with_tmp`
// is set: zero-filled up to its `hash_entry_dump`, which is left as malloc gave it), or NULL when
// the pool or the `tmp` cannot be had (nothing is kept then).
class_info *qos_util_alloc_class_info(uint32_t with_tmp);
// Deletes the class's checkpoint record (when it has one), frees its `tmp` and counter backup
// and returns it to the pool; nothing for NULL. Does not unlink it from any queue.
void qos_util_free_class_info(class_info *ci);
// Returns 0 when the class has a `tmp` or one was added; 0x4fe10400 for NULL, 0x4fe10200 when
// out of memory.
qos_rc qos_util_add_tmp(class_info *ci);
// Frees the class's `tmp` and clears the pointer; nothing for NULL.
void qos_util_free_tmp(class_info *ci);
// Returns 0 when the record has its 8-byte `ifqos_tmp_data` or it was added; 0x4fe10400 for
// NULL, 0x4fe10200 when out of memory.
qos_rc qos_util_add_if_qos_tmp(if_qos *rec);
// Frees `ifqos_tmp_data` and clears the pointer; nothing for NULL.
void qos_util_free_if_qos_tmp(if_qos *rec);

// ---- Class trees
// ----------------------------------------------------------------------------------

// Stores the classes of `q` and their subtrees in depth-first pre-order into `array` from the
// running index and sets *count to the running index; 0x4fe10400 for missing arguments, a tree
// deeper than 4 queues or more than 1024 classes. Never writes past array[1023].
qos_rc extract_class_info(queue_type_t *q, uint32_t *count, class_info **array);
// Flattens the record's class tree into the caller's `out` (count `num_classes`); 0, or 0x4fe10400
// for NULL, a `num_classes` above 1024, a tree that cannot be flattened or a count other than
// `num_classes`. On failure `out` is empty (count 0).
qos_rc qos_util_extract_class_info(if_qos *rec, qos_class_list *out);
// Takes every class off `q` and releases it after its children; the queue is empty afterwards.
// 0, or 0x4fe10400 for NULL. Does not touch the owning `if_qos`.
qos_rc qos_util_free_policy(queue_type_t *q);

// ---- Queue depths
// ---------------------------------------------------------------------------------

// Reads, in one bulk query of the traffic manager, the depth of every class of `classes` (the
// caller's list of the record's classes) that owns a queue (`node_flags` bit 1 or 4) and reports
// its depth (`police_flags` bit 7), and stores it at the class's `walk_idx` in `depths` (1024
// entries). Returns 0; 0x4fe10400 for NULL or a reply that does not answer the request; the
// wrapper's code. On failure `depths` is left as it was.
qos_rc qos_ea_edm_get_queue_depths(if_qos *rec, const qos_class_list &classes, uint32_t *depths);
