// Restarts whose interface manager replays attachments that a first start refuses: each road
// (the first start's configuration, a clean stop or a kill -9, the configuration at the restart)
// must end as a fresh agent on a fresh card started with the restart's configuration ends: the
// same answers to every replayed attachment, at the first replay and after it, and the same
// records, checkpoint, policy references and models.
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/kill_restart.h"
#include "tests/support/restart_reapply.h"

namespace
{

using plat::json;

json with_policy(json att, const char *policy)
{
    att["hdr"]["policy_name"] = policy;
    return att;
}

// What an agent answered and holds once its start has settled.
struct outcome {
    json answers; // the statuses of every caps-add reply, in order
    json view;    // held_view() and the records, without checkpoint record ids
    json syslog;  // what the system log holds ("log_read")
};

class RestartRefusalE2e : public e2e::restart_reapply_test
{
  protected:
    RestartRefusalE2e() : restart_reapply_test(KORVANE_BIN) {}
    void SetUp() override
    {
        restart_reapply_test::SetUp();
        add_refused_policies();
    }

    // Starts the agent in `dir` (both servers down until its clock is the test's), lets the
    // interface manager replay and the agent settle, then moves the clock past any replay asked
    // for again; answers what it answered and holds. The agent is left running in `*keep`.
    outcome settle(const e2e::runtime_dir &dir, const json &cfg,
                   std::unique_ptr<e2e::process> *keep) const
    {
        dir.write_doc("servers", {{"uidb", "down"}, {"prm", "down"}});
        auto p = std::make_unique<e2e::process>(bin, dir);
        EXPECT_TRUE(p->wait_ready()) << p->output();
        EXPECT_EQ(p->request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
        EXPECT_EQ(p->request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        EXPECT_EQ(p->request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        const json replies = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}};
        auto settled = [&] {
            const json a = p->request({{"cmd", "ready"}});
            return a["state"] == "In sync" && a["deferred"] == 0 && a["replay_done"] == true;
        };
        e2e::poll(*p, replies, [](const json &a) { return !a["replies"].empty(); });
        // A replay asked for again comes after a pause of the agent's clock: the clock moves on
        // by 30 s at least, then until the agent is in sync.
        int moved_s = 0;
        while (moved_s < 300 && (moved_s < 30 || !settled())) {
            p->request({{"cmd", "clock"}, {"advance_ms", 1000}});
            moved_s++;
            usleep(10 * 1000);
        }
        EXPECT_TRUE(settled()) << p->request({{"cmd", "ready"}}).dump();
        outcome out;
        out.answers = json::array();
        const json answered = p->request(replies);
        for (const json &r : answered["replies"])
            out.answers.push_back(r["status"]);
        out.view = e2e::held_view(e2e::audit_gather(*p, card, records_of(cfg["attachments"])));
        out.view["records"] = e2e::records_without_ids(*p);
        // The WRED offsets a restart reserves are its own: the models compare what they program.
        for (json &r : out.view["records"])
            for (json &c : r["classes"])
                c.erase("wred_offset_idx");
        out.syslog = p->request({{"cmd", "log_read"}, {"channel", "syslog"}});
        if (normalise)
            normalise(out);
        *keep = std::move(p);
        return out;
    }
    // Applied to every outcome settle() answers, where a test compares less than all of it.
    std::function<void(outcome &)> normalise;

    // A fresh agent on a fresh card (`on`, the fixture's by default) started with `cfg`.
    outcome fresh(const json &cfg, const json &on = json()) const
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", on.is_null() ? card : on);
        dir.write_doc("config", cfg);
        std::unique_ptr<e2e::process> p;
        outcome out = settle(dir, cfg, &p);
        EXPECT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
        p->wait_exit();
        return out;
    }

    // Started with `first`, stopped (or killed), started again with `last`: compared with a fresh
    // start of `last`, part by part. `before_end`, when given, runs on the first agent before it
    // ends; the fresh start is then made on `fresh_card` (the card as `before_end` leaves it).
    void expect_as_fresh(const json &first, const json &last, bool kill,
                         const std::function<void(e2e::process &)> &before_end = nullptr,
                         const json &fresh_card = json()) const
    {
        const outcome want = fresh(last, fresh_card.is_null() ? card : fresh_card);
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        dir.write_doc("config", first);
        std::unique_ptr<e2e::process> p;
        (void)settle(dir, first, &p);
        if (before_end)
            before_end(*p);
        if (kill) {
            p->kill(SIGKILL);
            p->wait_exit();
        } else {
            ASSERT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
            EXPECT_EQ(p->wait_exit(), 0) << p->output();
        }
        dir.write_doc("config", last);
        const outcome got = settle(dir, last, &p);
        EXPECT_EQ(got.answers, want.answers);
        EXPECT_EQ(e2e::has_line(got.syslog, "QOS_EA_MODIFY"),
                  e2e::has_line(want.syslog, "QOS_EA_MODIFY"))
            << got.syslog.dump();
        for (auto it = want.view.begin(); it != want.view.end(); ++it) {
            const json g = got.view.value(it.key(), json());
            EXPECT_TRUE(g == it.value()) << it.key() << ": " << json::diff(it.value(), g).dump();
        }
        EXPECT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
        p->wait_exit();
    }

    static json with_attachments(json cfg, const json &atts)
    {
        cfg["attachments"] = atts;
        return cfg;
    }
};

// Attachments of every kind that comes back through a placeholder when the checkpoint holds no
// record of it (configured while the agent was down, or attached by a start killed or stopped
// after it was refused), with a policy programming refuses (two mark types): the restart's own
// replay answers the refusal, as a fresh start's does, and nothing of it is held. The replay used
// to answer these done and leave them to mark-and-sweep, whose refusal only a second replay, ten
// seconds on, told the interface manager.
TEST_F(RestartRefusalE2e, AnAttachmentProgrammingRefusesIsRefusedByTheReplayOfEveryKind)
{
    add_line_policies();
    json line = e2e::attachment("0x5001", IM_CAPS_EGRESS, "line", 65, 0x1100, 25);
    json subscriber_parent = demo_attachment("0x1100", IM_CAPS_EGRESS);
    subscriber_parent["hdr"]["attach_flags"] = 0x20;
    json pwhe_sub_egress = demo_attachment("0x6010", IM_CAPS_INGRESS);
    pwhe_sub_egress["caps"] = IM_CAPS_EGRESS;
    const json refused[] = {
        with_policy(line, "marks-two-types"),
        with_policy(subscriber_parent, "marks-two-types"),
        with_policy(demo_attachment("0x6000", IM_CAPS_EGRESS), "marks-two-types"),
        with_policy(demo_attachment("0x6010", IM_CAPS_INGRESS), "marks-two-types"),
        with_policy(pwhe_sub_egress, "marks-two-types"),
        with_policy(demo_attachment("0x3010", IM_CAPS_EGRESS), "marks-two-types"),
        with_policy(demo_attachment("0x4000", IM_CAPS_INGRESS), "marks-two-types"),
    };
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    for (const json &att : refused) {
        for (bool kill : {false, true}) {
            SCOPED_TRACE(att.dump() + (kill ? ", killed" : ", stopped"));
            const json last = with_attachments(config, json::array({other, att}));
            expect_as_fresh(with_attachments(config, json::array({other})), last, kill);
            expect_as_fresh(last, last, kill);
        }
    }
}

// The same refusal where the placeholder's attach depends on what the replay or mark-and-sweep
// applies: a policy two attachments share, a port a PWHE interface is pinned to (sent before or
// after the PWHE), a VLAN or bundle sub-interface whose parent's policy changed while the agent
// was down.
TEST_F(RestartRefusalE2e, AnAttachmentProgrammingRefusesIsRefusedByTheReplayBesideOthers)
{
    config["policy_maps"]["shaper"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 50 gbps"}}}}}};
    json edited = config;
    edited["policy_maps"]["shaper"]["classes"][0]["actions"] = {"shape average 40 gbps"};
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    const json pwhe = demo_attachment("0x6000", IM_CAPS_EGRESS);
    const json port = e2e::attachment("0x1000", IM_CAPS_EGRESS, "marks-two-types", 19);
    const json port_shaper = e2e::attachment("0x1000", IM_CAPS_EGRESS, "shaper", 19);
    const json bundle_shaper =
        e2e::with_members(e2e::attachment("0x2000", IM_CAPS_EGRESS, "shaper", 3));
    const json sub = with_policy(demo_attachment("0x1110", IM_CAPS_EGRESS), "marks-two-types");
    const json bundle_sub = e2e::with_members(
        e2e::attachment("0x2010", IM_CAPS_EGRESS, "marks-two-types", 25, 0x2000, 3));
    struct road_case {
        const char *name;
        json first, last;
    };
    const road_case cases[] = {
        {"a policy two placeholders share", with_attachments(config, json::array({other})),
         with_attachments(
             config,
             json::array({other,
                          with_policy(demo_attachment("0x1100", IM_CAPS_EGRESS), "marks-two-types"),
                          sub}))},
        {"a port the PWHE is pinned to, after it",
         with_attachments(config, json::array({other, pwhe})),
         with_attachments(config, json::array({other, pwhe, port}))},
        {"a port the PWHE is pinned to, before it",
         with_attachments(config, json::array({other, pwhe})),
         with_attachments(config, json::array({other, port, pwhe}))},
        {"a sub-interface whose parent changed",
         with_attachments(config, json::array({other, port_shaper})),
         with_attachments(edited, json::array({other, port_shaper, sub}))},
        {"a bundle sub-interface whose parent changed",
         with_attachments(config, json::array({other, bundle_shaper})),
         with_attachments(edited, json::array({other, bundle_shaper, bundle_sub}))},
    };
    for (const road_case &c : cases) {
        for (bool kill : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kill ? ", killed" : ", stopped"));
            expect_as_fresh(c.first, c.last, kill);
        }
    }
}

