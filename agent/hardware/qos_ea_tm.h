// Traffic-manager programming: the scheduling hierarchy of one `if_qos` in the traffic manager
// (add, remove, modify), the L1 port shaper, the start-up of the traffic-manager interface, the
// re-reading of class results, the per-NP queue statistics-id bases with the engine's
// capability words, and the flow-aware on-demand scan.
//
// Keeps the request and response buffers of the wrapper calls: a default set sized for
// TMHAL_DEFAULT_CLASSES classes, allocated once at start-up and kept for the process, and a
// per-call set for a larger policy (up to QOS_MAX_CLASSES), allocated and released within one
// qos_ea_program_traffic_mgr() call. Reads the classes of the policy being processed from the
// caller's `qos_class_list` (borrowed for the call; the modify action lays out its own on its
// stack) and writes the wrapper's answers into the class records and the `if_qos`. Keeps the
// globals `max_police_count` and the queue statistics-id bases `queue_stats_ids_base`; a record's
// priority mode is its own policy's (qos_ea_policy_priority_mode), never that of the policy
// configured last.
//
// Nothing here undoes what an earlier successful call programmed: a failure returns its code and
// leaves the `if_qos` as it was except for `pgm` as each function states; the callers undo.
// Thread-safety: main thread only; the buffers and globals are process-wide and the functions
// are not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/hal/hal_tm.h"
#include "statistics/tallyra_wire.h"

class qos_ea_resolution;

// ---- Actions and codes ----------------------------------------------------------------------
constexpr uint32_t QOS_EA_TM_ADD = 0;
constexpr uint32_t QOS_EA_TM_REMOVE = 1;
constexpr uint32_t QOS_EA_TM_MODIFY = 2;

// Classes the default buffers hold.
constexpr uint32_t TMHAL_DEFAULT_CLASSES = 100;

// The IFLX default egress shaper given to a first class without one.
constexpr uint32_t QOS_IFLX_DFLT_SHAPE_CIR_KBPS = 576000;
constexpr uint32_t QOS_IFLX_DFLT_SHAPE_CBS_BYTES = 384000;
constexpr uint32_t QOS_IFLX_DFLT_SHAPE_PIR_KBPS = 1250000000;
constexpr uint32_t QOS_IFLX_DFLT_SHAPE_PBS_BYTES = 125000000;

// ---- Priority mode --------------------------------------------------------------------------
struct qos_ea_priority_mode {
    bool priority;       // priority queues, at most one per level 1..7
    bool eight_priority; // besides, a priority queue of level 3..7
};
// Returns the priority mode of the policy of `ifq` as its last walk counted its queues: with
// `mqc_level_depth` (its resolution's queuing levels) 1 the top level's counts, else the sums of
// the child queue counts of its classes `cl[0 .. num_classes - 1]` (a missing class counts
// nothing). Reads only that record and those classes.
qos_ea_priority_mode qos_ea_policy_priority_mode(const if_qos *ifq, uint32_t mqc_level_depth,
                                                 const qos_class_list &cl);

// ---- Globals --------------------------------------------------------------------------------
// The engine's policer count (shown by operational data); 0 until the engine answered.
extern uint32_t max_police_count;

// The queue statistics-id base block of each network processor, as engine operation 9 answers
// it (the statistics side reads the queue base from its first word). Zero until read. Its
// dimensions are the statistics library's, which reads the table (statistics/tallyra_wire.h).
static_assert(sizeof(tm_queue_stats_ids_block) == QOS_STATS_QBASE_ENTRY_BYTES);
extern uint8_t queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES];

// ---- Buffers --------------------------------------------------------------------------------
// One set of request and response buffers; null where not allocated.
struct tmhal_buffer_slots {
    void *config_req;
    void *config_resp;
    void *modify_req;
    void *modify_resp;
    void *dealloc_req;
    void *dealloc_resp;
};

struct tmhal_buffers {
    tmhal_buffer_slots dflt;     // for TMHAL_DEFAULT_CLASSES, from start-up on
    tmhal_buffer_slots per_call; // for a larger policy, within one call
    tmhal_buffer_slots cur;      // the buffers the calls use now
    uint32_t cur_num_classes;    // classes the current buffers hold
};
extern tmhal_buffers tmhal_bufs;

// The allocator of the buffers (calloc); tests replace it to make an allocation fail.
extern void *(*tmhal_calloc)(size_t count, size_t size);

// Type 0 or 2: allocates zeroed configuration and modify buffers for `n` classes into the four
// configuration/modify slots (the deallocate slots must be null); type 1: the deallocate buffers
// into the two deallocate slots (the others must be null). Any other type returns 0 and does
// nothing. QOS_EA_ERR_INVALID for a wrong combination of slots; QOS_EA_ERR_NOMEM when an
// allocation fails, after releasing what this call allocated (no slot is written then).
qos_rc allocate_tmhal_api_buffers(uint32_t type, uint32_t n, void **config_req, void **config_resp,
                                  void **modify_req, void **modify_resp, void **dealloc_req,
                                  void **dealloc_resp);
// n above TMHAL_DEFAULT_CLASSES: makes per-call buffers of the action's kind for n classes
// current (QOS_EA_ERR_NOMEM, the current buffers unchanged, when that fails). Otherwise makes the
// default buffers of the action's kind current and releases every per-call buffer. Types other
// than 0, 1 and 2 change no current buffer. Returns 0 or QOS_EA_ERR_NOMEM.
qos_rc reallocate_tmhal_api_buffers(uint32_t type, uint32_t n);

