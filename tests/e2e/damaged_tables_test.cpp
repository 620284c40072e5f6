// A runtime directory whose checkpoint tables were damaged while the agent was down, on the demo
// card: a table cut, emptied, deleted, altered, unreadable, or another table's or another card's
// file. The agent sets the tables aside, says which file and why, and starts as a first start:
// it answers the interface manager as a fresh agent on a fresh card does and ends holding what
// that agent holds (the oracle: a fresh start of the same card and configuration), at this start
// and at the next. So does a first start on a card that still holds an earlier run's state.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/table_damage.h"
#include "tools/korvctl_show.h"

namespace
{
namespace damaged_tables_test_local
{

using e2e::demo_doc;
using e2e::table_damage;
using plat::json;
namespace fs = std::filesystem;

const json &demo_card()
{
    static const json card = demo_doc("card.json");
    return card;
}
const json &demo_config()
{
    static const json config = demo_doc("config.json");
    return config;
}

// Starts the agent, brings the servers up and waits for the replay's answers and quiet; returns
// the statuses the interface manager was answered.
json start(e2e::process &p)
{
    json statuses = e2e::replayed_statuses(p);
    EXPECT_TRUE(e2e::wait_in_sync(p)) << p.output();
    return statuses;
}

void stop(e2e::process &p)
{
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A runtime directory with the demo card and `config`.
void fill(const e2e::runtime_dir &d, const json &config = demo_config())
{
    d.write_doc("card", demo_card());
    d.write_doc("config", config);
}

// What `korvctl show interface NAME DIRECTION` prints (output and errors) for every interface
// the demo attaches a policy to, in both directions: the member views of the bundle and PWHE
// interfaces included. korvctl's own show code, asking through the test's connection: a korvctl
// process per show cost more than the rest of a case.
json shows(const e2e::runtime_dir &d, e2e::process &p)
{
    korvctl_request_fn request = [&p](const json &req) { return p.request(req); };
    json out = json::object();
    for (const json &a : demo_config()["attachments"]) {
        std::string name;
        for (const json &i : demo_card()["interfaces"])
            if (i["ifh"] == a["ifh"])
                name = i["name"];
        for (const char *dir : {"input", "output"}) {
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            int rc = korvctl_show({"interface", name, dir}, false, request, d.path());
            std::string text = ::testing::internal::GetCapturedStdout();
            text += ::testing::internal::GetCapturedStderr();
            out[name + " " + dir] = {{"rc", rc}, {"text", text}};
        }
    }
    return out;
}

struct fresh_start {
    json statuses, view, shows;
};

// What a fresh agent on a fresh demo card answers and programs; taken once per process.
const fresh_start &fresh()
{
    static fresh_start f;
    if (!f.view.is_null())
        return f;
    e2e::runtime_dir d;
    fill(d);
    e2e::process p(KORVANE_BIN, d);
    f.statuses = start(p);
    f.view = e2e::programmed_view(e2e::audit_gather(p, demo_card(), demo_config()["attachments"]));
    f.shows = shows(d, p);
    stop(p);
    return f;
}

// A run of the demo in `d` that ends with a clean stop, every attachment answered 0.
void run_once(const e2e::runtime_dir &d)
{
    e2e::process p(KORVANE_BIN, d);
    json statuses = start(p);
    ASSERT_EQ(statuses, json(std::vector<int>(demo_config()["attachments"].size(), 0)))
        << p.output();
    stop(p);
}

// Starts the agent in `d` and checks that it answers and holds what a fresh start does; returns
// what it wrote on standard error and output.
std::string start_as_fresh(const e2e::runtime_dir &d)
{
    const fresh_start &want = fresh();
    fs::remove(d.path() + "/korvane.out"); // what the runs before wrote
    e2e::process p(KORVANE_BIN, d);
    EXPECT_EQ(start(p), want.statuses) << p.output();
    e2e::audit_input in = e2e::audit_gather(p, demo_card(), demo_config()["attachments"]);
    in.expected = want.view;
    EXPECT_EQ(e2e::audit(in), std::vector<std::string>()) << p.output();
    json shown = shows(d, p);
    EXPECT_EQ(shown, want.shows) << json::diff(want.shows, shown).dump(1);
    std::string out = p.output();
    stop(p);
    return out;
}

// The files set aside beside table `tbl` of `d`.
std::vector<std::string> set_aside_of(const e2e::runtime_dir &d, uint32_t tbl)
{
    std::vector<std::string> out;
    std::string prefix = "tbl-" + std::to_string(tbl) + ".log.set-aside-";
    for (const auto &f : fs::directory_iterator(d.path() + "/chkpt/0c43"))
        if (f.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(f.path().string());
    return out;
}

struct damage_case {
    const char *name;
    std::vector<uint32_t> tables;
    table_damage kind;
};

// Table 7 holds the interface records, table 8 their classes.
const damage_case damage_cases[] = {
    {"Table7CutInsideItsHeader", {7}, table_damage::cut_in_header},
    {"Table7Emptied", {7}, table_damage::emptied},
    {"Table7OfAnotherVersion", {7}, table_damage::version},
    {"Table7NotOpenableReadWrite", {7}, table_damage::unreadable},
    {"Table7Deleted", {7}, table_damage::deleted},
    {"Table7CutInsideARecord", {7}, table_damage::cut_in_record},
    {"Table7BytesFlipped", {7}, table_damage::flipped},
    {"Table7HoldsTable8", {7}, table_damage::other_table},
    {"Table8Deleted", {8}, table_damage::deleted},
    {"Table8CutInsideARecord", {8}, table_damage::cut_in_record},
    {"Table8BytesFlipped", {8}, table_damage::flipped},
    {"Table8Emptied", {8}, table_damage::emptied},
    {"Table8HoldsTable7", {8}, table_damage::other_table},
    {"Tables7And8OfAnotherCard", {7, 8}, table_damage::other_card},
    {"Table6CutInsideARecord", {6}, table_damage::cut_in_record},
    {"Table1OfAnotherVersion", {1}, table_damage::version},
};

class DamagedTables : public ::testing::TestWithParam<damage_case>
{
};

// The damage made between two runs: the next start answers every attachment as a fresh start
// does and holds what it holds; the damaged file is named on standard error and set aside beside
// the others; and the start after it is whole as well (no start ends, or wipes the card, in a
// loop).
TEST_P(DamagedTables, TheNextStartsEndAsAFreshCard)
{
    const damage_case &c = GetParam();
    // Another card's run: the demo with its attachments in the reverse order, so that its
    // records and the handles they name differ from this directory's.
    e2e::runtime_dir other;
    if (c.kind == table_damage::other_card) {
        json config = demo_config();
        json reversed = json::array();
        for (size_t i = config["attachments"].size(); i-- > 0;)
            reversed.push_back(config["attachments"][i]);
        config["attachments"] = reversed;
        fill(other, config);
        run_once(other);
    }
    e2e::runtime_dir d;
    fill(d);
    run_once(d);
    if (HasFatalFailure())
        return;
    for (uint32_t t : c.tables)
        ASSERT_EQ(e2e::damage_table(d.path(), t, c.kind, other.path()), "");

    std::string out = start_as_fresh(d);
    const std::string damaged = e2e::table_path(d.path(), c.tables[0]);
    EXPECT_NE(out.find("korvane: checkpoint table " + damaged + " "), std::string::npos) << out;
    EXPECT_NE(out.find("were set aside"), std::string::npos) << out;
    if (c.kind != table_damage::deleted) {
        EXPECT_EQ(set_aside_of(d, c.tables[0]).size(), 1u);
    }
    if (HasFailure()) {
        d.keep();
        return;
    }
    // The tables written at that start hold together: the next start restores them.
    out = start_as_fresh(d);
    EXPECT_EQ(out.find("set aside"), std::string::npos) << out;
    if (HasFailure())
        d.keep();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedTables, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &i) {
                             return std::string(i.param.name);
                         });

// Table 8 cut exactly where an entry starts (half its classes lost whole) cannot be told from a
// table whose last saves a kill cut off: nothing is set aside and the records come back with
// fewer classes than they count. They are not aggregate-shaper members (the only records saved
// before their classes), so no kill left them so: they claim nothing on the card, and the first
// start ends as a fresh card (before, the bundle's and the PWHE interface's member records
// stayed placeholders, answered ok, their trees owned by no record), and so does the next.
TEST(DamagedRuntimeDir, Table8CutBetweenTwoEntriesEndsAsAFreshCard)
{
    e2e::runtime_dir d;
    fill(d);
    run_once(d);
    ASSERT_EQ(e2e::damage_table(d.path(), 8, table_damage::cut_at_entry), "");
    start_as_fresh(d);
    start_as_fresh(d);
    if (::testing::Test::HasFailure())
        d.keep();
}

// A damaged set whose renaming fails part way (the third rename of the start, the second table of
// the set: the runtime directory failing under it) is not registered half renamed: the start
// says which file could not be renamed, why and what to do, puts back what it renamed, tries
// again, and once the renames go through sets the whole set aside and ends as a fresh card; so
// does the next start.
TEST(DamagedRuntimeDir, ASetAsideThatFailsPartWayIsPutBackAndTriedAgain)
{
    e2e::runtime_dir d;
    fill(d);
    run_once(d);
    ASSERT_EQ(e2e::damage_table(d.path(), 7, table_damage::cut_in_record), "");
    // The first rename of a start is the page that proves the directory writable.
    e2e::spawn_options failing;
    failing.env = {{"KORV_FAULTS", "file_rename:chkpt:once@3"}};
    const fresh_start &want = fresh();
    {
        e2e::process p(KORVANE_BIN, d, failing);
        EXPECT_EQ(start(p), want.statuses) << p.output();
        e2e::audit_input in = e2e::audit_gather(p, demo_card(), demo_config()["attachments"]);
        in.expected = want.view;
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>()) << p.output();
        const std::string out = p.output();
        const std::string second = e2e::table_path(d.path(), 2);
        EXPECT_NE(out.find("korvane: the checkpoint tables could not be set aside: " + second +
                           " could not be renamed to " + second + ".set-aside-"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("No space left on device; make " + d.path() +
                           "/chkpt/0c43 writable or move it away"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("were set aside"), std::string::npos) << out;
        stop(p);
    }
    // One set aside, whole: each table once, none left half renamed beside it.
    for (uint32_t t : {1u, 2u, 7u, 8u})
        EXPECT_EQ(set_aside_of(d, t).size(), 1u) << t;
    const std::string out = start_as_fresh(d);
    EXPECT_EQ(out.find("set aside"), std::string::npos) << out;
    if (::testing::Test::HasFailure())
        d.keep();
}

// The checkpoint folder lost while the line card kept what the last run programmed: the first
// start reconciles the card and attaches every attachment as a fresh card does, and so does the
// start after it.
TEST(DamagedRuntimeDir, AFirstStartOnACardThatHoldsStateEndsAsAFreshCard)
{
    e2e::runtime_dir d;
    fill(d);
    run_once(d);
    fs::remove_all(d.path() + "/chkpt");
    start_as_fresh(d);
    start_as_fresh(d);
    if (::testing::Test::HasFailure())
        d.keep();
}

} // namespace damaged_tables_test_local
} // namespace
