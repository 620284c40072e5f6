// The engine capability library answers from card.json's "engine" section, with defaults that
// follow the engine type, and test settings that take the card's place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using plat::json;

// Fixture for the tests that read the card. Settings made with the qos_engine_set_ calls win over
// card.json, so one left behind by a test could hide the card values the next test saves. They are
// therefore cleared on both sides of each test.
class QosEngineCard : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the engine library's settings
        // are cleared while the base fixture is in place, both here and in TearDown.
        e2e::RuntimeDirTest::SetUp();
        qos_engine_clear_settings();
    }
    void TearDown() override
    {
        qos_engine_clear_settings();
        e2e::RuntimeDirTest::TearDown();
    }
    // Saves a card whose only section is "engine". The save replaces the former card, so a loop
    // can call this once per case without keys from the previous case staying in force.
    static void engine(const json &section) { plat::doc_save("card", {{"engine", section}}); }
};

// ---- Kind, limits and defaults --------------------------------------------------------------

TEST_F(QosEngineCard, DefaultsWithoutAnEngineSection)
{
    plat::doc_save("card", json::object());
    EXPECT_EQ(qos_ea_get_engine_type(), 1);
    EXPECT_EQ(qos_ea_engine_get_num_lag_ids(), 1024u);
    EXPECT_EQ(qos_ea_engine_get_km_max_policy_map(), 4096u);
    EXPECT_EQ(qos_ea_engine_card_type(), 0u);
    EXPECT_EQ(qos_ea_engine_get_rate_min_intv(), 500u);
    EXPECT_EQ(qos_ea_engine_get_rate_processing_intv(), 1000u);
    // The arguments start with a packet count of 10 and a byte count of 1000. With no inter-packet
    // gap configured, nothing is added per packet and the byte count comes back unchanged.
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(10, 1000, 0, 0), 1000u);
    EXPECT_TRUE(qos_engine_card_errors().empty());
}

TEST_F(QosEngineCard, AnswersFromTheCardAndClampsThePolicyMapCount)
{
    // The card type comes from the "node" section, not from "engine", and may be written as a hex
    // string. The policy map count of 70000 is deliberately above what 16 bits hold.
    plat::doc_save("card",
                   {{"node", {{"card_type", "0x3e0"}}},
                    {"engine", {{"type", 3}, {"num_lag_ids", 64}, {"km_max_policy_maps", 70000}}}});
    EXPECT_EQ(qos_ea_get_engine_type(), 3);
    EXPECT_EQ(qos_ea_engine_get_num_lag_ids(), 64u);
    // The count is held at 65535. Cutting 70000 down to 16 bits would give 4464 instead, so this
    // value tells a clamp from a wrap.
    EXPECT_EQ(qos_ea_engine_get_km_max_policy_map(), 0xffffu);
    EXPECT_EQ(qos_ea_engine_card_type(), 0x3e0u);

    // The setting only shadows the card. Clearing it must bring back the card's 3 without another
    // save, which shows that the card value was not overwritten.
    qos_engine_set_type(2);
    EXPECT_EQ(qos_ea_get_engine_type(), 2) << "a test setting takes the card's place";
    qos_engine_clear_type();
    EXPECT_EQ(qos_ea_get_engine_type(), 3);
}

// What each engine type answers when the card gives nothing but the type.
struct type_defaults_case {
    int type;
    uint32_t min_shape_rate_kbps;
    uint32_t min_shape_burst_bytes;
    bool np_virtual;
    int three_level_policer;
    bool hash_results_modify;
    uint32_t dscp_ctx; // context type of a class with one DSCP profile (full map or not)
    int vlan_on_l3_subif;
    int vlan_on_l2_subif;
    uint8_t level_queues_ok; // largest valid count of queues without priority
};

