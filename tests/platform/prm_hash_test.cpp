// The resource manager's hash service stand-in: entries by channel and key with their kind and
// result bytes, the answers of add, delete and modify on present and missing keys, whole-batch
// refusals, the server and network-processor down codes, persistence across a killed process,
// and its control command.
#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/prm/prm_hash.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/runtime_fixture.h"

namespace
{
namespace prm_hash_test_local
{

// Any non-null handle names the registration; the table does not look into it.
rvp_prm_srh_t *const HDL = reinterpret_cast<rvp_prm_srh_t *>(0x10);

using entry_t = prm_srh_qos_intf_entry;

// An entry of `channel` whose key is 8 bytes counting up from `k` and whose result bytes count
// up from `fill`, of the size its kind takes.
entry_t make_entry(uint32_t channel, uint8_t k, uint8_t fill, uint32_t kind = PRM_HASH_KIND_RESULT)
{
    entry_t e;
    std::memset(&e, 0, sizeof(e));
    e.channel = channel;
    e.key_size = PRM_HASH_KEY_BYTES;
    for (uint8_t i = 0; i < PRM_HASH_KEY_BYTES; i++)
        e.key[i] = uint8_t(k + i);
    e.result_kind = kind;
    e.result_size =
        kind == PRM_HASH_KIND_REDIRECT ? PRM_HASH_REDIRECT_BYTES : PRM_HASH_RESULT_BYTES;
    for (uint32_t i = 0; i < e.result_size; i++)
        e.result[i] = uint8_t(fill + i);
    return e;
}

// The entry as the agent sends it on delete: result size 66 whatever the kind, no result.
entry_t del_entry(const entry_t &e)
{
    entry_t d = e;
    d.result_size = PRM_HASH_RESULT_BYTES;
    std::memset(d.result, 0, sizeof(d.result));
    return d;
}

std::vector<uint8_t> result_of(const entry_t &e)
{
    return std::vector<uint8_t>(e.result, e.result + e.result_size);
}

class PrmHashTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::doc_save("card", {{"nps", 2}});
        plat::srv_set_up("prm", true);
    }
    // The stored entry of `e`'s channel and key; fails the test when there is none.
    static prm_hash_entry stored(const entry_t &e)
    {
        prm_hash_entry out{};
        EXPECT_TRUE(prm_hash_find(e.channel, e.key, &out)) << "no entry on " << e.channel;
        return out;
    }
    static bool present(const entry_t &e)
    {
        prm_hash_entry out;
        return prm_hash_find(e.channel, e.key, &out);
    }
};

TEST_F(PrmHashTest, KeepsEachKindWithItsResultBytesPerChannel)
{
    entry_t batch[] = {make_entry(0, 0x10, 0xa0), make_entry(0, 0x20, 0x50, PRM_HASH_KIND_REDIRECT),
                       make_entry(1, 0x10, 0x70)}; // same key as the first, other channel
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, batch, 3), 0u);

    for (const entry_t &e : batch) {
        prm_hash_entry got = stored(e);
        EXPECT_EQ(got.kind, uint32_t(e.result_kind));
        EXPECT_EQ(got.result, result_of(e));
    }
    EXPECT_EQ(stored(batch[1]).result.size(), PRM_HASH_REDIRECT_BYTES);
    EXPECT_EQ(prm_hash_count(0), 2u);
    EXPECT_EQ(prm_hash_count(1), 1u);
}

TEST_F(PrmHashTest, AddOfAnExistingKeyAnswers17AndKeepsTheOldResult)
{
    entry_t old = make_entry(0, 0x10, 0xa0);
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, &old, 1), 0u);

    // Again with another result, beside a new key and a key repeated within the batch: the new
    // key is added once, the existing one keeps its bytes.
    entry_t again = make_entry(0, 0x10, 0x01, PRM_HASH_KIND_REDIRECT);
    entry_t fresh = make_entry(0, 0x30, 0x02);
    entry_t fresh_twice = make_entry(0, 0x30, 0x03);
    entry_t batch[] = {again, fresh, fresh_twice};
    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, batch, 3), PRM_SRH_RC_EXISTS);

    EXPECT_EQ(stored(old).kind, PRM_HASH_KIND_RESULT);
    EXPECT_EQ(stored(old).result, result_of(old));
    EXPECT_EQ(stored(fresh).result, result_of(fresh));
    EXPECT_EQ(prm_hash_count(0), 2u);
}