// A single ingress policy edited while the agent was down into one that only sets traffic classes
// (the classification half of a pair): a fresh start refuses it on every interface that carries
// it, in ingress on a port, a sub-interface and a bundle (0x4fad2c00), and before the direction
// on the kinds that take no pair at all, a satellite sub-interface, a BVI and a PWHE
// sub-interface (0x4fad2a00). The restart
// answers the same at its replay and takes off what the interfaces held; it used to answer done
// and leave placeholders shown inconsistent once the re-application was refused, on the BVI and
// the PWHE sub-interface until their refusal was judged by kind alone too.
TEST_F(RestartRefusalE2e, ASinglePolicyEditedIntoATrafficClassSetterWhileDownIsRefusedByTheReplay)
{
    struct kind_case {
        std::vector<const char *> ifhs; // ingress attachments of "mark-in"
        std::vector<qos_rc> refusals;   // a fresh start's answers to them
    };
    const kind_case cases[] = {
        {{"0x1040"}, {ERR_MULTI_INGRESS}},
        {{"0x1110"}, {ERR_MULTI_INGRESS}},
        {{"0x4000"}, {ERR_MULTI_INTF}},
        {{"0x6010"}, {ERR_MULTI_INTF}},
        {{"0x1040", "0x1110", "0x2000", "0x3010", "0x4000", "0x6010"},
         {ERR_MULTI_INGRESS, ERR_MULTI_INGRESS, ERR_MULTI_INGRESS, ERR_MULTI_INTF, ERR_MULTI_INTF,
          ERR_MULTI_INTF}},
    };
    for (const kind_case &c : cases) {
        // Another attachment beside them, so that the restart replays with records saved.
        json atts = json::array({demo_attachment("0x1040", IM_CAPS_EGRESS)});
        json answers = json::array({0u});
        std::string title;
        for (size_t i = 0; i < c.ifhs.size(); i++) {
            atts.push_back(demo_attachment(c.ifhs[i], IM_CAPS_INGRESS));
            answers.push_back(c.refusals[i]);
            title += std::string(" ") + c.ifhs[i];
        }
        SCOPED_TRACE(title);
        json edited = with_attachments(config, atts);
        edited["policy_maps"]["mark-in"] = {
            {"classes",
             {{{"class", "realtime"}, {"actions", {"set traffic-class 1"}}},
              {{"class", "data"}, {"actions", {"set traffic-class 2"}}}}}};
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "killed" : "stopped");
            expect_as_fresh(with_attachments(config, atts), edited, kill);
        }
        const outcome want = fresh(edited);
        EXPECT_EQ(want.answers, json::array({answers}));
    }
}

