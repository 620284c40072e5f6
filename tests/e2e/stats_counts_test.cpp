// Statistics items through the real agent on the demo's line card: malformed items refused item
// by item, clear-all answered at once; and, where the agent keeps statistics-id maps and the line
// card counts traffic (the "traffic" command), the exact figures of a class after traffic, counts
// since a clear, backups across a restart, bundle member sums, every kind of interface, and the
// counters of a map made anew (another interface's freed ids, an edited policy) starting at zero.
#include <arpa/inet.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent/statistics/qos_ea_bags.h"
#include "common/im_msg.h"
#include "platform/bag/bag.h"
#include "platform/im/im_build.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{
namespace stats_counts_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

const char *const PORT = "0x1040";   // port-parent egress, mark-in ingress
const char *const BUNDLE = "0x2000"; // mark-in ingress over members 0x1080, 0x10c0, 0x1180

std::string korvane_bin()
{
    std::string bin = PELLUM_BIN;
    return bin.substr(0, bin.rfind("/placeholder/")) + "/agent/korvane";
}

constexpr uint32_t ERR_STATS = 0x409a7200;

// The 124-byte parameter block of a statistics item, as hex; `len` cuts it short.
std::string params(uint32_t dir, uint32_t since_clear = 0, uint32_t if_type = 1, uint32_t cmd = 0,
                   size_t len = 124)
{
    uint8_t b[124] = {};
    uint32_t words[4] = {0, htonl(if_type), htonl(dir), htonl(cmd)};
    memcpy(b, words, sizeof words);
    uint32_t since = htonl(since_clear);
    memcpy(b + 56, &since, 4);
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
    return {
        {"cmd", "im_send"},
        {"im_cmd", 30},
        {"records", {{{"ifh", ifh}, {"caps", 166}, {"dpc_type", 1}, {"dpc_params", params(1)}}}}};
}

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

struct figures {
    gen_stats_st gen{};
    police_stats_st police{};
    bool has_police = false;
    std::vector<std::string> wred_titles;
    uint32_t wred_labels = 0;
};

