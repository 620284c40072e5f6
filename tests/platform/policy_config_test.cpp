// The policy configuration: refusals that name the item, the written-back form, and the control
// commands that define, change, delete and show class maps, policy maps and access lists.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/qos_client/policy_config.h"
#include "platform/qos_client/qos_client.h"
#include "tests/platform/policy_fixture.h"

namespace
{

using plat::json;
using policy_test::PolicyTest;

// One edit to the example configuration, together with the refusal it must cause.
struct bad_case {
    const char *name;    // stable test label
    const char *pointer; // where to write into the example configuration
    // JSON text rather than a plain string, so a string value carries its own quotes, while "[]"
    // and "1" give an array and a number.
    const char *value;
    const char *error; // part of the refusal's text
};

// Each row relies on what the example holds at its pointer. Writing "service-policy top" into leaf
// closes the loop because top names mid and mid names leaf. The second shaper replaces the child
// policy next to the existing 500 mbps one. In "five_levels" leaf gets l4 as a child, making top >
// mid > leaf > l4 > l5. DSCP is a six-bit field, so 64 is the first value too large. Some
// pointers, such as the one ending in "colour", add a key that the example lacks.
const bad_case bad_cases[] = {
    {"unknown_class_map", "/policy_maps/leaf/classes/0/class", "\"nope\"",
     "policy_maps.leaf: unknown class map \"nope\""},
    {"child_refers_back", "/policy_maps/leaf/classes/0/actions/0", "\"service-policy top\"",
     "refers back to its parent (leaf > top > mid > leaf)"},
    {"child_refers_to_itself", "/policy_maps/leaf/classes/0/actions/0", "\"service-policy leaf\"",
     "child policy \"leaf\" refers back"},
    {"unknown_child", "/policy_maps/leaf/classes/0/actions/0", "\"service-policy nope\"",
     "unknown child policy \"nope\""},
    {"rate_without_unit", "/policy_maps/edge-parent/classes/0/actions/0", "\"shape average 100\"",
     "policy_maps.edge-parent.classes[0].actions[0]: a rate without a unit"},
    {"unknown_unit", "/policy_maps/edge-child/classes/1/actions/0", "\"bandwidth 30 furlongs\"",
     "unknown unit \"furlongs\""},
    {"police_rate_without_unit", "/policy_maps/edge-child/classes/2/actions/0/police/rate",
     "\"50\"", "rate: a rate without a unit"},
    {"bw_remaining_in_kbps", "/policy_maps/edge-child/classes/2/actions/1",
     "\"bandwidth remaining 10 kbps\"", "a percent or a ratio"},
    {"unknown_action", "/policy_maps/leaf/classes/0/actions/0", "\"fly away\"",
     "unknown action \"fly away\""},
    {"two_shapers", "/policy_maps/edge-parent/classes/0/actions/1", "\"shape average 1 gbps\"",
     "a second action of the same kind"},
    {"priority_level", "/policy_maps/edge-child/classes/0/actions/0", "\"priority level 9\"",
     "priority takes"},
    {"unknown_match", "/class_maps/voice/match/0", "\"dscp-ish 5\"", "class_maps.voice.match[0]"},
    {"dscp_too_big", "/class_maps/voice/match/0", "\"dscp 64\"", "bad value \"64\""},
    {"precedence_range", "/class_maps/business/match/0", "\"precedence 9\"", "bad value \"9\""},
    {"unknown_acl", "/class_maps/video/match/1", "\"access-group ipv4 nope\"",
     "class_maps.video: unknown access list \"nope\""},
    {"acl_of_other_type", "/class_maps/video/match/1", "\"access-group ipv6 acl-video\"",
     "is not of type ipv6"},
    {"bad_mode", "/class_maps/voice/mode", "\"match-some\"", "class_maps.voice.mode"},
    {"class_default_defined", "/class_maps/class-default", "{\"match\": [\"dscp 1\"]}",
     "\"class-default\" is implicit"},
    {"duplicate_class", "/policy_maps/edge-child/classes/1/class", "\"voice\"",
     "class \"voice\" appears twice"},
    {"unknown_colour", "/policy_maps/edge-child/classes/2/actions/0/police/conform-color",
     "\"nope\"", "unknown colour class map \"nope\""},
    {"bad_police_result", "/policy_maps/edge-child/classes/2/actions/0/police/exceed-action",
     "[\"explode\"]", "exceed-action: a police result action is"},
    {"wred_without_thresholds", "/policy_maps/edge-child/classes/3/actions/1",
     "\"random-detect dscp 1 2\"", "needs a minimum and a maximum"},
    {"unknown_field", "/policy_maps/leaf/colour", "1", "policy_maps.leaf.colour: unknown field"},
    {"acl_type", "/access_lists/acl-video/type", "\"ipv5\"", "access_lists.acl-video.type"},
    {"section_not_object", "/policy_maps", "[]", "policy_maps: an object of items by name"},
    {"five_levels", "/policy_maps/leaf/classes/0/actions/0", "\"service-policy l4\"",
     "more than 4 levels"},
};

// Takes its set-up from PolicyTest, so the valid example is already loaded before a broken
// configuration replaces it.
class BadConfig : public PolicyTest, public ::testing::WithParamInterface<bad_case>
{
};

TEST_P(BadConfig, IsRefusedNamingTheItem)
{
    const bad_case &c = GetParam();
    json cfg = policy_test::example_config();
    // Added for every row but reached from the other policies only in "five_levels". They must go
    // in before the row's own edit, because "section_not_object" turns "policy_maps" into an
    // array, which cannot be indexed by name.
    cfg["policy_maps"]["l4"] = {
        {"classes", {{{"class", "x"}, {"actions", {"service-policy l5"}}}}}};
    cfg["policy_maps"]["l5"] = {{"classes", json::array()}};
    cfg[json::json_pointer(c.pointer)] = json::parse(c.value);
    qc::config out;
    std::string err;
    EXPECT_FALSE(qc::parse_config(cfg, "config.json", &out, &err));
    // The refusal starts from the source name passed to the parser, so the operator can tell which
    // document is at fault.
    EXPECT_NE(err.find("config.json: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;

    // Loaded from the runtime directory: no policy is available, downloads are refused.
    plat::doc_save("config", cfg);
    EXPECT_FALSE(qc::store_reload(&err));
    // The set-up had loaded a valid "top", so a null here shows that a refused reload does not
    // leave the earlier policies in use.
    EXPECT_EQ(qc::store_policy("top"), nullptr);
    qos_target t{};
    const void *h = nullptr;
    EXPECT_NE(qos_client_get_policy("top", &t, 0, nullptr, &h), 0);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Loader, BadConfig, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A policy over the class limit is refused with its count, in one list or with the child policies
// it names.
TEST_F(PolicyTest, TooManyClassesAreRefusedWithTheirCount)
{
    // All 1100 entries name "voice", which would also be refused as a duplicate; the expected text
    // is nevertheless the one about the count.
    json cfg = policy_test::example_config();
    json list = json::array();
    for (int i = 0; i < 1100; i++)
        list.push_back({{"class", "voice"}});
    cfg["policy_maps"]["leaf"]["classes"] = list;
    qc::config out;
    std::string err;
    EXPECT_FALSE(qc::parse_config(cfg, "config.json", &out, &err));
    EXPECT_NE(err.find("policy_maps.leaf.classes: 1,100 classes, at most 1,024"), std::string::npos)
        << err;

    cfg = policy_test::example_config();
    json wide = json::array();
    // Each class needs a class map of its own here, since a class may appear only once in a
    // policy. With 600 classes "wide" stays below the limit by itself.
    for (int i = 0; i < 600; i++) {
        std::string name = "m" + std::to_string(i);
        cfg["class_maps"][name] = {{"match", {"dscp 1"}}};
        wide.push_back({{"class", name}});
    }
    cfg["policy_maps"]["wide"] = {{"classes", wide}};
    // Neither list is long, but children are counted once for each class that names them. Each use
    // of "wide" adds its 600 classes and the implicit class-default, so the total is 2 + 2 * 601 =
    // 1204.
    cfg["policy_maps"]["twice"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"service-policy wide"}}},
          {{"class", "class-default"}, {"actions", {"service-policy wide"}}}}}};
    EXPECT_FALSE(qc::parse_config(cfg, "config.json", &out, &err));
    EXPECT_NE(err.find("policy_maps.twice: 1,204 classes with its child policies, at most 1,024"),
              std::string::npos)
        << err;
}