// A first attach of a policy programming refuses on an interface programmed per member (a bundle,
// a bundle sub-interface, a satellite sub-interface over a redundant ICL) is answered with the
// refusal and leaves nothing, its members' records included; the operator is not told of a
// failed member addition, which only a member joining an attached interface reports.
TEST_F(RestartRefusalE2e, ARefusedAttachOnMembersReportsNoFailedMemberAddition)
{
    card = e2e::with_redundant_icl_satellite(card);
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    const json refused[] = {
        e2e::with_members(e2e::attachment("0x2000", IM_CAPS_EGRESS, "marks-two-types", 3)),
        e2e::with_members(
            e2e::attachment("0x2010", IM_CAPS_EGRESS, "marks-two-types", 25, 0x2000, 3)),
        e2e::with_members(
            e2e::attachment("0x3110", IM_CAPS_EGRESS, "marks-two-types", 25, 0x3100, 89)),
    };
    const outcome alone = fresh(with_attachments(config, json::array({other})));
    for (const json &att : refused) {
        SCOPED_TRACE(att["ifh"].get<std::string>());
        const outcome got = fresh(with_attachments(config, json::array({other, att})));
        EXPECT_EQ(got.answers, json::array({json::array({0, QOS_EA_ERR_MARK_TYPE_MISMATCH})}));
        EXPECT_EQ(got.view["records"], alone.view["records"]);
        EXPECT_EQ(got.view["programmed"], alone.view["programmed"]);
        EXPECT_FALSE(e2e::has_line(got.syslog, "bundle member addition failed"))
            << got.syslog.dump();
    }
}

// The speeds of HundredGigE0/0/0/0 and 0/0/0/1 reported down while the agent runs, below the
// policies of some of their interfaces (the 500 Mbit/s `port-parent` of 0/0/0/1, the 200 Mbit/s
// shaper of a sub-interface of 0/0/0/0): the running agent keeps them attached, shown
// inconsistent, where a fresh card at those speeds refuses them (0x4fe92c00) and holds nothing of
// them (PW-Ether1, pinned to both ports, included). The interface manager keeps the speeds it
// reported, so a restart, clean or killed, must end as that fresh card: the same refusals at its
// replay, nothing held of those interfaces.
TEST_F(RestartRefusalE2e, AnAttachmentASpeedDropPutsAboveItsBandwidthIsRefusedAfterARestart)
{
    const std::pair<uint32_t, uint32_t> speeds[] = {{0x1000, 150000}, {0x1040, 400000}};
    json slow = card;
    for (json &i : slow["interfaces"])
        for (const auto &[port, kbps] : speeds)
            if (plat::json_u64(i["ifh"]) == port)
                i["bandwidth_kbps"] = kbps;
    auto drop = [&speeds](e2e::process &p) {
        for (const auto &[port, kbps] : speeds)
            ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", port}, {"kbps", kbps}})["ok"],
                      true);
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    };
    // PW-Ether1 (`port-parent` too), pinned to both ports, is refused by its members' resolution.
    const json &cfg = config;
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        expect_as_fresh(cfg, cfg, kill, drop, slow);
    }
    const outcome want = fresh(cfg, slow);
    size_t refused = 0;
    for (const json &batch : want.answers)
        for (const json &status : batch)
            refused += status == ERR_SHAPE_ABOVE_PARENT;
    EXPECT_GE(refused, 3u) << want.answers.dump();
}

