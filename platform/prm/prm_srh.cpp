// Stand-in resource-manager client: connection, notifications, restart-handler registration.
#include "platform/prm/prm_srh.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"

struct rvp_prm_conn {
    int srv_conn_id;
};

struct rvp_prm_srh {
    uint64_t id;
};

namespace
{

std::mutex srh_mu;
// Handles are the platform's: one per registration id, kept for the process's life.
std::map<uint64_t, std::unique_ptr<rvp_prm_srh>> srh_handles;
std::vector<std::unique_ptr<rvp_prm_conn>> prm_conns;

rvp_prm_srh_t *srh_handle(uint64_t id)
{
    auto &slot = srh_handles[id];
    if (!slot)
        slot = std::make_unique<rvp_prm_srh>(rvp_prm_srh{id});
    return slot.get();
}

// A registration or binding needs the server; faults are checked first.
uint32_t prm_call_check(const char *call)
{
    if (plat::fault_hit(call))
        return RVP_PRM_ERR_DOWN;
    if (!plat::srv_is_up("prm"))
        return RVP_PRM_ERR_DOWN;
    return 0;
}

} // namespace

rvp_prm_conn_t *rvp_prm_mgr_open(event_mgr_t *evm, uint32_t, const char *name,
                                 rvp_prm_notify_fn notify_fn, uint32_t, uint32_t)
{
    plat::srv_register_ctl();
    if (!evm || !name || !notify_fn || plat::fault_hit("rvp_prm_mgr_open"))
        return nullptr;
    int id = plat::srv_conn_open("prm", evm, [notify_fn](uint32_t type, uint32_t flags) {
        rvp_prm_notif notif = {type, flags};
        notify_fn(nullptr, &notif);
    });
    if (id < 0)
        return nullptr;
    rvp_prm_conn_t *conn;
    {
        std::lock_guard<std::mutex> lock(srh_mu);
        prm_conns.push_back(std::make_unique<rvp_prm_conn>(rvp_prm_conn{id}));
        conn = prm_conns.back().get();
    }
    if (plat::srv_is_up("prm"))
        plat::srv_notify_one(id, 0, 1);
    return conn;
}

uint32_t rvp_prm_stats_cl_bind(rvp_prm_conn_t *conn, uint32_t)
{
    if (!conn)
        return QOS_RC_MISSING_ARG;
    return prm_call_check("rvp_prm_stats_cl_bind");
}

uint32_t rvp_prm_srh_register(rvp_prm_srh_t **out_hdl, uint32_t, event_mgr_t *evm,
                              rvp_prm_srh_cb_fn cb)
{
    if (!out_hdl || !evm || !cb)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_call_check("rvp_prm_srh_register"))
        return rc;
    std::lock_guard<std::mutex> lock(srh_mu);
    plat::json regs = plat::doc("prm_srh");
    uint64_t id = plat::json_u64(regs.value("next_id", plat::json(1)), 1);
    regs["next_id"] = id + 1;
    regs["regs"][std::to_string(id)] = "";
    plat::doc_save("prm_srh", regs);
    *out_hdl = srh_handle(id);
    return 0;
}

uint32_t rvp_prm_srh_get_handle(const char *name, rvp_prm_srh_t **out_hdl)
{
    if (!name || !out_hdl)
        return QOS_RC_MISSING_ARG;
    std::lock_guard<std::mutex> lock(srh_mu);
    plat::json regs = plat::doc("prm_srh");
    if (!regs.contains("regs"))
        return QOS_RC_NOT_FOUND;
    for (auto &[id, reg_name] : regs["regs"].items()) {
        if (reg_name.is_string() && reg_name.get<std::string>() == name) {
            *out_hdl = srh_handle(std::stoull(id));
            return 0;
        }
    }
    return QOS_RC_NOT_FOUND;
}

uint32_t rvp_prm_srh_reregister(rvp_prm_srh_t *hdl, event_mgr_t *evm, rvp_prm_srh_cb_fn cb)
{
    if (!hdl || !evm || !cb)
        return QOS_RC_MISSING_ARG;
    return prm_call_check("rvp_prm_srh_reregister");
}

uint32_t rvp_prm_srh_set_name(rvp_prm_srh_t *hdl, const char *name)
{
    if (!hdl || !name)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("rvp_prm_srh_set_name"))
        return RVP_PRM_ERR_DOWN;
    std::lock_guard<std::mutex> lock(srh_mu);
    plat::json regs = plat::doc("prm_srh");
    regs["regs"][std::to_string(hdl->id)] = name;
    plat::doc_save("prm_srh", regs);
    return 0;
}
