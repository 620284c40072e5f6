// The caps-remove batch through the real agent on the demo's line card: an attach followed by its
// detach leaves every model, the store and the policy references as they were before the attach,
// for every interface kind; a removal while a server is down is answered done, deferred, and run
// once the server is back; items of a batch are independent.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/models.h"

namespace
{
namespace caps_remove_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using e2e::drain_debug;
using e2e::poll;
using e2e::wait_debug;
using e2e::with_members;
using plat::json;

std::string korvane_bin()
{
    return KORVANE_BIN;
}

// The pin-down members of a PWHE interface.
json pindown(json att)
{
    att["repl_type"] = 1;
    att["latest"] = {0x1000, 0x1040};
    return att;
}

json detach(const json &att)
{
    return {{"ifh", att["ifh"]}, {"caps", att["caps"]}};
}

// Every model an attach programs, the policy references and the records of the interfaces.
json snapshot(e2e::process &p, const std::vector<std::string> &ifhs)
{
    e2e::snapshot_options o;
    for (const std::string &ifh : ifhs)
        for (int d = 0; d < 2; d++)
            o.records.push_back({ifh, "0x0", d});
    return e2e::model_snapshot(p, o);
}

// The demo card, and a satellite whose ICL is the redundant bundle Bundle-Ether1, with a
// sub-interface.
json card()
{
    return e2e::with_redundant_icl_satellite(demo_doc("card.json"));
}

class CapsRemoveE2e : public ::testing::Test
{
  protected:
    void SetUp() override { prepare(dir); }
    static void prepare(const e2e::runtime_dir &d)
    {
        json config = demo_doc("config.json");
        config["attachments"] = json::array(); // the tests attach what they remove
        d.write_doc("card", card());
        d.write_doc("config", config);
    }
    void start(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        for (const char *cat : {"events", "error"})
            ASSERT_EQ(p.request({{"cmd", "debug_set"},
                                 {"item", std::string("/debug/qos-ea/") + cat},
                                 {"on", true}})["ok"],
                      true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        wait_debug(p, "After:Event 5 State 2");
    }
    // Sends one batch of `im_cmd` and returns its reply.
    json send(e2e::process &p, int im_cmd, const json &records)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        size_t before = p.request(req)["replies"].size();
        json ans = p.request({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", records}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, req,
                    [&](const json &a) { return a["replies"].size() > before; })["replies"][before];
    }
    bool found(e2e::process &p, const json &att)
    {
        int dir = att["caps"] == IM_CAPS_EGRESS ? 1 : 0;
        return p.request({{"cmd", "if_qos_get"}, {"ifh", att["ifh"]}, {"dir", dir}})["found"] ==
               true;
    }
    // Attaches sub-parent to the sub-interface 0x1110, egress; returns the attachment.
    json attached_sub(e2e::process &p)
    {
        json sub_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
        EXPECT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({sub_out}))["status"], json::array({0}));
        return sub_out;
    }
    void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::runtime_dir dir;
};

// The attachments of one interface kind, as the interface manager sends them.
struct remove_kind {
    const char *name;
    std::vector<json> attachments;
};

