// Class records: `class_info` (one class of an attached policy, 296 bytes), its scratch record
// `tmp` (7968 bytes), the clear-counter backup that may hang from it, and `qos_class_list`, the
// classes of one policy in walk order as a road lays them out for the readers below it.
//
// `class_info` and `tmp` are wire formats (the operational-data items "class_info" and "tmp"), so
// every offset is checked below. Memory: `class_info` records come from the class pool
// (agent/stores/class_pool.h) and own their `tmp` and `bkup_clear_counter`; the tree of a policy
// is owned by its `if_qos`. A `qos_class_list` holds borrowed pointers, valid while that tree is
// not changed. Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/containers/avl2.h"
#include "common/containers/queue.h"
#include "common/if_qos.h"

constexpr size_t CLASS_INFO_SIZE = 296;
constexpr size_t TMP_SIZE = 7968;
constexpr uint32_t QOS_MAX_CLASSES = 1024;  // classes of one policy; qos_class_list entries
constexpr uint32_t QOS_MAX_CLASS_DEPTH = 4; // nested class queues of one policy

// `node_flags` bits.
constexpr uint16_t CLASS_NODE_LEAF = 0x1;
constexpr uint16_t CLASS_NODE_QUEUE_LEAF = 0x2;
constexpr uint16_t CLASS_NODE_DEFAULT = 0x4;
constexpr uint16_t CLASS_NODE_DEFAULT_OF_DEFAULT = 0x8;
constexpr uint16_t CLASS_NODE_USES_DEFAULT_QUEUE = 0x10;

// `police_flags` bit of a class whose queue depth is reported.
constexpr uint16_t CLASS_POLICE_QUEUE_DEPTH = 0x80;

// The `wred_type` byte: the WRED context type in bits 0-6 and a flag in bit 7.
constexpr uint8_t CLASS_WRED_TYPE_MASK = 0x7f;
constexpr uint8_t CLASS_WRED_DEFAULT_CURVE = 0x80;
constexpr uint8_t CLASS_WRED_TYPE_NONE = 9;

// The clear-counter backup of one class (statistics), released with the class.
struct qos_ea_bkup_clear_counter {
    uint64_t gen_match_pkts;
    uint64_t gen_match_bytes;
    uint64_t *bkup_plc_stats;         // 6 x u64
    uint64_t *bkup_q_stats;           // 4 x u64
    uint64_t *bkup_red_profile_stats; // num_wred x {packets, bytes}
    uint64_t *bkup_cac_rej_stats;     // 4 x u64
    uint64_t bkup_recid;              // checkpoint record id, 0 = none
    uint8_t bkup_flags;
};

#pragma pack(push, 1)

struct tmp;

struct class_info {
    class_info *link;    // link of the queue that holds the class (first member)
    class_info *parent;  // NULL at the top level
    struct tmp *tmp;     // scratch record, or NULL
    queue_type_t child;  // child classes, limit 1024
    uint16_t node_flags; // CLASS_NODE_*
    uint16_t walk_idx;   // pre-order index, index into the policy's qos_class_list
    uint8_t depth;       // 0 top level
    uint8_t spare_53;
    uint16_t police_flags;
    uint8_t wred_type; // CLASS_WRED_TYPE_MASK | CLASS_WRED_DEFAULT_CURVE
    uint8_t wred_curve_count;
    uint16_t police_profile_id;
    uint32_t police_stats_id;
    union { // hardware result words 104 and 108
        uint32_t qid_words[2];
        struct {
            uint32_t qid_result_word;
            uint32_t qid;
        };
    };
    uint32_t stats_id;
    union { // the class queue's traffic-manager node
        ::node_handle node_handle;
        struct {
            uint8_t node_handle_head[48];
            uint32_t node_handle_tail;
        };
    };
    uint32_t wred_offset_idx;
    uint8_t acl_chksum[16]; // checksum of the class map's match data
    union {                 // queues below the class per priority p1..p7, pn
        uint8_t prio_queue_count[8];
        uint8_t child_queue_count[8];
    };
    uint8_t class_data_156[4];
    uint64_t recid; // checkpoint record id; 0 = none
    qos_ea_bkup_clear_counter *bkup_clear_counter;
    uint32_t class_id;
    uint16_t parent_walk_idx;
    uint8_t sfrag_info;
    uint8_t class_flags2;
    uint16_t flow_max_count; // flow-QoS: maximum flows - 1
    uint8_t spare_186[2];
    uint32_t flow_counter_id;
    uint32_t flow_age;       // flow idle timeout / 10
    uint8_t flow_mask_mode;  // flow kind
    uint8_t class_flags_197; // two flags, bits 0 and 1
    uint8_t spare_198[2];
    uint32_t hw_value_200;
    uint32_t hw_value_204;
    uint8_t spare_208[4];
    uint32_t hw_value_212;
    uint32_t hal_aux_word; // hardware result word 140
    uint32_t wred_offset_show_idx;
    uint8_t wred_color_map[72]; // DSCP colours, then EXP colours
};