class StatsCounts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        json config = demo_doc("config.json");
        json mine = json::array();
        for (const json &a : config["attachments"])
            if (a["ifh"] == PORT || a["ifh"] == BUNDLE)
                mine.push_back(a);
        config["attachments"] = mine;
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config);
    }
    // False when this agent cannot count (no statistics-id maps).
    bool start(e2e::process &p)
    {
        EXPECT_TRUE(p.wait_ready()) << p.output();
        EXPECT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
             [](const json &a) { return !a["replies"].empty(); });
        return p.request({{"cmd", "stats_maps"}})["ok"] == true;
    }
    // The reply to one statistics item of kind `kind` on `ifh`; its payload in *payload.
    json item(e2e::process &p, const char *ifh, uint32_t kind, uint32_t dir, uint32_t since_clear,
              std::vector<uint8_t> *payload)
    {
        size_t before = replies(p).size();
        json req = {{"cmd", "im_send"},
                    {"im_cmd", 30},
                    {"records",
                     {{{"ifh", ifh},
                       {"caps", dir ? 166 : 165},
                       {"dpc_type", kind},
                       {"dpc_params", params(dir, since_clear)}}}}};
        EXPECT_EQ(p.request(req)["ok"], true);
        json r = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}}, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before];
        EXPECT_EQ(r["status"], json::array({0})) << r.dump();
        if (payload && r["dpc"].is_object())
            *payload = unhex(r["dpc"]["payloads"][0].get<std::string>());
        return r;
    }
    // The figures of every class of one direction, by class name.
    std::map<std::string, figures> get(e2e::process &p, uint32_t dir, uint32_t since_clear,
                                       const char *ifh = PORT)
    {
        std::vector<uint8_t> payload;
        item(p, ifh, 0, dir, since_clear, &payload);
        std::map<std::string, figures> out;
        if (payload.size() < 16)
            return out;
        uint32_t len = 0;
        memcpy(&len, payload.data() + 4, 4);
        len = ntohl(len);
        EXPECT_EQ(payload.size(), size_t(len) + 16);
        qos_stats s{};
        EXPECT_EQ(bag_decode(payload.data() + 12, len, &s, &qos_stats_bag), 0u);
        for (uint32_t i = 0; i < s.class_stats_len; i++) {
            const class_stats &c = s.class_stats_val[i];
            figures &f = out[c.ClassName];
            f.gen = c.GeneralStats;
            for (uint32_t w = 0; w < c.WREDStatsArray_len; w++) {
                f.wred_titles.push_back(c.WREDStatsArray_val[w].ProfileTitle);
                f.wred_labels += c.WREDStatsArray_val[w].REDLabel_len;
            }
            if (c.PoliceStatsArray_len) {
                f.police = c.PoliceStatsArray_val[0];
                f.has_police = true;
            }
        }
        bag_free_indirections(&s, &qos_stats_bag);
        return out;
    }
    // Stops the agent and expects a clean exit.
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    json replies(e2e::process &p)
    {
        return p.request({{"cmd", "im_replies"}, {"im_cmd", 30}})["replies"];
    }
    void traffic(e2e::process &p, uint32_t dir, uint32_t cls, uint32_t packets,
                 const json &more = json::object(), const char *ifh = PORT)
    {
        json req = {{"cmd", "traffic"}, {"ifh", ifh},         {"dir", dir},
                    {"class", cls},     {"packets", packets}, {"bytes", 100}};
        req.update(more);
        json ans = p.request(req);
        ASSERT_EQ(ans["ok"], true) << ans.dump();
    }
    void clear(e2e::process &p, uint32_t dir, const char *ifh = PORT)
    {
        json req = {{"cmd", "im_send"},
                    {"im_cmd", 30},
                    {"records",
                     {{{"ifh", ifh},
                       {"caps", dir ? 166 : 165},
                       {"dpc_type", 1},
                       {"dpc_params", params(dir, 0)}}}}};
        size_t before = replies(p).size();
        ASSERT_EQ(p.request(req)["ok"], true);
        json r = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}}, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before];
        EXPECT_EQ(r["dpc_type"], 1);
        EXPECT_EQ(r["status"], json::array({0}));
    }
    // Sends one caps add or remove batch of `record` and expects it answered 0.
    void caps(e2e::process &p, int im_cmd, const json &record)
    {
        json ask = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        size_t before = p.request(ask)["replies"].size();
        ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", {record}}})["ok"],
                  true);
        json r = poll(p, ask, [&](const json &a) { return a["replies"].size() > before; });
        EXPECT_EQ(r["replies"][before]["status"], json::array({0})) << r.dump();
    }
    // The transmitted packets of class "video" of `ifh` (egress), in all and since the clear.
    std::pair<uint64_t, uint64_t> video(e2e::process &p, const char *ifh)
    {
        return {get(p, 1, 0, ifh)["video"].gen.TransmitPackets,
                get(p, 1, 1, ifh)["video"].gen.TransmitPackets};
    }
    // Writes a configuration whose attachments are the egress sub-parent of `subs`.
    void attach_subs(std::initializer_list<const char *> subs)
    {
        json config = demo_doc("config.json");
        config["attachments"] = json::array();
        for (const char *s : subs)
            config["attachments"].push_back(sub_parent(s));
        dir.write_doc("config", config);
    }
    static json sub_parent(const char *ifh)
    {
        return e2e::attachment(ifh, IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 0x13);
    }
    e2e::runtime_dir dir;
};

