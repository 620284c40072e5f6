// Bandwidths across restarts, through the real agent: what the interface manager says of an
// interface's bandwidth while the agent is down (a bundle's bandwidth or a port's speed edited in
// card.json), or said before the agent was killed (a reported speed, which the interface manager
// keeps), reaches every record at the restart; and every record on a port takes the port's
// speed, whatever kind of record came first. The oracle of each case is a fresh agent on a fresh
// card started with the final configuration.
#include <csignal>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace bw_restart_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t PORT = 0x1000;
constexpr const char *AGG_MODE = "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode";

enum class ending { stop, kill };

const char *name_of(ending e)
{
    return e == ending::stop ? "stopped" : "killed";
}

// `card` with the bandwidth attribute of `ifh` at `kbps`.
json with_bandwidth(json card, uint32_t ifh, uint32_t kbps)
{
    for (json &i : card["interfaces"])
        if (plat::json_u64(i["ifh"]) == ifh)
            i["bandwidth_kbps"] = kbps;
    return card;
}

class BwRestartE2e : public ::testing::Test
{
  protected:
    // Waits for a started agent's replay: every attachment answered 0, then in sync and settled.
    static void start(e2e::process &p, size_t attachments)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(attachments, 0))) << p.output();
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    }
    static void end(e2e::process &p, ending e)
    {
        if (e == ending::stop) {
            ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
            EXPECT_EQ(p.wait_exit(), 0) << p.output();
            return;
        }
        p.kill(SIGKILL);
        p.wait_exit();
    }
    // Sends the ANCP report `req` ("im_ancp") and waits until it is answered 0 and the agent is
    // quiet.
    static void report_ancp(e2e::process &p, const json &req)
    {
        EXPECT_EQ(e2e::im_batch_statuses(p, IM_CMD_INIT_DATA_UPD, req), json::array({0}));
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    }
    // What a fresh agent on a fresh card `card` with the configuration `cfg` programs, given the
    // ANCP reports `ancp` after its start; taken once per card, configuration and reports.
    json fresh_view(const json &card, const json &cfg, const json &ancp = json::array())
    {
        json &view = fresh_[card.dump() + cfg.dump() + ancp.dump()];
        if (!view.is_null())
            return view;
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", cfg);
        e2e::process f(KORVANE_BIN, d);
        start(f, cfg["attachments"].size());
        for (const json &req : ancp)
            report_ancp(f, req);
        view = e2e::programmed_view(e2e::audit_gather(f, card, cfg["attachments"]));
        end(f, ending::stop);
        return view;
    }
    // The agent `p` holds what a fresh start on `card` and `cfg` holds (given the ANCP reports
    // `ancp`), and a consistent card. A reported bandwidth reaches the agent on its own loop: the
    // records are read again for a while (5 s at most) until they hold it.
    void expect_as_fresh(e2e::process &p, const json &card, const json &cfg,
                         const json &ancp = json::array())
    {
        json expected = fresh_view(card, cfg, ancp);
        ASSERT_FALSE(expected.empty()) << "the fresh start holds nothing";
        std::vector<std::string> findings;
        for (e2e::pacer pace(10000); pace.more(); pace.pause()) {
            e2e::audit_input in = e2e::audit_gather(p, card, cfg["attachments"]);
            in.expected = expected;
            findings = e2e::audit(in);
            if (findings.empty())
                break;
        }
        EXPECT_EQ(findings, std::vector<std::string>());
    }
    // Reports a bandwidth through the interface manager and waits until the agent is quiet.
    static void report_bw(e2e::process &p, uint32_t ifh, uint32_t kbps)
    {
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", ifh}, {"kbps", kbps}})["ok"], true);
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    }
    // Announces `member` joining Bundle-Ether1 with the id `ul_id` and waits until the join is
    // answered and the agent is quiet.
    static void join(e2e::process &p, uint32_t member, uint32_t ul_id)
    {
        json replies = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_UL_ADD}};
        size_t answered = p.request(replies)["replies"].size();
        ASSERT_EQ(p.request({{"cmd", "im_member"},
                             {"op", "add"},
                             {"bundle", BUNDLE},
                             {"member", member},
                             {"ul_id", ul_id}})["ok"],
                  true);
        poll(p, replies, [&](const json &a) { return a["replies"].size() > answered; });
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    }
    std::map<std::string, json> fresh_;
};

