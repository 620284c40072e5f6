// BNG subscribers and BNG parameters: the subscriber table hanging from a parent's `if_qos`,
// placeholder ("dummy") parent records for parents without a policy, a subscriber's placement
// and reference bandwidth (`subscriber_info`), the per-attachment BNG parameters with change
// bits (`bng_params`), and the propagation of a parent's rates to its subscribers.
//
// Memory: a parent's subscriber table is created with its first subscriber and owned by the
// parent record; subscriber records are owned by the attach paths, placeholder parents by this
// module (created by alloc_subscriber_parent_if_qos(), freed with their last subscriber).
// `subscriber_info` and `bng_params` live in the caller. Thread-safety: none; main thread only.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>

#include "agent/core/hash_table.h"
#include "common/qos_rate.h"

struct if_qos;
struct bsdb;

constexpr uint32_t SUBSCRIBER_HASH_BUCKETS = 256;
constexpr uint16_t IM_IFT_VLAN_SUBIF = 25; // parent type of an SVLAN parent

// Offsets of the BNG words in the host-order attachment header (`if_qos` field `init_data`).
constexpr size_t INIT_HDR_BYTES = 176;
constexpr size_t INIT_HDR_PARENT_IFH = 4;
constexpr size_t INIT_HDR_PARENT_TYPE = 8;
constexpr size_t INIT_HDR_INTF_TYPE = 24;
constexpr size_t INIT_HDR_QOS_BW = 28;
constexpr size_t INIT_HDR_L2_OVERHEAD = 162;
constexpr size_t INIT_HDR_BNG_FLAGS = 164;
constexpr size_t INIT_HDR_IGMP_BW = 168;
constexpr size_t INIT_HDR_MIN_SHAPE_BW = 172;
constexpr uint16_t BNG_FLAG_ATM_CELL_TAX = 0x1;
constexpr uint16_t BNG_FLAG_L2_OVHD_OFFSET = 0x2;
constexpr uint32_t BNG_IGMP_MASK = 0x7fffffff;

// Change bits of `bng_params`.
constexpr uint8_t BNG_L2_OVERHEAD_CHGD = 0x01;
constexpr uint8_t BNG_ATM_CELL_TAX_CHGD = 0x02;
constexpr uint8_t BNG_L2_OVHD_OFFSET_CHGD = 0x04;
constexpr uint8_t BNG_IGMP_BW_USAGE_CHGD = 0x08;
constexpr uint8_t BNG_MIN_SHAPE_BW_CHGD = 0x10;
constexpr uint8_t BNG_RATE_ONLY_CHGD = 0x20;

struct bng_params {
    uint32_t valid;
    int32_t old_l2_overhead;
    uint32_t old_atm_cell_tax;
    uint32_t old_l2_ovhd_offset; // 0 or 2
    qos_rate old_igmp_bw_usage;
    qos_rate old_min_shape_bw;
    int32_t l2_overhead;
    uint32_t atm_cell_tax;
    uint32_t l2_ovhd_offset; // 0 or 2
    qos_rate igmp_bw_usage;  // unit 6
    qos_rate min_shape_bw;   // unit 6
    uint8_t chgd;            // BNG_*_CHGD bits
    uint32_t ref_bw_kbps;
    void *old_pmap_hd;
    uint8_t old_init_data[INIT_HDR_BYTES];
    char old_policy_name[65];
    uint32_t old_name_is_policy_name;
    uint32_t radius_name_allocated;
};
static_assert(sizeof(bng_params) == 336);
static_assert(offsetof(bng_params, l2_overhead) == 32);
static_assert(offsetof(bng_params, chgd) == 60);
static_assert(offsetof(bng_params, ref_bw_kbps) == 64);
static_assert(offsetof(bng_params, old_pmap_hd) == 72);
static_assert(offsetof(bng_params, old_init_data) == 80);
static_assert(offsetof(bng_params, old_policy_name) == 256);
static_assert(offsetof(bng_params, old_name_is_policy_name) == 324);
static_assert(offsetof(bng_params, radius_name_allocated) == 328);

// The changes that alter resolved rates: every change bit but the L2 overhead offset's.
constexpr uint8_t BNG_RESOLVE_CHANGES = BNG_L2_OVERHEAD_CHGD | BNG_ATM_CELL_TAX_CHGD |
                                        BNG_IGMP_BW_USAGE_CHGD | BNG_MIN_SHAPE_BW_CHGD |
                                        BNG_RATE_ONLY_CHGD;
