// Long work through the real agent, asked about while it runs: a `ready` asked between two
// batches of the interface manager's replay answers (the agent is not stuck in the replay) and
// says how far the replay is, counted from what the interface manager sent; and a policy edit over
// more interfaces than one modification batch answers with counts, the list of targets only on
// request, and writes its progress to the system log.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "bench/attach/card_gen.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::poll;
using plat::json;

// The generated card's configuration with the two-level policy on sub-interfaces [0, n).
json config(uint32_t n)
{
    json cfg = card_gen::config();
    cfg["attachments"] = card_gen::records(0, n, true);
    return cfg;
}

size_t lines_with(const json &log, const std::string &needle)
{
    size_t n = 0;
    for (const json &line : log["lines"])
        n += line.get<std::string>().find(needle) != std::string::npos;
    return n;
}

TEST(LongWorkProgressE2e, ReadyAskedBetweenTwoBatchesOfTheReplaySaysHowFarItIs)
{
    constexpr uint32_t ATTACHMENTS = 40, PER_BATCH = 10, HELD_AFTER = 2;
    e2e::runtime_dir dir;
    dir.write_doc("card", card_gen::card(ATTACHMENTS));
    json cfg = config(ATTACHMENTS);
    cfg["replay_batch_size"] = PER_BATCH;
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    // The interface manager sends two batches of the replay, then waits: the agent is between
    // two batches of it for as long as the test looks.
    ASSERT_EQ(p.request({{"cmd", "im_hold"}, {"batches", HELD_AFTER}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "im_deliveries"}, {"limit", 0}}, [](const json &a) {
        return a["delivered"].value(std::to_string(IM_CMD_CAPS_ADD), 0) == HELD_AFTER;
    });

    json ready = p.request({{"cmd", "ready"}});
    EXPECT_EQ(ready["ready"], false) << ready.dump();
    EXPECT_EQ(ready["replay_done"], false) << ready.dump();
    EXPECT_EQ(ready["progress"]["replay"],
              json({{"attachments", ATTACHMENTS}, {"done", HELD_AFTER * PER_BATCH}}))
        << ready.dump();
    EXPECT_EQ(ready["waiting_for"],
              json({"the end of the interface manager's replay (replaying: 20 of 40 "
                    "attachments)"}));

    ASSERT_EQ(p.request({{"cmd", "im_hold"}, {"release", true}})["ok"], true);
    ready = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_FALSE(ready.contains("progress")) << ready.dump();
    EXPECT_EQ(p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"].size(),
              ATTACHMENTS / PER_BATCH);
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// More targets than one modification batch takes (4,000): the edit runs in two batches.
TEST(LongWorkProgressE2e, AnEditOverThousandsOfInterfacesAnswersCountsAndLogsItsProgress)
{
    constexpr uint32_t SUBIFS = 4100;
    constexpr int LONG_MS = 120000;
    e2e::runtime_dir dir;
    dir.write_doc("card", card_gen::card(SUBIFS));
    dir.write_doc("config", config(SUBIFS));
    e2e::process p(KORVANE_BIN, dir);
    e2e::ready_with_servers_up(p);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    json child = card_gen::config()["policy_maps"]["child"];
    for (json &cls : child["classes"])
        if (cls["class"] == "c1")
            cls["actions"].push_back("set dscp af11");

    json ans = p.request({{"cmd", "policy_map_set"}, {"name", "child"}, {"def", child}}, LONG_MS);
    ASSERT_EQ(ans["ok"], true) << ans.dump().substr(0, 600);
    EXPECT_EQ(ans["target_count"], SUBIFS);
    EXPECT_EQ(ans["outcomes"], json({{"applied", SUBIFS}}));
    EXPECT_FALSE(ans.contains("targets")) << "a line per target unasked";
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_EQ(lines_with(log, "QOS_EA_PROGRESS INFO sev 6 code 0x0c430010: policy modification: "
                              "4,000 of 4,100 targets applied"),
              1u)
        << log.dump(1);
    EXPECT_EQ(lines_with(log, "policy modification: 4,100 of 4,100 targets applied"), 1u);
    EXPECT_EQ(lines_with(log, "replay of the interface manager: 4,100 of 4,100 attachments"), 1u);

    // The same edit back, with the list asked for: one entry per target, as the counts say.
    for (json &cls : child["classes"])
        if (cls["class"] == "c1")
            cls["actions"] = {"bandwidth remaining ratio 1"};
    ans = p.request(
        {{"cmd", "policy_map_set"}, {"name", "child"}, {"def", child}, {"list_targets", true}},
        LONG_MS);
    ASSERT_EQ(ans["ok"], true) << ans.dump().substr(0, 600);
    EXPECT_EQ(ans["target_count"], SUBIFS);
    ASSERT_EQ(ans["targets"].size(), SUBIFS);
    size_t applied = 0;
    for (const json &t : ans["targets"])
        applied += t["outcome"] == "applied" && t["dir"] == 1;
    EXPECT_EQ(applied, SUBIFS) << ans["targets"][0].dump();
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(LONG_MS), 0) << p.output();
}

} // namespace
