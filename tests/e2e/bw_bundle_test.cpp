// Bundle bandwidth changes through the real agent in aggregate bundle mode, on the demo card's
// Bundle-Ether1 (three 100 Gbit/s members, 300 Gbit/s): the bundle's port shaper, an absolute
// rate, is shared out by each member's part of the bundle, and a new bundle bandwidth shares it
// out again; a percentage of the bundle's sub-interface and of a PWHE pinned to the bundle's
// members is resolved against the member's share. Also reached:
// - a satellite access port member over an ICL bundle, programmed once per base link (whose own
//   speed change reaches those records too);
// - the PWHE interface pinned to two of the members;
// - a subscriber under the bundle's sub-interface, whose ANCP rate is checked against the share.
#include <csignal>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace bw_bundle_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t BUNDLE_SUB = 0x2010;
constexpr uint32_t ICL = 0x6100;  // the satellite's ICL, a bundle of the demo's 0x1000 and 0x1040
constexpr uint32_t SAT = 0x1200;  // satellite access port over ICL, a member of BUNDLE
constexpr uint32_t PWHE = 0x6200; // pinned to two members of BUNDLE
constexpr uint32_t BASES[] = {0x1000, 0x1040};
constexpr uint32_t PINNED[] = {0x1080, 0x10c0};
constexpr int EGRESS = 1;
constexpr uint32_t BUNDLE_TM_FAILED = 0x1000;
constexpr const char *AGG_MODE = "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode";

json card()
{
    json c = e2e::with_pwhe_on_bundle_members(demo_doc("card.json"));
    c["interfaces"].push_back({{"ifh", ICL},
                               {"im_type", 3},
                               {"np", 0},
                               {"pm_type", 1},
                               {"lag_id", 4},
                               {"port", "0x000000"},
                               {"bandwidth_kbps", 200000000}});
    c["interfaces"].push_back({{"ifh", SAT},
                               {"name", "GigabitEthernet100/0/0/5"},
                               {"im_type", 89},
                               {"np", 0},
                               {"pm_type", 9},
                               {"port", "0x000000"},
                               {"satellite", true},
                               {"sat_vport", 9},
                               {"icl_ifh", ICL},
                               {"icl_redundant", true},
                               {"icl_lag_id", 4},
                               {"bundle_ifh", BUNDLE},
                               {"bandwidth_kbps", 100000000}});
    return c;
}

// The 16-byte replication records naming member slots 0 to 3.
constexpr const char *REPL[] = {
    "00000000000000000000000000000000", "01000000000000000000000000000000",
    "02000000000000000000000000000000", "03000000000000000000000000000000"};

json config(bool with_sat, bool with_pwhe)
{
    json cfg = demo_doc("config.json");
    cfg["policy_maps"]["bdl-shape"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 30 gbps"}}}}}};
    cfg["policy_maps"]["pct-10"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 10 percent"}}}}}};
    cfg["sysdb"] = {{AGG_MODE, 1}};
    json latest = {{"ifhs", {0x1080, 0x10c0, 0x1180}}, {"repl", {REPL[0], REPL[1], REPL[2]}}};
    if (with_sat) {
        latest["ifhs"].push_back(SAT);
        latest["repl"].push_back(REPL[3]);
        // A message with base links gives every member a list; a plain member's is not read.
        latest["bases"] = {{0x1080}, {0x10c0}, {0x1180}, {BASES[0], BASES[1]}};
    }
    json bundle = {{"ifh", BUNDLE},
                   {"caps", IM_CAPS_EGRESS},
                   {"hdr", {{"policy_name", "bdl-shape"}, {"intf_type", 3}}},
                   {"latest", latest}};
    json pwhe = {{"ifh", PWHE},
                 {"caps", IM_CAPS_EGRESS},
                 {"repl_type", IM_REPL_TYPE_LISTS},
                 {"latest", {PINNED[0], PINNED[1]}},
                 {"hdr", {{"policy_name", "pct-10"}, {"intf_type", 82}}}};
    json sub = {{"ifh", BUNDLE_SUB},
                {"caps", IM_CAPS_EGRESS},
                {"hdr",
                 {{"policy_name", "pct-10"},
                  {"intf_type", 25},
                  {"parent_ifhandle", BUNDLE},
                  {"parent_intf_type", 3}}},
                {"latest", latest}};
    cfg["attachments"] = json::array({bundle, sub});
    if (with_pwhe)
        cfg["attachments"].push_back(pwhe);
    return cfg;
}

class BwBundleE2e : public ::testing::Test
{
  public:
    void write_docs(const json &cfg)
    {
        dir.write_doc("card", card());
        dir.write_doc("config", cfg);
    }
    static void start(e2e::process &p, size_t attachments)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(attachments, 0))) << p.output();
    }
    static json record(e2e::process &p, uint32_t ifh, uint32_t ul_ifh, uint32_t base = 0)
    {
        json rec = p.request({{"cmd", "if_qos_get"},
                              {"ifh", ifh},
                              {"ul_ifh", ul_ifh},
                              {"base_ifh", base},
                              {"dir", EGRESS}});
        EXPECT_EQ(rec["found"], true) << rec.dump();
        return rec;
    }
    static std::vector<uint64_t> rates(e2e::process &p, uint32_t ifh, uint32_t ul_ifh,
                                       uint32_t base = 0)
    {
        return e2e::shaper_pirs(p, record(p, ifh, ul_ifh, base)["tm_key"]);
    }
    // Reports the bundle's bandwidth and waits until `settled` holds.
    template <typename Pred> static void bundle_bw(e2e::process &p, uint64_t kbps, Pred settled)
    {
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", BUNDLE}, {"kbps", kbps}})["ok"], true);
        poll(p, {{"cmd", "hal_tm"}}, [&](const json &) { return settled(); });
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::runtime_dir dir;
};

