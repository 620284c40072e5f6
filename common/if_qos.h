// The interface QoS record `if_qos`, the traffic-manager `node_handle`, and the hash mask and
// text of the 64-bit key `qos_ifh` (the agent core composes it: it carries the card's chip id).
//
// `if_qos` is the agent's state of one attachment (one interface in one direction, and the
// further member, per-NP, per-sequence, shared-instance and placeholder records). Its 709-byte
// packed layout is a wire format: the operational-data item "if_qos" sends it whole, converted
// field by field to network byte order by qos_ea_if_qos_to_net(). Every offset is checked below.
//
// Memory: records are allocated zero-filled (calloc of sizeof(if_qos)) and freed by the attach and
// remove paths that own them; the stores only index them. The class tree hanging from
// `class_list` belongs to the record (released with qos_util_free_policy). Thread-safety: main
// thread only, except qos_ea_qos_ifh_to_string(), whose static buffer no thread may share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/containers/avl2.h"
#include "common/containers/queue.h"

struct class_info;
struct hash_table;

// ---- Traffic-manager node handle --------------------------------------------------------------

// The 52-byte handle of one scheduling node as the hardware abstraction wrapper returns it. It is
// opaque: stored and handed back unchanged; only the debug accessors below look inside.
struct node_handle {
    uint8_t bytes[52];
};
static_assert(sizeof(node_handle) == 52);

// Returns the network processor / traffic manager / level / node index / offset for debug prints.
uint32_t node_handle_np(const node_handle *h);
uint32_t node_handle_tm(const node_handle *h);
uint32_t node_handle_level(const node_handle *h);
uint32_t node_handle_idx(const node_handle *h);
uint32_t node_handle_offset(const node_handle *h);
// Writes the network-byte-order form of `h` into out[52]; does not change `h`.
void node_handle_to_net(const node_handle *h, uint8_t *out);

// ---- The record ---------------------------------------------------------------------------------

constexpr size_t IF_QOS_SIZE = 709;
constexpr size_t QOS_INIT_DATA_SIZE = 176;           // qos_ea_init_data_hdr
constexpr size_t QOS_INIT_DATA_PARENT_INTF_TYPE = 8; // u16 in the header
constexpr size_t QOS_POLICY_NAME_SIZE = 65;          // policy-map name with its terminator
constexpr uint16_t QOS_UL_ID_PARENT = 128;           // `ul_id` of the owner record of members
constexpr uint16_t QOS_BASE_UL_ID_NONE = 128;        // `base_ul_id` when there is no satellite base

// `instance_type` values.
constexpr uint8_t IF_QOS_INSTANCE_NONE = 0;
constexpr uint8_t IF_QOS_INSTANCE_USER = 1;
constexpr uint8_t IF_QOS_INSTANCE_RECORD = 2;
constexpr uint8_t IF_QOS_INSTANCE_DUMMY = 4;

// `intf_flags` bits.
constexpr uint8_t IF_QOS_INTF_MULTI_TOP_CLASSES = 0x01;
constexpr uint8_t IF_QOS_INTF_INITIALISED = 0x02;
constexpr uint8_t IF_QOS_INTF_MEMBER_PGM = 0x04;
constexpr uint8_t IF_QOS_INTF_OUTPUT_STATS = 0x08;
constexpr uint8_t IF_QOS_INTF_SATELLITE = 0x10;
constexpr uint8_t IF_QOS_INTF_BASE_GIVEN = 0x20;
constexpr uint8_t IF_QOS_INTF_ICL_L2 = 0x40;
constexpr uint8_t IF_QOS_INTF_MIM = 0x80;

// `pwhe_flags` bits.
constexpr uint8_t IF_QOS_PWHE_MEMBER = 0x01;
constexpr uint8_t IF_QOS_PWHE_CLASS_ID = 0x02;
constexpr uint8_t IF_QOS_PWHE_NAME_SWAP = 0x04;
constexpr uint8_t IF_QOS_PWHE_AGG_SHAPER_MBR = 0x08;

