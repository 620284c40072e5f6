// The show data of a running korvane: every request goes through the control socket, the
// agent's registered callbacks and its path table: every node of the table, the views of one
// interface and of several records (shared instances, bundle members, network processors), and
// the operator's show.
#include <endian.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_edm.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/bag/bag.h"
#include "platform/hal/hal_tm.h"
#include "platform/sysdb/sysdb.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace show_data_test_local
{

using plat::json;

std::string korvane_bin()
{
    std::string bin = PELLUM_BIN;
    return bin.substr(0, bin.rfind("/placeholder/")) + "/agent/korvane";
}

// The result code of one read: 0 when it succeeded.
uint32_t read_rc(e2e::process &p, const char *op, const std::string &path)
{
    json ans = p.request({{"cmd", "edm.read"}, {"op", op}, {"path", "/oper/qosea/" + path}});
    return ans["ok"] == true ? 0 : ans.value("rc", 0xffffffffu);
}

// Writes the demo card and its configuration to `dir`: only the attachments of `only_ifh` when
// it is given. Returns the number of attachments written.
size_t write_demo(e2e::runtime_dir &dir, const char *only_ifh)
{
    json config = e2e::demo_doc("config.json");
    json mine = json::array();
    for (const json &a : config["attachments"])
        if (!only_ifh || a["ifh"] == only_ifh)
            mine.push_back(a);
    config["attachments"] = mine;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", config);
    return mine.size();
}

// Brings both servers up and waits until the interface manager's replay has been answered.
bool replayed(e2e::process &p)
{
    if (p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"] != true ||
        p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"] != true)
        return false;
    json ans = e2e::poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                         [](const json &a) { return !a["replies"].empty(); });
    return !ans["replies"].empty();
}

// The output (standard output and error) of "korvctl -d DIR korvane show ARGS".
std::string korvctl_show(const e2e::runtime_dir &dir, const std::string &args)
{
    return e2e::korvctl_show(dir.path(), args);
}

TEST(ShowDataE2e, EveryPathOfTheTableAnswersThroughTheAgent)
{
    e2e::runtime_dir dir;
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/events"}, {"on", true}})["ok"],
        true);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    e2e::wait_debug(p, "After:Event 5 State 2");

    const std::string intf = "0x100/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none";
    // Paths whose handlers need their keys: an open one is refused before any lookup.
    EXPECT_EQ(read_rc(p, "get", "interfaces/*/input/details"), SYSDB_ERR_INVALID);
    EXPECT_EQ(read_rc(p, "get", "bundleinterface/0x200/output/memberinterface/*/details"),
              SYSDB_ERR_INVALID);
    EXPECT_EQ(read_rc(p, "list", "pwheinterface/0x200/*/pininterface"), SYSDB_ERR_INVALID);
    // The rest of the table answers; what is not served yet says so.
    for (auto [op, path] : std::initializer_list<std::pair<const char *, std::string>>{
             {"datalist", "interface/" + intf},
             {"datalist", "ea_interface/" + intf},
             {"datalist", "ha/chkpt/tbl/3/info"},
             {"get", "agg_bundle_mode"}}) {
        uint32_t rc = read_rc(p, op, path);
        EXPECT_TRUE(rc == 0 || rc == QOS_EA_ERR_OPER_NOT_SERVED) << path << " rc " << rc;
    }
    // The readiness state as the agent sees it: In sync, with both servers up.
    json ha = p.request({{"cmd", "edm.read"}, {"op", "get"}, {"path", "/oper/qosea/ha/state"}});
    ASSERT_EQ(ha["ok"], true) << ha.dump();
    ASSERT_EQ(ha["items"].size(), 1u);
    EXPECT_EQ(ha["items"][0]["hex"].get<std::string>().substr(0, 32),
              "00000002" // state In sync
              "00000005" // last event
              "00000001" // resource manager up
              "00000001" /* micro-IDB up */);
    // Outside the table, and malformed keys.
    EXPECT_EQ(read_rc(p, "get", "no/such/path"), QOS_RC_NOT_FOUND);
    EXPECT_EQ(read_rc(p, "datalist", "ha/chkpt/tbl/0x1ffffffff/info"), QOS_RC_MISSING_ARG);
    EXPECT_TRUE(p.running());
}

