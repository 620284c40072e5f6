// A subscriber line on a bundle is programmed on the members that the attachments of its bundle
// and of the bundle's sub-interfaces list in its direction (its own caps add lists none). While
// none lists any it waits without member records; in whatever order the attachments come, and
// whatever came and went before, the card ends as a start with the same attachments ends. A
// classification-plus-queuing pair on the bundle's sub-interface is on every member by both halves
// whether it comes before or after the line; a lone half of a pair holds no member record.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/kill_restart.h"
#include "tests/support/restart_reapply.h"

namespace
{

using plat::json;

const json ALL_MEMBERS = json::array({"0x1080", "0x10c0", "0x1180"});

class BundleLineMembersE2e : public e2e::restart_reapply_test
{
  protected:
    BundleLineMembersE2e() : restart_reapply_test(KORVANE_BIN) {}

    void SetUp() override
    {
        restart_reapply_test::SetUp();
        // Bundle-Ether1.200 (0x2020) without a policy of its own and the line 0x5004 under it,
        // beside Bundle-Ether1.100 (0x2010), whose egress attachment lists the bundle's members.
        e2e::kill_scenario k =
            e2e::with_bundle_subscriber(e2e::default_kill_scenario(card, config));
        card = k.card;
        config = k.config;
        for (const json &a : k.all) {
            if (a["ifh"] == "0x5004")
                line = a;
            if (a["ifh"] == "0x2010" && a.value("caps", 0) == IM_CAPS_EGRESS)
                sub = a;
        }
        ASSERT_TRUE(line.is_object() && sub.is_object() && sub.contains("latest"));
    }

    // The egress stages of the attachment's own record and the members it holds records on.
    static json holds(e2e::process &p, const json &att)
    {
        json own =
            p.request({{"cmd", "if_qos_get"}, {"ifh", att["ifh"]}, {"ul_ifh", "0x0"}, {"dir", 1}});
        json members = json::array();
        for (const json &m : ALL_MEMBERS)
            if (p.request({{"cmd", "if_qos_get"},
                           {"ifh", att["ifh"]},
                           {"ul_ifh", m},
                           {"dir", 1}})["found"] == true)
                members.push_back(m);
        return {{"found", own["found"]}, {"pgm", own.value("pgm", 0u)}, {"members", members}};
    }

    // A start with `atts` configured, then `then` (if any): the replay's answer per attachment,
    // what the line and the sub-interface hold, and held_view() with the interface manager
    // holding `final_atts` (default `atts`).
    json end_state(const json &atts, const std::function<void(e2e::process &)> &then = {},
                   const json &final_atts = json()) const
    {
        return state_after(atts, then, final_atts, false);
    }

    // The line given a policy its members refuse (a policer marking two types), which the
    // configuration then holds.
    json refused_line()
    {
        add_refused_policies();
        json refused = line;
        refused["hdr"]["policy_name"] = "marks-two-types";
        return refused;
    }

    // What the sub-interface's records of a pair hold, by sequence (1 the classification half, 2
    // the queuing half): the owner record's stages and the members it holds records on.
    static json pair_holds(e2e::process &p, const json &att)
    {
        const uint64_t ifh = plat::json_u64(att["ifh"], 0);
        json out = json::object();
        const json list = p.request({{"cmd", "if_qos_list"}}); // kept while its records are read
        for (const json &r : list["records"]) {
            const uint64_t seq = plat::json_u64(r["seq_id"], 0);
            if (plat::json_u64(r["ifh"], 0) != ifh || plat::json_u64(r["dir"], 0) != 1 || !seq)
                continue;
            json &half = out[std::to_string(seq)];
            if (!half.contains("members"))
                half["members"] = json::array();
            if (r["ul_ifh"] == 0) {
                half["pgm"] = r["pgm"];
                continue;
            }
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%llx",
                          (unsigned long long)r["ul_ifh"].get<uint64_t>());
            half["members"].push_back(hex);
        }
        for (auto &[seq, half] : out.items()) {
            std::vector<std::string> m = half["members"];
            std::sort(m.begin(), m.end());
            half["members"] = m;
        }
        return out;
    }

