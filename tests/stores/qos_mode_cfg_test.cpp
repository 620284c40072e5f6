// QoS mode configuration: start-up reads, the checkpoint, and the two notifications with the
// aggregate bundle mode's re-programming.
#include "tests/core/chkpt_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/changes/qos_ea_agg_bundle_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "platform/evm/evm.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"

// The bandwidth services of change handling, as this test wants them.
std::vector<uint32_t> g_reprogrammed;
// 0 means that no bundle fails, which works because no test uses 0 as a bundle handle.
uint32_t g_failing_bundle;

uint32_t qos_get_im_attr_bw_info(uint32_t count, const uint32_t *ifhs, uint32_t *kbps,
                                 uint32_t *status)
{
    if (count != 1 || ifhs[0] == g_failing_bundle)
        return QOS_EA_ERR_INVALID;
    // The rate is derived from the handle, so a test can tell which bundle it belongs to: 0x100,
    // which is 256, gives 2560 kbps.
    kbps[0] = ifhs[0] * 10;
    status[0] = 0;
    return QOS_EA_OK;
}

qos_rc qos_ea_handle_bundle_bw_change(uint32_t ifh, uint32_t bw_kbps)
{
    // Handle and rate are stored one after the other, so every re-programmed bundle takes two
    // elements and the order of the calls can be checked.
    g_reprogrammed.push_back(ifh);
    g_reprogrammed.push_back(bw_kbps);
    return QOS_EA_OK;
}

namespace
{

using chkpt_test::ChkptFixture;

const std::string ROOT = PRM_QOSMODE_CFG_ROOT;
const std::string AGG = ROOT + QOS_MODE_AGG_BUNDLE_ITEM;
const std::string POL = ROOT + QOS_MODE_BUNDLE_AGG_POLICER_ITEM;

// Tests set items in the database, start the configuration with init() and play a restart with
// restart() plus checkpoint_exists. Notifications arrive either through the event loop with
// run_loop() or by a direct call of the handler with notify().
class QosMode : public ChkptFixture
{
  protected:
    void SetUp() override
    {
        ChkptFixture::SetUp();
        plat::sysdb_reset();
        plat::log_clear();
        // Each test begins as a first start; a test that wants a restart sets this from exists_
        // after restart().
        checkpoint_exists = 0;
        g_reprogrammed.clear();
        g_failing_bundle = 0;
        evm_ = event_manager_create(nullptr, "/dev/qos_mode_test", 0, 0);
        ASSERT_NE(evm_, nullptr);
    }
    void TearDown() override
    {
        // The database is reset while the event manager that init() bound it to still exists.
        plat::sysdb_reset();
        event_manager_destroy(evm_);
        checkpoint_exists = 0;
        ChkptFixture::TearDown();
    }
    static uint32_t saved(uint32_t tbl, uint64_t recid)
    {
        return at<uint32_t>(stored(tbl, recid), 0);
    }
    // Start-up as the agent runs it: change handling follows the aggregate bundle mode.
    qos_rc init() { return qos_ea_init_qos_mode_cfg(evm_, qos_ea_mode_notify_agg_bundle); }
    // Runs the loop until the queued notifications have been handled.
    void run_loop()
    {
        event_context_t ctx{};
        ctx.evm = evm_;
        ASSERT_EQ(event_block(&ctx), 0);
        ASSERT_EQ(zel_event_dispatch(&ctx, 0), 0);
    }
    static void notify(void (*fn)(sysdb_connection_t *, const sysdb_notification_t *, void *),
                       uint32_t kind)
    {
        // The value is 1 for every kind, even for a deletion, so a handler that went by the value
        // instead of the kind would be caught.
        uint32_t one = 1;
        sysdb_notification_t n{"item", kind, &one};
        fn(nullptr, &n, nullptr);
    }
    event_mgr_t *evm_ = nullptr;
};

TEST_F(QosMode, FirstStartWithoutItemsSavesBothModesOff)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    EXPECT_EQ(agg_bundle_mode, 0u);
    EXPECT_EQ(bundle_agg_policer_cfg, 0u);
    // Off is written to the checkpoint too and is not just left out, so that a restart has a saved
    // value to replay.
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid), 0u);
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, bundle_agg_policer_mode_chkpt_recid),
              0u);
}

TEST_F(QosMode, ConfiguredItemsAreReadAndSurviveARestartWithoutBeingReadAgain)
{
    plat::sysdb_set(AGG, 1);
    plat::sysdb_set(POL, 1);
    ASSERT_EQ(init(), QOS_EA_OK);
    EXPECT_EQ(agg_bundle_mode, 1u);
    EXPECT_EQ(bundle_agg_policer_cfg, 1u);

    plat::sysdb_reset();
    restart(); // the replay of tables 4 and 13 sets both
    plat::sysdb_delete(AGG);
    checkpoint_exists = exists_;
    // The missing item does not show in the mode yet, because the test ends before
    // qos_ea_qos_mode_apply_pending() runs.
    ASSERT_EQ(init(), QOS_EA_OK);
    EXPECT_EQ(agg_bundle_mode, 1u); // the checkpoint wins over the database at a restart
    EXPECT_EQ(bundle_agg_policer_cfg, 1u);
}