TEST_F(PolicyTest, WrittenBackFormReadsBackEqual)
{
    // The configuration loaded by the set-up, taken from the store. Each item is turned back into
    // JSON and the collected document is parsed as if it were a new file.
    const qc::config &cfg = qc::store_config();
    json again = json::object();
    for (const auto &[n, cm] : cfg.cmaps)
        again["class_maps"][n] = qc::class_map_json(cm);
    for (const auto &[n, pm] : cfg.pmaps)
        again["policy_maps"][n] = qc::policy_map_json(pm);
    for (const auto &[n, acl] : cfg.acls)
        again["access_lists"][n] = qc::access_list_json(acl);
    qc::config back;
    std::string err;
    ASSERT_TRUE(qc::parse_config(again, "again", &back, &err)) << err;
    // Compares the policies by their rendered text rather than field by field, so a difference
    // that rendering does not show would pass.
    for (const auto &[n, _] : cfg.pmaps)
        EXPECT_EQ(qc::render_policy(back, n, false), qc::render_policy(cfg, n, false)) << n;
    // Anchors the comparison to a known line, because two renderings that both lost their content
    // would also be equal.
    EXPECT_NE(qc::render_policy(cfg, "edge-parent", false).find("shape average 500 mbps"),
              std::string::npos);
}