static_assert(BNG_RESOLVE_CHANGES == 0x3b);

// True when the broadband parameters are valid and carry a change that alters resolved rates.
inline bool qos_ea_bng_params_changed(const bng_params &params)
{
    return params.valid && (params.chgd & BNG_RESOLVE_CHANGES);
}

struct subscriber_info {
    uint32_t ifh;      // subscriber handle
    uint32_t np_index; // network processor of the port
    uint16_t subslot;
    uint16_t sub_instance; // filled only when built from an if_qos
    uint16_t port;
    uint16_t np_ifnum;        // NP interface number of subslot and port
    uint32_t grandparent_ifh; // main interface carrying the parent
    uint32_t parent_ifh;
    if_qos *parent_if_qos; // parent's record or placeholder; null when none
    uint16_t uidb_index;   // the subscriber's micro-IDB index for `dir`
    uint32_t dir;
    uint32_t ref_bw; // reference bandwidth, kbps
};
static_assert(sizeof(subscriber_info) == 48);
static_assert(offsetof(subscriber_info, grandparent_ifh) == 16);
static_assert(offsetof(subscriber_info, parent_if_qos) == 24);
static_assert(offsetof(subscriber_info, uidb_index) == 32);
static_assert(offsetof(subscriber_info, ref_bw) == 40);

// ---- Subscriber tables --------------------------------------------------------------------
// Bucket function of a subscriber table: one-at-a-time hash masked to 0xff.
uint32_t subscriber_hash_func(const void *key, uint16_t key_len);
// Returns 0 when the 4-byte handles are equal.
int subscriber_hash_compare_key(const void *a, const void *b, uint16_t key_len);
void subscriber_hash_copy_key(void *dst, const void *src, uint16_t key_len);
// Appends the 4-byte key to the counted array `user` (word 0 = count).
void subscriber_hash_collect(void *data, uint16_t key_len, const void *key, void *user);
// Returns 0 after creating the parent's table when missing and filing the subscriber under its
// handle; 0 when the parent or the subscriber is null. The creation's or insert's code otherwise.
uint32_t init_and_or_insert_subscriber_hash(if_qos *subscriber, if_qos *parent);
// Takes the subscriber out of its parent's table; with `cleanup`, an emptied placeholder parent
// loses its table and (unless it has got a policy) leaves the stores and is freed.
void remove_from_subscriber_hash(if_qos *subscriber, subscriber_info *info, uint32_t cleanup);

// ---- Placeholder parents ------------------------------------------------------------------
// Returns 0 after allocating and filing a placeholder parent for the subscriber's parent;
// 0x4fe10200, or the store's code (nothing left behind). Sets *allocated.
uint32_t alloc_subscriber_parent_if_qos(subscriber_info *info, if_qos **slot, uint32_t *allocated);
// Removes the placeholder from the stores, frees it and clears `parent_if_qos`.
void remove_subscriber_parent_if_qos(subscriber_info *info, if_qos *placeholder);

// ---- Placement and reference bandwidth ----------------------------------------------------
// Returns 0 with the subscriber's placement and reference bandwidth from the platform; the
// first failure otherwise (the record is still filled as far as it could be).
uint32_t qos_ea_get_subscriber_info(uint32_t ifh, const void *init_data, uint32_t dir,
                                    subscriber_info *out);
// The same from an existing subscriber record and its attachment header.
uint32_t qos_ea_get_subscriber_info_by_ifqos(const if_qos *ifq, const void *init_data,
                                             subscriber_info *out);
// Returns 0 with `ref_bw` (and `parent_if_qos`) taken from the main interface; 0x4fdf6000 when
// the main interface's policy is not a port shaper. Never asks the interface manager with
// `use_card_default`.
uint32_t get_refbw_for_svlan(subscriber_info *info, uint32_t require_subscriber_parent,
                             uint32_t use_card_default);
