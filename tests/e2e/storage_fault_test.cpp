// A full or read-only runtime directory under the real agent, made by the platform's storage
// faults (docs/platform.md, "Storage faults"): a change that cannot be saved is refused with the
// system's error and changes nothing; a model that cannot be written never ends the agent; and
// once the disk takes writes again the agent (after a restart) holds what a fresh agent on a
// fresh card holds with the configuration that was answered ok.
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

namespace
{

using e2e::demo_doc;
using plat::json;

class StorageFaultE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        card = demo_doc("card.json");
        config = demo_doc("config.json");
    }
    // Waits for a started agent's replay: every attachment of `cfg` (the test's configuration
    // when null) answered 0, then in sync and settled.
    void start(e2e::process &p, const json *cfg = nullptr)
    {
        ASSERT_EQ(e2e::replayed_statuses(p),
                  json(std::vector<int>((cfg ? *cfg : config)["attachments"].size(), 0)))
            << p.output();
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    json programmed(e2e::process &p, const json &cfg)
    {
        return e2e::programmed_view(e2e::audit_gather(p, card, cfg["attachments"]));
    }
    // The micro-IDB words the line card holds, by interface, direction and NP (the QoS id left
    // out: the line card allocates it).
    static json uidb_words(e2e::process &p)
    {
        json out = json::object();
        const json held =
            p.request({{"cmd", "uidb"}, {"json", true}}); // the loop ranges over a part
        for (json i : held["interfaces"]) {
            i["features"].erase("ID");
            out[i["ifh"].get<std::string>() + "/" + i["dir"].get<std::string>() + "/np " +
                i["np"].dump()] = i["features"];
        }
        return out;
    }
    // What a fresh agent on a fresh card programs with `cfg` (and its micro-IDB words), started
    // once per configuration.
    json fresh(const json &cfg, json *words = nullptr)
    {
        auto it = fresh_starts.find(cfg.dump());
        if (it == fresh_starts.end()) {
            e2e::runtime_dir d;
            d.write_doc("card", card);
            d.write_doc("config", cfg);
            e2e::process f(KORVANE_BIN, d);
            start(f, &cfg);
            const json view = programmed(f, cfg);
            const json held = uidb_words(f);
            stop(f);
            it = fresh_starts.emplace(cfg.dump(), std::make_pair(view, held)).first;
        }
        if (words)
            *words = it->second.second;
        return it->second.first;
    }
    // `p` holds a consistent card programmed as a fresh start on `cfg` programs it, micro-IDB
    // words included.
    void expect_as_fresh(e2e::process &p, const json &cfg)
    {
        e2e::audit_input in = e2e::audit_gather(p, card, cfg["attachments"]);
        json words;
        in.expected = fresh(cfg, &words);
        ASSERT_FALSE(in.expected.empty()) << "the fresh start holds nothing";
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>());
        const json held = uidb_words(p);
        EXPECT_EQ(held, words) << json::diff(words, held).dump(1);
    }
    static void set_fault(e2e::process &p, const char *call, int err)
    {
        ASSERT_EQ(
            p.request({{"cmd", "fault"}, {"call", call}, {"mode", "always"}, {"code", err}})["ok"],
            true);
    }
    static void clear_faults(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"clear", true}})["ok"], true);
    }
    // The demo's `sub-parent` shaped at `mbps` instead of 200 Mbit/s.
    json sub_parent(int mbps) const
    {
        json def = config["policy_maps"]["sub-parent"];
        def["classes"][0]["actions"][0] = "shape average " + std::to_string(mbps) + " mbps";
        return def;
    }
    // The demo's `sub-parent` shaping at `mbps` without its child policy: more than its rates
    // change.
    json sub_parent_flat(int mbps) const
    {
        json def = sub_parent(mbps);
        def["classes"][0]["actions"].erase(1);
        return def;
    }
    // Edits `sub-parent` to `def`; returns the answer with every target's outcome.
    static json edit(e2e::process &p, const json &def)
    {
        return p.request({{"cmd", "policy_map_set"},
                          {"name", "sub-parent"},
                          {"def", def},
                          {"list_targets", true}});
    }
    // The outcome of each target of an edit's answer.
    static std::vector<std::string> outcomes(const json &ans)
    {
        std::vector<std::string> out;
        for (const json &t : ans.value("targets", json::array()))
            out.push_back(t.value("outcome", ""));
        return out;
    }
    // `cfg` without the attachment of case `c`.
    template <typename Case> static json without(json cfg, const Case &c)
    {
        json &atts = cfg["attachments"];
        for (auto it = atts.begin(); it != atts.end(); ++it)
            if ((*it)["ifh"] == c.ifh && (*it)["caps"] == c.caps) {
                atts.erase(it);
                return cfg;
            }
        ADD_FAILURE() << c.ifh << " " << c.caps << " is not attached";
        return cfg;
    }
    // The removal of case `c` with the `nth` model write from its start failing (EROFS); its
    // statuses. *pending: the removal made fewer model writes, so the fault never fired.
    template <typename Case>
    static json remove_under_fault(e2e::process &p, const Case &c, int nth, bool *pending)
    {
        EXPECT_EQ(
            p.request(
                {{"cmd", "fault"}, {"call", "file_write:model"}, {"nth", nth}, {"code", 30}})["ok"],
            true);
        const json st = e2e::im_batch_statuses(
            p, IM_CMD_CAPS_REM,
            {{"cmd", "im_send"},
             {"im_cmd", IM_CMD_CAPS_REM},
             {"records", json::array({{{"ifh", c.ifh}, {"caps", c.caps}}})}});
        EXPECT_EQ(st.size(), 1u) << st.dump();
        *pending = p.request({{"cmd", "fault"},
                              {"call", "file_write:model"},
                              {"query", true}})["pending"] == true;
        clear_faults(p);
        return st;
    }
    json card, config;
    std::map<std::string, std::pair<json, json>> fresh_starts;
};

