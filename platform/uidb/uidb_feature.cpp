// Stand-in micro-IDB feature store: the set calls, the words in the record log "hw/uidb" and in
// memory per interface, the call log and the scripted entry failures.
#include "platform/uidb/uidb_feature.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "common/errors.h"
#include "platform/containers/byte_ring.h"
#include "platform/evm/heap_trim.h"
#include "platform/runtime/record_log.h"
#include "platform/uidb/srv_notify.h"

namespace plat
{
namespace
{

struct feature_def {
    uint32_t id;
    unsigned width_bits;
    const char *name;
};

// Sorted by id. The widths are those of the words the forwarding code reads.
constexpr feature_def feature_defs[] = {
    {QOS_UIDB_FEATURE_ENABLE, 1, "ENABLE"},
    {QOS_UIDB_FEATURE_ID, 16, "ID"},
    {QOS_UIDB_FEATURE_FORMAT, 8, "FORMAT"},
    {QOS_UIDB_FEATURE_INHERITANCE, 1, "INHERITANCE"},
    {QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 32, "QOS_PRESENT_GRP"},
    {QOS_UIDB_FEATURE_KEY_OPT, 1, "KEY_OPT"},
    {QOS_UIDB_FEATURE_L2_KEY_OPT, 1, "L2_KEY_OPT"},
    {QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 1, "L2_KEY_VLAN_ONLY"},
    {QOS_UIDB_FEATURE_SUBSCRIBER_PARENT, 1, "SUBSCRIBER_PARENT"},
    {QOS_UIDB_FEATURE_UIDB_INDEX, 16, "UIDB_INDEX"},
    {QOS_UIDB_FEATURE_AGG_POLICY, 1, "AGG_POLICY"},
};

// Every entry of every call is checked against its feature: the definitions by id in a table
// (one more than the definition's place, 0 for none) instead of a search per entry.
constexpr uint32_t FEATURE_IDS = feature_defs[std::size(feature_defs) - 1].id + 1;
constexpr std::array<uint8_t, FEATURE_IDS> feature_places = [] {
    std::array<uint8_t, FEATURE_IDS> places{};
    for (size_t i = 0; i < std::size(feature_defs); i++)
        places[feature_defs[i].id] = uint8_t(i + 1);
    return places;
}();

const feature_def *find_feature(uint32_t id)
{
    uint8_t place = id < FEATURE_IDS ? feature_places[id] : 0;
    return place ? &feature_defs[place - 1] : nullptr;
}

// ---- Keys -----------------------------------------------------------------------------------
// A word's key in the record log: ifh, dir, np and feature id as four little-endian u32.
constexpr size_t key_bytes = 16;
using key_buf = std::array<char, key_bytes>;

key_buf key_of(uint32_t ifh, uint32_t dir, uint32_t np, uint32_t id)
{
    key_buf k;
    uint32_t w[4] = {ifh, dir, np, id};
    std::memcpy(k.data(), w, key_bytes);
    return k;
}

std::string_view key_view(const key_buf &k)
{
    return std::string_view(k.data(), k.size());
}

bool decode_key(std::string_view key, uint32_t w[4])
{
    if (key.size() != key_bytes)
        return false;
    std::memcpy(w, key.data(), key_bytes);
    return true;
}

// ---- The store --------------------------------------------------------------------------------
struct script {
    uidb_call_kind kind;
    uint32_t calls_left;
    uint32_t entry;
    uint32_t code;
};

// A word's full key: ifh, dir, np, feature id.
using word_key = std::array<uint32_t, 4>;

// The stored words by their full key, in one open-addressed block: no block per word or per
// interface, so attaching and detaching thousands of interfaces leaves no small blocks scattered
// over the heap. The block shrinks again when most of its words went.
class word_table
{
  public:
    const uint32_t *find(const word_key &k) const
    {
        size_t i = locate(k);
        return i == NONE ? nullptr : &slots_[i].value;
    }
    // The stored value to change in place; valid until the next put or erase.
    uint32_t *find_value(const word_key &k)
    {
        size_t i = locate(k);
        return i == NONE ? nullptr : &slots_[i].value;
    }
    void put(const word_key &k, uint32_t value)
    {
        if (size_t i = locate(k); i != NONE) {
            slots_[i].value = value;
            return;
        }
        if ((full_ + dead_ + 1) * 4 > slots_.size() * 3)
            rehash(std::max<size_t>(MIN_SLOTS, pow2_at_least(2 * (full_ + 1))));
        insert(k, value);
    }
    void erase(const word_key &k)
    {
        size_t i = locate(k);
        if (i == NONE)
            return;
        slots_[i].state = DEAD;
        full_--;
        dead_++;
        if (slots_.size() > MIN_SLOTS && full_ * 8 < slots_.size())
            rehash(std::max<size_t>(MIN_SLOTS, pow2_at_least(2 * full_)));
    }
    void clear()
    {
        slots_ = {};
        full_ = dead_ = 0;
    }
    size_t size() const { return full_; }
    // The words whose key passes `keep`, in key order.
    template <typename Keep> std::vector<uidb_word> sorted(Keep keep) const
    {
        std::vector<uidb_word> out;
        for (const slot &s : slots_)
            if (s.state == FULL && keep(s.k))
                out.push_back({s.k[0], s.k[1], s.k[2], s.k[3], s.value});
        std::sort(out.begin(), out.end(), [](const uidb_word &a, const uidb_word &b) {
            return std::tie(a.ifh, a.dir, a.np, a.feature_id) <
                   std::tie(b.ifh, b.dir, b.np, b.feature_id);
        });
        return out;
    }

