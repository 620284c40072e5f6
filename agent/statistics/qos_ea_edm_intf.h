// Interface detail records: the raw items that describe one shown `if_qos` and its classes
// ("intf_name", "if_qos", "class_info" per class, "tmp" per class, then per class the
// summaries' counters or the details' node configuration "cfg_runtime"), added to a datalist in
// the order a receiver reads them, for one record or for the records of a shared instance, an
// NP-virtual interface or a bundle's or PWHE interface's members. Numeric fields of "if_qos",
// "class_info" and "cfg_runtime" travel in network byte order; the copy is converted, never the
// record.
//
// Keeps: `intf_count`, the running count of interfaces that the summaries report,
// `spi_over_bundle`, set only while a shared-instance view runs, and `imc_conn`, the interface
// manager binding of the request being served. A call adds items and leaves the stores as it
// found them: a `tmp` record it had to add to a class is released before it returns; it reads
// the line card and programs nothing. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/statistics/qos_ea_edm.h"

struct class_info;
struct qos_class_list;

extern uint32_t intf_count;
extern uint32_t spi_over_bundle;

// Item sizes, in bytes.
constexpr uint32_t QOS_EA_EDM_INTF_NAME_BYTES = 64;

// Appends the items of the record(s) that `params` names for show kind `which` to `reply`:
// one view of a plain record; of an NP-virtual interface asked for every network processor,
// "all_np_virtual_ifh", a view per processor and "np_count"; of a shared instance (looked up by
// name with `spi_intf_type`), "spi_over_bundle" and the instance record, or, for an instance
// over bundle or PWHE members, "bp_ifh", a view per member and "intf_count". The summaries'
// views carry the interface manager's name of the interface (of the member for a member view).
// Returns 0 (also when no record matches: `intf_count` is then lowered by one and nothing is
// added, or for a null reply or record), or the failing step's code; items added before a
// failure stay, and the caller drops them.
qos_rc qos_ea_edm_get_interface_info(uint32_t which, edm_reply *reply, qos_ea_edm_params *params,
                                     uint32_t spi_intf_type);

// The interface manager's control server, bound for the interface names of one summary,
// shared-instance or inconsistency request and released when the scope ends; `imc_conn` is the
// binding of the request being served (null between requests).
extern void *imc_conn;
struct qos_ea_edm_imc_scope {
    // Binds the control server into `imc_conn`; 0 or the bind's code.
    qos_rc bind();
    ~qos_ea_edm_imc_scope();
};

// The interface manager's name of `ifh` into `name` (QOS_EA_EDM_INTF_NAME_BYTES, NUL-terminated;
// empty for a handle it does not name). 0, or the name call's code.
qos_rc qos_ea_edm_interface_name(uint32_t ifh, char *name);

// The counters of the queue summary ("queue_stats": depth, transmitted and dropped packets,
// idle seconds, a no-queue flag) or of the police summary ("police_stats": conformed, exceeded
// and violated packets, a conform-only flag), one 32-byte item per class of `rec` in class
// order, each counter lowered by the class's clear backup; network byte order. The classes are
// those of `classes`, the caller's list of the record. 0, or the failing read's or add's code.
constexpr uint32_t QOS_EA_EDM_COUNTERS_BYTES = 32;
qos_rc qos_ea_edm_add_class_counters(uint32_t which, edm_reply *reply, const if_qos *rec,
                                     const qos_class_list &classes);

// Interfaces per page of the queue and police summaries over every interface.
constexpr uint32_t QOS_EA_EDM_SUMMARY_PAGE = 50;
// The body of the summaries (kinds 4 to 7): the items of the interface or interfaces the keys
// name (one interface, every interface of the direction, every member of a bundle or PWHE
// interface, every network processor, or every user of a shared instance), then "intf_count"
// (u32, network byte order). 0, or the failing step's code with nothing left in the reply.
qos_rc qos_ea_edm_get_summary_info(edm_reply *reply, const edm_keys *keys, uint32_t which,
                                   uint32_t spi_intf_type);

// The traffic manager's configuration of the nodes of classes 0 .. n-1 of a record's class list:
// u32 status, u32 count, then one tm_node_runtime_config per class in host order. The buffer is not
// cleared before the call: the traffic manager writes it whole.
struct qos_ea_edm_config_reply {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t count = 0; // entries read
    const uint8_t *entry(uint32_t i) const;
};
// Reads it for `rec`; 0, the call's code, or QOS_EA_ERR_INVALID for a reply that is not good.
qos_rc qos_ea_edm_read_config(const if_qos *rec, const qos_class_list &classes, uint32_t n,
                              qos_ea_edm_config_reply *resp);
// The read of the interface detail: the same, but a PWHE aggregate-shaper member (pwhe_flags
// bit 3, non-zero ul_ifh) reads exactly two entries, the first two nodes of its member's
// aggregate shaper (the shaper, then its first queue), whatever its class count. A member whose
// entry or shaper cannot be found answers the lookup's code or QOS_EA_ERR_INVALID.
constexpr uint32_t QOS_EA_EDM_AGG_SHAPER_CONFIGS = 2;
qos_rc qos_ea_edm_read_detail_config(const if_qos *rec, const qos_class_list &classes, uint32_t n,
                                     qos_ea_edm_config_reply *resp);

// ---- Another program's queue detail ---------------------------------------------------------
// Copies the detail of one traffic-manager queue from the network-processor driver's tree (`conn`
// bound there) into `reply`, item by item as the driver answers them. The 8-byte queue handle
// (bytes 4..11 of a node handle) names it: network processor bits 5-8 of its first 16-bit word,
// traffic manager bits 1-4 of byte 1, chunk bits 1-5 of byte 2, level bits 13-16 of its first
// 32-bit word, index the low 20 bits of its second, offset byte 7. 0, or the read's or an add's
// code (the items added before stay).
qos_rc qos_ea_edm_get_queue_info_and_add(sysdb_connection_t *conn, edm_reply *reply,
                                         const uint8_t *queue_handle);

// ---- Display run ------------------------------------------------------------------------------
// Re-resolves the policy of `q` (its classes laid out in `classes`, each with a `tmp`)
// in display mode: the resolver, the display walk and the results preparation fill the classes'
// scratch records, and the class results are read back from the line card into them. `detail`
// selects the interface-detail inputs (the port's rate for a port-shaped record, the policer
// bucket-sharing flag); the policy view uses the record's configured rate. `resolve_ifh` is the
// interface the policy is resolved for, 0 for the record's own (a shared instance resolves for
// its sub-interface). Programs nothing. 0, or the failing step's code.
qos_rc qos_ea_edm_display_run(if_qos *q, const qos_class_list &classes, bool detail,
                              uint32_t resolve_ifh = 0);

// The scratch records a view lends to the classes of its list that have none; released
// again when the scope ends, so the store keeps its shape.
struct qos_ea_edm_tmp_scope {
    std::vector<class_info *> added;
    // Gives classes 0 .. n-1 a `tmp`; 0, QOS_EA_ERR_INVALID for a missing class, or the
    // allocation's code.
    qos_rc give(const qos_class_list &classes, uint32_t n);
    ~qos_ea_edm_tmp_scope();
};
