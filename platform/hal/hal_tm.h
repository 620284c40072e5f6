// Stand-in for the traffic-manager side of the hardware abstraction wrapper: the wire records
// of policy configuration, modification, deallocation, bulk results, the port shaper (engine
// operations 4 and 5), the port default queues (engine operation 0) and the queue statistics-id
// bases (engine operation 9), and the calls that answer them from a model of one traffic manager
// per network processor direction.
//
// Wire records are packed, in host byte order, and the calls take buffers without lengths: the
// model derives every size from the counts inside a request and refuses a count above
// TSR_HAL_TM_MAX_CLASSES (or TSR_HAL_TM_MAX_NP_BLOCKS NP blocks) before touching a response.
// The caller owns every buffer; response sizes are given by the *_bytes() helpers below.
//
// Node handles (`node_handle`, 52 bytes) the model hands out, all other bytes zero:
//   bytes 0..3   u32 statistics index of the node on its network processor: its queue's
//                counters are queue_stats_base + 8 x index (transmit, exceed, drops; the
//                statistics side reads them so); the result's stats_id, where the class's match
//                or policer counters lie, is the card's class range base + 4 x index, apart
//                from every queue id
//   bytes 4..7   u32 location: bit 0 set when the node has no exceed counter (never, here),
//                bits 5-8 network processor, bits 9-12 traffic manager (the HAL direction: 0
//                ingress, 1 egress), bits 13-16 level
//   bytes 8..11  u32: bits 0-19 node index (low 20 bits of the serial), byte 11 the offset (the
//                node's position in its request, 255 and above shown as 255)
//   bytes 12..15 u32 node kind (tsr_hal_tm_node_kind)
//   bytes 16..23 u64 serial: unique in the model's life, never reused, also across restarts
// Levels: 1 L1 port shaper, 2 the root node of a policy, 2 + the class's queuing level for a
// class node (at most 15), 3 a port default queue.
//
// The model itself (hal_tm.cpp) keeps its state in "<runtime dir>/hal_tm.log" through
// plat::record_log, so nodes, handles and ids outlive the process. Statistics indexes freed
// with their nodes are drawn again, lowest first (also by the next process); queue ids and
// serials never are. See docs/traffic-manager-model.md. Thread-safety: every call may be made from
// any thread (one lock).
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/if_qos.h"
#include "platform/runtime/runtime.h"

constexpr uint32_t TSR_HAL_TM_MAX_CLASSES = 1024;
constexpr uint32_t TSR_HAL_TM_MAX_NP_BLOCKS = 16;

// Status words of the responses.
constexpr uint32_t TSR_HAL_TM_STATUS_OK = 1;      // bulk results; port shaper word 12
constexpr uint32_t TSR_HAL_TM_STATUS_NP_DOWN = 1; // config response status with nothing configured

// Node type bits of a configuration entry.
constexpr uint16_t TSR_HAL_TM_NODE_LEAF = 0x1000;
constexpr uint16_t TSR_HAL_TM_NODE_QUEUE_LEAF = 0x0004;
constexpr uint16_t TSR_HAL_TM_NODE_CLASS_DEFAULT = 0x0002;

// Present bits of a class configuration.
constexpr uint32_t TSR_HAL_TM_PRESENT_WFQ = 0x1;
constexpr uint32_t TSR_HAL_TM_PRESENT_SHAPE = 0x8;
constexpr uint32_t TSR_HAL_TM_PRESENT_QLIMIT = 0x10;

// "None" values of a result.
constexpr uint32_t TSR_HAL_TM_NO_QID = 0xFFFFFFFF;
constexpr uint32_t TSR_HAL_TM_NO_STATS_ID = 0xFFFFFFFF;
constexpr uint16_t TSR_HAL_TM_NO_POLICE_PROFILE = 0xFFFF;

// Engine operations of tsr_hal_wrapper_engine_op (21 is in hal.h).
constexpr uint32_t TSR_HAL_OP_PORT_DEFAULT_QUEUES = 0;
constexpr uint32_t TSR_HAL_OP_PORT_SHAPER = 4;
constexpr uint32_t TSR_HAL_OP_PORT_SHAPER_FREE = 5;
constexpr uint32_t TSR_HAL_OP_QUEUE_STATS_IDS = 9;
constexpr uint32_t TSR_HAL_OP_AGG_SHAPER_ADD = 17;
constexpr uint32_t TSR_HAL_OP_AGG_SHAPER_MODIFY = 18;
constexpr uint32_t TSR_HAL_OP_AGG_SHAPER_REMOVE = 19;
constexpr uint32_t TSR_HAL_OP_AGG_SHAPER_RESULT = 20;

