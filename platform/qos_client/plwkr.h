// Stand-in policy walker: read access to the policy maps that the policy client library holds,
// the depth-first class walk with its level stack, and the action and match data records the
// agent reads through the walker's accessors.
//
// A downloaded policy is compiled once, at configuration time, into a flat pre-order array of
// class nodes with one level record per policy-map instance (the top policy and each child
// policy under each parent class). A policy-map handle (`const void *pmap_hd`) points at such a
// level record: the top level's handle is the one the library hands out, and the handles in a
// `walk_stack_entry` name the level a class belongs to and the child level under it, so a walk
// started from any of them gives the same class ids. Handles are resolved in O(1) (a pointer and
// a check of its tag); neither the walk nor an accessor allocates or parses.
//
// Memory: every handle and every data pointer belongs to the library and stays valid while the
// policy is held (between its download and the last `qos_client_free_policy` of it, or while it
// is configured). Callers never free them. Thread-safety: main thread of the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qos_rate.h"

// ---- Download target ----------------------------------------------------------------------
// The target of a download, a verification or a walk (32 bytes, zeroed by the caller).
struct qos_target {
    uint32_t type;     // 0: an interface
    uint32_t reserved; // 0
    uint32_t ifh;
    uint32_t caps; // 0 ingress, 1 egress
    uint32_t reserved2[4];
};
static_assert(sizeof(qos_target) == 32);
static_assert(offsetof(qos_target, ifh) == 8);
static_assert(offsetof(qos_target, caps) == 12);

// ---- Class and class-map records ----------------------------------------------------------
// Read through the accessors below, which are inline: a walk asks them some 200 times per attach,
// and a call each cost more than the answer. The records themselves are the library's (see
// plwkr_compiled.h); a caller never writes them.
struct plwkr_level; // a policy-map level, behind a `pmap_hd`

struct plwkr_cmatch {
    uint32_t kind;
    uint32_t flags;
    const void *data;
};

struct plwkr_cmap {
    const char *name;
    uint32_t mode;
    uint32_t is_default;
    uint32_t num_matches;
    const plwkr_cmatch *matches;
};

struct plwkr_paction {
    uint32_t kind;
    uint32_t flags;
    const void *data;
};

// A class of a policy map (its action list).
struct plwkr_pclass {
    uint32_t class_id; // walk number in the version's pre-order, from 1
    uint32_t implicit_default;
    uint32_t index; // place in its level
    uint32_t num_actions;
    const plwkr_paction *actions;
    const plwkr_cmap *cmap;
    const plwkr_level *level; // the level the class belongs to
    const plwkr_level *child; // the child policy's level under the class, or null
};

// Deepest hierarchy: levels 0 to 3.
constexpr uint32_t PLWKR_MAX_DEPTH = 4;
// Most classes in one policy, all levels together.
constexpr uint32_t PLWKR_MAX_CLASSES = 1024;

// ---- Walker flags -------------------------------------------------------------------------
// Bit 0x1 is kept for the policy-modification transaction, to select the new version of a policy
// under modification; the walker answers the version a handle names and carries the bit.
constexpr uint32_t PLWKR_FLAG_NEW_VERSION = 0x1;
// Set by the agent's walks; carried unchanged.
constexpr uint32_t PLWKR_FLAG_AGENT_WALK = 0x2;
// Walk the classes of the given level only, without descending into child policies.
constexpr uint32_t PLWKR_FLAG_LEVEL_ONLY = 0x4;
// Set by the walker in a `walk_stack_entry` whose class has a child service policy.
constexpr uint32_t PLWKR_ENTRY_HAS_CHILD = 0x10;

// ---- Level stack --------------------------------------------------------------------------
// One entry per depth of the class being visited; entry d describes the class at depth d on
// the path from the top level.
struct walk_stack_entry {
    uint32_t class_id;           // walk number in pre-order, from 1 (indexes per_class_rates)
    uint32_t flags;              // the walker flags of the call, plus PLWKR_ENTRY_HAS_CHILD
    const void *pmap_hd;         // the policy-map level the class belongs to
    const void *child_pmap_hd;   // the child policy-map level under the class, or null
    const plwkr_pclass *actions; // the class's action list (plwkr_pclass_get_next_paction_data)
    const plwkr_cmap *cmap;      // the class's class map
};
static_assert(sizeof(walk_stack_entry) == 40);

