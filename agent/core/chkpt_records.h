// Checkpoint record layouts of the agent's fourteen tables (component 0x0C43).
//
// Keeps nothing: these are the packed host-order records that the savers build in a local
// buffer and the restore callbacks read back. The layouts are a stored file format: a record
// written by an earlier agent must stay readable, so offsets never move. Bytes not named here
// are reserved; savers write them as zero and nothing reads them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t QOS_EA_COMP_ID = 0x0C43;
constexpr const char *QOS_EA_CHKPT_APP_NAME = "korvane";

// Table numbers.
enum qos_ea_chkpt_tbl_no : uint32_t {
    QOS_EA_CHKPT_TBL_SPI = 1,
    QOS_EA_CHKPT_TBL_GROUPID = 2,
    QOS_EA_CHKPT_TBL_PWHE_CFG = 3,
    QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE = 4,
    QOS_EA_CHKPT_TBL_WRED = 5,
    QOS_EA_CHKPT_TBL_KM = 6,
    QOS_EA_CHKPT_TBL_IF_QOS = 7,
    QOS_EA_CHKPT_TBL_CLASS = 8,
    QOS_EA_CHKPT_TBL_HASH = 9,
    QOS_EA_CHKPT_TBL_CLASS_BKUP = 10,
    QOS_EA_CHKPT_TBL_SFRAG_RH = 11,
    QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER = 12,
    QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE = 13,
    QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER = 14,
    QOS_EA_CHKPT_TBL_MAX = 14,
};

constexpr uint32_t QOS_EA_CHKPT_LOCAL_SZ_MAX = 4068;   // longest record the agent reads
constexpr uint32_t QOS_EA_CHKPT_WALK_BUF_BYTES = 1568; // walk buffer of every table but 9
constexpr uint32_t QOS_EA_CHKPT_HASH_BUF_BYTES = 8216; // the shared `chkpt_hash` buffer
constexpr uint32_t QOS_EA_NODE_HANDLE_BYTES = 52;
constexpr uint32_t QOS_EA_PWHE_HAL_HANDLE_BYTES = 368;
constexpr uint32_t QOS_EA_CHKPT_POLICY_NAME_BYTES = 64; // name characters kept, without terminator
constexpr uint32_t QOS_EA_CHKPT_SPI_NAME_BYTES = 33;    // 32 characters and the terminator
constexpr uint32_t QOS_EA_CHKPT_SFRAG_NAME_BYTES = 65;  // 64 characters and the terminator
constexpr uint32_t QOS_EA_BUNDLE_AGG_POL_MAX_MEMBERS = 128;
constexpr uint32_t QOS_EA_BUNDLE_AGG_POL_BUCKETS = 8192;

#pragma pack(push, 1)

// Table 1: one binding of a shared policy instance.
struct qos_ea_chkpt_spi_rec {
    char instance_name[QOS_EA_CHKPT_SPI_NAME_BYTES];
    uint8_t ul_id;
    uint8_t base_ul_id;
    uint8_t spi_intf_type;
    uint32_t instance_id;
};
static_assert(sizeof(qos_ea_chkpt_spi_rec) == 40);
static_assert(offsetof(qos_ea_chkpt_spi_rec, ul_id) == 33);
static_assert(offsetof(qos_ea_chkpt_spi_rec, spi_intf_type) == 35);
static_assert(offsetof(qos_ea_chkpt_spi_rec, instance_id) == 36);

// Table 3: PWHE coexistence configuration, ingress then egress.
struct qos_ea_chkpt_pwhe_cfg_rec {
    uint32_t ingress;
    uint32_t egress;
};
static_assert(sizeof(qos_ea_chkpt_pwhe_cfg_rec) == 8);