enum tsr_hal_tm_node_kind : uint32_t {
    TSR_HAL_TM_KIND_ROOT = 1,          // the root node of a policy (one per tm_key)
    TSR_HAL_TM_KIND_CLASS = 2,         // a class node
    TSR_HAL_TM_KIND_PORT_SHAPER = 3,   // an L1 (port) shaper
    TSR_HAL_TM_KIND_DEFAULT_QUEUE = 4, // a port default queue
    TSR_HAL_TM_KIND_AGG_SHAPER = 5,    // an aggregate shaper (its result is "pn")
    TSR_HAL_TM_KIND_AGG_QUEUE = 6,     // one of the three queues under an aggregate shaper
};

#pragma pack(push, 1)

// ---- Class configuration and result -----------------------------------------------------------

// A policer (32 bytes).
struct tm_police_config {
    uint8_t color_aware;
    uint8_t reserved_1[3];
    uint32_t pps; // 1: rates in packets per second, bursts in packets
    uint8_t reserved_8[4];
    uint32_t police_type; // non-zero: a policer is configured
    uint32_t cir_kbps;    // rates in packets per second and bursts in packets when `pps`
    uint32_t cbs_bytes;
    uint32_t pir_kbps;
    uint32_t pbs_bytes;
};
static_assert(sizeof(tm_police_config) == 32);
static_assert(offsetof(tm_police_config, pps) == 4);

// The traffic-manager parameters of one class (428 bytes).
struct tm_class_config {
    uint8_t reserved_0[4];
    uint32_t present_bits; // TSR_HAL_TM_PRESENT_*
    uint8_t reserved_8[12];
    uint32_t wfq_mode; // 1 or 2
    uint32_t bw_kbps;
    uint32_t parent_kbps;
    uint16_t xs_ratio;
    uint16_t max_xs_ratio;
    uint8_t wfq_words[20];
    uint8_t reserved_56[16];
    uint32_t qlimit_bytes;
    uint32_t prio;
    uint8_t prio_valid;
    uint8_t reserved_81[207];
    uint32_t shape_cir_kbps;
    uint32_t shape_cbs_bytes;
    uint32_t shape_pir_kbps;
    uint32_t shape_pbs_bytes;
    uint8_t shape_words[8];
    uint8_t reserved_312[8];
    tm_police_config police;
    uint32_t second_police_present;
    tm_police_config police2;
    uint8_t reserved_388[40];
};
static_assert(sizeof(tm_class_config) == 428);
static_assert(offsetof(tm_class_config, present_bits) == 4);
static_assert(offsetof(tm_class_config, wfq_mode) == 20);
static_assert(offsetof(tm_class_config, max_xs_ratio) == 34);
static_assert(offsetof(tm_class_config, qlimit_bytes) == 72);
static_assert(offsetof(tm_class_config, prio_valid) == 80);
static_assert(offsetof(tm_class_config, shape_cir_kbps) == 288);
static_assert(offsetof(tm_class_config, shape_pbs_bytes) == 300);
static_assert(offsetof(tm_class_config, police) == 320);
static_assert(offsetof(tm_class_config, police) + offsetof(tm_police_config, police_type) == 332);
static_assert(offsetof(tm_class_config, police) + offsetof(tm_police_config, cir_kbps) == 336);
static_assert(offsetof(tm_class_config, second_police_present) == 352);
static_assert(offsetof(tm_class_config, police2) == 356);

// What the model answers for one node (236 bytes).
struct tm_class_result {
    node_handle handle;
    node_handle root_handle; // the root the class hangs under
    uint32_t qid_words[2];   // [0] the network processor, [1] the queue id (TSR_HAL_TM_NO_QID)
    uint8_t reserved_112[28];
    uint32_t aux_word; // the node's parent index (low 20 bits of its serial)
    uint8_t reserved_144[16];
    uint32_t police_stats_id; // TSR_HAL_TM_NO_STATS_ID without a policer
    uint8_t reserved_164[4];
    uint32_t stats_id;
    uint8_t reserved_172[62];
    uint16_t police_profile_id; // TSR_HAL_TM_NO_POLICE_PROFILE without a policer
};
static_assert(sizeof(tm_class_result) == 236);
static_assert(offsetof(tm_class_result, root_handle) == 52);
static_assert(offsetof(tm_class_result, qid_words) == 104);
static_assert(offsetof(tm_class_result, aux_word) == 140);
static_assert(offsetof(tm_class_result, police_stats_id) == 160);
static_assert(offsetof(tm_class_result, stats_id) == 168);
static_assert(offsetof(tm_class_result, police_profile_id) == 234);

// ---- Configuration ------------------------------------------------------------------------

