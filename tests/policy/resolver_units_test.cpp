/*
 * Checks the arithmetic of the rate resolver and its searches for a parent reference. The first
 * half drives pure helpers from tables: unit conversion, bundle scaling and the cell tax, with
 * input and expected result side by side. The second half runs the searches over a class stack
 * whose records are reached through rec(). Those tests change the same records step by step, so
 * their statements depend on the order in which they stand.
 */
#include <cmath>
#include <string>

#include "agent/core/qos_ea_log.h"
#include "common/errors.h"
#include "tests/policy/resolver_fixture.h"

namespace
{
namespace resolver_units_test_local
{

constexpr rate_param kbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_KBPS};
}

// The value column counts only where rc is 0. In refusal rows its 0 is filler, since the loop does
// not look at the output then.
struct ConvertCase {
    const char *what;
    rate_param param;
    rate_param reference;
    uint32_t target_unit;
    uint32_t rc;
    uint32_t value;
};

TEST(ResolverConvert, PacketAndTimeUnitsAreTheResolversOwn)
{
    // A packet counts as 256 bytes: 10000000 pps x 256 x 8 / 1000 = 20480000, and 1001 pps gives
    // 2050.048, cut to 2050. The packet count limit follows from the same size: 0xFFFFFF x 256 =
    // 4294967040 still fits 32 bits, while 0x1000000 x 256 is exactly 2^32. A time becomes a size
    // through the reference rate: 1 us at 8000 kbps is 8 bits, hence 1, and at 7999 it truncates
    // to 0.
    const ConvertCase cases[] = {
        {"largest packet rate", {10000000, QOS_RATE_UNIT_PPS}, kbps(1), 6, 0, 20480000},
        {"one packet per second more", {10000001, QOS_RATE_UNIT_PPS}, kbps(1), 6, 34, 0},
        {"pps truncates", {1001, QOS_RATE_UNIT_PPS}, kbps(1), 6, 0, 2050},
        {"pps to mbps", {1000000, QOS_RATE_UNIT_PPS}, kbps(1), 7, 0, 2048},
        {"largest packet count", {0xFFFFFF, QOS_RATE_UNIT_PACKETS}, kbps(1), 1, 0, 4294967040u},
        {"packet count beyond 32 bits", {0x1000000, QOS_RATE_UNIT_PACKETS}, kbps(1), 1, 34, 0},
        {"ms at 1 gbps", {100, QOS_RATE_UNIT_MS}, kbps(1000000), 1, 0, 12500000},
        {"ms against gbps", {10, QOS_RATE_UNIT_MS}, {1, QOS_RATE_UNIT_GBPS}, 1, 0, 1250000},
        {"us at 8 mbps", {1, QOS_RATE_UNIT_US}, kbps(8000), 1, 0, 1},
        {"us at one kbps less", {1, QOS_RATE_UNIT_US}, kbps(7999), 1, 0, 0},
        {"ms to kbytes", {8, QOS_RATE_UNIT_MS}, kbps(1000), 2, 0, 1},
        {"time beyond 32 bits", {10000, QOS_RATE_UNIT_MS}, kbps(10000000), 1, 34, 0},
        {"time against percent", {1, QOS_RATE_UNIT_MS}, {10, 16}, 1, QOS_EA_ERR_INVALID, 0},
        {"time against cellsps", {1, QOS_RATE_UNIT_MS}, {10, 9}, 1, QOS_EA_ERR_INVALID, 0},
        {"time to a rate", {1, QOS_RATE_UNIT_US}, kbps(1000), 6, QOS_EA_ERR_INVALID, 0},
        {"time to packets", {1, QOS_RATE_UNIT_US}, kbps(1000), 14, QOS_EA_ERR_INVALID, 0},
        {"percent by the walker", {20, QOS_RATE_UNIT_PERCENT}, kbps(100000), 6, 0, 20000},
        {"mbps by the walker", {3, QOS_RATE_UNIT_MBPS}, kbps(1), 6, 0, 3000},
        {"walker refusal", {3, QOS_RATE_UNIT_RATIO}, kbps(1), 6, 22, 0},
    };
    for (const ConvertCase &c : cases) {
        // The unit of out is an input: it tells the conversion what to produce. The odd starting
        // value matches no expected result, so a call that returns 0 without writing is caught.
        rate_param out = {0xdead, c.target_unit};
        EXPECT_EQ(qos_resolver_convert_params(c.param, c.reference, &out), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(out.value, c.value) << c.what;
            EXPECT_EQ(out.unit, c.target_unit) << c.what;
        }
    }
}

