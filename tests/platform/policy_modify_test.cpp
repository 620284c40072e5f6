// The library's side of a policy modification: a control command that changes attached policies
// asks the registered agent to verify each changed policy, then to apply and end them, in the
// order and counts the agent's batch relies on; a refusal leaves the configuration as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/evm/evm.h"
#include "platform/qos_client/plwkr_compiled.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_client/qos_client_modify.h"
#include "tests/platform/policy_fixture.h"

namespace
{

using plat::json;
using policy_test::PolicyTest;

// What the fake agent was asked: "<action> <policy> <ifh>/<dir>,...".
std::vector<std::string> calls;
uint32_t refuse_action = 99; // the action the fake refuses ...
std::string refuse_policy;   // ... for this policy
int32_t report_index = -1;   // the target the fake reports before refusing
uint32_t last_version = 0;   // the version of the handle last handed over
int rateless_differs = -1;   // at the last verify: its first target runs another rateless text
bool out_of_sync = false;    // the fake answers 11 for every verify it does not refuse, as an
                             // agent not in sync does

const char *action_name(uint32_t a)
{
    static const char *names[] = {"verify", "abort", "apply", "apply-again", "end"};
    return a < 5 ? names[a] : "?";
}

int fake_agent(uint32_t tid, plcy_tgt *rec, uint32_t action, char *err)
{
    std::string name = plwkr_pmap_get_name(rec->phd);
    std::string line = std::string(action_name(action)) + " " + name;
    for (uint32_t i = 0; i < rec->num_targets; i++)
        line += (i ? "," : " ") + std::to_string(rec->targets[i].ifh) + "/" +
                std::to_string(rec->targets[i].dir);
    calls.push_back(line);
    last_version = plwkr_level_of(rec->phd)->policy->version;
    if (action == PL_MOD_ACTION_VERIFY && rec->num_targets) {
        // Index 0 is what the target runs, index 1 the new version handed over.
        qos_target t{};
        t.ifh = rec->targets[0].ifh;
        t.caps = rec->targets[0].dir;
        uint8_t run[16], next[16];
        EXPECT_EQ(qos_client_get_pmap_rateless_chksum(rec->phd, run, &t, 0), 0);
        EXPECT_EQ(qos_client_get_pmap_rateless_chksum(rec->phd, next, &t, 1), 0);
        rateless_differs = plwkr_compare_chk_sum(run, next);
    }
    if (action == PL_MOD_ACTION_VERIFY && out_of_sync && name != refuse_policy)
        return QOS_RC_AGAIN;
    if (action != refuse_action || name != refuse_policy) {
        std::snprintf(err, 256, "Policy %s: ok", name.c_str());
        return 0;
    }
    if (report_index >= 0) {
        qos_client_modify_status_t st{};
        st.index = 7; // a report of another transaction is not taken for this one
        EXPECT_EQ(qos_client_modify_status(tid + 100, 0, 1, 0, &st), 0);
        st.index = uint32_t(report_index);
        EXPECT_EQ(qos_client_modify_status(tid, 0, 1, 0, &st), 0);
    }
    std::snprintf(err, 256, "Policy %s: refused here", name.c_str());
    return int(QOS_EA_ERR_SVLAN_RATE_ONLY);
}

qos_client_reg_t reg{};

class PolicyModify : public PolicyTest
{
  protected:
    void SetUp() override
    {
        PolicyTest::SetUp();
        calls.clear();
        refuse_action = 99;
        refuse_policy.clear();
        report_index = -1;
        out_of_sync = false;
        reg = {};
        // A real manager: the library watches the configuration's directory through it.
        evm = event_manager_create(nullptr, nullptr, 0, 0);
        ASSERT_NE(evm, nullptr);
        reg.evm = evm;
        reg.pl_mod_cb = fake_agent;
        qos_client_reg_out_t out;
        ASSERT_EQ(qos_client_lib_init(&reg, &out), 0);
        // "edge-parent" is downloaded for two interfaces, "top" for one; "edge-child" and "mid"
        // only as children.
        for (auto [name, ifh, dir] : {std::tuple{"edge-parent", 0x10u, 1u},
                                      {"edge-parent", 0x20u, 0u},
                                      {"top", 0x30u, 1u}}) {
            qos_target t{};
            t.ifh = ifh;
            t.caps = dir;
            const void *h = nullptr;
            ASSERT_EQ(qos_client_get_policy(name, &t, 0, nullptr, &h), 0);
        }
    }
    void TearDown() override
    {
        reg.pl_mod_cb = nullptr; // later tests see no agent
        reg.evm = nullptr;
        if (evm)
            event_manager_destroy(evm);
        evm = nullptr;
        PolicyTest::TearDown();
    }
    event_mgr_t *evm = nullptr;
    static json ctl(const json &req) { return plat::ctl_dispatch(req); }
    // The class map "voice" with another match: it changes "edge-child" (so "edge-parent") and
    // "top".
    static json edit_voice()
    {
        return ctl({{"cmd", "class_map_set"},
                    {"name", "voice"},
                    {"list_targets", true},
                    {"def", {{"mode", "match-any"}, {"match", {"dscp ef", "cos 4"}}}}});
    }
    static constexpr qos_target top_target = {0, 0, 0x30, 1, {}};
    // A further download of "top" (the newest version); returns its handle.
    static const void *take_top()
    {
        const void *h = nullptr;
        EXPECT_EQ(qos_client_get_policy("top", &top_target, 0, nullptr, &h), 0);
        return h;
    }
    static uint32_t version(const char *name)
    {
        return ctl({{"cmd", "policy_map_show"}, {"name", name}})["items"][name]["version"];
    }
};

TEST_F(PolicyModify, EveryChangedAttachedPolicyIsVerifiedThenAppliedThenEnded)
{
    uint32_t before = version("edge-parent");
    json ans = edit_voice();
    ASSERT_EQ(ans["ok"], true) << ans.dump();
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0", "verify top 48/1",
                                               "apply edge-parent 16/1,32/0", "apply top 48/1",
                                               "end edge-parent 16/1,32/0", "end top 48/1"}));
    EXPECT_EQ(last_version, version("top"));
    EXPECT_EQ(rateless_differs, 1); // a match changed, not only rates
    EXPECT_NE(version("edge-parent"), before);
    ASSERT_EQ(ans["targets"].size(), 3u);
    for (const json &t : ans["targets"])
        EXPECT_EQ(t["outcome"], "applied") << t.dump();
    // The downloads stay counted once each, now on the new versions.
    EXPECT_EQ(ctl({{"cmd", "policy_map_show"}})["items"]["edge-parent"]["attached"], 2);
    plat::doc_reload("config");
    EXPECT_EQ(plat::doc("config")["class_maps"]["voice"]["match"][1], "cos 4");

    // A change that leaves every attached policy's text as it is asks the agent nothing.
    calls.clear();
    ASSERT_EQ(
        ctl({{"cmd", "class_map_set"}, {"name", "spare"}, {"def", {{"match", {"dscp 1"}}}}})["ok"],
        true);
    EXPECT_TRUE(calls.empty());
}

// An agent out of sync still verifies every policy of the edit before it is answered: a refusal
// of any of them (here the second, after the first answered 11) refuses the edit as in sync, and
// nothing is left waiting for the agent's return.
TEST_F(PolicyModify, AnEditAnAgentOutOfSyncRefusesIsRefusedAtOnce)
{
    const qc::target_key top{0, 0x30, 1};
    const uint32_t old_top = qc::store_held("top", top)->version;
    out_of_sync = true;
    refuse_action = PL_MOD_ACTION_VERIFY;
    refuse_policy = "top";
    json ans = edit_voice();
    EXPECT_EQ(ans["ok"], false) << ans.dump();
    EXPECT_NE(ans["error"].get<std::string>().find("refused here"), std::string::npos)
        << ans.dump();
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0", "verify top 48/1",
                                               "abort edge-parent 16/1,32/0"}));
    plat::doc_reload("config");
    EXPECT_EQ(plat::doc("config")["class_maps"]["voice"]["match"][1], "cos 5");
    EXPECT_EQ(qc::store_held("top", top)->version, old_top);
    EXPECT_FALSE(qos_client_modify_pending());
}

// An agent out of sync does not lose the edit: the configuration is taken, every download keeps
// its version, and the transaction runs again once the agent is back, for the downloads that
// still hold an older version only.
TEST_F(PolicyModify, AnEditAnAgentOutOfSyncAnswers11RunsWhenItIsBack)
{
    const qc::target_key e10{0, 0x10, 1}, top{0, 0x30, 1};
    const uint32_t old_top = qc::store_held("top", top)->version;
    out_of_sync = true;
    json ans = edit_voice();
    ASSERT_EQ(ans["ok"], true) << ans.dump();
    ASSERT_EQ(ans["targets"].size(), 3u);
    for (const json &t : ans["targets"])
        EXPECT_EQ(t["outcome"], "deferred") << t.dump();
    plat::doc_reload("config");
    EXPECT_EQ(plat::doc("config")["class_maps"]["voice"]["match"][1], "cos 4");
    EXPECT_EQ(qc::store_held("top", top)->version, old_top);
    EXPECT_TRUE(qos_client_modify_pending());

    // Still out of sync: asked again (every policy verified), still waiting.
    calls.clear();
    qos_client_modify_retry();
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0", "verify top 48/1"}));
    EXPECT_TRUE(qos_client_modify_pending());

    // "top"'s download took the new version next to the old one meanwhile (a subscriber's own
    // change in progress): not a target yet, and the edit stays waiting for it.
    const void *new_top = take_top();
    out_of_sync = false;
    calls.clear();
    qos_client_modify_retry();
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0",
                                               "apply edge-parent 16/1,32/0",
                                               "end edge-parent 16/1,32/0"}));
    EXPECT_EQ(qc::store_held("edge-parent", e10)->version, version("edge-parent"));
    EXPECT_TRUE(qos_client_modify_pending());

    // The change fails and gives the new version up: "top" is modified now, so that the card,
    // the download and config.json agree.
    ASSERT_EQ(qos_client_free_policy_hd("top", new_top, &top_target, nullptr), 0);
    ASSERT_EQ(qc::store_held("top", top)->version, old_top);
    calls.clear();
    qos_client_modify_retry();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"verify top 48/1", "apply top 48/1", "end top 48/1"}));
    EXPECT_EQ(qc::store_held("top", top)->version, version("top"));
    EXPECT_FALSE(qos_client_modify_pending());
    calls.clear();
    qos_client_modify_retry();
    EXPECT_TRUE(calls.empty());
}