// Followed by num_classes tm_config_entry.
struct tm_config_request_hdr {
    uint64_t tm_key;
    uint32_t num_classes;
    node_handle root_handle; // the node to build under; zero when none
    uint8_t agg_flags;       // bit 0 aggregate shaper / output-statistics interface
    uint8_t reserved_65[3];
    uint32_t aggregator;
    uint32_t sfrag_defined;
    uint8_t reserved_76[4];
    uint16_t chip; // network processor
    uint16_t rsc_id;
    uint8_t intf_flags; // bit 0 multiple top classes, bit 1 intf_flags bit 1
    uint8_t rsc_flags;  // bit 4 rsc_id enabled
    uint8_t reserved_86[6];
    uint32_t mqc_level_depth;
    uint8_t depth0_queue_count[8];
    uint32_t port_word;
    uint32_t hal_dir; // 0 ingress, 1 egress
    uint8_t reserved_112[16];
};
static_assert(sizeof(tm_config_request_hdr) == 128);
static_assert(offsetof(tm_config_request_hdr, root_handle) == 12);
static_assert(offsetof(tm_config_request_hdr, agg_flags) == 64);
static_assert(offsetof(tm_config_request_hdr, aggregator) == 68);
static_assert(offsetof(tm_config_request_hdr, sfrag_defined) == 72);
static_assert(offsetof(tm_config_request_hdr, chip) == 80);
static_assert(offsetof(tm_config_request_hdr, rsc_id) == 82);
static_assert(offsetof(tm_config_request_hdr, intf_flags) == 84);
static_assert(offsetof(tm_config_request_hdr, rsc_flags) == 85);
static_assert(offsetof(tm_config_request_hdr, mqc_level_depth) == 92);
static_assert(offsetof(tm_config_request_hdr, depth0_queue_count) == 96);
static_assert(offsetof(tm_config_request_hdr, port_word) == 104);
static_assert(offsetof(tm_config_request_hdr, hal_dir) == 108);

struct tm_config_entry {
    uint16_t node_type; // TSR_HAL_TM_NODE_*
    uint16_t policy_flags;
    uint8_t level;
    uint8_t reserved_5[3];
    uint32_t prio; // 0..6 priority levels 1..7, 16 none
    uint8_t child_queue_count[8];
    tm_class_config config;
};
static_assert(sizeof(tm_config_entry) == 448);
static_assert(offsetof(tm_config_entry, prio) == 8);
static_assert(offsetof(tm_config_entry, child_queue_count) == 12);
static_assert(offsetof(tm_config_entry, config) == 20);

// Followed by one tm_class_result per class, in request order. The port shaper (operation 4)
// answers in the same header, then the shaper's result at byte 124.
struct tm_config_response_hdr {
    uint32_t num_asked; // the request's class count (1 for the port shaper)
    uint8_t reserved_4[8];
    uint32_t num_configured; // port shaper: 1 on success
    uint32_t status;         // see tsr_hal_wrapper_config_policy_in_tm
    node_handle root_handle;
    node_handle l1_handle; // port shaper only
};
static_assert(sizeof(tm_config_response_hdr) == 124);
static_assert(offsetof(tm_config_response_hdr, num_configured) == 12);
static_assert(offsetof(tm_config_response_hdr, status) == 16);
static_assert(offsetof(tm_config_response_hdr, root_handle) == 20);
static_assert(offsetof(tm_config_response_hdr, l1_handle) == 72);

// ---- Modification -------------------------------------------------------------------------

// Followed by num_classes tm_modify_entry.
struct tm_modify_request_hdr {
    uint64_t tm_key;
    uint32_t num_classes;
    uint8_t flags;
    uint8_t reserved_13[3];
    node_handle root_handle;
    uint8_t reserved_68[480];
    uint32_t zero;
};
static_assert(sizeof(tm_modify_request_hdr) == 552);
static_assert(offsetof(tm_modify_request_hdr, root_handle) == 16);
static_assert(offsetof(tm_modify_request_hdr, zero) == 548);

struct tm_modify_entry {
    tm_class_config config;
    node_handle handle;
};
static_assert(sizeof(tm_modify_entry) == 480);

// In a buffer of tm_modify_response_bytes(n); only this head is written.
struct tm_modify_response_hdr {
    uint32_t ok; // non-zero: every class was modified
    uint32_t reserved_4;
    uint32_t rolled_back; // non-zero: a failed modification was undone
    uint32_t reserved_12;
    uint32_t error_code; // of a failed modification
    uint8_t reserved_20[104];
};
static_assert(sizeof(tm_modify_response_hdr) == 124);
static_assert(offsetof(tm_modify_response_hdr, rolled_back) == 8);
static_assert(offsetof(tm_modify_response_hdr, error_code) == 16);

// ---- Deallocation (also engine operation 5 with one handle) ----------------------------------