// ---- A bundle's bandwidth -------------------------------------------------------------------

// The demo card with PW-Ether9 (0x6200) pinned to two members of Bundle-Ether1, the bundle at
// `kbps`.
json bundle_card(uint32_t kbps)
{
    return e2e::with_pwhe_on_bundle_members(with_bandwidth(demo_doc("card.json"), BUNDLE, kbps));
}

// Aggregate bundle mode on Bundle-Ether1, members listed in `members`: absolute rates on a member
// record are shared out by the member's part of the bundle's bandwidth. With `on_bundle`, the
// bundle carries the demo's `port-parent` (a 500 Mbit/s shaper over a queuing child: the members'
// port shaper) and PW-Ether9 a percentage of that shaper's share; else the bundle's sub-interface
// carries the demo's `sub-parent` (a 200 Mbit/s shaper over the same child).
json bundle_config(const std::vector<uint32_t> &members, bool on_bundle)
{
    json cfg = demo_doc("config.json");
    cfg["sysdb"] = {{AGG_MODE, 1}};
    cfg["policy_maps"]["pct-10"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 10 percent"}}}}}};
    json att = on_bundle ? e2e::attachment("0x2000", IM_CAPS_EGRESS, "port-parent", 3)
                         : e2e::attachment("0x2010", IM_CAPS_EGRESS, "sub-parent", 25, BUNDLE, 3);
    att["latest"] = e2e::bundle_member_list(members);
    cfg["attachments"] = json::array({att});
    if (on_bundle) {
        json pwhe = e2e::attachment("0x6200", IM_CAPS_EGRESS, "pct-10", 82);
        pwhe["repl_type"] = IM_REPL_TYPE_LISTS;
        pwhe["latest"] = {"0x1080", "0x10c0"};
        cfg["attachments"].push_back(pwhe);
    }
    return cfg;
}

// The bundle's bandwidth grows from 250 to 300 Gbit/s while the agent is down (a clean stop or a
// kill), or is reported to a running agent killed at the change's first hardware write: the
// restart programs every member record at the new bandwidth (a member's share of the bundle's
// 500 Mbit/s shaper: 166,666 kbit/s, not 200,000), and the PWHE pinned to the members at that
// share. A later report of the same bandwidth changes nothing, a member that joins afterwards is
// programmed as on a fresh card, and so is everything once the bundle is back at 250 Gbit/s.
TEST_F(BwRestartE2e, ABundleBandwidthChangedWhileDownReachesEveryMemberAtTheRestart)
{
    const std::vector<uint32_t> two = {0x1080, 0x10c0};
    const std::vector<uint32_t> three = {0x1080, 0x10c0, 0x1180};
    const json before = bundle_card(250000000);
    const json after = bundle_card(300000000);
    struct row {
        ending how;
        bool reported; // else edited in card.json while down
        bool on_bundle;
    };
    for (const row &r : {row{ending::stop, false, true}, row{ending::kill, false, true},
                         row{ending::stop, false, false}, row{ending::kill, true, true}}) {
        SCOPED_TRACE(std::string(name_of(r.how)) + (r.reported ? ", reported" : ", edited") +
                     (r.on_bundle ? ", on the bundle" : ", on its sub-interface"));
        const json cfg = bundle_config(two, r.on_bundle);
        e2e::runtime_dir d;
        d.write_doc("card", before);
        d.write_doc("config", cfg);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            if (r.reported) {
                ASSERT_EQ(
                    p.request(
                        {{"cmd", "fault"}, {"call", "hw_kill_after_write"}, {"nth", 1}})["ok"],
                    true);
                ASSERT_EQ(
                    p.request({{"cmd", "im_attr_bw"}, {"ifh", BUNDLE}, {"kbps", 300000000}})["ok"],
                    true);
                EXPECT_EQ(p.wait_exit(), 128 + SIGKILL) << p.output();
            } else {
                end(p, r.how);
                d.write_doc("card", after);
            }
        }
        e2e::process p(KORVANE_BIN, d);
        start(p, cfg["attachments"].size());
        expect_as_fresh(p, after, cfg);
        report_bw(p, BUNDLE, 300000000);
        expect_as_fresh(p, after, cfg);

        join(p, three[2], 2);
        json joined = bundle_config(three, r.on_bundle);
        expect_as_fresh(p, after, joined);
        report_bw(p, BUNDLE, 250000000);
        expect_as_fresh(p, before, joined);
        end(p, ending::stop);
    }
}

// ---- A reported speed -----------------------------------------------------------------------

// The demo card: the port 0x1000, parent of the shaped VLAN sub-interfaces 0x1100 and 0x1110 and
// a pin-down member of PW-Ether1, is reported at 600 Mbit/s; the agent is stopped or killed. The
// interface manager still says 600 Mbit/s when it comes back, unless the port's speed was edited
// in card.json since (40 Gbit/s here), which is then what it says. The port's sub-interfaces are
// resolved against that speed (their own bandwidth attributes still say 100 Gbit/s), as a fresh
// start resolves them.
TEST_F(BwRestartE2e, AReportedSpeedIsWhatTheRestartResolvesAgainst)
{
    const json card = demo_doc("card.json");
    const json cfg = demo_doc("config.json");
    for (ending how : {ending::stop, ending::kill})
        for (bool edited : {false, true}) {
            SCOPED_TRACE(std::string(name_of(how)) + (edited ? ", card edited while down" : ""));
            e2e::runtime_dir d;
            d.write_doc("card", card);
            d.write_doc("config", cfg);
            {
                e2e::process p(KORVANE_BIN, d);
                start(p, cfg["attachments"].size());
                report_bw(p, PORT, 600000);
                end(p, how);
            }
            const uint32_t speed = edited ? 40000000 : 600000;
            json now = with_bandwidth(card, PORT, speed);
            if (edited)
                d.write_doc("card", now);
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            json view = e2e::programmed_view(e2e::audit_gather(p, now, cfg["attachments"]));
            for (const char *sub : {"0x1100/0x0/0x0/1", "0x1110/0x0/0x0/1", "0x1110/0x0/0x0/0"})
                EXPECT_EQ(view[sub]["intf_kbps_programed"], speed) << sub;
            expect_as_fresh(p, now, cfg);
            end(p, ending::stop);
        }
}

// ---- An ANCP rate ---------------------------------------------------------------------------

// An ANCP rate reported for HundredGigE0/0/0/0.20 (0x1110), above its policy's 200 Mbit/s shaper,
// is what the interface manager holds for the interface: after a clean stop or a kill the
// restarted agent holds what a fresh agent given the same report holds, the top shaper at the
// rate aligned down to 128 kbit/s, and a later report of another rate is taken as on that card.
TEST_F(BwRestartE2e, AnAncpRateReportedBeforeARestartIsKeptAsAFreshCardKeepsIt)
{
    const json card = demo_doc("card.json");
    const json cfg = demo_doc("config.json");
    const json first = {{"cmd", "im_ancp"}, {"ifh", "0x1110"}, {"kbps", 300000}};
    const json second = {{"cmd", "im_ancp"}, {"ifh", "0x1110"}, {"kbps", 250000}};
    for (ending how : {ending::stop, ending::kill}) {
        SCOPED_TRACE(name_of(how));
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", cfg);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            report_ancp(p, first);
            end(p, how);
        }
        e2e::process p(KORVANE_BIN, d);
        start(p, cfg["attachments"].size());
        json view = e2e::programmed_view(e2e::audit_gather(p, card, cfg["attachments"]));
        EXPECT_EQ(view["0x1110/0x0/0x0/1"]["tree"][1]["pir_kbps"], 300000 / 128 * 128);
        expect_as_fresh(p, card, cfg, json::array({first}));
        report_ancp(p, second);
        expect_as_fresh(p, card, cfg, json::array({first, second}));
        end(p, ending::stop);
    }
}