    // As end_state(), with what the pair on the sub-interface holds in place of holds(sub): a
    // pair's owner answers no lookup without its sequence, so the start waits for the sync.
    json pair_end_state(const json &atts, const std::function<void(e2e::process &)> &then = {},
                        const json &final_atts = json()) const
    {
        return state_after(atts, then, final_atts, true);
    }

    // The replay's answer to each of `atts`, by interface handle.
    static json answers_by_ifh(const json &atts, const json &reply)
    {
        json answers = json::object();
        for (size_t i = 0; i < atts.size(); i++)
            answers[atts[i]["ifh"].get<std::string>()] = reply["status"][i];
        return answers;
    }

    json state_after(const json &atts, const std::function<void(e2e::process &)> &then,
                     const json &final_atts, bool pair) const
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, atts);
        e2e::process p(bin, dir);
        json reply = start(p, true);
        json answers = answers_by_ifh(atts, reply);
        if (pair) {
            EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
        } else {
            // A refused attachment holds nothing to wait for.
            json accepted = json::array();
            for (size_t i = 0; i < atts.size(); i++)
                if (reply["status"][i] == 0)
                    accepted.push_back(atts[i]);
            wait_settled(p, accepted);
        }
        if (then)
            then(p);
        EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
        const json held = final_atts.is_null() ? atts : final_atts;
        json out = {{"answers", answers},
                    {"line", holds(p, line)},
                    {"view", e2e::held_view(e2e::audit_gather(p, card, records_of(held)))}};
        if (pair)
            out["pair"] = pair_holds(p, sub);
        else
            out["sub"] = holds(p, sub);
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
        return out;
    }

    // The start of runtime directory `dir`, configured with `atts`, as a restart: its answers, and
    // once `settled` hold what they hold, what the line and the sub-interface hold and the card's
    // view, as a fresh start is read. The restart must ask the interface manager for no second
    // replay.
    json restarted_state(const e2e::runtime_dir &dir, const json &atts, const json &settled) const
    {
        e2e::process p(bin, dir);
        json answers = answers_by_ifh(atts, start(p, true));
        wait_settled(p, settled);
        EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
        json out = {{"answers", answers},
                    {"line", holds(p, line)},
                    {"view", e2e::held_view(e2e::audit_gather(p, card, records_of(atts)))},
                    {"sub", holds(p, sub)}};
        EXPECT_FALSE(e2e::has_line(
            p.request({{"cmd", "log_read"}, {"channel", "qos_ea/korvane_err"}}), "id 0x00120006"))
            << "the restart asked the interface manager for another replay";
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
        return out;
    }

    // The interface manager's removal of the sub-interface's egress policy, and its add of `att`.
    void detach_sub(e2e::process &p) const
    {
        EXPECT_EQ(e2e::im_batch_statuses(
                      p, IM_CMD_CAPS_REM,
                      {{"cmd", "im_send"},
                       {"im_cmd", IM_CMD_CAPS_REM},
                       {"records", {{{"ifh", sub["ifh"]}, {"caps", IM_CAPS_EGRESS}}}}}),
                  json::array({0}));
    }
    static void attach_sub(e2e::process &p, const json &att)
    {
        EXPECT_EQ(e2e::im_batch_statuses(
                      p, IM_CMD_CAPS_ADD,
                      {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", {att}}}),
                  json::array({0}));
    }

    // The sub-interface's attachment given `queuing` and, when not null, `classification` as the
    // pair's second policy.
    json sub_with(const char *queuing, const char *classification) const
    {
        json att = sub;
        att["hdr"]["policy_name"] = queuing;
        if (classification)
            att["second_policy"] = classification;
        return att;
    }

    json line, sub;
};

// Sent first, the line found no member listed and left the bundle's port record without
// members; the sub-interface then kept those empty slots: it was answered done holding nothing,
// and the line stayed without members.
TEST_F(BundleLineMembersE2e, ALineAndTheSubInterfaceListingTheMembersEndTheSameInEitherOrder)
{
    json sub_first = end_state(json::array({sub, line}));
    EXPECT_EQ(sub_first["sub"]["members"], ALL_MEMBERS) << sub_first.dump(1);
    EXPECT_EQ(sub_first["line"]["members"], ALL_MEMBERS) << sub_first.dump(1);
    EXPECT_EQ(sub_first["view"]["findings"], json::array()) << sub_first.dump(1);
    json line_first = end_state(json::array({line, sub}));
    EXPECT_EQ(line_first, sub_first) << json::diff(sub_first, line_first).dump(1);
}

// A line whose policy its members refuse (a policer marking two types). Sent in the same batch
// before the sub-interface that lists the members, it waited without members, was answered done,
// and its member records were left marked failed when the members came; sent after it, it is
// refused and holds nothing, as a restart that finds the members restored answers it.
TEST_F(BundleLineMembersE2e, ALineItsMembersRefuseIsRefusedInEitherOrder)
{
    json refused = refused_line();
    json sub_first = end_state(json::array({sub, refused}));
    EXPECT_EQ(sub_first["answers"][line["ifh"].get<std::string>()], QOS_EA_ERR_MARK_TYPE_MISMATCH)
        << sub_first.dump(1);
    EXPECT_EQ(sub_first["line"]["found"], false) << sub_first.dump(1);
    EXPECT_EQ(sub_first["sub"]["members"], ALL_MEMBERS) << sub_first.dump(1);
    json line_first = end_state(json::array({refused, sub}));
    EXPECT_EQ(line_first, sub_first) << json::diff(sub_first, line_first).dump(1);
}

// A line whose policy its members refuse, sent alone, waits and is answered done; the
// sub-interface's list then brings it onto the members, which refuse it (records marked
// failed). A restart answered it done again and kept it listing the members with no record held;
// it ends as a fresh start with both ends: the line refused, holding nothing.
TEST_F(BundleLineMembersE2e, ALineItsMembersRefusedOnJoiningIsRefusedByARestart)
{
    json refused = refused_line();
    const json both = json::array({sub, refused});
    json fresh = end_state(both);
    ASSERT_EQ(fresh["answers"][line["ifh"].get<std::string>()], QOS_EA_ERR_MARK_TYPE_MISMATCH)
        << fresh.dump(1);

    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    configure(dir, json::array({refused}));
    {
        e2e::process p(bin, dir);
        EXPECT_EQ(start(p, true)["status"], json::array({0}));
        wait_settled(p, json::array({refused}));
        attach_sub(p, sub);
        wait_settled(p, json::array({sub}));
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    configure(dir, both);
    e2e::process p(bin, dir);
    json answers = answers_by_ifh(both, start(p, true));
    wait_settled(p, json::array({sub}));
    EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
    json restarted = {{"answers", answers},
                      {"line", holds(p, line)},
                      {"view", e2e::held_view(e2e::audit_gather(p, card, records_of(both)))},
                      {"sub", holds(p, sub)}};
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
    EXPECT_EQ(restarted, fresh) << json::diff(fresh, restarted).dump(1);
}

// A line its members refuse, refused where the sub-interface (the only attachment listing the
// members) came first, or answered done while waiting and left with member records marked failed
// when the sub-interface's list came after it. The sub-interface then went while the agent was
// down, or in a detach the agent was killed in (after its n-th checkpoint write): the restart's
// replay attached the line as a first attach on the members that the sub-interface's restored
// record listed, which the replay never names, and answered the refusal. A start with the line
// alone holds it waiting without members, answered done; the restart ends there, answering it
// once (no reset for another replay).
TEST_F(BundleLineMembersE2e, ALineWhoseListWentWhileTheAgentWasDownWaitsAsAFreshStartHasIt)
{
    const json refused = refused_line();
    const json alone = json::array({refused});
    const std::string line_ifh = line["ifh"];
    json fresh = end_state(alone);
    ASSERT_EQ(fresh["answers"][line_ifh], 0) << fresh.dump(1);
    ASSERT_EQ(fresh["line"], json({{"found", true}, {"pgm", 0}, {"members", json::array()}}));
    const json both = json::array({sub, refused});
    for (bool line_first : {false, true})
        for (int nth : {0, 1, 2, 3}) {
            SCOPED_TRACE(line_first ? "the line waiting first" : "the sub-interface first");
            SCOPED_TRACE(nth ? "killed after checkpoint write " + std::to_string(nth)
                             : std::string("detached while down"));
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            configure(dir, line_first ? alone : both);
            {
                e2e::process p(bin, dir);
                json answers = answers_by_ifh(line_first ? alone : both, start(p, true));
                ASSERT_EQ(answers[line_ifh], line_first ? 0 : QOS_EA_ERR_MARK_TYPE_MISMATCH);
                if (line_first) {
                    wait_settled(p, alone);
                    attach_sub(p, sub);
                }
                wait_settled(p, json::array({sub}));
                if (nth == 0) {
                    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
                    EXPECT_EQ(p.wait_exit(), 0) << p.output();
                } else {
                    ASSERT_EQ(
                        p.request(
                            {{"cmd", "fault"}, {"call", e2e::CHKPT_KILL.call}, {"nth", nth}})["ok"],
                        true);
                    (void)p.request({{"cmd", "im_send"},
                                     {"im_cmd", IM_CMD_CAPS_REM},
                                     {"records", records_of(json::array({sub}))}},
                                    3000);
                    if (p.wait_exit(5000) != e2e::CHKPT_KILL.exit_code) {
                        p.kill(SIGKILL);
                        p.wait_exit();
                        ADD_FAILURE() << "the detach ended before checkpoint write " << nth;
                        continue;
                    }
                }
            }
            configure(dir, alone);
            json restarted = restarted_state(dir, alone, alone);
            EXPECT_EQ(restarted, fresh) << json::diff(fresh, restarted).dump(1);
        }
}

// A line its members refuse, and the sub-interface listing the members attached while the agent
// was down: the line waited without members before (answered done), or was refused live and
// the sub-interface detached since (the line holding nothing). The restart's replay handles the
// line before the sub-interface's placeholder, with no member listed yet: it answered done, and
// mark-and-sweep met the refusal only after the answer, leaving the line listing members with no
// record held (and, where the line held nothing, a reference to its policy held by nothing) and
// resetting the connection for another replay. It ends as a fresh start with both ends, in
// either order: the line refused, holding nothing, answered once.
TEST_F(BundleLineMembersE2e, ALineWhoseListCameWhileTheAgentWasDownIsRefusedAsAFreshStartHasIt)
{
    const json refused = refused_line();
    const std::string line_ifh = line["ifh"];
    for (bool line_refused_live : {false, true})
        for (const json &order : {json::array({refused, sub}), json::array({sub, refused})}) {
            SCOPED_TRACE(line_refused_live ? "the line refused live" : "the line waiting");
            SCOPED_TRACE("the line sent " + std::string(order[0] == refused ? "first" : "last"));
            json fresh = end_state(order);
            ASSERT_EQ(fresh["answers"][line_ifh], QOS_EA_ERR_MARK_TYPE_MISMATCH) << fresh.dump(1);
            e2e::runtime_dir dir;
            dir.write_doc("card", card);
            const json before =
                line_refused_live ? json::array({sub, refused}) : json::array({refused});
            configure(dir, before);
            {
                e2e::process p(bin, dir);
                json answers = answers_by_ifh(before, start(p, true));
                ASSERT_EQ(answers[line_ifh], line_refused_live ? QOS_EA_ERR_MARK_TYPE_MISMATCH : 0);
                if (line_refused_live) {
                    wait_settled(p, json::array({sub}));
                    detach_sub(p);
                } else {
                    wait_settled(p, before);
                }
                EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
                EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
                EXPECT_EQ(p.wait_exit(), 0) << p.output();
            }
            configure(dir, order);
            json restarted = restarted_state(dir, order, json::array({sub}));
            EXPECT_EQ(restarted, fresh) << json::diff(fresh, restarted).dump(1);
        }
}

// The line attached while the agent was down, below the sub-interface listing the members: the
// restart's replay tries it as a first attach on the members and hands it to mark-and-sweep,
// which attaches it again. The traffic manager out of resources from the restart's n-th call on,
// for every n the restart reaches, refuses it at its trial (answered at once) or only at the
// re-application (answered done, then refused by the replay asked for again): once the replay
// and mark-and-sweep ended, and again once the agent settled, the line holding no record holds
// no reference to its policy either. A re-application refused kept the reference the line's
// placeholder had handed over (a failed attach gives none back during a modification).
TEST_F(BundleLineMembersE2e, ALineRefusedAtAnyStepOfTheRestartHoldsNoReference)
{
    const char *call = "tsr_hal_wrapper_config_policy_in_tm";
    const std::string policy = line["hdr"]["policy_name"];
    const json atts = json::array({sub, line});
    auto expect_references_held = [&](e2e::process &p) {
        json got = p.request({{"cmd", "if_qos_get"}, {"ifh", line["ifh"]}, {"dir", 1}});
        json policies = p.request({{"cmd", "policy_map_show"}})["items"];
        EXPECT_EQ(policies[policy]["attached"], got["found"] == true ? 1 : 0)
            << got.dump() << policies.dump();
    };
    auto settled = [](const json &a) {
        return a["state"] == "In sync" && a["deferred"] == 0 && a["replay_done"] == true;
    };
    int refused_after_done = 0;
    for (int nth = 1; nth < 64; nth++) {
        SCOPED_TRACE("the traffic manager refusing from call " + std::to_string(nth));
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array({sub}));
        {
            e2e::process p(bin, dir);
            start(p, true);
            wait_settled(p, json::array({sub}));
            ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
            ASSERT_EQ(p.wait_exit(), 0) << p.output();
        }
        configure(dir, atts);
        dir.write_doc("servers", {{"uidb", "down"}, {"prm", "down"}});
        e2e::process p(bin, dir);
        ASSERT_TRUE(p.wait_ready()) << p.output();
        // A clock the test moves: the replay asked for again comes only when it is moved.
        ASSERT_EQ(p.request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "fault"},
                             {"call", call},
                             {"mode", "always"},
                             {"nth", nth},
                             {"code", TSR_HAL_ERR_NO_RESOURCES}})["ok"],
                  true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        ASSERT_TRUE(settled(e2e::poll(p, {{"cmd", "ready"}}, settled))) << p.output();
        const json first = reply(p, IM_CMD_CAPS_ADD, 0)["status"][1];
        // Read before the clock moves: a re-application refused waits for the replay it asked for.
        const json ready_before = p.request({{"cmd", "ready"}});
        expect_references_held(p);
        for (int i = 0;
             i < 30 && first == 0 &&
             p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"].size() < 2;
             i++) {
            p.request({{"cmd", "clock"}, {"advance_ms", 1000}});
            usleep(10 * 1000);
        }
        ASSERT_TRUE(settled(e2e::poll(p, {{"cmd", "ready"}}, settled))) << p.output();
        json replies = p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"];
        const json last = replies.back()["status"][1];
        if (last == 0) {
            EXPECT_EQ(replies.size(), 1u) << replies.dump();
            break; // the fault is met no more: the line is programmed
        }
        if (first == 0) {
            refused_after_done++;
            // The line holds nothing until the replay asked for answers its refusal: the agent
            // is not ready meanwhile.
            EXPECT_EQ(ready_before["ready"], false) << ready_before.dump();
            EXPECT_EQ(ready_before["waiting_for"],
                      json::array({"the interface manager's replay again"}))
                << ready_before.dump();
        }
        EXPECT_EQ(last, TSR_HAL_ERR_NO_RESOURCES) << replies.dump();
        expect_references_held(p);
        if (HasFailure())
            return;
    }
    EXPECT_GT(refused_after_done, 0) << "no re-application met the refusal";
}