#define CLASS_INFO_AT(field, off) static_assert(offsetof(class_info, field) == (off), #field)
CLASS_INFO_AT(link, 0);
CLASS_INFO_AT(parent, 8);
CLASS_INFO_AT(tmp, 16);
CLASS_INFO_AT(child, 24);
CLASS_INFO_AT(node_flags, 48);
CLASS_INFO_AT(walk_idx, 50);
CLASS_INFO_AT(depth, 52);
CLASS_INFO_AT(police_flags, 54);
CLASS_INFO_AT(wred_type, 56);
CLASS_INFO_AT(wred_curve_count, 57);
CLASS_INFO_AT(police_profile_id, 58);
CLASS_INFO_AT(police_stats_id, 60);
CLASS_INFO_AT(qid_words, 64);
CLASS_INFO_AT(qid, 68);
CLASS_INFO_AT(stats_id, 72);
CLASS_INFO_AT(node_handle, 76);
CLASS_INFO_AT(node_handle_tail, 124);
CLASS_INFO_AT(wred_offset_idx, 128);
CLASS_INFO_AT(acl_chksum, 132);
CLASS_INFO_AT(prio_queue_count, 148);
CLASS_INFO_AT(class_data_156, 156);
CLASS_INFO_AT(recid, 160);
CLASS_INFO_AT(bkup_clear_counter, 168);
CLASS_INFO_AT(class_id, 176);
CLASS_INFO_AT(parent_walk_idx, 180);
CLASS_INFO_AT(sfrag_info, 182);
CLASS_INFO_AT(class_flags2, 183);
CLASS_INFO_AT(flow_max_count, 184);
CLASS_INFO_AT(flow_counter_id, 188);
CLASS_INFO_AT(flow_age, 192);
CLASS_INFO_AT(flow_mask_mode, 196);
CLASS_INFO_AT(class_flags_197, 197);
CLASS_INFO_AT(hw_value_200, 200);
CLASS_INFO_AT(hw_value_204, 204);
CLASS_INFO_AT(hw_value_212, 212);
CLASS_INFO_AT(hal_aux_word, 216);
CLASS_INFO_AT(wred_offset_show_idx, 220);
CLASS_INFO_AT(wred_color_map, 224);
#undef CLASS_INFO_AT
static_assert(sizeof(class_info) == CLASS_INFO_SIZE, "class_info is a 296-byte wire record");

// ---- Programming bits (`tmp->policy_flags`; all but CAC also in the programming word) --------
constexpr uint16_t POLICY_FLAG_WFQ = 0x0001;
constexpr uint16_t POLICY_FLAG_PRIORITY = 0x0004;
constexpr uint16_t POLICY_FLAG_SHAPE = 0x0008;
constexpr uint16_t POLICY_FLAG_QUEUE_LIMIT = 0x0010;
constexpr uint16_t POLICY_FLAG_WRED = 0x0020;
constexpr uint16_t POLICY_FLAG_POLICE_LOW_RATE = 0x0100;
constexpr uint16_t POLICY_FLAG_POLICE_HIGH_RATE = 0x0200;
constexpr uint16_t POLICY_FLAG_COUPLED_PARENT = 0x0400;
constexpr uint16_t POLICY_FLAG_COUPLED_CHILD = 0x0800;
constexpr uint16_t POLICY_FLAG_MARK = 0x1000;
constexpr uint16_t POLICY_FLAG_SHARED_POLICER = 0x2000;
constexpr uint16_t POLICY_FLAG_CAC = 0x4000;
constexpr uint16_t POLICY_FLAG_COLOR_AWARE = 0x8000;

