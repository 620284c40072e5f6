/*
 * Derives the descriptors of the agent's statistics and show records from one table at compile
 * time, and registers them in two batches at run time. A row of the table holds a record type's
 * number, size, field offsets and schema text, and the types it depends on are found by reading
 * the "$N" references out of that text. For a bag's top type the code collects the types it
 * reaches and puts them in one order, from which the layout and both joined texts are made, so the
 * three cannot disagree. The descriptors point into constant static data and need no set-up before
 * registration. Apart from the bags, the last function fills in fixed capability limits.
 */
#include "agent/statistics/qos_ea_bags.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace
{

// The two names are arrays, not pointers, so that their addresses are constants: the descriptors
// below are initialised at compile time and store them directly.
constexpr char stats_library[] = "libqos_policy_stats_bags.so";
constexpr char show_library[] = "libqos_ea_show_bags.so";

} // namespace

// These pointers give code outside the unnamed namespace the same names the bags carry. The bag
// helpers take the arrays and not these pointers, because a const pointer that is not constexpr
// cannot be read in a constant initialiser.
const char *const qos_ea_stats_bag_library = stats_library;
const char *const qos_ea_show_bag_library = show_library;

namespace
{

// Field offsets of every record, in schema order.
constexpr uint64_t off_6[] = {offsetof(policy_param_uint32_st, value),
                              offsetof(policy_param_uint32_st, unit)};
// An offset list is matched to its schema text by position alone: Value then Unit here answers
// {Value}D{Unit}[qos_unit_type_en]e in the row of type 23. The compiler rejects a member that does
// not exist, but nothing in this code compares the order or the count with the text, so a field
// added, removed or moved has to change in both places.
constexpr uint64_t off_23[] = {offsetof(qos_param, Value), offsetof(qos_param, Unit)};
constexpr uint64_t off_24[] = {offsetof(shape_user_cfg_bw, MinimumRate)};
constexpr uint64_t off_25[] = {
    offsetof(cir_shape_params_v2, ChunkID),         offsetof(cir_shape_params_v2, ProfileID),
    offsetof(cir_shape_params_v2, ScaleFactor),     offsetof(cir_shape_params_v2, CIR),
    offsetof(cir_shape_params_v2, ConfigBandwidth), offsetof(cir_shape_params_v2, CBS)};
constexpr uint64_t off_26[] = {
    offsetof(pir_shape_params_v2, ChunkID), offsetof(pir_shape_params_v2, ProfileID),
    offsetof(pir_shape_params_v2, ScaleFactor), offsetof(pir_shape_params_v2, PIR),
    offsetof(pir_shape_params_v2, PBS)};
constexpr uint64_t off_27[] = {
    offsetof(shaper_params_v2, CIRShapeType), offsetof(shaper_params_v2, CIRShape),
    offsetof(shaper_params_v2, PIRShapeType), offsetof(shaper_params_v2, PIRShape)};
constexpr uint64_t off_28[] = {
    offsetof(shaper_params_v1, CIR), offsetof(shaper_params_v1, ConfigBandwidth),
    offsetof(shaper_params_v1, CBS), offsetof(shaper_params_v1, PIR),
    offsetof(shaper_params_v1, PBS), offsetof(shaper_params_v1, ProfileID)};
constexpr uint64_t off_29[] = {offsetof(cfg_police, AverageRate), offsetof(cfg_police, PeakRate),
                               offsetof(cfg_police, ConformBurst),
                               offsetof(cfg_police, ExceedBurst)};
// The struct is police_params_show, but the bag made from this type is registered as
// "police_params". The last offset is of a record held inline, type 29, so it has one entry here
// and the fields of that record are listed only in off_29.
constexpr uint64_t off_30[] = {offsetof(police_params_show, PolicerType),
                               offsetof(police_params_show, CIR),
                               offsetof(police_params_show, CBS),
                               offsetof(police_params_show, PIR),
                               offsetof(police_params_show, PBS),
                               offsetof(police_params_show, ProfileID),
                               offsetof(police_params_show, PoliceConfigParameters)};
constexpr uint64_t off_31[] = {
    offsetof(wfq_params, ProfileID),    offsetof(wfq_params, CommittedWeight),
    offsetof(wfq_params, ExcessWeight), offsetof(wfq_params, ParentBandwidth),
    offsetof(wfq_params, Bandwidth),    offsetof(wfq_params, ExcessRatio),
    offsetof(wfq_params, ChunkID),      offsetof(wfq_params, Level)};
constexpr uint64_t off_32[] = {offsetof(wred_curve_params_v2, AbsoluteIndex),
                               offsetof(wred_curve_params_v2, TemplateID),
                               offsetof(wred_curve_params_v2, CurveID),
                               offsetof(wred_curve_params_v2, MinThreshold),
                               offsetof(wred_curve_params_v2, MinThresholdUserConfig),
                               offsetof(wred_curve_params_v2, MaxThreshold),
                               offsetof(wred_curve_params_v2, MaxThresholdUserConfig),
                               offsetof(wred_curve_params_v2, Match),
                               offsetof(wred_curve_params_v2, ExpMatch)};
constexpr uint64_t off_33[] = {offsetof(wred_curve_params_v1, MinThreshold),
                               offsetof(wred_curve_params_v1, MinThresholdUserConfig),
                               offsetof(wred_curve_params_v1, MaxThreshold),
                               offsetof(wred_curve_params_v1, MaxThresholdUserConfig),
                               offsetof(wred_curve_params_v1, Match)};
// A field whose text uses "a" takes two offsets, its _len member and then its _val member. The
// text of type 34 therefore has three names (Type, Curves, Curve) against four offsets. The same
// holds for the other "a" fields, such as MarkDetails in type 40, and leaving one of the pair out
// would shift the fields after it.
constexpr uint64_t off_34[] = {offsetof(wred_params_v2, Type), offsetof(wred_params_v2, Curves),
                               offsetof(wred_params_v2, Curve_len),
                               offsetof(wred_params_v2, Curve_val)};
constexpr uint64_t off_35[] = {offsetof(wred_params_v1, Type),
                               offsetof(wred_params_v1, Curves),
                               offsetof(wred_params_v1, Curve_len),
                               offsetof(wred_params_v1, Curve_val),
                               offsetof(wred_params_v1, TableID),
                               offsetof(wred_params_v1, ProfileID),
                               offsetof(wred_params_v1, ScalingProfileID)};
constexpr uint64_t off_36[] = {offsetof(queue_params, QueueID), offsetof(queue_params, QueueType),
                               offsetof(queue_params, ClassName)};
constexpr uint64_t off_37[] = {
    offsetof(queue_limit_params_v2, QueueLimit), offsetof(queue_limit_params_v2, ConfigQueueLimit),
    offsetof(queue_limit_params_v2, AbsoluteIndex), offsetof(queue_limit_params_v2, TemplateID),
    offsetof(queue_limit_params_v2, CurveID)};
constexpr uint64_t off_38[] = {
    offsetof(queue_limit_params_v1, QueueLimit), offsetof(queue_limit_params_v1, ConfigQueueLimit),
    offsetof(queue_limit_params_v1, ProfileID), offsetof(queue_limit_params_v1, ScalingProfileID)};
constexpr uint64_t off_39[] = {offsetof(mark_action, MarkValue),
                               offsetof(mark_action, ActionOpcode)};
constexpr uint64_t off_40[] = {offsetof(mark_action_per_category, MarkDetails_len),
                               offsetof(mark_action_per_category, MarkDetails_val),
                               offsetof(mark_action_per_category, ActionType)};
constexpr uint64_t off_41[] = {offsetof(class_mark_actions, ChildMark),
                               offsetof(class_mark_actions, PoliceConform),
                               offsetof(class_mark_actions, PoliceExceed),
                               offsetof(class_mark_actions, PoliceViolate),
                               offsetof(class_mark_actions, ParentMark),
                               offsetof(class_mark_actions, ParentPoliceConform),
                               offsetof(class_mark_actions, ParentPoliceExceed),
                               offsetof(class_mark_actions, ParentPoliceViolate)};
// Thirteen offsets for thirteen names: the "L" that stands before {next} in the text belongs to no
// field and has no offset. The next field names type 42 again, so this type reaches itself, which
// the collection of types below has to allow for. Type 43 has the same shape but names the v1
// records for queue limit, shape and WRED.
constexpr uint64_t off_42[] = {offsetof(qos_show_ea_st_v2, next),
                               offsetof(qos_show_ea_st_v2, ClassLevel),
                               offsetof(qos_show_ea_st_v2, ClassName),
                               offsetof(qos_show_ea_st_v2, PolicyName),
                               offsetof(qos_show_ea_st_v2, ParentPolicyName),
                               offsetof(qos_show_ea_st_v2, ParentClassName),
                               offsetof(qos_show_ea_st_v2, Queue),
                               offsetof(qos_show_ea_st_v2, QueueLimitParameters),
                               offsetof(qos_show_ea_st_v2, Shape),
                               offsetof(qos_show_ea_st_v2, Police),
                               offsetof(qos_show_ea_st_v2, WFQ),
                               offsetof(qos_show_ea_st_v2, WRED),
                               offsetof(qos_show_ea_st_v2, Mark)};
constexpr uint64_t off_43[] = {offsetof(qos_show_ea_st_v1, next),
                               offsetof(qos_show_ea_st_v1, ClassLevel),
                               offsetof(qos_show_ea_st_v1, ClassName),
                               offsetof(qos_show_ea_st_v1, PolicyName),
                               offsetof(qos_show_ea_st_v1, ParentPolicyName),
                               offsetof(qos_show_ea_st_v1, ParentClassName),
                               offsetof(qos_show_ea_st_v1, Queue),
                               offsetof(qos_show_ea_st_v1, QueueLimitParameters),
                               offsetof(qos_show_ea_st_v1, Shape),
                               offsetof(qos_show_ea_st_v1, Police),
                               offsetof(qos_show_ea_st_v1, WFQ),
                               offsetof(qos_show_ea_st_v1, WRED),
                               offsetof(qos_show_ea_st_v1, Mark)};
constexpr uint64_t off_44[] = {offsetof(intf_config_programed, PortConfigBandwidth),
                               offsetof(intf_config_programed, ANCPConfigBandwidth),
                               offsetof(intf_config_programed, ANCPProgrammedBandwidth),
                               offsetof(intf_config_programed, PortShaperRate)};
constexpr uint64_t off_45[] = {offsetof(qos_show_ea_header_st, Classes),
                               offsetof(qos_show_ea_header_st, PolicyName),
                               offsetof(qos_show_ea_header_st, InterfaceParameters),
                               offsetof(qos_show_ea_header_st, ProgrammedBandwidth)};
// Policy and PolicyGorsel lead to different lists: the text gives the first type 43, the v1
// record, and the second type 42, the v2 record. Swapping the two offsets would still compile, yet
// the member's data would then be described by the other version's schema.
constexpr uint64_t off_46[] = {offsetof(qos_show_ea_policy, Header),
                               offsetof(qos_show_ea_policy, Policy),
                               offsetof(qos_show_ea_policy, PolicyGorsel)};
// This order follows the text of type 47. The function at the end of the file fills the same
// struct by position, so a new limit needs a change in the struct, here, in the text and there.
constexpr uint64_t off_47[] = {offsetof(qos_ea_capability, MaxPolicyMaps),
                               offsetof(qos_ea_capability, MaxPolicyHierarchy),
                               offsetof(qos_ea_capability, MaxPolicyNameLength),
                               offsetof(qos_ea_capability, MaxClassesPerChildPolicy),
                               offsetof(qos_ea_capability, MaxClassesPerPolicy),
                               offsetof(qos_ea_capability, MaxClassesPerGrandParentPolicy),
                               offsetof(qos_ea_capability, MaxPoliceActionsPerClass),
                               offsetof(qos_ea_capability, MaxMarkingActionsPerClass),
                               offsetof(qos_ea_capability, MaxMatchesPerClass),
                               offsetof(qos_ea_capability, MaxClassmapNameLength),
                               offsetof(qos_ea_capability, MaxBundleMembers),
                               offsetof(qos_ea_capability, MaxInstanceNameLength)};
constexpr uint64_t off_59[] = {
    offsetof(gen_stats_st, TransmitPackets),      offsetof(gen_stats_st, TransmitBytes),
    offsetof(gen_stats_st, TotalDropPackets),     offsetof(gen_stats_st, TotalDropBytes),
    offsetof(gen_stats_st, TotalDropRate),        offsetof(gen_stats_st, MatchDataRate),
    offsetof(gen_stats_st, TotalTransmitRate),    offsetof(gen_stats_st, PrePolicyMatchedPackets),
    offsetof(gen_stats_st, PrePolicyMatchedBytes)};
constexpr uint64_t off_60[] = {offsetof(color_class_stats_st, ConformClassConformPackets),
                               offsetof(color_class_stats_st, ConformClassConformBytes),
                               offsetof(color_class_stats_st, ConformClassConformRate),
                               offsetof(color_class_stats_st, ConformClassExceedPackets),
                               offsetof(color_class_stats_st, ConformClassExceedBytes),
                               offsetof(color_class_stats_st, ConformClassExceedRate),
                               offsetof(color_class_stats_st, ConformClassViolatePackets),
                               offsetof(color_class_stats_st, ConformClassViolateBytes),
                               offsetof(color_class_stats_st, ConformClassViolateRate),
                               offsetof(color_class_stats_st, ExceedClassExceedPackets),
                               offsetof(color_class_stats_st, ExceedClassExceedBytes),
                               offsetof(color_class_stats_st, ExceedClassExceedRate),
                               offsetof(color_class_stats_st, ExceedClassViolatePackets),
                               offsetof(color_class_stats_st, ExceedClassViolateBytes),
                               offsetof(color_class_stats_st, ExceedClassViolateRate),
                               offsetof(color_class_stats_st, ViolateClassViolatePackets),
                               offsetof(color_class_stats_st, ViolateClassViolateBytes),
                               offsetof(color_class_stats_st, ViolateClassViolateRate)};
constexpr uint64_t off_61[] = {
    offsetof(police_stats_st, DropPackets),       offsetof(police_stats_st, DropBytes),
    offsetof(police_stats_st, ConformPackets),    offsetof(police_stats_st, ConformBytes),
    offsetof(police_stats_st, ExceedPackets),     offsetof(police_stats_st, ExceedBytes),
    offsetof(police_stats_st, ViolatePackets),    offsetof(police_stats_st, ViolateBytes),
    offsetof(police_stats_st, ParentDropPackets), offsetof(police_stats_st, ParentDropBytes),
    offsetof(police_stats_st, ConformRate),       offsetof(police_stats_st, ExceedRate),
    offsetof(police_stats_st, ViolateRate),       offsetof(police_stats_st, ColorClassStats)};
constexpr uint64_t off_62[] = {
    offsetof(cac_stats_st, DropPackets), offsetof(cac_stats_st, DropBytes),
    offsetof(cac_stats_st, DropRates),   offsetof(cac_stats_st, Admitpackets),
    offsetof(cac_stats_st, AdmitBytes),  offsetof(cac_stats_st, AdmitRates)};
// The member NonTcp_CompressedPacketsOut is spelt unlike its NonTCP_ neighbours, and the schema
// text repeats that spelling. Renaming the member alone would break offsetof here, while the name
// in the text would go on unchanged without any error.
constexpr uint64_t off_63[] = {offsetof(iphc_stats_st, NonTCP_TotalOutPackets),
                               offsetof(iphc_stats_st, NonTCP_TotalOutBytes),
                               offsetof(iphc_stats_st, NonTCP_BytesSaved),
                               offsetof(iphc_stats_st, NonTcp_CompressedPacketsOut),
                               offsetof(iphc_stats_st, NonTCP_BytesSentRate),
                               offsetof(iphc_stats_st, NonTCP_FullHeaderPacketsOut),
                               offsetof(iphc_stats_st, TCP_TotalOutPackets),
                               offsetof(iphc_stats_st, TCP_TotalOutBytes),
                               offsetof(iphc_stats_st, TCP_BytesSaved),
                               offsetof(iphc_stats_st, TCP_CompressedPacketsOut),
                               offsetof(iphc_stats_st, TCP_BytesSentRate),
                               offsetof(iphc_stats_st, TCP_FullHeaderPacketsOut)};
// Two sets of ATM drop counters stand side by side, the lower-case atm_clp members first and the
// ATM_CLP members after them, and their codes in the text differ ("PH" and "p(H)"), so they are
// not interchangeable. The three queue length fields are "a" fields with two offsets apiece, which
// makes 29 offsets for 26 names.
constexpr uint64_t off_64[] = {offsetof(q_stats_st, QueueID),
                               offsetof(q_stats_st, TailDropPackets),
                               offsetof(q_stats_st, TailDropBytes),
                               offsetof(q_stats_st, atm_clp0_drop_pkts),
                               offsetof(q_stats_st, atm_clp0_drop_bytes),
                               offsetof(q_stats_st, atm_clp1_drop_pkts),
                               offsetof(q_stats_st, atm_clp1_drop_bytes),
                               offsetof(q_stats_st, ATM_CLP0DropPackets),
                               offsetof(q_stats_st, ATM_CLP0DropBytes),
                               offsetof(q_stats_st, ATM_CLP1DropPackets),
                               offsetof(q_stats_st, ATM_CLP1DropBytes),
                               offsetof(q_stats_st, QueueInstanceLength_len),
                               offsetof(q_stats_st, QueueInstanceLength_val),
                               offsetof(q_stats_st, QueueAverageLength_len),
                               offsetof(q_stats_st, QueueAverageLength_val),
                               offsetof(q_stats_st, QueueMaxLength_len),
                               offsetof(q_stats_st, QueueMaxLength_val),
                               offsetof(q_stats_st, QueueDropThreshold),
                               offsetof(q_stats_st, ForcedWREDStatsDisplay),
                               offsetof(q_stats_st, RandomDropPackets),
                               offsetof(q_stats_st, RandomDropBytes),
                               offsetof(q_stats_st, MaxThresholdPackets),
                               offsetof(q_stats_st, MaxThresholdBytes),
                               offsetof(q_stats_st, ConformPackets),
                               offsetof(q_stats_st, ConformBytes),
                               offsetof(q_stats_st, ExceedPackets),
                               offsetof(q_stats_st, ExceedBytes),
                               offsetof(q_stats_st, ConformRate),
                               offsetof(q_stats_st, ExceedRate)};
constexpr uint64_t off_65[] = {offsetof(red_label_st, WREDType), offsetof(red_label_st, value)};
constexpr uint64_t off_66[] = {offsetof(red_profile_stats, ProfileTitle),
                               offsetof(red_profile_stats, REDLabel_len),
                               offsetof(red_profile_stats, REDLabel_val),
                               offsetof(red_profile_stats, REDTransmitPackets),
                               offsetof(red_profile_stats, REDTransmitBytes),
                               offsetof(red_profile_stats, RandomDropPackets),
                               offsetof(red_profile_stats, RandomDropBytes),
                               offsetof(red_profile_stats, MaxThresholdPackets),
                               offsetof(red_profile_stats, MaxThresholdBytes),
                               offsetof(red_profile_stats, RED_ECNMarkedPackets),
                               offsetof(red_profile_stats, RED_ECNMarkedBytes)};
// Type 67 leads to type 68 through class_stats, and type 68 leads back to type 67 through
// ChildPolicy. A walk over the types that did not remember where it had been would never end on
// this pair.
constexpr uint64_t off_67[] = {
    offsetof(qos_stats, NodeName),         offsetof(qos_stats, PolicyName),
    offsetof(qos_stats, SubscriberGroup),  offsetof(qos_stats, State),
    offsetof(qos_stats, StateDescription), offsetof(qos_stats, class_stats_len),
    offsetof(qos_stats, class_stats_val),  offsetof(qos_stats, Satid),
    offsetof(qos_stats, PolicyTimestamp)};
// Sixteen offsets for thirteen names: the queue, police and WRED arrays take a _len and a _val
// offset each. GeneralStats is held inline as type 59 and takes a single one.
constexpr uint64_t off_68[] = {offsetof(class_stats, CounterValidityBitmask),
                               offsetof(class_stats, ClassName),
                               offsetof(class_stats, system_added_default_class),
                               offsetof(class_stats, SharedQueueID),
                               offsetof(class_stats, QueueDescr),
                               offsetof(class_stats, CACState),
                               offsetof(class_stats, GeneralStats),
                               offsetof(class_stats, QueueStatsArray_len),
                               offsetof(class_stats, QueueStatsArray_val),
                               offsetof(class_stats, PoliceStatsArray_len),
                               offsetof(class_stats, PoliceStatsArray_val),
                               offsetof(class_stats, WREDStatsArray_len),
                               offsetof(class_stats, WREDStatsArray_val),
                               offsetof(class_stats, IphcStats),
                               offsetof(class_stats, ChildPolicy),
                               offsetof(class_stats, CACStats)};
constexpr uint64_t off_69[] = {
    offsetof(policy_stats_service_info, stats), offsetof(policy_stats_service_info, ifname),
    offsetof(policy_stats_service_info, dir), offsetof(policy_stats_service_info, serv_pol_index),
    offsetof(policy_stats_service_info, stats_bag_size)};
constexpr uint64_t off_70[] = {offsetof(policy_stats_service_info_bulk, bulk_stats_len),
                               offsetof(policy_stats_service_info_bulk, bulk_stats_val)};

// One record type of the schemas: its number, size and field offsets, and its schema text with
// the names of its fields. The text names ("$N") the types its fields hold.
struct record_type {
    // The N of "$N" in the schema texts. It has to equal the number at the head of the row's own
    // text, since lookups go by this member while readers of the joined text see only the head.
    uint64_t number;
    uint64_t size;
    // No length is stored with the pointer. The number of offsets follows from the text: one for a
    // field, two for an "a" field.
    const uint64_t *offsets;
    // The form is "$N=", then the fields, then ";". A field is its name in braces, an
    // enumeration's name in square brackets where it has one, and its type code. Each opening mark
    // needs its closing one, because the bare form is made by jumping from one to the other. A "$"
    // may stand only before a type number, as the search for dependencies takes any "$" after the
    // "=" for a reference.
    std::string_view named;
};

// The one source for all bags: a type's dependencies, layouts and texts follow from its row. Rows
// are found by number, so their place does not matter and gaps in the numbers are harmless as long
// as no text refers to one. Where a text is split over several lines the pieces join without a
// separator: in type 25, "p($" and "23);" make "p($23);".
constexpr record_type record_types[] = {
    {6, sizeof(policy_param_uint32_st), off_6, "$6={value}D{unit}[policy_param_unit_type_]e;"},
    {23, sizeof(qos_param), off_23, "$23={Value}D{Unit}[qos_unit_type_en]e;"},
    {24, sizeof(shape_user_cfg_bw), off_24, "$24={MinimumRate}$23;"},
    {25, sizeof(cir_shape_params_v2), off_25,
     "$25={ChunkID}p(D){ProfileID}p(I){ScaleFactor}p(I){CIR}p($23){ConfigBandwidth}p($24){CBS}p($"
     "23);"},
    {26, sizeof(pir_shape_params_v2), off_26,
     "$26={ChunkID}p(D){ProfileID}p(I){ScaleFactor}p(I){PIR}p($23){PBS}p($23);"},
    {27, sizeof(shaper_params_v2), off_27,
     "$27={CIRShapeType}[shape_profiletype_v2]e{CIRShape}p($25){PIRShapeType}[shape_profiletype_v2]"
     "e{PIRShape}p($26);"},
    {28, sizeof(shaper_params_v1), off_28,
     "$28={CIR}$23{ConfigBandwidth}p($24){CBS}$23{PIR}$23{PBS}$23{ProfileID}I;"},
    {29, sizeof(cfg_police), off_29,
     "$29={AverageRate}$23{PeakRate}p($23){ConformBurst}$23{ExceedBurst}p($23);"},
    {30, sizeof(police_params_show), off_30,
     "$30={PolicerType}[tb_algorithm]e{CIR}$23{CBS}$23{PIR}p($23){PBS}p($23){ProfileID}D{"
     "PoliceConfigParameters}$29;"},
    {31, sizeof(wfq_params), off_31,
     "$31={ProfileID}D{CommittedWeight}D{ExcessWeight}I{ParentBandwidth}$23{Bandwidth}$23{"
     "ExcessRatio}I{ChunkID}p(D){Level}C;"},
    {32, sizeof(wred_curve_params_v2), off_32,
     "$32={AbsoluteIndex}I{TemplateID}I{CurveID}I{MinThreshold}$23{MinThresholdUserConfig}$23{"
     "MaxThreshold}$23{MaxThresholdUserConfig}$23{Match}s{ExpMatch}s;"},
    {33, sizeof(wred_curve_params_v1), off_33,
     "$33={MinThreshold}$23{MinThresholdUserConfig}$23{MaxThreshold}$23{MaxThresholdUserConfig}$23{"
     "Match}s;"},
    {34, sizeof(wred_params_v2), off_34, "$34={Type}[wred_type]e{Curves}I{Curve}64a($32);"},
    {35, sizeof(wred_params_v1), off_35,
     "$35={Type}[wred_type]e{Curves}I{Curve}64a($33){TableID}C{ProfileID}D{ScalingProfileID}D;"},
    {36, sizeof(queue_params), off_36, "$36={QueueID}D{QueueType}[queue_type_en]e{ClassName}65s;"},
    {37, sizeof(queue_limit_params_v2), off_37,
     "$37={QueueLimit}$23{ConfigQueueLimit}p($23){AbsoluteIndex}I{TemplateID}I{CurveID}I;"},
    {38, sizeof(queue_limit_params_v1), off_38,
     "$38={QueueLimit}$23{ConfigQueueLimit}p($23){ProfileID}D{ScalingProfileID}D;"},
    {39, sizeof(mark_action), off_39, "$39={MarkValue}C{ActionOpcode}[action_opcode]e;"},
    {40, sizeof(mark_action_per_category), off_40,
     "$40={MarkDetails}2a($39){ActionType}[action_type]e;"},
    {41, sizeof(class_mark_actions), off_41,
     "$41={ChildMark}p($40){PoliceConform}p($40){PoliceExceed}p($40){PoliceViolate}p($40){"
     "ParentMark}p($40){ParentPoliceConform}p($40){ParentPoliceExceed}p($40){ParentPoliceViolate}p("
     "$40);"},
    {42, sizeof(qos_show_ea_st_v2), off_42,
     "$42=L{next}Pp($42){ClassLevel}C{ClassName}65s{PolicyName}65s{ParentPolicyName}65s{"
     "ParentClassName}65s{Queue}p($36){QueueLimitParameters}p($37){Shape}p($27){Police}p($30){WFQ}"
     "p($31){WRED}p($34){Mark}p($41);"},
    {43, sizeof(qos_show_ea_st_v1), off_43,
     "$43=L{next}Pp($43){ClassLevel}C{ClassName}65s{PolicyName}65s{ParentPolicyName}65s{"
     "ParentClassName}65s{Queue}p($36){QueueLimitParameters}p($38){Shape}p($28){Police}p($30){WFQ}"
     "p($31){WRED}p($35){Mark}p($41);"},
    {44, sizeof(intf_config_programed), off_44,
     "$44={PortConfigBandwidth}$23{ANCPConfigBandwidth}$23{ANCPProgrammedBandwidth}$23{"
     "PortShaperRate}$23;"},
    {45, sizeof(qos_show_ea_header_st), off_45,
     "$45={Classes}I{PolicyName}65s{InterfaceParameters}p($44){ProgrammedBandwidth}$23;"},
    {46, sizeof(qos_show_ea_policy), off_46, "$46={Header}$45{Policy}p($43){PolicyGorsel}p($42);"},
    {47, sizeof(qos_ea_capability), off_47,
     "$47={MaxPolicyMaps}D{MaxPolicyHierarchy}D{MaxPolicyNameLength}D{MaxClassesPerChildPolicy}D{"
     "MaxClassesPerPolicy}D{MaxClassesPerGrandParentPolicy}D{MaxPoliceActionsPerClass}D{"
     "MaxMarkingActionsPerClass}D{MaxMatchesPerClass}D{MaxClassmapNameLength}D{MaxBundleMembers}D{"
     "MaxInstanceNameLength}D;"},
    {59, sizeof(gen_stats_st), off_59,
     "$59={TransmitPackets}H{TransmitBytes}H{TotalDropPackets}H{TotalDropBytes}H{TotalDropRate}D{"
     "MatchDataRate}D{TotalTransmitRate}D{PrePolicyMatchedPackets}H{PrePolicyMatchedBytes}H;"},
    {60, sizeof(color_class_stats_st), off_60,
     "$60={ConformClassConformPackets}H{ConformClassConformBytes}H{ConformClassConformRate}D{"
     "ConformClassExceedPackets}H{ConformClassExceedBytes}H{ConformClassExceedRate}D{"
     "ConformClassViolatePackets}H{ConformClassViolateBytes}H{ConformClassViolateRate}D{"
     "ExceedClassExceedPackets}H{ExceedClassExceedBytes}H{ExceedClassExceedRate}D{"
     "ExceedClassViolatePackets}H{ExceedClassViolateBytes}H{ExceedClassViolateRate}D{"
     "ViolateClassViolatePackets}H{ViolateClassViolateBytes}H{ViolateClassViolateRate}D;"},
    {61, sizeof(police_stats_st), off_61,
     "$61={DropPackets}H{DropBytes}H{ConformPackets}H{ConformBytes}H{ExceedPackets}H{ExceedBytes}H{"
     "ViolatePackets}H{ViolateBytes}H{ParentDropPackets}H{ParentDropBytes}H{ConformRate}D{"
     "ExceedRate}D{ViolateRate}D{ColorClassStats}p($60);"},
    {62, sizeof(cac_stats_st), off_62,
     "$62={DropPackets}H{DropBytes}H{DropRates}D{Admitpackets}H{AdmitBytes}H{AdmitRates}D;"},
    {63, sizeof(iphc_stats_st), off_63,
     "$63={NonTCP_TotalOutPackets}H{NonTCP_TotalOutBytes}H{NonTCP_BytesSaved}H{NonTcp_"
     "CompressedPacketsOut}H{NonTCP_BytesSentRate}D{NonTCP_FullHeaderPacketsOut}H{TCP_"
     "TotalOutPackets}H{TCP_TotalOutBytes}H{TCP_BytesSaved}H{TCP_CompressedPacketsOut}H{TCP_"
     "BytesSentRate}D{TCP_FullHeaderPacketsOut}H;"},
    {64, sizeof(q_stats_st), off_64,
     "$64={QueueID}D{TailDropPackets}H{TailDropBytes}H{atm_clp0_drop_pkts}PH{atm_clp0_drop_bytes}"
     "PH{atm_clp1_drop_pkts}PH{atm_clp1_drop_bytes}PH{ATM_CLP0DropPackets}p(H){ATM_CLP0DropBytes}p("
     "H){ATM_CLP1DropPackets}p(H){ATM_CLP1DropBytes}p(H){QueueInstanceLength}a($6){"
     "QueueAverageLength}a($6){QueueMaxLength}a($6){QueueDropThreshold}D{ForcedWREDStatsDisplay}b{"
     "RandomDropPackets}H{RandomDropBytes}H{MaxThresholdPackets}H{MaxThresholdBytes}H{"
     "ConformPackets}H{ConformBytes}H{ExceedPackets}H{ExceedBytes}H{ConformRate}D{ExceedRate}D;"},
    {65, sizeof(red_label_st), off_65, "$65={WREDType}[wred_type_en_]e{value}C;"},
    {66, sizeof(red_profile_stats), off_66,
     "$66={ProfileTitle}300s{REDLabel}a($65){REDTransmitPackets}H{REDTransmitBytes}H{"
     "RandomDropPackets}H{RandomDropBytes}H{MaxThresholdPackets}H{MaxThresholdBytes}H{RED_"
     "ECNMarkedPackets}H{RED_ECNMarkedBytes}H;"},
    {67, sizeof(qos_stats), off_67,
     "$67={NodeName}P42x%S{PolicyName}65s{SubscriberGroup}34s{State}[policy_state_en]e{"
     "StateDescription}128s{class_stats}a($68){Satid}D{PolicyTimestamp}H;"},
    {68, sizeof(class_stats), off_68,
     "$68={CounterValidityBitmask}H{ClassName}65s{system_added_default_class}PC{SharedQueueID}p(D){"
     "QueueDescr}256s{CACState}[cac_state_en]e{GeneralStats}$59{QueueStatsArray}a($64){"
     "PoliceStatsArray}a($61){WREDStatsArray}a($66){IphcStats}p($63){ChildPolicy}p($67){CACStats}p("
     "$62);"},
    {69, sizeof(policy_stats_service_info), off_69,
     "$69={stats}$67{ifname}64x%S{dir}I{serv_pol_index}D{stats_bag_size}D;"},
    {70, sizeof(policy_stats_service_info_bulk), off_70, "$70={bulk_stats}a($69);"},
};

// Calls put(c) for each character of the bare form of a schema text: the field names ({...}) and
// enumeration names ([...]) left out, and a record held inline (a "$N" after a field name) closed
// with '.', since a number may follow it there.
template <typename Put> constexpr void put_bare(std::string_view named, Put put)
{
    // The index is also moved inside the body, over names and over digits, so each path has to
    // leave it on the last character it dealt with; the loop's own step then goes on to the next.
    for (size_t i = 0; i < named.size(); i++) {
        char c = named[i];
        if (c == '{' || c == '[') {
            // Puts the index on the closing mark, which the loop then steps over, so neither mark
            // reaches the output. For type 6, "$6={value}D{unit}[policy_param_unit_type_]e;"
            // becomes "$6=De;".
            i = named.find(c == '{' ? '}' : ']', i);
            continue;
        }
        put(c);
        // Only a "$" directly after a field name is an inline record. In "p($23)" the character
        // before it is "(", and the ")" already ends the number. The "$" that opens the text is at
        // index 0, and testing that first keeps named[i - 1] from reading before the text.
        if (c != '$' || i == 0 || named[i - 1] != '}')
            continue;
        // Copies the digits here, so that the closing mark can follow the last one, and leaves the
        // index on that digit.
        for (; i + 1 < named.size() && named[i + 1] >= '0' && named[i + 1] <= '9'; i++)
            put(named[i + 1]);
        // The end of type 69's first field shows the need: "{stats}$67{ifname}64x%S" becomes
        // "$67.64x%S". Without the mark, dropping {ifname} would run the two numbers together as
        // "$6764". The mark is also put where no number follows, so type 24 becomes "$24=$23.;".
        put('.');
    }
}

// Calls put(c) for each character of a schema text in the named or the bare form.
template <typename Put> constexpr void put_text(std::string_view named, bool bare, Put put)
{
    // Both forms come from the one named text, so there is no second table to keep in step.
    if (bare) {
        put_bare(named, put);
        return;
    }
    for (char c : named)
        put(c);
}

// Has to be at least the highest number in record_types. It sizes the set below, indexed by type
// number from 0 to 70, and bounds the loop that sorts the types. A higher number would index past
// the set, which the compiler rejects during constant evaluation.
constexpr uint64_t MAX_RECORD_NUMBER = 70;
// Which record types a bag holds, by number.
using type_set = std::array<bool, MAX_RECORD_NUMBER + 1>;

constexpr const record_type &record_of(uint64_t number)
{
    // A linear search is enough, as the bag tables call this only while the compiler evaluates
    // them.
    for (const record_type &t : record_types)
        if (t.number == number)
            return t;
    // In a constant evaluation, reaching a throw is a compile error. A text that refers to a
    // number with no row, such as 48, therefore stops the build instead of failing at start-up.
    throw "a schema text names a record type without an entry";
}

// Marks `number` and every type its text names, directly or through others.
constexpr void reach(uint64_t number, type_set &seen)
{
    // Ends the recursion on cycles, such as 67 to 68 and back to 67, and on type 42, which names
    // itself. It also spares a second walk over a type shared by several records, such as 23.
    if (seen[number])
        return;
    // Marked before the references are followed; marking afterwards would let a cycle come back
    // here with the number still unseen.
    seen[number] = true;
    std::string_view text = record_of(number).named;
    // The search starts at "=", because the "$N" before it is the type's own number and not a
    // reference. Inline records and those in "p(...)" or "a(...)" are all found, since only the
    // "$" counts.
    for (size_t i = text.find('$', text.find('=')); i != text.npos; i = text.find('$', i)) {
        uint64_t named_number = 0;
        // Reads the decimal number after the "$": for "$23", 0 * 10 + 2 gives 2, then 2 * 10 + 3
        // gives 23. The index ends on the first character after the digits, where the next search
        // begins.
        for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            named_number = named_number * 10 + uint64_t(text[i] - '0');
        reach(named_number, seen);
    }
}

// A bag is its top type followed by every type reached from it, in ascending numbers; its layout
// and its schema texts list them in that order.
template <uint64_t Top> struct bag_tables {
    // The set of sub-types, without the top type itself. The walk marks the top first, and a cycle
    // may lead back to it, so it is cleared afterwards; otherwise it would be listed twice, at the
    // head and again among its sub-types.
    static constexpr type_set reached()
    {
        type_set seen{};
        reach(Top, seen);
        seen[Top] = false;
        return seen;
    }

    static constexpr size_t type_count()
    {
        // Starts at 1 for the top type, and a true entry of the set adds 1. For qos_stats the
        // sub-types are 6, 59 to 66 and 68, ten in all, so the count is 11. The result is used as
        // an array size, so it has to be a constant.
        size_t n = 1;
        for (bool in : reached())
            n += in;
        return n;
    }

    static constexpr std::array<uint64_t, type_count()> schema_order()
    {
        // Puts the top type in the first place and zeros in the others, which the loop fills from
        // index 1. As the count comes from the same set, k ends exactly at the array's size. For
        // red_profile_stats the order is 66, 65: the top stays first although its number is
        // higher.
        std::array<uint64_t, type_count()> order{Top};
        type_set subs = reached();
        size_t k = 1;
        for (uint64_t n = 0; n <= MAX_RECORD_NUMBER; n++)
            if (subs[n])
                order[k++] = n;
        return order;
    }
    // The layout and the texts read this one array, so a type's place among the layout entries is
    // also its place in the joined schema.
    static constexpr auto order = schema_order();

    // The top entry counts the sub-types; each sub-type's entry carries its number.
    static constexpr std::array<bag_layout_entry, type_count()> make_layout()
    {
        std::array<bag_layout_entry, type_count()> layout{};
        for (size_t k = 0; k < order.size(); k++) {
            const record_type &t = record_of(order[k]);
            // For qos_stats the first entry holds 10 with the size and offsets of type 67, and the
            // second holds 6 with those of type 6. The top's own number appears nowhere in the
            // layout, only in the texts. A type without references, such as qos_param, gets a
            // single entry with the number 0.
            layout[k] = {k == 0 ? type_count() - 1 : t.number, t.size, t.offsets};
        }
        return layout;
    }

    template <bool Bare> static constexpr size_t text_length()
    {
        // Counts by running the same walk that join runs to write, so the two cannot differ in
        // length, whatever the bare form leaves out or adds.
        size_t len = 0;
        for (uint64_t n : order)
            put_text(record_of(n).named, Bare, [&](char) { len++; });
        return len;
    }

    template <bool Bare> static constexpr std::array<char, text_length<Bare>() + 1> join()
    {
        // One character longer than the text and filled with zeros. The loop writes all but the
        // last, which stays zero and ends the text, so data() can be handed on as a C string.
        std::array<char, text_length<Bare>() + 1> out{};
        size_t at = 0;
        for (uint64_t n : order)
            put_text(record_of(n).named, Bare, [&](char c) { out[at++] = c; });
        return out;
    }

    // Static members have storage for the whole run of the program, which lets a descriptor keep
    // plain pointers to them. They stand after the functions and the order they are made from,
    // since an initialiser here can use only what is declared above it.
    static constexpr auto layout = make_layout();
    static constexpr auto named = join<false>();
    static constexpr auto bare = join<true>();
};

template <uint64_t Top>
constexpr bag_descriptor bag(const char *name, uint32_t v0, uint32_t v1, const char *library)
{
    using t = bag_tables<Top>;
    // The values go in by position, so a change to the order of bag_descriptor's members has to be
    // followed here. Nothing is copied or allocated for the layout and the texts: the descriptor
    // holds the addresses of the tables made for Top. The name should be a string literal, as only
    // its pointer is passed on.
    return {1, name, {v0, v1}, library, t::layout.data(), t::named.data(), t::bare.data()};
}

// All statistics bags share this pair of numbers and this library name; keeping them in one place
// prevents a bag from being given one library's numbers with the other's name.
template <uint64_t Top> constexpr bag_descriptor stats_bag(const char *name)
{
    return bag<Top>(name, 111, 0, stats_library);
}

// The counterpart for the show bags, with their own pair of numbers and library.
template <uint64_t Top> constexpr bag_descriptor show_bag(const char *name)
{
    return bag<Top>(name, 1, 3, show_library);
}

} // namespace

