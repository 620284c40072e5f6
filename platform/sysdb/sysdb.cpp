/*
 * Stores numeric items by full path in one section of the "config" document and tells registered
 * callbacks when they change. A set or delete saves the document first, then updates the debug
 * facility and queues one entry for each matching registration under its context. The callbacks
 * run later in sysdb_deliver(), reached through an eventfd on the context's event loop or through
 * an installed waker. A client must bind a connection, whose root is put before its paths, before
 * it reads or registers. Connections, registrations and queues share one mutex, which is not held
 * while callbacks run.
 */
#include "platform/sysdb/sysdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/evm/evm.h"
#include "platform/log/debug.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"
#include <sys/eventfd.h>

struct sysdb_connection_t {
    std::string root;
    uint32_t flags;
    int coid;
};

struct sysdb_registration_t {
    uint64_t id;
    // Not owned. _sysdb_unbind() erases a connection's registrations before it frees the
    // connection, so this does not outlive its target.
    sysdb_connection_t *conn;
    std::string path; // full path; a trailing "/" means the subtree
    sysdb_notify_fn fn;
    // Passed to fn, and also the key of the queue that sysdb_deliver() empties.
    void *ctx;
};

namespace
{

// One queued change for one registration. It holds the registration's id and not a pointer,
// because the registration may be erased while the entry waits.
struct pending {
    uint64_t reg_id;
    std::string tuple;
    uint32_t kind;
    uint32_t value;
};

struct service {
    std::mutex mu;
    std::vector<std::unique_ptr<sysdb_connection_t>> conns;
    std::map<uint64_t, std::unique_ptr<sysdb_registration_t>> regs;
    // Not reset by sysdb_reset(), so ids are not reused and an old queued entry cannot reach a
    // newer registration.
    uint64_t next_reg_id = 1;
    int next_coid = 1;
    std::map<void *, std::deque<pending>> queues;
    std::function<void(void *)> waker;
    std::map<void *, int> loop_fds; // eventfd per event manager that has registrations
    std::string library_path;
    bool ctl_done = false;
};

// Allocated on first use and not freed, so it can still be used while static objects are destroyed
// at exit.
service &svc()
{
    static service *s = new service;
    return *s;
}

constexpr const char *SECTION = "sysdb";

// A path "/a/" matches "/a/b" and "/a/" itself, but neither "/a" nor "/ab"; a path "/a" matches
// only "/a".
bool matches(const std::string &reg_path, const std::string &item)
{
    if (!reg_path.empty() && reg_path.back() == '/')
        return item.compare(0, reg_path.size(), reg_path) == 0;
    return item == reg_path;
}

// Compares addresses without reading *conn, so an unknown pointer is turned down before anything
// dereferences it. Call with the service's lock held.
bool conn_known_locked(service &s, const sysdb_connection_t *conn)
{
    for (const auto &c : s.conns)
        if (c.get() == conn)
            return true;
    return false;
}

// A missing section, a missing item and a null item all count as not found, and *value is then
// left alone. Booleans read as 1 or 0; other values are cut to 32 bits.
bool lookup_item(const std::string &full_path, uint32_t *value)
{
    // Read in place: the configuration also holds every attachment, too much to copy per item.
    std::shared_ptr<const plat::json> ref = plat::doc_ref("config");
    const plat::json &cfg = *ref;
    auto sec = cfg.find(SECTION);
    if (sec == cfg.end() || !sec->is_object())
        return false;
    auto it = sec->find(full_path);
    if (it == sec->end() || it->is_null())
        return false;
    *value =
        it->is_boolean() ? (it->get<bool>() ? 1u : 0u) : static_cast<uint32_t>(plat::json_u64(*it));
    return true;
}

// Queues the notification for every matching registration and wakes their loops.
void notify(const std::string &full_path, uint32_t kind, uint32_t value)
{
    service &s = svc();
    std::vector<void *> woken;
    std::function<void(void *)> waker;
    {
        std::lock_guard lock(s.mu);
        for (const auto &[id, reg] : s.regs) {
            if (!matches(reg->path, full_path))
                continue;
            s.queues[reg->ctx].push_back({id, full_path, kind, value});
            // A context is listed once per matching registration, so the waker can be called
            // several times for it; once the queue is drained, further deliveries find nothing and
            // return 0.
            woken.push_back(reg->ctx);
            auto fd = s.loop_fds.find(reg->ctx);
            if (fd != s.loop_fds.end()) {
                // An eventfd takes exactly 8 bytes and adds them to its counter. Several changes
                // before the loop runs therefore merge into one wake-up, which delivers the whole
                // queue.
                uint64_t one = 1;
                (void)!write(fd->second, &one, sizeof(one));
            }
        }
        // Copied so that it can be called after the lock is released; a waker that calls
        // sysdb_deliver() directly would otherwise block on the same mutex.
        waker = s.waker;
    }
    if (waker)
        for (void *ctx : woken)
            waker(ctx);
}

void on_loop_wake(int fd, void *evm)
{
    // Reading sets the counter back to 0; without it the descriptor would stay readable after the
    // delivery.
    uint64_t n = 0;
    (void)!read(fd, &n, sizeof(n));
    plat::sysdb_deliver(evm);
}

// Gives the event manager `evm` a wake-up descriptor so that its loop delivers its queued
// notifications; called with the service's lock held.
void watch_loop_locked(service &s, void *evm)
{
    // One descriptor serves all registrations of a manager. None is made when a waker is
    // installed, as the waker then does the waking, or for a null context.
    if (!evm || s.waker || s.loop_fds.count(evm))
        return;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return;
    if (event_fd_attach(static_cast<event_mgr_t *>(evm), fd, on_loop_wake, evm) != 0) {
        close(fd);
        return;
    }
    s.loop_fds[evm] = fd;
}

// Debug switches are items under "/debug/": the debug facility follows them.
void follow_debug_item(const std::string &full_path, bool on)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (full_path.rfind("/debug/", 0) == 0)
        (void)debug_set_item(full_path.c_str(), on);
}

// Plain concatenation with no separator added: root "/cfg" with "/a" gives "/cfg/a", but with "a"
// gives "/cfga". A null path gives the root itself.
std::string join(const sysdb_connection_t *conn, const char *path)
{
    return conn->root + (path ? path : "");
}

} // namespace

// Creates the file when it cannot be read and leaves a readable one as it is; under the fault it
// removes the file but still returns the path. The returned text belongs to the service and is
// overwritten by the next call.
const char *sysdb_library_path()
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    s.library_path = plat::runtime_path("sysdb-client.lib");
    if (plat::fault_hit("sysdb_library_absent")) {
        unlink(s.library_path.c_str());
    } else if (access(s.library_path.c_str(), R_OK) != 0) {
        int fd = open(s.library_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static const char text[] = "system database client library (stand-in)\n";
            (void)plat::write_all(fd, text, sizeof(text) - 1);
            close(fd);
        }
    }
    return s.library_path.c_str();
}

qos_rc _sysdb_bind(sysdb_connection_t **conn, const char *root, uint32_t flags)
{
    if (!conn || !root)
        return SYSDB_ERR_INVALID;
    if (plat::fault_hit("sysdb_bind"))
        return SYSDB_ERR_INJECTED;
    // Done before the lock is taken, because sysdb_ctl_init() locks the same mutex.
    plat::sysdb_ctl_init();
    service &s = svc();
    std::lock_guard lock(s.mu);
    auto c = std::make_unique<sysdb_connection_t>();
    c->root = root;
    c->flags = flags;
    c->coid = s.next_coid++;
    *conn = c.get();
    // The caller's pointer had to be set before this move empties c. It stays valid as the vector
    // grows, since only the owning pointers are moved.
    s.conns.push_back(std::move(c));
    return QOS_EA_OK;
}

qos_rc _sysdb_unbind(sysdb_connection_t *conn)
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    for (auto it = s.conns.begin(); it != s.conns.end(); ++it) {
        if (it->get() != conn)
            continue;
        // Goes before the connection is freed. Changes already queued for these registrations stay
        // in their queues and are skipped at delivery.
        for (auto r = s.regs.begin(); r != s.regs.end();)
            r = r->second->conn == conn ? s.regs.erase(r) : std::next(r);
        s.conns.erase(it);
        return QOS_EA_OK;
    }
    return SYSDB_ERR_INVALID;
}

qos_rc sysdb_conn_to_coid(sysdb_connection_t *conn, int *coid)
{
    if (!conn || !coid)
        return SYSDB_ERR_INVALID;
    if (plat::fault_hit("sysdb_conn_to_coid"))
        return SYSDB_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    // Searches the list instead of reading conn->coid at once, so an unknown pointer gets an
    // error.
    for (const auto &c : s.conns) {
        if (c.get() == conn) {
            *coid = c->coid;
            return QOS_EA_OK;
        }
    }
    return SYSDB_ERR_INVALID;
}

const char *sysdb_conn_root(const sysdb_connection_t *conn)
{
    return conn ? conn->root.c_str() : "";
}

// On success *value is a calloc'ed uint32_t that the caller must free. On failure none of the
// outputs is written. len and type may be null.
qos_rc sysdb_item_get(sysdb_connection_t *conn, const char *path, uint32_t *type, void **value,
                      uint32_t *len, uint32_t flags)
{
    (void)flags;
    if (!conn || !path || !value)
        return SYSDB_ERR_INVALID;
    if (plat::fault_hit("sysdb_item_get"))
        return SYSDB_ERR_INJECTED;
    std::string full;
    {
        // The lock covers the check and the join, which reads the connection's root; the document
        // lookup below runs without it.
        service &s = svc();
        std::lock_guard lock(s.mu);
        if (!conn_known_locked(s, conn))
            return SYSDB_ERR_INVALID;
        full = join(conn, path);
    }
    uint32_t v = 0;
    if (!lookup_item(full, &v))
        return SYSDB_ERR_NOT_FOUND;
    auto *buf = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
    if (!buf)
        return QOS_RC_NO_MEMORY;
    *buf = v;
    *value = buf;
    if (len)
        *len = sizeof(uint32_t);
    if (type)
        *type = 1;
    return QOS_EA_OK;
}

// Queues nothing for a value that already exists; only later changes are reported. The service
// owns the registration, and *reg is just the handle for unregistering it.
qos_rc _sysdb_register_notification(sysdb_connection_t *conn, const char *path, uint32_t scope,
                                    uint32_t options, sysdb_notify_fn fn, void *ctx, uint32_t r1,
                                    uint32_t r2, uint32_t r3, sysdb_registration_t **reg)
{
    (void)scope, (void)options, (void)r1, (void)r2, (void)r3;
    if (!conn || !path || !fn)
        return SYSDB_ERR_INVALID;
    if (plat::fault_hit("sysdb_register_notification"))
        return SYSDB_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    if (!conn_known_locked(s, conn))
        return SYSDB_ERR_INVALID;
    auto r = std::make_unique<sysdb_registration_t>();
    r->id = s.next_reg_id++;
    r->conn = conn;
    r->path = join(conn, path);
    r->fn = fn;
    r->ctx = ctx;
    // Without a waker, a non-null ctx is used as an event_mgr_t here, so it must point to one.
    watch_loop_locked(s, ctx);
    if (reg)
        *reg = r.get();
    s.regs.emplace(r->id, std::move(r));
    return QOS_EA_OK;
}

// Frees the registration. Entries still queued for it are not removed here; sysdb_deliver() drops
// them when their id is no longer found.
qos_rc _sysdb_unregister_notification(sysdb_registration_t *reg)
{
    if (!reg)
        return SYSDB_ERR_INVALID;
    service &s = svc();
    std::lock_guard lock(s.mu);
    for (auto it = s.regs.begin(); it != s.regs.end(); ++it)
        if (it->second.get() == reg) {
            s.regs.erase(it);
            return QOS_EA_OK;
        }
    return SYSDB_ERR_INVALID;
}

namespace plat
{

bool sysdb_set(const std::string &full_path, uint32_t value, std::string *error)
{
    // Edits a copy of the whole document, so nothing is changed until the save below succeeds.
    json cfg = doc("config");
    if (!cfg.is_object())
        cfg = json::object();
    json &sec = cfg[SECTION];
    if (!sec.is_object())
        sec = json::object();
    // Has to be worked out before the assignment. An item holding null counts as absent, so
    // setting it is announced as created.
    bool existed = sec.contains(full_path) && !sec[full_path].is_null();
    sec[full_path] = value;
    // A failed save returns before the debug switch and the notifications, so nobody is told of a
    // value that was not stored.
    if (!doc_rewrite_checked("config", cfg, error))
        return false;
    follow_debug_item(full_path, value != 0);
    // Sent even when the new value equals the old one.
    notify(full_path, existed ? SYSDB_NOTIF_SET : SYSDB_NOTIF_CREATED, value);
    return true;
}

// False has two meanings: the item was not there, with *error left alone, or the save failed. The
// "sysdb_delete" command tells them apart by whether the error text is empty.
bool sysdb_delete(const std::string &full_path, std::string *error)
{
    json cfg = doc("config");
    auto sec = cfg.find(SECTION);
    if (sec == cfg.end() || !sec->is_object() || !sec->contains(full_path))
        return false;
    sec->erase(full_path);
    if (!doc_rewrite_checked("config", cfg, error))
        return false;
    follow_debug_item(full_path, false);
    notify(full_path, SYSDB_NOTIF_DELETED, 0);
    return true;
}

// Runs the callbacks queued for ctx on the calling thread, in queue order, and returns how many
// ran; skipped entries are not counted.
int sysdb_deliver(void *ctx)
{
    service &s = svc();
    std::deque<pending> batch;
    {
        std::lock_guard lock(s.mu);
        auto q = s.queues.find(ctx);
        if (q == s.queues.end())
            return 0;
        // Takes the whole queue at once. Changes that callbacks make during this run go into a new
        // queue and wait for the next delivery.
        batch.swap(q->second);
        s.queues.erase(q);
    }
    int ran = 0;
    for (const pending &p : batch) {
        sysdb_notify_fn fn = nullptr;
        sysdb_connection_t *conn = nullptr;
        {
            // Locked again for each entry, because an earlier callback in this batch may have
            // unregistered or unbound a later one.
            std::lock_guard lock(s.mu);
            auto r = s.regs.find(p.reg_id); // it may have gone since the change was queued
            if (r == s.regs.end())
                continue;
            fn = r->second->fn;
            conn = r->second->conn;
        }
        // The text and value point into the batch, so a callback must copy what it wants to keep.
        // A deletion carries a null value, not 0.
        sysdb_notification_t n{p.tuple.c_str(), p.kind,
                               (p.kind & SYSDB_NOTIF_DELETED) ? nullptr : &p.value};
        fn(conn, &n, ctx);
        ran++;
    }
    return ran;
}

// Install the waker before registering: managers that already have an eventfd keep it and are then
// woken both ways.
void sysdb_set_waker(std::function<void(void *ctx)> waker)
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    s.waker = std::move(waker);
}

namespace
{

json ctl_error(const char *text)
{
    return {{"ok", false}, {"error", text}};
}

// Checks for an empty string before looking at its first character; a relative path is refused, as
// no connection root is applied here.
bool ctl_path(const json &req, std::string *path)
{
    auto it = req.find("path");
    if (it == req.end() || !it->is_string())
        return false;
    *path = it->get<std::string>();
    return !path->empty() && (*path)[0] == '/';
}

} // namespace

void sysdb_ctl_init()
{
    service &s = svc();
    {
        std::lock_guard lock(s.mu);
        if (s.ctl_done)
            return;
        // Set under the lock so that only one caller goes on to register. sysdb_reset() leaves it
        // set, so the commands are registered once per process.
        s.ctl_done = true;
    }
    ctl_register("sysdb_set", [](const json &req) -> json {
        std::string path;
        if (!ctl_path(req, &path))
            return ctl_error("sysdb_set needs an absolute \"path\"");
        uint64_t value = 1;
        std::string err;
        if (!json_uint_field(req, "value", UINT32_MAX, &value, &err))
            return ctl_error(err.c_str());
        if (!sysdb_set(path, static_cast<uint32_t>(value), &err))
            return ctl_error(("sysdb_set: not saved: " + err).c_str());
        return {{"ok", true}};
    });
    ctl_register("sysdb_delete", [](const json &req) -> json {
        std::string path;
        if (!ctl_path(req, &path))
            return ctl_error("sysdb_delete needs an absolute \"path\"");
        std::string err;
        bool deleted = sysdb_delete(path, &err);
        if (!err.empty())
            return ctl_error(("sysdb_delete: not saved: " + err).c_str());
        return {{"ok", true}, {"deleted", deleted}};
    });
    ctl_register("sysdb_get", [](const json &req) -> json {
        std::string path;
        if (!ctl_path(req, &path))
            return ctl_error("sysdb_get needs an absolute \"path\"");
        uint32_t value = 0;
        if (!lookup_item(path, &value))
            return {{"ok", true}, {"exists", false}};
        return {{"ok", true}, {"exists", true}, {"value", value}};
    });
}

// Invalidates all connection and registration pointers held by clients. The id counters go on from
// where they were.
void sysdb_reset()
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    s.regs.clear();
    s.conns.clear();
    s.queues.clear();
    s.waker = nullptr;
    for (const auto &[evm, fd] : s.loop_fds) { // the managers must still exist here
        // Detached before closing, so the manager does not go on watching a descriptor number that
        // the system may hand out again.
        event_fd_detach(static_cast<event_mgr_t *>(evm), fd);
        close(fd);
    }
    s.loop_fds.clear();
}

} // namespace plat
