// The agent killed (kill -9) at seeded points of a caps-add batch, a caps-remove batch, a bundle
// member add or removal, the restart's own replay, a policy edit, an access-list change and a
// port's new speed, then started again: once the interface manager has replayed, the line card, the
// store and the checkpoint tables agree, every record is programmed with the policy configured now,
// and a detach of everything leaves every model as a fresh start has it. And restarts, killed or
// clean, leak no WRED offset.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{

using plat::json;

e2e::kill_scenario demo_scenario()
{
    return e2e::default_kill_scenario(e2e::demo_doc("card.json"), e2e::demo_doc("config.json"));
}

e2e::kill_harness &harness()
{
    static e2e::kill_harness h(KORVANE_BIN, demo_scenario());
    return h;
}

// `s` with the satellite sub-interface 0x3110 over the redundant ICL Bundle-Ether1 (programmed on
// the bundle's members, which its attachment lists) in the batch; with `main_indexes` its main
// interface 0x3100 has micro-IDB indexes of its own.
e2e::kill_scenario with_icl_satellite(e2e::kill_scenario s, bool main_indexes = false)
{
    s.card = e2e::with_redundant_icl_satellite(s.card, main_indexes);
    s.all.push_back(
        e2e::with_members(e2e::attachment("0x3110", IM_CAPS_EGRESS, "sub-parent", 25, 0x3100, 89)));
    return s;
}

// `s` with the satellite sub-interface 0x3110 and, in the other direction, its main interface
// 0x3100 over the redundant ICL in the batch.
e2e::kill_scenario with_icl_satellites(e2e::kill_scenario s)
{
    s = with_icl_satellite(std::move(s), true);
    s.all.push_back(e2e::with_members(e2e::attachment("0x3100", IM_CAPS_INGRESS, "mark-in", 89)));
    return s;
}

e2e::kill_harness &icl_satellites_harness()
{
    static e2e::kill_harness h(KORVANE_BIN, with_icl_satellites(demo_scenario()));
    return h;
}

// The demo scenario with a subscriber line and a satellite sub-interface over the redundant ICL
// in the batch.
e2e::kill_harness &more_kinds_harness()
{
    static e2e::kill_harness h(KORVANE_BIN,
                               with_icl_satellite(e2e::with_subscriber(demo_scenario())));
    return h;
}

// The demo scenario with a subscriber line under a policy-less sub-interface of the bundle.
e2e::kill_harness &bundle_line_harness()
{
    static e2e::kill_harness h(KORVANE_BIN, e2e::with_bundle_subscriber(demo_scenario()));
    return h;
}

// The harness whose seeds draw among the change phases.
e2e::kill_harness &changes_harness()
{
    static e2e::kill_harness h(KORVANE_BIN, demo_scenario(), e2e::change_phases());
    return h;
}

// Runs kill point `k`; a failure lists the audit's findings.
bool comes_back_whole(e2e::kill_harness &h, const e2e::kill_point &k)
{
    std::vector<std::string> findings = h.run(k);
    std::string text;
    for (const std::string &f : findings)
        text += "\n  " + f;
    EXPECT_TRUE(findings.empty()) << describe(k) << text;
    return findings.empty();
}

// Runs each seed's kill point; a failure names the seed (run it alone with scripts/kill_soak.sh)
// and lists the audit's findings. With `summary`, prints every kill point and a count.
void run_seeds(const std::vector<uint64_t> &seeds, bool summary = false,
               e2e::kill_harness &h = harness())
{
    size_t failed = 0;
    for (uint64_t seed : seeds) {
        e2e::kill_point k = h.draw(seed);
        bool whole = comes_back_whole(h, k);
        failed += !whole;
        if (summary)
            std::printf("%s: %s\n", describe(k).c_str(), whole ? "ok" : "FOUND");
    }
    if (summary)
        std::printf("kill points: %zu run, %zu with findings\n", seeds.size(), failed);
}

// Runs the fixed kill points (call, nth) of `phase`.
void run_points(e2e::kill_harness &h, e2e::kill_phase phase,
                const std::vector<std::pair<const char *, uint32_t>> &points)
{
    for (const auto &[call, nth] : points) {
        e2e::kill_point k;
        k.phase = phase;
        k.call = call;
        k.nth = nth;
        comes_back_whole(h, k);
    }
}

// Kill points the agent comes back from whole, in four groups so that each test process stays
// well inside the suite's time limit under the sanitizers and the groups run side by side.
class KillRestartSeeds : public testing::TestWithParam<std::vector<uint64_t>>
{
};