// For a subscriber whose parent (`info->parent_if_qos`) is a placeholder without a policy: takes
// the placeholder's reference again from the main interface or the port (the port's speed for a
// placeholder on the line's main interface itself), as the attach of its first line took it,
// into the placeholder and `info->ref_bw`. The restart's replay calls it:
// a placeholder the checkpoint restore made again holds the card's default speed (the interface
// manager cannot be asked then), not its port's. Returns 0 (nothing done for another parent) or
// the lookup's code, the placeholder unchanged.
uint32_t qos_ea_renew_placeholder_reference(subscriber_info *info);
// Whether the lone shaper of bundle `bundle_ifh` (its records on the members, `bundle` its
// database) fits every member port's speed in `dir`: while it does, it is the reference of the
// bundle's lines on every member; once one member's speed is below it, none takes it.
bool qos_ea_bundle_shaper_fits_members(uint32_t bundle_ifh, uint32_t dir, const bsdb *bundle);
// The reference a subscriber's record `rec` is resolved against, `info` being its subscriber
// information: a member record of a line on a bundle whose parent is a placeholder takes its
// member port's shaper, else the port's speed, as the member's attach took it (the placeholder,
// one record for every member, holds the reference of the member it served last); any other
// record takes `info->ref_bw`.
uint32_t qos_ea_subscriber_record_ref_kbps(const if_qos *rec, const subscriber_info &info);

// ---- BNG parameters -----------------------------------------------------------------------
// Fills `out` with old values from the record and new ones from the header, and change bits
// where they differ; either source may be null.
void get_bng_params(const if_qos *ifq, const void *init_data, bng_params *out);
void get_bng_params_from_if_qos(const if_qos *ifq, uint32_t *igmp_bw, uint32_t *min_shape_bw,
                                uint32_t *atm_cell_tax, uint32_t *l2_ovhd_offset);
void get_bng_params_from_init_data(const void *init_data, uint32_t *igmp_bw, uint32_t *min_shape_bw,
                                   uint32_t *atm_cell_tax, uint32_t *l2_ovhd_offset);
// Writes the changed values into the record's `init_data`; leaves the rest. Does not checkpoint.
void qos_ea_apply_bng_params_change(if_qos *ifq, const bng_params *params);

// ---- Propagation --------------------------------------------------------------------------
// Sets *owner to the record that keeps `parent`'s subscriber table: the main record (no member,
// no base) of a bundle member record or a PWHE sub-interface record with an underlying handle,
// else `parent` itself (also when that main record does not exist). Returns 0, or the code of a
// failed lookup.
uint32_t qos_ea_subscriber_table_owner(if_qos *parent, if_qos **owner);
// Returns 0 after copying the parent's reference values into every subscriber record (and the
// instance record of a first shared-instance user) and checkpointing them; the first failure
// otherwise (every subscriber is still visited); 12 when the work list cannot be allocated.
uint32_t qos_ea_update_subscribers(if_qos *parent, uint32_t mbr_ifh);

// Moves every subscriber of a port record's own table (its port shaper is going) to the
// placeholder parent of the subscriber's sub-interface at `ref_kbps`, made when missing and
// filed in the port's record like one made at attach time: later port-speed changes reach the
// subscribers as when the port never had a shaper. Placeholders, subscriber parents and
// subscribers directly under the port stay. Returns 0, or the first failure (that subscriber
// stays in the table); 12 when the work list cannot be allocated.
uint32_t qos_ea_rehome_subscribers(if_qos *parent, uint32_t ref_kbps);

// ---- Walks over a parent's subscribers ---------------------------------------------------
// A counted array (element 0 the count) of the subscriber handles filed in `table`, to be freed
// by the caller; null when it cannot be allocated (traced at `trace_point`, printed under `fn`).
uint32_t *qos_ea_collect_subscribers(const char *fn, uint32_t trace_point, hash_table *table);
// Prints a subscriber of a parent's table whose record could not be had: a failed lookup (`rc`
// not 0) as an error traced at `trace_point`, a miss (not an error) under "bng".
void qos_ea_log_subscriber_miss(const char *fn, uint32_t trace_point, uint32_t ifh, uint32_t ul_ifh,
                                uint32_t dir, uint32_t rc);

// ---- Policy name --------------------------------------------------------------------------
// Sets the record's policy handle, copies the name (bounded, terminated) into `policy_name`
// (flag set) or `radius_policy_name`, and copies the 176-byte header into `init_data`.
void qos_ea_set_if_qos_policy(if_qos *ifq, void *policy_handle, const char *name,
                              const void *init_data, uint32_t name_is_policy_name);
// Writes the 16-byte checksum as 32 zero-padded hexadecimal digits into the 65-byte `text`.
void qos_ea_convert_rateless_chk_sum_to_str(const uint8_t *chksum, char *text);
