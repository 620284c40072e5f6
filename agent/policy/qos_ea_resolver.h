// The rate resolver's records and its building blocks: the result of one resolution
// (`qos_ea_resolution`: the summary and the per-class rate records), the context the walk
// callbacks share (`resolver_ctx`), the unit conversions and reference-rate searches up the class
// hierarchy, and the policer resolution. The layouts of the per-class record, the summary of a
// resolution, the L1-shaper out-parameter and the resolver flags are in
// agent/stores/policy_records.h, where the stores reach them too.
//
// Record k of a resolution belongs to the class of walk index k - 1 (the walker's class id k);
// record 0 belongs to no class. Readers reach the records through the resolution their caller
// hands them.
//
// Memory: a resolution is the caller's (on its stack or in its road's struct); its records live
// in a buffer of QOS_PER_CLASS_RATES records that it leases from a pool private to the resolver at
// its first resolve and gives back when it dies. Buffers are allocated once and kept, so that
// steady attaching allocates nothing; a nested resolution (a port shaper's propagation inside an
// attach, a show that re-resolves) leases a buffer of its own and never overwrites the one an
// outer caller still reads. The context lives on the resolver's stack; the L1-shaper pair lives
// in the caller. Thread-safety: main thread only (the pool is not locked).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/policy/qos_ea_verify_info.h"
#include "agent/stores/policy_records.h"
#include "common/errors.h"
#include "common/qos_rate.h"
#include "platform/qos_client/plwkr.h"

// ---- Result codes -------------------------------------------------------------------------
constexpr uint32_t QOS_RESOLVER_ERR_RANGE = 34;   // a conversion result beyond 32 bits
constexpr uint32_t QOS_RESOLVER_ERR_INVALID = 22; // invalid interface or bundle bandwidth

// Records 0..1024: record 0 for the policy, one per class of a policy of at most 1024 classes.
constexpr uint32_t QOS_PER_CLASS_RATES = 1025;
constexpr uint16_t QOS_MAX_WALK_IDX = 1024;

// The result of one resolution: its summary and its per-class rate records. Move-only: the
// records buffer goes with the object. The rates are readable (rates() not null) after a
// resolution that reached them: a success, or the refusal of a bandwidth on the top class of a
// three-level policy.
class qos_ea_resolution
{
  public:
    qos_ea_resolution() = default;
    // Results whose records are `records` (QOS_PER_CLASS_RATES of them, the caller's, outliving
    // the resolution), readable at once unless `readable` is false: tests and benches that build
    // records by hand, or that resolve into records of their own.
    explicit qos_ea_resolution(per_class_rate *records, bool readable = true);
    ~qos_ea_resolution();
    qos_ea_resolution(qos_ea_resolution &&other) noexcept;
    qos_ea_resolution &operator=(qos_ea_resolution &&other) noexcept;
    qos_ea_resolution(const qos_ea_resolution &) = delete;
    qos_ea_resolution &operator=(const qos_ea_resolution &) = delete;

    // The summary: class count, depth, queuing levels, bundle scaling, refusal text.
    resolver_policy_info info{};

    // The records, or null when no resolution reached them.
    per_class_rate *rates() const { return readable_ ? records_ : nullptr; }
    // The same as raw QOS_RESOLVED_RATE_RECORD_SIZE-byte records.
    uint8_t *raw_rates() const { return reinterpret_cast<uint8_t *>(rates()); }
    // Record k (0..QOS_MAX_WALK_IDX) when the rates are readable, else null.
    per_class_rate *record(uint32_t k) const
    {
        return readable_ && k < QOS_PER_CLASS_RATES ? records_ + k : nullptr;
    }
    // The rate of record 1 (the first class) by qos_ea_get_resolved_rate_value, 0 when the rates
    // are not readable.
    uint32_t top_rate_value() const;

    // For the resolver: the records to write, leased from the pool when there are none yet; the
    // rates become unreadable until mark_readable(). Null when no buffer can be allocated.
    per_class_rate *records_for_write();
    void mark_readable() { readable_ = true; }

  private:
    void give_back();

    per_class_rate *records_ = nullptr;
    bool leased_ = false;
    bool readable_ = false;
};

// Exchanges the rate records of two walk indexes of `res`; 0 (also when `res` is null or its
// rates are not readable), or 0x4fe10400 when an index is above 1024.
qos_rc qos_ea_swap_walk_idx_associations(qos_ea_resolution *res, uint16_t walk_idx1,
                                         uint16_t walk_idx2);
