// Stand-in TCAM: the attachments of compiled policy maps per (ifh, ul_ifh, chip, direction),
// kept in "<runtime dir>/km.log" with in-memory indexes by policy map and micro-IDB handle.
//
// A record's key is {chip, egress, ifh, ul_ifh} (four u32, host order); its value is
// tcam_rec followed by the TCAM results. Records that do not parse are left alone and ignored
// (kept through the log's compactions). The log is read once when it is opened.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/containers/fit_buckets.h"
#include "platform/containers/index_bits.h"
#include "platform/evm/heap_trim.h"
#include "platform/km/km.h"
#include "platform/km/km_internal.h"
#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t TCAM_REC_MAGIC = 0x4b4d4131;
constexpr uint32_t MAX_QOS_ID = 0xffff;

#pragma pack(push, 1)
struct tcam_rec {
    uint32_t magic;
    uint32_t label_id;
    uint16_t qos_id;
    uint8_t format;
    uint8_t is_key_opt;
    uint8_t is_l2_data_in_key;
    uint8_t is_l2_data_in_key_only_vlan;
    uint16_t num_results;
    char policy[KM_NAME_SIZE];
};
#pragma pack(pop)

struct att_key {
    uint32_t chip, egress, ifh, ul_ifh;
    bool operator==(const att_key &) const = default;
};
// Keeps the order of the handles: attachments made one after another (sub-interfaces in handle
// order) fall in buckets side by side, and a restart's restore and replay ask for them in that
// order, so the buckets and the entries (made in the log's order at load) are read in order
// instead of missing the cache twice per lookup. The prime bucket count spreads the rest.
struct att_key_hash {
    size_t operator()(const att_key &k) const
    {
        uint64_t a = uint64_t(k.ifh) << 4 | (k.chip & 7) << 1 | (k.egress & 1);
        return size_t(a ^ (uint64_t(k.ul_ifh) << 32) ^ (uint64_t(k.chip >> 3) << 60));
    }
};

// A micro-IDB handle on one chip and direction.
struct handle_key {
    uint32_t chip, egress, handle;
    bool operator==(const handle_key &) const = default;
};
struct handle_key_hash {
    size_t operator()(const handle_key &k) const
    {
        return std::hash<uint64_t>{}((uint64_t(k.chip) << 33) ^ (uint64_t(k.egress) << 32) ^
                                     k.handle);
    }
};

// Qos ids of one chip and direction: lowest free first.
struct qos_ids {
    uint32_t next = 1;
    plat::index_bits free;
};

struct tcam_state {
    // Written, and read only when opened: the attachments below are the records, so the log
    // keeps none itself and its compactions write them (with the records that did not parse).
    plat::record_log log;
    uint64_t stored = 0; // what the records take in a freshly compacted log
    std::unordered_map<std::string, std::string> unparsed; // key -> value, left alone
    std::string dir; // runtime directory the log was opened for; "" when closed
    std::unordered_map<att_key, kmi::attachment, att_key_hash> atts;
    std::unordered_map<std::string, uint32_t> refs;
    // Per policy map: (chip, direction, ifh) -> attachments, for the interface walk.
    std::unordered_map<std::string, std::map<uint64_t, uint32_t>> ifhs;
    std::unordered_map<handle_key, std::vector<att_key>, handle_key_hash> by_handle;
    std::unordered_map<uint64_t, qos_ids> ids; // by (chip << 1 | egress)
    // Per micro-IDB handle, the attachment last programmed there: the micro-IDB query that
    // follows a programming asks about it (memory only; every replay programs again).
    std::unordered_map<handle_key, att_key, handle_key_hash> programmed;
    std::string value_buf; // the record being written (reused)
};

tcam_state &ts()
{
    static tcam_state t;
    return t;
}

