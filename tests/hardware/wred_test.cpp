// WRED profiles: the context and curves of a class's random-detect action, the hash-result
// bytes, the DSCP/EXP offset table and its removal, and the statistics arrays.
#include "tests/hardware/wred_fixture.h"

#include "agent/hardware/qos_ea_results.h"
#include "platform/prm/prm_wred.h"
#include "platform/qos_engine/qos_engine.h"

namespace wred_test
{
namespace
{

// Reference rate for classes whose thresholds are in bytes or come from the queue limit.
constexpr uint32_t KBPS_100M = 100000;

// ---- Context and curves -----------------------------------------------------------------------

TEST_F(WredFixture, PlainDefaultProfileHalvesQueueLimitIntoDefaultCurve)
{
    // One class has priority and the other bandwidth, because the priority mark must reach both
    // the class configuration and the curve, while the thresholds are the same for both.
    load({{{"class", "c1"}, {"actions", {"priority level 1", "random-detect default"}}},
          {{"class", "c2"}, {"actions", {"bandwidth 10 mbps", "random-detect default"}}}});
    for (const char *name : {"c1", "c2"}) {
        SCOPED_TRACE(name);
        walked_class &c = cls(name);
        // The rates must be in the class record before the action is processed. A default profile
        // without thresholds takes the queue limit as maximum and half of it as minimum: 200000
        // gives 100000 and 200000.
        set_rates(c, 200000, KBPS_100M);
        ASSERT_EQ(paction(c), QOS_EA_OK);
        const bool prio = std::string(name) == "c1";
        const wred_ctx &ctx = ctx_of(c);
        EXPECT_EQ(ctx.type, QOS_WRED_CTX_DEFAULT);
        EXPECT_EQ(ctx.no_default_profile, 0u);
        EXPECT_EQ(ctx.num_curves, 1u);
        EXPECT_EQ(c.ci.wred_curve_count, 1u);
        const uint8_t *cfg = c.t->tm_config;
        EXPECT_EQ(u32_at(cfg + TM_CFG_WRED_PRIORITY), prio ? 1u : 0u);
        EXPECT_EQ(u32_at(cfg + TM_CFG_WRED_DEFAULT_CURVE), 1u);
        wred_curve_cfg c0 = curve_cfg(c, 0);
        EXPECT_EQ(c0.wred_priority, prio ? 1u : 0u);
        EXPECT_EQ(c0.drop_prob, 100u);
        EXPECT_EQ(c0.min_th, 100000u);
        EXPECT_EQ(c0.max_th, 200000u);
        EXPECT_EQ(curve_cfg(c, 1).drop_prob, 0u) << "curves not in use stay 0";
        // The WRED flag is kept in two places, the class's policy flags and the program bits
        // inside its configuration, and both must carry it.
        EXPECT_EQ(c.t->policy_flags & POLICY_FLAG_WRED, POLICY_FLAG_WRED);
        EXPECT_EQ(u32_at(cfg + TM_CFG_PROG_BITS) & POLICY_FLAG_WRED, POLICY_FLAG_WRED);
    }
}

// A row: the class's profiles, and what they give.
struct curve_case {
    const char *name;
    std::vector<std::string> profiles;
    qos_rc rc;
    // Includes curve 0, the default curve, which is counted even when no default profile is
    // configured.
    uint32_t num_curves;           // on success
    std::vector<uint32_t> colours; // DSCP 10, 20, 30, 40 on success
};

// A class has four curves and curve 0 is taken by the default, so only three further threshold
// pairs fit. Profiles with equal pairs share a curve: in the second row DSCP 10 and 30 both get
// curve 1, DSCP 20 gets 2 and DSCP 40 gets 3, which makes four with the default. In the third row
// DSCP 10 matches the default's 100000/200000 and uses colour 0, so DSCP 20 gets the first free
// curve, 1.
TEST_F(WredFixture, UserProfilesShareEqualCurvesAndRefuseAFifth)
{
    // Queue limit 200000 bytes: the default curve is 200000/200000 until a default profile.
    const curve_case cases[] = {
        {"four distinct pairs: the fourth needs a fifth curve",
         {"random-detect dscp 10 1000 bytes 2000 bytes",
          "random-detect dscp 20 3000 bytes 4000 bytes",
          "random-detect dscp 30 5000 bytes 6000 bytes",
          "random-detect dscp 40 7000 bytes 8000 bytes"},
         QOS_EA_ERR_TOO_MANY_WRED,
         0,
         {}},
        {"two of four share thresholds: three curves",
         {"random-detect dscp 10 1000 bytes 2000 bytes",
          "random-detect dscp 20 3000 bytes 4000 bytes",
          "random-detect dscp 30 1000 bytes 2000 bytes",
          "random-detect dscp 40 5000 bytes 6000 bytes"},
         QOS_EA_OK,
         4,
         {1, 2, 1, 3}},
        {"thresholds equal to the default curve take colour 0",
         {"random-detect default", "random-detect dscp 10 100000 bytes 200000 bytes",
          "random-detect dscp 20 1000 bytes 2000 bytes"},
         QOS_EA_OK,
         2,
         {0, 1, 0, 0}},
        {"configured default thresholds replace the queue-limit curve",
         {"random-detect default 50000 bytes 150000 bytes",
          "random-detect dscp 10 50000 bytes 150000 bytes"},
         QOS_EA_OK,
         1,
         {0, 0, 0, 0}},
        {"minimum above maximum",
         {"random-detect dscp 10 300000 bytes 200000 bytes"},
         QOS_EA_ERR_WRED_THRESHOLD,
         0,
         {}},
    };
    for (const curve_case &k : cases) {
        SCOPED_TRACE(k.name);
        // The full DSCP map selects the table context checked below. `load` also replaces the
        // walked classes, so a reference taken in an earlier row would dangle; `c` is fetched
        // afresh after it.
        load({{{"class", "c1"}, {"actions", k.profiles}}}, /*full_dscp_map=*/true);
        walked_class &c = cls("c1");
        set_rates(c, 200000, KBPS_100M);
        ASSERT_EQ(paction(c), k.rc);
        // A refused action must leave the class without the WRED flag. Its context isn't examined,
        // and the row gives no colours for it.
        if (k.rc != QOS_EA_OK) {
            EXPECT_EQ(c.t->policy_flags & POLICY_FLAG_WRED, 0u);
            continue;
        }
        const wred_ctx &ctx = ctx_of(c);
        EXPECT_EQ(ctx.type, QOS_WRED_CTX_DSCP_EXP_TABLE);
        EXPECT_EQ(ctx.num_curves, k.num_curves);
        const uint32_t dscps[] = {10, 20, 30, 40};
        for (size_t i = 0; i < k.colours.size(); i++)
            EXPECT_EQ(ctx.dscp_colors[dscps[i]], k.colours[i]) << "dscp " << dscps[i];
        // Stays 0 even in the rows with a default profile. The field was 1 only for the context
        // that has nothing but the default.
        EXPECT_EQ(u32_at(c.t->tm_config + TM_CFG_WRED_DEFAULT_CURVE), 0u);
    }
}

// Both classes get the same rates, so only their actions decide the reference. c1 has neither
// priority nor shape and uses 80000 kbps, ignoring the 40000 in its record. c2 uses its 40000 kbps
// shaper: 1 ms is 40000 bits or 5000 bytes, and 2 ms is 10000.
TEST_F(WredFixture, ThresholdsInTimeFollowTheClassReferenceRate)
{
    // 1 ms at 80 mbps is 10000 bytes; a class with priority and shape refers to its shaper.
    load({{{"class", "c1"}, {"actions", {"random-detect dscp 10 1 ms 2 ms"}}},
          {{"class", "c2"},
           {"actions",
            {"priority level 1", "shape average 40 mbps", "random-detect dscp 10 1 ms 2 ms"}}}},
         true);
    walked_class &c1 = cls("c1");
    walked_class &c2 = cls("c2");
    set_rates(c1, 200000, 80000, 40000);
    set_rates(c2, 200000, 80000, 40000);
    ASSERT_EQ(paction(c1), QOS_EA_OK);
    ASSERT_EQ(paction(c2), QOS_EA_OK);
    // Curve 1, since curve 0 is the default curve.
    EXPECT_EQ(curve_cfg(c1, 1).min_th, 10000u);
    EXPECT_EQ(curve_cfg(c1, 1).max_th, 20000u);
    EXPECT_EQ(curve_cfg(c2, 1).min_th, 5000u);
    EXPECT_EQ(curve_cfg(c2, 1).max_th, 10000u);
}

TEST_F(WredFixture, BundleScalingAppliesToAbsoluteThresholdsOnly)
{
    load({{{"class", "c1"},
           {"actions",
            {"random-detect dscp 10 4000 bytes 8000 bytes", "random-detect dscp 20 1 ms 2 ms"}}}},
         true);
    walked_class &c = cls("c1");
    set_rates(c, 200000, 80000);
    // Set before the action is processed, which reads both fields from the resolution. With a
    // factor of 2.0 the thresholds 4000 and 8000 become 2000 and 4000, while 1 ms at 80 mbps stays
    // at 10000 bytes. Dividing that as well would apply the factor twice to a rate that already
    // carries it.
    res_.info.scaled = 1;
    res_.info.scale_factor = 2.0f;
    ASSERT_EQ(paction(c), QOS_EA_OK);
    EXPECT_EQ(curve_cfg(c, 1).min_th, 2000u);
    EXPECT_EQ(curve_cfg(c, 1).max_th, 4000u);
    EXPECT_EQ(curve_cfg(c, 2).min_th, 10000u) << "time units are scaled through their reference";
}

TEST_F(WredFixture, MissingInputsAreRefused)
{
    load({{{"class", "c1"}, {"actions", {"random-detect default"}}}});
    walked_class &c = cls("c1");
    EXPECT_EQ(qos_ea_paction_wred(&c.ci, nullptr, &res_, c.stack.data(), c.depth),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_paction_wred(nullptr, &ifq_, &res_, c.stack.data(), c.depth),
              QOS_EA_ERR_INVALID);
    // Default-constructed, so it has no class records behind it. It must be refused like a null
    // pointer, before a rate is read through it.
    const qos_ea_resolution unresolved;
    // The cast gives both list elements one type; a bare nullptr beside a pointer would not let
    // the list's type be deduced.
    for (const qos_ea_resolution *none :
         {static_cast<const qos_ea_resolution *>(nullptr), &unresolved})
        EXPECT_EQ(qos_ea_paction_wred(&c.ci, &ifq_, none, c.stack.data(), c.depth),
                  QOS_EA_ERR_INVALID);
    // An action that holds no profile at all is an error too, not a class without WRED.
    plwkr_wred_data empty = {};
    EXPECT_EQ(qos_ea_process_wred_action(&ifq_, &c.ci, &res_, &empty, c.stack.data(), c.depth),
              QOS_EA_ERR_INVALID);
}

// ---- Hash result
// ---------------------------------------------------------------------------------

// A row: a context type with maps, and the bytes of the hash result it writes.
struct hash_case {
    const char *name;
    // Written straight into the context, so each type can be tried without a policy that yields
    // it.
    uint32_t ctx_type;
    bool dscp8; // bytes 58..65 carry dscp_colors[0..7]
    bool dscp2; // bytes 58..59 only
    bool exp;   // bytes 50..57 carry exp_colors
};

// Builds the wanted slot beside the real one and compares them whole, so a map written to the
// wrong place, or one the type shouldn't carry, fails as well as a missing one. The default-only
// row expects nothing but the node word.
TEST_F(WredFixture, HashResultCarriesTheMapsOfTheContextType)
{
    load({{{"class", "c1"}, {"actions", {"random-detect default"}}}});
    walked_class &c = cls("c1");
    const hash_case cases[] = {
        {"precedence", QOS_WRED_CTX_PREC, true, false, false},
        {"precedence and exp", QOS_WRED_CTX_PREC_EXP, true, false, true},
        {"cos", QOS_WRED_CTX_COS, true, false, false},
        {"exp", QOS_WRED_CTX_EXP, false, false, true},
        {"discard class", QOS_WRED_CTX_DISCARD_CLASS, false, true, false},
        {"default only", QOS_WRED_CTX_DEFAULT, false, false, false},
    };
    const uint32_t node_word = 0xa1b2c3d4;
    // Plants a recognisable word at the offset inside the node handle from which the result takes
    // it. memcpy is used because the handle is addressed here as plain bytes.
    std::memcpy(reinterpret_cast<uint8_t *>(&c.ci.node_handle) + NODE_HANDLE_WRED_WORD, &node_word,
                4);
    for (const hash_case &k : cases) {
        SCOPED_TRACE(k.name);
        wred_ctx &ctx = ctx_of(c);
        // Zeroing also clears `no_default_profile`, which reads as "a default profile was seen".
        // The type check below depends on that.
        std::memset(&ctx, 0, sizeof(ctx));
        ctx.type = k.ctx_type;
        // The colours run 1, 2, 3, 1 and so on here, and 3, 2, 1, 3 in the EXP map. They are
        // non-zero, so a missing copy shows, and they differ at index 0, so swapped maps show.
        for (uint32_t i = 0; i < 64; i++)
            ctx.dscp_colors[i] = uint8_t(1 + i % 3);
        for (uint32_t i = 0; i < 8; i++)
            ctx.exp_colors[i] = uint8_t(3 - i % 3);
        qos_hash_result_slot hr = {};
        ASSERT_EQ(qos_ea_fill_wred_profile_offset_in_hash_result(QOS_EA_ADD, &ifq_, &c.ci, hr),
                  QOS_EA_OK);
        EXPECT_EQ(u32_at(hr + HASH_RESULT_WRED_NODE_WORD), node_word);
        EXPECT_EQ(c.ci.wred_type, k.ctx_type) << "a default profile was seen";
        // The class keeps the colour map for each type in the table, including those whose result
        // carries no DSCP bytes.
        EXPECT_EQ(std::memcmp(c.ci.wred_color_map, ctx.dscp_colors, WRED_COLOR_MAP_BYTES), 0);
        qos_hash_result_slot want = {};
        std::memcpy(want + HASH_RESULT_WRED_NODE_WORD, &node_word, 4);
        if (k.dscp8)
            std::memcpy(want + HASH_RESULT_WRED_DSCP, ctx.dscp_colors, 8);
        if (k.dscp2)
            std::memcpy(want + HASH_RESULT_WRED_DSCP, ctx.dscp_colors, 2);
        if (k.exp)
            std::memcpy(want + HASH_RESULT_WRED_EXP, ctx.exp_colors, 8);
        EXPECT_EQ(std::memcmp(hr, want, sizeof(hr)), 0);
    }

    // Other actions, and a class without the WRED bit, write nothing.
    qos_hash_result_slot hr = {};
    const qos_hash_result_slot zero = {};
    // Action 1 is accepted but leaves the slot untouched; the class still has its WRED bit at this
    // point, so it is the action that decides.
    EXPECT_EQ(qos_ea_fill_wred_profile_offset_in_hash_result(1, &ifq_, &c.ci, hr), QOS_EA_OK);
    EXPECT_EQ(std::memcmp(hr, zero, sizeof(hr)), 0);
    // Now the action is right and the bit is gone, which is the second way to write nothing.
    c.t->mqc_policy_flags = 0;
    EXPECT_EQ(qos_ea_fill_wred_profile_offset_in_hash_result(QOS_EA_ADD, &ifq_, &c.ci, hr),
              QOS_EA_OK);
    EXPECT_EQ(std::memcmp(hr, zero, sizeof(hr)), 0);
    // The class still has no WRED bit, so this also shows that the missing slot is refused before
    // the bit is looked at.
    EXPECT_EQ(qos_ea_fill_wred_profile_offset_in_hash_result(QOS_EA_ADD, &ifq_, &c.ci, nullptr),
              QOS_EA_ERR_INVALID);
}

// ---- The DSCP/EXP offset table
// -------------------------------------------------------------------

class WredTableTest : public WredFixture
{
  protected:
    // A parent queue with WRED over two leaves that use it, on NP 1.
    void SetUp() override
    {
        WredFixture::SetUp();
        // Must be set before `load`, which adds the child policy only when this is an array; the
        // parent's service-policy action refers to it.
        child_ = {{{"class", "c2"}, {"actions", {"set qos-group 4"}}},
                  {{"class", "c3"}, {"actions", {"set qos-group 5"}}}};
        load({{{"class", "c1"},
               {"actions",
                {"bandwidth 10 mbps", "random-detect dscp 10 12 14 1000 bytes 2000 bytes",
                 "random-detect default", "service-policy child"}}}},
             true);
        // The chip number selects the NP whose table gets the entry, which is why the tests look
        // at NP 1.
        ifq_.chip = 1;
        parent_ = &cls("c1");
        set_rates(*parent_, 200000, KBPS_100M);
        // The leaves take their WRED bytes from this class, so its context has to be complete
        // before one of them is prepared.
        ASSERT_EQ(paction(*parent_), QOS_EA_OK);
        for (const char *leaf : {"c2", "c3"}) {
            // The leaves have no WRED action of their own. The flags and the link to the parent's
            // class mark them as users of its queue.
            cls(leaf).ci.node_flags = CLASS_NODE_LEAF | CLASS_NODE_USES_DEFAULT_QUEUE;
            cls(leaf).t->queue_class = &parent_->ci;
        }
        // Three here: the parent and its two leaves. The removal goes through the class list by
        // this count.
        ifq_.num_classes = uint16_t(classes_.size());
    }
    // What the results preparation does for a leaf: WRED bytes from its queue's class, whose
    // WRED fields the leaf then takes.
    qos_rc prepare_leaf(walked_class &leaf, uint32_t action)
    {
        // The bytes land in the leaf's slot while the index is stored on the parent's class. The
        // fields are copied only after the call, since the call may have just reserved the index;
        // after a failed reservation the leaf takes over 0.
        qos_rc rc = qos_ea_fill_wred_profile_offset_in_hash_result(action, &ifq_, &parent_->ci,
                                                                   leaf.t->hash_result);
        leaf.ci.wred_type = parent_->ci.wred_type;
        leaf.ci.wred_curve_count = parent_->ci.wred_curve_count;
        leaf.ci.wred_offset_idx = parent_->ci.wred_offset_idx;
        return rc;
    }
    // Entries of one NP from the resource manager's dump. An NP that isn't in the dump gives an
    // empty array, so callers can ask for its size in either case.
    static plat::json table_of_np(uint32_t np)
    {
        const plat::json t = prm_wred_dump_json();
        for (auto &n : t["nps"])
            if (n["np"] == np)
                return n["entries"];
        return plat::json::array();
    }
    walked_class *parent_ = nullptr;
};

// The first leaf reserves an index and leaves it on the parent's class; the second finds it there
// and reserves nothing. Ownership is therefore shared by three class records, and the removal has
// to clear all three after a single delete.
TEST_F(WredTableTest, LeavesOfOneQueueShareOneIndexAndRemovalDeletesItOnce)
{
    walked_class &l1 = cls("c2");
    walked_class &l2 = cls("c3");
    ASSERT_EQ(prepare_leaf(l1, QOS_EA_ADD), QOS_EA_OK);
    ASSERT_EQ(prepare_leaf(l2, QOS_EA_ADD), QOS_EA_OK);

    const uint32_t idx = parent_->ci.wred_offset_idx;
    // 0 means that no index is held, so a real reservation can't be 0.
    ASSERT_NE(idx, 0u);
    for (walked_class *leaf : {&l1, &l2}) {
        EXPECT_EQ(leaf->t->hash_result[HASH_RESULT_WRED_FLAG_BYTE] & HASH_RESULT_WRED_OFFSET_VALID,
                  HASH_RESULT_WRED_OFFSET_VALID);
        EXPECT_EQ(u32_at(leaf->t->hash_result + HASH_RESULT_WRED_OFFSET_IDX), idx);
    }
    plat::json table = table_of_np(1);
    ASSERT_EQ(table.size(), 1u) << "one reservation for both leaves";
    // DSCP 12 is listed in the parent's profile and has colour 1. DSCP 13 isn't, and falls to the
    // default curve 0.
    EXPECT_EQ(table[0]["dscp_colors"][12], 1);
    EXPECT_EQ(table[0]["dscp_colors"][13], 0);
    EXPECT_EQ(parent_->ci.wred_type, QOS_WRED_CTX_DSCP_EXP_TABLE);

    // The EDM pass reads the index back without a reservation.
    qos_hash_result_slot hr = {};
    // Uses a fresh slot, so the index found in it can only come from the parent's class. The
    // equality shows that this pass keeps the number.
    ASSERT_EQ(qos_ea_fill_wred_profile_offset_in_hash_result(QOS_EA_EDM, &ifq_, &parent_->ci, hr),
              QOS_EA_OK);
    EXPECT_EQ(u32_at(hr + HASH_RESULT_WRED_OFFSET_IDX), idx);

    // The parent is no queue leaf here and the leaves both hold the index: one delete. A second
    // delete of it would be refused by the resource manager and reported as a failure.
    ASSERT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_), QOS_EA_OK);
    // The working index goes to 0 on the parent and on both leaves. If one kept it, the next
    // removal would ask for a deleted entry.
    EXPECT_TRUE(table_of_np(1).empty());
    for (walked_class *c : {parent_, &l1, &l2})
        EXPECT_EQ(c->ci.wred_offset_idx, 0u) << c->name;
    EXPECT_EQ(parent_->ci.wred_offset_show_idx, idx) << "the show path keeps the index";

