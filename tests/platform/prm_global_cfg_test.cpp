// The resource manager's global configuration stand-in: item 12 per network processor, the
// read and write requests' layouts, the history of writes with their times, refusals, down
// codes and faults, persistence, and its control command.
#include <cstring>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/prm/prm_global_cfg.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// The address is made up, so nothing here may dereference it. The calls only need it to be
// non-null: a null handle is answered QOS_RC_MISSING_ARG.
rvp_prm_srh_t *const HDL = reinterpret_cast<rvp_prm_srh_t *>(0x10);

// The fill has to come before the named fields, or it would overwrite them. With `other` 0x5a
// every byte outside the four fields reads 0x5a, so a call that drops or clears such bytes shows
// up in same().
prm_srh_global_cfg_item make_item(uint8_t flags, uint16_t uidb_index, uint16_t np_port,
                                  uint8_t other = 0)
{
    prm_srh_global_cfg_item v;
    std::memset(&v, other, sizeof(v)); // bytes the agent does not name, kept as written
    v.item = PRM_GLOBAL_CFG_ITEM_SCAN;
    v.flags = flags;
    v.uidb_index = uidb_index;
    v.np_port = np_port;
    return v;
}

// The read request as the agent builds it.
prm_srh_global_cfg_get_req get_req(uint32_t np)
{
    prm_srh_global_cfg_get_req r;
    // The zeroed data area matters to RefusedReadsWriteNoData, which takes a data[0] still 0 as
    // proof that the call wrote nothing.
    std::memset(&r, 0, sizeof(r));
    r.np = np;
    r.key_len = PRM_GLOBAL_CFG_KEY_BYTES;
    r.item = PRM_GLOBAL_CFG_ITEM_SCAN;
    r.data_len = PRM_GLOBAL_CFG_ITEM_BYTES;
    return r;
}

// The write request as the agent builds it.
prm_srh_global_cfg_mod_req mod_req(uint32_t np, const prm_srh_global_cfg_item &v)
{
    prm_srh_global_cfg_mod_req r;
    // This also leaves the request's own flags at 0. They are separate from the item's flags
    // inside data, and a request with 8 there is refused.
    std::memset(&r, 0, sizeof(r));
    r.np = np;
    r.key_len = PRM_GLOBAL_CFG_KEY_BYTES;
    r.item = PRM_GLOBAL_CFG_ITEM_SCAN;
    r.data_len = PRM_GLOBAL_CFG_ITEM_BYTES;
    std::memcpy(r.data, &v, sizeof(v));
    return r;
}

// Compares every byte, not just the named fields, so both items must have had all their bytes set,
// as make_item's fill does.
bool same(const prm_srh_global_cfg_item &a, const prm_srh_global_cfg_item &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class PrmGlobalCfgTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        // With two processors, np 0 and 1 are valid and np 2 is the first one refused.
        plat::doc_save("card", {{"nps", 2}});
        plat::srv_set_up("prm", true);
        // Under the fake clock time moves only by sleep_ms, so the tests can compare write times
        // for equality instead of within a tolerance.
        plat::set_fake_clock(true);
    }
    // Reads item 12 of `np` through the call; fails the test when the call fails.
    static prm_srh_global_cfg_item read(uint32_t np)
    {
        prm_srh_global_cfg_get_req r = get_req(np);
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
        // After a failure the caller still gets an item, copied from whatever the request holds.
        EXPECT_EQ(rvp_prm_srh_global_cfg_get(HDL, &r, 1), 0u);
        prm_srh_global_cfg_item v;
        std::memcpy(&v, r.data, sizeof(v));
        return v;
    }
};

TEST_F(PrmGlobalCfgTest, AnItemNeverWrittenReadsAsZerosWithItsNumber)
{
    prm_srh_global_cfg_get_req r = get_req(1);
    // Filling with 0xee first shows that the zeros checked below were written by the call, and
    // that the byte just past the item was left alone.
    std::memset(r.data, 0xee, sizeof(r.data));
    ASSERT_EQ(rvp_prm_srh_global_cfg_get(HDL, &r, 1), 0u);
    prm_srh_global_cfg_item blank;
    std::memset(&blank, 0, sizeof(blank));
    blank.item = PRM_GLOBAL_CFG_ITEM_SCAN;
    EXPECT_EQ(std::memcmp(r.data, &blank, sizeof(blank)), 0);
    EXPECT_EQ(r.data[PRM_GLOBAL_CFG_ITEM_BYTES], 0xee); // only the item's 68 bytes are written
    EXPECT_TRUE(prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN).empty());
}