// The scratch record of one class: the results of one programming pass. Regions that belong to
// policy translation and hardware programming are named here only by position and width.
struct tmp {
    uint16_t mqc_policy_flags; // action-present bits
    uint16_t policy_flags;     // programming bits
    uint8_t prio;              // 0..6 priority levels 1..7, other values none
    uint8_t spare_5[3];
    uint32_t priority_level; // priority action type
    uint32_t queue_type;
    void *mark_action;
    void *wred_action;
    void *priority_action;
    void *encap_seq_action;
    void *bw_remaining_action;
    void *min_bw_action;
    void *police_action;
    void *shape_action;
    void *q_limit_action;
    void *cac_action;
    uint8_t mark_levels;
    uint8_t police_levels;
    uint8_t spare_98[2];
    uint32_t coupled_parent;
    uint32_t parent_coupled_parent;
    uint32_t ehip_policer;
    uint32_t parent_ehip_policer;
    uint8_t hash_result[66];
    uint8_t tcam_result[39];
    uint8_t hash_key[8];
    uint8_t spare_229[3];
    uint8_t wred_ctx[152];
    union { // tm_class_config of the class (428 bytes)
        uint8_t tm_config[428];
        struct {
            uint8_t tm_config_0[24];
            uint32_t bw_kbps; // weighted-fair-queuing bandwidth
            uint32_t parent_kbps;
            uint16_t xs_ratio;
            uint16_t max_xs_ratio;
            uint8_t tm_config_36[36];
            uint32_t queue_limit;
            uint8_t tm_config_76[212];
            uint32_t shaper[4]; // CIR, CBS, PIR, PBS
            uint8_t tm_config_304[16];
            uint8_t police_color_aware;
            uint8_t tm_config_321[11];
            uint32_t police_type;
            uint32_t police[4]; // CIR, CBS, PIR, PBS
            uint8_t tm_config_352[76];
        };
    };
    uint8_t tm_result[236]; // the hardware class result; its offset 108 is the queue id
    char class_name[65];
    char pmap_name[65];
    uint8_t spare_1178[2];
    uint64_t show_min_bw;
    uint64_t show_shape;
    uint64_t show_bw_remaining;
    uint8_t police_record[196];
    // Shown beside what is programmed: the shape burst as configured; the rate a queue limit in
    // time was converted at and the bytes it came to before the smallest limit applied; each
    // WRED curve's thresholds as configured (curve 0 the default curve), minimum then maximum.
    uint64_t show_shape_burst;
    uint64_t show_q_limit_rate;
    uint32_t show_q_limit_bytes;
    uint8_t spare_1420[4];
    uint64_t show_wred_curves[4][2];
    uint8_t spare_1488[40];
    uint64_t show_cac_flow_rate;
    uint64_t show_cac_rate;
    uint16_t show_cac_idle_timeout;
    uint8_t spare_1546[2];
    uint8_t mark_record[28];
    uint64_t show_q_limit;
    uint64_t show_wred_min;
    uint64_t show_wred_max;
    uint32_t copy_mode;
    uint8_t spare_1604[4];
    class_info *queue_class; // class whose queue this class uses, or NULL
    uint32_t level;          // queuing level
    char sfrag_name[65];
    uint8_t sfrag_role;
    uint8_t spare_1686[2];
    union {
        uint8_t sfrag_root_handle[52];
        struct {
            uint8_t result_handle2[48]; // hardware result bytes 52..99
            uint32_t result_word_100;
        };
    };
    char sbuck_name[65];
    uint8_t spare_1805[3];
    uint32_t sbuck_type;
    uint8_t tc_mark_flag; // 0x1 sets a traffic class, 0x2 set valid, 0x4 open set
    uint8_t spare_1813[3];
    uint64_t tc_mark_value;        // classification: class number; queuing: bit per class
    uint8_t hash_entry_dump[6144]; // not cleared when the record is allocated: write, then read
};