// A walk callback: (level stack, depth of the class or level, caller's context) -> result code;
// a non-zero code ends the walk.
typedef uint32_t (*plwkr_walk_fn)(const walk_stack_entry *stack, uint32_t depth, void *ctx);

// ---- Variables and parameters -------------------------------------------------------------
// A value of the action data, resolved for the class being walked with plwkr_get_var_*.
struct plwkr_var {
    uint32_t word;
};
static_assert(sizeof(plwkr_var) == 4);

// A rate, burst or size with its unit, resolved into a `rate_param` with
// plwkr_get_var_uint32_param_val. Unit 0: not configured.
struct plwkr_param {
    plwkr_var value;
    uint32_t unit;
};
static_assert(sizeof(plwkr_param) == 8);

// ---- Match kinds (class-map matches) --------------------------------------------------------
constexpr uint32_t PLWKR_MATCH_CAC_ADMIT_ANY = 0; // ignored by the agent
constexpr uint32_t PLWKR_MATCH_IPV4_DSCP = 1;
constexpr uint32_t PLWKR_MATCH_IPV4_PREC = 2;
constexpr uint32_t PLWKR_MATCH_IPV6_DSCP = 3;
constexpr uint32_t PLWKR_MATCH_IP_PACKET_LENGTH = 4; // refused by the agent
constexpr uint32_t PLWKR_MATCH_IPV6_PREC = 12;
constexpr uint32_t PLWKR_MATCH_DSCP = 15;
constexpr uint32_t PLWKR_MATCH_PREC = 16;
constexpr uint32_t PLWKR_MATCH_PROTOCOL = 17;
constexpr uint32_t PLWKR_MATCH_MPLS_EXP_TOP = 20;
constexpr uint32_t PLWKR_MATCH_COS = 27;
constexpr uint32_t PLWKR_MATCH_COS_INNER = 28;
constexpr uint32_t PLWKR_MATCH_DEI = 29;
constexpr uint32_t PLWKR_MATCH_VLAN = 31;
constexpr uint32_t PLWKR_MATCH_VLAN_INNER = 32;
constexpr uint32_t PLWKR_MATCH_FR_DLCI = 33; // refused by the agent
constexpr uint32_t PLWKR_MATCH_SRC_MAC = 34;
constexpr uint32_t PLWKR_MATCH_DST_MAC = 35;
constexpr uint32_t PLWKR_MATCH_QOS_GROUP = 39;
constexpr uint32_t PLWKR_MATCH_TRAFFIC_CLASS = 40;
constexpr uint32_t PLWKR_MATCH_DISCARD_CLASS = 41;
constexpr uint32_t PLWKR_MATCH_VPLS_MULTICAST = 44;
constexpr uint32_t PLWKR_MATCH_VPLS_BROADCAST = 45;
constexpr uint32_t PLWKR_MATCH_VPLS_CONTROL = 46;
constexpr uint32_t PLWKR_MATCH_IPV4_ACL = 47;
constexpr uint32_t PLWKR_MATCH_IPV6_ACL = 48;
constexpr uint32_t PLWKR_MATCH_FLOW_KEY = 49;
constexpr uint32_t PLWKR_MATCH_ETHERTYPE = 89;
constexpr uint32_t PLWKR_MATCH_CAC_ADMIT = 96;
constexpr uint32_t PLWKR_MATCH_CAC_UNADMIT = 97;
constexpr uint32_t PLWKR_MATCH_ANY = 98; // class-default's implicit match
constexpr uint32_t PLWKR_MATCH_ES_ACL = 99;

// Match flags word: bit 0x1 "match not".
constexpr uint32_t PLWKR_MATCH_FLAG_NOT = 0x1;