std::vector<remove_kind> remove_kinds()
{
    return {
        {"MainInterface",
         {attachment("0x1040", IM_CAPS_EGRESS, "port-parent", 19),
          attachment("0x1040", IM_CAPS_INGRESS, "mark-in", 19)}},
        {"SubInterface",
         {attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19),
          attachment("0x1110", IM_CAPS_INGRESS, "mark-in", 25, 0x1000, 19)}},
        {"TwoSubInterfacesOfOnePort",
         {attachment("0x1100", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19),
          attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19)}},
        {"SubscriberUnderAParentWithoutPolicy",
         {attachment("0x5002", IM_CAPS_EGRESS, "sub-parent", 65, 0x1100, 25)}},
        {"SatelliteSubInterfaceOverARedundantIcl",
         {with_members(attachment("0x3110", IM_CAPS_EGRESS, "sub-parent", 25, 0x3100, 89))}},
        {"NpVirtual", {attachment("0x4000", IM_CAPS_INGRESS, "mark-in", 78)}},
        {"Bundle", {with_members(attachment("0x2000", IM_CAPS_INGRESS, "mark-in", 3))}},
        {"BundleSubInterface",
         {with_members(attachment("0x2010", IM_CAPS_EGRESS, "sub-parent", 25, 0x2000, 3))}},
        {"Pwhe",
         {pindown(attachment("0x6000", IM_CAPS_EGRESS, "port-parent", 82)),
          pindown(attachment("0x6010", IM_CAPS_INGRESS, "mark-in", 25, 0x6000, 82))}},
        {"PwheSubInterface",
         {pindown(attachment("0x6010", IM_CAPS_INGRESS, "mark-in", 25, 0x6000, 82))}},
        {"SatelliteSubInterface",
         {attachment("0x3010", IM_CAPS_EGRESS, "sub-parent", 25, 0x3000, 89),
          attachment("0x3010", IM_CAPS_INGRESS, "mark-in", 25, 0x3000, 89)}},
    };
}

void PrintTo(const remove_kind &k, std::ostream *os)
{
    *os << k.name;
}

class CapsRemoveKinds : public CapsRemoveE2e, public ::testing::WithParamInterface<remove_kind>
{
};

TEST_P(CapsRemoveKinds, AttachThenDetachLeavesEveryModelAsBefore)
{
    const std::vector<json> &atts = GetParam().attachments;
    // Every interface of the card: a placeholder parent or a stray record shows too.
    std::vector<std::string> ifhs;
    const json doc = card(); // kept: the loop must not run over a destroyed temporary
    for (const json &i : doc["interfaces"])
        ifhs.push_back(i["ifh"].get<std::string>());
    json adds = json::array(), removes = json::array();
    for (const json &a : atts) {
        adds.push_back(a);
        removes.push_back(detach(a));
    }
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    json before = snapshot(p, ifhs);

    json reply = send(p, IM_CMD_CAPS_ADD, adds);
    ASSERT_EQ(reply["status"], json(std::vector<int>(atts.size(), 0))) << reply.dump();
    for (const json &a : atts)
        EXPECT_TRUE(found(p, a)) << a.dump();
    EXPECT_NE(snapshot(p, ifhs), before);

    reply = send(p, IM_CMD_CAPS_REM, removes);
    EXPECT_EQ(reply["status"], json(std::vector<int>(atts.size(), 0))) << reply.dump();
    json after = snapshot(p, ifhs);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);

    // The same attachments can be made again.
    reply = send(p, IM_CMD_CAPS_ADD, adds);
    EXPECT_EQ(reply["status"], json(std::vector<int>(atts.size(), 0))) << reply.dump();
    stop(p);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CapsRemoveKinds, ::testing::ValuesIn(remove_kinds()),
                         [](const ::testing::TestParamInfo<remove_kind> &i) {
                             return std::string(i.param.name);
                         });

class CapsRemoveSweep : public CapsRemoveE2e, public ::testing::WithParamInterface<remove_kind>
{
  protected:
    // A fresh agent on a fresh runtime directory, started, with the state before any attach.
    void fresh()
    {
        p.reset();
        rdir = std::make_unique<e2e::runtime_dir>();
        prepare(*rdir);
        p = std::make_unique<e2e::process>(korvane_bin(), *rdir);
        ASSERT_NO_FATAL_FAILURE(start(*p));
        before = state();
    }
    json state() { return snapshot(*p, ifhs); }
    void fault(const json &req)
    {
        json r = req;
        r["cmd"] = "fault";
        ASSERT_EQ(p->request(r)["ok"], true) << r.dump();
    }
    // Runs a removal of every attachment; the reply must answer each item.
    std::vector<uint32_t> remove(const json &removes)
    {
        json reply = send(*p, IM_CMD_CAPS_REM, removes);
        std::vector<uint32_t> st;
        EXPECT_EQ(reply["status"].size(), removes.size()) << reply.dump();
        for (const json &s : reply["status"])
            st.push_back(s.get<uint32_t>());
        return st;
    }
    // The state once the work a removal deferred has run.
    json converged()
    {
        return e2e::converged(
            *p, [&] { return state(); }, before);
    }

    std::vector<std::string> ifhs;
    std::unique_ptr<e2e::runtime_dir> rdir;
    std::unique_ptr<e2e::process> p;
    json before;
};

// Every platform call a removal makes fails in turn, once each time it is made. The reply answers
// every item, and nothing is left half-done: either the removal left nothing (after any deferred
// work ran), or it answered the failure and a repeated removal of the same items leaves nothing.
TEST_P(CapsRemoveSweep, AFailedCallOfTheRemovalLeavesNothingOnceCleared)
{
    const std::vector<json> &atts = GetParam().attachments;
    const json doc = card(); // kept: the loop must not run over a destroyed temporary
    for (const json &i : doc["interfaces"])
        ifhs.push_back(i["ifh"].get<std::string>());
    json adds = json::array(), removes = json::array();
    for (const json &a : atts) {
        adds.push_back(a);
        removes.push_back(detach(a));
    }
    const std::vector<uint32_t> all_done(atts.size(), 0);
    ASSERT_NO_FATAL_FAILURE(fresh());
    auto attach = [&] {
        json reply = send(*p, IM_CMD_CAPS_ADD, adds);
        ASSERT_EQ(reply["status"], json(all_done)) << reply.dump();
    };

    // The calls of a removal without failures.
    ASSERT_NO_FATAL_FAILURE(attach());
    std::vector<std::pair<std::string, uint32_t>> made =
        e2e::calls_made(*p, [&] { EXPECT_EQ(remove(removes), all_done); });
    ASSERT_FALSE(made.empty());
    json after = state();
    ASSERT_EQ(after, before) << json::diff(before, after).dump(1);

    for (const auto &[call, calls] : made) {
        for (uint32_t nth = 1; nth <= calls; nth++) {
            SCOPED_TRACE(call + " #" + std::to_string(nth));
            ASSERT_NO_FATAL_FAILURE(attach());
            // A plain failure code where the call takes one.
            ASSERT_NO_FATAL_FAILURE(fault({{"call", call}, {"nth", nth}, {"code", 22}}));
            std::vector<uint32_t> st = remove(removes);
            json q = p->request({{"cmd", "fault"}, {"call", call}, {"query", true}});
            fault({{"clear", true}});
            if (q["pending"] == true)
                break; // this removal made fewer such calls
            // A failure answered: the same removal again finishes it.
            std::vector<uint32_t> again = st;
            if (st != all_done) {
                again = remove(removes);
                EXPECT_EQ(again, all_done) << "after " << json(st).dump();
            }
            after = converged();
            EXPECT_EQ(after, before)
                << "answered " << json(st).dump() << " then " << json(again).dump() << ", left "
                << json::diff(before, after).dump(1);
            if (after != before || state() != before) {
                ASSERT_NO_FATAL_FAILURE(fresh()); // the next case starts clean
            }
        }
    }
    stop(*p);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CapsRemoveSweep, ::testing::ValuesIn(remove_kinds()),
                         [](const ::testing::TestParamInfo<remove_kind> &i) {
                             return std::string(i.param.name);
                         });

// Items of a batch are independent: a bad caps id and an interface without a policy do not stop
// the others; a removal of nothing is done.
TEST_F(CapsRemoveE2e, EachItemIsAnsweredOnItsOwn)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    json main_out = attachment("0x1040", IM_CAPS_EGRESS, "port-parent", 19);
    json sub_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    ASSERT_EQ(send(p, IM_CMD_CAPS_ADD, {main_out, sub_out})["status"], json::array({0, 0}));
    json reply = send(p, IM_CMD_CAPS_REM,
                      {detach(main_out),
                       {{"ifh", "0x1110"}, {"caps", 167}},
                       {{"ifh", "0x1100"}, {"caps", IM_CAPS_EGRESS}},
                       detach(sub_out)});
    EXPECT_EQ(reply["ifhs"], json::array({0x1040, 0x1110, 0x1100, 0x1110}));
    EXPECT_EQ(reply["status"], json::array({0, QOS_EA_ERR_INVALID, 0, 0})) << reply.dump();
    EXPECT_FALSE(found(p, main_out));
    EXPECT_FALSE(found(p, sub_out));
    stop(p);
}

// While the micro-IDB server is down a removal is answered done and waits in the defer list with
// its record; when the server is back the defer list removes it, leaving nothing.
TEST_F(CapsRemoveE2e, ARemovalWhileAServerIsDownRunsWhenItIsBack)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    std::vector<std::string> ifhs = {"0x1110"};
    json before = snapshot(p, ifhs);
    json sub_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    ASSERT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({sub_out}))["status"], json::array({0}));

    drain_debug(p);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
    wait_debug(p, "After:Event 4");
    json reply = send(p, IM_CMD_CAPS_REM, json::array({detach(sub_out)}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}});
    ASSERT_EQ(rec["found"], true) << "the removal waits for the server";
    EXPECT_FALSE(json(rec["tm_key"]).is_null());

    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}},
         [](const json &a) { return a["found"] == false; });
    json after = snapshot(p, ifhs);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    stop(p);
}

// The micro-IDB server goes down in the middle of a removal: the removal is answered done, the
// record stays marked for the deferred delete, and once the server is back nothing is left.
TEST_F(CapsRemoveE2e, AServerLostDuringTheRemovalIsFinishedWhenItIsBack)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    std::vector<std::string> ifhs = {"0x1110"};
    json before = snapshot(p, ifhs);
    json sub_out = attachment("0x1110", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    ASSERT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({sub_out}))["status"], json::array({0}));

    // The micro-IDB calls keep answering server down through their retries (fake time).
    ASSERT_EQ(p.request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
    for (const char *call : {"rvp_uidb_set_feature", "rvp_uidb_set_feature_batch"})
        ASSERT_EQ(p.request({{"cmd", "fault"},
                             {"call", call},
                             {"mode", "always"},
                             {"code", QOS_EA_ERR_UIDB_DOWN}})["ok"],
                  true);
    json reply = send(p, IM_CMD_CAPS_REM, json::array({detach(sub_out)}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}});
    ASSERT_EQ(rec["found"], true);
    EXPECT_EQ(rec["flags"].get<uint32_t>() & 0x10, 0x10u) << "the delete is deferred";
    EXPECT_EQ(rec["pgm"].get<uint32_t>() & 0x10, 0x10u) << "the teardown mark stays";

    for (const char *call : {"rvp_uidb_set_feature", "rvp_uidb_set_feature_batch"})
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", call}, {"mode", "off"}})["ok"], true);
    // The server's restart: its down and up notifications.
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}},
         [](const json &a) { return a["found"] == false; });
    json after = snapshot(p, ifhs);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    stop(p);
}