// Table 7: one `if_qos`.
struct qos_ea_chkpt_if_qos_rec {
    uint64_t qos_ifh;
    uint32_t ifh;
    uint32_t ul_ifh;
    uint32_t base_ifh;
    uint32_t pwhe_ifh;
    uint16_t intf_type;
    uint8_t rsvd_26[2];
    uint32_t mapped_ift;
    uint16_t lag_id;
    uint8_t rsvd_34[2];
    uint32_t parent_ifh;
    uint32_t is_sat;         // `intf_flags` bit 4
    uint32_t base_ifh_given; // `intf_flags` bit 5
    uint32_t is_pwhe_member; // `pwhe_flags` bit 0
    uint16_t sat_vport;
    uint16_t pwhe_vport;
    uint32_t icl_ifh;
    uint32_t bndl;
    uint32_t is_all_np_virtual_interface;
    uint32_t instance_id;
    uint32_t chip;
    uint16_t port; // bits 0-15 of the NP interface number; bits 16-23 in `port_subslot`
    uint8_t policy_chksum[16];
    uint16_t num_classes;
    uint16_t policy_depth;
    uint8_t pgm;
    uint8_t instance_type;
    uint8_t root_handle[QOS_EA_NODE_HANDLE_BYTES];
    uint8_t l1_handle[QOS_EA_NODE_HANDLE_BYTES];
    uint32_t intf_kbps_configured;
    uint32_t intf_kbps_programed;
    uint32_t ancp_bw_configured;
    uint32_t ancp_bw_programed;
    uint32_t bundle_bw_programed;
    uint32_t port_shaper_rate;
    uint32_t show_err_flag;
    uint32_t show_err_rc;
    // A name may fill all 64 bytes; its terminator then sits in the reserved byte after it.
    // Read back with qos_ea_chkpt_if_qos_rec_policy_name(), never as a C string.
    char policy_name[QOS_EA_CHKPT_POLICY_NAME_BYTES];
    uint8_t policy_name_end;
    uint8_t ul_id;
    uint8_t base_ul_id;
    // Bits 16-23 of the NP interface number (the subslot), which `port` has no room for; 0 in
    // records written before it was kept.
    uint8_t port_subslot;
    uint32_t port_shaper;
    uint32_t has_l1_shaper;
    uint32_t parent_ifhandle;
    uint16_t parent_intf_type;
    uint8_t rsvd_318[2];
    uint32_t depth0_shaper_value;
    int32_t bng_l2_overhead;
    uint16_t bng_flags;
    uint8_t rsvd_330[2];
    uint32_t igmp_bw_usage;
    uint32_t min_shape_bw;
    uint8_t valid_subscriber_parent;
    uint8_t rsvd_341;
    uint16_t interface_vlan_tag;
    uint32_t qos_present_grp;
    uint8_t sfrag_info;
    uint8_t rsvd_349[3];
    uint32_t is_pwhe_agg_shaper_member; // `pwhe_flags` bit 3
    uint32_t stats_by_pm;               // `intf_flags` bit 3
    uint32_t seq_id;
    uint32_t policy_type;
    uint32_t second_policy_pending; // `flags` & 0x8
    uint32_t np_down;
};
static_assert(sizeof(qos_ea_chkpt_if_qos_rec) == 376);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, mapped_ift) == 28);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, parent_ifh) == 36);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, sat_vport) == 52);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, port) == 76);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, policy_chksum) == 78);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, num_classes) == 94);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, pgm) == 98);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, root_handle) == 100);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, l1_handle) == 152);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, intf_kbps_configured) == 204);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, show_err_rc) == 232);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, policy_name) == 236);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, policy_name_end) == 300);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, ul_id) == 301);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, port_subslot) == 303);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, port_shaper) == 304);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, parent_ifhandle) == 312);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, parent_intf_type) == 316);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, depth0_shaper_value) == 320);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, bng_l2_overhead) == 324);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, bng_flags) == 328);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, igmp_bw_usage) == 332);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, valid_subscriber_parent) == 340);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, interface_vlan_tag) == 342);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, qos_present_grp) == 344);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, sfrag_info) == 348);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, is_pwhe_agg_shaper_member) == 352);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, seq_id) == 360);
static_assert(offsetof(qos_ea_chkpt_if_qos_rec, np_down) == 372);

