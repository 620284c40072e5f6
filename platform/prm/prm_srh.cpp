// Stand-in resource-manager client: connection, notifications, restart-handler registration,
// network-processor states.
#include "platform/prm/prm_srh.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/node/node.h"
#include "platform/np/np.h"
#include "platform/prm/prm_store.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"

// Answers the resource-manager client calls from local state: connections go to the platform's
// server emulation under the name "prm", registrations live in the "prm_srh" document, processor
// states and flow counts in the "prm_nps" log. A client opens a connection with its callback,
// registers for a handle and names it; a later process finds the registration by that name and
// reregisters. Two mutexes split the state: srh_mu covers handles, connections and the
// registration document, nps_mu the log. Where a call checks the server, it does so after the null
// checks and before it touches state.
struct rvp_prm_conn {
    int srv_conn_id;
};

struct rvp_prm_srh {
    // Decimal key of the registration under "regs". The handle holds nothing else, so a later
    // process can rebuild it from the document.
    uint64_t id;
};

namespace
{

// Also held across each read, change and save of the "prm_srh" document; otherwise two
// registrations could take the same next_id.
std::mutex srh_mu;
// Handles are the platform's: one per registration id, kept for the process's life.
std::map<uint64_t, std::unique_ptr<rvp_prm_srh>> srh_handles;
// Callers hold raw pointers to these objects, so each sits in its own allocation and keeps its
// address when the vector grows.
std::vector<std::unique_ptr<rvp_prm_conn>> prm_conns;

// The caller holds srh_mu. The same id gives the same pointer, so a lookup by name returns the
// handle that registration gave out earlier in this process.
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
        return QOS_EA_ERR_PRM_DOWN_1;
    if (!plat::srv_is_up("prm"))
        return QOS_EA_ERR_PRM_DOWN_1;
    return 0;
}

} // namespace

rvp_prm_conn_t *rvp_prm_mgr_open(event_mgr_t *evm, uint32_t, const char *name,
                                 rvp_prm_notify_fn notify_fn, uint32_t, uint32_t)
{
    plat::srv_register_ctl();
    if (!evm || !name || !notify_fn || plat::fault_hit("rvp_prm_mgr_open"))
        return nullptr;
    // The lambda captures only the function pointer, as the connection object does not exist yet;
    // clients therefore get null as their first argument. The notification is a local, valid only
    // during the callback.
    int id = plat::srv_conn_open("prm", evm, [notify_fn](uint32_t type, uint32_t flags) {
        rvp_prm_notif notif = {type, flags};
        notify_fn(nullptr, &notif);
    });
    if (id < 0)
        return nullptr;
    rvp_prm_conn_t *conn;
    {
        // Released before the notification below: a callback that registers or looks up a handle
        // takes srh_mu itself, and the mutex is not recursive.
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
    // Checked before an id is drawn, so a refused registration uses none up.
    if (uint32_t rc = prm_call_check("rvp_prm_srh_register"))
        return rc;
    std::lock_guard<std::mutex> lock(srh_mu);
    plat::json regs = plat::doc("prm_srh");
    // Without a stored counter ids start at 1: the first registration takes 1 and stores 2, the
    // next takes 2.
    uint64_t id = plat::json_u64(regs.value("next_id", plat::json(1)), 1);
    regs["next_id"] = id + 1;
    regs["regs"][std::to_string(id)] = "";
    // A registration the disk refuses to keep still serves this run (stderr says why); only a
    // later start no longer finds it by name, and registers anew.
    plat::doc_save("prm_srh", regs);
    *out_hdl = srh_handle(id);
    return 0;
}

// Searches the document rather than srh_handles, so registrations of an earlier process are found
// too. Needs no running server.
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

// Stores neither the event manager nor the callback; the registration and its id stay as they
// were.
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
    // Only the injected fault is checked here, so naming also works while the server is down.
    if (plat::fault_hit("rvp_prm_srh_set_name"))
        return QOS_EA_ERR_PRM_DOWN_1;
    std::lock_guard<std::mutex> lock(srh_mu);
    plat::json regs = plat::doc("prm_srh");
    regs["regs"][std::to_string(hdl->id)] = name;
    plat::doc_save("prm_srh", regs);
    return 0;
}

