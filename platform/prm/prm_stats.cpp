#include "platform/prm/prm_stats.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"

namespace
{

struct counter {
    uint64_t pkts = 0, bytes = 0;
    uint64_t hw_pkts = 0, hw_bytes = 0; // in the hardware, not yet in the shared counts
    uint32_t clears = 0;
};

std::mutex mu;
std::map<uint64_t, counter> counters;
std::vector<prm_mgr_handle> clients;
bool server_up = true;
uint32_t next_client_id = 1;

uint64_t key(uint32_t np, uint32_t id)
{
    return ((uint64_t)np << 32) | id;
}

} // namespace

void prm_stats_set(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter &c = counters[key(np, stats_id)];
    c.pkts = pkts;
    c.bytes = bytes;
}

void prm_stats_set_hw(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter &c = counters[key(np, stats_id)];
    c.hw_pkts = pkts;
    c.hw_bytes = bytes;
}

void prm_stats_advance(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter &c = counters[key(np, stats_id)];
    c.pkts += pkts;
    c.bytes += bytes;
}

static int read_locked(uint32_t np, uint32_t id, uint64_t *pkts, uint64_t *bytes, uint32_t mode)
{
    auto it = counters.find(key(np, id));
    *pkts = it == counters.end() ? 0 : it->second.pkts;
    *bytes = it == counters.end() ? 0 : it->second.bytes;
    if (mode == 2) {
        counter &c = counters[key(np, id)];
        c.pkts = c.bytes = c.hw_pkts = c.hw_bytes = 0;
        c.clears++;
    }
    return 0;
}

int prm_stats_read(uint32_t np, uint32_t stats_id, uint64_t *pkts, uint64_t *bytes, uint32_t mode)
{
    if (plat::fault_hit("prm_stats_read"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    return read_locked(np, stats_id, pkts, bytes, mode);
}

uint32_t prm_stats_clear_count(uint32_t np, uint32_t stats_id)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = counters.find(key(np, stats_id));
    return it == counters.end() ? 0 : it->second.clears;
}

void prm_stats_reset_all()
{
    std::lock_guard<std::mutex> g(mu);
    counters.clear();
    server_up = true;
}

int prm_mgr_open(void *, uint32_t, const char *, prm_notify_fn notify, uint32_t mask, uint32_t,
                 prm_mgr_handle *handle)
{
    if (!handle || plat::fault_hit("prm_mgr_open"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    auto *h = static_cast<prm_mgr_rec *>(calloc(1, sizeof(prm_mgr_rec)));
    if (!h)
        return 12;
    h->id = next_client_id++;
    h->mask = mask;
    h->notify = notify;
    clients.push_back(h);
    *handle = h;
    return 0;
}

void prm_mgr_close(prm_mgr_handle handle)
{
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 0; i < clients.size(); i++) {
        if (clients[i] == handle) {
            clients.erase(clients.begin() + (long)i);
            free(handle);
            return;
        }
    }
}

int prm_stats_cl_bind(prm_mgr_handle handle, uint32_t)
{
    if (!handle || plat::fault_hit("prm_stats_cl_bind"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    handle->bound = 1;
    return 0;
}

template <typename E> static int bulk_read(E *list, uint32_t n)
{
    if (!list || plat::fault_hit("prm_stats_cl_read_opt"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t k = 0; k < list[i].count; k++) {
            auto it = counters.find(key(list[i].np, list[i].first_id + k));
            list[i].pkts[k] = it == counters.end() ? 0 : it->second.hw_pkts;
            list[i].bytes[k] = it == counters.end() ? 0 : it->second.hw_bytes;
        }
    }
    return 0;
}

int prm_stats_cl_read_opt_v2(prm_mgr_handle handle, prm_stats_read_entry *list, uint32_t n,
                             uint32_t)
{
    if (!handle || !handle->bound)
        return 1;
    return bulk_read(list, n);
}

int rvp_prm_stats_cl_read_opt(void *, rvp_prm_stats_read_entry *list, uint32_t n, uint32_t)
{
    return bulk_read(list, n);
}

void prm_stats_server_set_up(bool up)
{
    std::vector<prm_mgr_handle> notify;
    {
        std::lock_guard<std::mutex> g(mu);
        if (server_up == up)
            return;
        server_up = up;
        for (prm_mgr_handle h : clients) {
            if (!up)
                h->bound = 0;
            notify.push_back(h);
        }
    }
    for (prm_mgr_handle h : notify) {
        prm_notif n{h->id, up ? 1u : 2u};
        if (h->notify)
            h->notify(&n);
    }
}

void prm_stats_ctl_init()
{
    using plat::json;
    plat::ctl_register("prm.stats.set", [](const json &r) {
        prm_stats_set((uint32_t)plat::json_u64(r.value("np", json())),
                      (uint32_t)plat::json_u64(r.value("id", json())),
                      plat::json_u64(r.value("pkts", json())),
                      plat::json_u64(r.value("bytes", json())));
        return json{{"ok", true}};
    });
    plat::ctl_register("prm.stats.advance", [](const json &r) {
        prm_stats_advance((uint32_t)plat::json_u64(r.value("np", json())),
                          (uint32_t)plat::json_u64(r.value("id", json())),
                          plat::json_u64(r.value("pkts", json())),
                          plat::json_u64(r.value("bytes", json())));
        return json{{"ok", true}};
    });
    plat::ctl_register("prm.stats.get", [](const json &r) {
        uint64_t p = 0, b = 0;
        std::lock_guard<std::mutex> g(mu);
        read_locked((uint32_t)plat::json_u64(r.value("np", json())),
                    (uint32_t)plat::json_u64(r.value("id", json())), &p, &b, 1);
        return json{{"ok", true}, {"pkts", p}, {"bytes", b}};
    });
    plat::ctl_register("prm.server", [](const json &r) {
        prm_stats_server_set_up(r.value("up", true));
        return json{{"ok", true}};
    });
}