// Table 8: one class node with the identity of its `if_qos`.
struct qos_ea_chkpt_class_rec {
    uint64_t qos_ifh;
    uint32_t instance_id;
    uint32_t police_stats_id;
    uint8_t result_word[8]; // `class_info` bytes 64-71
    uint32_t stats_id;
    uint16_t node_flags;
    uint16_t walk_idx;
    uint8_t depth;
    uint8_t wred_byte; // `class_info` byte 56
    uint8_t ul_id;
    uint8_t base_ul_id;
    uint8_t police_profile_id;
    uint8_t match_chksum[16]; // `class_info` bytes 132-147
    uint8_t rsvd_53[3];
    uint8_t node_handle[QOS_EA_NODE_HANDLE_BYTES];
    uint32_t wred_offset_idx;
    uint32_t class_id;
    uint16_t parent_walk_idx;
    uint8_t sfrag_info;
    uint8_t class_flags2; // bits 0-2
    uint16_t flow_limit;
    uint8_t rsvd_122[2];
    uint32_t flow_counter_id;
    uint32_t flow_idle_timeout;
    uint32_t flow_kind;
};
static_assert(sizeof(qos_ea_chkpt_class_rec) == 136);
static_assert(offsetof(qos_ea_chkpt_class_rec, result_word) == 16);
static_assert(offsetof(qos_ea_chkpt_class_rec, stats_id) == 24);
static_assert(offsetof(qos_ea_chkpt_class_rec, depth) == 32);
static_assert(offsetof(qos_ea_chkpt_class_rec, police_profile_id) == 36);
static_assert(offsetof(qos_ea_chkpt_class_rec, match_chksum) == 37);
static_assert(offsetof(qos_ea_chkpt_class_rec, node_handle) == 56);
static_assert(offsetof(qos_ea_chkpt_class_rec, wred_offset_idx) == 108);
static_assert(offsetof(qos_ea_chkpt_class_rec, parent_walk_idx) == 116);
static_assert(offsetof(qos_ea_chkpt_class_rec, class_flags2) == 119);
static_assert(offsetof(qos_ea_chkpt_class_rec, flow_limit) == 120);
static_assert(offsetof(qos_ea_chkpt_class_rec, flow_counter_id) == 124);
static_assert(offsetof(qos_ea_chkpt_class_rec, flow_kind) == 132);

// Table 9: the leading bytes of a hash-result object.
constexpr uint32_t QOS_EA_CHKPT_HASH_HDR_BYTES = 24;
constexpr uint32_t QOS_EA_CHKPT_HASH_MAX_ENTRIES = 1024;
constexpr uint32_t QOS_EA_CHKPT_HASH_RECID_OFFSET = 8;
constexpr uint32_t QOS_EA_CHKPT_HASH_COUNT_OFFSET = 18;
constexpr uint32_t QOS_EA_CHKPT_HASH_REC_BYTES =
    QOS_EA_CHKPT_HASH_HDR_BYTES + 8 * QOS_EA_CHKPT_HASH_MAX_ENTRIES;
static_assert(QOS_EA_CHKPT_HASH_REC_BYTES == 8216);

// Table 10: clear-counter backup of one class.
constexpr uint8_t QOS_EA_BKUP_POLICE = 0x1;
constexpr uint8_t QOS_EA_BKUP_QUEUE = 0x2;
constexpr uint8_t QOS_EA_BKUP_WRED = 0x4;
constexpr uint32_t QOS_EA_CHKPT_BKUP_WRED_CURVES = 4;

struct qos_ea_chkpt_class_bkup_rec {
    uint64_t qos_ifh;
    uint64_t class_recid;
    uint8_t bkup_flags;
    uint8_t wred_curve_count;
    uint8_t rsvd_18[6];
    uint64_t gen_match_pkts;
    uint64_t gen_match_bytes;
    uint64_t plc_stats[6]; // conform, exceed, violate: packets then bytes each
    uint64_t tail_drop_pkts;
    uint64_t tail_drop_bytes;
    uint64_t q_conform_pkts;
    uint64_t q_conform_bytes;
    uint64_t random_drop_pkts[QOS_EA_CHKPT_BKUP_WRED_CURVES];
    uint64_t random_drop_bytes[QOS_EA_CHKPT_BKUP_WRED_CURVES];
    uint64_t cac_rej_stats[4];
};
static_assert(sizeof(qos_ea_chkpt_class_bkup_rec) == 216);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, bkup_flags) == 16);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, gen_match_pkts) == 24);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, plc_stats) == 40);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, tail_drop_pkts) == 88);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, q_conform_pkts) == 104);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, random_drop_pkts) == 120);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, random_drop_bytes) == 152);
static_assert(offsetof(qos_ea_chkpt_class_bkup_rec, cac_rej_stats) == 184);

