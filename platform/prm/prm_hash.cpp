// Stand-in resource-manager hash service, kept in the runtime directory's "prm_hash" record log:
// key = channel (u32, little-endian) then the 8 key bytes; value = result kind (u32,
// little-endian) then the result bytes (66 or 32 by the kind). The entries are kept in memory
// by their fixed (channel, key) and nowhere else: the log, opened without records, replays its
// changes into them at open, is then only written, and compacts from them.
#include "platform/prm/prm_hash.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "platform/prm/prm_store.h"
#include "platform/runtime/file_util.h"

namespace
{

std::mutex hash_mu;

constexpr size_t RECORD_KEY_BYTES = 4 + PRM_HASH_KEY_BYTES;

enum class hash_op { add, del, mod };

// An entry in memory: its fixed key and its result inline.
struct entry_key {
    uint32_t channel;
    std::array<uint8_t, PRM_HASH_KEY_BYTES> key;
    bool operator==(const entry_key &) const = default;
};

uint64_t key_hash(const entry_key &k)
{
    uint64_t v;
    std::memcpy(&v, k.key.data(), sizeof(v));
    // Every bit of the key reaches the low bits the index takes its home from.
    v ^= uint64_t(k.channel) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    return v ^ (v >> 33);
}

struct entry_key_hash {
    size_t operator()(const entry_key &k) const { return size_t(key_hash(k)); }
};

struct entry_value {
    uint32_t kind;
    uint32_t size;
    std::array<uint8_t, PRM_HASH_RESULT_BYTES> result;
};

// What an entry takes in a freshly compacted log.
uint64_t entry_stored_bytes(const entry_value &v)
{
    return plat::record_log::stored_bytes(RECORD_KEY_BYTES, 4 + v.size);
}

// The entries in one dense array (an erase moves the last entry into the gap) and an
// open-addressing index of their positions: a load of hundreds of thousands of entries
// allocates a handful of times instead of once per entry, and a lookup reads one or two cache
// lines of the index and then the entry. Linear probing, removal by backward shift, load at
// most 3/4.
struct table {
    struct entry {
        entry_key key;
        entry_value value;
    };
    std::vector<entry> entries;
    uint64_t stored_bytes = 0; // the sum of entry_stored_bytes() over the entries

    size_t size() const { return entries.size(); }
    const entry_value *find(const entry_key &k) const
    {
        size_t at = slot_of(k);
        return at == NONE ? nullptr : &entries[index_[at].pos].value;
    }
    void put(const entry_key &k, const entry_value &v)
    {
        if (size_t at = slot_of(k); at != NONE) {
            entry_value &old = entries[index_[at].pos].value;
            stored_bytes -= entry_stored_bytes(old);
            old = v;
        } else {
            if ((entries.size() + 1) * 4 > index_.size() * 3)
                rehash(std::max<size_t>(index_.size() * 2, MIN_SLOTS));
            uint32_t h = uint32_t(key_hash(k));
            index_[free_slot(h)] = {h, uint32_t(entries.size())};
            entries.push_back({k, v});
        }
        stored_bytes += entry_stored_bytes(v);
    }
    void erase(const entry_key &k)
    {
        size_t at = slot_of(k);
        if (at == NONE)
            return;
        uint32_t pos = index_[at].pos;
        stored_bytes -= entry_stored_bytes(entries[pos].value);
        unfile(at);
        if (pos + 1 != entries.size()) {
            index_[slot_of(entries.back().key)].pos = pos;
            entries[pos] = entries.back();
        }
        entries.pop_back();
        // Room is given back once most of it went (a detach of everything leaves none).
        if (entries.size() * 4 < entries.capacity())
            entries.shrink_to_fit();
        if (index_.size() > MIN_SLOTS && slots_for(entries.size()) * 4 <= index_.size())
            rehash(slots_for(entries.size()) * 2);
    }
    // Makes room for `count` entries in the array (not yet in the index, whose slots are
    // written when made; the array's pages are touched only as entries come).
    void reserve(size_t count) { entries.reserve(count); }
    void forget()
    {
        std::vector<entry>().swap(entries);
        std::vector<slot>().swap(index_);
        stored_bytes = 0;
    }

