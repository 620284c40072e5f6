// Statistics-id maps of an if_qos in the agent's statistics library (direct-call form): the
// create (or recreate) of the map of the record's classes under a `qos_ifh`, its delete, the
// delete that has the library send the final service-accounting reports (delete v2), and whether
// the record gives the port manager the interface's output counts.
//
// Each builder zero-fills its record, fills it from the if_qos and its class tree (walked depth
// first, the order of the library's counters), hands it to qos_ea_statsid_send and reads the
// library's status word. The create record (86 kB) is this thread's, kept between calls; the
// delete-v2 record is allocated and released before the builder returns. Nothing is kept.
// Thread-safety: main thread; the library takes its own lock.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;

// Creates (recreate 0) or recreates (non-zero) the map of the classes of `rec` under
// `stats_qos_ifh` (the instance record's for the first user of a shared instance). The one parent
// named: the subscriber parent `bng_parent` when it is a valid subscriber parent; else the
// service-fragment parent (looked up) when a class refers to a service fragment; else the PWHE
// aggregate shaper `agg_qos_ifh` (0 for none). 0; 2 when refused; 22 without a record; 12 when
// the request cannot be made; 0x4fe10400 for a tree of more than 1024 classes; the code of a
// failed service-fragment parent lookup, or 0 without sending when it found none; the send's
// code otherwise. A created (not recreated) map's counters are zeroed on the line card, best
// effort: its ids may have counted for another interface before.
qos_rc qos_ea_create_ifh_statsid_map(const if_qos *rec, uint64_t stats_qos_ifh,
                                     uint64_t agg_qos_ifh, const if_qos *bng_parent,
                                     uint32_t recreate);
// Deletes the map of the record's `qos_ifh`, naming its service-fragment, subscriber and PWHE
// aggregate-shaper parents; `parent_ifh` is the parent interface of the attachment header. A
// parent that is not found is not named; the map is deleted all the same. 0; 2 when refused; 22
// without a record; the code of a failed aggregate-shaper lookup; the send's code otherwise.
qos_rc qos_ea_delete_ifh_statsid_map(const if_qos *rec, uint32_t parent_ifh);
// The delete for a subscriber whose service accounting changes: `acct` is its
// serv_acct_stats_id_list. Each class is marked for its final report (sa_flag 1) or an empty
// report of the first removed id (sa_flag 2); the inactive removed ids are listed, the first 8
// of them (the record's room; the others are logged and left out). Results as the delete; 22
// without a record or list; 12 when the record cannot be allocated.
qos_rc qos_ea_delete_ifh_statsid_map_v2(const if_qos *rec, uint32_t parent_ifh, void *acct);
// Zeroes on the line card the counters of the map under `stats_qos_ifh` that hold a count, and the
// library's rate state of them: a new map's ids come from the traffic manager's free lists, and
// the line card keeps what an id counted for its last holder. Best effort (a failure is logged
// under `policy`); the statistics mutex is taken here.
void qos_ea_zero_new_map_counters(uint64_t stats_qos_ifh, const char *policy);
// 1 for an egress record whose policy queues and that is not a shared-instance user; else 0.
int qos_ea_is_egress_queuing_if_qos(const if_qos *rec);
