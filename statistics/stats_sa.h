// Service-accounting records, their collector slots and the slot bit-list.
//
// Keeps: one `service_acct` per service id (in a tree ordered by id) with its users, the four
// parallel slot arrays that the collector reads in place (type descriptors, block descriptors,
// counts since the last pull, cumulative counts) and the source of slot numbers: the library's
// own bit-list in the message form, the agent's bit-list in the direct-call form. The library
// owns all of it; arrays handed to the collector stay valid until its free handler ran.
// Thread-safety: none; callers hold qos_ea_stats_mutex.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/scol/scol.h"
#include "statistics/stats_store.h"

struct ifh_main;
struct stats_classinfo;

struct service_acct_data {
    uint64_t in_bytes, in_pkts, out_bytes, out_pkts;
};
static_assert(sizeof(service_acct_data) == 32);

struct service_acct_user {
    ifh_main *rec;
    uint32_t count; // classes of rec in this service
    service_acct_user *next;
    service_acct_user *prev; // unlinks in constant time
};

struct service_acct {
    uint32_t serv_acct_id;
    uint32_t statsd_msg_buffer_idx;
    service_acct_user *users;
    service_acct_user *users_tail; // new users are appended
};

// A final report is a type descriptor whose block and data buffers the caller supplies.
using sa_report = stats_type_td;

constexpr uint32_t STATD_SLOT_STEP = 8192;
constexpr uint32_t STATS_TYPE_SERVICE_ACCT = 7;
constexpr uint32_t ID_TYPE_SERVICE = 5;
constexpr uint32_t BLOCK_TYPE_SERVICE_ACCT = 15;

struct statd_slots {
    stats_type_td *stats_type_td_arr;
    stats_block_td *stats_block_td_arr;
    service_acct_data *stats_accounting_arr;
    service_acct_data *cumm_stats_accounting_arr;
    uint32_t num_slots;
};
extern statd_slots qos_statd;
extern uint32_t qos_statd_num_inserts, qos_statd_num_removes, qos_statd_num_resize;

// ---- Store --------------------------------------------------------------------------------
// Returns 0 or 12 (nothing stays allocated); makes the empty tree and 8192 slots.
int qos_statd_init();
// Frees every service record, the slot arrays and the bit-list.
void qos_statd_shutdown();
// Returns the service record of id or null.
service_acct *qos_util_search_statd(uint32_t serv_acct_id);
// Takes a slot for sa and puts it in the tree; 0 or 12.
int qos_util_insert_statd(service_acct *sa);
// Takes sa out of the tree, releases its slot, fills report when given; does not free sa.
void qos_util_remove_service_acct(service_acct *sa, sa_report *report);
// Number of service records.
uint32_t qos_util_num_statd();
// Calls fn for every service record in id order.
void qos_util_walk_statd(void (*fn)(service_acct *sa, void *user), void *user);

// A periodic pull hands the slot arrays to the collector: while it is outstanding, a growth
// keeps the old arrays alive until qos_statd_pull_end().
void qos_statd_pull_begin();
void qos_statd_pull_end();

// ---- Classes ------------------------------------------------------------------------------
// Makes rec a user of the service (creating it) for its class cls, which keeps its user entry;
// returns the service, or null when memory runs out. A record's classes join in one run, while
// it is created, with no other record's between them: then a record that already is a user was
// the service's last to join, and no walk of the users is needed.
service_acct *tallyra_add_statid(ifh_main *rec, uint32_t serv_acct_id, stats_classinfo *cls);
// Drops the class cls of the record qos_ifh from its service through the class's own user
// entry; with a report and no users left, the service record goes and the report receives its
// last counts.
void tallyra_remove_class(uint64_t qos_ifh, stats_classinfo *cls, sa_report *report);
// Makes report an empty final report for id.
void qos_stats_empty_report(sa_report *report, uint32_t id);

// ---- Slot bit-list (message form: the library's; direct form: the agent's) ----------------
// Highest used slot + 1, 0 when no slot is used.
uint32_t qos_statd_slot_count();
// The first seven words of the slot bit-list's header (counts, cursor, highest, hint).
void qos_statd_bitlist_summary(uint32_t words[7]);

// ---- Per-counter accounting ---------------------------------------------------------------
struct sa_loop_vars {
    int need_parent;
    int32_t parent_idx;
    uint8_t prev_depth;
};
void init_service_acct_loop_vars(const stats_classinfo *cls, sa_loop_vars *v, sa_item *first);
void process_match_police_stats(const stats_classinfo *cls, const sa_loop_vars *v, sa_item *item,
                                uint32_t i);
void process_queue_stats(const stats_classinfo *cls, const sa_loop_vars *v, sa_item *item,
                         uint8_t type);
void update_service_acct_stats(ifh_main *rec, sa_item *item, uint32_t counter, uint64_t sh_bytes,
                               uint64_t sh_pkts, uint64_t hw_bytes, uint64_t hw_pkts);
void dump_stats_helper(const ifh_main *rec);
