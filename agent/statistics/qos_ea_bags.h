// The agent's bags: the records that statistics replies and structured show data travel in,
// their bag descriptors (one exported constant object per bag, named after the bag with the suffix
// _bag), the two registration batches and the capability record's fixed values.
//
// Every record is declared with its fields in schema order at their natural alignment; the
// descriptors' layout tables are taken from these declarations. A counted array is two fields,
// <name>_len and <name>_val; an enumeration is a 32-bit word; a text is a char pointer (bounded
// texts hold at most the bound including the NUL), an inline text a char array. Records of the
// show policy's class list are linked by `next`.
//
// Keeps nothing: the descriptors are constants. Memory: what the encoder's decoder allocates below
// a record is released with bag_free_indirections(record, &<bag>_bag). Thread-safety: the
// registration functions take the bag service's lock; the rest is constant.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/bag/bag.h"

// Forward declarations for pointers (and for the self-referencing list records).
struct policy_param_uint32_st;
struct qos_param;
struct shape_user_cfg_bw;
struct cir_shape_params_v2;
struct pir_shape_params_v2;
struct shaper_params_v2;
struct shaper_params_v1;
struct cfg_police;
struct police_params_show;
struct wfq_params;
struct wred_curve_params_v2;
struct wred_curve_params_v1;
struct wred_params_v2;
struct wred_params_v1;
struct queue_params;
struct queue_limit_params_v2;
struct queue_limit_params_v1;
struct mark_action;
struct mark_action_per_category;
struct class_mark_actions;
struct qos_show_ea_st_v2;
struct qos_show_ea_st_v1;
struct intf_config_programed;
struct qos_show_ea_header_st;
struct qos_show_ea_policy;
struct qos_ea_capability;
struct gen_stats_st;
struct color_class_stats_st;
struct police_stats_st;
struct cac_stats_st;
struct iphc_stats_st;
struct q_stats_st;
struct red_label_st;
struct red_profile_stats;
struct qos_stats;
// The declaration is needed ahead of the definition because the two records refer to each other:
// qos_stats points to an array of class_stats, and class_stats points back to a qos_stats through
// ChildPolicy.
struct class_stats;
struct policy_stats_service_info;
struct policy_stats_service_info_bulk;

// $6
struct policy_param_uint32_st {
    // Has the same two-word shape as qos_param but is a separate type, used for the queue length
    // arrays of q_stats_st. The two are not interchangeable in code even though their layouts
    // match.
    uint32_t value;
    uint32_t unit;
};

// $23
struct qos_param {
    // The type fixes no unit, so two of these can be compared by Value only after their Units have
    // been checked. Value tops out at 4294967295: a rate of 10 Gbit/s counted in single bits per
    // second does not fit and needs a coarser Unit.
    uint32_t Value;
    uint32_t Unit;
};

// $24
struct shape_user_cfg_bw {
    qos_param MinimumRate;
};

// $25
struct cir_shape_params_v2 {
    // Each member is a pointer, even the plain integers, so a null can express "not given"
    // separately from a value of 0. Code that reads the record has to test each pointer before
    // following it.
    uint32_t *ChunkID;
    uint16_t *ProfileID;
    uint16_t *ScaleFactor;
    qos_param *CIR;
    shape_user_cfg_bw *ConfigBandwidth;
    qos_param *CBS;
};

// $26
struct pir_shape_params_v2 {
    uint32_t *ChunkID;
    uint16_t *ProfileID;
    uint16_t *ScaleFactor;
    qos_param *PIR;
    qos_param *PBS;
};

// $27
struct shaper_params_v2 {
    // The type word and the shape pointer of each direction are separate members, and nothing in
    // the record ties them together. A non-zero type therefore does not prove that the pointer is
    // set, and CIR and PIR have to be tested independently.
    uint32_t CIRShapeType;
    cir_shape_params_v2 *CIRShape;
    uint32_t PIRShapeType;
    pir_shape_params_v2 *PIRShape;
};