struct FactorCase {
    const char *what;
    rate_param bundle, port;
    uint32_t rc, scaled;
    float factor;
};

TEST(ResolverBundleScale, FactorIsBundleOverPortAndRefusesAPortOfZero)
{
    // The first row shows that a zero bundle is settled before the port is looked at: both are
    // zero, yet the call succeeds with factor 1.0 and no scaling. Otherwise the factor is the
    // plain quotient, 40000000 / 10000000 = 4.0, and both sides must be in kbps.
    const FactorCase cases[] = {
        {"no bundle", {0, 6}, {0, 6}, 0, 0, 1.0f},
        {"40 over 10 gbps", kbps(40000000), kbps(10000000), 0, 1, 4.0f},
        {"port of zero", kbps(40000000), kbps(0), 22, 0, 0},
        {"port not in kbps", kbps(40000000), {10, QOS_RATE_UNIT_GBPS}, 22, 0, 0},
        {"bundle not in kbps", {40, QOS_RATE_UNIT_GBPS}, kbps(10000000), 22, 0, 0},
    };
    for (const FactorCase &c : cases) {
        // No row expects 7 or -1.0, so these values show both that a success writes the two
        // outputs and that a refusal leaves them alone.
        uint32_t scaled = 7;
        float factor = -1.0f;
        EXPECT_EQ(qos_resolver_bundle_scale_factor(c.bundle, c.port, &scaled, &factor), c.rc)
            << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(scaled, c.scaled) << c.what;
            // Exact comparison works here because 1.0 and 4.0 have exact float representations; a
            // row with a factor such as 1.1 would need a tolerance.
            EXPECT_EQ(factor, c.factor) << c.what;
        } else {
            EXPECT_EQ(scaled, 7u) << c.what;
            EXPECT_EQ(factor, -1.0f) << c.what;
        }
    }
}

struct ScaleCase {
    uint32_t value;
    float factor;
    uint32_t scaled;
};

TEST(ResolverBundleScale, ScalingRoundsHalfUpAndSaturates)
{
    // The half is added to the value before the division and the quotient is then truncated: 1
    // over 0.5 gives 1.5 / 0.5 = 3, and 1002 over 4 gives 250.625, hence 250. Quotients beyond 32
    // bits stop at 0xFFFFFFFF. Zero, negative and NaN factors leave the value as it is; NaN has
    // its own row because it compares false with everything, so a check for factor <= 0 alone
    // would not stop it.
    const ScaleCase cases[] = {
        {1000, 4.0f, 250},
        {1001, 4.0f, 250},
        {1002, 4.0f, 250},
        {1003, 4.0f, 250}, // 1003.5 / 4 = 250.875
        {1, 0.5f, 3},
        {0xFFFFFFFF, 0.5f, 0xFFFFFFFF},
        {0x90000000, 0.25f, 0xFFFFFFFF},
        {77, 0.0f, 77},
        {77, -2.0f, 77},
        {77, std::nanf(""), 77},
    };
    for (const ScaleCase &c : cases) {
        uint32_t v = c.value;
        qos_resolver_scale_rate(&v, c.factor);
        EXPECT_EQ(v, c.scaled) << c.value << " / " << c.factor;
    }
}

TEST(ResolverBundleScale, TimeAndRelativeUnitsAreNeverScaled)
{
    resolver_ctx ctx = {};
    ctx.scaled = 1;
    ctx.scale_factor = 4.0f;
    // Walking the whole unit range makes a newly added unit fail here until someone decides
    // whether it is kept or scaled. A scaled 1000 becomes 250 with the factor of 4.
    for (uint32_t unit = 0; unit <= QOS_RATE_UNIT_MAX; unit++) {
        bool kept =
            unit == 11 || unit == 12 || unit == 13 || unit == 16 || unit == 17 || unit == 18;
        uint32_t v = 1000;
        qos_resolver_apply_bundle_scale(unit, &ctx, &v);
        EXPECT_EQ(v, kept ? 1000u : 250u) << "unit " << unit;
    }
    // The flag alone switches scaling off: the factor of 4 is still in the context and must be
    // ignored.
    ctx.scaled = 0;
    uint32_t v = 1000;
    qos_resolver_apply_bundle_scale(QOS_RATE_UNIT_KBPS, &ctx, &v);
    EXPECT_EQ(v, 1000u);
}

