// Caps add of an NP-virtual interface: one parent record and one programmed record per network
// processor; a failure on any NP leaves nothing (micro-IDB features of the NPs done included),
// a server found down leaves the work for the crash handling.
#include <string>

#include "platform/prm/prm_srh.h"
#include "tests/attach/caps_main_fixture.h"
#include "tests/support/fault_sweep.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BVI_IFH = 0x5000;
constexpr uint16_t IM_IFTYPE_BVI = 37;

class NpVirtual : public CapsCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        open_caps(plat::json::array({{{"ifh", BVI_IFH},
                                      {"pm_type", TSR_PM_MAPPED_IFT_BVI_MAIN},
                                      {"uidb_index_in", 0x61},
                                      {"uidb_index_out", 0x62}}}),
                  BVI_IFH, EGRESS, "two-level");
        hdr_.intf_type = IM_IFTYPE_BVI;
    }
    void TearDown() override
    {
        remove_all();
        close_caps();
        AttachCard::TearDown();
    }
    qos_rc add()
    {
        return caps_add_all_np_virtual_int({.ifh = BVI_IFH,
                                            .dir = EGRESS,
                                            .policy_handle = policy_,
                                            .init_data = &hdr_,
                                            .intf_kbps = QOS_EA_NP_VIRTUAL_KBPS,
                                            .target = &target_});
    }
    static if_qos *find(uint32_t ul_ifh)
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(BVI_IFH, ul_ifh, 0, EGRESS, &r, nullptr);
        return r;
    }
    static void remove_all()
    {
        for (uint32_t ul : {1u, 2u, 0u})
            remove_record(find(ul));
    }
};

TEST_F(NpVirtual, ParentAndOneProgrammedRecordPerNp)
{
    ASSERT_EQ(add(), QOS_EA_OK);
    if_qos *parent = find(0);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(uint32_t(parent->ul_id), QOS_UL_ID_PARENT);
    EXPECT_EQ(uint32_t(parent->chip), 2u);
    EXPECT_EQ(uint32_t(parent->num_classes), 0u);
    EXPECT_EQ(uint32_t(parent->is_all_np_virtual_interface), 1u);
    EXPECT_TRUE(parent->pgm & IF_QOS_PGM_UIDB);
    EXPECT_NE(uint64_t(parent->recid), 0u) << "the parent is checkpointed";
    for (uint32_t n = 0; n < 2; n++) {
        if_qos *r = find(n + 1);
        ASSERT_NE(r, nullptr) << n;
        EXPECT_EQ(uint32_t(r->ul_id), n);
        EXPECT_EQ(uint32_t(r->chip), n);
        EXPECT_EQ(uint32_t(r->num_classes), 8u);
        EXPECT_EQ(uint32_t(r->uidb_index), 0x62u);
        EXPECT_EQ(uint32_t(r->np_down), 0u);
        EXPECT_TRUE(r->pgm & IF_QOS_PGM_TM) << n;
        EXPECT_TRUE(r->pgm & IF_QOS_PGM_UIDB) << n;
    }
    EXPECT_EQ(unsaved_changes(), plat::json::array());
    plat::json now = models();
    EXPECT_NE(now["uidb"], before_["uidb"]);
    EXPECT_NE(now["tm"], before_["tm"]);
    // The removal of every record leaves the card as before.
    remove_all();
    EXPECT_EQ(changed(), "");
}

TEST_F(NpVirtual, NpDownAtAttachIsMarkedAndStillProgrammed)
{
    ASSERT_TRUE(prm_np_set_up(1, false));
    qos_rc rc = add();
    ASSERT_TRUE(prm_np_set_up(1, true));
    ASSERT_EQ(rc, QOS_EA_OK);
    EXPECT_EQ(uint32_t(find(1)->np_down), 0u);
    EXPECT_EQ(uint32_t(find(2)->np_down), 1u);
    EXPECT_TRUE(find(2)->pgm & IF_QOS_PGM_TM);
}

TEST_F(NpVirtual, RefusalsLeaveNothing)
{
    std::strcpy(hdr_.instance_name, "shared1");
    EXPECT_EQ(add(), QOS_EA_ERR_INSTANCE_ON_PORT);
    hdr_.instance_name[0] = '\0';
    plat::fault_set("ifh_2_egress_uidb_index", plat::fault_mode::once);
    EXPECT_NE(add(), QOS_EA_OK);
    EXPECT_EQ(changed(), "");
}

// A failure on the second NP, in its policy or in its micro-IDB features, takes back the first
// NP's policy and features and the parent.
TEST_F(NpVirtual, FailureOnSecondNpLeavesNothing)
{
    for (const char *call : {"tsr_hal_wrapper_config_policy_in_tm", "rvp_uidb_set_feature"}) {
        plat::fault_set(call, plat::fault_mode::once, 2, QOS_EA_ERR_INVALID);
        qos_rc rc = add();
        plat::fault_clear_all();
        EXPECT_NE(rc, QOS_EA_OK) << call;
        EXPECT_EQ(find(0), nullptr) << call;
        EXPECT_EQ(find(1), nullptr) << call;
        EXPECT_EQ(changed(), "") << call;
    }
}

// Each platform call the add makes fails in turn (the n-th call of each name): the add either
// answers 0 or leaves every model as it was. A server found down leaves the records to the crash
// handling, whose deferred cleanup is not part of this card: those rounds are cleaned here.
TEST_F(NpVirtual, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    e2e::sweep_each_call([&] { return add(); },
                         [&](const std::string &what, qos_rc rc) {
                             if (rc == QOS_EA_OK)
                                 remove_all();
                             EXPECT_EQ(changed(), "") << what;
                         });
}

TEST_F(NpVirtual, ServerDownOnSecondNpLeavesTheWorkToTheCrashHandling)
{
    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::always, 2,
                    QOS_EA_ERR_PRM_DOWN_1);
    qos_rc rc = add();
    plat::fault_clear_all();
    ASSERT_EQ(rc, QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_NE(find(0), nullptr);
    EXPECT_NE(find(1), nullptr);
    EXPECT_NE(find(2), nullptr);
}

} // namespace
} // namespace attach_test