// $28
struct shaper_params_v1 {
    // Unlike the v2 shaper, the rates and bursts are embedded by value, so they are present in
    // every record and only ConfigBandwidth can be null. One ProfileID serves the whole record,
    // where v2 has one pointer per direction.
    qos_param CIR;
    shape_user_cfg_bw *ConfigBandwidth;
    qos_param CBS;
    qos_param PIR;
    qos_param PBS;
    uint16_t ProfileID;
};

// $29
struct cfg_police {
    // AverageRate and ConformBurst are embedded, while PeakRate and ExceedBurst are pointers that
    // can be null. A policer with a single rate can thus leave the second pair out instead of
    // sending zeros.
    qos_param AverageRate;
    qos_param *PeakRate;
    qos_param ConformBurst;
    qos_param *ExceedBurst;
};

// $30
struct police_params_show {
    uint32_t PolicerType;
    qos_param CIR;
    qos_param CBS;
    qos_param *PIR;
    qos_param *PBS;
    uint32_t ProfileID;
    // Embedded by value, so cfg_police must stay defined above this record; a forward declaration
    // would not be enough. Its two pointers are reached through this record and need their own
    // null checks.
    cfg_police PoliceConfigParameters;
};

// $31
struct wfq_params {
    uint32_t ProfileID;
    uint32_t CommittedWeight;
    // The 16-bit member is followed by a record aligned to 4 bytes, so two padding bytes come
    // after it: ExcessWeight sits at offset 8 and ParentBandwidth at 12, not 10. Reordering or
    // resizing members here shifts the offsets the layout tables are taken from.
    uint16_t ExcessWeight;
    qos_param ParentBandwidth;
    qos_param Bandwidth;
    uint16_t ExcessRatio;
    uint32_t *ChunkID;
    uint8_t Level;
};

// $32
struct wred_curve_params_v2 {
    // The three indexes belong to the single curve, so curves of one class can differ in them.
    // They fill 6 bytes and MinThreshold starts at offset 8, after two bytes of padding.
    uint16_t AbsoluteIndex;
    uint16_t TemplateID;
    uint16_t CurveID;
    qos_param MinThreshold;
    // The threshold in use and the configured one are kept side by side, each with its own Unit,
    // so the two may be expressed differently and should not be compared by Value alone.
    qos_param MinThresholdUserConfig;
    qos_param MaxThreshold;
    qos_param MaxThresholdUserConfig;
    char *Match;
    char *ExpMatch;
};

// $33
struct wred_curve_params_v1 {
    // Carries no indexes of its own, unlike the v2 curve; the v1 identifiers sit once in
    // wred_params_v1 and apply to the whole set of curves.
    qos_param MinThreshold;
    qos_param MinThresholdUserConfig;
    qos_param MaxThreshold;
    qos_param MaxThresholdUserConfig;
    char *Match;
};

// $34
struct wred_params_v2 {
    uint32_t Type;
    // A second count, 16 bits wide, next to the array's own 32-bit Curve_len. Walk Curve_val by
    // Curve_len, since that is the length paired with the pointer; Curves is a separate member
    // that the type does not keep equal to it.
    uint16_t Curves;
    uint32_t Curve_len;
    wred_curve_params_v2 *Curve_val;
};

// $35
struct wred_params_v1 {
    uint32_t Type;
    uint16_t Curves;
    uint32_t Curve_len;
    wred_curve_params_v1 *Curve_val;
    // These three members exist only in the v1 form. In v2 the corresponding place is the curve
    // itself, so code shared between the versions cannot read identifiers at this level.
    uint8_t TableID;
    uint32_t ProfileID;
    uint32_t ScalingProfileID;
};

// $36
struct queue_params {
    uint32_t QueueID;
    uint32_t QueueType;
    char *ClassName;
};