// An ANCP rate reported for Bundle-Ether1.20 (0x2010, above its policy's 200 Mbit/s shaper), or
// for the bundle itself (where the agent takes no ANCP rate), with or without aggregate bundle
// mode, is part of the interface's attachment data the interface manager holds: a port that joins
// the bundle afterwards gets the rate on its record as the other members have it, as on a card
// where the port was a member before the report; and so it stays after a kill that follows the
// join (the interface manager then lists the port among the members).
TEST_F(BwRestartE2e, AnAncpRateReportedBeforeAPortJoinsTheBundleReachesTheJoiningPort)
{
    const std::vector<uint32_t> two = {0x1080, 0x10c0};
    const std::vector<uint32_t> three = {0x1080, 0x10c0, 0x1180};
    const json card = bundle_card(250000000);
    struct row {
        bool on_bundle;
        bool aggregate;
    };
    for (const row &r : {row{false, true}, row{false, false}, row{true, true}}) {
        SCOPED_TRACE(std::string(r.on_bundle ? "on the bundle" : "on its sub-interface") +
                     (r.aggregate ? ", aggregate bundle mode" : ""));
        json cfg = bundle_config(two, r.on_bundle), joined = bundle_config(three, r.on_bundle);
        if (!r.aggregate) {
            cfg.erase("sysdb");
            joined.erase("sysdb");
        }
        const json ancp = {
            {"cmd", "im_ancp"}, {"ifh", r.on_bundle ? "0x2000" : "0x2010"}, {"kbps", 300000}};
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", cfg);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            report_ancp(p, ancp);
            join(p, three[2], 2);
            expect_as_fresh(p, card, joined, json::array({ancp}));
            p.kill(SIGKILL);
            p.wait_exit();
        }
        d.write_doc("config", joined);
        e2e::process p(KORVANE_BIN, d);
        start(p, joined["attachments"].size());
        expect_as_fresh(p, card, joined, json::array({ancp}));
        end(p, ending::stop);
    }
}

// ---- A satellite port's speed ----------------------------------------------------------------

constexpr uint32_t SATELLITE = 0x3000; // the satellite access port, reached over its ICL 0x1000

// The demo card with its satellite port GigabitEthernet100/0/0/0 on virtual port 5 at `kbps`; its
// shaped sub-interface 0x3010's own bandwidth attribute stays at 1 Gbit/s.
json satellite_card(uint32_t kbps)
{
    json card = with_bandwidth(demo_doc("card.json"), SATELLITE, kbps);
    for (json &i : card["interfaces"])
        if (i["ifh"] == "0x3000" || i["ifh"] == "0x3010")
            i["sat_vport"] = 5;
    return card;
}

// The satellite port goes from 1 Gbit/s to 400 Mbit/s: reported to a running agent, which is then
// killed, or edited in card.json while the agent is stopped. The satellite sub-interface is
// programmed against the port's new speed as a fresh start at that speed programs it, after the
// report and after the restart.
TEST_F(BwRestartE2e, ASatellitePortsSpeedReachesItsSubInterfacesAsAFreshStart)
{
    const json cfg = demo_doc("config.json");
    const json before = satellite_card(1000000), after = satellite_card(400000);
    for (bool reported : {true, false}) {
        SCOPED_TRACE(reported ? "reported, then killed" : "edited while stopped");
        e2e::runtime_dir d;
        d.write_doc("card", before);
        d.write_doc("config", cfg);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            expect_as_fresh(p, before, cfg);
            if (reported) {
                report_bw(p, SATELLITE, 400000);
                expect_as_fresh(p, after, cfg);
                end(p, ending::kill);
            } else {
                end(p, ending::stop);
                d.write_doc("card", after);
            }
        }
        e2e::process p(KORVANE_BIN, d);
        start(p, cfg["attachments"].size());
        expect_as_fresh(p, after, cfg);
        end(p, ending::stop);
    }
}