// Passes a request straight to the dispatcher and returns its reply. Both tests that use it call
// qc::store_ctl_init() first.
json ctl(const json &req)
{
    return plat::ctl_dispatch(req);
}

// The steps build on each other: the refusals need "bulk" and "p1" from the start, the deletions
// remove them again, and the last counts assume they are gone. A step moved or added in between
// changes what later ones expect.
TEST_F(PolicyTest, ControlCommandsDefineChangeDeleteAndShow)
{
    qc::store_ctl_init();
    // Define a class map and a policy map using it; they are written to config.json.
    json r =
        ctl({{"cmd", "class_map_set"}, {"name", "bulk"}, {"def", {{"match", {"dscp af11 af12"}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // Has to follow the definition of "bulk", because a policy naming an unknown class map is
    // refused.
    r = ctl({{"cmd", "policy_map_set"},
             {"name", "p1"},
             {"def", {{"classes", {{{"class", "bulk"}, {"actions", {"police rate 10 mbps"}}}}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // Reloads the document first, so that the check below looks at what was saved and not at the
    // copy the command worked on.
    plat::doc_reload("config");
    EXPECT_TRUE(plat::doc("config")["policy_maps"].contains("p1"));

    r = ctl({{"cmd", "policy_map_show"}, {"name", "p1"}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const json &p1 = r["items"]["p1"];
    // One class was defined and the implicit class-default is the second. The total is the same
    // because p1 has no child policy.
    EXPECT_EQ(p1["num_l1_classes"], 2);
    EXPECT_EQ(p1["total_classes"], 2);
    EXPECT_EQ(p1["checksum"].get<std::string>().size(), 32u);
    EXPECT_NE(p1["text"].get<std::string>().find("police rate 10 mbps"), std::string::npos);

    // Refusals name the item and change nothing.
    struct refusal {
        // The requests run in turn against one store, so a refusal that changed something would
        // disturb the rows after it. Redefining p1 with a rate lacking a unit must leave the old
        // p1 in place, and pointing leaf at mid would close a loop because mid already names leaf.
        // The three refused deletions each name the user of the item.
        json req;
        const char *error;
    } refusals[] = {
        {{{"cmd", "policy_map_set"}, {"name", "p2"}, {"def", {{"classes", {{{"class", "nope"}}}}}}},
         "policy_maps.p2: "},
        {{{"cmd", "policy_map_set"},
          {"name", "p1"},
          {"def", {{"classes", {{{"class", "bulk"}, {"actions", {"shape average 10"}}}}}}}},
         "policy_maps.p1.classes[0].actions[0]: a rate without a unit"},
        {{{"cmd", "policy_map_set"},
          {"name", "leaf"},
          {"def", {{"classes", {{{"class", "y"}, {"actions", {"service-policy mid"}}}}}}}},
         "refers back to its parent"},
        {{{"cmd", "class_map_delete"}, {"name", "bulk"}}, "used by policy map \"p1\""},
        {{{"cmd", "policy_map_delete"}, {"name", "leaf"}}, "used as a child policy by"},
        {{{"cmd", "access_list_delete"}, {"name", "acl-video"}}, "used by class map \"video\""},
        {{{"cmd", "class_map_delete"}, {"name", "nope"}},
         "class_map_delete: class_maps.nope: not configured"},
        {{{"cmd", "class_map_set"}, {"name", "bulk"}}, "needs a \"def\""},
        {{{"cmd", "policy_map_show"}, {"name", "nope"}}, "not configured"},
    };
    for (const refusal &f : refusals) {
        // Adds the request to a failure message, since the rows share the same checks.
        SCOPED_TRACE(f.req.dump());
        json a = ctl(f.req);
        EXPECT_FALSE(a["ok"].get<bool>());
        EXPECT_NE(a["error"].get<std::string>().find(f.error), std::string::npos) << a["error"];
    }
    EXPECT_EQ(qc::store_policy("p2"), nullptr);
    // The refused redefinition would have replaced the police action by a shaper, so finding "10
    // mbps" shows that the old p1 is still there.
    EXPECT_NE(ctl({{"cmd", "policy_map_show"}, {"name", "p1"}})["items"]["p1"]["text"]
                  .get<std::string>()
                  .find("10 mbps"),
              std::string::npos);

    // An attached policy is not deleted; once released it is.
    qos_target t{};
    const void *h = nullptr;
    // Getting the policy attaches it, which is what the refused deletion below counts. The free
    // call must name the same policy and target to release it.
    ASSERT_EQ(qos_client_get_policy("p1", &t, 0, nullptr, &h), 0);
    r = ctl({{"cmd", "policy_map_delete"}, {"name", "p1"}});
    EXPECT_NE(r["error"].get<std::string>().find("attached 1 times"), std::string::npos);
    qos_client_free_policy("p1", &t, nullptr);
    // The policy goes before its class map: "bulk" cannot be deleted while p1 uses it.
    EXPECT_TRUE(ctl({{"cmd", "policy_map_delete"}, {"name", "p1"}})["ok"].get<bool>());
    EXPECT_TRUE(ctl({{"cmd", "class_map_delete"}, {"name", "bulk"}})["ok"].get<bool>());
    EXPECT_EQ(qc::store_policy("p1"), nullptr);

    // Access lists, and a show of everything.
    r = ctl({{"cmd", "access_list_set"},
             {"name", "a2"},
             {"def", {{"type", "ipv6"}, {"entries", {"permit ipv6 any any"}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    r = ctl({{"cmd", "access_list_show"}});
    // Without a name, show returns all items: acl-video from the example and the new a2.
    EXPECT_EQ(r["items"].size(), 2u);
    // The example's voice, video, business, x and y; "bulk" was deleted above.
    EXPECT_EQ(ctl({{"cmd", "class_map_show"}})["items"].size(), 5u);

    // A reload of config.json finds what the commands wrote.
    std::string err;
    ASSERT_TRUE(qc::store_reload(&err)) << err;
    // Both kinds of change must have reached the file: the added access list is there and the
    // deleted policy does not come back.
    EXPECT_EQ(qc::store_config().acls.count("a2"), 1u);
    EXPECT_EQ(qc::store_config().pmaps.count("p1"), 0u);
}

// Derives from the plain runtime fixture because the set-up of PolicyTest reloads the store, and
// this test needs to make the store's first use itself.
class PolicyStoreStart : public e2e::RuntimeDirTest
{
};

// The start-up check parses config.json once; the store's first use takes that document instead
// of reading the file again, which would also move the generation every document's readers key
// their caches on. A reload reads the file.
TEST_F(PolicyStoreStart, FirstUseTakesTheCheckedDocumentAndAReloadReadsTheFile)
{
    json cfg = policy_test::example_config();
    // Writes the file directly instead of through doc_save(), so the document layer first meets it
    // in the check below. The temporary stream is destroyed at the end of the statement, so the
    // file is complete by then.
    std::ofstream(plat::runtime_path("config.json")) << cfg.dump();
    std::string err;
    ASSERT_TRUE(plat::doc_check("config", &err)) << err;
    uint64_t gen = plat::doc_generation();
    EXPECT_NE(qc::store_policy("top"), nullptr);
    // An unchanged generation is the evidence that looking up "top" did not read the file again.
    EXPECT_EQ(plat::doc_generation(), gen);

    // The new policy exists only in the file, so finding "extra" after the reload proves that the
    // file was read.
    cfg["policy_maps"]["extra"] = cfg["policy_maps"]["leaf"];
    std::ofstream(plat::runtime_path("config.json")) << cfg.dump();
    ASSERT_TRUE(qc::store_reload(&err)) << err;
    EXPECT_NE(qc::store_policy("extra"), nullptr);
}

TEST_F(PolicyTest, ACommandMendsARefusedConfiguration)
{
    qc::store_ctl_init();
    json cfg = policy_test::example_config();
    // Breaks only leaf, with a rate that lacks a unit, but the whole configuration is refused for
    // it.
    cfg["policy_maps"]["leaf"]["classes"][0]["actions"][0] = "shape average 5";
    plat::doc_save("config", cfg);
    std::string err;
    ASSERT_FALSE(qc::store_reload(&err));
    // Show still answers while the configuration is refused, and its reply carries the error, so
    // the faulty item can be found through the same commands.
    json r = ctl({{"cmd", "policy_map_show"}});
    EXPECT_NE(r["config_error"].get<std::string>().find("policy_maps.leaf"), std::string::npos);

    // A change elsewhere is refused with the file's own error; mending the item is taken.
    r = ctl({{"cmd", "access_list_set"}, {"name", "a9"}, {"def", {{"type", "ipv4"}}}});
    // The access list itself is not what is refused: with it added, leaf would still be broken, so
    // the error is the one about the rate.
    EXPECT_NE(r["error"].get<std::string>().find("a rate without a unit"), std::string::npos);
    r = ctl({{"cmd", "policy_map_set"},
             {"name", "leaf"},
             {"def", {{"classes", {{{"class", "y"}, {"actions", {"shape average 5 mbps"}}}}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(qc::store_error(), "");
    // The policy "top" reaches leaf through its child policies, so its return shows that the whole
    // configuration is in use again without a separate reload.
    EXPECT_NE(qc::store_policy("top"), nullptr);
}

} // namespace
