// pellum, the placeholder agent: it tells the process manager that it is ready, opens the same
// interface-manager connection as the agent (same service, same message filter) and takes every
// message without doing anything with it: no reply, no state, no log.
//
// Keeps the process-wide variables below (exported under these names, all zero at start), the
// event-manager connection of the interface-manager connection and one 8192-byte receive buffer.
// Memory: nothing is allocated by the program itself. Thread-safety: one thread, one event loop.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

extern "C" {
extern event_mgr_t *qos_ea_evm;       // the program's event manager, set once by main
extern void *qos_ea_imc_conn_ctx;     // interface-manager control-server context; null: unbound
extern uint32_t qos_ea_imc_cb_handle; // handle of the registered message callback
extern uint32_t retry_im_resync;      // cleared after each successful registration

// The connection-event callback (opened, closed, error): ignores its arguments, does nothing.
void qos_ea_im_conn_event_handler(event_conn_t *conn, uint32_t cause, void *ctx);
}

constexpr const char *PELLUM_EVM_PATH = "/dev/pellum";
constexpr uint32_t PELLUM_EVM_FLAGS = 0x3800003e; // the same flags as the agent's event manager
constexpr size_t PELLUM_RECV_BYTES = 8192;

// ---- Connection ----------------------------------------------------------------------------
// Creates, notifies and opens the interface-manager connection; answers 0, or the failing
// call's result. Does nothing and answers 0 while qos_ea_imc_conn_ctx is set.
uint32_t pellum_im_conn_create(void);
// The open callback: binds the control server, gets the connection id and registers the
// message callback; answers the connection id, or -1 with qos_ea_imc_conn_ctx null (a binding
// made before the failure is released). Its argument is not read.
int pellum_im_connect(void *ctx);
// The message callback: answers 2 for every message and does nothing else.
int pellum_im_msg_handler(void *client_ctx, void *first_record);

// ---- Program -------------------------------------------------------------------------------
// Runs the program: event manager, readiness, connection, then the loop. Returns the exit code:
// 1 when a start-up step fails, 0 when event_block fails.
int pellum_main(void);