  private:
    enum : uint8_t { EMPTY, FULL, DEAD };
    struct slot {
        word_key k;
        uint32_t value;
        uint8_t state;
    };
    static constexpr size_t MIN_SLOTS = 64;
    static constexpr size_t NONE = ~size_t(0);

    static size_t pow2_at_least(size_t n)
    {
        size_t p = 1;
        while (p < n)
            p <<= 1;
        return p;
    }
    size_t mask() const { return slots_.size() - 1; }
    // Every bit of the key reaches the low bits the table is indexed by: interface handles
    // differ in their high bits only, and a product alone left them out of the low ones, so the
    // words of thousands of interfaces fell into a few long runs of probes.
    size_t home(const word_key &k) const
    {
        uint64_t h =
            (uint64_t(k[0]) << 32 | k[3]) ^ (uint64_t(k[1]) << 32 | k[2]) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 30;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 27;
        h *= 0x94D049BB133111EBull;
        return size_t(h ^ (h >> 31)) & mask();
    }
    static bool same(const word_key &a, const word_key &b)
    {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
    }
    size_t locate(const word_key &k) const
    {
        if (slots_.empty())
            return NONE;
        for (size_t i = home(k);; i = (i + 1) & mask()) {
            if (slots_[i].state == EMPTY)
                return NONE;
            if (slots_[i].state == FULL && same(slots_[i].k, k))
                return i;
        }
    }
    void insert(const word_key &k, uint32_t value)
    {
        size_t i = home(k);
        while (slots_[i].state == FULL)
            i = (i + 1) & mask();
        if (slots_[i].state == DEAD)
            dead_--;
        slots_[i] = slot{k, value, FULL};
        full_++;
    }
    void rehash(size_t n)
    {
        std::vector<slot> old;
        old.swap(slots_);
        slots_.assign(n, slot{{}, 0, EMPTY});
        full_ = dead_ = 0;
        for (const slot &s : old)
            if (s.state == FULL)
                insert(s.k, s.value);
    }