// Returns the effective rate of one 236-byte rate record: the shape PIR (lowered to the maximum
// rate when that is valid), else the bandwidth, else the fallback value.
uint32_t qos_ea_get_resolved_rate_value(const uint8_t *rate_record);

// ---- Resolver context -------------------------------------------------------------------------
// Accumulators of one level of one policy map (cleared at the start and the end of the level).
// The rate sums are 64-bit and saturate, so that a level of many large rates cannot wrap them;
// they are narrowed, saturating, where a 32-bit record takes them.
struct level_record {
    uint64_t min_bw_sum_kbps;
    uint32_t min_bw_min; // starts at 0xFFFFFFFF
    uint32_t min_bw_max;
    uint32_t first_prio_class[7];   // walk number of the first class of priority 1..7 (0: none)
    uint64_t prio_sum_kbps[7];      // p1..p7: rates the priority classes of each level use
    uint64_t child_policer_cir_sum; // kbps, under a conform-aware parent policer
    rate_param shared_prio_rate[6]; // p2..p7: a shaped class's rate replaces the sum when not 0
    uint32_t prio_class_count[7];
    uint8_t own_queue_count[8]; // priorities 1..7, then queues without priority
    uint32_t queues_without_prio;
    uint32_t bw_rem_mode; // bit 0 percent, bit 1 ratio
    uint64_t bw_rem_sum;
    uint32_t bw_rem_min; // starts at 1000
    uint32_t bw_rem_max;
    rate_param default_bw_rem_avail;
    uint32_t fair_share_classes;
    uint32_t create_default_and_prio_queue; // the level has queues
    uint32_t has_bw_rem;
    uint32_t has_min_bw;
    uint32_t service_mode;
    uint32_t flags; // QOS_LEVEL_ONE_CLASS
    uint32_t q_level;
};
constexpr uint32_t QOS_LEVEL_ONE_CLASS = 0x1; // the level's policy map has exactly one class

// What the resolver's walk callbacks share during one resolution (zeroed at its start).
struct resolver_ctx {
    per_class_rate *rates;
    rate_param intf_bw;
    rate_param ancp_bw; // unit 0 when not applied
    rate_param bundle_bw;
    uint32_t num_classes;   // running class count
    uint32_t total_classes; // the policy's classes, all levels (what a refusal reports)
    uint32_t walk_flags;    // the caller's, with PLWKR_FLAG_AGENT_WALK added
    uint32_t resolver_flags;
    uint32_t is_egress;
    char *err_str; // QOS_RESOLVER_ERR_STR_LEN characters

    level_record levels[PLWKR_MAX_DEPTH];
    const void *level_pmap[PLWKR_MAX_DEPTH];
    uint32_t level_max_classes[PLWKR_MAX_DEPTH];

    uint32_t num_levels;
    uint32_t queuing_levels;
    uint32_t cur_depth;
    const walk_stack_entry *cur_stack; // level path of the level being walked
    uint32_t top_has_queues;
    uint32_t level_has_queues;
    uint32_t parent_has_queue;

    qos_ea_verify_info verify;

    uint32_t ancp_below_shaper;
    uint32_t igmp_over_shape;
    rate_param igmp_bw;      // unit 0 when not applied
    rate_param min_shape_bw; // unit 0 when not applied
    uint32_t l1_shaper[PLWKR_MAX_DEPTH];
    uint32_t counted_actions;
    uint32_t some_class_shapes;

    uint32_t scaled;
    float scale_factor;
    rate_param parent_policer_cir; // of a conform-aware parent policer
    uint32_t parent_is_ehip;       // the level's parent class is a conform-aware parent policer
    qos_target filter;             // {0, 0, ifh, direction}
    uint32_t clamp_flags;
    uint32_t wred_configured; // some class has random-detect
    uint32_t prio_above_2;    // some class has a priority level of 3 or more
};

// ---- Unit conversion and bundle scaling -------------------------------------------------------
// Converts `param` against `reference` into the unit set in `out->unit` beforehand: packets per
// second and packets at 256 bytes a packet, us and ms as the bytes the reference rate sends in
// that time, anything else by plwkr_get_param_in_new_unit2. Returns 0, 34 for a result beyond 32
// bits, 0x4fe10400 for a time unit against a reference that is not bps..gbps or a target that is
// not bytes..gbytes, or the generic conversion's code.
uint32_t qos_resolver_convert_params(rate_param param, rate_param reference, rate_param *out);
// The time-unit branch of qos_resolver_convert_params.
uint32_t qos_resolver_convert_time_units(rate_param param, rate_param reference, rate_param *out);