  private:
    static constexpr size_t NONE = SIZE_MAX;
    static constexpr size_t MIN_SLOTS = 64;
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct slot {
        uint32_t hash; // low bits of the key's hash: its home, and its place when the index grows
        uint32_t pos;  // the entry's place in `entries`; EMPTY: none
    };

    // The fewest slots (a power of two) that keep `count` entries at a load of at most 3/4.
    static size_t slots_for(size_t count)
    {
        size_t slots = MIN_SLOTS;
        while (slots * 3 < count * 4)
            slots *= 2;
        return slots;
    }
    size_t mask() const { return index_.size() - 1; }
    size_t slot_of(const entry_key &k) const
    {
        if (index_.empty())
            return NONE;
        uint32_t h = uint32_t(key_hash(k));
        for (size_t i = h & mask();; i = (i + 1) & mask()) {
            const slot &s = index_[i];
            if (s.pos == EMPTY)
                return NONE;
            if (s.hash == h && entries[s.pos].key == k)
                return i;
        }
    }
    size_t free_slot(uint32_t h) const
    {
        size_t i = h & mask();
        while (index_[i].pos != EMPTY)
            i = (i + 1) & mask();
        return i;
    }
    // Empties slot `at` and shifts back the entries of its run that may then sit closer to home.
    void unfile(size_t at)
    {
        size_t hole = at;
        for (size_t i = (at + 1) & mask(); index_[i].pos != EMPTY; i = (i + 1) & mask()) {
            size_t home = index_[i].hash & mask();
            // The entry stays when its home lies in (hole, i], going round the end.
            bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (!stays) {
                index_[hole] = index_[i];
                hole = i;
            }
        }
        index_[hole].pos = EMPTY;
    }
    // Refiles every slot into an index of `slots` slots, from the hashes kept (no entry read).
    void rehash(size_t slots)
    {
        std::vector<slot> old(slots, slot{0, EMPTY});
        old.swap(index_);
        for (const slot &s : old)
            if (s.pos != EMPTY)
                index_[free_slot(s.hash)] = s;
    }
    std::vector<slot> index_;
};
table hash_table;

entry_key key_of(uint32_t channel, const uint8_t *key)
{
    entry_key k{channel, {}};
    std::memcpy(k.key.data(), key, PRM_HASH_KEY_BYTES);
    return k;
}

std::string record_key(uint32_t channel, const uint8_t *key)
{
    std::string k(RECORD_KEY_BYTES, '\0');
    std::memcpy(k.data(), &channel, 4);
    std::memcpy(k.data() + 4, key, PRM_HASH_KEY_BYTES);
    return k;
}

// The record's value (kind, then the result) in `buf`; the batch or the compaction copies it.
using value_buf = std::array<char, 4 + PRM_HASH_RESULT_BYTES>;
std::string_view record_value(const entry_value &v, value_buf *buf)
{
    std::memcpy(buf->data(), &v.kind, 4);
    std::memcpy(buf->data() + 4, v.result.data(), v.size);
    return std::string_view(buf->data(), 4 + v.size);
}

// Result bytes of a kind; 0 for a kind the table does not know.
uint32_t kind_bytes(uint32_t kind)
{
    if (kind == PRM_HASH_KIND_RESULT)
        return PRM_HASH_RESULT_BYTES;
    if (kind == PRM_HASH_KIND_REDIRECT)
        return PRM_HASH_REDIRECT_BYTES;
    return 0;
}

// Checks one entry's form and its network processor; a delete carries no result to check.
// *passed is the processor an earlier entry of the call passed with (UINT32_MAX for none): the
// entries of one call nearly always share it, and its check reads the processor's state.
uint32_t check_entry(const prm_srh_qos_intf_entry &e, hash_op op, uint32_t *passed)
{
    if (e.key_size != PRM_HASH_KEY_BYTES)
        return PRM_SRH_ERR_BAD_REQ;
    if (op != hash_op::del) {
        uint32_t bytes = kind_bytes(e.result_kind);
        if (bytes == 0 || e.result_size != bytes)
            return PRM_SRH_ERR_BAD_REQ;
    }
    if (e.channel == *passed)
        return 0;
    uint32_t rc = prm_srh_np_check(e.channel);
    if (rc == 0)
        *passed = e.channel;
    return rc;
}

bool decode_key(std::string_view key, entry_key *k)
{
    if (key.size() != RECORD_KEY_BYTES)
        return false;
    std::memcpy(&k->channel, key.data(), 4);
    std::memcpy(k->key.data(), key.data() + 4, PRM_HASH_KEY_BYTES);
    return true;
}

bool decode_value(std::string_view value, entry_value *v)
{
    if (value.size() < 4 || value.size() > 4 + PRM_HASH_RESULT_BYTES)
        return false;
    std::memcpy(&v->kind, value.data(), 4);
    v->size = uint32_t(value.size() - 4);
    v->result = {};
    std::memcpy(v->result.data(), value.data() + 4, v->size);
    return true;
}

entry_value value_of(const prm_srh_qos_intf_entry &e)
{
    entry_value v{e.result_kind, e.result_size, {}};
    std::memcpy(v.result.data(), e.result, std::min<size_t>(e.result_size, v.result.size()));
    return v;
}

prm_hash_entry entry_of(const entry_key &k, const entry_value &v)
{
    prm_hash_entry e;
    e.channel = k.channel;
    std::memcpy(e.key, k.key.data(), PRM_HASH_KEY_BYTES);
    e.kind = v.kind;
    e.result.assign(v.result.begin(), v.result.begin() + v.size);
    return e;
}

// The key's bytes as one number that orders as the bytes do (the first byte most significant).
uint64_t key_order(const uint8_t *key)
{
    uint64_t v;
    std::memcpy(&v, key, sizeof(v));
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// The order of the listings: by channel, then key bytes (a listing sorts every entry of the
// card: one comparison of numbers instead of a byte compare).
template <typename T> bool listing_order(const T &a, const T &b)
{
    if (a.channel != b.channel)
        return a.channel < b.channel;
    return key_order(a.key) < key_order(b.key);
}

// The log's changes in the order they were made: an entry's last record wins, an erase takes
// it out, and a record this build cannot read leaves no entry.
void replay(bool erase, std::string_view key, std::string_view value)
{
    entry_key k;
    entry_value v;
    if (!decode_key(key, &k))
        return;
    if (!erase && decode_value(value, &v))
        hash_table.put(k, v);
    else
        hash_table.erase(k);
}

void live(const plat::record_log::record_fn &emit)
{
    value_buf buf;
    for (const table::entry &e : hash_table.entries)
        emit(record_key(e.key.channel, e.key.key.data()), record_value(e.value, &buf));
}

// Room for the entries a log of `bytes` may hold (more when some of its records are dead, and
// the file of a log that was not closed runs ahead of its data): the load then fills the
// table without moving it.
size_t entries_in(uint64_t bytes)
{
    return size_t(bytes /
                  plat::record_log::stored_bytes(RECORD_KEY_BYTES, 4 + PRM_HASH_RESULT_BYTES));
}

void forget_and_reserve()
{
    hash_table.forget();
    std::error_code ec;
    uint64_t bytes = std::filesystem::file_size(plat::runtime_path("prm_hash.log"), ec);
    if (!ec)
        hash_table.reserve(entries_in(bytes));
}

prm::table_store hash_store("prm_hash", forget_and_reserve, replay, live);

// Returns the entries of the current log (taken again from the file when the log is opened
// anew). Caller holds hash_mu; null when the log cannot be opened.
table *entries()
{
    return hash_store.log() ? &hash_table : nullptr;
}

// Builds the batch of one call against the table as it stands, with the changes to make in
// memory once it is written (no value: an erase). Answers 0, 17 (an add met existing keys) or a
// refusal; on a refusal *batch is not to be applied.
using entry_change = std::pair<entry_key, std::optional<entry_value>>;
uint32_t build_batch(const table &table, const prm_srh_qos_intf_entry *entries, uint32_t count,
                     hash_op op, plat::record_batch *batch, std::vector<entry_change> *changes)
{
    // The keys an add already took are those of its changes: a short call (an attach adds a
    // handful) looks through them, a long one keeps a set.
    constexpr uint32_t SCAN_AT_MOST = 32;
    std::unordered_set<entry_key, entry_key_hash> added;
    auto take = [&](const entry_key &k) {
        if (count > SCAN_AT_MOST)
            return added.insert(k).second;
        for (const entry_change &c : *changes)
            if (c.first == k)
                return false;
        return true;
    };
    changes->reserve(count);
    value_buf value;
    uint32_t answer = 0;
    for (uint32_t i = 0; i < count; i++) {
        const prm_srh_qos_intf_entry &e = entries[i];
        entry_key k = key_of(e.channel, e.key);
        bool present = table.find(k) != nullptr;
        if (op == hash_op::add) {
            if (present || !take(k)) {
                answer = PRM_SRH_RC_EXISTS;
                continue;
            }
        } else if (!present) {
            return PRM_SRH_ERR_NOT_FOUND;
        }
        std::string key = record_key(e.channel, e.key);
        if (op == hash_op::del) {
            batch->erase(key);
            changes->emplace_back(k, std::nullopt);
        } else {
            entry_value v = value_of(e);
            batch->put(key, record_value(v, &value));
            changes->emplace_back(k, v);
        }
    }
    return answer;
}

uint32_t run_call(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries, uint32_t count,
                  hash_op op, const char *call)
{
    if (!hdl || !entries)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check(call))
        return rc;
    if (count > PRM_HASH_MAX_BATCH)
        return PRM_SRH_ERR_BAD_REQ;
    uint32_t passed = UINT32_MAX;
    for (uint32_t i = 0; i < count; i++)
        if (uint32_t rc = check_entry(entries[i], op, &passed))
            return rc;
    std::lock_guard<std::mutex> lock(hash_mu);
    table *held = ::entries();
    if (!held)
        return PRM_SRH_ERR_STORE;
    // Kept from call to call (under hash_mu) for their room.
    static plat::record_batch batch;
    static std::vector<entry_change> changes;
    batch.clear();
    changes.clear();
    uint32_t answer = build_batch(*held, entries, count, op, &batch, &changes);
    if (answer != 0 && answer != PRM_SRH_RC_EXISTS)
        return answer;
    plat::record_log *log = hash_store.log();
    if (!batch.empty() && !log->apply(batch))
        return PRM_SRH_ERR_STORE;
    for (auto &[k, v] : changes) {
        if (v)
            hash_table.put(k, *v);
        else
            hash_table.erase(k);
    }
    log->compact_if_due(hash_table.stored_bytes);
    return answer;
}

const char *kind_name(uint32_t kind)
{
    if (kind == PRM_HASH_KIND_RESULT)
        return "hash result";
    if (kind == PRM_HASH_KIND_REDIRECT)
        return "redirect";
    return "unknown";
}

// The display of one entry: a heading line, then the result 16 bytes a line with offsets.
std::string disp_text(const prm_hash_entry &e)
{
    std::string text = "QoS-interface hash entry: channel ";
    text.append(std::to_string(e.channel)).append("  key ");
    text.append(plat::hex_bytes(e.key, PRM_HASH_KEY_BYTES)).append("  kind ");
    text.append(std::to_string(e.kind)).append(" (").append(kind_name(e.kind)).append(", ");
    text.append(std::to_string(e.result.size())).append(" bytes)\n");
    for (size_t off = 0; off < e.result.size(); off += 16) {
        char head[16];
        int n = std::snprintf(head, sizeof(head), "  %04zx: ", off);
        text.append(head, size_t(n));
        size_t len = std::min<size_t>(16, e.result.size() - off);
        for (size_t i = 0; i < len; i++) {
            text.append(plat::hex_bytes(&e.result[off + i], 1));
            text.append(i + 1 < len ? " " : "\n");
        }
    }
    return text;
}

plat::json ctl_prm_hash(const plat::json &req)
{
    auto json = req.find("json");
    if (json != req.end() && !json->is_boolean())
        return {{"ok", false}, {"error", "\"json\" must be true or false"}};
    uint64_t from = 0, limit = 0;
    std::string err;
    if (!plat::json_uint_field(req, "from", SIZE_MAX, &from, &err) ||
        !plat::json_uint_field(req, "limit", SIZE_MAX, &limit, &err))
        return {{"ok", false}, {"error", err}};
    size_t total = prm_hash_entries().size();
    if (json != req.end() && json->get<bool>())
        return {{"ok", true}, {"table", prm_hash_dump_json(from, limit)}, {"total", total}};
    return {{"ok", true}, {"text", prm_hash_dump_text(from, limit)}, {"total", total}};
}

// Present in every program that links the hash calls.
const bool prm_hash_cmd_registered =
    (plat::ctl_register("prm_hash", ctl_prm_hash),
     plat::ctl_set_narrowing("prm_hash", "ask for \"limit\" entries from the \"from\"-th on (the "
                                         "answer's \"total\" counts them)"),
     true);

} // namespace

