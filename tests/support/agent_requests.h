// Control requests that end-to-end tests of the agents repeat: waiting for a condition, reading
// the debug channel, loading the demo line card's documents, and reading the shaper rates the
// simulated traffic manager holds.
//
// Header only; every wait is bounded (5 s) and reports a test failure when it runs out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/intf_kind.h"
#include "tests/support/e2e.h"

namespace e2e
{

// Repeats `req` until the answer is ok and `pred` holds, for up to 10 s of pauses; the last answer
// either way.
template <typename Pred> plat::json poll(process &p, const plat::json &req, Pred pred)
{
    plat::json ans;
    for (pacer pace(10000); pace.more(); pace.pause()) {
        ans = p.request(req);
        if (ans["ok"] == true && pred(ans))
            return ans;
    }
    ADD_FAILURE() << "condition not reached: " << ans.dump();
    return ans;
}

// Brings both hardware servers of a started agent up and returns the statuses of the first
// caps-add reply: the interface manager's replay of the configured attachments.
inline plat::json replayed_statuses(process &p)
{
    EXPECT_TRUE(p.wait_ready()) << p.output();
    EXPECT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    plat::json replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}},
                              [](const plat::json &a) { return !a["replies"].empty(); })["replies"];
    return replies.empty() ? plat::json() : replies[0]["status"];
}

// Sends `req`, a control request that makes the interface manager send one batch of `im_cmd`,
// and returns the statuses of that batch's reply once it came.
inline plat::json im_batch_statuses(process &p, int im_cmd, const plat::json &req)
{
    plat::json replies = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
    size_t before = p.request(replies)["replies"].size();
    plat::json ans = p.request(req);
    EXPECT_EQ(ans["ok"], true) << ans.dump();
    return poll(p, replies, [&](const plat::json &a) {
        return a["replies"].size() > before;
    })["replies"][before]["status"];
}

// The "im_policy_change" request that gives the interface of attachment `att` that attachment
// (header, second policy of a pair, member list), sent as an initialisation-data update.
inline plat::json policy_change_of(const plat::json &att)
{
    plat::json change = {{"cmd", "im_policy_change"},
                         {"ifh", att["ifh"]},
                         {"caps", att["caps"]},
                         {"hdr", att["hdr"]},
                         {"dpc", false}};
    for (const char *key : {"second_policy", "latest"})
        if (att.contains(key))
            change[key] = att[key];
    return change;
}

// Whether a log_read answer holds a line containing `needle`.
inline bool has_line(const plat::json &ans, const std::string &needle)
{
    for (const plat::json &line : ans["lines"])
        if (line.get<std::string>().find(needle) != std::string::npos)
            return true;
    return false;
}

// Reading the debug channel takes its lines: what was printed so far is dropped.
inline void drain_debug(process &p)
{
    p.request({{"cmd", "log_read"}, {"channel", "debug"}});
}

inline void wait_debug(process &p, const std::string &needle)
{
    poll(p, {{"cmd", "log_read"}, {"channel", "debug"}},
         [&](const plat::json &ans) { return has_line(ans, needle); });
}

// Waits for a started agent, switches its "events" debug category on (the state machine's
// transitions, which wait_debug() reads) and brings both hardware servers up.
// The requests wait longer than the agent's resync pause (10 s), which a restart's replay may
// have begun by then: the loop answers them after it.
inline void ready_with_servers_up(process &p)
{
    constexpr int PAST_RESYNC_PAUSE_MS = 30000;
    EXPECT_TRUE(p.wait_ready()) << p.output();
    plat::json dbg =
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/events"}, {"on", true}},
                  PAST_RESYNC_PAUSE_MS);
    EXPECT_EQ(dbg["ok"], true) << dbg.dump();
    EXPECT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}}, PAST_RESYNC_PAUSE_MS)["ok"],
              true);
    EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}}, PAST_RESYNC_PAUSE_MS)["ok"],
              true);
}

#ifdef KORVCTL_BIN
// The output (standard output and error) of "korvctl -d DIR korvane show ARGS".
inline std::string korvctl_show(const std::string &dir, const std::string &args)
{
    std::string cmd = std::string(KORVCTL_BIN) + " -d " + dir + " korvane show " + args + " 2>&1";
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, f))
            out += buf;
        pclose(f);
    }
    return out;
}
#endif

// An attachment record of the demo's line card for "im_send" or config.json: `ifh` with caps id
// `caps` and a header naming `policy`, the interface type and, for a sub-interface, its parent.
inline plat::json attachment(const char *ifh, int caps, const char *policy, int intf_type,
                             uint32_t parent = 0, int parent_type = 0)
{
    plat::json hdr = {{"policy_name", policy}, {"intf_type", intf_type}};
    if (parent) {
        hdr["parent_ifhandle"] = parent;
        hdr["parent_intf_type"] = parent_type;
    }
    return {{"ifh", ifh}, {"caps", caps}, {"hdr", hdr}};
}

// `att` with the demo bundle's members as the interface manager lists them: handle and member id.
inline plat::json with_members(plat::json att)
{
    att["repl_type"] = 1;
    att["latest"] = {{"ifhs", {0x1080, 0x10c0, 0x1180}},
                     {"repl",
                      {"00000000000000000000000000000000", "01000000000000000000000000000000",
                       "02000000000000000000000000000000"}}};
    return att;
}

// tools/demo/<name> of this checkout ("card.json", "config.json"), by the source folder the
// harness's CMake passes: __FILE__ may be relative to the build tree (a compiler cache rewrites
// paths), and tests run in their own folders.
inline plat::json demo_doc(const char *name)
{
    std::string path = std::string(KORV_SOURCE_DIR) + "/tools/demo/" + name;
    std::ifstream in(path);
    plat::json doc = plat::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(doc.is_discarded()) << path;
    return doc;
}

