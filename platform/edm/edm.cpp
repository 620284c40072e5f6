/*
 * Answers reads of a tree of paths, either through callback sets registered on a connection or
 * through static tables of nodes and handlers. edm_read is the common entry: it picks a
 * registration or table by the longest literal text before "&&", strips that prefix and hands on
 * the rest, and for a table backend_edm_request walks the nodes, collects keys and runs the
 * handler. Handlers append items to an edm_reply, which sysdb_datalist turns into a cursor for
 * callers and the "edm.read" control command turns into JSON. One mutex guards both registries,
 * and is released before a callback or handler runs.
 */
#include "platform/edm/edm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace
{
// Guards tables, regs and fns_live. It is not recursive, so nothing that may call back into these
// functions runs while it is held.
std::mutex mu;
std::map<std::string, const edm_bgen_data *> tables;
} // namespace

// Stores the pointer, not a copy, so the table must stay valid while it is registered and while a
// read that already picked it is running. A second call for the same bind point replaces the
// earlier table.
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
    // Empty elements are dropped, so "/a//b/" gives "a" and "b" just as "a/b" does; a null path
    // gives no elements.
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

// Takes path element `elem` as the next key of `keys`; false when it is malformed.
static bool take_key(const edm_node &nd, const std::string &elem, edm_keys *keys)
{
    // The bound is tested before the slot is claimed, so one key too many fails instead of writing
    // past the arrays.
    if (keys->count >= EDM_MAX_KEYS)
        return false;
    uint32_t n = keys->count++;
    // Borrows the element's text: the strings the caller split must outlive the handler's use of
    // the keys.
    keys->keys[n] = elem.c_str();
    if (nd.kind == EDM_NODE_STRING_KEY)
        keys->string_mask |= (uint8_t)(1u << n);
    // "*" leaves the key open. The slot still gets a harmless argument, 0 or an empty string, so a
    // handler must look at open_mask to tell "*" from a real 0.
    if (elem == "*") {
        keys->open_mask |= (uint8_t)(1u << n);
        keys->values[n] = 0;
        keys->args[n] = nd.kind == EDM_NODE_INT_KEY ? (const void *)&keys->values[n] : "";
        return true;
    }
    if (nd.kind == EDM_NODE_STRING_KEY) {
        keys->args[n] = elem.c_str();
        return elem.size() <= EDM_KEY_MAX_LEN;
    }
    // strtoull would accept a sign and wrap "-1" to a huge value, so signs are refused first.
    if (elem.empty() || elem[0] == '-' || elem[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
    // Trailing text, as in "12x", leaves *end non-zero and fails below, as does 4294967296, one
    // past the 32-bit range.
    unsigned long long v = strtoull(elem.c_str(), &end, 0);
    if (errno || *end || v > UINT32_MAX)
        return false;
    keys->values[n] = (uint32_t)v;
    // Points into the same edm_keys object, so a copy of that object would still refer to the
    // original's values.
    keys->args[n] = &keys->values[n];
    return true;
}

// Returns 22 for bad arguments or a malformed key, 2 when the path leads to no node or no handler
// for the op, and otherwise whatever the handler returns. For "a/7/b" it matches the name "a",
// takes 7 as a key among the children of "a", then looks for "b" below that key.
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
        // Walks the siblings through next_sibling until a negative index. The first key node met
        // takes the element whatever its text, so a name placed after it in the chain is not
        // reached.
        for (int32_t n = node; n >= 0; n = table->nodes[n].next_sibling) {
            const edm_node &nd = table->nodes[n];
            if (nd.kind == EDM_NODE_NAME && nd.name && elems[i] == nd.name) {
                matched = n;
                break;
            }
            if (nd.kind == EDM_NODE_INT_KEY || nd.kind == EDM_NODE_STRING_KEY) {
                // A malformed key ends the request; later siblings are not tried.
                if (!take_key(nd, elems[i], &keys))
                    return 22;
                matched = n;
                break;
            }
        }
        if (matched < 0)
            return 2;
        // Descends only while elements remain, so after the last one matched is still the node the
        // path names.
        if (i + 1 < elems.size()) {
            node = table->nodes[matched].first_child;
            if (node < 0)
                return 2;
        }
    }
    // A list names the values of a key: asked at the node above the key, it runs the key's
    // list handler with the keys met so far.
    int32_t child = table->nodes[matched].first_child;
    // Applies only when the node has no handler of its own. The key being listed is not in keys,
    // so the count covers just the keys above it.
    if (op == EDM_OP_LIST && table->nodes[matched].handler < 0 && child >= 0 &&
        table->nodes[child].kind != EDM_NODE_NAME)
        matched = child;
    int32_t h = table->nodes[matched].handler;
    if (h < 0 || (uint32_t)h >= table->num_handlers || !table->handlers[h].ops[op])
        return 2;
    // keys and the element strings are locals here: a handler must copy what it wants to keep
    // after it returns.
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

// The request forms unpack path and reply into the same walk; a null reply is refused there with
// 22.
int backend_edm_get(const edm_bgen_data *t, edm_request *req)
{
    return req ? backend_edm_request(t, EDM_OP_GET, req->path, req->reply) : 22;
}

int backend_edm_datalist(const edm_bgen_data *t, edm_request *req)
{
    return req ? backend_edm_request(t, EDM_OP_DATALIST, req->path, req->reply) : 22;
}

int backend_edm_list(const edm_bgen_data *t, edm_request *req)
{
    return req ? backend_edm_request(t, EDM_OP_LIST, req->path, req->reply) : 22;
}

// ---- Registered callback sets -------------------------------------------------------------

struct sysdb_edm_fns_t {
    // A callback left null means the op is not served by this set, and edm_read then turns to the
    // tables.
    sysdb_edm_fn get = nullptr;
    sysdb_edm_fn datalist = nullptr;
    sysdb_edm_fn list = nullptr;
};

struct sysdb_edm_reg_t {
    std::string point; // full path of the registration, "&&/" included
    sysdb_edm_fns_t fns;
    void *ctx;
};

namespace
{
std::map<std::string, std::unique_ptr<sysdb_edm_reg_t>> regs;
// Sets allocated and not yet freed. The copies kept inside registrations are not counted.
int fns_live = 0;
} // namespace

int sysdb_edm_fns_init(sysdb_edm_fns_t **fns)
{
    if (!fns || plat::fault_hit("sysdb_edm_fns_init"))
        return 22;
    *fns = new sysdb_edm_fns_t;
    std::lock_guard<std::mutex> g(mu);
    fns_live++;
    return 0;
}

int sysdb_edm_fns_get_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn)
{
    return fns ? (fns->get = fn, 0) : 22;
}

