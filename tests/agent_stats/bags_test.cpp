// The agent's bags: record layouts, schema texts, round trips of every bag through the bag
// service, refusal of damaged blocks, the registration batches and the capability record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "agent/statistics/qos_ea_bags.h"
#include "platform/bag/bag.h"
#include "platform/runtime/runtime.h"

// Every record at its natural alignment: sizes of all, offsets where padding decides them.
static_assert(sizeof(policy_param_uint32_st) == 8);
static_assert(sizeof(qos_param) == 8);
static_assert(offsetof(qos_param, Value) == 0);
static_assert(offsetof(qos_param, Unit) == 4);
static_assert(sizeof(shape_user_cfg_bw) == 8);
static_assert(sizeof(cir_shape_params_v2) == 48);
static_assert(sizeof(pir_shape_params_v2) == 40);
static_assert(sizeof(shaper_params_v2) == 32);
static_assert(sizeof(shaper_params_v1) == 48);
static_assert(sizeof(cfg_police) == 32);
static_assert(sizeof(police_params_show) == 80);
static_assert(sizeof(wfq_params) == 48);
static_assert(offsetof(wfq_params, ProfileID) == 0);
static_assert(offsetof(wfq_params, CommittedWeight) == 4);
static_assert(offsetof(wfq_params, ExcessWeight) == 8);
static_assert(offsetof(wfq_params, ParentBandwidth) == 12);
static_assert(offsetof(wfq_params, Bandwidth) == 20);
static_assert(offsetof(wfq_params, ExcessRatio) == 28);
static_assert(offsetof(wfq_params, ChunkID) == 32);
static_assert(offsetof(wfq_params, Level) == 40);
static_assert(sizeof(wred_curve_params_v2) == 56);
static_assert(sizeof(wred_curve_params_v1) == 40);
static_assert(sizeof(wred_params_v2) == 24);
static_assert(offsetof(wred_params_v2, Type) == 0);
static_assert(offsetof(wred_params_v2, Curves) == 4);
static_assert(offsetof(wred_params_v2, Curve_len) == 8);
static_assert(offsetof(wred_params_v2, Curve_val) == 16);
static_assert(sizeof(wred_params_v1) == 40);
static_assert(offsetof(wred_params_v1, Type) == 0);
static_assert(offsetof(wred_params_v1, Curves) == 4);
static_assert(offsetof(wred_params_v1, Curve_len) == 8);
static_assert(offsetof(wred_params_v1, Curve_val) == 16);
static_assert(offsetof(wred_params_v1, TableID) == 24);
static_assert(offsetof(wred_params_v1, ProfileID) == 28);
static_assert(offsetof(wred_params_v1, ScalingProfileID) == 32);
static_assert(sizeof(queue_params) == 16);
static_assert(offsetof(queue_params, QueueID) == 0);
static_assert(offsetof(queue_params, QueueType) == 4);
static_assert(offsetof(queue_params, ClassName) == 8);
static_assert(sizeof(queue_limit_params_v2) == 24);
static_assert(sizeof(queue_limit_params_v1) == 24);
static_assert(sizeof(mark_action) == 8);
static_assert(sizeof(mark_action_per_category) == 24);
static_assert(offsetof(mark_action_per_category, MarkDetails_len) == 0);
static_assert(offsetof(mark_action_per_category, MarkDetails_val) == 8);
static_assert(offsetof(mark_action_per_category, ActionType) == 16);
static_assert(sizeof(class_mark_actions) == 64);
static_assert(sizeof(qos_show_ea_st_v2) == 104);
static_assert(offsetof(qos_show_ea_st_v2, next) == 0);
static_assert(offsetof(qos_show_ea_st_v2, ClassLevel) == 8);
static_assert(offsetof(qos_show_ea_st_v2, ClassName) == 16);
static_assert(offsetof(qos_show_ea_st_v2, PolicyName) == 24);
static_assert(offsetof(qos_show_ea_st_v2, ParentPolicyName) == 32);
static_assert(offsetof(qos_show_ea_st_v2, ParentClassName) == 40);
static_assert(offsetof(qos_show_ea_st_v2, Queue) == 48);
static_assert(offsetof(qos_show_ea_st_v2, QueueLimitParameters) == 56);
static_assert(offsetof(qos_show_ea_st_v2, Shape) == 64);
static_assert(offsetof(qos_show_ea_st_v2, Police) == 72);
static_assert(offsetof(qos_show_ea_st_v2, WFQ) == 80);
static_assert(offsetof(qos_show_ea_st_v2, WRED) == 88);
static_assert(offsetof(qos_show_ea_st_v2, Mark) == 96);
static_assert(sizeof(qos_show_ea_st_v1) == 104);
static_assert(sizeof(intf_config_programed) == 32);
static_assert(sizeof(qos_show_ea_header_st) == 32);
static_assert(offsetof(qos_show_ea_header_st, Classes) == 0);
static_assert(offsetof(qos_show_ea_header_st, PolicyName) == 8);
static_assert(offsetof(qos_show_ea_header_st, InterfaceParameters) == 16);
static_assert(offsetof(qos_show_ea_header_st, ProgrammedBandwidth) == 24);
static_assert(sizeof(qos_show_ea_policy) == 48);
static_assert(sizeof(qos_ea_capability) == 48);
static_assert(sizeof(gen_stats_st) == 64);
static_assert(sizeof(color_class_stats_st) == 144);
static_assert(sizeof(police_stats_st) == 104);
static_assert(offsetof(police_stats_st, DropPackets) == 0);
static_assert(offsetof(police_stats_st, DropBytes) == 8);
static_assert(offsetof(police_stats_st, ConformPackets) == 16);
static_assert(offsetof(police_stats_st, ConformBytes) == 24);
static_assert(offsetof(police_stats_st, ExceedPackets) == 32);
static_assert(offsetof(police_stats_st, ExceedBytes) == 40);
static_assert(offsetof(police_stats_st, ViolatePackets) == 48);
static_assert(offsetof(police_stats_st, ViolateBytes) == 56);
static_assert(offsetof(police_stats_st, ParentDropPackets) == 64);
static_assert(offsetof(police_stats_st, ParentDropBytes) == 72);
static_assert(offsetof(police_stats_st, ConformRate) == 80);
static_assert(offsetof(police_stats_st, ExceedRate) == 84);
static_assert(offsetof(police_stats_st, ViolateRate) == 88);
static_assert(offsetof(police_stats_st, ColorClassStats) == 96);
static_assert(sizeof(cac_stats_st) == 48);
static_assert(sizeof(iphc_stats_st) == 96);
static_assert(sizeof(q_stats_st) == 216);
static_assert(offsetof(q_stats_st, QueueID) == 0);
static_assert(offsetof(q_stats_st, TailDropPackets) == 8);
static_assert(offsetof(q_stats_st, TailDropBytes) == 16);
static_assert(offsetof(q_stats_st, atm_clp0_drop_pkts) == 24);
static_assert(offsetof(q_stats_st, atm_clp0_drop_bytes) == 32);
static_assert(offsetof(q_stats_st, atm_clp1_drop_pkts) == 40);
static_assert(offsetof(q_stats_st, atm_clp1_drop_bytes) == 48);
static_assert(offsetof(q_stats_st, ATM_CLP0DropPackets) == 56);
static_assert(offsetof(q_stats_st, ATM_CLP0DropBytes) == 64);
static_assert(offsetof(q_stats_st, ATM_CLP1DropPackets) == 72);
static_assert(offsetof(q_stats_st, ATM_CLP1DropBytes) == 80);
static_assert(offsetof(q_stats_st, QueueInstanceLength_len) == 88);
static_assert(offsetof(q_stats_st, QueueInstanceLength_val) == 96);
static_assert(offsetof(q_stats_st, QueueAverageLength_len) == 104);
static_assert(offsetof(q_stats_st, QueueAverageLength_val) == 112);
static_assert(offsetof(q_stats_st, QueueMaxLength_len) == 120);
static_assert(offsetof(q_stats_st, QueueMaxLength_val) == 128);
static_assert(offsetof(q_stats_st, QueueDropThreshold) == 136);
static_assert(offsetof(q_stats_st, ForcedWREDStatsDisplay) == 140);
static_assert(offsetof(q_stats_st, RandomDropPackets) == 144);
static_assert(offsetof(q_stats_st, RandomDropBytes) == 152);
static_assert(offsetof(q_stats_st, MaxThresholdPackets) == 160);
static_assert(offsetof(q_stats_st, MaxThresholdBytes) == 168);
static_assert(offsetof(q_stats_st, ConformPackets) == 176);
static_assert(offsetof(q_stats_st, ConformBytes) == 184);
static_assert(offsetof(q_stats_st, ExceedPackets) == 192);
static_assert(offsetof(q_stats_st, ExceedBytes) == 200);
static_assert(offsetof(q_stats_st, ConformRate) == 208);
static_assert(offsetof(q_stats_st, ExceedRate) == 212);
static_assert(sizeof(red_label_st) == 8);
static_assert(sizeof(red_profile_stats) == 88);
static_assert(offsetof(red_profile_stats, ProfileTitle) == 0);
static_assert(offsetof(red_profile_stats, REDLabel_len) == 8);
static_assert(offsetof(red_profile_stats, REDLabel_val) == 16);
static_assert(offsetof(red_profile_stats, REDTransmitPackets) == 24);
static_assert(offsetof(red_profile_stats, REDTransmitBytes) == 32);
static_assert(offsetof(red_profile_stats, RandomDropPackets) == 40);
static_assert(offsetof(red_profile_stats, RandomDropBytes) == 48);
static_assert(offsetof(red_profile_stats, MaxThresholdPackets) == 56);
static_assert(offsetof(red_profile_stats, MaxThresholdBytes) == 64);
static_assert(offsetof(red_profile_stats, RED_ECNMarkedPackets) == 72);
static_assert(offsetof(red_profile_stats, RED_ECNMarkedBytes) == 80);
static_assert(sizeof(qos_stats) == 112);
static_assert(offsetof(qos_stats, NodeName) == 0);
static_assert(offsetof(qos_stats, PolicyName) == 48);
static_assert(offsetof(qos_stats, SubscriberGroup) == 56);
static_assert(offsetof(qos_stats, State) == 64);
static_assert(offsetof(qos_stats, StateDescription) == 72);
static_assert(offsetof(qos_stats, class_stats_len) == 80);
static_assert(offsetof(qos_stats, class_stats_val) == 88);
static_assert(offsetof(qos_stats, Satid) == 96);
static_assert(offsetof(qos_stats, PolicyTimestamp) == 104);
static_assert(sizeof(class_stats) == 184);
static_assert(offsetof(class_stats, CounterValidityBitmask) == 0);
static_assert(offsetof(class_stats, ClassName) == 8);
static_assert(offsetof(class_stats, system_added_default_class) == 16);
static_assert(offsetof(class_stats, SharedQueueID) == 24);
static_assert(offsetof(class_stats, QueueDescr) == 32);
static_assert(offsetof(class_stats, CACState) == 40);
static_assert(offsetof(class_stats, GeneralStats) == 48);
static_assert(offsetof(class_stats, QueueStatsArray_len) == 112);
static_assert(offsetof(class_stats, QueueStatsArray_val) == 120);
static_assert(offsetof(class_stats, PoliceStatsArray_len) == 128);
static_assert(offsetof(class_stats, PoliceStatsArray_val) == 136);
static_assert(offsetof(class_stats, WREDStatsArray_len) == 144);
static_assert(offsetof(class_stats, WREDStatsArray_val) == 152);
static_assert(offsetof(class_stats, IphcStats) == 160);
static_assert(offsetof(class_stats, ChildPolicy) == 168);
static_assert(offsetof(class_stats, CACStats) == 176);
static_assert(sizeof(policy_stats_service_info) == 192);
static_assert(offsetof(policy_stats_service_info, stats) == 0);
static_assert(offsetof(policy_stats_service_info, ifname) == 112);
static_assert(offsetof(policy_stats_service_info, dir) == 176);
static_assert(offsetof(policy_stats_service_info, serv_pol_index) == 180);
static_assert(offsetof(policy_stats_service_info, stats_bag_size) == 184);
static_assert(sizeof(policy_stats_service_info_bulk) == 16);

