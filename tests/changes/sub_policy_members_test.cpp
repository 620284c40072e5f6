// The rate update of a subscriber on a bundle: every member record takes the parent's new
// policy (handle, name where the parent keeps it, checksum) in slot order, a member without a
// record stops the walk, and a member that has no RADIUS name buffer gets one of its own when
// the parent's policy is named there.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_sub_policy.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "common/errors.h"
#include "common/flat_index.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "tests/core/chkpt_fixture.h"

namespace
{
namespace sub_policy_members_test_local
{

constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t SUBSCRIBER = 0x5010;
constexpr uint32_t EGRESS = 1;
constexpr uint32_t M1 = 0x1080, M2 = 0x10c0, M3 = 0x1180;
constexpr uint32_t REF_KBPS = 400000;

class SubPolicyMembers : public chkpt_test::ChkptFixture
{
  protected:
    void SetUp() override
    {
        chkpt_test::ChkptFixture::SetUp();
        plat::json ifs = plat::json::array();
        ifs.push_back({{"ifh", BUNDLE}, {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE}, {"lag_id", 5}});
        ifs.push_back({{"ifh", SUBSCRIBER}, {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        ASSERT_EQ(qos_util_api_init(), 0u);
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_MAIN, BUNDLE, 0, EGRESS, 0, 0, 0, 5, 0, 0, &db), 0u);
        db->mbr_ifh[0] = M1;
        db->mbr_ifh[1] = M2;
        db->mbr_ifh[2] = M3;
        parent = record(0);
        qos_ea_init_data_hdr hdr{};
        hdr.parent_ifhandle = BUNDLE;
        std::memcpy(parent->init_data, &hdr, sizeof hdr);
        parent->policy_handle = fake_policy;
        std::strcpy(parent->policy_name, "0123456789abcdef0123456789abcdef");
        parent->radius_policy_name = static_cast<char *>(std::calloc(1, QOS_POLICY_NAME_SIZE));
        std::strcpy(parent->radius_policy_name, "radius-gold");
        parent->pwhe_flags = IF_QOS_PWHE_NAME_SWAP;
        std::memset(parent->policy_chksum, 0x5a, sizeof parent->policy_chksum);
    }
    void TearDown() override
    {
        for (if_qos *r : recs) {
            qos_util_remove_if_qos(r);
            std::free(r->radius_policy_name);
            std::free(r);
        }
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        bsdb_tables_destroy();
        chkpt_test::ChkptFixture::TearDown();
    }
    // The subscriber's record on member `ul_ifh` (0: the parent record), programmed at the
    // reference rate already, so that the update has no rates to change.
    if_qos *record(uint32_t ul_ifh)
    {
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = SUBSCRIBER;
        r->ul_ifh = ul_ifh;
        r->dir = EGRESS;
        r->bndl = 1;
        r->mapped_ift = TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER;
        r->ul_id = ul_ifh ? uint16_t(ul_ifh >> 6 & 0x3f) : QOS_UL_ID_PARENT;
        r->qos_ifh = uint64_t(SUBSCRIBER) << 8 | (ul_ifh >> 6);
        r->intf_kbps_programed = REF_KBPS;
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        recs.push_back(r);
        return r;
    }
    qos_rc update()
    {
        bng_params upd{};
        upd.ref_bw_kbps = REF_KBPS;
        return qos_ea_notify_update_subscriber_members(parent, nullptr, upd);
    }
    uint8_t fake_policy_bytes[64] = {};
    void *fake_policy = fake_policy_bytes;
    std::vector<if_qos *> recs;
    if_qos *parent = nullptr;
};

TEST_F(SubPolicyMembers, EveryMemberTakesTheParentsPolicyUnderItsRadiusName)
{
    if_qos *m1 = record(M1);
    if_qos *m2 = record(M2);
    if_qos *m3 = record(M3);
    // One member already holds a buffer (from an earlier attribute policy); the others none.
    m2->radius_policy_name = static_cast<char *>(std::calloc(1, QOS_POLICY_NAME_SIZE));
    std::strcpy(m2->radius_policy_name, "radius-old");

    EXPECT_EQ(update(), QOS_EA_OK);
    for (if_qos *m : {m1, m2, m3}) {
        EXPECT_EQ(m->policy_handle, fake_policy);
        ASSERT_NE(m->radius_policy_name, nullptr) << std::hex << m->ul_ifh;
        EXPECT_STREQ(m->radius_policy_name, "radius-gold");
        EXPECT_EQ(0, std::memcmp(m->policy_chksum, parent->policy_chksum, 16));
        EXPECT_EQ(m->pwhe_flags & IF_QOS_PWHE_NAME_SWAP, 0) << "the mark goes after the update";
    }
    EXPECT_EQ(parent->pwhe_flags & IF_QOS_PWHE_NAME_SWAP, 0);
}

TEST_F(SubPolicyMembers, APolicyWithoutRadiusNameGoesToTheMembersPolicyName)
{
    std::free(parent->radius_policy_name);
    parent->radius_policy_name = nullptr;
    std::strcpy(parent->policy_name, "sub-parent");
    for (uint32_t m : {M1, M2, M3})
        record(m);
    EXPECT_EQ(update(), QOS_EA_OK);
    for (if_qos *m : recs) {
        EXPECT_STREQ(m->policy_name, "sub-parent");
        EXPECT_EQ(m->radius_policy_name, nullptr);
    }
}

TEST_F(SubPolicyMembers, AMemberWithoutRecordStopsTheWalkThere)
{
    if_qos *m1 = record(M1);
    if_qos *m3 = record(M3);
    EXPECT_EQ(update(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(m1->policy_handle, fake_policy);
    EXPECT_EQ(m3->policy_handle, nullptr) << "members after the missing one are left alone";
}

// A PWHE subscriber takes its members from the target the item built: an entry without a
// handle is marked refused and the walk goes on; the others take the policy in order.
TEST_F(SubPolicyMembers, APwheSubscriberUpdatesTheMembersOfItsTarget)
{
    parent->bndl = 0;
    parent->mapped_ift = TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
    if_qos *m1 = record(M1);
    if_qos *m3 = record(M3);
    qos_ea_member_info members[3] = {};
    members[0].mbr_ifh = M1;
    members[2].mbr_ifh = M3;
    qos_ea_caps_tgt_info tgt{};
    tgt.mbr_count = 3;
    tgt.member_info = members;
    bng_params upd{};
    upd.ref_bw_kbps = REF_KBPS;
    EXPECT_EQ(qos_ea_notify_update_subscriber_members(parent, &tgt, upd), QOS_EA_OK);
    EXPECT_EQ(members[1].mbr_status, QOS_EA_ERR_INVALID);
    for (if_qos *m : {m1, m3}) {
        EXPECT_EQ(m->policy_handle, fake_policy);
        ASSERT_NE(m->radius_policy_name, nullptr);
        EXPECT_STREQ(m->radius_policy_name, "radius-gold");
    }
}

} // namespace sub_policy_members_test_local
} // namespace