// Detaching the only attachment that listed the members took nothing off the line, which a
// start with the line alone holds without members; attaching one again brings them back.
TEST_F(BundleLineMembersE2e, ALineFollowsTheAttachmentsListingItsMembersAsTheyComeAndGo)
{
    json alone = end_state(json::array({line}));
    EXPECT_EQ(alone["line"], json({{"found", true}, {"pgm", 0}, {"members", json::array()}}))
        << alone.dump(1);
    EXPECT_EQ(alone["view"]["findings"], json::array()) << alone.dump(1);
    auto detach = [&](e2e::process &p) { detach_sub(p); };
    json detached = end_state(json::array({sub, line}), detach, json::array({line}));
    detached["answers"].erase("0x2010");
    EXPECT_EQ(detached, alone) << json::diff(alone, detached).dump(1);

    auto attach = [&](e2e::process &p) {
        attach_sub(p, sub);
        wait_settled(p, json::array({line, sub}));
    };
    json again = end_state(json::array({line}), attach, json::array({line, sub}));
    json both = end_state(json::array({line, sub}));
    both["answers"].erase("0x2010");
    EXPECT_EQ(again, both) << json::diff(both, again).dump(1);
    EXPECT_EQ(again["line"]["members"], ALL_MEMBERS) << again.dump(1);
}