namespace
{

// ---- Filled records -------------------------------------------------------------------------
// One show-policy record and one bulk statistics record that between them set every field of
// every record type (every pointer present, every array non-empty), built from static storage.

char txt_a[] = "class-default";
char txt_b[] = "pmap-parent";
char txt_c[] = "precedence 1 2";
char txt_d[] = "exp 3";

struct show_fixture {
    uint32_t chunk = 7;
    uint16_t profile = 9, scale = 3;
    qos_param rates[8] = {{1000, 1}, {2000, 2}, {3000, 3}, {4000, 4},
                          {5000, 5}, {6000, 6}, {7000, 7}, {8000, 8}};
    shape_user_cfg_bw cfg_bw{{9000, 2}};
    cir_shape_params_v2 cir{&chunk, &profile, &scale, &rates[0], &cfg_bw, &rates[1]};
    pir_shape_params_v2 pir{&chunk, &profile, &scale, &rates[2], &rates[3]};
    shaper_params_v2 shape2{1, &cir, 2, &pir};
    shaper_params_v1 shape1{{11, 1}, &cfg_bw, {12, 1}, {13, 1}, {14, 1}, 15};
    cfg_police cfgp{{21, 1}, &rates[4], {22, 2}, &rates[5]};
    police_params_show pol{2, {31, 1}, {32, 2}, &rates[6], &rates[7], 33, {}};
    wfq_params wfq{41, 42, 43, {44, 1}, {45, 1}, 46, &chunk, 2};
    wred_curve_params_v2 curves2[2] = {{1, 2, 3, {1, 1}, {2, 1}, {3, 1}, {4, 1}, txt_c, txt_d},
                                       {4, 5, 6, {5, 1}, {6, 1}, {7, 1}, {8, 1}, txt_d, nullptr}};
    wred_curve_params_v1 curves1[1] = {{{1, 3}, {2, 3}, {3, 3}, {4, 3}, txt_c}};
    wred_params_v2 wred2{1, 2, 2, curves2};
    wred_params_v1 wred1{2, 1, 1, curves1, 5, 6, 7};
    queue_params queue{77, 1, txt_a};
    queue_limit_params_v2 ql2{{100, 4}, &rates[0], 1, 2, 3};
    queue_limit_params_v1 ql1{{200, 4}, &rates[1], 8, 9};
    mark_action marks[2] = {{5, 1}, {46, 2}};
    mark_action_per_category cat{2, marks, 3};
    class_mark_actions all_marks{&cat, &cat, &cat, &cat, &cat, &cat, &cat, &cat};
    qos_show_ea_st_v2 v2_second{nullptr, 2,       txt_c, txt_a, txt_b,  txt_d,     &queue,
                                &ql2,    &shape2, &pol,  &wfq,  &wred2, &all_marks};
    qos_show_ea_st_v2 v2_first{&v2_second, 1,       txt_a, txt_b, nullptr, nullptr,   &queue,
                               &ql2,       &shape2, &pol,  &wfq,  &wred2,  &all_marks};
    qos_show_ea_st_v1 v1_second{nullptr, 2,       txt_d, txt_a, txt_b,  txt_c,     &queue,
                                &ql1,    &shape1, &pol,  &wfq,  &wred1, &all_marks};
    qos_show_ea_st_v1 v1_first{&v1_second, 1,       txt_a, txt_b, nullptr, nullptr,   &queue,
                               &ql1,       &shape1, &pol,  &wfq,  &wred1,  &all_marks};
    intf_config_programed intf{{1, 1}, {2, 1}, {3, 1}, {4, 1}};
    qos_show_ea_header_st header{2, txt_b, &intf, {99, 1}};
    qos_show_ea_policy policy{header, &v1_first, &v2_first};
    qos_ea_capability caps{};

