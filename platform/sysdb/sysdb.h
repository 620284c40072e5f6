// System database stand-in: configuration items and their change notifications.
//
// Keeps configuration items as the "sysdb" section of the runtime directory's config.json:
// an object from full item path ("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer") to a
// u32 value. A program binds to a root path and reads items relative to it; it registers
// notifications for an item or, with a path ending in "/", for a subtree. Changes come from the
// control commands "sysdb_set" and "sysdb_delete" (or plat::sysdb_set / plat::sysdb_delete in
// tests); each change queues one notification per matching registration for the context the
// registration named, which is the program's event manager: the manager's loop is woken and
// runs the handlers, so they run on the registering program's own event loop. Items under
// "/debug/" also switch the debug category of the same name.
//
// Memory: connections and registrations are owned by the service until unbound; a value
// returned by sysdb_item_get() is calloc'ed and freed by the caller with free().
// Thread-safety: every function is thread-safe; handlers run on the thread that delivers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/errors.h"

// ---- Result codes ----------------------------------------------------------------------------
constexpr qos_rc SYSDB_ERR_NOT_FOUND = 0x40818600;  // no such item
constexpr qos_rc SYSDB_ERR_INVALID = 0x40818800;    // bad argument or handle
constexpr qos_rc SYSDB_ERR_NO_LIBRARY = 0x8081c200; // the client library is not installed
constexpr qos_rc SYSDB_ERR_INJECTED = 0x40814600;   // a test made this call fail

// Kind bits of a notification.
constexpr uint32_t SYSDB_NOTIF_CREATED = 0x1;
constexpr uint32_t SYSDB_NOTIF_SET = 0x2;
constexpr uint32_t SYSDB_NOTIF_DELETED = 0x4;

struct sysdb_connection_t;
struct sysdb_registration_t;

struct sysdb_notification_t {
    const char *tuple;     // full path of the item that changed
    uint32_t kind;         // SYSDB_NOTIF_* bits
    const uint32_t *value; // the new value; null when deleted
};

using sysdb_notify_fn = void (*)(sysdb_connection_t *conn, const sysdb_notification_t *notif,
                                 void *ctx);

// ---- Client library ------------------------------------------------------------------------
// Returns the path of the client library file that programs test for readability before
// their first call. The stand-in installs it in the runtime directory on first use.
const char *sysdb_library_path();

// ---- Connections ---------------------------------------------------------------------------
// Opens a connection rooted at `root` (a path ending in "/"); returns 0 with `*conn` set.
qos_rc _sysdb_bind(sysdb_connection_t **conn, const char *root, uint32_t flags);
// Closes the connection and drops its registrations; pending notifications of it are dropped.
qos_rc _sysdb_unbind(sysdb_connection_t *conn);
// Gives the channel id of an open connection (a positive number, distinct per connection).
qos_rc sysdb_conn_to_coid(sysdb_connection_t *conn, int *coid);
// Returns the root the connection was bound at ("" for null).
const char *sysdb_conn_root(const sysdb_connection_t *conn);

// ---- Items -----------------------------------------------------------------------------------
// Reads item `path` (relative to the root): 0 with a calloc'ed 4-byte value in `*value`,
// `*len` 4 and `*type` 1; SYSDB_ERR_NOT_FOUND when the item does not exist. Does not wait.
qos_rc sysdb_item_get(sysdb_connection_t *conn, const char *path, uint32_t *type, void **value,
                      uint32_t *len, uint32_t flags);

// ---- Notifications -------------------------------------------------------------------------
// Registers `fn` for the item `path` (relative to the root), or for every item below it when
// it ends in "/"; `ctx` is the event manager whose loop runs `fn` (the manager must outlive the
// registration, or plat::sysdb_reset() must run before it goes).
// `scope` and `options` and the three reserved words are kept, not interpreted.
qos_rc _sysdb_register_notification(sysdb_connection_t *conn, const char *path, uint32_t scope,
                                    uint32_t options, sysdb_notify_fn fn, void *ctx, uint32_t r1,
                                    uint32_t r2, uint32_t r3, sysdb_registration_t **reg);
// Drops one registration.
qos_rc _sysdb_unregister_notification(sysdb_registration_t *reg);

namespace plat
{

// ---- Driver and event-loop side ------------------------------------------------------------
// Sets item `full_path` to `value` (creating it when absent) and queues the notifications.
// False with *error (naming config.json and the system's error) when config.json cannot be
// written: nothing changes and nobody is notified.
bool sysdb_set(const std::string &full_path, uint32_t value, std::string *error = nullptr);
// Deletes item `full_path`; returns false (and notifies nobody) when it did not exist, or with
// *error set when config.json cannot be written.
bool sysdb_delete(const std::string &full_path, std::string *error = nullptr);
// Runs the queued notifications of context `ctx` on the calling thread; returns how many ran.
int sysdb_deliver(void *ctx);
// Replaces the event-manager wake-up (tests without a loop): called with the context whenever
// a notification is queued for it; delivery then waits for sysdb_deliver(ctx). Registrations
// made while a waker is set are not attached to any loop.
void sysdb_set_waker(std::function<void(void *ctx)> waker);
// Registers the control commands "sysdb_set", "sysdb_delete" and "sysdb_get" (idempotent).
void sysdb_ctl_init();
// Test hook: drops every connection, registration and pending notification.
void sysdb_reset();

} // namespace plat