// Run when the program is idle: the maps' buckets beyond what they hold (below fit_buckets'
// floor after a detach of everything) and the record's room go back.
void release_tcam_when_idle()
{
    tcam_state &t = ts();
    fit_buckets_when_idle(t.atts);
    fit_buckets_when_idle(t.refs);
    fit_buckets_when_idle(t.ifhs);
    fit_buckets_when_idle(t.by_handle);
    fit_buckets_when_idle(t.ids);
    fit_buckets_when_idle(t.programmed);
    std::string().swap(t.value_buf);
}

uint64_t walk_pos(uint32_t chip, uint32_t egress, uint32_t ifh)
{
    return (uint64_t(chip) << 33) | (uint64_t(egress) << 32) | ifh;
}

att_key key_of(const kmi::attachment &a)
{
    return {a.chip, a.egress, a.ifh, a.ul_ifh};
}

// A record's key as the log keeps it: the key's bytes, held in place (no block per call).
struct key_text {
    char bytes[sizeof(att_key)];
    operator std::string_view() const { return std::string_view(bytes, sizeof(bytes)); }
};

key_text encode_key(const att_key &k)
{
    key_text t;
    std::memcpy(t.bytes, &k, sizeof(k));
    return t;
}

// Writes the record of `a` into `out` (its room is kept from call to call).
void encode_value(const kmi::attachment &a, std::string *out)
{
    tcam_rec r{};
    r.magic = TCAM_REC_MAGIC;
    r.label_id = a.label_id;
    r.qos_id = a.qos_id;
    r.format = a.format;
    r.is_key_opt = a.is_key_opt;
    r.is_l2_data_in_key = a.is_l2_data_in_key;
    r.is_l2_data_in_key_only_vlan = a.is_l2_data_in_key_only_vlan;
    r.num_results = uint16_t(a.results.size() / KM_TCAM_RESULT_SIZE);
    std::memcpy(r.policy, a.policy.data(), a.policy.size());
    out->assign(reinterpret_cast<const char *>(&r), sizeof(r));
    out->append(a.results);
}

std::string encode_value(const kmi::attachment &a)
{
    std::string s;
    encode_value(a, &s);
    return s;
}

// What the record of `a` takes in a freshly compacted log.
uint64_t stored_of(const kmi::attachment &a)
{
    return plat::record_log::stored_bytes(sizeof(att_key), sizeof(tcam_rec) + a.results.size());
}

bool decode(std::string_view key, std::string_view value, kmi::attachment *a)
{
    att_key k;
    tcam_rec r;
    if (key.size() != sizeof(k) || value.size() < sizeof(r))
        return false;
    std::memcpy(&k, key.data(), sizeof(k));
    std::memcpy(&r, value.data(), sizeof(r));
    size_t name_len = strnlen(r.policy, KM_NAME_SIZE);
    if (r.magic != TCAM_REC_MAGIC || k.egress > 1 || name_len == 0 || name_len == KM_NAME_SIZE ||
        value.size() - sizeof(r) != size_t(r.num_results) * KM_TCAM_RESULT_SIZE)
        return false;
    *a = kmi::attachment{k.chip,
                         k.egress,
                         k.ifh,
                         k.ul_ifh,
                         std::string(r.policy, name_len),
                         r.label_id,
                         r.qos_id,
                         r.format,
                         r.is_key_opt,
                         r.is_l2_data_in_key,
                         r.is_l2_data_in_key_only_vlan,
                         std::string(value.substr(sizeof(r)))};
    return true;
}

// ---- Indexes ------------------------------------------------------------------------------------
void index_handle(const kmi::attachment &a, uint32_t handle)
{
    ts().by_handle[{a.chip, a.egress, handle}].push_back(key_of(a));
}

void unindex_handle(const kmi::attachment &a, uint32_t handle)
{
    auto it = ts().by_handle.find({a.chip, a.egress, handle});
    if (it == ts().by_handle.end())
        return;
    std::erase(it->second, key_of(a));
    if (it->second.empty())
        ts().by_handle.erase(it);
}

