// Defer list and dual-policy add defer queue.
//
// While the agent is not ready, work that would touch the hardware is queued here instead of
// failed: deleting an if_qos (code 1), an ANCP or broadband parameter update (code 2), an
// access-list modification (code 4) and a subscriber's policy change (code 8). The state machine
// runs the list when all servers are up again. A second queue holds caps adds of
// classification-plus-queuing pairs that arrived while the servers were down.
//
// Memory: entries are malloc'ed here and freed when they run; an entry owns its 24-byte key copy
// (codes 1, 2, 8) or the access-list record handed in (code 4), and a dual-policy entry owns its
// copy of the attachment data. An entry of codes 1, 2 and 8 also notes its record (its address
// and serial), and a deletion runs only on that record. At most one entry of codes 1, 2 and 8 is
// queued per if_qos (the record's flags 0x10, 0x80 and 0x2000 say which). Thread-safety: main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"

struct if_qos;

enum qos_ea_defer_code : uint32_t {
    QOS_EA_DEFER_DELETE = 1,
    QOS_EA_DEFER_ANCP = 2,
    QOS_EA_DEFER_ACL = 4,
    QOS_EA_DEFER_SUBSCRIBER = 8,
};

// The 336-byte parameter block of a code-2 (broadband change) or code-8 (policy change) entry.
struct qos_ea_defer_params {
    uint8_t bytes[336];
};
static_assert(sizeof(qos_ea_defer_params) == 336);

// Offsets inside the code-8 policy-change record that the defer list reads.
enum : size_t {
    QOS_EA_PCHG_FLAGS_OFF = 60,       // u32 change flags
    QOS_EA_PCHG_HANDLE_OFF = 72,      // fall-back policy handle
    QOS_EA_PCHG_INFO_OFF = 80,        // 176-byte fall-back policy information
    QOS_EA_PCHG_NAME_OFF = 256,       // 65-character fall-back policy name
    QOS_EA_PCHG_NAME_KIND_OFF = 324,  // i32, 0 when the name is a RADIUS policy name
    QOS_EA_PCHG_FREE_RADIUS_OFF = 328 // i32, non-zero: release the RADIUS name copy after
};
constexpr uint32_t QOS_EA_PCHG_RATES_ONLY = 0x20;

// Runs an ANCP update may fail before it is given up (with a trace record and an error print).
constexpr uint32_t QOS_EA_DEFER_MAX_FAILED_RUNS = 5;

// ---- Set-up -------------------------------------------------------------------------------
// Empties both queues (freeing what they held); does not touch any if_qos.
void qos_ea_defer_init();

// ---- Defer list ---------------------------------------------------------------------------
// Queues one entry: `data` is the if_qos (codes 1, 2, 8) or the access-list record (code 4,
// then owned by the list). Refuses other codes and a second entry of the same code per if_qos.
void qos_ea_defer_enqueue_data(void *data, uint32_t ancp_bw_kbps, uint32_t code,
                               qos_ea_defer_params params);
// The caps-remove path of the gate: queues the deletion of the if_qos (ifh, 0, 0, dir, key) and
// releases its client policy; returns 2 when the record is not found, else 0.
qos_rc qos_ea_defer_enqueue(uint32_t ifh, uint32_t dir, const uint32_t *key);
// Queues the deletion of `rec` when not all servers are up; does nothing otherwise.
void qos_ea_defer_if_qos_delete(if_qos *rec);
// Returns the number of queued entries.
uint32_t qos_ea_get_defer_list_size();
// Runs at most the entries queued when it starts; stops early when a server goes down. An ANCP
// update that fails goes to the tail for the next run and the run goes on with the entries
// behind it; it is dropped once its record is gone or after QOS_EA_DEFER_MAX_FAILED_RUNS runs.
void qos_ea_process_defer_list();
// Drops every entry of `code`, walking at most the entries queued when it starts; returns the
// number dropped.
uint32_t qos_ea_defer_remove_code(uint32_t code);
// Drops the deletions queued for `rec` and clears its flag: what they would undo is gone with
// the record (it is freed) or is a new attachment's (the record is attached again). Walks the
// whole list.
void qos_ea_defer_cancel_delete(if_qos *rec);
// The crash handler's deferral: action 0 defers the deletion of `rec` and checkpoints it
// again; action 1 does so only for a programmed record or a bundle parent. Returns the
// record's programmed stages (0 without a record).
int qos_ea_defer_crash_if_qos(uint32_t action, if_qos *rec);

// ---- Dual-policy add defer queue ----------------------------------------------------------
struct qos_ea_dual_policy_defer_entry {
    qos_ea_dual_policy_defer_entry *next; // the queue's link
    uint32_t ifh;
    uint32_t dir;
    void *init_data; // private copy, owned by the entry
    uint64_t init_data_size_bytes;
};
static_assert(sizeof(qos_ea_dual_policy_defer_entry) == 32);

// Queues a copy of the attachment data of (ifh, dir); nothing is queued when memory runs out.
void qos_ea_enqueue_dual_policy_defer_q(uint32_t ifh, int32_t dir, const void *init_data,
                                        uint64_t size_bytes);
// Returns the number of queued dual-policy adds.
uint32_t qos_ea_get_dual_policy_defer_size();
// Runs every queued dual-policy add, without a server check between entries.
void qos_ea_process_dual_policy_add_defer_list();
