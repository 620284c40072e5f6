// The interface-attribute client: the bandwidth query, the inconsistency bits, and the
// notification callback's handling of records it does not follow, of records too short to
// chain, and of records that arrive while a policy modification runs or a server is down.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_bw_notify.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/im/imc_attr.h"
#include "platform/log/capture.h"
#include "platform/sysmgr/sysmgr.h"
#include "tests/core/chkpt_fixture.h"
#include "tests/support/agent_state.h"

namespace
{
namespace bw_notify_test_local
{

constexpr uint32_t PORT_A = 0x1000;
constexpr uint32_t PORT_B = 0x1040;
constexpr uint32_t BUNDLE_SUB = 0x2010;
constexpr uint32_t UNMAPPED = 0x1080; // not in the port-mapping database yet
constexpr uint32_t SAT_MAIN = 0x3000; // a satellite reached over PORT_A as its ICL
constexpr uint32_t SAT_VPORT = 5;
constexpr uint32_t WORD_UNMAPPED = 3;
constexpr uint32_t WORD_A = 1;
constexpr uint32_t WORD_B = 2;

uint32_t speed_of(uint32_t word, uint32_t vport = 0)
{
    return qos_util_get_port_kbps(tsr_np_lib_get_subslot(word), tsr_np_lib_get_ifsubinst(word),
                                  tsr_np_lib_get_ifsubinst_port(word), vport, 1);
}

// A notification of chained records as the attribute service lays them out.
struct notification {
    std::vector<imc_attr_notif> recs;
    std::vector<imc_attr_value> attrs;
    std::vector<uint32_t> values;

    notification(std::initializer_list<std::pair<uint32_t, uint16_t>> items, uint32_t kbps)
        : recs(items.size()), attrs(items.size()), values(items.size(), kbps)
    {
        size_t i = 0;
        for (auto [ifh, attr] : items) {
            recs[i].record_len = sizeof(imc_attr_notif);
            recs[i].type = IMC_ATTR_NOTIF_VALUES;
            recs[i].ifh = ifh;
            recs[i].attr = &attrs[i];
            attrs[i].id = attr;
            attrs[i].len = sizeof(uint32_t);
            attrs[i].value = &values[i];
            i++;
        }
        recs[0].count = uint32_t(items.size());
    }
    void deliver() { qos_bw_change_notify_cb(nullptr, recs.data()); }
};

class BwNotify : public chkpt_test::ChkptFixture
{
  protected:
    void SetUp() override
    {
        chkpt_test::ChkptFixture::SetUp();
        plat::json ifs = plat::json::array();
        ifs.push_back({{"ifh", PORT_A},
                       {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                       {"port", WORD_A},
                       {"bandwidth_kbps", 1000000}});
        ifs.push_back({{"ifh", PORT_B}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", WORD_B}});
        ifs.push_back({{"ifh", UNMAPPED}, {"pm_type", 0}, {"port", WORD_UNMAPPED}});
        ifs.push_back({{"ifh", SAT_MAIN},
                       {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN},
                       {"port", WORD_B},
                       {"satellite", true},
                       {"sat_vport", SAT_VPORT},
                       {"icl_ifh", PORT_A}});
        ifs.push_back({{"ifh", BUNDLE_SUB},
                       {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUB},
                       {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        ASSERT_EQ(bsdb_tables_init(), 0u);
        agent_test::reset_agent_state(); // every server up
        qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    }
    void TearDown() override
    {
        agent_test::reset_agent_state();
        qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
        qos_bw_notify_replay_deferred();
        plat::im_attr_reset();
        plat::sysmgr_set_imdr_state(0);
        bsdb_tables_destroy(); // the port speeds go with the port records
        chkpt_test::ChkptFixture::TearDown();
    }
};

TEST_F(BwNotify, BandwidthQueryAnswersTheReportedValueAndRefusesWhatItCannotAsk)
{
    uint32_t kbps = 7, status = 9;
    EXPECT_EQ(qos_get_im_attr_bw_info(1, &PORT_A, &kbps, &status), 0u);
    EXPECT_EQ(kbps, 1000000u);
    EXPECT_EQ(status, 0u);

    // No value for the interface: the code, and the output untouched.
    kbps = 7;
    EXPECT_EQ(qos_get_im_attr_bw_info(1, &PORT_B, &kbps, &status), IM_ATTR_NO_VALUE);
    EXPECT_EQ(kbps, 7u);

    // A bundle sub-interface is refused without asking the service.
    plat::fault_set("im_attr_get2", plat::fault_mode::always);
    EXPECT_EQ(qos_get_im_attr_bw_info(1, &BUNDLE_SUB, &kbps, &status), QOS_EA_ERR_INVALID);
    EXPECT_NE(qos_get_im_attr_bw_info(1, &PORT_A, &kbps, &status), 0u);
    plat::fault_clear_all();

    // A reported change is what the next query answers.
    std::string err;
    (void)plat::im_attr_notify(PORT_A, 400000, &err);
    EXPECT_EQ(qos_get_im_attr_bw_info(1, &PORT_A, &kbps, &status), 0u);
    EXPECT_EQ(kbps, 400000u);
}

// The interest is registered per interface type; one refused type fails the registration with
// its own code and the message naming the per-type step. A later registration succeeds.
TEST_F(BwNotify, RegistrationRefusedForOneTypeReturnsItsCode)
{
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/bw-notify-test", 0x3800003e, 0);
    ASSERT_NE(evm, nullptr);
    const uint32_t code = IM_ATTR_NO_VALUE;
    plat::fault_set("imc_attr_register_entry", plat::fault_mode::once, 3, code);
    EXPECT_EQ(qos_im_attr_register(evm), code);
    bool logged = false;
    for (const std::string &l : plat::log_lines("syslog"))
        logged |= l.find("QoS EA initialization im attribute library register 1 failed: ") !=
                  std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(qos_im_attr_register(evm), QOS_EA_OK);
    plat::im_attr_reset();
    event_manager_destroy(evm);
}

TEST_F(BwNotify, InconsistencyBitFollowsStepCauseAndSubscriber)
{
    struct row {
        uint32_t step, cause;
        bool subscriber;
        uint32_t bit;
    };
    const row rows[] = {
        {0, QOS_BW_CAUSE_ANCP, false, 0x100},
        {1, QOS_BW_CAUSE_ANCP, false, 0x400},
        {2, QOS_BW_CAUSE_INTF_BW, false, 0x1000},
        {0, QOS_BW_CAUSE_BUNDLE_BW, false, 0x800},
        {3, QOS_BW_CAUSE_PORT_SHAPER, false, 0x200000},
        {2, QOS_BW_CAUSE_PWHE_MBR, false, 0x4000000},
        {1, QOS_BW_CAUSE_ANCP, true, 0x40000},
        {3, 4, false, 0x800000},
        {0, 6, false, 0},
        {4, QOS_BW_CAUSE_INTF_BW, false, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(qos_ea_show_err_bit(r.step, r.cause, r.subscriber), r.bit)
            << r.step << " " << r.cause << " " << r.subscriber;

    if_qos rec{}, partner{};
    rec.show_err_flag = 0x10;
    qos_ea_set_show_err_rc_and_flag(QOS_BW_STEP_TM, QOS_BW_CAUSE_INTF_BW, 0x42, &rec, &partner, 0,
                                    bng_params{});
    EXPECT_EQ(uint32_t(rec.show_err_flag), 0x1010u);
    EXPECT_EQ(uint32_t(rec.show_err_rc), 0x42u);
    EXPECT_EQ(uint32_t(partner.show_err_flag), 0x1000u);
}

TEST_F(BwNotify, RecordsBehindOneOfAnotherAttributeAreStillProcessed)
{
    notification n({{PORT_A, 27}, {PORT_B, IMC_ATTR_BANDWIDTH}}, 10000000);
    n.deliver();
    EXPECT_EQ(speed_of(WORD_B), 10000000u);
    EXPECT_EQ(speed_of(WORD_A), 0u);
}

// A satellite main port's speed is kept under its virtual port on its ICL's port; a plain port
// behind it in the same notification is its own port again, with no virtual port.
TEST_F(BwNotify, ASatelliteMainPortIsKeptUnderItsVirtualPortOnItsIcl)
{
    notification({{SAT_MAIN, IMC_ATTR_BANDWIDTH}, {PORT_B, IMC_ATTR_BANDWIDTH}}, 10000000)
        .deliver();
    EXPECT_EQ(speed_of(WORD_A, SAT_VPORT), 10000000u);
    EXPECT_EQ(speed_of(WORD_A), 0u);
    EXPECT_EQ(speed_of(WORD_B, SAT_VPORT), 0u);
    EXPECT_EQ(speed_of(WORD_B), 10000000u);
}

TEST_F(BwNotify, ARecordTooShortToLeadToTheNextEndsTheNotification)
{
    notification n({{PORT_A, IMC_ATTR_BANDWIDTH}, {PORT_B, IMC_ATTR_BANDWIDTH}}, 10000000);
    n.recs[0].record_len = 8;
    n.deliver();
    EXPECT_EQ(speed_of(WORD_A), 0u);
    EXPECT_EQ(speed_of(WORD_B), 0u);
}

// An interface the port-mapping database does not know yet is waited for (100 ms at a time, at
// most ten looks) only while the node restores its interfaces; then it is processed as it is.
TEST_F(BwNotify, UnmappedInterfaceIsWaitedForOnlyDuringARestore)
{
    plat::set_fake_clock(true);
    uint64_t t0 = plat::now_ms();
    notification({{UNMAPPED, IMC_ATTR_BANDWIDTH}}, 10000000).deliver();
    EXPECT_EQ(plat::now_ms(), t0);
    EXPECT_EQ(speed_of(WORD_UNMAPPED), 10000000u);

    plat::sysmgr_set_imdr_state(1);
    notification({{UNMAPPED, IMC_ATTR_BANDWIDTH}}, 20000000).deliver();
    EXPECT_EQ(plat::now_ms() - t0, 900u);
    EXPECT_EQ(speed_of(WORD_UNMAPPED), 20000000u);
}

TEST_F(BwNotify, RecordsDuringAModificationWaitForItsEnd)
{
    qos_ea_set_state(QOS_EA_ST_MDF_ALL_UP);
    notification({{PORT_A, IMC_ATTR_BANDWIDTH}}, 10000000).deliver();
    notification({{PORT_A, IMC_ATTR_BANDWIDTH}}, 40000000).deliver();
    EXPECT_EQ(speed_of(WORD_A), 0u);
    EXPECT_EQ(qos_ea_get_state(), uint32_t(QOS_EA_ST_MDF_IIR_DOWN));
    EXPECT_EQ(qos_bw_notify_deferred_count(), 1u);

    // Still modifying: nothing runs yet.
    qos_bw_notify_replay_deferred();
    EXPECT_EQ(speed_of(WORD_A), 0u);

    // Over: the latest value is applied, then the next notification finds nothing waiting.
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    notification({{PORT_B, IMC_ATTR_BANDWIDTH}}, 10000000).deliver();
    EXPECT_EQ(speed_of(WORD_A), 40000000u);
    EXPECT_EQ(speed_of(WORD_B), 10000000u);
    EXPECT_EQ(qos_bw_notify_deferred_count(), 0u);
}

// A server down after the agent was in sync: the record waits (its programming would fail and,
// the speed stored, nothing would try it again) and is handed over once the servers are back. At
// a start, before the servers were ever up, records are taken at once.
TEST_F(BwNotify, RecordsWhileAServerIsDownInSyncWaitForItsReturn)
{
    prm_up = 0;
    notification({{PORT_A, IMC_ATTR_BANDWIDTH}}, 10000000).deliver();
    notification({{PORT_A, IMC_ATTR_BANDWIDTH}}, 40000000).deliver();
    EXPECT_EQ(speed_of(WORD_A), 0u);
    EXPECT_EQ(qos_bw_notify_deferred_count(), 1u);
    qos_bw_notify_replay_deferred();
    EXPECT_EQ(speed_of(WORD_A), 0u);

    prm_up = 1;
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    qos_bw_notify_replay_deferred();
    EXPECT_EQ(speed_of(WORD_A), 40000000u);
    EXPECT_EQ(qos_bw_notify_deferred_count(), 0u);

    qos_ea_set_state(QOS_EA_ST_INITIALIZING);
    prm_up = 0;
    notification({{PORT_B, IMC_ATTR_BANDWIDTH}}, 10000000).deliver();
    EXPECT_EQ(speed_of(WORD_B), 10000000u);
}

} // namespace bw_notify_test_local
} // namespace