TEST_F(PrmGlobalCfgTest, ScanSequenceIsReadBackAndRecordedWithTimes)
{
    // The card holds a value with bytes the agent does not name; the scan sets and restores it.
    prm_srh_global_cfg_item held = make_item(0x80, 0, 0, 0x5a);
    // A preset sets the value without entering the history: after the two writes below the history
    // holds 2 entries, not 3.
    ASSERT_TRUE(prm_global_cfg_preset(1, held));
    EXPECT_TRUE(same(read(1), held));
    EXPECT_TRUE(same(read(0), make_item(0, 0, 0, 0))); // processors are apart

    uint64_t t0 = plat::now_ms();
    prm_srh_global_cfg_item scan = held;
    // The flags are or-ed in so that the 0x80 already held survives the scan, just as the 0x5a
    // bytes do by copying `held`.
    scan.flags |= PRM_GLOBAL_CFG_FLAG_SCAN | PRM_GLOBAL_CFG_FLAG_DIR;
    scan.uidb_index = 0x1234;
    scan.np_port = 7;
    prm_srh_global_cfg_mod_req w1 = mod_req(1, scan);
    ASSERT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w1, 1), 0u);
    EXPECT_TRUE(same(read(1), scan));
    plat::sleep_ms(50);
    prm_srh_global_cfg_mod_req w2 = mod_req(1, held);
    ASSERT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w2, 1), 0u);

    std::vector<prm_global_cfg_write> h = prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].time_ms, t0);
    EXPECT_TRUE(same(h[0].bytes, scan));
    EXPECT_EQ(h[1].time_ms, t0 + 50);
    EXPECT_TRUE(same(h[1].bytes, held));
    EXPECT_TRUE(same(prm_global_cfg_value(1, PRM_GLOBAL_CFG_ITEM_SCAN), held));

    // Value and history are read back from the log, as a restarted process finds them.
    prm_global_cfg_reload();
    EXPECT_EQ(prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN).size(), 2u);
    EXPECT_TRUE(same(read(1), held));

    // Two writes of one item in one call keep their order.
    prm_srh_global_cfg_mod_req pair[] = {mod_req(0, scan), mod_req(0, held)};
    // No time passes between these two writes, so only their position in the history tells them
    // apart; the later one is the value read afterwards.
    ASSERT_EQ(rvp_prm_srh_global_cfg_mod(HDL, pair, 2), 0u);
    h = prm_global_cfg_history(0, PRM_GLOBAL_CFG_ITEM_SCAN);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(same(h[0].bytes, scan));
    EXPECT_TRUE(same(h[1].bytes, held));
    EXPECT_TRUE(same(read(0), held));
}

TEST_F(PrmGlobalCfgTest, RefusedWritesChangeNothingAndRecordNothing)
{
    prm_srh_global_cfg_item v = make_item(PRM_GLOBAL_CFG_FLAG_SCAN, 1, 2);
    struct bad_case {
        const char *name;
        void (*spoil)(prm_srh_global_cfg_mod_req &);
        uint32_t rc;
    };
    // Each case spoils one field of a request that is otherwise valid, so the answer can only come
    // from that field. Lengths and numbers sit close to the limit where possible: 67 against 68
    // bytes, np 2 on a card with 0 and 1.
    const bad_case cases[] = {
        {"key length", [](prm_srh_global_cfg_mod_req &r) { r.key_len = 8; }, PRM_SRH_ERR_BAD_REQ},
        {"other item", [](prm_srh_global_cfg_mod_req &r) { r.item = 11; }, PRM_SRH_ERR_BAD_REQ},
        {"data length", [](prm_srh_global_cfg_mod_req &r) { r.data_len = 67; },
         PRM_SRH_ERR_BAD_REQ},
        {"flags", [](prm_srh_global_cfg_mod_req &r) { r.flags = 8; }, PRM_SRH_ERR_BAD_REQ},
        {"processor not on the card", [](prm_srh_global_cfg_mod_req &r) { r.np = 2; },
         PRM_SRH_ERR_BAD_REQ},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The valid write comes first. Were requests applied one by one, processor 0 would keep a
        // history entry, which the loop at the end of the test would find.
        prm_srh_global_cfg_mod_req batch[] = {mod_req(0, v), mod_req(1, v)};
        c.spoil(batch[1]);
        EXPECT_EQ(rvp_prm_srh_global_cfg_mod(HDL, batch, 2), c.rc);
    }

    prm_srh_global_cfg_mod_req w = mod_req(0, v);
    // Each cause is undone before the next is set, so that each code is seen alone: the server
    // down answers a different code from a processor down.
    plat::srv_set_up("prm", false);
    EXPECT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::srv_set_up("prm", true);
    ASSERT_TRUE(prm_np_set_up(0, false));
    EXPECT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w, 1), QOS_EA_ERR_PRM_DOWN_2);
    ASSERT_TRUE(prm_np_set_up(0, true));
    // The fault hits the first call only and answers the given 0x77; the calls after it are
    // refused for their own arguments.
    plat::fault_set("rvp_prm_srh_global_cfg_mod", plat::fault_mode::once, 1, 0x77);
    EXPECT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w, 1), 0x77u);
    EXPECT_EQ(rvp_prm_srh_global_cfg_mod(nullptr, &w, 1), QOS_RC_MISSING_ARG);
    // A count of 0 is an error here, unlike rvp_prm_srh_qos_intf_mod, which answers 0 to an empty
    // batch.
    EXPECT_EQ(rvp_prm_srh_global_cfg_mod(HDL, &w, 0), QOS_RC_MISSING_ARG);

    for (uint32_t np : {0u, 1u}) {
        EXPECT_TRUE(prm_global_cfg_history(np, PRM_GLOBAL_CFG_ITEM_SCAN).empty());
        EXPECT_TRUE(same(read(np), make_item(0, 0, 0, 0)));
    }
}

