// A subscriber's policy changed by the interface manager, through the real agent: whichever way
// the agent takes (rates in place, the one-target transaction, classification results only, a
// re-resolution for the ATM cell tax), the line card ends as attaching the new attachment data
// from scratch leaves it; a change that fails leaves the old policy programmed and held and
// answers the failure; a change while the agent is not ready is answered done and carried out
// once it is.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace sub_policy_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr const char *SUB = "0x5001";

std::string korvane_bin()
{
    return KORVANE_BIN;
}

// The subscriber's attachment header under its placeholder parent HundredGigE0/0/0/0.10.
json sub_hdr(const char *policy)
{
    return {{"policy_name", policy},
            {"intf_type", 65},
            {"parent_ifhandle", 0x1100},
            {"parent_intf_type", 25}};
}

// A subscriber policy: a shaper over the demo's queuing child.
json shaped(const std::string &shape)
{
    return {{"classes",
             {{{"class", "class-default"},
               {"actions", {"shape average " + shape, "service-policy queuing-child"}}}}}};
}

// Numbers the ids the models allocate (traffic-manager nodes, queues, key-manager records) by
// their order of appearance: a policy taken off and put on again gets new ones, and they are
// all the line card tells apart from a first attach.
void renumber_ids(json &snap)
{
    std::map<uint64_t, uint64_t> nodes, queues, profiles;
    auto rank = [](std::map<uint64_t, uint64_t> &m, const json &v) {
        uint64_t id = v.get<uint64_t>();
        return m.emplace(id, m.size() + 1).first->second;
    };
    for (json &key : snap["hal_tm"]["model"]["tm_keys"])
        for (json &node : key["nodes"]) {
            node["index"] = rank(nodes, node["index"]);
            node["serial"] = node["index"];
            if (node["parent"] != 0)
                node["parent"] = rank(nodes, node["parent"]);
            if (node["qid_words"][1] != 0xffffffffu)
                node["qid_words"][1] = rank(queues, node["qid_words"][1]);
            if (node["police_profile_id"] != 0xffff)
                node["police_profile_id"] = rank(profiles, node["police_profile_id"]);
        }
    // A hash result names its queue in its second word (little-endian hex). Bit 0x04 of its
    // second byte is set by a first attach and not by a results modify (a difference of the
    // results programming, not of the change): it is left out.
    for (json &entry : snap["prm_hash"]["table"]["entries"]) {
        std::string hex = entry["result"];
        char flags[3];
        uint8_t flags1 = uint8_t(std::stoul(hex.substr(2, 2), nullptr, 16) & ~4u);
        std::snprintf(flags, sizeof flags, "%02x", unsigned(flags1));
        hex.replace(2, 2, flags);
        uint32_t q = uint32_t(std::stoul(hex.substr(8, 2), nullptr, 16));
        if (q != 0 && hex.substr(10, 6) == "000000") {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", unsigned(rank(queues, json(q))));
            hex.replace(8, 2, buf);
            entry["result"] = hex;
        }
    }
    for (json &ctx : snap["km"]["contexts"])
        ctx.erase("recid");
}

// What the subscriber's attachment leaves: every programmed model (ids renumbered), the
// record's programmed state and the references held per policy.
json card_state(e2e::process &p)
{
    json snap = e2e::model_snapshot(p);
    renumber_ids(snap);
    snap.erase("chkpt"); // record ids and handles differ between two runs
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", SUB}, {"dir", 1}});
    rec.erase("tm_key");
    snap["record"] = rec;
    return snap;
}