// `pgm` programming stages.
constexpr uint8_t IF_QOS_PGM_TM = 0x01;
constexpr uint8_t IF_QOS_PGM_KM = 0x02;
constexpr uint8_t IF_QOS_PGM_HASH = 0x04;
constexpr uint8_t IF_QOS_PGM_UIDB = 0x08;
constexpr uint8_t IF_QOS_PGM_TEARDOWN = 0x10;
// With IF_QOS_PGM_UIDB: the stage was only noted; the micro-IDB words this record uses were
// written by another record (another member of the same owner on the NP, or another user of the
// member port's micro-IDB), so this record's removal leaves them alone.
constexpr uint8_t IF_QOS_PGM_UIDB_NOTED = 0x20;

// `flags` bits.
constexpr uint16_t IF_QOS_FLAG_REPLAYED = 0x0004;
constexpr uint16_t IF_QOS_FLAG_SECOND_PENDING = 0x0008;
constexpr uint16_t IF_QOS_FLAG_DELETE_DEFERRED = 0x0010;
// Not saved: a restored port shaper, its policy unchanged, re-added only because it was cut short.
constexpr uint16_t IF_QOS_FLAG_SHAPER_READD = 0x0020;
constexpr uint16_t IF_QOS_FLAG_ANCP_DEFERRED = 0x0080;
constexpr uint16_t IF_QOS_FLAG_REMOVE_NEEDED = 0x0200;
constexpr uint16_t IF_QOS_FLAG_ADD_NEEDED = 0x0400;
constexpr uint16_t IF_QOS_FLAG_DUMMY_PARENT = 0x1000;
constexpr uint16_t IF_QOS_FLAG_SUBSCRIBER_DEFERRED = 0x2000;
constexpr uint16_t IF_QOS_FLAG_PRM_CLASS_STATS = 0x4000;

#pragma pack(push, 1)
struct if_qos {
    avl2_node_t tree_node; // node in if_qos_tree (first member)
    uint32_t ifh;          // 24-byte tree key: ifh .. seq_id
    uint32_t ul_ifh;
    uint32_t base_ifh;
    uint32_t dir;         // 0 ingress, 1 egress
    uint32_t policy_type; // 0 single, 1 sequence-id pair, 2 group-id based
    uint32_t seq_id;      // policy_type 1: 1 classification, 2 queuing
    uint32_t instance_id; // shared policy instance; 0 = not shared
    uint32_t pwhe_ifh;
    uint8_t reserved_56[8];
    if_qos *prev; // global list, insertion order
    if_qos *next;
    queue_type_t class_list; // top-level class_info records, limit 1024
    class_info *class_default;
    void *policy_handle;
    uint32_t bndl; // member, ICL-member or per-NP record
    uint32_t is_all_np_virtual_interface;
    uint32_t instance_count;
    uint8_t instance_type; // IF_QOS_INSTANCE_*
    uint8_t first_instance;
    uint16_t intf_type;  // interface manager's type
    uint32_t mapped_ift; // TSR_PM_MAPPED_IFT_*
    uint16_t lag_id;
    uint32_t parent_ifh;
    uint32_t icl_ifh;
    uint32_t chip;
    uint32_t port; // NP interface number: subslot, sub-instance, port
    uint16_t np_port;
    uint16_t sat_vport;
    uint16_t pwhe_vport;
    uint8_t intf_flags; // IF_QOS_INTF_*
    uint8_t pwhe_flags; // IF_QOS_PWHE_*
    uint32_t intf_kbps_configured;
    uint32_t intf_kbps_programed;
    uint32_t ancp_bw_configured;  // kbps
    uint32_t ancp_bw_programed;   // kbps
    uint32_t bundle_bw_programed; // kbps
    uint32_t port_shaper_rate;    // kbps
    uint32_t depth0_shaper_value; // kbps
    uint32_t show_err_flag;
    uint32_t show_err_rc;
    void *rate_stats;
    // Names this record to the work queued for it (0 until some is): a block freed and handed
    // to a new record at the same address holds another serial. Neither checkpointed nor sent.
    uint32_t defer_serial;
    uint32_t reserved_214;
    node_handle root_handle;
    node_handle l1_handle;
    uint8_t policy_chksum[16];
    uint16_t num_classes;
    uint8_t policy_depth;
    uint8_t pgm;    // IF_QOS_PGM_*
    uint16_t flags; // IF_QOS_FLAG_*
    uint32_t is_iflx;
    uint32_t km_unique;
    uint32_t is_policy_attached;
    uint32_t inheritance_level; // 0x1 L1, 0x10 L2, 0x100 L3
    uint32_t port_shaper;
    uint32_t has_l1_shaper;
    uint16_t qos_id;
    uint8_t format;
    uint8_t reserved_371;
    uint32_t is_key_opt;
    uint32_t is_l2_data_in_key;
    uint32_t is_l2_data_in_key_only_vlan;
    uint16_t uidb_index;
    uint16_t pwhe_uidb_index;
    uint16_t ul_id;      // member slot 0..63; 128 the parent itself
    uint16_t base_ul_id; // 128 = no base
    uint64_t qos_ifh;
    uint64_t recid; // checkpoint record id; 0 = none
    char policy_name[QOS_POLICY_NAME_SIZE];
    uint32_t engine_type;
    uint8_t init_data[QOS_INIT_DATA_SIZE]; // host-order copy of qos_ea_init_data_hdr
    uint8_t valid_subscriber_parent;
    hash_table *subscriber_hash;
    char *radius_policy_name; // 65-byte copy, or NULL
    uint16_t interface_vlan_tag;
    uint8_t depth0_queue_count[8]; // top-level queues per priority p1..p7, then pn
    uint32_t qos_present_grp;
    void *service_acct_list;
    uint8_t sfrag_info;
    uint32_t is_flow_qos;
    uint32_t np_down;
    void *ifqos_tmp_data; // 8-byte side record, see qos_util_add_if_qos_tmp
};
#pragma pack(pop)

