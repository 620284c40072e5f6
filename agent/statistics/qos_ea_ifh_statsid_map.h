// Statistics-id maps of an if_qos in the agent's statistics library (direct-call form): the map
// of the record's classes under a `qos_ifh`, its deletion, and whether the record gives the port
// manager the interface's output counts.
//
// Reads the record's class tree (flattened here into a request; `class_info_array` is not
// touched). Nothing is kept. Thread-safety: main thread; the library takes its own lock.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;

// Creates the map of the classes of `rec` under `stats_qos_ifh` (the instance record's for a
// shared instance), naming the PWHE aggregate shaper (`agg_qos_ifh`, 0 for none) and the BNG
// parent (null for none) as its parents. 0; 2 when refused; 22 without a record; 0x4fe10400 for
// a tree that cannot be flattened; 12 when the request cannot be made; the send's code otherwise.
qos_rc qos_ea_create_ifh_statsid_map(const if_qos *rec, uint64_t stats_qos_ifh,
                                     uint64_t agg_qos_ifh, const if_qos *bng_parent,
                                     uint32_t unused);
// Deletes the map of the record's `qos_ifh`. 0; 2 when refused; 22 without a record.
qos_rc qos_ea_delete_ifh_statsid_map(const if_qos *rec, uint32_t parent_ifh);
// The deletion for a subscriber with service accounting; the library lists each class with its
// own action, so the request is the same as qos_ea_delete_ifh_statsid_map's here.
qos_rc qos_ea_delete_ifh_statsid_map_v2(const if_qos *rec, uint32_t parent_ifh, void *acct);
// 1 for an egress record whose interface takes its output counts from QoS and that is not a
// shared-instance user; else 0.
int qos_ea_is_egress_queuing_if_qos(const if_qos *rec);
