// An attachment that arrives with an ANCP rate must leave the line card, the agent's records and
// its checkpoints exactly as the same attachment without a rate followed by that rate reported as
// configuration data (in sync, or while a server is down and the agent defers the update): the
// attach applies the rate as the later report would. One table of
// sub-interfaces covers percent and absolute rates, shaped parents with child policies (policers,
// a shared policer bucket, queue limits and WRED among them, whose hash results a report
// rewrites), a port whose main interface carries a port shaper, a bundle whose members each carry
// the policy, a policy without a top shaper, one with several top classes, classification-plus-
// queuing pairs on a sub-interface and on a bundle's sub-interface (each half a record of its
// own, and one per member on the bundle), and rates above the shaper, below it, above the port's
// speed and not aligned. The same table, its port's speed
// changed, must equal a fresh attach at the new speed.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_records.h"
#include "bench/attach/card_gen.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace ancp_attach_test_local
{

using e2e::poll;
using plat::json;

constexpr uint32_t PORT = 0x1000; // 1 Gbit/s, no policy of its own
constexpr uint64_t PORT_KBPS = 1000000;
constexpr uint64_t FAST_PORT_KBPS = 2000000;
constexpr uint32_t SHAPED_PORT = 0x2000; // 1 Gbit/s, shaped at 500 Mbit/s by its main policy
constexpr uint32_t BUNDLE = 0x3000;      // two members of 1 Gbit/s
const std::vector<uint32_t> MEMBERS = {0x3100, 0x3200};

// One sub-interface of the table: its policy and the ANCP rate it is given (kbps); with
// `classification`, the policy is the queuing half of a pair and that its classification half.
struct row {
    uint32_t ifh;
    uint32_t port;
    const char *policy;
    uint32_t ancp_kbps;
    const char *classification = nullptr;
};

const std::vector<row> &rows()
{
    static const std::vector<row> table = {
        {0x1010, PORT, "pct-parent", 450000},    // above the 400 Mbit/s percent shaper
        {0x1020, PORT, "pct-parent", 250000},    // below it
        {0x1030, PORT, "abs-parent", 600000},    // above the 400 Mbit/s absolute shaper
        {0x1040, PORT, "abs-parent", 300001},    // below it, not aligned
        {0x1050, PORT, "abs-parent", 1500000},   // above the port's speed
        {0x1060, PORT, "flat", 300000},          // several top classes
        {0x1070, PORT, "no-top-shaper", 300000}, // one top class without a shaper
        {0x1080, PORT, "two-level", 700000},     // the benchmark's policy
        {0x1090, PORT, "edge-parent", 600000},   // queue limits in time, WRED, a burst in time
        {0x10a0, PORT, "edge-parent", 200000},
        {0x10b0, PORT, "wred-pct-parent", 300000},   // WRED by precedence and by DSCP, in percent
        {0x2010, SHAPED_PORT, "pct-parent", 300000}, // percent of the port shaper, ANCP above
        {0x2020, SHAPED_PORT, "abs-parent", 100000}, // below the shaper
        {0x2030, SHAPED_PORT, "abs-parent", 800000}, // above the port shaper, below the speed
        {0x3010, BUNDLE, "pct-parent", 450000},      // on every member of a bundle
        {0x3020, BUNDLE, "abs-parent", 300000},
        {0x3030, BUNDLE, "sbuck-parent", 350000}, // a shared policer bucket on every member
        {0x10c0, PORT, "sbuck-parent", 350000},
        {0x10d0, PORT, "pair-queue", 300000, "pair-mark"}, // below the pair's shaper
        {0x10e0, PORT, "pair-queue", 600000, "pair-mark"}, // above it
        {0x3040, BUNDLE, "pair-queue", 250000, "pair-mark"},
    };
    return table;
}

json port(uint32_t ifh, const std::string &name, int uidb, uint64_t kbps = PORT_KBPS)
{
    return {{"ifh", ifh},
            {"name", name},
            {"im_type", "0x13"},
            {"np", 0},
            {"pm_type", 3},
            {"port", ifh == PORT ? "0x000000" : "0x000001"},
            {"bandwidth_kbps", kbps},
            {"channel_id", 0},
            {"uidb_index_in", uidb},
            {"uidb_index_out", uidb + 1}};
}

json bundle_port(uint32_t ifh, const std::string &name, uint32_t pm_type, int uidb)
{
    return {{"ifh", ifh},
            {"name", name},
            {"im_type", pm_type == 1 ? 3 : 25},
            {"pm_type", pm_type},
            {"lag_id", 1},
            {"port", "0x000000"},
            {"bandwidth_kbps", 2000000},
            {"uidb_index_in", uidb},
            {"uidb_index_out", uidb + 1},
            {"uidb_nps", {0}}};
}

// The card with `PORT` at `port_kbps`.
json card(uint64_t port_kbps = PORT_KBPS)
{
    json interfaces = {port(PORT, "GigabitEthernet0/0/0/0", 100, port_kbps),
                       port(SHAPED_PORT, "GigabitEthernet0/0/0/1", 200),
                       bundle_port(BUNDLE, "Bundle-Ether1", 1, 250)};
    for (size_t i = 0; i < MEMBERS.size(); i++) {
        json m = port(MEMBERS[i], "GigabitEthernet0/0/0/" + std::to_string(i + 2), 260 + 2 * i);
        m["port"] = i + 2;
        m["bundle_ifh"] = BUNDLE;
        interfaces.push_back(m);
    }
    int uidb = 300;
    for (const row &r : rows()) {
        if (r.port == BUNDLE)
            interfaces.push_back(
                bundle_port(r.ifh, "Bundle-Ether1." + std::to_string(r.ifh), 5, uidb));
        else
            interfaces.push_back({{"ifh", r.ifh},
                                  {"name", "sub" + std::to_string(r.ifh)},
                                  {"im_type", 25},
                                  {"np", 0},
                                  {"pm_type", 4},
                                  {"parent_ifh", r.port},
                                  {"port", r.port == PORT ? "0x000000" : "0x000001"},
                                  {"bandwidth_kbps", r.port == PORT ? port_kbps : PORT_KBPS},
                                  {"uidb_index_in", uidb},
                                  {"uidb_index_out", uidb + 1}});
        uidb += 2;
    }
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 1},
            // A report re-programs the hash results too: a WRED class's result must come out of
            // that modify as the add wrote it (offset index, its valid bit, the single-mark bit).
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}, {"hash_results_modify", true}}},
            {"interfaces", interfaces}};
}