#define IF_QOS_AT(field, off) static_assert(offsetof(if_qos, field) == (off), #field)
IF_QOS_AT(tree_node, 0);
IF_QOS_AT(ifh, 24);
IF_QOS_AT(ul_ifh, 28);
IF_QOS_AT(base_ifh, 32);
IF_QOS_AT(dir, 36);
IF_QOS_AT(policy_type, 40);
IF_QOS_AT(seq_id, 44);
IF_QOS_AT(instance_id, 48);
IF_QOS_AT(pwhe_ifh, 52);
IF_QOS_AT(reserved_56, 56);
IF_QOS_AT(prev, 64);
IF_QOS_AT(next, 72);
IF_QOS_AT(class_list, 80);
IF_QOS_AT(class_default, 104);
IF_QOS_AT(policy_handle, 112);
IF_QOS_AT(bndl, 120);
IF_QOS_AT(is_all_np_virtual_interface, 124);
IF_QOS_AT(instance_count, 128);
IF_QOS_AT(instance_type, 132);
IF_QOS_AT(first_instance, 133);
IF_QOS_AT(intf_type, 134);
IF_QOS_AT(mapped_ift, 136);
IF_QOS_AT(lag_id, 140);
IF_QOS_AT(parent_ifh, 142);
IF_QOS_AT(icl_ifh, 146);
IF_QOS_AT(chip, 150);
IF_QOS_AT(port, 154);
IF_QOS_AT(np_port, 158);
IF_QOS_AT(sat_vport, 160);
IF_QOS_AT(pwhe_vport, 162);
IF_QOS_AT(intf_flags, 164);
IF_QOS_AT(pwhe_flags, 165);
IF_QOS_AT(intf_kbps_configured, 166);
IF_QOS_AT(intf_kbps_programed, 170);
IF_QOS_AT(ancp_bw_configured, 174);
IF_QOS_AT(ancp_bw_programed, 178);
IF_QOS_AT(bundle_bw_programed, 182);
IF_QOS_AT(port_shaper_rate, 186);
IF_QOS_AT(depth0_shaper_value, 190);
IF_QOS_AT(show_err_flag, 194);
IF_QOS_AT(show_err_rc, 198);
IF_QOS_AT(rate_stats, 202);
IF_QOS_AT(defer_serial, 210);
IF_QOS_AT(reserved_214, 214);
IF_QOS_AT(root_handle, 218);
IF_QOS_AT(l1_handle, 270);
IF_QOS_AT(policy_chksum, 322);
IF_QOS_AT(num_classes, 338);
IF_QOS_AT(policy_depth, 340);
IF_QOS_AT(pgm, 341);
IF_QOS_AT(flags, 342);
IF_QOS_AT(is_iflx, 344);
IF_QOS_AT(km_unique, 348);
IF_QOS_AT(is_policy_attached, 352);
IF_QOS_AT(inheritance_level, 356);
IF_QOS_AT(port_shaper, 360);
IF_QOS_AT(has_l1_shaper, 364);
IF_QOS_AT(qos_id, 368);
IF_QOS_AT(format, 370);
IF_QOS_AT(reserved_371, 371);
IF_QOS_AT(is_key_opt, 372);
IF_QOS_AT(is_l2_data_in_key, 376);
IF_QOS_AT(is_l2_data_in_key_only_vlan, 380);
IF_QOS_AT(uidb_index, 384);
IF_QOS_AT(pwhe_uidb_index, 386);
IF_QOS_AT(ul_id, 388);
IF_QOS_AT(base_ul_id, 390);
IF_QOS_AT(qos_ifh, 392);
IF_QOS_AT(recid, 400);
IF_QOS_AT(policy_name, 408);
IF_QOS_AT(engine_type, 473);
IF_QOS_AT(init_data, 477);
IF_QOS_AT(valid_subscriber_parent, 653);
IF_QOS_AT(subscriber_hash, 654);
IF_QOS_AT(radius_policy_name, 662);
IF_QOS_AT(interface_vlan_tag, 670);
IF_QOS_AT(depth0_queue_count, 672);
IF_QOS_AT(qos_present_grp, 680);
IF_QOS_AT(service_acct_list, 684);
IF_QOS_AT(sfrag_info, 692);
IF_QOS_AT(is_flow_qos, 693);
IF_QOS_AT(np_down, 697);
IF_QOS_AT(ifqos_tmp_data, 701);
#undef IF_QOS_AT
static_assert(sizeof(if_qos) == IF_QOS_SIZE, "if_qos is a 709-byte wire record");

