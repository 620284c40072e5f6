/*
 * Checks conversion and comparison of rate, size, time and relative parameters, and the names and
 * validity of unit codes. Two of the tests run tables: each row supplies inputs, a reference and
 * the expected return code, and one loop feeds it to the function and prints the row's label on a
 * mismatch. The reference is what a percentage is taken of, or the rate at which a time becomes
 * bytes. A return of 0 is success, 34 a result too large for 32 bits, and 22 a refused input or
 * combination.
 */
#include "platform/qos_client/plwkr_units.h"

#include <gtest/gtest.h>

namespace
{

// Stands for no reference: its unit is 0, which is not a valid unit, so a row that needs a
// reference fails with 22 when given this one.
constexpr rate_param none = {0, 0};

// The target unit goes in through the output parameter, so it is a separate field here and the
// loop copies it there. A failing row carries 0 as its value, which is not compared.
struct ConvertCase {
    const char *what;
    rate_param param;
    uint32_t target_unit;
    rate_param reference;
    int rc;
    uint32_t value; // when rc is 0
};

TEST(PlwkrUnits, ConvertsWithinAKindAndAgainstTheReference)
{
    // 100000 kbps equals 100 mbps. The "bytes to bytes" row passes it as well, to show that a
    // reference the conversion does not need leaves the result alone.
    const rate_param kbps_100m = {100000, QOS_RATE_UNIT_KBPS};
    // Units step by 1000 and results round down. 1000 cells a second are 1000 * 53 * 8 = 424000
    // bps, and 1000 packets a second are 1000 * 256 * 8 bits, or 2048 kbps. 100 ms at 1000000 kbps
    // is 100000000 bits, or 12500000 bytes. One microsecond at 7999 kbps is 7.999 bits, just short
    // of a byte, hence 0. 5 gbytes are 5000000000 bytes, above the 32-bit limit of 4294967295,
    // hence 34.
    const ConvertCase cases[] = {
        {"bytes to kbytes truncates",
         {1500, QOS_RATE_UNIT_BYTES},
         QOS_RATE_UNIT_KBYTES,
         none,
         0,
         1},
        {"mbytes to bytes", {2, QOS_RATE_UNIT_MBYTES}, QOS_RATE_UNIT_BYTES, none, 0, 2000000},
        {"gbytes beyond 32 bits", {5, QOS_RATE_UNIT_GBYTES}, QOS_RATE_UNIT_BYTES, none, 34, 0},
        {"packets are 256 bytes", {10, QOS_RATE_UNIT_PACKETS}, QOS_RATE_UNIT_BYTES, none, 0, 2560},
        {"cells are 53 bytes", {10, QOS_RATE_UNIT_CELLS}, QOS_RATE_UNIT_BYTES, none, 0, 530},
        {"mbps to kbps", {100, QOS_RATE_UNIT_MBPS}, QOS_RATE_UNIT_KBPS, none, 0, 100000},
        {"bps to kbps truncates", {1999, QOS_RATE_UNIT_BPS}, QOS_RATE_UNIT_KBPS, none, 0, 1},
        {"gbps to kbps", {400, QOS_RATE_UNIT_GBPS}, QOS_RATE_UNIT_KBPS, none, 0, 400000000},
        {"gbps to bps beyond 32 bits", {5, QOS_RATE_UNIT_GBPS}, QOS_RATE_UNIT_BPS, none, 34, 0},
        {"cellsps", {1000, QOS_RATE_UNIT_CELLSPS}, QOS_RATE_UNIT_BPS, none, 0, 424000},
        {"pps at 256 bytes", {1000, QOS_RATE_UNIT_PPS}, QOS_RATE_UNIT_KBPS, none, 0, 2048},
        {"percent of kbps", {20, QOS_RATE_UNIT_PERCENT}, QOS_RATE_UNIT_KBPS, kbps_100m, 0, 20000},
        {"percent of mbps",
         {20, QOS_RATE_UNIT_PERCENT},
         QOS_RATE_UNIT_KBPS,
         {100, QOS_RATE_UNIT_MBPS},
         0,
         20000},
        {"percent truncates", {33, QOS_RATE_UNIT_PERCENT}, QOS_RATE_UNIT_KBPS, {10, 6}, 0, 3},
        {"permille", {1, QOS_RATE_UNIT_PERMILLE}, QOS_RATE_UNIT_KBPS, {1, 8}, 0, 1000},
        {"per million", {5, QOS_RATE_UNIT_PERMILLION}, QOS_RATE_UNIT_BPS, {1, 8}, 0, 5000},
        {"percent of a size", {50, QOS_RATE_UNIT_PERCENT}, QOS_RATE_UNIT_BYTES, {3000, 1}, 0, 1500},
        {"percent beyond 32 bits",
         {150, QOS_RATE_UNIT_PERCENT},
         QOS_RATE_UNIT_KBPS,
         {UINT32_MAX, QOS_RATE_UNIT_KBPS},
         34,
         0},
        {"percent of a size as a rate", {50, 16}, QOS_RATE_UNIT_KBPS, {3000, 1}, 22, 0},
        {"percent without reference", {50, 16}, QOS_RATE_UNIT_KBPS, none, 22, 0},
        {"percent of percent", {50, 16}, QOS_RATE_UNIT_KBPS, {50, 16}, 22, 0},
        {"percent to percent", {20, 16}, QOS_RATE_UNIT_PERCENT, none, 0, 20},
        {"percent to per million", {20, 16}, QOS_RATE_UNIT_PERMILLION, none, 0, 200000},
        {"ms at a rate", {100, QOS_RATE_UNIT_MS}, QOS_RATE_UNIT_BYTES, {1000000, 6}, 0, 12500000},
        {"us at 8 mbps", {1, QOS_RATE_UNIT_US}, QOS_RATE_UNIT_BYTES, {8000, 6}, 0, 1},
        {"us just below a byte", {1, QOS_RATE_UNIT_US}, QOS_RATE_UNIT_BYTES, {7999, 6}, 0, 0},
        {"seconds at 8 kbps", {2, QOS_RATE_UNIT_SEC}, QOS_RATE_UNIT_BYTES, {8, 6}, 0, 2000},
        {"ms to kbytes", {1, QOS_RATE_UNIT_MS}, QOS_RATE_UNIT_KBYTES, {80000, 6}, 0, 10},
        {"ms beyond 32 bits", {10000, 12}, QOS_RATE_UNIT_BYTES, {10000000, 6}, 34, 0},
        {"ms to us", {3, QOS_RATE_UNIT_MS}, QOS_RATE_UNIT_US, none, 0, 3000},
        {"time against percent", {1, 12}, QOS_RATE_UNIT_BYTES, {10, 16}, 22, 0},
        {"time against a size", {1, 12}, QOS_RATE_UNIT_BYTES, {10, 1}, 22, 0},
        {"time to a rate", {1, 12}, QOS_RATE_UNIT_KBPS, kbps_100m, 22, 0},
        {"ratio to ratio", {3, QOS_RATE_UNIT_RATIO}, QOS_RATE_UNIT_RATIO, none, 0, 3},
        {"kbps to kbps at the 32-bit limit",
         {UINT32_MAX, QOS_RATE_UNIT_KBPS},
         QOS_RATE_UNIT_KBPS,
         none,
         0,
         UINT32_MAX},
        {"bytes to bytes", {1500, QOS_RATE_UNIT_BYTES}, QOS_RATE_UNIT_BYTES, kbps_100m, 0, 1500},
        {"reserved unit to itself", {3, 19}, 19, none, 22, 0},
        {"ratio to percent", {3, QOS_RATE_UNIT_RATIO}, QOS_RATE_UNIT_PERCENT, kbps_100m, 22, 0},
        {"ratio to kbps", {3, QOS_RATE_UNIT_RATIO}, QOS_RATE_UNIT_KBPS, kbps_100m, 22, 0},
        {"rate to size", {3, QOS_RATE_UNIT_KBPS}, QOS_RATE_UNIT_BYTES, kbps_100m, 22, 0},
        {"size to rate", {3, QOS_RATE_UNIT_BYTES}, QOS_RATE_UNIT_KBPS, kbps_100m, 22, 0},
        {"unit not given", {3, 0}, QOS_RATE_UNIT_KBPS, none, 22, 0},
        {"reserved unit", {3, 19}, QOS_RATE_UNIT_KBPS, kbps_100m, 22, 0},
        {"unit above 22", {3, 23}, QOS_RATE_UNIT_KBPS, none, 22, 0},
        {"target not given", {3, 6}, 0, none, 22, 0},
    };
    for (const ConvertCase &c : cases) {
        // The unit is an input that selects the target; 0xdead is a marker that shows whether the
        // call wrote a value.
        rate_param out = {0xdead, c.target_unit};
        EXPECT_EQ(plwkr_get_param_in_new_unit2(&c.param, &out, &c.reference), c.rc) << c.what;
        EXPECT_EQ(out.unit, c.target_unit) << c.what;
        // A failed conversion must leave the caller's value as it was, so the marker has to
        // survive.
        EXPECT_EQ(out.value, c.rc == 0 ? c.value : 0xdead) << c.what;
    }
}

TEST(PlwkrUnits, NullArgumentsAreRefused)
{
    rate_param p = {1, 6}, out = {0, 6};
    EXPECT_EQ(plwkr_get_param_in_new_unit2(nullptr, &out, nullptr), 22);
    EXPECT_EQ(plwkr_get_param_in_new_unit2(&p, nullptr, nullptr), 22);
    EXPECT_EQ(plwkr_get_param_in_new_unit2(&p, &out, nullptr), 0); // no reference needed
    // Left unset because both calls below are refused and nothing reads it.
    int r;
    EXPECT_EQ(plwkr_params_compare(nullptr, &p, nullptr, &r), 22);
    EXPECT_EQ(plwkr_params_compare(&p, &p, nullptr, nullptr), 22);
}

struct CompareCase {
    const char *what;
    // The one reference serves both sides, so a percentage may stand on either side of the
    // comparison.
    rate_param a, b, reference;
    int rc;
    int sign;
};

TEST(PlwkrUnits, ComparesAcrossUnitsOfOneKind)
{
    // Half of 100 mbps is 50000 kbps, which is above the 40000 kbps it meets in the two rows using
    // this reference, once from each side.
    const rate_param ref = {100, QOS_RATE_UNIT_MBPS};
    // Comparison must not round as conversion does: 1001 bps would become 1 kbps and look equal.
    // One permille and one millionth of 1 kbps are 1 bps and 0.001 bps, both 0 in whole kbps, yet
    // the first must come out larger. One microsecond at 8000 kbps is 8 bits, so it equals 1 byte.
    const CompareCase cases[] = {
        {"mbps equals kbps", {1, 7}, {1000, 6}, none, 0, 0},
        {"kbps below mbps", {999, 6}, {1, 7}, none, 0, -1},
        {"a bit above", {1001, 5}, {1, 6}, none, 0, 1},
        {"cellsps against bps", {1, 9}, {424, 5}, none, 0, 0},
        {"percent resolved", {50, 16}, {40000, 6}, ref, 0, 1},
        {"rate against percent", {40000, 6}, {50, 16}, ref, 0, -1},
        {"fractions compare exactly", {1, 17}, {1, 18}, {1, 6}, 0, 1},
        {"time against bytes", {1, 11}, {1, 1}, {8000, 6}, 0, 0},
        {"ratios", {2, 22}, {3, 22}, none, 0, -1},
        {"rate against size", {1, 6}, {1, 1}, none, 22, 0},
        {"percent without reference", {1, 16}, {1, 6}, none, 22, 0},
        {"unit not given", {1, 0}, {1, 6}, none, 22, 0},
    };
    for (const CompareCase &c : cases) {
        int r = 99;
        // A wrong return code ends the test here, since the comparison result means nothing
        // without it.
        ASSERT_EQ(plwkr_params_compare(&c.a, &c.b, &c.reference, &r), c.rc) << c.what;
        if (c.rc == 0) {
            // Reduces the result to -1, 0 or 1, so the test depends on its sign and not on its
            // size.
            EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
        }
    }
}

TEST(PlwkrUnits, UnitNamesAreThoseTheAgentPrints)
{
    EXPECT_STREQ(qos_rate_unit_name(0), "Default");
    EXPECT_STREQ(qos_rate_unit_name(QOS_RATE_UNIT_KBPS), "kbps");
    EXPECT_STREQ(qos_rate_unit_name(QOS_RATE_UNIT_CELLSPS), "cellsps");
    EXPECT_STREQ(qos_rate_unit_name(QOS_RATE_UNIT_PERCENT), "percent");
    EXPECT_STREQ(qos_rate_unit_name(QOS_RATE_UNIT_SEC), "");
    EXPECT_STREQ(qos_rate_unit_name(QOS_RATE_UNIT_RATIO), "ratio");
    EXPECT_STREQ(qos_rate_unit_name(23), "?");
    // Having a name does not make a unit valid: 0 prints as "Default" but is refused here. 22 is
    // still accepted and 23 is already out of range.
    EXPECT_FALSE(qos_rate_unit_valid(0));
    EXPECT_TRUE(qos_rate_unit_valid(22));
    EXPECT_FALSE(qos_rate_unit_valid(23));
}

} // namespace