// constinit makes the compiler refuse a descriptor that would need code at start-up, so the
// descriptors are complete before any static constructor runs. It also means that a broken schema
// text shows up while building.
constinit const bag_descriptor red_profile_stats_bag = stats_bag<66>("red_profile_stats");
constinit const bag_descriptor qos_stats_bag = stats_bag<67>("qos_stats");
constinit const bag_descriptor policy_stats_service_info_bag =
    stats_bag<69>("policy_stats_service_info");
// The widest of the statistics bags: type 70 leads to 69, 69 to 67, and from there to the class
// records. Its order is 70, 6, then 59 to 69, which puts 12 in the first layout entry.
constinit const bag_descriptor policy_stats_service_info_bulk_bag =
    stats_bag<70>("policy_stats_service_info_bulk");
constinit const bag_descriptor qos_param_bag = show_bag<23>("qos_param");
constinit const bag_descriptor shape_user_cfg_bw_bag = show_bag<24>("shape_user_cfg_bw");
constinit const bag_descriptor cir_shape_params_v2_bag = show_bag<25>("cir_shape_params_v2");
constinit const bag_descriptor pir_shape_params_v2_bag = show_bag<26>("pir_shape_params_v2");
constinit const bag_descriptor shaper_params_v2_bag = show_bag<27>("shaper_params_v2");
constinit const bag_descriptor shaper_params_v1_bag = show_bag<28>("shaper_params_v1");
constinit const bag_descriptor cfg_police_bag = show_bag<29>("cfg_police");
// The template argument picks the record and the string only names the bag, so nothing checks one
// against the other. This is the one bag here whose name differs from its struct's.
constinit const bag_descriptor police_params_bag = show_bag<30>("police_params");
constinit const bag_descriptor wfq_params_bag = show_bag<31>("wfq_params");
constinit const bag_descriptor wred_curve_params_v2_bag = show_bag<32>("wred_curve_params_v2");
constinit const bag_descriptor wred_curve_params_v1_bag = show_bag<33>("wred_curve_params_v1");
constinit const bag_descriptor wred_params_v2_bag = show_bag<34>("wred_params_v2");
constinit const bag_descriptor wred_params_v1_bag = show_bag<35>("wred_params_v1");
constinit const bag_descriptor queue_params_bag = show_bag<36>("queue_params");
constinit const bag_descriptor queue_limit_params_v2_bag = show_bag<37>("queue_limit_params_v2");
constinit const bag_descriptor queue_limit_params_v1_bag = show_bag<38>("queue_limit_params_v1");
constinit const bag_descriptor mark_action_bag = show_bag<39>("mark_action");
constinit const bag_descriptor mark_action_per_category_bag =
    show_bag<40>("mark_action_per_category");