// With the sub-interface detached nothing lists the members in egress and the line waits; a
// member that then left and joined again put the waiting line on it (the join filled the empty
// slot), where a start with the line alone holds it without members.
TEST_F(BundleLineMembersE2e, AMemberJoinLeavesAWaitingLineWaiting)
{
    json alone = end_state(json::array({line}));
    auto rejoin = [&](e2e::process &p) {
        detach_sub(p);
        for (const auto &[op, im_cmd] : {std::pair{"remove", 29}, std::pair{"add", 28}}) {
            json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
            size_t before = p.request(req)["replies"].size();
            EXPECT_EQ(p.request({{"cmd", "im_member"},
                                 {"op", op},
                                 {"bundle", "0x2000"},
                                 {"member", "0x1180"},
                                 {"ul_id", 2}})["ok"],
                      true);
            const json replies = e2e::poll(
                p, req, [&](const json &a) { return a["replies"].size() > before; })["replies"];
            ASSERT_GT(replies.size(), before) << op;
        }
    };
    json rejoined = end_state(json::array({sub, line}), rejoin, json::array({line}));
    rejoined["answers"].erase("0x2010");
    EXPECT_EQ(rejoined, alone) << json::diff(alone, rejoined).dump(1);
}

// A pair on Bundle-Ether1.100 sent after the line (the line waiting without members, or the
// sub-interface's own policy replaced by the pair while the line is on the members) is on every
// member by both halves, as a pair sent before the line is; a start with either order ends the
// same.
TEST_F(BundleLineMembersE2e, APairOnTheSubInterfaceIsOnEveryMemberWhetherBeforeOrAfterTheLine)
{
    e2e::add_pair_policies(config);
    const json pair = sub_with("pair-queue", "pair-mark");
    json pair_first = pair_end_state(json::array({pair, line}));
    EXPECT_EQ(pair_first["answers"], json({{"0x2010", 0}, {"0x5004", 0}})) << pair_first.dump(1);
    EXPECT_EQ(pair_first["line"]["members"], ALL_MEMBERS) << pair_first.dump(1);
    for (const char *seq : {"1", "2"}) {
        EXPECT_EQ(pair_first["pair"][seq]["members"], ALL_MEMBERS) << seq;
        EXPECT_NE(pair_first["pair"][seq]["pgm"].get<uint32_t>() & IF_QOS_PGM_UIDB, 0u) << seq;
    }
    EXPECT_EQ(pair_first["view"]["findings"], json::array()) << pair_first.dump(1);

    json line_first = pair_end_state(json::array({line, pair}));
    EXPECT_EQ(line_first, pair_first) << json::diff(pair_first, line_first).dump(1);

    // Live: the sub-interface's policy replaced by the pair, the interface manager's removal
    // then add, after the line.
    auto replace = [&](e2e::process &p) {
        detach_sub(p);
        attach_sub(p, pair);
    };
    json replaced = pair_end_state(json::array({sub, line}), replace, json::array({line, pair}));
    replaced["answers"] = line_first["answers"];
    EXPECT_EQ(replaced, line_first) << json::diff(line_first, replaced).dump(1);
}

// A lone half of a pair waits for its partner programming nothing: on a bundle sub-interface it
// holds no member record, before or after the line, as a member join gives it none.
TEST_F(BundleLineMembersE2e, ALoneHalfOnTheSubInterfaceHoldsNoMemberRecordInEitherOrder)
{
    e2e::add_pair_policies(config);
    for (const char *half : {"pair-queue", "pair-mark"}) {
        SCOPED_TRACE(half);
        const json lone = sub_with(half, nullptr);
        json lone_first = pair_end_state(json::array({lone, line}));
        json waiting = lone_first["pair"];
        ASSERT_EQ(waiting.size(), 1u) << lone_first.dump(1);
        EXPECT_EQ(waiting.begin().value(), json({{"members", json::array()}, {"pgm", 0}}));
        json line_first = pair_end_state(json::array({line, lone}));
        EXPECT_EQ(line_first, lone_first) << json::diff(lone_first, line_first).dump(1);
    }
}

} // namespace