// Aggregate bundle mode, where Bundle-Ether1.100's policy is resolved on each member at the
// member's speed with the bundle's bandwidth. A member (HundredGigE0/0/0/2) reported down to
// 400 Mbit/s: the policy no longer resolves on it (0x4fad4000) and the running agent keeps it,
// shown inconsistent, where a fresh card refuses it; a restart answered it done (its checks judge
// the bundle's bandwidth) and left a placeholder. The bundle's bandwidth reported down to
// 400 Mbit/s, below the sub-interface's shaper: a first attach lowers the shaper to it, and the
// restart's re-application refused it and left a placeholder. Either road, clean or killed, must
// end as a fresh card at those bandwidths.
TEST_F(RestartRefusalE2e, AnAggregateBundleSubInterfaceEndsAsAFreshStartAfterABandwidthDrop)
{
    config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode"] = 1;
    const json &cfg = config;
    for (const auto &[port, code] :
         {std::pair{0x1080u, ERR_PIR_GAP}, std::pair{0x2000u, qos_rc(QOS_EA_OK)}}) {
        json slow = card;
        for (json &i : slow["interfaces"])
            if (plat::json_u64(i["ifh"]) == port)
                i["bandwidth_kbps"] = 400000;
        auto drop = [ifh = port](e2e::process &p) {
            ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", ifh}, {"kbps", 400000}})["ok"],
                      true);
            ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
        };
        for (bool kill : {false, true}) {
            SCOPED_TRACE(std::string(port == 0x2000 ? "Bundle-Ether1" : "HundredGigE0/0/0/2") +
                         (kill ? ", killed" : ", stopped"));
            expect_as_fresh(cfg, cfg, kill, drop, slow);
        }
        const outcome want = fresh(cfg, slow);
        size_t met = 0;
        for (const json &batch : want.answers)
            for (const json &status : batch)
                met += status == code;
        EXPECT_GE(met, 1u) << want.answers.dump();
    }
}

// PW-Ether1 attached, then its policy replaced while the agent is down: by one programming
// refuses (two mark types), or by one that programs. Its restored records ran the old policy, so
// the replay takes them off and attaches the new policy as a first attach: the refusal is the
// replay's answer and nothing of PW-Ether1 egress is held, as on a fresh start, where the replay
// used to answer done and leave a placeholder to mark-and-sweep; the policy that programs ends
// programmed as a fresh start programs it.
TEST_F(RestartRefusalE2e, APwheInterfaceWhosePolicyWasReplacedWhileDownEndsAsAFreshStart)
{
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    const json pwhe = demo_attachment("0x6000", IM_CAPS_EGRESS);
    const json first = with_attachments(config, json::array({other, pwhe}));
    for (const char *policy : {"marks-two-types", "sub-parent"}) {
        const json last = with_attachments(config, json::array({other, with_policy(pwhe, policy)}));
        for (bool kill : {false, true}) {
            SCOPED_TRACE(std::string(policy) + (kill ? ", killed" : ", stopped"));
            expect_as_fresh(first, last, kill);
        }
    }
}

