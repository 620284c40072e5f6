// Stand-in operational-data back end: path tables registered under bind points, and the
// dispatch of list, get and datalist requests to their handlers.
//
// Keeps: the registered bind points with their path tables (the tables belong to the
// registering program and must outlive the registration). A path below a bind point is walked
// through the node table: fixed names match a node's name, key nodes take the path element as
// a key. The control command "edm.read" {"op": "get"|"datalist"|"list", "path": ...} reaches
// every registered table. Thread-safety: the registry is locked; handlers run on the caller's
// thread (the control socket's, i.e. the registering program's event loop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysdb/sysdb.h"

enum : uint32_t { EDM_NODE_NAME = 1, EDM_NODE_STRING_KEY = 2, EDM_NODE_INT_KEY = 5 };
enum : uint32_t { EDM_OP_LIST = 0, EDM_OP_GET = 6, EDM_OP_DATALIST = 12, EDM_NUM_OPS = 13 };

struct edm_item {
    std::string name;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

// A reply under construction: a get answers one value, a list names, a datalist items.
struct edm_reply {
    std::vector<edm_item> items;
    bool more = false;
};

// The key list a handler receives: the request's key segments in path order. A segment "*"
// leaves its key open (bit n of open_mask, value 0 or ""). An integer key's segment is a
// decimal or "0x" number that fits 32 bits; a string key's segment is at most EDM_KEY_MAX_LEN
// characters; a request breaking either rule is refused before any handler runs.
constexpr uint32_t EDM_MAX_KEYS = 8;
constexpr size_t EDM_KEY_MAX_LEN = 128;
struct edm_keys {
    uint32_t count;
    const char *keys[EDM_MAX_KEYS]; // the segments' texts
    uint8_t open_mask;
    uint8_t string_mask; // bit n set when key n is a string key
    // Per key: a pointer to its 32-bit value (integer key) or to its text (string key).
    const void *args[EDM_MAX_KEYS];
    uint32_t values[EDM_MAX_KEYS]; // storage of the integer keys' values
};

using edm_handler_fn = int (*)(edm_reply *reply, const edm_keys *keys);

struct edm_node {
    const char *name;
    uint32_t kind;
    int32_t first_child;
    int32_t next_sibling;
    int32_t handler;
    uint8_t key_flag;
    uint8_t has_children;
};

struct edm_handler_entry {
    edm_handler_fn ops[EDM_NUM_OPS];
};

// An entry that fills the one slot `op` with `fn`.
constexpr edm_handler_entry edm_entry(uint32_t op, edm_handler_fn fn)
{
    edm_handler_entry e{};
    e.ops[op] = fn;
    return e;
}

struct edm_bgen_data {
    const edm_node *nodes;
    const edm_handler_entry *handlers;
    uint32_t num_handlers;
    uint32_t reserved;
};

// A request as the registered callbacks see it: the path below the bind point and the reply.
struct edm_request {
    const char *path;
    edm_reply *reply;
};
using sysdb_edm_fn = int (*)(edm_request *req);

// ---- Registration -------------------------------------------------------------------------
// Registers a path table under bind_point ("/oper/tallyra/&&/"); replaces an earlier one.
int edm_register(const char *bind_point, const edm_bgen_data *table);
void edm_unregister(const char *bind_point);

// ---- Requests -----------------------------------------------------------------------------
// Runs the handler of path (below bind_point) for op; 0, 2 (no such path or handler) or the
// handler's result.
int backend_edm_request(const edm_bgen_data *table, uint32_t op, const char *path,
                        edm_reply *reply);
int backend_edm_get(const edm_bgen_data *table, const char *path, edm_reply *reply);
int backend_edm_datalist(const edm_bgen_data *table, const char *path, edm_reply *reply);
int backend_edm_list(const edm_bgen_data *table, const char *path, edm_reply *reply);
// The same, for a request handed to a registered callback.
int backend_edm_get(const edm_bgen_data *table, edm_request *req);
int backend_edm_datalist(const edm_bgen_data *table, edm_request *req);
int backend_edm_list(const edm_bgen_data *table, edm_request *req);
// Finds the bind point that prefixes full_path and runs the request there: through the
// callback set registered with sysdb_register_edm2 when there is one, else through the table.
int edm_read(uint32_t op, const std::string &full_path, edm_reply *reply);

// ---- Operational-data callbacks ------------------------------------------------------------
// A function set names the get, datalist and list callbacks of a registration. The set belongs
// to its creator, who frees it with sysdb_edm_fns_free; sysdb_register_edm2 copies what it
// needs, so the set may be freed as soon as the registration call returns.
struct sysdb_edm_fns_t;
struct sysdb_edm_reg_t;
int sysdb_edm_fns_init(sysdb_edm_fns_t **fns);
int sysdb_edm_fns_get_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn);
int sysdb_edm_fns_datalist_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn);
int sysdb_edm_fns_list_init(sysdb_edm_fns_t *fns, sysdb_edm_fn fn);
void sysdb_edm_fns_free(sysdb_edm_fns_t *fns);
// Registers the callbacks of `fns` for `path` below the connection's root (empty: the bind
// point itself); replaces an earlier registration of the same point. `ctx` and the two flag
// words are kept, not interpreted. Returns 0 with `*reg` set, or an error.
int sysdb_register_edm2(sysdb_connection_t *conn, const char *path, const sysdb_edm_fns_t *fns,
                        void *ctx, uint32_t flags1, uint32_t flags2, sysdb_edm_reg_t **reg);

namespace plat
{
// Test hooks: the number of function sets not yet freed; drops every registration.
int sysdb_edm_fns_live();
void sysdb_edm_reset();
} // namespace plat

// ---- Reading another program's tree ---------------------------------------------------------
// A datalist read through a connection, item by item. Owned by the reader until
// sysdb_datalist_free.
struct sysdb_datalist_t;
// Reads the datalist of `path` below the connection's root (bound at another program's tree,
// such as the network-processor driver's "/oper/nphal_gv/node/<id>/"): 0 with `*out` set and
// `*count` the number of items; SYSDB_ERR_INVALID for a missing argument, 2 when no program
// serves the path, or the serving handler's code (nothing returned).
int sysdb_datalist(sysdb_connection_t *conn, const char *path, sysdb_datalist_t **out,
                   int32_t *count);
// The next item: 0 with its name, length, bytes and kind (valid until the datalist is freed);
// SYSDB_ERR_NOT_FOUND after the last.
int sysdb_datalist_next(sysdb_datalist_t *dl, const char **name, uint32_t *len, const void **data,
                        uint32_t *kind);
void sysdb_datalist_free(sysdb_datalist_t *dl);

// ---- Reply builders -----------------------------------------------------------------------
int sysdb_edm_datalist_add(edm_reply *reply, const char *name, uint32_t kind, uint32_t zero,
                           const void *item, uint32_t len);
// Adds one name to a list reply ("0x%x/" for an interface key); 0 or 22.
int sysdb_edm_list_add(edm_reply *reply, const char *name);
// Marks a datalist as one page of a longer answer: the reader asks again for the rest.
void sysdb_edm_datalist_set_more_flag(edm_reply *reply);
int sysdb_edm_get_set(edm_reply *reply, uint32_t kind, const void *value, uint32_t len);

// Registers the control command (idempotent).
void edm_ctl_init();