TEST_F(PrmHashTest, ModifyReplacesKindAndResultAndDeleteRemovesWhateverTheKind)
{
    entry_t a = make_entry(0, 0x10, 0xa0), r = make_entry(1, 0x20, 0x50, PRM_HASH_KIND_REDIRECT);
    entry_t both[] = {a, r};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, both, 2), 0u);

    entry_t a2 = make_entry(0, 0x10, 0x11, PRM_HASH_KIND_REDIRECT);
    ASSERT_EQ(rvp_prm_srh_qos_intf_mod(HDL, &a2, 1), 0u);
    EXPECT_EQ(stored(a).kind, PRM_HASH_KIND_REDIRECT);
    EXPECT_EQ(stored(a).result, result_of(a2));

    entry_t dels[] = {del_entry(a2), del_entry(r)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, dels, 2), 0u);
    EXPECT_TRUE(prm_hash_entries().empty());
}

TEST_F(PrmHashTest, DeleteOrModifyWithAMissingKeyChangesNothing)
{
    entry_t a = make_entry(0, 0x10, 0xa0);
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, &a, 1), 0u);
    entry_t missing = make_entry(0, 0x40, 0x00);
    entry_t other_channel = make_entry(1, 0x10, 0x00); // a's key, on a channel without it

    for (const entry_t &absent : {missing, other_channel}) {
        entry_t mods[] = {make_entry(0, 0x10, 0x33), absent};
        EXPECT_EQ(rvp_prm_srh_qos_intf_mod(HDL, mods, 2), PRM_SRH_ERR_NOT_FOUND);
        entry_t dels[] = {del_entry(a), del_entry(absent)};
        EXPECT_EQ(rvp_prm_srh_qos_intf_del(HDL, dels, 2), PRM_SRH_ERR_NOT_FOUND);
        EXPECT_EQ(stored(a).result, result_of(a));
    }
}

TEST_F(PrmHashTest, MalformedBatchesAreRefusedWhole)
{
    struct bad_case {
        const char *name;
        void (*spoil)(entry_t &);
    };
    const bad_case cases[] = {
        {"key size 7", [](entry_t &e) { e.key_size = 7; }},
        {"unknown kind", [](entry_t &e) { e.result_kind = 2; }},
        {"redirect with 66 bytes", [](entry_t &e) { e.result_kind = PRM_HASH_KIND_REDIRECT; }},
        {"result with 32 bytes", [](entry_t &e) { e.result_size = PRM_HASH_REDIRECT_BYTES; }},
        {"channel beyond the card", [](entry_t &e) { e.channel = 2; }},
    };
    entry_t good = make_entry(0, 0x10, 0xa0);
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        entry_t bad = make_entry(1, 0x20, 0x00);
        c.spoil(bad);
        entry_t batch[] = {good, bad};
        EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, batch, 2), PRM_SRH_ERR_BAD_REQ);
        EXPECT_FALSE(present(good));
    }

    std::vector<entry_t> too_many(PRM_HASH_MAX_BATCH + 1);
    for (size_t i = 0; i < too_many.size(); i++)
        too_many[i] = make_entry(0, uint8_t(i), 0);
    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, too_many.data(), uint32_t(too_many.size())),
              PRM_SRH_ERR_BAD_REQ);
    EXPECT_TRUE(prm_hash_entries().empty());

    EXPECT_EQ(rvp_prm_srh_qos_intf_add(nullptr, &good, 1), QOS_RC_MISSING_ARG);
    EXPECT_EQ(rvp_prm_srh_qos_intf_del(HDL, nullptr, 1), QOS_RC_MISSING_ARG);
    EXPECT_EQ(rvp_prm_srh_qos_intf_mod(HDL, &good, 0), 0u);
}

TEST_F(PrmHashTest, DownServerDownProcessorAndFaultsAnswerTheirCodesAndChangeNothing)
{
    entry_t a = make_entry(0, 0x10, 0xa0), b = make_entry(1, 0x20, 0xb0);
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, &a, 1), 0u);
    entry_t mod_a = make_entry(0, 0x10, 0x01);
    entry_t both[] = {mod_a, b};

    plat::srv_set_up("prm", false);
    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, &b, 1), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(rvp_prm_srh_qos_intf_del(HDL, &a, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::srv_set_up("prm", true);

    // One processor of the batch down: the whole batch waits, entries of the other included.
    ASSERT_TRUE(prm_np_set_up(1, false));
    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, both, 2), QOS_EA_ERR_PRM_DOWN_2);
    EXPECT_EQ(stored(a).result, result_of(a));
    EXPECT_EQ(rvp_prm_srh_qos_intf_mod(HDL, &mod_a, 1), 0u); // processor 0 is still up
    ASSERT_TRUE(prm_np_set_up(1, true));

    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once);
    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, &b, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::fault_set("rvp_prm_srh_qos_intf_del", plat::fault_mode::once, 2, 0x1234);
    EXPECT_EQ(rvp_prm_srh_qos_intf_del(HDL, &b, 1), PRM_SRH_ERR_NOT_FOUND); // 1st call passes
    EXPECT_EQ(rvp_prm_srh_qos_intf_del(HDL, &a, 1), 0x1234u);
    EXPECT_TRUE(present(a));
    EXPECT_FALSE(present(b));

    EXPECT_EQ(rvp_prm_srh_qos_intf_add(HDL, &b, 1), 0u);
}

// The listing names every entry by channel then key, counts all of them when asked for fewer,
// and answers the server-down and fault codes like the other calls.
TEST_F(PrmHashTest, ListingNamesEveryEntryInOrderAndCountsBeyondItsRoom)
{
    entry_t batch[] = {make_entry(1, 0x10, 0xa0), make_entry(0, 0x20, 0xb0),
                       make_entry(0, 0x10, 0xc0)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, batch, 3), 0u);
    prm_srh_qos_intf_ref refs[3] = {};
    uint32_t count = 0;
    ASSERT_EQ(rvp_prm_srh_qos_intf_list(HDL, refs, 3, &count), 0u);
    ASSERT_EQ(count, 3u);
    const entry_t *order[] = {&batch[2], &batch[1], &batch[0]};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(refs[i].channel, order[i]->channel) << i;
        EXPECT_EQ(std::memcmp(refs[i].key, order[i]->key, PRM_HASH_KEY_BYTES), 0) << i;
    }
    prm_srh_qos_intf_ref one{};
    EXPECT_EQ(rvp_prm_srh_qos_intf_list(HDL, &one, 1, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(one.key, order[0]->key, PRM_HASH_KEY_BYTES), 0) << "the first in order";
    EXPECT_EQ(rvp_prm_srh_qos_intf_list(HDL, nullptr, 0, &count), 0u);
    EXPECT_EQ(rvp_prm_srh_qos_intf_list(HDL, nullptr, 1, &count), uint32_t(QOS_RC_MISSING_ARG));
    plat::srv_set_up("prm", false);
    EXPECT_EQ(rvp_prm_srh_qos_intf_list(HDL, refs, 3, &count), QOS_EA_ERR_PRM_DOWN_1);
    plat::srv_set_up("prm", true);
    plat::fault_set("rvp_prm_srh_qos_intf_list", plat::fault_mode::once, 1, 0x1234);
    EXPECT_EQ(rvp_prm_srh_qos_intf_list(HDL, refs, 3, &count), 0x1234u);
}

TEST_F(PrmHashTest, ProcessorStateMaskFollowsTheCard)
{
    plat::doc_save("card", {{"nps", 3}});
    prm_srh_np_state st = {};
    st.query = PRM_SRH_NP_STATE_QUERY;
    ASSERT_EQ(rvp_prm_srh_np_state_get(HDL, &st), 0u);
    EXPECT_EQ(st.np_count, 3u);
    EXPECT_EQ(st.up_mask, 0x7u);

    ASSERT_TRUE(prm_np_set_up(1, false));
    EXPECT_FALSE(prm_np_set_up(3, false)); // not on the card
    ASSERT_EQ(rvp_prm_srh_np_state_get(HDL, &st), 0u);
    EXPECT_EQ(st.up_mask, 0x5u);

    // The state outlives the process's copy of it.
    prm_np_reload();
    EXPECT_FALSE(prm_np_is_up(1));
    plat::json ans = plat::ctl_dispatch({{"cmd", "prm_np_state"}, {"np", 1}, {"state", "up"}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    EXPECT_EQ(ans["up_mask"], 0x7);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "prm_np_state"}, {"np", 5}, {"state", "down"}})["ok"]
                     .get<bool>());
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "prm_np_state"}, {"np", 0}, {"state", "off"}})["ok"]
                     .get<bool>());

    // Flow-aware usage per processor: a down processor answers 1.
    ans = plat::ctl_dispatch({{"cmd", "prm_np_state"}, {"np", 2}, {"flow_entries", 5}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    prm_srh_flow_qos_info flow[] = {{0, 99}, {2, 99}};
    ASSERT_EQ(rvp_prm_srh_flow_qos_info(HDL, flow, 2), 0u);
    EXPECT_EQ(flow[0].entries_in_use, 0u);
    EXPECT_EQ(flow[1].entries_in_use, 5u);
    ASSERT_TRUE(prm_np_set_up(2, false));
    EXPECT_EQ(rvp_prm_srh_flow_qos_info(HDL, &flow[1], 1), PRM_SRH_FLOW_QOS_NP_DOWN);
    flow[1].np = 3;
    EXPECT_EQ(rvp_prm_srh_flow_qos_info(HDL, &flow[1], 1), PRM_SRH_ERR_BAD_REQ);

    st.query = 9;
    EXPECT_EQ(rvp_prm_srh_np_state_get(HDL, &st), PRM_SRH_ERR_BAD_REQ);
    st.query = PRM_SRH_NP_STATE_QUERY;
    plat::srv_set_up("prm", false);
    EXPECT_EQ(rvp_prm_srh_np_state_get(HDL, &st), QOS_EA_ERR_PRM_DOWN_1);
}

TEST_F(PrmHashTest, DisplayWritesAnEntryAsTextAndClearsItForAMissingKey)
{
    entry_t r = make_entry(1, 0x20, 0x00, PRM_HASH_KIND_REDIRECT);
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, &r, 1), 0u);
    auto disp = std::make_unique<prm_srh_qos_intf_hw_disp>();
    std::memset(disp.get(), 0, sizeof(*disp));
    disp->channel = 1;
    disp->disp_kind = PRM_HASH_DISP_KIND_QOS_INTF;
    disp->buf_size = sizeof(*disp);
    std::memcpy(disp->key, r.key, PRM_HASH_KEY_BYTES);
    ASSERT_EQ(rvp_prm_srh_qos_intf_get_hw_disp(HDL, disp.get()), 0u);
    const std::string want =
        "QoS-interface hash entry: channel 1  key 2021222324252627  kind 1 (redirect, 32 bytes)\n"
        "  0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
        "  0010: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n";
    EXPECT_EQ(std::string(disp->text), want);
    EXPECT_EQ(size_t(disp->text_len), want.size());

    disp->channel = 0; // the key is on channel 1 only
    EXPECT_EQ(rvp_prm_srh_qos_intf_get_hw_disp(HDL, disp.get()), PRM_SRH_ERR_NOT_FOUND);
    EXPECT_EQ(disp->text[0], '\0');
    EXPECT_EQ(uint32_t(disp->text_len), 0u);

    disp->disp_kind = 4;
    EXPECT_EQ(rvp_prm_srh_qos_intf_get_hw_disp(HDL, disp.get()), PRM_SRH_ERR_BAD_REQ);
}

