// Attachments the checkpoint does not hold when the interface manager replays them after a
// restart: each waits as a placeholder until the hardware is reconciled, and mark-and-sweep then
// attaches it as a fresh attach would, with the members and the parent the attach needs. The
// batch killed before the attachment's record was saved attaches another interface first, so that
// the restart finds other records saved and the attachment none.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "tests/support/agent_requests.h"
#include "tests/support/kill_restart.h"
#include "tests/support/restart_reapply.h"

namespace
{

using plat::json;

class RestartPlaceholderE2e : public e2e::restart_reapply_test
{
  protected:
    RestartPlaceholderE2e() : restart_reapply_test(KORVANE_BIN) {}

    // Puts a subscriber line `ifh` of mapped kind `pm_type` under `parent` of the main interface
    // `main_ifh` on the card, with micro-IDB indexes nobody else uses, and the line policies in
    // the configuration; answers its egress attachment of the policy "line", not configured.
    json add_subscriber(const char *ifh, uint32_t pm_type, const char *main_ifh, uint32_t parent,
                        const char *port, uint32_t uidb)
    {
        card["interfaces"].push_back({{"ifh", ifh},
                                      {"name", std::string("subscriber-") + ifh},
                                      {"im_type", 65},
                                      {"np", 0},
                                      {"pm_type", pm_type},
                                      {"virtual", true},
                                      {"port", port},
                                      {"bandwidth_kbps", 100000000}});
        card["subscribers"].push_back({{"ifh", ifh},
                                       {"np", 0},
                                       {"subslot", 0},
                                       {"port", 0},
                                       {"main_ifh", main_ifh},
                                       {"parent_ifh", parent},
                                       {"uidb_in", uidb},
                                       {"uidb_out", uidb + 100}});
        add_line_policies();
        return e2e::attachment(ifh, IM_CAPS_EGRESS, "line", 65, parent, 25);
    }

    // A line under a sub-interface of each road (VLAN, bundle, PWHE) and that sub-interface as
    // the line's subscriber parent.
    enum road { VLAN, BUNDLE, PWHE };
    struct parent_case {
        const char *name, *line, *main, *parent, *port;
        uint32_t pm_type, parent_ifh, uidb;
        road kind;
    };
    static constexpr parent_case parent_cases[] = {
        {"VLAN sub-interface", "0x5003", "0x1000", "0x1110", "0x000000",
         TSR_PM_MAPPED_IFT_SUBSCRIBER, 0x1110, 104, VLAN},
        {"bundle sub-interface", "0x5004", "0x2000", "0x2010", "0x000002",
         TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, 0x2010, 105, BUNDLE},
        {"PWHE sub-interface", "0x5005", "0x6000", "0x6010", "0x000000",
         TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER, 0x6010, 106, PWHE},
    };

    // Puts the case's line on the demo card (the card as the fixture made it otherwise) and
    // answers its egress attachment of "line" and its parent's attachment, egress, with the
    // demo's policy of the parent.
    std::pair<json, json> line_and_parent(const parent_case &c)
    {
        if (base_card_.is_null())
            base_card_ = card;
        card = base_card_;
        json line = add_subscriber(c.line, c.pm_type, c.main, c.parent_ifh, c.port, c.uidb);
        if (c.kind == BUNDLE) {
            card["interfaces"].back()["lag_id"] = 1;
            line = e2e::with_members(line);
        }
        // The demo attaches its PWHE sub-interface in ingress only: its member lists serve here.
        json parent = demo_attachment(c.parent, c.kind == PWHE ? IM_CAPS_INGRESS : IM_CAPS_EGRESS);
        if (c.kind == PWHE) {
            parent["caps"] = IM_CAPS_EGRESS;
            line["repl_type"] = parent["repl_type"];
            line["latest"] = parent["latest"];
        }
        return {line, parent};
    }

