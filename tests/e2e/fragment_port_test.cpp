// A port whose policy defines a service fragment that its sub-interfaces' policies refer to,
// through the real agent, when the agent re-applies that policy of its own accord (an access list
// that the fragment's class matches is edited): the port cannot be taken off under its
// sub-interfaces, so it is reprogrammed in place, and the re-application goes on to the policy's
// other port, which takes the edited list.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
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

TEST(FragmentPortE2e, AnOwnReapplicationGoesPastThePortUnderSubInterfaces)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", e2e::demo_doc("card.json"));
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
    json set = {
        {"cmd", "access_list_set"},
        {"name", "acl-rt"},
        {"def",
         {{"type", "ipv4"},
          {"entries", {"deny udp any any eq 5004", "permit udp any any range 5000 5200"}}}}};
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
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace
