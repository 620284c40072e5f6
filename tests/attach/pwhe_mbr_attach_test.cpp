// PWHE pin-down members in process: the member walk's entries and the replay of a member whose
// policy no longer resolves.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/pwhe_db.h"
#include "platform/evm/evm.h"
#include "platform/qos_client/plwkr.h"
#include "tests/attach/policy_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t PWHE_IFH = 0x6000;
constexpr uint32_t NO_SUCH_MEMBER = 0x9990;

class PwheMember : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        // The attach card's main interface is the PWHE interface's one pin-down member.
        plat::json card = {{"nps", 2},
                           {"interfaces",
                            {{{"ifh", MAIN_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                              {"port", (1u << 16) | 3u},
                              {"bandwidth_kbps", 10000000},
                              {"channel_id", 1},
                              {"uidb_index_in", 0x40},
                              {"uidb_index_out", 0x41}},
                             {{"ifh", PWHE_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_PWHE},
                              {"im_type", 82},
                              {"port", (1u << 16) | 3u},
                              {"uidb_index_in", 0x50},
                              {"uidb_index_out", 0x51}}}}};
        plat::doc_save("card", card);
        plat::json cfg = policies();
        // Four levels: more than the resolver takes.
        cfg["policy_maps"]["four-level"] = {
            {"classes",
             {{{"class", "class-default"},
               {"actions", {"shape average 900 mbps", "service-policy three-level"}}}}}};
        plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        plat::set_fake_clock(true);
        plat::srv_set_up("uidb", true);
        prm_up = uidb_up = np_up = 1; // the agent knows the servers are up
        evm_ = event_manager_create(nullptr, "/dev/pwhe_mbr_test", 0x3800003e, 0);
        ASSERT_NE(evm_, nullptr);
        ASSERT_EQ(rvp_uidb_mgr_open(evm_, 0, "korvane", &ignore_notif, 7, 0, &qos_ea_uidb_conn),
                  0u);
    }
    void TearDown() override
    {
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
    event_mgr_t *evm_ = nullptr;
    // A target of the PWHE main interface with the given members, holding a downloaded
    // reference on `policy`.
    void target(const char *policy, const std::vector<uint32_t> &members)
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
        std::strcpy(hdr.policy_name, policy);
        std::memcpy(tgt.init_data, &hdr, sizeof(hdr));
        qos_target t = target_of(PWHE_IFH, EGRESS);
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy(policy, &t, 0, err, &hd), 0) << err;
        tgt.policy_handle = const_cast<void *>(hd);
    }
    std::vector<qos_ea_member_info> mbrs;
    qos_ea_caps_tgt_info tgt{};
};

// An entry without a handle is refused on its own and the walk goes on; a member programmed
// before the call is left as it is.
TEST_F(PwheMember, EntriesWithoutAHandleOrAlreadyProgrammedAreNotProgrammedAgain)
{
    target("flat", {0, MAIN_IFH});
    ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    EXPECT_EQ(val(mbrs[0].mbr_status), QOS_EA_ERR_INVALID);
    EXPECT_EQ(mbrs[0].mbr_if_qos, nullptr);
    if_qos *mbr = mbrs[1].mbr_if_qos;
    ASSERT_NE(mbr, nullptr);
    EXPECT_EQ(val(mbrs[1].mbr_status), QOS_EA_OK);
    EXPECT_TRUE(mbr->pwhe_flags & IF_QOS_PWHE_MEMBER);

    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);
    ASSERT_NE(db, nullptr);
    pwhe_subif_info *entry = nullptr;
    ASSERT_EQ(qos_ea_search_pwhe_ifqos_hash(PWHE_IFH, db, &entry), QOS_EA_OK);
    ASSERT_NE(entry, nullptr);
    plat::json before = snapshot();
    uint32_t added = 7;
    EXPECT_EQ(
        qos_ea_alloc_and_add_pwhe_member_if_qos(db, entry->pindown_bitlist, &tgt, nullptr, &added),
        QOS_EA_OK);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(mbrs[1].mbr_if_qos, mbr);
    EXPECT_EQ(snapshot(), before);
}

// A failing member takes back the members this call programmed, and nothing of an interface
// whose attach fails is left.
TEST_F(PwheMember, AFailedMemberUndoesTheMembersOfTheCall)
{
    plat::json before = snapshot();
    target("flat", {MAIN_IFH, NO_SUCH_MEMBER});
    EXPECT_NE(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos, nullptr);
    EXPECT_EQ(tgt.if_qos, nullptr);
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);
    EXPECT_EQ(db, nullptr);
    qos_target t = target_of(PWHE_IFH, EGRESS); // the dispatcher's release of the download
    EXPECT_EQ(qos_client_free_policy("flat", &t, nullptr), 0);
    plat::json after = snapshot();
    after["uidb"].erase("calls"); // a count of requests, not programmed state
    before["uidb"].erase("calls");
    EXPECT_EQ(after, before);
}

// In a replay a member whose policy no longer resolves is shown inconsistent and left for
// mark-and-sweep: nothing is programmed with rates that were never resolved.
TEST_F(PwheMember, AReplayedMemberWhosePolicyNoLongerResolvesIsMarkedAndNotProgrammed)
{
    target("flat", {MAIN_IFH});
    ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    if_qos *mbr = mbrs[0].mbr_if_qos;
    ASSERT_NE(mbr, nullptr);
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);

    // The restart's replay hands the member the policy as it is now.
    if_qos *own = tgt.if_qos;
    target("four-level", {MAIN_IFH});
    mbrs[0].mbr_if_qos = mbr;
    tgt.if_qos = own;
    // As if the policy had not changed while the agent was down (the replay's own check of a
    // changed policy would mark the member anyway): only the resolution fails.
    const void *dep = nullptr;
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(tgt.policy_handle, mbr->policy_chksum, &dep, 0), 0);
    plat::json before = snapshot();
    bsdb *port_db = nullptr;
    EXPECT_EQ(caps_add_pwhe_pindown_member_int(db, MAIN_IFH, &tgt, 0, nullptr, 1, &port_db),
              QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos, mbr);
    EXPECT_EQ(val(mbr->flags) & 0x600, 0x600);
    EXPECT_EQ(val(mbr->show_err_flag) & 0x1020900u, 0x1020900u);
    plat::json after = snapshot();
    EXPECT_EQ(after["tm"], before["tm"]);
    EXPECT_EQ(after["hash"], before["hash"]);
}

} // namespace
} // namespace attach_test