class SubPolicyE2e : public ::testing::Test
{
  protected:
    void SetUp() override { prepare(dir); }
    static void prepare(const e2e::runtime_dir &d)
    {
        json config = demo_doc("config.json");
        config["attachments"] = json::array();
        config["policy_maps"]["sub-alt"] = {
            {"classes", {{{"class", "class-default"}, {"actions", {"shape average 100 mbps"}}}}}};
        // Refused on a subscriber: a rate relative to the interface at the top level.
        config["policy_maps"]["sub-pct"] = shaped("50 percent");
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config);
    }
    void start(e2e::process &p)
    {
        ASSERT_NO_FATAL_FAILURE(e2e::ready_with_servers_up(p));
        e2e::wait_debug(p, "After:Event 5 State 2");
    }
    // The statuses of the next reply to `im_cmd` after `request` was sent.
    json answered(e2e::process &p, int im_cmd, const json &request)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        size_t before = p.request(req)["replies"].size();
        json ans = p.request(request);
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, req, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before]["status"];
    }
    json attach(e2e::process &p, const json &hdr)
    {
        json rec = {{"ifh", SUB}, {"caps", IM_CAPS_EGRESS}, {"hdr", hdr}};
        return answered(p, IM_CMD_CAPS_ADD,
                        {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", {rec}}});
    }
    json change(e2e::process &p, const json &hdr, bool dpc = false)
    {
        return answered(p, IM_CMD_INIT_DATA_UPD,
                        {{"cmd", "im_policy_change"}, {"ifh", SUB}, {"hdr", hdr}, {"dpc", dpc}});
    }
    void set_policy(e2e::process &p, const char *name, const json &def)
    {
        ASSERT_EQ(p.request({{"cmd", "policy_map_set"}, {"name", name}, {"def", def}})["ok"], true);
    }
    // The references held per version of each policy.
    static json held_versions(e2e::process &p)
    {
        json items = p.request({{"cmd", "policy_map_show"}})["items"];
        json held = json::object();
        for (auto it = items.begin(); it != items.end(); ++it)
            held[it.key()] = it.value()["held_versions"];
        return held;
    }
    void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // What attaching `hdr` from scratch leaves, on a fresh card (with sub-parent edited to
    // `edit` first unless it is null).
    void fresh_attach(const json &edit, const json &hdr, json *state)
    {
        e2e::runtime_dir fresh_dir;
        prepare(fresh_dir);
        e2e::process fresh(korvane_bin(), fresh_dir);
        ASSERT_NO_FATAL_FAILURE(start(fresh));
        if (!edit.is_null()) {
            ASSERT_NO_FATAL_FAILURE(set_policy(fresh, "sub-parent", edit));
        }
        ASSERT_EQ(attach(fresh, hdr), json::array({0}));
        *state = card_state(fresh);
        stop(fresh);
    }
    e2e::runtime_dir dir;
};

// One change: the configuration edit made before it (none when `edit` is null), the header
// attached first and the header of the change.
struct change_case {
    const char *name;
    bool edit; // sub-parent is edited to a 150 mbps shaper first
    json from;
    json to;
    bool dpc;
    bool visible = true; // the change shows in what is compared (an L2 overhead alone does not)
};

std::vector<change_case> change_cases()
{
    json overhead = sub_hdr("sub-parent");
    overhead["l2_overhead"] = 20;
    json atm = sub_hdr("sub-parent");
    atm["bng_flags"] = 1;
    return {
        {"RatesOnly", true, sub_hdr("sub-parent"), sub_hdr("sub-parent"), false},
        {"AnotherPolicy", false, sub_hdr("sub-parent"), sub_hdr("sub-alt"), false},
        {"AnotherPolicyAsARequest", false, sub_hdr("sub-alt"), sub_hdr("sub-parent"), true},
        {"OverheadOnly", false, sub_hdr("sub-parent"), overhead, false, false},
        {"AtmCellTax", false, sub_hdr("sub-parent"), atm, false},
    };
}

void PrintTo(const change_case &c, std::ostream *os)
{
    *os << c.name;
}

class SubPolicyChange : public SubPolicyE2e, public ::testing::WithParamInterface<change_case>
{
};

TEST_P(SubPolicyChange, LeavesTheCardAsAFreshAttachOfTheNewData)
{
    const change_case &c = GetParam();
    json expected;
    ASSERT_NO_FATAL_FAILURE(fresh_attach(c.edit ? shaped("150 mbps") : json(), c.to, &expected));
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    ASSERT_EQ(attach(p, c.from), json::array({0}));
    json before = card_state(p);
    if (c.edit) {
        ASSERT_NO_FATAL_FAILURE(set_policy(p, "sub-parent", shaped("150 mbps")));
    }
    EXPECT_EQ(change(p, c.to, c.dpc), json::array({0}));
    json after = card_state(p);
    if (c.visible) {
        EXPECT_NE(after, before);
    }
    EXPECT_EQ(after, expected) << json::diff(expected, after).dump(1);
    stop(p);
}

INSTANTIATE_TEST_SUITE_P(Ways, SubPolicyChange, ::testing::ValuesIn(change_cases()),
                         [](const ::testing::TestParamInfo<change_case> &i) {
                             return std::string(i.param.name);
                         });

// A failing change: the card, the record and the references stay as the attach left them and
// the reply carries the failure.
struct failure_case {
    const char *name;
    const char *fault; // a platform call that fails once, or null
    const char *to;
    // sub-parent was edited while a server was down, so that the record still holds the version
    // it was attached with when the change downloads the newer one under the same name
    bool stale = false;
};

class SubPolicyFailure : public SubPolicyE2e, public ::testing::WithParamInterface<failure_case>
{
};

TEST_P(SubPolicyFailure, LeavesTheOldPolicyInPlace)
{
    const failure_case &c = GetParam();
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    ASSERT_EQ(attach(p, sub_hdr("sub-parent")), json::array({0}));
    if (c.stale) {
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
        e2e::wait_debug(p, "After:Event 4");
        ASSERT_NO_FATAL_FAILURE(set_policy(p, "sub-parent", shaped("150 mbps")));
    }
    json before = card_state(p);
    json held_before = held_versions(p);
    if (c.fault) {
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", c.fault}})["ok"], true);
    }
    json status = change(p, sub_hdr(c.to));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0], 0) << "the failure is answered";
    json after = card_state(p);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    EXPECT_EQ(held_versions(p), held_before) << "each version keeps its references";
    if (c.stale) {
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        e2e::wait_debug(p, "After:Event 5 State 2");
    }

    // The record still names the policy it runs: a change to the other policy works and the
    // references follow it.
    EXPECT_EQ(change(p, sub_hdr("sub-alt")), json::array({0}));
    json refs = p.request({{"cmd", "policy_map_show"}})["items"];
    EXPECT_EQ(refs["sub-alt"]["attached"], 1);
    EXPECT_EQ(refs["sub-parent"]["attached"], 0);
    stop(p);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SubPolicyFailure,
    ::testing::Values(failure_case{"RefusedOnTheTransaction", nullptr, "sub-pct"},
                      failure_case{"SubscriberInformationUnreadable",
                                   "tsr_pmlib_ifh_get_subscriber_info", "sub-alt"},
                      failure_case{"ANewerVersionOfTheSamePolicy",
                                   "tsr_pmlib_ifh_get_subscriber_info", "sub-parent", true}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

// A change whose transaction cannot put the old policy back either (the traffic manager refuses
// every tree until the fault is lifted): the failure is answered and the subscriber is left a
// placeholder shown inconsistent, as every target of a failed apply is. It was once left with no
// record at all and nothing shown.
TEST_F(SubPolicyE2e, AChangeThatCannotGoBackLeavesAPlaceholderShownInconsistent)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    const json empty = card_state(p);
    ASSERT_EQ(attach(p, sub_hdr("sub-parent")), json::array({0}));
    const char *tm = "tsr_hal_wrapper_config_policy_in_tm";
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", tm}, {"mode", "always"}, {"code", 22}})["ok"],
              true);
    json status = change(p, sub_hdr("sub-alt"));
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", tm}, {"mode", "off"}})["ok"], true);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0], 0) << "the failure is answered";
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", SUB}, {"dir", 1}});
    ASSERT_EQ(rec["found"], true) << rec.dump();
    EXPECT_EQ(rec["show_err_flag"], 0x8000) << rec.dump();
    std::string shown = e2e::korvctl_show(dir.path(), "inconsistency");
    EXPECT_NE(shown.find("policy change not applied (placeholder)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("subscriber-1"), std::string::npos) << shown;
    EXPECT_TRUE(
        e2e::has_line(p.request({{"cmd", "log_read"}, {"channel", "syslog"}}), "QOS_EA_MODIFY"));

    // The detach of the subscriber then leaves the card as before its attach.
    json rm = {{"cmd", "im_send"},
               {"im_cmd", IM_CMD_CAPS_REM},
               {"records", {{{"ifh", SUB}, {"caps", IM_CAPS_EGRESS}}}}};
    EXPECT_EQ(answered(p, IM_CMD_CAPS_REM, rm), json::array({0}));
    json after = card_state(p);
    EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
    stop(p);
}

// A change while a server is down: the edit made before it (sub-parent to 150 mbps, or none),
// the policy changed to, a platform call that fails once when the server is back, whether the
// line card ends as a fresh attach of the change or as it was, and whether the edit also drops
// sub-parent's child policy (the change then takes the transaction, which replaces the
// programming, rather than rates in place).
struct deferred_case {
    const char *name;
    bool edit;
    const char *to;
    const char *fault;
    bool taken;
    bool restructure = false;
    json edit_def() const
    {
        if (!edit)
            return json();
        if (!restructure)
            return shaped("150 mbps");
        return {
            {"classes", {{{"class", "class-default"}, {"actions", {"shape average 150 mbps"}}}}}};
    }
};

class SubPolicyDeferred : public SubPolicyE2e, public ::testing::WithParamInterface<deferred_case>
{
};

// The change is answered done and queued once; nothing is programmed while the server is down;
// once it is back the queued change is carried out. A queued change that fails puts the old
// policy back and gives back the newer version it downloaded, whichever way it failed: the edit
// the library keeps for that version then reaches the interface, which ends as a fresh attach
// of the edited policy all the same (the library does not take its edit as done while the
// change in progress holds the new version next to the old one).
TEST_P(SubPolicyDeferred, IsQueuedAndCarriedOutWhenTheServerIsBack)
{
    const deferred_case &c = GetParam();
    json fresh_state;
    ASSERT_NO_FATAL_FAILURE(fresh_attach(c.edit_def(), sub_hdr(c.to), &fresh_state));
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    ASSERT_EQ(attach(p, sub_hdr("sub-parent")), json::array({0}));
    json before = card_state(p);
    json held_before = held_versions(p);
    json tm_before = p.request({{"cmd", "hal_tm"}, {"json", true}})["model"];
    e2e::drain_debug(p);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
    e2e::wait_debug(p, "After:Event 4");
    if (c.edit) {
        ASSERT_NO_FATAL_FAILURE(set_policy(p, "sub-parent", c.edit_def()));
    }

    EXPECT_EQ(change(p, sub_hdr(c.to)), json::array({0}));
    EXPECT_EQ(change(p, sub_hdr(c.to)), json::array({0})) << "a second change is taken too";
    EXPECT_EQ(p.request({{"cmd", "ready"}})["deferred"], 1) << "one entry per record";
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", SUB}, {"dir", 1}});
    EXPECT_EQ(rec["flags"].get<uint32_t>() & 0x2000, 0x2000u);
    json held = card_state(p), programmed = before;
    for (json *j : {&held, &programmed})
        for (const char *k : {"attached", "record"})
            j->erase(k);
    EXPECT_EQ(held, programmed) << "nothing is programmed while the server is down";

    if (c.fault) {
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", c.fault}})["ok"], true);
    }
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["deferred"] == 0; });
    json after = card_state(p);
    if (c.taken) {
        EXPECT_EQ(after, fresh_state) << json::diff(fresh_state, after).dump(1);
    } else {
        // The record shows the failed apply; the references are those of the old policy alone.
        after.erase("record");
        before.erase("record");
        EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
        EXPECT_EQ(held_versions(p), held_before);
    }
    if (c.edit && !c.restructure && c.taken) {
        // Rates are changed in place: the programmed nodes stay the same nodes.
        json tm = p.request({{"cmd", "hal_tm"}, {"json", true}})["model"];
        ASSERT_EQ(tm["tm_keys"].size(), tm_before["tm_keys"].size());
        for (size_t k = 0; k < tm["tm_keys"].size(); k++)
            for (size_t n = 0; n < tm["tm_keys"][k]["nodes"].size(); n++)
                EXPECT_EQ(tm["tm_keys"][k]["nodes"][n]["index"],
                          tm_before["tm_keys"][k]["nodes"][n]["index"]);
    }
    stop(p);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SubPolicyDeferred,
    ::testing::Values(deferred_case{"AnotherPolicy", false, "sub-alt", nullptr, true},
                      deferred_case{"RatesOnly", true, "sub-parent", nullptr, true},
                      deferred_case{"RatesOnlyFailingPutsTheOldRatesBack", true, "sub-parent",
                                    "chkpt_save", true},
                      deferred_case{"TransactionFailingItsAddStillGetsTheEdit", true, "sub-parent",
                                    "km_cm_program_policy", true, true}),
    [](const ::testing::TestParamInfo<deferred_case> &i) { return std::string(i.param.name); });

// Items the agent answers without changing anything: a record that is no subscriber's, and an
// interface without a record.
TEST_F(SubPolicyE2e, ItemsForOtherInterfacesAreAnswered)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    json sub_if = {{"ifh", "0x1110"},
                   {"caps", IM_CAPS_EGRESS},
                   {"hdr",
                    {{"policy_name", "sub-parent"},
                     {"intf_type", 25},
                     {"parent_ifhandle", 0x1000},
                     {"parent_intf_type", 19}}}};
    ASSERT_EQ(answered(p, IM_CMD_CAPS_ADD,
                       {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", {sub_if}}}),
              json::array({0}));
    json before = card_state(p);
    json status = answered(p, IM_CMD_INIT_DATA_UPD,
                           {{"cmd", "im_policy_change"},
                            {"ifh", "0x1110"},
                            {"hdr", {{"policy_name", "sub-alt"}, {"intf_type", 25}}}});
    EXPECT_EQ(status, json::array({29}));
    EXPECT_EQ(change(p, sub_hdr("sub-alt")), json::array({0})) << "no record: nothing to change";
    EXPECT_EQ(card_state(p), before);
    stop(p);
}

} // namespace sub_policy_test_local
} // namespace