    // Removing again sends nothing, and a new add reserves afresh instead of reusing a freed one.
    ASSERT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_), QOS_EA_OK);
    ASSERT_EQ(prepare_leaf(l1, QOS_EA_ADD), QOS_EA_OK);
    EXPECT_EQ(table_of_np(1).size(), 1u);
}

// Goes through the three resource manager calls in order: reserve, add, delete. A "once" fault
// already reaches the caller as an error, so these calls are not repeated the way the micro-IDB
// senders repeat theirs.
TEST_F(WredTableTest, ResourceManagerFailuresLeaveNoIndex)
{
    walked_class &l1 = cls("c2");
    plat::fault_set("rvp_prm_srh_wred_offset_reserve", plat::fault_mode::once);
    EXPECT_EQ(prepare_leaf(l1, QOS_EA_ADD), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(parent_->ci.wred_offset_idx, 0u);

    // The reservation succeeds here and the add after it fails. The index must be given back, or
    // it would stay taken with no class to name it, and the slot must not carry the valid bit.
    plat::fault_set("rvp_prm_srh_wred_offset_add", plat::fault_mode::once);
    EXPECT_EQ(prepare_leaf(l1, QOS_EA_ADD), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(parent_->ci.wred_offset_idx, 0u);
    EXPECT_EQ(l1.t->hash_result[HASH_RESULT_WRED_FLAG_BYTE] & HASH_RESULT_WRED_OFFSET_VALID, 0);
    EXPECT_TRUE(table_of_np(1).empty()) << "the reserved index was given back";

    // Both faults are used up, so the same leaf can now be prepared normally; a failure leaves
    // nothing that blocks a new attempt.
    ASSERT_EQ(prepare_leaf(l1, QOS_EA_ADD), QOS_EA_OK);
    const uint32_t idx = parent_->ci.wred_offset_idx;
    plat::fault_set("rvp_prm_srh_wred_offset_del", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_),
              QOS_EA_ERR_PRM_DOWN_1);
    // The entry is still in the table: the classes keep its index for the repeated removal.
    EXPECT_EQ(table_of_np(1).size(), 1u);
    EXPECT_EQ(parent_->ci.wred_offset_idx, idx);
    EXPECT_EQ(l1.ci.wred_offset_idx, idx);
    // The repeated removal works only because the failed one left the index on the classes.
    // Clearing it early would have left the entry in the table with no owner.
    ASSERT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_), QOS_EA_OK);
    EXPECT_TRUE(table_of_np(1).empty());
    EXPECT_EQ(parent_->ci.wred_offset_idx, 0u);
    // An index the table no longer holds counts as deleted.
    l1.ci.wred_offset_idx = idx;
    EXPECT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_), QOS_EA_OK);
    EXPECT_EQ(l1.ci.wred_offset_idx, 0u);

    // A missing class entry ends the removal.
    list_.entries[1] = nullptr;
    EXPECT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(&ifq_, list_),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_del_dscp_exp_wred_profile_offset_table_entry(nullptr, list_),
              QOS_EA_ERR_INVALID);
}