// The configuration; `with_ancp` puts each sub-interface's rate into its attachment header.
json config(bool with_ancp)
{
    // The benchmark's class maps and its "two-level" policy, beside the table's own policies.
    json cfg = card_gen::config();
    json own = json::parse(R"({
    "port-shaper": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 percent"] } ] },
    "pct-parent": { "classes": [ { "class": "class-default",
        "actions": ["shape average 40 percent", "service-policy pct-child"] } ] },
    "pct-child": { "classes": [
        { "class": "voice", "actions": ["priority level 1", "police rate 10 percent"] },
        { "class": "c1", "actions": ["bandwidth remaining 30 percent"] },
        { "class": "class-default", "actions": ["bandwidth remaining 70 percent"] } ] },
    "abs-parent": { "classes": [ { "class": "class-default",
        "actions": ["shape average 400 mbps", "service-policy abs-child"] } ] },
    "abs-child": { "classes": [
        { "class": "voice", "actions": ["priority level 1", "police rate 20 mbps"] },
        { "class": "c1", "actions": ["shape average 50 mbps"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 5"] } ] },
    "edge-parent": { "classes": [ { "class": "class-default",
        "actions": ["shape average 500 mbps", "service-policy edge-child"] } ] },
    "edge-child": { "classes": [
      { "class": "voice", "actions": ["priority level 1",
          { "police": { "rate": "20 percent", "burst": "10 ms" } }] },
      { "class": "c1", "actions": ["bandwidth remaining ratio 3", "queue-limit 50 ms"] },
      { "class": "class-default", "actions": ["bandwidth remaining ratio 1",
          "random-detect dscp 0-7 10 ms 20 ms", "random-detect default 20 ms 40 ms"] } ] },
    "wred-pct-parent": { "classes": [ { "class": "class-default",
        "actions": ["shape average 60 percent", "service-policy wred-pct-child"] } ] },
    "wred-pct-child": { "classes": [
      { "class": "voice", "actions": ["bandwidth remaining 20 percent",
          "random-detect precedence 1 2 10 ms 30 ms"] },
      { "class": "c1", "actions": ["bandwidth remaining 30 percent",
          "random-detect dscp 8-15 5 ms 15 ms", "random-detect default 20 ms 40 ms"] },
      { "class": "class-default", "actions": ["bandwidth remaining 50 percent"] } ] },
    "sbuck-parent": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 percent", "service-policy sbuck-child"] } ] },
    "sbuck-child": { "classes": [
        { "class": "voice", "actions": ["priority level 1",
            "police rate 10 percent bucket define b1"] },
        { "class": "c1", "actions": ["bandwidth remaining 30 percent", "police bucket refer b1"] },
        { "class": "class-default", "actions": ["bandwidth remaining 70 percent"] } ] },
    "flat": { "classes": [
        { "class": "voice", "actions": ["priority level 1"] },
        { "class": "c1", "actions": ["bandwidth 100 mbps"] },
        { "class": "class-default", "actions": ["shape average 200 mbps"] } ] },
    "no-top-shaper": { "classes": [ { "class": "class-default",
        "actions": ["bandwidth 500 mbps", "service-policy abs-child"] } ] },
    "pair-mark": { "classes": [
        { "class": "voice", "actions": ["set traffic-class 1"] },
        { "class": "c1", "actions": ["set traffic-class 2"] } ] },
    "pair-queue": { "classes": [ { "class": "class-default",
        "actions": ["shape average 400 mbps", "service-policy pair-queue-child"] } ] },
    "pair-queue-child": { "classes": [
        { "class": "tc-1", "actions": ["priority level 1", "shape average 50 mbps"] },
        { "class": "tc-2", "actions": ["shape average 100 mbps"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] } ] }
})");
    cfg["class_maps"]["tc-1"] = {{"match", {"traffic-class 1"}}};
    cfg["class_maps"]["tc-2"] = {{"match", {"traffic-class 2"}}};
    cfg["policy_maps"].update(own);
    json attachments = {{{"ifh", SHAPED_PORT},
                         {"caps", IM_CAPS_EGRESS},
                         {"hdr", {{"policy_name", "port-shaper"}, {"intf_type", 0x13}}}}};
    for (const row &r : rows()) {
        json hdr = {{"policy_name", r.policy},
                    {"intf_type", 25},
                    {"parent_ifhandle", r.port},
                    {"parent_intf_type", r.port == BUNDLE ? 3 : 0x13}};
        if (with_ancp)
            hdr["qos_bw"] = r.ancp_kbps;
        json att = {{"ifh", r.ifh}, {"caps", IM_CAPS_EGRESS}, {"hdr", hdr}};
        if (r.classification)
            att["second_policy"] = r.classification;
        if (r.port == BUNDLE)
            att["latest"] = e2e::bundle_member_list(MEMBERS);
        attachments.push_back(att);
    }
    cfg["attachments"] = attachments;
    return cfg;
}

// Checks that each of the table's attachments took when the agent started.
void start(e2e::process &p)
{
    json statuses = e2e::replayed_statuses(p);
    EXPECT_EQ(statuses, json(std::vector<int>(rows().size() + 1, 0))) << p.output();
}

// What the card, the checkpoints and the records hold; stops the agent.
json finish(e2e::process &p)
{
    // The records of a pair are not looked up by interface alone: the checkpoint holds them.
    e2e::snapshot_options opts;
    for (const row &r : rows()) {
        if (r.classification)
            continue;
        opts.records.push_back({r.ifh});
        if (r.port == BUNDLE)
            for (uint32_t m : MEMBERS)
                opts.records.push_back({r.ifh, m});
    }
    json snap = e2e::model_snapshot(p, opts);
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
    return snap;
}

// How the table's rates reach the agent: in the attachment headers, reported once the agent is
// in sync, or reported while a server is down (each record's update then waits on the defer
// list until the agent is back in sync).
enum class rates { at_attach, reported, reported_while_down };

// Runs the agent on the table with its rates given as `how` says, and returns what the card, the
// checkpoints and the records hold then.
json run(rates how)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", card());
    dir.write_doc("config", config(how == rates::at_attach));
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    if (how != rates::at_attach) {
        json ready = {{"cmd", "ready"}};
        if (how == rates::reported_while_down) {
            EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "down"}})["ok"], true);
            poll(p, ready, [](const json &a) { return a["state"] != "In sync"; });
        }
        json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
        for (const row &r : rows()) {
            EXPECT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", r.ifh}, {"kbps", r.ancp_kbps}})["ok"],
                      true);
        }
        json replies =
            poll(p, req, [](const json &a) { return a["replies"].size() == rows().size(); });
        for (const json &reply : replies["replies"])
            EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
        if (how == rates::reported_while_down) {
            EXPECT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
            poll(p, ready,
                 [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        }
    }
    return finish(p);
}

