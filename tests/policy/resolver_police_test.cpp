/*
 * Checks how a police action turns into a policer kind, rates, bursts and the highest rate it lets
 * through, or into an error code and text. The table tests hand each row to check(), which calls
 * resolve() and compares the outcome with what the row expects. The later tests first change the
 * context, an ancestor's record or the agent state, then call resolve() themselves. resolve() goes
 * through qos_get_policer_rates, which hands its result back to the caller, while the last test
 * runs qos_resolve_police and reads the class record it fills. The context and records are shared
 * by the calls within one test, so a setting made there stays for the calls after it.
 */
#include "common/errors.h"
#include "tests/policy/resolver_fixture.h"

namespace
{

// Short names for the action lists. A mark counts as passing traffic: exceed and violate both set
// to M give no highest rate, just as T would.
constexpr uint32_t T = PLWKR_POLICE_TRANSMIT, D = PLWKR_POLICE_DROP, M = PLWKR_POLICE_MARK;

constexpr rate_param kbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_KBPS};
}
// Only for configured input: results come back in kbps, so mbps(10) is expected as kbps(10000).
constexpr rate_param mbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_MBPS};
}
constexpr rate_param bytes(uint32_t v)
{
    return {v, QOS_RATE_UNIT_BYTES};
}
constexpr rate_param pps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_PPS};
}
constexpr rate_param packets(uint32_t v)
{
    return {v, QOS_RATE_UNIT_PACKETS};
}
// What an unset rate looks like in a result. The fixture's == compares the unit as well as the
// value, so a zero with a unit, such as kbps(0), is a separate expectation.
constexpr rate_param NONE = {0, 0};

// What a resolution should give: the code, and on success the result record.
struct expect_rates {
    uint32_t rc;
    // 1 is 1R2C, 2 is 1R3C, 3 is a two-rate policer that passes exceed traffic, 4 is a
    // conform-aware parent, and 0 means no policer of its own.
    uint32_t kind;
    // max_tx is in kbps even when the policer is configured in packets, while the other four keep
    // the policer's own kind of unit.
    rate_param cir, pir, bc, be, max_tx;
    uint32_t max_tx_valid;
};

// Rows use designated initialisers, so the fields of police_cfg must be named in their declared
// order: bc comes before pir, and be after it.
struct PoliceCase {
    const char *what;
    police_cfg police;
    expect_rates want;
    // Null skips the comparison, whereas an empty string demands that no text was written.
    const char *text; // expected error text, or null
};

class ResolverPolice : public ResolverFixture
{
  protected:
    // Resolves one police action for the class at the given depth. The names "P" and "C" are the
    // policy and class that the expected error texts quote.
    uint32_t resolve(const police_cfg &cfg, policer_rates *out, uint32_t depth = 0)
    {
        // The context's current depth has to agree with the depth passed below, since the class's
        // parent is looked up from its position in the chain.
        at_depth(depth);
        // Must outlive the call, because the structure passed on points into the action lists this
        // object owns.
        police_data data(cfg);
        *out = {};
        return qos_get_policer_rates(&ctx_, "P", "C", data.get(), stack_, depth, out);
    }

    // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, so
    // the loop in the caller still goes on to the remaining rows.
    void check(const PoliceCase &c)
    {
        // Some refusals set no text and expect "". Without this, text left by an earlier row would
        // make them fail.
        std::memset(err_, 0, sizeof(err_));
        policer_rates r;
        uint32_t rc = resolve(c.police, &r);
        ASSERT_EQ(rc, c.want.rc) << c.what << ": " << err();
        if (c.text != nullptr) {
            EXPECT_EQ(err(), c.text) << c.what;
        }
        // After an expected refusal the rates are not compared, so rows that expect an error can
        // leave them zero.
        if (rc != 0)
            return;
        EXPECT_EQ(r.policer_type, c.want.kind) << c.what;
        EXPECT_EQ(r.cir, c.want.cir) << c.what;
        EXPECT_EQ(r.pir, c.want.pir) << c.what;
        EXPECT_EQ(r.bc, c.want.bc) << c.what;
        EXPECT_EQ(r.be, c.want.be) << c.what;
        EXPECT_EQ(r.max_tx_rate, c.want.max_tx) << c.what;
        EXPECT_EQ(r.max_tx_rate_valid, c.want.max_tx_valid) << c.what;
    }
};