// Followed by num_handles node handles, then num_handles u16 police profile ids (0xFFFF none).
struct tm_dealloc_request_hdr {
    uint32_t flags; // 2 aggregator, else 0xFFFFFFFF
    uint32_t reserved_4;
    uint64_t tm_key; // operation 5: the qos_ifh
    uint32_t has_police_profiles;
    uint32_t reserved_20;
    uint32_t icl_word; // operation 5: 0, or 0xFFFFFFFF for an L2-fabric ICL
    uint32_t num_handles;
    uint16_t intf_type; // operation 5 only
    uint16_t reserved_34;
    node_handle root_handle;
};
static_assert(sizeof(tm_dealloc_request_hdr) == 88);
static_assert(offsetof(tm_dealloc_request_hdr, tm_key) == 8);
static_assert(offsetof(tm_dealloc_request_hdr, has_police_profiles) == 16);
static_assert(offsetof(tm_dealloc_request_hdr, icl_word) == 24);
static_assert(offsetof(tm_dealloc_request_hdr, num_handles) == 28);
static_assert(offsetof(tm_dealloc_request_hdr, intf_type) == 32);
static_assert(offsetof(tm_dealloc_request_hdr, root_handle) == 36);

// ---- Bulk results ---------------------------------------------------------------------------

// Followed by count node handles.
struct tm_get_result_request_hdr {
    uint32_t count;
};
static_assert(sizeof(tm_get_result_request_hdr) == 4);

// Followed by count tm_class_result, in request order.
struct tm_get_result_response_hdr {
    uint32_t status; // TSR_HAL_TM_STATUS_OK, 0 when a handle is unknown
    uint32_t count;
};
static_assert(sizeof(tm_get_result_response_hdr) == 8);

// ---- Configuration read-back ----------------------------------------------------------------

// One node's configuration as the model holds it: the entry of a configuration reply (49,700
// bytes). Every field is a 32-bit word, so a reader converts the first
// TM_NODE_RUNTIME_CONFIG_WORDS words by width; the rest is zero.
struct tm_node_runtime_config {
    uint32_t kind, np, tm, level, class_level, node_type, prio, position;
    uint32_t present_bits, wfq_mode, bw_kbps, parent_kbps, xs_ratio, max_xs_ratio;
    uint32_t qlimit_bytes, prio_valid;
    uint32_t shape_cir_kbps, shape_cbs_bytes, shape_pir_kbps, shape_pbs_bytes;
    uint32_t police_type, police_cir_kbps, police_cbs_bytes, police_pir_kbps, police_pbs_bytes;
    uint32_t police_pps, police_color_aware, second_police_present;
    uint32_t queue_id;       // TSR_HAL_TM_NO_QID without a queue
    uint32_t police_profile; // the profile asked for in the request, 0xFFFF none
    uint8_t reserved[49580];
};
constexpr uint32_t TM_NODE_RUNTIME_CONFIG_WORDS = 30;
static_assert(sizeof(tm_node_runtime_config) == 49700);
static_assert(offsetof(tm_node_runtime_config, reserved) == 4 * TM_NODE_RUNTIME_CONFIG_WORDS);

// A configuration request: u32 count at 0, u32 "some entry names a police profile" at 4, the
// count node handles from 8, then one u16 police profile per entry (0xFFFF none). The reply:
// u32 status at 0 (TSR_HAL_TM_STATUS_OK), u32 count at 4, the count configurations from 8.
constexpr size_t tm_get_config_request_bytes(uint32_t n)
{
    return 8 + size_t(n) * (sizeof(node_handle) + sizeof(uint16_t));
}
constexpr size_t tm_get_config_handle_offset(uint32_t i)
{
    return 8 + size_t(i) * sizeof(node_handle);
}
constexpr size_t tm_get_config_profile_offset(uint32_t n, uint32_t i)
{
    return 8 + size_t(n) * sizeof(node_handle) + size_t(i) * sizeof(uint16_t);
}
constexpr size_t tm_get_config_response_bytes(uint32_t n)
{
    return 8 + size_t(n) * sizeof(tm_node_runtime_config);
}
constexpr size_t tm_get_config_entry_offset(uint32_t i)
{
    return 8 + size_t(i) * sizeof(tm_node_runtime_config);
}

// ---- Engine operations ----------------------------------------------------------------------

// Operation 0: the four default queues of a port and direction.
struct tm_port_default_queues_request {
    uint32_t port_word;
    uint32_t dir; // 0 ingress, 1 egress
    uint32_t port_kbps;
};
static_assert(sizeof(tm_port_default_queues_request) == 12);

constexpr uint32_t TSR_HAL_TM_DEFAULT_QUEUES = 4; // IF_DEFAULT, IF_PRIO_1, IF_PRIO_2, IF_PRIO_3

struct tm_port_default_queues_response {
    node_handle queue[TSR_HAL_TM_DEFAULT_QUEUES];
};
static_assert(sizeof(tm_port_default_queues_response) == 208);

