// The traffic-manager model behind the wrapper calls of hal_tm.h.
//
// State: one plat::record_log "hal_tm" in the runtime directory. Key "c" holds the allocation
// counters: whole (every NP's, as a compaction writes them), or as a change of the counters
// before it (the next serial and the NPs whose counters moved; a call moves one or two of the 16
// NPs' counters); key "n" + 8-byte big-endian serial holds one node (a fixed head, then the
// non-zero words of its class configuration, so that a sparse configuration costs little). Every
// call writes its changes, counters included, in one batch, so a kill leaves either the whole call
// or none of it. The log is read only when it is opened; then it is only written, and holds no
// values (its compactions write the model's nodes). In memory the model keeps node serial -> a
// small summary, whose record (the bytes the log holds) lies in one buffer of records, tm_key ->
// its tree, port and direction -> default queues, qos_ifh and direction -> L1 shaper; the rest
// is decoded from the node's record when a response needs it. Statistics indexes freed with
// their nodes are drawn again, lowest first; the free lists are not stored but derived on load
// (every index below its counter that no node holds), so a new process finds the same lists.
#include "platform/hal/hal_tm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "common/containers/fit_buckets.h"
#include "platform/containers/index_bits.h"
#include "platform/containers/u64_map.h"
#include "platform/evm/heap_trim.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_np_oper.h"
#include "platform/hal/hal_tm_internal.h"
#include "platform/runtime/fault_slow.h"
#include "platform/runtime/record_log.h"

namespace hal_tm
{
namespace
{

constexpr std::string_view LOG_NAME = "hal_tm";
constexpr char KEY_COUNTERS[] = "c";
constexpr char KEY_NODE = 'n';
constexpr size_t NODE_KEY_BYTES = 9; // KEY_NODE, then the serial
constexpr uint8_t RECORD_VERSION = 1;
constexpr uint32_t INDEX_MASK = 0xFFFFF;
constexpr uint32_t CONFIG_WORDS = sizeof(tm_class_config) / 4;
static_assert(sizeof(tm_class_config) % 4 == 0);

#pragma pack(push, 1)
struct stored_counters {
    uint8_t version;
    uint64_t next_serial;
    uint32_t next_stats_index[TSR_HAL_TM_MAX_NP_BLOCKS];
    uint32_t next_qid[TSR_HAL_TM_MAX_NP_BLOCKS];
    uint32_t next_police_stats[TSR_HAL_TM_MAX_NP_BLOCKS];
    uint16_t next_profile[TSR_HAL_TM_MAX_NP_BLOCKS];
};

struct stored_head {
    uint8_t version;
    uint8_t kind;
    uint8_t np;
    uint8_t tm;
    uint8_t level;
    uint8_t class_level;
    uint16_t node_type;
    uint64_t serial;
    uint64_t tm_key;
    uint64_t parent_serial;
    uint32_t prio;
    uint32_t position;
    uint32_t port_word;
    uint32_t stats_index;
    uint32_t stats_id;
    uint32_t qid;
    uint32_t police_stats_id;
    uint16_t police_profile_id;
    node_handle outside_parent; // a root built under a handle the caller gave
    uint16_t config_words;      // non-zero words that follow: u16 word index, u32 value
};
// A change of the counters: the next serial, a mask of the NPs whose counters follow, then per NP
// in the mask, lowest first, its four counters. The log's file is marked as holding newer forms
// while it holds one, so that a build that reads only whole counters refuses it.
struct stored_counter_change_head {
    uint8_t version; // COUNTER_CHANGE_VERSION
    uint64_t next_serial;
    uint16_t np_mask;
};
struct stored_np_counters {
    uint32_t next_stats_index;
    uint32_t next_qid;
    uint32_t next_police_stats;
    uint16_t next_profile;
};
#pragma pack(pop)
constexpr uint8_t COUNTER_CHANGE_VERSION = 2;
static_assert(TSR_HAL_TM_MAX_NP_BLOCKS <= 16, "the change's mask has a bit per NP");

// The change from `before` to `after` at `out` (room for the largest); returns its bytes.
size_t encode_counter_change(const stored_counters &before, const stored_counters &after, char *out)
{
    stored_counter_change_head h{COUNTER_CHANGE_VERSION, after.next_serial, 0};
    size_t at = sizeof(h);
    for (uint32_t np = 0; np < TSR_HAL_TM_MAX_NP_BLOCKS; np++) {
        stored_np_counters c{after.next_stats_index[np], after.next_qid[np],
                             after.next_police_stats[np], after.next_profile[np]};
        if (c.next_stats_index == before.next_stats_index[np] &&
            c.next_qid == before.next_qid[np] &&
            c.next_police_stats == before.next_police_stats[np] &&
            c.next_profile == before.next_profile[np])
            continue;
        h.np_mask = uint16_t(h.np_mask | (1u << np));
        std::memcpy(out + at, &c, sizeof(c));
        at += sizeof(c);
    }
    std::memcpy(out, &h, sizeof(h));
    return at;
}

// Applies a counters record of either form to `ctr`; false (nothing applied) for one this build
// cannot read.
bool apply_counters(std::string_view rec, stored_counters *ctr)
{
    if (rec.size() == sizeof(stored_counters) && uint8_t(rec[0]) == RECORD_VERSION) {
        std::memcpy(ctr, rec.data(), sizeof(*ctr));
        return true;
    }
    stored_counter_change_head h;
    if (rec.size() < sizeof(h))
        return false;
    std::memcpy(&h, rec.data(), sizeof(h));
    if (h.version != COUNTER_CHANGE_VERSION ||
        rec.size() != sizeof(h) + size_t(std::popcount(h.np_mask)) * sizeof(stored_np_counters))
        return false;
    ctr->next_serial = h.next_serial;
    const char *p = rec.data() + sizeof(h);
    for (uint32_t np = 0; np < TSR_HAL_TM_MAX_NP_BLOCKS; np++) {
        if (!(h.np_mask & (1u << np)))
            continue;
        stored_np_counters c;
        std::memcpy(&c, p, sizeof(c));
        p += sizeof(c);
        ctr->next_stats_index[np] = c.next_stats_index;
        ctr->next_qid[np] = c.next_qid;
        ctr->next_police_stats[np] = c.next_police_stats;
        ctr->next_profile[np] = c.next_profile;
    }
    return true;
}

// The log key of a node: KEY_NODE, then the serial big-endian.
struct node_key {
    char bytes[NODE_KEY_BYTES];
    explicit node_key(uint64_t serial)
    {
        bytes[0] = KEY_NODE;
        for (int b = 0; b < 8; b++)
            bytes[1 + b] = char(uint8_t(serial >> (56 - 8 * b)));
    }
    operator std::string_view() const { return {bytes, NODE_KEY_BYTES}; }
};

// The non-zero words of a class configuration as a record lists them (u16 index, u32 value);
// most of the configuration is reserved zeros, skipped eight words at a time, and within a run
// that holds any, two words at a time.
struct config_words {
    char bytes[CONFIG_WORDS * 6];
    uint16_t count = 0;
    explicit config_words(const tm_class_config &cfg)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&cfg);
        constexpr uint32_t RUN = 8; // words looked at together
        uint32_t whole = CONFIG_WORDS / RUN * RUN;
        for (uint32_t first = 0; first < whole; first += RUN) {
            uint64_t run[RUN / 2];
            std::memcpy(run, p + 4 * first, sizeof(run));
            if ((run[0] | run[1] | run[2] | run[3]) == 0)
                continue;
            for (uint32_t pair = 0; pair < RUN / 2; pair++)
                if (run[pair] != 0)
                    for (uint32_t w = first + 2 * pair; w < first + 2 * pair + 2; w++)
                        add(p, w);
        }
        for (uint32_t w = whole; w < CONFIG_WORDS; w++)
            add(p, w);
    }
    // Lists word `w` of the configuration at `p` when it is not zero.
    void add(const uint8_t *p, uint32_t w)
    {
        uint32_t v;
        std::memcpy(&v, p + 4 * w, 4);
        if (v == 0)
            return;
        uint16_t idx = uint16_t(w);
        std::memcpy(bytes + 6 * count, &idx, 2);
        std::memcpy(bytes + 6 * count + 2, &v, 4);
        count++;
    }
    size_t size() const { return size_t(count) * 6; }
};