// ---- Statistics arrays -----------------------------------------------------------------------

TEST_F(WredTableTest, TypeValueArraysPerCurve)
{
    // Runs the reservation first, so the arrays are read from a class in the state it has after
    // programming.
    ASSERT_EQ(prepare_leaf(cls("c2"), QOS_EA_ADD), QOS_EA_OK);
    const class_info *ci = &parent_->ci;
    // The class's own level is the last of its stack. The function reads the profiles from these
    // actions and the colours from the class.
    const plwkr_pclass *actions = parent_->stack[parent_->depth].actions;

    qos_ea_wred_type_value_array out;
    ASSERT_EQ(qos_ea_wred_fill_wred_type_value_array(&out, ci, 0, actions), QOS_EA_OK);
    // The default profile matches no particular value, so curve 0 is described by one entry of
    // type default with value 0.
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.entries[0].match_type, QOS_WRED_TYPE_DEFAULT);
    EXPECT_EQ(out.entries[0].value, 0);
    // The array belongs to the caller and is released with std::free. It must be freed before
    // `out` is filled again, which overwrites the pointer.
    std::free(out.entries);

    ASSERT_EQ(qos_ea_wred_fill_wred_type_value_array(&out, ci, 1, actions), QOS_EA_OK);
    // One profile with three DSCP values gives three entries on the same curve, in the configured
    // order.
    ASSERT_EQ(out.count, 3u);
    const uint8_t dscps[] = {10, 12, 14};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(out.entries[i].match_type, QOS_WRED_TYPE_DSCP);
        EXPECT_EQ(out.entries[i].value, dscps[i]);
    }
    std::free(out.entries);

    // No profile uses curve 2. That is success with an empty answer and a null pointer, not an
    // error, so there is nothing to free.
    ASSERT_EQ(qos_ea_wred_fill_wred_type_value_array(&out, ci, 2, actions), QOS_EA_OK);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.entries, nullptr);

    // Curve 0 needs a WRED action with a default profile.
    const plwkr_pclass *leaf_actions = cls("c2").stack[cls("c2").depth].actions;
    EXPECT_EQ(qos_ea_wred_fill_wred_type_value_array(&out, ci, 0, leaf_actions),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(out.count, 0u);
}

// Here a WRED action is present but names only DSCP 10. Curve 0 then has no profile to report, and
// the call is refused instead of answering with an empty array as it does for an unused higher
// curve.
TEST_F(WredFixture, CurveZeroWithoutDefaultProfileIsRefused)
{
    load({{{"class", "c1"}, {"actions", {"random-detect dscp 10 1000 bytes 2000 bytes"}}}});
    walked_class &c = cls("c1");
    qos_ea_wred_type_value_array out;
    EXPECT_EQ(qos_ea_wred_fill_wred_type_value_array(&out, &c.ci, 0, c.stack[c.depth].actions),
              QOS_EA_ERR_INVALID);
}

} // namespace
} // namespace wred_test