using pirs = std::vector<uint64_t>;

// The bundle's port shaper of a member (or of a satellite member on one base link) and its
// sub-interface's shaper, 10 % of it there.
void expect_share(e2e::process &p, uint32_t member, uint32_t base, uint64_t kbps)
{
    EXPECT_EQ(BwBundleE2e::rates(p, BUNDLE, member, base), pirs{kbps}) << member << " " << base;
    EXPECT_EQ(BwBundleE2e::rates(p, BUNDLE_SUB, member, base), pirs{kbps / 10})
        << member << " " << base;
}

// The satellite member counts one 100 Gbit/s member of the bundle; its records on each base link
// of its ICL take the member's share, as the plain members' records do.
TEST_F(BwBundleE2e, ASatelliteMemberOverAnIclBundleFollowsTheBundleBandwidth)
{
    write_docs(config(true, false));
    e2e::process p(KORVANE_BIN, dir);
    start(p, 2);
    // 30 Gbit/s over 300: a tenth of each 100 Gbit/s member.
    for (uint32_t base : BASES)
        expect_share(p, SAT, base, 10000000);
    expect_share(p, 0x1180, 0, 10000000);

    // 600 Gbit/s: a twentieth.
    bundle_bw(p, 600000000, [&] { return rates(p, BUNDLE_SUB, SAT, BASES[1]) == pirs{500000}; });
    for (uint32_t base : BASES)
        expect_share(p, SAT, base, 5000000);
    expect_share(p, 0x1180, 0, 5000000);

    // The satellite port itself slows to 50 Gbit/s: its records on the base links take half the
    // share; the plain members keep theirs.
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", SAT}, {"kbps", 50000000}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}},
         [&](const json &) { return rates(p, BUNDLE_SUB, SAT, BASES[1]) == pirs{250000}; });
    for (uint32_t base : BASES)
        expect_share(p, SAT, base, 2500000);
    expect_share(p, 0x1180, 0, 5000000);
    stop(p);
}

// A satellite member that joined the bundle while the agent was down (or whose member add was
// killed before its records were saved) is programmed on each base link of its ICL by the
// restart's replay of the bundle and its sub-interface (egress); one that left is taken off every
// base link. Either way the card then holds exactly what the agent's records say. With the port
// shaper `bdl-shape` on the bundle (egress), the restart marks the bundle's own record for
// remove-and-add, whose re-application walks only the members listed now: the records of the
// member that left must go before it.
TEST_F(BwBundleE2e, ARestartBringsTheBaseLinksOfASatelliteMemberInLineWithTheList)
{
    struct bundle_policy {
        const char *name;
        int caps, dir;
    };
    for (bundle_policy bp : {bundle_policy{"mark-in", IM_CAPS_INGRESS, 0},
                             bundle_policy{"bdl-shape", IM_CAPS_EGRESS, EGRESS}}) {
        auto attached = [&](bool with_sat) {
            json cfg = config(with_sat, false);
            cfg.erase("sysdb");
            cfg["attachments"][0]["caps"] = bp.caps;
            cfg["attachments"][0]["hdr"]["policy_name"] = bp.name;
            return cfg;
        };
        for (bool joined : {true, false}) {
            SCOPED_TRACE(std::string(bp.name) +
                         (joined ? ": joined while down" : ": left while down"));
            e2e::runtime_dir d;
            d.write_doc("card", card());
            d.write_doc("config", attached(!joined));
            {
                e2e::process p(KORVANE_BIN, d);
                start(p, 2);
                p.kill(SIGKILL);
                p.wait_exit();
            }
            json now = attached(joined);
            d.write_doc("config", now);
            e2e::process p(KORVANE_BIN, d);
            start(p, 2);
            poll(p, {{"cmd", "ready"}},
                 [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
            for (auto [ifh, dir] : {std::pair{BUNDLE, bp.dir}, std::pair{BUNDLE_SUB, EGRESS}})
                for (uint32_t base : BASES) {
                    json rec = p.request({{"cmd", "if_qos_get"},
                                          {"ifh", ifh},
                                          {"ul_ifh", SAT},
                                          {"base_ifh", base},
                                          {"dir", dir}});
                    EXPECT_EQ(rec["found"], joined) << ifh << " " << base;
                }
            EXPECT_EQ(e2e::audit(e2e::audit_gather(p, card(), now["attachments"])),
                      std::vector<std::string>());
            stop(p);
        }
    }
}

// The bundle's port shaper, shared out to each member, is the reference of the PWHE interface
// pinned to the members: 10 % of the member's shaper, before and after the bundle grows.
TEST_F(BwBundleE2e, APwhePinnedToTheBundleFollowsTheMembersShaper)
{
    write_docs(config(false, true));
    e2e::process p(KORVANE_BIN, dir);
    start(p, 3);
    for (uint32_t m : PINNED) {
        EXPECT_EQ(rates(p, BUNDLE, m), pirs{10000000}) << m;
        EXPECT_EQ(rates(p, PWHE, m), pirs{1000000}) << m;
    }

    bundle_bw(p, 600000000, [&] { return rates(p, PWHE, PINNED[1]) == pirs{500000}; });
    for (uint32_t m : PINNED) {
        EXPECT_EQ(rates(p, BUNDLE, m), pirs{5000000}) << m;
        EXPECT_EQ(rates(p, PWHE, m), pirs{500000}) << m;
    }
    stop(p);
}

// Port shapers that the traffic manager refuses while the members follow a new bundle bandwidth
// are not undone: each member record keeps what the hardware holds, shown inconsistent with the
// bundle bandwidth's programming bit; the next bundle bandwidth whose programming succeeds clears
// it.
TEST_F(BwBundleE2e, AFailedMemberReprogrammingKeepsTheHardwareUntilALaterBandwidthSucceeds)
{
    write_docs(config(false, false));
    e2e::process p(KORVANE_BIN, dir);
    start(p, 2);
    const char *shaper = "tsr_hal_tm_port_shaper_fail";
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", shaper}, {"mode", "always"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", BUNDLE}, {"kbps", 600000000}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}},
         [&](const json &) { return record(p, BUNDLE, 0x1180)["show_err_flag"] != 0; });
    for (uint32_t m : {0x1080u, 0x10c0u, 0x1180u}) {
        json r = record(p, BUNDLE, m);
        EXPECT_EQ(r["show_err_flag"], BUNDLE_TM_FAILED) << r.dump();
        EXPECT_NE(r["show_err_rc"], 0) << r.dump();
        EXPECT_EQ(rates(p, BUNDLE, m), pirs{10000000}) << m;
    }
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_NE(log.dump().find("inconsistency detected due to ANCP or Bandwidth"), std::string::npos)
        << log.dump();

    // 450 Gbit/s with the modifications working: two ninths of the 30 Gbit/s on each member.
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", shaper}, {"mode", "off"}})["ok"], true);
    bundle_bw(p, 450000000, [&] { return rates(p, BUNDLE, 0x1180) == pirs{6666666}; });
    for (uint32_t m : {0x1080u, 0x10c0u, 0x1180u}) {
        EXPECT_EQ(record(p, BUNDLE, m)["show_err_flag"], 0) << m;
        EXPECT_EQ(rates(p, BUNDLE, m), pirs{6666666}) << m;
    }
    stop(p);
}