void index_add(const kmi::attachment &a)
{
    tcam_state &t = ts();
    t.refs[a.policy]++;
    t.ifhs[a.policy][walk_pos(a.chip, a.egress, a.ifh)]++;
    index_handle(a, a.ifh);
    if (a.ul_ifh && a.ul_ifh != a.ifh)
        index_handle(a, a.ul_ifh);
}

void index_remove(const kmi::attachment &a)
{
    tcam_state &t = ts();
    if (--t.refs[a.policy] == 0)
        t.refs.erase(a.policy);
    auto &walk = t.ifhs[a.policy];
    auto pos = walk.find(walk_pos(a.chip, a.egress, a.ifh));
    if (pos != walk.end() && --pos->second == 0)
        walk.erase(pos);
    if (walk.empty())
        t.ifhs.erase(a.policy);
    unindex_handle(a, a.ifh);
    if (a.ul_ifh && a.ul_ifh != a.ifh)
        unindex_handle(a, a.ul_ifh);
}

// ---- Qos ids
// --------------------------------------------------------------------------------------
qos_ids &ids_of(uint32_t chip, uint32_t egress)
{
    return ts().ids[(uint64_t(chip) << 1) | egress];
}

// The id the next attachment of (chip, egress) would take, or 0 when none is left.
uint16_t peek_qos_id(uint32_t chip, uint32_t egress)
{
    qos_ids &q = ids_of(chip, egress);
    if (int64_t id = q.free.next(); id != plat::index_bits::NONE)
        return uint16_t(id);
    return q.next <= MAX_QOS_ID ? uint16_t(q.next) : 0;
}

void take_qos_id(uint32_t chip, uint32_t egress, uint16_t id)
{
    qos_ids &q = ids_of(chip, egress);
    if (q.free.take(id))
        return;
    for (; q.next < id; q.next++)
        q.free.set(q.next);
    if (q.next == id)
        q.next++;
}

void give_qos_id(uint32_t chip, uint32_t egress, uint16_t id)
{
    qos_ids &q = ids_of(chip, egress);
    if (uint32_t(id) + 1 == q.next)
        q.next--;
    else
        q.free.set(id);
}

// ---- File ---------------------------------------------------------------------------------------
void forget_memory()
{
    tcam_state &t = ts();
    t.stored = 0;
    t.unparsed.clear();
    t.atts.clear();
    t.refs.clear();
    t.ifhs.clear();
    t.by_handle.clear();
    t.ids.clear();
    t.programmed.clear();
}

// Opens the TCAM file of the current runtime directory, once per directory. False when it
// cannot be opened (the calls then fail with KM_ERR_IO and the readers see an empty TCAM).
bool tcam_ready()
{
    tcam_state &t = ts();
    const std::string &dir = plat::runtime_dir();
    if (t.log.is_open() && t.dir == dir)
        return true;
    t.log.close();
    t.dir.clear();
    forget_memory();
    // The log's changes in the order they were made: a key's last put wins, an erase takes it
    // out. Attachments are indexed in the order their keys were first put.
    std::vector<kmi::attachment> loaded;
    std::unordered_map<std::string, size_t> at; // key -> place in `loaded`
    auto replay = [&](bool erase, std::string_view k, std::string_view v) {
        std::string key(k);
        t.unparsed.erase(key);
        kmi::attachment a;
        bool parsed = !erase && decode(k, v, &a);
        auto it = at.find(key);
        if (it != at.end() && !parsed) {
            loaded[it->second].policy.clear(); // no attachment has an empty name: a gap
            at.erase(it);
        }
        if (parsed && it != at.end())
            loaded[it->second] = std::move(a);
        else if (parsed) {
            at.emplace(key, loaded.size());
            loaded.push_back(std::move(a));
        } else if (!erase) {
            t.unparsed.emplace(std::move(key), std::string(v));
        }
    };
    auto live = [](const plat::record_log::record_fn &emit) {
        tcam_state &t = ts();
        for (const auto &[k, a] : t.atts)
            emit(encode_key(k), encode_value(a));
        for (const auto &[k, v] : t.unparsed)
            emit(k, v);
    };
    std::string err;
    if (!t.log.open("km", replay, live, &err)) {
        forget_memory();
        return false;
    }
    t.dir = dir;
    (void)plat::heap_trim_add_release(release_tcam_when_idle);
    t.atts.reserve(loaded.size());
    for (kmi::attachment &a : loaded) {
        if (a.policy.empty())
            continue;
        if (a.qos_id)
            take_qos_id(a.chip, a.egress, a.qos_id);
        index_add(a);
        t.stored += stored_of(a);
        t.atts.emplace(key_of(a), std::move(a));
    }
    for (const auto &[k, v] : t.unparsed)
        t.stored += plat::record_log::stored_bytes(k.size(), v.size());
    return true;
}