    show_fixture()
    {
        pol.PoliceConfigParameters = cfgp;
        qos_ea_edm_populate_capability_info(&caps);
    }
};

struct stats_fixture {
    uint64_t clp[4] = {11, 12, 13, 14};
    uint32_t shared_q = 88;
    policy_param_uint32_st lens[3] = {{10, 2}, {20, 2}, {30, 2}};
    q_stats_st queue{};
    color_class_stats_st colour{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    police_stats_st police{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, &colour};
    red_label_st labels[2] = {{1, 3}, {2, 5}};
    red_profile_stats red{txt_c, 2, labels, 1, 2, 3, 4, 5, 6, 7, 8};
    iphc_stats_st iphc{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    cac_stats_st cac{1, 2, 3, 4, 5, 6};
    class_stats child_class{};
    qos_stats child{};
    class_stats classes[2]{};
    policy_stats_service_info members[2]{};
    policy_stats_service_info_bulk bulk{2, members};

    stats_fixture()
    {
        queue = {5,       100, 200,      1,  2,        3,  4,       &clp[0], &clp[1], &clp[2],
                 &clp[3], 1,   &lens[0], 2,  &lens[1], 0,  nullptr, 64,      1,       31,
                 32,      33,  34,       35, 36,       37, 38,      39,      40};
        queue.QueueMaxLength_len = 1;
        queue.QueueMaxLength_val = &lens[2];
        fill_class(&child_class, txt_d, nullptr);
        child = {{}, txt_d, nullptr, 0, nullptr, 1, &child_class, 0, 0};
        std::strcpy(child.NodeName, "0/1/CPU0");
        fill_class(&classes[0], txt_a, &child);
        fill_class(&classes[1], txt_b, nullptr);
        classes[1].SharedQueueID = nullptr;
        for (int m = 0; m < 2; ++m) {
            qos_stats &s = members[m].stats;
            s = {{}, txt_b, txt_c, 2, txt_d, 2, classes, 3, 0x1234567890ULL};
            std::strcpy(s.NodeName, "0/0/CPU0");
            std::snprintf(members[m].ifname, sizeof members[m].ifname, "Bundle-Ether1.%d", m);
            members[m].dir = 1;
            members[m].serv_pol_index = 0;
            members[m].stats_bag_size = 1000 + m;
        }
    }
    void fill_class(class_stats *c, char *name, qos_stats *child_policy)
    {
        *c = {0xff,
              name,
              1,
              &shared_q,
              txt_c,
              2,
              {1, 2, 3, 4, 5, 6, 7, 8, 9},
              1,
              &queue,
              1,
              &police,
              1,
              &red,
              &iphc,
              child_policy,
              &cac};
    }
};

// ---- Helpers --------------------------------------------------------------------------------

std::vector<uint8_t> encode(const void *rec, const bag_descriptor &bag)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(bag_encode(&buf, &len, rec, &bag), 0u) << bag.name;
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    return out;
}

// A decoded record, released when it goes out of scope.
struct decoded {
    const bag_descriptor &bag;
    alignas(16) uint8_t rec[4096]{};
    uint32_t rc;
    decoded(const std::vector<uint8_t> &block, const bag_descriptor &b)
        : bag(b), rc(bag_decode(block.data(), static_cast<uint32_t>(block.size()), rec, &b))
    {
    }
    ~decoded() { bag_free_indirections(rec, &bag); }
    template <typename T> const T &as() const { return *reinterpret_cast<const T *>(rec); }
};

// Bytes of the block before the values: magic, four words, name and bare schema with lengths.
size_t header_len(const bag_descriptor &bag)
{
    return 4 + 16 + std::strlen(bag.name) + 4 + std::strlen(bag.bare_schema);
}

} // namespace

// ---- Schemas ------------------------------------------------------------------------------------

TEST(QosEaBagSchemas, TextsFollowTheSchemaLanguage)
{
    EXPECT_STREQ(qos_param_bag.named_schema, "$23={Value}D{Unit}[qos_unit_type_en]e;");
    EXPECT_STREQ(qos_param_bag.bare_schema, "$23=De;");
    EXPECT_STREQ(intf_config_programed_bag.bare_schema, "$44=$23.$23.$23.$23.;$23=De;");
    EXPECT_EQ(std::string(policy_stats_service_info_bag.bare_schema).rfind("$69=$67.64x%SIDD;", 0),
              0u);
    EXPECT_STREQ(mark_action_per_category_bag.named_schema,
                 "$40={MarkDetails}2a($39){ActionType}[action_type]e;"
                 "$39={MarkValue}C{ActionOpcode}[action_opcode]e;");
}

TEST(QosEaBagSchemas, DescriptorsCarryTheirFamilyAndParse)
{
    const bag_descriptor *stats[] = {&red_profile_stats_bag, &qos_stats_bag,
                                     &policy_stats_service_info_bag,
                                     &policy_stats_service_info_bulk_bag};
    for (const bag_descriptor *b : stats) {
        EXPECT_EQ(b->format, 1u);
        EXPECT_EQ(b->version[0], 111u);
        EXPECT_EQ(b->version[1], 0u);
        EXPECT_EQ(b->description_library, qos_ea_stats_bag_library);
    }
    EXPECT_EQ(qos_ea_capability_bag.version[0], 1u);
    EXPECT_EQ(qos_ea_capability_bag.version[1], 3u);
    EXPECT_EQ(qos_ea_capability_bag.description_library, qos_ea_show_bag_library);
    EXPECT_NE(std::string(qos_ea_stats_bag_library), qos_ea_show_bag_library);
    // The layout heads: sub-type counts and top sizes of the two bags that reach the most types.
    EXPECT_EQ(qos_show_ea_policy_bag.layout[0].number, 23u);
    EXPECT_EQ(qos_show_ea_policy_bag.layout[0].size, sizeof(qos_show_ea_policy));
    EXPECT_EQ(policy_stats_service_info_bulk_bag.layout[0].number, 12u);
    EXPECT_EQ(policy_stats_service_info_bulk_bag.layout[12].number, 69u);
}

// ---- Round trips
// ----------------------------------------------------------------------------------

// Every bag: encode a filled record, decode it, encode the copy again: the same bytes (so no field
// was lost or changed on the way), and records without pointers compare byte for byte.
TEST(QosEaBagRoundTrip, EveryBagComesBackWhole)
{
    show_fixture s;
    stats_fixture t;
    struct item {
        const bag_descriptor &bag;
        const void *rec;
        size_t flat_size; // non-zero: the record holds no pointers, compare its bytes
    };
    const item items[] = {
        {red_profile_stats_bag, &t.red, 0},
        {qos_stats_bag, &t.members[0].stats, 0},
        {policy_stats_service_info_bag, &t.members[1], 0},
        {policy_stats_service_info_bulk_bag, &t.bulk, 0},
        {qos_param_bag, &s.rates[3], sizeof(qos_param)},
        {shape_user_cfg_bw_bag, &s.cfg_bw, sizeof(shape_user_cfg_bw)},
        {cir_shape_params_v2_bag, &s.cir, 0},
        {pir_shape_params_v2_bag, &s.pir, 0},
        {shaper_params_v2_bag, &s.shape2, 0},
        {shaper_params_v1_bag, &s.shape1, 0},
        {cfg_police_bag, &s.cfgp, 0},
        {police_params_bag, &s.pol, 0},
        {wfq_params_bag, &s.wfq, 0},
        {wred_curve_params_v2_bag, &s.curves2[0], 0},
        {wred_curve_params_v1_bag, &s.curves1[0], 0},
        {wred_params_v2_bag, &s.wred2, 0},
        {wred_params_v1_bag, &s.wred1, 0},
        {queue_params_bag, &s.queue, 0},
        {queue_limit_params_v2_bag, &s.ql2, 0},
        {queue_limit_params_v1_bag, &s.ql1, 0},
        {mark_action_bag, &s.marks[1], 0},
        {mark_action_per_category_bag, &s.cat, 0},
        {class_mark_actions_bag, &s.all_marks, 0},
        {qos_show_ea_st_v2_bag, &s.v2_first, 0},
        {qos_show_ea_st_v1_bag, &s.v1_first, 0},
        {intf_config_programed_bag, &s.intf, sizeof(intf_config_programed)},
        {qos_show_ea_header_st_bag, &s.header, 0},
        {qos_show_ea_policy_bag, &s.policy, 0},
        {qos_ea_capability_bag, &s.caps, sizeof(qos_ea_capability)},
    };
    ASSERT_EQ(std::size(items), 29u);
    for (const item &it : items) {
        SCOPED_TRACE(it.bag.name);
        std::vector<uint8_t> block = encode(it.rec, it.bag);
        decoded d(block, it.bag);
        ASSERT_EQ(d.rc, 0u);
        EXPECT_EQ(encode(d.rec, it.bag), block);
        if (it.flat_size) {
            EXPECT_EQ(std::memcmp(d.rec, it.rec, it.flat_size), 0);
        }
    }
}

// Field by field where the nesting is deepest: a class's child policy, arrays of records holding
// pointers and arrays, inline and bounded texts, absent pointers, and both class lists.
TEST(QosEaBagRoundTrip, NestedFieldsReadBack)
{
    stats_fixture t;
    decoded bulk(encode(&t.bulk, policy_stats_service_info_bulk_bag),
                 policy_stats_service_info_bulk_bag);
    ASSERT_EQ(bulk.rc, 0u);
    const auto &b = bulk.as<policy_stats_service_info_bulk>();
    ASSERT_EQ(b.bulk_stats_len, 2u);
    const policy_stats_service_info &m1 = b.bulk_stats_val[1];
    EXPECT_STREQ(m1.ifname, "Bundle-Ether1.1");
    EXPECT_EQ(m1.stats_bag_size, 1001u);
    EXPECT_STREQ(m1.stats.NodeName, "0/0/CPU0");
    EXPECT_EQ(m1.stats.PolicyTimestamp, 0x1234567890ULL);
    ASSERT_EQ(m1.stats.class_stats_len, 2u);
    const class_stats &c0 = m1.stats.class_stats_val[0];
    EXPECT_STREQ(c0.ClassName, "class-default");
    EXPECT_EQ(*c0.SharedQueueID, 88u);
    EXPECT_EQ(m1.stats.class_stats_val[1].SharedQueueID, nullptr);
    EXPECT_EQ(c0.GeneralStats.PrePolicyMatchedBytes, 9u);
    ASSERT_EQ(c0.QueueStatsArray_len, 1u);
    const q_stats_st &q = c0.QueueStatsArray_val[0];
    EXPECT_EQ(*q.ATM_CLP1DropBytes, 14u);
    ASSERT_EQ(q.QueueAverageLength_len, 2u);
    EXPECT_EQ(q.QueueAverageLength_val[1].value, 30u);
    EXPECT_EQ(q.QueueMaxLength_val[0].value, 30u);
    EXPECT_EQ(q.ForcedWREDStatsDisplay, 1u);
    EXPECT_EQ(q.ExceedRate, 40u);
    EXPECT_EQ(c0.PoliceStatsArray_val[0].ColorClassStats->ViolateClassViolateRate, 18u);
    EXPECT_EQ(c0.WREDStatsArray_val[0].REDLabel_val[1].value, 5u);
    EXPECT_STREQ(c0.WREDStatsArray_val[0].ProfileTitle, "precedence 1 2");
    EXPECT_EQ(c0.IphcStats->TCP_FullHeaderPacketsOut, 12u);
    EXPECT_EQ(c0.CACStats->AdmitRates, 6u);
    ASSERT_NE(c0.ChildPolicy, nullptr);
    EXPECT_STREQ(c0.ChildPolicy->NodeName, "0/1/CPU0");
    EXPECT_EQ(c0.ChildPolicy->SubscriberGroup, nullptr);
    EXPECT_STREQ(c0.ChildPolicy->class_stats_val[0].ClassName, "exp 3");

    show_fixture s;
    decoded pol(encode(&s.policy, qos_show_ea_policy_bag), qos_show_ea_policy_bag);
    ASSERT_EQ(pol.rc, 0u);
    const auto &p = pol.as<qos_show_ea_policy>();
    EXPECT_EQ(p.Header.InterfaceParameters->PortShaperRate.Value, 4u);
    ASSERT_NE(p.Policy, nullptr);
    ASSERT_NE(p.Policy->next, nullptr);
    EXPECT_EQ(p.Policy->next->next, nullptr);
    EXPECT_STREQ(p.Policy->next->ClassName, "exp 3");
    EXPECT_EQ(p.Policy->next->Shape->ProfileID, 15);
    EXPECT_EQ(p.Policy->WRED->ScalingProfileID, 7u);
    EXPECT_STREQ(p.Policy->WRED->Curve_val[0].Match, "precedence 1 2");
    EXPECT_EQ(p.Policy->ParentPolicyName, nullptr);
    const qos_show_ea_st_v2 &g = *p.PolicyGorsel->next;
    EXPECT_EQ(g.Shape->PIRShape->PBS->Value, 4000u);
    EXPECT_EQ(*g.Shape->CIRShape->ScaleFactor, 3);
    EXPECT_EQ(g.Shape->CIRShape->ConfigBandwidth->MinimumRate.Value, 9000u);
    EXPECT_EQ(g.Police->PoliceConfigParameters.ExceedBurst->Value, 6000u);
    EXPECT_EQ(g.WRED->Curve_val[1].ExpMatch, nullptr);
    EXPECT_EQ(g.Mark->ParentPoliceViolate->MarkDetails_val[1].MarkValue, 46);
    EXPECT_EQ(*g.WFQ->ChunkID, 7u);
    EXPECT_EQ(g.QueueLimitParameters->CurveID, 3);
}

// ---- Refusals ---------------------------------------------------------------------------------

// Every prefix of a block is refused, and a refused decode leaves the record zeroed with nothing
// allocated (the sanitizer tree checks both the reads and the leaks).
TEST(QosEaBagRefusal, EveryTruncationIsRefused)
{
    stats_fixture t;
    std::vector<uint8_t> block = encode(&t.bulk, policy_stats_service_info_bulk_bag);
    const std::vector<uint8_t> zero(sizeof(policy_stats_service_info_bulk), 0);
    for (size_t len = 0; len < block.size(); ++len) {
        std::vector<uint8_t> cut(block.begin(), block.begin() + len); // exact-size heap buffer
        decoded d(cut, policy_stats_service_info_bulk_bag);
        ASSERT_TRUE(d.rc == BAG_ERR_TRUNCATED || d.rc == BAG_ERR_CORRUPT) << len;
        ASSERT_EQ(std::memcmp(d.rec, zero.data(), zero.size()), 0) << len;
    }
}

TEST(QosEaBagRefusal, CorruptBlocksAreRefusedWithACode)
{
    show_fixture s;
    stats_fixture t;
    struct patch_case {
        const char *what;
        const bag_descriptor &bag;
        const void *rec;
        size_t at; // from the end of the header
        std::vector<uint8_t> bytes;
        uint32_t rc;
    };
    const patch_case cases[] = {
        {"mark count over its bound of 2",
         mark_action_per_category_bag,
         &s.cat,
         0,
         {3, 0, 0, 0},
         BAG_ERR_CORRUPT},
        {"text flag neither 0 nor 1", red_profile_stats_bag, &t.red, 0, {2}, BAG_ERR_CORRUPT},
        {"text of 300 bytes in a 300s field",
         red_profile_stats_bag,
         &t.red,
         1,
         {0x2c, 0x01, 0, 0},
         BAG_ERR_CORRUPT},
        {"NUL inside a text", red_profile_stats_bag, &t.red, 6, {0}, BAG_ERR_CORRUPT},
        {"array count the block cannot hold",
         red_profile_stats_bag,
         &t.red,
         1 + 4 + sizeof txt_c - 1,
         {0xff, 0xff, 0xff, 0xff},
         BAG_ERR_TRUNCATED},
        {"inline text filling its 42 bytes",
         qos_stats_bag,
         &t.child,
         0,
         {42, 0, 0, 0},
         BAG_ERR_CORRUPT},
        {"empty class list", qos_show_ea_st_v2_bag, &s.v2_first, 0, {0, 0, 0, 0}, BAG_ERR_CORRUPT},
        {"class list beyond the service's bound",
         qos_show_ea_st_v2_bag,
         &s.v2_first,
         0,
         {0, 0, 0, 0x7f},
         BAG_ERR_TOO_DEEP},
        {"pointer flag neither 0 nor 1", shaper_params_v2_bag, &s.shape2, 4, {7}, BAG_ERR_CORRUPT},
    };
    for (const patch_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block = encode(c.rec, c.bag);
        size_t at = header_len(c.bag) + c.at;
        ASSERT_LE(at + c.bytes.size(), block.size());
        std::copy(c.bytes.begin(), c.bytes.end(), block.begin() + at);
        decoded d(block, c.bag);
        EXPECT_EQ(d.rc, c.rc);
    }

    // Header damage and a block of another bag.
    std::vector<uint8_t> block = encode(&s.cat, mark_action_per_category_bag);
    auto damaged = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = block;
        b[at] ^= v;
        return decoded(b, mark_action_per_category_bag).rc;
    };
    EXPECT_EQ(damaged(0, 1), BAG_ERR_CORRUPT);                                            // magic
    EXPECT_EQ(damaged(24, 1), BAG_ERR_CORRUPT);                                           // name
    EXPECT_EQ(damaged(header_len(mark_action_per_category_bag) - 1, 1), BAG_ERR_CORRUPT); // schema
    EXPECT_EQ(decoded(block, mark_action_bag).rc, BAG_ERR_CORRUPT);
    std::vector<uint8_t> longer = block;
    longer.push_back(0);
    EXPECT_EQ(decoded(longer, mark_action_per_category_bag).rc, BAG_ERR_CORRUPT);
    uint32_t name_len = 0;
    const char *name = bag_block_name(block.data(), static_cast<uint32_t>(block.size()), &name_len);
    EXPECT_EQ(std::string(name, name_len), "mark_action_per_category");
}

