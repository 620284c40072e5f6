// PWHE pin-down members in process: the member walk's entries and the replay of a member whose
// policy no longer resolves.
#include <gtest/gtest.h>

#include "tests/attach/pwhe_member_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t NO_SUCH_MEMBER = 0x9990;

class PwheMember : public PwheMemberCard
{
  protected:
    void SetUp() override
    {
        PwheMemberCard::SetUp();
        plat::json cfg = policies();
        // Four levels: more than the resolver takes.
        cfg["policy_maps"]["four-level"] = {
            {"classes",
             {{{"class", "class-default"},
               {"actions", {"shape average 900 mbps", "service-policy three-level"}}}}}};
        ASSERT_NO_FATAL_FAILURE(set_up_members({}, cfg));
    }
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