kmi::attachment *find_att(const att_key &k)
{
    auto it = ts().atts.find(k);
    return it == ts().atts.end() ? nullptr : &it->second;
}

// Writes `a` over whatever (ifh, ul_ifh, chip, direction) held, then updates the indexes;
// writes nothing when it holds `a` already.
int store(kmi::attachment a)
{
    tcam_state &t = ts();
    att_key k = key_of(a);
    // A restart's replay programs every attachment again, mostly as it was: rewriting it would
    // add a log entry per attachment (and later its compaction) for nothing.
    kmi::attachment *old = find_att(k);
    if (old && *old == a)
        return 0;
    encode_value(a, &t.value_buf);
    if (!t.log.put(encode_key(k), t.value_buf)) // touches no attachment: `old` stays valid
        return KM_ERR_IO;
    if (old) {
        index_remove(*old);
        if (old->qos_id != a.qos_id)
            give_qos_id(old->chip, old->egress, old->qos_id);
        t.stored -= stored_of(*old);
    }
    if (a.qos_id)
        take_qos_id(a.chip, a.egress, a.qos_id);
    t.stored += stored_of(a);
    index_add(a);
    if (old)
        *old = std::move(a);
    else
        t.atts.emplace(k, std::move(a));
    t.log.compact_if_due(t.stored);
    return 0;
}

uint32_t uidb_handle(uint32_t chip, uint32_t ifh, uint32_t ul_ifh);

// Forgets `k` as the last programmed at its micro-IDB. A stale entry answers nothing (the query
// checks the attachment), but one small block per interface left after a detach kept the heap
// pages around them resident.
void forget_programmed(const att_key &k)
{
    auto p = ts().programmed.find({k.chip, k.egress, uidb_handle(k.chip, k.ifh, k.ul_ifh)});
    if (p != ts().programmed.end() && p->second == k)
        ts().programmed.erase(p);
}

int drop(const att_key &k)
{
    tcam_state &t = ts();
    kmi::attachment *a = find_att(k);
    if (!a)
        return 0;
    if (!t.log.erase(encode_key(k)))
        return KM_ERR_IO;
    forget_programmed(k);
    index_remove(*a);
    if (a->qos_id)
        give_qos_id(a->chip, a->egress, a->qos_id);
    t.stored -= stored_of(*a);
    t.atts.erase(k);
    fit_buckets(t.atts);
    fit_buckets(t.by_handle);
    fit_buckets(t.programmed);
    t.log.compact_if_due(t.stored);
    return 0;
}

void stamp_label(kmi::attachment &a, const kmi::label &l)
{
    a.policy = l.name;
    a.label_id = l.id;
    a.format = l.format;
    a.is_key_opt = l.is_key_opt;
    a.is_l2_data_in_key = l.is_l2_data_in_key;
    a.is_l2_data_in_key_only_vlan = l.is_l2_data_in_key_only_vlan;
}

// The attachment of the policy map of `l` at `k`, or null.
kmi::attachment *attached(const att_key &k, const kmi::label &l)
{
    kmi::attachment *a = find_att(k);
    return a && a->policy == l.name ? a : nullptr;
}