    std::vector<slot> slots_;
    size_t full_ = 0, dead_ = 0;
};

struct store {
    std::mutex mu;
    std::string dir; // runtime directory the state below belongs to
    record_log log;
    // The words as the log holds them: a call reads and lists them here, so the log is only
    // written (and read once when it is opened).
    word_table words;
    // The call log, each call packed as a call_head and its entries in one ring (byte_ring.h:
    // a vector per call, made during an attach, kept its freed pages resident), paged: its pages
    // leave the process when it is idle.
    byte_ring calls{4u << 10, UIDB_LOG_MAX_BYTES, UIDB_LOG_MAX_CALLS, &history_bytes,
                    ring_pages::file};
    std::string call_packed;     // the call being logged, packed (reused: no block per call)
    std::vector<uint32_t> order; // a call's entries in word order (reused)
    std::vector<uint32_t *> now; // their stored values, null for none (reused)
    record_batch batch;          // a call's changes (reused)
    uint64_t call_total = 0;
    std::vector<script> scripts;
    uint64_t card_generation = ~uint64_t(0);
    uint32_t nps = 1;
    bool server_up = false;
};

void release_call_log();

store &st()
{
    static store s;
    static const bool release_added = heap_trim_add_release(release_call_log);
    (void)release_added;
    return s;
}

// The idle trim's release: the call log's pages go out of the process.
void release_call_log()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.release_pages();
}

// Points the store at the current runtime directory: the words, the call log and the scripts
// belong to a run and go with it. Caller holds s.mu.
void sync_run(store &s)
{
    const std::string &dir = runtime_dir();
    if (s.dir == dir)
        return;
    s.calls.clear();
    s.call_total = 0;
    s.scripts.clear();
    s.card_generation = ~uint64_t(0);
    s.log.close();
    s.words.clear();
    s.dir = dir;
}

// As sync_run(), and opens the record log of the words when it is not open (the first use in a
// run reads what earlier programs left). Returns false when it cannot be opened. Caller holds
// s.mu.
bool sync_dir(store &s)
{
    sync_run(s);
    if (s.log.is_open())
        return true;
    s.words.clear();
    ::mkdir(runtime_path("hw").c_str(), 0755);
    std::string error;
    // The table is the only copy of the words: the log replays its changes into it once and
    // then holds nothing, and compacts from it.
    auto replay = [&s](bool erase, std::string_view key, std::string_view value) {
        uint32_t w[4];
        uint32_t v = 0;
        if (value.size() == sizeof(v))
            std::memcpy(&v, value.data(), sizeof(v));
        if (!decode_key(key, w))
            return;
        if (erase)
            s.words.erase(word_key{w[0], w[1], w[2], w[3]});
        else
            s.words.put(word_key{w[0], w[1], w[2], w[3]}, v);
    };
    auto live = [&s](const record_log::record_fn &emit) {
        for (const uidb_word &e : s.words.sorted([](const word_key &) { return true; }))
            emit(key_view(key_of(e.ifh, e.dir, e.np, e.feature_id)),
                 std::string_view(reinterpret_cast<const char *>(&e.value), sizeof(e.value)));
    };
    return s.log.open("hw/uidb", replay, live, &error);
}

// Reads the card's network processors ("nps", 1 when the card does not say) and the server's
// state once per change of the documents: a large card is not copied on every call. Caller
// holds s.mu.
void sync_card(store &s)
{
    uint64_t gen = doc_generation();
    if (gen == s.card_generation)
        return;
    auto ref = doc_ref("card"); // read in place: the card holds every interface
    const json &card = *ref;
    uint64_t n = card.is_object() ? json_u64(card.value("nps", json()), 1) : 1;
    s.nps = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
    s.server_up = srv_is_up("uidb");
    s.card_generation = gen;
}

// ---- Calls ------------------------------------------------------------------------------------
// A logged call's fields before its entries in the call log.
struct call_head {
    uint64_t seq;
    uidb_call_kind kind;
    uint32_t ifh, count, entries_bytes, rc;
    int32_t failed_entry;
    uint32_t entries; // uidb_word entries that follow
};

uidb_call unpack_call(std::string_view packed)
{
    call_head h;
    std::memcpy(&h, packed.data(), sizeof(h));
    uidb_call call{h.seq, h.kind, h.ifh, h.count, h.entries_bytes, {}, h.rc, h.failed_entry};
    call.entry.resize(h.entries);
    if (h.entries)
        std::memcpy(call.entry.data(), packed.data() + sizeof(h), h.entries * sizeof(uidb_word));
    return call;
}

void log_call(store &s, const uidb_call &call)
{
    call_head h{call.seq,           call.kind, call.ifh,          call.count,
                call.entries_bytes, call.rc,   call.failed_entry, uint32_t(call.entry.size())};
    std::string &packed = s.call_packed;
    packed.assign(reinterpret_cast<const char *>(&h), sizeof(h));
    packed.append(reinterpret_cast<const char *>(call.entry.data()),
                  call.entry.size() * sizeof(uidb_word));
    s.calls.push(packed);
}

// Counts this call against the scripts of its kind; returns the first entry a script that
// fires now fails (entry count when none) and its code.
uint32_t fire_scripts(store &s, uidb_call_kind kind, uint32_t count, uint32_t *code)
{
    uint32_t fail_at = count;
    for (auto it = s.scripts.begin(); it != s.scripts.end();) {
        if (it->kind != kind || --it->calls_left > 0) {
            ++it;
            continue;
        }
        if (it->entry < fail_at) {
            fail_at = it->entry;
            *code = it->code;
        }
        it = s.scripts.erase(it);
    }
    return fail_at;
}

// Checks one entry; returns 0 or the refusal.
uint32_t check_entry(store &s, const uidb_word &e)
{
    if (e.dir > 1 || (e.np != RVP_UIDB_NP_ALL && e.np >= s.nps))
        return RVP_UIDB_ERR_BAD_REQ;
    const feature_def *def = find_feature(e.feature_id);
    if (!def)
        return RVP_UIDB_ERR_BAD_FEATURE;
    if (def->width_bits < 32 && (e.value >> def->width_bits) != 0)
        return RVP_UIDB_ERR_BAD_SIZE;
    return 0;
}

// Writes entries [0, n) in one atomic batch: the final value of each word, skipping words that
// keep their value. Returns 0 or RVP_UIDB_ERR_STORE (nothing changed).
uint32_t apply_entries(store &s, const std::vector<uidb_word> &entries, size_t n)
{
    // The last entry of each word wins: a stable sort by word keeps the entries' order within
    // it. Indexes are sorted, not entries: a large batch's copy would be taken and freed on
    // every call (a block above the allocator's mapping threshold that then lands in the heap).
    // The order is that of (ifh, dir, np, feature id), compared as two 64-bit halves.
    auto word_of = [&entries](uint32_t i) {
        const uidb_word &e = entries[i];
        return std::pair<uint64_t, uint64_t>{uint64_t(e.ifh) << 32 | e.dir,
                                             uint64_t(e.np) << 32 | e.feature_id};
    };
    std::vector<uint32_t> &order = s.order;
    order.resize(n);
    for (uint32_t i = 0; i < n; i++)
        order[i] = i;
    auto before = [&](uint32_t a, uint32_t b) { return word_of(a) < word_of(b); };
    if (n <= 16) { // an attach's few words: an insertion sort, stable, without a buffer
        for (size_t i = 1; i < n; i++)
            for (size_t j = i; j > 0 && before(order[j], order[j - 1]); j--)
                std::swap(order[j], order[j - 1]);
    } else {
        std::stable_sort(order.begin(), order.end(), before);
    }
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); i++) {
        if (kept > 0 && word_of(order[kept - 1]) == word_of(order[i]))
            order[kept - 1] = order[i];
        else
            order[kept++] = order[i];
    }
    order.resize(kept);
    // Each word's stored value as found here: the table is changed through it below, without a
    // second search for the words that stay.
    std::vector<uint32_t *> &now = s.now;
    now.resize(kept);
    record_batch &batch = s.batch;
    batch.clear();
    for (size_t i = 0; i < kept; i++) {
        const uidb_word &e = entries[order[i]];
        now[i] = s.words.find_value(word_key{e.ifh, e.dir, e.np, e.feature_id});
        key_buf k = key_of(e.ifh, e.dir, e.np, e.feature_id);
        if (e.value == 0 && now[i])
            batch.erase(key_view(k));
        else if (e.value != 0 && (!now[i] || *now[i] != e.value))
            batch.put(key_view(k),
                      std::string_view(reinterpret_cast<const char *>(&e.value), sizeof(e.value)));
    }
    if (batch.empty())
        return 0;
    if (!s.log.apply(batch))
        return RVP_UIDB_ERR_STORE;
    // Words that stay are rewritten in place first: a put or erase may move the table.
    bool moves = false;
    for (size_t i = 0; i < kept; i++) {
        const uidb_word &e = entries[order[i]];
        if (now[i] && e.value != 0)
            *now[i] = e.value;
        else if (now[i] || e.value != 0)
            moves = true;
    }
    for (size_t i = 0; moves && i < kept; i++) {
        const uidb_word &e = entries[order[i]];
        word_key k{e.ifh, e.dir, e.np, e.feature_id};
        if (e.value == 0 && now[i])
            s.words.erase(k);
        else if (e.value != 0 && !now[i])
            s.words.put(k, e.value);
    }
    s.log.compact_if_due(s.words.size() * record_log::stored_bytes(key_bytes, sizeof(uint32_t)));
    return 0;
}

// Runs one decoded call through the checks, the scripts and the store; logs it.
uint32_t run_call(std::string_view name, uidb_call call, bool header_ok, bool conn_ok)
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    bool open = sync_dir(s);
    call.seq = ++s.call_total;
    call.failed_entry = -1;
    uint32_t script_code = 0;
    uint32_t fail_at = fire_scripts(s, call.kind, uint32_t(call.entry.size()), &script_code);

    sync_card(s);
    uint32_t rc = QOS_EA_ERR_UIDB_DOWN;
    if (fault_hit(name, &rc) || !s.server_up) {
        // rc holds the fault's code, or the down code.
    } else if (!conn_ok) {
        rc = RVP_UIDB_ERR_NOT_CONNECTED;
    } else if (!header_ok) {
        rc = RVP_UIDB_ERR_BAD_REQ;
    } else if (!open) {
        rc = RVP_UIDB_ERR_STORE;
    } else {
        rc = 0;
        for (size_t i = 0; i < call.entry.size() && rc == 0; i++) {
            rc = check_entry(s, call.entry[i]);
            if (rc != 0)
                call.failed_entry = int32_t(i);
        }
        if (rc == 0) {
            rc = apply_entries(s, call.entry, fail_at);
            if (rc == 0 && fail_at < call.entry.size()) {
                rc = script_code;
                call.failed_entry = int32_t(fail_at);
            }
        }
    }
    call.rc = rc;
    log_call(s, call);
    return rc;
}

} // namespace

