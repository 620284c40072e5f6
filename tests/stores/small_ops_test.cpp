/*
 * Checks small helpers that do not depend on each other: predicates on interface types, a
 * subsystem value lookup, a comparison of policy names, the filling of a capability target and the
 * choice of a member's interface. The tests that need card data use ListedTypes, which saves a
 * "card" document before each test, and the expected results there follow from that document. The
 * others work on local values only.
 */
#include "agent/core/qos_ea_log.h"
#include "agent/stores/small_ops.h"
#include "common/im_msg.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace
{

TEST(IntfTypes, PolicerBucketSharing)
{
    // Types 30, 28 and 26 are tried without a parent. For type 25 the parent decides: 28 and 73
    // allow sharing, 25 does not.
    struct {
        uint16_t type, parent;
        bool want;
    } cases[] = {{30, 0, true},   {28, 0, true},  {25, 28, true},
                 {25, 25, false}, {26, 0, false}, {25, 73, true}};
    for (auto &c : cases)
        EXPECT_EQ(qos_ea_intf_supports_policer_bucket_sharing(c.type, c.parent), c.want)
            << c.type << "/" << c.parent;
}

class ListedTypes : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so this check is needed to
        // stop before the document is saved.
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
        // The listing test relies on the differing pm_type of interfaces 0x10 and 0x20, and the
        // value test on the single entry with words 1 and 2.
        plat::doc_save(
            "card",
            {{"interfaces", {{{"ifh", 0x10}, {"pm_type", 4}}, {{"ifh", 0x20}, {"pm_type", 5}}}},
             {"ifsubsys", {{{"word1", 1}, {"word2", 2}, {"answer0", 7}, {"answer1", 9}}}}});
    }
};

TEST_F(ListedTypes, OperationalDataListing)
{
    // Types 15 and 203 are listed with no interface given. Type 25 also depends on the interface
    // and the parent: 0x10 (pm_type 4) is listed, the same interface under parent 82 is not, and
    // neither is 0x20 (pm_type 5).
    struct {
        uint16_t type, parent;
        uint32_t ifh;
        bool want;
    } cases[] = {{15, 0, 0, true},    {203, 0, 0, true},     {26, 0, 0, false},
                 {25, 0, 0x10, true}, {25, 82, 0x10, false}, {25, 0, 0x20, false}};
    for (auto &c : cases)
        EXPECT_EQ(qos_ea_edm_is_listed_intf_type(c.type, c.parent, c.ifh), c.want)
            << c.type << "/" << c.ifh;
}

TEST_F(ListedTypes, InterfaceSubsystemValue)
{
    uint32_t v = 0;
    qos_ea_get_ifsubsys_value(1, 2, &v);
    // The result is the entry's answer1, not its answer0 of 7.
    EXPECT_EQ(v, 9u);
    qos_ea_get_ifsubsys_value(1, 3, &v);
    // No entry has words 1 and 3. The output is overwritten with all ones, so the 9 from the call
    // before does not linger.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    plat::fault_set("lda_ifsubsys_get_info", plat::fault_mode::once);
    qos_ea_get_ifsubsys_value(1, 2, &v);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // A null output must be tolerated; there is nothing to check afterwards.
    qos_ea_get_ifsubsys_value(1, 2, nullptr);
}

TEST(PolicyClassNames, ComparesPolicyAndInstanceNames)
{
    qos_ea_init_data_hdr a{}, b{};
    strcpy(a.policy_name, "pm1");
    strcpy(b.policy_name, "pm1");
    EXPECT_TRUE(qos_ea_policy_class_names_equal(&a, &b));
    // The policy names still match here, so the instance name alone makes the headers differ until
    // both carry it.
    strcpy(b.instance_name, "spi");
    EXPECT_FALSE(qos_ea_policy_class_names_equal(&a, &b));
    strcpy(a.instance_name, "spi");
    EXPECT_TRUE(qos_ea_policy_class_names_equal(&a, &b));
    // Names that fill their whole field without a terminator are compared within it.
    memset(a.policy_name, 'x', sizeof a.policy_name);
    memset(b.policy_name, 'x', sizeof b.policy_name);
    EXPECT_TRUE(qos_ea_policy_class_names_equal(&a, &b));
    EXPECT_FALSE(qos_ea_policy_class_names_equal(&a, nullptr));
}

TEST(CapsTarget, FillKeepsTheMemberFields)
{
    qos_ea_caps_tgt_info tgt{};
    // These member fields belong to the caller. The fill below must leave them as they are while
    // it sets the rest.
    tgt.ifh = 0x55;
    tgt.uidb_index = 7;
    tgt.mbr_count = 2;
    qos_ea_member_info members[2] = {};
    tgt.member_info = members;
    tgt.keep_failed_members = 1;
    qos_ea_init_data_hdr hdr{};
    hdr.intf_type = 25;
    strcpy(hdr.policy_name, "pm");
    uint8_t extra[QOS_EA_CAPS_ADD_EXTRA_SIZE];
    memset(extra, 0x5a, sizeof extra);
    if_qos rec{};
    // Only the address of handle is compared, so it needs no value.
    int handle;
    qos_ea_fill_caps_add_params(&tgt, &rec, &hdr, 1, 100000, extra, &handle, 1, 1, 0, 82, nullptr);
    EXPECT_EQ(tgt.if_qos, &rec);
    EXPECT_EQ(tgt.dir, 1u);
    EXPECT_EQ(tgt.intf_kbps, 100000u);
    EXPECT_EQ(tgt.policy_handle, &handle);
    EXPECT_EQ(tgt.is_subif, 1u);
    EXPECT_EQ(tgt.is_subscriber_parent, 1);
    EXPECT_EQ(tgt.intf_type, 82) << "the given interface kind, not the header's";
    EXPECT_EQ(memcmp(tgt.init_data, &hdr, sizeof hdr), 0);
    // Spot check that the extra bytes arrived, using the fill pattern set above.
    EXPECT_EQ(tgt.caps_add_extra[31], 0x5a);
    EXPECT_EQ(tgt.ifh, 0x55u);
    EXPECT_EQ(tgt.uidb_index, 7);
    EXPECT_EQ(tgt.mbr_count, 2u);
    EXPECT_EQ(tgt.member_info, members);
    EXPECT_EQ(tgt.keep_failed_members, 1u);
    qos_ea_fill_caps_add_params(nullptr, &rec, &hdr, 1, 0, extra, nullptr, 0, 0, 0, 0, nullptr);
}

TEST(CapsTarget, MemberBundleDatabaseInterface)
{
    // Both members carry 0x99 as their fourth field, so the type alone decides: a port answers
    // with its own 0x10, a bundle member with 0x99.
    qos_ea_member_info port{0x10, QOS_EA_MBR_TYPE_PORT, 3, 0x99, 0, nullptr, 0, {}};
    qos_ea_member_info member{0x11, QOS_EA_MBR_TYPE_BUNDLE_MEMBER, 1, 0x99, 0, nullptr, 0, {}};
    EXPECT_EQ(qos_ea_member_bsdb_ifh(&port), 0x10u);
    EXPECT_EQ(qos_ea_member_bsdb_ifh(&member), 0x99u);
}

} // namespace
