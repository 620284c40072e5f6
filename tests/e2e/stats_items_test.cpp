// Statistics items through the real agent on the demo card: malformed get items are refused
// item by item in the batch reply, a clear-all item is answered 0 at once, and a clear of an
// interface without a policy answers 0.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "platform/im/im_build.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t ERR_STATS = 0x409a7200;

std::string korvane_bin()
{
    std::string bin = PELLUM_BIN;
    return bin.substr(0, bin.rfind("/placeholder/")) + "/agent/korvane";
}

// The 124-byte parameter block of a statistics item, as hex; `len` cuts it short.
std::string params(uint32_t if_type, uint32_t dir, uint32_t cmd, size_t len = 124)
{
    uint8_t b[124] = {};
    uint32_t words[4] = {0, htonl(if_type), htonl(dir), htonl(cmd)};
    memcpy(b, words, sizeof words);
    return plat::im_hex_encode(b, len);
}

// Reply `nth` (from 0) of command 30 answering DPC kind `kind`, once there is one.
json dpc_reply(e2e::process &p, uint32_t kind, size_t nth = 0)
{
    json found;
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}}, [&](const json &a) {
        size_t seen = 0;
        for (const json &r : a["replies"])
            if (r["dpc_type"] == kind && seen++ == nth) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

json clear_item(const char *ifh)
{
    return {{"cmd", "im_send"},
            {"im_cmd", 30},
            {"records",
             {{{"ifh", ifh}, {"caps", 166}, {"dpc_type", 1}, {"dpc_params", params(1, 1, 0)}}}}};
}

class StatsItems : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", demo_doc("config.json"));
    }
    void start(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
             [](const json &a) { return !a["replies"].empty(); });
    }
    e2e::runtime_dir dir;
};

TEST_F(StatsItems, MalformedGetItemsAreRefusedEachInTheBatchReply)
{
    e2e::process p(korvane_bin(), dir);
    start(p);
    json req = {
        {"cmd", "im_send"},
        {"im_cmd", 30},
        {"records",
         {{{"ifh", "0x1000"}, {"caps", 167}, {"dpc_type", 0}, {"dpc_params", params(1, 0, 0)}},
          {{"ifh", "0x1000"}, {"caps", 165}, {"dpc_type", 0}, {"dpc_params", params(1, 0, 0, 60)}},
          {{"ifh", "0x1000"}, {"caps", 165}, {"dpc_type", 0}, {"dpc_params", params(2, 0, 0)}},
          {{"ifh", "0x1000"}, {"caps", 166}, {"dpc_type", 0}, {"dpc_params", params(1, 1, 9)}},
          {{"ifh", "0x1000"}, {"caps", 166}, {"dpc_type", 6}, {"dpc_params", params(1, 5, 0)}}}}};
    ASSERT_EQ(p.request(req)["ok"], true);
    json r = dpc_reply(p, 0);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["n"], 5);
    EXPECT_EQ(r["status"], json::array({ERR_STATS, ERR_STATS, ERR_STATS, ERR_STATS, ERR_STATS}));
    EXPECT_EQ(r["dpc"]["payloads"], json::array({"", "", "", "", ""}));
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(StatsItems, ClearAllIsAnsweredZeroAndAClearWithoutPolicyToo)
{
    e2e::process p(korvane_bin(), dir);
    start(p);
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 30},
                         {"records",
                          {{{"ifh", "0x1000"},
                            {"caps", 166},
                            {"dpc_type", 5},
                            {"dpc_params", params(1, 1, 0)}}}}})["ok"],
              true);
    json all = dpc_reply(p, 5);
    ASSERT_FALSE(all.is_null());
    EXPECT_EQ(all["status"], json::array({0}));
    // A main interface without a policy: nothing to clear, 0. A handle the card does not know:
    // refused.
    ASSERT_EQ(p.request(clear_item("0x1000"))["ok"], true);
    json none = dpc_reply(p, 1);
    ASSERT_FALSE(none.is_null());
    EXPECT_EQ(none["status"], json::array({0}));
    ASSERT_EQ(p.request(clear_item("0x7777"))["ok"], true);
    json unknown = dpc_reply(p, 1, 1);
    ASSERT_FALSE(unknown.is_null());
    EXPECT_EQ(unknown["status"], json::array({ERR_STATS}));
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace
