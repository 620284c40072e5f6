// korvctl against the real agent as an operator uses it: shows by the card's names (both
// directions of an interface, unknown names refused, handles echoed in hex), counters cleared
// and traffic sent by interface and class name, and a summary over several pages printed as the
// pages arrive.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "common/rate_text.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using plat::json;

struct run_result {
    int exit_code;
    std::string out, err;
};

// "korvctl -d DIR korvane ARGS": its exit code, standard output and standard error apart.
run_result korvctl(const e2e::runtime_dir &dir, const std::string &args)
{
    std::string err_file = dir.path() + "/korvctl.err";
    std::string cmd =
        std::string(KORVCTL_BIN) + " -d " + dir.path() + " korvane " + args + " 2>" + err_file;
    run_result r{-1, "", ""};
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, f))
            r.out.append(buf, n);
        int st = pclose(f);
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (FILE *f = fopen(err_file.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, f))
            r.err.append(buf, n);
        fclose(f);
    }
    std::remove(err_file.c_str());
    return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

// Brings both servers up and waits until the interface manager's replay has been answered.
void replayed(e2e::process &p)
{
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    json ans = e2e::poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                         [](const json &a) { return !a["replies"].empty(); });
    ASSERT_FALSE(ans["replies"].empty());
}

class KorvctlDemoE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", e2e::demo_doc("card.json"));
        dir.write_doc("config", e2e::demo_doc("config.json"));
    }
    e2e::runtime_dir dir;
};