uint32_t rvp_prm_srh_qos_intf_add(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count)
{
    return run_call(hdl, entries, count, hash_op::add, "rvp_prm_srh_qos_intf_add");
}

uint32_t rvp_prm_srh_qos_intf_del(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count)
{
    return run_call(hdl, entries, count, hash_op::del, "rvp_prm_srh_qos_intf_del");
}

uint32_t rvp_prm_srh_qos_intf_mod(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count)
{
    return run_call(hdl, entries, count, hash_op::mod, "rvp_prm_srh_qos_intf_mod");
}

uint32_t rvp_prm_srh_qos_intf_get_hw_disp(rvp_prm_srh_t *hdl, prm_srh_qos_intf_hw_disp *disp)
{
    if (!hdl || !disp)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_qos_intf_get_hw_disp"))
        return rc;
    if (disp->disp_kind != PRM_HASH_DISP_KIND_QOS_INTF || disp->buf_size != sizeof(*disp))
        return PRM_SRH_ERR_BAD_REQ;
    if (uint32_t rc = prm_srh_np_check(disp->channel))
        return rc;
    std::memset(disp->text, 0, sizeof(disp->text));
    disp->text_len = 0;
    prm_hash_entry e;
    if (!prm_hash_find(disp->channel, disp->key, &e))
        return PRM_SRH_ERR_NOT_FOUND;
    std::string text = disp_text(e);
    disp->text_len = uint32_t(std::min(text.size(), sizeof(disp->text) - 1));
    std::memcpy(disp->text, text.data(), disp->text_len);
    return 0;
}

