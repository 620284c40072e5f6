// The agent's process-wide state that a test may leave behind for the next test of the same
// program: the servers' readiness flags, the resolver's results and the interface records.
// ctest runs each test in a
// process of its own and hides such leftovers; a whole-program run (scripts/test.sh runs each
// program shuffled) does not. Fixtures call reset_agent_state() in SetUp, and before a TearDown
// that removes what the test attached, since a removal is deferred while a server is down.
//
// Keeps nothing. Header-only: a test program that includes it links the agent's libraries.
#pragma once

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/small_ops.h"

namespace agent_test
{

// Every server is up as the agent knows it.
inline void reset_agent_state()
{
    prm_up = uidb_up = np_up = 1;
}

// Releases every interface record a test stored and the store's index (qos_util_api_init makes
// them again).
inline void drop_if_qos_records()
{
    while (if_qos *q = qos_util_get_if_qos_list_head()) {
        (void)qos_util_remove_if_qos(q);
        std::free(q);
    }
    flat_index_reset(uidb_hash);
    std::free(uidb_hash);
    uidb_hash = nullptr;
}

} // namespace agent_test