TEST_F(QosEngineCard, EachEngineTypeHasItsDefaults)
{
    // Types 3 and 4 have the same defaults but separate rows, so a change to one of them alone is
    // noticed.
    const type_defaults_case cases[] = {
        {1, 256, 4096, false, 0, false, QOS_WRED_CTX_PREC, 0, 0, 8},
        {2, 128, 2048, true, 0, false, QOS_WRED_CTX_DSCP_EXP_TABLE, 1, 0, 8},
        {3, 64, 1024, true, 1, true, QOS_WRED_CTX_DSCP_EXP_TABLE, 1, 1, 16},
        {4, 64, 1024, true, 1, true, QOS_WRED_CTX_DSCP_EXP_TABLE, 1, 1, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("engine type " + std::to_string(c.type));
        // Only the type is given, so each answer below comes from that type's defaults and none
        // from another card key.
        engine({{"type", c.type}});
        EXPECT_EQ(qos_ea_get_engine_type(), c.type);
        EXPECT_EQ(qos_ea_engine_get_min_shape_rate(), c.min_shape_rate_kbps);
        EXPECT_EQ(qos_ea_engine_get_min_shape_burst(), c.min_shape_burst_bytes);
        EXPECT_EQ(qos_ea_engine_is_all_np_virtual_interface_supported(), c.np_virtual);
        EXPECT_EQ(qos_ea_engine_is_3_level_policer_supported(), c.three_level_policer);
        EXPECT_EQ(qos_ea_engine_is_hash_results_modify_required(), c.hash_results_modify);
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(1, 0), 1) << "main interfaces always";
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(0, 1), c.vlan_on_l3_subif);
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(0, 0), c.vlan_on_l2_subif);

        uint8_t ctx[QOS_WRED_CTX_BYTES] = {};
        // The context type sits in the first four bytes and must be set to "none" explicitly. A
        // zeroed buffer would not do, because the colour cases further down use type 0 for maps
        // kept by precedence.
        uint32_t none = QOS_WRED_CTX_NONE, type, fill = 0;
        memcpy(ctx, &none, 4);
        ASSERT_EQ(qos_ea_engine_set_wred_class_ctx(ctx, QOS_WRED_TYPE_DSCP, &fill), 0);
        memcpy(&type, ctx, 4);
        EXPECT_EQ(type, c.dscp_ctx);

        // Slots 0 to 6 count the queues at priorities 1 to 7, and slot 7 counts the queues without
        // priority. The two priority queues use up part of the level's limit, so slot 7 gets the
        // limit less 2: with a limit of 8 that is 1 + 1 + 6, and with 16 it is 1 + 1 + 14.
        uint8_t counts[8] = {1, 1, 0, 0, 0, 0, 0, uint8_t(c.level_queues_ok - 2)};
        EXPECT_EQ(qos_ea_engine_child_queue_is_valid(counts), 1);
        // One more plain queue takes the total to 9 or 17, just over the limit, so the pair of
        // checks pins the exact boundary.
        counts[7]++;
        EXPECT_EQ(qos_ea_engine_child_queue_is_valid(counts), 0);
    }
}

TEST_F(QosEngineCard, EveryKeyOverridesItsDefault)
{
    // Type 1 is the base because its defaults differ from the values given here, for example 256
    // for the shape rate against 8. An ignored key would therefore show up as the default. The
    // burst is given as a hex string to cover that form too.
    engine({{"type", 1},
            {"min_shape_rate_kbps", 8},
            {"min_shape_burst_bytes", "0x200"},
            {"all_np_virtual_interface", true},
            {"three_level_policer", true},
            {"hash_results_modify", true},
            {"vlan_match", "none"},
            {"ingress_prio_queues", false},
            {"wred_full_dscp_map", true},
            {"wred_max_curves", 2},
            {"max_level_queues", 3},
            {"max_priority_queues", 2},
            {"qid_offset", 0},
            {"acos_with_min_bw", 1},
            {"l1_overhead_adjust_bytes", -4},
            {"ipg_bytes", 20},
            {"rate_min_intv_ms", 250},
            {"rate_processing_intv_ms", 2000}});
    EXPECT_TRUE(qos_engine_card_errors().empty());
    EXPECT_EQ(qos_ea_engine_get_min_shape_rate(), 8u);
    EXPECT_EQ(qos_ea_engine_get_min_shape_burst(), 512u);
    EXPECT_TRUE(qos_ea_engine_is_all_np_virtual_interface_supported());
    EXPECT_EQ(qos_ea_engine_is_3_level_policer_supported(), 1);
    EXPECT_TRUE(qos_ea_engine_is_hash_results_modify_required());
    // Mode "none" refuses even main interfaces, which the default of each engine type accepts.
    EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(1, 1), 0);
    uint32_t q = 16;
    qos_ea_engine_queue_override(0, &q);
    EXPECT_EQ(q, 0u);
    // Three curves exceed the configured maximum of 2, so the call gives the same code as five
    // curves do under the default limit in VerifyWredFieldsByTypesAndCurves.
    EXPECT_EQ(qos_ea_engine_verify_wred_fields(1u << QOS_WRED_TYPE_DSCP, 3), 0x4fe14c00u);
    // Two queues at priority 1 pass only because max_priority_queues is 2. With one plain queue
    // the total is 3, exactly max_level_queues. A second plain queue makes it 4 and the level is
    // refused.
    uint8_t two_prio[8] = {2, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(qos_ea_engine_child_queue_is_valid(two_prio), 1);
    two_prio[7] = 2;
    EXPECT_EQ(qos_ea_engine_child_queue_is_valid(two_prio), 0);

    // With qid_offset 0 the pair of words is read from the start of the result. The words come out
    // swapped: the first output takes the second word, 0x22, and the second output takes the
    // first, 0x11.
    uint8_t result[236] = {};
    uint32_t w0 = 0x11, w1 = 0x22, fid0 = 0, fid1 = 0;
    memcpy(result, &w0, 4);
    memcpy(result + 4, &w1, 4);
    ASSERT_EQ(qos_ea_engine_get_qid_from_node_result(result, &fid0, &fid1), 0);
    EXPECT_EQ(fid0, 0x22u);
    EXPECT_EQ(fid1, 0x11u);
    uint8_t hash[66] = {};
    hash[2] = 0x3;
    qos_ea_engine_update_acos(1, hash);
    EXPECT_EQ(hash[2], 0x1);
    // The card's adjustment is added to the configured overhead: 10 + (-4) = 6.
    EXPECT_EQ(qos_ea_get_l1_overhead(10), 6);
    // The gap is charged once per packet: 1000 + 10 * 20 = 1200. With the setting of 4 further
    // down, the same call gives 1000 + 10 * 4 = 1040, so the setting replaces the card's 20 and is
    // not added to it.
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(10, 1000, 0, 1), 1200u);
    EXPECT_EQ(qos_ea_engine_get_rate_min_intv(), 250u);
    EXPECT_EQ(qos_ea_engine_get_rate_processing_intv(), 2000u);

    qos_engine_set_ipg_bytes(4);
    qos_engine_set_rate_intervals(100, 300);
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(10, 1000, 0, 1), 1040u) << "settings win";
    EXPECT_EQ(qos_ea_engine_get_rate_min_intv(), 100u);
    EXPECT_EQ(qos_ea_engine_get_rate_processing_intv(), 300u);
}

