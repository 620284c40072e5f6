// The words of a record's inconsistency: each bit says what is wrong with the rates it compared,
// a failed step names the change and the code, and the bandwidth in force is the port's speed
// only for a policy that shapes a slower port.
#include <gtest/gtest.h>

#include "agent/changes/qos_ea_im_attr.h"
#include "agent/changes/qos_ea_show_err_text.h"
#include "agent/stores/policy_records.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/result_text.h"

namespace
{

// The flag bits alone decide which reasons appear; the rates only fill in the numbers and are not
// compared again. The two-bit row shows it: a 500 Mbps shaper is reported as above a 10 Gbps port
// because its bit is set.
TEST(ShowErrText, EachBitSaysWhatIsWrongWithItsValues)
{
    struct row {
        const char *label;
        uint32_t flag, rc;
        show_err_rates rates;
        std::vector<std::string> reasons;
    };
    // Rates are in kbps, port speed first and port shaper second, and are printed scaled: {100000,
    // 300000} reads 100 Mbps and 300 Mbps. The ANCP row leaves them 0, since its numbers come from
    // the record. The failed-step rows compose their bit from the step, the cause and whether a
    // subscriber changed, and they alone carry an rc.
    const row rows[] = {
        {"port shaper above the port",
         SHOW_ERR_PORT_SHAPER_ABOVE_SPEED,
         0,
         {100000, 300000},
         {"port shaper 300 Mbps above the port speed 100 Mbps"}},
        {"ANCP above the interface",
         SHOW_ERR_ANCP_ABOVE_SPEED,
         0,
         {},
         {"QoS bandwidth of the attachment (its ANCP rate) 20 Mbps above the interface "
          "bandwidth 10 Mbps"}},
        {"a failed step names the change and the code",
         qos_ea_show_err_bit(QOS_BW_STEP_TM, QOS_BW_CAUSE_INTF_BW, false),
         TSR_HAL_ERR_MODIFY,
         {},
         {"traffic-manager programming failed after a bandwidth change (interface, port shaper "
          "or bundle): TSR_HAL_ERR_MODIFY (0x4c1a0c00): traffic manager: the modification "
          "failed"}},
        {"a subscriber's failed resolution",
         qos_ea_show_err_bit(QOS_BW_STEP_RESOLVE, 0, true),
         ERR_SHAPE_ABOVE_PARENT,
         {},
         {"rate resolution failed after a subscriber's change: ERR_SHAPE_ABOVE_PARENT "
          "(0x4fe92c00): " +
          std::string(qos_rc_text(ERR_SHAPE_ABOVE_PARENT))}},
        {"a rate lowered in aggregate bundle mode",
         QOS_CLAMP_SHAPER,
         0,
         {},
         {"shape lowered to the parent's (aggregate bundle mode)"}},
        {"two bits, lowest first",
         SHOW_ERR_NO_TOP_SHAPER | SHOW_ERR_PORT_SHAPER_ABOVE_SPEED,
         0,
         {10000000, 0},
         {"ANCP in use and no shaper on the top class",
          "port shaper 500 Mbps above the port speed 10 Gbps"}},
        {"a bit without a meaning keeps its value", 0x4, 0, {}, {"inconsistency bit 0x4"}},
        {"consistent", 0, 0, {}, {}},
    };
    for (const row &r : rows) {
        if_qos q{};
        q.show_err_flag = r.flag;
        q.show_err_rc = r.rc;
        q.ancp_bw_configured = 20000;
        q.intf_kbps_configured = 10000;
        // Picks out the two-bit row by its port speed; another row added with 10000000 would get
        // this shaper too.
        if (r.rates.port_kbps == 10000000)
            q.port_shaper_rate = 500000; // the record's own shaper wins over the store's
        EXPECT_EQ(qos_ea_show_err_reasons(&q, r.rates), r.reasons) << r.label;
    }
    EXPECT_EQ(qos_ea_show_err_bit_name(SHOW_ERR_PORT_SHAPER_ABOVE_SPEED),
              "port shaper above the port speed");
}

// With has_l1_shaper set the answer is the smaller of the configured bandwidth and the port speed:
// 100000 wins over 500000, 100000000 does not. A speed of 0 must not count as the smaller one, or
// the bandwidth in force would be 0.
TEST(ShowErrText, BandwidthInForceIsThePortSpeedOnlyUnderASlowerPortShaper)
{
    if_qos q{};
    q.intf_kbps_configured = 500000;
    q.has_l1_shaper = 1;
    EXPECT_EQ(qos_ea_bandwidth_in_force_kbps(&q, 100000), 100000u);
    EXPECT_EQ(qos_ea_bandwidth_in_force_kbps(&q, 100000000), 500000u);
    EXPECT_EQ(qos_ea_bandwidth_in_force_kbps(&q, 0), 500000u); // speed unknown
    q.has_l1_shaper = 0;
    EXPECT_EQ(qos_ea_bandwidth_in_force_kbps(&q, 100000), 500000u); // no port shaping
}

} // namespace