    // A batch of the case's line, then its parent with a queuing-only subscriber-parent policy.
    json line_then_parent(const parent_case &c)
    {
        config["policy_maps"]["parent-queue"] = {
            {"classes",
             {{{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
        auto [line, parent] = line_and_parent(c);
        parent["hdr"]["policy_name"] = "parent-queue";
        parent["hdr"]["attach_flags"] = 0x20; // a subscriber parent
        return json::array({line, parent});
    }

    // A batch of the case's parent with a policy of its own that is no subscriber-parent policy,
    // then its line, both in direction `caps`: a queuing policy each in egress, marking in
    // ingress.
    json parent_then_line(const parent_case &c, int caps)
    {
        auto [line, parent] = line_and_parent(c);
        bool egress = caps == IM_CAPS_EGRESS;
        parent["caps"] = line["caps"] = caps;
        parent["hdr"]["policy_name"] = egress ? "sub-parent" : "mark-in";
        line["hdr"]["policy_name"] = egress ? "line" : "mark-in";
        return json::array({parent, line});
    }

    // The line and its parent of `atts` (from line_then_parent()) settle programmed as wanted,
    // and the audit finds nothing.
    void expect_whole(e2e::process &p, const json &atts, const json &want_line,
                      const json &want_parent) const
    {
        wait_settled(p, atts);
        json got = programmed(p, atts[1]);
        EXPECT_EQ(got, want_parent) << json::diff(want_parent, got).dump(1);
        got = programmed(p, atts[0]);
        EXPECT_EQ(got, want_line) << json::diff(want_line, got).dump(1);
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(p, card, records_of(atts)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
    }

    // A port and a bundle with a policy that is no port shaper, each with a sub-interface whose
    // own policy it refuses (0x4fe17c00) in the same direction: {parent, sub-interface}.
    static std::vector<std::pair<json, json>> refusing_parents()
    {
        return {
            {e2e::attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19),
             e2e::attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19)},
            {e2e::with_members(e2e::attachment("0x2000", IM_CAPS_EGRESS, "port-parent", 3)),
             e2e::with_members(
                 e2e::attachment("0x2010", IM_CAPS_EGRESS, "sub-parent", 25, 0x2000, 3))},
        };
    }

    // The answers to the replay's first `count` records, over as many replies as its batches
    // took.
    static json replay_statuses(e2e::process &p, size_t count)
    {
        json got = json::array();
        for (size_t n = 0; got.size() < count; n++) {
            json status = reply(p, IM_CMD_CAPS_ADD, n)["status"];
            if (!status.is_array())
                break;
            for (const json &st : status)
                got.push_back(st);
        }
        return got;
    }

    // Starts the agent in `dir` with `before` configured, kills it (-9) once its replay was
    // answered, and starts it again with `after` (replayed in batches of `batch_size` records,
    // 0: one batch): the restarted agent, its replay answered `want` and settled with `kept`
    // held.
    std::unique_ptr<e2e::process> restarted(const e2e::runtime_dir &dir, const json &before,
                                            const json &after, const json &want, const json &kept,
                                            uint32_t batch_size = 0)
    {
        dir.write_doc("card", card);
        configure(dir, before);
        {
            e2e::process p(bin, dir);
            EXPECT_EQ(start(p, true)["status"].size(), before.size()) << p.output();
            p.kill(SIGKILL);
            p.wait_exit();
        }
        if (batch_size)
            config["replay_batch_size"] = batch_size;
        configure(dir, after);
        config.erase("replay_batch_size");
        auto p = std::make_unique<e2e::process>(bin, dir);
        EXPECT_EQ(replay_statuses(*p, want.size()), want) << p->output();
        wait_settled(*p, kept);
        e2e::poll(*p, {{"cmd", "ready"}},
                  [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        return p;
    }

  private:
    json base_card_;
};

// A line under the bundle sub-interface Bundle-Ether1.100 (which holds no policy) is programmed on
// the bundle's members, which only the interface manager's message names: the placeholder keeps
// them by slot, and the re-application attaches the line on each under the placeholder parent
// its attach makes.
TEST_F(RestartPlaceholderE2e, ABundleSubscriberKilledBeforeItsRecordComesBackThroughAPlaceholder)
{
    json att = add_subscriber("0x5003", TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, "0x2000", 0x2010,
                              "0x000002", 104);
    card["interfaces"].back()["lag_id"] = 1;
    config["attachments"].push_back(e2e::with_members(att));
    EXPECT_GT(
        kill_during_attach("0x5003", IM_CAPS_EGRESS, demo_attachment("0x1040", IM_CAPS_EGRESS)), 0);
}

// A line under the PWHE sub-interface PW-Ether1.10 is programmed on the pin-down members the
// message lists: the placeholder keeps them in the message's order.
TEST_F(RestartPlaceholderE2e, APwheSubscriberKilledBeforeItsRecordComesBackThroughAPlaceholder)
{
    json att = add_subscriber("0x5004", TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER, "0x6000", 0x6010,
                              "0x000000", 105);
    att["repl_type"] = 1;
    att["latest"] = {0x1000, 0x1040};
    config["attachments"].push_back(att);
    EXPECT_GT(
        kill_during_attach("0x5004", IM_CAPS_EGRESS, demo_attachment("0x1040", IM_CAPS_EGRESS)), 0);
}

// The satellite 0x3100 whose ICL is the redundant bundle Bundle-Ether1 is programmed on the ICL
// bundle's members: the placeholder keeps them by slot.
TEST_F(RestartPlaceholderE2e,
       ASatelliteMainOverARedundantIclKilledBeforeItsRecordComesBackThroughAPlaceholder)
{
    card = e2e::with_redundant_icl_satellite(card);
    // Its own micro-IDB indexes, which the card helper leaves to the sub-interface.
    for (json &itf : card["interfaces"])
        if (itf["ifh"] == "0x3100") {
            itf["uidb_index_in"] = 159;
            itf["uidb_index_out"] = 259;
            itf["uidb_nps"] = {0, 1};
        }
    config["attachments"].push_back(
        e2e::with_members(e2e::attachment("0x3100", IM_CAPS_EGRESS, "port-parent", 89)));
    EXPECT_GT(
        kill_during_attach("0x3100", IM_CAPS_EGRESS, demo_attachment("0x4000", IM_CAPS_INGRESS)),
        0);
}

// A PWHE attachment whose message carries no member lists attaches without pin-down members, the
// underlying-interface batches bringing them later: its placeholder keeps an empty list, and the
// re-application attaches it without members as that attach does.
TEST_F(RestartPlaceholderE2e, APwheAttachmentListingNoMemberComesBackThroughAPlaceholder)
{
    for (json &a : config["attachments"])
        if (a["ifh"] == "0x6000" || a["ifh"] == "0x6010") {
            a.erase("repl_type");
            a.erase("latest");
        }
    expect_pwhe_placeholders();
}

// The re-application takes the road of a policy edit that removes and adds its targets: a class
// added to the line's child policy re-attaches the PWHE line on both pin-down members.
TEST_F(RestartPlaceholderE2e, APwheSubscriberIsAttachedAgainByAnEditOfItsPolicy)
{
    json att = add_subscriber("0x5004", TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER, "0x6000", 0x6010,
                              "0x000000", 105);
    att["repl_type"] = 1;
    att["latest"] = {0x1000, 0x1040};
    const json want = reference(json::array({att}));
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    configure(dir, json::array({att}));
    e2e::process p(bin, dir);
    ASSERT_EQ(start(p, true)["status"], json::array({0}));
    e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    json child = config["policy_maps"]["line-child"];
    json video = {{"class", "video"}, {"actions", {"shape average 10 percent"}}};
    child["classes"].insert(child["classes"].begin(), video);
    json ans = p.request({{"cmd", "policy_map_set"},
                          {"name", "line-child"},
                          {"def", child},
                          {"list_targets", true}});
    ASSERT_EQ(ans["ok"], true) << ans.dump();
    for (const json &t : ans["targets"])
        EXPECT_EQ(t["outcome"], "applied") << t.dump();
    json got = programmed(p, att);
    EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
}

// The same line under a bundle sub-interface that carries a subscriber-parent policy, the parent
// first in the batch: a kill before either record is whole brings both back for re-application,
// which must attach the parent before the line (a line attached first makes a placeholder parent,
// and the parent's attach found it in its way, answered ok and attached nothing).
TEST_F(RestartPlaceholderE2e, ABundleSubscriberAndItsParentKilledInTheirBatchComeBackWhole)
{
    json att = add_subscriber("0x5003", TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, "0x2000", 0x2010,
                              "0x000002", 104);
    card["interfaces"].back()["lag_id"] = 1;
    config["attachments"].push_back(e2e::with_members(att));
    config["policy_maps"]["parent-queue"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
    json parent = demo_attachment("0x2010", IM_CAPS_EGRESS);
    parent["hdr"]["policy_name"] = "parent-queue";
    parent["hdr"]["attach_flags"] = 0x20; // a subscriber parent
    EXPECT_GT(kill_during_attach("0x5003", IM_CAPS_EGRESS, parent), 0);
}

// A line and its subscriber parent replayed in one caps-add batch at a start without checkpoint,
// the line first: the line's attach makes a placeholder parent, and the parent's own attach must
// take it over and program its policy, then come back whole from a restart. Before the take-over
// the VLAN sub-interface's parent was answered 17 (the store's key taken by the placeholder), the
// bundle sub-interface's answered 0 with nothing programmed on its members, and the PWHE
// sub-interface's was answered 17 too, left a placeholder with nothing programmed.
TEST_F(RestartPlaceholderE2e, ASubscriberParentReplayedAfterItsLineIsProgrammed)
{
    for (const parent_case &c : parent_cases) {
        SCOPED_TRACE(c.name);
        const json atts = line_then_parent(c);
        const json want_parent = reference(json::array({atts[1]}));
        const json want_line = reference(json::array({atts[1], atts[0]}));
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, atts);
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "after a restart" : "first start");
            e2e::process p(bin, dir);
            EXPECT_EQ(start(p, true)["status"], json::array({0, 0}));
            expect_whole(p, atts, want_line, want_parent);
            p.kill(SIGKILL);
            p.wait_exit();
        }
    }
}

// The same replay at a first start killed after each of its checkpoint writes. A restart that
// finds neither record replays both as placeholders, and the re-application attaches the parent
// as a subscriber parent again (it was attached as a plain sub-interface, which the line then
// took for a parent without a policy: shown a placeholder, flag 0x1000). One that finds the
// line's record but not its parent's has the restore make the placeholder parent, which the
// parent's replayed attach takes over as at a first start and mark-and-sweep keeps (it swept it
// before). A VLAN line whose record was saved half programmed was never attached again (its
// re-application took it for a line on a bundle, the card marking it virtual), and one whose
// parent was saved half programmed made the parent's re-application fail (its lines still hung
// from it) and the agent restart over and over. A bundle line saved before its members was
// swept (its restored placeholder parent filed under no bundle) and, once kept, attached on no
// member, as was its parent.
TEST_F(RestartPlaceholderE2e, ASubscriberParentAndItsLineKilledInTheirReplayComeBackWhole)
{
    for (const parent_case &c : parent_cases) {
        SCOPED_TRACE(c.name);
        const json atts = line_then_parent(c);
        const json want_parent = reference(json::array({atts[1]}));
        const json want_line = reference(json::array({atts[1], atts[0]}));
        int killed_runs = 0;
        for (int nth = 1; nth < 200; nth++) {
            SCOPED_TRACE("killed after checkpoint write " + std::to_string(nth));
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, atts);
            {
                e2e::process p(bin, dir);
                ASSERT_TRUE(p.wait_ready()) << p.output();
                json fault = {{"cmd", "fault"}, {"call", e2e::CHKPT_KILL.call}, {"nth", nth}};
                EXPECT_EQ(p.request(fault)["ok"], true);
                p.request({{"cmd", "uidb_server"}, {"state", "up"}});
                p.request({{"cmd", "prm_server"}, {"state", "up"}});
                if (p.wait_exit(5000) != e2e::CHKPT_KILL.exit_code) {
                    p.kill(SIGKILL);
                    p.wait_exit();
                    break; // the replay needs fewer writes: every kill point was visited
                }
            }
            killed_runs++;
            e2e::process p(bin, dir);
            json status = start(p, true)["status"];
            EXPECT_EQ(status, json::array({0, 0}));
            expect_whole(p, atts, want_line, want_parent);
            p.kill(SIGKILL);
            p.wait_exit();
            if (HasFailure())
                return;
        }
        EXPECT_GT(killed_runs, 2);
    }
}

// A PWHE sub-interface parent whose take-over fails at a platform call (out of memory at each
// call in turn) gives its record back as the line's placeholder parent: the line stays
// programmed under it, nothing of the parent stays on the line card or in the tables, and a
// detach of the line leaves a fresh card.
TEST_F(RestartPlaceholderE2e, AFailedTakeOverOfAPwheParentGivesItsPlaceholderBack)
{
    const json atts = line_then_parent(parent_cases[2]);
    const json want_line = reference(json::array({atts[0]}));
    json empty;
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        e2e::process p(bin, dir);
        start(p, false);
        empty = snapshot(p);
    }
    int failed = 0;
    for (const char *call : {"km_cm_program_policy", "rvp_prm_srh_qos_intf_add"}) {
        for (int nth = 1; nth < 16; nth++) {
            SCOPED_TRACE(std::string(call) + " call " + std::to_string(nth));
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, atts);
            e2e::process p(bin, dir);
            ASSERT_TRUE(p.wait_ready()) << p.output();
            json fault = {{"cmd", "fault"}, {"call", call}, {"nth", nth}, {"code", 0x4fe10200}};
            ASSERT_EQ(p.request(fault)["ok"], true);
            json status = start(p, true)["status"];
            json query = {{"cmd", "fault"}, {"call", call}, {"query", true}};
            bool reached = p.request(query)["pending"] == false;
            e2e::poll(p, {{"cmd", "ready"}},
                      [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
            if (status[0] != 0 || status[1] == 0) {
                if (!reached)
                    break;
                continue; // the fault hit the line, or the parent's attach went through
            }
            failed++;
            json parent = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x6010"}, {"dir", 1}});
            EXPECT_EQ(parent["found"], true);
            EXPECT_EQ(parent.value("flags", 0u) & 0x1200u, 0x1000u) << parent.dump();
            EXPECT_EQ(parent["pgm"], 0);
            json got = programmed(p, atts[0]);
            EXPECT_EQ(got, want_line) << json::diff(want_line, got).dump(1);
            json line = json::array({atts[0]});
            std::vector<std::string> findings =
                e2e::audit(e2e::audit_gather(p, card, records_of(line)));
            EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
            EXPECT_EQ(p.request({{"cmd", "im_send"},
                                 {"im_cmd", IM_CMD_CAPS_REM},
                                 {"records", records_of(line)}})["ok"],
                      true);
            EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], json::array({0}));
            json after = snapshot(p);
            EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
            if (HasFailure() || !reached)
                return;
        }
    }
    EXPECT_GT(failed, 0);
}

// A restart's replay sends a PWHE sub-interface's attach behind its line, whose placeholder
// parent it takes over. The take-over meets the resource manager down at its member (a crash: the
// server restarts at once) and is answered the server's down code; listed twice, the second finds
// that member still waiting for its deferred deletion and is answered "try again" (11). A
// placeholder is taken over only in a replay, so either answer has the interface manager replay
// once more after the agent's pause: by then the server is back, the deletion has run, and the
// take-over leaves the pair whole. The parent used to stay a placeholder.
TEST_F(RestartPlaceholderE2e, ATakeOverAskedToWaitInTheReplayIsReplayedAgainAndEndsWhole)
{
    const json atts = line_then_parent(parent_cases[2]);
    const json want_parent = reference(json::array({atts[1]}));
    const json want_line = reference(json::array({atts[1], atts[0]}));
    struct wait_case {
        const char *name;
        json replay;
        json again; // the second replay's answers
    };
    const wait_case cases[] = {
        {"the take-over listed once", json::array({atts[0], atts[1]}), json::array({0, 0})},
        // The parent's second record finds it attached by its first (17).
        {"the take-over listed twice", json::array({atts[0], atts[1], atts[1]}),
         json::array({0, 0, QOS_RC_EXISTS})},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        bool met = false;
        // The line's own calls come first: the fault moves on until it meets the parent's.
        for (int nth = 1; nth < 8 && !met; nth++) {
            SCOPED_TRACE("traffic-manager add " + std::to_string(nth));
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, c.replay);
            e2e::process p(bin, dir);
            ASSERT_TRUE(p.wait_ready()) << p.output();
            json fault = {{"cmd", "fault"}, {"call", "rvp_prm_srh_qos_intf_add"}, {"nth", nth}};
            ASSERT_EQ(p.request(fault)["ok"], true);
            json first = start(p, true);
            ASSERT_EQ(first["status"].size(), c.replay.size()) << first.dump();
            if (first["status"][0] != 0)
                continue;
            met = true;
            EXPECT_TRUE(first["status"][1] == QOS_EA_ERR_PRM_DOWN_1 ||
                        first["status"][1] == QOS_EA_ERR_PRM_DOWN_2)
                << first.dump();
            if (c.replay.size() > 2) {
                EXPECT_EQ(first["status"][2], QOS_RC_AGAIN) << first.dump();
            }
            // The second replay comes after the agent's resync pause.
            json replies;
            for (e2e::pacer pace(30000); pace.more(); pace.pause()) {
                replies =
                    p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"];
                if (replies.size() > 1)
                    break;
            }
            ASSERT_GT(replies.size(), 1u) << replies.dump();
            EXPECT_EQ(replies[1]["status"], c.again) << replies[1].dump();
            expect_whole(p, atts, want_line, want_parent);
        }
        EXPECT_TRUE(met) << "the fault never met the parent's take-over";
    }
}

// A sub-interface with a policy of its own that is no subscriber-parent policy, and a line under
// it in the same direction: the line marks it its placeholder parent (flag 0x1000), though it
// holds its policy. On each road (VLAN, bundle and PWHE sub-interface), in both directions, a
// clean stop and start and a kill -9 and start end where the first start ended: both answered 0,
// the same records, programming and line card, and the counters of both read what was sent. The
// restart's replay took the sub-interface for a placeholder, attached it anew over the tree the
// card still held (0x4c1a0800), lost its record and left the line's parent a placeholder, whose
// counters could not be read.
TEST_F(RestartPlaceholderE2e, ASubInterfaceWithItsOwnPolicyAboveALineComesBackFromRestarts)
{
    auto dir_of = [](const json &att) { return att["caps"] == IM_CAPS_EGRESS ? 1 : 0; };
    // Traffic through the last class (a leaf) of the attachment's map, on its first member.
    auto send = [&](e2e::process &p, const json &att, const json &last, uint32_t packets) {
        json req = {{"cmd", "traffic"}, {"ifh", att["ifh"]},  {"dir", dir_of(att)},
                    {"class", last},    {"packets", packets}, {"bytes", 100}};
        if (att.contains("latest"))
            req["ul_ifh"] = att["latest"].is_array() ? att["latest"][0] : att["latest"]["ifhs"][0];
        json ans = p.request(req);
        EXPECT_EQ(ans["ok"], true) << ans.dump();
    };
    // What the agent answers for the attachment's counters, and its classes' matched packets.
    auto counted = [&](e2e::process &p, const json &att) {
        json shown = p.request({{"cmd", "stats_show"}, {"ifh", att["ifh"]}, {"dir", dir_of(att)}});
        json matched = json::array();
        for (const json &c : shown["classes"])
            matched.push_back(c["matched_packets"]);
        return json{{"status", shown["status"]}, {"matched", matched}};
    };
    // The records and their programming, the line card and the checkpoint as the audit reads them.
    auto view = [&](e2e::process &p, const json &atts) {
        e2e::audit_input in = e2e::audit_gather(p, card, records_of(atts));
        return json{{"parent", programmed(p, atts[0])},
                    {"line", programmed(p, atts[1])},
                    {"programmed", e2e::programmed_view(in)},
                    {"findings", e2e::audit(in)}};
    };
    for (const parent_case &c : parent_cases) {
        for (int caps : {IM_CAPS_INGRESS, IM_CAPS_EGRESS}) {
            SCOPED_TRACE(std::string(c.name) + (caps == IM_CAPS_EGRESS ? " egress" : " ingress"));
            const json atts = parent_then_line(c, caps);
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, atts);
            // The records whose counters are read: a PWHE line's are not, on a first start
            // either.
            const size_t counted_records = c.kind == PWHE ? 1 : 2;
            json first, last_class = json::array();
            uint32_t sent = 0;
            {
                e2e::process p(bin, dir);
                ASSERT_EQ(start(p, true)["status"], json::array({0, 0})) << p.output();
                wait_settled(p, atts);
                first = view(p, atts);
                ASSERT_EQ(first["parent"][0]["flags"].get<uint32_t>() & 0x1000, 0x1000u)
                    << "the line no longer marks its parent: the case shows nothing";
                for (size_t i = 0; i < counted_records; i++) {
                    size_t classes = counted(p, atts[i])["matched"].size();
                    ASSERT_GT(classes, 0u) << atts[i].dump();
                    last_class.push_back(classes - 1);
                    ASSERT_NO_FATAL_FAILURE(send(p, atts[i], last_class[i], 300));
                }
                sent = 300;
                ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
                EXPECT_EQ(p.wait_exit(), 0) << p.output();
            }
            for (bool killed : {false, true}) {
                SCOPED_TRACE(killed ? "after a kill -9" : "after a clean stop");
                auto p = std::make_unique<e2e::process>(bin, dir);
                EXPECT_EQ(start(*p, true)["status"], json::array({0, 0}));
                wait_settled(*p, atts);
                e2e::poll(*p, {{"cmd", "ready"}}, [](const json &a) {
                    return a["state"] == "In sync" && a["deferred"] == 0;
                });
                json now = view(*p, atts);
                EXPECT_EQ(now, first) << json::diff(first, now).dump(1);
                for (size_t i = 0; i < counted_records; i++) {
                    send(*p, atts[i], last_class[i], 20);
                    json got = counted(*p, atts[i]);
                    EXPECT_EQ(got["status"], 0) << atts[i].dump();
                    EXPECT_EQ(got["matched"][last_class[i].get<size_t>()], sent + 20)
                        << atts[i].dump() << got.dump();
                }
                sent += 20;
                if (killed) {
                    p->kill(SIGKILL);
                    p->wait_exit();
                } else {
                    ASSERT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
                    EXPECT_EQ(p->wait_exit(), 0) << p->output();
                }
                if (HasFailure())
                    return;
            }
        }
    }
}

