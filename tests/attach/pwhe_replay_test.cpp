// The replay of a PWHE attachment in process: members without a restored record are programmed
// afresh, a failing member does not stop the others, and what the replay leaves is removed
// completely.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/pwhe_db.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh_port.h"
#include "platform/runtime/runtime.h"
#include "tests/attach/pwhe_member_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t SECOND_IFH = 0x3040;

class PwheReplay : public PwheMemberCard
{
  protected:
    void SetUp() override
    {
        PwheMemberCard::SetUp();
        // A second port, on the second network processor, is the other pin-down member.
        plat::json second = {{"ifh", SECOND_IFH},
                             {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                             {"port", 4u},
                             {"bandwidth_kbps", 10000000},
                             {"channel_id", 0},
                             {"uidb_index_in", 0x42},
                             {"uidb_index_out", 0x43}};
        ASSERT_NO_FATAL_FAILURE(set_up_members({second}));
        // The second port's default queues are the port's, made once and kept.
        ASSERT_EQ(qos_ea_get_port_default_queues(SECOND_IFH, 0, EGRESS), QOS_EA_OK);
        before_ = snapshot();
        // The first attach, with both members programmed.
        target({MAIN_IFH, SECOND_IFH});
        ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
        own_ = tgt.if_qos;
        for (const qos_ea_member_info &m : mbrs) {
            ASSERT_EQ(val(m.mbr_status), QOS_EA_OK);
            restored_.push_back(m.mbr_if_qos);
        }
    }
    void target(const std::vector<uint32_t> &members) { PwheMemberCard::target("flat", members); }

    // The target the interface manager's replay brings: the restored interface record and the
    // restored member records (null where the checkpoint held none).
    void replay_target(const std::vector<if_qos *> &records)
    {
        target({MAIN_IFH, SECOND_IFH});
        tgt.if_qos = own_;
        for (size_t i = 0; i < records.size(); i++)
            mbrs[i].mbr_if_qos = records[i];
    }
    uint32_t refs() const
    {
        qos_target t = target_of(PWHE_IFH, EGRESS);
        return qos_client_policy_ref_count("flat", &t);
    }
    // Removes the attachment and gives the replay's download back; then nothing of it is left.
    void expect_removed_completely()
    {
        EXPECT_EQ(caps_remove_pwhe_main_int(PWHE_IFH, EGRESS), QOS_EA_OK);
        qos_target t = target_of(PWHE_IFH, EGRESS);
        while (qos_client_free_policy("flat", &t, nullptr) == 0) {
        }
        plat::json after = snapshot();
        after["uidb"].erase("calls"); // a count of requests, not programmed state
        plat::json before = before_;
        before["uidb"].erase("calls");
        EXPECT_TRUE(after == before) << plat::json::diff(before, after).dump();
    }

    if_qos *own_ = nullptr;
    std::vector<if_qos *> restored_;
    plat::json before_;
};

// Both restored members are rebound and the interface record shows them again.
TEST_F(PwheReplay, EveryRestoredMemberIsRebound)
{
    plat::json programmed = snapshot();
    replay_target(restored_);
    ASSERT_EQ(caps_add_pwhe_replay(&tgt), QOS_EA_OK);
    for (size_t i = 0; i < mbrs.size(); i++) {
        EXPECT_EQ(mbrs[i].mbr_if_qos, restored_[i]);
        EXPECT_EQ(val(mbrs[i].mbr_status), QOS_EA_OK);
    }
    EXPECT_EQ(own_->policy_handle, tgt.policy_handle);
    EXPECT_EQ(val(own_->flags) & 0x600, 0u) << "the policy did not change";
    plat::json after = snapshot();
    EXPECT_EQ(after["tm"], programmed["tm"]);
    EXPECT_EQ(after["hash"], programmed["hash"]);
    EXPECT_EQ(after["store"], programmed["store"]);
    expect_removed_completely();
}

// A member the checkpoint did not hold (the agent died while programming it) is programmed
// afresh beside the rebound one: the record is answered 0 with both members programmed, and a
// removal leaves nothing. Passed over, it stayed unprogrammed under an interface answered ok.
TEST_F(PwheReplay, AMemberWithoutARestoredRecordIsProgrammedAfresh)
{
    ASSERT_EQ(caps_remove_pwhe_main_int(PWHE_IFH, EGRESS), QOS_EA_OK);
    target({SECOND_IFH});
    ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    own_ = tgt.if_qos;
    if_qos *second = mbrs[0].mbr_if_qos;
    replay_target({nullptr, second});
    ASSERT_EQ(caps_add_pwhe_replay(&tgt), QOS_EA_OK);
    ASSERT_NE(mbrs[0].mbr_if_qos, nullptr);
    EXPECT_EQ(val(mbrs[0].mbr_status), QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos->pgm & 0x7u, 0x7u) << "traffic manager, key manager, hash";
    EXPECT_EQ(mbrs[1].mbr_if_qos, second);
    EXPECT_EQ(val(mbrs[1].mbr_status), QOS_EA_OK);
    expect_removed_completely();
}

// The first member fails: its code is the answer, the second is still rebound, the failed one
// keeps what it had programmed and checkpointed before the restart, the download stays with the
// records that hold it, and a removal afterwards leaves nothing.
TEST_F(PwheReplay, AFailingMemberIsAnsweredAndTheOthersAreStillRebound)
{
    plat::json programmed = snapshot();
    replay_target(restored_);
    uint32_t held = refs();
    plat::fault_set("ifh_2_channel_id", plat::fault_mode::once); // the first member's query
    qos_rc rc = caps_add_pwhe_replay(&tgt);
    EXPECT_EQ(val(rc), QOS_EA_ERR_INVALID);
    EXPECT_EQ(val(mbrs[0].mbr_status), QOS_EA_ERR_INVALID);
    EXPECT_EQ(val(mbrs[1].mbr_status), QOS_EA_OK);
    EXPECT_EQ(mbrs[1].mbr_if_qos, restored_[1]);
    EXPECT_EQ(refs(), held) << "the records keep the replay's download";
    plat::json after = snapshot();
    for (const char *model : {"tm", "hash", "uidb", "km", "chkpt", "store"})
        EXPECT_EQ(after[model], programmed[model]) << model;
    expect_removed_completely();
}

// Without its restored record or its PWHE entry the replay refuses the attachment and gives the
// download back.
TEST_F(PwheReplay, WithoutTheRestoredRecordTheDownloadIsGivenBack)
{
    replay_target(restored_);
    tgt.if_qos = nullptr;
    uint32_t held = refs();
    EXPECT_EQ(val(caps_add_pwhe_replay(&tgt)), QOS_EA_ERR_INVALID);
    EXPECT_EQ(refs(), held - 1);
    expect_removed_completely();
}

} // namespace
} // namespace attach_test