// ---- Feature words ----------------------------------------------------------------------------
unsigned uidb_feature_width_bits(uint32_t feature_id)
{
    const feature_def *def = find_feature(feature_id);
    return def ? def->width_bits : 0;
}

const char *uidb_feature_name(uint32_t feature_id)
{
    const feature_def *def = find_feature(feature_id);
    return def ? def->name : "";
}

uint32_t uidb_word_get(uint32_t ifh, uint32_t dir, uint32_t np, uint32_t feature_id)
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    uint32_t value = 0;
    if (sync_dir(s))
        if (const uint32_t *w = s.words.find(word_key{ifh, dir, np, feature_id}))
            value = *w;
    return value;
}

std::vector<uidb_word> uidb_words()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!sync_dir(s))
        return {};
    return s.words.sorted([](const word_key &) { return true; });
}

std::vector<uidb_word> uidb_words_of(uint32_t ifh)
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!sync_dir(s))
        return {};
    return s.words.sorted([ifh](const word_key &k) { return k[0] == ifh; });
}

void uidb_words_clear()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (sync_dir(s) && s.log.clear())
        s.words.clear();
}

void uidb_reload()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    s.log.close();
    s.words.clear();
}

// ---- Call log and scripts -------------------------------------------------------------------
std::vector<uidb_call> uidb_call_log()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    std::vector<uidb_call> out;
    out.reserve(s.calls.size());
    for (size_t i = 0; i < s.calls.size(); i++)
        out.push_back(unpack_call(s.calls[i]));
    return out;
}

