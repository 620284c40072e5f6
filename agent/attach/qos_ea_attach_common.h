// Small helpers that the attach and removal paths share: the server-down test of a result code
// and a rate in kbps. Internal to agent/attach. Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/qos_rate.h"

namespace attach_common
{

// True for the codes of a resource manager or micro-IDB server that is down: the paths keep
// their records for the replay after the server returns instead of undoing them.
inline bool is_server_down(qos_rc rc)
{
    return rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_UIDB_DOWN;
}

// A rate of `value` kbps, as the resolver takes it.
inline rate_param kbps(uint32_t value)
{
    return rate_param{value, QOS_RATE_UNIT_KBPS};
}

} // namespace attach_common