// Table 11: history of one service-fragment class of a port.
struct qos_ea_chkpt_sfrag_rh_rec {
    uint64_t qos_ifh;
    uint16_t walk_idx;
    char sfrag_name[QOS_EA_CHKPT_SFRAG_NAME_BYTES];
    uint8_t rsvd_75;
    uint8_t node_handle[QOS_EA_NODE_HANDLE_BYTES];
    uint64_t conform_pkts;
    uint64_t conform_bytes;
    uint64_t exceed_pkts;
    uint64_t exceed_bytes;
    uint64_t tail_drop_pkts;
    uint64_t tail_drop_bytes;
};
static_assert(sizeof(qos_ea_chkpt_sfrag_rh_rec) == 176);
static_assert(offsetof(qos_ea_chkpt_sfrag_rh_rec, sfrag_name) == 10);
static_assert(offsetof(qos_ea_chkpt_sfrag_rh_rec, node_handle) == 76);
static_assert(offsetof(qos_ea_chkpt_sfrag_rh_rec, conform_pkts) == 128);
static_assert(offsetof(qos_ea_chkpt_sfrag_rh_rec, tail_drop_bytes) == 168);

// Table 12: one PWHE aggregate shaper.
struct qos_ea_chkpt_pwhe_agg_shaper_rec {
    uint64_t qos_ifh;
    uint32_t pwhe_ifh;
    uint32_t member_ifh;
    uint16_t ul_id;
    uint8_t rsvd_18[2];
    uint32_t dir;
    uint32_t is_dummy;
    uint32_t port;
    uint32_t shape_rate;
    uint32_t xs_ratio_valid;
    uint8_t hal_handle[QOS_EA_PWHE_HAL_HANDLE_BYTES];
};
static_assert(sizeof(qos_ea_chkpt_pwhe_agg_shaper_rec) == 408);
static_assert(offsetof(qos_ea_chkpt_pwhe_agg_shaper_rec, dir) == 20);
static_assert(offsetof(qos_ea_chkpt_pwhe_agg_shaper_rec, hal_handle) == 40);

// Table 14: one bundle aggregate policer with its member slots.
struct qos_ea_chkpt_bundle_agg_pol_slot {
    uint32_t ul_ifh;
    uint32_t stats_id;
    uint32_t valid; // 1 = slot in use
};
static_assert(sizeof(qos_ea_chkpt_bundle_agg_pol_slot) == 12);

struct qos_ea_chkpt_bundle_agg_pol_rec {
    uint32_t ifh;
    uint16_t np_id;
    uint8_t rsvd_6[2];
    uint32_t dir;
    uint32_t class_id;
    uint32_t parent_ifh;
    uint32_t ref_count;
    uint32_t token_bucket;
    uint32_t bucket_idx; // 0..8191; checked before use, a stored file is outside input
    qos_ea_chkpt_bundle_agg_pol_slot slots[QOS_EA_BUNDLE_AGG_POL_MAX_MEMBERS];
};
static_assert(sizeof(qos_ea_chkpt_bundle_agg_pol_rec) == 1568);
static_assert(offsetof(qos_ea_chkpt_bundle_agg_pol_rec, dir) == 8);
static_assert(offsetof(qos_ea_chkpt_bundle_agg_pol_rec, bucket_idx) == 28);
static_assert(offsetof(qos_ea_chkpt_bundle_agg_pol_rec, slots) == 32);

#pragma pack(pop)

// ---- Policy name of table 7 ------------------------------------------------------------------
// Writes `name` into the record: up to 64 characters, terminated in the byte after them.
void qos_ea_chkpt_if_qos_rec_set_policy_name(qos_ea_chkpt_if_qos_rec *rec, const char *name);
// Copies the stored name into `out` (65 bytes) with a bound of 64 and terminates it; reads
// records written with a 63-character bound the same way. Returns the name's length.
size_t qos_ea_chkpt_if_qos_rec_policy_name(const qos_ea_chkpt_if_qos_rec *rec, char out[65]);
