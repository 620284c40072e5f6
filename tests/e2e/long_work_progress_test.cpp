// Long work through the real agent, asked about while it runs: a `ready` asked between two
// batches of the interface manager's replay answers (the agent is not stuck in the replay) and
// says how far the replay is, counted from what the interface manager sent; and a policy edit over
// more interfaces than one modification batch answers with counts, the list of targets only on
// request, and writes its progress to the system log.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/attach/card_gen.h"
#include "common/im_msg.h"
#include "platform/runtime/fault_slow.h"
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

// An agent holding `attachments` of the generated card, killed (kill -9) once they are attached:
// its runtime directory holds their checkpoints and the line card as it left them, and the
// servers stay up for the next start.
void attach_and_kill(const e2e::runtime_dir &dir, uint32_t attachments)
{
    dir.write_doc("card", card_gen::card(attachments));
    dir.write_doc("config", config(attachments));
    e2e::process p(KORVANE_BIN, dir);
    e2e::ready_with_servers_up(p);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    ASSERT_TRUE(p.kill(SIGKILL));
    EXPECT_EQ(p.wait_exit(), 128 + SIGKILL);
}

// Asks `req` of `p` until an answer satisfies `pred`, each ask waiting past a slowed call
// (plat::FAULT_SLOW_MS); at most `asks` asks. The last answer.
template <typename Pred> json ask_until(e2e::process &p, const json &req, int asks, Pred pred)
{
    json ans;
    for (e2e::pacer pace(10000); asks-- > 0 && pace.more(); pace.pause()) {
        ans = p.request(req, 4 * int(plat::FAULT_SLOW_MS));
        if (ans["ok"] == true && pred(ans))
            return ans;
    }
    return ans;
}

// A restart restores its checkpoints and reconciles the line card before its loop runs; on a
// large card that takes seconds. A slow disk (each record read answers late) holds the restore
// while the test asks: ping and ready are answered, and ready says how far the restore is.
TEST(LongWorkProgressE2e, ReadyAskedWhileARestartRestoresItsCheckpointsSaysHowFarItIs)
{
    constexpr uint32_t ATTACHMENTS = 40;
    e2e::runtime_dir dir;
    attach_and_kill(dir, ATTACHMENTS);
    e2e::spawn_options slow;
    slow.env = {{"KORV_FAULTS", "chkpt_iterate_next_slow:always"}};
    e2e::process p(KORVANE_BIN, dir, slow);

    json ping = ask_until(p, {{"cmd", "ping"}}, 20, [](const json &) { return true; });
    ASSERT_EQ(ping["ok"], true) << "no answer during the restore: " << ping.dump();
    auto restoring = [](const json &a) {
        return a.contains("progress") && a["progress"].contains("restore") &&
               a["progress"]["restore"].contains("records");
    };
    json ready = ask_until(p, {{"cmd", "ready"}}, 20, restoring);
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    EXPECT_EQ(ready["ready"], false);
    const json &restore = ready["progress"]["restore"];
    ASSERT_TRUE(restore.is_object()) << ready.dump();
    // Every attachment has its interface record and the records of its classes.
    uint64_t records = restore["records"], done = restore["done"];
    EXPECT_GT(records, uint64_t(ATTACHMENTS)) << ready.dump();
    EXPECT_LT(done, records) << ready.dump();
    ASSERT_FALSE(ready["waiting_for"].empty());
    EXPECT_EQ(ready["waiting_for"][0],
              "the restore of its checkpoints (restoring: " + std::to_string(done) + " of " +
                  std::to_string(records) + " records)")
        << ready.dump();
    // Asked again later, it has gone on.
    json later = ask_until(p, {{"cmd", "ready"}}, 20, [&](const json &a) {
        return restoring(a) && a["progress"]["restore"]["done"] > done;
    });
    EXPECT_GT(later["progress"]["restore"]["done"], done) << later.dump();
}