// $37
struct queue_limit_params_v2 {
    qos_param QueueLimit;
    qos_param *ConfigQueueLimit;
    // The v2 form identifies the limit by three 16-bit indexes, the v1 form by two 32-bit profile
    // identifiers. The first two members are the same in both, but the records differ in size and
    // must not be cast to each other.
    uint16_t AbsoluteIndex;
    uint16_t TemplateID;
    uint16_t CurveID;
};

// $38
struct queue_limit_params_v1 {
    qos_param QueueLimit;
    qos_param *ConfigQueueLimit;
    uint32_t ProfileID;
    uint32_t ScalingProfileID;
};

// $39
struct mark_action {
    // One byte followed by a 32-bit word: ActionOpcode starts at offset 4 and the record takes 8
    // bytes. Clear the whole record before filling it if its bytes are ever compared or copied
    // out, as the three bytes between are padding.
    uint8_t MarkValue;
    uint32_t ActionOpcode;
};

// $40
struct mark_action_per_category {
    uint32_t MarkDetails_len;
    mark_action *MarkDetails_val;
    // Applies to the whole array, whereas ActionOpcode is held per entry. Two marks in one
    // category therefore share this word but can have different opcodes.
    uint32_t ActionType;
};

// $41
struct class_mark_actions {
    // Eight independent pointers, four for the class and four of the same kind with the Parent
    // prefix. A null means that the category has no marks, which is distinct from a category that
    // is present with MarkDetails_len of 0.
    mark_action_per_category *ChildMark;
    mark_action_per_category *PoliceConform;
    mark_action_per_category *PoliceExceed;
    mark_action_per_category *PoliceViolate;
    mark_action_per_category *ParentMark;
    mark_action_per_category *ParentPoliceConform;
    mark_action_per_category *ParentPoliceExceed;
    mark_action_per_category *ParentPoliceViolate;
};

// $42
struct qos_show_ea_st_v2 {
    // Link to the next class of the same version; the list ends at null. A v2 list cannot hold v1
    // records, because the pointer type is the record's own.
    qos_show_ea_st_v2 *next;
    uint8_t ClassLevel;
    char *ClassName;
    char *PolicyName;
    char *ParentPolicyName;
    char *ParentClassName;
    queue_params *Queue;
    // Queue limit, Shape and WRED are the members whose types differ from the v1 record. All three
    // are pointers at the same offsets in both versions, so treating one record as the other would
    // find a pointer but misread what it points to.
    queue_limit_params_v2 *QueueLimitParameters;
    shaper_params_v2 *Shape;
    police_params_show *Police;
    wfq_params *WFQ;
    wred_params_v2 *WRED;
    class_mark_actions *Mark;
};

// $43
struct qos_show_ea_st_v1 {
    // Matches the v2 record member for member except for the link and the three versioned
    // pointers. A member added to one version normally needs adding to the other to keep them
    // parallel.
    qos_show_ea_st_v1 *next;
    uint8_t ClassLevel;
    char *ClassName;
    char *PolicyName;
    char *ParentPolicyName;
    char *ParentClassName;
    queue_params *Queue;
    queue_limit_params_v1 *QueueLimitParameters;
    shaper_params_v1 *Shape;
    police_params_show *Police;
    wfq_params *WFQ;
    wred_params_v1 *WRED;
    class_mark_actions *Mark;
};

// $44
struct intf_config_programed {
    // Four embedded pairs and no pointers, so the record is flat: 32 bytes, with nothing below it
    // to allocate or release.
    qos_param PortConfigBandwidth;
    qos_param ANCPConfigBandwidth;
    qos_param ANCPProgrammedBandwidth;
    qos_param PortShaperRate;
};

// $45
struct qos_show_ea_header_st {
    // At 16 bits the count reaches 65535 at most, and a larger total would wrap. The class lists
    // carry no count themselves and are walked through `next` until null.
    uint16_t Classes;
    char *PolicyName;
    intf_config_programed *InterfaceParameters;
    qos_param ProgrammedBandwidth;
};

