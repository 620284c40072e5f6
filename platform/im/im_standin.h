// Test and driver API of the stand-in interface manager (see imc.h). The control commands are
// thin wrappers around these functions. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/im/im_build.h"

namespace plat
{

// What one delivered batch was answered by the program's callback.
struct im_delivery {
    uint16_t cmd;
    uint32_t count;
    uint32_t cb_handle;
    int result;
};

// ---- Sending -------------------------------------------------------------------------------
// Queues a message for the registered callback that admits its command and pulses the
// callback's event manager; the callback runs from that loop. Answers true, or false with *err
// when no callback is registered (or its binding is closed) or the pulse cannot be sent.
bool im_send(im_message msg, std::string *err);
// Builds a batch from JSON records and sends it (the "im_send" command's body).
bool im_send_json(const json &request, std::string *err);

// ---- Records answered "try again" ------------------------------------------------------------
// A caps-add record that the callback answers QOS_RC_AGAIN (11, "try again") is sent again, on
// its own, in a batch of such records, IM_AGAIN_DELAY_MS later on a timer of the program's own
// event loop (the callback is never held up), at most IM_AGAIN_TRIES times. The replay's batch is
// not: a failed replay is the agent's to have again, by reconnecting. The reply that asks for a
// re-send lists the records' handles in "again"; the reply to a re-sent batch carries "resend",
// its number (1 for the first).
constexpr uint64_t IM_AGAIN_DELAY_MS = 500;
constexpr uint32_t IM_AGAIN_TRIES = 3;

// ---- Records refused for config.json -------------------------------------------------------
// A caps-add record that the callback answers QOS_CLIENT_ERR_CONFIG (config.json's policies did
// not hold together) is kept, by interface and caps id, until the attachment is sent again (by
// im_config_resend, a replay or a driver) or removed. Sends the kept records again, in the order
// they came and in batches as the replay's (im_batch_size), and returns how many were sent; a
// batch that cannot be sent keeps its records and those after it.
size_t im_config_resend();
// Returns the records kept, and those sent again whose batch is not delivered yet.
size_t im_config_refused();

// ---- Holding batches back (drivers and tests) ---------------------------------------------------
// Delivers `batches` more batches, then keeps the rest queued (0: from now on); -1 releases the
// hold and delivers what waits. A view of long work between two of its batches, without
// timing. The "im_hold" command: {"batches": N} or {"release": true}.
void im_hold(int64_t batches);

// ---- The replay's progress ------------------------------------------------------------------
// A replay of `records` caps-add records begins (im_replay): what im_replay_progress answers
// counts from 0 until the end of the replay (command 9) is delivered.
void im_replay_begin(uint64_t records);
// While a replay's records are being delivered: true, with the records of its batches the
// program's callback has taken so far and the records of the whole replay. False (0 of 0) when
// no replay runs. Takes no lock: the readiness report may run inside a send.
bool im_replay_progress(uint64_t *delivered, uint64_t *total);

// ---- Observing -----------------------------------------------------------------------------
// Replies are kept as a bounded history: the latest IM_REPLIES_KEEP replies whose texts take at
// most IM_REPLIES_KEEP_BYTES in all (about ten replies to batches of 1024 records, or a thousand
// of one record; the latest reply is kept whole, however large); older ones are forgotten,
// oldest first. A full history holds about 140 kB. Each reply has a sequence number "seq",
// counted from 0.
constexpr size_t IM_REPLIES_KEEP = 4096;
constexpr size_t IM_REPLIES_KEEP_BYTES = 128u << 10;
// Returns every kept reply as JSON, oldest first: {"seq", "cmd", "n", "cb_handle", "proto",
// "caps", "dpc_type", "ifhs", "status", "status_text" (each status by name, im_status_text),
// "members", "dpc": {"flags", "payloads"}}, and "again" and "resend" where they apply (above).
std::vector<json> im_replies();
// Returns one page of the kept replies: {"replies", "next", "dropped"}. "replies" holds those
// with seq >= from_seq, at most `limit` of them looked at, only those of command `cmd` when
// given; "next" is the seq to ask from for the following page; "dropped" counts the replies
// forgotten so far.
json im_replies_page(uint64_t from_seq, size_t limit, std::optional<uint16_t> cmd);
// Returns the seq the next recorded reply will take.
uint64_t im_replies_next_seq();
// Delivered batches are kept as a bounded history too: the latest IM_DELIVERIES_KEEP, with a
// count per command of every batch delivered, so that a driver polling for its batches reads a
// few numbers, not the whole history.
constexpr size_t IM_DELIVERIES_KEEP = 1024;
// Returns the kept delivered batches with the callback's answers, oldest first.
std::vector<im_delivery> im_deliveries();
// Returns {"deliveries": the newest `limit` kept batches, oldest first ("cmd", "count",
// "cb_handle", "result"), "delivered": {command: batches delivered so far}, "dropped": batches
// forgotten, "pending", "registered"}.
json im_deliveries_json(size_t limit);
// Returns the number of batches queued but not yet delivered.
size_t im_pending();
// Returns true while some binding holds a registered callback.
bool im_registered();

// ---- Steering ------------------------------------------------------------------------------
// Reports to every open interface-manager connection that the interface manager closed
// (0x2000) or failed (0x4000); the bindings are marked closed. Returns how many were told.
int im_conn_report(uint32_t cause);
// Sets the function imc_register_callback calls, on the registering thread and outside the
// lock, when it makes the first callback of any open binding; nullptr clears it.
void im_set_register_hook(void (*hook)());
// Forgets bindings, registrations, queued messages, replies and deliveries (tests).
void im_reset();
// Registers the control commands "im_send", "im_replies", "im_deliveries" and "im_conn" (once).
void im_register_ctl();

} // namespace plat
