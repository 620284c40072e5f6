/*
 * Holds bound connections, their callback sets and pushed records in one registry under a single
 * mutex, and plays the collector against them. A client binds, specifies callbacks and then
 * registers types; until that last step no pull finds its handle. A pull looks the handle up by
 * statistics type under the lock, runs the callback with the lock released, copies the returned
 * records and only then calls the free handler. Pushed records are copied the same way into a list
 * that is emptied when taken. The control commands wrap these calls and show the copied bytes as
 * 64-bit numbers.
 */
#include "platform/scol/scol.h"

#include <cstring>
#include <mutex>

#include "platform/runtime/runtime.h"

struct scol_handle {
    scol_conn *conn;
    // Copied by value, so the caller's struct may go away once scol_specify_callback() returns.
    scol_callbacks cbs;
    std::vector<uint32_t> types;
};

struct scol_conn {
    scol_bind_params params;
    std::vector<scol_handle *> handles;
};

namespace
{
std::mutex mu;
std::vector<scol_conn *> conns;
std::vector<scol_item> pushes;

// The copy length comes from the block type alone; the block's count is not consulted. An unlisted
// type gives 0, and capture() then keeps the type but no bytes.
size_t data_bytes(uint32_t block_type)
{
    switch (block_type) {
    case 15:
        return 32;
    case 11:
        return 64;
    case 3:
        return 160;
    default:
        return 0;
    }
}

// Makes a deep copy, because the record and its block may be released by the pull's free handler
// or reused by the pusher. A record without a block gives block_type 0 and empty data.
scol_item capture(const stats_type_td &td)
{
    scol_item it{td.stats_type, td.id_type, td.id, 0, {}};
    if (td.block) {
        it.block_type = td.block->block_type;
        size_t n = data_bytes(td.block->block_type);
        if (td.block->data && n) {
            const auto *p = static_cast<const uint8_t *>(td.block->data);
            it.data.assign(p, p + n);
        }
    }
    return it;
}

// Call with mu held. The search goes in bind order, then in the order handles were specified, so
// when two handles registered the same type the earlier one answers.
scol_handle *find_handle(uint32_t stats_type)
{
    for (scol_conn *c : conns)
        for (scol_handle *h : c->handles)
            for (uint32_t t : h->types)
                if (t == stats_type)
                    return h;
    return nullptr;
}
} // namespace

int scol_bind(const scol_bind_params *params, uint32_t, scol_conn **conn)
{
    // The fault check comes last, so a call with a null argument fails before fault_hit() is
    // asked.
    if (!params || !conn || plat::fault_hit("scol_bind"))
        return 1;
    auto *c = new scol_conn{*params, {}};
    std::lock_guard<std::mutex> g(mu);
    conns.push_back(c);
    *conn = c;
    return 0;
}

// Deletes the connection's handles with it, so handle pointers given out for it are invalid
// afterwards. A pointer that is not in the list is not dereferenced; it is still cleared and the
// result is 0.
int scol_unbind(scol_conn **conn, uint32_t)
{
    if (!conn || !*conn)
        return 1;
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 0; i < conns.size(); i++) {
        if (conns[i] == *conn) {
            for (scol_handle *h : conns[i]->handles)
                delete h;
            delete conns[i];
            conns.erase(conns.begin() + (long)i);
            break;
        }
    }
    *conn = nullptr;
    return 0;
}

int scol_specify_callback(scol_conn *conn, const scol_callbacks *cbs, uint32_t,
                          scol_handle **handle)
{
    if (!conn || !cbs || !handle || plat::fault_hit("scol_specify_callback"))
        return 1;
    auto *h = new scol_handle{conn, *cbs, {}};
    std::lock_guard<std::mutex> g(mu);
    conn->handles.push_back(h);
    *handle = h;
    return 0;
}