// Match data, by kind. DSCP kinds and traffic class: u8 ranges. Protocol, VLAN, QoS group:
// u16 ranges. Precedence, EXP, CoS, discard class: u8 values. DEI: a uint32_t. MAC kinds: the
// data points at the six address bytes. Access lists: the data points at the terminated name.
// Flow key: plwkr_match_flow_key. Ethertype: plwkr_match_ethertype. Any, VPLS and CAC: none.
struct plwkr_u8_range {
    uint8_t min;
    uint8_t max;
};
struct plwkr_u16_range {
    uint16_t min;
    uint16_t max;
};
struct plwkr_match_u8_ranges {
    uint32_t count;
    const plwkr_u8_range *ranges;
};
struct plwkr_match_u16_ranges {
    uint32_t count;
    const plwkr_u16_range *ranges;
};
struct plwkr_match_u8_values {
    uint32_t count;
    const uint8_t *values;
};
struct plwkr_match_flow_key {
    uint8_t mask_mode;
    uint8_t reserved;
    uint8_t num_keys;
    uint8_t reserved2;
    uint16_t max_count;
    uint16_t idle_timeout;
};
static_assert(sizeof(plwkr_match_flow_key) == 8);
struct plwkr_ethertype_entry {
    uint16_t value;
    uint16_t second;
};
struct plwkr_match_ethertype {
    uint32_t count;
    const plwkr_ethertype_entry *entries;
};
static_assert(sizeof(plwkr_match_u8_ranges) == 16);
static_assert(offsetof(plwkr_match_u8_ranges, ranges) == 8);

// ---- Action kinds ---------------------------------------------------------------------------
constexpr uint32_t PLWKR_ACTION_NONE = 0;
constexpr uint32_t PLWKR_ACTION_SET = 2;
constexpr uint32_t PLWKR_ACTION_WRED = 4;
constexpr uint32_t PLWKR_ACTION_ENCAP_SEQ = 5;
constexpr uint32_t PLWKR_ACTION_PRIORITY = 6;
constexpr uint32_t PLWKR_ACTION_IPHC = 7;
constexpr uint32_t PLWKR_ACTION_BW_REMAINING = 8;
constexpr uint32_t PLWKR_ACTION_BANDWIDTH = 9;
constexpr uint32_t PLWKR_ACTION_QUEUE_LIMIT = 23;
constexpr uint32_t PLWKR_ACTION_SERVICE_FRAGMENT = 32;
constexpr uint32_t PLWKR_ACTION_POLICE = 44;
constexpr uint32_t PLWKR_ACTION_SHAPE = 45;
constexpr uint32_t PLWKR_ACTION_SERVICE_POLICY = 46;
constexpr uint32_t PLWKR_ACTION_CAC = 47;

// Action flags word of a service fragment: bit 0x1 the class defines the fragment.
constexpr uint32_t PLWKR_SFRAG_FLAG_DEFINES = 0x1;

// Set types (field variable of a set entry, and second word of a police mark entry).
constexpr uint32_t PLWKR_SET_DSCP = 1;
constexpr uint32_t PLWKR_SET_PREC = 2;
constexpr uint32_t PLWKR_SET_MPLS_EXP_TOP = 3;
constexpr uint32_t PLWKR_SET_MPLS_EXP_IMP = 4;
constexpr uint32_t PLWKR_SET_QOS_GROUP = 5;
constexpr uint32_t PLWKR_SET_DISCARD_CLASS = 6;
constexpr uint32_t PLWKR_SET_COS = 7;
constexpr uint32_t PLWKR_SET_COS_INNER = 8;
constexpr uint32_t PLWKR_SET_DEI = 14;
constexpr uint32_t PLWKR_SET_TUNNEL_DSCP = 12;
constexpr uint32_t PLWKR_SET_TUNNEL_PREC = 13;
constexpr uint32_t PLWKR_SET_TRAFFIC_CLASS = 18;

// ---- Action data, by kind -------------------------------------------------------------------
// Set (2): `count` entries of {field type, value, 8-bit extra value}.
struct plwkr_set_entry {
    plwkr_var type;
    plwkr_var value;
    plwkr_var extra8;
};
static_assert(sizeof(plwkr_set_entry) == 12);
struct plwkr_set_data {
    plwkr_var count;
    uint32_t reserved;
    const plwkr_set_entry *entries;
};
static_assert(sizeof(plwkr_set_data) == 16);

