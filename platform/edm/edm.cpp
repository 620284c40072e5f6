#include "platform/edm/edm.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace
{
std::mutex mu;
std::map<std::string, const edm_bgen_data *> tables;
} // namespace

int edm_register(const char *bind_point, const edm_bgen_data *table)
{
    if (!bind_point || !table || plat::fault_hit("edm_register"))
        return 22;
    std::lock_guard<std::mutex> g(mu);
    tables[bind_point] = table;
    return 0;
}

void edm_unregister(const char *bind_point)
{
    std::lock_guard<std::mutex> g(mu);
    tables.erase(bind_point);
}

// Splits "a/b/c" into its elements.
static std::vector<std::string> split(const char *path)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = path ? path : ""; *p; p++) {
        if (*p == '/') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

int backend_edm_request(const edm_bgen_data *table, uint32_t op, const char *path, edm_reply *reply)
{
    if (!table || !reply || op >= EDM_NUM_OPS)
        return 22;
    std::vector<std::string> elems = split(path);
    if (elems.empty())
        return 2;
    edm_keys keys{};
    int32_t node = 0; // siblings of the top level start at node 0
    int32_t matched = -1;
    for (size_t i = 0; i < elems.size(); i++) {
        matched = -1;
        for (int32_t n = node; n >= 0; n = table->nodes[n].next_sibling) {
            const edm_node &nd = table->nodes[n];
            if (nd.kind == EDM_NODE_NAME && nd.name && elems[i] == nd.name) {
                matched = n;
                break;
            }
            if (nd.kind == EDM_NODE_INT_KEY || nd.kind == EDM_NODE_STRING_KEY) {
                if (keys.count >= 8)
                    return 2;
                keys.keys[keys.count++] = elems[i].c_str();
                matched = n;
                break;
            }
        }
        if (matched < 0)
            return 2;
        if (i + 1 < elems.size()) {
            node = table->nodes[matched].first_child;
            if (node < 0)
                return 2;
        }
    }
    int32_t h = table->nodes[matched].handler;
    if (h < 0 || (uint32_t)h >= table->num_handlers || !table->handlers[h].ops[op])
        return 2;
    return table->handlers[h].ops[op](reply, &keys);
}

int backend_edm_get(const edm_bgen_data *t, const char *path, edm_reply *r)
{
    return backend_edm_request(t, EDM_OP_GET, path, r);
}

int backend_edm_datalist(const edm_bgen_data *t, const char *path, edm_reply *r)
{
    return backend_edm_request(t, EDM_OP_DATALIST, path, r);
}

int backend_edm_list(const edm_bgen_data *t, const char *path, edm_reply *r)
{
    return backend_edm_request(t, EDM_OP_LIST, path, r);
}

int edm_read(uint32_t op, const std::string &full_path, edm_reply *reply)
{
    const edm_bgen_data *table = nullptr;
    std::string rest;
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto &[bind, t] : tables) {
            std::string prefix = bind.substr(0, bind.find("&&"));
            if (full_path.compare(0, prefix.size(), prefix) == 0) {
                table = t;
                rest = full_path.substr(prefix.size());
                break;
            }
        }
    }
    if (!table)
        return 2;
    return backend_edm_request(table, op, rest.c_str(), reply);
}

int sysdb_edm_datalist_add(edm_reply *reply, const char *name, uint32_t kind, uint32_t,
                           const void *item, uint32_t len)
{
    if (!reply || !name || (!item && len) || plat::fault_hit("sysdb_edm_datalist_add"))
        return 22;
    const auto *p = static_cast<const uint8_t *>(item);
    reply->items.push_back(edm_item{name, kind, std::vector<uint8_t>(p, p + len)});
    return 0;
}

int sysdb_edm_get_set(edm_reply *reply, uint32_t kind, const void *value, uint32_t len)
{
    return sysdb_edm_datalist_add(reply, "", kind, 0, value, len);
}

void edm_ctl_init()
{
    using plat::json;
    plat::ctl_register("edm.read", [](const json &r) {
        std::string op = r.value("op", std::string("datalist"));
        uint32_t code = op == "get" ? EDM_OP_GET : op == "list" ? EDM_OP_LIST : EDM_OP_DATALIST;
        edm_reply reply;
        int rc = edm_read(code, r.value("path", std::string()), &reply);
        if (rc)
            return json{{"ok", false}, {"error", "edm read failed"}, {"rc", rc}};
        json items = json::array();
        for (const edm_item &it : reply.items) {
            std::string hex;
            char b[3];
            for (uint8_t c : it.bytes) {
                snprintf(b, sizeof b, "%02x", c);
                hex += b;
            }
            items.push_back({{"name", it.name}, {"kind", it.kind}, {"hex", hex}});
        }
        return json{{"ok", true}, {"items", items}};
    });
}