// The same parent and line at a first start, the parent replayed first or after the line (its
// placeholder parent then taken over by the parent's attach): the parent ends marked as when it
// came first, and taking its policy off keeps it as the line's placeholder parent, holding
// nothing, the line programmed as a start with the line alone programs it. The take-over dropped
// the mark, and the removal then freed the record the line still hung from: the agent crashed.
// The record a removal kept held the stages it had programmed (the teardown mark, the micro-IDB
// stage of a bundle sub-interface), as if the line card still held them.
TEST_F(RestartPlaceholderE2e, AParentWithAPolicyOfItsOwnKeepsItsLinesWhenItsPolicyGoes)
{
    for (const parent_case &c : parent_cases) {
        const json atts = parent_then_line(c, IM_CAPS_EGRESS);
        const json want_line = reference(json::array({atts[1]}));
        json want_parent;
        for (bool parent_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parent_first ? ", parent first" : ", line first"));
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, parent_first ? atts : json::array({atts[1], atts[0]}));
            e2e::process p(bin, dir);
            ASSERT_EQ(start(p, true)["status"], json::array({0, 0})) << p.output();
            wait_settled(p, atts);
            json got = programmed(p, atts[0]);
            if (parent_first)
                want_parent = got;
            EXPECT_EQ(got, want_parent) << json::diff(want_parent, got).dump(1);

            ASSERT_EQ(p.request({{"cmd", "im_send"},
                                 {"im_cmd", IM_CMD_CAPS_REM},
                                 {"records", records_of(json::array({atts[0]}))}})["ok"],
                      true);
            json removed;
            for (e2e::pacer pace(10000); pace.more() && removed.empty() && p.running();
                 pace.pause())
                removed =
                    p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_REM}})["replies"];
            ASSERT_TRUE(p.running()) << p.output();
            ASSERT_FALSE(removed.empty());
            EXPECT_EQ(removed[0]["status"], json::array({0}));
            got = programmed(p, atts[1]);
            EXPECT_EQ(got, want_line) << json::diff(want_line, got).dump(1);
            std::vector<std::string> findings =
                e2e::audit(e2e::audit_gather(p, card, records_of(json::array({atts[1]}))));
            EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        }
    }
}