TEST_F(KorvctlDemoE2e, ShowsByNameBothDirectionsAndRefusesUnknownNames)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);

    // Without a direction: the ingress policy, then the egress one.
    run_result both = korvctl(dir, "show interface HundredGigE0/0/0/1");
    EXPECT_EQ(both.exit_code, 0) << both.err;
    EXPECT_TRUE(has_line(both.out,
                         "interface HundredGigE0/0/0/1 (0x1040) input: policy mark-in, 4 classes"))
        << both.out;
    EXPECT_TRUE(has_line(
        both.out, "interface HundredGigE0/0/0/1 (0x1040) output: policy port-parent, 5 classes"))
        << both.out;
    EXPECT_LT(both.out.find(" input: "), both.out.find(" output: "));
    json views = json::parse(korvctl(dir, "show interface HundredGigE0/0/0/1 --json").out);
    ASSERT_TRUE(views.is_array());
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1]["direction"], "output");

    // One direction without a policy says so; the other is shown.
    run_result one = korvctl(dir, "show interface HundredGigE0/0/0/0.10");
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(has_line(one.out, "interface HundredGigE0/0/0/0.10 (0x1100) input: no policy"))
        << one.out;

    struct refusal {
        const char *args, *says;
    } refusals[] = {
        {"show interface NoSuch0/0/0/9", "korvctl: no interface NoSuch0/0/0/9 on the card ("},
        {"show interface NoSuch0/0/0/9 output", "korvctl: no interface NoSuch0/0/0/9 on the card"},
        {"show policy no-such-policy",
         "korvctl: no policy map no-such-policy is configured (policy_map_show lists them)"},
        {"show summary policy no-such-policy output", "korvctl: no policy map no-such-policy"},
        {"show summary queue output NoSuch0/0/0/9", "korvctl: no interface NoSuch0/0/0/9"},
        {"show bundle NoSuch0/0/0/9", "korvctl: no interface NoSuch0/0/0/9"},
        {"show spi no-such-instance", "korvctl: no shared instance no-such-instance"},
        // A handle given in decimal is echoed in hex, the way the card and the agent name it.
        {"show interface 39321", "korvctl: no policy on interface 0x9999 in either direction"},
        {"show interface 0x9999 input", "korvctl: no input policy on interface 0x9999"},
        {"clear NoSuch0/0/0/9", "korvctl: no interface NoSuch0/0/0/9 on the card"},
    };
    for (const refusal &r : refusals) {
        run_result got = korvctl(dir, r.args);
        EXPECT_EQ(got.exit_code, 1) << r.args << ": " << got.out << got.err;
        EXPECT_EQ(got.err.rfind(r.says, 0), 0u) << r.args << ": " << got.err;
    }
    // A configured policy attached nowhere is no error; a child policy attached nowhere is so
    // only when no policy that holds it is attached.
    run_result nowhere = korvctl(dir, "show policy edge-parent");
    EXPECT_EQ(nowhere.exit_code, 0) << nowhere.err;
    EXPECT_EQ(nowhere.out, "policy edge-parent is attached nowhere\n");
    run_result unused_child = korvctl(dir, "show policy edge-child");
    EXPECT_EQ(unused_child.out,
              "policy edge-child is attached nowhere, nor is a policy that holds it "
              "(edge-parent)\n");
    // queuing-child is the child of port-parent and sub-parent: it is attached on their
    // interfaces, which its show lists by the parent that holds it there (before, it said
    // "attached nowhere").
    run_result child = korvctl(dir, "show policy queuing-child");
    EXPECT_EQ(child.exit_code, 0) << child.err;
    std::vector<std::string> rows = lines_of(child.out);
    ASSERT_GE(rows.size(), 2u) << child.out;
    EXPECT_EQ(rows[0], "policy queuing-child is a child of port-parent, sub-parent: it is "
                       "attached where they are (their name in the policy column)");
    rows.erase(rows.begin(), rows.begin() + 2); // the preface and the table's header
    std::vector<std::string> parents;
    for (const char *parent : {"port-parent", "sub-parent"}) {
        std::vector<std::string> own =
            lines_of(korvctl(dir, std::string("show policy ") + parent).out);
        ASSERT_FALSE(own.empty());
        parents.insert(parents.end(), own.begin() + 1, own.end());
    }
    EXPECT_EQ(rows, parents);
    // The demo attaches port-parent and sub-parent on nine records of outputs.
    json by_json = json::parse(korvctl(dir, "show policy queuing-child --json").out);
    ASSERT_EQ(by_json.size(), 9u) << by_json.dump();
    for (const json &r : by_json)
        EXPECT_TRUE(r["policy"] == "port-parent" || r["policy"] == "sub-parent") << r.dump();
    run_result handle = korvctl(dir, "show interface 4160 output");
    EXPECT_EQ(lines_of(handle.out)[0],
              "interface HundredGigE0/0/0/1 (0x1040) output: policy port-parent, 5 classes");

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Traffic by interface and class name counts where the class's statistics ids are; a clear by
// interface name goes through the interface manager's clear request and the counters start
// again from 0.
TEST_F(KorvctlDemoE2e, TrafficAndClearByName)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    const std::string port = "HundredGigE0/0/0/1";

    run_result sent = korvctl(dir, "traffic " + port +
                                       " output business 1000 bytes 100 exceed 100 violate 50 "
                                       "drops 20");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(lines_of(sent.out)[0], "1,000 packets through class business (policy "
                                     "queuing-child) of HundredGigE0/0/0/1 output")
        << sent.out;
    // Each packet is reported once: of the 1,000, 50 violate and 20 are dropped, so 930 are
    // transmitted, whatever the card's counter holds (this engine counts them twice).
    EXPECT_TRUE(has_line(sent.out, "  transmit: 930 packets, 93,000 bytes (the card's counter: "
                                   "1,860 packets, 93,000 bytes)"))
        << sent.out;
    EXPECT_TRUE(has_line(sent.out, "  drop:     20 packets, 2,000 bytes")) << sent.out;
    auto police = [&] {
        json rows = json::parse(korvctl(dir, "show summary police output " + port + " --json").out);
        return rows.at(0).at("counters");
    };
    EXPECT_EQ(police(),
              json({{"conform_packets", 850}, {"exceed_packets", 100}, {"violate_packets", 50}}));

    // "class-default" is a class of both policies of the tree: the name must say which.
    run_result ambiguous = korvctl(dir, "traffic " + port + " output class-default 10");
    EXPECT_EQ(ambiguous.exit_code, 1);
    EXPECT_NE(ambiguous.err.find("port-parent/class-default (output), "), std::string::npos)
        << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("queuing-child/class-default (output)"), std::string::npos)
        << ambiguous.err;
    EXPECT_EQ(korvctl(dir, "traffic " + port + " output queuing-child/class-default 10").exit_code,
              0);
    EXPECT_EQ(korvctl(dir, "traffic " + port + " output gold 10").exit_code, 1);

    run_result cleared = korvctl(dir, "clear " + port + " output");
    EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
    EXPECT_EQ(cleared.out,
              "cleared the counters of HundredGigE0/0/0/1 output (policy port-parent)\n");
    EXPECT_EQ(police(),
              json({{"conform_packets", 0}, {"exceed_packets", 0}, {"violate_packets", 0}}));
    // The clear reached the agent as the interface manager sends it: a request item of kind 1.
    json replies = p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_DPC}})["replies"];
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["dpc_type"], IM_DPC_CLEAR_STATS);
    EXPECT_EQ(replies.back()["status"], json::array({0}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A clear says what it cleared and clears only what the interface carries (a PWHE interface's
// policy on its members, nothing of a bundle member's own); traffic through an interface its
// members program names the members to choose from; a refusal names the interface, not the
// agent's path.
TEST_F(KorvctlDemoE2e, ClearAndTrafficSayWhatTheInterfaceCarries)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    auto dpc_replies = [&] {
        return p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_DPC}})["replies"].size();
    };
    struct said {
        const char *args;
        int exit_code;
        const char *out, *err;
        size_t clears; // clear items the agent answered
    } cases[] = {
        {"clear BVI1", 0,
         "cleared the counters of BVI1 input (policy mark-in)\n"
         "BVI1 output: no policy, nothing to clear\n",
         "", 1},
        {"clear BVI1 output", 1, "", "korvctl: BVI1 carries no output policy: nothing to clear\n",
         0},
        {"clear HundredGigE0/0/0/2", 1, "",
         "korvctl: HundredGigE0/0/0/2 carries no policy: nothing to clear (as a member it carries "
         "the records of Bundle-Ether1 and its sub-interfaces: clear them by their names)\n",
         0},
        {"clear PW-Ether1", 0,
         "PW-Ether1 input: no policy, nothing to clear\n"
         "cleared the counters of PW-Ether1 output (policy port-parent)\n",
         "", 1},
        {"traffic Bundle-Ether1.100 output video 500", 1, "",
         "korvctl: Bundle-Ether1.100 output is programmed on its members: name the one the "
         "traffic crosses with via MEMBER (HundredGigE0/0/0/2, HundredGigE0/0/0/3, "
         "HundredGigE0/0/0/4)\n",
         0},
        {"show summary queue output BVI1", 0, "BVI1 carries no output policy\n", "", 0},
        // A class with a child policy counts nothing of its own: its packets are counted by the
        // child's leaf class that takes them.
        {"traffic HundredGigE0/0/0/1 output port-parent/class-default 325", 1, "",
         "korvctl: class class-default (policy port-parent) of HundredGigE0/0/0/1 output has a "
         "child policy and counts no traffic of its own: name one of its leaf classes: "
         "queuing-child/voice, queuing-child/video, queuing-child/business, "
         "queuing-child/class-default\n",
         0},
    };
    auto counters = [&] { return p.request({{"cmd", "prm_stats"}})["table"]["counters"]; };
    for (const said &c : cases) {
        size_t before = dpc_replies();
        json counted = counters();
        run_result got = korvctl(dir, c.args);
        EXPECT_EQ(got.exit_code, c.exit_code) << c.args;
        EXPECT_EQ(got.out, c.out) << c.args;
        EXPECT_EQ(got.err, c.err) << c.args;
        EXPECT_EQ(dpc_replies() - before, c.clears) << c.args;
        if (std::string(c.args).rfind("traffic", 0) == 0) {
            EXPECT_EQ(counters(), counted) << c.args << ": a refused traffic counts nothing";
        }
    }

    // The PWHE interface's clear reached its members' records.
    const std::string via = " via HundredGigE0/0/0/0";
    ASSERT_EQ(korvctl(dir, "traffic PW-Ether1 output video 40 drops 10" + via).exit_code, 0);
    auto dropped = [&] {
        json rows = json::parse(korvctl(dir, "show summary queue output PW-Ether1 --json").out);
        uint64_t n = 0;
        for (const json &r : rows)
            n += r.at("counters").at("queue_drop_packets").get<uint64_t>();
        return n;
    };
    EXPECT_EQ(dropped(), 10u);
    EXPECT_EQ(korvctl(dir, "clear PW-Ether1").exit_code, 0);
    EXPECT_EQ(dropped(), 0u);

    // A port that no longer fits its policy: the refusal names the interface and the code.
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", "0x1040"}, {"kbps", 100000}})["ok"], true);
    e2e::poll(p, {{"cmd", "inconsistency"}},
              [](const json &a) { return !a["interfaces"].empty(); });
    run_result refused = korvctl(dir, "traffic HundredGigE0/0/0/1 output business 10");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind("korvctl: cannot read the classes of HundredGigE0/0/0/1 output: "
                                "the agent refused it: ERR_SHAPE_ABOVE_PARENT (0x4fe92c00)",
                                0),
              0u)
        << refused.err;
    EXPECT_EQ(refused.err.find("/0x"), std::string::npos) << refused.err;

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The line card's dumps come in parts, so that a full card's can be read (whole, they pass what
// the control socket carries): "limit" items from the "from"-th on, with the answer's "total"
// counting them; the parts make up the whole, and each dump also takes one item by its key.
TEST_F(KorvctlDemoE2e, HardwareDumpsComeInParts)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    struct dump {
        const char *cmd;
        std::vector<const char *> list; // where the answer's items are
        const char *key;                // the field that names one of them, in the request
        const char *item_key;           // and in the item
    } dumps[] = {
        {"hal_tm", {"model", "tm_keys"}, "tm_key", "tm_key"},
        {"km", {"attachments"}, "ifh", "ifh"},
        {"prm_hash", {"table", "entries"}, nullptr, nullptr},
        {"stats_maps", {"maps"}, "qos_ifh", "qos_ifh"},
    };
    for (const dump &d : dumps) {
        SCOPED_TRACE(d.cmd);
        auto items = [&](json ask) {
            ask["cmd"] = d.cmd;
            ask["json"] = true;
            json ans = p.request(ask);
            EXPECT_EQ(ans["ok"], true) << ans.dump();
            json list = ans;
            for (const char *at : d.list)
                list = list.value(at, json::array());
            return std::pair{list, ans.value("total", 0u)};
        };
        auto [whole, total] = items(json::object());
        ASSERT_GE(whole.size(), 3u);
        EXPECT_EQ(total, whole.size());
        json parts = json::array();
        for (size_t from = 0; from < whole.size() + 2; from += 2)
            for (const json &it : items({{"from", from}, {"limit", 2}}).first)
                parts.push_back(it);
        EXPECT_EQ(parts, whole);
        if (!d.key)
            continue;
        const json &last = whole.back();
        json one = items({{d.key, last[d.item_key]}}).first;
        ASSERT_FALSE(one.empty());
        for (const json &it : one)
            EXPECT_EQ(it[d.item_key], last[d.item_key]);
    }
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Figures an operator reconciles with the configuration: bandwidths that add up to more than
// the shape above them are said to oversubscribe it (the resolution takes them as configured),
// and a shape the attachment's ANCP rate replaced shows what was configured and why.
TEST(KorvctlFiguresE2e, OversubscriptionAndAnAncpRateAreShownWithWhatWasConfigured)
{
    e2e::runtime_dir dir;
    json config = e2e::demo_doc("config.json");
    config["policy_maps"]["over-child"] = {
        {"classes",
         {{{"class", "video"}, {"actions", {"bandwidth 70 percent"}}},
          {{"class", "voice"}, {"actions", {"bandwidth 50 percent"}}},
          {{"class", "class-default"}, {"actions", json::array()}}}}};
    config["policy_maps"]["over-parent"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 1 gbps", "service-policy over-child"}}}}}};
    config["policy_maps"]["shape-500"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 500 mbps"}}}}}};
    json ancp = e2e::attachment("0x1100", 166, "shape-500", 25, 0x1000, 0x13);
    ancp["hdr"]["qos_bw"] = 100000000;
    config["attachments"] = {e2e::attachment("0x1040", 166, "over-parent", 0x13), ancp};
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", config);
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);

    run_result over = korvctl(dir, "show interface HundredGigE0/0/0/1 output");
    EXPECT_EQ(over.exit_code, 0) << over.err;
    std::vector<std::string> lines = lines_of(over.out);
    ASSERT_GE(lines.size(), 6u) << over.out;
    // The shaper's burst as the card holds it: none configured, 1 ms at its rate.
    EXPECT_EQ(lines[3], "  shape 1 Gbps burst 125,000 bytes, bandwidth none, queue limit none");
    EXPECT_EQ(lines[5], "  bandwidth guaranteed to its classes: 1,200 Mbps, above its 1 Gbps "
                        "(oversubscribed)")
        << over.out;
    json shown = json::parse(korvctl(dir, "show interface HundredGigE0/0/0/1 output --json").out);
    EXPECT_EQ(shown["class_tree"][0]["oversubscribed"],
              json({{"guaranteed_kbps", 1200000}, {"of_kbps", 1000000}}));

    run_result replaced = korvctl(dir, "show interface HundredGigE0/0/0/0.10 output");
    EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
    EXPECT_TRUE(has_line(replaced.out, "  the attachment's ANCP rate 100 Gbps replaces the shape "
                                       "of class class-default (configured 500 Mbps)"))
        << replaced.out;
    EXPECT_TRUE(has_line(replaced.out,
                         "  shape 100 Gbps burst 12,500,000 bytes (configured 500 Mbps), "
                         "bandwidth none, queue limit 250,000,000 bytes"))
        << replaced.out;

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A card of 150 sub-interfaces with an egress policy each: the summary comes in three pages of
// the agent's. Every interface is printed once, in the agent's order; a page the agent refuses
// after the first leaves the first page's rows printed (they were printed as they came).
TEST(KorvctlPagesE2e, SummaryIsPrintedPageByPage)
{
    constexpr uint32_t SUBIFS = 150;
    json card = e2e::demo_doc("card.json");
    json interfaces = json::array({card["interfaces"][0]});
    json attachments = json::array();
    for (uint32_t i = 0; i < SUBIFS; i++) {
        uint32_t ifh = 0x100000 + (i << 4);
        interfaces.push_back({{"ifh", ifh},
                              {"name", "HundredGigE0/0/0/0." + std::to_string(i + 1)},
                              {"im_type", 25},
                              {"np", 0},
                              {"pm_type", 4},
                              {"parent_ifh", card["interfaces"][0]["ifh"]},
                              {"port", "0x000000"},
                              {"bandwidth_kbps", 100000000},
                              {"uidb_index_in", i + 1},
                              {"uidb_index_out", i + 1}});
        attachments.push_back(e2e::attachment("0x0", 166, "shaped", 25, 0x1000, 0x13));
        attachments.back()["ifh"] = ifh;
    }
    card["interfaces"] = interfaces;
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config",
                  {{"policy_maps",
                    {{"shaped",
                      {{"classes",
                        {{{"class", "class-default"}, {"actions", {"shape average 50 mbps"}}}}}}}}},
                   {"attachments", attachments}});
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);

    auto expect_rows = [&](const std::string &out, size_t n) {
        std::vector<std::string> lines = lines_of(out);
        ASSERT_EQ(lines.size(), n + 1) << out.substr(0, 400);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(lines[i + 1].rfind("HundredGigE0/0/0/0." + std::to_string(i + 1) + " ", 0),
                      0u)
                << lines[i + 1];
    };
    run_result all = korvctl(dir, "show summary queue output");
    EXPECT_EQ(all.exit_code, 0) << all.err;
    expect_rows(all.out, SUBIFS);
    run_result listed = korvctl(dir, "show policy shaped");
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    expect_rows(listed.out, SUBIFS);
    json parsed = json::parse(korvctl(dir, "show summary queue output --json").out);
    ASSERT_EQ(parsed.size(), SUBIFS);
    // No ingress policy on the card: the summary says none carries one in that direction.
    run_result none = korvctl(dir, "show summary queue input");
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "no interface carries an input policy\n");
    EXPECT_EQ(parsed[SUBIFS - 1]["name"], "HundredGigE0/0/0/0." + std::to_string(SUBIFS));

    // From within the second page on, every item the agent adds fails: the second page is
    // refused, after the first page's 50 rows were out.
    ASSERT_EQ(p.request({{"cmd", "fault"},
                         {"call", "sysdb_edm_datalist_add"},
                         {"mode", "always"},
                         {"nth", 400}})["ok"],
              true);
    run_result cut = korvctl(dir, "show summary queue output");
    EXPECT_EQ(cut.exit_code, 1);
    expect_rows(cut.out, 50);
    EXPECT_NE(cut.err.find("refused"), std::string::npos) << cut.err;
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"clear", true}})["ok"], true);

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The police summary adds up what the policers judged: a class without a policer (video) counts
// its matches, which are no policer's conform figure. The oracle is what was sent: 850 of
// business's 1,000 packets conform, 100 exceed and 50 violate; video's 700 count nowhere here.
TEST_F(KorvctlDemoE2e, PoliceSummaryCountsThePolicersAlone)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    const std::string port = "HundredGigE0/0/0/1";
    ASSERT_EQ(korvctl(dir, "traffic " + port + " output video 700").exit_code, 0);
    ASSERT_EQ(
        korvctl(dir, "traffic " + port + " output business 1000 exceed 100 violate 50").exit_code,
        0);
    const json want = {{"conform_packets", 850}, {"exceed_packets", 100}, {"violate_packets", 50}};
    for (const std::string &args : {"show summary police output " + port + " --json",
                                    std::string("show summary police output --json")}) {
        json rows = json::parse(korvctl(dir, args).out);
        bool seen = false;
        for (const json &r : rows)
            if (r["name"] == port && r["member"].is_null()) {
                EXPECT_EQ(r["counters"], want) << args;
                seen = true;
            }
        EXPECT_TRUE(seen) << args << ": " << rows.dump();
    }
    // The queue summary still counts every leaf's queue: 700 + 1,000 - 50 dropped by the policer.
    json queue = json::parse(korvctl(dir, "show summary queue output " + port + " --json").out);
    EXPECT_EQ(queue.at(0)["counters"]["transmit_packets"], 1650) << queue.dump();
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// What the card holds, each figure with its unit and beside it what was configured: a
// packets-per-second policer in pps and packets, a colour-aware policer's colour classes, every
// WRED curve of a class (EXP 4 and EXP 5, besides the default), a shape's burst, bandwidth
// remaining, a queue limit in packets raised to the card's smallest and one in time with the rate
// it was converted at. The figures are computed here from the configuration: 80 Mbps shared out
// as 40 + 40 Mbps leaves no excess, so the classes are served at 40 Mbps; 50 ms at 40 Mbps is
// 250,000 bytes, 10 / 20 / 40 ms are 50,000 / 100,000 / 200,000 bytes; 200 packets of 256
// bytes are 51,200 bytes, under the smallest queue limit of 100,000 bytes.
TEST(KorvctlFigures, ShowsConfiguredAndProgrammedEachWithItsUnit)
{
    e2e::runtime_dir dir;
    json cfg = e2e::demo_doc("config.json");
    cfg["policy_maps"]["fig-a"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 80 mbps burst 20 ms", "service-policy fig-a-child"}}}}}};
    cfg["policy_maps"]["fig-a-child"] = {
        {"classes",
         {{{"class", "video"}, {"actions", {"bandwidth 40 mbps", "queue-limit 50 ms"}}},
          {{"class", "class-default"},
           {"actions",
            {"bandwidth 40 mbps", "queue-limit 200 packets", "random-detect exp 4 10 ms 20 ms",
             "random-detect exp 5 20 ms 40 ms"}}}}}};
    cfg["policy_maps"]["fig-b"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 100 mbps", "service-policy fig-b-child"}}}}}};
    cfg["policy_maps"]["fig-b-child"] = {
        {"classes",
         {{{"class", "voice"},
           {"actions", {{{"police", {{"rate", "5000 pps"}, {"burst", "100 packets"}}}}}}},
          {{"class", "business"},
           {"actions",
            {{{"police",
               {{"rate", "10 mbps"},
                {"burst", "12500 bytes"},
                {"conform-color", "signalling"}}}}}}},
          {{"class", "video"}, {"actions", {"bandwidth remaining ratio 3"}}},
          {{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
    json atts = json::array();
    for (json a : cfg["attachments"]) {
        if (a["ifh"] == "0x1100" && a["caps"] == 166)
            a["hdr"]["policy_name"] = "fig-a";
        if (a["ifh"] == "0x1110" && a["caps"] == 166)
            a["hdr"]["policy_name"] = "fig-b";
        atts.push_back(a);
    }
    cfg["attachments"] = atts;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);

    run_result a = korvctl(dir, "show interface HundredGigE0/0/0/0.10 output");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // The top shaper: 80 Mbps, and its burst of 20 ms, 200,000 bytes at 80 Mbps.
    EXPECT_TRUE(has_line(a.out, "  shape 80 Mbps burst 200,000 bytes (configured 80 Mbps burst "
                                "20 ms), bandwidth none, queue limit none"))
        << a.out;
    // A time converts at the class's service rate, which the show names: 50 ms at it are the
    // bytes programmed, and the WRED curves' milliseconds convert at the same rate (both classes
    // guarantee 40 Mbps, so they are served alike).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        a.out, m,
        std::regex(R"re(\n    shape none, bandwidth 40 Mbps, queue limit ([0-9,]+) bytes )re"
                   R"re(\(configured 50 ms at ([0-9]+) Mbps\)\n)re")))
        << a.out;
    auto number = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), ','), t.end());
        return std::stoull(t);
    };
    uint64_t kbps = number(m[2]) * 1000;
    EXPECT_GE(kbps, 40000u);
    EXPECT_EQ(number(m[1]), 50 * kbps / 8);
    auto bytes = [&](uint64_t ms) { return qos_grouped(ms * kbps / 8) + " bytes"; };
    EXPECT_TRUE(has_line(a.out, "    shape none, bandwidth 40 Mbps, queue limit 100,000 bytes "
                                "(configured 200 packets: 51,200 bytes, raised to the smallest "
                                "100,000 bytes)"))
        << a.out;
    // Every curve: the default one (the queue limit, both thresholds), EXP 4 and EXP 5.
    EXPECT_TRUE(has_line(a.out, "    police none, WRED default 100,000 bytes to 100,000 bytes; "
                                "EXP 4 " +
                                    bytes(10) + " to " + bytes(20) +
                                    " (configured 10 ms to 20 ms); EXP 5 " + bytes(20) + " to " +
                                    bytes(40) + " (configured 20 ms to 40 ms)"))
        << a.out;

    run_result b = korvctl(dir, "show interface HundredGigE0/0/0/0.20 output");
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_NE(b.out.find("police 5,000 pps burst 100 packets, WRED none"), std::string::npos)
        << b.out;
    EXPECT_EQ(b.out.find("burst 100 bytes"), std::string::npos) << b.out;
    // "signalling" matches DSCP cs3 (24): the conform colour.
    EXPECT_NE(b.out.find("police 10 Mbps burst 12,500 bytes, colour-aware (conform colour DSCP "
                         "24), WRED none"),
              std::string::npos)
        << b.out;
    EXPECT_NE(b.out.find("bandwidth none, bandwidth remaining ratio 3 (programmed excess share 3)"),
              std::string::npos)
        << b.out;
    json jb = json::parse(korvctl(dir, "show interface HundredGigE0/0/0/0.20 output --json").out);
    bool voice = false;
    for (const json &c : jb["class_tree"])
        if (c["class"] == "voice") {
            voice = true;
            EXPECT_EQ(c["police"]["unit"], "pps") << c.dump();
            EXPECT_EQ(c["police"]["cir_kbps"], 5000) << c.dump();
            EXPECT_EQ(c["police"]["burst_bytes"], 100) << c.dump();
        }
    EXPECT_TRUE(voice) << jb.dump();
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A subscriber line whose parent sub-interface carries no policy hangs from a placeholder parent
// the agent made: its show says so, not "policy , 0 classes".
TEST(KorvctlFigures, APlaceholderParentSaysWhatItIs)
{
    e2e::runtime_dir dir;
    json cfg = e2e::demo_doc("config.json");
    e2e::add_line_policies(cfg, "shape average 100 mbps");
    cfg["attachments"] = json::array({{{"ifh", 0x5001},
                                       {"caps", IM_CAPS_EGRESS},
                                       {"hdr",
                                        {{"policy_name", "line"},
                                         {"intf_type", 65},
                                         {"parent_ifhandle", 0x1100},
                                         {"parent_intf_type", 25}}}}});
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    run_result r = korvctl(dir, "show interface HundredGigE0/0/0/0.10 output");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "interface HundredGigE0/0/0/0.10 (0x1100) output: no policy of its own: a "
                     "placeholder parent holding its subscriber lines (each shown by its own "
                     "name)\n");
    json q = json::parse(korvctl(dir, "show summary queue output --json").out);
    bool seen = false;
    for (const json &row : q)
        if (row["interface"] == "0x1100") {
            seen = true;
            EXPECT_EQ(row["placeholder_parent"], true) << row.dump();
            EXPECT_TRUE(row["policy"].is_null()) << row.dump();
        }
    EXPECT_TRUE(seen) << q.dump();
    EXPECT_EQ(korvctl(dir, "show summary queue output").out.find("policy ,"), std::string::npos);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The statistics library's maps, read as korvctl shows them: one per interface record that
// counts, named by its interface and direction, with the classes its policy has (port-parent
// over queuing-child: 5; mark-in: 4).
TEST_F(KorvctlDemoE2e, StatisticsMapsAreNamedByTheirInterfaces)
{
    e2e::process p(KORVANE_BIN, dir);
    replayed(p);
    json maps = json::parse(korvctl(dir, "show statistics-maps --json").out);
    ASSERT_TRUE(maps.is_array()) << maps.dump();
    json raw =
        p.request({{"cmd", "edm.read"}, {"op", "datalist"}, {"path", "/oper/tallyra/allmaps"}});
    ASSERT_EQ(maps.size(), raw["items"].size()) << maps.dump();
    struct want {
        const char *interface, *direction;
        uint32_t classes;
    } wants[] = {{"HundredGigE0/0/0/1", "output", 5},
                 {"HundredGigE0/0/0/1", "input", 4},
                 {"HundredGigE0/0/0/0.10", "output", 5},
                 {"HundredGigE0/0/0/0.20", "input", 4}};
    for (const want &w : wants) {
        size_t found = 0;
        for (const json &m : maps)
            if (m["interface"] == w.interface && m["direction"] == w.direction) {
                found++;
                EXPECT_EQ(m["classes"], w.classes) << m.dump();
                EXPECT_GE(m["counter_slots"].get<uint32_t>(), w.classes) << m.dump();
            }
        EXPECT_EQ(found, 1u) << w.interface << " " << w.direction << ": " << maps.dump();
    }
    run_result text = korvctl(dir, "show statistics-maps");
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(lines_of(text.out)[0].rfind("statistics map", 0), 0u) << text.out;
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace
