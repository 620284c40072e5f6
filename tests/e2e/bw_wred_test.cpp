// A port's speed change rewrites the hash results of the WRED classes below it: the line card
// must then hold what a fresh attach at the new speed writes, the same WRED offset entries
// included (none reserved again, none dropped). Sub-interfaces with percent and absolute
// shapers carry WRED by precedence, by DSCP (an offset-table map) and with a default profile.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{

using e2e::poll;
using plat::json;

constexpr uint32_t PORT = 0x1000;
// The order matters: config() pairs these by index with its policy names, so 0x1100 gets wred-pct
// and 0x1140 gets wred-abs. A third entry needs a third name there and a third 0 in the statuses
// run() expects.
const std::vector<uint32_t> SUBS = {0x1100, 0x1140};
constexpr uint64_t SLOW_KBPS = 1000000;
constexpr uint64_t FAST_KBPS = 2000000;

// The speed goes to the port and to both sub-interfaces, so a card built at the new speed starts
// with the whole hierarchy at that speed.
json card(uint64_t port_kbps)
{
    json interfaces = {{{"ifh", PORT},
                        {"name", "GigabitEthernet0/0/0/0"},
                        {"im_type", "0x13"},
                        {"np", 0},
                        {"pm_type", 3},
                        {"port", "0x000000"},
                        {"bandwidth_kbps", port_kbps},
                        {"channel_id", 0},
                        {"uidb_index_in", 100},
                        {"uidb_index_out", 101}}};
    // Each sub-interface takes two consecutive indexes, 110 and 111 then 112 and 113, clear of the
    // port's 100 and 101.
    int uidb = 110;
    for (uint32_t ifh : SUBS) {
        interfaces.push_back({{"ifh", ifh},
                              {"name", "sub" + std::to_string(ifh)},
                              {"im_type", 25},
                              {"np", 0},
                              {"pm_type", 4},
                              {"parent_ifh", PORT},
                              {"port", "0x000000"},
                              {"bandwidth_kbps", port_kbps},
                              {"uidb_index_in", uidb},
                              {"uidb_index_out", uidb + 1}});
        uidb += 2;
    }
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 1},
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}, {"hash_results_modify", true}}},
            {"interfaces", interfaces}};
}

json config()
{
    // At SLOW_KBPS 40 percent is 400000 kbps, the same as the absolute shaper; at FAST_KBPS it is
    // 800000, so the two parents differ only at the new speed. The thresholds are times, so their
    // size in bytes follows the rate: 10 ms is 500000 bytes at 400000 kbps and 1000000 at 800000.
    json cfg = json::parse(R"({
  "class_maps": {
    "voice": { "mode": "match-any", "match": ["dscp ef"] },
    "c1": { "mode": "match-any", "match": ["dscp af11"] } },
  "policy_maps": {
    "wred-pct": { "classes": [ { "class": "class-default",
        "actions": ["shape average 40 percent", "service-policy wred-child"] } ] },
    "wred-abs": { "classes": [ { "class": "class-default",
        "actions": ["shape average 400 mbps", "service-policy wred-child"] } ] },
    "wred-child": { "classes": [
      { "class": "voice", "actions": ["bandwidth remaining 20 percent",
          "random-detect precedence 1 2 10 ms 30 ms"] },
      { "class": "c1", "actions": ["bandwidth remaining 30 percent",
          "random-detect dscp 8-15 5 ms 15 ms", "random-detect default 20 ms 40 ms"] },
      { "class": "class-default", "actions": ["bandwidth remaining 50 percent",
          "random-detect default 10 ms 20 ms"] } ] } } })");
    json attachments = json::array();
    const char *policies[] = {"wred-pct", "wred-abs"};
    for (size_t i = 0; i < SUBS.size(); i++)
        attachments.push_back({{"ifh", SUBS[i]},
                               {"caps", IM_CAPS_EGRESS},
                               {"hdr",
                                {{"policy_name", policies[i]},
                                 {"intf_type", 25},
                                 {"parent_ifhandle", PORT},
                                 {"parent_intf_type", 0x13}}}});
    cfg["attachments"] = attachments;
    return cfg;
}

// The card's hash, WRED offset and traffic-manager models after attaching at `attach_kbps`,
// then, when `report_kbps` is not 0, reporting the port at that speed.
json run(uint64_t attach_kbps, uint64_t report_kbps)
{
    // A directory of its own for each run keeps the models of one from reaching the other.
    e2e::runtime_dir dir;
    dir.write_doc("card", card(attach_kbps));
    dir.write_doc("config", config());
    e2e::process p(KORVANE_BIN, dir);
    // Nothing is sent by hand: both attachments come from the config's replay, and each must be
    // answered 0 before the speed is touched.
    EXPECT_EQ(e2e::replayed_statuses(p), json::array({0, 0})) << p.output();
    if (report_kbps) {
        // Only the port is reported; the sub-interfaces have to follow from it.
        json ans = p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", report_kbps}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        // The request's answer does not show that the sub-interfaces are reprogrammed, so wait
        // until each egress record holds the new rate; an earlier snapshot could still hold the
        // old results.
        for (uint32_t ifh : SUBS)
            poll(p, {{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}},
                 [&](const json &a) { return a["intf_kbps_programed"] == report_kbps; });
        for (uint32_t ifh : SUBS) {
            json r = p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
            EXPECT_EQ(r["show_err_flag"], 0) << r.dump();
        }
    }
    // The snapshot is requested from the running agent, so it has to come before the stop.
    json snap = e2e::model_snapshot(p);
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
    return snap;
}

TEST(BwWredE2e, ASpeedChangeLeavesTheWredResultsOfAFreshAttachAtTheNewSpeed)
{
    // Both runs end at FAST_KBPS, one attached there and one moved there from SLOW_KBPS.
    json fresh = run(FAST_KBPS, 0);
    json changed = run(SLOW_KBPS, FAST_KBPS);
    // Two empty WRED models would compare equal and prove nothing.
    ASSERT_FALSE(fresh["prm_wred"].empty()) << fresh.dump();
    // An empty diff means equal models; otherwise the failure prints the paths that differ.
    for (const char *part : {"prm_hash", "prm_wred", "hal_tm"})
        EXPECT_EQ(json::diff(fresh[part], changed[part]), json::array()) << part;
}

} // namespace
