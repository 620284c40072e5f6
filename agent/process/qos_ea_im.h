// The agent's end of the interface manager's execution-agent message stream: the event
// connection, its open callback (bind, register the message callback), its event handler (open,
// close and error become state-machine events), and the message dispatcher, which hands each
// command's batch to its subsystem, runs request (DPC) batches and initialisation-data updates,
// and sends the replies that are not sent elsewhere.
//
// Keeps the connection, the current binding's context and callback handle, and the resync and
// re-registration flags. Memory: a message belongs to the client library for the duration of
// the callback; replies and their arrays are allocated and released here. Every length and
// count of a message is checked before use. Thread-safety: main thread only (the event loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/qos_ea_reply.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"

struct ltrace_ctx;

// ---- Globals ------------------------------------------------------------------------------
extern event_conn_t *qos_ea_im_event_conn;
extern int32_t qos_ea_attr_reregister_req;

// Seconds the agent waits before resetting the connection after a failed caps replay.
constexpr uint32_t QOS_EA_IM_RESYNC_DELAY_S = 10;

// ---- Connection ---------------------------------------------------------------------------
// Creates, arms and opens the event connection; does nothing while a binding exists. Returns 0
// or the first failing step's code (logged with QOS_EA_INIT).
qos_rc qos_ea_im_conn_create();
// The open callback: binds and registers; returns the connection id, or -1 (refused during a
// policy modification, or a failed step, with the binding released).
int qos_ea_im_connect(void *ctx);
// The connection's event callback: 0x1000 opened, 0x2000 closed, 0x4000 error.
void qos_ea_im_conn_event_handler(event_conn_t *conn, uint32_t event, void *ctx);
// Releases the current binding (callback first) and clears its context; does not raise an event.
void qos_ea_im_release_binding();
// Has the interface manager replay every attachment again: the connection is reset once the
// resync pause (QOS_EA_IM_RESYNC_DELAY_S) has passed, on a timer, so the agent serves meanwhile.
// A request while one is pending does nothing more.
void qos_ea_im_replay_again();
// Whether a replay asked for by qos_ea_im_replay_again() has not begun yet.
bool qos_ea_im_replay_again_pending();
// Binds the interface manager's control server into *out_ctx (scope 2 on an RP, else 4);
// returns 0 or the client's code.
qos_rc qos_ea_imc_bind(void **out_ctx);

// ---- Messages -----------------------------------------------------------------------------
// The message callback: dispatches one batch by its first record's command; answers 2.
int qos_ea_im_msg_handler(void *client_ctx, void *first_record);
// Dispatches a batch of msg_bytes bytes that starts at `first`; does not answer the callback.
void qos_ea_im_dispatch(const im_caps_record *first, size_t msg_bytes);
