// pellum as a real process: started in a fresh runtime directory, driven through its control
// socket with every kind of interface-manager message.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/im_msg.h"
#include "tests/support/e2e.h"

namespace
{

using plat::json;

// Polls the stand-in's delivery list until `count` batches were delivered (bounded).
json wait_deliveries(e2e::process &p, size_t count)
{
    json ans;
    for (e2e::pacer pace(10000); pace.more(); pace.pause()) {
        ans = p.request({{"cmd", "im_deliveries"}});
        // Batches accumulate over the whole run, so `count` is a running total and a larger number
        // also passes; a caller that needs an exact number checks the size itself. Requiring
        // `pending` to be 0 keeps a half-drained queue from being returned.
        if (ans["ok"] == true && ans["deliveries"].size() >= count && ans["pending"] == 0)
            return ans;
    }
    // A timeout is recorded as a non-fatal failure and the last answer is still returned, so the
    // caller goes on with a list that may be short.
    ADD_FAILURE() << "deliveries did not arrive: " << ans.dump();
    return ans;
}

bool wait_registered(e2e::process &p)
{
    for (e2e::pacer pace(10000); pace.more(); pace.pause()) {
        json ans = p.request({{"cmd", "im_deliveries"}});
        if (ans["registered"] == true)
            return true;
    }
    return false;
}

// One interface-manager message of each kind the stand-in can send.
std::vector<json> every_kind_of_message()
{
    // Seven fixed batches here and seven from the loop below (kinds 0 to 6) make 14, the count the
    // test waits for.
    std::vector<json> msgs = {
        {{"im_cmd", 26},
         {"records",
          {{{"ifh", "0x1000"},
            {"caps", 165},
            {"repl_type", 1},
            {"hdr", {{"policy_name", "pmap-in"}, {"qos_bw", 1000000}}},
            {"latest", {0x1001, 0x1002}}}}}},
        {{"im_cmd", 27}, {"records", {{{"ifh", "0x1000"}, {"caps", 166}}}}},
        {{"im_cmd", 28},
         {"records",
          {{{"ifh", "0x2000"}, {"repl_type", 1}, {"latest", {0x2001}}, {"affected", {0x2001}}}}}},
        {{"im_cmd", 29},
         {"records", {{{"ifh", "0x2000"}, {"repl_type", 1}, {"affected", {0x2001}}}}}},
        {{"im_cmd", 31},
         {"records",
          {{{"ifh", "0x1000"}, {"init_data_type", 3}},
           {{"ifh", "0x1000"}, {"init_data_type", 4}}}}},
        {{"im_cmd", 9}},
        // A malformed batch: record_len 0 and a count that does not fit.
        {{"raw", std::string(2 * sizeof(im_caps_record), '0')}},
    };
    for (int kind = 0; kind <= 6; kind++)
        msgs.push_back(
            {{"im_cmd", 30},
             {"records",
              {{{"ifh", "0x1000"}, {"dpc_type", kind}, {"dpc_params", "0001020304050607"}}}}});
    return msgs;
}

// Sends the batches over one connection, then breaks that connection and sends one more. The
// checks are that each delivery ends with the same result, the malformed batch included, and that
// no reply or log channel appears.
TEST(PellumE2e, ReportsReadyConnectsAndAnswersNothing)
{
    e2e::runtime_dir dir;
    e2e::process p(PELLUM_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    json st = p.request({{"cmd", "proc_state"}});
    EXPECT_EQ(st["ready"], true) << st.dump();
    ASSERT_TRUE(wait_registered(p));

    std::vector<json> msgs = every_kind_of_message();
    for (json m : msgs) {
        m["cmd"] = "im_send";
        json ans = p.request(m);
        ASSERT_EQ(ans["ok"], true) << ans.dump();
    }
    json ans = wait_deliveries(p, msgs.size());
    // The wait accepts extra deliveries; this exact check catches a batch delivered twice.
    ASSERT_EQ(ans["deliveries"].size(), msgs.size());
    for (const json &d : ans["deliveries"])
        EXPECT_EQ(d["result"], 2) << d.dump();

    EXPECT_TRUE(p.request({{"cmd", "im_replies"}})["replies"].empty());
    EXPECT_TRUE(p.request({{"cmd", "log_channels"}})["channels"].empty());
    EXPECT_TRUE(p.running());

    // The interface manager goes away and comes back: pellum binds afresh and keeps answering.
    ASSERT_EQ(p.request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
    EXPECT_EQ(p.request({{"cmd", "im_conn"}, {"event", "error"}})["told"], 1);
    // The clock was faked before the error, so time moves on by this step rather than by real
    // waiting; registration is polled only afterwards.
    ASSERT_EQ(p.request({{"cmd", "clock"}, {"advance_ms", 1000}})["ok"], true);
    ASSERT_TRUE(wait_registered(p));
    ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", {{{"ifh", 1}}}}})["ok"],
              true);
    // The list survives the reconnect: 14 earlier deliveries plus this one make 15, and the newest
    // is at the back.
    ans = wait_deliveries(p, msgs.size() + 1);
    EXPECT_EQ(ans["deliveries"].back()["result"], 2);
    EXPECT_TRUE(p.running());

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

class PellumStartFault : public ::testing::TestWithParam<const char *>
{
};

// The fault goes in through the environment because it must be armed before the process runs its
// first start-up step. For example, "event_conn_open:once" fails that call one time, and the
// process must then exit with 1 by itself, with no stop request.
TEST_P(PellumStartFault, FailingStartUpStepExitsOne)
{
    e2e::runtime_dir dir;
    e2e::spawn_options opts;
    opts.env.push_back({"KORV_FAULTS", std::string(GetParam()) + ":once"});
    e2e::process p(PELLUM_BIN, dir, opts);
    EXPECT_EQ(p.wait_exit(), 1) << p.output();
}

// The lambda names each case after its failing call; gtest needs these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, PellumStartFault,
                         ::testing::Values("event_manager_create", "sysmgr_proc_ready",
                                           "event_conn_create", "event_conn_notify",
                                           "event_conn_open"),
                         [](const auto &info) { return std::string(info.param); });

// Unlike the start-up steps above, a failed callback registration is not fatal: the process still
// becomes ready, stays unregistered and stops normally with exit code 0.
TEST(PellumE2e, AFailingOpenCallbackLeavesItRunningUnbound)
{
    e2e::runtime_dir dir;
    e2e::spawn_options opts;
    opts.env.push_back({"KORV_FAULTS", "imc_register_callback:once"});
    e2e::process p(PELLUM_BIN, dir, opts);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    json ans = p.request({{"cmd", "im_deliveries"}});
    EXPECT_EQ(ans["registered"], false);
    EXPECT_FALSE(p.request({{"cmd", "im_send"}, {"im_cmd", 9}})["ok"].get<bool>());
    EXPECT_TRUE(p.running());
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0);
}

} // namespace
