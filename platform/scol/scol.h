// Stand-in for the statistics collector client library and the collector itself.
//
// Keeps: the bound connections, the callback sets specified on them with their registered
// statistics types, and every record pushed with scol_update_stats() (captured for tests and
// the control commands "scol.pull" and "scol.pushes"). A driver (test or control socket)
// triggers periodic and on-demand pulls; the stand-in copies what a pull returns and then
// calls the pull's free handler, as the collector does after consuming it.
// Thread-safety: the registry is locked; pull handlers run on the driver's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Records the collector reads in place (offsets are the interface).
struct stats_block_td {
    uint32_t block_type;
    uint32_t count;
    void *data;
};
static_assert(sizeof(stats_block_td) == 16);

struct stats_type_td {
    uint32_t stats_type;
    uint32_t id_type;
    uint32_t id;
    uint32_t one;
    uint32_t hundred;
    uint32_t pad;
    stats_block_td *block;
};
static_assert(sizeof(stats_type_td) == 32);

using scol_free_fn = void (*)(void *extra);
using scol_periodic_fn = int (*)(void *conn_data, uint32_t options, uint32_t *status,
                                 uint32_t *count, stats_type_td **tds, scol_free_fn *free_handler,
                                 void **extra);
using scol_on_demand_fn = int (*)(void *conn_data, uint32_t options, uint32_t *status,
                                  uint32_t count, stats_type_td *requests,
                                  scol_free_fn *free_handler, void **result);

struct scol_bind_params {
    uint32_t kind;
    void *evm;
};

struct scol_callbacks {
    scol_periodic_fn periodic;
    void *reserved1;
    void *reserved2;
    scol_on_demand_fn on_demand;
    void *reserved3;
    void *reserved4;
    uint32_t interval;
};

struct scol_conn;
struct scol_handle;

// ---- Client library -----------------------------------------------------------------------
// 0 with *conn, or non-zero (fault "scol_bind").
int scol_bind(const scol_bind_params *params, uint32_t flags, scol_conn **conn);
// Releases the connection and its callback sets; clears *conn.
int scol_unbind(scol_conn **conn, uint32_t flags);
// 0 with *handle, or non-zero (fault "scol_specify_callback").
int scol_specify_callback(scol_conn *conn, const scol_callbacks *cbs, uint32_t arg,
                          scol_handle **handle);
// Registers the statistics types the handle serves; 0 or non-zero (fault "scol_register_id").
int scol_register_id(scol_conn *conn, scol_handle *handle, uint32_t n_types,
                     const uint32_t *stats_types, uint32_t id_type, uint32_t a, uint32_t b,
                     uint32_t c);
// Captures count pushed records; 0 or non-zero (fault "scol_update_stats").
int scol_update_stats(scol_conn *conn, scol_handle *handle, uint32_t count,
                      const stats_type_td *tds);
// The collector's time, seconds.
uint32_t scol_get_time();

// ---- Driver -------------------------------------------------------------------------------
struct scol_item {
    uint32_t stats_type, id_type, id, block_type;
    std::vector<uint8_t> data; // 32, 64 or 160 bytes by block type
};
// Runs the periodic pull of the handle that registered stats_type; -1 when none did.
int scol_pull_periodic(uint32_t stats_type, std::vector<scol_item> *out);
// Runs an on-demand pull of the given (stats_type, id_type, id) requests.
int scol_pull_on_demand(uint32_t stats_type, uint32_t options,
                        const std::vector<scol_item> &requests, std::vector<scol_item> *out);
// Returns and forgets the captured pushes.
std::vector<scol_item> scol_take_pushes();
// Number of bound connections (for tests).
int scol_num_bound();
// Registers the control commands (idempotent).
void scol_ctl_init();