uint64_t uidb_call_total()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    return s.call_total;
}

void uidb_call_log_clear()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    s.calls.clear();
    s.call_total = 0;
}

void uidb_script_entry_fail(uidb_call_kind kind, uint32_t nth, uint32_t entry, uint32_t code)
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    s.scripts.push_back({kind, std::max<uint32_t>(nth, 1), entry, code});
}

void uidb_script_clear()
{
    store &s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    sync_run(s);
    s.scripts.clear();
}

namespace
{
// The control commands are there as soon as a program that links the store starts.
const bool ctl_registered = (uidb_register_ctl(), true);
} // namespace

} // namespace plat

// ---- Client calls -----------------------------------------------------------------------------
uint32_t rvp_uidb_set_feature(rvp_uidb_conn_t *conn, const uidb_feature_req *req)
{
    plat::uidb_call call{};
    call.kind = plat::uidb_call_kind::single;
    bool header_ok = false;
    if (req) {
        call.ifh = req->ifh;
        call.count = req->count;
        call.entries_bytes = req->entries_bytes;
        header_ok = size_t(req->entries_bytes) == size_t(req->count) * sizeof(uidb_feature_entry);
    }
    if (header_ok) {
        call.entry.reserve(req->count);
        for (uint32_t i = 0; i < req->count; i++) {
            const uidb_feature_entry &e = req->entries[i];
            call.entry.push_back({req->ifh, e.dir, e.np, e.feature_id, e.value});
        }
    }
    return plat::run_call("rvp_uidb_set_feature", std::move(call), header_ok, conn != nullptr);
}

uint32_t rvp_uidb_get_features(rvp_uidb_conn_t *conn, uidb_batch_entry *out, uint32_t max,
                               uint32_t *count)
{
    {
        plat::store &s = plat::st();
        std::lock_guard<std::mutex> lock(s.mu);
        plat::sync_card(s);
        uint32_t rc = QOS_EA_ERR_UIDB_DOWN;
        if (plat::fault_hit("rvp_uidb_get_features", &rc) || !s.server_up)
            return rc;
    }
    if (!conn)
        return RVP_UIDB_ERR_NOT_CONNECTED;
    if (!count || (!out && max))
        return RVP_UIDB_ERR_BAD_REQ;
    if (max == 0) { // a count only: no listing to build and sort
        plat::store &s = plat::st();
        std::lock_guard<std::mutex> lock(s.mu);
        *count = plat::sync_dir(s) ? uint32_t(s.words.size()) : 0;
        return 0;
    }
    uint32_t n = 0;
    for (const plat::uidb_word &w : plat::uidb_words()) {
        if (n < max)
            out[n] = {w.ifh, 0, w.dir, w.np, w.feature_id, w.value, 0};
        n++;
    }
    *count = n;
    return 0;
}

uint32_t rvp_uidb_set_feature_batch(rvp_uidb_conn_t *conn, const uidb_feature_batch *batch)
{
    plat::uidb_call call{};
    call.kind = plat::uidb_call_kind::batch;
    bool header_ok = false;
    if (batch) {
        call.count = batch->count;
        call.entries_bytes = batch->entries_bytes;
        header_ok =
            batch->count <= RVP_UIDB_BATCH_MAX_ENTRIES &&
            uint64_t(batch->entries_bytes) == uint64_t(batch->count) * sizeof(uidb_batch_entry);
    }
    if (header_ok) {
        call.entry.reserve(batch->count);
        for (uint32_t i = 0; i < batch->count; i++) {
            const uidb_batch_entry &e = batch->entries[i];
            call.entry.push_back({e.ifh, e.dir, e.np, e.feature_id, e.value});
        }
    }
    return plat::run_call("rvp_uidb_set_feature_batch", std::move(call), header_ok,
                          conn != nullptr);
}
