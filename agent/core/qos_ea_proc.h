// Facts of the agent process that every subsystem reads: the event manager and the card type.
//
// Keeps them as process globals; start-up (agent/process) has them set once, through the
// functions below, before any event is dispatched, and they stay for the life of the process.
// Thread-safety: written on the main thread during start-up, read afterwards from any thread.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/evm/evm.h"

extern event_mgr_t *qos_ea_evm;
extern int32_t myCardType;
extern int32_t is_low_queue_card;

// Creates the process's event manager on the resource path `path` with `flags`; 0, or
// QOS_EA_ERR_INVALID (qos_ea_evm stays null) when it cannot be created.
qos_rc qos_ea_proc_init_evm(const char *path, uint32_t flags);
// Reads the card type from the platform and whether it is a low-queue card.
void qos_ea_proc_init_card_type();