// The common start of the calls on one attachment: a known context, the fault, an open TCAM.
int begin(const char *call, const void *ctx, const kmi::label **l)
{
    *l = kmi::label_of(ctx);
    if (!*l)
        return KM_ERR_BAD_CONTEXT;
    int rc = 0;
    if (kmi::km_fault(call, &rc))
        return rc;
    return tcam_ready() ? 0 : KM_ERR_IO;
}

uint32_t dir_flag(uint32_t egress)
{
    return egress ? 1 : 0;
}

// The interface whose micro-IDB an attachment uses: its ul_ifh (a member), else its ifh. A
// ul_ifh equal to the chip + 1 is not a handle but the network processor of a per-NP record of
// an NP-virtual interface, which uses its ifh's.
uint32_t uidb_handle(uint32_t chip, uint32_t ifh, uint32_t ul_ifh)
{
    return ul_ifh && ul_ifh != chip + 1 ? ul_ifh : ifh;
}

// Remembers `k` as programmed at its micro-IDB when `rc` is 0; returns `rc`.
int note_programmed(const att_key &k, int rc)
{
    if (rc == 0)
        ts().programmed[{k.chip, k.egress, uidb_handle(k.chip, k.ifh, k.ul_ifh)}] = k;
    return rc;
}

} // namespace

// ---- Shared with the other key-manager files ---------------------------------------------------
namespace kmi
{

void for_each_attachment(const std::function<void(const attachment &)> &fn)
{
    if (!tcam_ready())
        return;
    // In (chip, direction, ifh, ul_ifh) order: one sorted array, not a tree node per
    // attachment (a restart's reconciliation walks every one of them).
    using ordered_att =
        std::pair<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, const attachment *>;
    std::vector<ordered_att> ordered;
    ordered.reserve(ts().atts.size());
    for (auto &[k, a] : ts().atts)
        ordered.push_back({{k.chip, k.egress, k.ifh, k.ul_ifh}, &a});
    std::sort(ordered.begin(), ordered.end(),
              [](const ordered_att &x, const ordered_att &y) { return x.first < y.first; });
    for (const ordered_att &o : ordered)
        fn(*o.second);
}

void tcam_forget()
{
    ts().log.close();
    ts().dir.clear();
    forget_memory();
}

} // namespace kmi

// ---- Attachments
// ----------------------------------------------------------------------------------
int km_cm_is_policy_attached(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                             void *ctx)
{
    const kmi::label *l = kmi::label_of(ctx);
    if (!l || !tcam_ready())
        return 0;
    return attached({chip, dir_flag(egress), ifh, ul_ifh}, *l) ? 1 : 0;
}

int km_cm_program_policy(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress, void *ctx,
                         const uint8_t *tcam_results)
{
    const kmi::label *l;
    if (int rc = begin("km_cm_program_policy", ctx, &l))
        return rc;
    att_key k{chip, dir_flag(egress), ifh, ul_ifh};
    kmi::attachment *old = find_att(k);
    if (!tcam_results) {
        kmi::attachment *a = attached(k, *l);
        if (!a)
            return KM_ERR_BAD_CONTEXT;
        if (a->label_id == l->id)
            return note_programmed(k, 0);
        kmi::attachment next = *a;
        stamp_label(next, *l);
        return note_programmed(k, store(std::move(next)));
    }
    kmi::attachment next;
    next.chip = k.chip;
    next.egress = k.egress;
    next.ifh = ifh;
    next.ul_ifh = ul_ifh;
    stamp_label(next, *l);
    next.qos_id = old ? old->qos_id : peek_qos_id(k.chip, k.egress);
    if (!next.qos_id)
        return KM_ERR_FULL;
    next.results.assign(reinterpret_cast<const char *>(tcam_results),
                        size_t(l->num_leaf) * KM_TCAM_RESULT_SIZE);
    return note_programmed(k, store(std::move(next)));
}

