// PWHE coexistence configuration: start-up reads, notifications, the checkpoint record, and the
// two operations that apply it.
#include "tests/core/chkpt_fixture.h"

#include <string>

#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_main.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "platform/evm/evm.h"
#include "platform/sysdb/sysdb.h"

namespace
{

using chkpt_test::ChkptFixture;

// Item paths differ only in the node part: "all" addresses the whole system, while "2048" is the
// decimal form of the node_id 0x800 that SetUp stores in the card document. The two must change
// together, or the node item would no longer be found.
const std::string ROOT = "/cfg/gl/prm/qos-mode/";
const std::string ALL_EGRESS = ROOT + "node/all/pwhe/sub/egress";
const std::string ALL_INGRESS = ROOT + "node/all/pwhe/sub/ingress";
const std::string MY_EGRESS = ROOT + "node/2048/pwhe/sub/egress";

// Runs each test against an empty sysdb, a card with a known node id and a fresh event manager.
// TearDown undoes this in reverse order, so the PWHE database goes before the event manager, and
// the base fixture goes last.
class PwheCoexist : public ChkptFixture
{
  protected:
    void SetUp() override
    {
        ChkptFixture::SetUp();
        plat::doc_save("card", {{"node", {{"node_id", "0x800"}, {"name", "0/0/CPU0"}}}});
        plat::sysdb_reset();
        // Zero selects the cold-start path, where the configuration init reads sysdb; the restart
        // test sets the flag again itself.
        checkpoint_exists = 0;
        qos_ea_evm = event_manager_create(nullptr, "/dev/pwhe_coexist_test", 0, 0);
        ASSERT_NE(qos_ea_evm, nullptr);
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
    }
    void TearDown() override
    {
        qos_ea_pwhe_db_destroy();
        plat::sysdb_reset();
        event_manager_destroy(qos_ea_evm);
        qos_ea_evm = nullptr;
        checkpoint_exists = 0;
        ChkptFixture::TearDown();
    }
    // Returns the checkpointed pair as (ingress, egress): the word at byte 0 matches
    // pwhe_coexist_cfg[0] and the word at byte 4 matches pwhe_coexist_cfg[1].
    static std::pair<uint32_t, uint32_t> saved()
    {
        auto rec = stored(QOS_EA_CHKPT_TBL_PWHE_CFG, pwhe_coexist_cfg_chkpt_recid);
        return {at<uint32_t>(rec, 0), at<uint32_t>(rec, 4)};
    }
    // The notification points at this function's own copy of the value, which lives only until the
    // handler returns.
    static void notify(const char *tuple, uint32_t kind, uint32_t value)
    {
        sysdb_notification_t n{tuple, kind, &value};
        qos_ea_pwhe_coexist_cfg_notify(nullptr, &n, nullptr);
    }
};

TEST_F(PwheCoexist, StartUpReadsTheNodeItemWhenNoAllNodesItemExists)
{
    // Egress has only a node item and ingress only an all-nodes item, so one init covers both
    // sources.
    plat::sysdb_set(MY_EGRESS, 2);
    plat::sysdb_set(ALL_INGRESS, 1);
    ASSERT_EQ(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
    EXPECT_EQ(pwhe_coexist_cfg[0], 1u);
    EXPECT_EQ(pwhe_coexist_cfg[1], 2u);
    EXPECT_EQ(saved(), std::make_pair(1u, 2u));
}

TEST_F(PwheCoexist, AbsentItemsReadAsDisabledAndAreStillSaved)
{
    ASSERT_EQ(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
    EXPECT_EQ(pwhe_coexist_cfg[1], 0u);
    // saved() looks the record up by this id, so it has to be assigned before the contents are
    // compared.
    ASSERT_NE(pwhe_coexist_cfg_chkpt_recid, 0u);
    EXPECT_EQ(saved(), std::make_pair(0u, 0u));
}

TEST_F(PwheCoexist, AfterARestartTheCheckpointStandsAndNothingIsRead)
{
    plat::sysdb_set(ALL_EGRESS, 2);
    ASSERT_EQ(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
    restart(); // the replay of table 3 restores the values
    plat::sysdb_reset();
    // Sysdb now says 1 while the checkpoint holds 2, so the final value shows which source was
    // used.
    plat::sysdb_set(ALL_EGRESS, 1);
    checkpoint_exists = exists_;
    ASSERT_EQ(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
    EXPECT_EQ(pwhe_coexist_cfg[1], 2u);
}

TEST_F(PwheCoexist, StartUpFailsWithoutANodeId)
{
    // Replaces the whole card document with an empty object, which removes the node_id.
    plat::doc_save("card", plat::json::object());
    EXPECT_NE(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
}

TEST_F(PwheCoexist, NotificationsApplyOnlyWhileNoPwheInterfaceHasAPolicy)
{
    ASSERT_EQ(qos_ea_pwhe_coexist_cfg_init(), QOS_EA_OK);
    notify(ALL_EGRESS.c_str(), SYSDB_NOTIF_SET, 2);
    EXPECT_EQ(pwhe_coexist_cfg[1], 2u);
    EXPECT_EQ(saved().second, 2u);
    notify(ALL_INGRESS.c_str(), SYSDB_NOTIF_SET, 1);
    notify(ALL_INGRESS.c_str(), SYSDB_NOTIF_DELETED, 0);
    EXPECT_EQ(pwhe_coexist_cfg[0], 0u);
    notify(ALL_INGRESS.c_str(), SYSDB_NOTIF_CREATED, 7);
    EXPECT_EQ(pwhe_coexist_cfg[0], 0u) << "a creation alone changes nothing";
    sysdb_notification_t no_value{ALL_EGRESS.c_str(), SYSDB_NOTIF_SET, nullptr};
    qos_ea_pwhe_coexist_cfg_notify(nullptr, &no_value, nullptr);
    EXPECT_EQ(pwhe_coexist_cfg[1], 2u) << "a set without a value is ignored";

    pwhe_db_t *db = nullptr;
    // One database entry is enough to block changes: the egress set to 1 below leaves both the
    // live and the saved value at 2.
    ASSERT_EQ(qos_ea_pwhe_db_new(8, 0x7000, 1, 1, &db), QOS_EA_OK);
    notify(ALL_EGRESS.c_str(), SYSDB_NOTIF_SET, 1);
    EXPECT_EQ(pwhe_coexist_cfg[1], 2u);
    EXPECT_EQ(saved().second, 2u);
}

TEST_F(PwheCoexist, ResolverFlagsLoseTheirEgressBitOnlyForSubInterfacesInModeOne)
{
    if_qos rec{};
    rec.pwhe_ifh = 0x7000;
    rec.dir = 1;
    const struct {
        // Only mode 1 with a nonzero parent clears bit 0x10, giving 0x7f - 0x10 = 0x6f. A parent
        // of 0 is the main interface and keeps the bit, as do modes 0 and 2 even with a parent.
        uint32_t mode, parent, expected;
    } cases[] = {{1, 0x7000, 0x6f}, {1, 0, 0x7f}, {2, 0x7000, 0x7f}, {0, 0x7000, 0x7f}};
    for (const auto &c : cases) {
        pwhe_coexist_cfg[1] = c.mode;
        rec.parent_ifh = c.parent;
        uint32_t flags = 0x7f;
        qos_ea_pwhe_adjust_resolver_flags(&rec, &flags);
        EXPECT_EQ(flags, c.expected) << "mode " << c.mode << " parent " << c.parent;
    }
}

} // namespace