// The change in progress succeeds and gives the old version up: nothing is left to modify.
TEST_F(PolicyModify, ADeferredEditEndsWhenAChangeInProgressKeepsTheNewVersion)
{
    const qc::target_key top{0, 0x30, 1};
    const void *old_top = qc::store_held("top", top)->top;
    out_of_sync = true;
    ASSERT_EQ(edit_voice()["ok"], true);
    take_top();
    out_of_sync = false;
    qos_client_modify_retry();
    ASSERT_TRUE(qos_client_modify_pending());
    ASSERT_EQ(qos_client_free_policy_hd("top", old_top, &top_target, nullptr), 0);
    calls.clear();
    qos_client_modify_retry();
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(qos_client_modify_pending());
    EXPECT_EQ(qc::store_held("top", top)->version, version("top"));
}

TEST_F(PolicyModify, ARefusedVerifyAbortsTheVerifiedPoliciesAndChangesNothing)
{
    refuse_action = PL_MOD_ACTION_VERIFY;
    refuse_policy = "top";
    report_index = 0;
    json shown = ctl({{"cmd", "class_map_show"}});
    uint32_t before = version("edge-parent");
    json ans = edit_voice();
    EXPECT_EQ(ans["ok"], false);
    EXPECT_NE(ans["error"].get<std::string>().find("Policy top: refused here"), std::string::npos)
        << ans.dump();
    // The refused policy is aborted by the agent itself; the library aborts the others.
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0", "verify top 48/1",
                                               "abort edge-parent 16/1,32/0"}));
    ASSERT_EQ(ans["targets"].size(), 3u);
    for (const json &t : ans["targets"])
        EXPECT_EQ(t["outcome"], t["ifh"] == "0x30" ? "refused" : "unchanged") << t.dump();
    EXPECT_EQ(ctl({{"cmd", "class_map_show"}}), shown);
    EXPECT_EQ(version("edge-parent"), before);
    plat::doc_reload("config");
    EXPECT_EQ(plat::doc("config")["class_maps"]["voice"]["match"].size(), 2u);
    EXPECT_EQ(plat::doc("config")["class_maps"]["voice"]["match"][1], "cos 5");
}

