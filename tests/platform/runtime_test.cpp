#include "platform/runtime/card_index.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace
{

class RuntimeTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
    }
};

TEST_F(RuntimeTest, DocumentsRoundTripThroughTheRuntimeDirectory)
{
    EXPECT_TRUE(plat::doc("card").empty());
    plat::doc_save("card", {{"nps", 2}});
    plat::doc_reload("card");
    EXPECT_EQ(plat::doc("card")["nps"], 2);
}

// The handle index answers what a scan of the list would: the first entry of a handle, null for
// an unknown handle or list, and the new card once it is saved again.
TEST_F(RuntimeTest, CardEntriesAreFoundByHandleAndFollowTheCard)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", "0x10"}, {"np", 1}},
                              {{"ifh", 0x20}, {"np", 2}},
                              {{"ifh", 0x10}, {"np", 3}},
                              "not an object"}},
                            {"subscribers", {{{"ifh", 0x30}}}}});
    EXPECT_EQ(plat::card_entry("interfaces", 0x10)["np"], 1);
    EXPECT_EQ(plat::card_entry("interfaces", 0x20)["np"], 2);
    EXPECT_EQ(plat::card_entry("subscribers", 0x30)["ifh"], 0x30);
    EXPECT_TRUE(plat::card_entry("interfaces", 0x30).is_null());
    EXPECT_TRUE(plat::card_entry("bundles", 0x10).is_null());
    EXPECT_EQ(plat::card_entry_ref("interfaces", 0x30), nullptr);
    // An entry read in place outlives a change of the card, and still shows the card it came
    // from; later lookups see the new card.
    std::shared_ptr<const plat::json> held = plat::card_entry_ref("interfaces", 0x20);
    ASSERT_NE(held, nullptr);
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x20}, {"np", 5}}}}});
    EXPECT_EQ(plat::card_entry("interfaces", 0x20)["np"], 5);
    EXPECT_EQ(plat::card_entry_ref("interfaces", 0x20)->at("np"), 5);
    EXPECT_TRUE(plat::card_entry("interfaces", 0x10).is_null());
    EXPECT_EQ(held->at("np"), 2);
    // Saving or reloading another document keeps the index: the same entry, not a new copy.
    const plat::json *entry = plat::card_entry_ref("interfaces", 0x20).get();
    plat::doc_save("config", {{"x", 1}});
    plat::doc_reload("servers");
    EXPECT_EQ(plat::card_entry_ref("interfaces", 0x20).get(), entry);
    plat::doc_reload("card");
    EXPECT_EQ(plat::card_entry("interfaces", 0x20)["np"], 5);
}