TEST_F(PrmHashTest, EntriesSurviveAKilledProcess)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        entry_t batch[] = {make_entry(0, 0x10, 0xa0), make_entry(1, 0x20, 0xb0)};
        uint32_t rc = rvp_prm_srh_qos_intf_add(HDL, batch, 2);
        entry_t gone = make_entry(0, 0x30, 0x00);
        rc |= rvp_prm_srh_qos_intf_add(HDL, &gone, 1);
        rc |= rvp_prm_srh_qos_intf_del(HDL, &gone, 1);
        char ok = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause(); // killed here, with the log still open
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    prm_hash_reload();
    std::vector<prm_hash_entry> entries = prm_hash_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].channel, 0u);
    EXPECT_EQ(entries[0].result, result_of(make_entry(0, 0x10, 0xa0)));
    EXPECT_EQ(entries[1].channel, 1u);
    EXPECT_EQ(entries[1].result, result_of(make_entry(1, 0x20, 0xb0)));
}

TEST_F(PrmHashTest, TableInMemoryAgreesWithTheLogAfterEveryKindOfCall)
{
    // Adds with a key already there and one repeated in the batch, a modify that changes the
    // kind, a refused delete, a delete: what the calls answer from memory afterwards is what a
    // process reading the log finds.
    entry_t a = make_entry(0, 0x10, 0xa0), b = make_entry(1, 0x10, 0xb0);
    entry_t c = make_entry(0, 0x40, 0xc0, PRM_HASH_KIND_REDIRECT);
    entry_t adds[] = {a, b, c, make_entry(0, 0x40, 0x01)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, adds, 4), PRM_SRH_RC_EXISTS);
    entry_t again[] = {make_entry(0, 0x10, 0x02), make_entry(1, 0x50, 0xd0)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, again, 2), PRM_SRH_RC_EXISTS);
    entry_t c2 = make_entry(0, 0x40, 0x33);
    ASSERT_EQ(rvp_prm_srh_qos_intf_mod(HDL, &c2, 1), 0u);
    entry_t refused[] = {del_entry(b), del_entry(make_entry(1, 0x60, 0))};
    ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, refused, 2), PRM_SRH_ERR_NOT_FOUND);
    entry_t del_a = del_entry(a);
    ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, &del_a, 1), 0u);

    plat::json before = prm_hash_dump_json();
    ASSERT_EQ(before["entries"].size(), 3u);
    EXPECT_EQ(stored(c).kind, PRM_HASH_KIND_RESULT);
    EXPECT_EQ(stored(c).result, result_of(c2));
    EXPECT_FALSE(present(a));
    EXPECT_EQ(prm_hash_count(1), 2u);
    prm_hash_reload();
    EXPECT_EQ(prm_hash_dump_json(), before);
}

