// An access list edited while a policy that matches it is attached to a main interface,
// sub-interfaces and a bundle (and, in one case, while a port policy that defines a service
// fragment matches it too): the real agent re-applies the policy everywhere, so the simulated
// line card ends as a fresh attach of the policy over the edited list leaves it. The edit arrives
// through the policy configuration's `access_list_set` while the agent is in sync, or while a
// hardware server is down, when it waits on the defer list until the server is up again.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace acl_change_test_local
{

using e2e::demo_doc;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

const json old_entries = {"permit udp any any range 5000 5100"};
const json new_entries = {"deny udp any any eq 5004", "permit udp any any range 5000 5200"};

struct list_case {
    const char *name;
    const char *type;       // as configured
    const char *cmap;       // the class map of "mark-in" that matches it
    const char *match_kind; // "access-group <kind>"
    bool frag_port = false; // the class also defines a service fragment of a port's policy
};

void PrintTo(const list_case &c, std::ostream *os)
{
    *os << c.name;
}

class AclChangeE2e : public ::testing::TestWithParam<list_case>
{
  protected:
    // The demo's configuration with the list holding `entries`, matched by a class of
    // "mark-in", and mark-in attached (ingress) to a main interface, two sub-interfaces and a
    // bundle.
    json config(const json &entries) const
    {
        const list_case &c = GetParam();
        json cfg = demo_doc("config.json");
        cfg["access_lists"][c.name] = {{"type", c.type}, {"entries", entries}};
        cfg["class_maps"][c.cmap]["match"].push_back(std::string("access-group ") + c.match_kind +
                                                     " " + c.name);
        json atts = json::array();
        for (const json &a : cfg["attachments"])
            if (a["caps"] == IM_CAPS_INGRESS && a["hdr"]["policy_name"] == "mark-in" &&
                (a["ifh"] == "0x1040" || a["ifh"] == "0x1110" || a["ifh"] == "0x3010" ||
                 a["ifh"] == "0x2000"))
                atts.push_back(a);
        if (c.frag_port) {
            // The port's own policy, whose rateless checksum an edit of the list leaves as it was.
            cfg["policy_maps"]["frag-port"] = {
                {"classes",
                 {{{"class", c.cmap},
                   {"actions", {"service-fragment frag1", "shape average 100 mbps"}}},
                  {{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
            for (const json &a : cfg["attachments"])
                if (a["caps"] == IM_CAPS_EGRESS && a["ifh"] == "0x1040") {
                    json port = a;
                    port["hdr"]["policy_name"] = "frag-port";
                    port["hdr"]["intf_type"] = 30;      // a main interface's own type
                    port["hdr"]["attach_flags"] = 0x80; // the service-fragment parent keyword
                    atts.push_back(port);
                }
        }
        cfg["attachments"] = atts;
        return cfg;
    }
    // Starts the agent on the demo card with `cfg`; returns once the interface manager's replay
    // of the attachments was answered, all accepted.
    static void start(e2e::process &p)
    {
        e2e::ready_with_servers_up(p);
        EXPECT_EQ(
            p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/trace"}, {"on", true}})["ok"],
            true);
        json replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                            [](const json &a) { return !a["replies"].empty(); })["replies"];
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0]["status"], json(std::vector<int>(replies[0]["status"].size(), 0)))
            << replies.dump();
        EXPECT_GE(replies[0]["status"].size(), 4u);
    }
    // Gives the list its new entries through the policy configuration.
    void edit_list(e2e::process &p) const
    {
        const list_case &c = GetParam();
        json set = {{"cmd", "access_list_set"},
                    {"name", c.name},
                    {"def", {{"type", c.type}, {"entries", new_entries}}}};
        EXPECT_EQ(p.request(set), json({{"ok", true}}));
    }
    static json snapshot(e2e::process &p)
    {
        json s = e2e::model_snapshot(p);
        s.erase("prm_wred");
        return s;
    }
    static json reply(e2e::process &p, int im_cmd, size_t n)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        json ans = poll(p, req, [&](const json &a) { return a["replies"].size() > n; });
        return ans["replies"].size() > n ? ans["replies"][n] : json::object();
    }
    // The line card as a fresh attach over the edited list leaves it: the policy detached
    // everywhere, the list edited, the policy attached again, in the order the change takes the
    // interfaces (by NP, then handle), so that the line card's own ids come out alike.
    json reference()
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", demo_doc("card.json"));
        const json cfg = config(old_entries);
        dir.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        json order = json::array(), removes = json::array();
        const json km = p.request({{"cmd", "km"}, {"json", true}});
        for (const json &a : km["attachments"]) {
            char ifh[16];
            std::snprintf(ifh, sizeof ifh, "0x%x", a["ifh"].get<uint32_t>());
            for (const json &att : cfg["attachments"])
                if (att["ifh"] == ifh && std::find(order.begin(), order.end(), att) == order.end())
                    order.push_back(att);
        }
        EXPECT_EQ(order.size(), cfg["attachments"].size());
        for (const json &att : order)
            removes.push_back({{"ifh", att["ifh"]}, {"caps", att["caps"]}});
        const json all_ok = json(std::vector<int>(order.size(), 0));
        EXPECT_EQ(
            p.request(
                {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_REM}, {"records", removes}})["ok"],
            true);
        EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], all_ok);
        edit_list(p);
        wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");
        EXPECT_EQ(
            p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", order}})["ok"],
            true);
        EXPECT_EQ(reply(p, IM_CMD_CAPS_ADD, 1)["status"], all_ok);
        json out = snapshot(p);
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true) << p.output();
        p.wait_exit();
        return out;
    }
    // Attaches over the old list, edits it (with the resource manager down while `deferred`),
    // and answers the line card once the change ran.
    json edited(bool deferred, json *before)
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config(old_entries));
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        *before = snapshot(p);
        if (deferred) {
            EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "down"}})["ok"], true);
        }
        e2e::drain_debug(p);
        edit_list(p);
        wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");
        if (deferred) {
            EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
            wait_debug(p, "EXIT do_acl_modification_deferred");
        }
        json out = snapshot(p);
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true) << p.output();
        p.wait_exit();
        return out;
    }
};