// Every field of an interface entry reaches its parsed form whatever keys lie between them
// (names before, between and after the known ones), booleans read as 0 or 1, and a field left
// out reads 0 and, where it is tracked, absent.
TEST_F(RuntimeTest, CardInterfacesReadEveryFieldOfTheirEntry)
{
    const char *keys[] = {
        "bundle_ifh",     "channel_id",  "icl_ifh",   "icl_lag_id", "icl_redundant",
        "im_type",        "is_icl",      "lag_id",    "np",         "parent_ifh",
        "pm_type",        "port",        "sat_vport", "satellite",  "uidb_index_in",
        "uidb_index_out", "virtual_port"};
    plat::json full = {{"ifh", 0x10},  {"a", 1},    {"name", "x"},        {"zz", 2},
                       {"l2", true},   {"mim", 1},  {"on_bundle", false}, {"virtual", 3},
                       {"port_x", 99}, {"sat", 98}, {"virtual_", 97}};
    for (size_t i = 0; i < std::size(keys); i++)
        full[keys[i]] = 100 + i;
    plat::doc_save(
        "card",
        {{"interfaces",
          {full, {{"ifh", 0x20}, {"np", 4}, {"uidb_nps", {1, 3}}}, {{"ifh", 0x30}, {"np", 2}}}}});
    plat::card_interface c{};
    ASSERT_TRUE(plat::card_interface_find(0x10, &c));
    uint32_t got[] = {c.bundle_ifh,     c.channel_id,  c.icl_ifh,   c.icl_lag_id, c.icl_redundant,
                      c.im_type,        c.is_icl,      c.lag_id,    c.np,         c.parent_ifh,
                      c.pm_type,        c.port,        c.sat_vport, c.satellite,  c.uidb_index_in,
                      c.uidb_index_out, c.virtual_port};
    for (size_t i = 0; i < std::size(keys); i++)
        EXPECT_EQ(got[i], 100 + i) << keys[i];
    EXPECT_TRUE(c.l2 && c.mim && c.is_virtual);
    EXPECT_FALSE(c.on_bundle);
    EXPECT_TRUE(c.has_port && c.has_lag_id && c.has_uidb_in && c.has_uidb_out);
    EXPECT_EQ(c.uidb_np_max, 108u); // "np" stands for the missing "uidb_nps"
    EXPECT_TRUE(c.uidb_np_any);
    ASSERT_TRUE(plat::card_interface_find(0x20, &c));
    EXPECT_EQ(c.uidb_np_mask, (1u << 1) | (1u << 3));
    EXPECT_EQ(c.uidb_np_max, 3u);
    ASSERT_TRUE(plat::card_interface_find(0x30, &c));
    EXPECT_EQ(c.np, 2u);
    EXPECT_EQ(c.port + c.lag_id + c.parent_ifh + c.uidb_index_in, 0u);
    EXPECT_FALSE(c.has_port || c.has_lag_id || c.has_uidb_in || c.has_uidb_out);
    EXPECT_FALSE(c.l2 || c.mim || c.is_virtual || c.on_bundle);
    EXPECT_EQ(c.uidb_np_mask, 1u << 2);
}

// Answers a thread has just given (found and not found) stand only until the card changes.
TEST_F(RuntimeTest, CardInterfacesFollowTheCardOnceItChanges)
{
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x10}, {"np", 1}}}}});
    plat::card_interface c{};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(plat::card_interface_find(0x10, &c));
        EXPECT_EQ(c.np, 1u);
        EXPECT_FALSE(plat::card_interface_find(0x20, &c));
    }
    plat::doc_save("card",
                   {{"interfaces", {{{"ifh", 0x10}, {"np", 3}}, {{"ifh", 0x20}, {"np", 2}}}}});
    ASSERT_TRUE(plat::card_interface_find(0x10, &c));
    EXPECT_EQ(c.np, 3u);
    ASSERT_TRUE(plat::card_interface_find(0x20, &c));
    EXPECT_EQ(c.np, 2u);
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x20}, {"np", 4}}}}});
    EXPECT_FALSE(plat::card_interface_find(0x10, &c));
    ASSERT_TRUE(plat::card_interface_find(0x20, &c));
    EXPECT_EQ(c.np, 4u);
}

// The index given back when idle holds nothing and is built again by the next query; an entry
// handed out before stays readable.
TEST_F(RuntimeTest, TheCardIndexGivenBackWhenIdleIsBuiltAgainByTheNextQuery)
{
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x10}, {"np", 1}}, {{"ifh", 0x20}}}}});
    std::shared_ptr<const plat::json> entry = plat::card_entry_ref("interfaces", 0x10);
    ASSERT_TRUE(entry);
    EXPECT_GT(plat::card_index_bytes(), 0u);
    plat::card_index_release();
    EXPECT_EQ(plat::card_index_bytes(), 0u);
    EXPECT_EQ((*entry)["np"], 1);
    ASSERT_TRUE(plat::card_entry_ref("interfaces", 0x20));
    EXPECT_FALSE(plat::card_entry_ref("interfaces", 0x30));
    EXPECT_GT(plat::card_index_bytes(), 0u);
}