// With no actions given, conform is transmitted and exceed dropped; a missing violate action
// follows exceed. The highest rate is the conform rate, or the peak rate when a two-rate policer
// passes exceed. Once violate passes too, nothing bounds the traffic and the valid flag is 0.
TEST_F(ResolverPolice, KindsRatesBurstsAndTheHighestRatePassed)
{
    // Default bursts are 100 ms at their own rate: 10 Mbps gives 125000 bytes and a peak of 11
    // Mbps gives 137500. 100 kbps would give 1250 bytes, hence the floor of 1600. 1000000 ms at
    // 100 Mbps is 12.5 billion bytes, which does not fit in 32 bits, hence the cap. A policer
    // reduced to 1R2C still reports its peak rate and peak burst.
    const PoliceCase cases[] = {
        {"10 mbps gets 100 ms of burst",
         {.cir = mbps(10)},
         {0, 1, kbps(10000), NONE, bytes(125000), NONE, kbps(10000), 1},
         nullptr},
        {"100 kbps burst raised to 1600 bytes",
         {.cir = kbps(100)},
         {0, 1, kbps(100), NONE, bytes(1600), NONE, kbps(100), 1},
         nullptr},
        {"configured burst",
         {.cir = mbps(10), .bc = {20, QOS_RATE_UNIT_KBYTES}},
         {0, 1, kbps(10000), NONE, bytes(20000), NONE, kbps(10000), 1},
         nullptr},
        {"peak 11 over 10 mbps passing exceed traffic",
         {.cir = mbps(10), .pir = mbps(11), .conform = {T}, .exceed = {T}, .violate = {D}},
         {0, 3, kbps(10000), kbps(11000), bytes(125000), bytes(137500), kbps(11000), 1},
         nullptr},
        {"exceed dropped makes a two-rate policer 1R2C",
         {.cir = mbps(10), .pir = mbps(11), .conform = {T}, .exceed = {D}, .violate = {D}},
         {0, 1, kbps(10000), kbps(11000), bytes(125000), bytes(137500), kbps(10000), 1},
         nullptr},
        {"violate inherits transmitting: no rate passed",
         {.cir = mbps(10), .conform = {T}, .exceed = {T}},
         {0, 1, kbps(10000), NONE, bytes(125000), NONE, NONE, 0},
         nullptr},
        {"violate transmitting: no rate passed",
         {.cir = mbps(10), .pir = mbps(12), .exceed = {M}, .violate = {M}},
         {0, 3, kbps(10000), kbps(12000), bytes(125000), bytes(150000), NONE, 0},
         nullptr},
        {"nothing transmitted",
         {.cir = mbps(10), .conform = {D}},
         {0, 1, kbps(10000), NONE, bytes(125000), NONE, kbps(0), 0},
         nullptr},
        {"a violate action makes it 1R3C with the conform burst as peak burst",
         {.cir = mbps(10), .exceed = {T}, .violate = {D}},
         {0, 2, kbps(10000), NONE, bytes(125000), bytes(125000), kbps(10000), 1},
         nullptr},
        {"a peak burst makes it 1R3C",
         {.cir = mbps(10), .be = bytes(200000), .exceed = {T}, .violate = {D}},
         {0, 2, kbps(10000), NONE, bytes(125000), bytes(200000), kbps(10000), 1},
         nullptr},
        {"1R3C dropping exceed passes the conform rate as 1R2C",
         {.cir = mbps(10), .violate = {D}},
         {0, 1, kbps(10000), NONE, bytes(125000), bytes(125000), kbps(10000), 1},
         nullptr},
        {"too large a burst becomes 4000000000 bytes",
         {.cir = mbps(100), .bc = {1000000, QOS_RATE_UNIT_MS}},
         {0, 1, kbps(100000), NONE, bytes(4000000000u), NONE, kbps(100000), 1},
         nullptr},
        {"conform-aware parent gets ten times its rate as burst",
         {.cir = kbps(1000), .bc = bytes(2000), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE},
         {0, 4, kbps(1000), NONE, bytes(10000), NONE, kbps(1000), 1},
         nullptr},
        {"conform-aware parent keeps a larger burst",
         {.cir = kbps(1000), .bc = bytes(20000), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE},
         {0, 4, kbps(1000), NONE, bytes(20000), NONE, kbps(1000), 1},
         nullptr},
        {"shared bucket defined resolves like any policer",
         {.cir = mbps(10), .sbuck = PLWKR_SBUCK_DEFINES},
         {0, 1, kbps(10000), NONE, bytes(125000), NONE, kbps(10000), 1},
         nullptr},
        {"shared bucket reference has no rates of its own",
         {.sbuck = PLWKR_SBUCK_REFERS},
         {0, 0, NONE, NONE, NONE, NONE, NONE, 0},
         nullptr},
    };
    for (const PoliceCase &c : cases)
        check(c);
}