int km_cm_program_policy_replay(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                                void *ctx, const uint8_t *tcam_results)
{
    const kmi::label *l;
    if (!tcam_results)
        return KM_ERR_BAD_CONTEXT;
    if (int rc = begin("km_cm_program_policy_replay", ctx, &l))
        return rc;
    att_key k{chip, dir_flag(egress), ifh, ul_ifh};
    kmi::attachment *a = attached(k, *l);
    if (!a)
        return KM_ERR_NOT_ATTACHED;
    kmi::attachment next = *a;
    stamp_label(next, *l);
    next.results.assign(reinterpret_cast<const char *>(tcam_results),
                        size_t(l->num_leaf) * KM_TCAM_RESULT_SIZE);
    return note_programmed(k, store(std::move(next)));
}

int km_cm_replay_add_intf_to_label(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                                   void *ctx)
{
    const kmi::label *l;
    if (int rc = begin("km_cm_replay_add_intf_to_label", ctx, &l))
        return rc;
    kmi::attachment *a = attached({chip, dir_flag(egress), ifh, ul_ifh}, *l);
    if (!a)
        return KM_ERR_NOT_ATTACHED;
    if (a->label_id == l->id)
        return 0;
    kmi::attachment next = *a;
    next.label_id = l->id;
    return store(std::move(next));
}

int km_cm_remove_policy(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress, void *ctx)
{
    const kmi::label *l;
    if (int rc = begin("km_cm_remove_policy", ctx, &l))
        return rc;
    att_key k{chip, dir_flag(egress), ifh, ul_ifh};
    if (!attached(k, *l))
        return KM_ERR_NOT_ATTACHED;
    return drop(k);
}

int km_cm_get_policy_uidb_info_v2(uint32_t uidb_ifh, void *ctx, uint32_t egress, uint8_t chip,
                                  void *qos_id_block)
{
    if (!qos_id_block)
        return KM_ERR_BAD_CONTEXT;
    const kmi::label *l;
    if (int rc = begin("km_cm_get_policy_uidb_info_v2", ctx, &l))
        return rc;
    auto it = ts().by_handle.find({chip, dir_flag(egress), uidb_ifh});
    if (it == ts().by_handle.end())
        return KM_ERR_NOT_ATTACHED;
    // The attachment just programmed at this micro-IDB, when it still holds the map: another
    // interface's attachment of the map on the same member port has a qos id of its own.
    const kmi::attachment *found = nullptr;
    if (auto p = ts().programmed.find({chip, dir_flag(egress), uidb_ifh});
        p != ts().programmed.end())
        found = attached(p->second, *l);
    // Else the attachment that uses this micro-IDB, else one that merely names the handle.
    bool programmed = found != nullptr;
    for (const att_key &k : it->second) {
        if (programmed)
            break;
        const kmi::attachment *a = attached(k, *l);
        if (a && (!found || uidb_handle(k.chip, k.ifh, k.ul_ifh) == uidb_ifh))
            found = a;
    }
    if (!found)
        return KM_ERR_NOT_ATTACHED;
    // The reserved byte keeps what the record holds there.
    km_uidb_info info{found->qos_id,
                      found->format,
                      0,
                      found->is_key_opt,
                      found->is_l2_data_in_key,
                      found->is_l2_data_in_key_only_vlan};
    std::memcpy(qos_id_block, &info, offsetof(km_uidb_info, reserved));
    std::memcpy(static_cast<uint8_t *>(qos_id_block) + offsetof(km_uidb_info, is_key_opt),
                &info.is_key_opt, sizeof(info) - offsetof(km_uidb_info, is_key_opt));
    return 0;
}

uint32_t km_get_policy_ref_count(const char *pmap_name)
{
    if (!pmap_name || !tcam_ready())
        return 0;
    auto it = ts().refs.find(std::string(pmap_name, strnlen(pmap_name, KM_NAME_SIZE - 1)));
    return it == ts().refs.end() ? 0 : it->second;
}

