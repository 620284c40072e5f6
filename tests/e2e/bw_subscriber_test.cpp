// Broadband subscribers following rate changes through the real agent: a subscriber under a VLAN
// sub-interface that has no policy of its own, on a port with or without a shaper at half its
// speed. Its policy has
// an absolute top shaper (percentages at the top are refused on subscribers) and a child policy in
// percent of it; an ANCP rate takes the top shaper's place and the children follow, and a new port
// speed, or a port shaper attached or removed, changes the reference the subscriber's ANCP rate
// is checked against. A failed reprogramming is shown and left as the hardware holds it until a
// later update succeeds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{
namespace bw_subscriber_test_local
{

using e2e::poll;
using plat::json;

constexpr uint32_t PORT = 0x1000;
constexpr uint32_t VLAN = 0x1100; // no policy of its own
constexpr uint32_t SUBSCRIBER = 0x5001;
constexpr uint32_t ANCP_ABOVE_SPEED = 0x80;
constexpr uint32_t ANCP_BELOW_SHAPER = 0x40;
constexpr uint32_t SUBSCRIBER_TM_FAILED = 0x80000;

// The demo card: the 100 Gbit/s port 0x1000 with its VLAN sub-interface 0x1100 and the subscriber
// 0x5001 under it; the demo's policies with the line's and the port's.
json config(bool port_shaper)
{
    json port = {{"ifh", PORT},
                 {"caps", IM_CAPS_EGRESS},
                 {"hdr", {{"policy_name", "port-pct"}, {"intf_type", 0x13}}}};
    json subscriber = {{"ifh", SUBSCRIBER},
                       {"caps", IM_CAPS_EGRESS},
                       {"hdr",
                        {{"policy_name", "line"},
                         {"intf_type", 65},
                         {"parent_ifhandle", VLAN},
                         {"parent_intf_type", 25}}}};
    json cfg = e2e::demo_doc("config.json");
    cfg["policy_maps"]["port-pct"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}};
    e2e::add_line_policies(cfg, "shape average 100 mbps");
    cfg["attachments"] = json::array();
    if (port_shaper)
        cfg["attachments"].push_back(port);
    cfg["attachments"].push_back(subscriber);
    return cfg;
}

class BwSubscriberE2e : public ::testing::Test
{
  protected:
    static void write_docs(const e2e::runtime_dir &d, bool port_shaper)
    {
        d.write_doc("card", e2e::demo_doc("card.json"));
        d.write_doc("config", config(port_shaper));
    }
    static void start(e2e::process &p, size_t attachments)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(attachments, 0))) << p.output();
    }
    static json record(e2e::process &p)
    {
        return p.request({{"cmd", "if_qos_get"}, {"ifh", SUBSCRIBER}, {"dir", 1}});
    }
    using pirs = std::vector<uint64_t>;
    static pirs rates(e2e::process &p) { return e2e::shaper_pirs(p, record(p)["tm_key"]); }
    // Reports the subscriber line's ANCP rate and returns its reply's statuses.
    static json ancp(e2e::process &p, uint32_t kbps)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
        size_t before = p.request(req)["replies"].size();
        EXPECT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", SUBSCRIBER}, {"kbps", kbps}})["ok"], true);
        return poll(p, req, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before]["status"];
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::runtime_dir dir;
};

// The line's ANCP rate, aligned down to 128 kbps, takes the top shaper's place; the child classes'
// percentages follow it. A rate below the configured top shaper keeps the shaper and is shown.
TEST_F(BwSubscriberE2e, PercentClassesOfASubscriberFollowItsAncpRate)
{
    write_docs(dir, false);
    e2e::process p(KORVANE_BIN, dir);
    start(p, 1);
    EXPECT_EQ(rates(p), (std::vector<uint64_t>{25000, 50000, 100000}));

    struct step {
        uint32_t ancp_kbps;
        pirs expected; // voice 25 %, default 50 %, top
        uint32_t flag;
    };
    for (const step &s :
         {step{300000, {74976, 149952, 299904}, 0}, step{200000, {49984, 99968, 199936}, 0},
          step{60000, {25000, 50000, 100000}, ANCP_BELOW_SHAPER},
          step{400000, {100000, 200000, 400000}, 0}}) {
        EXPECT_EQ(ancp(p, s.ancp_kbps), json::array({0})) << s.ancp_kbps;
        EXPECT_EQ(rates(p), s.expected) << s.ancp_kbps;
        EXPECT_EQ(record(p)["show_err_flag"], s.flag) << s.ancp_kbps;
    }

    // A traffic-manager modification that fails is not undone: the line keeps what the hardware
    // holds, shown inconsistent (the subscriber's programming bit); the same rate once the
    // modification works again is applied and clears it.
    const char *modify = "tsr_hal_tm_modify_rollback";
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", modify}, {"mode", "always"}})["ok"], true);
    EXPECT_EQ(ancp(p, 300000), json::array({0}));
    json r = record(p);
    EXPECT_EQ(r["show_err_flag"], SUBSCRIBER_TM_FAILED) << r.dump();
    EXPECT_NE(r["show_err_rc"], 0) << r.dump();
    EXPECT_EQ(rates(p), (pirs{100000, 200000, 400000}));
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", modify}, {"mode", "off"}})["ok"], true);
    EXPECT_EQ(ancp(p, 300000), json::array({0}));
    EXPECT_EQ(record(p)["show_err_flag"], 0);
    EXPECT_EQ(rates(p), (pirs{74976, 149952, 299904}));
    stop(p);
}

// A new port speed reaches the subscriber whether its policy-less sub-interface hangs from a
// placeholder parent (the port has no policy: the reference is the port's speed) or from the
// port's record (a port shaper: the reference is the shaper). The line's ANCP rate, capped at the
// old reference and shown, fits under the new one: the subscriber is re-resolved, not only told.
TEST_F(BwSubscriberE2e, APortSpeedChangeReachesASubscriberOfAPolicylessSubInterface)
{
    struct row {
        bool port_shaper;
        uint32_t ancp_kbps, ref_before, ref_after;
        pirs before, after; // voice 25 %, default 50 %, top
    };
    for (const row &r : {row{false,
                             120000000,
                             100000000,
                             200000000,
                             {25000000, 50000000, 100000000},
                             {30000000, 60000000, 120000000}},
                         row{true,
                             60000000,
                             50000000,
                             100000000,
                             {12500000, 25000000, 50000000},
                             {15000000, 30000000, 60000000}}}) {
        SCOPED_TRACE(r.port_shaper);
        e2e::runtime_dir fresh;
        write_docs(fresh, r.port_shaper);
        e2e::process p(KORVANE_BIN, fresh);
        start(p, r.port_shaper ? 2 : 1);
        EXPECT_EQ(ancp(p, r.ancp_kbps), json::array({0}));
        json rec = record(p);
        EXPECT_EQ(rec["intf_kbps_programed"], r.ref_before) << rec.dump();
        EXPECT_EQ(rec["show_err_flag"], ANCP_ABOVE_SPEED) << rec.dump();
        EXPECT_EQ(rates(p), r.before);

        // Twice the speed.
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", 200000000}})["ok"],
                  true);
        rec = poll(p, {{"cmd", "if_qos_get"}, {"ifh", SUBSCRIBER}, {"dir", 1}},
                   [&](const json &a) { return a["intf_kbps_programed"] == r.ref_after; });
        EXPECT_EQ(rec["show_err_flag"], 0) << rec.dump();
        EXPECT_EQ(rates(p), r.after);
        stop(p);
    }
}