// An attached policy of the demo card, read back through the agent: the record in network
// byte order and one "class_info", one "tmp" and one "cfg_runtime" per class, in that order.
TEST(ShowDataE2e, InterfaceViewOfAnAttachedPolicy)
{
    e2e::runtime_dir dir;
    ASSERT_GT(write_demo(dir, "0x1040"), 0u);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    json view = p.request({{"cmd", "edm.read"},
                           {"op", "datalist"},
                           {"path", "/oper/qosea/interface/0x1040/bundle_parent/0/pwhe_ifh/0/"
                                    "direction/1/host_link/0/np/none"}});
    ASSERT_EQ(view["ok"], true) << view.dump();
    const json &items = view["items"];
    ASSERT_GE(items.size(), 4u) << view.dump();
    EXPECT_EQ(items[0]["name"], "intf_name");
    EXPECT_EQ(items[1]["name"], "if_qos");
    // ifh at offset 24 and dir at 36, most significant byte first.
    std::string rec = items[1]["hex"];
    EXPECT_EQ(rec.substr(48, 8), "00001040");
    EXPECT_EQ(rec.substr(72, 8), "00000001");
    size_t classes = (items.size() - 2) / 3;
    for (size_t i = 0; i < classes; i++) {
        EXPECT_EQ(items[2 + i]["name"], "class_info");
        EXPECT_EQ(items[2 + classes + i]["name"], "tmp");
        EXPECT_EQ(items[2 + 2 * classes + i]["name"], "cfg_runtime");
    }
    EXPECT_EQ(items.size(), 2 + 3 * classes);
    // The line card's configuration of each class's node, its words most significant byte
    // first: the policed business class (the fourth) has a 100 Mbps bandwidth share and a
    // 50 Mbps policer (words 10 and 21).
    ASSERT_EQ(classes, 5u);
    std::string business = items[2 + 2 * classes + 3]["hex"];
    EXPECT_EQ(business.size(), 2 * 49700u);
    EXPECT_EQ(business.substr(8 * 10, 8), "000186a0");
    EXPECT_EQ(business.substr(8 * 21, 8), "0000c350");

    // The checkpoint views: every record a fixed 1568-byte item named by its id; the statistics
    // of all fourteen tables in order; table numbers outside the tables refused.
    size_t records = 0;
    for (int tbl = 1; tbl <= 14; tbl++) {
        json recs =
            p.request({{"cmd", "edm.read"},
                       {"op", "datalist"},
                       {"path", "/oper/qosea/ha/chkpt/tbl/" + std::to_string(tbl) + "/id/0"}});
        ASSERT_EQ(recs["ok"], true) << tbl << recs.dump();
        for (const json &it : recs["items"]) {
            EXPECT_EQ(it["hex"].get<std::string>().size(), 2 * 1568u) << tbl;
            records++;
        }
    }
    EXPECT_GT(records, 0u);
    json info = p.request(
        {{"cmd", "edm.read"}, {"op", "datalist"}, {"path", "/oper/qosea/ha/chkpt/tbl/15/info"}});
    ASSERT_EQ(info["ok"], true) << info.dump();
    ASSERT_EQ(info["items"].size(), 14u);
    for (size_t i = 0; i < 14; i++) {
        EXPECT_EQ(info["items"][i]["name"], std::to_string(i + 1));
        EXPECT_EQ(info["items"][i]["hex"].get<std::string>().size(), 480u);
    }
    for (const char *bad : {"ha/chkpt/tbl/0/id/0", "ha/chkpt/tbl/15/id/0", "ha/chkpt/tbl/16/info"})
        EXPECT_EQ(p.request({{"cmd", "edm.read"},
                             {"op", "datalist"},
                             {"path", std::string("/oper/qosea/") + bad}})["rc"],
                  QOS_EA_ERR_INVALID)
            << bad;

    // The operator's show reads the same record.
    auto korvctl = [&](const std::string &args) { return korvctl_show(dir, args); };
    std::string shown_text = korvctl("interface 0x1040 output --json");
    json shown = json::parse(shown_text, nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << shown_text;
    EXPECT_EQ(shown["interface"], "0x1040");
    EXPECT_EQ(shown["classes"], classes);
    EXPECT_EQ(shown["policy"], "port-parent"); // the demo's egress policy of the port
    std::string text = korvctl("ha");
    // One aligned "label: value" line per item.
    auto value_of = [&](const std::string &label) {
        size_t at = text.find(label + ":");
        if (at == std::string::npos)
            return std::string();
        size_t from = text.find_first_not_of(' ', at + label.size() + 1);
        return text.substr(from, text.find('\n', from) - from);
    };
    EXPECT_EQ(value_of("state"), "in sync") << text;
    EXPECT_EQ(value_of("resource manager"), "up") << text;
    EXPECT_EQ(value_of("deferred interfaces"), "0") << text;
}

// The policy views of the demo card read back through the agent: a port's programmed policy
// with its class count, the members of a bundle whose main interface carries a policy, and a
// member's own view.
TEST(ShowDataE2e, PolicyViewsAndBundleMembers)
{
    e2e::runtime_dir dir;
    ASSERT_GT(write_demo(dir, nullptr), 0u);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    auto read = [&](const char *op, const std::string &path) {
        return p.request({{"cmd", "edm.read"}, {"op", op}, {"path", "/oper/qosea/" + path}});
    };
    // Decodes the policy view of `path`; empty name on failure.
    auto view_of = [&](const std::string &path, uint16_t *classes) {
        json v = read("get", path);
        if (v["ok"] != true || v["items"].size() != 1)
            return "failed: " + v.dump();
        std::string hex = v["items"][0]["hex"];
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        qos_show_ea_policy view{};
        if (bag_decode(bytes.data(), (uint32_t)bytes.size(), &view, &qos_show_ea_policy_bag))
            return std::string("undecodable");
        std::string name = view.Header.PolicyName ? view.Header.PolicyName : "";
        *classes = view.Header.Classes;
        bag_free_indirections(&view, &qos_show_ea_policy_bag);
        return name;
    };
    json detail = read("datalist", "interface/0x1040/bundle_parent/0/pwhe_ifh/0/direction/1/"
                                   "host_link/0/np/none");
    ASSERT_EQ(detail["ok"], true) << detail.dump();
    // The display run fills each class's scratch record: its policy and class names (at 1113
    // and 1048 of the record, as the agent stores it).
    size_t n = (detail["items"].size() - 2) / 3;
    ASSERT_GT(n, 0u);
    auto text_at = [](const std::string &hex, size_t off) {
        std::string out;
        for (size_t i = 2 * off; i + 1 < hex.size() && hex.substr(i, 2) != "00"; i += 2)
            out += (char)std::stoul(hex.substr(i, 2), nullptr, 16);
        return out;
    };
    std::string first_tmp = detail["items"][2 + n]["hex"];
    EXPECT_EQ(text_at(first_tmp, 1113), "port-parent");
    EXPECT_FALSE(text_at(first_tmp, 1048).empty());
    uint16_t classes = 0;
    EXPECT_EQ(view_of("interfaces/0x1040/output/details", &classes), "port-parent");
    EXPECT_EQ(classes, n);
    EXPECT_EQ(view_of("interfaces/0x1040/input/details", &classes), "mark-in");
    EXPECT_EQ(read("get", "interfaces/0x1000/output/details")["rc"], QOS_EA_ERR_OPER_NO_RECORD);

    // The bundle list: the bundle carries a policy on its main interface, so it is one item
    // (its sub-interface's records are reached through it), and the answer counts what it lists.
    json bundles = read("list", "bundleinterface");
    ASSERT_EQ(bundles["ok"], true) << bundles.dump();
    ASSERT_EQ(bundles["items"].size(), 1u) << bundles.dump();
    EXPECT_EQ(bundles["items"][0]["name"], "0x2000/");

    // Likewise the PWHE list: PW-Ether1 carries its egress policy on its main interface.
    json pwhes = read("list", "pwheinterface");
    ASSERT_EQ(pwhes["ok"], true) << pwhes.dump();
    ASSERT_EQ(pwhes["items"].size(), 1u) << pwhes.dump();
    EXPECT_EQ(pwhes["items"][0]["name"], "0x6000/");
    json members = read("list", "bundleinterface/0x2000/input/memberinterface");
    ASSERT_EQ(members["ok"], true) << members.dump();
    std::vector<std::string> names;
    for (const json &it : members["items"])
        names.push_back(it["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0x1080/", "0x10c0/", "0x1180/"}));
    EXPECT_EQ(view_of("bundleinterface/0x2000/input/memberinterface/0x1080/details", &classes),
              "mark-in");
    // The bundle's egress policy is on its sub-interface, which shows the bundle's members; a
    // port is no bundle.
    EXPECT_EQ(read("list", "bundleinterface/0x1040/output/memberinterface")["rc"],
              QOS_EA_ERR_OPER_NO_RECORD);
    json sub = read("list", "bundleinterface/0x2010/output/memberinterface");
    ASSERT_EQ(sub["ok"], true) << sub.dump();
    EXPECT_EQ(sub["items"].size(), 3u) << sub.dump();

    // The operator's show names the interfaces as the card does.
    auto shown = [&](const std::string &args) {
        std::string text = korvctl_show(dir, args + " --json");
        json j = json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << args << ": " << text;
        return j;
    };
    json bundle = shown("bundle Bundle-Ether1");
    EXPECT_EQ(bundle["input"],
              json({"HundredGigE0/0/0/2", "HundredGigE0/0/0/3", "HundredGigE0/0/0/4"}));
    json where = shown("policy port-parent");
    ASSERT_TRUE(where.is_array()) << where.dump();
    ASSERT_FALSE(where.empty());
    EXPECT_EQ(where[0]["name"], "HundredGigE0/0/0/1");
    EXPECT_EQ(where[0]["direction"], "output");
    // Every egress record of the card, once; the queue summary shows each with its classes.
    json egress = shown("summary queue output");
    ASSERT_TRUE(egress.is_array()) << egress.dump();
    EXPECT_EQ(egress.size(), 9u) << egress.dump();
    for (const json &row : egress)
        EXPECT_EQ(row["classes"], 5) << row.dump();
    // A policy map that is not configured is named as such, not shown as attached nowhere.
    EXPECT_EQ(korvctl_show(dir, "policy nothing-such --json"),
              "korvctl: no policy map nothing-such is configured (policy_map_show lists them)\n");
    EXPECT_TRUE(p.running());
}