TEST(QosEaBagRefusal, EncoderRefusesRecordsItCannotDescribe)
{
    show_fixture s;
    uint8_t *buf = reinterpret_cast<uint8_t *>(1);
    uint32_t len = 5;

    mark_action_per_category no_elems{2, nullptr, 0};
    EXPECT_EQ(bag_encode(&buf, &len, &no_elems, &mark_action_per_category_bag), BAG_ERR_INVALID);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    mark_action_per_category over{3, s.marks, 0};
    EXPECT_EQ(bag_encode(&buf, &len, &over, &mark_action_per_category_bag), BAG_ERR_INVALID);

    std::string long_name(65, 'q');
    queue_params q{1, 1, long_name.data()};
    EXPECT_EQ(bag_encode(&buf, &len, &q, &queue_params_bag), BAG_ERR_INVALID);
    long_name.resize(64);
    EXPECT_EQ(bag_encode(&buf, &len, &q, &queue_params_bag), 0u);
    std::free(buf);

    stats_fixture t;
    std::memset(t.members[0].ifname, 'x', sizeof t.members[0].ifname); // no NUL
    EXPECT_EQ(bag_encode(&buf, &len, &t.members[0], &policy_stats_service_info_bag),
              BAG_ERR_INVALID);

    // Child policies nested deeper than the service follows.
    std::vector<qos_stats> pols(BAG_MAX_DEPTH);
    std::vector<class_stats> cls(BAG_MAX_DEPTH);
    for (size_t k = 0; k < pols.size(); ++k) {
        std::strcpy(pols[k].NodeName, "n");
        pols[k].class_stats_len = 1;
        pols[k].class_stats_val = &cls[k];
        cls[k].ChildPolicy = k + 1 < pols.size() ? &pols[k + 1] : nullptr;
    }
    EXPECT_EQ(bag_encode(&buf, &len, &pols[0], &qos_stats_bag), BAG_ERR_TOO_DEEP);
}

