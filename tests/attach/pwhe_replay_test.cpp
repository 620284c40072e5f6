// The replay of a PWHE attachment in process: members without a restored record are passed over,
// a failing member does not stop the others, and what the replay leaves is removed completely.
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
#include "tests/attach/policy_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t PWHE_IFH = 0x6000;
constexpr uint32_t SECOND_IFH = 0x3040;

class PwheReplay : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        // Two ports on two network processors are the PWHE interface's pin-down members.
        plat::json card = {{"nps", 2},
                           {"interfaces",
                            {{{"ifh", MAIN_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                              {"port", (1u << 16) | 3u},
                              {"bandwidth_kbps", 10000000},
                              {"channel_id", 1},
                              {"uidb_index_in", 0x40},
                              {"uidb_index_out", 0x41}},
                             {{"ifh", SECOND_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                              {"port", 4u},
                              {"bandwidth_kbps", 10000000},
                              {"channel_id", 0},
                              {"uidb_index_in", 0x42},
                              {"uidb_index_out", 0x43}},
                             {{"ifh", PWHE_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_PWHE},
                              {"im_type", 82},
                              {"port", (1u << 16) | 3u},
                              {"uidb_index_in", 0x50},
                              {"uidb_index_out", 0x51}}}}};
        plat::doc_save("card", card);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        plat::set_fake_clock(true);
        plat::srv_set_up("uidb", true);
        prm_up = uidb_up = np_up = 1; // the agent knows the servers are up
        evm_ = event_manager_create(nullptr, "/dev/pwhe_replay_test", 0x3800003e, 0);
        ASSERT_NE(evm_, nullptr);
        ASSERT_EQ(rvp_uidb_mgr_open(evm_, 0, "korvane", &ignore_notif, 7, 0, &qos_ea_uidb_conn),
                  0u);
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
    void TearDown() override
    {
        plat::fault_clear_all();
        qos_ea_pwhe_db_destroy();
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        qos_ea_uidb_conn = nullptr;
        if (evm_)
            event_manager_destroy(evm_);
        prm_up = uidb_up = 0;
        np_up = 1;
        AttachCard::TearDown();
    }
    static void ignore_notif(void *, const rvp_uidb_notif *) {}

    // A target of the PWHE main interface with the given members, holding a downloaded
    // reference on "flat" (named in caps_add_extra as the batch does).
    void target(const std::vector<uint32_t> &members)
    {
        mbrs.assign(members.size(), qos_ea_member_info{});
        tgt = qos_ea_caps_tgt_info{};
        tgt.ifh = PWHE_IFH;
        tgt.dir = EGRESS;
        tgt.intf_type = 82;
        tgt.intf_kbps = 10000000;
        tgt.mbr_count = uint32_t(members.size());
        tgt.member_info = mbrs.data();
        for (size_t i = 0; i < members.size(); i++) {
            mbrs[i].mbr_ifh = members[i];
            mbrs[i].mbr_type = QOS_EA_MBR_TYPE_PORT;
        }
        qos_ea_init_data_hdr hdr{};
        hdr.intf_type = 82;
        std::strcpy(hdr.policy_name, "flat");
        std::memcpy(tgt.init_data, &hdr, sizeof(hdr));
        qos_target t = target_of(PWHE_IFH, EGRESS);
        std::memcpy(tgt.caps_add_extra, &t, sizeof t);
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy("flat", &t, 0, err, &hd), 0) << err;
        tgt.policy_handle = const_cast<void *>(hd);
    }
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

    event_mgr_t *evm_ = nullptr;
    std::vector<qos_ea_member_info> mbrs;
    qos_ea_caps_tgt_info tgt{};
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

// A member the checkpoint did not hold is passed over; the other is rebound and the record is
// answered 0.
TEST_F(PwheReplay, AMemberWithoutARestoredRecordIsPassedOver)
{
    replay_target({nullptr, restored_[1]});
    ASSERT_EQ(caps_add_pwhe_replay(&tgt), QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos, nullptr);
    EXPECT_EQ(val(mbrs[0].mbr_status), 0u) << "never touched";
    EXPECT_EQ(mbrs[1].mbr_if_qos, restored_[1]);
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