// The table is the only copy of its entries besides the file: churn far beyond the entries
// kept is compacted away from the table, and a reload finds every entry as it was.
TEST_F(PrmHashTest, ChurnIsCompactedFromTheTableAndReloadsAsItWas)
{
    entry_t kept[] = {make_entry(0, 0x10, 0xa0), make_entry(1, 0x20, 0xb0, PRM_HASH_KIND_REDIRECT)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, kept, 2), 0u);
    entry_t mod = make_entry(0, 0x10, 0x55);
    std::vector<entry_t> churn(PRM_HASH_MAX_BATCH), gone(PRM_HASH_MAX_BATCH);
    for (uint32_t i = 0; i < PRM_HASH_MAX_BATCH; i++) {
        churn[i] = make_entry(i % 2, 0, uint8_t(i));
        std::memcpy(churn[i].key, &i, sizeof(i)); // bytes 4..7 stay 4..7: no kept key
        gone[i] = del_entry(churn[i]);
    }
    // The file's size once closed (an open log runs ahead of its data).
    auto log_bytes = [] {
        prm_hash_reload();
        return std::filesystem::file_size(plat::runtime_path("prm_hash.log"));
    };
    uint64_t one_round = 0;
    for (int round = 0; round < 8; round++) {
        ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, churn.data(), PRM_HASH_MAX_BATCH), 0u);
        ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, gone.data(), PRM_HASH_MAX_BATCH), 0u);
        ASSERT_EQ(rvp_prm_srh_qos_intf_mod(HDL, &mod, 1), 0u);
        if (round == 0)
            one_round = log_bytes();
    }
    plat::json before = prm_hash_dump_json();
    ASSERT_EQ(before["entries"].size(), 2u);
    EXPECT_EQ(stored(kept[0]).result, result_of(mod));
    // Without a compaction the file would hold eight rounds.
    EXPECT_LT(log_bytes(), 4 * one_round);
    EXPECT_EQ(prm_hash_dump_json(), before);
}

// Thousands of adds, modifies and deletes over keys that differ in one byte each (first, last
// or middle, so that keys share their low or high bits), held against a plain ordered map: the
// table finds, lists (by channel, then key bytes from the first) and reloads exactly what the
// map holds, through its growth, its removals and the room it gives back.
TEST_F(PrmHashTest, ManyChangesAgreeWithAnOrderedMapInEveryListingAndAfterAReload)
{
    using ref_key = std::pair<uint32_t, std::array<uint8_t, PRM_HASH_KEY_BYTES>>;
    std::map<ref_key, std::vector<uint8_t>> expect;
    auto key_entry = [](uint32_t n, uint8_t fill) {
        entry_t e = make_entry(n % 2, 0, fill);
        std::memset(e.key, 0, PRM_HASH_KEY_BYTES);
        uint32_t m = n / 6; // the six of a group differ in channel and in the byte set
        e.key[(n / 2) % 3 == 0 ? 0 : (n / 2) % 3 == 1 ? 7 : 3] = uint8_t(1 + m % 251);
        e.key[5] = uint8_t(m / 251);
        return e;
    };
    auto ref_of = [](const entry_t &e) {
        ref_key k{e.channel, {}};
        std::memcpy(k.second.data(), e.key, PRM_HASH_KEY_BYTES);
        return k;
    };
    auto check = [&](const char *when) {
        uint32_t count = 0;
        std::vector<prm_srh_qos_intf_ref> refs(expect.size() + 1);
        ASSERT_EQ(rvp_prm_srh_qos_intf_list(HDL, refs.data(), uint32_t(refs.size()), &count), 0u);
        ASSERT_EQ(count, expect.size()) << when;
        size_t i = 0;
        for (const auto &[k, result] : expect) {
            ASSERT_EQ(refs[i].channel, k.first) << when << " " << i;
            ASSERT_EQ(std::memcmp(refs[i].key, k.second.data(), PRM_HASH_KEY_BYTES), 0)
                << when << " " << i;
            prm_hash_entry found;
            ASSERT_TRUE(prm_hash_find(k.first, k.second.data(), &found)) << when << " " << i;
            ASSERT_EQ(found.result, result) << when << " " << i;
            i++;
        }
    };
    constexpr uint32_t KEYS = 6000;
    std::vector<entry_t> batch;
    for (uint32_t round = 0; round < 4; round++) {
        // Adds of keys not held, modifies of every third held key, deletes of every other.
        batch.clear();
        for (uint32_t n = round; n < KEYS; n += 2)
            if (!expect.count(ref_of(key_entry(n, 0))))
                batch.push_back(key_entry(n, uint8_t(round)));
        for (size_t first = 0; first < batch.size(); first += PRM_HASH_MAX_BATCH) {
            uint32_t n = uint32_t(std::min<size_t>(PRM_HASH_MAX_BATCH, batch.size() - first));
            ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, &batch[first], n), 0u);
        }
        for (const entry_t &e : batch)
            expect[ref_of(e)] = result_of(e);
        std::vector<entry_t> mods, dels;
        uint32_t n = 0;
        for (const auto &[k, result] : expect) {
            entry_t e = make_entry(k.first, 0, uint8_t(0x80 + round));
            std::memcpy(e.key, k.second.data(), PRM_HASH_KEY_BYTES);
            if (n % 3 == 0)
                mods.push_back(e);
            else if (n % 2 == round % 2)
                dels.push_back(del_entry(e));
            n++;
        }
        ASSERT_EQ(rvp_prm_srh_qos_intf_mod(HDL, mods.data(), uint32_t(mods.size())), 0u);
        for (const entry_t &e : mods)
            expect[ref_of(e)] = result_of(e);
        ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, dels.data(), uint32_t(dels.size())), 0u);
        for (const entry_t &e : dels)
            expect.erase(ref_of(e));
        check("changed");
        prm_hash_reload();
        check("reloaded");
    }
    // Everything deleted: nothing is found, listed or loaded again.
    std::vector<entry_t> all;
    for (const auto &[k, result] : expect) {
        entry_t e = make_entry(k.first, 0, 0);
        std::memcpy(e.key, k.second.data(), PRM_HASH_KEY_BYTES);
        all.push_back(del_entry(e));
    }
    ASSERT_EQ(rvp_prm_srh_qos_intf_del(HDL, all.data(), uint32_t(all.size())), 0u);
    expect.clear();
    check("emptied");
    prm_hash_reload();
    check("emptied and reloaded");
}