// ---- Registration and capability ----------------------------------------------------------------

class QosEaBagRegistration : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bag_registry_reset();
        plat::fault_clear_all();
    }
    void TearDown() override
    {
        bag_registry_reset();
        plat::fault_clear_all();
    }
};

TEST_F(QosEaBagRegistration, BothBatchesRegisterEveryBagByName)
{
    ASSERT_EQ(bag_register_all_qos_policy_stats_bags(), 0u);
    ASSERT_EQ(bag_register_all_qos_ea_show_bags(), 0u);
    EXPECT_EQ(bag_find("qos_stats"), &qos_stats_bag);
    EXPECT_EQ(bag_find("policy_stats_service_info_bulk"), &policy_stats_service_info_bulk_bag);
    EXPECT_EQ(bag_find("qos_param"), &qos_param_bag);
    EXPECT_EQ(bag_find("qos_ea_capability"), &qos_ea_capability_bag);
    EXPECT_EQ(bag_find("if_qos"), nullptr);
    // A second registration of the same bags is refused and leaves the first in place.
    EXPECT_EQ(bag_register_all_qos_ea_show_bags(), BAG_ERR_EXISTS);
    EXPECT_EQ(bag_find("qos_param"), &qos_param_bag);
}

TEST_F(QosEaBagRegistration, AFailedBagAbortsTheWholeBatchAndTheNextTryRegistersAll)
{
    plat::fault_set("bag_register", plat::fault_mode::once, 3);
    EXPECT_EQ(bag_register_all_qos_ea_show_bags(), BAG_ERR_INVALID);
    EXPECT_EQ(bag_find("qos_param"), nullptr);
    EXPECT_EQ(bag_find("shape_user_cfg_bw"), nullptr);
    EXPECT_EQ(bag_find("qos_show_ea_policy"), nullptr);

    ASSERT_EQ(bag_register_all_qos_ea_show_bags(), 0u);
    EXPECT_EQ(bag_find("qos_param"), &qos_param_bag);
    EXPECT_EQ(bag_find("qos_ea_capability"), &qos_ea_capability_bag);

    plat::fault_set("bag_register_start", plat::fault_mode::once);
    EXPECT_NE(bag_register_all_qos_policy_stats_bags(), 0u);
    EXPECT_EQ(bag_register_all_qos_policy_stats_bags(), 0u); // nothing was left open
}

TEST(QosEaCapability, FixedLimitsInFieldOrder)
{
    qos_ea_capability c;
    std::memset(&c, 0xee, sizeof c);
    ASSERT_EQ(qos_ea_edm_populate_capability_info(&c), 0u);
    const uint32_t want[] = {16384, 3, 64, 1024, 1024, 1, 2, 2, 8, 64, 64, 32};
    static_assert(sizeof want == sizeof c);
    EXPECT_EQ(std::memcmp(&c, want, sizeof want), 0);
    EXPECT_EQ(qos_ea_edm_populate_capability_info(nullptr), QOS_EA_ERR_INVALID);
}