// $46
struct qos_show_ea_policy {
    qos_show_ea_header_st Header;
    // The two lists have separate heads, one per record version, and the type does not exclude
    // both being set or both being null. A reader has to test each head and walk it with the
    // matching record type.
    qos_show_ea_st_v1 *Policy;
    qos_show_ea_st_v2 *PolicyGorsel;
};

// $47
struct qos_ea_capability {
    // Twelve 32-bit words without pointers, 48 bytes in all, so a caller can keep the record on
    // its stack and has nothing to release after it is filled.
    uint32_t MaxPolicyMaps;
    uint32_t MaxPolicyHierarchy;
    uint32_t MaxPolicyNameLength;
    uint32_t MaxClassesPerChildPolicy;
    uint32_t MaxClassesPerPolicy;
    uint32_t MaxClassesPerGrandParentPolicy;
    uint32_t MaxPoliceActionsPerClass;
    uint32_t MaxMarkingActionsPerClass;
    uint32_t MaxMatchesPerClass;
    uint32_t MaxClassmapNameLength;
    uint32_t MaxBundleMembers;
    uint32_t MaxInstanceNameLength;
};

// $59
struct gen_stats_st {
    uint64_t TransmitPackets;
    uint64_t TransmitBytes;
    uint64_t TotalDropPackets;
    uint64_t TotalDropBytes;
    // The rates are 32-bit while the packet and byte counters around them are 64-bit. Three rates
    // end at offset 44, so PrePolicyMatchedPackets starts at 48 after four bytes of padding.
    uint32_t TotalDropRate;
    uint32_t MatchDataRate;
    uint32_t TotalTransmitRate;
    uint64_t PrePolicyMatchedPackets;
    uint64_t PrePolicyMatchedBytes;
};

// $60
struct color_class_stats_st {
    // Six groups of packets, bytes and rate, one for each pairing in which the second colour is
    // the same as the first or worse: conform has three, exceed two and violate one. Each group
    // takes 24 bytes including padding, 144 in total.
    uint64_t ConformClassConformPackets;
    uint64_t ConformClassConformBytes;
    uint32_t ConformClassConformRate;
    uint64_t ConformClassExceedPackets;
    uint64_t ConformClassExceedBytes;
    uint32_t ConformClassExceedRate;
    uint64_t ConformClassViolatePackets;
    uint64_t ConformClassViolateBytes;
    uint32_t ConformClassViolateRate;
    uint64_t ExceedClassExceedPackets;
    uint64_t ExceedClassExceedBytes;
    uint32_t ExceedClassExceedRate;
    uint64_t ExceedClassViolatePackets;
    uint64_t ExceedClassViolateBytes;
    uint32_t ExceedClassViolateRate;
    uint64_t ViolateClassViolatePackets;
    uint64_t ViolateClassViolateBytes;
    uint32_t ViolateClassViolateRate;
};

// $61
struct police_stats_st {
    uint64_t DropPackets;
    uint64_t DropBytes;
    uint64_t ConformPackets;
    uint64_t ConformBytes;
    uint64_t ExceedPackets;
    uint64_t ExceedBytes;
    uint64_t ViolatePackets;
    uint64_t ViolateBytes;
    uint64_t ParentDropPackets;
    uint64_t ParentDropBytes;
    uint32_t ConformRate;
    uint32_t ExceedRate;
    uint32_t ViolateRate;
    // Held by pointer, so a policer without per-colour counters can leave the 144-byte record out
    // with a null.
    color_class_stats_st *ColorClassStats;
};

// $62
struct cac_stats_st {
    uint64_t DropPackets;
    uint64_t DropBytes;
    uint32_t DropRates;
    uint64_t Admitpackets;
    uint64_t AdmitBytes;
    uint32_t AdmitRates;
};