// ---- A subscriber line on a main port --------------------------------------------------------

// The demo card with the subscriber line 0x5003 directly under the port 0x1000 (which carries no
// policy of its own: the line hangs from a placeholder parent on it), the port at `port_kbps`.
json main_line_card(uint32_t port_kbps)
{
    json card = with_bandwidth(demo_doc("card.json"), PORT, port_kbps);
    card["interfaces"].push_back({{"ifh", "0x5003"},
                                  {"name", "subscriber-3"},
                                  {"im_type", 65},
                                  {"np", 0},
                                  {"pm_type", TSR_PM_MAPPED_IFT_SUBSCRIBER},
                                  {"port", "0x000000"},
                                  {"bandwidth_kbps", 100000000}});
    card["subscribers"].push_back({{"ifh", "0x5003"},
                                   {"np", 0},
                                   {"subslot", 0},
                                   {"port", 0},
                                   {"main_ifh", "0x1000"},
                                   {"parent_ifh", "0x1000"},
                                   {"uidb_in", 103},
                                   {"uidb_out", 203}});
    return card;
}

// The demo's attachments and the line's policy, a top shaper below both speeds of the port with a
// child in percent of it.
json main_line_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_line_policies(cfg, "shape average 30 gbps");
    cfg["attachments"].push_back(e2e::attachment("0x5003", IM_CAPS_EGRESS, "line", 65, PORT, 0x13));
    return cfg;
}

// The port slows from 100 to 40 Gbit/s while the agent is down: the line under it is resolved
// against the new speed as a fresh start at that speed resolves it, after a clean stop and after
// a kill.
TEST_F(BwRestartE2e, ASubscriberLineOnAMainPortTakesASpeedChangedWhileDown)
{
    const json cfg = main_line_config();
    for (ending how : {ending::stop, ending::kill}) {
        SCOPED_TRACE(name_of(how));
        e2e::runtime_dir d;
        d.write_doc("card", main_line_card(100000000));
        d.write_doc("config", cfg);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            end(p, how);
        }
        const json slower = main_line_card(40000000);
        d.write_doc("card", slower);
        e2e::process p(KORVANE_BIN, d);
        start(p, cfg["attachments"].size());
        json view = e2e::programmed_view(e2e::audit_gather(p, slower, cfg["attachments"]));
        EXPECT_EQ(view["0x5003/0x0/0x0/1"]["intf_kbps_programed"], 40000000);
        expect_as_fresh(p, slower, cfg);
        end(p, ending::stop);
    }
}

// ---- Records sharing a port -----------------------------------------------------------------

// A card type whose default port speed is 20 Gbit/s, with the port 0x1000 at 15 Gbit/s: a
// pin-down member of PW-Ether1 and the parent of the policy-less VLAN sub-interface 0x1100,
// whose two subscriber lines share one policy instance. Each subscriber's own bandwidth
// attribute is the card's default.
json shared_port_card(uint32_t port_kbps)
{
    json card = with_bandwidth(demo_doc("card.json"), PORT, port_kbps);
    card["node"]["card_type"] = "0x3e0";
    for (uint32_t line : {0x5001, 0x5002})
        card = with_bandwidth(card, line, 20000000);
    return card;
}