// Random detect (4): `count` profiles; `ecn` non-zero when ECN marking is asked for.
struct plwkr_wred_value_range {
    plwkr_var min; // 8-bit
    plwkr_var max; // 8-bit
};
// WRED profile types: user profiles by the marking they match, and the two default profiles
// (with configured thresholds, and plain).
constexpr uint32_t PLWKR_WRED_DSCP = 1;
constexpr uint32_t PLWKR_WRED_PREC = 2;
constexpr uint32_t PLWKR_WRED_EXP = 3;
constexpr uint32_t PLWKR_WRED_COS = 4;
constexpr uint32_t PLWKR_WRED_DEFAULT_THRESHOLDS = 5;
constexpr uint32_t PLWKR_WRED_DEFAULT = 6;
constexpr uint32_t PLWKR_WRED_DISCARD_CLASS = 7;
struct plwkr_wred_profile {
    plwkr_var type;
    uint32_t reserved;
    plwkr_var num_values;
    uint32_t reserved2;
    const plwkr_wred_value_range *values;
    uint32_t reserved3;
    plwkr_param min_threshold;
    plwkr_param max_threshold;
    uint32_t reserved4;
};
static_assert(sizeof(plwkr_wred_profile) == 48);
static_assert(offsetof(plwkr_wred_profile, num_values) == 8);
static_assert(offsetof(plwkr_wred_profile, values) == 16);
static_assert(offsetof(plwkr_wred_profile, min_threshold) == 28);
static_assert(offsetof(plwkr_wred_profile, max_threshold) == 36);
struct plwkr_wred_data {
    plwkr_var count;
    plwkr_var ecn;
    const plwkr_wred_profile *profiles;
};
static_assert(sizeof(plwkr_wred_data) == 16);

// Priority (6): the level, 1 to 8.
struct plwkr_priority_data {
    plwkr_var level;
};

// Bandwidth (9) and bandwidth remaining (8): the rate (bandwidth remaining: percent or ratio).
struct plwkr_bandwidth_data {
    plwkr_param rate;
};

// Shape (45): the peak rate and, unit 0 when not given, its burst.
struct plwkr_shape_data {
    plwkr_param rate;
    plwkr_param burst;
};
static_assert(sizeof(plwkr_shape_data) == 16);

// Queue limit (23): `count` entries; the first entry holds the class's queue limit.
struct plwkr_qlimit_entry {
    plwkr_var kind; // 0: the class's limit
    uint32_t reserved;
    plwkr_param limit;
};
static_assert(sizeof(plwkr_qlimit_entry) == 16);
struct plwkr_qlimit_data {
    plwkr_var count;
    uint32_t reserved;
    const plwkr_qlimit_entry *entries;
};
static_assert(offsetof(plwkr_qlimit_data, entries) == 8);

// Service fragment (32): the action data points at the terminated fragment name.

// Service policy (46): the action data is the child policy-map level's handle.

// Admission control (47).
struct plwkr_cac_data {
    uint8_t reserved;
    uint8_t reserved2;
    uint16_t idle_timeout;
    plwkr_param flow_rate;
    plwkr_param rate;
};
static_assert(sizeof(plwkr_cac_data) == 20);
static_assert(offsetof(plwkr_cac_data, flow_rate) == 4);
static_assert(offsetof(plwkr_cac_data, rate) == 12);

// Police (44).
// Police result actions (first word of an entry).
constexpr uint32_t PLWKR_POLICE_NONE = 0;
constexpr uint32_t PLWKR_POLICE_TRANSMIT = 1;
constexpr uint32_t PLWKR_POLICE_DROP = 2;
constexpr uint32_t PLWKR_POLICE_MARK = 3; // transmit with the set type and value of the entry
// Police flags variable: bit 0x1 conform-aware (child-conform-aware).
constexpr uint32_t PLWKR_POLICE_FLAG_CONFORM_AWARE = 0x1;
// Shared-bucket kinds.
constexpr uint32_t PLWKR_SBUCK_NONE = 0;
constexpr uint32_t PLWKR_SBUCK_REFERS = 1; // uses a bucket that another policer defines
constexpr uint32_t PLWKR_SBUCK_DEFINES = 2;

struct plwkr_police_action_entry {
    plwkr_var action; // PLWKR_POLICE_*
    plwkr_var value1; // mark: the set type
    plwkr_var value2; // mark: the value
    plwkr_var extra8; // mark: the 8-bit extra value
};
static_assert(sizeof(plwkr_police_action_entry) == 16);

// A colour class of a colour-aware policer; both null when the policer is colour-blind.
struct plwkr_police_color {
    const plwkr_cmap *cmap;
    const char *name;
};