TEST_F(RuntimeTest, FaultModes)
{
    plat::fault_set("a", plat::fault_mode::once);
    plat::fault_set("b", plat::fault_mode::always);
    EXPECT_TRUE(plat::fault_hit("a"));
    EXPECT_FALSE(plat::fault_hit("a"));
    EXPECT_TRUE(plat::fault_hit("b"));
    EXPECT_TRUE(plat::fault_hit("b"));
    EXPECT_FALSE(plat::fault_hit("c"));
}

// Names asked while no fault is set are answered without the lock from what the thread has
// seen: a fault set afterwards still fails the next call, and a name built in a buffer that
// held another name is recorded under its own text.
TEST_F(RuntimeTest, AFaultSetAfterItsNameWasAskedFailsTheNextCall)
{
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(plat::fault_hit("asked_before"));
    plat::fault_set("asked_before", plat::fault_mode::once);
    EXPECT_TRUE(plat::fault_hit("asked_before"));
    EXPECT_FALSE(plat::fault_hit("asked_before"));
    plat::fault_clear_all();
    EXPECT_FALSE(plat::fault_hit("asked_before"));
    plat::fault_set("asked_before", plat::fault_mode::always);
    EXPECT_TRUE(plat::fault_hit("asked_before"));

    // Recorded names outlive a test, so each run of it (repeated or shuffled) takes new ones.
    static int run = 0;
    char name[32];
    int len = std::snprintf(name, sizeof name, "built_name_%d_1", ++run);
    EXPECT_FALSE(plat::fault_hit(name));
    name[len - 1] = '2';
    const std::string second = name;
    EXPECT_FALSE(plat::fault_known(second));
    EXPECT_FALSE(plat::fault_hit(name));
    EXPECT_TRUE(plat::fault_known(second));
    plat::fault_set(second, plat::fault_mode::once);
    EXPECT_TRUE(plat::fault_hit(name));

    // A name too long for a thread's table is recorded and failed all the same.
    const std::string longer = std::string(60, 'x') + std::to_string(run);
    EXPECT_FALSE(plat::fault_hit(longer));
    EXPECT_FALSE(plat::fault_hit(longer));
    EXPECT_TRUE(plat::fault_known(longer));
    plat::fault_set(longer, plat::fault_mode::once);
    EXPECT_TRUE(plat::fault_hit(longer));
}

// A document's generation is answered from the thread's last answer until some document
// changes: it moves with its own save or reload, not with another's.
TEST_F(RuntimeTest, ADocumentsGenerationMovesWithItsOwnChangesOnly)
{
    plat::doc_save("card", {{"nps", 1}});
    uint64_t card = plat::doc_generation("card");
    uint64_t config = plat::doc_generation("config");
    EXPECT_EQ(plat::doc_generation("card"), card);
    plat::doc_save("config", {{"x", 1}});
    EXPECT_EQ(plat::doc_generation("card"), card);
    EXPECT_GT(plat::doc_generation("config"), config);
    plat::doc_save("card", {{"nps", 2}});
    uint64_t saved = plat::doc_generation("card");
    EXPECT_GT(saved, card);
    plat::doc_reload("card");
    EXPECT_GT(plat::doc_generation("card"), saved);
}

TEST_F(RuntimeTest, FaultOnTheNthCallAnswersItsCode)
{
    plat::fault_set("n", plat::fault_mode::once, 3, 0x4c1a0600);
    uint32_t code = 7;
    EXPECT_FALSE(plat::fault_hit("n", &code));
    EXPECT_FALSE(plat::fault_hit("n", &code));
    EXPECT_TRUE(plat::fault_hit("n", &code));
    EXPECT_EQ(code, 0x4c1a0600u);
    EXPECT_FALSE(plat::fault_hit("n", &code));

    // From the second call on, with the caller's own code.
    plat::fault_set("m", plat::fault_mode::always, 2);
    code = 7;
    EXPECT_FALSE(plat::fault_hit("m", &code));
    EXPECT_TRUE(plat::fault_hit("m", &code));
    EXPECT_TRUE(plat::fault_hit("m", &code));
    EXPECT_EQ(code, 7u);
}

