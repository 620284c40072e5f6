// Stand-in for the QoS engine capability library: what the line card's network-processor
// generation can do, and its generation-specific encodings. Every query of the engine's kind and
// limits (engine type, LAG-id count, key-manager policy maps, shaper floors, the verifier's
// capability flags, the level queue check, WRED contexts and colour maps, queue ids of a class
// result, L1 overhead, acos, the statistics library's inter-packet gap and rate intervals) is
// answered from the "engine" section of card.json, with defaults that depend on the engine type
// (docs/runtime-directory.md lists the keys and the defaults per type).
//
// Engine types 1 to 4 are generations; the rules that follow from the type alone (type 1 has no
// service fragments, shared policers or flow matches, ...) are not configurable and are asked
// through qos_ea_engine_supports().
//
// Records of other modules are taken by address with the layout documented at each function
// (the 152-byte WRED context, the 236-byte traffic-manager class result, the 66-byte hash
// result); the library reads and writes only the bytes named there.
//
// Keeps: the test settings (process-wide, changeable by tests and by the control command
// "qos_engine"); a setting takes the place of card.json's answer. Node-handle layout of this
// stand-in: u32 queue index at byte 0, u32 flags at byte 4 (bit 0: the queue has no exceed
// counter). Queue-base entry: u32 first queue statistics id at byte 0. Queue q's ids: transmit =
// base + 8q, exceed = transmit + 1, drops = transmit + 2 + k.
// Thread-safety: settings are atomics; card queries read the runtime's cached document; every
// other operation works only on the caller's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qos_client/plwkr.h"

// ---- Engine kind and limits ---------------------------------------------------------------
// Returns the engine type 1 to 4: the test setting when made, else "engine.type", else 1. A card
// value outside 1..4 is not a type: the default answers (qos_engine_card_errors() names it).
int qos_ea_get_engine_type();
// Returns the number of LAG ids of the engine ("engine.num_lag_ids", default 1024); a LAG id is
// valid below it, and the count itself means "no LAG id". Does not cache the answer.
uint32_t qos_ea_engine_get_num_lag_ids(void);
// Returns the engine's maximum number of key-manager policy maps
// ("engine.km_max_policy_maps", default 4096, at most 0xffff).
uint16_t qos_ea_engine_get_km_max_policy_map();
// Returns the card type of this line card ("node.card_type", default 0); stands in for the
// agent's card-type global. Does not check that the type is known.
uint32_t qos_ea_engine_card_type(void);

// ---- Rules by engine type -----------------------------------------------------------------
// Features that the engine type alone decides; the verifier asks before it accepts them.
enum qos_ea_engine_feature : uint32_t {
    QOS_ENGINE_FEAT_SERVICE_FRAGMENT,    // service-fragment policies: not on type 1
    QOS_ENGINE_FEAT_SHARED_POLICER,      // shared policer buckets: not on type 1
    QOS_ENGINE_FEAT_FLOW_MATCH,          // flow-key and admission-control matches: not on type 1
    QOS_ENGINE_FEAT_COLOR_AWARE_POLICER, // colour-aware policers: not on types 1 and 2
    QOS_ENGINE_FEAT_PRIORITY_ABOVE_3,    // priority levels 4 to 7: types 3 and 4 only
    QOS_ENGINE_FEAT_FLOW_QOS,            // flow QoS (show summary): types 2, 3 and 4
    QOS_ENGINE_FEAT_COUNT
};
// Returns true when an engine of `engine_type` supports `feature`; false for a type outside 1..4
// or an unknown feature.
bool qos_ea_engine_type_supports(int engine_type, qos_ea_engine_feature feature);
// The same for this line card's engine type (qos_ea_get_engine_type()).
bool qos_ea_engine_supports(qos_ea_engine_feature feature);

// ---- Capability flags (card.json, defaults by type) --------------------------------------
// True when policies may be attached to NP-virtual interfaces (BVI, GRE) that exist on every
// network processor ("engine.all_np_virtual_interface").
bool qos_ea_engine_is_all_np_virtual_interface_supported(void);
// Non-zero when the engine polices at the top level of a three-level policy
// ("engine.three_level_policer"); the verifier then refuses policers in the middle level instead.
int qos_ea_engine_is_3_level_policer_supported(void);
// Non-zero when a VLAN or inner-VLAN match is supported on this interface: `is_main_intf` is the
// main-interface flag, `l2_flag_clear` is 1 when the attachment header's L2 flag (0x2) is clear.
// "engine.vlan_match": "all", "main_or_l3" (main interfaces and L3 sub-interfaces), "main" or
// "none".
int qos_ea_engine_is_vlan_match_supported(uint32_t is_main_intf, uint32_t l2_flag_clear);
// True when a bandwidth change must reprogram the hash results ("engine.hash_results_modify").
bool qos_ea_engine_is_hash_results_modify_required(void);