constexpr uint32_t SUBSCRIBER = 0x5003;
constexpr uint32_t ANCP_ABOVE_SPEED = 0x80;

// The card with a subscriber line on the bundle, under its sub-interface.
json subscriber_card()
{
    json c = card();
    c["interfaces"].push_back({{"ifh", SUBSCRIBER},
                               {"im_type", 65},
                               {"np", 0},
                               {"pm_type", 8}, // a subscriber on a bundle
                               {"lag_id", 1},
                               {"port", "0x000002"},
                               {"bandwidth_kbps", 100000000}});
    c["subscribers"].push_back({{"ifh", SUBSCRIBER},
                                {"np", 0},
                                {"subslot", 0},
                                {"port", 2},
                                {"main_ifh", BUNDLE},
                                {"parent_ifh", BUNDLE_SUB},
                                {"uidb_in", 103},
                                {"uidb_out", 203}});
    return c;
}

// The line's policy (a 100 Mbit/s top shaper, which its ANCP rate replaces) and its attachment
// on the bundle's members.
json line_attachment(json &cfg)
{
    cfg["policy_maps"]["line"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 100 mbps"}}}}}};
    return {{"ifh", SUBSCRIBER},
            {"caps", IM_CAPS_EGRESS},
            {"hdr",
             {{"policy_name", "line"},
              {"intf_type", 65},
              {"parent_ifhandle", BUNDLE_SUB},
              {"parent_intf_type", 25}}},
            {"latest", cfg["attachments"][1]["latest"]}};
}

// Reports the line's ANCP rate and waits for its reply.
void report_ancp(e2e::process &p, uint32_t kbps)
{
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    size_t before = p.request(req)["replies"].size();
    ASSERT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", SUBSCRIBER}, {"kbps", kbps}})["ok"], true);
    poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
}

// The bundle's port shaper, its sub-interface as a subscriber parent whose policy queues at the
// top without a shaper of its own, and the line under it (with the satellite member when
// `with_sat`).
json subscriber_parent_config(bool with_sat)
{
    json cfg = config(with_sat, false);
    cfg["policy_maps"]["parent-queue"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
    json &sub = cfg["attachments"][1];
    sub["hdr"]["policy_name"] = "parent-queue";
    sub["hdr"]["attach_flags"] = 0x20; // a subscriber parent
    cfg["attachments"].push_back(line_attachment(cfg));
    return cfg;
}

// Sends one caps record with `im_cmd` (add or remove) and returns the reply's statuses.
json send_caps(e2e::process &p, int im_cmd, const json &rec)
{
    json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
    size_t before = p.request(req)["replies"].size();
    EXPECT_EQ(
        p.request({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", json::array({rec})}})["ok"],
        true);
    return poll(p, req, [&](const json &a) {
        return a["replies"].size() > before;
    })["replies"][before]["status"];
}

// Removes the egress policy of `ifh` and returns the reply's statuses.
json detach(e2e::process &p, uint32_t ifh)
{
    return send_caps(p, IM_CMD_CAPS_REM, {{"ifh", ifh}, {"caps", IM_CAPS_EGRESS}});
}

// A record of the line: on a member, and on a base link of a satellite member over an ICL.
struct member_record {
    uint32_t ul_ifh, base;
};
const std::vector<member_record> plain_members = {{0x1080, 0}, {0x10c0, 0}, {0x1180, 0}};

// The plain members and the satellite member on each of its base links.
std::vector<member_record> members_with_sat()
{
    std::vector<member_record> members = plain_members;
    for (uint32_t base : BASES)
        members.push_back({SAT, base});
    return members;
}

// Each of the line's records has its statistics map linked under the subscriber parent's record
// on the same member and base link: the statistics keep it as a child, not listed on its own.
void expect_lines_linked_to_their_parent(e2e::process &p, const std::vector<member_record> &members)
{
    json records = p.request({{"cmd", "if_qos_list"}})["records"];
    json maps = p.request({{"cmd", "stats_maps"}});
    std::set<uint64_t> listed;
    for (const json &m : maps["maps"])
        listed.insert(m["qos_ifh"].get<uint64_t>());
    size_t lines = 0;
    for (const json &r : records) {
        if (r["ifh"] != SUBSCRIBER || r["ul_ifh"] == 0)
            continue;
        lines++;
        EXPECT_EQ(listed.count(r["qos_ifh"].get<uint64_t>()), 0u) << r.dump();
    }
    EXPECT_EQ(lines, members.size());
    EXPECT_EQ(maps["count"], listed.size() + lines) << "every line has a map";
}

// The line's 8 Gbit/s ANCP rate on every member while the bundle's bandwidth moves the share:
// 300 Gbit/s gives a 10 Gbit/s share, which it fits; 600 a 5 Gbit/s share, which caps it (shown);
// 200 a 15 Gbit/s share, which frees it.
void expect_line_follows_the_share(e2e::process &p, const std::vector<member_record> &members)
{
    struct step {
        uint64_t bundle_kbps, share_kbps, line_kbps;
        uint32_t flag;
    };
    for (const step &s : {step{300000000, 10000000, 8000000, 0},
                          step{600000000, 5000000, 5000000, ANCP_ABOVE_SPEED},
                          step{200000000, 15000000, 8000000, 0}}) {
        SCOPED_TRACE(s.bundle_kbps);
        if (s.bundle_kbps != 300000000)
            BwBundleE2e::bundle_bw(p, s.bundle_kbps, [&] {
                return BwBundleE2e::rates(p, SUBSCRIBER, 0x1180) == pirs{s.line_kbps} &&
                       BwBundleE2e::record(p, SUBSCRIBER, 0x1180)["intf_kbps_programed"] ==
                           s.share_kbps;
            });
        for (const member_record &m : members) {
            SCOPED_TRACE(testing::Message() << m.ul_ifh << " " << m.base);
            json rec = BwBundleE2e::record(p, SUBSCRIBER, m.ul_ifh, m.base);
            EXPECT_EQ(rec["intf_kbps_programed"], s.share_kbps) << rec.dump();
            EXPECT_EQ(rec["show_err_flag"], s.flag) << rec.dump();
            EXPECT_EQ(BwBundleE2e::rates(p, SUBSCRIBER, m.ul_ifh, m.base), pirs{s.line_kbps});
        }
    }
}

// A subscriber under the bundle's sub-interface, a subscriber parent whose policy queues at the
// top without a shaper of its own: the parent's reference on each member is the member's share
// of the bundle's port shaper, and the subscriber's line (its ANCP rate in place of its top
// shaper) is checked against it. A new bundle bandwidth, or a member port's new speed, moves the
// share: the line's rate, which fitted, is capped at the smaller share and shown; a larger share
// frees it again. Each time the subscriber is re-resolved on the member, not only told. The
// satellite member over an ICL is reached on each of its base links as the plain members are.
TEST_F(BwBundleE2e, ASubscriberUnderTheBundlesSubInterfaceFollowsTheMembersShare)
{
    dir.write_doc("card", subscriber_card());
    dir.write_doc("config", subscriber_parent_config(true));
    e2e::process p(KORVANE_BIN, dir);
    start(p, 3);
    expect_lines_linked_to_their_parent(p, members_with_sat());
    report_ancp(p, 8000000);

    expect_line_follows_the_share(p, members_with_sat());

    // One member's port slows to 50 Gbit/s: its share, and the reference of the subscriber on it
    // alone, falls to 7.5 Gbit/s (the subscriber table is the sub-interface's, not the member
    // record's); the other members keep theirs.
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", 0x1180}, {"kbps", 50000000}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}},
         [&](const json &) { return rates(p, BUNDLE, 0x1180) == pirs{7500000}; });
    for (const member_record &m : members_with_sat()) {
        bool slowed = m.ul_ifh == 0x1180u;
        json rec = record(p, SUBSCRIBER, m.ul_ifh, m.base);
        EXPECT_EQ(rec["intf_kbps_programed"], slowed ? 7500000 : 15000000)
            << m.ul_ifh << rec.dump();
        EXPECT_EQ(rec["show_err_flag"], slowed ? ANCP_ABOVE_SPEED : 0) << m.ul_ifh << rec.dump();
        EXPECT_EQ(rates(p, SUBSCRIBER, m.ul_ifh, m.base), pirs{slowed ? 7500000u : 8000000u})
            << m.ul_ifh;
    }
    stop(p);
}

// A change of the line's attachment that keeps its policy and switches the ATM cell tax on
// re-resolves the line on every member record, the satellite member's on each base link too,
// and is answered done.
TEST_F(BwBundleE2e, AnAtmCellTaxChangeOfTheLineReachesEveryMemberRecord)
{
    json cfg = subscriber_parent_config(true);
    json line_hdr = cfg["attachments"][2]["hdr"];
    dir.write_doc("card", subscriber_card());
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    start(p, 3);
    line_hdr["bng_flags"] = 1; // the ATM cell tax
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    size_t before = p.request(req)["replies"].size();
    ASSERT_EQ(
        p.request({{"cmd", "im_policy_change"}, {"ifh", SUBSCRIBER}, {"hdr", line_hdr}})["ok"],
        true);
    json reply = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
    EXPECT_EQ(reply["replies"][before]["status"], json::array({0})) << reply.dump();
    stop(p);
}

// A subscriber under the bundle's sub-interface that has no policy of its own: its reference on
// each member (on each base link of the satellite member over an ICL) is the member's share of
// the bundle's port shaper, whether it hangs from the bundle's own record (the shaper came first)
// or from the sub-interface's placeholder parent (the shaper came after it). A new bundle
// bandwidth moves the share: the line's rate, which fitted, is capped at the smaller share and
// shown; a larger one frees it.
TEST_F(BwBundleE2e, ASubscriberOfAPolicylessBundleSubInterfaceFollowsTheMembersShare)
{
    for (bool shaper_first : {true, false}) {
        SCOPED_TRACE(shaper_first);
        e2e::runtime_dir fresh;
        json cfg = config(true, false);
        json shaper = cfg["attachments"][0];
        cfg["attachments"] = json::array({line_attachment(cfg)});
        if (shaper_first)
            cfg["attachments"].insert(cfg["attachments"].begin(), shaper);
        fresh.write_doc("card", subscriber_card());
        fresh.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, fresh);
        start(p, shaper_first ? 2 : 1);
        if (!shaper_first) {
            ASSERT_EQ(send_caps(p, IM_CMD_CAPS_ADD, shaper), json::array({0}));
        }
        report_ancp(p, 8000000);

        expect_line_follows_the_share(p, members_with_sat());

        // The satellite port slows to 50 Gbit/s: its share of the 200 Gbit/s bundle halves to
        // 7.5 Gbit/s on each base link, which caps the line there; the plain members keep 15.
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", SAT}, {"kbps", 50000000}})["ok"], true);
        poll(p, {{"cmd", "hal_tm"}},
             [&](const json &) { return rates(p, SUBSCRIBER, SAT, BASES[1]) == pirs{7500000}; });
        for (const member_record &m : members_with_sat()) {
            SCOPED_TRACE(testing::Message() << m.ul_ifh << " " << m.base);
            bool slowed = m.ul_ifh == SAT;
            json rec = record(p, SUBSCRIBER, m.ul_ifh, m.base);
            EXPECT_EQ(rec["intf_kbps_programed"], slowed ? 7500000 : 15000000) << rec.dump();
            EXPECT_EQ(rec["show_err_flag"], slowed ? ANCP_ABOVE_SPEED : 0) << rec.dump();
            EXPECT_EQ(rates(p, SUBSCRIBER, m.ul_ifh, m.base), pirs{slowed ? 7500000u : 8000000u});
        }
        stop(p);
    }
}

// A change of the line's attachment that keeps its policy (the ATM cell tax switched on) under a
// policy-less sub-interface, after one member's port slowed: each member record is re-resolved
// at its own member's share, as the line's attach and an ANCP rate resolve it, not at the one
// its placeholder parent served last.
TEST_F(BwBundleE2e, ALineChangeKeepsEachMembersOwnShare)
{
    json cfg = config(true, false);
    json shaper = cfg["attachments"][0];
    json line = line_attachment(cfg);
    cfg["attachments"] = json::array({line});
    dir.write_doc("card", subscriber_card());
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    start(p, 1);
    ASSERT_EQ(send_caps(p, IM_CMD_CAPS_ADD, shaper), json::array({0}));
    report_ancp(p, 8000000);
    expect_line_follows_the_share(p, members_with_sat()); // ends at 15 Gbit/s a member
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", SAT}, {"kbps", 50000000}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}},
         [&](const json &) { return rates(p, SUBSCRIBER, SAT, BASES[1]) == pirs{7500000}; });

    line["hdr"]["bng_flags"] = 1; // the ATM cell tax
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    size_t before = p.request(req)["replies"].size();
    ASSERT_EQ(
        p.request({{"cmd", "im_policy_change"}, {"ifh", SUBSCRIBER}, {"hdr", line["hdr"]}})["ok"],
        true);
    json reply = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
    EXPECT_EQ(reply["replies"][before]["status"], json::array({0})) << reply.dump();
    for (const member_record &m : members_with_sat()) {
        SCOPED_TRACE(testing::Message() << m.ul_ifh << " " << m.base);
        bool slowed = m.ul_ifh == SAT;
        json rec = record(p, SUBSCRIBER, m.ul_ifh, m.base);
        EXPECT_EQ(rec["intf_kbps_programed"], slowed ? 7500000 : 15000000) << rec.dump();
        EXPECT_EQ(rec["show_err_flag"], slowed ? ANCP_ABOVE_SPEED : 0) << rec.dump();
    }
    stop(p);
}

// The bundle's port shaper taken off while a subscriber of its policy-less sub-interface hangs
// from the bundle's own record: the subscriber moves to the sub-interface's placeholder parent,
// and, the shaper having been the only attachment listing the bundle's members, waits there
// without member records until an attachment lists them again.
TEST_F(BwBundleE2e, ABundleShaperTakenOffMovesTheSubscribersToTheirPlaceholder)
{
    json cfg = config(true, false);
    json shaper = cfg["attachments"][0];
    cfg["attachments"] = json::array({shaper, line_attachment(cfg)});
    dir.write_doc("card", subscriber_card());
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    start(p, 2);
    report_ancp(p, 12000000);
    for (const member_record &m : members_with_sat()) {
        json rec = record(p, SUBSCRIBER, m.ul_ifh, m.base);
        EXPECT_EQ(rec["intf_kbps_programed"], 10000000) << rec.dump();
        EXPECT_EQ(rec["show_err_flag"], ANCP_ABOVE_SPEED) << rec.dump();
    }

    // The shaper listed the bundle's members; with it gone nothing lists them in this direction,
    // and no member join or leave reaches the line: it waits without member records, as a start
    // with the line alone holds it.
    EXPECT_EQ(detach(p, BUNDLE), json::array({0}));
    for (const member_record &m : members_with_sat()) {
        SCOPED_TRACE(testing::Message() << m.ul_ifh << " " << m.base);
        json rec = p.request({{"cmd", "if_qos_get"},
                              {"ifh", SUBSCRIBER},
                              {"ul_ifh", m.ul_ifh},
                              {"base_ifh", m.base},
                              {"dir", EGRESS}});
        EXPECT_EQ(rec["found"], false) << rec.dump();
    }
    json own = p.request({{"cmd", "if_qos_get"}, {"ifh", SUBSCRIBER}, {"dir", EGRESS}});
    EXPECT_EQ(own["found"], true) << own.dump();
    EXPECT_EQ(own["pgm"], 0) << own.dump();
    json placeholder = p.request({{"cmd", "if_qos_get"}, {"ifh", BUNDLE_SUB}, {"dir", EGRESS}});
    EXPECT_EQ(placeholder["found"], true) << placeholder.dump();

    // The line's removal takes the placeholder with it.
    EXPECT_EQ(detach(p, SUBSCRIBER), json::array({0}));
    placeholder = p.request({{"cmd", "if_qos_get"}, {"ifh", BUNDLE_SUB}, {"dir", EGRESS}});
    EXPECT_EQ(placeholder["found"], false) << placeholder.dump();

    // The shaper attaches again on each of the satellite member's base links, with the 100 Gbit/s
    // port's share of the 300 Gbit/s bundle.
    EXPECT_EQ(send_caps(p, IM_CMD_CAPS_ADD, shaper), json::array({0}));
    for (uint32_t base : BASES)
        EXPECT_EQ(rates(p, BUNDLE, SAT, base), pirs{10000000}) << base;
    stop(p);
}

} // namespace bw_bundle_test_local
} // namespace
