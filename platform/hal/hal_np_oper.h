// Stand-in for the network-processor driver's operational tree: the detail of one traffic-manager
// queue, served below "/oper/nphal_gv/node/<node id in hex>/" as the datalist
// "detail-queue/np/%x/tm/%x/chunk/%x/level/%x/%x/offset/%x" (network processor, traffic manager,
// chunk, level, node index, offset; hexadecimal, as a queue handle's bits give them).
//
// The answer is the node of the traffic-manager model (hal_tm.h) whose handle carries those
// fields (chunk 0: the model has one), as u32 items in network byte order, kind 5: "kind" (the
// model's node kind), "queue_id", "level", "prio", "bw_kbps", "cir_kbps", "pir_kbps",
// "qlimit_bytes", "stats_id". A path that names no node answers SYSDB_ERR_NOT_FOUND, one of
// another node or with a malformed number 22.
//
// Keeps nothing but its registration. Thread-safety: the model's lock.
#pragma once

#include <cstdint>

constexpr const char *TSR_NP_OPER_ROOT = "/oper/nphal_gv/";
// Registers the tree with the operational-data back end; idempotent. The wrapper's open calls it:
// the driver's tree is there whenever the traffic manager can be asked.
void tsr_np_oper_register();
