// WRED profiles of a class: the 152-byte WRED context built from the class's random-detect
// action, the curves it writes into the class's traffic-manager configuration, the WRED bytes
// of the class's classification hash result, the DSCP/EXP map kept in the resource manager's
// WRED offset table, and the (match type, value) arrays the statistics code asks for per curve.
//
// Keeps nothing of its own: the context lives in the class's `tmp` (byte 232), the curves in
// its `tm_config`, the colour maps, context type and offset-table index in its `class_info`.
// An offset-table index is reserved the first time a class's hash result is built for an add,
// is reused by every leaf whose queue belongs to that class, and is deleted once per distinct
// index when the interface's results are removed; the class's `wred_offset_idx` is then
// cleared (kept where the delete failed, for the repeated removal) while `wred_offset_show_idx`
// keeps the last index for the show path.
// Memory: the arrays of qos_ea_wred_fill_wred_type_value_array are allocated here with
// malloc and freed by the caller. Thread-safety: main thread only, within one policy walk or
// one results-programming pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/policy/qos_ea_action.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/qos_rate.h"
#include "platform/qos_client/plwkr.h"

// Hash-result programming actions that build WRED bytes; others write nothing.
constexpr uint32_t QOS_EA_ADD = 0;
constexpr uint32_t QOS_EA_EDM = 3;

// ---- The WRED context ---------------------------------------------------------------------
constexpr uint32_t WRED_MAX_CURVES = 4;
constexpr uint32_t WRED_DSCP_COLORS = 64;
constexpr uint32_t WRED_EXP_COLORS = 8;
constexpr uint32_t WRED_COLOR_MAP_BYTES = WRED_DSCP_COLORS + WRED_EXP_COLORS; // 72

// One curve: its minimum and maximum thresholds, bytes once converted.
struct wred_curve {
    rate_param min_th;
    rate_param max_th;
};
static_assert(sizeof(wred_curve) == 16);

// Little-endian wire record at byte 232 of `tmp`.
struct wred_ctx {
    uint32_t type;                         // QOS_WRED_CTX_*: 0..7, 9 while no profile set one
    uint8_t dscp_colors[WRED_DSCP_COLORS]; // curve per DSCP value
    uint8_t exp_colors[WRED_EXP_COLORS];   // curve per EXP value
    uint32_t num_curves;                   // 1..4
    wred_curve curves[WRED_MAX_CURVES];    // curve 0 is the default curve
    uint32_t fill_colors;                  // the last profile's values enter the colour maps
    uint32_t no_default_profile;           // 1 until a default profile (types 5, 6) is seen
};
static_assert(sizeof(wred_ctx) == 152);
static_assert(offsetof(wred_ctx, dscp_colors) == 4);
static_assert(offsetof(wred_ctx, exp_colors) == 68);
static_assert(offsetof(wred_ctx, num_curves) == 76);
static_assert(offsetof(wred_ctx, curves) == 80);
static_assert(offsetof(wred_ctx, fill_colors) == 144);
static_assert(offsetof(wred_ctx, no_default_profile) == 148);
static_assert(sizeof(wred_ctx) == sizeof(((tmp *)nullptr)->wred_ctx));

// The class's context inside its `tmp`; null without `tmp`.
wred_ctx *qos_ea_wred_ctx_of(class_info *ci);

// ---- WRED part of the traffic-manager class configuration (`tm_config`) -------------------
constexpr size_t TM_CFG_WRED_PRIORITY = 84;
constexpr size_t TM_CFG_WRED_DEFAULT_CURVE = 88;
constexpr size_t TM_CFG_WRED_ZERO = 92;
constexpr size_t TM_CFG_WRED_CURVE_CFG = 96;
constexpr size_t TM_CFG_WRED_END = 192; // bytes 92..191 are rebuilt on every pass

// One curve's record in `wred_curve_cfg`, curve c at TM_CFG_WRED_CURVE_CFG + 24 x c.
struct wred_curve_cfg {
    uint32_t wred_priority; // in curve 0's record when `wred_default_curve` is 1
    uint16_t spare_4;
    uint16_t drop_prob; // percent, 100 for every curve in use
    uint32_t spare_8;
    uint32_t min_th; // bytes
    uint32_t spare_16;
    uint32_t max_th; // bytes
};
static_assert(sizeof(wred_curve_cfg) == 24);
static_assert(offsetof(wred_curve_cfg, drop_prob) == 6);
static_assert(offsetof(wred_curve_cfg, min_th) == 12);
static_assert(offsetof(wred_curve_cfg, max_th) == 20);
static_assert(TM_CFG_WRED_CURVE_CFG + WRED_MAX_CURVES * sizeof(wred_curve_cfg) == TM_CFG_WRED_END);

constexpr uint16_t WRED_DROP_PROB_PERCENT = 100;