// $63
struct iphc_stats_st {
    uint64_t NonTCP_TotalOutPackets;
    uint64_t NonTCP_TotalOutBytes;
    uint64_t NonTCP_BytesSaved;
    uint64_t NonTcp_CompressedPacketsOut;
    uint32_t NonTCP_BytesSentRate;
    uint64_t NonTCP_FullHeaderPacketsOut;
    uint64_t TCP_TotalOutPackets;
    uint64_t TCP_TotalOutBytes;
    uint64_t TCP_BytesSaved;
    uint64_t TCP_CompressedPacketsOut;
    uint32_t TCP_BytesSentRate;
    uint64_t TCP_FullHeaderPacketsOut;
};

// $64
struct q_stats_st {
    uint32_t QueueID;
    uint64_t TailDropPackets;
    uint64_t TailDropBytes;
    // The ATM drop counters appear twice: here as plain values, which are always present, and
    // below as pointers, which can be null. Code that fills or reads them has to choose the form
    // deliberately, as nothing links the two.
    uint64_t atm_clp0_drop_pkts;
    uint64_t atm_clp0_drop_bytes;
    uint64_t atm_clp1_drop_pkts;
    uint64_t atm_clp1_drop_bytes;
    uint64_t *ATM_CLP0DropPackets;
    uint64_t *ATM_CLP0DropBytes;
    uint64_t *ATM_CLP1DropPackets;
    uint64_t *ATM_CLP1DropBytes;
    // The three length figures are counted arrays of value and unit pairs, so one queue can report
    // the same length in several units. A reader should pick the entry by its unit rather than
    // assume index 0.
    uint32_t QueueInstanceLength_len;
    policy_param_uint32_st *QueueInstanceLength_val;
    uint32_t QueueAverageLength_len;
    policy_param_uint32_st *QueueAverageLength_val;
    uint32_t QueueMaxLength_len;
    policy_param_uint32_st *QueueMaxLength_val;
    uint32_t QueueDropThreshold;
    uint32_t ForcedWREDStatsDisplay;
    uint64_t RandomDropPackets;
    uint64_t RandomDropBytes;
    uint64_t MaxThresholdPackets;
    uint64_t MaxThresholdBytes;
    uint64_t ConformPackets;
    uint64_t ConformBytes;
    uint64_t ExceedPackets;
    uint64_t ExceedBytes;
    uint32_t ConformRate;
    uint32_t ExceedRate;
};

// $65
struct red_label_st {
    uint32_t WREDType;
    uint8_t value;
};

// $66
struct red_profile_stats {
    char *ProfileTitle;
    // Several labels can share one profile, each with its own WREDType, while the counters below
    // are for the profile as a whole and cannot be split by label.
    uint32_t REDLabel_len;
    red_label_st *REDLabel_val;
    uint64_t REDTransmitPackets;
    uint64_t REDTransmitBytes;
    uint64_t RandomDropPackets;
    uint64_t RandomDropBytes;
    uint64_t MaxThresholdPackets;
    uint64_t MaxThresholdBytes;
    uint64_t RED_ECNMarkedPackets;
    uint64_t RED_ECNMarkedBytes;
};

// $67
struct qos_stats {
    // Stored inline, so text beyond 41 characters plus the NUL has to be cut by the writer. With
    // 8-byte pointers the array ends at offset 42 and PolicyName starts at 48.
    char NodeName[42];
    char *PolicyName;
    char *SubscriberGroup;
    uint32_t State;
    char *StateDescription;
    uint32_t class_stats_len;
    class_stats *class_stats_val;
    uint32_t Satid;
    uint64_t PolicyTimestamp;
};

