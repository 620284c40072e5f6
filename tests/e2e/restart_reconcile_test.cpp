// The real agent killed after the traffic manager took an attachment's tree but before the
// record was checkpointed: the restarted agent finds the tree on the card with no record, takes
// it away before the interface manager replays, and the replay then attaches the interface once,
// as a fresh start would.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

class RestartReconcileE2e : public ::testing::Test
{
  protected:
    // The demo card with one egress sub-interface attachment.
    static void prepare(const e2e::runtime_dir &dir)
    {
        json config = demo_doc("config.json");
        json one = json::array();
        for (const json &a : config["attachments"])
            if (a["ifh"] == "0x1100" && a["caps"] == IM_CAPS_EGRESS)
                one.push_back(a);
        ASSERT_EQ(one.size(), 1u);
        config["attachments"] = one;
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config);
    }
    static void servers_up(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        EXPECT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    }
    // The interface manager's reply to its caps-add replay.
    static json replay_reply(e2e::process &p)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}};
        json ans = poll(p, req, [](const json &a) { return !a["replies"].empty(); });
        return ans["replies"].empty() ? json::object() : ans["replies"][0];
    }
    // Each tree of the traffic manager by its key, with its number of nodes.
    static std::map<std::string, size_t> trees(e2e::process &p)
    {
        json ans = p.request({{"cmd", "hal_tm"}, {"json", true}});
        std::map<std::string, size_t> out;
        for (const json &t : ans["model"]["tm_keys"])
            out[t["tm_key"].dump()] += t["nodes"].size();
        return out;
    }
    static json record(e2e::process &p)
    {
        return p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1100"}, {"dir", 1}});
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
};

TEST_F(RestartReconcileE2e, ATreeNoRecordOwnsIsTakenAwayAndTheReplayAttachesOnce)
{
    // What a clean start programs.
    std::map<std::string, size_t> fresh;
    {
        e2e::runtime_dir ref;
        prepare(ref);
        e2e::process p(KORVANE_BIN, ref);
        servers_up(p);
        ASSERT_EQ(replay_reply(p)["status"], json::array({0}));
        fresh = trees(p);
        ASSERT_EQ(fresh.size(), 1u);
        stop(p);
    }

    e2e::runtime_dir dir;
    prepare(dir);
    {
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", "tsr_hal_tm_kill_after_config"}})["ok"],
                  true);
        servers_up(p);
        EXPECT_EQ(p.wait_exit(), 79) << "killed once the tree was written: " << p.output();
    }
    e2e::process p(KORVANE_BIN, dir);
    servers_up(p);
    json reply = replay_reply(p);
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    json rec = record(p);
    EXPECT_EQ(rec["found"], true);
    EXPECT_EQ(rec["pgm"], 0xf) << rec.dump();
    EXPECT_EQ(trees(p), fresh) << "one tree, as a fresh start makes it";
    stop(p);
}

} // namespace
