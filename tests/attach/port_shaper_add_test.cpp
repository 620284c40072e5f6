// Port-shaper add and removal through every model: the round trip, and the invariant under a
// failure of each platform call the add makes.
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/core/intf_query.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/fault_sweep.h"

namespace
{

using namespace attach_test;

constexpr uint32_t SHAPER_KBPS = 400000;
constexpr uint32_t PORT_KBPS = 1000000;

class PortShaperCard : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        plat::json cfg = policies();
        cfg["policy_maps"]["ps"] = plat::json::parse(
            R"({ "classes": [ { "class": "class-default", "actions": ["shape average 400 mbps"] } ] })");
        // "big" guarantees 450 Mbit/s: it fits the port, not under the 400 Mbit/s shaper.
        cfg["policy_maps"]["big"] = plat::json::parse(
            R"({ "classes": [ { "class": "voice", "actions": ["bandwidth 450 mbps"] },
                              { "class": "class-default", "actions": [] } ] })");
        plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
    }
    // Makes, stores and programs a port-shaper record of the main interface as its attach does;
    // a failed add is undone here (*out null) and its code returned.
    qos_rc attach_shaper(if_qos **out)
    {
        *out = nullptr;
        if_qos *r = make_record("ps");
        if (r == nullptr)
            return QOS_EA_ERR_INVALID;
        r->port_shaper = 1;
        r->port_shaper_rate = SHAPER_KBPS;
        qos_rc rc = resolve(r);
        if (rc == QOS_EA_OK)
            rc = qos_util_insert_if_qos(r);
        if (rc == QOS_EA_OK)
            rc = qos_ea_add_port_shaper(r, &res_, 0, 0, 0, PORT_KBPS, &classes_);
        if (rc != QOS_EA_OK) {
            (void)undo(r);
            return rc;
        }
        *out = r;
        return QOS_EA_OK;
    }
    static qos_rc detach_shaper(if_qos *r)
    {
        qos_rc rc = qos_ea_remove_port_shaper(r);
        qos_rc u = undo(r);
        return rc != QOS_EA_OK ? rc : u;
    }
    plat::json models() const
    {
        plat::json s = snapshot();
        s.erase("pm_output_count");
        s.erase("policy_refs"); // counted for "two-level" only
        return s;
    }
};

TEST_F(PortShaperCard, AddProgramsTheShaperAndRemovalLeavesNothing)
{
    const plat::json before = models();
    if_qos *r = nullptr;
    ASSERT_EQ(attach_shaper(&r), QOS_EA_OK);
    EXPECT_EQ(r->pgm & IF_QOS_PGM_TM, IF_QOS_PGM_TM);
    EXPECT_EQ(val(r->intf_kbps_programed), SHAPER_KBPS);
    EXPECT_EQ(val(r->port_shaper_rate), SHAPER_KBPS);
    EXPECT_NE(val(r->recid), 0u);
    const plat::json during = models();
    EXPECT_NE(during["tm"], before["tm"]);
    EXPECT_NE(during["chkpt"], before["chkpt"]);

    EXPECT_EQ(detach_shaper(r), QOS_EA_OK);
    EXPECT_EQ(models(), before);
}

TEST_F(PortShaperCard, ServiceFragmentParentKeywordIsRefusedBeforeProgramming)
{
    const plat::json before = models();
    if_qos *r = make_record("ps");
    ASSERT_NE(r, nullptr);
    r->port_shaper = 1;
    r->port_shaper_rate = SHAPER_KBPS;
    uint32_t flags = 0x80;
    std::memcpy(r->init_data + offsetof(qos_ea_init_data_hdr, attach_flags), &flags, 4);
    ASSERT_EQ(resolve(r), QOS_EA_OK);
    ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
    EXPECT_EQ(qos_ea_add_port_shaper(r, &res_, 0, 0, 0, PORT_KBPS, &classes_), 0x4FD2B200u);
    EXPECT_EQ(r->pgm & IF_QOS_PGM_TM, 0);
    (void)undo(r);
    EXPECT_EQ(models(), before);
}

// A sub-interface of the main port whose policy needs more than the shaper leaves: the dry run
// refuses the shaper before anything is programmed, except on an L2-fabric ICL, which is shaped
// without looking at the other policies.
TEST_F(PortShaperCard, DryRunRefusesTheShaperUnlessTheRecordIsAnL2FabricIcl)
{
    constexpr uint32_t SUB = MAIN_IFH + 1;
    plat::json card = plat::doc("card");
    card["interfaces"].push_back({{"ifh", SUB},
                                  {"pm_type", TSR_PM_MAPPED_IFT_SUB},
                                  {"parent_ifh", MAIN_IFH},
                                  {"port", (1u << 16) | 3u}});
    plat::doc_save("card", card);
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, MAIN_IFH, 0, EGRESS, 1, 0, 3, 0, 0, 0, &db), 0u);
    if_qos *sub = make_record("big");
    ASSERT_NE(sub, nullptr);
    sub->ifh = SUB;
    sub->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
    sub->qos_ifh = qos_ea_compose_qos_ifh(sub);
    ASSERT_EQ(qos_util_insert_if_qos(sub), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, sub), QOS_EA_OK);
    const plat::json before = models();

    if_qos *r = nullptr;
    EXPECT_NE(attach_shaper(&r), QOS_EA_OK);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(models(), before);

    r = make_record("ps");
    ASSERT_NE(r, nullptr);
    r->port_shaper = 1;
    r->port_shaper_rate = SHAPER_KBPS;
    r->intf_flags |= IF_QOS_INTF_ICL_L2;
    ASSERT_EQ(resolve(r), QOS_EA_OK);
    ASSERT_EQ(qos_util_insert_if_qos(r), QOS_EA_OK);
    EXPECT_EQ(qos_ea_add_port_shaper(r, &res_, 0, 0, 0, PORT_KBPS, &classes_), QOS_EA_OK);
    EXPECT_EQ(r->pgm & IF_QOS_PGM_TM, IF_QOS_PGM_TM);
    EXPECT_EQ(val(sub->intf_kbps_programed), 0u) << "no propagation on an ICL";
    (void)undo(r);
    EXPECT_EQ(models(), before);

    ASSERT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db, sub), QOS_EA_OK);
    (void)undo(sub);
}

using e2e::fault_names;
using e2e::still_pending;

// Each platform call of the add fails in turn; a failed add, undone, leaves every model as it was.
TEST_F(PortShaperCard, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    const std::vector<std::string> names = fault_names();
    ASSERT_FALSE(names.empty());
    plat::json before = models();
    bool reached_tm = false;
    for (const std::string &name : names) {
        for (uint32_t n = 1; n <= 32; n++) {
            plat::fault_set(name, plat::fault_mode::once, n);
            if_qos *r = nullptr;
            qos_rc rc = attach_shaper(&r);
            bool pending = still_pending(name, n);
            if (rc == QOS_EA_OK)
                (void)detach_shaper(r);
            else if (name.rfind("tsr_hal_wrapper", 0) == 0)
                reached_tm = true;
            plat::json after = models();
            EXPECT_EQ(after, before) << name << " call " << n << " rc 0x" << std::hex << rc;
            if (after != before)
                before = after; // report each broken step once
            if (pending)
                break;
        }
    }
    EXPECT_TRUE(reached_tm);
}

} // namespace