// ---- qos_ifh ------------------------------------------------------------------------------------

// Bits of `qos_ifh` below bit 40 key uidb_hash; the full 64 bits key statistics and hardware.
constexpr uint64_t QOS_IFH_HASH_MASK = 0xFFFFFFFFFFull;

// Returns the text of `qos_ifh` ("%llx") in the one static buffer `qos_ifh_string`; each call
// overwrites the previous text.
const char *qos_ea_qos_ifh_to_string(uint64_t qos_ifh);

// ---- Kinds
// ----------------------------------------------------------------------------------------

// Returns true for PWHE main and sub-interface and PWHE subscriber records (not PWHE member
// records): those are found through the PWHE store, not through uidb_hash.
bool qos_ea_if_qos_is_pwhe(const if_qos *rec);
// Returns true for a placeholder parent of subscribers (flag 0x1000) that holds no policy: no
// handle and no policy name. A subscriber also sets the flag on a parent whose own policy is no
// subscriber-parent policy; that record keeps its name, and so does it between a restart's restore
// and the replay that downloads its policy again, while its handle is still empty.
bool qos_ea_if_qos_is_placeholder_parent(const if_qos *rec);

// ---- Wire form --------------------------------------------------------------------------------

// Writes the operational-data form of `rec` (network byte order where the field is numeric)
// into out[IF_QOS_SIZE]; does not change `rec`.
void qos_ea_if_qos_to_net(const if_qos *rec, uint8_t *out);
// Converts the numeric fields of a 176-byte attachment header between host and network order in
// place (the conversion is its own inverse).
void qos_ea_init_data_swap(uint8_t *hdr);
