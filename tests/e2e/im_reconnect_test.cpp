// The agent's connection to the interface manager lost and opened again: the interface manager
// replays what it holds then, the attachments made live since the start and without those taken
// off since, so the agent ends as a fresh agent started with that configuration.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace im_reconnect_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

// Every record of the store by key, with its policy and what it is programmed at: handles and
// ids, which two agents allocate apart, left out.
json records_of(e2e::process &p)
{
    const json list = p.request({{"cmd", "if_qos_list"}}); // kept while its records are read
    json out = json::array();
    for (const json &r : list["records"])
        out.push_back({r["ifh"], r["ul_ifh"], r["base_ifh"], r["dir"], r["seq_id"], r["policy"],
                       r["instance_type"], r["num_classes"], r["intf_kbps_programed"]});
    std::sort(out.begin(), out.end());
    return out;
}

json config_with(const std::vector<json> &attachments)
{
    json config = demo_doc("config.json");
    config["attachments"] = attachments;
    return config;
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

// Sends one batch of `im_cmd` and waits for its reply.
json send(e2e::process &p, int im_cmd, const json &records)
{
    return e2e::im_batch_statuses(p, im_cmd,
                                  {{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", records}});
}

TEST(ImReconnectE2e, TheReplayAfterALostConnectionHoldsTheAttachmentsMadeAndTakenOffSince)
{
    const json port_out = attachment("0x1040", IM_CAPS_EGRESS, "port-parent", 19);
    const json sub10_out = attachment("0x1100", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    const json sub20_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    const json sub20_in = attachment("0x1110", IM_CAPS_INGRESS, "mark-in", 25, 0x1000, 19);
    const json sub10_in = attachment("0x1100", IM_CAPS_INGRESS, "mark-in", 25, 0x1000, 19);

    e2e::runtime_dir dir;
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", config_with({port_out, sub20_out, sub20_in}));
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    // Live: two attachments made, two taken off (one of config.json's, one made live).
    EXPECT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({sub10_out, sub10_in})), json::array({0, 0}));
    EXPECT_EQ(send(p, IM_CMD_CAPS_REM,
                   json::array({{{"ifh", "0x1040"}, {"caps", IM_CAPS_EGRESS}},
                                {{"ifh", "0x1100"}, {"caps", IM_CAPS_INGRESS}}})),
              json::array({0, 0}));

    ASSERT_EQ(p.request({{"cmd", "im_conn"}, {"event", "close"}})["ok"], true);
    wait_debug(p, "Connection opened to im");
    ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    json agent = records_of(p);
    ASSERT_NO_FATAL_FAILURE(stop(p));

    e2e::runtime_dir fresh_dir;
    fresh_dir.write_doc("card", demo_doc("card.json"));
    fresh_dir.write_doc("config", config_with({sub20_out, sub20_in, sub10_out}));
    e2e::process fresh(KORVANE_BIN, fresh_dir);
    ASSERT_NO_FATAL_FAILURE(start(fresh));
    EXPECT_EQ(agent, records_of(fresh));
    ASSERT_NO_FATAL_FAILURE(stop(fresh));
}

} // namespace im_reconnect_test_local
} // namespace