// The expected numbers count 2048 bits per packet, and both conversions drop the fraction. 1001
// pps becomes 2050.048, kept as 2050 kbps, and 2050 / 2.048 is 1000.97, given back as 1000. In the
// same way a peak of 1100 pps becomes 2252 kbps and returns as 1099, with 100 ms of it making 109
// packets.
TEST_F(ResolverPolice, PacketRatePolicersAreComparedInKbpsAndGivenBackInPackets)
{
    // The burst limit is four times the rate in packets: 5000 exceeds 4 x 1000, and 9000 exceeds 4
    // x 2000. The peak of 1100 pps is only about 205 kbps above conform, a gap that a policer in
    // bits per second would be refused for.
    const PoliceCase cases[] = {
        {"1000 pps",
         {.cir = pps(1000)},
         {0, 1, pps(1000), NONE, packets(100), NONE, kbps(2048), 1},
         nullptr},
        {"1001 pps comes back as 1000",
         {.cir = pps(1001)},
         {0, 1, pps(1000), NONE, packets(100), NONE, kbps(2050), 1},
         nullptr},
        {"no 1600-byte floor",
         {.cir = pps(1000), .bc = packets(2)},
         {0, 1, pps(1000), NONE, packets(2), NONE, kbps(2048), 1},
         nullptr},
        {"peak within 1 mbps of conform is allowed",
         {.cir = pps(1000), .pir = pps(1100), .exceed = {T}, .violate = {D}},
         {0, 3, pps(1000), pps(1099), packets(100), packets(109), kbps(2252), 1},
         nullptr},
        {"five seconds of packets",
         {.cir = pps(1000), .bc = packets(5000)},
         {0x4fdf3a00, 0, {}, {}, {}, {}, {}, 0},
         "Police: P Class: C policer confirm burst rate greater  than 4 times of conform rate "
         "1000"},
        {"peak burst above four times the peak rate",
         {.cir = pps(1000),
          .bc = packets(100),
          .pir = pps(2000),
          .be = packets(9000),
          .exceed = {T},
          .violate = {D}},
         {0x4fdf3a00, 0, {}, {}, {}, {}, {}, 0},
         "Police: P Class: C policer peak burst rate greater  than 4 times of peak rate 2000"},
        {"above the largest packet rate",
         {.cir = pps(10000001)},
         {0x4fe92200, 0, {}, {}, {}, {}, {}, 0},
         "Policy: P Class: C error convering policer conform rate "},
    };
    // 10000001 pps is about 20.5 Gbps, far above the fixture's 100 Mbps. Raising the interface to
    // 100 Gbps leaves the packet rate limit as the reason for that refusal.
    ctx_.intf_bw = kbps(100000000);
    for (const PoliceCase &c : cases)
        check(c);
}