// A fault set far ahead counts the calls made since; one that has failed its call is no longer
// pending.
TEST_F(RuntimeTest, APendingFaultTellsTheCallsStillToSucceed)
{
    uint32_t skip = 9;
    EXPECT_FALSE(plat::fault_pending("p", &skip));
    EXPECT_EQ(skip, 0u);
    plat::fault_set("p", plat::fault_mode::once, 3);
    EXPECT_FALSE(plat::fault_hit("p"));
    EXPECT_TRUE(plat::fault_pending("p", &skip));
    EXPECT_EQ(skip, 1u);
    EXPECT_FALSE(plat::fault_hit("p"));
    EXPECT_TRUE(plat::fault_hit("p"));
    EXPECT_FALSE(plat::fault_pending("p", &skip));
}

TEST_F(RuntimeTest, FakeClockMovesOnlyWhenAsked)
{
    plat::set_fake_clock(true);
    uint64_t seen = 0;
    int id = plat::clock_watch([&](uint64_t now) { seen = now; });
    uint64_t t0 = plat::now_ms();
    plat::sleep_ms(15000);
    EXPECT_EQ(plat::now_ms(), t0 + 15000);
    EXPECT_EQ(seen, t0 + 15000);
    plat::clock_unwatch(id);
    plat::set_fake_clock(false);
}

TEST_F(RuntimeTest, ControlDispatch)
{
    plat::ctl_register("echo", [](const plat::json &r) { return plat::json{{"x", r["x"]}}; });
    auto a = plat::ctl_dispatch({{"v", 1}, {"cmd", "echo"}, {"x", 5}});
    EXPECT_TRUE(a["ok"]);
    EXPECT_EQ(a["x"], 5);
    EXPECT_FALSE(plat::ctl_dispatch({{"v", 1}, {"cmd", "nope"}})["ok"]);
    EXPECT_FALSE(plat::ctl_dispatch({{"v", 2}, {"cmd", "echo"}})["ok"]);
    EXPECT_FALSE(plat::ctl_dispatch(plat::json::array())["ok"]);
}

// ---- Reading outside input strictly -------------------------------------------------------

TEST(JsonUint, TakesWholeNumbersInRangeOnly)
{
    struct row {
        plat::json value;
        uint64_t max;
        bool ok;
        uint64_t want;
    };
    const row rows[] = {
        {42, UINT32_MAX, true, 42},
        {plat::json::parse("42"), UINT32_MAX, true, 42},
        {"42", UINT32_MAX, true, 42},
        {"0x1a0", UINT32_MAX, true, 0x1a0},
        {UINT32_MAX, UINT32_MAX, true, UINT32_MAX},
        {uint64_t{1} << 32, UINT32_MAX, false, 0},
        {"4294967296", UINT32_MAX, false, 0},
        {-1, UINT32_MAX, false, 0},
        {"-1", UINT32_MAX, false, 0},
        {1e20, UINT64_MAX, false, 0},
        {1.5, UINT32_MAX, false, 0},
        {"abc", UINT32_MAX, false, 0},
        {"zz", UINT16_MAX, false, 0},
        {"", UINT32_MAX, false, 0},
        {"0x", UINT32_MAX, false, 0},
        {" 7", UINT32_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {true, UINT32_MAX, false, 0},
        {nullptr, UINT32_MAX, false, 0},
    };
    for (const row &r : rows) {
        uint64_t got = 0;
        EXPECT_EQ(plat::json_uint(r.value, r.max, &got), r.ok) << r.value.dump();
        if (r.ok) {
            EXPECT_EQ(got, r.want) << r.value.dump();
        }
    }
    std::string err;
    uint64_t v = 7;
    EXPECT_TRUE(plat::json_uint_field({{"other", 1}}, "value", 9, &v, &err));
    EXPECT_EQ(v, 7u); // missing: left as it was
    EXPECT_FALSE(plat::json_uint_field({{"value", 10}}, "value", 9, &v, &err));
    EXPECT_NE(err.find("\"value\""), std::string::npos) << err;
}

// ---- Documents checked at start-up --------------------------------------------------------

class DocCheckTest : public RuntimeTest
{
  protected:
    void write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir_ + "/" + name + ".json") << text;
        plat::doc_reload(name);
    }
};