TEST_F(StatsCounts, ClassFiguresCountsSinceAClearAndBackupsAcrossARestart)
{
    {
        e2e::process p(korvane_bin(), dir);
        if (!start(p))
            GTEST_SKIP() << "this agent keeps no statistics-id maps";
        // Ingress class 0 ("realtime" of mark-in) matches every packet.
        traffic(p, 0, 0, 500);
        auto in = get(p, 0, 0);
        EXPECT_EQ(in["realtime"].gen.PrePolicyMatchedPackets, 500u);
        json shown = p.request({{"cmd", "stats_show"}, {"ifh", PORT}, {"dir", 0}});
        ASSERT_FALSE(shown["classes"].empty()) << shown.dump();
        EXPECT_EQ(shown["classes"][0]["class"], "realtime");
        EXPECT_EQ(shown["classes"][0]["matched_packets"], 500);
        EXPECT_EQ(in["realtime"].gen.PrePolicyMatchedBytes, 50000u);
        EXPECT_EQ(in["signalling"].gen.PrePolicyMatchedPackets, 0u);

        // Egress class 2 ("video" of queuing-child, a queue): what reaches the queue less its
        // drops is transmitted (the engine's double count halved), the drops are tail drops.
        traffic(p, 1, 2, 1000, {{"drops", 20}});
        figures v = get(p, 1, 0)["video"];
        EXPECT_EQ(v.gen.TransmitPackets, 980u);
        EXPECT_EQ(v.gen.TotalDropPackets, 20u);
        EXPECT_EQ(v.gen.TotalDropBytes, 2000u);
        // The queue of class-default drops by two WRED curves, each labelled with its matches.
        figures d = get(p, 1, 0)["class-default"];
        EXPECT_FALSE(d.wred_titles.empty());
        EXPECT_GE(d.wred_labels, d.wred_titles.size());

        clear(p, 0);
        traffic(p, 0, 0, 100);
        EXPECT_EQ(get(p, 0, 1)["realtime"].gen.PrePolicyMatchedPackets, 100u);
        EXPECT_EQ(get(p, 0, 0)["realtime"].gen.PrePolicyMatchedPackets, 600u);
        stop(p);
    }
    // The restarted agent finds its backups in the checkpoint.
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(start(p));
    traffic(p, 0, 0, 7);
    EXPECT_EQ(get(p, 0, 1)["realtime"].gen.PrePolicyMatchedPackets, 107u);
    EXPECT_EQ(get(p, 0, 0)["realtime"].gen.PrePolicyMatchedPackets, 607u);
    stop(p);
}