// Operation 4: program (or re-read) the L1 shaper of an interface. The response is a
// tm_config_response_hdr followed by the shaper's tm_class_result (360 bytes).
struct tm_port_shaper_request {
    uint32_t chip;
    uint32_t port_word;
    uint32_t sat_vport;
    uint8_t reserved_12[4];
    uint64_t qos_ifh;
    uint32_t hal_dir;
    tm_class_config config;
    uint8_t reserved_456[4];
    uint32_t is_icl_l2;
    uint16_t intf_type;
};
static_assert(sizeof(tm_port_shaper_request) == 466);
static_assert(offsetof(tm_port_shaper_request, qos_ifh) == 16);
static_assert(offsetof(tm_port_shaper_request, config) == 28);
static_assert(offsetof(tm_port_shaper_request, is_icl_l2) == 460);
static_assert(offsetof(tm_port_shaper_request, intf_type) == 464);

constexpr size_t TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES =
    sizeof(tm_config_response_hdr) + sizeof(tm_class_result);
static_assert(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES == 360);

// Operation 9 (request: a u32 NP count, at most 16): one base block per network processor.
struct tm_queue_stats_ids_block {
    uint32_t queue_stats_base; // first statistics id of the NP's queues
    uint32_t np;
    uint32_t queue_stats_count;
    uint32_t police_stats_base; // first statistics id of the NP's policers
    uint32_t police_stats_count;
    uint8_t reserved_20[240];
};
static_assert(sizeof(tm_queue_stats_ids_block) == 260);

struct queue_stats_ids_reply {
    uint32_t num_blocks; // blocks filled
    uint32_t reserved_4;
    uint32_t hal_mode_l4_3param_scheduler;
    uint32_t flow_qos_enabled;
    uint32_t max_police_count;
    uint32_t reserved_20;
    tm_queue_stats_ids_block block[TSR_HAL_TM_MAX_NP_BLOCKS];
};
static_assert(sizeof(queue_stats_ids_reply) == 4184);
static_assert(offsetof(queue_stats_ids_reply, hal_mode_l4_3param_scheduler) == 8);
static_assert(offsetof(queue_stats_ids_reply, max_police_count) == 16);
static_assert(offsetof(queue_stats_ids_reply, block) == 24);

// Aggregate shapers (operations 17 add, 18 modify, 19 remove, 20 read results). The handle
// block names the shaper in every later request.
constexpr uint32_t TSR_HAL_TM_AGG_QUEUES = 3; // p1, p2, p3

struct tm_agg_shaper_handle_block {
    node_handle shaper;
    node_handle queue[TSR_HAL_TM_AGG_QUEUES];
    uint8_t reserved_208[160];
};
static_assert(sizeof(tm_agg_shaper_handle_block) == 368);

// Operations 17 and 18 (hal_handle zero on an add).
struct agg_shaper_cfg_request {
    uint64_t qos_ifh;
    uint64_t port; // the member's port word, zero-extended
    uint32_t mode; // 1 or 2
    uint32_t dir;  // 0 ingress, 1 egress
    uint32_t shape_valid;
    uint32_t shape_pir_kbps;
    uint32_t xs_ratio_valid;
    uint32_t xs_ratio;
    uint32_t max_xs_ratio;
    uint32_t bw_kbps;
    tm_agg_shaper_handle_block hal_handle;
};
static_assert(sizeof(agg_shaper_cfg_request) == 416);
static_assert(offsetof(agg_shaper_cfg_request, bw_kbps) == 44);
static_assert(offsetof(agg_shaper_cfg_request, hal_handle) == 48);

// Operation 19; the response is one u32, 0.
struct agg_shaper_remove_request {
    uint64_t qos_ifh;
    uint64_t port;
    uint32_t zero;
    tm_agg_shaper_handle_block hal_handle;
};
static_assert(sizeof(agg_shaper_remove_request) == 388);
static_assert(offsetof(agg_shaper_remove_request, hal_handle) == 20);

// Operations 17, 18 and 20 (operation 20's request is the handle block alone).
struct agg_shaper_response {
    tm_agg_shaper_handle_block hal_handle;
    uint8_t reserved_368[472];
    tm_class_result p1;
    tm_class_result p2;
    tm_class_result p3;
    tm_class_result pn; // the shaper itself
    uint8_t reserved_1784[8];
};
static_assert(sizeof(agg_shaper_response) == 1792);
static_assert(offsetof(agg_shaper_response, p1) == 840);
static_assert(offsetof(agg_shaper_response, p2) == 1076);
static_assert(offsetof(agg_shaper_response, p3) == 1312);
static_assert(offsetof(agg_shaper_response, pn) == 1548);

