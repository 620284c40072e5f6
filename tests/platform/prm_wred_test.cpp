// The resource manager's WRED offset table stand-in: index allocation, entries, persistence in
// the runtime directory, refusals, and its control command.
#include <cstring>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/prm/prm_wred.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/runtime_fixture.h"

namespace
{
namespace prm_wred_test_local
{

// Any non-null handle names the registration; the table does not look into it.
rvp_prm_srh_t *const HDL = reinterpret_cast<rvp_prm_srh_t *>(0x10);

// The tests reach the table through its reserve, add and delete calls and judge the outcome by the
// return code and the JSON dump, so an entry is seen here just as the dump shows it.
class PrmWredTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::srv_set_up("prm", true);
    }
    // `*idx` is written on a refusal too, from a request zeroed beforehand, so a caller that still
    // needs an index must not pass the same variable to a reserve it expects to fail.
    uint32_t reserve(uint32_t np, uint32_t *idx)
    {
        wred_offset_reserve_req req = {};
        req.np = np;
        req.count = 1;
        uint32_t rc = rvp_prm_srh_wred_offset_reserve(HDL, &req);
        *idx = req.idx;
        return rc;
    }
    // The key is the four bytes of `idx` in host order. Only an add carries a map, filled with
    // `colour` so that a test can then change single bytes; a delete goes out with a zero data
    // length.
    static wred_offset_entry entry(uint32_t np, uint32_t flags, uint32_t idx, uint8_t colour = 0)
    {
        wred_offset_entry e;
        std::memset(&e, 0, sizeof(e));
        e.np = np;
        e.flags = flags;
        e.key_len = 4;
        std::memcpy(e.key, &idx, 4);
        if (flags == PRM_WRED_OFFSET_FLAG_ADD) {
            e.data_len = PRM_WRED_OFFSET_DATA_BYTES;
            std::memset(e.data, colour, sizeof(e.data));
        }
        return e;
    }
    // The entries of `np` as the dump shows them.
    static plat::json np_entries(uint32_t np)
    {
        // The named local keeps the document alive for the loop, which walks a reference into it;
        // before C++23, looping over the call's temporary would leave that reference dangling.
        const plat::json table = prm_wred_dump_json();
        for (auto &n : table["nps"])
            if (n["np"] == np)
                return n["entries"];
        return plat::json::array();
    }
};

TEST_F(PrmWredTest, ReservesLowestFreeIndexPerNpAndNeverZero)
{
    uint32_t a, b, c, other;
    ASSERT_EQ(reserve(0, &a), 0u);
    ASSERT_EQ(reserve(0, &b), 0u);
    ASSERT_EQ(reserve(1, &other), 0u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(other, 1u) << "each NP has its own table";

    // Index 2 is still held when 1 is freed. The next reserve answers 1 and not 3, so the search
    // starts from the bottom and not after the highest index in use.
    wred_offset_entry del = entry(0, PRM_WRED_OFFSET_FLAG_DEL, a);
    ASSERT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), 0u);
    ASSERT_EQ(reserve(0, &c), 0u);
    EXPECT_EQ(c, 1u) << "a freed index is reused";
}

TEST_F(PrmWredTest, TableFullAfterLastIndex)
{
    plat::json nps;
    for (uint32_t i = 1; i <= PRM_WRED_OFFSET_MAX_IDX; i++)
        nps["0"][std::to_string(i)] = "";
    // Saving the document directly fills NP 0 without a reserve call per index. Its shape, NP
    // number and then index as string keys, has to match what the table loads.
    plat::doc_save("prm_wred", {{"nps", nps}});
    uint32_t idx = 0;
    EXPECT_EQ(reserve(0, &idx), PRM_WRED_ERR_FULL);
    EXPECT_EQ(reserve(1, &idx), 0u);
}