TEST_F(DocCheckTest, AMissingDocumentOrSectionIsFine)
{
    std::string err;
    EXPECT_TRUE(plat::doc_check("card", &err)) << err;
    write("card", R"({"nps": 2, "some_new_section": {"x": "y"}})");
    EXPECT_TRUE(plat::doc_check("card", &err)) << err;
    EXPECT_EQ(plat::doc("card")["nps"], 2);
}

TEST_F(DocCheckTest, ErrorsNameTheFileAndThePositionOrTheField)
{
    struct row {
        const char *doc;
        const char *text;
        const char *expect; // in the error, after the file's path
    };
    const row rows[] = {
        {"card", "{\n  \"nps\": 2,\n  \"node\": {\n}", "line 4, column 2"},
        {"card", "", "line 1, column 1"},
        {"card", "[1, 2]", "not a JSON object"},
        {"card", R"({"nps": "two"})", "\"nps\" must be a number"},
        {"card", R"({"node": {"is_rp": "yes"}})", "\"node.is_rp\" must be true or false"},
        {"card", R"({"node": {"card_type": -1}})", "\"node.card_type\" must be a number"},
        {"card", R"({"node": []})", "\"node\" must be an object"},
        {"card", R"({"interfaces": [{"ifh": 1}, {"ifh": 2, "np": "zero"}]})",
         "\"interfaces[1].np\" must be a number"},
        {"card", R"({"interfaces": [{"ifh": 4294967296}]})", "\"interfaces[0].ifh\""},
        // Two wrong fields: the first by the order of the fields' rules, not of the keys.
        {"card", R"({"interfaces": [{"ifh": 1}, {"np": "zero", "pm_type": "sub"}]})",
         "\"interfaces[1].pm_type\" must be a number"},
        {"card", R"({"interfaces": [3]})", "\"interfaces[0]\" must be an object"},
        {"card", R"({"engine": {"num_lag_ids": 1.5}})", "\"engine.num_lag_ids\""},
        // Fields of the right type that do not hold together: the entry is named.
        {"card", R"({"nps": 100000})", "\"nps\" must be a number from 1 to 8"},
        {"card", R"({"nps": 0})", "\"nps\" must be a number from 1 to 8"},
        {"card",
         R"({"nps": 2, "interfaces": [{"ifh": 1, "np": 1}, {"ifh": 2, "name": "Gi0", "np": 7}]})",
         "interfaces[1] (ifh 0x2, \"Gi0\"): \"np\" 7 is not a network processor of this card: "
         "the card has 2 (\"nps\"), numbered 0 to 1"},
        {"card", R"({"interfaces": [{"ifh": "0x10", "np": 1}]})", "interfaces[0] (ifh 0x10)"},
        {"card", R"({"nps": 2, "interfaces": [{"ifh": 1, "uidb_nps": [0, 2]}]})",
         "interfaces[0] (ifh 0x1): \"uidb_nps\" names network processor 2"},
        {"card", R"({"subscribers": [{"ifh": 9, "np": 3}]})", "subscribers[0] (ifh 0x9)"},
        {"card",
         R"({"interfaces": [{"ifh": 1, "name": "a"}, {"ifh": 2}, {"ifh": "0x1", "name": "b"}]})",
         "interfaces[2] (ifh 0x1, \"b\"): the handle is listed twice, first as interfaces[0] "
         "(ifh 0x1, \"a\")"},
        // An operator names interfaces by name: a second entry of a name would be out of reach.
        {"card",
         R"({"interfaces": [{"ifh": 1, "name": "Gi0"}, {"ifh": 2, "name": "Gi1"}, {"ifh": 3, "name": "Gi0"}]})",
         "interfaces[2] (ifh 0x3, \"Gi0\"): the name is listed twice, first as interfaces[0] "
         "(ifh 0x1, \"Gi0\")"},
        {"config", R"({"sysdb": {"/cfg/a": "on"}})", "\"sysdb\" must be an object of numbers"},
        {"config", R"({"attachments": [{"hdr": {"policy_name": 5}}]})",
         "\"attachments[0].hdr.policy_name\" must be a string"},
    };
    for (const row &r : rows) {
        write(r.doc, r.text);
        std::string err;
        EXPECT_FALSE(plat::doc_check(r.doc, &err)) << r.text;
        std::string file = dir_ + "/" + r.doc + ".json: ";
        EXPECT_EQ(err.rfind(file, 0), 0u) << err;
        EXPECT_NE(err.find(r.expect), std::string::npos) << err;
    }
}

