// What an interface's init data may carry after its attachment header (`qos_ea_init_data_hdr`).
#pragma once

#include <cstddef>

#include "common/im_msg.h"

// Init data of an interface carrying a classification-plus-queuing pair names the second policy
// right after the header, zero-padded to this many bytes (an empty name: no second policy). Only
// the policy client's download reads it; the agent passes init data on whole.
constexpr size_t IM_SECOND_POLICY_NAME_BYTES = IM_POLICY_NAME_BYTES;
