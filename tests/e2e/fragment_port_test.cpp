// A port whose policy defines a service fragment that its sub-interfaces' policies refer to,
// through the real agent, when the agent re-applies that policy of its own accord (an access list
// that the fragment's class matches is edited): the port cannot be taken off under its
// sub-interfaces, so it is reprogrammed in place, and the re-application goes on to the policy's
// other port, which takes the edited list. The same after a restart, with the edits made while
// the agent was down: the restart must know again which fragments the sub-interfaces refer to.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace fragment_port_test_local
{

using plat::json;

// Ports and sub-interfaces of the demo's line card.
constexpr uint32_t PORT = 0x1000;  // its fragment referred to by both sub-interfaces
constexpr uint32_t OTHER = 0x1040; // the same policy, no sub-interface under it
constexpr uint32_t SUB_A = 0x1100;
constexpr uint32_t SUB_B = 0x1110;

json attachment(uint32_t ifh, const char *policy, uint32_t parent)
{
    json hdr = {{"policy_name", policy}, {"intf_type", parent ? 25 : 30}};
    if (parent) {
        hdr["parent_ifhandle"] = parent;
        hdr["parent_intf_type"] = 30;
    } else {
        hdr["attach_flags"] = 0x80; // the service-fragment parent keyword
    }
    return {{"ifh", ifh}, {"caps", IM_CAPS_EGRESS}, {"hdr", hdr}};
}

// The ports' policy defines "frag1" in a class that matches the list; each sub-interface's
// policy refers to it.
json config(const json &entries)
{
    return {{"access_lists", {{"acl-rt", {{"type", "ipv4"}, {"entries", entries}}}}},
            {"class_maps",
             {{"realtime",
               {{"mode", "match-any"}, {"match", {"dscp ef", "access-group ipv4 acl-rt"}}}}}},
            {"policy_maps",
             {{"frag-port",
               {{"classes",
                 {{{"class", "realtime"},
                   {"actions", {"service-fragment frag1", "shape average 300 mbps"}}},
                  {{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}}},
              {"frag-sub",
               {{"classes",
                 {{{"class", "class-default"},
                   {"actions", {"fragment frag1", "shape average 50 mbps"}}}}}}}}},
            {"attachments",
             {attachment(PORT, "frag-port", 0), attachment(OTHER, "frag-port", 0),
              attachment(SUB_A, "frag-sub", PORT), attachment(SUB_B, "frag-sub", PORT)}}};
}

json record(e2e::process &p, uint32_t ifh)
{
    return p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
}

// The traffic-manager node indexes of an interface's tree: an attach draws new ones.
json tm_nodes(e2e::process &p, uint32_t ifh)
{
    json req = {{"cmd", "hal_tm"}, {"json", true}, {"tm_key", record(p, ifh)["tm_key"]}};
    json out = json::array();
    const json model = p.request(req)["model"]; // held: the loop ranges over a part
    for (const json &k : model["tm_keys"])
        for (const json &n : k["nodes"])
            out.push_back(n["index"]);
    return out;
}

// {"ifh", "caps"} of each configured attachment, as the audit reads them.
json replayed(const json &cfg)
{
    json out = json::array();
    for (const json &a : cfg["attachments"])
        out.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
    return out;
}

void start_in_sync(e2e::process &p, size_t attachments)
{
    ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(attachments, 0))) << p.output();
    e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
}

// Waits until no record is marked for the replay or its re-application.
void wait_settled(e2e::process &p)
{
    for (uint32_t ifh : {PORT, OTHER, SUB_A, SUB_B})
        e2e::poll(p, {{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}}, [](const json &r) {
            return r["found"] == true && (r["flags"].get<uint32_t>() & 0x604) == 0;
        });
}

void stop(e2e::process &p)
{
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// What an agent started afresh on `cfg` programs for each record.
json fresh_view(const json &card, const json &cfg)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    start_in_sync(p, cfg["attachments"].size());
    json view = e2e::programmed_view(e2e::audit_gather(p, card, replayed(cfg)));
    stop(p);
    return view;
}

TEST(FragmentPortE2e, AnOwnReapplicationGoesPastThePortUnderSubInterfaces)
{
    const json card = e2e::demo_doc("card.json");
    const json entries = {"deny udp any any eq 5004", "permit udp any any range 5000 5200"};
    const json edited = config(entries);
    const json want = fresh_view(card, edited);
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", config({"permit udp any any range 5000 5100"}));
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready());
    ASSERT_EQ(
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/trace"}, {"on", true}})["ok"],
        true);
    ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0, 0, 0})) << p.output();
    e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    std::map<uint32_t, json> before;
    for (uint32_t ifh : {PORT, OTHER, SUB_A, SUB_B}) {
        before[ifh] = tm_nodes(p, ifh);
        ASSERT_FALSE(before[ifh].empty()) << ifh;
    }

    e2e::drain_debug(p);
    json set = {{"cmd", "access_list_set"},
                {"name", "acl-rt"},
                {"def", {{"type", "ipv4"}, {"entries", entries}}}};
    ASSERT_EQ(p.request(set), json({{"ok", true}}));
    e2e::wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");

    EXPECT_NE(tm_nodes(p, OTHER), before[OTHER]) << "the other port is attached afresh";
    for (uint32_t ifh : {PORT, SUB_A, SUB_B})
        EXPECT_EQ(tm_nodes(p, ifh), before[ifh]) << ifh << " is reprogrammed in place";
    for (uint32_t ifh : {PORT, OTHER, SUB_A, SUB_B}) {
        json r = record(p, ifh);
        EXPECT_EQ(r["instance_type"], 0) << r.dump();
        EXPECT_EQ(r["show_err_flag"], 0) << r.dump();
    }
    // Every interface, the port reprogrammed in place too, holds the edited list's version of
    // its policy, as a fresh start on the edited configuration programs it.
    e2e::audit_input in = e2e::audit_gather(p, card, replayed(edited));
    in.expected = want;
    std::vector<std::string> findings = e2e::audit(in);
    EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
    stop(p);
}