int sysdb_edm_fns_datalist_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn)
{
    return fns ? (fns->datalist = fn, 0) : 22;
}

int sysdb_edm_fns_list_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn)
{
    return fns ? (fns->list = fn, 0) : 22;
}

void sysdb_edm_fns_free(sysdb_edm_fns_t *fns)
{
    if (!fns)
        return;
    delete fns;
    std::lock_guard<std::mutex> g(mu);
    fns_live--;
}

// The callbacks are copied, so the caller may free its set right after registering. The map owns
// the registration; *reg is a borrowed pointer that ends with sysdb_edm_reset or with a new
// registration of the same full path.
int sysdb_register_edm2(sysdb_connection_t *conn, const char *path, const sysdb_edm_fns_t *fns,
                        void *ctx, uint32_t, uint32_t, sysdb_edm_reg_t **reg)
{
    if (!conn || !fns || !reg || plat::fault_hit("sysdb_register_edm2"))
        return 22;
    auto r = std::make_unique<sysdb_edm_reg_t>();
    r->point = std::string(sysdb_conn_root(conn)) + (path ? path : "");
    r->fns = *fns;
    r->ctx = ctx;
    *reg = r.get();
    std::lock_guard<std::mutex> g(mu);
    regs[r->point] = std::move(r);
    return 0;
}

namespace plat
{
int sysdb_edm_fns_live()
{
    std::lock_guard<std::mutex> g(mu);
    return fns_live;
}

void sysdb_edm_reset()
{
    std::lock_guard<std::mutex> g(mu);
    regs.clear();
}
} // namespace plat

// The part of a bind point before its "&&" wildcard.
static std::string point_prefix(const std::string &bind)
{
    // Without "&&", find returns npos and the whole bind point is the prefix.
    return bind.substr(0, bind.find("&&"));
}