TEST_F(ResolverPolice, RefusalsWithTheirCodesAndTexts)
{
    // Only the code is filled in, as check() compares no rates after a refusal.
    auto refused = [](uint32_t rc) {
        expect_rates e = {};
        e.rc = rc;
        return e;
    };
    // The parent here is the fixture's 100 Mbps interface. A peak of 10.5 over 10 Mbps is 500 kbps
    // short of the required gap, while a peak of 5 Mbps gets the separate code for lying below
    // conform. Defaults count as well: a peak burst of 1000 bytes is refused against a conform
    // burst of 125000 bytes that the row never configures.
    const PoliceCase cases[] = {
        {"conform rate 0",
         {.cir = kbps(0)},
         refused(0x4fe92200),
         "Policy: P Class: C policer conform rate cannot be zero"},
        {"conform rate above the interface",
         {.cir = mbps(200)},
         refused(0x4fe91c00),
         "Policy: P Class: C: police rate 200 Mbps above the parent's 100 Mbps (the interface's "
         "bandwidth)"},
        {"conform rate not convertible",
         {.cir = {10, QOS_RATE_UNIT_RATIO}},
         refused(0x4fe92200),
         "Policy: P Class: C error convering policer conform rate "},
        {"conform burst not convertible",
         {.cir = mbps(10), .bc = kbps(10)},
         refused(QOS_EA_ERR_INVALID),
         "Policy: P Class: C policer burst rate conversion"},
        {"peak below conform",
         {.cir = mbps(10), .pir = mbps(5)},
         refused(0x4fe92000),
         "Policy: P Class: C: police peak rate 5 Mbps below the conform rate 10 Mbps"},
        {"peak within 1 mbps",
         {.cir = mbps(10), .pir = kbps(10500)},
         refused(0x4fad4000),
         "Policy: P Class: C Difference between policer peak rate and conform rate is less than 1 "
         "mbps"},
        {"peak above the interface",
         {.cir = mbps(50), .pir = mbps(150)},
         refused(0x4fe91e00),
         "Policy: P Class: C: police peak rate 150 Mbps above the parent's 100 Mbps (the "
         "interface's bandwidth)"},
        {"peak not convertible",
         {.cir = mbps(10), .pir = {10, QOS_RATE_UNIT_BYTES}},
         refused(0x4fe92200),
         "Policy: P Class: C error convering policer peak rate"},
        {"peak burst not convertible",
         {.cir = mbps(10), .pir = mbps(20), .be = kbps(1)},
         refused(22),
         "Policy: P Class: C policer peak burst conversion failed"},
        {"peak burst below conform burst",
         {.cir = mbps(10), .bc = bytes(200000), .pir = mbps(20), .be = bytes(150000)},
         refused(0x4fe13a00),
         "Policy: P Class: C policer peak burst size less than conform burst size"},
        {"single-rate peak burst below conform burst",
         {.cir = mbps(10), .be = bytes(1000), .violate = {D}},
         refused(0x4fe13a00),
         "Policy: P Class: C policer peak burst size less than conform burst size"},
        {"single-rate peak burst not convertible",
         {.cir = mbps(10), .be = kbps(1)},
         refused(22),
         "Policy: P Class: C policer default peak burst conversion failed"},
        {"conform-aware with a peak rate",
         {.cir = mbps(10), .pir = mbps(20), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE},
         refused(0x4fdf7200),
         "Policy: P Class: C is not 1R2C "},
        {"conform-aware with a violate action",
         {.cir = mbps(10), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE, .violate = {D}},
         refused(0x4fdf7200),
         "Policy: P Class: C is not 1R2C "},
        {"conform-aware passing exceed traffic",
         {.cir = mbps(10), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE, .exceed = {T}},
         refused(0x4fdf7400),
         "Policy: P Class: C does not have exceed-action drop "},
        {"conform-aware and colour-aware",
         {.cir = mbps(10), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE, .conform_color = "green"},
         refused(0x4fad0400),
         "Policy: P Class: C is both conform-aware and color-aware"},
        {"shared bucket and colour-aware",
         {.cir = mbps(10), .conform_color = "green", .sbuck = PLWKR_SBUCK_DEFINES},
         refused(0x4fad0c00),
         ""},
        {"shared bucket reference and conform-aware",
         {.flags = PLWKR_POLICE_FLAG_CONFORM_AWARE, .sbuck = PLWKR_SBUCK_REFERS},
         refused(0x4fd2c400),
         ""},
        {"shared bucket definition and conform-aware",
         {.cir = mbps(10), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE, .sbuck = PLWKR_SBUCK_DEFINES},
         refused(0x4fd2c400),
         ""},
    };
    for (const PoliceCase &c : cases)
        check(c);

    // Called directly because police_data always yields a non-null pointer, so resolve() cannot
    // reach this path.
    policer_rates r = {};
    EXPECT_EQ(qos_get_policer_rates(&ctx_, "P", "C", nullptr, stack_, 0, &r), QOS_EA_ERR_INVALID);
    EXPECT_EQ(err(), "Policy: P Class: C policer info is NULL");
}