// The operator's show of the demo's two-level egress policy after traffic through its policed
// class, line by line: the tree with each class's resolved rates (percentages of the parent's
// 500 Mbps shaper), queue limit, police and WRED, and the counters since the last clear.
TEST(ShowDataE2e, OperatorShowOfATwoLevelPolicy)
{
    e2e::runtime_dir dir;
    ASSERT_GT(write_demo(dir, "0x1040"), 0u);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    json sent = p.request(e2e::demo_business_traffic());
    ASSERT_EQ(sent["ok"], true) << sent.dump();

    std::string out = korvctl_show(dir, "interface HundredGigE0/0/0/1 output");
    const char *const golden[] = {
        "interface HundredGigE0/0/0/1 (0x1040) output: policy port-parent, 5 classes",
        "  bandwidth 500 Mbps, programmed 500 Mbps, inconsistency none",
        "class class-default (policy port-parent, level 1)",
        // The shaper's burst: none configured, 1 ms at its rate.
        "  shape 500 Mbps burst 62,500 bytes, bandwidth none, queue limit none",
        "  police none, WRED none",
        "  matched 1,000 packets, sent 930 packets 93,000 bytes (0 kbps), dropped 70 packets "
        "7,000 bytes (0 kbps)",
        "  class voice (policy queuing-child, level 2)",
        "    shape none, bandwidth none, queue limit 250,000 bytes, priority 1",
        "    police 100 Mbps burst 125,000 bytes (configured 10 ms), WRED none",
        "    matched 0 packets, sent 0 packets 0 bytes (0 kbps), dropped 0 packets 0 bytes (0 "
        "kbps)",
        "  class video (policy queuing-child, level 2)",
        // 50 ms at the class's service rate, 200 Mbps.
        "    shape none, bandwidth 150 Mbps, queue limit 1,250,000 bytes (configured 50 ms at 200 "
        "Mbps)",
        "    police none, WRED none",
        "    matched 0 packets, sent 0 packets 0 bytes (0 kbps), dropped 0 packets 0 bytes (0 "
        "kbps)",
        "  class business (policy queuing-child, level 2)",
        "    shape none, bandwidth 100 Mbps, queue limit 333,332 bytes",
        "    police 50 Mbps burst 1,600 bytes (configured 1,500 bytes, raised to the policer's "
        "smallest), peak 80 Mbps burst 3,000 bytes, WRED none",
        "    matched 1,000 packets, sent 930 packets 93,000 bytes (0 kbps), dropped 70 packets "
        "7,000 bytes (0 kbps): 50 by the policer, 20 by the queue",
        "  class class-default (policy queuing-child, level 2)",
        "    shape none, bandwidth 50 Mbps, queue limit 166,665 bytes",
        // Both curves: before, only the first configured (10 ms to 20 ms) was shown, without
        // the bytes programmed. The milliseconds convert at the rate the queue limit does.
        "    police none, WRED default 166,665 bytes to 333,330 bytes (configured 20 ms to 40 ms); "
        "DSCP 0-7 83,332 bytes to 166,665 bytes (configured 10 ms to 20 ms)",
        "    matched 0 packets, sent 0 packets 0 bytes (0 kbps), dropped 0 packets 0 bytes (0 "
        "kbps)",
    };
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
        nl = out.find('\n', at);
        if (nl == std::string::npos)
            nl = out.size();
        lines.push_back(out.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), std::size(golden)) << out;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], golden[i]) << "line " << i + 1;
}

// ---- Every node of the table, and the views over several records ---------------------------

// The demo card with its attachments, both egress attachments of the port's two sub-interfaces
// filed under the shared instance `shared`.
void write_demo_shared(e2e::runtime_dir &dir, const char *shared)
{
    json config = e2e::demo_doc("config.json");
    for (json &a : config["attachments"])
        if ((a["ifh"] == "0x1100" || a["ifh"] == "0x1110") && a["caps"] == 166)
            a["hdr"]["instance_name"] = shared;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", config);
}

json edm(e2e::process &p, const std::string &op, const std::string &path)
{
    return p.request({{"cmd", "edm.read"}, {"op", op}, {"path", "/oper/qosea/" + path}});
}

uint32_t rc_of(const json &ans)
{
    return ans["ok"] == true ? 0 : ans.value("rc", 0xffffffffu);
}

