// PWHE attachments across a restart of the real agent on the demo's line card: the interface
// manager's replay rebinds the restored records and their pin-down members, the line card keeps
// what it held, and a detach afterwards leaves nothing of the attachments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace pwhe_replay_test_local
{

using e2e::demo_doc;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

const std::vector<std::string> PWHE_IFHS = {"0x6000", "0x6010"};
const std::vector<std::string> MEMBERS = {"0x1000", "0x1040"};

int dir_of(const json &att)
{
    return att["caps"] == IM_CAPS_EGRESS ? 1 : 0;
}

class PwheReplayE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config = demo_doc("config.json");
        for (const json &a : config["attachments"])
            for (const std::string &ifh : PWHE_IFHS)
                if (a["ifh"] == ifh)
                    pwhe.push_back(a);
        ASSERT_EQ(pwhe.size(), PWHE_IFHS.size()) << "the demo attaches both PWHE interfaces";
        dir.write_doc("card", demo_doc("card.json"));
    }
    void configure(const json &attachments)
    {
        config["attachments"] = attachments;
        dir.write_doc("config", config);
    }
    // Starts the agent and brings the servers up; with attachments configured, returns the
    // interface manager's caps-add reply to its replay of them.
    json start(e2e::process &p)
    {
        e2e::ready_with_servers_up(p);
        if (config["attachments"].empty()) {
            wait_debug(p, "After:Event 1 State"); // the servers are up for the agent
            return json::object();
        }
        return reply(p, IM_CMD_CAPS_ADD, 0);
    }
    // The n-th reply of `im_cmd` (0 the first), once it is there.
    json reply(e2e::process &p, int im_cmd, size_t n)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        json ans = poll(p, req, [&](const json &a) { return a["replies"].size() > n; });
        return ans["replies"].size() > n ? ans["replies"][n] : json::object();
    }
    // The record of `ifh` (member `ul_ifh`, 0 the interface's own) in `d`, as the agent shows it.
    static json record(e2e::process &p, const std::string &ifh, const std::string &ul_ifh, int d)
    {
        return p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"ul_ifh", ul_ifh}, {"dir", d}});
    }
    // Every model, the policy references and which records of the PWHE attachments exist.
    json snapshot(e2e::process &p)
    {
        e2e::snapshot_options o;
        for (const json &a : pwhe) {
            o.records.push_back({a["ifh"], "0x0", dir_of(a)});
            for (const std::string &m : MEMBERS)
                o.records.push_back({a["ifh"], m, dir_of(a)});
        }
        return e2e::model_snapshot(p, o);
    }
    // Once the replay has ended, mark-and-sweep has taken its mark off the records it kept.
    void wait_swept(e2e::process &p)
    {
        for (const json &a : pwhe)
            poll(p, {{"cmd", "if_qos_get"}, {"ifh", a["ifh"]}, {"dir", dir_of(a)}},
                 [](const json &r) {
                     return r["found"] == true && (r["flags"].get<uint32_t>() & 0x4) == 0;
                 });
    }
    void restart_and_detach();
    void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }

    json config;
    json pwhe = json::array();
    e2e::runtime_dir dir;
};

// Attaches `pwhe`, kills and restarts the agent, checks the replay, then detaches.
void PwheReplayE2e::restart_and_detach()
{
    const json all_ok = json(std::vector<int>(pwhe.size(), 0));
    json empty, attached;
    {
        configure(json::array());
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        empty = snapshot(p);
        stop(p);
    }
    configure(pwhe);
    {
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_EQ(start(p)["status"], all_ok);
        wait_swept(p);
        attached = snapshot(p);
        for (const json &a : pwhe)
            for (const std::string &m : MEMBERS)
                EXPECT_EQ(record(p, a["ifh"], m, dir_of(a))["found"], true) << a.dump() << m;
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    e2e::process p(KORVANE_BIN, dir);
    EXPECT_EQ(start(p)["status"], all_ok) << "the replay rebinds both attachments";
    wait_swept(p);
    json replayed = snapshot(p);
    EXPECT_EQ(replayed, attached) << json::diff(attached, replayed).dump(1);

    json removes = json::array();
    for (const json &a : pwhe)
        removes.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
    ASSERT_EQ(
        p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_REM}, {"records", removes}})["ok"],
        true);
    EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], all_ok);
    json after = snapshot(p);
    EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
    stop(p);
}

TEST_F(PwheReplayE2e, ARestartRebindsTheMembersAndADetachThenLeavesNothing)
{
    restart_and_detach();
}

// A shared sub-interface binds its instance record again in the replay, and its detach afterwards
// takes the members' trees away although the restart forgot which user made the instance.
TEST_F(PwheReplayE2e, ASharedSubInterfaceIsReplayedToo)
{
    json sub = pwhe[1];
    sub["hdr"]["instance_name"] = "pw-shared";
    pwhe = json::array({sub});
    restart_and_detach();
}

} // namespace pwhe_replay_test_local
} // namespace