TEST_F(ResolverPolice, RatesAboveTheParentAreClampedOnlyWhenAllowedAndNotAnOperatorsModification)
{
    police_cfg cfg = {.cir = mbps(200), .pir = mbps(300), .exceed = {T}, .violate = {D}};
    policer_rates r;
    // The flag that allows clamping; without it the refusals test gets an error for the same
    // conform rate of 200 Mbps.
    ctx_.resolver_flags = QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    ASSERT_EQ(resolve(cfg, &r), 0u);
    EXPECT_EQ(r.cir, kbps(100000));
    // Clamping leaves peak equal to conform, and the 1 mbps gap rule does not refuse the pair.
    EXPECT_EQ(r.pir, kbps(100000));
    EXPECT_EQ(r.bc, bytes(1250000)); // 100 ms at the clamped rate
    EXPECT_EQ(ctx_.clamp_flags, QOS_CLAMP_POLICER_CIR | QOS_CLAMP_POLICER_PIR);
    // The text stays although the resolution goes on.
    EXPECT_EQ(err(), "Policy: P Class: C: police peak rate 300 Mbps above the parent's 100 Mbps "
                     "(the interface's bandwidth)");

    // Cleared so that the zero expected below shows that the refused call set no flag, not what
    // the first call left behind.
    ctx_.clamp_flags = 0;
    qos_ea_set_state(QOS_EA_ST_MDF_ALL_UP);
    EXPECT_EQ(resolve(cfg, &r), 0x4fe91c00u);
    EXPECT_EQ(ctx_.clamp_flags, 0u);
    // The agent's own re-application clamps as an attach does.
    qos_ea_state_set_own_reapply(true);
    ASSERT_EQ(resolve(cfg, &r), 0u);
    EXPECT_EQ(r.pir, kbps(100000));
    qos_ea_state_set_own_reapply(false);
}

TEST_F(ResolverPolice, ReferenceIsTheCurrentClassesNearestPolicerOrShaper)
{
    // Setting the highest rate alone is enough for c0 to become the reference for depth 1; its
    // valid flag stays 0.
    rec(0).max_tx_rate = kbps(5000);
    policer_rates r;
    EXPECT_EQ(resolve({.cir = mbps(10)}, &r, 1), 0x4fe91c00u);
    EXPECT_EQ(err(),
              "Policy: P Class: C: police rate 10 Mbps above the parent's 5 Mbps (the police rate "
              "of class c0 of policy top)");
    // Percent is taken of the same reference: half of c0's 5000 kbps, not of the interface's
    // 100000.
    ASSERT_EQ(resolve({.cir = {50, QOS_RATE_UNIT_PERCENT}}, &r, 1), 0u);
    EXPECT_EQ(r.cir, kbps(2500));
}