// ---- WRED bytes of the 66-byte hash result ------------------------------------------------
constexpr size_t HASH_RESULT_WRED_FLAG_BYTE = 1;
constexpr uint8_t HASH_RESULT_WRED_OFFSET_VALID = 0x04; // carries an offset-table index
constexpr size_t HASH_RESULT_WRED_NODE_WORD = 42;       // word 36 of the class's node handle
constexpr size_t HASH_RESULT_WRED_OFFSET_IDX = 46;      // context type 1
constexpr size_t HASH_RESULT_WRED_EXP = 50;             // context types 2 and 4
constexpr size_t HASH_RESULT_WRED_DSCP = 58;            // context types 0, 2, 3 (7: 2 bytes)
constexpr size_t NODE_HANDLE_WRED_WORD = 36;

// ---- Building the context and the curves --------------------------------------------------
// The action step of policy action processing for a queuing class with the WRED bit: builds the
// context from the class's `wred_action`, writes the curves into `tm_config` (bytes 84..191)
// and adds 0x0020 to `policy_flags` and the programming word. Reads the class's record and the
// summary (bundle scaling) of `res`.
// Returns 0, QOS_EA_ERR_INVALID for a missing record (null `res` or rates not readable) or class,
// QOS_EA_ERR_WRED_THRESHOLD for a curve whose minimum exceeds its maximum, or the context's
// failure.
qos_rc qos_ea_paction_wred(class_info *ci, if_qos *ifq, const qos_ea_resolution *res,
                           const walk_stack_entry *stack, uint32_t depth);
// Builds the class's `wred_ctx` from the walker's action data `wred`: the default curve from the
// queue limit, each default profile's thresholds, each user profile's curve (shared with an
// equal curve) and colours; sets `wred_curve_count`. Returns 0, QOS_EA_ERR_INVALID (empty action,
// no resolved rates, missing argument), QOS_EA_ERR_TOO_MANY_WRED, or the engine library's or the
// conversion's code. The context may be partly built on failure.
qos_rc qos_ea_process_wred_action(if_qos *ifq, class_info *ci, const qos_ea_resolution *res,
                                  const plwkr_wred_data *wred, const walk_stack_entry *stack,
                                  uint32_t depth);

// ---- Hash result and the WRED offset table ------------------------------------------------
// For actions QOS_EA_ADD and QOS_EA_EDM, writes the WRED bytes of `hash_result` (66 bytes) from
// `ci`, the class whose queue carries the WRED action, and copies the context type and colour
// maps into `ci`; context type 1 reserves (add) or reuses (EDM, valid bit included) an
// offset-table index. A class without the WRED bit writes nothing. Returns 0, QOS_EA_ERR_INVALID
// for a missing argument, or the offset table's code; any other action returns 0 at once.
qos_rc qos_ea_fill_wred_profile_offset_in_hash_result(uint32_t action, if_qos *ifq, class_info *ci,
                                                      uint8_t *hash_result);
// For QOS_EA_ADD: gives `hash_result` the class's offset-table index (byte 1 bit 2, bytes
// 46..49), reserving one on the interface's NP and writing the DSCP/EXP map under it when the
// class holds none yet; `wred_offset_idx` and `wred_offset_show_idx` then take it. A failed add
// gives the reserved index back and leaves `wred_offset_idx` 0. Returns 0 or the resource
// manager's code; other actions return 0.
qos_rc qos_ea_add_dscp_exp_wred_profile_offset_table_entry(uint32_t action, if_qos *ifq,
                                                           class_info *ci, uint8_t *hash_result);
// After the interface's hash entries are removed: deletes each distinct offset-table index that
// the record's classes `cl[0 .. num_classes - 1]` hold, once, and clears their
// `wred_offset_idx` where the delete succeeded (an index the table does not hold counts as
// deleted; the show index stays). Returns 0, QOS_EA_ERR_INVALID for a missing record or list
// entry, or the last failing delete's code.
qos_rc qos_ea_del_dscp_exp_wred_profile_offset_table_entry(if_qos *ifq, const qos_class_list &cl);
// Deletes the offset-table index `idx` of NP `np` (one no class holds); the table's code.
qos_rc qos_ea_wred_offset_free(uint32_t np, uint32_t idx);

// ---- Statistics -----------------------------------------------------------------------------
// One (match type, value) pair of a curve.
struct qos_ea_wred_type_value {
    uint32_t match_type;
    uint8_t value;
    uint8_t spare[3];
};
static_assert(sizeof(qos_ea_wred_type_value) == 8);
struct qos_ea_wred_type_value_array {
    uint32_t count;
    qos_ea_wred_type_value *entries; // malloc'd here, freed by the caller; null for 0 entries
};

// Fills `out` for curve `curve` of `ci`: curve 0 one entry {the default profile's type, 0} read
// from the class's actions `pclass`; a curve above 0 one entry per colour-map position that
// carries it (DSCP positions as DSCP or the context's own match type, then EXP). Returns 0,
// QOS_EA_ERR_INVALID (no WRED action, no default profile, missing argument) or 1 without memory.
qos_rc qos_ea_wred_fill_wred_type_value_array(qos_ea_wred_type_value_array *out,
                                              const class_info *ci, uint32_t curve,
                                              const plwkr_pclass *pclass);