TEST(ResolverCellTax, FortyEightOfFiftyThreeWithoutOverflowAndARateFloor)
{
    EXPECT_EQ(qos_resolver_cell_tax(1000), 905u);
    EXPECT_EQ(qos_resolver_cell_tax_rate(1000), 905u);
    EXPECT_EQ(qos_resolver_cell_tax(60), 54u);
    // Here the two variants part: 60 x 48 / 53 truncates to 54, which the rate variant lifts to
    // its floor of 64.
    EXPECT_EQ(qos_resolver_cell_tax_rate(60), 64u);
    // Beyond about 89 Mbps a 32-bit product would wrap.
    EXPECT_EQ(qos_resolver_cell_tax(100000000), 90566037u);
    // The product, 206158430160, needs more than 32 bits, but the quotient fits again because
    // 48/53 is below one.
    EXPECT_EQ(qos_resolver_cell_tax(0xFFFFFFFF), 3889781701u);
}

// ---- Reference searches ---------------------------------------------------------------------

class ResolverRefs : public ResolverFixture
{
  protected:
    uint32_t min_ref(uint32_t depth)
    {
        // Clearing both outputs keeps the result of an earlier search from satisfying the next
        // expectation.
        ref_ = nullptr;
        label_[0] = '\0';
        return get_parent_min_ref_bw(&ctx_, stack_, depth, &ref_, label_);
    }
    uint32_t max_ref(uint32_t depth)
    {
        ref_ = nullptr;
        label_[0] = '\0';
        return get_parent_max_ref_rate(&ctx_, stack_, depth, &ref_, label_);
    }
    // A class with a queue of its own.
    per_class_rate &queued(uint32_t depth)
    {
        rec(depth).queue = TYPE_NEW;
        return rec(depth);
    }

    const rate_param *ref_ = nullptr;
    char label_[QOS_RESOLVER_LABEL_LEN];
};

TEST_F(ResolverRefs, MinimumReferenceIsTheNearestQueuedAncestorsBandwidthOrShaper)
{
    ASSERT_EQ(min_ref(0), 0u);
    // The references are compared by address: the search hands back a pointer into the context or
    // the records, not a copy, so a later change to a record shows through it.
    EXPECT_EQ(ref_, &ctx_.intf_bw);
    EXPECT_STREQ(label_, "the interface's bandwidth");

    // With both rates set, the bandwidth is chosen although the shaper is larger; the shaper
    // serves only once the bandwidth is cleared below.
    queued(0).min_bw = kbps(30000);
    queued(0).shape_pir = kbps(50000);
    ASSERT_EQ(min_ref(1), 0u);
    EXPECT_EQ(ref_, &rec(0).min_bw);
    EXPECT_STREQ(label_, "the bandwidth of class c0 of policy top");

    rec(0).min_bw = {};
    ASSERT_EQ(min_ref(1), 0u);
    EXPECT_EQ(ref_, &rec(0).shape_pir);
    EXPECT_STREQ(label_, "the shape of class c0 of policy top");

    // The "no shaper" marker of a queued class is no reference: the search goes on up.
    rec(0).shape_pir = kbps(QOS_RATE_UNLIMITED);
    // Class c1 needs a queue for the search from depth 2 to pass through it. It has no usable
    // rate, so the search carries on to c0.
    queued(1);
    ASSERT_EQ(min_ref(2), 0u);
    EXPECT_EQ(ref_, &ctx_.intf_bw);

    rec(0).min_bw = kbps(20000);
    ASSERT_EQ(min_ref(2), 0u);
    EXPECT_EQ(ref_, &rec(0).min_bw);
    EXPECT_STREQ(label_, "the bandwidth of class c0 of policy top");
}

TEST_F(ResolverRefs, MinimumReferenceNeedsEveryAncestorOnTheWayToHaveAQueue)
{
    rec(0).queue = POLICY_DEFAULT;
    // The bandwidth is set on purpose: a usable rate does not make up for the missing queue.
    rec(0).min_bw = kbps(30000);
    EXPECT_EQ(min_ref(1), 0x4fe10a00u);
    EXPECT_EQ(err(), "policy: mid has queue but parent policy: top class: c0 has no queue");

    // A failing grandparent is reported with the immediate parent's names.
    queued(1);
    std::memset(err_, 0, sizeof(err_));
    EXPECT_EQ(min_ref(2), 0x4fe10a00u);
    EXPECT_EQ(err(), "policy: leaf has queue but parent policy: mid class: c1 has no queue");
    EXPECT_NE(store_last_err_trace(), 0u);
}

struct MaxRefCase {
    const char *what;
    rate_param max_tx, shape;
    bool police_wins;
};

