// Replies to the interface manager: the current binding's context and callback handle, and the
// senders of replies and refusals that every subsystem answering a batch uses.
//
// Keeps the binding's context (null while unbound; the connection in agent/process binds and
// releases it, and records it here) and the callback handle of the message being answered. Memory:
// a reply's arrays belong to the caller; the senders release only what they build themselves.
// Thread-safety: main thread only (the event loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "common/im_msg.h"

struct ltrace_ctx;

extern void *qos_ea_imc_conn_ctx;
extern uint32_t qos_ea_imc_cb_handle;

// ---- Binding ------------------------------------------------------------------------------
// The connection records its binding's context (null: unbound) and the handle of its message
// callback (0: none).
void qos_ea_reply_set_binding(void *ctx);
void qos_ea_reply_set_cb_handle(uint32_t handle);

// ---- Replies ------------------------------------------------------------------------------
// Sends a reply of n records on the current binding; a failure is printed. Does not release it.
void qos_ea_im_send_reply(const im_notif_reply *reply, uint32_t n);
// Builds, sends and releases a single-record reply (clear, clear all, configuration data,
// policy change).
void qos_ea_im_reply_single(uint16_t cmd, uint32_t cb_handle, uint16_t caps, uint32_t kind,
                            uint32_t ifh, qos_rc status);
// The trace context that message refusals are written to.
ltrace_ctx *qos_ea_im_trace_ctx();
// Answers a batch of command `cmd` that cannot be read (too short, a bad count, or a record that
// cannot be reached) with one refused record carrying `rc` and, when the message holds them, the
// first record's handle, protocol, caps id and request kind; prints the refusal under "error".
// `first` may be shorter than one record (msg_bytes says how much of it exists).
void qos_ea_im_refuse_batch(uint16_t cmd, const void *first, size_t msg_bytes, qos_rc rc);
// Prints under "error" that record i of a batch of command `cmd` cannot be read.
void qos_ea_im_report_bad_record(uint16_t cmd, uint32_t i, uint32_t count, qos_rc rc);