// Sub-interface A carries traffic and is cleared, then gives up its policy; B takes the same
// policy and with it the statistics ids A freed. B shows no traffic of A's, in all or since a
// clear, before and after a killed and a stopped agent.
TEST_F(StatsCounts, AnInterfaceNeverShowsTrafficOfTheIdsItTookOver)
{
    const char *const A = "0x1100", *const B = "0x1110";
    attach_subs({A});
    {
        e2e::process p(korvane_bin(), dir);
        if (!start(p))
            GTEST_SKIP() << "this agent keeps no statistics-id maps";
        traffic(p, 1, 2, 1000, json::object(), A);
        clear(p, 1, A);
        traffic(p, 1, 2, 100, json::object(), A);
        ASSERT_EQ(video(p, A), std::make_pair(uint64_t(1100), uint64_t(100)));
        caps(p, IM_CMD_CAPS_REM, {{"ifh", A}, {"caps", IM_CAPS_EGRESS}});
        caps(p, IM_CMD_CAPS_ADD, sub_parent(B));
        EXPECT_EQ(video(p, B), std::make_pair(uint64_t(0), uint64_t(0)));
        traffic(p, 1, 2, 5, json::object(), B);
        EXPECT_EQ(video(p, B), std::make_pair(uint64_t(5), uint64_t(5)));
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    attach_subs({B}); // what the interface manager replays now
    for (const char *after : {"a killed agent", "a stopped agent"}) {
        SCOPED_TRACE(after);
        e2e::process p(korvane_bin(), dir);
        ASSERT_TRUE(start(p));
        EXPECT_EQ(video(p, B), std::make_pair(uint64_t(5), uint64_t(5)));
        stop(p);
    }
}

// A clear, then an edit of the attached policy's rate (the policy is applied again): the counts
// since the clear never take in the traffic from before it, and stay so across a killed and a
// stopped agent.
TEST_F(StatsCounts, AnEditedPolicyNeverBringsBackTrafficFromBeforeAClear)
{
    const char *const A = "0x1100";
    attach_subs({A});
    {
        e2e::process p(korvane_bin(), dir);
        if (!start(p))
            GTEST_SKIP() << "this agent keeps no statistics-id maps";
        traffic(p, 1, 2, 1000, json::object(), A);
        clear(p, 1, A);
        traffic(p, 1, 2, 100, json::object(), A);
        ASSERT_EQ(video(p, A), std::make_pair(uint64_t(1100), uint64_t(100)));
        json def = demo_doc("config.json")["policy_maps"]["sub-parent"];
        def["classes"][0]["actions"][0] = "shape average 300 mbps";
        json edit = p.request({{"cmd", "policy_map_set"},
                               {"name", "sub-parent"},
                               {"def", def},
                               {"list_targets", true}});
        ASSERT_EQ(edit["ok"], true) << edit.dump();
        ASSERT_EQ(edit["targets"].size(), 1u) << edit.dump();
        EXPECT_EQ(edit["targets"][0]["outcome"], "applied") << edit.dump();
        // The edit programmed the classes anew: their counters start again.
        EXPECT_EQ(video(p, A), std::make_pair(uint64_t(0), uint64_t(0)));
        traffic(p, 1, 2, 10, json::object(), A);
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    {
        e2e::process p(korvane_bin(), dir);
        ASSERT_TRUE(start(p));
        EXPECT_EQ(video(p, A), std::make_pair(uint64_t(10), uint64_t(10)));
        clear(p, 1, A);
        traffic(p, 1, 2, 3, json::object(), A);
        stop(p);
    }
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(start(p));
    EXPECT_EQ(video(p, A), std::make_pair(uint64_t(13), uint64_t(3)));
    stop(p);
}

// Egress class 3 ("business" of queuing-child) is policed (two rates, violations dropped) and
// queued: every figure counts its traffic once, whatever else the class counts.
TEST_F(StatsCounts, PolicedAndQueuedEgressClassReportsEachFigureOnce)
{
    e2e::process p(korvane_bin(), dir);
    if (!start(p))
        GTEST_SKIP() << "this agent keeps no statistics-id maps";
    traffic(p, 1, 3, 1000, {{"exceed", 100}, {"violate", 50}, {"drops", 20}});
    figures b = get(p, 1, 0)["business"];
    ASSERT_TRUE(b.has_police);
    EXPECT_EQ(b.police.ConformPackets, 850u);
    EXPECT_EQ(b.police.ConformBytes, 85000u);
    EXPECT_EQ(b.police.ExceedPackets, 100u);
    EXPECT_EQ(b.police.ExceedBytes, 10000u);
    EXPECT_EQ(b.police.ViolatePackets, 50u);
    EXPECT_EQ(b.police.ViolateBytes, 5000u);
    EXPECT_EQ(b.police.DropPackets, 50u);
    // What reaches the queue (1000 - 50) less its 20 drops is transmitted.
    EXPECT_EQ(b.gen.TransmitPackets, 930u);
    EXPECT_EQ(b.gen.TransmitBytes, 93000u);
    EXPECT_EQ(b.gen.PrePolicyMatchedPackets, 1000u);
    EXPECT_EQ(b.gen.PrePolicyMatchedBytes, 100000u);
    EXPECT_EQ(b.gen.TotalDropPackets, 50u + 20);
    EXPECT_EQ(b.gen.TotalDropBytes, 7000u);
    stop(p);
}

// The backups of a clear are checkpointed as the clear is made: an agent killed without a
// chance to stop restarts with them, and the counts since the clear go on from where they were.
TEST_F(StatsCounts, BackupsOfAClearSurviveAKilledAgent)
{
    {
        e2e::process p(korvane_bin(), dir);
        if (!start(p))
            GTEST_SKIP() << "this agent keeps no statistics-id maps";
        traffic(p, 1, 2, 1000, {{"drops", 20}});
        clear(p, 1);
        traffic(p, 1, 2, 100);
        EXPECT_EQ(get(p, 1, 1)["video"].gen.TransmitPackets, 100u);
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(start(p));
    traffic(p, 1, 2, 10);
    figures since = get(p, 1, 1)["video"];
    EXPECT_EQ(since.gen.TransmitPackets, 110u);
    EXPECT_EQ(since.gen.TransmitBytes, 11000u);
    EXPECT_EQ(since.gen.TotalDropPackets, 0u);
    figures all = get(p, 1, 0)["video"];
    EXPECT_EQ(all.gen.TransmitPackets, 1090u);
    EXPECT_EQ(all.gen.TotalDropPackets, 20u);
    stop(p);
}

// Malformed get items are refused item by item in the batch reply; a clear-all item is answered 0
// at once; a clear of an interface without a policy answers 0, of an unknown one
// QOS_EA_ERR_STATS.
TEST_F(StatsCounts, MalformedGetItemsAreRefusedEachInTheBatchReply)
{
    e2e::process p(korvane_bin(), dir);
    start(p); // the refusals and clears below need no counters
    json req = {
        {"cmd", "im_send"},
        {"im_cmd", 30},
        {"records",
         {{{"ifh", "0x1000"}, {"caps", 167}, {"dpc_type", 0}, {"dpc_params", params(0)}},
          {{"ifh", "0x1000"},
           {"caps", 165},
           {"dpc_type", 0},
           {"dpc_params", params(0, 0, 1, 0, 60)}},
          {{"ifh", "0x1000"}, {"caps", 165}, {"dpc_type", 0}, {"dpc_params", params(0, 0, 2)}},
          {{"ifh", "0x1000"}, {"caps", 166}, {"dpc_type", 0}, {"dpc_params", params(1, 0, 1, 9)}},
          {{"ifh", "0x1000"}, {"caps", 166}, {"dpc_type", 6}, {"dpc_params", params(5)}}}}};
    ASSERT_EQ(p.request(req)["ok"], true);
    json r = dpc_reply(p, 0);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["n"], 5);
    EXPECT_EQ(r["status"], json::array({ERR_STATS, ERR_STATS, ERR_STATS, ERR_STATS, ERR_STATS}));
    EXPECT_EQ(r["dpc"]["payloads"], json::array({"", "", "", "", ""}));
    // The operator's view of the same answer: an interface without a policy has no classes.
    json shown = p.request({{"cmd", "stats_show"}, {"ifh", "0x1000"}, {"dir", 1}});
    EXPECT_EQ(shown["ok"], true) << shown.dump();
    EXPECT_EQ(shown["status"], 0);
    EXPECT_FALSE(shown.contains("classes"));
    EXPECT_EQ(p.request({{"cmd", "stats_show"}, {"ifh", "0x1000"}, {"dir", 2}})["ok"], false);
    stop(p);
}

TEST_F(StatsCounts, ClearAllIsAnsweredZeroAndAClearWithoutPolicyToo)
{
    e2e::process p(korvane_bin(), dir);
    start(p); // the refusals and clears below need no counters
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 30},
                         {"records",
                          {{{"ifh", "0x1000"},
                            {"caps", 166},
                            {"dpc_type", 5},
                            {"dpc_params", params(1)}}}}})["ok"],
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
    stop(p);
}

