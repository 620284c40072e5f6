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

struct edm_keys {
    uint32_t count;
    const char *keys[8];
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

struct edm_bgen_data {
    const edm_node *nodes;
    const edm_handler_entry *handlers;
    uint32_t num_handlers;
    uint32_t reserved;
};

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
// Finds the bind point that prefixes full_path and runs the request there.
int edm_read(uint32_t op, const std::string &full_path, edm_reply *reply);

// ---- Reply builders -----------------------------------------------------------------------
int sysdb_edm_datalist_add(edm_reply *reply, const char *name, uint32_t kind, uint32_t zero,
                           const void *item, uint32_t len);
int sysdb_edm_get_set(edm_reply *reply, uint32_t kind, const void *value, uint32_t len);

// Registers the control command (idempotent).
void edm_ctl_init();