TEST_P(AclChangeE2e, AnEditedListLeavesTheCardAsAFreshAttach)
{
    const json want = reference();
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "edited while a server is down" : "edited in sync");
        json before;
        json got = edited(deferred, &before);
        EXPECT_NE(before, want) << "the edit must show on the line card";
        EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
    }
}

// The links from lists to policies live in the process: a restarted agent makes them again
// while the interface manager's replay walks the policies, so an edit after a restart still
// reaches every interface.
TEST_P(AclChangeE2e, AnEditAfterARestartReachesEveryInterface)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", config(old_entries));
    {
        e2e::process first(KORVANE_BIN, dir);
        start(first);
        first.kill(SIGKILL);
        first.wait_exit();
    }
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    auto dir_of = [](const json &att) { return att["caps"] == IM_CAPS_EGRESS ? 1 : 0; };
    // Held by name: a range over a member of a temporary reads it after it is destroyed.
    const json attachments = config(old_entries)["attachments"];
    // Once the replay's mark-and-sweep ran, no attachment is marked any more.
    for (const json &att : attachments)
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", att["ifh"]}, {"dir", dir_of(att)}},
             [](const json &r) {
                 return r["found"] == true && (r["flags"].get<uint32_t>() & 0x604) == 0;
             });
    const json before = snapshot(p);
    edit_list(p);
    wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");
    EXPECT_NE(snapshot(p), before) << "the edit must reach the line card";
    for (const json &att : attachments) {
        json r = p.request({{"cmd", "if_qos_get"}, {"ifh", att["ifh"]}, {"dir", dir_of(att)}});
        EXPECT_EQ(r["found"], true) << att["ifh"];
        EXPECT_EQ(r["show_err_flag"], 0) << att["ifh"];
    }
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true) << p.output();
    p.wait_exit();
}

INSTANTIATE_TEST_SUITE_P(Families, AclChangeE2e,
                         ::testing::Values(list_case{"acl-rt4", "ipv4", "realtime", "ipv4"},
                                           list_case{"acl-rt6", "ipv6", "realtime", "ipv6"},
                                           list_case{"acl-rtes", "ethernet-services", "data",
                                                     "ethernet-services"},
                                           list_case{"acl-frag", "ipv4", "realtime", "ipv4", true}),
                         [](const ::testing::TestParamInfo<list_case> &i) {
                             std::string family = std::string(i.param.type).substr(0, 4) == "ethe"
                                                      ? std::string("es")
                                                      : std::string(i.param.type);
                             return i.param.frag_port ? family + "_fragment_port" : family;
                         });

} // namespace acl_change_test_local
} // namespace
