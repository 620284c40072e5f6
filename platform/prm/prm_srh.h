// Stand-in resource-manager (PRM) client: the connection with its server notifications (server
// up, down, restart; network processors up), the server-restart-handler registration that
// outlives its process, and the statistics client binding.
//
// Keeps: the server state (shared with the UIDB client, platform/uidb/srv_notify.h), the up or
// down state of each network processor (the "prm_nps" record log), and the named registrations
// in the runtime directory's "prm_srh" document, so that a restarted agent finds its
// registration by name as on a real card. Notifications run on the connection's
// event-manager loop. Memory: connections and handles are owned by the platform and live as
// long as the process. Thread-safe.
#pragma once

#include "common/errors.h"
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

// The resource manager answers QOS_EA_ERR_PRM_DOWN_1 (common/errors.h) for a failed registration
// or binding call and while the server is down, QOS_EA_ERR_PRM_DOWN_2 while the network processor
// a call addresses is down (the server is up). The agent treats both as "resource manager down"
// and waits for the up notifications. Its tables answer PRM_SRH_ERR_* (also common/errors.h).
// Answer of an add whose key is already in the table (nothing changed).
constexpr uint32_t PRM_SRH_RC_EXISTS = 17;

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

// ---- Network-processor states -------------------------------------------------------------
// Query word of a state request.
constexpr uint32_t PRM_SRH_NP_STATE_QUERY = 10;
constexpr uint32_t PRM_SRH_MAX_NPS = 32;

// State request (16 bytes): `query` 10 on input; the call answers the number of network
// processors of the card and the mask with bit n set when processor n is up.
struct prm_srh_np_state {
    uint32_t query;
    uint32_t np_count;
    uint32_t up_mask;
    uint32_t spare_12;
};
static_assert(sizeof(prm_srh_np_state) == 16);

// Fills `state`; returns 0, 22 for a null argument, PRM_SRH_ERR_BAD_REQ for a query other than
// 10, or QOS_EA_ERR_PRM_DOWN_1 (server down, fault "rvp_prm_srh_np_state_get", which may carry
// its code).
uint32_t rvp_prm_srh_np_state_get(rvp_prm_srh_t *hdl, prm_srh_np_state *state);
// The number of network processors of the card (card.json "nps", default 1, at most 32).
uint32_t prm_np_count();
// True when network processor `np` is on the card and up. Processors are up unless a driver
// took them down; the state lives in the runtime directory's "prm_nps" record log.
bool prm_np_is_up(uint32_t np);
// Takes processor `np` down or up; bringing one up tells every connection "NPs up" (type 1,
// flags 3). Returns false when `np` is not on the card or the change could not be written.
bool prm_np_set_up(uint32_t np, bool up);
// The check every table call of the resource manager makes before it runs, in this order: the
// fault `call` (its code, else QOS_EA_ERR_PRM_DOWN_1), the server down (QOS_EA_ERR_PRM_DOWN_1).
// Returns 0 when the call may go on.
uint32_t prm_srh_call_check(const char *call);
// The check of one addressed processor: PRM_SRH_ERR_BAD_REQ when it is not on the card,
// QOS_EA_ERR_PRM_DOWN_2 when it is down, else 0.
uint32_t prm_srh_np_check(uint32_t np);
// Forgets the in-memory processor states so that the next call reads the log again.
void prm_np_reload();
// Registers the control command "prm_np_state" {"np": n, "state": "up" | "down",
// "flow_entries": k} (either or both of the last two), or without fields: answers
// {"np_count", "up_mask"} (idempotent).
void prm_np_register_ctl();

// ---- Flow-aware entries ---------------------------------------------------------------------
// Flow-aware QoS usage record (8 bytes): `np` on input; the call answers `entries_in_use`.
struct prm_srh_flow_qos_info {
    uint32_t np;
    uint32_t entries_in_use;
};
static_assert(sizeof(prm_srh_flow_qos_info) == 8);
// Answer of rvp_prm_srh_flow_qos_info for a processor that is down.
constexpr uint32_t PRM_SRH_FLOW_QOS_NP_DOWN = 1;

// Fills each of the `count` records. On the card types of the description's
// "np_count_doubled_card_types" the processors count twice (record j is of processor j mod the
// card's count). Returns 0, 22 (null argument or count 0), PRM_SRH_ERR_BAD_REQ (not on the
// card), PRM_SRH_FLOW_QOS_NP_DOWN (a processor is down; the records are not filled), or
// QOS_EA_ERR_PRM_DOWN_1 (server down, fault "rvp_prm_srh_flow_qos_info").
uint32_t rvp_prm_srh_flow_qos_info(rvp_prm_srh_t *hdl, prm_srh_flow_qos_info *recs, uint32_t count);
// The flow-aware entries in use on a processor are the traffic's, which this stand-in does not
// carry: a driver sets them (0 until set). Returns false when `np` is not on the card or the
// change could not be written.
bool prm_np_set_flow_entries(uint32_t np, uint32_t entries);