// Sets `*scaled` and `*factor` (bundle / port, in single precision) from the bundle and port
// bandwidths: no scaling (0, 1.0) when the bundle value is 0. Returns 0, or 22 with nothing set
// when the bundle is scaled but a bandwidth is not in kbps or the port bandwidth is 0.
uint32_t qos_resolver_bundle_scale_factor(rate_param bundle_bw, rate_param port_bw,
                                          uint32_t *scaled, float *factor);
// Divides `*value` by `factor`, rounding half up; a quotient beyond 32 bits saturates, and a
// factor that is not positive leaves the value alone.
void qos_resolver_scale_rate(uint32_t *value, float factor);
// Scales `*value`, configured in `unit`, for the resolution's bundle factor; time (11, 12, 13)
// and relative (16, 17, 18) units, whose reference is already scaled, are left alone.
void qos_resolver_apply_bundle_scale(uint32_t unit, const resolver_ctx *ctx, uint32_t *value);
// The ATM cell tax: value x 48 / 53, truncated; the rate form raises a result below 64 to 64.
uint32_t qos_resolver_cell_tax(uint32_t value);
uint32_t qos_resolver_cell_tax_rate(uint32_t kbps);

// ---- Reference rates up the class hierarchy ---------------------------------------------------
// The label of a reference rate, filling the last %s of texts such as "... than parent %s rate".
constexpr size_t QOS_RESOLVER_LABEL_LEN = 256;

// Finds the reference for the minimum bandwidth of the class at `depth` of `stack`: the nearest
// ancestor's `min_bw`, else its shaper, else the interface rate; every ancestor on the way must
// have a queue of its own. Returns 0 with `*ref` pointing into the records or the context and
// `label` filled (a null `label` is not filled), or QOS_EA_ERR_NO_PARENT_QUEUE with the error text
// written.
uint32_t get_parent_min_ref_bw(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth,
                               const rate_param **ref, char *label);
// Finds the reference for policers, shapers and admission control of the class at `depth`: the
// nearest ancestor's policer or shaper rate (the lower of both, the shaper on a tie), else the
// interface rate. Returns 0 with `label` filled (when not null), or the comparison's code with the
// error text written.
uint32_t get_parent_max_ref_rate(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth,
                                 const rate_param **ref, char *label);
// Sets `*flag` to 1 when the parent of the class at `depth` is a conform-aware parent policer,
// and then copies its conform rate to `*cir` (may be null); else 0.
void check_parent_ehip_policer(const resolver_ctx *ctx, const walk_stack_entry *stack,
                               uint32_t depth, uint32_t *flag, rate_param *cir);

// ---- Policer resolution -----------------------------------------------------------------------
struct policer_rates {
    uint32_t policer_type; // QOS_POLICER_*; 0 for a shared-bucket reference
    uint32_t max_tx_rate_valid;
    uint32_t parent_policer;
    rate_param cir;
    rate_param pir;
    rate_param bc;
    rate_param be;
    rate_param max_tx_rate; // kbps
};
static_assert(sizeof(policer_rates) == 52);

// Resolves a police action of the class at `depth` of `stack` into `*out` (cleared by the
// caller) against the maximum reference of the class being walked (the context's current level
// path and depth). Returns 0 or the refusal's code, with the error text written for most.
uint32_t qos_get_policer_rates(resolver_ctx *ctx, const char *policy_name, const char *class_name,
                               const plwkr_police_data *police, const walk_stack_entry *stack,
                               uint32_t depth, policer_rates *out);
// The police step of a class: marks the class's record as policing and fills its policer fields
// from qos_get_policer_rates. Returns 0 or its code.
uint32_t qos_resolve_police(resolver_ctx *ctx, const char *policy_name, const char *class_name,
                            const plwkr_police_data *police, const walk_stack_entry *stack,
                            uint32_t depth);

// ---- Priority levels ---------------------------------------------------------------------------
// The priority level a class counts with: 1..7 as configured; any other value (the configuration
// allows level 8) counts as 7, the lowest level, so that it never takes a stricter queue than
// asked. Every step of the resolver reads a level through this.
constexpr uint32_t qos_resolver_prio_level(uint32_t configured)
{
    return configured >= 1 && configured <= 7 ? configured : 7;
}