std::vector<uint8_t> bytes_of(const json &item)
{
    std::string hex = item["hex"];
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> names_of(const json &ans)
{
    std::vector<std::string> out;
    for (const json &it : ans["items"])
        out.push_back(it["name"]);
    return out;
}

// The interface names of the "intf_name" items, in order.
std::vector<std::string> interface_names(const json &ans)
{
    std::vector<std::string> out;
    for (const json &it : ans["items"])
        if (it["name"] == "intf_name")
            out.push_back((const char *)bytes_of(it).data());
    return out;
}

// The first word of item `name` as it travels (the agent's byte order); all ones when absent.
uint32_t host32_item(const json &ans, const char *name)
{
    for (const json &it : ans["items"]) {
        std::vector<uint8_t> b = bytes_of(it);
        uint32_t v = 0;
        if (it["name"] == name && b.size() >= 4) {
            memcpy(&v, b.data(), 4);
            return v;
        }
    }
    return 0xffffffffu;
}

uint32_t be32_item(const json &ans, const char *name)
{
    return be32toh(host32_item(ans, name));
}

// The debug lines printed since the last call ({"lines": [...]}); `seen` counts the lines read.
json new_debug_lines(e2e::process &p, size_t *seen)
{
    json all = p.request({{"cmd", "log_read"}, {"channel", "debug"}})["lines"];
    if (!all.is_array())
        return json{{"lines", json::array()}};
    if (all.size() < *seen)
        *seen = 0; // the channel was emptied: every line is new
    json fresh = json::array();
    for (size_t i = *seen; i < all.size(); i++)
        fresh.push_back(all[i]);
    *seen = all.size();
    return json{{"lines", fresh}};
}

// The function each handler entry names, by entry and operation.
const char *handler_name(int entry, uint32_t op)
{
    static const char *const names[QOS_EA_EDM_NUM_HANDLERS] = {
        "qos_ea_edm_get_show_qos_interface_info",
        "qos_ea_edm_list_interface",
        "qos_ea_edm_get_policy",
        "qos_ea_edm_list_bundle_interface",
        "qos_ea_edm_list_bundlemember_interface",
        "qos_ea_edm_get_member_policy",
        "qos_ea_edm_list_pwhe_interface",
        "qos_ea_edm_list_pwhemember_interface",
        "qos_ea_edm_get_pwhe_member_policy",
        "qos_ea_edm_get_show_qos_spi_info",
        "qos_ea_edm_get_capability_info",
        "qos_ea_edm_datalist_flow_qos_info",
        "qos_ea_edm_get_summary_queue_info",
        "qos_ea_edm_get_summary_police_info",
        "qos_ea_edm_get_policy_info",
        "qos_ea_edm_get_summary_spi_info",
        "qos_ea_edm_get_show_qos_ea_interface_info",
        "qos_ea_edm_get_show_qos_ea_spi_info",
        "qos_ea_edm_get_ha_chkpt_rec",
        "qos_ea_edm_get_ha_chkpt_info",
        "qos_ea_edm_get_ha_state",
        "qos_ea_edm_get_inc_sum_info",
        "qos_ea_edm_get_inc_detail_info",
        "qos_ea_edm_get_pwhe_coexist_cfg",
        "qos_ea_edm_get_pwhe_default_queues",
        "qos_ea_edm_get_agg_bundle_mode",
        "qos_ea_edm_get_dual_policy_mapping",
    };
    if (entry == 10 && op == EDM_OP_DATALIST)
        return "qos_ea_edm_datalist_capability_info";
    return names[entry];
}

// One node of the table with the path that reaches it (keys filled with sample values) and the
// positions of its keys among the path's segments.
struct node_path {
    int32_t node;
    std::vector<std::string> segments;
    std::vector<size_t> keys;
};

void collect(int32_t first, node_path at, std::vector<node_path> *out)
{
    const edm_node *nodes = qos_ea_edm_bgen_data.nodes;
    for (int32_t n = first; n >= 0; n = nodes[n].next_sibling) {
        node_path here = at;
        here.node = n;
        if (nodes[n].kind == EDM_NODE_NAME) {
            here.segments.push_back(nodes[n].name);
        } else {
            here.keys.push_back(here.segments.size());
            here.segments.push_back(nodes[n].kind == EDM_NODE_INT_KEY ? "1" : "none");
        }
        out->push_back(here);
        collect(nodes[n].first_child, here, out);
    }
}

std::string joined(const std::vector<std::string> &segments)
{
    std::string out;
    for (const std::string &s : segments)
        out += (out.empty() ? "" : "/") + s;
    return out;
}

// The handler entry that a request of `op` at node `n` runs, or -1: the node's own, or for a
// list the list handler of the key below it.
int expected_entry(int32_t n, uint32_t op)
{
    const edm_node *nodes = qos_ea_edm_bgen_data.nodes;
    const edm_handler_entry *h = qos_ea_edm_bgen_data.handlers;
    if (nodes[n].handler >= 0)
        return h[nodes[n].handler].ops[op] ? nodes[n].handler : -1;
    int32_t child = nodes[n].first_child;
    if (op == EDM_OP_LIST && child >= 0 && nodes[child].kind != EDM_NODE_NAME &&
        nodes[child].handler >= 0 && h[nodes[child].handler].ops[op])
        return nodes[child].handler;
    return -1;
}

// Every node of the table, asked with every operation, reaches the handler the table names for
// it (its entry line in the "edm" debug category says which ran) or answers that the path has
// none; the handlers that need their keys refuse each of them open.
TEST(ShowDataE2e, EveryNodeAnswersThroughTheHandlerTheTableNames)
{
    e2e::runtime_dir dir;
    write_demo(dir, nullptr);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    ASSERT_EQ(p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/edm"}, {"on", true}})["ok"],
              true);
    std::vector<node_path> paths;
    collect(0, {}, &paths);
    ASSERT_EQ(paths.size(), QOS_EA_EDM_NUM_NODES);
    const std::pair<uint32_t, const char *> ops[] = {
        {EDM_OP_GET, "get"}, {EDM_OP_LIST, "list"}, {EDM_OP_DATALIST, "datalist"}};
    size_t reached = 0, seen = 0;
    new_debug_lines(p, &seen);
    for (const node_path &np : paths) {
        std::string path = joined(np.segments);
        for (auto [op, op_name] : ops) {
            SCOPED_TRACE(std::string(op_name) + " " + path);
            int entry = expected_entry(np.node, op);
            uint32_t rc = rc_of(edm(p, op_name, path));
            json log = new_debug_lines(p, &seen);
            if (entry < 0) {
                EXPECT_EQ(rc, QOS_RC_NOT_FOUND);
                EXPECT_FALSE(e2e::has_line(log, " - entry")) << log.dump();
                continue;
            }
            // The handler's own answer may be any code (2 too, for a handle the card does not
            // know): its entry line says that it ran.
            EXPECT_TRUE(e2e::has_line(log, std::string(handler_name(entry, op)) + " - entry"))
                << log.dump();
            reached++;
        }
    }
    // 27 entries, the capability node's second operation, and the five list nodes asked at the
    // node above their key.
    EXPECT_EQ(reached, QOS_EA_EDM_NUM_HANDLERS + 1 + 5);

    // Open keys: refused by the policy views and the member lists before any lookup.
    const int refusing[] = {2, 4, 5, 7, 8};
    for (const node_path &np : paths) {
        int entry = qos_ea_edm_bgen_data.nodes[np.node].handler;
        if (entry < 0 || np.keys.empty())
            continue;
        uint32_t op = qos_ea_edm_bgen_data.handlers[entry].ops[EDM_OP_GET]    ? EDM_OP_GET
                      : qos_ea_edm_bgen_data.handlers[entry].ops[EDM_OP_LIST] ? EDM_OP_LIST
                                                                              : EDM_OP_DATALIST;
        const char *op_name = op == EDM_OP_GET ? "get" : op == EDM_OP_LIST ? "list" : "datalist";
        bool refuses =
            std::find(std::begin(refusing), std::end(refusing), entry) != std::end(refusing);
        // A list handler receives the keys above its own key only.
        size_t used = op == EDM_OP_LIST ? np.keys.size() - 1 : np.keys.size();
        for (size_t k = 0; k < used; k++) {
            std::vector<std::string> segs = np.segments;
            segs[np.keys[k]] = "*";
            std::string path = joined(segs);
            if (op == EDM_OP_LIST)
                path = path.substr(0, path.rfind('/'));
            uint32_t rc = rc_of(edm(p, op_name, path));
            if (refuses) {
                EXPECT_EQ(rc, SYSDB_ERR_INVALID) << path;
            }
        }
    }
    EXPECT_TRUE(p.running());
}

// A shared instance over two sub-interfaces: its detail shows the instance record once, its
// summary names its users and counts them; a user's own interface view shows the instance it
// uses; an unknown instance answers nothing.
TEST(ShowDataE2e, SharedInstanceViews)
{
    e2e::runtime_dir dir;
    write_demo_shared(dir, "shared-a");
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    json detail = edm(p, "datalist", "spi/shared-a/direction/1");
    ASSERT_EQ(detail["ok"], true) << detail.dump();
    std::vector<std::string> want = {"spi_over_bundle", "intf_name", "if_qos"};
    for (int i = 0; i < 5; i++)
        want.push_back("class_info");
    for (int i = 0; i < 5; i++)
        want.push_back("tmp");
    for (int i = 0; i < 5; i++)
        want.push_back("cfg_runtime");
    EXPECT_EQ(names_of(detail), want);
    EXPECT_EQ(bytes_of(detail["items"][0]), std::vector<uint8_t>(4, 0));
    std::vector<uint8_t> inst = bytes_of(detail["items"][2]);
    EXPECT_EQ(inst[offsetof(if_qos, instance_type)], IF_QOS_INSTANCE_RECORD);
    EXPECT_STREQ((const char *)inst.data() + offsetof(if_qos, policy_name), "sub-parent");
    // The agent's form of the same view, and the other direction, where there is no instance.
    EXPECT_EQ(names_of(edm(p, "datalist", "ea_spi/shared-a/direction/1")), want);
    EXPECT_TRUE(edm(p, "datalist", "spi/shared-a/direction/0")["items"].empty());
    EXPECT_TRUE(edm(p, "datalist", "spi/nothing-such/direction/1")["items"].empty());

    json users = edm(p, "datalist", "summary/spi/shared-a/direction/1");
    ASSERT_EQ(users["ok"], true) << users.dump();
    EXPECT_EQ(interface_names(users),
              (std::vector<std::string>{"HundredGigE0/0/0/0.10", "HundredGigE0/0/0/0.20"}));
    EXPECT_EQ(be32_item(users, "intf_count"), 2u);

    json user = edm(p, "datalist",
                    "interface/0x1100/bundle_parent/0/pwhe_ifh/0/direction/1/"
                    "host_link/0/np/none");
    ASSERT_EQ(user["ok"], true) << user.dump();
    ASSERT_GE(user["items"].size(), 2u);
    EXPECT_EQ(bytes_of(user["items"][1])[offsetof(if_qos, instance_type)], IF_QOS_INSTANCE_RECORD);

    std::string text = korvctl_show(dir, "spi shared-a output --json");
    json shown = json::parse(text, nullptr, false);
    ASSERT_TRUE(shown.is_array() && shown.size() == 1) << text;
    EXPECT_EQ(shown[0]["users"], json({"HundredGigE0/0/0/0.10", "HundredGigE0/0/0/0.20"}));
    EXPECT_EQ(shown[0]["views"][0]["policy"], "sub-parent");
}

// The member and processor sequences: a bundle sub-interface's summary shows one view per
// member, named by the member; an NP-virtual interface asked for every network processor shows
// one view per processor between its handle and the processor count.
TEST(ShowDataE2e, MemberAndProcessorSequences)
{
    e2e::runtime_dir dir;
    write_demo(dir, nullptr);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    json members = edm(p, "datalist",
                       "summary/queue/interface/0/bundle_parent/0x2010/pwhe_ifh/0/direction/1/"
                       "display_type/0/host_link/0/np/none");
    ASSERT_EQ(members["ok"], true) << members.dump();
    EXPECT_EQ(interface_names(members),
              (std::vector<std::string>{"HundredGigE0/0/0/2", "HundredGigE0/0/0/3",
                                        "HundredGigE0/0/0/4"}));
    EXPECT_EQ(be32_item(members, "intf_count"), 3u);

    json all_np =
        edm(p, "datalist",
            "interface/0x4000/bundle_parent/0/pwhe_ifh/0/direction/0/host_link/0/np/allnp");
    ASSERT_EQ(all_np["ok"], true) << all_np.dump();
    std::vector<std::string> names = names_of(all_np);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "all_np_virtual_ifh");
    EXPECT_EQ(names.back(), "np_count");
    EXPECT_EQ(host32_item(all_np, "all_np_virtual_ifh"), 0x4000u);
    EXPECT_EQ(host32_item(all_np, "np_count"), 2u);
    EXPECT_EQ(interface_names(all_np), (std::vector<std::string>{"BVI1", "BVI1"}));
    // The two views are the two processors' own records.
    std::vector<uint32_t> chips;
    for (const json &it : all_np["items"]) {
        if (it["name"] == "if_qos") {
            std::vector<uint8_t> b = bytes_of(it);
            uint32_t chip;
            memcpy(&chip, b.data() + offsetof(if_qos, chip), 4);
            chips.push_back(be32toh(chip));
        }
    }
    EXPECT_EQ(chips, (std::vector<uint32_t>{0, 1}));
    json police = edm(p, "datalist",
                      "summary/police/interface/0x4000/bundle_parent/0/pwhe_ifh/0/direction/0/"
                      "display_type/0/host_link/0/np/allnp");
    ASSERT_EQ(police["ok"], true) << police.dump();
    EXPECT_EQ(be32_item(police, "intf_count"), 2u);

    // The operator's view of an aggregate interface shows the records that program it.
    std::string bvi = korvctl_show(dir, "interface BVI1 input --json");
    json bvi_view = json::parse(bvi, nullptr, false);
    ASSERT_TRUE(bvi_view.is_object()) << bvi;
    ASSERT_EQ(bvi_view["views"].size(), 2u) << bvi;
    EXPECT_EQ(bvi_view["views"][0]["view"], "on NP 0");
    EXPECT_EQ(bvi_view["views"][1]["view"], "on NP 1");
    EXPECT_EQ(bvi_view["views"][1]["classes"], 4);
    std::string bundle = korvctl_show(dir, "interface Bundle-Ether1.100 output --json");
    json bundle_view = json::parse(bundle, nullptr, false);
    ASSERT_TRUE(bundle_view.is_object()) << bundle;
    ASSERT_EQ(bundle_view["views"].size(), 3u) << bundle;
    EXPECT_EQ(bundle_view["views"][2]["view"], "via HundredGigE0/0/0/4");

    // Each record that programs an aggregate interface shows the rate it was resolved against
    // (100 Gbps for an NP-virtual interface, the member's port for a bundle); the interface's own
    // record programs nothing, and the card's default it holds is not shown as its bandwidth.
    const std::pair<const char *, std::vector<std::string>> readable[] = {
        {"interface BVI1 input",
         {"interface BVI1 (0x4000) input: policy mark-in, 0 classes",
          "  programmed by the records below, inconsistency none",
          "  on NP 0: policy mark-in, 4 classes, resolved against 100 Gbps"}},
        {"interface Bundle-Ether1.100 output",
         {"interface Bundle-Ether1.100 (0x2010) output: policy sub-parent, 0 classes",
          "  programmed by the records below, inconsistency none",
          "  via HundredGigE0/0/0/2: policy sub-parent, 5 classes, resolved against 100 Gbps"}},
    };
    for (const auto &[args, head] : readable) {
        std::string out = korvctl_show(dir, args);
        std::vector<std::string> lines;
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            lines.push_back(out.substr(at, nl - at));
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        ASSERT_GE(lines.size(), head.size()) << out;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head)
            << out;
        EXPECT_EQ(out.find(" 10 Gbps"), std::string::npos) << out;
    }
    EXPECT_EQ(bvi_view["views"][0]["reference_kbps"], 100000000);
    EXPECT_EQ(bundle_view["views"][0]["reference_kbps"], 100000000);

    std::string text = korvctl_show(dir, "summary queue output Bundle-Ether1.100 --json");
    json rows = json::parse(text, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << text;
    ASSERT_EQ(rows.size(), 3u) << text;
    EXPECT_EQ(rows[0]["member"], "HundredGigE0/0/0/2");
}