// ---- Handle lists of the QoS clients (restart reconciliation) -------------------------------
// Every tm_key that holds nodes (a policy's tree, an L1 shaper, an aggregate shaper) is one
// `qos_ifh` filed under a client: the NP-virtual form of a `qos_ifh` (bits 45 and 46 both set)
// under TSR_HAL_CLIENT_QOS_VIRTUAL_IF, every other under TSR_HAL_CLIENT_QOS_EA.
constexpr uint32_t TSR_HAL_CLIENT_QOS_EA = 2;
constexpr uint32_t TSR_HAL_CLIENT_QOS_VIRTUAL_IF = 13;
constexpr uint32_t TSR_HAL_MAX_QOS_IFH = 0x8000; // handles one list holds
constexpr uint64_t TSR_HAL_QOS_IFH_VIRTUAL_BITS = 0x600000000000ull;

struct tsr_hal_qos_ifh_list_request {
    uint32_t client;      // TSR_HAL_CLIENT_*
    uint32_t max_handles; // at most TSR_HAL_MAX_QOS_IFH are answered whatever it says
};
static_assert(sizeof(tsr_hal_qos_ifh_list_request) == 8);

// The answer of tsr_hal_wrapper_get_all_qos_ifh, and with `count` the number of handles at the
// front of `qos_ifh`, the request of tsr_hal_wrapper_remove_qos_ifh.
struct tsr_hal_qos_ifh_list {
    uint32_t status; // non-zero when the list is valid
    uint32_t hal_rc; // the layer's own code when it is not
    uint32_t count;
    uint8_t reserved_12[12];
    uint64_t qos_ifh[TSR_HAL_MAX_QOS_IFH];
};
static_assert(sizeof(tsr_hal_qos_ifh_list) == 262168);
static_assert(offsetof(tsr_hal_qos_ifh_list, count) == 8);
static_assert(offsetof(tsr_hal_qos_ifh_list, qos_ifh) == 24);

// The output record of tsr_hal_wrapper_remove_qos_ifh.
struct tsr_hal_qos_ifh_remove_reply {
    uint32_t status;      // non-zero when every handle was dealt with
    uint32_t hal_rc;      // 0
    uint32_t num_removed; // handles that held nodes
    uint32_t reserved_12;
};
static_assert(sizeof(tsr_hal_qos_ifh_remove_reply) == 16);

// Returns the client a `qos_ifh` is filed under.
constexpr uint32_t tsr_hal_client_of_qos_ifh(uint64_t qos_ifh)
{
    return (qos_ifh & TSR_HAL_QOS_IFH_VIRTUAL_BITS) == TSR_HAL_QOS_IFH_VIRTUAL_BITS
               ? TSR_HAL_CLIENT_QOS_VIRTUAL_IF
               : TSR_HAL_CLIENT_QOS_EA;
}

#pragma pack(pop)

// ---- Sizes ----------------------------------------------------------------------------------
constexpr size_t tm_config_request_bytes(uint32_t n)
{
    return sizeof(tm_config_request_hdr) + size_t(n) * sizeof(tm_config_entry);
}
constexpr size_t tm_config_response_bytes(uint32_t n)
{
    return sizeof(tm_config_response_hdr) + size_t(n) * sizeof(tm_class_result);
}
constexpr size_t tm_modify_request_bytes(uint32_t n)
{
    return sizeof(tm_modify_request_hdr) + size_t(n) * sizeof(tm_modify_entry);
}
constexpr size_t tm_modify_response_bytes(uint32_t n)
{
    return sizeof(tm_modify_response_hdr) + size_t(n) * sizeof(tm_class_result);
}
// The handles and the profile ids after the head (52 + 2 bytes per node).
constexpr size_t tm_dealloc_request_bytes(uint32_t n)
{
    return sizeof(tm_dealloc_request_hdr) + size_t(n) * (sizeof(node_handle) + sizeof(uint16_t));
}
constexpr size_t tm_dealloc_response_bytes(uint32_t n)
{
    return size_t(n) * sizeof(uint32_t);
}
constexpr size_t tm_get_result_request_bytes(uint32_t n)
{
    return sizeof(tm_get_result_request_hdr) + size_t(n) * sizeof(node_handle);
}
constexpr size_t tm_get_result_response_bytes(uint32_t n)
{
    return sizeof(tm_get_result_response_hdr) + size_t(n) * sizeof(tm_class_result);
}
// Offsets of the variable parts.
constexpr size_t tm_config_entry_offset(uint32_t i)
{
    return sizeof(tm_config_request_hdr) + size_t(i) * sizeof(tm_config_entry);
}
constexpr size_t tm_config_result_offset(uint32_t i)
{
    return sizeof(tm_config_response_hdr) + size_t(i) * sizeof(tm_class_result);
}
constexpr size_t tm_modify_entry_offset(uint32_t i)
{
    return sizeof(tm_modify_request_hdr) + size_t(i) * sizeof(tm_modify_entry);
}
constexpr size_t tm_dealloc_handle_offset(uint32_t i)
{
    return sizeof(tm_dealloc_request_hdr) + size_t(i) * sizeof(node_handle);
}
constexpr size_t tm_dealloc_profile_offset(uint32_t n, uint32_t i)
{
    return sizeof(tm_dealloc_request_hdr) + size_t(n) * sizeof(node_handle) +
           size_t(i) * sizeof(uint16_t);
}
constexpr size_t tm_get_result_handle_offset(uint32_t i)
{
    return sizeof(tm_get_result_request_hdr) + size_t(i) * sizeof(node_handle);
}
constexpr size_t tm_get_result_result_offset(uint32_t i)
{
    return sizeof(tm_get_result_response_hdr) + size_t(i) * sizeof(tm_class_result);
}

// ---- Wrapper calls --------------------------------------------------------------------------
// Every call returns 0 or a code: TSR_HAL_ERR_BAD_REQUEST for a missing buffer, a count above
// the limits, a bad direction or a network processor the card lacks (card.json "nps", 1 when it
// does not say) (the response is not touched then), TSR_HAL_ERR_FAULT or the
// fault's code on an injected failure, TSR_HAL_ERR_STORE when the model could not be written.

// Opens the wrapper; 0, or the code of the fault "tsr_hal_wrapper_open" (TSR_HAL_ERR_NOT_OPEN
// by default). The other calls work whether or not it was called.
uint32_t tsr_hal_wrapper_open();

// Configures every class of the request under a new root node of its tm_key, or none. Response:
// num_configured = n and status 0 on success, with the root handle and one result per class in
// request order. Answers 0 with fewer classes (nothing kept) and status = the fault's code on
// "tsr_hal_tm_config_short", with none and status TSR_HAL_TM_STATUS_NP_DOWN on
// "tsr_hal_tm_np_down". TSR_HAL_ERR_KEY_EXISTS when the tm_key has a root already.
// "tsr_hal_tm_kill_after_config" ends the process (exit code 79) right after the nodes were
// written, before the caller hears of them: the card then holds a tree no one recorded.
uint32_t tsr_hal_wrapper_config_policy_in_tm(const void *req, void *resp);

// Rewrites the configuration of every class named by handle; handles and ids stay. Response
// word `ok` is non-zero on success. A handle that is not a class node of the tm_key answers ok 0,
// rolled_back 1, error_code TSR_HAL_ERR_UNKNOWN_HANDLE, nothing changed. Faults:
// "tsr_hal_tm_modify_rollback" (nothing changed, rolled_back 1), "tsr_hal_tm_modify_no_rollback"
// (every class but the last rewritten, rolled_back 0); both set error_code to the fault's code
// (TSR_HAL_ERR_MODIFY by default).
uint32_t tsr_hal_wrapper_modify_config(const void *req, void *resp);

// Frees the named class nodes of the tm_key with their police profiles, and its root once no
// class node is left. TSR_HAL_ERR_UNKNOWN_HANDLE (nothing freed) when a handle is not a class
// node of the tm_key. A request without handles, or with all-zero handles (which the model never
// gives), is accepted for them: that is what the agent sends for a policy configured while its
// NP was down. The response gets one word per handle, 0. Operation 5 skips a zero handle alike.
uint32_t tsr_hal_wrapper_deallocate_nodes(const void *req, void *resp);

// Answers status TSR_HAL_TM_STATUS_OK and the current result of every node named, or status 0
// (results zero) when one is unknown or on "tsr_hal_tm_get_result_bad_status".
uint32_t tsr_hal_wrapper_get_result(const void *req, void *resp);

// Answers status TSR_HAL_TM_STATUS_OK and the configuration of every node named
// (tm_node_runtime_config), or status 0 (entries zero) when one is unknown; more than
// TSR_HAL_TM_MAX_CLASSES entries is TSR_HAL_ERR_BAD_REQUEST. Fault
// "tsr_hal_wrapper_get_config" fails the call.
uint32_t tsr_hal_wrapper_get_config(const void *req, void *resp);

// The engine operations 0, 4, 5, 9 and 17 to 20 are answered by this model through
// tsr_hal_wrapper_engine_op() (hal.h):
//   0: creates the port's four default queues on first use, then answers the same handles.
//   4: creates (or updates) the L1 shaper of the qos_ifh and direction; num_configured 1, or 0
//      with status = the fault's code on "tsr_hal_tm_port_shaper_fail".
//   5: frees the L1 shaper named at byte 88 (TSR_HAL_ERR_UNKNOWN_HANDLE when unknown).
//   9: num_blocks = the count asked (at most 16; the fault "tsr_hal_tm_stats_ids_count" answers
//      its code as the count instead), one block per NP, and the card's capability words.
//   17: creates the aggregate shaper of the qos_ifh with its three queues
//       (TSR_HAL_ERR_KEY_EXISTS when it has one); 18: rewrites its rates. Both answer the
//       handle block and the four results. 19: frees the shaper and its queues. 20: answers the
//       handle block and the results. 18 to 20 answer TSR_HAL_ERR_UNKNOWN_HANDLE when the
//       handle block does not name a shaper the model gave (of that qos_ifh, for 18 and 19).
// Used by hal.cpp; returns TSR_HAL_ERR_BAD_REQUEST for another op.
uint32_t tsr_hal_tm_engine_op(uint32_t op, void *req, void *resp);