// The same top-level policer is a parent with three levels and not with two, so the level count
// reported by the top level decides.
TEST_F(ResolverPolice, TopClassPolicerIsAParentPolicerInAThreeLevelPolicy)
{
    policer_rates r;
    set_levels(3);
    ASSERT_EQ(resolve({.cir = mbps(10)}, &r, 0), 0u);
    EXPECT_EQ(r.parent_policer, 1u);
    ASSERT_EQ(resolve({.cir = mbps(10)}, &r, 1), 0u);
    EXPECT_EQ(r.parent_policer, 0u);
    set_levels(2);
    ASSERT_EQ(resolve({.cir = mbps(10)}, &r, 0), 0u);
    EXPECT_EQ(r.parent_policer, 0u);
    // The conform-aware flag makes a policer a parent even below the top level.
    ASSERT_EQ(resolve({.cir = mbps(10), .flags = PLWKR_POLICE_FLAG_CONFORM_AWARE}, &r, 1), 0u);
    EXPECT_EQ(r.parent_policer, 1u);
}

TEST_F(ResolverPolice, BundleMembersScaleRatesAndByteBurstsButNotTimeBursts)
{
    ctx_.scaled = 1;
    ctx_.scale_factor = 4.0f;
    policer_rates r;
    ASSERT_EQ(resolve({.cir = mbps(40)}, &r), 0u);
    EXPECT_EQ(r.cir, kbps(10000));
    // 100 ms at the already scaled 10 Mbps. Dividing the burst by four again would give 31250.
    EXPECT_EQ(r.bc, bytes(125000));
    ASSERT_EQ(resolve({.cir = mbps(40), .bc = bytes(400000)}, &r), 0u);
    EXPECT_EQ(r.bc, bytes(100000));
    // A percentage is not divided: 40 percent of the member's own 100000 kbps is already a
    // per-member rate.
    ASSERT_EQ(resolve({.cir = {40, QOS_RATE_UNIT_PERCENT}}, &r), 0u);
    EXPECT_EQ(r.cir, kbps(40000));
}

TEST_F(ResolverPolice, ThePoliceStepFillsTheClassRecord)
{
    at_depth(1);
    police_data ok({.cir = pps(1000)});
    ASSERT_EQ(qos_resolve_police(&ctx_, "P", "C", ok.get(), stack_, 1), 0u);
    const per_class_rate &r = rec(1);
    // A packet-rate policer sets a second bit beside the policer bit, and the record keeps its
    // rates in packets but the highest rate in kbps.
    EXPECT_EQ(r.valid_fields, QOS_RATE_VALID_POLICER | QOS_RATE_VALID_POLICER_PPS);
    EXPECT_EQ(r.policer_pps, 1u);
    EXPECT_EQ(r.policer_type, QOS_POLICER_1R2C);
    EXPECT_EQ(r.cir, pps(1000));
    EXPECT_EQ(r.bc, packets(100));
    EXPECT_EQ(r.max_tx_rate, kbps(2048));
    EXPECT_EQ(r.max_tx_rate_valid, 1u);

    police_data bad({.cir = mbps(200)});
    // The current depth is still 1 while the call names depth 2, and the checks below find the
    // result in rec(2), so the depth argument selects the record.
    ASSERT_EQ(qos_resolve_police(&ctx_, "P", "C", bad.get(), stack_, 2), 0x4fe91c00u);
    // The policer bit is set even though the step failed, with type and rates left zero. The bit
    // alone therefore does not tell that a policer was resolved; the return code does.
    EXPECT_EQ(rec(2).valid_fields, QOS_RATE_VALID_POLICER);
    EXPECT_EQ(rec(2).policer_type, 0u);
    EXPECT_EQ(rec(2).cir, NONE);
}

} // namespace