// config.json cannot be written (a full disk, a read-only directory): a policy edit and a
// configuration item are refused with the system's error naming config.json, and nothing
// changes: neither config.json nor what the line card runs, nor the agent's state. Once the disk
// takes writes again the agent runs on as a fresh agent with the configuration as it was, and
// the edit then saved is applied.
TEST_F(StorageFaultE2e, AChangeWhoseConfigurationCannotBeSavedIsRefusedAndChangesNothing)
{
    struct row {
        const char *fault;
        int err;
        const char *text;
    };
    for (const row &r : {row{"file_write:doc", 28, "No space left on device"},
                         row{"file_open:doc", 30, "Read-only file system"},
                         row{"file_rename:all", 5, "Input/output error"}}) {
        SCOPED_TRACE(r.fault);
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", config);
        e2e::process p(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(p));
        const json before = programmed(p, config);
        ASSERT_NO_FATAL_FAILURE(set_fault(p, r.fault, r.err));

        json ans = p.request(
            {{"cmd", "policy_map_set"}, {"name", "sub-parent"}, {"def", sub_parent(300)}});
        EXPECT_EQ(ans["ok"], false) << ans.dump();
        EXPECT_EQ(ans.value("error", ""), "policy_map_set: policy_maps.sub-parent: not saved: " +
                                              d.path() + "/config.json: " + r.text);
        ans = p.request({{"cmd", "sysdb_set"},
                         {"path", "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode"}});
        EXPECT_EQ(ans["ok"], false) << ans.dump();
        EXPECT_NE(ans.value("error", "").find(r.text), std::string::npos) << ans.dump();

        EXPECT_EQ(d.read_doc("config"), config);
        EXPECT_EQ(programmed(p, config), before);
        // The refused edit was verified before its save failed: it holds no transaction open.
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        ASSERT_NO_FATAL_FAILURE(clear_faults(p));
        EXPECT_EQ(p.request({{"cmd", "policy_map_show"},
                             {"name", "sub-parent"}})["items"]["sub-parent"]["def"],
                  config["policy_maps"]["sub-parent"]);
        expect_as_fresh(p, config);
        // Once it can be saved, the same edit is applied and the agent is back in sync.
        ans = edit(p, sub_parent(300));
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        EXPECT_EQ(outcomes(ans), std::vector<std::string>(4, "applied")) << ans.dump();
        EXPECT_TRUE(e2e::wait_in_sync(p, 5000)) << p.request({{"cmd", "ready"}}).dump();
        json edited = config;
        edited["policy_maps"]["sub-parent"] = sub_parent(300);
        expect_as_fresh(p, edited);
        stop(p);
    }
}