TEST_F(PrmWredTest, AddWritesTheColourMapAndDeleteFreesIt)
{
    uint32_t idx;
    ASSERT_EQ(reserve(2, &idx), 0u);
    // A reserved index is listed at once, but counts as programmed only after an add.
    EXPECT_FALSE(np_entries(2)[0]["programmed"].get<bool>());

    wred_offset_entry add = entry(2, PRM_WRED_OFFSET_FLAG_ADD, idx, 3);
    add.data[64] = 1; // EXP 0
    ASSERT_EQ(rvp_prm_srh_wred_offset_add(HDL, &add, 1), 0u);
    plat::json e = np_entries(2)[0];
    EXPECT_EQ(e["idx"], idx);
    EXPECT_TRUE(e["programmed"].get<bool>());
    EXPECT_EQ(e["dscp_colors"].size(), 64u);
    // The two maps meet here: data byte 63 is the last DSCP entry and keeps the fill of 3, while
    // byte 64 is the first EXP entry and holds the 1 written above.
    EXPECT_EQ(e["dscp_colors"][63], 3);
    EXPECT_EQ(e["exp_colors"][0], 1);
    EXPECT_EQ(e["exp_colors"][7], 3);

    wred_offset_entry del = entry(2, PRM_WRED_OFFSET_FLAG_DEL, idx);
    ASSERT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), 0u);
    EXPECT_TRUE(np_entries(2).empty());
    EXPECT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), PRM_SRH_ERR_NOT_FOUND)
        << "a repeated delete of one index is refused";
}

TEST_F(PrmWredTest, StateSurvivesTheProcess)
{
    uint32_t idx;
    ASSERT_EQ(reserve(0, &idx), 0u);
    wred_offset_entry add = entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 2);
    ASSERT_EQ(rvp_prm_srh_wred_offset_add(HDL, &add, 1), 0u);

    // A new process on the same runtime directory: nothing cached.
    plat::set_runtime_dir(dir_);
    // No save is asked for between the add and the reload, so the calls themselves must have
    // written the entry to the directory.
    plat::json e = np_entries(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["idx"], idx);
    EXPECT_EQ(e[0]["dscp_colors"][0], 2);
    uint32_t next;
    ASSERT_EQ(reserve(0, &next), 0u);
    EXPECT_EQ(next, idx + 1) << "the reloaded table still holds the first index";
}

TEST_F(PrmWredTest, RefusalsChangeNothing)
{
    uint32_t idx;
    ASSERT_EQ(reserve(0, &idx), 0u);
    // Taken after the reservation and compared whole at the end, so a change by any refused call
    // below would show.
    const plat::json before = prm_wred_dump_json();

    struct bad_case {
        const char *name;
        wred_offset_entry e;
    };
    // Each case spoils one field of an otherwise well-formed add, so the refusal can be put down
    // to that field.
    wred_offset_entry wrong_flags = entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 1);
    wrong_flags.flags = PRM_WRED_OFFSET_FLAG_DEL;
    wred_offset_entry wrong_key = entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 1);
    wrong_key.key_len = 8;
    wred_offset_entry wrong_data = entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 1);
    wrong_data.data_len = 64;
    const bad_case cases[] = {
        {"flags", wrong_flags},
        {"key length", wrong_key},
        {"data length", wrong_data},
    };
    for (const bad_case &c : cases)
        EXPECT_EQ(rvp_prm_srh_wred_offset_add(HDL, &c.e, 1), PRM_SRH_ERR_BAD_REQ) << c.name;

    // A batch with one unknown index writes none of its entries.
    wred_offset_entry batch[2] = {entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 1),
                                  entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx + 7, 1)};
    // The valid entry comes first, so a table that wrote entries while still checking them would
    // already have programmed it when `idx + 7` turns out to be unknown.
    EXPECT_EQ(rvp_prm_srh_wred_offset_add(HDL, batch, 2), PRM_SRH_ERR_NOT_FOUND);
    wred_offset_entry other_np = entry(1, PRM_WRED_OFFSET_FLAG_ADD, idx, 1);
    EXPECT_EQ(rvp_prm_srh_wred_offset_add(HDL, &other_np, 1), PRM_SRH_ERR_NOT_FOUND);

    wred_offset_reserve_req two = {0, 2, 0, {}};
    EXPECT_EQ(rvp_prm_srh_wred_offset_reserve(HDL, &two), PRM_SRH_ERR_BAD_REQ);
    // The same request was just refused for its count; with a null handle the missing argument is
    // reported instead, so arguments are checked before contents.
    EXPECT_EQ(rvp_prm_srh_wred_offset_reserve(nullptr, &two), QOS_RC_MISSING_ARG);
    EXPECT_EQ(rvp_prm_srh_wred_offset_add(HDL, nullptr, 1), QOS_RC_MISSING_ARG);
    EXPECT_EQ(prm_wred_dump_json(), before);
}