struct plwkr_police_data {
    plwkr_param cir; // conform rate; unit 10 (pps) makes a packet-rate policer
    plwkr_param bc;  // conform burst
    plwkr_param pir; // peak rate
    plwkr_param be;  // peak burst
    plwkr_var flags; // PLWKR_POLICE_FLAG_*
    uint32_t reserved;
    plwkr_var conform_count;
    uint32_t reserved2;
    const plwkr_police_action_entry *conform;
    plwkr_var exceed_count;
    uint32_t reserved3;
    const plwkr_police_action_entry *exceed;
    plwkr_var violate_count;
    uint32_t reserved4;
    const plwkr_police_action_entry *violate;
    uint64_t reserved5[2];
    plwkr_police_color conform_color;
    uint64_t reserved6;
    plwkr_police_color exceed_color;
    const char *sbuck_name; // empty string when there is no shared bucket
    uint32_t sbuck_type;    // PLWKR_SBUCK_*
    uint32_t reserved7;
};
static_assert(offsetof(plwkr_police_data, bc) == 8);
static_assert(offsetof(plwkr_police_data, pir) == 16);
static_assert(offsetof(plwkr_police_data, be) == 24);
static_assert(offsetof(plwkr_police_data, conform_count) == 40);
static_assert(offsetof(plwkr_police_data, conform) == 48);
static_assert(offsetof(plwkr_police_data, exceed_count) == 56);
static_assert(offsetof(plwkr_police_data, exceed) == 64);
static_assert(offsetof(plwkr_police_data, violate_count) == 72);
static_assert(offsetof(plwkr_police_data, violate) == 80);
static_assert(offsetof(plwkr_police_data, conform_color) == 104);
static_assert(offsetof(plwkr_police_data, exceed_color) == 128);
static_assert(offsetof(plwkr_police_data, sbuck_name) == 144);
static_assert(offsetof(plwkr_police_data, sbuck_type) == 152);
static_assert(sizeof(plwkr_police_data) == 160);

// ---- The walk -------------------------------------------------------------------------------
// Visits the classes of the policy-map level `pmap_hd` depth first in pre-order: `start_level`
// on entering each level (depth of the level), `process_class` for each class, `end_level` on
// leaving each level; any callback may be null. A class's process-class call comes before the
// start of its child level. With PLWKR_FLAG_LEVEL_ONLY the child levels are not entered. In a
// level call, stack[depth] names the level (`pmap_hd`, the flags) with no class (class id 0,
// null actions, class map and child); entries 0 to depth - 1 are the classes on the path to it.
// Returns the first non-zero callback result, 22 for an unknown handle, else 0. `target` is
// not read. Allocates nothing.
uint32_t plwkr_policy_map_do_for_all_classes2(const void *pmap_hd, plwkr_walk_fn start_level,
                                              plwkr_walk_fn process_class, plwkr_walk_fn end_level,
                                              const qos_target *target, void *ctx, uint32_t flags);

// ---- Policy-map accessors -------------------------------------------------------------------
// The name of the policy map of the level, or null for an unknown handle.
const char *plwkr_pmap_get_name(const void *pmap_hd);
const char *plwkr_pmap_get_name2(const void *pmap_hd, uint32_t flags);
// Number of classes of the level itself (class-default included), 0 for an unknown handle.
uint32_t plwkr_pmap_get_num_l1_classes2(const void *pmap_hd, uint32_t flags);
// Number of levels of the level and its child levels (1 for a flat policy).
uint32_t plwkr_pmap_get_max_hierarchy2(const void *pmap_hd, uint32_t flags);
// Number of classes of the level and all its child levels.
uint32_t plwkr_pmap_get_total_num_classes2(const void *pmap_hd, uint32_t flags);
// 1 when the policy map is an attribute policy, else 0.
int plwkr_pmap_is_attr_policy(const void *pmap_hd, uint32_t flags);
// Fills `chk_sum` (16 bytes) with the MD5 checksum of the policy and sets `*dep_obj` (may be
// null) to the policy's handle; returns 0, or 22 for an unknown handle or a null buffer.
int plwkr_pmap_get_chk_sum_dep_obj2(const void *pmap_hd, uint8_t *chk_sum, const void **dep_obj,
                                    uint32_t flags);
// Returns 0 when the two 16-byte checksums are equal, else 1.
int plwkr_compare_chk_sum(const uint8_t *chk_sum1, const uint8_t *chk_sum2);
// Iterates the classes of the level: the first class for a null `prev`, else the one after it;
// null at the end.
const plwkr_pclass *plwkr_pmap_get_next_pclass_data_hd(const void *pmap_hd,
                                                       const plwkr_pclass *prev, uint32_t flags,
                                                       uint32_t unused);