TEST_P(KillRestartSeeds, LeaveTheCardConsistent)
{
    run_seeds(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    SeededKillPoints, KillRestartSeeds,
    testing::Values(
        std::vector<uint64_t>{1, 3, 4, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19, 20, 22},
        std::vector<uint64_t>{23, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
        std::vector<uint64_t>{40, 41, 43, 46, 48, 49, 50, 51, 52, 53, 54, 55, 56, 59, 60, 61},
        std::vector<uint64_t>{63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 76, 77, 78, 79, 81, 170}),
    [](const testing::TestParamInfo<std::vector<uint64_t>> &info) {
        return "SeedsFrom" + std::to_string(info.param.front());
    });

// Kill points of a batch that also holds a subscriber line (a placeholder when its record was not
// saved, under the placeholder parent its attach makes) and a satellite sub-interface over the
// redundant ICL (its words are on the ICL members' network processors).
TEST(KillRestart, SeededKillPointsWithASubscriberAndAnIclSatelliteLeaveTheCardConsistent)
{
    run_seeds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false,
              more_kinds_harness());
}

// Kill points of a policy edit, a rate-only policy edit, an access-list change and a port's new
// speed: after the restart every record is on the policy version configured now and programmed
// as a fresh start on the changed configuration programs it.
TEST(KillRestart, SeededKillPointsOfChangesLeaveTheCardConsistent)
{
    run_seeds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false, changes_harness());
}

// A port's new speed killed midway: the records it had not reached yet were restored resolved
// against the old speed, and nothing re-resolved them (the restart sees the new speed only in
// the interface's bandwidth). Each must come back programmed as a fresh start at the new speed.
TEST(KillRestart, APortSpeedChangeKilledMidwayComesBackAtTheNewSpeed)
{
    run_points(changes_harness(), e2e::kill_phase::port_speed,
               {{"chkpt_kill_after_write", 4},
                {"chkpt_kill_after_write", 20},
                {"hw_kill_after_write", 30}});
}

// A bundle member add killed before the new member's records were saved: the restart restores
// the bundle's records without it, though the interface manager's replay lists it. Each
// attachment on the bundle must come back programmed on the member.
TEST(KillRestart, ABundleMemberAddKilledBeforeItsRecordsWereSavedComesBackWithTheMember)
{
    std::vector<std::pair<const char *, uint32_t>> points = {{"hw_kill_after_write", 1},
                                                             {"hw_kill_after_write", 3}};
    for (uint32_t nth = 2; nth <= 13; nth++)
        points.emplace_back("chkpt_kill_after_write", nth);
    run_points(harness(), e2e::kill_phase::member_add, points);
}

// A bundle member add, killed or not, on cards with a satellite sub-interface (and its main
// interface) over the redundant ICL Bundle-Ether1: the restart's replay lists the new member with
// the satellites too (the ICL's members), and each must come back programmed on it, also when
// the kill came before the satellite's member records were saved.
TEST(KillRestart, ABundleMemberAddKilledAnywhereComesBackWithTheMemberOnTheIclSatellites)
{
    for (e2e::kill_harness *h : {&more_kinds_harness(), &icl_satellites_harness()})
        run_points(*h, e2e::kill_phase::member_add,
                   {{"chkpt_kill_after_write", 0},
                    {"chkpt_kill_after_write", 1},
                    {"chkpt_kill_after_write", 11},
                    {"chkpt_kill_after_write", 13}});
}

// A bundle member removal killed midway: the interface manager replays the bundle's attachments
// without the member, and every attachment on the bundle, the subscriber line under its
// sub-interface too, must come back without any record of it. The bundle's own record came back
// marked for remove-and-add and kept its record of the member (the re-application walks only the
// members listed now), and so did the line, whose caps add lists no members.
TEST(KillRestart, ABundleMemberRemoveKilledMidwayComesBackWithoutTheMember)
{
    run_points(harness(), e2e::kill_phase::member_remove,
               {{"chkpt_kill_after_write", 1}, {"hw_kill_after_write", 2}});
    run_points(bundle_line_harness(), e2e::kill_phase::member_remove,
               {{"chkpt_kill_after_write", 3}, {"hw_kill_after_write", 2}});
}

