// The agent as a dispatch test needs it in-process: the process-wide tables (and, when asked,
// the debug items) made once per test program, and then, per test, the interface manager's
// control connection bound, every server up, the state machine in sync and the log empty.
//
// Keeps nothing of its own beyond the once-only flags. Header-only: a test program that includes
// it links the agent's core, stores and process libraries. Call both through
// ASSERT_NO_FATAL_FAILURE so that a failed step stops the fixture's SetUp.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc.h"
#include "platform/log/capture.h"
#include "platform/log/debug.h"

namespace agent_test
{

// The tables, and the debug items when with_debug; each made once in the program's life.
inline void agent_init_once(bool with_debug)
{
    static bool debug_once = false;
    static bool api_once = false;
    if (with_debug && !debug_once) {
        ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
        debug_once = true;
    }
    if (!api_once) {
        ASSERT_EQ(qos_util_api_init(), 0u);
        api_once = true;
    }
}

// Error debugging on, a fresh interface manager bound as the agent's control server, every
// server up and the agent in sync, with nothing logged yet.
inline void agent_ready_in_sync()
{
    debug_set_item("/debug/qos-ea/error", true);
    plat::im_reset();
    uint32_t qos_service = 10;
    ASSERT_EQ(imc_control_server_bind(&qos_service, IMC_SCOPE_LC, &qos_ea_imc_conn_ctx), 0);
    qos_ea_imc_cb_handle = 7;
    qos_ea_sm_set_ops(nullptr);
    qos_ea_sm_init(nullptr);
    prm_up = uidb_up = np_up = 1;
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plat::log_clear();
}

// The other half: the defer list emptied, the records a test filed taken out of the store and
// freed, the control connection unbound and the interface manager reset.
inline void agent_release(std::vector<if_qos *> &recs)
{
    qos_ea_defer_init();
    for (if_qos *r : recs) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    recs.clear();
    imc_control_server_unbind(qos_ea_imc_conn_ctx);
    qos_ea_imc_conn_ctx = nullptr;
    plat::im_reset();
}

} // namespace agent_test