// Every attachment of the demo (main and sub-interfaces, a bundle and its sub-interface, a
// satellite, an interface on every network processor, PWHE) answers a get item with its
// policy's classes. The policies carry no service accounting, so the statistics library keeps no
// service for those classes: their walk numbers were once handed on as service ids, each number
// a "service" summing unrelated classes of every interface.
TEST_F(StatsCounts, EveryKindOfInterfaceAnswersWithItsClasses)
{
    json config = demo_doc("config.json");
    dir.write_doc("config", config);
    e2e::process p(korvane_bin(), dir);
    if (!start(p))
        GTEST_SKIP() << "this agent keeps no statistics-id maps";
    for (const json &a : config["attachments"]) {
        SCOPED_TRACE(a.dump());
        std::string ifh = a["ifh"];
        uint32_t d = a["caps"] == 166 ? 1 : 0;
        auto classes = get(p, d, 0, ifh.c_str());
        EXPECT_FALSE(classes.empty());
    }
    for (int id = 1; id <= 8; id++) {
        json r = p.request(
            {{"cmd", "edm.read"}, {"path", "/oper/tallyra/sa/statid/" + std::to_string(id)}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_TRUE(r["items"].empty()) << "service " << id << ": " << r.dump();
    }
    stop(p);
}

// A bundle's answer sums its members class by class; the every-member item answers each member
// on its own.
TEST_F(StatsCounts, BundleSumsItsMembersAndAnswersThemOneByOne)
{
    e2e::process p(korvane_bin(), dir);
    if (!start(p))
        GTEST_SKIP() << "this agent keeps no statistics-id maps";
    const char *members[] = {"0x1080", "0x10c0", "0x1180"};
    for (int m = 0; m < 3; m++)
        traffic(p, 0, 0, 10 * (m + 1), {{"ul_ifh", members[m]}}, BUNDLE);
    EXPECT_EQ(get(p, 0, 0, BUNDLE)["realtime"].gen.PrePolicyMatchedPackets, 60u);

    std::vector<uint8_t> payload;
    item(p, BUNDLE, 6, 0, 0, &payload);
    policy_stats_service_info_bulk bulk{};
    ASSERT_EQ(bag_decode(payload.data(), uint32_t(payload.size()), &bulk,
                         &policy_stats_service_info_bulk_bag),
              0u);
    ASSERT_EQ(bulk.bulk_stats_len, 3u);
    for (uint32_t m = 0; m < 3; m++) {
        const qos_stats &s = bulk.bulk_stats_val[m].stats;
        ASSERT_GT(s.class_stats_len, 0u);
        EXPECT_STREQ(s.class_stats_val[0].ClassName, "realtime");
        EXPECT_EQ(s.class_stats_val[0].GeneralStats.PrePolicyMatchedPackets, 10u * (m + 1));
        EXPECT_EQ(bulk.bulk_stats_val[m].dir, 0u);
        EXPECT_EQ(std::string(bulk.bulk_stats_val[m].ifname),
                  "HundredGigE0/0/0/" + std::to_string(m + 2));
        EXPECT_NE(bulk.bulk_stats_val[m].stats_bag_size, 0u);
    }
    bag_free_indirections(&bulk, &policy_stats_service_info_bulk_bag);
    stop(p);
}

// A port in subslot 1, whose NP interface number needs more than 16 bits, with a policy on the
// port and one on its sub-interface. Both records come back after a killed and a stopped agent
// where the port's own lookups find them, so each interface answers the counts it was sent.
TEST_F(StatsCounts, InterfacesOfAPortInSubslotOneReadTheirCountersAfterARestart)
{
    const char *const MAIN = "0x1200", *const SUB = "0x1210";
    json card = demo_doc("card.json");
    json port = {{"ifh", MAIN},          {"name", "HundredGigE0/0/1/5"},
                 {"im_type", "0x13"},    {"np", 0},
                 {"pm_type", 3},         {"port", "0x010005"},
                 {"channel_id", 0},      {"bandwidth_kbps", 100000000},
                 {"uidb_index_in", 170}, {"uidb_index_out", 270}};
    json sub = port;
    sub.erase("channel_id");
    sub.update({{"ifh", SUB},
                {"name", "HundredGigE0/0/1/5.7"},
                {"im_type", 25},
                {"pm_type", 4},
                {"parent_ifh", MAIN},
                {"uidb_index_in", 171},
                {"uidb_index_out", 271}});
    card["interfaces"].push_back(port);
    card["interfaces"].push_back(sub);
    dir.write_doc("card", card);
    json config = demo_doc("config.json");
    config["attachments"] = {e2e::attachment(MAIN, IM_CAPS_INGRESS, "mark-in", 19),
                             e2e::attachment(SUB, IM_CAPS_EGRESS, "sub-parent", 25, 0x1200, 19)};
    dir.write_doc("config", config);
    // Matched packets of class "realtime" (ingress) of the port, transmitted ones of class "video"
    // (egress) of the sub-interface.
    auto figures_of = [&](e2e::process &p) {
        return std::make_pair(get(p, 0, 0, MAIN)["realtime"].gen.PrePolicyMatchedPackets,
                              get(p, 1, 0, SUB)["video"].gen.TransmitPackets);
    };
    const std::pair<uint64_t, uint64_t> sent = {100, 980};
    {
        e2e::process p(korvane_bin(), dir);
        if (!start(p))
            GTEST_SKIP() << "this agent keeps no statistics-id maps";
        traffic(p, 0, 0, 100, json::object(), MAIN);
        traffic(p, 1, 2, 1000, {{"drops", 20}}, SUB);
        ASSERT_EQ(figures_of(p), sent);
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    for (const char *after : {"a killed agent", "a stopped agent"}) {
        SCOPED_TRACE(after);
        e2e::process p(korvane_bin(), dir);
        ASSERT_TRUE(start(p));
        EXPECT_EQ(figures_of(p), sent);
        json shown = p.request({{"cmd", "stats_show"}, {"ifh", MAIN}, {"dir", 0}});
        EXPECT_TRUE(shown.contains("classes")) << shown.dump();
        stop(p);
    }
}

} // namespace stats_counts_test_local
} // namespace