// A model cannot be written while a policy edit reprograms its interfaces (a full or read-only
// disk under the traffic manager's or the key manager's log): the agent runs on and answers,
// says on stderr what failed, and once the disk takes writes again a restart brings it to what
// a fresh agent holds with the configuration answered ok.
TEST_F(StorageFaultE2e, AModelThatCannotBeWrittenDuringAnEditDoesNotEndTheAgent)
{
    for (int err : {28, 30}) {
        SCOPED_TRACE(err);
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", config);
        json answered = config;
        {
            e2e::process p(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(start(p));
            ASSERT_NO_FATAL_FAILURE(set_fault(p, "file_write:model", err));
            json ans = p.request(
                {{"cmd", "policy_map_set"}, {"name", "sub-parent"}, {"def", sub_parent(300)}});
            if (ans["ok"] == true)
                answered["policy_maps"]["sub-parent"] = sub_parent(300);
            EXPECT_TRUE(p.running()) << p.output();
            EXPECT_EQ(p.request({{"cmd", "ping"}})["ok"], true) << p.output();
            EXPECT_NE(
                p.output().find(err == 28 ? "No space left on device" : "Read-only file system"),
                std::string::npos)
                << p.output();
            EXPECT_EQ(d.read_doc("config"), answered);
            ASSERT_NO_FATAL_FAILURE(clear_faults(p));
            stop(p);
        }
        e2e::process p(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(p));
        expect_as_fresh(p, answered);
        stop(p);
    }
}

// An edit that could not be applied on a full disk leaves the targets it took off placeholders.
// Once the disk takes writes again, the next edit of that policy applies them again and answers
// each by what it did: every target it answers applied runs the policy as a fresh agent runs the
// configuration answered ok, and the agent is back in sync.
TEST_F(StorageFaultE2e, AnEditAfterOneThatFailedOnAFullDiskAppliesItsTargetsAgain)
{
    e2e::runtime_dir d;
    d.write_doc("card", card);
    d.write_doc("config", config);
    e2e::process p(KORVANE_BIN, d);
    ASSERT_NO_FATAL_FAILURE(start(p));
    // The disk full from the n-th model write on: the first n at which the edit takes a target
    // off before it fails (a removal that fails first leaves every target as it was).
    bool left = false;
    for (int nth = 2; nth < 200 && !left; nth++) {
        ASSERT_EQ(p.request({{"cmd", "fault"},
                             {"call", "file_write:model"},
                             {"mode", "always"},
                             {"nth", nth}})["ok"],
                  true);
        json ans = edit(p, sub_parent_flat(200 + nth));
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        EXPECT_EQ(outcomes(ans), std::vector<std::string>(4, "apply failed")) << ans.dump();
        ASSERT_NO_FATAL_FAILURE(clear_faults(p));
        const json held = p.request({{"cmd", "if_qos_list"}}); // held: the loop ranges over a part
        for (const json &r : held["records"])
            left = left || r.value("instance_type", 0u) == 4;
    }
    ASSERT_TRUE(left) << "no edit left a placeholder";
    ASSERT_TRUE(e2e::wait_in_sync(p, 5000)) << p.output();

    json answered = config;
    for (int mbps : {300, 400}) {
        SCOPED_TRACE(mbps);
        answered["policy_maps"]["sub-parent"] = sub_parent_flat(mbps);
        json ans = edit(p, answered["policy_maps"]["sub-parent"]);
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        EXPECT_EQ(outcomes(ans), std::vector<std::string>(4, "applied")) << ans.dump();
        EXPECT_TRUE(e2e::wait_in_sync(p, 5000)) << p.output();
        expect_as_fresh(p, answered);
    }
    stop(p);
}

// A policy whose rates alone change (a subscriber parent's shaper) is reprogrammed in place. When
// a model cannot be written meanwhile, the edit is answered "apply failed" with the store's
// error, not "applied", and the agent is back in sync; once the disk takes writes again, the next
// edit of the policy ends as a fresh agent with the configuration answered ok.
TEST_F(StorageFaultE2e, ARatesOnlyEditThatCannotBeWrittenIsAnsweredFailedAndTheNextEditMendsIt)
{
    json cfg = config;
    cfg["policy_maps"]["parent-shape"] = sub_parent(400);
    for (json &a : cfg["attachments"])
        if (a["ifh"] == "0x1100") {
            a["hdr"]["policy_name"] = "parent-shape";
            a["hdr"]["attach_flags"] = 0x20; // a subscriber parent
        }
    cfg["attachments"].push_back(
        e2e::attachment("0x5001", IM_CAPS_EGRESS, "sub-parent", 65, 0x1100, 25));
    config = cfg;
    auto shaped = [&](int mbps) {
        json def = cfg["policy_maps"]["parent-shape"];
        def["classes"][0]["actions"][0] = "shape average " + std::to_string(mbps) + " mbps";
        return def;
    };
    auto edit_parent = [](e2e::process &p, const json &def) {
        return p.request({{"cmd", "policy_map_set"},
                          {"name", "parent-shape"},
                          {"def", def},
                          {"list_targets", true}});
    };
    for (int err : {28, 30}) {
        SCOPED_TRACE(err);
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(p));
        json answered = cfg;
        ASSERT_NO_FATAL_FAILURE(set_fault(p, "file_write:model", err));
        json ans = edit_parent(p, shaped(300));
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        EXPECT_EQ(outcomes(ans), std::vector<std::string>{"apply failed"}) << ans.dump();
        for (const json &t : ans["targets"])
            EXPECT_NE(t.value("error", "").find("could not be written"), std::string::npos)
                << t.dump();
        EXPECT_TRUE(e2e::wait_in_sync(p, 5000)) << p.output();
        ASSERT_NO_FATAL_FAILURE(clear_faults(p));

        answered["policy_maps"]["parent-shape"] = shaped(350);
        ans = edit_parent(p, shaped(350));
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        EXPECT_EQ(outcomes(ans), std::vector<std::string>{"applied"}) << ans.dump();
        EXPECT_TRUE(e2e::wait_in_sync(p, 5000)) << p.output();
        expect_as_fresh(p, answered);
        stop(p);
    }
}

// The removals a model write can fail in the middle of: an interface's own record, a bundle's
// and a PWHE interface's (programmed per member), and an NP-virtual interface's. `open` names what
// is not checked yet, for a fault still open (docs/differential.md, "Faults drawn since issue
// 63"): "live", a removal answered 0 whose follow-up on another record failed; "restart", a
// bundle member whose micro-IDB words another member took over when that write failed.
struct removal_case {
    const char *name;
    const char *ifh;
    int caps;
    const char *open;
};
const removal_case REMOVALS[] = {
    {"main interface", "0x1040", IM_CAPS_EGRESS, "live"},
    {"sub-interface", "0x1100", IM_CAPS_EGRESS, ""},
    {"bundle", "0x2000", IM_CAPS_INGRESS, "restart"},
    {"bundle sub-interface", "0x2010", IM_CAPS_EGRESS, "restart"},
    {"PWHE interface", "0x6000", IM_CAPS_EGRESS, ""},
    {"PWHE sub-interface", "0x6010", IM_CAPS_INGRESS, ""},
    {"BVI", "0x4000", IM_CAPS_INGRESS, ""},
};

// A model write fails in the middle of a removal (each of the removal's writes in turn): a removal
// answered 0 took everything off, as a fresh agent without the attachment holds it; one answered
// failed keeps its record, checkpoint included, so that a restart on the configuration without
// the attachment (the interface manager dropped it) takes off what the removal left, and ends as a
// fresh agent. Before, the removal deleted the record's checkpoint entry after a failed micro-IDB
// write, and the words stayed on the card, owned by no record, across every restart.
TEST_F(StorageFaultE2e, ARemovalThatCannotWriteAModelLeavesNothingAfterARestart)
{
    config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress"] = 1;
    const json full = config;
    for (const removal_case &c : REMOVALS) {
        const json cfg = without(full, c);
        bool pending = false, failed = false;
        for (int nth = 1; !pending; nth++) {
            SCOPED_TRACE(std::string(c.name) + ", model write #" + std::to_string(nth));
            e2e::runtime_dir d;
            d.write_doc("card", card);
            d.write_doc("config", full);
            config = full; // what start() expects answered
            {
                e2e::process p(KORVANE_BIN, d);
                ASSERT_NO_FATAL_FAILURE(start(p));
                const json st = remove_under_fault(p, c, nth, &pending);
                failed = st != json::array({0});
                if (!failed && std::string(c.open) != "live") {
                    SCOPED_TRACE("answered 0, live");
                    expect_as_fresh(p, cfg);
                }
                stop(p);
            }
            if (failed && std::string(c.open) == "restart")
                continue;
            d.write_doc("config", cfg);
            config = cfg;
            e2e::process p(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(start(p));
            SCOPED_TRACE("after a restart");
            expect_as_fresh(p, cfg);
            stop(p);
        }
    }
}

// An attach of an interface whose removal failed for a model write (its record kept, marked for
// teardown) finishes that removal first and then attaches afresh: it is answered 0 only for an
// attachment in force, and the card and the checkpoint tables hold what a fresh agent holds with
// the attachment, live and after a restart. Before, the attach was answered 0 ("already
// configured") over the half-removed record.
TEST_F(StorageFaultE2e, AnAttachAfterARemovalThatFailedFinishesTheRemovalFirst)
{
    config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress"] = 1;
    const json full = config;
    for (const removal_case &c : REMOVALS) {
        json att;
        for (const json &a : full["attachments"])
            if (a["ifh"] == c.ifh && a["caps"] == c.caps)
                att = a;
        ASSERT_FALSE(att.is_null()) << c.name;
        bool pending = false;
        for (int nth = 1; !pending; nth++) {
            SCOPED_TRACE(std::string(c.name) + ", model write #" + std::to_string(nth));
            e2e::runtime_dir d;
            d.write_doc("card", card);
            d.write_doc("config", full);
            {
                e2e::process p(KORVANE_BIN, d);
                ASSERT_NO_FATAL_FAILURE(start(p));
                if (remove_under_fault(p, c, nth, &pending) == json::array({0})) {
                    stop(p);
                    continue; // nothing left to finish
                }
                const json st = e2e::im_batch_statuses(
                    p, IM_CMD_CAPS_ADD,
                    {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", {att}}});
                EXPECT_EQ(st, json::array({0})) << st.dump();
                EXPECT_TRUE(e2e::wait_in_sync(p, 5000)) << p.output();
                SCOPED_TRACE("attached again, live");
                expect_as_fresh(p, full);
                stop(p);
            }
            e2e::process p(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(start(p));
            SCOPED_TRACE("attached again, after a restart");
            expect_as_fresh(p, full);
            stop(p);
        }
    }
}

// A start on a runtime directory that cannot be written (its first write beside the checkpoint
// tables fails: the disk is full, then space is freed): the agent neither exits nor runs
// half-started. It says on stderr what fails and what to do, waits, and once the directory takes
// writes starts as on any disk: a first start and a restart over saved tables alike end as a
// fresh agent with the configuration.
TEST_F(StorageFaultE2e, AStartOnADiskThatCannotBeWrittenWaitsAndStartsOnceItCan)
{
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart" : "a first start");
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", config);
        if (restart) {
            e2e::process first(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(start(first));
            stop(first);
        }
        e2e::spawn_options full;
        full.env = {{"KORV_FAULTS", "file_write:chkpt:once"}};
        e2e::process p(KORVANE_BIN, d, full);
        ASSERT_NO_FATAL_FAILURE(start(p));
        const std::string said = p.output();
        EXPECT_NE(said.find("korvane: the runtime directory cannot be written (" + d.path() +
                            "/chkpt/.writable: No space left on device): free space or make it "
                            "writable"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("can be written again: starting"), std::string::npos) << said;
        expect_as_fresh(p, config);
        stop(p);
    }
}

// A start that waits for a runtime directory that cannot be written (the disk stays full) answers
// "ready" with what it waits for, and holds the stop signals until its loop runs, which it never
// reaches: a stop asked for while it waits ends it, cleanly and saying so, rather than being held
// for as long as the disk stays full.
TEST_F(StorageFaultE2e, AStartWaitingForADiskThatCannotBeWrittenStopsWhenAsked)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        e2e::runtime_dir d;
        d.write_doc("card", card);
        d.write_doc("config", config);
        e2e::spawn_options full;
        full.env = {{"KORV_FAULTS", "file_write:chkpt:always"}};
        e2e::process p(KORVANE_BIN, d, full);
        e2e::pacer pace(30000);
        while (pace.more() &&
               p.output().find("the runtime directory cannot be written") == std::string::npos)
            pace.pause();
        ASSERT_NE(p.output().find("the runtime directory cannot be written"), std::string::npos)
            << p.output();
        // Meanwhile it answers whether it is ready, and what it waits for.
        const json ready = p.request({{"cmd", "ready"}}, 5000);
        EXPECT_EQ(ready["ready"], false) << ready.dump();
        EXPECT_EQ(ready.value("waiting_for", json::array()),
                  json::array({"the runtime directory to take writes (" + d.path() +
                               "/chkpt/.writable: No space left on device)"}))
            << ready.dump();
        ASSERT_TRUE(p.kill(sig));
        EXPECT_EQ(p.wait_exit(10000), 0) << p.output();
        EXPECT_NE(p.output().find("korvane: stopped while waiting for " + d.path() +
                                  "/chkpt to take writes; nothing was started"),
                  std::string::npos)
            << p.output();
    }
}

} // namespace