// On a card type whose network processors count twice, the flow-QoS summary reports twice the
// card's processors, each with its entries, as the traffic manager counts them.
TEST(ShowDataE2e, FlowQosSummaryOfACardWhoseProcessorsCountTwice)
{
    for (bool doubled : {false, true}) {
        SCOPED_TRACE(doubled ? "doubled" : "plain");
        e2e::runtime_dir dir;
        write_demo(dir, nullptr);
        json card = e2e::demo_doc("card.json");
        if (doubled)
            card["node"]["np_count_doubled_card_types"] = {0x3d0, 0x3d1, 0x3d2, 0x3d3};
        dir.write_doc("card", card);
        e2e::process p(korvane_bin(), dir);
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_TRUE(replayed(p)) << p.output();
        json ans = edm(p, "datalist", "flow-qos/summary");
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        ASSERT_EQ(ans["items"].size(), 1u);
        std::vector<uint8_t> b = bytes_of(ans["items"][0]);
        ASSERT_EQ(b.size(), 156u);
        auto word = [&](size_t i) {
            uint32_t w;
            memcpy(&w, b.data() + 4 * i, 4);
            return be32toh(w);
        };
        uint32_t nps = doubled ? 4 : 2;
        EXPECT_EQ(word(0), 1u);
        EXPECT_EQ(word(30), nps);
        for (uint32_t j = 0; j < 8; j++) {
            EXPECT_EQ(word(1 + j) != 0, j < nps) << "maximum entries of processor " << j;
            EXPECT_EQ(word(31 + j), 0u) << "processor " << j << " up";
        }
    }
}

