// Per-class statistics fill: the reply slots of one statistics operation, the counter read of
// one record into a slot, and the service-fragment history of a sub-interface leaving a port.
//
// Keeps nothing between calls. Thread-safety: main thread only.
#pragma once

struct if_qos;
struct bsdb_sfrag_elem;

// Adds the counters of the record's queued classes to the fragment element's queue history.
void qos_ea_stats_collection_sfrag_referred(const if_qos *rec, bsdb_sfrag_elem *elem);
