// The show data of a running korvane: every request goes through the control socket, the
// agent's registered callbacks and its path table.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/statistics/qos_ea_bags.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/bag/bag.h"
#include "platform/sysdb/sysdb.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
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
    std::string cmd =
        std::string(KORVCTL_BIN) + " -d " + dir.path() + " korvane show " + args + " 2>&1";
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, f))
            out += buf;
        pclose(f);
    }
    return out;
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
    EXPECT_EQ(shown("policy nothing-such"), json::array());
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
        "  shape 500 Mbps, bandwidth none, queue limit none",
        "  police none, WRED none",
        "  matched 1,000 packets, sent 930 packets 93,000 bytes (0 kbps), dropped 70 packets "
        "7,000 bytes (0 kbps)",
        "  class voice (policy queuing-child, level 2)",
        "    shape none, bandwidth none, queue limit 250,000 bytes, priority 1",
        "    police 100 Mbps burst 125,000 bytes, WRED none",
        "    matched 0 packets, sent 0 packets 0 bytes (0 kbps), dropped 0 packets 0 bytes (0 "
        "kbps)",
        "  class video (policy queuing-child, level 2)",
        "    shape none, bandwidth 150 Mbps, queue limit 1,250,000 bytes",
        "    police none, WRED none",
        "    matched 0 packets, sent 0 packets 0 bytes (0 kbps), dropped 0 packets 0 bytes (0 "
        "kbps)",
        "  class business (policy queuing-child, level 2)",
        "    shape none, bandwidth 100 Mbps, queue limit 333,332 bytes",
        "    police 50 Mbps burst 1,600 bytes, peak 80 Mbps, WRED none",
        "    matched 1,000 packets, sent 930 packets 93,000 bytes (0 kbps), dropped 70 packets "
        "7,000 bytes (0 kbps)",
        "  class class-default (policy queuing-child, level 2)",
        "    shape none, bandwidth 50 Mbps, queue limit 166,665 bytes",
        "    police none, WRED 10 ms to 20 ms",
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

} // namespace