// Before it restores, a start reads its checkpoint tables; a slow disk holds the reading (each
// entry of a table's log answers late) while the test asks.
TEST(LongWorkProgressE2e, ReadyAskedWhileAStartReadsItsCheckpointTablesSaysSo)
{
    e2e::runtime_dir dir;
    attach_and_kill(dir, 5);
    e2e::spawn_options slow;
    slow.env = {{"KORV_FAULTS", "chkpt_register_slow:always"}};
    e2e::process p(KORVANE_BIN, dir, slow);

    json ready = ask_until(p, {{"cmd", "ready"}}, 20, [](const json &a) {
        return a.contains("progress") && a["progress"].contains("restore");
    });
    ASSERT_EQ(ready["ok"], true) << "no answer while the tables are read: " << ready.dump();
    EXPECT_EQ(ready["progress"]["restore"], json({{"reading_tables", true}})) << ready.dump();
    ASSERT_FALSE(ready["waiting_for"].empty());
    EXPECT_EQ(ready["waiting_for"][0], "the restore of its checkpoints (reading its tables)");
}

// The reconciliation with the line card follows the restore; the traffic manager answering its
// listings late holds it while the test asks. A restore of a thousand records or more writes its
// progress to the system log.
TEST(LongWorkProgressE2e, ReadyAskedWhileARestartReconcilesTheLineCardSaysSo)
{
    constexpr uint32_t ATTACHMENTS = 120; // with their classes, over a thousand records
    e2e::runtime_dir dir;
    attach_and_kill(dir, ATTACHMENTS);
    e2e::spawn_options slow;
    slow.env = {{"KORV_FAULTS", "tsr_hal_wrapper_get_all_qos_ifh_slow:always"}};
    e2e::process p(KORVANE_BIN, dir, slow);

    json ready = ask_until(p, {{"cmd", "ready"}}, 200, [](const json &a) {
        return a.contains("progress") && a["progress"].contains("reconcile");
    });
    ASSERT_TRUE(ready.contains("progress")) << ready.dump();
    EXPECT_EQ(ready["ready"], false);
    std::string step = ready["progress"]["reconcile"]["step"];
    EXPECT_EQ(
        ready["waiting_for"],
        json({"the reconciliation of the line card with its records (reconciling: " + step + ")"}))
        << ready.dump();
    // Once it is done the agent takes the interface manager's replay as any restart does.
    ready = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_FALSE(ready.contains("progress")) << ready.dump();
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    std::vector<std::string> restored;
    const std::string progress =
        "QOS_EA_PROGRESS INFO sev 6 code 0x0c430010: restore of the checkpoints: ";
    for (const json &line : log["lines"]) {
        std::string text = line.get<std::string>();
        if (size_t at = text.find(progress); at != std::string::npos)
            restored.push_back(text.substr(at + progress.size()));
    }
    ASSERT_GE(restored.size(), 2u) << log.dump(1);
    // The last says all were restored: "N of N records".
    std::string all = restored.back().substr(0, restored.back().find(" of "));
    EXPECT_EQ(restored.back(), all + " of " + all + " records");
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A replay batch's policies are downloaded as a whole, between its records' first and second
// passes; slowed (each record's download answers late) it holds the agent while the test asks.
TEST(LongWorkProgressE2e, ReadyAskedWhileABatchsPoliciesAreDownloadedIsAnswered)
{
    constexpr uint32_t ATTACHMENTS = 20;
    e2e::runtime_dir dir;
    dir.write_doc("card", card_gen::card(ATTACHMENTS));
    json cfg = config(ATTACHMENTS);
    cfg["replay_batch_size"] = ATTACHMENTS; // one batch
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "fault"},
                         {"call", "qos_client_process_init_data_slow"},
                         {"mode", "always"}})["ok"],
              true);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);

    auto in_batch = [](const json &a) {
        return a.contains("progress") && a["progress"].contains("replay");
    };
    json ready = ask_until(p, {{"cmd", "ready"}}, 200, in_batch);
    ASSERT_TRUE(in_batch(ready)) << ready.dump();
    // The batch's first pass takes moments; its download seconds. Asked again and again, the
    // agent answers while no record of the batch has been attached yet.
    for (int ask = 0; ask < 3; ask++) {
        ready = ask_until(p, {{"cmd", "ready"}}, 1, in_batch);
        ASSERT_TRUE(in_batch(ready)) << "ask " << ask << ": " << ready.dump();
        EXPECT_EQ(ready["progress"]["replay"], json({{"attachments", ATTACHMENTS}, {"done", 0}}))
            << "ask " << ask;
    }
    ASSERT_EQ(
        p.request(
            {{"cmd", "fault"}, {"call", "qos_client_process_init_data_slow"}, {"mode", "off"}},
            60000)["ok"],
        true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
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