// ---- Programming ----------------------------------------------------------------------------
// Action QOS_EA_TM_ADD programs the policy whose classes `classes` holds (prepared by the walk
// and action processing) and sets `pgm` bit IF_QOS_PGM_TM: every class then has its
// node handle, ids and `tm_result`, and `root_handle` is set (an NP-virtual record whose NP is
// down gets `np_down` instead). QOS_EA_TM_REMOVE frees the nodes when the bit is set and clears
// it (nothing is sent while it is clear). QOS_EA_TM_MODIFY re-programs the parameters of the
// nodes in place, handles unchanged (the bit is set first and stays set). A port-shaper-only
// policy (`port_shaper`) takes the port-shaper road instead. Returns 0 or a code; refuses a
// null record, more than QOS_MAX_CLASSES classes or another action with QOS_EA_ERR_INVALID.
// Add takes the queuing depth of the request from `res`, the resolution the classes were walked
// with (null: depth 0); remove and modify read nothing of it. The default buffers are current
// again when it returns. Add and remove read the record's classes from `classes`; modify extracts
// them itself (and only prints the caller's).
qos_rc qos_ea_program_traffic_mgr(uint32_t action, if_qos *ifq, const qos_ea_resolution *res,
                                  const qos_class_list &classes);
// A PWHE aggregate-shaper member record's policy is its member's shaper: its actions are handed,
// whatever `pgm` says, to the operation installed here. Adding or removing such a shaper
// re-resolves the sub-interfaces on the member (change handling, above this layer), so the agent
// process installs it at start-up (qos_ea_pwhe_agg_shaper_mbr_action); until then, or after
// null, every action on such a record is refused with QOS_EA_ERR_INVALID. An add hands on the
// resolution it was given (null for remove and modify).
using qos_ea_tm_agg_shaper_mbr_fn = qos_rc (*)(uint32_t action, if_qos *ifq,
                                               const qos_ea_resolution *res);
void qos_ea_tm_set_agg_shaper_mbr_op(qos_ea_tm_agg_shaper_mbr_fn fn);
// The modify action's work for a configured policy: extracts the classes itself and sends
// their configurations by node handle; re-reads the L1 shaper after a success. Does not refresh
// the class results (qos_ea_hal_restore_class_results does).
qos_rc qos_ea_modify_policy_in_tm(if_qos *ifq);

// Writes the HAL direction of `dir` (0 -> 0, 1 -> 1) and returns 0; any other direction writes
// 2 and returns QOS_EA_ERR_INVALID.
qos_rc qos_ea_dir_to_hal_dir(uint32_t dir, uint32_t *hal_dir);
// Returns the request key under which the wrapper files the nodes of `ifq`: its `qos_ifh`, or,
// for a shared-instance record or user, a key composed from the instance.
uint64_t qos_ea_tm_key(const if_qos *ifq);
// Returns the port word of `ifq`: `port` with the satellite virtual port in bits 8..20.
uint32_t qos_ea_tm_port_word(const if_qos *ifq);
// Stores one class result in `ci`: the whole result in its `tm_result`, the ids, the queue-id
// words and the service-fragment root handle, and, with `with_handle` non-zero, the node handle.
void qos_ea_populate_class_info(class_info *ci, const tm_class_result *result,
                                uint32_t with_handle);

// ---- Port shaper ----------------------------------------------------------------------------
// Programs (or re-reads) the L1 shaper of `ifq` from its first class `cl[0]` (engine operation 4);
// stores the shaper class's result in that class's `tm_result` and the node in `l1_handle`.
// Returns 0, QOS_EA_ERR_INVALID (null record, bad direction, missing first class or `tmp`), the
// wrapper's code or the response's error word (`l1_handle` unchanged then).
qos_rc qos_ea_config_port_shaper(if_qos *ifq, const qos_class_list &cl);
// Frees the L1 shaper of `ifq` (engine operation 5); 0, QOS_EA_ERR_INVALID (also without a first
// class in `cl`) or the wrapper's code.
qos_rc qos_ea_deallocate_port_shaper(if_qos *ifq, const qos_class_list &cl);
// qos_ea_config_port_shaper(), then on success sets `pgm` bit IF_QOS_PGM_TM.
qos_rc qos_ea_port_shaper_add(if_qos *ifq, const qos_class_list &cl);

// ---- Support --------------------------------------------------------------------------------
// Re-reads the result of each of the `num_classes` classes of `cl` by node handle and stores it
// without touching the handles. 0; QOS_EA_ERR_INVALID for a null record, a missing class or a bad
// status (no class touched then); QOS_EA_ERR_NOMEM; the wrapper's code.
qos_rc qos_ea_hal_restore_class_results(if_qos *ifq, const qos_class_list &cl);
// Reads global-configuration item 12 of `np`, writes it with the scan started for the UIDB
// index, NP port and direction, waits 50 ms and writes it back as read with the scan stopped.
// Returns the last write's code; when the read fails, nothing is written and its code returns.
qos_rc qos_ea_on_demand_scan(uint8_t np, uint16_t uidb_index, uint16_t np_port, uint8_t dir_bit);

// ---- Debug prints ---------------------------------------------------------------------------
// Prints one class under the "hal" category (nothing without its `tmp`).
void qos_ea_hal_print_class(const class_info *ci);
// Prints entries 0 .. n-1 of `cl`; stops at the first missing one.
void qos_ea_hal_print_class_table(const qos_class_list &cl, uint32_t n);