TEST_F(PrmHashTest, ControlCommandPrintsOneLinePerEntryAndJsonOnRequest)
{
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "prm_hash"}})["text"],
              "QoS-interface hash table: empty\n");

    entry_t batch[] = {make_entry(1, 0x20, 0x00, PRM_HASH_KIND_REDIRECT),
                       make_entry(0, 0xf0, 0x00)};
    ASSERT_EQ(rvp_prm_srh_qos_intf_add(HDL, batch, 2), 0u);
    plat::json ans = plat::ctl_dispatch({{"cmd", "prm_hash"}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    std::string redirect_hex;
    for (int i = 0; i < 32; i++) {
        static const char digits[] = "0123456789abcdef";
        redirect_hex += digits[i >> 4];
        redirect_hex += digits[i & 0xf];
    }
    std::string first_line = "QoS-interface hash table: 2 entries\n"
                             "  channel 0  key f0f1f2f3f4f5f6f7  kind 0 (hash result, 66 bytes)  ";
    EXPECT_EQ(ans["text"].get<std::string>().rfind(first_line, 0), 0u) << ans["text"];
    std::string second_line = "  channel 1  key 2021222324252627  kind 1 (redirect, 32 bytes)  ";
    second_line.append(redirect_hex).append("\n");
    EXPECT_NE(ans["text"].get<std::string>().find(second_line), std::string::npos) << ans["text"];

    plat::json table = plat::ctl_dispatch({{"cmd", "prm_hash"}, {"json", true}})["table"];
    ASSERT_EQ(table["entries"].size(), 2u);
    EXPECT_EQ(table["entries"][1]["channel"], 1);
    EXPECT_EQ(table["entries"][1]["key"], "2021222324252627");
    EXPECT_EQ(table["entries"][1]["kind"], 1);
    EXPECT_EQ(table["entries"][1]["result_size"], 32);
    EXPECT_EQ(table["entries"][1]["result"], redirect_hex);
}

} // namespace prm_hash_test_local
} // namespace