uint32_t rvp_prm_srh_qos_intf_list(rvp_prm_srh_t *hdl, prm_srh_qos_intf_ref *out, uint32_t max,
                                   uint32_t *count)
{
    if (!hdl || !count || (!out && max))
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_qos_intf_list"))
        return rc;
    // The reconciliation after a restart lists every entry (a count, then the list): only the
    // keys are copied and sorted, not the entries' results.
    std::vector<prm_srh_qos_intf_ref> refs;
    {
        std::lock_guard<std::mutex> lock(hash_mu);
        table *held = entries();
        *count = held ? uint32_t(held->size()) : 0;
        if (!held || max == 0)
            return 0;
        refs.reserve(held->size());
        for (const table::entry &e : held->entries) {
            prm_srh_qos_intf_ref &r = refs.emplace_back();
            r.channel = e.key.channel;
            std::memcpy(r.key, e.key.key.data(), PRM_HASH_KEY_BYTES);
        }
    }
    std::sort(refs.begin(), refs.end(), listing_order<prm_srh_qos_intf_ref>);
    std::copy_n(refs.begin(), std::min<size_t>(max, refs.size()), out);
    return 0;
}

bool prm_hash_find(uint32_t channel, const uint8_t key[PRM_HASH_KEY_BYTES], prm_hash_entry *out)
{
    std::lock_guard<std::mutex> lock(hash_mu);
    table *held = entries();
    if (!held || !key)
        return false;
    entry_key k = key_of(channel, key);
    const entry_value *v = held->find(k);
    if (!v || !out)
        return false;
    *out = entry_of(k, *v);
    return true;
}