// The interface detail of each kind of interface re-resolves its policy in display mode: the
// rates it resolves again for each class (in the class's scratch record) are those the line
// card was programmed with, and each class's configuration is read from its own node.
TEST(ShowDataE2e, DetailOfEveryInterfaceKindMatchesTheLineCard)
{
    e2e::runtime_dir dir;
    write_demo(dir, nullptr);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    json tm = p.request({{"cmd", "hal_tm"}, {"json", true}})["model"]["tm_keys"];
    ASSERT_TRUE(tm.is_array()) << tm.dump();
    struct kind_case {
        const char *what;
        std::string keys; // interface/<keys>
    };
    const kind_case cases[] = {
        {"port", "0x1040/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none"},
        {"sub-interface", "0x1100/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none"},
        {"satellite sub-interface",
         "0x3010/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none"},
        {"bundle member", "0x1080/bundle_parent/0x2010/pwhe_ifh/0/direction/1/host_link/0/np/none"},
        {"PWHE member", "0x1000/bundle_parent/0/pwhe_ifh/0x6000/direction/1/host_link/0/np/none"},
        {"NP-virtual on NP 1", "0x4000/bundle_parent/0/pwhe_ifh/0/direction/0/host_link/0/np/1"},
    };
    auto le32 = [](const std::vector<uint8_t> &b, size_t off) {
        uint32_t v = 0;
        memcpy(&v, b.data() + off, 4);
        return v;
    };
    const size_t cfg = offsetof(tmp, tm_config);
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.what);
        json detail = edm(p, "datalist", "interface/" + c.keys);
        ASSERT_EQ(detail["ok"], true) << detail.dump();
        std::vector<std::vector<uint8_t>> tmps, cfgs;
        std::vector<uint8_t> rec;
        for (const json &it : detail["items"]) {
            if (it["name"] == "if_qos")
                rec = bytes_of(it);
            if (it["name"] == "tmp")
                tmps.push_back(bytes_of(it));
            if (it["name"] == "cfg_runtime")
                cfgs.push_back(bytes_of(it));
        }
        ASSERT_EQ(rec.size(), IF_QOS_SIZE);
        uint64_t qos_ifh;
        memcpy(&qos_ifh, rec.data() + offsetof(if_qos, qos_ifh), 8);
        char key[24];
        snprintf(key, sizeof key, "0x%llx", (unsigned long long)be64toh(qos_ifh));
        std::vector<json> nodes;
        for (const json &k : tm)
            if (k["tm_key"] == key)
                for (const json &n : k["nodes"])
                    if (n["kind"] == "class")
                        nodes.push_back(n);
        ASSERT_FALSE(nodes.empty()) << key;
        std::sort(nodes.begin(), nodes.end(), [](const json &a, const json &b) {
            return a["position"].get<uint32_t>() < b["position"].get<uint32_t>();
        });
        ASSERT_EQ(tmps.size(), nodes.size());
        ASSERT_EQ(cfgs.size(), nodes.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            SCOPED_TRACE("class " + std::to_string(i));
            EXPECT_EQ(le32(tmps[i], cfg + offsetof(tm_class_config, bw_kbps)), nodes[i]["bw_kbps"]);
            EXPECT_EQ(le32(tmps[i], cfg + offsetof(tm_class_config, shape_pir_kbps)),
                      nodes[i]["pir_kbps"]);
            EXPECT_EQ(le32(tmps[i], cfg + offsetof(tm_class_config, qlimit_bytes)),
                      nodes[i]["qlimit_bytes"]);
            EXPECT_EQ(be32toh(le32(cfgs[i], 4 * 28)), nodes[i]["qid_words"][1]);
        }
    }
}

// While the interface manager's replay has not ended, the agent's own interface view answers 11
// (try again) and the operator's view answers; once the replay ends both answer. The replay is
// held by failing the pulse that would deliver its end (the card has no attachments, so that
// pulse is the first after the resource manager's notification).
TEST(ShowDataE2e, AgentInterfaceViewWaitsForTheEndOfTheReplay)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", json::object());
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", "event_send_async"}, {"nth", 2}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    json ready = e2e::poll(p, {{"cmd", "ready"}},
                           [](const json &a) { return a.value("im_registered", false); });
    ASSERT_EQ(ready["state"], "IM replay") << ready.dump();
    const std::string keys = "0x1040/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none";
    EXPECT_EQ(read_rc(p, "datalist", "ea_interface/" + keys), QOS_RC_AGAIN);
    EXPECT_EQ(read_rc(p, "datalist", "interface/" + keys), 0u);
    ASSERT_EQ(
        p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_EOR}, {"records", json::array()}})["ok"],
        true);
    e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a.value("ready", false); });
    EXPECT_EQ(read_rc(p, "datalist", "ea_interface/" + keys), 0u);
}

// The queue and police summaries count what the line card counted for the policed class since
// the last clear: 1000 packets, 100 over the committed rate, 50 over the peak, 20 dropped by
// the queue.
TEST(ShowDataE2e, SummaryCountersFollowTheTraffic)
{
    e2e::runtime_dir dir;
    write_demo(dir, nullptr);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    ASSERT_EQ(p.request(e2e::demo_business_traffic())["ok"], true);
    auto row = [&](const std::string &kind) {
        std::string text =
            korvctl_show(dir, "summary " + kind + " output HundredGigE0/0/0/1 --json");
        json rows = json::parse(text, nullptr, false);
        EXPECT_TRUE(rows.is_array() && rows.size() == 1) << text;
        return rows.is_array() && rows.size() == 1 ? rows[0]["counters"] : json();
    };
    EXPECT_EQ(row("queue"), json({{"transmit_packets", 930}, {"queue_drop_packets", 20}}));
    EXPECT_EQ(row("police"),
              json({{"conform_packets", 850}, {"exceed_packets", 100}, {"violate_packets", 50}}));

    // "dropped" of the interface show counts every packet the class dropped (the 50 its policer
    // dropped and the 20 its queue dropped); the queue summary counts the queue's drops and
    // names them so. The interface show names the parts where they add up to its figure.
    json shown = json::parse(korvctl_show(dir, "interface HundredGigE0/0/0/1 output --json"),
                             nullptr, false);
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    const json &business = shown["class_tree"][3];
    ASSERT_EQ(business["class"], "business");
    EXPECT_EQ(business["counters"]["drop_packets"], 70);
    EXPECT_EQ(business["counters"]["police_drop_packets"], 50);
    EXPECT_EQ(business["counters"]["queue_drop_packets"], 20);
    std::string text = korvctl_show(dir, "summary queue output HundredGigE0/0/0/1");
    EXPECT_EQ(text.substr(0, text.find('\n')).substr(text.find(" sent ")), " sent    queue drops")
        << text;
    EXPECT_NE(korvctl_show(dir, "interface HundredGigE0/0/0/1 output")
                  .find("dropped 70 packets 7,000 bytes (0 kbps): 50 by the policer, 20 by the "
                        "queue\n"),
              std::string::npos);
}

