// Error trace records of the checkpoint code and the stores it serves.
//
// Keeps nothing: records go to the agent's error trace buffer (`qos_ea_ltrace_w_ctx`) and
// debug prints to the agent's debug categories. Main thread only.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_log.h"

// Trace point of every checkpoint failure record: the function, the failed step, the code.
constexpr uint32_t TR_CHKPT_ERR = 0x900040; // (function, step, rc)

// Writes one record, naming the failed step, to the error trace buffer.
inline void qos_ea_chkpt_err_trace(const char *func, const char *what, uint64_t code)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CHKPT_ERR, func, what, code);
}

// Text of a result code for the prints.
inline const char *qos_ea_chkpt_rc_text(uint32_t rc)
{
    return cerr_strerror(rc);
}