// ---- Network-processor states ---------------------------------------------------------------
// The "prm_nps" log holds one record per processor a driver took down ("<np>" -> "down"; a
// processor without a record is up, as on a card that just booted) and the flow-aware entries
// a driver set ("flow/<np>" -> decimal count).

namespace
{

// Stays held as long as a log pointer or a string obtained from the log is in use.
std::mutex nps_mu;
prm::table_store nps_store("prm_nps");

// The prefix keeps the two record sorts apart: processor 3 is down under "3", its count is under
// "flow/3".
std::string flow_key(uint32_t np)
{
    return std::string("flow/").append(std::to_string(np));
}

// The caller holds nps_mu. The mere presence of a record means down, its value is not read;
// without a log every processor on the card counts as up.
bool np_is_up_locked(uint32_t np)
{
    if (np >= prm_np_count())
        return false;
    plat::record_log *log = nps_store.log();
    return !log || !log->get(std::to_string(np));
}

// With none of the three fields this is a plain query. A change is validated in full before the
// first write, so a bad state leaves the flow count alone; but the count is written first and
// stays if writing the state then fails.
plat::json ctl_prm_np_state(const plat::json &req)
{
    if (req.contains("np") || req.contains("state") || req.contains("flow_entries")) {
        uint64_t np = 0;
        std::string error;
        if (!req.contains("np"))
            return {{"ok", false}, {"error", "\"np\" is missing"}};
        if (!plat::json_uint_field(req, "np", PRM_SRH_MAX_NPS - 1, &np, &error))
            return {{"ok", false}, {"error", error}};
        if (np >= prm_np_count()) {
            std::string text = "network processor ";
            text.append(std::to_string(np)).append(" is not on the card");
            return {{"ok", false}, {"error", text}};
        }
        uint64_t flow_entries = 0;
        if (req.contains("flow_entries") &&
            !plat::json_uint_field(req, "flow_entries", UINT32_MAX, &flow_entries, &error))
            return {{"ok", false}, {"error", error}};
        auto field = req.find("state");
        std::string state =
            field != req.end() && field->is_string() ? field->get<std::string>() : "";
        if (field != req.end() && state != "up" && state != "down")
            return {{"ok", false}, {"error", "\"state\" must be \"up\" or \"down\""}};
        bool written = true;
        if (req.contains("flow_entries"))
            written = prm_np_set_flow_entries(uint32_t(np), uint32_t(flow_entries));
        if (written && req.contains("state"))
            written = prm_np_set_up(uint32_t(np), state == "up");
        if (!written)
            return {{"ok", false}, {"error", "the change could not be written"}};
    }
    uint32_t count = prm_np_count();
    uint32_t mask = 0;
    // One bit per processor: with three on the card and processor 1 down, the mask is 1 + 4 = 5.
    // prm_np_is_up takes nps_mu itself, so it must not be held here.
    for (uint32_t np = 0; np < count; np++)
        if (prm_np_is_up(np))
            mask |= 1u << np;
    return {{"ok", true}, {"np_count", count}, {"up_mask", mask}};
}

// The comma expression registers the command during static initialisation; the constant exists
// only to run it.
const bool prm_np_cmd_registered = (plat::ctl_register("prm_np_state", ctl_prm_np_state), true);

} // namespace

uint32_t prm_np_count()
{
    return std::min(tsr_np_how_many(), PRM_SRH_MAX_NPS);
}

bool prm_np_is_up(uint32_t np)
{
    std::lock_guard<std::mutex> lock(nps_mu);
    return np_is_up_locked(np);
}

bool prm_np_set_up(uint32_t np, bool up)
{
    if (np >= prm_np_count())
        return false;
    {
        std::lock_guard<std::mutex> lock(nps_mu);
        plat::record_log *log = nps_store.log();
        if (!log)
            return false;
        // Up is the absence of a record, so coming up erases and going down writes. Only coming up
        // notifies clients.
        bool written = up ? log->erase(std::to_string(np)) : log->put(std::to_string(np), "down");
        if (!written)
            return false;
    }
    // Outside the lock: the notification runs client code on its loop, possibly this thread's.
    if (up)
        plat::srv_notify("prm", 1, 3);
    return true;
}

uint32_t rvp_prm_srh_np_state_get(rvp_prm_srh_t *hdl, prm_srh_np_state *state)
{
    if (!hdl || !state)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_np_state_get"))
        return rc;
    if (state->query != PRM_SRH_NP_STATE_QUERY)
        return PRM_SRH_ERR_BAD_REQ;
    uint32_t count = prm_np_count();
    uint32_t mask = 0;
    // Held over the whole loop so that the mask is one consistent snapshot, hence the _locked
    // variant.
    std::lock_guard<std::mutex> lock(nps_mu);
    for (uint32_t np = 0; np < count; np++)
        if (np_is_up_locked(np))
            mask |= 1u << np;
    state->np_count = count;
    state->up_mask = mask;
    return 0;
}

uint32_t prm_srh_call_check(const char *call)
{
    // Preset for a fault without a code of its own; prm_call_check, by contrast, answers this code
    // for every fault.
    uint32_t code = QOS_EA_ERR_PRM_DOWN_1;
    if (plat::fault_hit(call, &code))
        return code;
    if (!plat::srv_is_up("prm"))
        return QOS_EA_ERR_PRM_DOWN_1;
    return 0;
}

uint32_t prm_srh_np_check(uint32_t np)
{
    if (np >= prm_np_count())
        return PRM_SRH_ERR_BAD_REQ;
    return prm_np_is_up(np) ? 0 : QOS_EA_ERR_PRM_DOWN_2;
}

uint32_t rvp_prm_srh_flow_qos_info(rvp_prm_srh_t *hdl, prm_srh_flow_qos_info *recs, uint32_t count)
{
    if (!hdl || !recs || count == 0)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_flow_qos_info"))
        return rc;
    // On the card types whose processors count twice (two traffic-manager halves each), the
    // flow table is kept per half: half j belongs to processor j mod the card's count.
    uint32_t halves = prm_np_count();
    if (platform_card_type_listed("np_count_doubled_card_types", platform_get_my_card_type()))
        halves *= 2;
    // All records are checked before any is filled in, so a refusal leaves them unchanged. With 4
    // processors doubled to 8 halves, half 6 needs processor 6 % 4 = 2 up, and 8 is refused. On a
    // card without processors the range test fails first, so the modulo never divides by zero.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t np = recs[i].np;
        uint32_t rc =
            np < halves && halves ? prm_srh_np_check(np % prm_np_count()) : PRM_SRH_ERR_BAD_REQ;
        if (rc == QOS_EA_ERR_PRM_DOWN_2)
            return PRM_SRH_FLOW_QOS_NP_DOWN;
        if (rc)
            return rc;
    }
    std::lock_guard<std::mutex> lock(nps_mu);
    plat::record_log *log = nps_store.log();
    for (uint32_t i = 0; i < count; i++) {
        const std::string *n = log ? log->get(flow_key(recs[i].np)) : nullptr;
        recs[i].entries_in_use = n ? uint32_t(std::strtoul(n->c_str(), nullptr, 10)) : 0;
    }
    return 0;
}

// Works whether the processor is up or down. Returns false for a processor not on the card, or
// when the log is unavailable or refuses the write.
bool prm_np_set_flow_entries(uint32_t np, uint32_t entries)
{
    if (np >= prm_np_count())
        return false;
    std::lock_guard<std::mutex> lock(nps_mu);
    plat::record_log *log = nps_store.log();
    return log && log->put(flow_key(np), std::to_string(entries));
}

void prm_np_reload()
{
    // Keeps the reload from running while another thread still reads a string out of the log.
    std::lock_guard<std::mutex> lock(nps_mu);
    nps_store.reload();
}

void prm_np_register_ctl()
{
    plat::ctl_register("prm_np_state", ctl_prm_np_state);
}