TEST_F(DocCheckTest, GoodDocumentsPass)
{
    write("card", R"({"node": {"card_type": "0x3d0", "name": "0/0/CPU0", "is_rp": false},
                      "nps": 8,
                      "interfaces": [{"ifh": "0x1000", "np": 0, "virtual": true},
                                     {"ifh": "0x1001", "np": 7, "uidb_nps": [0, 7]}],
                      "subscribers": [{"ifh": "0x2000", "np": 7}],
                      "servers": {"prm": "up"}})");
    write("config", R"({"sysdb": {"/cfg/a": 1},
                        "attachments": [{"ifh": 1, "hdr": {"user_overhead": -4}}]})");
    std::string err;
    EXPECT_TRUE(plat::doc_check("card", &err)) << err;
    EXPECT_TRUE(plat::doc_check("config", &err)) << err;
}

// ---- Fault names ----------------------------------------------------------------------------

TEST_F(RuntimeTest, FaultNamesAreKnownByListPrefixOrUse)
{
    EXPECT_TRUE(plat::fault_known("msg_reply"));
    EXPECT_TRUE(plat::fault_known("ltrace_init2:qos_ea/korvane_ev"));
    EXPECT_FALSE(plat::fault_known("ltrace_init2:"));
    EXPECT_FALSE(plat::fault_known("msg_replyy"));
    // A name becomes known for the rest of the process: a fresh one per run of this test.
    static int run = 0;
    std::string call = "runtime_test_call_" + std::to_string(++run);
    EXPECT_FALSE(plat::fault_known(call));
    plat::fault_hit(call.c_str());
    EXPECT_TRUE(plat::fault_known(call));
}

// Every call the platform can make fail must be accepted by the "fault" command, including
// those a later service adds: the list is checked against the sources.
// A value printed after "0x" must be printed in hexadecimal, or a log reader takes a decimal
// number for a hex one.
TEST(PrintFormats, ValuesAfterAHexPrefixArePrintedInHex)
{
    std::regex decimal_after_0x(R"re(0x%[-0-9.]*(hh|h|ll|l|z|j)?[ud])re");
    for (const char *tree : {"platform", "agent", "statistics", "placeholder", "common"}) {
        auto root = std::filesystem::path(KORV_SOURCE_DIR) / tree;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h")
                continue;
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            std::smatch m;
            EXPECT_FALSE(std::regex_search(text, m, decimal_after_0x))
                << m.str() << " in " << entry.path();
        }
    }
}

TEST(FaultNames, ListCoversEveryFaultHitInThePlatform)
{
    std::regex literal(R"re(fault_hit\("([^"]+)"\))re");
    int seen = 0;
    for (const char *tree : {"platform", "agent", "statistics", "placeholder", "common"}) {
        auto root = std::filesystem::path(KORV_SOURCE_DIR) / tree;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h")
                continue;
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                seen++;
                // A fresh process has asked fault_hit nothing: only the list can answer.
                EXPECT_TRUE(plat::fault_known((*it)[1].str()))
                    << (*it)[1].str() << " in " << entry.path();
            }
        }
    }
    EXPECT_GT(seen, 0);
}

} // namespace