// Runs the agent on the table without rates, `PORT` at `attach_kbps`, then reports `PORT` at
// `report_kbps` unless it is 0.
json run_speed(uint64_t attach_kbps, uint64_t report_kbps)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", card(attach_kbps));
    dir.write_doc("config", config(false));
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    if (report_kbps) {
        json ans = p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", report_kbps}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        for (const row &r : rows())
            if (r.port == PORT && !r.classification)
                poll(p, {{"cmd", "if_qos_get"}, {"ifh", r.ifh}, {"dir", 1}},
                     [&](const json &a) { return a["intf_kbps_programed"] == report_kbps; });
    }
    return finish(p);
}

TEST(AncpAttachE2e, ARateAtTheAttachEqualsTheSameRateReportedAfterIt)
{
    json at_attach = run(rates::at_attach);
    json reported = run(rates::reported);
    json reported_while_down = run(rates::reported_while_down);
    for (const json &rec : at_attach["if_qos"])
        ASSERT_EQ(rec["found"], true) << at_attach["if_qos"].dump();
    // The table reaches every fit check: each misfit bit is shown by some row.
    uint32_t shown = 0;
    for (const json &rec : at_attach["if_qos"])
        shown |= rec["show_err_flag"].get<uint32_t>();
    EXPECT_EQ(shown & 0xf0u, 0xf0u) << at_attach["if_qos"].dump();
    // The attach keeps the top rate of its own resolution, ANCP rate included, as its record's
    // reference for subscribers; a later report leaves that value to subscriber parents.
    for (json *snap : {&at_attach, &reported, &reported_while_down})
        for (auto &[table, recs] : (*snap)["chkpt"].items())
            for (json &rec : recs) {
                std::string hex = rec;
                if (hex.size() == 2 * sizeof(qos_ea_chkpt_if_qos_rec))
                    rec = hex.replace(2 * offsetof(qos_ea_chkpt_if_qos_rec, depth0_shaper_value), 8,
                                      "--------");
            }
    for (const char *part : {"hal_tm", "prm_hash", "prm_wred", "prm_global_cfg", "km", "uidb",
                             "chkpt", "attached", "if_qos"}) {
        EXPECT_EQ(json::diff(reported[part], at_attach[part]), json::array()) << part;
        EXPECT_EQ(json::diff(reported_while_down[part], at_attach[part]), json::array())
            << part << ", reported while a server was down";
    }
}

// A speed change rewrites the port's sub-interfaces as a fresh attach at the new speed writes
// them: WRED classes keep their offset entries and hash results, shared buckets their policers.
TEST(AncpAttachE2e, APortSpeedChangeEqualsAFreshAttachAtTheNewSpeed)
{
    json fresh = run_speed(FAST_PORT_KBPS, 0);
    json changed = run_speed(PORT_KBPS, FAST_PORT_KBPS);
    ASSERT_FALSE(fresh["prm_wred"].empty());
    for (const char *part : {"hal_tm", "prm_hash", "prm_wred"})
        EXPECT_EQ(json::diff(fresh[part], changed[part]), json::array()) << part;
}

} // namespace ancp_attach_test_local
} // namespace
