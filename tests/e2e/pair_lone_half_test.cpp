// A classification policy that sets a traffic class, attached alone on a main interface and on a
// sub-interface (egress), through the real agent on the demo card. A live attach holds each as the
// first half of a pair waiting for its queuing partner (nothing programmed). Every road that
// brings the agent up on that configuration must end the same way, records, checkpoint, policy
// references, every model and what the operator is shown: a first start, a restart of it, and a
// restart whose configuration gained the lone half while the agent was down (its checkpoint holds
// no record of it). On each road the queuing partner, added later by a policy change, then makes
// the pair a fresh start on the full configuration makes.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace pair_lone_half_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using e2e::poll;
using plat::json;

const char *const MAIN = "0x1040";
const char *const SUB = "0x1110";

json lone_halves()
{
    return {attachment(MAIN, IM_CAPS_EGRESS, "pair-mark", 19),
            attachment(SUB, IM_CAPS_EGRESS, "pair-mark", 25, 0x1000, 19)};
}

// The halves' interfaces with the queuing policy added: the pair, as the interface manager sends
// it.
json pairs()
{
    json out = json::array();
    for (json att : lone_halves()) {
        att["hdr"]["policy_name"] = "pair-queue";
        att["second_policy"] = "pair-mark";
        out.push_back(att);
    }
    return out;
}

json config(const json &attachments)
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    cfg["attachments"] = attachments;
    return cfg;
}

// The agent's egress records of the two interfaces, without their checkpoint record ids.
json records(e2e::process &p)
{
    json out = json::array();
    for (const json &r : e2e::records_without_ids(p)) {
        char h[16];
        std::snprintf(h, sizeof h, "0x%x", r["ifh"].get<uint32_t>());
        if ((h == std::string(MAIN) || h == std::string(SUB)) && r["dir"] == 1)
            out.push_back(r);
    }
    return out;
}

// `shown` without the line card's own text of each class's hash entry, which carries the ids
// the card allocates (compared through the models).
void drop_hash_entries(json &shown)
{
    if (shown.is_object()) {
        shown.erase("hash_entry");
        for (auto &[key, value] : shown.items())
            drop_hash_entries(value);
    } else if (shown.is_array()) {
        for (json &value : shown)
            drop_hash_entries(value);
    }
}

// What the operator is shown of the two interfaces' output policies ("show interface ... --json").
json shown(const e2e::process &p)
{
    json out = json::object();
    for (const char *ifh : {MAIN, SUB}) {
        const std::string text =
            e2e::korvctl_show(p.dir(), std::string("interface ") + ifh + " output --json");
        json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
        drop_hash_entries(doc);
        out[ifh] = doc.is_discarded() ? json(text) : doc;
    }
    return out;
}

// What the agent holds on the two interfaces, without the ids the line card and the checkpoint
// allocate: what each record programs, the records themselves, the policies' references, the
// audit's findings (none when the card and the checkpoint agree with the records) and what the
// operator is shown of them.
json view(e2e::process &p, const json &attachments)
{
    json v = e2e::held_view(e2e::audit_gather(p, demo_doc("card.json"), attachments));
    v["records"] = records(p);
    v["shown"] = shown(p);
    return v;
}

// Compared part by part, so that a failure names the model, table or record that differs.
void expect_same(const json &got, const json &want)
{
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_EQ(got.value(it.key(), json()), it.value()) << it.key();
    EXPECT_EQ(got.size(), want.size());
}

class PairLoneHalfE2e : public ::testing::Test
{
  protected:
    // Waits for the replay of `replayed` attachments (none: the servers brought up) and the sync.
    static void start(e2e::process &p, size_t replayed)
    {
        if (replayed) {
            ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(replayed, 0))) << p.output();
        } else {
            ASSERT_TRUE(p.wait_ready()) << p.output();
            for (const char *server : {"uidb_server", "prm_server"})
                ASSERT_EQ(p.request({{"cmd", server}, {"state", "up"}})["ok"], true);
        }
        poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["state"] == "In sync" && a["deferred"] == 0 && a["replay_done"] == true;
        });
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // The queuing partner of each half, added by a policy change of its interface.
    static void add_partners(e2e::process &p)
    {
        for (const json &att : pairs()) {
            SCOPED_TRACE(att["ifh"].get<std::string>());
            EXPECT_EQ(e2e::im_batch_statuses(p, IM_CMD_INIT_DATA_UPD, e2e::policy_change_of(att)),
                      json::array({0}));
        }
        ASSERT_TRUE(p.running()) << p.output();
    }
    // What an agent started afresh on `attachments` holds.
    static json fresh_view(const json &attachments)
    {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(attachments));
        e2e::process f(KORVANE_BIN, d);
        start(f, attachments.size());
        json v = view(f, attachments);
        stop(f);
        return v;
    }
};

// The live attach is the reference; each road is compared with it, then given the partners and
// compared with a fresh start on the pairs.
TEST_F(PairLoneHalfE2e, EveryStartHoldsTheLoneHalfAsALiveAttachAndTakesItsPartnerAlike)
{
    json live, live_paired;
    {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(json::array()));
        e2e::process p(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(p, 0));
        EXPECT_EQ(
            e2e::im_batch_statuses(
                p, IM_CMD_CAPS_ADD,
                {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", lone_halves()}}),
            json::array({0, 0}));
        live = view(p, lone_halves());
        // The halves wait for their partners: sequence 1 of a pair, nothing programmed.
        ASSERT_EQ(live["records"].size(), 2u) << live["records"].dump();
        for (const json &r : live["records"]) {
            EXPECT_EQ(r["seq_id"], 1) << r.dump();
            EXPECT_EQ(r["pgm"], 0) << r.dump();
        }
        ASSERT_NO_FATAL_FAILURE(add_partners(p));
        live_paired = view(p, pairs());
        stop(p);
    }
    const json paired = fresh_view(pairs());
    {
        SCOPED_TRACE("live attach and its partners");
        expect_same(live_paired, paired);
    }

    struct road {
        const char *name;
        json first_attachments; // the first start's; the restart's are the lone halves
        bool restart;
    };
    const road roads[] = {
        {"first start", lone_halves(), false},
        {"restart", lone_halves(), true},
        {"restart after the halves were configured while down", json::array(), true}};
    for (const road &r : roads) {
        SCOPED_TRACE(r.name);
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(r.first_attachments));
        std::unique_ptr<e2e::process> p = std::make_unique<e2e::process>(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(*p, r.first_attachments.size()));
        if (r.restart) {
            stop(*p);
            d.write_doc("config", config(lone_halves()));
            p = std::make_unique<e2e::process>(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(start(*p, 2));
        }
        expect_same(view(*p, lone_halves()), live);
        ASSERT_NO_FATAL_FAILURE(add_partners(*p));
        expect_same(view(*p, pairs()), paired);
        stop(*p);
    }
}

} // namespace pair_lone_half_test_local
} // namespace