// An interface whose port slowed under its policy's shaper is inconsistent: the line card keeps
// what it was programmed with, and counts on it. The summaries show its classes and the
// counters as stored (what was sent: 930 sent, 20 dropped by the queue, 850 / 100 / 50 by the
// policer), the bandwidth it was programmed against and why it is inconsistent; before, the
// queue summary of every interface zeroed its counters and the one of the interface alone was
// refused.
TEST(ShowDataE2e, InconsistentInterfaceKeepsItsClassesAndCountersInTheSummaries)
{
    e2e::runtime_dir dir;
    ASSERT_GT(write_demo(dir, "0x1040"), 0u);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    ASSERT_EQ(p.request(e2e::demo_business_traffic())["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", "0x1040"}, {"kbps", 100000}})["ok"], true);
    json inc = e2e::poll(p, {{"cmd", "inconsistency"}},
                         [](const json &a) { return !a["interfaces"].empty(); });
    ASSERT_FALSE(inc["interfaces"].empty()) << inc.dump();

    auto row = [&](const std::string &args) {
        std::string text = korvctl_show(dir, args + " --json");
        json rows = json::parse(text, nullptr, false);
        EXPECT_TRUE(rows.is_array() && !rows.empty()) << args << ": " << text;
        return rows.is_array() && !rows.empty() ? rows[0] : json::object();
    };
    for (const char *scope : {"", " HundredGigE0/0/0/1"}) {
        SCOPED_TRACE(scope);
        json queue = row(std::string("summary queue output") + scope);
        EXPECT_EQ(queue["name"], "HundredGigE0/0/0/1");
        EXPECT_EQ(queue["classes"], 5);
        EXPECT_EQ(queue["counters"], json({{"transmit_packets", 930}, {"queue_drop_packets", 20}}));
        EXPECT_EQ(queue["programmed_kbps"], 500000);
        EXPECT_EQ(queue["bandwidth_kbps"], 100000);
        EXPECT_EQ(queue["inconsistency"], inc["interfaces"][0]["reasons"]);
        json police = row(std::string("summary police output") + scope);
        EXPECT_EQ(
            police["counters"],
            json({{"conform_packets", 850}, {"exceed_packets", 100}, {"violate_packets", 50}}));
    }
    // In words: the row, then the bandwidth it runs at, the one it was programmed against and the
    // reasons, as the interface show gives them.
    std::string text = korvctl_show(dir, "summary queue output HundredGigE0/0/0/1");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        lines.push_back(text.substr(at, (nl == std::string::npos ? text.size() : nl) - at));
        if (nl == std::string::npos)
            break;
    }
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[1].rfind("HundredGigE0/0/0/1 ", 0), 0u) << text;
    EXPECT_NE(lines[1].find(" 930 "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), " 20") << lines[1];
    EXPECT_EQ(lines[2], "  bandwidth 100 Mbps, programmed 500 Mbps, inconsistent:");
    EXPECT_EQ(lines[3], "    " + inc["interfaces"][0]["reasons"][0].get<std::string>());
}

// The policy view's bag carries the programmed classes as the line card holds them: the demo's
// two-level egress policy of HundredGigE0/0/0/1, class by class, with each class's parent, its
// shaper, bandwidth share, queue limit and policer.
TEST(ShowDataE2e, PolicyViewCarriesTheProgrammedClasses)
{
    e2e::runtime_dir dir;
    ASSERT_GT(write_demo(dir, "0x1040"), 0u);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    json v = p.request({{"cmd", "edm.read"},
                        {"op", "get"},
                        {"path", "/oper/qosea/interfaces/0x1040/output/details"}});
    ASSERT_EQ(v["ok"], true) << v.dump();
    std::vector<uint8_t> bytes = bytes_of(v["items"][0]);
    qos_show_ea_policy view{};
    ASSERT_EQ(bag_decode(bytes.data(), (uint32_t)bytes.size(), &view, &qos_show_ea_policy_bag), 0u);
    struct want {
        const char *cls, *parent;
        uint8_t level;
        uint32_t shape_pir, bw, qlimit, police_cir;
    };
    const want wants[] = {
        {"class-default", "", 1, 500000, 0, 0, 0},
        {"voice", "class-default", 2, 0, 0, 250000, 100000},
        {"video", "class-default", 2, 0, 150000, 1250000, 0},
        {"business", "class-default", 2, 0, 100000, 333332, 50000},
        {"class-default", "class-default", 2, 0, 50000, 166665, 0},
    };
    size_t i = 0;
    for (const qos_show_ea_st_v1 *e = view.Policy; e; e = e->next, i++) {
        ASSERT_LT(i, std::size(wants));
        const want &w = wants[i];
        SCOPED_TRACE(std::to_string(i) + " " + w.cls);
        EXPECT_STREQ(e->ClassName, w.cls);
        EXPECT_STREQ(e->ParentClassName, w.parent);
        EXPECT_EQ(e->ClassLevel, w.level);
        EXPECT_EQ(e->Shape ? e->Shape->PIR.Value : 0u, w.shape_pir);
        EXPECT_EQ(e->WFQ ? e->WFQ->Bandwidth.Value : 0u, w.bw);
        EXPECT_EQ(e->QueueLimitParameters ? e->QueueLimitParameters->QueueLimit.Value : 0u,
                  w.qlimit);
        EXPECT_EQ(e->Police ? e->Police->CIR.Value : 0u, w.police_cir);
    }
    EXPECT_EQ(i, std::size(wants));
    EXPECT_EQ(view.Header.Classes, 5u);
    bag_free_indirections(&view, &qos_show_ea_policy_bag);
}

