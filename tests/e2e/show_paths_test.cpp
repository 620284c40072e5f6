// The operational-data path table answered by a running korvane, node by node, and the views
// that walk several records: shared instances, bundle members, network processors, and the
// summaries' counters.
#include <endian.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/statistics/qos_ea_edm.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/hal/hal_tm.h"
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

// The demo card with its attachments; `shared` files both egress attachments of the port's two
// sub-interfaces under one shared instance.
void write_demo(e2e::runtime_dir &dir, const char *shared = nullptr)
{
    json config = e2e::demo_doc("config.json");
    for (json &a : config["attachments"])
        if (shared && (a["ifh"] == "0x1100" || a["ifh"] == "0x1110") && a["caps"] == 166)
            a["hdr"]["instance_name"] = shared;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", config);
}

bool replayed(e2e::process &p)
{
    if (p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"] != true ||
        p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"] != true)
        return false;
    json ans = e2e::poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                         [](const json &a) { return !a["replies"].empty(); });
    return !ans["replies"].empty();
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

// The output of "korvctl -d DIR ARGS" (standard output only).
std::string korvctl(const e2e::runtime_dir &dir, const std::string &args)
{
    std::string cmd = std::string(KORVCTL_BIN) + " -d " + dir.path() + " " + args;
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, f))
            out += buf;
        pclose(f);
    }
    return out;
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
TEST(ShowPathsE2e, EveryNodeAnswersThroughTheHandlerTheTableNames)
{
    e2e::runtime_dir dir;
    write_demo(dir);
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
TEST(ShowPathsE2e, SharedInstanceViews)
{
    e2e::runtime_dir dir;
    write_demo(dir, "shared-a");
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

    std::string text = korvctl(dir, "korvane show spi shared-a output --json");
    json shown = json::parse(text, nullptr, false);
    ASSERT_TRUE(shown.is_array() && shown.size() == 1) << text;
    EXPECT_EQ(shown[0]["users"], json({"HundredGigE0/0/0/0.10", "HundredGigE0/0/0/0.20"}));
    EXPECT_EQ(shown[0]["views"][0]["policy"], "sub-parent");
}

// The member and processor sequences: a bundle sub-interface's summary shows one view per
// member, named by the member; an NP-virtual interface asked for every network processor shows
// one view per processor between its handle and the processor count.
TEST(ShowPathsE2e, MemberAndProcessorSequences)
{
    e2e::runtime_dir dir;
    write_demo(dir);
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

    std::string text = korvctl(dir, "korvane show summary queue output Bundle-Ether1.100 --json");
    json rows = json::parse(text, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << text;
    ASSERT_EQ(rows.size(), 3u) << text;
    EXPECT_EQ(rows[0]["member"], "HundredGigE0/0/0/2");
}

// The interface detail of each kind of interface re-resolves its policy in display mode: the
// rates it resolves again for each class (in the class's scratch record) are those the line
// card was programmed with, and each class's configuration is read from its own node.
TEST(ShowPathsE2e, DetailOfEveryInterfaceKindMatchesTheLineCard)
{
    e2e::runtime_dir dir;
    write_demo(dir);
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

// The queue and police summaries count what the line card counted for the policed class since
// the last clear: 1000 packets, 100 over the committed rate, 50 over the peak, 20 dropped by
// the queue.
TEST(ShowPathsE2e, SummaryCountersFollowTheTraffic)
{
    e2e::runtime_dir dir;
    write_demo(dir);
    e2e::process p(korvane_bin(), dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_TRUE(replayed(p)) << p.output();
    ASSERT_EQ(p.request(e2e::demo_business_traffic())["ok"], true);
    auto row = [&](const std::string &kind) {
        std::string text =
            korvctl(dir, "korvane show summary " + kind + " output HundredGigE0/0/0/1 --json");
        json rows = json::parse(text, nullptr, false);
        EXPECT_TRUE(rows.is_array() && rows.size() == 1) << text;
        return rows.is_array() && rows.size() == 1 ? rows[0]["counters"] : json();
    };
    EXPECT_EQ(row("queue"), json({{"transmit_packets", 930}, {"drop_packets", 20}}));
    EXPECT_EQ(row("police"),
              json({{"conform_packets", 850}, {"exceed_packets", 100}, {"violate_packets", 50}}));
}

} // namespace