TEST_F(QosMode, ARestartFollowsAConfigurationChangedWhileTheAgentWasDown)
{
    plat::sysdb_set(AGG, 1);
    ASSERT_EQ(init(), QOS_EA_OK);
    ASSERT_EQ(agg_bundle_mode, 1u);
    ASSERT_EQ(bundle_agg_policer_cfg, 0u);

    // Both items change while the agent is down; their notifications die with it.
    restart();
    plat::sysdb_delete(AGG);
    plat::sysdb_set(POL, 1);
    checkpoint_exists = exists_;
    // Cleared so that the single syslog line expected below can only come from the second start.
    plat::log_clear();
    agg_bundle_db =
        static_cast<uint32_t *>(calloc(qos_ea_engine_get_num_lag_ids(), sizeof(uint32_t)));
    // A bundle must be present, or the empty g_reprogrammed below would prove nothing. The table
    // is indexed by LAG id, and zero elements are free.
    agg_bundle_db[2] = 0x200;
    ASSERT_EQ(init(), QOS_EA_OK);
    EXPECT_EQ(agg_bundle_mode, 1u) << "nothing is re-programmed before the agent is ready";
    EXPECT_TRUE(g_reprogrammed.empty());
    // The policer mode keeps its replayed value until a reload, and says so.
    EXPECT_EQ(bundle_agg_policer_cfg, 0u);
    auto sys = plat::log_lines("syslog");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_NE(sys[0].find("Bundle aggregate policer mode enabled.LC reboot required"),
              std::string::npos);

    // Ready: the aggregate bundle mode follows the configuration as its notification would.
    qos_ea_qos_mode_apply_pending();
    EXPECT_EQ(agg_bundle_mode, 0u);
    // Turning the mode off programs the bundle with bandwidth 0 and not with the 5120 kbps the
    // query would have given.
    EXPECT_EQ(g_reprogrammed, (std::vector<uint32_t>{0x200, 0}));
    // Were the record still 1, the next restart would bring the old mode back.
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid), 0u);
    EXPECT_EQ(bundle_agg_policer_cfg, 0u);
    g_reprogrammed.clear();
    qos_ea_qos_mode_apply_pending(); // once only
    EXPECT_TRUE(g_reprogrammed.empty());
}

TEST_F(QosMode, ANotificationBeforeTheAgentIsReadyWinsOverTheRestartComparison)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    restart();
    plat::sysdb_set(AGG, 1);
    checkpoint_exists = exists_;
    ASSERT_EQ(init(), QOS_EA_OK);
    plat::sysdb_delete(AGG);
    run_loop();
    // The restart saw 0 saved and 1 configured, so a change to 1 was waiting. The deletion handled
    // by the loop is newer, and applying the older difference after it would wrongly end at 1.
    qos_ea_qos_mode_apply_pending();
    EXPECT_EQ(agg_bundle_mode, 0u);
}

TEST_F(QosMode, StartUpFailures)
{
    // With the fake clock the waits between attempts cost no real time and can be measured
    // exactly: eleven attempts have ten waits between them.
    plat::set_fake_clock(true);
    plat::fault_set("sysdb_library_absent", plat::fault_mode::always);
    uint64_t t0 = plat::now_ms();
    EXPECT_EQ(init(), SYSDB_ERR_NO_LIBRARY);
    EXPECT_EQ(plat::now_ms() - t0, 10 * QOS_MODE_BIND_RETRY_MS); // 11 attempts, one second apart
    EXPECT_EQ(store_last_err_trace(), TR_QMODE_BIND);
    plat::fault_clear_all();

    // Returns the configuration to its state before start-up, so that init() can run again within
    // the same test.
    qos_mode_cfg_reset();
    plat::fault_set("sysdb_bind", plat::fault_mode::once); // a failed first attempt is retried
    EXPECT_EQ(init(), QOS_EA_OK);

    qos_mode_cfg_reset();
    plat::fault_set("sysdb_item_get", plat::fault_mode::once);
    EXPECT_EQ(init(), SYSDB_ERR_INJECTED);
    EXPECT_EQ(store_last_err_trace(), TR_QMODE_ITEM_GET);

    qos_mode_cfg_reset();
    // The fault stays on because both modes are saved during start-up and both saves have to fail.
    plat::fault_set("chkpt_save", plat::fault_mode::always); // reported, not fatal
    EXPECT_EQ(init(), QOS_EA_OK);
    EXPECT_EQ(store_last_err_trace(), TR_QMODE_INIT_SAVE_AGG_POLICER)
        << "the policer mode's save is the last";
}

