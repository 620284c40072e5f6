// The attach tests' fixture: a fresh runtime directory with an attach_card opened in it, and on
// demand the agent's connection to the micro-IDB server and the rest of an attaching agent.
#pragma once

#include <gtest/gtest.h>

#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/policy_links.h"
#include "platform/evm/evm.h"
#include "platform/uidb/uidb.h"
#include "tests/attach/attach_card.h"
#include "tests/support/runtime_fixture.h"

namespace attach_test
{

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