TEST_F(PolicyModify, AFailedApplyIsAppliedAgainForTheOtherPoliciesAndNotEnded)
{
    refuse_action = PL_MOD_ACTION_APPLY;
    refuse_policy = "top";
    json ans = edit_voice();
    EXPECT_EQ(ans["ok"], true) << ans.dump(); // the configuration is the new one
    EXPECT_EQ(calls, (std::vector<std::string>{"verify edge-parent 16/1,32/0", "verify top 48/1",
                                               "apply edge-parent 16/1,32/0", "apply top 48/1",
                                               "apply-again edge-parent 16/1,32/0"}));
    EXPECT_NE(ans["apply_error"].get<std::string>().find("refused here"), std::string::npos);
    for (const json &t : ans["targets"])
        EXPECT_EQ(t["outcome"], "apply failed") << t.dump();
}

// The versions an edit moved the downloads off live only while a target may still run them:
// after edits whose apply succeeded none is left (each edit kept one more per download
// for as long as the interface stayed attached); after a failed apply the version the target
// ran stays, and the agent can still give it back by its handle.
TEST_F(PolicyModify, AnAppliedEditLeavesNoEarlierVersionAliveAFailedOneKeepsIt)
{
    const qc::target_key top{0, 0x30, 1};
    std::vector<std::weak_ptr<const compiled_policy>> held;
    for (int i = 0; i < 10; i++) {
        held.push_back(qc::store_held("top", top));
        ASSERT_EQ(ctl({{"cmd", "class_map_set"},
                       {"name", "voice"},
                       {"def",
                        {{"mode", "match-any"},
                         {"match", {"dscp ef", i % 2 ? "cos 5" : "cos 4"}}}}})["ok"],
                  true);
    }
    size_t alive = 0;
    for (const auto &v : held)
        alive += !v.expired();
    EXPECT_EQ(alive, 0u) << "of " << held.size() << " versions the downloads were moved off";
    EXPECT_EQ(qc::store_held("top", top)->version, version("top"));

    refuse_action = PL_MOD_ACTION_APPLY;
    refuse_policy = "top";
    std::shared_ptr<const compiled_policy> ran = qc::store_held("top", top);
    ASSERT_EQ(edit_voice()["ok"], true);
    std::weak_ptr<const compiled_policy> kept = ran;
    const void *ran_top = ran->top;
    ran.reset();
    EXPECT_FALSE(kept.expired());
    EXPECT_EQ(qos_client_free_policy_hd("top", ran_top, &top_target, nullptr), 0);
    EXPECT_TRUE(kept.expired());
}

// The agent reports its progress three times per target (verify, removal, attach): the reports
// kept are the latest transaction's, not every edit's since the program started.
TEST_F(PolicyModify, OnlyTheLatestTransactionsProgressReportsAreKept)
{
    qos_client_modify_status_clear();
    qos_client_modify_status_t st{};
    for (uint32_t tid : {1u, 2u, 3u})
        for (st.index = 0; st.index < 100; st.index++)
            ASSERT_EQ(qos_client_modify_status(tid, 0, 1, 0, &st), 0);
    std::vector<qos_client_modify_report> kept = qos_client_modify_status_reports();
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front().tid, 3u);
    EXPECT_EQ(kept.back().index, 99u);
}

} // namespace
