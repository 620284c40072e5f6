// Hardware-server notifications of the stand-in platform, shared by the resource-manager and
// UIDB clients: the up/down state of each server, kept in the runtime directory's "servers"
// document (so it outlives a program, as a real server outlives its clients), and the fan-out
// of a notification to every client connection of this process as a pulse on the connection's
// event manager, so that callbacks run on the client's loop and never on the caller's thread.
//
// Memory: the connections are owned here and live as long as the process. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/evm/evm.h"

namespace plat
{

// Receives one notification (type, flags) on the connection's loop.
using srv_notify_fn = std::function<void(uint32_t type, uint32_t flags)>;

// ---- Server state -------------------------------------------------------------------------
// Returns true when `server` ("prm", "uidb", "nps") is up. A server absent from "servers" takes
// its state from card.json's "servers" section, and is down when that says nothing.
bool srv_is_up(std::string_view server);
// Records the server's state; notifies nobody.
void srv_set_up(std::string_view server, bool up);

// ---- Connections --------------------------------------------------------------------------
// Opens a notification connection of `server` on `evm`; returns its id (>= 0) or -1 when no
// pulse code could be attached.
int srv_conn_open(std::string_view server, event_mgr_t *evm, srv_notify_fn fn);
// Closes a connection: later notifications skip it. Pending pulses are dropped with its manager.
void srv_conn_close(int conn_id);
// Queues (type, flags) to every open connection of `server`; returns how many were told.
int srv_notify(std::string_view server, uint32_t type, uint32_t flags);
// Queues (type, flags) to one connection; returns 0 or -1.
int srv_notify_one(int conn_id, uint32_t type, uint32_t flags);

// ---- Control ------------------------------------------------------------------------------
// Registers the control commands (once): "prm_server" {"state": "up" | "down" | "restart" |
// "nps_up"} and "uidb_server" {"state": "up" | "down" | "restart"}. A restart notifies down
// (flags 4) and then up. Answers {"ok": true, "told": <connections notified>}. Also makes an
// injected fault that answers a server's down code (0x4b2fb200 or 0x4b2fb400 for "prm",
// 0x4fdf4400 for "uidb") a restart of that server as its clients see it: down, then up, once
// until a client took that "up".
void srv_register_ctl();

} // namespace plat