#define TMP_AT(field, off) static_assert(offsetof(tmp, field) == (off), #field)
TMP_AT(prio, 4);
TMP_AT(priority_level, 8);
TMP_AT(queue_type, 12);
TMP_AT(mark_action, 16);
TMP_AT(cac_action, 88);
TMP_AT(mark_levels, 96);
TMP_AT(coupled_parent, 100);
TMP_AT(parent_ehip_policer, 112);
TMP_AT(hash_result, 116);
TMP_AT(tcam_result, 182);
TMP_AT(hash_key, 221);
TMP_AT(wred_ctx, 232);
TMP_AT(tm_config, 384);
TMP_AT(bw_kbps, 408);
TMP_AT(parent_kbps, 412);
TMP_AT(xs_ratio, 416);
TMP_AT(max_xs_ratio, 418);
TMP_AT(queue_limit, 456);
TMP_AT(shaper, 672);
TMP_AT(police_color_aware, 704);
TMP_AT(police_type, 716);
TMP_AT(police, 720);
TMP_AT(tm_result, 812);
TMP_AT(class_name, 1048);
TMP_AT(pmap_name, 1113);
TMP_AT(show_min_bw, 1180);
TMP_AT(show_shape, 1188);
TMP_AT(show_bw_remaining, 1196);
TMP_AT(police_record, 1204);
TMP_AT(show_shape_burst, 1400);
TMP_AT(show_q_limit_rate, 1408);
TMP_AT(show_q_limit_bytes, 1416);
TMP_AT(show_wred_curves, 1424);
TMP_AT(show_cac_flow_rate, 1528);
TMP_AT(show_cac_idle_timeout, 1544);
TMP_AT(mark_record, 1548);
TMP_AT(show_q_limit, 1576);
TMP_AT(show_wred_max, 1592);
TMP_AT(copy_mode, 1600);
TMP_AT(queue_class, 1608);
TMP_AT(level, 1616);
TMP_AT(sfrag_name, 1620);
TMP_AT(sfrag_role, 1685);
TMP_AT(sfrag_root_handle, 1688);
TMP_AT(result_word_100, 1736);
TMP_AT(sbuck_name, 1740);
TMP_AT(sbuck_type, 1808);
TMP_AT(tc_mark_flag, 1812);
TMP_AT(tc_mark_value, 1816);
TMP_AT(hash_entry_dump, 1824);
#undef TMP_AT
static_assert(sizeof(tmp) == TMP_SIZE, "tmp is a 7968-byte wire record");

#pragma pack(pop)

// Offset of the queue id inside the hardware class result (tm_result), and so in `tmp` at 920.
constexpr size_t TM_RESULT_QID_OFFSET = 108;
static_assert(offsetof(tmp, tm_result) + TM_RESULT_QID_OFFSET == 920);

// The classes of one policy in walk order (indexed by `walk_idx`), as
// qos_util_extract_class_info() lays them out: entries [0, count) borrow the classes of the
// owner's tree; an index at or past `count` answers null, so the classes of an earlier policy can
// never be read through it. No heap: the entries are not initialised by construction (only
// `count` is), the extraction writes those of its policy, so a road pays for its own classes
// only. 8 KB: it lives where the road that extracts keeps it (its stack frame on the main thread,
// or the road's own struct) for as long as it reads it, and is handed down by pointer or
// reference. Thread-safety: the thread that holds it, the main thread; the rate thread never
// sees one.
struct qos_class_list {
    qos_class_list() : count(0) {}
    qos_class_list(const qos_class_list &) = delete;
    qos_class_list &operator=(const qos_class_list &) = delete;

    class_info *operator[](uint32_t i) const { return i < count ? entries[i] : nullptr; }
    uint32_t size() const { return count; }
    void clear() { count = 0; }
    // The entries for an interface that takes an array of the record's `num_classes` classes;
    // only the first `count` are meaningful.
    class_info *const *data() const { return entries; }
    // Lays out `n` (at most QOS_MAX_CLASSES) classes in order.
    void assign(class_info *const *classes, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            entries[i] = classes[i];
        count = n;
    }

    class_info *entries[QOS_MAX_CLASSES];
    uint32_t count;
};

// Returns the queue id of a class from its scratch record (tmp offset 920); 0 without `tmp`.
uint32_t class_info_tmp_qid(const class_info *ci);
// Writes the operational-data form of `ci` (network order where numeric) into out[296]; does not
// change `ci`.
void qos_ea_class_info_to_net(const class_info *ci, uint8_t *out);