int scol_register_id(scol_conn *conn, scol_handle *handle, uint32_t n_types,
                     const uint32_t *stats_types, uint32_t, uint32_t, uint32_t, uint32_t)
{
    if (!conn || !handle || !stats_types || plat::fault_hit("scol_register_id"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    // Replaces the earlier list instead of adding to it: registering 7 and later 9 leaves the
    // handle serving only 9.
    handle->types.assign(stats_types, stats_types + n_types);
    return 0;
}

int scol_update_stats(scol_conn *conn, scol_handle *handle, uint32_t count,
                      const stats_type_td *tds)
{
    // A null array is accepted when count is 0; the call then succeeds and records nothing.
    if (!conn || !handle || (!tds && count) || plat::fault_hit("scol_update_stats"))
        return 1;
    // Held over the whole batch, so scol_take_pushes() gets all of its records or none of them.
    std::lock_guard<std::mutex> g(mu);
    for (uint32_t i = 0; i < count; i++)
        pushes.push_back(capture(tds[i]));
    return 0;
}

uint32_t scol_get_time()
{
    return (uint32_t)(plat::now_ms() / 1000);
}

int scol_pull_periodic(uint32_t stats_type, std::vector<scol_item> *out)
{
    scol_handle *h;
    {
        // Locked for the lookup only: the mutex is not recursive, and a callback that pushes
        // records through scol_update_stats() would otherwise block on it.
        std::lock_guard<std::mutex> g(mu);
        h = find_handle(stats_type);
    }
    if (!h || !h->cbs.periodic)
        return -1;
    // These defaults stand when the callback leaves an output unset: no records are copied and no
    // free handler is called.
    uint32_t status = 0, count = 0;
    stats_type_td *tds = nullptr;
    scol_free_fn free_fn = nullptr;
    void *extra = nullptr;
    int rc = h->cbs.periodic(nullptr, 0, &status, &count, &tds, &free_fn, &extra);
    if (rc == 0 && out)
        for (uint32_t i = 0; i < count && tds; i++)
            out->push_back(capture(tds[i]));
    // Must follow the copying, since the records may live in the memory this releases. It also
    // runs when the callback failed or the caller passed no out.
    if (free_fn)
        free_fn(extra);
    return rc;
}

int scol_pull_on_demand(uint32_t stats_type, uint32_t options,
                        const std::vector<scol_item> &requests, std::vector<scol_item> *out)
{
    scol_handle *h;
    {
        std::lock_guard<std::mutex> g(mu);
        h = find_handle(stats_type);
    }
    if (!h || !h->cbs.on_demand)
        return -1;
    // The array is both request and reply: the callback gets the ids with null blocks and attaches
    // a block to each entry it can answer.
    std::vector<stats_type_td> req(requests.size());
    for (size_t i = 0; i < requests.size(); i++) {
        req[i] = stats_type_td{};
        req[i].stats_type = requests[i].stats_type;
        req[i].id_type = requests[i].id_type;
        req[i].id = requests[i].id;
    }
    uint32_t status = 0;
    scol_free_fn free_fn = nullptr;
    void *result = nullptr;
    int rc = h->cbs.on_demand(nullptr, options, &status, (uint32_t)req.size(), req.data(), &free_fn,
                              &result);
    // Entries whose block stayed null are dropped, so out can gain fewer items than were
    // requested; those added keep the request order.
    if (rc == 0 && out)
        for (const stats_type_td &td : req)
            if (td.block)
                out->push_back(capture(td));
    if (free_fn)
        free_fn(result);
    return rc;
}

std::vector<scol_item> scol_take_pushes()
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<scol_item> out;
    out.swap(pushes);
    return out;
}

int scol_num_bound()
{
    std::lock_guard<std::mutex> g(mu);
    return (int)conns.size();
}

static plat::json items_json(const std::vector<scol_item> &items)
{
    plat::json a = plat::json::array();
    for (const scol_item &it : items) {
        plat::json d = plat::json::array();
        // Takes whole 8-byte words in host byte order, so blocks of 32, 64 and 160 bytes give 4, 8
        // and 20 numbers. The copy through memcpy avoids reading a byte buffer as uint64_t.
        for (size_t off = 0; off + 8 <= it.data.size(); off += 8) {
            uint64_t v;
            memcpy(&v, &it.data[off], 8);
            d.push_back(v);
        }
        a.push_back({{"stats_type", it.stats_type},
                     {"id_type", it.id_type},
                     {"id", it.id},
                     {"block_type", it.block_type},
                     {"u64", d}});
    }
    return a;
}

void scol_ctl_init()
{
    using plat::json;
    plat::ctl_register("scol.pull", [](const json &r) {
        std::vector<scol_item> out;
        uint32_t type = (uint32_t)plat::json_u64(r.value("stats_type", json()), 7);
        int rc;
        if (r.value("kind", std::string("periodic")) == "periodic") {
            rc = scol_pull_periodic(type, &out);
        } else {
            std::vector<scol_item> req;
            for (const json &id : r.value("ids", json::array()))
                req.push_back(scol_item{type,
                                        (uint32_t)plat::json_u64(r.value("id_type", json()), 5),
                                        (uint32_t)plat::json_u64(id),
                                        0,
                                        {}});
            rc = scol_pull_on_demand(type, (uint32_t)plat::json_u64(r.value("options", json())),
                                     req, &out);
        }
        // A positive rc comes from the callback itself and is reported with ok true and an empty
        // item list.
        if (rc < 0)
            return json{{"ok", false}, {"error", "no handler registered for that statistics type"}};
        return json{{"ok", true}, {"rc", rc}, {"items", items_json(out)}};
    });
    plat::ctl_register("scol.pushes", [](const json &) {
        return json{{"ok", true}, {"items", items_json(scol_take_pushes())}};
    });
}