TEST_F(QosEngineCard, ATypeSettingAlsoTakesThatTypesDefaults)
{
    engine({{"type", 1}});
    EXPECT_EQ(qos_ea_engine_get_min_shape_rate(), 256u);
    // The defaults are looked up by the type in force, not by the card's type. Setting type 3
    // therefore moves the shape rate from 256 to 64 and turns on the three-level policer, although
    // the card still says type 1.
    qos_engine_set_type(3);
    EXPECT_EQ(qos_ea_engine_get_min_shape_rate(), 64u);
    EXPECT_EQ(qos_ea_engine_is_3_level_policer_supported(), 1);
    qos_engine_clear_type();
    EXPECT_EQ(qos_ea_engine_get_min_shape_rate(), 256u);
}

TEST_F(QosEngineCard, AMalformedKeyIsNamedAndTakesItsDefault)
{
    struct bad_case {
        const char *key;
        json value;
    };
    // The cases mix wrong kinds with values out of range. Several sit just past a limit:
    // acos_with_min_bw 4 does not fit in two bits, l1_overhead_adjust_bytes 64 is one over 63, and
    // qid_offset 232 would need bytes up to 240 of a 236-byte result. A number is not taken for a
    // boolean either.
    const bad_case cases[] = {
        {"type", 7},
        {"type", "three"},
        {"num_lag_ids", -1},
        {"all_np_virtual_interface", 1},
        {"vlan_match", "sometimes"},
        {"wred_max_curves", 5},
        {"qid_offset", 232},
        {"acos_with_min_bw", 4},
        {"l1_overhead_adjust_bytes", 64},
        {"rate_min_intv_ms", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        engine({{c.key, c.value}});
        std::vector<std::string> errors = qos_engine_card_errors();
        // Exactly one error is expected, so a bad key must not cause reports about other keys that
        // are merely absent.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(std::string("card.json engine.") + c.key), std::string::npos)
            << errors[0];
    }
    // Two bad keys at once show the order of the fallback. The type falls back to 1 first, and the
    // bad vlan_match then takes the default that belongs to type 1, which refuses subinterfaces.
    engine({{"type", 9}, {"vlan_match", 3}});
    EXPECT_EQ(qos_ea_get_engine_type(), 1);
    EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(0, 1), 0) << "type 1's default, main only";
    EXPECT_EQ(qos_ea_engine_get_num_lag_ids(), 1024u);

    // A section that is not an object gives a single error for the whole section instead of one
    // per key, and the engine type falls back to its default.
    plat::doc_save("card", {{"engine", "type 3"}});
    EXPECT_EQ(qos_engine_card_errors(),
              std::vector<std::string>{"card.json engine: not an object"});
    EXPECT_EQ(qos_ea_get_engine_type(), 1);
}

// ---- Rules by engine type -------------------------------------------------------------------

TEST(QosEngineRules, TypeOneRefusesFragmentsSharedPolicersAndFlowMatches)
{
    // The type is passed to qos_ea_engine_type_supports directly, so this test needs neither a
    // card nor the fixture.
    struct rule_case {
        qos_ea_engine_feature feature;
        bool by_type[6]; // types 0..5
    };
    // Columns 0 and 5 lie just outside the valid types 1 to 4 and must answer false for each
    // feature. The QOS_ENGINE_FEAT_COUNT row does the same for a feature value that names no
    // feature. Colour-aware policing and priorities above 3 start at type 3, the other features at
    // type 2.
    const rule_case cases[] = {
        {QOS_ENGINE_FEAT_SERVICE_FRAGMENT, {false, false, true, true, true, false}},
        {QOS_ENGINE_FEAT_SHARED_POLICER, {false, false, true, true, true, false}},
        {QOS_ENGINE_FEAT_FLOW_MATCH, {false, false, true, true, true, false}},
        {QOS_ENGINE_FEAT_FLOW_QOS, {false, false, true, true, true, false}},
        {QOS_ENGINE_FEAT_COLOR_AWARE_POLICER, {false, false, false, true, true, false}},
        {QOS_ENGINE_FEAT_PRIORITY_ABOVE_3, {false, false, false, true, true, false}},
        {QOS_ENGINE_FEAT_COUNT, {false, false, false, false, false, false}},
    };
    for (const auto &c : cases)
        for (int t = 0; t <= 5; t++)
            EXPECT_EQ(qos_ea_engine_type_supports(t, c.feature), c.by_type[t])
                << "feature " << c.feature << " type " << t;
}