// A call of the removal that a fault makes answer its server's down code stands for a crash of
// that server: the agent hears of it as a restart, leaves In sync while the server is down and
// finishes the removal once it is back, with no driver's help. It once stayed In sync with the
// server taken for down, and nothing brought it back.
TEST_F(CapsRemoveE2e, AnInjectedServerCrashIsHeardAsARestartAndTheRemovalFinishes)
{
    struct crash_case {
        const char *call;
        uint32_t code; // 0: the call's own down code
        const char *down_event;
    };
    const crash_case cases[] = {
        {"rvp_uidb_set_feature", 0, "After:Event 4 State 3"},
        {"tsr_hal_wrapper_deallocate_nodes", QOS_EA_ERR_PRM_DOWN_1, "After:Event 2 State 3"},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.call);
        e2e::runtime_dir fresh;
        prepare(fresh);
        e2e::process p(korvane_bin(), fresh);
        ASSERT_NO_FATAL_FAILURE(start(p));
        const std::vector<std::string> ifhs = {"0x1110"};
        const json before = snapshot(p, ifhs), sub_out = attached_sub(p);
        json fault = {{"cmd", "fault"}, {"call", c.call}};
        if (c.code)
            fault["code"] = c.code;
        ASSERT_EQ(p.request(fault)["ok"], true);
        drain_debug(p);
        json reply = send(p, IM_CMD_CAPS_REM, json::array({detach(sub_out)}));
        EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
        EXPECT_EQ(p.request({{"cmd", "fault"}, {"call", c.call}, {"query", true}})["pending"],
                  false)
            << "the removal makes the call";
        wait_debug(p, c.down_event);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}},
             [](const json &a) { return a["found"] == false; });
        json after = snapshot(p, ifhs);
        EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
        stop(p);
    }
}

// A main-interface policy that shapes the port: its removal takes the shaper off with it.
TEST_F(CapsRemoveE2e, ThePortShaperGoesWithItsPolicy)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    std::vector<std::string> ifhs = {"0x1000"};
    json before = snapshot(p, ifhs);
    json shaper = attachment("0x1000", IM_CAPS_EGRESS, "port-parent", 19);
    ASSERT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({shaper}))["status"], json::array({0}));
    ASSERT_EQ(send(p, IM_CMD_CAPS_REM, json::array({detach(shaper)}))["status"], json::array({0}));
    json after = snapshot(p, ifhs);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    stop(p);
}

// A sub-interface that is a subscriber parent keeps its policy while it has subscribers; the
// subscriber goes first, then the parent, and nothing of either is left.
TEST_F(CapsRemoveE2e, ASubscriberParentGoesOnlyAfterItsSubscribers)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    std::vector<std::string> ifhs = {"0x1100", "0x5001"};
    json before = snapshot(p, ifhs);
    json parent = attachment("0x1100", IM_CAPS_EGRESS, "sub-parent", 25, 0x1000, 19);
    parent["hdr"]["attach_flags"] = 0x20; // a subscriber parent
    json subscriber = attachment("0x5001", IM_CAPS_EGRESS, "sub-parent", 65, 0x1100, 25);
    json reply = send(p, IM_CMD_CAPS_ADD, {parent, subscriber});
    ASSERT_EQ(reply["status"], json::array({0, 0})) << reply.dump();

    reply = send(p, IM_CMD_CAPS_REM, json::array({detach(parent)}));
    EXPECT_EQ(reply["status"], json::array({QOS_EA_ERR_SUBSCRIBERS_PRESENT}));
    EXPECT_TRUE(found(p, parent));
    EXPECT_TRUE(found(p, subscriber));

    reply = send(p, IM_CMD_CAPS_REM, {detach(subscriber), detach(parent)});
    EXPECT_EQ(reply["status"], json::array({0, 0})) << reply.dump();
    json after = snapshot(p, ifhs);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    stop(p);
}

// The last subscriber under a placeholder parent takes the parent's port-record entry with it:
// the port's main interface takes an egress policy afterwards, as it did before.
TEST_F(CapsRemoveE2e, TheLastSubscriberUnderAPlaceholderParentLeavesThePortFree)
{
    e2e::process p(korvane_bin(), dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    json subscriber = attachment("0x5002", IM_CAPS_EGRESS, "sub-parent", 65, 0x1100, 25);
    ASSERT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({subscriber}))["status"], json::array({0}));
    ASSERT_EQ(send(p, IM_CMD_CAPS_REM, json::array({detach(subscriber)}))["status"],
              json::array({0}));
    json main_out = attachment("0x1000", IM_CAPS_EGRESS, "queuing-child", 19);
    EXPECT_EQ(send(p, IM_CMD_CAPS_ADD, json::array({main_out}))["status"], json::array({0}));
    stop(p);
}

} // namespace caps_remove_test_local
} // namespace