TEST_F(PrmGlobalCfgTest, RefusedReadsWriteNoData)
{
    ASSERT_TRUE(prm_global_cfg_preset(0, make_item(1, 2, 3)));
    struct bad_case {
        const char *name;
        void (*spoil)(prm_srh_global_cfg_get_req &);
    };
    const bad_case cases[] = {
        {"key length", [](prm_srh_global_cfg_get_req &r) { r.key_len = 0; }},
        {"other item", [](prm_srh_global_cfg_get_req &r) { r.item = 13; }},
        {"data length", [](prm_srh_global_cfg_get_req &r) { r.data_len = 0; }},
        {"processor not on the card", [](prm_srh_global_cfg_get_req &r) { r.np = 9; }},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        prm_srh_global_cfg_get_req batch[] = {get_req(0), get_req(0)};
        c.spoil(batch[1]);
        EXPECT_EQ(rvp_prm_srh_global_cfg_get(HDL, batch, 2), PRM_SRH_ERR_BAD_REQ);
        // A read that filled the valid first request before checking the second would leave 12
        // here, the item number being the item's first byte (0c in the control command's dump).
        EXPECT_EQ(batch[0].data[0], 0);
    }
    prm_srh_global_cfg_get_req r = get_req(0);
    // With no code given, the fault answers the same code as a server that is down, the case tried
    // next.
    plat::fault_set("rvp_prm_srh_global_cfg_get", plat::fault_mode::once);
    EXPECT_EQ(rvp_prm_srh_global_cfg_get(HDL, &r, 1), QOS_EA_ERR_PRM_DOWN_1);
    plat::srv_set_up("prm", false);
    EXPECT_EQ(rvp_prm_srh_global_cfg_get(HDL, &r, 1), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(r.data[0], 0);
}

TEST_F(PrmGlobalCfgTest, ControlCommandShowsValueAndHistory)
{
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "prm_global_cfg"}})["text"],
              "Global configuration: nothing written\n");
    uint64_t t0 = plat::now_ms();
    // Both writes go to processor 1 in one call, so the heading must show the second, all zeros,
    // while the first appears only in the history.
    prm_srh_global_cfg_mod_req w[] = {mod_req(1, make_item(0x5, 0x20, 3)),
                                      mod_req(1, make_item(0, 0, 0))};
    ASSERT_EQ(rvp_prm_srh_global_cfg_mod(HDL, w, 2), 0u);

    plat::json ans = plat::ctl_dispatch({{"cmd", "prm_global_cfg"}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    const std::string text = ans["text"];
    // rfind from position 0 can match only at the start of the text, so a result of 0 means the
    // text begins with this heading.
    EXPECT_EQ(text.rfind("NP 1 item 12: flags 0x00 (idle, ingress)  uidb index 0  np port 0  "
                         "bytes 0c000000",
                         0),
              0u)
        << text;
    std::string scan_line = "  written at ";
    // The index written as 0x20 is printed in decimal as 32. In the dump, 0c is item 12 and the
    // fifth byte, 05, is the flags.
    scan_line.append(std::to_string(t0))
        .append(" ms: flags 0x05 (scan, egress)  uidb index 32  np port 3  bytes 0c00000005");
    EXPECT_NE(text.find(scan_line), std::string::npos) << text;

    plat::json table = plat::ctl_dispatch({{"cmd", "prm_global_cfg"}, {"json", true}})["table"];
    // The card has two processors, but only the one written to is listed, so index 0 is processor
    // 1.
    ASSERT_EQ(table["nps"].size(), 1u);
    EXPECT_EQ(table["nps"][0]["np"], 1);
    const plat::json &item = table["nps"][0]["items"][0];
    EXPECT_EQ(item["item"], 12);
    ASSERT_EQ(item["history"].size(), 2u);
    EXPECT_EQ(item["history"][0]["flags"], 5);
    EXPECT_EQ(item["history"][0]["uidb_index"], 0x20);
    EXPECT_EQ(item["history"][0]["np_port"], 3);
    EXPECT_EQ(item["history"][0]["time_ms"], t0);
    // Two hex digits per byte: 68 bytes give 136 characters.
    EXPECT_EQ(item["hex"].get<std::string>().size(), 2u * PRM_GLOBAL_CFG_ITEM_BYTES);
}

} // namespace