TEST_F(QosEngineCard, TheRulesFollowTheTypeInForce)
{
    engine({{"type", 1}});
    EXPECT_FALSE(qos_ea_engine_supports(QOS_ENGINE_FEAT_SHARED_POLICER));
    // Type 2 is the one that tells the two groups of features apart: it has shared policers but
    // not colour-aware ones. Both answers must follow the setting and not the card's type 1.
    qos_engine_set_type(2);
    EXPECT_TRUE(qos_ea_engine_supports(QOS_ENGINE_FEAT_SHARED_POLICER));
    EXPECT_FALSE(qos_ea_engine_supports(QOS_ENGINE_FEAT_COLOR_AWARE_POLICER));
}

// ---- Verifier and resolver checks ---------------------------------------------------------

TEST_F(QosEngineCard, VlanMatchModes)
{
    struct vlan_case {
        const char *mode;
        int main_l2, main_l3, sub_l2, sub_l3; // (is_main, l2_flag_clear)
    };
    // The modes give the same answers as the type defaults tested above: "main" matches type 1,
    // "main_or_l3" matches type 2 and "all" matches types 3 and 4. Only "none" differs from each
    // of them.
    const vlan_case cases[] = {
        {"all", 1, 1, 1, 1},
        {"main_or_l3", 1, 1, 0, 1},
        {"main", 1, 1, 0, 0},
        {"none", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        engine({{"vlan_match", c.mode}});
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(1, 0), c.main_l2);
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(1, 1), c.main_l3);
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(0, 0), c.sub_l2);
        EXPECT_EQ(qos_ea_engine_is_vlan_match_supported(0, 1), c.sub_l3);
    }
}