constinit const bag_descriptor class_mark_actions_bag = show_bag<41>("class_mark_actions");
// The v1 and v2 lists reach different sets: type 42 has 15 sub-types, among them 25, 26, 27, 32,
// 34 and 37, while type 43 has 13, with 28, 33, 35 and 38 in their place.
constinit const bag_descriptor qos_show_ea_st_v2_bag = show_bag<42>("qos_show_ea_st_v2");
constinit const bag_descriptor qos_show_ea_st_v1_bag = show_bag<43>("qos_show_ea_st_v1");
constinit const bag_descriptor intf_config_programed_bag = show_bag<44>("intf_config_programed");
constinit const bag_descriptor qos_show_ea_header_st_bag = show_bag<45>("qos_show_ea_header_st");
// Holds both list versions, so it reaches all the types from 23 to 45 and its first layout entry
// counts 23 of them. A change to the text of any of these types therefore changes this bag as
// well.
constinit const bag_descriptor qos_show_ea_policy_bag = show_bag<46>("qos_show_ea_policy");
constinit const bag_descriptor qos_ea_capability_bag = show_bag<47>("qos_ea_capability");

namespace
{

// Defining a bag does not register it; it has to be listed here or in the batch below. Types 6, 59
// to 65 and 68 have no bag of their own and travel only as sub-types of these four.
const bag_descriptor *const stats_batch[] = {
    &red_profile_stats_bag,
    &qos_stats_bag,
    &policy_stats_service_info_bag,
    &policy_stats_service_info_bulk_bag,
};

// Registration follows this order, which is that of the type numbers, 23 to 47.
const bag_descriptor *const show_batch[] = {
    &qos_param_bag,
    &shape_user_cfg_bw_bag,
    &cir_shape_params_v2_bag,
    &pir_shape_params_v2_bag,
    &shaper_params_v2_bag,
    &shaper_params_v1_bag,
    &cfg_police_bag,
    &police_params_bag,
    &wfq_params_bag,
    &wred_curve_params_v2_bag,
    &wred_curve_params_v1_bag,
    &wred_params_v2_bag,
    &wred_params_v1_bag,
    &queue_params_bag,
    &queue_limit_params_v2_bag,
    &queue_limit_params_v1_bag,
    &mark_action_bag,
    &mark_action_per_category_bag,
    &class_mark_actions_bag,
    &qos_show_ea_st_v2_bag,
    &qos_show_ea_st_v1_bag,
    &intf_config_programed_bag,
    &qos_show_ea_header_st_bag,
    &qos_show_ea_policy_bag,
    &qos_ea_capability_bag,
};

// Takes the batch by reference to an array, so its length comes from the type and cannot be passed
// wrongly. The sequence is start, the bags in order, then end; the first code other than 0 stops
// it and goes back to the caller.
template <size_t N> qos_rc register_batch(const bag_descriptor *const (&batch)[N])
{
    // A failed start returns at once, without the abort call, which is made only for a batch that
    // has been started.
    if (uint32_t rc = bag_register_start())
        return rc;
    for (const bag_descriptor *bag : batch) {
        // The code of the bag that failed is kept and returned after the abort, so the caller
        // learns the cause. The bags after it are not tried.
        if (uint32_t rc = bag_register(bag)) {
            bag_register_abort();
            return rc;
        }
    }
    // The result of the end call is the result of the batch: having registered all the bags is not
    // yet success, and callers have to check the returned code.
    return bag_register_end();
}

} // namespace

// The two batches are independent calls: a failure in one neither stops nor starts the other, and
// it is for the caller to decide whether to go on.
qos_rc bag_register_all_qos_policy_stats_bags()
{
    return register_batch(stats_batch);
}

qos_rc bag_register_all_qos_ea_show_bags()
{
    return register_batch(show_batch);
}

qos_rc qos_ea_edm_populate_capability_info(qos_ea_capability *node_caps)
{
    // A null pointer is answered with an error code and nothing is written.
    if (!node_caps)
        return QOS_EA_ERR_INVALID;
    *node_caps = {16384, 3, 64, 1024, 1024, 1, 2, 2, 8, 64, 64, 32};
    return 0;
}