// Puts a subscriber line's policies in the configuration `cfg`: `name` shapes its class-default
// at `top_shape` (e.g. "shape average 100 mbps") over `child`, which shapes "voice" at 25 and its
// class-default at 50 percent of that shaper.
inline void add_line_policies(plat::json &cfg, const std::string &top_shape,
                              const char *name = "line", const char *child = "line-child")
{
    cfg["policy_maps"][name] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {top_shape, std::string("service-policy ") + child}}}}}};
    cfg["policy_maps"][child] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"shape average 25 percent"}}},
          {{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}};
}

// `card` (the demo's) with the satellite 0x3100 whose ICL is the redundant bundle Bundle-Ether1,
// and its sub-interface 0x3110. Only the sub-interface has micro-IDB indexes, unless
// `main_indexes`.
inline plat::json with_redundant_icl_satellite(plat::json card, bool main_indexes = false)
{
    plat::json sat = {{"ifh", "0x3100"},
                      {"name", "GigabitEthernet101/0/0/0"},
                      {"im_type", 89},
                      {"np", 0},
                      {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL},
                      {"port", "0x000000"},
                      {"satellite", true},
                      {"sat_vport", 301},
                      {"icl_ifh", "0x2000"},
                      {"icl_redundant", true},
                      {"icl_lag_id", 1},
                      {"lag_id", 1}};
    if (main_indexes) {
        sat["uidb_index_in"] = 159;
        sat["uidb_index_out"] = 259;
        sat["uidb_nps"] = {0, 1};
    }
    card["interfaces"].push_back(sat);
    plat::json sub = sat;
    sub["ifh"] = "0x3110";
    sub["name"] = "GigabitEthernet101/0/0/0.7";
    sub["im_type"] = 25;
    sub["pm_type"] = TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
    sub["parent_ifh"] = "0x3100";
    sub["bandwidth_kbps"] = 1000000;
    sub["uidb_index_in"] = 160;
    sub["uidb_index_out"] = 260;
    sub["uidb_nps"] = {0, 1};
    card["interfaces"].push_back(sub);
    return card;
}

// `card` (the demo's) with PW-Ether9 (0x6200) pinned to two members of Bundle-Ether1, 0x1080 and
// 0x10c0; the bundle's members carry micro-IDB indexes of their own (the PWHE is programmed on
// them).
inline plat::json with_pwhe_on_bundle_members(plat::json card)
{
    int uidb = 320;
    for (plat::json &i : card["interfaces"])
        if (i.value("bundle_ifh", "") == "0x2000") {
            i["uidb_index_in"] = uidb;
            i["uidb_index_out"] = uidb++ + 100;
        }
    card["interfaces"].push_back({{"ifh", "0x6200"},
                                  {"name", "PW-Ether9"},
                                  {"im_type", 82},
                                  {"np", 0},
                                  {"pm_type", TSR_PM_MAPPED_IFT_PWHE},
                                  {"port", "0x000000"},
                                  {"bandwidth_kbps", 10000000},
                                  {"uidb_index_in", 311},
                                  {"uidb_index_out", 411},
                                  {"pindown_members", {"0x1080", "0x10c0"}}});
    return card;
}

// The PIRs in kbps of the traffic manager's shaped nodes, lowest first: of the one tm_key given,
// or of every tm_key when `tm_key` is null.
inline std::vector<uint64_t> shaper_pirs(process &p, const plat::json &tm_key = nullptr)
{
    plat::json req = {{"cmd", "hal_tm"}, {"json", true}};
    if (!tm_key.is_null())
        req["tm_key"] = tm_key;
    std::vector<uint64_t> out;
    plat::json tm = p.request(req);
    for (const plat::json &k : tm["model"]["tm_keys"])
        for (const plat::json &node : k["nodes"])
            if (node["pir_kbps"].get<uint64_t>() != 0)
                out.push_back(node["pir_kbps"].get<uint64_t>());
    std::sort(out.begin(), out.end());
    return out;
}

// The member list of a bundle's caps add: the members' handles with their ids (0, 1, ...) in the
// replication data.
inline plat::json bundle_member_list(const std::vector<uint32_t> &members)
{
    plat::json repl = plat::json::array();
    for (size_t i = 0; i < members.size(); i++) {
        char hex[33];
        snprintf(hex, sizeof hex, "%02x%030x", unsigned(i), 0u);
        repl.push_back(hex);
    }
    return {{"ifhs", members}, {"repl", repl}};
}

// The statistics ids of the classes of every map the agent's statistics library holds, by the
// map's qos_ifh.
inline std::map<uint64_t, std::vector<uint32_t>> stats_map_ids(process &p)
{
    plat::json ans = p.request({{"cmd", "stats_maps"}});
    EXPECT_EQ(ans["ok"], true) << ans.dump();
    std::map<uint64_t, std::vector<uint32_t>> out;
    for (const plat::json &m : ans["maps"])
        for (const plat::json &c : m["classes"])
            out[m["qos_ifh"].get<uint64_t>()].push_back(c["stats_id"].get<uint32_t>());
    return out;
}

// The demo's traffic through class 3 of the egress policy of 0x1040 (the business class of
// queuing-child, a two-rate policer in front of a queue): 1000 packets of 100 bytes, of which
// 100 exceed and 50 violate the policer, and the queue drops 20.
inline plat::json demo_business_traffic()
{
    return {{"cmd", "traffic"}, {"ifh", "0x1040"}, {"dir", 1},      {"class", 3}, {"packets", 1000},
            {"bytes", 100},     {"exceed", 100},   {"violate", 50}, {"drops", 20}};
}

} // namespace e2e
