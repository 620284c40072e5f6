// Hardware-server state and notification fan-out.
#include "platform/uidb/srv_notify.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/im/im_replay.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// Pulse codes of notification connections, far above the programs' own codes.
constexpr int srv_pulse_base = 0xf000;
constexpr int srv_pulse_max = 0x100;

struct srv_conn {
    std::string server;
    event_mgr_t *evm;
    int code;
    srv_notify_fn fn;
};

std::mutex srv_mu;
// Never destroyed: a pulse may still name a record while the process exits.
std::vector<srv_conn *> &srv_conns = *new std::vector<srv_conn *>;
int srv_next_code = srv_pulse_base;
// Servers whose injected crash was posted and whose "up" no client has taken yet.
std::vector<std::string> &srv_crashed = *new std::vector<std::string>;

// Notification types and flags as the clients define them.
constexpr uint32_t srv_type_server = 0, srv_type_nps = 1;
constexpr uint32_t srv_up = 1, srv_down = 2, srv_restart = 4, srv_nps_up = 3;

void srv_pulse(event_pulse_t *pulse)
{
    auto *conn = static_cast<srv_conn *>(pulse->arg);
    auto word = reinterpret_cast<uintptr_t>(pulse->value);
    uint32_t type = uint32_t(uint64_t(word) >> 32), flags = uint32_t(word);
    if (type == srv_type_server && flags == srv_up) {
        std::lock_guard<std::mutex> lock(srv_mu);
        std::erase(srv_crashed, conn->server);
    }
    conn->fn(type, flags);
}

int srv_post(srv_conn *conn, uint32_t type, uint32_t flags)
{
    uintptr_t word = (uintptr_t(type) << 32) | flags;
    return event_send_async(conn->evm, conn->code, reinterpret_cast<void *>(word));
}

} // namespace

namespace
{

// Returns the state that `section` gives `key`, "" when it says nothing. The documents are hand
// edited, so a section or state of the wrong JSON type counts as saying nothing.
std::string state_in(const json &section, const std::string &key)
{
    if (!section.is_object())
        return {};
    auto it = section.find(key);
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool srv_is_up(std::string_view server)
{
    std::string key(server);
    std::string state = state_in(*doc_ref("servers"), key);
    if (state.empty()) {
        auto card = doc_ref("card"); // read in place: the card holds every interface
        state = card->is_object() ? state_in(card->value("servers", json()), key) : std::string();
    }
    return state == "up";
}

void srv_set_up(std::string_view server, bool up)
{
    std::lock_guard<std::mutex> lock(srv_mu);
    json state = doc("servers");
    if (!state.is_object())
        state = json::object();
    state[std::string(server)] = up ? "up" : "down";
    std::string error;
    if (!doc_save_checked("servers", state, &error))
        std::fprintf(stderr, "servers: the %s server's state is not kept: %s\n",
                     std::string(server).c_str(), error.c_str());
}

int srv_conn_open(std::string_view server, event_mgr_t *evm, srv_notify_fn fn)
{
    std::lock_guard<std::mutex> lock(srv_mu);
    if (!evm || !fn || srv_next_code >= srv_pulse_base + srv_pulse_max)
        return -1;
    auto *conn = new srv_conn{std::string(server), evm, srv_next_code, std::move(fn)};
    if (event_async_attach(evm, conn->code, srv_pulse, conn) < 0) {
        delete conn;
        return -1;
    }
    srv_next_code++;
    srv_conns.push_back(conn);
    return int(srv_conns.size() - 1);
}

void srv_conn_close(int conn_id)
{
    std::lock_guard<std::mutex> lock(srv_mu);
    if (conn_id < 0 || size_t(conn_id) >= srv_conns.size() || !srv_conns[size_t(conn_id)])
        return;
    // The pulse stays attached to a manager that may live on; the record is kept for it.
    srv_conns[size_t(conn_id)]->server.clear();
}

int srv_notify(std::string_view server, uint32_t type, uint32_t flags)
{
    std::lock_guard<std::mutex> lock(srv_mu);
    int told = 0;
    for (srv_conn *conn : srv_conns)
        if (conn->server == server && srv_post(conn, type, flags) == 0)
            told++;
    return told;
}

int srv_notify_one(int conn_id, uint32_t type, uint32_t flags)
{
    std::lock_guard<std::mutex> lock(srv_mu);
    if (conn_id < 0 || size_t(conn_id) >= srv_conns.size() ||
        srv_conns[size_t(conn_id)]->server.empty())
        return -1;
    return srv_post(srv_conns[size_t(conn_id)], type, flags);
}

namespace
{

// The server whose "down" code `code` is, or null.
const char *server_of_down_code(uint32_t code)
{
    if (code == QOS_EA_ERR_PRM_DOWN_1 || code == QOS_EA_ERR_PRM_DOWN_2)
        return "prm";
    return code == QOS_EA_ERR_UIDB_DOWN ? "uidb" : nullptr;
}

// A call that a fault made answer its server's down code stands for a crash of that server; a
// real server's clients hear of it as a restart, so this one's do too (down, then up) and
// resume what they deferred. A crash met again before the clients took the last "up" is the
// same crash.
void srv_fault_crash(uint32_t code)
{
    const char *server = server_of_down_code(code);
    if (!server)
        return;
    {
        std::lock_guard<std::mutex> lock(srv_mu);
        if (std::find(srv_crashed.begin(), srv_crashed.end(), server) != srv_crashed.end())
            return;
        srv_crashed.push_back(server);
    }
    if (srv_notify(server, srv_type_server, srv_restart) == 0) {
        std::lock_guard<std::mutex> lock(srv_mu);
        std::erase(srv_crashed, std::string(server)); // nobody to take the "up"
        return;
    }
    srv_notify(server, srv_type_server, srv_up);
}

json srv_ctl(std::string_view server, const json &req)
{
    std::string state = req.value("state", "");
    int told = 0;
    if (state == "up") {
        srv_set_up(server, true);
        told = srv_notify(server, srv_type_server, srv_up);
    } else if (state == "down") {
        srv_set_up(server, false);
        told = srv_notify(server, srv_type_server, srv_down);
    } else if (state == "restart") {
        srv_set_up(server, false);
        told = srv_notify(server, srv_type_server, srv_restart);
        srv_set_up(server, true);
        srv_notify(server, srv_type_server, srv_up);
    } else if (state == "nps_up" && server == "prm") {
        told = srv_notify(server, srv_type_nps, srv_nps_up);
    } else {
        return {{"ok", false}, {"error", "unknown state \"" + state + "\""}};
    }
    return {{"ok", true}, {"told", told}};
}

} // namespace

void srv_register_ctl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The interface manager of this program replays its attachments once the agent connects.
        im_replay_start();
        ctl_register("prm_server", [](const json &req) { return srv_ctl("prm", req); });
        ctl_register("uidb_server", [](const json &req) { return srv_ctl("uidb", req); });
        fault_set_observer(srv_fault_crash);
    });
}

} // namespace plat