// ---- Class accessors --------------------------------------------------------------------------
namespace plwkr_detail
{
// Steps through a list (null or empty for a missing record): the element after `prev`, the first
// for a null `prev`, null past the end or for an element not of the list. Fills the out-words
// from it (zeros at the end); each may be null.
template <typename T>
const T *step(const T *first, uint32_t count, const T *prev, uint32_t *out_kind,
              const void **out_data, uint32_t *out_flags)
{
    const T *e = nullptr;
    if (first && count != 0)
        e = !prev ? first : (prev >= first && prev < first + count - 1) ? prev + 1 : nullptr;
    if (out_kind)
        *out_kind = e ? e->kind : 0;
    if (out_data)
        *out_data = e ? e->data : nullptr;
    if (out_flags)
        *out_flags = e ? e->flags : 0;
    return e;
}
} // namespace plwkr_detail

inline const plwkr_cmap *plwkr_pclass_get_cmap_data_hd(const plwkr_pclass *pclass, uint32_t)
{
    return pclass ? pclass->cmap : nullptr;
}
inline uint32_t plwkr_pclass_get_num_actions(const plwkr_pclass *pclass, uint32_t)
{
    return pclass ? pclass->num_actions : 0;
}
// 1 for the implicit class-default of a policy map.
inline int plwkr_pclass_is_implicit_default(const plwkr_pclass *pclass, uint32_t)
{
    return pclass ? int(pclass->implicit_default) : 0;
}
// The class's service-accounting statistics id, 0 when it has none. Configured policies carry no
// service accounting (as plclnt_get_statsid_status answers), so every class answers 0; the walk
// number in `walk_stack_entry::class_id` is not such an id.
inline uint32_t plwkr_pclass_get_serv_acct_id(const plwkr_pclass *, uint32_t)
{
    return 0;
}
// Iterates the class's actions in configured order: the first for a null `prev`. Returns the
// action (null at the end) with its kind, its data and its flags word in the out-words (each
// may be null).
inline const plwkr_paction *
plwkr_pclass_get_next_paction_data(const plwkr_pclass *pclass, const plwkr_paction *prev, uint32_t,
                                   uint32_t *out_kind, const void **out_data, uint32_t *out_flags)
{
    return plwkr_detail::step(pclass ? pclass->actions : nullptr, pclass ? pclass->num_actions : 0,
                              prev, out_kind, out_data, out_flags);
}

// ---- Class-map accessors ----------------------------------------------------------------------
inline const char *plwkr_cmap_get_name(const plwkr_cmap *cmap, uint32_t)
{
    return cmap ? cmap->name : nullptr;
}
inline int plwkr_cmap_is_class_default(const plwkr_cmap *cmap, uint32_t)
{
    return cmap ? int(cmap->is_default) : 0;
}
// 0 match-any, 1 match-all.
inline uint32_t plwkr_cmap_get_mode(const plwkr_cmap *cmap, uint32_t)
{
    return cmap ? cmap->mode : 0;
}
inline uint32_t plwkr_cmap_get_num_matches(const plwkr_cmap *cmap, uint32_t)
{
    return cmap ? cmap->num_matches : 0;
}
// Iterates the class map's matches in configured order, as plwkr_pclass_get_next_paction_data.
inline const plwkr_cmatch *
plwkr_cmap_get_next_cmatch_data(const plwkr_cmap *cmap, const plwkr_cmatch *prev, uint32_t,
                                uint32_t *out_kind, const void **out_data, uint32_t *out_flags)
{
    return plwkr_detail::step(cmap ? cmap->matches : nullptr, cmap ? cmap->num_matches : 0, prev,
                              out_kind, out_data, out_flags);
}

// ---- Variables ----------------------------------------------------------------------------------
// The value of `var` for the class at `depth` of `stack`.
uint32_t plwkr_get_var_uint32_val(plwkr_var var, const walk_stack_entry *stack, uint32_t depth);
uint8_t plwkr_get_var_uint8_val(plwkr_var var, const walk_stack_entry *stack, uint32_t depth);
// Resolves `param` for the class at `depth` into `*out`; returns 0, or 22 for a null argument.
int plwkr_get_var_uint32_param_val(const walk_stack_entry *stack, uint32_t depth,
                                   const plwkr_param *param, rate_param *out);