// $68
struct class_stats {
    // A 64-bit mask, so bits above 31 must be built from a 64-bit constant: shifting a plain int 1
    // by 40 is undefined, while a uint64_t 1 shifted by 40 works.
    uint64_t CounterValidityBitmask;
    char *ClassName;
    uint8_t system_added_default_class;
    uint32_t *SharedQueueID;
    char *QueueDescr;
    uint32_t CACState;
    gen_stats_st GeneralStats;
    uint32_t QueueStatsArray_len;
    q_stats_st *QueueStatsArray_val;
    uint32_t PoliceStatsArray_len;
    police_stats_st *PoliceStatsArray_val;
    uint32_t WREDStatsArray_len;
    red_profile_stats *WREDStatsArray_val;
    iphc_stats_st *IphcStats;
    // Makes the statistics a tree: a class can hold a whole nested policy, whose classes can hold
    // further ones. Code that walks the record has to recurse and stop at a null ChildPolicy.
    qos_stats *ChildPolicy;
    cac_stats_st *CACStats;
};

// $69
struct policy_stats_service_info {
    // The policy record is embedded, not pointed to, so an array of these holds each top record in
    // place, while the classes and texts beneath it are still separate allocations.
    qos_stats stats;
    char ifname[64];
    uint16_t dir;
    uint32_t serv_pol_index;
    uint32_t stats_bag_size;
};

// $70
struct policy_stats_service_info_bulk {
    uint32_t bulk_stats_len;
    policy_stats_service_info *bulk_stats_val;
};

// ---- Bag descriptors ------------------------------------------------------------------------
extern const bag_descriptor red_profile_stats_bag;
// The nested statistics records, such as class_stats and q_stats_st, have no descriptor exported
// here, so they are reached through this bag and not encoded on their own.
extern const bag_descriptor qos_stats_bag;
extern const bag_descriptor policy_stats_service_info_bag;
extern const bag_descriptor policy_stats_service_info_bulk_bag;
extern const bag_descriptor qos_param_bag;
extern const bag_descriptor shape_user_cfg_bw_bag;
extern const bag_descriptor cir_shape_params_v2_bag;
extern const bag_descriptor pir_shape_params_v2_bag;
extern const bag_descriptor shaper_params_v2_bag;
extern const bag_descriptor shaper_params_v1_bag;
extern const bag_descriptor cfg_police_bag;
// Departs from the record-name pattern: the record declared above is police_params_show, so a
// search for that name with _bag added does not find this descriptor.
extern const bag_descriptor police_params_bag;
extern const bag_descriptor wfq_params_bag;
extern const bag_descriptor wred_curve_params_v2_bag;
extern const bag_descriptor wred_curve_params_v1_bag;
extern const bag_descriptor wred_params_v2_bag;
extern const bag_descriptor wred_params_v1_bag;
extern const bag_descriptor queue_params_bag;
extern const bag_descriptor queue_limit_params_v2_bag;
extern const bag_descriptor queue_limit_params_v1_bag;
extern const bag_descriptor mark_action_bag;
extern const bag_descriptor mark_action_per_category_bag;
extern const bag_descriptor class_mark_actions_bag;
extern const bag_descriptor qos_show_ea_st_v2_bag;
extern const bag_descriptor qos_show_ea_st_v1_bag;
extern const bag_descriptor intf_config_programed_bag;
extern const bag_descriptor qos_show_ea_header_st_bag;
extern const bag_descriptor qos_show_ea_policy_bag;
extern const bag_descriptor qos_ea_capability_bag;

// The description libraries that name the bags' types for decoders.
extern const char *const qos_ea_stats_bag_library;
extern const char *const qos_ea_show_bag_library;

// ---- Registration -------------------------------------------------------------------------
// Registers the four statistics bags in one batch: bag_register_start's failure is returned at
// once; at the first failing bag_register the batch is aborted and that result returned (none of
// the batch stays registered); otherwise bag_register_end's result.
qos_rc bag_register_all_qos_policy_stats_bags();
// The same for the 25 show bags.
qos_rc bag_register_all_qos_ea_show_bags();

// ---- Capability record --------------------------------------------------------------------
// Fills the capability record with the line card's fixed limits; QOS_EA_ERR_INVALID for null.
qos_rc qos_ea_edm_populate_capability_info(qos_ea_capability *node_caps);