uint32_t km_get_ul_ifh_refcount(uint32_t chip, uint32_t ifh, uint32_t ul_ifh, uint32_t dir,
                                const char *pmap_name)
{
    if (!pmap_name || !tcam_ready() || plat::fault_hit("km_get_ul_ifh_refcount"))
        return 0;
    uint32_t handle = uidb_handle(chip, ifh, ul_ifh);
    auto it = ts().by_handle.find({chip, dir_flag(dir), handle});
    if (it == ts().by_handle.end())
        return 0;
    std::string_view name(pmap_name, strnlen(pmap_name, KM_NAME_SIZE - 1));
    // Another interface on the same member port has micro-IDB words of its own (they are kept
    // per interface): only the interface's own attachments share them.
    uint32_t n = 0;
    for (const att_key &k : it->second)
        n += k.ifh == ifh && uidb_handle(k.chip, k.ifh, k.ul_ifh) == handle &&
             ts().atts.at(k).policy == name;
    return n;
}

uint32_t km_get_next_ifh(const char *pmap_name, uint32_t *cursor, uint32_t *, uint32_t np,
                         uint32_t dir)
{
    if (!pmap_name || !cursor || *cursor == UINT32_MAX || !tcam_ready())
        return 0;
    auto walk = ts().ifhs.find(std::string(pmap_name, strnlen(pmap_name, KM_NAME_SIZE - 1)));
    if (walk == ts().ifhs.end())
        return 0;
    uint32_t egress = dir_flag(dir);
    auto next = walk->second.lower_bound(walk_pos(np, egress, *cursor + 1));
    if (next == walk->second.end() || (next->first >> 32) != ((uint64_t(np) << 1) | egress))
        return 0;
    *cursor = uint32_t(next->first);
    return *cursor;
}

int km_sync_tcam_entries()
{
    int rc = 0;
    if (kmi::km_fault("km_sync_tcam_entries", &rc))
        return rc;
    if (!tcam_ready())
        return KM_ERR_IO;
    plat::record_batch batch;
    std::vector<att_key> gone;
    std::vector<kmi::attachment> relabelled;
    for (auto &[k, a] : ts().atts) {
        const kmi::label *l = kmi::label_by_name(a.policy);
        if (!l) {
            batch.erase(encode_key(k));
            gone.push_back(k);
        } else if (a.label_id != l->id) {
            kmi::attachment next = a;
            next.label_id = l->id;
            batch.put(encode_key(k), encode_value(next));
            relabelled.push_back(std::move(next));
        }
    }
    if (batch.empty())
        return 0;
    if (!ts().log.apply(batch))
        return KM_ERR_IO;
    for (const att_key &k : gone) {
        kmi::attachment &a = ts().atts.at(k);
        forget_programmed(k);
        index_remove(a);
        if (a.qos_id)
            give_qos_id(a.chip, a.egress, a.qos_id);
        ts().stored -= stored_of(a);
        ts().atts.erase(k);
    }
    for (kmi::attachment &a : relabelled)
        ts().atts[key_of(a)].label_id = a.label_id;
    ts().log.compact_if_due(ts().stored);
    return 0;
}

// ---- Model
// ----------------------------------------------------------------------------------------
int km_tcam_clear()
{
    if (!tcam_ready())
        return KM_ERR_IO;
    if (!ts().log.clear())
        return KM_ERR_IO;
    forget_memory();
    return 0;
}

uint32_t km_tcam_count()
{
    return tcam_ready() ? uint32_t(ts().atts.size()) : 0;
}

const uint8_t *km_tcam_results(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                               uint32_t *num_results)
{
    if (!tcam_ready())
        return nullptr;
    const kmi::attachment *a = find_att({chip, dir_flag(egress), ifh, ul_ifh});
    if (!a)
        return nullptr;
    if (num_results)
        *num_results = uint32_t(a->results.size() / KM_TCAM_RESULT_SIZE);
    return reinterpret_cast<const uint8_t *>(a->results.data());
}