// The two subscriber lines of a shared instance given new policies while the agent is down: a
// fresh start binds the instance to the first line's policy when programming takes it (and
// refuses the second line's other policy QOS_EA_ERR_SPI_POLICY_MISMATCH), else to the second
// line's. The restart used to keep the first line for mark-and-sweep, answered done, and refuse
// the second beside the policy programming then refused, leaving the instance to neither.
// (An instance made again takes the next free id, which a fresh start has not used yet.)
TEST_F(RestartRefusalE2e, TheLinesOfASharedInstanceGivenNewPoliciesWhileDownEndAsAFreshStart)
{
    add_line_policies();
    config["policy_maps"]["line-b"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 50 mbps"}}}}}};
    const json parent = demo_attachment("0x1100", IM_CAPS_EGRESS);
    auto line = [](const char *ifh, const char *policy) {
        json a = e2e::attachment(ifh, IM_CAPS_EGRESS, policy, 65, 0x1100, 25);
        a["hdr"]["instance_name"] = "line-shared";
        return a;
    };
    normalise = [](outcome &o) {
        for (json &r : o.view["records"])
            if (r.value("instance_id", 0u) != 0)
                for (const char *id : {"instance_id", "qos_ifh", "tm_key"})
                    r.erase(id);
        std::sort(o.view["records"].begin(), o.view["records"].end());
    };
    const json first = with_attachments(
        config, json::array({parent, line("0x5001", "line"), line("0x5002", "line")}));
    struct lines_case {
        const char *first_line, *second_line;
    };
    for (const lines_case &c : {lines_case{"marks-two-types", "line-b"},
                                lines_case{"line-b", "line"}, lines_case{"line-b", "line-b"}}) {
        const json last = with_attachments(
            config,
            json::array({parent, line("0x5001", c.first_line), line("0x5002", c.second_line)}));
        for (bool kill : {false, true}) {
            SCOPED_TRACE(std::string(c.first_line) + ", " + c.second_line +
                         (kill ? ", killed" : ", stopped"));
            expect_as_fresh(first, last, kill);
        }
    }
}

// A single policy replaced while the agent is down, on every kind, by one a first attach refuses:
// a policer whose colours mark two types (programming, 0x4fad3c00), layer-2 marking on a BVI
// (0x4fd29200), CoS on a PWHE sub-interface (0x4fe12a00), a pair on a kind that takes none
// (0x4fad2a00). The restored record ran the old policy, so the replay takes it off and attaches the
// new one as a first attach: it answers the refusal and holds nothing of the old policy, where it
// used to answer done and leave mark-and-sweep a placeholder once the re-application was refused.
// The new policy held by an attachment made while down (a placeholder mark-and-sweep applies) is
// tried as a first attach and, when it programs, handed to mark-and-sweep beside it.
TEST_F(RestartRefusalE2e, ASinglePolicyReplacedWhileDownEndsAsAFreshStartOnEveryKind)
{
    e2e::add_pair_policies(config);
    auto pair_on = [](json att) {
        att["hdr"]["policy_name"] = "pair-queue";
        att["second_policy"] = "pair-mark";
        return att;
    };
    const json other = demo_attachment("0x1100", IM_CAPS_EGRESS);
    const json port = demo_attachment("0x1040", IM_CAPS_EGRESS);
    struct replace_case {
        const char *name;
        json before;   // the attachment the first start holds, beside `other`
        json after;    // the same attachment at the restart
        json added;    // an attachment made while down beside it, or null
        json answered; // a fresh start's answers (other, after, added)
    };
    const replace_case cases[] = {
        {"a port, two mark types", port, with_policy(port, "marks-two-types"), json(),
         json::array({0u, QOS_EA_ERR_MARK_TYPE_MISMATCH})},
        {"a port's ingress, two mark types", demo_attachment("0x1040", IM_CAPS_INGRESS),
         with_policy(demo_attachment("0x1040", IM_CAPS_INGRESS), "marks-two-types"), json(),
         json::array({0u, QOS_EA_ERR_MARK_TYPE_MISMATCH})},
        {"a VLAN sub-interface, two mark types", demo_attachment("0x1110", IM_CAPS_EGRESS),
         with_policy(demo_attachment("0x1110", IM_CAPS_EGRESS), "marks-two-types"), json(),
         json::array({0u, QOS_EA_ERR_MARK_TYPE_MISMATCH})},
        {"a satellite sub-interface, a pair", demo_attachment("0x3010", IM_CAPS_EGRESS),
         pair_on(demo_attachment("0x3010", IM_CAPS_EGRESS)), json(),
         json::array({0u, ERR_MULTI_INTF})},
        {"a BVI, layer-2 marking", demo_attachment("0x4000", IM_CAPS_INGRESS),
         with_policy(demo_attachment("0x4000", IM_CAPS_INGRESS), "marks-two-types"), json(),
         json::array({0u, ERR_BVI_L2_MARK})},
        {"a PWHE sub-interface, CoS", demo_attachment("0x6010", IM_CAPS_INGRESS),
         with_policy(demo_attachment("0x6010", IM_CAPS_INGRESS), "marks-two-types"), json(),
         json::array({0u, ERR_IN_COS})},
        {"a PWHE interface, a pair", demo_attachment("0x6000", IM_CAPS_EGRESS),
         pair_on(demo_attachment("0x6000", IM_CAPS_EGRESS)), json(),
         json::array({0u, ERR_MULTI_INTF})},
        {"a port, two mark types an attachment made while down holds", port,
         with_policy(port, "marks-two-types"),
         with_policy(demo_attachment("0x1110", IM_CAPS_EGRESS), "marks-two-types"),
         json::array({0u, QOS_EA_ERR_MARK_TYPE_MISMATCH, QOS_EA_ERR_MARK_TYPE_MISMATCH})},
        {"a port, a shaper an attachment made while down holds", port,
         with_policy(port, "sub-parent"),
         with_policy(demo_attachment("0x1110", IM_CAPS_EGRESS), "sub-parent"),
         json::array({0u, 0u, 0u})},
    };
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.before.is_null());
        const json first = with_attachments(config, json::array({other, c.before}));
        json atts = json::array({other, c.after});
        if (!c.added.is_null())
            atts.push_back(c.added);
        const json last = with_attachments(config, atts);
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "killed" : "stopped");
            expect_as_fresh(first, last, kill);
        }
        EXPECT_EQ(fresh(last).answers, json::array({c.answered}));
    }
}