TEST_F(QosEngineCard, ChildQueueCountsOfALevel)
{
    engine({{"type", 1}}); // 8 queues a level, one per priority level
    struct queue_case {
        const char *name;
        uint8_t counts[8];
        int valid;
    };
    // Two separate limits apply. Two queues at one priority are refused although the level holds
    // only 2 of its 8 queues, while 1 + 8 = 9 is refused on the total alone. An empty level is
    // valid.
    const queue_case cases[] = {
        {"empty level", {0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"one per priority and one plain", {1, 1, 1, 1, 1, 1, 1, 1}, 1},
        {"two queues at priority 1", {2, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"two queues at priority 7", {0, 0, 0, 0, 0, 0, 2, 0}, 0},
        {"eight plain queues", {0, 0, 0, 0, 0, 0, 0, 8}, 1},
        {"nine queues in all", {1, 0, 0, 0, 0, 0, 0, 8}, 0},
        {"counts that would wrap 8 bits", {0, 0, 0, 0, 0, 0, 0, 255}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qos_ea_engine_child_queue_is_valid(c.counts), c.valid) << c.name;
    EXPECT_EQ(qos_ea_engine_child_queue_is_valid(nullptr), 0);
}

TEST_F(QosEngineCard, QueueOverrideMovesIngressPriorityQueuesOnlyWhenTheEngineHasNone)
{
    struct override_case {
        bool ingress_prio_queues;
        uint8_t dir;
        uint32_t in, out;
    };
    // Without ingress priority queues, queues 16 to 22 in direction 0 move to queue 0. The
    // neighbours 15 and 23 pin both ends of that range, and the direction 1 case shows that the
    // other direction is left alone.
    const override_case cases[] = {
        {true, 0, 16, 16},  {false, 0, 16, 0},  {false, 0, 22, 0}, {false, 0, 23, 23},
        {false, 0, 15, 15}, {false, 1, 16, 16}, {false, 0, 1, 1},
    };
    for (const auto &c : cases) {
        engine({{"ingress_prio_queues", c.ingress_prio_queues}});
        uint32_t q = c.in;
        qos_ea_engine_queue_override(c.dir, &q);
        EXPECT_EQ(q, c.out) << "prio queues " << c.ingress_prio_queues << " dir " << int(c.dir)
                            << " queue " << c.in;
    }
    // A null queue pointer must simply be tolerated. There is nothing to compare, so the check is
    // that the call returns.
    qos_ea_engine_queue_override(0, nullptr);
}

// ---- WRED ---------------------------------------------------------------------------------

struct wred_ctx_bytes {
    // The layout is a four-byte type, then 64 map bytes at offset 4, then 8 EXP bytes at offset 68
    // (4 + 64). The type goes through memcpy because a byte array has no promised alignment for a
    // uint32_t.
    uint8_t b[QOS_WRED_CTX_BYTES] = {};
    wred_ctx_bytes() { set_type(QOS_WRED_CTX_NONE); }
    uint32_t type() const
    {
        uint32_t t;
        memcpy(&t, b, 4);
        return t;
    }
    void set_type(uint32_t t) { memcpy(b, &t, 4); }
    // Despite the name, this area also takes the colours of precedence, CoS and discard class, as
    // the colour cases below show. Only EXP has a map of its own.
    const uint8_t *dscp() const { return b + 4; }
    const uint8_t *exp() const { return b + 68; }
};

TEST_F(QosEngineCard, VerifyWredFieldsByTypesAndCurves)
{
    engine({{"type", 3}});
    // The mask holds one bit per profile type, so bit n stands for type n and a class with several
    // profiles is the OR of their bits.
    constexpr uint32_t prec = 1u << QOS_WRED_TYPE_PREC, dscp = 1u << QOS_WRED_TYPE_DSCP,
                       exp = 1u << QOS_WRED_TYPE_EXP, cos = 1u << QOS_WRED_TYPE_COS,
                       dc = 1u << QOS_WRED_TYPE_DISCARD_CLASS, dflt = 1u << QOS_WRED_TYPE_DEFAULT,
                       dflt_th = 1u << QOS_WRED_TYPE_DEFAULT_THRESH;
    struct verify_case {
        const char *name;
        uint32_t mask, pairs, rc;
    };
    // Four curves pass and five do not. EXP can join DSCP or precedence, but not CoS. DSCP and
    // precedence exclude each other here because type 3 keeps a full DSCP map. Bits 0 and 8 lie on
    // either side of the valid types.
    const verify_case cases[] = {
        {"default only", dflt, 1, 0},
        {"dscp with its default", dscp | dflt_th, 4, 0},
        {"five curves", dscp, 5, 0x4fe14c00},
        {"dscp and exp", dscp | exp, 2, 0},
        {"prec and exp", prec | exp, 2, 0},
        {"dscp and prec", dscp | prec, 2, QOS_EA_ERR_INVALID},
        {"cos and exp", cos | exp, 2, QOS_EA_ERR_INVALID},
        {"discard class alone", dc | dflt, 2, 0},
        {"type 0", 1u << 0, 1, QOS_EA_ERR_INVALID},
        {"type 8", 1u << 8, 1, QOS_EA_ERR_INVALID},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qos_ea_engine_verify_wred_fields(c.mask, c.pairs), c.rc) << c.name;

    engine({{"type", 1}}); // DSCP kept by precedence: DSCP and precedence share a context
    EXPECT_EQ(qos_ea_engine_verify_wred_fields(dscp | prec, 2), 0u);
}

TEST_F(QosEngineCard, WredContextTypeFollowsTheProfilesOfTheClass)
{
    struct ctx_case {
        const char *name;
        bool full_map;
        // The profiles are applied in order to one context, as the type already stored decides
        // what the next profile may do.
        std::vector<uint32_t> profiles;
        int rc_of_last;
        uint32_t ctx_type;
        uint32_t fill_of_last;
    };
    // A default profile never displaces a real map, so "dscp then default" keeps the DSCP table.
    // EXP combines with DSCP or precedence into a joint type in either order. A refused profile
    // leaves the type set by the one before it. The fill flag is 1 when the last profile has map
    // entries to colour, and 0 for defaults and refusals.
    const ctx_case cases[] = {
        {"plain default", true, {QOS_WRED_TYPE_DEFAULT}, 0, QOS_WRED_CTX_DEFAULT, 0},
        {"default with thresholds",
         true,
         {QOS_WRED_TYPE_DEFAULT_THRESH},
         0,
         QOS_WRED_CTX_DEFAULT_THRESH,
         0},
        {"precedence", true, {QOS_WRED_TYPE_PREC}, 0, QOS_WRED_CTX_PREC, 1},
        {"dscp, full map", true, {QOS_WRED_TYPE_DSCP}, 0, QOS_WRED_CTX_DSCP_EXP_TABLE, 1},
        {"dscp, by precedence", false, {QOS_WRED_TYPE_DSCP}, 0, QOS_WRED_CTX_PREC, 1},
        {"exp", true, {QOS_WRED_TYPE_EXP}, 0, QOS_WRED_CTX_EXP, 1},
        {"cos", true, {QOS_WRED_TYPE_COS}, 0, QOS_WRED_CTX_COS, 1},
        {"discard class", true, {QOS_WRED_TYPE_DISCARD_CLASS}, 0, QOS_WRED_CTX_DISCARD_CLASS, 1},
        {"default then dscp",
         true,
         {QOS_WRED_TYPE_DEFAULT, QOS_WRED_TYPE_DSCP},
         0,
         QOS_WRED_CTX_DSCP_EXP_TABLE,
         1},
        {"dscp then default keeps dscp",
         true,
         {QOS_WRED_TYPE_DSCP, QOS_WRED_TYPE_DEFAULT_THRESH},
         0,
         QOS_WRED_CTX_DSCP_EXP_TABLE,
         0},
        {"prec then exp",
         true,
         {QOS_WRED_TYPE_PREC, QOS_WRED_TYPE_EXP},
         0,
         QOS_WRED_CTX_PREC_EXP,
         1},
        {"exp then dscp",
         true,
         {QOS_WRED_TYPE_EXP, QOS_WRED_TYPE_DSCP},
         0,
         QOS_WRED_CTX_DSCP_EXP_TABLE,
         1},
        {"exp then dscp by precedence",
         false,
         {QOS_WRED_TYPE_EXP, QOS_WRED_TYPE_DSCP},
         0,
         QOS_WRED_CTX_PREC_EXP,
         1},
        {"dscp then prec refused",
         true,
         {QOS_WRED_TYPE_DSCP, QOS_WRED_TYPE_PREC},
         int(QOS_EA_ERR_INVALID),
         QOS_WRED_CTX_DSCP_EXP_TABLE,
         0},
        {"cos then exp refused",
         true,
         {QOS_WRED_TYPE_COS, QOS_WRED_TYPE_EXP},
         int(QOS_EA_ERR_INVALID),
         QOS_WRED_CTX_COS,
         0},
        {"type 8 refused", true, {8}, int(QOS_EA_ERR_INVALID), QOS_WRED_CTX_NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        engine({{"wred_full_dscp_map", c.full_map}});
        wred_ctx_bytes ctx;
        int rc = 0;
        uint32_t fill = 0;
        for (uint32_t p : c.profiles) {
            // Reset before each call, so that a 1 from an earlier profile cannot be taken for the
            // answer of the last one.
            fill = 0;
            rc = qos_ea_engine_set_wred_class_ctx(ctx.b, p, &fill);
        }
        EXPECT_EQ(rc, c.rc_of_last);
        EXPECT_EQ(ctx.type(), c.ctx_type);
        EXPECT_EQ(fill, c.fill_of_last);
    }

    // A stored type of 8 is not a known context type and is refused before any profile can be
    // merged into it. Null pointers get a different answer, the plain value 22.
    wred_ctx_bytes garbage;
    garbage.set_type(8);
    uint32_t fill;
    EXPECT_EQ(qos_ea_engine_set_wred_class_ctx(garbage.b, 1, &fill), int(QOS_EA_ERR_INVALID));
    EXPECT_EQ(qos_ea_engine_set_wred_class_ctx(nullptr, 1, &fill), 22);
    EXPECT_EQ(qos_ea_engine_set_wred_class_ctx(garbage.b, 1, nullptr), 22);
}

TEST(QosEngineWred, ColoursEnterTheMapOfTheirMatchKind)
{
    struct colour_case {
        const char *name;
        uint32_t ctx_type, profile;
        uint8_t first, second;
        uint32_t colour;
        int rc;
        int dscp_from, dscp_to, exp_from, exp_to; // entries that take the colour (-1: none)
    };
    // A second value below the first means a single entry, so 46 and 0 colour only entry 46. In a
    // context kept by precedence a DSCP is divided by 8, so 40 to 47 all land on entry 5. The
    // refused cases go just past the limits: DSCP 63, precedence 7, discard class 1 and colour 3.
    const colour_case cases[] = {
        {"dscp range in the full table", 1, QOS_WRED_TYPE_DSCP, 10, 14, 2, 0, 10, 14, -1, -1},
        {"one dscp (second below first)", 1, QOS_WRED_TYPE_DSCP, 46, 0, 3, 0, 46, 46, -1, -1},
        {"dscp by precedence", 0, QOS_WRED_TYPE_DSCP, 40, 47, 1, 0, 5, 5, -1, -1},
        {"precedence", 0, QOS_WRED_TYPE_PREC, 3, 4, 2, 0, 3, 4, -1, -1},
        {"exp", 4, QOS_WRED_TYPE_EXP, 0, 7, 1, 0, -1, -1, 0, 7},
        {"cos", 3, QOS_WRED_TYPE_COS, 5, 5, 3, 0, 5, 5, -1, -1},
        {"discard class", 7, QOS_WRED_TYPE_DISCARD_CLASS, 1, 1, 2, 0, 1, 1, -1, -1},
        {"default enters nothing", 6, QOS_WRED_TYPE_DEFAULT, 0, 63, 1, 0, -1, -1, -1, -1},
        {"dscp 64", 1, QOS_WRED_TYPE_DSCP, 60, 64, 1, 22, -1, -1, -1, -1},
        {"precedence 8", 0, QOS_WRED_TYPE_PREC, 8, 8, 1, 22, -1, -1, -1, -1},
        {"discard class 2", 7, QOS_WRED_TYPE_DISCARD_CLASS, 0, 2, 1, 22, -1, -1, -1, -1},
        {"colour 4", 1, QOS_WRED_TYPE_DSCP, 1, 1, 4, 22, -1, -1, -1, -1},
        {"unknown type", 1, 8, 1, 1, 1, 22, -1, -1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wred_ctx_bytes ctx;
        ctx.set_type(c.ctx_type);
        EXPECT_EQ(qos_ea_engine_fill_wred_color(c.profile, c.first, c.second, c.colour, ctx.b),
                  c.rc);
        // Each entry is compared, not just the coloured range, to catch writes outside it. A
        // refused range must write nothing at all: for DSCP 60 to 64, entries 60 to 63 stay 0 too.
        // Bounds of -1 match no index, so the whole map is then expected to be 0.
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(ctx.dscp()[i], (i >= c.dscp_from && i <= c.dscp_to) ? c.colour : 0u) << i;
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(ctx.exp()[i], (i >= c.exp_from && i <= c.exp_to) ? c.colour : 0u) << i;
        // Entering colours must leave the context type as set_type stored it.
        EXPECT_EQ(ctx.type(), c.ctx_type);
    }
    EXPECT_EQ(qos_ea_engine_fill_wred_color(1, 0, 0, 0, nullptr), 22);
}

// ---- Classification results -----------------------------------------------------------------

TEST_F(QosEngineCard, QueueIdsOfAClassResult)
{
    plat::doc_save("card", json::object());
    uint8_t result[236];
    // Each byte holds its own index, so no two words of the buffer are equal and a read at the
    // wrong offset cannot pass by chance.
    for (int i = 0; i < 236; i++)
        result[i] = uint8_t(i);
    uint32_t fid0 = 0, fid1 = 0, at104, at108;
    memcpy(&at104, result + 104, 4);
    memcpy(&at108, result + 108, 4);
    ASSERT_EQ(qos_ea_engine_get_qid_from_node_result(result, &fid0, &fid1), 0);
    // Without a qid_offset in the card the pair starts at byte 104, and the words are again
    // swapped: the queue id is the later one, at 108.
    EXPECT_EQ(fid0, at108) << "the queue id";
    EXPECT_EQ(fid1, at104);
    EXPECT_EQ(qos_ea_engine_get_qid_from_node_result(nullptr, &fid0, &fid1),
              int(QOS_EA_ERR_INVALID));
    EXPECT_EQ(qos_ea_engine_get_qid_from_node_result(result, nullptr, &fid1),
              int(QOS_EA_ERR_INVALID));

    // The pair takes 8 bytes, so 228 + 8 = 236 ends exactly at the end of the result. The
    // variables at104 and at108 are reused below for the words at 228 and 232.
    engine({{"qid_offset", 228}}); // the last pair that fits
    ASSERT_EQ(qos_ea_engine_get_qid_from_node_result(result, &fid0, &fid1), 0);
    memcpy(&at104, result + 228, 4);
    memcpy(&at108, result + 232, 4);
    EXPECT_EQ(fid0, at108);
    EXPECT_EQ(fid1, at104);
}

TEST_F(QosEngineCard, AcosChangesOnlyForAClassWithoutPriorityUnderAGuarantee)
{
    struct acos_case {
        const char *name;
        json card_acos; // null: not in the card
        uint32_t flag;
        uint8_t byte2_in, byte2_out;
    };
    // Only the low two bits of byte 2 may change. With 2 configured, 0xf3 becomes 0xf2, and with 0
    // configured, 0x07 becomes 0x04, so the upper bits survive. Low bits of 0 stay as they are,
    // and so does the byte when the flag is 0. The last case also shows that a configured 0 is not
    // the same as no setting.
    const acos_case cases[] = {
        {"not configured", nullptr, 1, 0xf3, 0xf3},
        {"configured, no guarantee", 2, 0, 0xf3, 0xf3},
        {"configured, no priority", 2, 1, 0xf3, 0xf2},
        {"configured, priority 1 stays", 2, 1, 0xf0, 0xf0},
        {"configured to 0", 0, 1, 0x07, 0x04},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json sec = json::object();
        // A null stands for a key left out. Writing it into the section would test a malformed key
        // instead of an absent one.
        if (!c.card_acos.is_null())
            sec["acos_with_min_bw"] = c.card_acos;
        engine(sec);
        uint8_t hash[66];
        // The filler makes a stray write to one of the other 65 bytes visible in the loop below.
        memset(hash, 0xaa, sizeof hash);
        hash[2] = c.byte2_in;
        qos_ea_engine_update_acos(c.flag, hash);
        EXPECT_EQ(hash[2], c.byte2_out);
        for (int i = 0; i < 66; i++) {
            if (i != 2) {
                EXPECT_EQ(hash[i], 0xaa) << "byte " << i;
            }
        }
    }
    qos_ea_engine_update_acos(1, nullptr);
}

TEST_F(QosEngineCard, L1OverheadIsHeldToItsSixBitField)
{
    struct l1_case {
        int adjust;
        int16_t configured;
        int bytes;
    };
    // The adjustment and the configured value are added first and the sum is then held to -63 to
    // 63: 20 + 50 = 70 gives 63, while -10 + 4 = -6 passes through. The lower limit is -63, not
    // -64, so both signs have the same range. The INT16 extremes must clamp, not wrap.
    const l1_case cases[] = {
        {0, 0, 0},    {0, 24, 24},        {0, -24, -24},       {0, 63, 63},
        {0, 64, 63},  {0, -64, -63},      {20, 24, 44},        {20, 50, 63},
        {-10, 4, -6}, {0, INT16_MAX, 63}, {0, INT16_MIN, -63},
    };
    for (const auto &c : cases) {
        engine({{"l1_overhead_adjust_bytes", c.adjust}});
        EXPECT_EQ(qos_ea_get_l1_overhead(c.configured), c.bytes)
            << "adjust " << c.adjust << " configured " << c.configured;
    }
}

// ---- Show data ------------------------------------------------------------------------------

TEST_F(QosEngineCard, FillBagsChecksTheReadBackStatus)
{
    // The first word of the read-back status decides: 1 is accepted and 0 is refused, as is a
    // missing status.
    uint32_t if_qos_word = 0, good[2] = {1, 0}, bad[2] = {0, 0};
    void *classes[1] = {nullptr};
    uint8_t view[16] = {}, st[16] = {};
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(qos_ea_engine_fill_bags(&if_qos_word, 0, classes, view, good, &buf, &len, st), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(qos_ea_engine_fill_bags(&if_qos_word, 0, classes, view, bad, &buf, &len, st),
              int(QOS_EA_ERR_INVALID));
    EXPECT_EQ(qos_ea_engine_fill_bags(&if_qos_word, 0, classes, view, nullptr, &buf, &len, st),
              int(QOS_EA_ERR_INVALID));
    // The fault is armed for one call under the function's own name. The next call fails despite a
    // good status, and the one after it succeeds, which shows that the fault has been used up.
    plat::fault_set("qos_ea_engine_fill_bags", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_engine_fill_bags(&if_qos_word, 0, classes, view, good, &buf, &len, st),
              int(QOS_EA_ERR_INVALID));
    EXPECT_EQ(qos_ea_engine_fill_bags(&if_qos_word, 0, classes, view, good, &buf, &len, st), 0);
}

// ---- Control command ------------------------------------------------------------------------

TEST_F(QosEngineCard, ControlCommandShowsAndSetsTheSettings)
{
    // The bad vlan_match is there on purpose, so that the reply has an error to report next to the
    // valid type 2.
    engine({{"type", 2}, {"vlan_match", "bogus"}});
    // A request with nothing but the command changes no setting and only reports. The shape rate
    // of 128 is type 2's default, so the reply gives the values in force and not just the keys in
    // the card.
    json shown = plat::ctl_dispatch({{"cmd", "qos_engine"}});
    ASSERT_TRUE(shown["ok"].get<bool>()) << shown.dump();
    EXPECT_EQ(shown["type"], 2);
    EXPECT_EQ(shown["min_shape_rate_kbps"], 128);
    EXPECT_EQ(shown["features"]["shared_policer"], true);
    ASSERT_EQ(shown["errors"].size(), 1u);

    json set = plat::ctl_dispatch({{"cmd", "qos_engine"},
                                   {"type", 1},
                                   {"ipg_bytes", 8},
                                   {"rate_min_intv_ms", 100},
                                   {"rate_processing_intv_ms", 400}});
    ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
    EXPECT_EQ(qos_ea_get_engine_type(), 1);
    EXPECT_EQ(set["features"]["shared_policer"], false);
    // With a byte count of 0 the answer is the gap alone: 2 packets * 8 bytes = 16. The checks
    // after the refusals use the same call to see whether the gap has changed.
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(2, 0, 0, 0), 16u);
    EXPECT_EQ(qos_ea_engine_get_rate_processing_intv(), 400u);

    struct refused_case {
        json req;
        const char *names;
    };
    // The first request pairs a bad type with a valid gap of 1. Applying the gap before refusing
    // the type would make the later check give 2 instead of 16, so a request must be checked as a
    // whole before it takes effect. The two rate intervals must come together, and zero is
    // refused.
    const refused_case refused[] = {
        {{{"cmd", "qos_engine"}, {"type", 5}, {"ipg_bytes", 1}}, "type"},
        {{{"cmd", "qos_engine"}, {"ipg_bytes", -3}}, "ipg_bytes"},
        {{{"cmd", "qos_engine"}, {"rate_min_intv_ms", 10}}, "rate_processing_intv_ms"},
        {{{"cmd", "qos_engine"}, {"rate_min_intv_ms", 0}, {"rate_processing_intv_ms", 10}},
         "rate intervals"},
    };
    for (const auto &r : refused) {
        json a = plat::ctl_dispatch(r.req);
        EXPECT_FALSE(a["ok"].get<bool>()) << r.req.dump();
        EXPECT_NE(a["error"].get<std::string>().find(r.names), std::string::npos) << a.dump();
    }
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(2, 0, 0, 0), 16u) << "a refusal changes nothing";

    // A null type drops only the type setting, so the card's type 2 is in force again. Dropping
    // the other settings takes the "clear" request that follows.
    ASSERT_TRUE(plat::ctl_dispatch({{"cmd", "qos_engine"}, {"type", nullptr}})["ok"].get<bool>());
    EXPECT_EQ(qos_ea_get_engine_type(), 2);
    ASSERT_TRUE(plat::ctl_dispatch({{"cmd", "qos_engine"}, {"clear", true}})["ok"].get<bool>());
    // The card gives neither a gap nor rate intervals, so after the clear both return to their
    // defaults: no gap, and 1000 ms for processing.
    EXPECT_EQ(qos_ea_engine_adjust_IPG_bytes(2, 0, 0, 0), 0u);
    EXPECT_EQ(qos_ea_engine_get_rate_processing_intv(), 1000u);
}

} // namespace
