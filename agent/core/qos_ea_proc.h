// Facts of the agent process that every subsystem reads: the event manager and the card type.
//
// Keeps them as process globals; start-up (agent/process) sets them once before any event is
// dispatched, and they stay for the life of the process. Thread-safety: written on the main
// thread during start-up, read afterwards from any thread.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

extern event_mgr_t *qos_ea_evm;
extern int32_t myCardType;
extern int32_t is_low_queue_card;
