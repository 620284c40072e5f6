// Stand-in UIDB client: connection and server notifications.
#include "platform/uidb/uidb.h"

#include <memory>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"

struct rvp_uidb_conn {
    int srv_conn_id;
};

namespace
{
std::mutex uidb_mu;
// Connections are the platform's, kept for the process's life.
std::vector<std::unique_ptr<rvp_uidb_conn>> uidb_conns;
} // namespace

uint32_t rvp_uidb_mgr_open(event_mgr_t *evm, uint32_t, const char *name,
                           rvp_uidb_notify_fn notify_fn, uint32_t, uint32_t,
                           rvp_uidb_conn_t **out_conn)
{
    // Runs ahead of the argument checks, so even a refused open leaves the control commands and
    // fault observer installed.
    plat::srv_register_ctl();
    if (!evm || !name || !notify_fn || !out_conn)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("rvp_uidb_mgr_open"))
        return QOS_EA_ERR_UIDB_DOWN;
    int id = plat::srv_conn_open("uidb", evm, [notify_fn](uint32_t, uint32_t flags) {
        // The record lives on this stack frame, so notify_fn must not keep the pointer.
        rvp_uidb_notif notif = {flags};
        notify_fn(nullptr, &notif);
    });
    if (id < 0)
        return QOS_EA_ERR_UIDB_DOWN;
    {
        std::lock_guard<std::mutex> lock(uidb_mu);
        // Each record has its own heap block, so handles already given out stay valid when the
        // vector grows.
        uidb_conns.push_back(std::make_unique<rvp_uidb_conn>(rvp_uidb_conn{id}));
        *out_conn = uidb_conns.back().get();
    }
    // Queued after *out_conn is set, and to this connection alone, so earlier clients hear no
    // second up.
    if (plat::srv_is_up("uidb"))
        plat::srv_notify_one(id, 0, RVP_UIDB_NOTIF_UP);
    return 0;
}