TEST_F(ResolverRefs, MaximumReferenceIsTheLowerOfPolicerAndShaperTheShaperOnATie)
{
    // The row with mixed units shows that the comparison converts first: 1 Mbps is 1000 kbps, so
    // the shaper of 999 is lower, whereas the bare numbers 1 and 999 would have favoured the
    // policer.
    const MaxRefCase cases[] = {
        {"policer only", kbps(10000), {}, true},
        {"policer lower", kbps(10000), kbps(20000), true},
        {"equal", kbps(10000), kbps(10000), false},
        {"shaper lower across units", {1, QOS_RATE_UNIT_MBPS}, kbps(999), false},
        {"shaper marker ignored", kbps(10000), kbps(QOS_RATE_UNLIMITED), true},
    };
    for (const MaxRefCase &c : cases) {
        rec(0).max_tx_rate = c.max_tx;
        rec(0).shape_pir = c.shape;
        ASSERT_EQ(max_ref(1), 0u) << c.what;
        EXPECT_EQ(ref_, c.police_wins ? &rec(0).max_tx_rate : &rec(0).shape_pir) << c.what;
        EXPECT_STREQ(label_, c.police_wins ? "the police rate of class c0 of policy top"
                                           : "the shape of class c0 of policy top")
            << c.what;
    }
}

TEST_F(ResolverRefs, MaximumReferenceSkipsBandwidthAndQueuesUpToTheInterface)
{
    rec(0).shape_pir = kbps(40000); // no queue of its own: still a reference
    // This bandwidth is nearer to depth 2 than the shaper of c0, yet it is passed over; it stays
    // set below, where the search ends at the interface.
    rec(1).min_bw = kbps(10000);
    rec(1).queue = TYPE_NEW;
    ASSERT_EQ(max_ref(2), 0u);
    EXPECT_EQ(ref_, &rec(0).shape_pir);
    EXPECT_STREQ(label_, "the shape of class c0 of policy top");

    rec(0).shape_pir = {};
    ASSERT_EQ(max_ref(2), 0u);
    EXPECT_EQ(ref_, &ctx_.intf_bw);
    EXPECT_STREQ(label_, "the interface's bandwidth");
    ASSERT_EQ(max_ref(0), 0u);
    EXPECT_EQ(ref_, &ctx_.intf_bw);
}

TEST_F(ResolverRefs, ALongLabelIsCutAndTerminated)
{
    // The class map stores just the pointer, so the string has to outlive the search. The fixed
    // words before the name take 19 characters, which leaves room for 236 of the 300; the policy
    // part is lost entirely.
    const std::string name(300, 'n');
    cmaps_[0].name = name.c_str();
    rec(0).shape_pir = kbps(40000);
    ASSERT_EQ(max_ref(1), 0u);
    EXPECT_EQ(std::string(label_), ("the shape of class " + name).substr(0, 255));
}

TEST_F(ResolverRefs, AFailedPolicerShaperComparisonIsReported)
{
    // A byte count cannot be ranked against a rate, so the search fails and names the class rather
    // than picking either side.
    rec(0).max_tx_rate = {10000, QOS_RATE_UNIT_BYTES};
    rec(0).shape_pir = kbps(10000);
    EXPECT_EQ(max_ref(1), 22u);
    EXPECT_EQ(err(), "Policy: top Class: c0 policer/shaper comparison failed");
}

TEST_F(ResolverRefs, ConformAwareParentPolicerIsFoundOnlyDirectlyAbove)
{
    // Starting from 7 proves that the flag is written even at depth 0, where there is no parent to
    // look at.
    uint32_t flag = 7;
    rate_param cir = {};
    check_parent_ehip_policer(&ctx_, stack_, 0, &flag, &cir);
    EXPECT_EQ(flag, 0u);

    rec(0).policer_type = QOS_POLICER_CONFORM_AWARE_PARENT;
    rec(0).cir = kbps(10000);
    check_parent_ehip_policer(&ctx_, stack_, 1, &flag, &cir);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(cir.value, 10000u);
    // The caller may pass null for the rate when it needs just the flag.
    check_parent_ehip_policer(&ctx_, stack_, 1, &flag, nullptr);
    EXPECT_EQ(flag, 1u);
    check_parent_ehip_policer(&ctx_, stack_, 2, &flag, &cir); // grandparent only
    EXPECT_EQ(flag, 0u);

    // The committed rate is still in the record, so it is the policer type that decides.
    rec(0).policer_type = QOS_POLICER_1R2C;
    check_parent_ehip_policer(&ctx_, stack_, 1, &flag, &cir);
    EXPECT_EQ(flag, 0u);
}

} // namespace resolver_units_test_local
} // namespace