// A port shaper attached to the port, or taken off again, moves the reference of the subscriber
// of the policy-less sub-interface: the shaper, then the port's speed. The subscriber hangs from
// the sub-interface's placeholder parent when the shaper came after it, from the port's shaper
// record when the shaper was there first. The line's ANCP rate, which fits under the speed, is
// capped at the shaper and shown, and fits again once the shaper goes. The subscriber is
// re-resolved each time, not only given the new reference; once the shaper is gone, a new port
// speed reaches it too.
TEST_F(BwSubscriberE2e, APortShaperAttachedOrRemovedMovesTheSubscribersReference)
{
    struct step {
        bool attach; // else detach
        uint32_t ref_kbps;
        pirs expected; // voice 25 %, default 50 %, top
        uint32_t flag;
    };
    const step capped{true, 50000000, {12500000, 25000000, 50000000}, ANCP_ABOVE_SPEED};
    const step uncapped{false, 100000000, {15000000, 30000000, 60000000}, 0};
    struct row {
        bool shaper_first;
        std::vector<step> steps;
    };
    json shaper = {{"ifh", PORT},
                   {"caps", IM_CAPS_EGRESS},
                   {"hdr", {{"policy_name", "port-pct"}, {"intf_type", 0x13}}}};
    json detach = {{"ifh", PORT}, {"caps", IM_CAPS_EGRESS}};
    for (const row &r : {row{false, {capped, uncapped}}, row{true, {uncapped}}}) {
        SCOPED_TRACE(r.shaper_first);
        e2e::runtime_dir fresh;
        write_docs(fresh, r.shaper_first);
        e2e::process p(KORVANE_BIN, fresh);
        start(p, r.shaper_first ? 2 : 1);
        EXPECT_EQ(ancp(p, 60000000), json::array({0}));
        EXPECT_EQ(record(p)["show_err_flag"], r.shaper_first ? ANCP_ABOVE_SPEED : 0);
        for (const step &s : r.steps) {
            SCOPED_TRACE(s.attach);
            uint32_t im_cmd = s.attach ? IM_CMD_CAPS_ADD : IM_CMD_CAPS_REM;
            json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
            size_t before = p.request(req)["replies"].size();
            ASSERT_EQ(p.request({{"cmd", "im_send"},
                                 {"im_cmd", im_cmd},
                                 {"records", json::array({s.attach ? shaper : detach})}})["ok"],
                      true);
            json reply = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
            EXPECT_EQ(reply["replies"][before]["status"], json::array({0})) << reply.dump();
            json rec = record(p);
            EXPECT_EQ(rec["intf_kbps_programed"], s.ref_kbps) << rec.dump();
            EXPECT_EQ(rec["show_err_flag"], s.flag) << rec.dump();
            EXPECT_EQ(rates(p), s.expected);
        }
        // Without the shaper a slower port caps the line at its speed.
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", 40000000}})["ok"],
                  true);
        json rec = poll(p, {{"cmd", "if_qos_get"}, {"ifh", SUBSCRIBER}, {"dir", 1}},
                        [&](const json &a) { return a["intf_kbps_programed"] == 40000000; });
        EXPECT_EQ(rec["show_err_flag"], ANCP_ABOVE_SPEED) << rec.dump();
        EXPECT_EQ(rates(p), (pirs{10000000, 20000000, 40000000}));
        // The line's removal takes the sub-interface's placeholder with it.
        json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_REM}};
        size_t before = p.request(req)["replies"].size();
        json line = {{"ifh", SUBSCRIBER}, {"caps", IM_CAPS_EGRESS}};
        ASSERT_EQ(p.request({{"cmd", "im_send"},
                             {"im_cmd", IM_CMD_CAPS_REM},
                             {"records", json::array({line})}})["ok"],
                  true);
        json reply = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
        EXPECT_EQ(reply["replies"][before]["status"], json::array({0})) << reply.dump();
        EXPECT_EQ(p.request({{"cmd", "if_qos_get"}, {"ifh", VLAN}, {"dir", 1}})["found"], false);
        stop(p);
    }
}

// A port shaper below the shaper of the sub-interface's own policy (200 Mbit/s, no
// subscriber-parent policy) is refused whether or not a line hangs from the sub-interface, and
// the sub-interface keeps running consistent. With the line the sub-interface is its placeholder
// parent (flag 0x1000) though it holds its policy, and the port shaper's check passed over that
// policy: the shaper was attached and the sub-interface left inconsistent.
TEST_F(BwSubscriberE2e, APortShaperASubInterfacePolicyRefusesIsRefusedWithALineUnderIt)
{
    json sub = {{"ifh", VLAN},
                {"caps", IM_CAPS_EGRESS},
                {"hdr",
                 {{"policy_name", "sub-parent"},
                  {"intf_type", 25},
                  {"parent_ifhandle", PORT},
                  {"parent_intf_type", 0x13}}}};
    json shaper = {{"ifh", PORT},
                   {"caps", IM_CAPS_EGRESS},
                   {"hdr", {{"policy_name", "port-100"}, {"intf_type", 0x13}}}};
    for (bool with_line : {false, true}) {
        SCOPED_TRACE(with_line ? "with a line" : "without a line");
        e2e::runtime_dir fresh;
        json cfg = config(false);
        cfg["policy_maps"]["port-100"] = {
            {"classes", {{{"class", "class-default"}, {"actions", {"shape average 100 mbps"}}}}}};
        json line = cfg["attachments"][0];
        cfg["attachments"] = json::array({sub});
        if (with_line)
            cfg["attachments"].push_back(line);
        fresh.write_doc("card", e2e::demo_doc("card.json"));
        fresh.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, fresh);
        start(p, cfg["attachments"].size());
        json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}};
        size_t before = p.request(req)["replies"].size();
        ASSERT_EQ(p.request({{"cmd", "im_send"},
                             {"im_cmd", IM_CMD_CAPS_ADD},
                             {"records", json::array({shaper})}})["ok"],
                  true);
        json reply = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
        EXPECT_EQ(reply["replies"][before]["status"], json::array({ERR_SHAPE_ABOVE_PARENT}))
            << reply.dump();
        EXPECT_EQ(p.request({{"cmd", "if_qos_get"}, {"ifh", PORT}, {"dir", 1}})["found"], false);
        json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", VLAN}, {"dir", 1}});
        EXPECT_EQ(rec["show_err_flag"], 0) << rec.dump();
        EXPECT_EQ(rec["intf_kbps_programed"], 100000000) << rec.dump();
        stop(p);
    }
}

} // namespace bw_subscriber_test_local
} // namespace
