// Stand-in micro-IDB (UIDB) client: the connection to the UIDB server and its server
// notifications (up, down, restart).
//
// Keeps: whether the server is up (in the runtime directory's "servers" document, so that it
// outlives a program: a restarted agent finds the server as it was) and, per process, the open
// connections. A notification is delivered as a pulse on the connection's event manager, so the
// callback always runs on that manager's loop. Control commands: "uidb_server" {"state": "up" |
// "down" | "restart"}. Memory: the platform owns the connections; they live as long as the
// process. Thread-safety: all functions are thread-safe; callbacks run on the owner's loop.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

// Notification record: flags 1 up, 2 down, 4 restart (down until the next up).
struct rvp_uidb_notif {
    uint32_t flags;
};
static_assert(sizeof(rvp_uidb_notif) == 4);

constexpr uint32_t RVP_UIDB_NOTIF_UP = 1;
constexpr uint32_t RVP_UIDB_NOTIF_DOWN = 2;
constexpr uint32_t RVP_UIDB_NOTIF_RESTART = 4;

typedef void (*rvp_uidb_notify_fn)(void *client_ctx, const rvp_uidb_notif *notif);
typedef struct rvp_uidb_conn rvp_uidb_conn_t;

// ---- Connection ---------------------------------------------------------------------------
// Opens a UIDB connection for `name` whose notifications call `notify_fn` on `evm`'s loop; an up
// notification follows at once when the server is up. Returns 0 with *out_conn set, or an error
// (22 for a missing argument, 0x4fdf4400 when the "rvp_uidb_mgr_open" fault is set).
uint32_t rvp_uidb_mgr_open(event_mgr_t *evm, uint32_t unused, const char *name,
                           rvp_uidb_notify_fn notify_fn, uint32_t flags, uint32_t unused2,
                           rvp_uidb_conn_t **out_conn);
