// A port whose speed drops under a running agent below its own policy's shaper keeps that policy
// programmed and marked, where a fresh start refuses it: its sub-interfaces and subscriber lines,
// those attached before the drop and those attached since, resolve against the port's speed, as
// on a fresh start, not against the shaper above it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace port_shaper_speed_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using plat::json;

constexpr uint32_t PORT = 0x1000;
constexpr uint32_t SLOW_KBPS = 400000; // below port-shape's 500 Mbit/s

// The bandwidth each record of interface `ifh` is programmed at, by direction.
json programmed(e2e::process &p, uint32_t ifh)
{
    const json list = p.request({{"cmd", "if_qos_list"}}); // kept while its records are read
    json out = json::object();
    for (const json &r : list["records"])
        if (r["ifh"] == ifh)
            out[std::to_string(r["dir"].get<int>())] = {r["policy"], r["intf_kbps_programed"]};
    return out;
}

void start(e2e::process &p)
{
    e2e::ready_with_servers_up(p);
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
}

void stop(e2e::process &p)
{
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

json config_with(const std::vector<json> &attachments)
{
    json config = demo_doc("config.json");
    // A port shaper: one class, a shape alone, which the port's sub-interfaces resolve under.
    config["policy_maps"]["port-shape"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 500 mbps"}}}}}};
    config["attachments"] = attachments;
    return config;
}

// The demo card with the port at the speed it dropped to.
json slow_card()
{
    json card = demo_doc("card.json");
    for (json &i : card["interfaces"])
        if (i["ifh"] == "0x1000")
            i["bandwidth_kbps"] = SLOW_KBPS;
    return card;
}

TEST(PortShaperSpeedE2e, SubInterfacesFollowTheSpeedBelowTheirPortsKeptShaper)
{
    const json port_out = attachment("0x1000", IM_CAPS_EGRESS, "port-shape", 19);
    const json sub10_out = attachment("0x1100", IM_CAPS_EGRESS, "sub-parent", 25, PORT, 19);
    const json sub20_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, PORT, 19);

    e2e::runtime_dir dir;
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", config_with({port_out, sub10_out}));
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", SLOW_KBPS}})["ok"], true);
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    EXPECT_EQ(e2e::im_batch_statuses(p, IM_CMD_CAPS_ADD,
                                     {{"cmd", "im_send"},
                                      {"im_cmd", IM_CMD_CAPS_ADD},
                                      {"records", json::array({sub20_out})}}),
              json::array({0}));
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    json live = {programmed(p, 0x1100), programmed(p, 0x1110)};
    ASSERT_NO_FATAL_FAILURE(stop(p));

    e2e::runtime_dir fresh_dir;
    fresh_dir.write_doc("card", slow_card());
    fresh_dir.write_doc("config", config_with({port_out, sub10_out, sub20_out}));
    e2e::process fresh(KORVANE_BIN, fresh_dir);
    ASSERT_NO_FATAL_FAILURE(start(fresh));
    EXPECT_EQ(live, json({programmed(fresh, 0x1100), programmed(fresh, 0x1110)}));
    ASSERT_NO_FATAL_FAILURE(stop(fresh));
}

// The same for a subscriber line under a sub-interface without a policy of its own, which hangs
// from the port's shaper record: before the drop and attached after it.
TEST(PortShaperSpeedE2e, LinesFollowTheSpeedBelowTheirPortsKeptShaper)
{
    const json port_out = attachment("0x1000", IM_CAPS_EGRESS, "port-shape", 19);
    const json line1 = attachment("0x5001", IM_CAPS_EGRESS, "line", 65, 0x1100, 25);
    const json line2 = attachment("0x5002", IM_CAPS_EGRESS, "line", 65, 0x1100, 25);
    auto with_lines = [](json config) {
        e2e::add_line_policies(config, "shape average 100 mbps");
        return config;
    };

    e2e::runtime_dir dir;
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", with_lines(config_with({port_out, line1})));
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", SLOW_KBPS}})["ok"], true);
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    EXPECT_EQ(
        e2e::im_batch_statuses(
            p, IM_CMD_CAPS_ADD,
            {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", json::array({line2})}}),
        json::array({0}));
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    json live = {programmed(p, 0x5001), programmed(p, 0x5002)};
    ASSERT_NO_FATAL_FAILURE(stop(p));

    e2e::runtime_dir fresh_dir;
    fresh_dir.write_doc("card", slow_card());
    fresh_dir.write_doc("config", with_lines(config_with({port_out, line1, line2})));
    e2e::process fresh(KORVANE_BIN, fresh_dir);
    ASSERT_NO_FATAL_FAILURE(start(fresh));
    EXPECT_EQ(live, json({programmed(fresh, 0x5001), programmed(fresh, 0x5002)}));
    ASSERT_NO_FATAL_FAILURE(stop(fresh));
}

} // namespace port_shaper_speed_test_local
} // namespace
