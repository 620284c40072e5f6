/*
 * Keeps packet and byte counters per (np, id) in memory, backs each change with a record log, and
 * answers reads for two client interfaces and the control commands. The code takes `mu`, then
 * calls counters.log(), which replays the file into `table` when the log is closed or the runtime
 * directory has changed; only after that call does `table` match the file. Writers load a whole
 * counter, change some of its fields and store it, log first and table second. The client reads
 * also refuse while `server_up` is false, whereas the set, advance, get and dump paths ignore that
 * state.
 */
#include "platform/prm/prm_stats.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "platform/containers/u64_map.h"
#include "platform/prm/prm_store.h"

namespace
{

// One hardware counter as the log stores it (five u64 words, host order).
struct counter {
    uint64_t pkts, bytes;
    uint64_t hw_pkts, hw_bytes; // in the hardware, not yet in the shared counts
    uint64_t clears;
};
// The size doubles as the format check in replay(), and the struct is logged as raw bytes, so a
// change of fields or their order changes what existing logs mean.
static_assert(sizeof(counter) == 40);

// Big-endian (np, id), so that the dump's order is the keys' byte order.
struct counter_key {
    char bytes[8];
    // The view points into this key, so the key must outlive its use; a temporary passed straight
    // into a call lives until that call returns.
    std::string_view view() const { return {bytes, sizeof bytes}; }
};

// Most significant byte first: np 1, id 0x203 gives the bytes 00 00 00 01 00 00 02 03.
counter_key key(uint32_t np, uint32_t id)
{
    counter_key k;
    for (int b = 0; b < 4; b++) {
        k.bytes[b] = char(uint8_t(np >> (24 - 8 * b)));
        k.bytes[4 + b] = char(uint8_t(id >> (24 - 8 * b)));
    }
    return k;
}

// The inverse of key() for one word, at offset 0 for np and 4 for id; the caller has checked the
// length. The uint8_t cast keeps a byte of 0x80 or more from being sign-extended over the bytes
// already collected.
uint32_t key_word(std::string_view k, size_t at)
{
    uint32_t v = 0;
    for (size_t b = 0; b < 4; b++)
        v = (v << 8) | uint8_t(k[at + b]);
    return v;
}

// The counters by (np, id) as one number (never 0, which the map keeps for empty slots): the
// table keeps its entries itself, so that a read finds a counter without hashing its key's
// bytes (a new map's zeroing reads a few dozen per attachment). The log replays into it.
plat::u64_map<counter> table;

// Bit 63 is the marker that keeps (0, 0) from becoming 0, np lies in the bits from 32 up and id in
// the low 32. For example np 1, id 5 gives 0x8000000100000005. np has to stay below 2^31, since
// its top bit would fall on the marker.
uint64_t number(uint32_t np, uint32_t id)
{
    return uint64_t(1) << 63 | uint64_t(np) << 32 | id;
}

// Applies one logged change to the table. A put whose value is not exactly one counter long takes
// the erase branch, so that counter then reads zero instead of keeping an older value.
void replay(bool erase, std::string_view k, std::string_view v)
{
    if (k.size() != sizeof(counter_key))
        return;
    uint64_t n = number(key_word(k, 0), key_word(k, 4));
    if (!erase && v.size() == sizeof(counter)) {
        counter c;
        // Copied out because the log's bytes need not be aligned for a counter.
        std::memcpy(&c, v.data(), sizeof c);
        table.put(n, c);
    } else {
        table.erase(n);
    }
}

void live(const plat::record_log::record_fn &emit)
{
    // Rebuilds the log key from the map's number; the mask removes the marker bit that number()
    // added, so np comes back as it was stored.
    table.for_each([&](uint64_t n, const counter &c) {
        emit(key(uint32_t(n >> 32) & 0x7fffffffu, uint32_t(n)).view(),
             std::string_view(reinterpret_cast<const char *>(&c), sizeof c));
    });
}

std::mutex mu;
// The clear runs before each replay, so counters of a previous runtime directory do not mix with
// those of the new one. The store has no lock of its own: call it with `mu` held.
prm::table_store counters(
    "prm_stats", [] { table.clear(); }, replay, live);
// Guarded by `mu`, as are the two fields below. The list holds the open handles, each allocated by
// prm_mgr_open and freed by prm_mgr_close.
std::vector<prm_mgr_handle> clients;
bool server_up = true;
uint32_t next_client_id = 1;

// The counter of (np, id); zeros when it was never written. `log` is the table's open log
// (which brought the table up to the file), or null: every counter then reads zero.
counter load(const plat::record_log *log, uint32_t np, uint32_t id)
{
    const counter *c = log ? table.find(number(np, id)) : nullptr;
    return c ? *c : counter{};
}

counter load(uint32_t np, uint32_t id)
{
    return load(counters.log(), np, id);
}

void store(plat::record_log *log, uint32_t np, uint32_t id, const counter &c)
{
    // A failed put returns before the table is touched, so memory does not get ahead of the file.
    if (!log || !log->put(key(np, id).view(),
                          std::string_view(reinterpret_cast<const char *>(&c), sizeof c)))
        return;
    // The table must take the new value before the compaction below, because the compaction writes
    // what the table holds; in the other order it could drop the value just logged.
    table.put(number(np, id), c);
    // The argument is the size the log would have with one record per live counter, the measure
    // for how much of the file is outdated.
    log->compact_if_due(table.size() *
                        plat::record_log::stored_bytes(sizeof(counter_key), sizeof(counter)));
}

void store(uint32_t np, uint32_t id, const counter &c)
{
    store(counters.log(), np, id, c);
}

uint64_t sat_add(uint64_t a, uint64_t b)
{
    // Compares before adding, so the test itself cannot overflow: with b = 3, an `a` of UINT64_MAX
    // - 1 is above UINT64_MAX - 3 and the answer is UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The caller holds `mu`, so no advance can fall between the read and the clear and be lost.
int read_locked(plat::record_log *log, uint32_t np, uint32_t id, uint64_t *pkts, uint64_t *bytes,
                uint32_t mode)
{
    counter c = load(log, np, id);
    *pkts = c.pkts;
    *bytes = c.bytes;
    // The answer is already copied out, so the caller gets the counts from before the clear. A
    // counter with 10 packets and 3 clears answers 10 and is stored with zero packets and 4
    // clears; the hardware counts go to zero with it.
    if (mode == 2) {
        uint64_t clears = c.clears + 1;
        c = counter{};
        c.clears = clears;
        store(log, np, id, c);
    }
    return 0;
}

// Reads `count` consecutive counters for the agent's connection; the caller checked the arrays.
// The table's log is looked up once for the whole run.
int cl_read(const char *call, uint32_t np, uint32_t first, uint32_t count, uint64_t *pkts,
            uint64_t *bytes, uint64_t *ts_ms, uint32_t mode)
{
    // The answer for a fault that brings no code of its own.
    uint32_t code = 1;
    if (plat::fault_hit(call, &code))
        return int(code);
    // Taken once, so all counters of the run carry the same time; the clock is not read when no
    // timestamps are wanted.
    uint64_t now = ts_ms ? plat::now_ms() : 0;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    plat::record_log *log = counters.log();
    if (mode == 2) {
        // Clearing needs the whole counter, since each one is written back with its clear count
        // raised.
        for (uint32_t k = 0; k < count; k++)
            read_locked(log, np, first + k, &pkts[k], &bytes[k], mode);
    } else {
        // A plain read copies the two counts it answers, not the whole counter.
        for (uint32_t k = 0; k < count; k++) {
            // The pointer leads into the table and stays good only because `mu` is held and
            // nothing is stored in this loop.
            const counter *c = log ? table.find(number(np, first + k)) : nullptr;
            pkts[k] = c ? c->pkts : 0;
            bytes[k] = c ? c->bytes : 0;
        }
    }
    if (ts_ms)
        for (uint32_t k = 0; k < count; k++)
            ts_ms[k] = now;
    return 0;
}

// Reads field `name` of a control request strictly into *out; false with the error in *err.
bool field(const plat::json &r, const char *name, uint64_t max, uint64_t *out, std::string *err)
{
    if (!r.contains(name)) {
        *err = std::string("\"") + name + "\" is missing";
        return false;
    }
    return plat::json_uint_field(r, name, max, out, err);
}

plat::json refuse(const std::string &err)
{
    return {{"ok", false}, {"error", err}};
}

// `np` and `id` of a request; with `counts`, also `pkts` and `bytes`.
bool counter_fields(const plat::json &r, bool counts, uint64_t v[4], std::string *err)
{
    // Fills v in the order np, id, pkts, bytes and stops at the first bad field, which `err` then
    // describes. Without `counts`, v[2] and v[3] stay unset. The limit of 31 on np also keeps it
    // well inside the range number() needs.
    if (!field(r, "np", 31, &v[0], err) || !field(r, "id", UINT32_MAX, &v[1], err))
        return false;
    return !counts ||
           (field(r, "pkts", UINT64_MAX, &v[2], err) && field(r, "bytes", UINT64_MAX, &v[3], err));
}

plat::json ctl_set(const plat::json &r, bool add)
{
    uint64_t v[4];
    std::string err;
    if (!counter_fields(r, true, v, &err))
        return refuse(err);
    // Both calls lock `mu` themselves, so it must not be held here. The limits checked above make
    // the casts to 32 bits lossless.
    if (add)
        prm_stats_advance(uint32_t(v[0]), uint32_t(v[1]), v[2], v[3]);
    else
        prm_stats_set(uint32_t(v[0]), uint32_t(v[1]), v[2], v[3]);
    return {{"ok", true}};
}

plat::json ctl_get(const plat::json &r)
{
    uint64_t v[4];
    std::string err;
    if (!counter_fields(r, false, v, &err))
        return refuse(err);
    counter c;
    {
        // Only the copy is made under the lock. It uses load() rather than a client read, so it
        // works while the server is down and does not clear or count a clear.
        std::lock_guard<std::mutex> g(mu);
        c = load(uint32_t(v[0]), uint32_t(v[1]));
    }
    return {{"ok", true},           {"pkts", c.pkts},         {"bytes", c.bytes},
            {"hw_pkts", c.hw_pkts}, {"hw_bytes", c.hw_bytes}, {"clears", c.clears}};
}

void register_commands()
{
    plat::ctl_register("prm.stats.set", [](const plat::json &r) { return ctl_set(r, false); });
    plat::ctl_register("prm.stats.advance", [](const plat::json &r) { return ctl_set(r, true); });
    plat::ctl_register("prm.stats.get", ctl_get);
    plat::ctl_register("prm_stats", [](const plat::json &) {
        return plat::json{
            {"ok", true}, {"table", prm_stats_dump_json()}, {"text", prm_stats_dump_text()}};
    });
    plat::ctl_register("prm.server", [](const plat::json &r) {
        // A request without "up" brings the server up.
        prm_stats_server_set_up(r.value("up", true));
        return plat::json{{"ok", true}};
    });
}

// Present in every program that links the counters.
const bool prm_stats_cmds_registered = (register_commands(), true);

} // namespace

// The record is written whole, so the counter is loaded first to keep its hardware counts and
// clear count. One lock spans load and store; otherwise an advance between them would be
// overwritten.
void prm_stats_set(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter c = load(np, stats_id);
    c.pkts = pkts;
    c.bytes = bytes;
    store(np, stats_id, c);
}

void prm_stats_set_hw(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter c = load(np, stats_id);
    c.hw_pkts = pkts;
    c.hw_bytes = bytes;
    store(np, stats_id, c);
}

void prm_stats_advance(uint32_t np, uint32_t stats_id, uint64_t pkts, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mu);
    counter c = load(np, stats_id);
    c.pkts = sat_add(c.pkts, pkts);
    c.bytes = sat_add(c.bytes, bytes);
    store(np, stats_id, c);
}

// `pkts` and `bytes` must not be null; they are left untouched when the call returns 1.
int prm_stats_read(uint32_t np, uint32_t stats_id, uint64_t *pkts, uint64_t *bytes, uint32_t mode)
{
    if (plat::fault_hit("prm_stats_read"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    return read_locked(counters.log(), np, stats_id, pkts, bytes, mode);
}

uint32_t prm_stats_clear_count(uint32_t np, uint32_t stats_id)
{
    std::lock_guard<std::mutex> g(mu);
    return uint32_t(load(np, stats_id).clears);
}

void prm_stats_reset_all()
{
    std::lock_guard<std::mutex> g(mu);
    // The log is emptied first; the table is cleared even if the log cannot be opened. Open
    // clients stay open and are not notified of the server state set here.
    if (plat::record_log *log = counters.log())
        log->clear();
    table.clear();
    server_up = true;
}

void prm_stats_reload()
{
    std::lock_guard<std::mutex> g(mu);
    counters.reload();
}

plat::json prm_stats_dump_json()
{
    std::map<uint64_t, counter> sorted; // by np, then id
    {
        std::lock_guard<std::mutex> g(mu);
        // The call is needed for its effect as well as its result: it brings the table up to the
        // current directory's file. With no log the list is empty.
        if (counters.log())
            table.for_each([&](uint64_t n, const counter &c) { sorted[n] = c; });
    }
    plat::json list = plat::json::array();
    for (const auto &[n, c] : sorted)
        list.push_back({{"np", uint32_t(n >> 32) & 0x7fffffffu},
                        {"id", uint32_t(n)},
                        {"pkts", c.pkts},
                        {"bytes", c.bytes},
                        {"hw_pkts", c.hw_pkts},
                        {"hw_bytes", c.hw_bytes},
                        {"clears", c.clears}});
    return {{"counters", list}};
}

std::string prm_stats_dump_text()
{
    plat::json table = prm_stats_dump_json();
    if (table["counters"].empty())
        return "Statistics counters: none\n";
    std::string text = "Statistics counters (np, id: packets, bytes; in hardware; clears)\n";
    // Large enough for the longest line: 34 fixed characters, 10 digits of np, 8 of id and five
    // counts of 20 digits make 152, plus the terminator.
    char line[160];
    for (const plat::json &c : table["counters"]) {
        std::snprintf(line, sizeof line,
                      "  np %u id 0x%x: %llu pkts %llu bytes; hw %llu/%llu; %llu\n",
                      c["np"].get<unsigned>(), c["id"].get<unsigned>(),
                      (unsigned long long)c["pkts"].get<uint64_t>(),
                      (unsigned long long)c["bytes"].get<uint64_t>(),
                      (unsigned long long)c["hw_pkts"].get<uint64_t>(),
                      (unsigned long long)c["hw_bytes"].get<uint64_t>(),
                      (unsigned long long)c["clears"].get<uint64_t>());
        text += line;
    }
    return text;
}

int prm_mgr_open(void *, uint32_t, const char *, prm_notify_fn notify, uint32_t mask, uint32_t,
                 prm_mgr_handle *handle)
{
    if (!handle || plat::fault_hit("prm_mgr_open"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    // Zeroed memory means the client starts unbound. `*handle` is written only on success, and the
    // record belongs to the platform until prm_mgr_close.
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
    // Frees only a handle found in the list, so null or an unknown one is ignored.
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
    // Holds only until the server goes down; after the next up notification the client has to bind
    // again.
    handle->bound = 1;
    return 0;
}

// A template because the two entry types hold `count` at different offsets; access by member name
// suits both. It answers the hardware counts and clears nothing.
template <typename E> static int bulk_read(E *list, uint32_t n)
{
    if (!list || plat::fault_hit("prm_stats_cl_read_opt"))
        return 1;
    std::lock_guard<std::mutex> g(mu);
    if (!server_up)
        return 1;
    const plat::record_log *log = counters.log();
    for (uint32_t i = 0; i < n; i++) {
        // An entry with first_id 100 and count 3 reads ids 100, 101 and 102 into elements 0 to 2,
        // so its arrays must have room for `count` values.
        for (uint32_t k = 0; k < list[i].count; k++) {
            counter c = load(log, list[i].np, list[i].first_id + k);
            list[i].pkts[k] = c.hw_pkts;
            list[i].bytes[k] = c.hw_bytes;
        }
    }
    return 0;
}

int prm_stats_cl_read_opt_v2(prm_mgr_handle handle, prm_stats_read_entry *list, uint32_t n,
                             uint32_t)
{
    // Checked ahead of the list, so an unbound client is refused even for an empty one.
    if (!handle || !handle->bound)
        return 1;
    return bulk_read(list, n);
}

int rvp_prm_stats_cl_read_opt(void *, rvp_prm_stats_read_entry *list, uint32_t n, uint32_t)
{
    return bulk_read(list, n);
}

int rvp_prm_stats_cl_read(void *, uint32_t stats_id, uint32_t, uint32_t np, uint32_t *count,
                          uint64_t *pkts, uint64_t *bytes, uint32_t mode)
{
    if (!count || !pkts || !bytes)
        return int(QOS_RC_MISSING_ARG);
    return cl_read("rvp_prm_stats_cl_read", np, stats_id, *count, pkts, bytes, nullptr, mode);
}

int rvp_prm_stats_cl_read_with_timestamp(void *, uint32_t stats_id, uint32_t, uint32_t np,
                                         uint32_t *count, uint64_t *pkts, uint64_t *bytes,
                                         uint64_t *ts_ms, uint32_t mode)
{
    if (!count || !pkts || !bytes || !ts_ms)
        return int(QOS_RC_MISSING_ARG);
    return cl_read("rvp_prm_stats_cl_read_with_timestamp", np, stats_id, *count, pkts, bytes, ts_ms,
                   mode);
}

void prm_stats_server_set_up(bool up)
{
    std::vector<prm_mgr_handle> notify;
    {
        std::lock_guard<std::mutex> g(mu);
        // Setting the state it already has notifies nobody.
        if (server_up == up)
            return;
        server_up = up;
        for (prm_mgr_handle h : clients) {
            if (!up)
                h->bound = 0;
            notify.push_back(h);
        }
    }
    // Callbacks run after `mu` is released: one that calls prm_stats_cl_bind on the up
    // notification takes the same non-recursive mutex and would otherwise deadlock.
    for (prm_mgr_handle h : notify) {
        prm_notif n{h->id, up ? 1u : 2u};
        if (h->notify)
            h->notify(&n);
    }
}

void prm_stats_ctl_init()
{
    register_commands();
}
