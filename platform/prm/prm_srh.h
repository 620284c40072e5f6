// Stand-in resource-manager (PRM) client: the connection with its server notifications (server
// up, down, restart; network processors up), the server-restart-handler registration that
// outlives its process, and the statistics client binding.
//
// Keeps: the server state (shared with the UIDB client, platform/uidb/srv_notify.h), and the
// named registrations in the runtime directory's "prm_srh" document, so that a restarted agent
// finds its registration by name as on a real card. Notifications run on the connection's
// event-manager loop. Memory: connections and handles are owned by the platform and live as
// long as the process. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

// Notification record: type 0 the server (flags 1 up, 2 down, 4 restart), type 1 the network
// processors (flags 3 up).
struct rvp_prm_notif {
    uint32_t type;
    uint32_t flags;
};
static_assert(sizeof(rvp_prm_notif) == 8);

typedef void (*rvp_prm_notify_fn)(void *client_ctx, const rvp_prm_notif *notif);
typedef void (*rvp_prm_srh_cb_fn)();
typedef struct rvp_prm_conn rvp_prm_conn_t;
typedef struct rvp_prm_srh rvp_prm_srh_t;

// Failure of a registration or binding call (also when the server is down).
constexpr uint32_t RVP_PRM_ERR_DOWN = 0x4b2fb200;

// ---- Connection ---------------------------------------------------------------------------
// Opens the connection of `name`; notifications call `notify_fn` on `evm`'s loop, and a server
// up notification follows at once when the server is up. Returns the connection, or null when
// an argument is missing or the "rvp_prm_mgr_open" fault is set.
rvp_prm_conn_t *rvp_prm_mgr_open(event_mgr_t *evm, uint32_t unused, const char *name,
                                 rvp_prm_notify_fn notify_fn, uint32_t flags, uint32_t unused2);
// Binds the statistics client on `conn`; returns 0, or an error when the server is down or the
// "rvp_prm_stats_cl_bind" fault is set.
uint32_t rvp_prm_stats_cl_bind(rvp_prm_conn_t *conn, uint32_t flags);

// ---- Server-restart-handler registration --------------------------------------------------
// Registers a new handler; *out_hdl receives its handle. Returns 0 or an error (server down,
// fault "rvp_prm_srh_register").
uint32_t rvp_prm_srh_register(rvp_prm_srh_t **out_hdl, uint32_t kind, event_mgr_t *evm,
                              rvp_prm_srh_cb_fn cb);
// Finds the registration named `name` (made by this or an earlier process); returns 0 with
// *out_hdl set, or 2 when there is none.
uint32_t rvp_prm_srh_get_handle(const char *name, rvp_prm_srh_t **out_hdl);
// Attaches this process to an existing registration; returns 0 or an error (server down, fault
// "rvp_prm_srh_reregister").
uint32_t rvp_prm_srh_reregister(rvp_prm_srh_t *hdl, event_mgr_t *evm, rvp_prm_srh_cb_fn cb);
// Names a registration so that a later process finds it; returns 0 or an error.
uint32_t rvp_prm_srh_set_name(rvp_prm_srh_t *hdl, const char *name);