// Writes the record of `n` at `out` (sizeof(stored_head) + words.size() bytes).
void encode(const tsr_hal_tm_node &n, const node_handle &outside_parent, const config_words &words,
            char *out)
{
    stored_head h{};
    h.version = RECORD_VERSION;
    h.kind = uint8_t(n.kind);
    h.np = uint8_t(n.np);
    h.tm = uint8_t(n.tm);
    h.level = uint8_t(n.level);
    h.class_level = uint8_t(n.class_level);
    h.node_type = n.node_type;
    h.serial = n.serial;
    h.tm_key = n.tm_key;
    h.parent_serial = n.parent_serial;
    h.prio = n.prio;
    h.position = n.position;
    h.port_word = n.port_word;
    std::memcpy(&h.stats_index, n.handle.bytes, 4);
    h.stats_id = n.result.stats_id;
    h.qid = n.result.qid_words[1];
    h.police_stats_id = n.result.police_stats_id;
    h.police_profile_id = n.result.police_profile_id;
    h.outside_parent = outside_parent;
    h.config_words = words.count;
    std::memcpy(out, &h, sizeof(h));
    std::memcpy(out + sizeof(h), words.bytes, words.size());
}

// Decodes a record; false for one this build cannot read.
bool decode(std::string_view rec, stored_head *head, tm_class_config *cfg)
{
    if (rec.size() < sizeof(stored_head))
        return false;
    std::memcpy(head, rec.data(), sizeof(*head));
    if (head->version != RECORD_VERSION ||
        rec.size() != sizeof(stored_head) + size_t(head->config_words) * 6)
        return false;
    if (cfg) {
        *cfg = tm_class_config{};
        auto *out = reinterpret_cast<uint8_t *>(cfg);
        const char *p = rec.data() + sizeof(stored_head);
        for (uint32_t i = 0; i < head->config_words; i++, p += 6) {
            uint16_t idx;
            std::memcpy(&idx, p, 2);
            if (idx >= CONFIG_WORDS)
                return false;
            std::memcpy(out + 4 * idx, p + 2, 4);
        }
    }
    return true;
}

node_handle make_handle(uint32_t kind, uint32_t np, uint32_t tm, uint32_t level,
                        uint32_t stats_index, uint32_t position, uint64_t serial)
{
    node_handle h{};
    uint32_t loc = ((np & 0xF) << 5) | ((tm & 0xF) << 9) | ((level & 0xF) << 13);
    uint32_t idx = (uint32_t(serial) & INDEX_MASK) | (std::min<uint32_t>(position, 255) << 24);
    std::memcpy(h.bytes + 0, &stats_index, 4);
    std::memcpy(h.bytes + 4, &loc, 4);
    std::memcpy(h.bytes + 8, &idx, 4);
    std::memcpy(h.bytes + 12, &kind, 4);
    std::memcpy(h.bytes + 16, &serial, 8);
    return h;
}