TEST_F(PrmWredTest, ServerDownAndFaultsFailEachCall)
{
    uint32_t idx;
    ASSERT_EQ(reserve(0, &idx), 0u);
    // Both entries are built before the first failing reserve, because `reserve` overwrites `idx`
    // even then and the index to delete would be lost.
    wred_offset_entry add = entry(0, PRM_WRED_OFFSET_FLAG_ADD, idx, 1);
    wred_offset_entry del = entry(0, PRM_WRED_OFFSET_FLAG_DEL, idx);

    plat::fault_set("rvp_prm_srh_wred_offset_reserve", plat::fault_mode::once);
    EXPECT_EQ(reserve(0, &idx), QOS_EA_ERR_PRM_DOWN_1);
    plat::fault_set("rvp_prm_srh_wred_offset_add", plat::fault_mode::once);
    EXPECT_EQ(rvp_prm_srh_wred_offset_add(HDL, &add, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::fault_set("rvp_prm_srh_wred_offset_del", plat::fault_mode::once);
    EXPECT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_TRUE(plat::fault_known("rvp_prm_srh_wred_offset_reserve"));

    // Unlike a `once` fault, this state is not used up by a call: both calls below fail until the
    // service is set up again.
    plat::srv_set_up("prm", false);
    EXPECT_EQ(reserve(0, &idx), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::srv_set_up("prm", true);
    EXPECT_EQ(rvp_prm_srh_wred_offset_del(HDL, &del, 1), 0u) << "the index was kept";
}

TEST_F(PrmWredTest, ControlCommandPrintsTableAndText)
{
    plat::json empty = plat::ctl_dispatch({{"v", 1}, {"cmd", "prm_wred"}});
    ASSERT_TRUE(empty["ok"].get<bool>()) << empty.dump();
    EXPECT_EQ(empty["text"], "WRED offset table: empty\n");

    uint32_t idx;
    ASSERT_EQ(reserve(3, &idx), 0u);
    wred_offset_entry add = entry(3, PRM_WRED_OFFSET_FLAG_ADD, idx, 0);
    add.data[10] = 2;
    ASSERT_EQ(rvp_prm_srh_wred_offset_add(HDL, &add, 1), 0u);
    uint32_t reserved_only;
    ASSERT_EQ(reserve(3, &reserved_only), 0u);

    plat::json ans = plat::ctl_dispatch({{"v", 1}, {"cmd", "prm_wred"}});
    ASSERT_TRUE(ans["ok"].get<bool>());
    EXPECT_EQ(ans["table"], prm_wred_dump_json());
    const std::string text = ans["text"];
    // The expected text stops at the eleventh colour, the 2 written to data byte 10, so it fixes
    // the layout up to DSCP 10 and leaves the rest of the row open.
    EXPECT_NE(text.find("NP 3\n  index 1\n    dscp colours: 0 0 0 0 0 0 0 0 0 0 2 0"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  index 2: reserved\n"), std::string::npos) << text;
}

} // namespace prm_wred_test_local
} // namespace