// A sub-interface whose first attach was refused because its parent holds a policy other than a
// port shaper in the same direction: the restart's replay refuses it again with the same code and
// holds nothing of it (no placeholder left by a re-application refused after the replay answered
// it done), so that the card and the checkpoint are as a restart with the parent alone configured
// has them. One case per road that takes a sub-interface's policy beside its parent's, one whose
// replay lists the sub-interface ahead of its parent, one whose replay sends the parent in a later
// batch, and two whose parent's policy changed while the agent was down (the parent is applied
// again by mark-and-sweep after the replay answered the sub-interface). Where the replay sends a
// VLAN or bundle sub-interface ahead of its parent, a fresh start attaches the sub-interface and
// refuses the parent beside it: the restart ends so too (`fresh_order`), as a restart with the
// sub-interface alone configured.
TEST_F(RestartPlaceholderE2e, ASubInterfaceRefusedBesideItsParentIsRefusedAgainAfterARestart)
{
    const json port_parent = config["policy_maps"]["port-parent"];
    // The port's policy as edited while the agent was down: still no port shaper.
    json edited = port_parent;
    edited["classes"][0]["actions"][0] = "shape average 400 mbps";
    struct refused_case {
        const char *name;
        json parent, sub;
        bool icl_satellite, sub_first = false;
        uint32_t batch_size = 0; // records per replay batch (0: one batch)
        bool edit_parent = false;
        bool fresh_order = false; // the sub-interface, sent first, is attached; the parent refused
    };
    const json vlan_parent = e2e::attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19);
    const json vlan_sub = e2e::attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    const json bundle_parent =
        e2e::with_members(e2e::attachment("0x2000", IM_CAPS_EGRESS, "port-parent", 3));
    const json bundle_sub =
        e2e::with_members(e2e::attachment("0x2010", IM_CAPS_EGRESS, "sub-parent", 25, 0x2000, 3));
    const json sat_parent =
        e2e::with_members(e2e::attachment("0x3100", IM_CAPS_EGRESS, "port-parent", 89));
    const json sat_sub =
        e2e::with_members(e2e::attachment("0x3110", IM_CAPS_EGRESS, "sub-parent", 25, 0x3100, 89));
    const refused_case cases[] = {
        {"VLAN sub-interface", vlan_parent, vlan_sub, false},
        {"bundle sub-interface", bundle_parent, bundle_sub, false},
        {"satellite sub-interface over a redundant ICL", sat_parent, sat_sub, true},
        {"satellite sub-interface ahead of its parent", sat_parent, sat_sub, true, true},
        {"VLAN sub-interface, its parent in a later batch", vlan_parent, vlan_sub, false, true, 1,
         false, true},
        {"bundle sub-interface, its parent in a later batch", bundle_parent, bundle_sub, false,
         true, 1, false, true},
        {"VLAN sub-interface, its parent's policy edited", vlan_parent, vlan_sub, false, false, 0,
         true},
        {"bundle sub-interface ahead of its parent, whose policy was edited", bundle_parent,
         bundle_sub, false, true, 0, true, true},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        const json road_card =
            c.icl_satellite ? e2e::with_redundant_icl_satellite(card, true) : card;
        const json held = json::array({c.fresh_order ? c.sub : c.parent});
        // Attaches `atts` on a first start, which answers `want`, kills the agent and starts it
        // again with the case's configuration (the replay's order, batches, edited policy): the
        // restarted agent, once its replay answered the same and settled.
        auto restarted = [&](const e2e::runtime_dir &dir, json atts, json want) {
            config["policy_maps"]["port-parent"] = port_parent;
            config.erase("replay_batch_size");
            dir.write_doc("card", road_card);
            configure(dir, atts);
            {
                e2e::process p(bin, dir);
                EXPECT_EQ(start(p, true)["status"], want) << p.output();
                p.kill(SIGKILL);
                p.wait_exit();
            }
            if (c.sub_first) {
                std::reverse(atts.begin(), atts.end());
                if (!c.fresh_order)
                    std::reverse(want.begin(), want.end());
            }
            if (c.edit_parent)
                config["policy_maps"]["port-parent"] = edited;
            if (c.batch_size)
                config["replay_batch_size"] = c.batch_size;
            configure(dir, atts);
            auto p = std::make_unique<e2e::process>(bin, dir);
            EXPECT_EQ(replay_statuses(*p, want.size()), want);
            wait_settled(*p, held);
            e2e::poll(*p, {{"cmd", "ready"}},
                      [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
            return p;
        };
        // A sub-interface attached again in the replay holds new line-card ids: compared then by
        // what it holds, not by its handles.
        auto view = [&](e2e::process &p) {
            if (!c.fresh_order)
                return snapshot(p);
            json v = e2e::held_view(e2e::audit_gather(p, road_card, records_of(held)));
            v["records"] = e2e::records_without_ids(p);
            return v;
        };
        json alone;
        {
            e2e::runtime_dir dir;
            auto p = restarted(dir, held, json::array({0}));
            alone = view(*p);
        }
        e2e::runtime_dir dir;
        auto p = restarted(dir, json::array({c.parent, c.sub}),
                           json::array({0, QOS_EA_ERR_BINDING_REFUSED}));
        const json &refused = c.fresh_order ? c.parent : c.sub;
        json sub = p->request({{"cmd", "if_qos_get"}, {"ifh", refused["ifh"]}, {"dir", 1}});
        EXPECT_EQ(sub["found"], false) << sub.dump();
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(*p, road_card, records_of(held)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        json now = view(*p);
        EXPECT_EQ(now, alone) << json::diff(alone, now).dump(1);
        ASSERT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p->wait_exit(), 0) << p->output();
    }
    config["policy_maps"]["port-parent"] = port_parent;
}

// While the agent runs, a parent attached after its sub-interface took a policy is refused (a
// policy beside a sub-interface's must be a port shaper) and holds nothing: the card and the
// checkpoint stay as the sub-interface alone left them. A kill -9 and a restart whose replay
// sends both, the sub-interface first, end the same way.
TEST_F(RestartPlaceholderE2e, AParentAttachedAfterItsSubInterfaceIsRefusedAndHoldsNothing)
{
    for (const auto &[parent, sub] : refusing_parents()) {
        SCOPED_TRACE(parent["ifh"].get<std::string>());
        const json held = json::array({sub});
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, held);
        e2e::process p(bin, dir);
        EXPECT_EQ(start(p, true)["status"], json::array({0})) << p.output();
        wait_settled(p, held);
        json before = snapshot(p);
        EXPECT_EQ(p.request({{"cmd", "im_send"},
                             {"im_cmd", IM_CMD_CAPS_ADD},
                             {"records", json::array({parent})}})["ok"],
                  true);
        EXPECT_EQ(reply(p, IM_CMD_CAPS_ADD, 1)["status"],
                  json::array({QOS_EA_ERR_BINDING_REFUSED}));
        json got = p.request({{"cmd", "if_qos_get"}, {"ifh", parent["ifh"]}, {"dir", 1}});
        EXPECT_EQ(got["found"], false) << got.dump();
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(p, card, records_of(held)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        json now = snapshot(p);
        EXPECT_EQ(now, before) << json::diff(before, now).dump(1);
        p.kill(SIGKILL);
        p.wait_exit();
        configure(dir, json::array({sub, parent}));
        e2e::process again(bin, dir);
        EXPECT_EQ(start(again, true)["status"], json::array({0, QOS_EA_ERR_BINDING_REFUSED}));
        wait_settled(again, held);
        e2e::poll(again, {{"cmd", "ready"}},
                  [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        got = again.request({{"cmd", "if_qos_get"}, {"ifh", parent["ifh"]}, {"dir", 1}});
        EXPECT_EQ(got["found"], false) << got.dump();
        now = snapshot(again);
        EXPECT_EQ(now, before) << json::diff(before, now).dump(1);
    }
}

// A port (or bundle) and its sub-interface attached while the agent was down: the restart finds a
// record of neither, and both wait as placeholders for mark-and-sweep. A fresh start attaches
// them in the replay's order and refuses the second (0x4fe17c00); the restart must refuse the same
// one, in the replay's answer, whatever order mark-and-sweep re-applies its placeholders in and
// whether the two come in one batch or two, and end as a restart with the first alone configured.
TEST_F(RestartPlaceholderE2e, AParentAndItsSubInterfaceWithoutRecordsEndInTheReplaysOrder)
{
    // Keeps a checkpoint: without one nothing is replayed as a placeholder.
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    for (const auto &[parent, sub] : refusing_parents())
        for (bool sub_first : {false, true})
            for (uint32_t batch_size : {0u, 1u}) {
                const json &first = sub_first ? sub : parent, &second = sub_first ? parent : sub;
                SCOPED_TRACE(first["ifh"].get<std::string>() + " first, batches of " +
                             std::to_string(batch_size));
                const json kept = json::array({other, first});
                json alone;
                {
                    e2e::runtime_dir dir;
                    alone = snapshot(
                        *restarted(dir, json::array({other}), kept, json::array({0, 0}), kept));
                }
                e2e::runtime_dir dir;
                auto p =
                    restarted(dir, json::array({other}), json::array({other, first, second}),
                              json::array({0, 0, QOS_EA_ERR_BINDING_REFUSED}), kept, batch_size);
                json got = p->request({{"cmd", "if_qos_get"}, {"ifh", second["ifh"]}, {"dir", 1}});
                EXPECT_EQ(got["found"], false) << got.dump();
                std::vector<std::string> findings =
                    e2e::audit(e2e::audit_gather(*p, card, records_of(kept)));
                EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
                json now = snapshot(*p);
                EXPECT_EQ(now, alone) << json::diff(alone, now).dump(1);
            }
}

// A sub-interface refused beside its parent's policy, the parent's attachment removed while the
// agent was down: the restart restores the parent's record, which the replay no longer names. A
// fresh start of that configuration attaches the sub-interface; so must the restart, and its
// answers must end saying so (a replay may answer before it learns that the parent is gone).
TEST_F(RestartPlaceholderE2e,
       ASubInterfaceRefusedBesideAParentRemovedWhileDownIsAttachedAfterARestart)
{
    for (const auto &[parent, sub] : refusing_parents()) {
        SCOPED_TRACE(sub["ifh"].get<std::string>());
        const json kept = json::array({sub});
        const json want = reference(kept);
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array({parent, sub}));
        {
            e2e::process p(bin, dir);
            EXPECT_EQ(start(p, true)["status"], json::array({0, QOS_EA_ERR_BINDING_REFUSED}));
            p.kill(SIGKILL);
            p.wait_exit();
        }
        configure(dir, kept);
        e2e::process p(bin, dir);
        ASSERT_TRUE(start(p, true)["status"].is_array());
        // The last answer of the replays stands for the sub-interface.
        json replies;
        for (e2e::pacer pace(30000); pace.more(); pace.pause()) {
            replies = p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"];
            if (!replies.empty() && replies.back()["status"] == json::array({0}))
                break;
        }
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back()["status"], json::array({0})) << replies.dump();
        wait_settled(p, kept);
        e2e::poll(p, {{"cmd", "ready"}},
                  [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        json got = p.request({{"cmd", "if_qos_get"}, {"ifh", parent["ifh"]}, {"dir", 1}});
        EXPECT_EQ(got["found"], false) << got.dump();
        got = programmed(p, sub);
        EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(p, card, records_of(kept)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
    }
}

// An attachment a first start refuses, by the verifier (four levels of policy on a sub-interface)
// or by the hardware (the traffic manager out of resources; a policer whose colours mark two
// types, which the verifier accepts and programming refuses, on a sub-interface, a bundle, a
// bundle sub-interface and a main interface), refused again after a restart without a checkpoint
// record of it (a clean stop and start, or a kill -9): the restart's replay answers the refusal
// at once, as the first start's did, nothing of it is held, the line card, the checkpoint and the
// policy references are as the first start left them, the system log reports a policy
// modification only where the first start's did, and a valid attach of the interface afterwards
// is programmed. The restart used to answer it done through a placeholder, which then swallowed
// the valid attach (answered done, nothing programmed); a hardware refusal was answered done
// until a second replay, ten seconds on, answered it.
TEST_F(RestartPlaceholderE2e, AnAttachmentAFirstStartRefusesIsRefusedAfterARestart)
{
    add_refused_policies();
    const json other = demo_attachment("0x1040", IM_CAPS_EGRESS);
    const json valid = e2e::attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    const json valid_bundle_sub =
        e2e::with_members(e2e::attachment("0x2010", IM_CAPS_EGRESS, "sub-parent", 25, 0x2000, 3));
    const json valid_main = e2e::attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19);
    const json valid_bundle =
        e2e::with_members(e2e::attachment("0x2000", IM_CAPS_EGRESS, "port-parent", 3));
    auto with_policy = [](json att, const char *policy) {
        att["hdr"]["policy_name"] = policy;
        return att;
    };
    struct refused_case {
        const char *name;
        json refused;
        json valid; // the interface's attachment of a policy it takes
        // A call that fails always from its n-th call on: the first start's, the restart's
        // (which programs nothing for the attachment it restores), or null.
        const char *fault;
        int nth_first, nth_restart;
        uint32_t want; // the first start's answer
        bool kill;     // the first start is killed (-9), else stopped
        uint32_t pgm;  // the stages of the valid attachment's record
    };
    const refused_case cases[] = {
        {"four levels on a sub-interface", with_policy(valid, "four-levels"), valid, nullptr, 0, 0,
         QOS_VERIFY_ERR_DEPTH, false, 0xf},
        {"the traffic manager out of resources", valid, valid,
         "tsr_hal_wrapper_config_policy_in_tm", 2, 1, TSR_HAL_ERR_NO_RESOURCES, true, 0xf},
        {"two mark types on a sub-interface, stopped", with_policy(valid, "marks-two-types"), valid,
         nullptr, 0, 0, QOS_EA_ERR_MARK_TYPE_MISMATCH, false, 0xf},
        {"two mark types on a sub-interface, killed", with_policy(valid, "marks-two-types"), valid,
         nullptr, 0, 0, QOS_EA_ERR_MARK_TYPE_MISMATCH, true, 0xf},
        // A bundle's or bundle sub-interface's own record holds only its micro-IDB stage: its
        // members are programmed.
        {"two mark types on a bundle sub-interface",
         with_policy(valid_bundle_sub, "marks-two-types"), valid_bundle_sub, nullptr, 0, 0,
         QOS_EA_ERR_MARK_TYPE_MISMATCH, true, 0x8},
        {"two mark types on a main interface", with_policy(valid_main, "marks-two-types"),
         valid_main, nullptr, 0, 0, QOS_EA_ERR_MARK_TYPE_MISMATCH, false, 0xf},
        {"two mark types on a bundle", with_policy(valid_bundle, "marks-two-types"), valid_bundle,
         nullptr, 0, 0, QOS_EA_ERR_MARK_TYPE_MISMATCH, true, 0x8},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        const json atts = json::array({other, c.refused});
        const json ifh = c.refused["ifh"];
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, atts);
        // Starts the agent with the case's fault set before the servers come up (and a clock
        // the test moves, so that a replay asked for again comes at once).
        auto started = [&](int nth) {
            dir.write_doc("servers", {{"uidb", "down"}, {"prm", "down"}});
            auto p = std::make_unique<e2e::process>(bin, dir);
            EXPECT_TRUE(p->wait_ready()) << p->output();
            EXPECT_EQ(p->request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
            if (c.fault) {
                EXPECT_EQ(p->request({{"cmd", "fault"},
                                      {"call", c.fault},
                                      {"mode", "always"},
                                      {"nth", nth},
                                      {"code", TSR_HAL_ERR_NO_RESOURCES}})["ok"],
                          true);
            }
            EXPECT_EQ(p->request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
            EXPECT_EQ(p->request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
            return p;
        };
        // The last answer of the replays for the refused attachment, once the agent settled.
        auto settled_answer = [&](e2e::process &p) {
            json last;
            for (int i = 0; i < 500; i++) {
                json replies =
                    p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"];
                json ready = p.request({{"cmd", "ready"}});
                if (!replies.empty() && ready["state"] == "In sync" && ready["deferred"] == 0 &&
                    ready["replay_done"] == true) {
                    last = replies.back()["status"];
                    if (last.size() == 2 && last[1] != 0)
                        break;
                }
                p.request({{"cmd", "clock"}, {"advance_ms", 1000}});
                usleep(10 * 1000);
            }
            return last;
        };
        json first;
        bool first_logged_modify = false;
        {
            auto p = started(c.nth_first);
            EXPECT_EQ(settled_answer(*p), json::array({0, c.want}));
            first = snapshot(*p);
            json syslog = p->request({{"cmd", "log_read"}, {"channel", "syslog"}});
            first_logged_modify = e2e::has_line(syslog, "QOS_EA_MODIFY");
            if (c.kill) {
                p->kill(SIGKILL);
                p->wait_exit();
            } else {
                ASSERT_EQ(p->request({{"cmd", "stop"}})["ok"], true);
                EXPECT_EQ(p->wait_exit(), 0) << p->output();
            }
        }
        auto p = started(c.nth_restart);
        EXPECT_EQ(settled_answer(*p), json::array({0, c.want}));
        size_t answered =
            p->request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"].size();
        EXPECT_EQ(answered, 1u);
        json got = p->request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
        EXPECT_EQ(got["found"], false) << got.dump();
        json now = snapshot(*p);
        EXPECT_EQ(now, first) << json::diff(first, now).dump(1);
        json syslog = p->request({{"cmd", "log_read"}, {"channel", "syslog"}});
        EXPECT_EQ(e2e::has_line(syslog, "QOS_EA_MODIFY"), first_logged_modify) << syslog.dump();

        if (c.fault) {
            ASSERT_EQ(p->request({{"cmd", "fault"}, {"call", c.fault}, {"mode", "off"}})["ok"],
                      true);
        }
        ASSERT_EQ(p->request({{"cmd", "im_send"},
                              {"im_cmd", IM_CMD_CAPS_ADD},
                              {"records", json::array({c.valid})}})["ok"],
                  true);
        EXPECT_EQ(reply(*p, IM_CMD_CAPS_ADD, answered)["status"], json::array({0}));
        got = p->request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
        EXPECT_EQ(got.value("instance_type", -1), 0) << got.dump();
        EXPECT_EQ(got.value("pgm", 0), c.pgm) << got.dump();
        const json held = json::array({other, c.valid});
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(*p, card, records_of(held)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
    }
}

// The port's policy reaches the subscribers under its sub-interface (which holds none) through
// micro-IDB words the attach writes on them. A kill -9 and a restart keep those words: the
// reconciliation finds the subscribers' main interface holding the record they inherit from.
TEST_F(RestartPlaceholderE2e, ARestartKeepsTheWordsSubscribersInheritFromTheirPort)
{
    const json atts = json::array({e2e::attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19)});
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    configure(dir, atts);
    json first;
    {
        e2e::process p(bin, dir);
        EXPECT_EQ(start(p, true)["status"], json::array({0})) << p.output();
        first = snapshot(p);
        const std::string words = first["uidb"].dump();
        ASSERT_NE(words.find("0x5001"), std::string::npos) << "the subscribers inherit no words";
        p.kill(SIGKILL);
        p.wait_exit();
    }
    e2e::process p(bin, dir);
    EXPECT_EQ(start(p, true)["status"], json::array({0}));
    wait_settled(p, atts);
    e2e::poll(p, {{"cmd", "ready"}},
              [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
    json now = snapshot(p);
    EXPECT_EQ(now, first) << json::diff(first, now).dump(1);
}

} // namespace
