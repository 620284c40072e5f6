// The attach tests' fixture: a fresh runtime directory with an attach_card opened in it, and on
// demand the agent's connection to the micro-IDB server and the rest of an attaching agent.
#pragma once

#include <gtest/gtest.h>

#include "agent/core/qos_ea_defer_ifq.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/stores/policy_links.h"
#include "platform/evm/evm.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb.h"
#include "tests/attach/attach_card.h"
#include "tests/support/runtime_fixture.h"

namespace attach_test
{

// The card's description of a satellite access port on NP 0 reached over a redundant ICL bundle
// (ICL 0x5900, LAG 9), a member of `bundle`.
inline plat::json sat_red_icl_port(uint32_t ifh, uint32_t bundle)
{
    return {{"ifh", ifh},
            {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL},
            {"im_type", 89},
            {"np", 0},
            {"channel_id", 0},
            {"port", 7},
            {"satellite", true},
            {"sat_vport", 12},
            {"icl_redundant", true},
            {"icl_ifh", 0x5900},
            {"icl_lag_id", 9},
            {"bundle_ifh", bundle},
            {"bandwidth_kbps", 1000000}};
}

// A fault observer: a server-down answer of the micro-IDB takes the server down for real, as a
// crash does.
inline void micro_idb_crashes(uint32_t code)
{
    if (code == QOS_EA_ERR_UIDB_DOWN)
        plat::srv_set_up("uidb", false);
}

// For its lifetime: micro_idb_crashes() observes the faults, and the defer list runs the agent's
// own work (at the server's return).
class micro_idb_crash_scope
{
  public:
    micro_idb_crash_scope()
    {
        qos_ea_defer_set_ops(&ops_);
        plat::fault_set_observer(micro_idb_crashes);
    }
    ~micro_idb_crash_scope()
    {
        plat::fault_set_observer(nullptr);
        qos_ea_defer_set_ops(nullptr);
    }
    micro_idb_crash_scope(const micro_idb_crash_scope &) = delete;
    micro_idb_crash_scope &operator=(const micro_idb_crash_scope &) = delete;

  private:
    qos_ea_defer_ops ops_ = qos_ea_defer_default_ops();
};

class AttachCard : public e2e::RuntimeDirTest, public attach_card
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        std::string err;
        ASSERT_TRUE(open(&err)) << err;
    }
    void TearDown() override
    {
        close();
        e2e::RuntimeDirTest::TearDown();
    }

    // The fake clock (the micro-IDB retries wait on it), the micro-IDB server up, and the agent's
    // connection to it on an event manager of the test's own, named `dev`.
    void connect_uidb(const char *dev)
    {
        plat::set_fake_clock(true);
        plat::srv_set_up("uidb", true);
        evm_ = event_manager_create(nullptr, dev, 0x3800003e, 0);
        ASSERT_NE(evm_, nullptr);
        ASSERT_EQ(rvp_uidb_mgr_open(evm_, 0, "korvane", &ignore_notif, 7, 0, &qos_ea_uidb_conn),
                  0u);
    }
    void disconnect_uidb()
    {
        qos_ea_uidb_conn = nullptr;
        if (evm_)
            event_manager_destroy(evm_);
        evm_ = nullptr;
    }
    static void ignore_notif(void *, const rvp_uidb_notif *) {}

    // An attaching agent: the mark-and-sweep table, every server up as the agent knows it, and
    // the micro-IDB connection.
    void open_agent(const char *dev)
    {
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        prm_up = uidb_up = np_up = 1;
        ASSERT_NO_FATAL_FAILURE(connect_uidb(dev));
    }
    // Undoes it; the servers' flags are left as a starting agent has them.
    void close_agent()
    {
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        disconnect_uidb();
        prm_up = uidb_up = 0;
        np_up = 1;
    }

    event_mgr_t *evm_ = nullptr;
};

} // namespace attach_test