// `port-parent` (HundredGigE0/0/0/1 and PW-Ether1 egress) edited while the agent is down to shape
// at 50 Mbps, below the 80 Mbps peak rate of the policer of its child's class business: a fresh
// start refuses both (0x4fe91e00). Their restored records ran the old version, so the replay
// resolves the new one as a first attach would and answers that refusal, where it used to answer
// done and keep them shown inconsistent (the port's restored record did not know its kind yet;
// PW-Ether1 sharing its policy with the port did not take the road of a first attach).
TEST_F(RestartRefusalE2e, APolicyEditedWhileDownBelowItsChildsPeakRateIsRefusedByTheReplay)
{
    // Both, then PW-Ether1 alone beside another port: its restored record then holds the only
    // `port-parent`, and the answer must not depend on which road the replay takes.
    const json both = json::array(
        {demo_attachment("0x1040", IM_CAPS_EGRESS), demo_attachment("0x6000", IM_CAPS_EGRESS)});
    const json pwhe_alone =
        json::array({with_policy(demo_attachment("0x1040", IM_CAPS_EGRESS), "sub-parent"),
                     demo_attachment("0x6000", IM_CAPS_EGRESS)});
    const std::pair<json, json> cases[] = {
        {both, json::array({ERR_PIR_ABOVE_PARENT, ERR_PIR_ABOVE_PARENT})},
        {pwhe_alone, json::array({0u, ERR_PIR_ABOVE_PARENT})},
    };
    for (const auto &[atts, answers] : cases) {
        SCOPED_TRACE(atts.dump());
        const json first = with_attachments(config, atts);
        json last = first;
        last["policy_maps"]["port-parent"]["classes"][0]["actions"][0] = "shape average 50 mbps";
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "killed" : "stopped");
            expect_as_fresh(first, last, kill);
        }
        const outcome want = fresh(last);
        EXPECT_EQ(want.answers, json::array({answers}));
    }
}

// PW-Ether1 and PW-Ether1.10 in egress with policies that are no aggregate shapers: a fresh start
// attaches whichever of the two the interface manager sends first and refuses the other beside it
// (QOS_EA_ERR_PWHE_NOT_AGG_SHAPER). After a restart the replay meets one of them as a restored
// record and the other without one; the one sent first (or alone, the other removed while the
// agent was down) must be attached and the other refused, as on a fresh start. The replay used to
// judge by the restored record whatever the order: it kept PW-Ether1 and answered PW-Ether1.10
// done as a placeholder refused after the replay, or refused PW-Ether1 beside PW-Ether1.10's
// record.
TEST_F(RestartRefusalE2e, APwheInterfaceAndItsSubInterfaceEndInTheOrderOfAFreshStart)
{
    config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress"] = 2;
    const json other = with_policy(demo_attachment("0x1040", IM_CAPS_EGRESS), "sub-parent");
    const json pwhe = with_policy(demo_attachment("0x6000", IM_CAPS_EGRESS), "sub-parent");
    json sub = with_policy(demo_attachment("0x6010", IM_CAPS_INGRESS), "sub-parent");
    sub["caps"] = IM_CAPS_EGRESS;
    const uint32_t refused = QOS_EA_ERR_PWHE_NOT_AGG_SHAPER;
    struct order_case {
        const char *name;
        json first, last, answers; // `answers`: a fresh start's, in the order of `last`
    };
    const order_case cases[] = {
        {"the sub-interface sent ahead of the restored PWHE interface", json::array({other, pwhe}),
         json::array({other, sub, pwhe}), json::array({0u, 0u, refused})},
        {"the sub-interface, the restored PWHE interface removed", json::array({other, pwhe}),
         json::array({other, sub}), json::array({0u, 0u})},
        {"the PWHE interface sent ahead of the restored sub-interface", json::array({other, sub}),
         json::array({other, pwhe, sub}), json::array({0u, 0u, refused})},
        {"the PWHE interface, the restored sub-interface removed", json::array({other, sub}),
         json::array({other, pwhe}), json::array({0u, 0u})},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.name);
        const json first = with_attachments(config, c.first);
        const json last = with_attachments(config, c.last);
        EXPECT_EQ(fresh(last).answers, json::array({c.answers}));
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "killed" : "stopped");
            expect_as_fresh(first, last, kill);
        }
    }
}