int edm_read(uint32_t op, const std::string &full_path, edm_reply *reply)
{
    const edm_bgen_data *table = nullptr;
    std::string rest;
    sysdb_edm_fn fn = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        // The first match in key order ends the search, even if its callback for this op is null.
        for (const auto &[point, r] : regs) {
            std::string prefix = point_prefix(point);
            if (full_path.compare(0, prefix.size(), prefix) == 0) {
                fn = op == EDM_OP_GET    ? r->fns.get
                     : op == EDM_OP_LIST ? r->fns.list
                                         : r->fns.datalist;
                rest = full_path.substr(prefix.size());
                break;
            }
        }
    }
    // Called with the lock released, so the callback may itself register or read. The path in req
    // belongs to this call and is gone once it returns.
    if (fn) {
        edm_request req{rest.c_str(), reply};
        return fn(&req);
    }
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto &[bind, t] : tables) {
            std::string prefix = point_prefix(bind);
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

struct sysdb_datalist_t {
    edm_reply reply;
    size_t next = 0;
};

// On a failed read *out stays null and the partial reply is freed with dl; on success the caller
// owns the list and ends it with sysdb_datalist_free.
int sysdb_datalist(sysdb_connection_t *conn, const char *path, sysdb_datalist_t **out,
                   int32_t *count)
{
    if (!conn || !path || !out || plat::fault_hit("sysdb_datalist"))
        return (int)SYSDB_ERR_INVALID;
    *out = nullptr;
    auto dl = std::make_unique<sysdb_datalist_t>();
    if (int rc = edm_read(EDM_OP_DATALIST, std::string(sysdb_conn_root(conn)) + path, &dl->reply))
        return rc;
    if (count)
        *count = (int32_t)dl->reply.items.size();
    *out = dl.release();
    return 0;
}

// Hands out pointers into the list's own reply, valid until the list is freed. Each success moves
// the cursor by one; past the last item it returns SYSDB_ERR_NOT_FOUND and stays there.
int sysdb_datalist_next(sysdb_datalist_t *dl, const char **name, uint32_t *len, const void **data,
                        uint32_t *kind)
{
    if (!dl || !name || !len || !data || !kind)
        return (int)SYSDB_ERR_INVALID;
    if (dl->next >= dl->reply.items.size())
        return (int)SYSDB_ERR_NOT_FOUND;
    const edm_item &it = dl->reply.items[dl->next++];
    *name = it.name.c_str();
    *len = (uint32_t)it.bytes.size();
    *data = it.bytes.data();
    *kind = it.kind;
    return 0;
}

void sysdb_datalist_free(sysdb_datalist_t *dl)
{
    delete dl;
}

int sysdb_edm_datalist_add(edm_reply *reply, const char *name, uint32_t kind, uint32_t,
                           const void *item, uint32_t len)
{
    // A null item is fine with length 0, which is how sysdb_edm_list_add records a bare name.
    if (!reply || !name || (!item && len) || plat::fault_hit("sysdb_edm_datalist_add"))
        return 22;
    const auto *p = static_cast<const uint8_t *>(item);
    reply->items.push_back(edm_item{name, kind, std::vector<uint8_t>(p, p + len)});
    return 0;
}

int sysdb_edm_list_add(edm_reply *reply, const char *name)
{
    return sysdb_edm_datalist_add(reply, name, 0, 0, nullptr, 0);
}

void sysdb_edm_datalist_set_more_flag(edm_reply *reply)
{
    if (reply)
        reply->more = true;
}

// Appends to the same item list rather than overwriting, so calling it twice for a reply leaves
// two items.
int sysdb_edm_get_set(edm_reply *reply, uint32_t kind, const void *value, uint32_t len)
{
    return sysdb_edm_datalist_add(reply, "", kind, 0, value, len);
}

namespace
{

std::string hex_of(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex(2 * bytes.size(), '0');
    for (size_t i = 0; i < bytes.size(); i++) {
        // High nibble first: the byte 0xa5 becomes "a5".
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return hex;
}

// What a reader asks to be sent of an answer: the items of the names it reads (all without
// "names"), from the `from`-th of those on, at most `limit`. False with *err for a malformed field.
struct item_window {
    std::vector<std::string> names;
    uint64_t from = 0, limit = UINT64_MAX;
    bool wanted(const std::string &name) const
    {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }
};

bool window_of(const plat::json &r, item_window *w, std::string *err)
{
    if (r.contains("names")) {
        const plat::json &n = r["names"];
        bool strings = n.is_array() && std::all_of(n.begin(), n.end(), [](const plat::json &x) {
                           return x.is_string();
                       });
        if (!strings) {
            *err = "\"names\" must be a list of item names";
            return false;
        }
        for (const plat::json &x : n)
            w->names.push_back(x.get<std::string>());
    }
    // from and limit keep the struct's defaults as the starting point, which together select
    // everything.
    return plat::json_uint_field(r, "from", UINT64_MAX, &w->from, err) &&
           plat::json_uint_field(r, "limit", UINT64_MAX, &w->limit, err);
}

} // namespace

void edm_ctl_init()
{
    using plat::json;
    plat::ctl_register("edm.read", [](const json &r) {
        std::string op = r.value("op", std::string("datalist"));
        uint32_t code = op == "get" ? EDM_OP_GET : op == "list" ? EDM_OP_LIST : EDM_OP_DATALIST;
        item_window w;
        std::string err;
        if (!window_of(r, &w, &err))
            return json{{"ok", false}, {"error", err}};
        edm_reply reply;
        int rc = edm_read(code, r.value("path", std::string()), &reply);
        if (rc)
            return json{{"ok", false}, {"error", "edm read failed"}, {"rc", rc}};
        json items = json::array();
        uint64_t total = 0;
        for (const edm_item &it : reply.items) {
            if (!w.wanted(it.name))
                continue;
            // Positions count wanted items only, so total is the size after the name filter and
            // before the window. With from 2 and limit 3 over ten wanted items, positions 2, 3 and
            // 4 are sent and total is 10.
            uint64_t k = total++;
            // Subtracting after the k >= from test avoids from + limit, which would overflow with
            // the default limit.
            if (k >= w.from && k - w.from < w.limit)
                items.push_back({{"name", it.name}, {"kind", it.kind}, {"hex", hex_of(it.bytes)}});
        }
        // more is the flag the handler set on its reply; it does not say that the window cut items
        // off, which a reader learns from total.
        return json{{"ok", true}, {"items", items}, {"more", reply.more}, {"total", total}};
    });
}