// A card of 120 sub-interfaces with an egress policy each: the queue summary over every
// interface comes in pages of 50, 50 and 20, each resuming after the last interface of the page
// before, and the operator's summary reads them all, each interface once.
TEST(ShowDataE2e, SummaryPagesOverEveryInterface)
{
    constexpr uint32_t SUBIFS = 120;
    json interfaces = json::array({{{"ifh", "0x1000"},
                                    {"name", "HundredGigE0/0/0/0"},
                                    {"im_type", "0x13"},
                                    {"np", 0},
                                    {"pm_type", 3},
                                    {"port", "0x000000"},
                                    {"bandwidth_kbps", 100000000}}});
    json attachments = json::array();
    for (uint32_t i = 0; i < SUBIFS; i++) {
        uint32_t ifh = 0x100000 + (i << 4);
        interfaces.push_back({{"ifh", ifh},
                              {"name", "HundredGigE0/0/0/0." + std::to_string(i + 1)},
                              {"im_type", 25},
                              {"np", 0},
                              {"pm_type", 4},
                              {"parent_ifh", "0x1000"},
                              {"port", "0x000000"},
                              {"bandwidth_kbps", 100000000},
                              {"uidb_index_in", i + 1},
                              {"uidb_index_out", i + 1}});
        attachments.push_back({{"ifh", ifh},
                               {"caps", 166},
                               {"hdr",
                                {{"policy_name", "shaped"},
                                 {"intf_type", 25},
                                 {"parent_ifhandle", 0x1000},
                                 {"parent_intf_type", 0x13}}}});
    }
    e2e::runtime_dir dir;
    json card = e2e::demo_doc("card.json"); // its node, engine and processors
    card["interfaces"] = interfaces;
    dir.write_doc("card", card);
    dir.write_doc("config",
                  {{"policy_maps",
                    {{"shaped",
                      {{"classes",
                        {{{"class", "class-default"}, {"actions", {"shape average 50 mbps"}}}}}}}}},
                   {"attachments", attachments}});
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    auto page = [&](const std::string &after) {
        return edm(p, "datalist",
                   "summary/queue/interface/" + after +
                       "/bundle_parent/0/pwhe_ifh/0/direction/1/display_type/1/host_link/0/np/"
                       "none");
    };
    std::vector<std::string> names;
    std::string after = "0";
    const std::pair<uint32_t, bool> want[] = {{50, true}, {50, true}, {20, false}};
    for (auto [count, more] : want) {
        json ans = page(after);
        ASSERT_EQ(ans["ok"], true) << ans.dump().substr(0, 300);
        EXPECT_EQ(be32_item(ans, "intf_count"), count);
        EXPECT_EQ(ans["more"], more);
        std::vector<std::string> got = interface_names(ans);
        ASSERT_EQ(got.size(), count);
        names.insert(names.end(), got.begin(), got.end());
        uint32_t last = 0x100000 + ((uint32_t(names.size()) - 1) << 4);
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", last);
        after = hex;
    }
    for (uint32_t i = 0; i < SUBIFS; i++)
        EXPECT_EQ(names[i], "HundredGigE0/0/0/0." + std::to_string(i + 1));

    std::string text = korvctl_show(dir, "summary queue output --json");
    json rows = json::parse(text, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << text.substr(0, 300);
    EXPECT_EQ(rows.size(), SUBIFS);
}

// A page that ends on an interface with a classification-plus-queuing pair: the next page,
// asked after that interface, goes on with the interfaces behind it. 49 sub-interfaces come
// before the pair and 5 after it. From the start the pair's second record is the 51st shown;
// from after the first sub-interface its first record is the 49th and its second the 50th.
TEST(ShowDataE2e, SummaryPageThatEndsOnAPairResumesBehindIt)
{
    constexpr uint32_t BEFORE = 49, AFTER = 5;
    json card = e2e::demo_doc("card.json");
    json config = e2e::demo_doc("config.json");
    e2e::add_pair_policies(config);
    config["policy_maps"]["shaped"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 50 mbps"}}}}}};
    json attachments = json::array();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < BEFORE + 1 + AFTER; i++) {
        uint32_t ifh = 0x100000 + (i << 4);
        names.push_back("HundredGigE0/0/0/0." + std::to_string(100 + i));
        card["interfaces"].push_back({{"ifh", ifh},
                                      {"name", names.back()},
                                      {"im_type", 25},
                                      {"np", 0},
                                      {"pm_type", 4},
                                      {"parent_ifh", "0x1000"},
                                      {"port", "0x000000"},
                                      {"bandwidth_kbps", 100000000},
                                      {"uidb_index_in", 1000 + i},
                                      {"uidb_index_out", 2000 + i}});
        json a = e2e::attachment("", 166, i == BEFORE ? "pair-queue" : "shaped", 25, 0x1000, 0x13);
        a["ifh"] = ifh;
        if (i == BEFORE)
            a["second_policy"] = "pair-mark";
        attachments.push_back(a);
    }
    config["attachments"] = attachments;
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", config);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    auto page = [&](uint32_t after) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", after);
        return edm(p, "datalist",
                   std::string("summary/queue/interface/") + hex +
                       "/bundle_parent/0/pwhe_ifh/0/direction/1/display_type/1/host_link/0/np/"
                       "none");
    };
    const uint32_t pair_ifh = 0x100000 + (BEFORE << 4);
    const std::vector<std::string> behind(names.begin() + BEFORE + 1, names.end());
    const struct {
        uint32_t start; // 0: from the first interface, else after this one
        uint32_t first_page;
    } cases[] = {{0, BEFORE + 2}, {0x100000, BEFORE + 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        json first = page(c.start);
        ASSERT_EQ(first["ok"], true) << first.dump().substr(0, 300);
        EXPECT_EQ(be32_item(first, "intf_count"), c.first_page);
        EXPECT_EQ(first["more"], true);
        std::vector<std::string> shown = interface_names(first);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), names[BEFORE]) << "the page ends on the pair";

        json next = page(pair_ifh);
        ASSERT_EQ(next["ok"], true) << next.dump().substr(0, 300);
        EXPECT_EQ(be32_item(next, "intf_count"), AFTER);
        EXPECT_EQ(interface_names(next), behind);
        EXPECT_NE(next["more"], true);
    }
}

// A page that ends inside a bundle's members: the operator's summary asks the next page after
// that member's own record, so each member is shown once. 48 sub-interfaces come before the
// bundle sub-interface, whose three members are the 49th to 51st interfaces.
TEST(ShowDataE2e, OperatorSummaryResumesAfterAMember)
{
    json card = e2e::demo_doc("card.json");
    json config = e2e::demo_doc("config.json");
    json attachments = json::array();
    for (uint32_t i = 0; i < 48; i++) {
        uint32_t ifh = 0x100000 + (i << 4);
        card["interfaces"].push_back({{"ifh", ifh},
                                      {"name", "HundredGigE0/0/0/0." + std::to_string(100 + i)},
                                      {"im_type", 25},
                                      {"np", 0},
                                      {"pm_type", 4},
                                      {"parent_ifh", "0x1000"},
                                      {"port", "0x000000"},
                                      {"bandwidth_kbps", 100000000},
                                      {"uidb_index_in", 1000 + i},
                                      {"uidb_index_out", 2000 + i}});
        attachments.push_back({{"ifh", ifh},
                               {"caps", 166},
                               {"hdr",
                                {{"policy_name", "sub-parent"},
                                 {"intf_type", 25},
                                 {"parent_ifhandle", 0x1000},
                                 {"parent_intf_type", 0x13}}}});
    }
    for (const json &a : config["attachments"])
        if (a["ifh"] == "0x2000" || a["ifh"] == "0x2010")
            attachments.push_back(a);
    config["attachments"] = attachments;
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", config);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();

    std::string text = korvctl_show(dir, "summary queue output --json");
    json rows = json::parse(text, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << text.substr(0, 300);
    std::vector<std::string> members;
    for (const json &r : rows)
        if (r["member"].is_string())
            members.push_back(r["member"]);
    EXPECT_EQ(rows.size(), 51u);
    EXPECT_EQ(members, (std::vector<std::string>{"HundredGigE0/0/0/2", "HundredGigE0/0/0/3",
                                                 "HundredGigE0/0/0/4"}));
}

} // namespace show_data_test_local
} // namespace