// ---- Resolver floors and checks -----------------------------------------------------------
// The engine's smallest shaper rate in kbps ("engine.min_shape_rate_kbps").
uint32_t qos_ea_engine_get_min_shape_rate(void);
// The engine's smallest shaper burst in bytes ("engine.min_shape_burst_bytes").
uint32_t qos_ea_engine_get_min_shape_burst(void);
// `counts`: the own-queue counts of one level, [0..6] priority levels 1..7, [7] without
// priority. Returns non-zero when the engine can build the level: no priority level above
// "engine.max_priority_queues" queues and no more than "engine.max_level_queues" queues in all.
// A null `counts` answers 0.
int qos_ea_engine_child_queue_is_valid(const uint8_t counts[8]);
// May rewrite the queue type code at `queue` of a class in direction `dir` (0 ingress, 1
// egress): with "engine.ingress_prio_queues" false an ingress class that would use the
// interface's priority queue (types 16..22) uses its default queue (0). Does nothing with a null
// `queue`.
void qos_ea_engine_queue_override(uint8_t dir, uint32_t *queue);

// ---- WRED contexts and colour maps --------------------------------------------------------
// WRED profile types: the policy walker's numbering (platform/qos_client/plwkr.h). Type 0 and
// types above 7 are no profile any engine builds.
constexpr uint32_t QOS_WRED_TYPE_DSCP = PLWKR_WRED_DSCP;
constexpr uint32_t QOS_WRED_TYPE_PREC = PLWKR_WRED_PREC;
constexpr uint32_t QOS_WRED_TYPE_EXP = PLWKR_WRED_EXP;
constexpr uint32_t QOS_WRED_TYPE_COS = PLWKR_WRED_COS;
constexpr uint32_t QOS_WRED_TYPE_DEFAULT_THRESH = PLWKR_WRED_DEFAULT_THRESHOLDS;
constexpr uint32_t QOS_WRED_TYPE_DEFAULT = PLWKR_WRED_DEFAULT;
constexpr uint32_t QOS_WRED_TYPE_DISCARD_CLASS = PLWKR_WRED_DISCARD_CLASS;
constexpr uint32_t QOS_WRED_TYPE_MAX = 8;

// WRED context types (the first word of the context) and what their colour maps hold:
// 0 precedence (dscp_colors[0..7] by precedence), 1 full DSCP and EXP map (kept in the resource
// manager's WRED offset table), 2 precedence and EXP, 3 CoS (dscp_colors[0..7] by CoS), 4 EXP
// (exp_colors), 5 and 6 default profiles only (no map), 7 discard class (dscp_colors[0..1]),
// 9 no profile yet. Without "engine.wred_full_dscp_map" a DSCP profile is kept by precedence
// (DSCP >> 3): context 0, or 2 with EXP.
constexpr uint32_t QOS_WRED_CTX_PREC = 0;
constexpr uint32_t QOS_WRED_CTX_DSCP_EXP_TABLE = 1;
constexpr uint32_t QOS_WRED_CTX_PREC_EXP = 2;
constexpr uint32_t QOS_WRED_CTX_COS = 3;
constexpr uint32_t QOS_WRED_CTX_EXP = 4;
constexpr uint32_t QOS_WRED_CTX_DEFAULT_THRESH = 5;
constexpr uint32_t QOS_WRED_CTX_DEFAULT = 6;
constexpr uint32_t QOS_WRED_CTX_DISCARD_CLASS = 7;
constexpr uint32_t QOS_WRED_CTX_NONE = 9;

// The WRED context these functions take by address (152 bytes, little-endian; the record
// belongs to the WRED profile code): u32 type at 0, u8 dscp_colors[64] at 4, u8 exp_colors[8]
// at 68, u32 num_curves at 76, curves at 80, u32 fill_colors at 144, u32 no_default_profile at
// 148. The library reads and writes only the type and the two colour maps.
constexpr uint32_t QOS_WRED_CTX_BYTES = 152;