// A bundle member add, killed before the line's record of the new member was saved or not killed:
// the line's caps add lists no members, so the replay must take them from its bundle's list (and
// the member add itself never reached the line).
TEST(KillRestart, ABundleMemberAddKilledAnywhereReachesTheLineOnTheBundle)
{
    run_points(bundle_line_harness(), e2e::kill_phase::member_add,
               {{"chkpt_kill_after_write", 0}, {"chkpt_kill_after_write", 2}});
}

// A policy edit killed before it reached the line card: the restart finds the edit only in the
// configuration, as after an edit made while the agent was down. Its re-application removes the
// port 0x1040 (whose shaper the PWHE 0x6000's member on it is resolved against) before the PWHE;
// the port shaper's departure re-resolved that member, marked for remove-and-add, with the new
// version over the old one's classes, and the PWHE's removal then left the member's tree, key-
// manager attachment, hash entries and WRED offset on the line card.
TEST(KillRestart, APolicyEditKilledBeforeTheCardComesBackWithThePwheWhole)
{
    run_points(changes_harness(), e2e::kill_phase::policy_edit,
               {{"hw_kill_after_write", 1}, {"hw_kill_after_write", 2}});
}

// A policy edit and an access-list change killed where the restart's re-application adds the PWHE
// 0x6000 before the port 0x1040 whose shaper its member on 0x1040 is resolved against: the
// shaper's arrival left that member resolved against the port's 100 Gbit/s.
TEST(KillRestart, AChangeKilledWhereThePwheIsReappliedBeforeThePortShaperKeepsItOnTheShaper)
{
    run_points(changes_harness(), e2e::kill_phase::policy_edit, {{"hw_kill_after_write", 12}});
    run_points(changes_harness(), e2e::kill_phase::acl_change, {{"chkpt_kill_after_write", 517}});
}

// An access-list change killed midway: the restart's re-application removed the port 0x1040 with
// its shaper first, which re-resolved the PWHE member on 0x1040, waiting for its own remove and
// add, against the port's speed; the member came back resolved against 100 Gbit/s where a fresh
// start resolves it against the port shaper's 500 Mbit/s.
TEST(KillRestart, AnAccessListChangeKilledMidwayKeepsThePwheOnThePortShaper)
{
    run_points(changes_harness(), e2e::kill_phase::acl_change,
               {{"chkpt_kill_after_write", 127}, {"hw_kill_after_write", 25}});
}

// The long run (scripts/kill_soak.sh): KORV_KILL_SEEDS kill points from KORV_KILL_FIRST_SEED,
// drawn among every phase, on the scenario KORV_KILL_SCENARIO names: "demo" (the default),
// "subscriber-icl" (with a subscriber line and the satellite sub-interface over the redundant
// ICL, as the seeded test of those kinds) "icl-satellites" (the satellite main and
// sub-interface over the redundant ICL), "bundle-line" (a subscriber line under a policy-less
// sub-interface of the bundle) or "bundle-pair" (a classification-plus-queuing pair on the
// bundle, egress).
TEST(KillRestart, DISABLED_Soak)
{
    const char *count = std::getenv("KORV_KILL_SEEDS");
    const char *first = std::getenv("KORV_KILL_FIRST_SEED");
    const char *scenario = std::getenv("KORV_KILL_SCENARIO");
    uint64_t n = count ? std::strtoull(count, nullptr, 10) : 100;
    uint64_t from = first ? std::strtoull(first, nullptr, 10) : 1000;
    std::string name = scenario && *scenario ? scenario : "demo";
    e2e::kill_scenario s = demo_scenario();
    if (name == "subscriber-icl")
        s = with_icl_satellite(e2e::with_subscriber(std::move(s)));
    else if (name == "icl-satellites")
        s = with_icl_satellites(std::move(s));
    else if (name == "bundle-line")
        s = e2e::with_bundle_subscriber(std::move(s));
    else if (name == "bundle-pair")
        s = e2e::with_bundle_pair(std::move(s));
    else
        ASSERT_EQ(name, "demo") << "KORV_KILL_SCENARIO: demo, subscriber-icl, icl-satellites, "
                                   "bundle-line or bundle-pair";
    // KORV_KILL_PHASE: only the phase of that name ("restart replay", "policy edit", ...).
    std::vector<e2e::kill_phase> phases = e2e::all_phases();
    if (const char *only = std::getenv("KORV_KILL_PHASE"); only && *only) {
        phases.erase(std::remove_if(phases.begin(), phases.end(),
                                    [&](e2e::kill_phase ph) {
                                        return std::string(e2e::kill_phase_name(ph)) != only;
                                    }),
                     phases.end());
        ASSERT_FALSE(phases.empty()) << "KORV_KILL_PHASE: no phase is named " << only;
    }
    std::printf("scenario %s\n", name.c_str());
    e2e::kill_harness h(KORVANE_BIN, std::move(s), phases);
    std::vector<uint64_t> seeds;
    for (uint64_t i = 0; i < n; i++)
        seeds.push_back(from + i);
    run_seeds(seeds, true, h);
}

// The WRED offset indexes on the line card, by NP ("0": [1, 2]).
json wred_offsets(e2e::process &p)
{
    json out = json::object();
    // The answer is held: a range over a part of the temporary would outlive it.
    const json answer = p.request({{"cmd", "prm_wred"}});
    for (const json &np : answer["table"]["nps"])
        for (const json &e : np["entries"])
            out[np["np"].dump()].push_back(e["idx"]);
    return out;
}

// The scenario's card with every attachment configured, so that the first start attaches them.
class KillRestartCard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", s.card);
        json config = s.config;
        config["attachments"] = s.all;
        dir.write_doc("config", config);
    }
    // Brings the servers up and waits for the replay's end.
    static void start(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        p.request({{"cmd", "uidb_server"}, {"state", "up"}});
        p.request({{"cmd", "prm_server"}, {"state", "up"}});
        e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["replay_done"] == true; });
    }
    e2e::kill_scenario s = demo_scenario();
    e2e::runtime_dir dir;
};

// The audit is the instrument of every kill point: on a card attached without a kill it finds
// nothing, and each kind of leftover or loss planted in what it reads is reported.
TEST_F(KillRestartCard, AuditReportsEachKindOfInconsistency)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    e2e::audit_input clean = e2e::audit_gather(p, s.card, s.all);
    clean.expected = e2e::programmed_view(clean);
    EXPECT_EQ(e2e::audit(clean), std::vector<std::string>());

    struct plant {
        const char *finding;
        void (*change)(e2e::audit_input &);
    };
    const plant plants[] = {
        {"traffic-manager tree 0x",
         [](e2e::audit_input &in) {
             json t = in.hal_tm["model"]["tm_keys"][0];
             t["tm_key"] = 0x777;
             in.hal_tm["model"]["tm_keys"].push_back(t);
         }},
        {"programmed in the key manager, but",
         [](e2e::audit_input &in) { in.km["attachments"].erase(0); }},
        {"is programmed 2 times",
         [](e2e::audit_input &in) { in.km["attachments"].push_back(in.km["attachments"][0]); }},
        {"belongs to no class",
         [](e2e::audit_input &in) {
             json &np = in.wred["table"]["nps"][0];
             json e = np["entries"][0];
             e["idx"] = 999;
             np["entries"].push_back(e);
         }},
        {"micro-IDB words of ifh 0x9990",
         [](e2e::audit_input &in) {
             in.uidb["interfaces"].push_back(
                 {{"ifh", "0x9990"}, {"dir", "in"}, {"features", {{"ID", 1}}}});
         }},
        {"is not in the checkpoint",
         [](e2e::audit_input &in) { in.chkpt[8].erase(in.chkpt[8].begin()); }},
        {"describes no record of the store",
         [](e2e::audit_input &in) { in.chkpt[7][999999] = in.chkpt[7].begin()->second; }},
        {"no longer replays it", [](e2e::audit_input &in) { in.replayed.erase(0); }},
        {"hash entries, but no record",
         [](e2e::audit_input &in) {
             for (json &r : in.records)
                 r["pgm"] = r["pgm"].get<uint32_t>() & ~0x4u;
         }},
        {"but the agent holds no record of it",
         [](e2e::audit_input &in) {
             for (size_t i = 0; i < in.records.size(); i++)
                 if (in.records[i]["bndl"] != 0 && in.records[i]["ul_ifh"] != 0) {
                     in.records.erase(i);
                     return;
                 }
         }},
        {"which the interface manager no longer lists",
         [](e2e::audit_input &in) {
             for (json &a : in.replayed)
                 if (a.contains("latest") && a["latest"].contains("ifhs") &&
                     !a["latest"]["ifhs"].empty()) {
                     a["latest"]["ifhs"].erase(0);
                     return;
                 }
         }},
        {"is programmed with policy \"sub-parent\" of checksum",
         [](e2e::audit_input &in) {
             in.policies["sub-parent"]["checksum"] = "00000000000000000000000000000001";
         }},
        {"is programmed unlike a fresh start",
         [](e2e::audit_input &in) {
             for (json &n : in.hal_tm["model"]["tm_keys"][0]["nodes"])
                 if (n.contains("pir_kbps"))
                     n["pir_kbps"] = n["pir_kbps"].get<uint64_t>() + 1;
         }},
        {"is held, but a fresh start has no such record",
         [](e2e::audit_input &in) { in.expected.erase(in.expected.begin()); }},
    };
    for (const plant &pl : plants) {
        e2e::audit_input in = clean;
        pl.change(in);
        std::string all;
        for (const std::string &f : e2e::audit(in))
            all += f + "\n";
        EXPECT_NE(all.find(pl.finding), std::string::npos) << pl.finding << "\n" << all;
    }
}