// A port or bundle and its sub-interface given policies that refuse each other in one direction
// (neither a port shaper): a fresh start attaches whichever the interface manager sends first and
// refuses the other (QOS_EA_ERR_BINDING_REFUSED). Here the parent held its policy and the
// sub-interface was refused beside it; the parent's attachment was then removed and made again,
// so the interface manager now sends the sub-interface first. The replay used to keep the
// restored parent and refuse the sub-interface, where a fresh start holds the sub-interface's
// policy and refuses the parent's.
TEST_F(RestartRefusalE2e, AParentAndItsSubInterfaceEndInTheOrderOfAFreshStart)
{
    json port = demo_attachment("0x1040", IM_CAPS_INGRESS);
    port["ifh"] = "0x1000";
    const json sub = demo_attachment("0x1110", IM_CAPS_INGRESS);
    const json bundle = demo_attachment("0x2000", IM_CAPS_INGRESS);
    json bundle_sub = with_policy(demo_attachment("0x2010", IM_CAPS_EGRESS), "mark-in");
    bundle_sub["caps"] = IM_CAPS_INGRESS;
    const uint32_t refused = QOS_EA_ERR_BINDING_REFUSED;
    struct order_case {
        const char *name;
        json parent, sub;
    };
    const order_case cases[] = {
        {"a port and its VLAN sub-interface", port, sub},
        {"a bundle and its sub-interface", bundle, bundle_sub},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.name);
        const json first = with_attachments(config, json::array({c.parent, c.sub}));
        const json last = with_attachments(config, json::array({c.sub, c.parent}));
        ASSERT_EQ(fresh(first).answers, json::array({json::array({0u, refused})}));
        ASSERT_EQ(fresh(last).answers, json::array({json::array({0u, refused})}));
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "killed" : "stopped");
            expect_as_fresh(first, last, kill);
        }
    }
}

// A subscriber line under a port whose policy (a shaper over its classes, no port shaper) refused
// it, the port's policy then replaced while the agent was down by one its verification refuses:
// the interface manager now sends the line ahead of the port. A fresh start attaches the line
// against the port's speed and refuses the port. The replay used to judge the line beside the
// port's restored record and refuse it (QOS_EA_ERR_NOT_PORT_SHAPER).
TEST_F(RestartRefusalE2e, ALineUnderAPortWhosePolicyIsRefusedEndsAsAFreshStart)
{
    add_line_policies();
    const json line = e2e::attachment("0x5001", IM_CAPS_EGRESS, "line", 65, 0x1100, 25);
    const json port = e2e::attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19);
    const json first = with_attachments(config, json::array({port, line}));
    const json last =
        with_attachments(config, json::array({line, with_policy(port, "four-levels")}));
    const json answers = fresh(last).answers;
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].size(), 2u);
    EXPECT_EQ(answers[0][0], 0u);
    EXPECT_NE(answers[0][1], 0u);
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        expect_as_fresh(first, last, kill);
        // And at the start after: the restart's own configuration is the first one now.
        expect_as_fresh(last, last, kill);
    }
}

} // namespace