json shared_port_config(bool subscribers_first)
{
    json cfg = demo_doc("config.json");
    cfg["policy_maps"]["line"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 100 mbps"}}}}}};
    cfg["policy_maps"]["pw-pct"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 10 percent"}}}}}};
    json lines = json::array();
    for (const char *line : {"0x5001", "0x5002"}) {
        json a = e2e::attachment(line, IM_CAPS_EGRESS, "line", 65, 0x1100, 25);
        a["hdr"]["instance_name"] = "line-shared";
        lines.push_back(a);
    }
    json pwhe = e2e::attachment("0x6000", IM_CAPS_EGRESS, "pw-pct", 82);
    pwhe["repl_type"] = IM_REPL_TYPE_LISTS;
    pwhe["latest"] = {"0x1000", "0x1040"};
    cfg["attachments"] = subscribers_first ? json::array({lines[0], lines[1], pwhe})
                                           : json::array({pwhe, lines[0], lines[1]});
    return cfg;
}

// The bandwidths of the records on 0x1000: both lines, their shared instance (keyed by its parent
// sub-interface, named apart as an instance) and PW-Ether1's member record there.
std::map<std::string, json> port_records(const json &view)
{
    std::map<std::string, json> out;
    for (const char *key : {"0x5001/0x0/0x0/1", "0x5002/0x0/0x0/1", "0x1100/0x0/0x0/1/instance",
                            "0x6000/0x1000/0x0/1"})
        out[key] = view.contains(key) ? view[key]["intf_kbps_programed"] : json();
    return out;
}

TEST_F(BwRestartE2e, EveryRecordOnASharedPortTakesThePortsSpeedWhateverCameFirst)
{
    for (ending how : {ending::stop, ending::kill})
        for (bool subscribers_first : {true, false}) {
            SCOPED_TRACE(std::string(name_of(how)) +
                         (subscribers_first ? ", subscribers first" : ", PWHE first"));
            const json cfg = shared_port_config(subscribers_first);
            e2e::runtime_dir d;
            d.write_doc("card", shared_port_card(15000000));
            d.write_doc("config", cfg);
            {
                e2e::process p(KORVANE_BIN, d);
                start(p, cfg["attachments"].size());
                json view = e2e::programmed_view(
                    e2e::audit_gather(p, shared_port_card(15000000), cfg["attachments"]));
                for (const auto &[key, kbps] : port_records(view))
                    EXPECT_EQ(kbps, 15000000) << key;
                end(p, how);
            }
            // The port slows down while the agent is down.
            const json slower = shared_port_card(10000000);
            d.write_doc("card", slower);
            e2e::process p(KORVANE_BIN, d);
            start(p, cfg["attachments"].size());
            json view = e2e::programmed_view(e2e::audit_gather(p, slower, cfg["attachments"]));
            for (const auto &[key, kbps] : port_records(view))
                EXPECT_EQ(kbps, 10000000) << key;
            expect_as_fresh(p, slower, cfg);
            end(p, ending::stop);
        }
}

// ---- Nothing changed ------------------------------------------------------------------------

// The cards above restarted without a change (a clean stop, then a kill): every record is
// programmed against the bandwidth it already holds, so the restart re-applies nothing and every
// model, checkpoint table and reference is as it was.
TEST_F(BwRestartE2e, ARestartWithoutAChangeKeepsEveryModel)
{
    struct row {
        const char *name;
        json card, cfg;
    };
    for (const row &r :
         {row{"bundle", bundle_card(300000000), bundle_config({0x1080, 0x10c0}, true)},
          row{"bundle sub-interface", bundle_card(300000000),
              bundle_config({0x1080, 0x10c0}, false)},
          row{"shared port", shared_port_card(15000000), shared_port_config(true)}}) {
        SCOPED_TRACE(r.name);
        e2e::runtime_dir d;
        d.write_doc("card", r.card);
        d.write_doc("config", r.cfg);
        json attached;
        for (ending how : {ending::stop, ending::kill, ending::stop}) {
            e2e::process p(KORVANE_BIN, d);
            start(p, r.cfg["attachments"].size());
            json models = e2e::model_snapshot(p);
            if (attached.is_null())
                attached = models;
            else
                EXPECT_EQ(models, attached) << json::diff(attached, models).dump();
            end(p, how);
        }
    }
}

} // namespace bw_restart_test_local
} // namespace
