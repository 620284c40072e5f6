// The records an interface's policies hold in one direction, as the changes that re-resolve them
// (a port's speed, an ANCP rate) find them: the record of a single policy, or the two records of
// a classification-plus-queuing pair, each filed under its own policy key.
//
// Keeps nothing; lookups allocate nothing. Thread-safety: main thread only.
#pragma once

#include <cstdint>

struct if_qos;

struct qos_ea_intf_records {
    // The records to change in the order the attach programs them: the one record, or the
    // queuing half of a pair before its classification half (the classification results take
    // their acos from the queuing classes).
    if_qos *rec[2] = {nullptr, nullptr};
    uint32_t count = 0;
    // A lone half waiting for its partner: it programs nothing and is not in `rec`.
    if_qos *waiting = nullptr;
};

// Finds the records of (ifh, ul_ifh, base_ifh, dir) (a member record with `ul_ifh`, and a
// satellite member's base link with `base_ifh`). A placeholder is found as a single record.
qos_ea_intf_records qos_ea_intf_records_of(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                           uint32_t dir);