// The default bandwidth-remaining share, in percent, of each of `fair_share_classes` classes
// without a share of their own at a level whose shares add up to `share_sum` percent: what is left
// of 100 percent divided among them, at least 1.
uint32_t qos_resolver_default_percent_share(uint64_t share_sum, uint32_t fair_share_classes);

// ---- Walk callbacks -----------------------------------------------------------------------------
// Start of a level: clears the depth's level record and does its accounting with two walks over
// the level's own classes (walk_policy_check_queue, then process_level_class_walk): whether it has
// queues, its priority, minimum-bandwidth and bandwidth-remaining sums and the bandwidth left for
// sharing. Returns 0 or the refusal's code with the error text written for most.
uint32_t qos_resolve_sol(const walk_stack_entry *stack, uint32_t depth, void *ctx);
// One class: verifies it and resolves its actions, queue type and service rates into its record.
// Returns 0 or the refusal's code.
uint32_t qos_resolve_add(const walk_stack_entry *stack, uint32_t depth, void *ctx);
// End of a level: the verifier's hook and, with QOS_RESOLVER_FLAGS_CHECK_CHILD_QUEUES, the
// engine's check of the deepest queuing level's own-queue counts (0x4fe17200); then clears the
// level record.
uint32_t qos_resolve_eol(const walk_stack_entry *stack, uint32_t depth, void *ctx);
// The per-class callbacks of the two level walks of qos_resolve_sol; `stack` is the level-only
// walk's, the level's place in the policy is the context's current level path and depth.
uint32_t walk_policy_check_queue(const walk_stack_entry *stack, uint32_t depth, void *ctx);
uint32_t process_level_class_walk(const walk_stack_entry *stack, uint32_t depth, void *ctx);
// The checks after the walk: 1 to 3 levels, at most 1024 classes at the deepest level and the
// level above it, one top-level class in a three-level policy. Returns 0 or the code with
// `err_str` (QOS_RESOLVER_ERR_STR_LEN characters) written.
uint32_t qos_resolve_end_checks(const resolver_ctx *ctx, char *err_str, const char *policy_name);

// ---- Resolution ---------------------------------------------------------------------------------
// Resolves the policy against the interface bandwidth (kbps, not 0) into `*out`, which it writes
// only: the summary (refusal text included) and the records. Returns 0 with the rates readable
// and the summary filled; 22 for an invalid interface bandwidth, or a bundle bandwidth with a port
// bandwidth that is 0 or not kbps, and QOS_EA_ERR_INVALID for a missing out-parameter (nothing
// written in these cases); else the failure's code with `out->info.err_str` set and the rates not
// readable. A policy refused only for a bandwidth on the top class of a three-level policy
// (QOS_RESOLVER_FLAGS_NO_GRANDPARENT_BW, 0x4fe11800) still has its rates readable and its summary
// filled. Programs nothing; allocates only when `out` has no records yet and the pool is empty
// (QOS_EA_ERR_NOMEM when that fails).
// A refusal is logged (QOS_EA_VERIFY with the error text and the code's sentence) unless a
// qos_resolver_quiet lives.
uint32_t qos_resolve_policy(void *policy_handle, uint32_t ifh, rate_param intf_bw,
                            rate_param ancp_bw, uint32_t walk_flags, uint32_t egress,
                            qos_ea_resolution *out, uint32_t resolver_flags,
                            qos_port_shaper_pair *l1_shaper, rate_param igmp_bw,
                            rate_param min_shape_bw, rate_param bundle_bw, rate_param port_bw);

// While one lives, qos_resolve_policy logs no refusal: a show that re-resolves what is programmed
// answers the refusal to its reader instead. Main thread only.
struct qos_resolver_quiet {
    qos_resolver_quiet();
    ~qos_resolver_quiet();
    qos_resolver_quiet(const qos_resolver_quiet &) = delete;
    qos_resolver_quiet &operator=(const qos_resolver_quiet &) = delete;
};

// Returns 1 with `*rate_kbps` set when the policy is only a port shaper: one level, one class, and
// that class's only action a shaper, whose peak rate is converted to kbps against `reference`.
// Otherwise, or when the policy is unknown or the conversion fails, returns 0 and leaves
// `*rate_kbps` alone.
int is_port_shaper(const void *policy_handle, uint32_t *rate_kbps, rate_param reference);