// Returns 0 when one class's WRED statements fit the engine: `type_mask` has bit t for every
// profile type t used, `num_pairs` counts their distinct (minimum, maximum) threshold pairs.
// More pairs than "engine.wred_max_curves": 0x4fe14c00 (too many WRED curves); a type above 6,
// or user profile types that share no context type: QOS_EA_ERR_INVALID.
uint32_t qos_ea_engine_verify_wred_fields(uint32_t type_mask, uint32_t num_pairs);
// Makes the context at `ctx` hold profiles of `profile_type` besides those it holds: sets the
// context type, and `*fill_colors` to 1 when the profile's match values go into the colour maps
// (user profiles) or 0 (default profiles). Returns 0, 22 for a missing argument, or
// QOS_EA_ERR_INVALID when no context type holds both (the context is then unchanged).
int qos_ea_engine_set_wred_class_ctx(void *ctx, uint32_t profile_type, uint32_t *fill_colors);
// Enters `colour` (curve 0..3) for the match values `first`..`second` (one value when `second`
// is below `first`) of a profile of `profile_type` into the colour maps of `ctx`. Returns 0
// (default profiles enter nothing) or 22 for a missing context, a colour above 3 or a value
// outside the type's range (DSCP 0..63, precedence, EXP and CoS 0..7, discard class 0..1); on a
// refusal nothing is written.
int qos_ea_engine_fill_wred_color(uint32_t profile_type, uint8_t first, uint8_t second,
                                  uint32_t colour, void *ctx);

// ---- Classification results ---------------------------------------------------------------
// From the 236-byte traffic-manager class result at `node_result`, the queue-id pair of the
// class's queue: fid0 = the word at "engine.qid_offset" + 4 (the queue id), fid1 = the word at
// "engine.qid_offset" (default 104). Returns 0 or QOS_EA_ERR_INVALID for a missing argument.
int qos_ea_engine_get_qid_from_node_result(const void *node_result, uint32_t *fid0, uint32_t *fid1);
// Adjusts the acos bits (byte 2 bits 0-1) of the 66-byte hash result at `hash_result`: with
// `min_bw_flag` set (the class's queuing parent guarantees a minimum bandwidth) a class without
// priority (acos 3) takes "engine.acos_with_min_bw" when the card gives it. Nothing else changes.
void qos_ea_engine_update_acos(uint32_t min_bw_flag, void *hash_result);
// The L1 overhead in bytes that a hash result carries for a configured per-packet overhead of
// `configured` bytes: the configured value plus "engine.l1_overhead_adjust_bytes", held to the
// 6-bit field of the result (-63..63). The sign is the caller's to encode.
int qos_ea_get_l1_overhead(int16_t configured);

// ---- Show data ------------------------------------------------------------------------------
// Fills the policy view's per-class lists from the hardware configurations read back
// (`cfg_reply`: u32 status at 0, 1 = good, then one 49700-byte configuration per class). This
// stand-in keeps no configuration to decode: it checks its arguments and the reply's status and
// leaves the view, `class_info_array` and the three outs untouched. Returns 0, or
// QOS_EA_ERR_INVALID for a missing argument or a reply whose status is not good (fault
// "qos_ea_engine_fill_bags").
int qos_ea_engine_fill_bags(const void *if_qos, uint32_t flags, void *const *class_info_array,
                            void *policy_view, const void *cfg_reply, uint8_t **encoded,
                            uint32_t *encoded_len, void *st_v2);

// ---- Statistics arithmetic ----------------------------------------------------------------
// Returns bytes corrected for the inter-packet gap: bytes + pkts x the gap (the test setting,
// else "engine.ipg_bytes", else 0; kind 0 transmit, 1 exceed, 2 drop; egress 1 for egress),
// saturating.
uint64_t qos_ea_engine_adjust_IPG_bytes(uint64_t pkts, uint64_t bytes, int kind, int egress);
// Minimum rate interval and processing interval, ms: the test setting, else
// "engine.rate_min_intv_ms" / "engine.rate_processing_intv_ms", else 500 and 1000.
uint32_t qos_ea_engine_get_rate_min_intv();
uint32_t qos_ea_engine_get_rate_processing_intv();
// Message form: transmit id, exceed id (0 none) and up to four drop ids; 0 or an error code.
int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t *conform_id, uint32_t *exceed_id,
                                             uint32_t *drop_ids, int flags);
// Direct-call form: also the class's stats id; out: transmit id and the first drop id.
int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t stats_id, uint32_t *conform_id,
                                             uint32_t *first_drop_id);

// ---- Settings (tests, control socket) -----------------------------------------------------
void qos_engine_set_type(int type);
// Drops the engine type setting, so that card.json answers again.
void qos_engine_clear_type();
void qos_engine_set_ipg_bytes(uint32_t bytes_per_pkt);
void qos_engine_set_rate_intervals(uint32_t min_ms, uint32_t processing_ms);
// Drops every setting (type, gap, intervals), so that card.json answers everything again.
void qos_engine_clear_settings();
// Writes a node handle of this stand-in's layout.
void qos_engine_make_node_handle(void *node_handle, uint32_t queue_index, bool has_exceed);
// Returns one text per malformed key of card.json's "engine" section, naming the key ("card.json
// engine.type: 7 is not a number in 1..4"); empty when the section is sound or absent.
std::vector<std::string> qos_engine_card_errors();