TEST_F(QosMode, NotificationsArriveOnTheAgentsLoop)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    plat::sysdb_set(AGG, 1);
    EXPECT_EQ(agg_bundle_mode, 0u); // not before the loop runs
    run_loop();
    EXPECT_EQ(agg_bundle_mode, 1u);
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid), 1u);

    plat::sysdb_delete(POL); // absent already: nothing to tell
    plat::sysdb_set(POL, 1);
    run_loop();
    EXPECT_EQ(bundle_agg_policer_cfg, 1u);
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, bundle_agg_policer_mode_chkpt_recid),
              1u);
}

TEST_F(QosMode, AggregateBundleModeChanges)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    // The notification carries the value 1 but is neither a creation nor a deletion, so it must
    // not turn the mode on.
    notify(qos_ea_mode_notify_agg_bundle, SYSDB_NOTIF_SET); // neither created nor deleted
    EXPECT_EQ(agg_bundle_mode, 0u);

    agg_bundle_db =
        static_cast<uint32_t *>(calloc(qos_ea_engine_get_num_lag_ids(), sizeof(uint32_t)));
    // Two bundles with free elements around them show that the walk skips zeros and goes on past a
    // gap.
    agg_bundle_db[1] = 0x100;
    agg_bundle_db[5] = 0x500;
    notify(qos_ea_mode_notify_agg_bundle, SYSDB_NOTIF_CREATED);
    // Bundles are handled in the order of the table, each with its own rate: 2560 kbps for 0x100
    // and 12800 for 0x500.
    EXPECT_EQ(g_reprogrammed, (std::vector<uint32_t>{0x100, 0x100 * 10, 0x500, 0x500 * 10}));

    g_reprogrammed.clear();
    notify(qos_ea_mode_notify_agg_bundle, SYSDB_NOTIF_CREATED); // no change
    EXPECT_TRUE(g_reprogrammed.empty());

    notify(qos_ea_mode_notify_agg_bundle, SYSDB_NOTIF_DELETED); // off: bandwidth 0
    EXPECT_EQ(g_reprogrammed, (std::vector<uint32_t>{0x100, 0, 0x500, 0}));
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid), 0u);
}

TEST_F(QosMode, FailedReprogrammingStillSavesTheModeInForce)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    agg_bundle_db =
        static_cast<uint32_t *>(calloc(qos_ea_engine_get_num_lag_ids(), sizeof(uint32_t)));
    agg_bundle_db[0] = 0x100;
    agg_bundle_db[1] = 0x200;
    agg_bundle_db[2] = 0x300;
    // The middle bundle fails in the bandwidth query, so it never reaches the change call, and the
    // walk stops before 0x300.
    g_failing_bundle = 0x200;
    notify(qos_ea_mode_notify_agg_bundle, SYSDB_NOTIF_CREATED);
    EXPECT_EQ(g_reprogrammed,
              (std::vector<uint32_t>{0x100, 0x100 * 10})); // the third is left alone
    EXPECT_EQ(store_last_err_trace(), TR_QMODE_BUNDLE_MODE_CHANGE);
    // The failure does not take the mode back. The first bundle already runs with it, and the
    // checkpoint has to agree with the value in memory.
    EXPECT_EQ(agg_bundle_mode, 1u);
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, agg_bundle_mode_chkpt_recid), 1u);
    bool reported = false;
    // The whole log is searched, so the check does not depend on what else is logged or in which
    // order.
    for (const std::string &line : plat::log_lines("syslog"))
        reported = reported || line.find("bundle mode change failed") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(QosMode, BundleAggregatePolicerModeNeedsAReload)
{
    ASSERT_EQ(init(), QOS_EA_OK);
    notify(qos_ea_cfg_notify_bundle_agg_policer, SYSDB_NOTIF_SET);
    // As with the other mode, a plain set is ignored even though its value is 1.
    EXPECT_EQ(bundle_agg_policer_cfg, 0u);
    notify(qos_ea_cfg_notify_bundle_agg_policer, SYSDB_NOTIF_CREATED);
    EXPECT_EQ(bundle_agg_policer_cfg, 1u);
    EXPECT_EQ(saved(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, bundle_agg_policer_mode_chkpt_recid),
              1u);
    auto lines = plat::log_lines("syslog");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Bundle aggregate policer mode enabled.LC reboot required"),
              std::string::npos);
    notify(qos_ea_cfg_notify_bundle_agg_policer, SYSDB_NOTIF_CREATED); // same value: reported only
    lines = plat::log_lines("syslog");
    // This also shows that a new line was written: without one, the last line would still be the
    // reboot message from the first creation.
    EXPECT_EQ(lines.back().find("reboot"), std::string::npos);
    EXPECT_TRUE(g_reprogrammed.empty()); // nothing is re-programmed
}

} // namespace