// Edits made while the agent is down: the restart's replay marks the edited records for
// remove-and-add and mark-and-sweep re-applies them. The port must be reprogrammed in place under
// the sub-interfaces that refer to its fragments, also when their own re-application is still to
// come (their restored records refer to the fragments till then), and whatever order the
// interface manager lists the attachments in. Each interface then holds what a fresh start on
// the edited configuration programs.
TEST(FragmentPortE2e, AReapplicationAfterARestartGoesInPlaceUnderSubInterfaces)
{
    const json card = e2e::demo_doc("card.json");
    const json old_cfg = config({"permit udp any any range 5000 5100"});
    const auto port_rate = [](json &c) {
        c["policy_maps"]["frag-port"]["classes"][0]["actions"][1] = "shape average 250 mbps";
    };
    const auto sub_rate = [](json &c) {
        c["policy_maps"]["frag-sub"]["classes"][0]["actions"][1] = "shape average 40 mbps";
    };
    const auto subs_first = [](json &c) {
        const json a = c["attachments"];
        c["attachments"] = json::array({a[2], a[3], a[0], a[1]});
    };
    struct edit {
        const char *what;
        std::function<void(json &)> apply;
        std::vector<uint32_t> in_place; // interfaces that keep their traffic-manager nodes
    };
    const edit edits[] = {
        {"the port policy's rate", port_rate, {PORT, SUB_A, SUB_B}},
        {"the access list",
         [](json &c) {
             c["access_lists"]["acl-rt"]["entries"] = {"deny udp any any eq 5004",
                                                       "permit udp any any range 5000 5200"};
         },
         {PORT, SUB_A, SUB_B}},
        {"both policies' rates",
         [&](json &c) {
             port_rate(c);
             sub_rate(c);
         },
         {PORT}},
        {"both policies' rates, sub-interfaces listed first",
         [&](json &c) {
             port_rate(c);
             sub_rate(c);
             subs_first(c);
         },
         {PORT}},
    };
    for (const edit &e : edits) {
        SCOPED_TRACE(e.what);
        json cfg = old_cfg;
        e.apply(cfg);
        json in_order = cfg;
        in_order["attachments"] = old_cfg["attachments"];
        const json want = fresh_view(card, in_order);
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        dir.write_doc("config", old_cfg);
        std::map<uint32_t, json> before;
        {
            e2e::process p(KORVANE_BIN, dir);
            start_in_sync(p, 4);
            for (uint32_t ifh : e.in_place)
                before[ifh] = tm_nodes(p, ifh);
            stop(p);
        }
        dir.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, dir);
        start_in_sync(p, 4);
        wait_settled(p);
        for (uint32_t ifh : e.in_place)
            EXPECT_EQ(tm_nodes(p, ifh), before[ifh]) << ifh << " is reprogrammed in place";
        e2e::audit_input in = e2e::audit_gather(p, card, replayed(cfg));
        in.expected = want;
        std::vector<std::string> findings = e2e::audit(in);
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        for (uint32_t ifh : {PORT, OTHER, SUB_A, SUB_B})
            EXPECT_EQ(record(p, ifh)["show_err_flag"], 0) << ifh;
        stop(p);
    }
}
} // namespace fragment_port_test_local
} // namespace