bool operator==(const node_handle &a, const node_handle &b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

uint64_t handle_serial(const node_handle &h)
{
    uint64_t s;
    std::memcpy(&s, h.bytes + 16, 8);
    return s;
}

bool has_policer(const tm_class_config &c)
{
    return c.police.police_type != 0 || c.second_police_present != 0;
}

bool is_queue(uint16_t node_type)
{
    return (node_type & (TSR_HAL_TM_NODE_LEAF | TSR_HAL_TM_NODE_QUEUE_LEAF)) != 0;
}

uint32_t read_u32(const void *p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
    return v;
}

// Whether the card has network processor `np` (the micro-IDB and the hash service refuse the
// others alike).
bool card_has_np(uint32_t np)
{
    return np < settings().nps;
}

// A failing call answers the fault's code, or TSR_HAL_ERR_FAULT.
bool call_fails(std::string_view name, uint32_t *rc)
{
    uint32_t code = TSR_HAL_ERR_FAULT;
    if (!plat::fault_hit(name, &code))
        return false;
    *rc = code;
    return true;
}

// ---- The model ------------------------------------------------------------------------------

// What the indexes keep of a node (the rest is in its record).
struct summary {
    uint64_t tm_key;
    uint32_t stats_index;
    uint32_t police_stats_id; // what an erase gives back, without decoding the record
    uint16_t police_profile_id;
    uint8_t kind, np, tm, level;
    uint32_t position;
    uint32_t port_word; // default queues
    uint64_t rec_at;    // the record in the model's buffer of records (0 until one is kept)
    uint32_t rec_bytes;
};

struct tree {
    uint64_t root = 0;
    std::vector<uint64_t> classes; // request order
    std::vector<uint64_t> shapers;
    bool empty() const { return root == 0 && classes.empty() && shapers.empty(); }
};

uint64_t dq_key(uint32_t port_word, uint32_t dir)
{
    return (uint64_t(port_word) << 1) | (dir & 1);
}

struct pair_hash {
    size_t operator()(const std::pair<uint64_t, uint32_t> &p) const
    {
        return std::hash<uint64_t>{}(p.first * 2 + p.second);
    }
};

// The statistics index of a police statistics id on `np` (the ids of an NP start at its base).
uint32_t police_index(const card_settings &cs, uint32_t np, uint32_t police_stats_id)
{
    return police_stats_id - cs.police_stats_base(np);
}

// Indexes a change in the making drew from, or gives back to, the free lists of one id kind.
struct id_moves {
    std::vector<std::pair<uint32_t, uint32_t>> drawn, freed; // (np, index)
    std::array<int64_t, TSR_HAL_TM_MAX_NP_BLOCKS> last_drawn = [] {
        std::array<int64_t, TSR_HAL_TM_MAX_NP_BLOCKS> a;
        a.fill(-1);
        return a;
    }();
};

// The free statistics indexes of one id kind, per NP: indexes below the NP's counter that no
// node holds. A change draws the lowest ones first and only commit() moves them.
struct id_pool {
    plat::index_bits free[TSR_HAL_TM_MAX_NP_BLOCKS];

    // Draws the lowest free index the change has not drawn yet, else the counter's next (then
    // advanced); false when the index would reach `limit`.
    bool draw(id_moves &m, uint32_t np, uint32_t *next, uint32_t limit, uint32_t *out) const
    {
        int64_t last = m.last_drawn[np];
        int64_t found = free[np].next(uint64_t(last + 1));
        if (found != plat::index_bits::NONE && found < int64_t(limit)) {
            *out = uint32_t(found);
            m.last_drawn[np] = found;
            m.drawn.emplace_back(np, uint32_t(found));
            return true;
        }
        if (*next >= limit)
            return false;
        *out = (*next)++;
        return true;
    }
    // Applies a committed change.
    void settle(const id_moves &m)
    {
        for (const auto &[np, index] : m.drawn)
            free[np].take(index);
        for (const auto &[np, index] : m.freed)
            free[np].set(index);
    }
    // Rebuilds the list of `np` from its counter and the indexes nodes hold.
    void derive(uint32_t np, uint32_t next, const std::vector<uint32_t> &live)
    {
        plat::index_bits &f = free[np];
        f.clear();
        for (uint32_t i = 0; i < next; i++)
            f.set(i);
        for (uint32_t i : live)
            f.take(i);
    }
};

void release_model_when_idle();

class model
{
  public:
    std::mutex mu;

    // Opens the log of the current runtime directory when it is not open yet (or the directory
    // changed). Returns false when it cannot be opened.
    bool ready()
    {
        uint64_t gen = plat::doc_generation();
        if (log_.is_open() && gen == gen_)
            return true;
        const std::string &dir = plat::runtime_dir();
        gen_ = gen;
        if (log_.is_open() && dir == dir_)
            return true;
        std::string err;
        return load(&err);
    }

    bool load(std::string *error)
    {
        (void)plat::heap_trim_add_release(release_model_when_idle);
        forget();
        dir_ = plat::runtime_dir();
        gen_ = plat::doc_generation();
        // The log's changes in the order they were made: a node's last record wins, an erase
        // takes it out, and a record this build cannot read leaves no node.
        auto replay = [this](bool erase, std::string_view key, std::string_view value) {
            if (recs_.capacity() == 0)
                recs_.reserve(log_.file_bytes()); // the records are fewer than the file's bytes
            if (key == KEY_COUNTERS && !erase)
                (void)apply_counters(value, &ctr_);
            if (key.size() != NODE_KEY_BYTES || key[0] != KEY_NODE)
                return;
            uint64_t serial = 0;
            for (size_t b = 1; b < NODE_KEY_BYTES; b++)
                serial = serial << 8 | uint8_t(key[b]);
            stored_head h;
            if (erase || !decode(value, &h, nullptr) || h.serial != serial) {
                unindex(serial);
                return;
            }
            summary *s = nodes_.find(serial);
            keep_record(s ? *s : index(h), value);
        };
        auto live = [this](const plat::record_log::record_fn &emit) {
            emit(KEY_COUNTERS,
                 std::string_view(reinterpret_cast<const char *>(&ctr_), sizeof(ctr_)));
            nodes_.for_each(
                [&](uint64_t serial, const summary &s) { emit(node_key(serial), record_of(s)); });
        };
        if (!log_.open(LOG_NAME, replay, live, error)) {
            forget();
            return false;
        }
        pack_records();
        card_settings cs = settings();
        std::vector<uint32_t> live_stats[TSR_HAL_TM_MAX_NP_BLOCKS];
        std::vector<uint32_t> live_police[TSR_HAL_TM_MAX_NP_BLOCKS];
        nodes_.for_each([&](uint64_t, const summary &n) {
            if (n.np >= TSR_HAL_TM_MAX_NP_BLOCKS)
                return;
            live_stats[n.np].push_back(n.stats_index);
            if (n.police_stats_id != TSR_HAL_TM_NO_STATS_ID)
                live_police[n.np].push_back(police_index(cs, n.np, n.police_stats_id));
        });
        for (uint32_t np = 0; np < TSR_HAL_TM_MAX_NP_BLOCKS; np++) {
            stats_pool_.derive(np, ctr_.next_stats_index[np], live_stats[np]);
            police_pool_.derive(np, ctr_.next_police_stats[np], live_police[np]);
        }
        for (auto &[key, t] : trees_) {
            auto by_pos = [this](uint64_t a, uint64_t b) {
                return nodes_.find(a)->position < nodes_.find(b)->position;
            };
            std::sort(t.classes.begin(), t.classes.end(), by_pos);
            std::sort(t.shapers.begin(), t.shapers.end());
        }
        return true;
    }

    void forget()
    {
        log_.close();
        nodes_.clear();
        recs_.clear();
        recs_.shrink_to_fit();
        dead_rec_bytes_ = 0;
        stored_bytes_ = 0;
        trees_.clear();
        default_queues_.clear();
        shapers_.clear();
        agg_shapers_.clear();
        for (auto &s : live_profiles_)
            s.clear();
        for (id_pool *p : {&stats_pool_, &police_pool_})
            for (auto &f : p->free)
                f.clear();
        ctr_ = fresh_counters();
    }

    bool reset()
    {
        if (!ready())
            return false;
        bool ok = log_.clear();
        std::string err;
        log_.close();
        return load(&err) && ok;
    }

    // ---- Reading ----------------------------------------------------------------------------
    const summary *find(const node_handle &h) const
    {
        uint64_t serial = handle_serial(h);
        const summary *found = nodes_.find(serial);
        if (!found)
            return nullptr;
        const summary &s = *found;
        node_handle want =
            make_handle(s.kind, s.np, s.tm, s.level, s.stats_index, s.position, serial);
        return std::memcmp(want.bytes, h.bytes, sizeof(want.bytes)) == 0 ? &s : nullptr;
    }

    // Reads a whole node with its current result.
    bool read(uint64_t serial, tsr_hal_tm_node *out) const
    {
        const summary *s = nodes_.find(serial);
        stored_head h;
        if (!s || !decode(record_of(*s), &h, &out->config))
            return false;
        out->serial = h.serial;
        out->kind = h.kind;
        out->tm_key = h.tm_key;
        out->np = h.np;
        out->tm = h.tm;
        out->level = h.level;
        out->class_level = h.class_level;
        out->node_type = h.node_type;
        out->prio = h.prio;
        out->position = h.position;
        out->parent_serial = h.parent_serial;
        out->port_word = h.port_word;
        out->handle = make_handle(h.kind, h.np, h.tm, h.level, h.stats_index, h.position, h.serial);
        tm_class_result &r = out->result;
        r = tm_class_result{};
        r.handle = out->handle;
        if (h.kind == TSR_HAL_TM_KIND_ROOT) {
            r.root_handle = h.outside_parent;
        } else if (h.kind != TSR_HAL_TM_KIND_DEFAULT_QUEUE) {
            auto t = trees_.find(h.tm_key);
            if (t != trees_.end() && t->second.root != 0)
                r.root_handle = handle_of(t->second.root);
        }
        r.qid_words[0] = h.np;
        r.qid_words[1] = h.qid;
        r.aux_word = uint32_t(h.parent_serial) & INDEX_MASK;
        r.police_stats_id = h.police_stats_id;
        r.stats_id = h.stats_id;
        r.police_profile_id = h.police_profile_id;
        return true;
    }

    node_handle handle_of(uint64_t serial) const
    {
        const summary *found = nodes_.find(serial);
        if (!found)
            return node_handle{};
        const summary &s = *found;
        return make_handle(s.kind, s.np, s.tm, s.level, s.stats_index, s.position, serial);
    }

    const tree *tree_of(uint64_t tm_key) const
    {
        auto it = trees_.find(tm_key);
        return it == trees_.end() ? nullptr : &it->second;
    }

    size_t node_count() const { return nodes_.size(); }

    std::vector<uint64_t> keys() const
    {
        std::vector<uint64_t> out;
        out.reserve(trees_.size());
        for (const auto &[key, t] : trees_)
            out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The tm_keys filed under `client`, ascending.
    std::vector<uint64_t> keys_of_client(uint32_t client) const
    {
        std::vector<uint64_t> out;
        for (const auto &[key, t] : trees_)
            if (tsr_hal_client_of_qos_ifh(key) == client)
                out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::pair<uint64_t, std::array<uint64_t, 4>>> default_queue_sets() const
    {
        std::vector<std::pair<uint64_t, std::array<uint64_t, 4>>> out(default_queues_.begin(),
                                                                      default_queues_.end());
        std::sort(out.begin(), out.end());
        return out;
    }

    uint64_t shaper_of(uint64_t qos_ifh, uint32_t dir) const
    {
        auto it = shapers_.find({qos_ifh, dir});
        return it == shapers_.end() ? 0 : it->second;
    }

    uint64_t agg_shaper_of(uint64_t qos_ifh) const
    {
        auto it = agg_shapers_.find(qos_ifh);
        return it == agg_shapers_.end() ? 0 : it->second;
    }

    const std::array<uint64_t, 4> *default_queues_of(uint32_t port_word, uint32_t dir) const
    {
        auto it = default_queues_.find(dq_key(port_word, dir));
        return it == default_queues_.end() ? nullptr : &it->second;
    }

    // ---- Changing ---------------------------------------------------------------------------
    // A change in the making: new records and erased serials, with counters drawn from a copy,
    // so that nothing in memory moves until the log took the batch.
    struct change {
        stored_counters ctr;
        card_settings cs; // the card's, read once per change
        plat::record_batch batch;
        // What the indexes learn of each node written (a node is 780 bytes; its summary and
        // record are what they keep).
        struct node_put {
            uint64_t serial;
            summary sum;
            size_t rec_at; // the record, written in the batch
            uint32_t rec_bytes;
        };
        std::vector<node_put> puts;
        std::vector<uint64_t> erases;
        id_moves stats, police;             // indexes drawn from and given back to the free lists
        std::vector<tsr_hal_tm_node> nodes; // a new tree's class nodes (room kept between calls)
    };

    // The change of the call under way (one at a time, under the model's lock); it keeps its
    // buffers from call to call.
    change &begin()
    {
        change &c = change_;
        c.ctr = ctr_;
        c.cs = settings();
        c.batch.clear();
        c.puts.clear();
        c.erases.clear();
        for (id_moves *m : {&c.stats, &c.police}) {
            m->drawn.clear();
            m->freed.clear();
            m->last_drawn.fill(-1);
        }
        return c;
    }

    // Draws the ids of a new node; false when a counter ran out.
    bool allocate(change &c, tsr_hal_tm_node &n, bool wants_queue, bool wants_policer)
    {
        const card_settings &cs = c.cs;
        uint32_t np = n.np;
        n.serial = c.ctr.next_serial++;
        uint32_t stats_index;
        uint32_t next = c.ctr.next_stats_index[np]; // packed record: no references
        if (!stats_pool_.draw(c.stats, np, &next, cs.node_count(), &stats_index))
            return false;
        c.ctr.next_stats_index[np] = next;
        n.handle = make_handle(n.kind, np, n.tm, n.level, stats_index, n.position, n.serial);
        n.result = tm_class_result{};
        n.result.handle = n.handle;
        n.result.aux_word = uint32_t(n.parent_serial) & INDEX_MASK;
        n.result.stats_id = cs.class_stats_base(np) + 4 * stats_index;
        n.result.qid_words[0] = np;
        n.result.qid_words[1] = TSR_HAL_TM_NO_QID;
        if (wants_queue)
            n.result.qid_words[1] = c.ctr.next_qid[np]++;
        n.result.police_stats_id = TSR_HAL_TM_NO_STATS_ID;
        n.result.police_profile_id = TSR_HAL_TM_NO_POLICE_PROFILE;
        if (wants_policer) {
            uint32_t ps;
            next = c.ctr.next_police_stats[np];
            if (!police_pool_.draw(c.police, np, &next, cs.police_stats_count, &ps))
                return false;
            c.ctr.next_police_stats[np] = next;
            n.result.police_stats_id = cs.police_stats_base(np) + ps;
            uint16_t profile;
            if (!draw_profile(c, np, &profile))
                return false;
            n.result.police_profile_id = profile;
        }
        return true;
    }

    void put(change &c, const tsr_hal_tm_node &n, const node_handle &outside_parent = {})
    {
        config_words words(n.config);
        size_t bytes = sizeof(stored_head) + words.size();
        size_t at = c.batch.put_room(node_key(n.serial), bytes);
        encode(n, outside_parent, words, c.batch.at(at));
        uint32_t stats_index;
        std::memcpy(&stats_index, n.handle.bytes, 4);
        c.puts.push_back({n.serial,
                          summary{n.tm_key, stats_index, n.result.police_stats_id,
                                  n.result.police_profile_id, uint8_t(n.kind), uint8_t(n.np),
                                  uint8_t(n.tm), uint8_t(n.level), n.position, n.port_word, 0, 0},
                          at, uint32_t(bytes)});
    }

    // Erases a node and gives its statistics indexes back.
    void erase(change &c, uint64_t serial)
    {
        c.batch.erase(node_key(serial));
        c.erases.push_back(serial);
        const summary *found = nodes_.find(serial);
        if (!found || found->np >= TSR_HAL_TM_MAX_NP_BLOCKS)
            return;
        const summary &s = *found;
        c.stats.freed.emplace_back(s.np, s.stats_index);
        if (s.police_stats_id != TSR_HAL_TM_NO_STATS_ID)
            c.police.freed.emplace_back(s.np, police_index(c.cs, s.np, s.police_stats_id));
    }

    // Writes the change and then applies it to the indexes; false (nothing changed) when the
    // log refused it.
    bool commit(change &c)
    {
        if (std::memcmp(&c.ctr, &ctr_, sizeof(ctr_)) != 0) {
            char rec[sizeof(stored_counter_change_head) +
                     TSR_HAL_TM_MAX_NP_BLOCKS * sizeof(stored_np_counters)];
            size_t bytes = encode_counter_change(ctr_, c.ctr, rec);
            // Marked before the batch is in the file: a kill between the two leaves a file that
            // only an older build needlessly refuses.
            if (!log_.mark_newer_forms())
                return false;
            c.batch.put(KEY_COUNTERS, std::string_view(rec, bytes));
        }
        if (c.batch.empty())
            return true;
        if (!log_.apply(c.batch))
            return false;
        ctr_ = c.ctr;
        stats_pool_.settle(c.stats);
        police_pool_.settle(c.police);
        for (uint64_t serial : c.erases)
            unindex(serial);
        if (!c.erases.empty()) {
            fit_buckets(trees_);
            fit_buckets(default_queues_);
            fit_buckets(shapers_);
            fit_buckets(agg_shapers_);
        }
        // A new tree's classes come in the change that makes its root: room for them at once.
        if (!c.puts.empty() && c.puts.front().sum.kind == TSR_HAL_TM_KIND_ROOT)
            trees_[c.puts.front().sum.tm_key].classes.reserve(c.puts.size() - 1);
        for (const change::node_put &p : c.puts) {
            summary *s = nodes_.find(p.serial); // a rewrite: the summary does not change
            keep_record(s ? *s : index(p.serial, p.sum),
                        std::string_view(c.batch.at(p.rec_at), p.rec_bytes));
        }
        pack_records();
        log_.compact_if_due(stored_bytes_ +
                            plat::record_log::stored_bytes(sizeof(KEY_COUNTERS) - 1, sizeof(ctr_)));
        return true;
    }

    // Run when the program is idle: what the model keeps for its next call and the room of its
    // peak go back (after a detach of everything: the change's buffers, the profile sets' and
    // maps' buckets, the records' buffer beyond the live ones). Nothing the indexes hold moves
    // but the records, whose summaries follow them.
    void release_idle()
    {
        change_ = change{};
        pack_records(true);
        fit_buckets_when_idle(trees_);
        fit_buckets_when_idle(default_queues_);
        fit_buckets_when_idle(shapers_);
        fit_buckets_when_idle(agg_shapers_);
        for (auto &s : live_profiles_)
            fit_buckets_when_idle(s);
    }

  private:
    static stored_counters fresh_counters()
    {
        stored_counters c{};
        c.version = RECORD_VERSION;
        c.next_serial = 1;
        for (uint32_t np = 0; np < TSR_HAL_TM_MAX_NP_BLOCKS; np++) {
            c.next_qid[np] = 1; // the record is packed: no references to its fields
            c.next_profile[np] = 1;
        }
        return c;
    }

    // Police profile ids are 16-bit: the counter wraps and skips ids still in use.
    bool draw_profile(change &c, uint32_t np, uint16_t *out)
    {
        for (uint32_t tries = 0; tries < 0xFFFF; tries++) {
            uint16_t id = c.ctr.next_profile[np];
            c.ctr.next_profile[np] = uint16_t(id == 0xFFFE ? 1 : id + 1);
            bool taken = live_profiles_[np].count(id) != 0;
            for (const change::node_put &p : c.puts)
                taken = taken || (p.sum.np == np && p.sum.police_profile_id == id);
            if (!taken) {
                *out = id;
                return true;
            }
        }
        return false;
    }

    std::string_view record_of(const summary &s) const
    {
        return std::string_view(recs_).substr(s.rec_at, s.rec_bytes);
    }

    // Files `rec` as the record of the node of `s` (the one it had, if any, is dead now).
    void keep_record(summary &s, std::string_view rec)
    {
        if (s.rec_bytes)
            stored_bytes_ -= plat::record_log::stored_bytes(NODE_KEY_BYTES, s.rec_bytes);
        stored_bytes_ += plat::record_log::stored_bytes(NODE_KEY_BYTES, rec.size());
        dead_rec_bytes_ += s.rec_bytes;
        s.rec_at = recs_.size();
        s.rec_bytes = uint32_t(rec.size());
        recs_.append(rec);
    }

    // Copies the live records into a new buffer once dead ones outweigh them (and are at
    // least PACK_MIN_DEAD), so that the buffer stays within twice the live records plus that;
    // with no live record left it is given back whole (a detach of everything left up to a
    // megabyte of dead records held before).
    // `idle`: packs whatever is dead, and a buffer with room to spare, at once.
    void pack_records(bool idle = false)
    {
        uint64_t live = recs_.size() - dead_rec_bytes_;
        if (live == 0) {
            std::string().swap(recs_);
            dead_rec_bytes_ = 0;
            return;
        }
        if (idle ? dead_rec_bytes_ == 0 && recs_.capacity() - recs_.size() < 4096
                 : dead_rec_bytes_ < PACK_MIN_DEAD || dead_rec_bytes_ <= live)
            return;
        std::string packed;
        packed.reserve(live);
        nodes_.for_each([&](uint64_t, summary &s) {
            std::string_view rec = record_of(s);
            s.rec_at = packed.size();
            packed.append(rec);
        });
        recs_.swap(packed);
        dead_rec_bytes_ = 0;
    }

    summary &index(const stored_head &h)
    {
        return index(h.serial,
                     summary{h.tm_key, h.stats_index, h.police_stats_id, h.police_profile_id,
                             h.kind, h.np, h.tm, h.level, h.position, h.port_word, 0, 0});
    }

    summary &index(uint64_t serial, const summary &h)
    {
        summary &kept = nodes_.put(serial, h);
        if (h.police_profile_id != TSR_HAL_TM_NO_POLICE_PROFILE && h.np < TSR_HAL_TM_MAX_NP_BLOCKS)
            live_profiles_[h.np].insert(h.police_profile_id);
        switch (h.kind) {
        case TSR_HAL_TM_KIND_ROOT:
            trees_[h.tm_key].root = serial;
            break;
        case TSR_HAL_TM_KIND_CLASS:
            trees_[h.tm_key].classes.push_back(serial);
            break;
        case TSR_HAL_TM_KIND_PORT_SHAPER:
            trees_[h.tm_key].shapers.push_back(serial);
            shapers_[{h.tm_key, h.tm}] = serial;
            break;
        case TSR_HAL_TM_KIND_DEFAULT_QUEUE:
            default_queues_[dq_key(h.port_word, h.tm)][h.position & 3] = serial;
            break;
        case TSR_HAL_TM_KIND_AGG_SHAPER:
            trees_[h.tm_key].shapers.push_back(serial);
            agg_shapers_[h.tm_key] = serial;
            break;
        case TSR_HAL_TM_KIND_AGG_QUEUE:
            trees_[h.tm_key].shapers.push_back(serial);
            break;
        default:
            break;
        }
        return kept;
    }

    void unindex(uint64_t serial)
    {
        const summary *found = nodes_.find(serial);
        if (!found)
            return;
        summary s = *found;
        dead_rec_bytes_ += s.rec_bytes;
        stored_bytes_ -= plat::record_log::stored_bytes(NODE_KEY_BYTES, s.rec_bytes);
        nodes_.erase(serial);
        if (s.police_profile_id != TSR_HAL_TM_NO_POLICE_PROFILE && s.np < TSR_HAL_TM_MAX_NP_BLOCKS)
            live_profiles_[s.np].erase(s.police_profile_id);
        auto t = trees_.find(s.tm_key);
        if (s.kind == TSR_HAL_TM_KIND_PORT_SHAPER)
            shapers_.erase({s.tm_key, s.tm});
        if (s.kind == TSR_HAL_TM_KIND_AGG_SHAPER)
            agg_shapers_.erase(s.tm_key);
        if (t == trees_.end())
            return;
        tree &tr = t->second;
        if (tr.root == serial)
            tr.root = 0;
        std::erase(tr.classes, serial);
        std::erase(tr.shapers, serial);
        if (tr.empty())
            trees_.erase(t);
    }

    plat::record_log log_;
    change change_;
    static constexpr uint64_t PACK_MIN_DEAD = 64 << 10;
    std::string recs_; // the nodes' records, back to back; dead ones until pack_records()
    uint64_t dead_rec_bytes_ = 0;
    uint64_t stored_bytes_ = 0; // what the nodes take in a freshly compacted log
    std::string dir_;
    uint64_t gen_ = ~uint64_t(0);
    stored_counters ctr_ = fresh_counters();
    plat::u64_map<summary> nodes_; // by serial
    std::unordered_map<uint64_t, tree> trees_;
    std::unordered_map<uint64_t, std::array<uint64_t, 4>> default_queues_;
    std::unordered_map<std::pair<uint64_t, uint32_t>, uint64_t, pair_hash> shapers_;
    std::unordered_map<uint64_t, uint64_t> agg_shapers_; // by qos_ifh
    std::unordered_set<uint16_t> live_profiles_[TSR_HAL_TM_MAX_NP_BLOCKS];
    id_pool stats_pool_;  // node statistics indexes (queue ids base + 8 x index, class ids + 4 x)
    id_pool police_pool_; // police statistics indexes (police_stats_id is base + index)
};

model &the_model()
{
    static model m;
    return m;
}

void release_model_when_idle()
{
    model &m = the_model();
    std::lock_guard lock(m.mu);
    m.release_idle();
}

// Present in every program that programs the traffic manager.
const bool hal_tm_cmd_registered =
    (plat::ctl_register("hal_tm", ctl_hal_tm),
     plat::ctl_set_narrowing("hal_tm", "ask for one tree with \"tm_key\" (if_qos_get gives an "
                                       "interface's), or for \"limit\" trees from the "
                                       "\"from\"-th on (the answer's \"total\" counts them)"),
     true);

// ---- Calls ------------------------------------------------------------------------------------

uint32_t config_policy(model &m, const uint8_t *req, uint8_t *resp)
{
    tm_config_request_hdr hdr;
    std::memcpy(&hdr, req, sizeof(hdr));
    uint32_t n = hdr.num_classes;
    tm_config_response_hdr out{};
    out.num_asked = n;
    std::memset(resp + sizeof(out), 0, size_t(n) * sizeof(tm_class_result));

    if (plat::fault_hit("tsr_hal_tm_np_down")) {
        out.status = TSR_HAL_TM_STATUS_NP_DOWN;
        std::memcpy(resp, &out, sizeof(out));
        return 0;
    }
    uint32_t short_code = TSR_HAL_ERR_NO_RESOURCES;
    if (n > 0 && plat::fault_hit("tsr_hal_tm_config_short", &short_code)) {
        out.num_configured = n - 1;
        out.status = short_code;
        std::memcpy(resp, &out, sizeof(out));
        return 0;
    }
    if (const tree *t = m.tree_of(hdr.tm_key); t && t->root != 0)
        return TSR_HAL_ERR_KEY_EXISTS;

    model::change &c = m.begin();
    tsr_hal_tm_node root{};
    root.kind = TSR_HAL_TM_KIND_ROOT;
    root.tm_key = hdr.tm_key;
    root.np = hdr.chip;
    root.tm = hdr.hal_dir;
    root.level = 2;
    root.prio = 16;
    root.port_word = hdr.port_word;
    if (!m.allocate(c, root, false, false))
        return TSR_HAL_ERR_NO_RESOURCES;
    m.put(c, root, hdr.root_handle);

    std::vector<tsr_hal_tm_node> &classes = c.nodes;
    if (classes.capacity() > 4 * size_t(n) + 64) // a large policy's room goes with it
        std::vector<tsr_hal_tm_node>().swap(classes);
    classes.assign(n, tsr_hal_tm_node{});
    uint64_t last_at_level[16] = {};
    for (uint32_t i = 0; i < n; i++) {
        // The entry's head into `e`, its configuration straight into the node (copied once).
        const uint8_t *at = req + tm_config_entry_offset(i);
        tm_config_entry e;
        std::memcpy(&e, at, offsetof(tm_config_entry, config));
        tsr_hal_tm_node &k = classes[i];
        k.kind = TSR_HAL_TM_KIND_CLASS;
        k.tm_key = hdr.tm_key;
        k.np = hdr.chip;
        k.tm = hdr.hal_dir;
        k.class_level = e.level;
        k.level = std::min<uint32_t>(2u + e.level, 15u);
        k.node_type = e.node_type;
        k.prio = e.prio;
        k.position = i;
        k.port_word = hdr.port_word;
        std::memcpy(&k.config, at + offsetof(tm_config_entry, config), sizeof(k.config));
        uint32_t lvl = std::min<uint32_t>(e.level, 15u);
        k.parent_serial =
            (lvl > 1 && last_at_level[lvl - 1]) ? last_at_level[lvl - 1] : root.serial;
        if (!m.allocate(c, k, is_queue(e.node_type), has_policer(k.config)))
            return TSR_HAL_ERR_NO_RESOURCES;
        last_at_level[lvl] = k.serial;
        for (uint32_t d = lvl + 1; d < 16; d++)
            last_at_level[d] = 0;
        m.put(c, k);
    }
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    if (plat::fault_hit("tsr_hal_tm_kill_after_config"))
        _exit(79);

    out.num_configured = n;
    out.root_handle = root.handle;
    std::memcpy(resp, &out, sizeof(out));
    for (uint32_t i = 0; i < n; i++) {
        classes[i].result.root_handle = root.handle;
        std::memcpy(resp + tm_config_result_offset(i), &classes[i].result, sizeof(tm_class_result));
    }
    return 0;
}

uint32_t modify_config(model &m, const uint8_t *req, uint8_t *resp)
{
    tm_modify_request_hdr hdr;
    std::memcpy(&hdr, req, sizeof(hdr));
    uint32_t n = hdr.num_classes;
    tm_modify_response_hdr out{};

    auto answer_failed = [&](uint32_t code, bool rolled_back) {
        out.ok = 0;
        out.rolled_back = rolled_back ? 1 : 0;
        out.error_code = code;
        std::memcpy(resp, &out, sizeof(out));
        return 0u;
    };
    std::vector<tsr_hal_tm_node> nodes(n);
    for (uint32_t i = 0; i < n; i++) {
        tm_modify_entry e;
        std::memcpy(&e, req + tm_modify_entry_offset(i), sizeof(e));
        const summary *s = m.find(e.handle);
        if (!s || s->kind != TSR_HAL_TM_KIND_CLASS || s->tm_key != hdr.tm_key ||
            !m.read(handle_serial(e.handle), &nodes[i]))
            return answer_failed(TSR_HAL_ERR_UNKNOWN_HANDLE, true);
        nodes[i].config = e.config;
    }
    uint32_t code = TSR_HAL_ERR_MODIFY;
    if (plat::fault_hit("tsr_hal_tm_modify_rollback", &code))
        return answer_failed(code, true);
    uint32_t apply = n;
    bool partial = plat::fault_hit("tsr_hal_tm_modify_no_rollback", &code);
    if (partial && apply > 0)
        apply--;

    model::change &c = m.begin();
    for (uint32_t i = 0; i < apply; i++)
        m.put(c, nodes[i]);
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    if (partial)
        return answer_failed(code, false);
    out.ok = 1;
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

// Frees the handles of a deallocate request (config nodes, or one L1 shaper for operation 5).
uint32_t deallocate(model &m, const uint8_t *req, uint8_t *resp, bool port_shaper)
{
    tm_dealloc_request_hdr hdr;
    std::memcpy(&hdr, req, sizeof(hdr));
    uint32_t n = hdr.num_handles;
    model::change &c = m.begin();
    std::vector<uint64_t> &gone = c.erases; // sorted below
    for (uint32_t i = 0; i < n; i++) {
        node_handle h;
        std::memcpy(&h, req + tm_dealloc_handle_offset(i), sizeof(h));
        if (h == node_handle{})
            continue; // never given: what the agent holds for a node its NP never configured
        const summary *s = m.find(h);
        uint32_t kind = port_shaper ? TSR_HAL_TM_KIND_PORT_SHAPER : TSR_HAL_TM_KIND_CLASS;
        if (!s || s->kind != kind || s->tm_key != hdr.tm_key)
            return TSR_HAL_ERR_UNKNOWN_HANDLE;
        m.erase(c, handle_serial(h));
    }
    std::sort(gone.begin(), gone.end());
    if (std::adjacent_find(gone.begin(), gone.end()) != gone.end())
        return TSR_HAL_ERR_UNKNOWN_HANDLE; // a handle named twice
    auto is_gone = [&gone](uint64_t s) { return std::binary_search(gone.begin(), gone.end(), s); };
    if (const tree *t = m.tree_of(hdr.tm_key); t && t->root != 0 && !port_shaper) {
        bool classes_left = !std::all_of(t->classes.begin(), t->classes.end(), is_gone);
        if (!classes_left && !is_gone(t->root))
            m.erase(c, t->root);
    }
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    std::memset(resp, 0, tm_dealloc_response_bytes(n));
    return 0;
}

uint32_t get_result(model &m, const uint8_t *req, uint8_t *resp)
{
    uint32_t n = read_u32(req, 0);
    tm_get_result_response_hdr out{TSR_HAL_TM_STATUS_OK, n};
    std::memset(resp, 0, tm_get_result_response_bytes(n));
    bool bad = plat::fault_hit("tsr_hal_tm_get_result_bad_status");
    for (uint32_t i = 0; i < n && !bad; i++) {
        node_handle h;
        std::memcpy(&h, req + tm_get_result_handle_offset(i), sizeof(h));
        tsr_hal_tm_node node;
        if (!m.find(h) || !m.read(handle_serial(h), &node)) {
            bad = true;
            break;
        }
        std::memcpy(resp + tm_get_result_result_offset(i), &node.result, sizeof(node.result));
    }
    if (bad) {
        std::memset(resp, 0, tm_get_result_response_bytes(n));
        out.status = 0;
    }
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

// The configuration words of `node` (the leading words of tm_node_runtime_config), written at
// `out`; the rest of the entry is left as it is (the reply is cleared once).
void write_runtime_config(const tsr_hal_tm_node &node, uint16_t profile, uint8_t *out)
{
    const tm_class_config &c = node.config;
    const uint32_t words[TM_NODE_RUNTIME_CONFIG_WORDS] = {node.kind,
                                                          node.np,
                                                          node.tm,
                                                          node.level,
                                                          node.class_level,
                                                          node.node_type,
                                                          node.prio,
                                                          node.position,
                                                          c.present_bits,
                                                          c.wfq_mode,
                                                          c.bw_kbps,
                                                          c.parent_kbps,
                                                          c.xs_ratio,
                                                          c.max_xs_ratio,
                                                          c.qlimit_bytes,
                                                          c.prio_valid,
                                                          c.shape_cir_kbps,
                                                          c.shape_cbs_bytes,
                                                          c.shape_pir_kbps,
                                                          c.shape_pbs_bytes,
                                                          c.police.police_type,
                                                          c.police.cir_kbps,
                                                          c.police.cbs_bytes,
                                                          c.police.pir_kbps,
                                                          c.police.pbs_bytes,
                                                          c.police.pps,
                                                          c.police.color_aware,
                                                          c.second_police_present,
                                                          node.result.qid_words[1],
                                                          profile};
    std::memcpy(out, words, sizeof words);
}

uint32_t get_config(model &m, const uint8_t *req, uint8_t *resp)
{
    uint32_t n = read_u32(req, 0);
    tm_get_result_response_hdr out{TSR_HAL_TM_STATUS_OK, n};
    std::memset(resp, 0, tm_get_config_response_bytes(n));
    for (uint32_t i = 0; i < n; i++) {
        node_handle h;
        std::memcpy(&h, req + tm_get_config_handle_offset(i), sizeof(h));
        uint16_t profile;
        std::memcpy(&profile, req + tm_get_config_profile_offset(n, i), sizeof(profile));
        tsr_hal_tm_node node;
        if (!m.find(h) || !m.read(handle_serial(h), &node)) {
            std::memset(resp, 0, tm_get_config_response_bytes(n));
            out.status = 0;
            break;
        }
        write_runtime_config(node, profile, resp + tm_get_config_entry_offset(i));
    }
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

uint32_t port_default_queues(model &m, const uint8_t *req, uint8_t *resp)
{
    tm_port_default_queues_request r;
    std::memcpy(&r, req, sizeof(r));
    tm_port_default_queues_response out{};
    if (const auto *set = m.default_queues_of(r.port_word, r.dir)) {
        for (uint32_t k = 0; k < TSR_HAL_TM_DEFAULT_QUEUES; k++)
            out.queue[k] = m.handle_of((*set)[k]);
        std::memcpy(resp, &out, sizeof(out));
        return 0;
    }
    model::change &c = m.begin();
    for (uint32_t k = 0; k < TSR_HAL_TM_DEFAULT_QUEUES; k++) {
        tsr_hal_tm_node q{};
        q.kind = TSR_HAL_TM_KIND_DEFAULT_QUEUE;
        q.np = np_of_port(r.port_word);
        q.tm = r.dir;
        q.level = 3;
        q.position = k;
        q.port_word = r.port_word;
        q.prio = k == 0 ? 16 : k - 1;
        q.node_type = TSR_HAL_TM_NODE_QUEUE_LEAF;
        q.config.present_bits = TSR_HAL_TM_PRESENT_SHAPE;
        q.config.shape_pir_kbps = r.port_kbps;
        if (!m.allocate(c, q, true, false))
            return TSR_HAL_ERR_NO_RESOURCES;
        m.put(c, q);
        out.queue[k] = q.handle;
    }
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

uint32_t port_shaper(model &m, const uint8_t *req, uint8_t *resp)
{
    tm_port_shaper_request r;
    std::memcpy(&r, req, sizeof(r));
    tm_config_response_hdr out{};
    out.num_asked = 1;
    uint32_t code = TSR_HAL_ERR_NO_RESOURCES;
    if (plat::fault_hit("tsr_hal_tm_port_shaper_fail", &code)) {
        out.status = code;
        std::memcpy(resp, &out, sizeof(out));
        std::memset(resp + sizeof(out), 0, sizeof(tm_class_result));
        return 0;
    }
    model::change &c = m.begin();
    tsr_hal_tm_node s{};
    if (uint64_t serial = m.shaper_of(r.qos_ifh, r.hal_dir); serial != 0) {
        if (!m.read(serial, &s))
            return TSR_HAL_ERR_STORE;
    } else {
        s.kind = TSR_HAL_TM_KIND_PORT_SHAPER;
        s.tm_key = r.qos_ifh;
        s.np = r.chip;
        s.tm = r.hal_dir;
        s.level = 1;
        s.port_word = r.port_word;
        s.prio = 16;
        if (!m.allocate(c, s, false, false))
            return TSR_HAL_ERR_NO_RESOURCES;
    }
    s.config = r.config;
    m.put(c, s);
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    tsr_hal_tm_node now;
    if (!m.read(s.serial, &now))
        return TSR_HAL_ERR_STORE;
    out.num_configured = 1;
    if (const tree *t = m.tree_of(r.qos_ifh); t && t->root != 0)
        out.root_handle = m.handle_of(t->root);
    out.l1_handle = now.handle;
    std::memcpy(resp, &out, sizeof(out));
    std::memcpy(resp + sizeof(out), &now.result, sizeof(now.result));
    return 0;
}

// The rates of an aggregate-shaper request as the shaper's configuration.
tm_class_config agg_shaper_config(const agg_shaper_cfg_request &r)
{
    tm_class_config c{};
    c.wfq_mode = r.mode;
    c.present_bits = TSR_HAL_TM_PRESENT_WFQ;
    c.bw_kbps = r.bw_kbps;
    if (r.shape_valid) {
        c.present_bits |= TSR_HAL_TM_PRESENT_SHAPE;
        c.shape_pir_kbps = r.shape_pir_kbps;
    }
    if (r.xs_ratio_valid) {
        c.xs_ratio = uint16_t(r.xs_ratio);
        c.max_xs_ratio = uint16_t(r.max_xs_ratio);
    }
    return c;
}

// The shaper a handle block names (with `qos_ifh` unless it is 0), or 0.
uint64_t agg_shaper_named(const model &m, const tm_agg_shaper_handle_block &b, uint64_t qos_ifh,
                          bool check_key)
{
    const summary *s = m.find(b.shaper);
    if (!s || s->kind != TSR_HAL_TM_KIND_AGG_SHAPER || (check_key && s->tm_key != qos_ifh))
        return 0;
    return handle_serial(b.shaper);
}

// Answers the handle block and the results of the shaper `serial`.
uint32_t agg_shaper_answer(const model &m, uint64_t serial, uint8_t *resp)
{
    agg_shaper_response out{};
    tsr_hal_tm_node shaper;
    if (!m.read(serial, &shaper))
        return TSR_HAL_ERR_STORE;
    out.hal_handle.shaper = shaper.handle;
    out.pn = shaper.result;
    const tree *t = m.tree_of(shaper.tm_key);
    tm_class_result *queues[TSR_HAL_TM_AGG_QUEUES] = {&out.p1, &out.p2, &out.p3};
    for (uint64_t q : t ? t->shapers : std::vector<uint64_t>{}) {
        tsr_hal_tm_node n;
        if (!m.read(q, &n) || n.kind != TSR_HAL_TM_KIND_AGG_QUEUE || n.parent_serial != serial ||
            n.position < 1 || n.position > TSR_HAL_TM_AGG_QUEUES)
            continue;
        out.hal_handle.queue[n.position - 1] = n.handle;
        *queues[n.position - 1] = n.result;
    }
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

uint32_t agg_shaper_add(model &m, const uint8_t *req, uint8_t *resp)
{
    agg_shaper_cfg_request r;
    std::memcpy(&r, req, sizeof(r));
    if (m.agg_shaper_of(r.qos_ifh) != 0)
        return TSR_HAL_ERR_KEY_EXISTS;
    model::change &c = m.begin();
    tsr_hal_tm_node s{};
    s.kind = TSR_HAL_TM_KIND_AGG_SHAPER;
    s.tm_key = r.qos_ifh;
    s.np = np_of_port(uint32_t(r.port));
    s.tm = r.dir;
    s.level = 1;
    s.prio = 16;
    s.port_word = uint32_t(r.port);
    s.config = agg_shaper_config(r);
    if (!m.allocate(c, s, true, false))
        return TSR_HAL_ERR_NO_RESOURCES;
    m.put(c, s);
    for (uint32_t k = 1; k <= TSR_HAL_TM_AGG_QUEUES; k++) {
        tsr_hal_tm_node q{};
        q.kind = TSR_HAL_TM_KIND_AGG_QUEUE;
        q.tm_key = r.qos_ifh;
        q.np = s.np;
        q.tm = r.dir;
        q.level = 2;
        q.prio = k - 1;
        q.position = k;
        q.port_word = s.port_word;
        q.parent_serial = s.serial;
        q.node_type = TSR_HAL_TM_NODE_QUEUE_LEAF;
        if (!m.allocate(c, q, true, false))
            return TSR_HAL_ERR_NO_RESOURCES;
        m.put(c, q);
    }
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    return agg_shaper_answer(m, s.serial, resp);
}

uint32_t agg_shaper_modify(model &m, const uint8_t *req, uint8_t *resp)
{
    agg_shaper_cfg_request r;
    std::memcpy(&r, req, sizeof(r));
    uint64_t serial = agg_shaper_named(m, r.hal_handle, r.qos_ifh, true);
    tsr_hal_tm_node s;
    if (serial == 0 || !m.read(serial, &s))
        return TSR_HAL_ERR_UNKNOWN_HANDLE;
    s.config = agg_shaper_config(r);
    model::change &c = m.begin();
    m.put(c, s);
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    return agg_shaper_answer(m, serial, resp);
}

uint32_t agg_shaper_remove(model &m, const uint8_t *req, uint8_t *resp)
{
    agg_shaper_remove_request r;
    std::memcpy(&r, req, sizeof(r));
    uint64_t serial = agg_shaper_named(m, r.hal_handle, r.qos_ifh, true);
    if (serial == 0)
        return TSR_HAL_ERR_UNKNOWN_HANDLE;
    model::change &c = m.begin();
    m.erase(c, serial);
    if (const tree *t = m.tree_of(r.qos_ifh)) {
        for (uint64_t q : t->shapers) {
            tsr_hal_tm_node n;
            if (m.read(q, &n) && n.kind == TSR_HAL_TM_KIND_AGG_QUEUE && n.parent_serial == serial)
                m.erase(c, q);
        }
    }
    if (!m.commit(c))
        return TSR_HAL_ERR_STORE;
    std::memset(resp, 0, sizeof(uint32_t));
    return 0;
}

uint32_t agg_shaper_result(model &m, const uint8_t *req, uint8_t *resp)
{
    tm_agg_shaper_handle_block b;
    std::memcpy(&b, req, sizeof(b));
    uint64_t serial = agg_shaper_named(m, b, 0, false);
    if (serial == 0)
        return TSR_HAL_ERR_UNKNOWN_HANDLE;
    return agg_shaper_answer(m, serial, resp);
}

// Erases every node of `tm_key` into the change; false when it holds none.
bool erase_key(model &m, model::change &c, uint64_t tm_key)
{
    const tree *t = m.tree_of(tm_key);
    if (!t)
        return false;
    for (uint64_t s : t->classes)
        m.erase(c, s);
    for (uint64_t s : t->shapers)
        m.erase(c, s);
    if (t->root)
        m.erase(c, t->root);
    return true;
}

uint32_t queue_stats_ids(const uint8_t *req, uint8_t *resp)
{
    uint32_t k = read_u32(req, 0);
    card_settings cs = settings();
    queue_stats_ids_reply out{};
    out.num_blocks = k;
    uint32_t forced;
    if (plat::fault_hit("tsr_hal_tm_stats_ids_count", &forced))
        out.num_blocks = forced;
    out.hal_mode_l4_3param_scheduler = cs.l4_3param_scheduler;
    out.flow_qos_enabled = cs.flow_qos_enabled;
    out.max_police_count = cs.max_police_count;
    for (uint32_t np = 0; np < k; np++) {
        tm_queue_stats_ids_block &b = out.block[np];
        b.np = np;
        b.queue_stats_base = cs.queue_stats_base(np);
        b.queue_stats_count = cs.queue_stats_count;
        b.police_stats_base = cs.police_stats_base(np);
        b.police_stats_count = cs.police_stats_count;
    }
    std::memcpy(resp, &out, sizeof(out));
    return 0;
}

} // namespace

// ---- Reading for the show command (hal_tm_show.cpp) -------------------------------------------

void with_model(const std::function<void(const view &)> &fn)
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    view v;
    if (m.ready()) {
        v.keys = m.keys();
        v.nodes_of = [&m](uint64_t key) {
            std::vector<tsr_hal_tm_node> out;
            const tree *t = m.tree_of(key);
            if (!t)
                return out;
            auto add = [&](uint64_t serial) {
                tsr_hal_tm_node n;
                if (m.read(serial, &n))
                    out.push_back(n);
            };
            if (t->root)
                add(t->root);
            for (uint64_t s : t->classes)
                add(s);
            for (uint64_t s : t->shapers)
                add(s);
            return out;
        };
        for (const auto &[key, set] : m.default_queue_sets()) {
            std::vector<tsr_hal_tm_node> qs;
            for (uint64_t s : set) {
                tsr_hal_tm_node n;
                if (m.read(s, &n))
                    qs.push_back(n);
            }
            v.default_queues.push_back(std::move(qs));
        }
    }
    fn(v);
}

} // namespace hal_tm

using namespace hal_tm;

// ---- Wrapper calls --------------------------------------------------------------------------

uint32_t tsr_hal_wrapper_open()
{
    uint32_t code = TSR_HAL_ERR_NOT_OPEN;
    if (plat::fault_hit("tsr_hal_wrapper_open", &code))
        return code;
    tsr_np_oper_register(); // the driver's view of the same traffic manager
    model &m = the_model();
    std::lock_guard lk(m.mu);
    return m.ready() ? 0 : TSR_HAL_ERR_STORE;
}

uint32_t tsr_hal_wrapper_config_policy_in_tm(const void *req, void *resp)
{
    if (!req || !resp)
        return TSR_HAL_ERR_BAD_REQUEST;
    tm_config_request_hdr hdr;
    std::memcpy(&hdr, req, sizeof(hdr));
    if (hdr.num_classes > TSR_HAL_TM_MAX_CLASSES || hdr.hal_dir > 1 || !card_has_np(hdr.chip))
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_config_policy_in_tm", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    return config_policy(m, static_cast<const uint8_t *>(req), static_cast<uint8_t *>(resp));
}

uint32_t tsr_hal_wrapper_modify_config(const void *req, void *resp)
{
    if (!req || !resp ||
        read_u32(req, offsetof(tm_modify_request_hdr, num_classes)) > TSR_HAL_TM_MAX_CLASSES)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_modify_config", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    return modify_config(m, static_cast<const uint8_t *>(req), static_cast<uint8_t *>(resp));
}

uint32_t tsr_hal_wrapper_deallocate_nodes(const void *req, void *resp)
{
    if (!req || !resp ||
        read_u32(req, offsetof(tm_dealloc_request_hdr, num_handles)) > TSR_HAL_TM_MAX_CLASSES)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_deallocate_nodes", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    return deallocate(m, static_cast<const uint8_t *>(req), static_cast<uint8_t *>(resp), false);
}

uint32_t tsr_hal_wrapper_get_result(const void *req, void *resp)
{
    if (!req || !resp || read_u32(req, 0) > TSR_HAL_TM_MAX_CLASSES)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_get_result", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    return get_result(m, static_cast<const uint8_t *>(req), static_cast<uint8_t *>(resp));
}

uint32_t tsr_hal_wrapper_get_config(const void *req, void *resp)
{
    if (!req || !resp || read_u32(req, 0) > TSR_HAL_TM_MAX_CLASSES)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_get_config", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    return get_config(m, static_cast<const uint8_t *>(req), static_cast<uint8_t *>(resp));
}

uint32_t tsr_hal_tm_l4_shaping_enabled()
{
    return hal_tm::settings().l4_shaping_enabled;
}

uint32_t tsr_hal_tm_engine_op(uint32_t op, void *req, void *resp)
{
    if (!req || !resp)
        return TSR_HAL_ERR_BAD_REQUEST;
    const auto *in = static_cast<const uint8_t *>(req);
    auto *out = static_cast<uint8_t *>(resp);
    switch (op) {
    case TSR_HAL_OP_PORT_DEFAULT_QUEUES:
        if (read_u32(in, offsetof(tm_port_default_queues_request, dir)) > 1)
            return TSR_HAL_ERR_BAD_REQUEST;
        break;
    case TSR_HAL_OP_PORT_SHAPER:
        if (read_u32(in, offsetof(tm_port_shaper_request, hal_dir)) > 1 ||
            !card_has_np(read_u32(in, offsetof(tm_port_shaper_request, chip))))
            return TSR_HAL_ERR_BAD_REQUEST;
        break;
    case TSR_HAL_OP_PORT_SHAPER_FREE:
        if (read_u32(in, offsetof(tm_dealloc_request_hdr, num_handles)) != 1)
            return TSR_HAL_ERR_BAD_REQUEST;
        break;
    case TSR_HAL_OP_QUEUE_STATS_IDS:
        if (read_u32(in, 0) > TSR_HAL_TM_MAX_NP_BLOCKS)
            return TSR_HAL_ERR_BAD_REQUEST;
        break;
    case TSR_HAL_OP_AGG_SHAPER_ADD:
    case TSR_HAL_OP_AGG_SHAPER_MODIFY:
        if (read_u32(in, offsetof(agg_shaper_cfg_request, dir)) > 1)
            return TSR_HAL_ERR_BAD_REQUEST;
        break;
    case TSR_HAL_OP_AGG_SHAPER_REMOVE:
    case TSR_HAL_OP_AGG_SHAPER_RESULT:
        break;
    default:
        return TSR_HAL_ERR_BAD_REQUEST;
    }
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_engine_op", &rc))
        return rc;
    if (op == TSR_HAL_OP_QUEUE_STATS_IDS)
        return queue_stats_ids(in, out);
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    switch (op) {
    case TSR_HAL_OP_PORT_DEFAULT_QUEUES:
        return port_default_queues(m, in, out);
    case TSR_HAL_OP_PORT_SHAPER:
        return port_shaper(m, in, out);
    case TSR_HAL_OP_PORT_SHAPER_FREE:
        return deallocate(m, in, out, true);
    case TSR_HAL_OP_AGG_SHAPER_ADD:
        return agg_shaper_add(m, in, out);
    case TSR_HAL_OP_AGG_SHAPER_MODIFY:
        return agg_shaper_modify(m, in, out);
    case TSR_HAL_OP_AGG_SHAPER_REMOVE:
        return agg_shaper_remove(m, in, out);
    default:
        return agg_shaper_result(m, in, out);
    }
}

uint32_t prm_get_QID(const void *handle, uint32_t qid_pair[2])
{
    if (!handle || !qid_pair)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("prm_get_QID", &rc))
        return rc;
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    node_handle h;
    std::memcpy(&h, handle, sizeof(h));
    tsr_hal_tm_node n;
    if (!m.find(h) || !m.read(handle_serial(h), &n))
        return TSR_HAL_ERR_UNKNOWN_HANDLE;
    qid_pair[0] = n.result.qid_words[0];
    qid_pair[1] = n.result.qid_words[1];
    return 0;
}

// Runs `fn` on the model under its lock; TSR_HAL_ERR_STORE when its log cannot be opened.
template <typename Fn> uint32_t on_model(Fn fn)
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    return m.ready() ? fn(m) : TSR_HAL_ERR_STORE;
}

uint32_t tsr_hal_wrapper_get_all_qos_ifh(const void *req, void *resp)
{
    if (!req || !resp)
        return TSR_HAL_ERR_BAD_REQUEST;
    tsr_hal_qos_ifh_list_request r;
    std::memcpy(&r, req, sizeof(r));
    if (r.client != TSR_HAL_CLIENT_QOS_EA && r.client != TSR_HAL_CLIENT_QOS_VIRTUAL_IF)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_get_all_qos_ifh", &rc))
        return rc;
    if (plat::fault_hit("tsr_hal_wrapper_get_all_qos_ifh_slow"))
        plat::fault_slow_wait();
    auto *out = static_cast<tsr_hal_qos_ifh_list *>(resp);
    std::memset(out, 0, offsetof(tsr_hal_qos_ifh_list, qos_ifh));
    uint32_t code = TSR_HAL_ERR_FAULT;
    if (plat::fault_hit("tsr_hal_get_all_qos_ifh_no_status", &code)) {
        out->hal_rc = code;
        return 0;
    }
    rc = on_model([&](model &m) {
        std::vector<uint64_t> keys = m.keys_of_client(r.client);
        size_t n = std::min<size_t>({keys.size(), r.max_handles, TSR_HAL_MAX_QOS_IFH});
        if (n)
            std::memcpy(out->qos_ifh, keys.data(), n * sizeof(uint64_t));
        out->status = 1;
        out->count = uint32_t(n);
        return 0u;
    });
    uint32_t forced;
    if (rc == 0 && plat::fault_hit("tsr_hal_get_all_qos_ifh_count", &forced))
        out->count = forced;
    return rc;
}

uint32_t tsr_hal_wrapper_remove_qos_ifh(const void *req, void *resp)
{
    if (!req || !resp)
        return TSR_HAL_ERR_BAD_REQUEST;
    const auto *in = static_cast<const tsr_hal_qos_ifh_list *>(req);
    if (in->count > TSR_HAL_MAX_QOS_IFH)
        return TSR_HAL_ERR_BAD_REQUEST;
    uint32_t rc;
    if (call_fails("tsr_hal_wrapper_remove_qos_ifh", &rc))
        return rc;
    return on_model([&](model &m) {
        model::change &c = m.begin();
        std::unordered_set<uint64_t> seen;
        tsr_hal_qos_ifh_remove_reply out{};
        for (uint32_t i = 0; i < in->count; i++)
            if (seen.insert(in->qos_ifh[i]).second && erase_key(m, c, in->qos_ifh[i]))
                out.num_removed++;
        if (!m.commit(c))
            return TSR_HAL_ERR_STORE;
        out.status = 1;
        std::memcpy(resp, &out, sizeof(out));
        return 0u;
    });
}

// ---- The model ------------------------------------------------------------------------------

size_t tsr_hal_tm_node_count()
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    return m.ready() ? m.node_count() : 0;
}

std::vector<uint64_t> tsr_hal_tm_keys()
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    return m.ready() ? m.keys() : std::vector<uint64_t>{};
}

std::vector<tsr_hal_tm_node> tsr_hal_tm_nodes(uint64_t tm_key)
{
    std::vector<tsr_hal_tm_node> out;
    with_model([&](const view &v) { out = v.nodes_of ? v.nodes_of(tm_key) : out; });
    return out;
}

bool tsr_hal_tm_find(const node_handle &h, tsr_hal_tm_node *out)
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    tsr_hal_tm_node n;
    if (!m.ready() || !m.find(h) || !m.read(handle_serial(h), &n))
        return false;
    if (out)
        *out = n;
    return true;
}

uint32_t tsr_hal_tm_remove_key(uint64_t tm_key)
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    if (!m.ready())
        return TSR_HAL_ERR_STORE;
    model::change &c = m.begin();
    if (!erase_key(m, c, tm_key))
        return 0;
    return m.commit(c) ? 0 : TSR_HAL_ERR_STORE;
}

bool tsr_hal_tm_reload(std::string *error)
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    std::string err;
    bool ok = m.load(&err);
    if (!ok && error)
        *error = err;
    return ok;
}

void tsr_hal_tm_reset()
{
    model &m = the_model();
    std::lock_guard lk(m.mu);
    m.reset();
}