// Every restart used to reserve the classes' WRED offsets again (the checkpoint saved the index
// as 0): after a few restarts a detach of everything left offsets on the line card.
TEST_F(KillRestartCard, RestartsLeakNoWredOffset)
{
    json attached;
    for (int run = 0; run < 3; run++) {
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        json wred = wred_offsets(p);
        if (run == 0)
            attached = wred;
        EXPECT_EQ(wred, attached) << "restart " << run;
        if (run < 2) {
            p.kill(SIGKILL);
            p.wait_exit();
            continue;
        }
        json removes = json::array();
        for (const json &a : s.all)
            removes.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
        ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", removes}})["ok"],
                  true);
        e2e::poll(p, {{"cmd", "im_replies"}, {"im_cmd", 27}},
                  [](const json &a) { return !a["replies"].empty(); });
        EXPECT_EQ(wred_offsets(p), json::object()) << "offsets left after the detach";
    }
}

// The reconciliation takes back only what no record holds: a whole card killed and started
// again comes back with every model as it was, and so does its next restart.
TEST_F(KillRestartCard, ARestartOfAWholeCardTakesNothingAway)
{
    json attached;
    for (int run = 0; run < 3; run++) {
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        e2e::poll(p, {{"cmd", "ready"}},
                  [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        json models = e2e::model_snapshot(p);
        if (run == 0)
            attached = models;
        else
            EXPECT_EQ(models, attached)
                << "restart " << run << ": " << json::diff(attached, models).dump();
        p.kill(SIGKILL);
        p.wait_exit();
    }
}

// The card with the satellite main and sub-interface over the redundant ICL Bundle-Ether1
// attached too.
class KillRestartIclCard : public KillRestartCard
{
  protected:
    KillRestartIclCard() { s = with_icl_satellites(demo_scenario()); }
};

// A member that left the bundle while the agent was down is restored with the bundle's records,
// but the interface manager's replay no longer lists it: the restart takes it off every
// attachment on the bundle and off the satellite the bundle is the ICL of, and leaves nothing of
// it on the line card.
TEST_F(KillRestartIclCard, AMemberNoLongerListedAfterARestartIsTakenOff)
{
    {
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        p.kill(SIGKILL);
        p.wait_exit();
    }
    const uint64_t gone = 0x1180; // listed as a number or a hex string
    json replayed = s.all;
    size_t dropped = 0;
    for (json &a : replayed) {
        if (!a.contains("latest") || !a["latest"].is_object())
            continue;
        json &l = a["latest"];
        for (size_t i = 0; i < l["ifhs"].size(); i++)
            if (plat::json_u64(l["ifhs"][i]) == gone) {
                l["ifhs"].erase(i);
                l["repl"].erase(i);
                dropped++;
                break;
            }
    }
    ASSERT_GT(dropped, 0u) << "the scenario has no bundle with member 0x1180";
    json config = s.config;
    config["attachments"] = replayed;
    dir.write_doc("config", config);
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    e2e::poll(p, {{"cmd", "ready"}},
              [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
    EXPECT_EQ(e2e::audit(e2e::audit_gather(p, s.card, replayed)), std::vector<std::string>());
}

// An add killed between the WRED offset reservation and the save of its class leaves an index
// no class holds: the reconciliation after the restart frees it (and only it).
TEST_F(KillRestartCard, RestartFreesWredOffsetsNoClassHolds)
{
    json attached;
    {
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        attached = wred_offsets(p);
        ASSERT_FALSE(attached.empty());
        p.kill(SIGKILL);
        p.wait_exit();
    }
    json table = dir.read_doc("prm_wred");
    table["nps"]["0"]["4000"] = ""; // reserved, never written: the kill came before the class
    dir.write_doc("prm_wred", table);
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    EXPECT_EQ(wred_offsets(p), attached);
}

} // namespace
