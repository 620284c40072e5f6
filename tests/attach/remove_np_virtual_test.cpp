// Removal of an NP-virtual interface's policy: the parent and every network processor's record
// go with their micro-IDB features and hardware; an NP found without its record is skipped, the
// rest removed, and the removal says the interface was incomplete.
#include "agent/attach/qos_ea_caps_remove.h"
#include "tests/attach/caps_main_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BVI_IFH = 0x5000;
constexpr uint16_t IM_IFTYPE_BVI = 37;

class RemoveNpVirtual : public CapsCard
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
        ASSERT_EQ(caps_add_all_np_virtual_int({.ifh = BVI_IFH,
                                               .dir = EGRESS,
                                               .policy_handle = policy_,
                                               .init_data = &hdr_,
                                               .intf_kbps = QOS_EA_NP_VIRTUAL_KBPS,
                                               .target = &target_}),
                  QOS_EA_OK);
    }
    void TearDown() override
    {
        for (uint32_t ul : {1u, 2u, 0u})
            remove_record(find(ul));
        close_caps();
        AttachCard::TearDown();
    }
    static if_qos *find(uint32_t ul_ifh)
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(BVI_IFH, ul_ifh, 0, EGRESS, &r, nullptr);
        return r;
    }
};

TEST_F(RemoveNpVirtual, EveryNpAndTheParentGoAndEveryModelIsAsBefore)
{
    EXPECT_NE(changed(), "");
    EXPECT_EQ(caps_remove_all_np_virtual_int(BVI_IFH, 0, EGRESS), QOS_EA_OK);
    for (uint32_t ul : {0u, 1u, 2u})
        EXPECT_EQ(find(ul), nullptr) << ul;
    EXPECT_EQ(changed(), "");
}

TEST_F(RemoveNpVirtual, AnNpWithoutItsRecordIsSkippedAndReported)
{
    remove_record(find(2)); // NP 1 lost its record
    EXPECT_EQ(caps_remove_all_np_virtual_int(BVI_IFH, 0, EGRESS), QOS_EA_ERR_INVALID);
    for (uint32_t ul : {0u, 1u})
        EXPECT_EQ(find(ul), nullptr) << ul;
    EXPECT_EQ(changed(), "");
}

} // namespace
} // namespace attach_test