std::vector<prm_hash_entry> prm_hash_entries()
{
    std::vector<prm_hash_entry> out;
    {
        std::lock_guard<std::mutex> lock(hash_mu);
        table *held = entries();
        if (!held)
            return out;
        out.reserve(held->size());
        for (const table::entry &e : held->entries)
            out.push_back(entry_of(e.key, e.value));
    }
    std::sort(out.begin(), out.end(), listing_order<prm_hash_entry>);
    return out;
}

size_t prm_hash_count(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(hash_mu);
    table *held = entries();
    if (!held)
        return 0;
    size_t n = 0;
    for (const table::entry &e : held->entries)
        n += e.key.channel == channel;
    return n;
}

namespace
{

// Entries [from, from + limit) of `all` (limit 0: to the end).
std::vector<prm_hash_entry> window(std::vector<prm_hash_entry> all, size_t from, size_t limit)
{
    size_t begin = std::min(from, all.size());
    size_t end = limit ? std::min(begin + limit, all.size()) : all.size();
    return {std::make_move_iterator(all.begin() + begin),
            std::make_move_iterator(all.begin() + end)};
}

} // namespace

plat::json prm_hash_dump_json(size_t from, size_t limit)
{
    plat::json out = {{"entries", plat::json::array()}};
    for (const prm_hash_entry &e : window(prm_hash_entries(), from, limit))
        out["entries"].push_back({{"channel", e.channel},
                                  {"key", plat::hex_bytes(e.key, PRM_HASH_KEY_BYTES)},
                                  {"kind", e.kind},
                                  {"result_size", e.result.size()},
                                  {"result", plat::hex_bytes(e.result.data(), e.result.size())}});
    return out;
}

std::string prm_hash_dump_text(size_t from, size_t limit)
{
    std::vector<prm_hash_entry> entries = prm_hash_entries();
    std::string text = "QoS-interface hash table: ";
    if (entries.empty())
        return text.append("empty\n");
    text.append(std::to_string(entries.size())).append(" entries\n");
    for (const prm_hash_entry &e : window(std::move(entries), from, limit)) {
        text.append("  channel ").append(std::to_string(e.channel));
        text.append("  key ").append(plat::hex_bytes(e.key, PRM_HASH_KEY_BYTES));
        text.append("  kind ").append(std::to_string(e.kind)).append(" (");
        text.append(kind_name(e.kind)).append(", ");
        text.append(std::to_string(e.result.size())).append(" bytes)  ");
        text.append(plat::hex_bytes(e.result.data(), e.result.size())).append("\n");
    }
    return text;
}

void prm_hash_reload()
{
    std::lock_guard<std::mutex> lock(hash_mu);
    hash_store.reload();
}

void prm_hash_register_ctl()
{
    plat::ctl_register("prm_hash", ctl_prm_hash);
}