// The engine's level-4 shaping mode (card.json "tm" "l4_shaping_enabled"): 1 when the engine
// shapes at level 4, 0 when it does not. Not part of operation 9's answer.
uint32_t tsr_hal_tm_l4_shaping_enabled();

// Writes the queue-id pair of a node the model gave (qid_pair[0] the network processor,
// qid_pair[1] the queue id, TSR_HAL_TM_NO_QID for a node without a queue); 0, or
// TSR_HAL_ERR_UNKNOWN_HANDLE / TSR_HAL_ERR_BAD_REQUEST (pair untouched).
uint32_t prm_get_QID(const void *node_handle, uint32_t qid_pair[2]);

// Answers the handles of a client (tsr_hal_qos_ifh_list_request) in `resp`, a
// tsr_hal_qos_ifh_list: status 1 and the client's handles, ascending, at most the smaller of
// `max_handles` and TSR_HAL_MAX_QOS_IFH (the rest is not answered). TSR_HAL_ERR_BAD_REQUEST for a
// missing buffer or a client other than 2 and 13. Faults: "tsr_hal_wrapper_get_all_qos_ifh"
// fails the call (response untouched), "tsr_hal_get_all_qos_ifh_no_status" answers status 0
// with the fault's code (TSR_HAL_ERR_FAULT by default) as `hal_rc` and no handles,
// "tsr_hal_get_all_qos_ifh_count" answers the fault's code as the count (handles as usual).
uint32_t tsr_hal_wrapper_get_all_qos_ifh(const void *req, void *resp);
// Removes every node filed under each of the `count` handles of `req` (a tsr_hal_qos_ifh_list),
// in one change; a handle that holds nothing is skipped. `resp` (a tsr_hal_qos_ifh_remove_reply)
// gets status 1 and the number of handles that held nodes. TSR_HAL_ERR_BAD_REQUEST for a missing
// buffer or a count above TSR_HAL_MAX_QOS_IFH, TSR_HAL_ERR_STORE; fault
// "tsr_hal_wrapper_remove_qos_ifh" fails the call with nothing removed.
uint32_t tsr_hal_wrapper_remove_qos_ifh(const void *req, void *resp);

// ---- The model (tests, restart reconciliation, control socket) ------------------------------

// One node as the model keeps it.
struct tsr_hal_tm_node {
    uint64_t serial;
    uint32_t kind; // tsr_hal_tm_node_kind
    uint64_t tm_key;
    uint32_t np, tm, level;
    uint32_t class_level; // as requested (class nodes)
    uint16_t node_type;
    uint32_t prio;
    uint32_t position;      // in the request
    uint64_t parent_serial; // 0 for a tree's root (or a node hung under an outside handle)
    uint32_t port_word;     // default queues and port shapers
    node_handle handle;
    tm_class_result result;
    tm_class_config config;
};

// Returns the number of nodes in the model.
size_t tsr_hal_tm_node_count();
// Returns every tm_key that holds nodes, ascending.
std::vector<uint64_t> tsr_hal_tm_keys();
// Returns the nodes of a tm_key: the root first, then classes in request order, then the L1
// shapers. Empty for an unknown key.
std::vector<tsr_hal_tm_node> tsr_hal_tm_nodes(uint64_t tm_key);
// Finds a node by handle; false when unknown.
bool tsr_hal_tm_find(const node_handle &h, tsr_hal_tm_node *out);
// Removes a tm_key with all its nodes and profiles (restart reconciliation); 0, or
// TSR_HAL_ERR_STORE. An unknown key is not an error.
uint32_t tsr_hal_tm_remove_key(uint64_t tm_key);
// Forgets the in-memory model and reads the runtime directory's log again, as a new process
// would; false with a text in *error when the log cannot be opened.
bool tsr_hal_tm_reload(std::string *error);
// Removes every node and counter (a fresh card); tests only.
void tsr_hal_tm_reset();

// Text and JSON views of the model (control command "hal_tm"); `tm_key` 0 means every key, of
// which `limit` (0: all) from the `from`-th in ascending order; the default queues follow the
// last key.
std::string tsr_hal_tm_show_text(uint64_t tm_key, uint64_t from = 0, uint64_t limit = 0);
plat::json tsr_hal_tm_show_json(uint64_t tm_key, uint64_t from = 0, uint64_t limit = 0);
