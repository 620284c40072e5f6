// Stand-in key manager: start-up, the classes being added, the contexts with their label
// records in the checkpoint table, and the access-list walk of a policy map.
#include "platform/km/km.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/chkpt/chkpt.h"
#include "platform/km/km_internal.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"

namespace
{

// Holds the program's side of the key manager in one state object. Classes are collected per
// policy map, compiling reduces them to a label with an id, counts and a key format, and the
// label's record goes to the checkpoint table if one is set. The label's address is the context
// that callers hold, so the owning map and the pointer indexes have to change together. After a
// restart, labels come back through km_replay_label, and km_correct_index_array must follow to
// rebuild the free ids. Access-list walks read the policy store instead and need neither classes
// nor a context.
struct km_state {
    std::map<std::string, std::vector<km_class_record>> classes;
    // Owns the labels, keyed by bounded policy name; `live` and `by_id` hold raw pointers into it,
    // so an entry must leave those two before it is erased here.
    std::unordered_map<std::string, std::unique_ptr<kmi::label>> labels;
    std::unordered_set<const void *> live; // the label pointers handed out as contexts
    std::unordered_map<uint32_t, kmi::label *> by_id;
    std::set<uint32_t> free_ids; // label ids below next_id that no context holds
    uint32_t next_id = 1;
    uint64_t tblid = 0;
    // 0 means no limit; otherwise it caps the number of labels and the label id accepted on
    // replay.
    uint32_t max_pmaps = 0;
    debug_event_t *debug = nullptr;
    // Snapshot of names per policy map; it owns the strings whose c_str() km_get_next_acl_name
    // hands out.
    std::unordered_map<std::string, std::vector<std::string>> acl_walks;
};

// A function-local static is built on first use, so the state exists whichever initialiser or call
// reaches it first.
km_state &st()
{
    static km_state s;
    return s;
}

// Cuts at 64 characters, so two names that share their first 64 denote the same policy map. The
// cut also lets a label record hold the name with its terminator. `name` must not be null.
std::string bounded_name(const char *name)
{
    return std::string(name, strnlen(name, KM_NAME_SIZE - 1));
}

// ---- Label ids ------------------------------------------------------------------------------
uint32_t take_label_id()
{
    // Reuses the smallest freed id before extending the range: with free ids {2, 5} and next_id 7
    // the answers are 2, 5, then 7.
    km_state &s = st();
    while (!s.free_ids.empty()) {
        uint32_t id = *s.free_ids.begin();
        s.free_ids.erase(s.free_ids.begin());
        if (!s.by_id.count(id))
            return id;
    }
    // Replayed labels may hold ids at or above next_id until km_correct_index_array runs. With 1
    // and 3 replayed and next_id 1, this yields 2 and then 4.
    while (s.by_id.count(s.next_id))
        s.next_id++;
    return s.next_id++;
}

// Giving back the topmost id shrinks the range, and any other id goes to the free set. With
// next_id 4, returning 3 makes next_id 3, while returning 1 stores it in free_ids.
void give_label_id(uint32_t id)
{
    if (id + 1 == st().next_id)
        st().next_id--;
    else
        st().free_ids.insert(id);
}

// ---- Key format of a compiled map ---------------------------------------------------------------
// Match types that put layer-2 fields into the key (the agent's numbering of km_match_type):
// CoS, inner CoS, VLAN, inner VLAN, source and destination MAC, DEI, Ethertype, the VPLS kinds
// and Ethernet-services access lists. VLAN and inner VLAN alone keep the key "VLAN only".
bool is_l2_type(uint32_t t)
{
    return (t >= 9 && t <= 12) || t == 14 || t == 15 || t == 24 || (t >= 26 && t <= 30);
}
bool is_vlan_type(uint32_t t)
{
    return t == 11 || t == 12;
}

// Sets only the counts and key fields of `l`; name, id, direction and record id stay as the caller
// set them. An empty class list gives KM_FORMAT_KEY_OPT.
void derive_format(const std::vector<km_class_record> &classes, kmi::label &l)
{
    bool any_match = false, l2 = false, only_vlan = true;
    uint32_t leaf = 0;
    for (const km_class_record &c : classes) {
        // Counted before the match-all skip below, because a match-all leaf adds nothing to the
        // key but still counts as a leaf.
        if (c.leaf == 1)
            leaf++;
        if (c.match_all)
            continue;
        for (uint32_t i = 0; i < KM_MAX_MATCHES; i++) {
            uint32_t t = c.km_match_type[i];
            if (!t)
                continue;
            any_match = true;
            if (is_l2_type(t)) {
                l2 = true;
                // Only layer-2 types can clear this flag. Types 11 and 12 keep it set, also next
                // to a layer-3 match; adding type 9 clears it.
                only_vlan = only_vlan && is_vlan_type(t);
            }
        }
    }
    l.num_classes = uint16_t(classes.size());
    l.num_leaf = uint16_t(leaf);
    l.is_key_opt = any_match ? 0 : 1;
    l.is_l2_data_in_key = l2 ? 1 : 0;
    // only_vlan starts out true, so it means something only once a layer-2 type was seen; hence
    // the test of l2.
    l.is_l2_data_in_key_only_vlan = l2 && only_vlan ? 1 : 0;
    l.format = !any_match ? KM_FORMAT_KEY_OPT : l2 ? KM_FORMAT_L2 : KM_FORMAT_L3;
}

km_label_rec to_record(const kmi::label &l)
{
    // Zero-initialised, so the reserved bytes are 0 and the name, at most 64 bytes copied without
    // its terminator, ends in a zero.
    km_label_rec rec{};
    rec.magic = KM_LABEL_MAGIC;
    rec.label_id = l.id;
    std::memcpy(rec.policy_name, l.name.data(), l.name.size());
    rec.egress = uint8_t(l.egress);
    rec.num_classes = l.num_classes;
    rec.num_leaf_classes = l.num_leaf;
    rec.format = l.format;
    rec.is_key_opt = l.is_key_opt;
    rec.is_l2_data_in_key = l.is_l2_data_in_key;
    rec.is_l2_data_in_key_only_vlan = l.is_l2_data_in_key_only_vlan;
    return rec;
}

// Writes the label record of `l` (creating it when `*recid` is 0); on failure nothing stays.
int save_label(const kmi::label &l, uint64_t *recid)
{
    uint64_t tblid = st().tblid;
    // Without a table this counts as success and leaves `*recid` at 0, so a later compile with a
    // table set creates the record then.
    if (!tblid)
        return 0;
    km_label_rec rec = to_record(l);
    bool created = false;
    if (!*recid) {
        qos_rc rc = chkpt_create(tblid, 0, recid);
        if (rc)
            return int(rc);
        created = true;
    }
    qos_rc rc = chkpt_save(tblid, *recid, &rec, sizeof(rec));
    // Only a record created by this call is removed; one that existed before still belongs to its
    // context.
    if (rc && created) {
        chkpt_delete(tblid, *recid);
        *recid = 0;
    }
    return int(rc);
}

void insert_label(std::unique_ptr<kmi::label> l)
{
    km_state &s = st();
    s.live.insert(l.get());
    // The raw pointer and the id are read while `l` still owns the label; the last assignment
    // hands ownership to the map without moving the label in memory, so both indexes stay valid.
    s.by_id[l->id] = l.get();
    s.labels[l->name] = std::move(l);
}

// Access lists of policy map `name` and its children, each once, in the order met.
void collect_acls(const qc::config &cfg, const std::string &name, std::set<std::string> &seen_pmaps,
                  std::vector<std::string> &out)
{
    // Marking the map before descending ends the recursion even if policy maps refer to each other
    // in a loop.
    if (!seen_pmaps.insert(name).second)
        return;
    auto pm = cfg.pmaps.find(name);
    if (pm == cfg.pmaps.end())
        return;
    // A class's own match names come before those of its child policies, which fixes the order of
    // the walk. The linear search keeps the first occurrence of a repeated name.
    for (const qc::policy_class &pc : pm->second.classes) {
        auto cm = cfg.cmaps.find(pc.cmap);
        if (cm != cfg.cmaps.end())
            for (const qc::match &m : cm->second.matches)
                if (!m.name.empty() && std::find(out.begin(), out.end(), m.name) == out.end())
                    out.push_back(m.name);
        for (const qc::action &a : pc.actions)
            if (a.kind == PLWKR_ACTION_SERVICE_POLICY && !a.name.empty())
                collect_acls(cfg, a.name, seen_pmaps, out);
    }
}

// Registered with the first use of the key manager in the program.
const bool km_cmd_registered =
    (plat::ctl_register("km", kmi::ctl_km),
     plat::ctl_set_narrowing("km", "ask for the attachments of one interface with \"ifh\", or "
                                   "for \"limit\" attachments from the \"from\"-th on (the "
                                   "answer's \"total\" counts them)"),
     true);

} // namespace

std::vector<std::string> km_policy_names()
{
    std::vector<std::string> names;
    kmi::for_each_label([&](const kmi::label &l) { names.push_back(l.name); });
    return names;
}

std::vector<km_attachment_ref> km_attachments()
{
    std::vector<km_attachment_ref> out;
    kmi::for_each_attachment([&](const kmi::attachment &a) {
        out.push_back({a.ifh, a.ul_ifh, a.chip, a.egress ? 1u : 0u, a.policy});
    });
    return out;
}

// ---- Shared with the TCAM and show files --------------------------------------------------------
namespace kmi
{

const label *label_of(const void *ctx)
{
    // The pointer is looked up by value before the cast, so an unknown or deleted context is never
    // dereferenced and gives null.
    return ctx && st().live.count(ctx) ? static_cast<const label *>(ctx) : nullptr;
}

const label *label_by_name(const std::string &name)
{
    auto it = st().labels.find(name);
    return it == st().labels.end() ? nullptr : it->second.get();
}

void for_each_label(const std::function<void(const label &)> &fn)
{
    // The hash map has no useful order; label ids are unique, so re-keying by id loses no label
    // and makes the order repeatable.
    std::map<uint32_t, const label *> ordered;
    for (auto &[name, l] : st().labels)
        ordered[l->id] = l.get();
    for (auto &[id, l] : ordered)
        fn(*l);
}

uint64_t chkpt_tblid()
{
    return st().tblid;
}

bool km_fault(const char *call, int *rc)
{
    // KM_ERR_FAULT is the default that fault_hit may replace with a chosen code; `*rc` is written
    // only when the fault is set.
    uint32_t code = uint32_t(KM_ERR_FAULT);
    if (!plat::fault_hit(call, &code))
        return false;
    *rc = int(code);
    return true;
}

} // namespace kmi

// ---- Start-up -----------------------------------------------------------------------------------
int km_init_v2(event_mgr_t *evm, uint32_t, const km_config_t *cfg, ltrace_ctx *, ltrace_ctx *,
               ltrace_ctx *, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t)
{
    if (!evm || !cfg || !update_cbs || !res_check_cbs)
        return QOS_RC_MISSING_ARG;
    int rc = 0;
    if (kmi::km_fault("km_init_v2", &rc))
        return rc;
    // Callbacks and limit are taken only after the argument and fault checks, so a failed start
    // changes nothing. `update_cbs` must have at least three entries.
    acl_register_update_callbacks(update_cbs[0], update_cbs[1], update_cbs[2]);
    st().max_pmaps = cfg->max_policy_maps;
    return 0;
}

void km_tcam_init(void *) {}

uint32_t km_max_policy_map()
{
    return st().max_pmaps;
}

extern "C" void km_debug_init(debug_event_t *array)
{
    if (array)
        st().debug = array;
}

debug_event_t *km_debug_array()
{
    return st().debug;
}

uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm)
{
    if (!name || !evm)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qn_itcam_client_register") ? uint32_t(KM_ERR_FAULT) : 0;
}

// ---- Classes ------------------------------------------------------------------------------------
int km_add_class(const km_class_record *rec)
{
    if (!rec || !rec->policy_name[0])
        return QOS_RC_MISSING_ARG;
    int rc = 0;
    if (kmi::km_fault("km_add_class", &rc))
        return rc;
    // Classes accumulate in call order and duplicates are kept; km_policy_delete or
    // km_forget_classes empties the list. An existing context does not change until the policy map
    // is compiled again.
    st().classes[bounded_name(rec->policy_name)].push_back(*rec);
    return 0;
}

uint32_t km_get_num_classes(const char *pmap_name)
{
    auto it = pmap_name ? st().classes.find(pmap_name) : st().classes.end();
    return it == st().classes.end() ? 0 : uint32_t(it->second.size());
}

// The pointer leads into the vector, so the next km_add_class for the same policy map may
// invalidate it, as do km_policy_delete and km_forget_classes.
const km_class_record *km_get_class(const char *pmap_name, uint32_t index)
{
    auto it = pmap_name ? st().classes.find(pmap_name) : st().classes.end();
    if (it == st().classes.end() || index >= it->second.size())
        return nullptr;
    return &it->second[index];
}

// Labels and their pointer indexes are emptied together, and ids start at 1 again. The table
// handle, limit and debug array stay; km_forget_all resets those too.
void km_forget_classes()
{
    km_state &s = st();
    s.classes.clear();
    s.labels.clear();
    s.live.clear();
    s.by_id.clear();
    s.free_ids.clear();
    s.next_id = 1;
    s.acl_walks.clear();
}

// ---- Contexts -----------------------------------------------------------------------------------
uint32_t km_is_policy_map_unique(const char *pmap_name, uint32_t, uint32_t)
{
    if (!pmap_name || !pmap_name[0])
        return 0;
    // Only a compiled or replayed label counts; classes that were added but not compiled still
    // leave the map unique.
    return st().labels.count(bounded_name(pmap_name)) ? 0 : 1;
}

int km_compile_policy_map(const char *pmap_name, uint32_t egress)
{
    if (!pmap_name || !pmap_name[0])
        return QOS_RC_MISSING_ARG;
    int frc = 0;
    if (kmi::km_fault("km_compile_policy_map", &frc))
        return frc;
    km_state &s = st();
    std::string name = bounded_name(pmap_name);
    static const std::vector<km_class_record> no_classes;
    auto cls = s.classes.find(name);
    auto existing = s.labels.find(name);

    // Works on a copy, so a failed save leaves the existing context as it was. The copy also
    // carries over the label id and record id, which makes a recompile overwrite its own record.
    kmi::label next = existing != s.labels.end() ? *existing->second : kmi::label{};
    next.name = name;
    next.egress = egress ? 1 : 0;
    derive_format(cls == s.classes.end() ? no_classes : cls->second, next);
    bool fresh = existing == s.labels.end();
    if (fresh) {
        // The limit applies to new contexts only. With a limit of 2 and two labels, a third map
        // gets KM_ERR_FULL, while either existing one can be compiled again.
        if (s.max_pmaps && s.labels.size() >= s.max_pmaps)
            return KM_ERR_FULL;
        next.id = take_label_id();
    }
    int rc = save_label(next, &next.recid);
    if (rc) {
        // Undoes take_label_id; a recompiled map keeps its id because its context still exists.
        if (fresh)
            give_label_id(next.id);
        return rc;
    }
    // A recompile assigns into the existing object, so contexts already handed out keep their
    // address and see the new values.
    if (fresh)
        insert_label(std::make_unique<kmi::label>(next));
    else
        *existing->second = next;
    return 0;
}

int km_check_policy_map(const char *pmap_name, uint32_t)
{
    if (!pmap_name || !pmap_name[0])
        return QOS_RC_MISSING_ARG;
    int frc = 0;
    if (kmi::km_fault("km_compile_policy_map", &frc))
        return frc;
    const km_state &s = st();
    // Mirrors the limit test of km_compile_policy_map without taking an id; the two must stay in
    // step for the check to predict the result.
    bool fresh = s.labels.count(bounded_name(pmap_name)) == 0;
    if (fresh && s.max_pmaps && s.labels.size() >= s.max_pmaps)
        return KM_ERR_FULL;
    return 0;
}

void *km_get_context(const char *pmap_name)
{
    if (!pmap_name)
        return nullptr;
    auto it = st().labels.find(bounded_name(pmap_name));
    return it == st().labels.end() ? nullptr : it->second.get();
}

int km_policy_delete(const char *pmap_name)
{
    if (!pmap_name)
        return QOS_RC_MISSING_ARG;
    km_state &s = st();
    std::string name = bounded_name(pmap_name);
    auto it = s.labels.find(name);
    if (it != s.labels.end()) {
        kmi::label &l = *it->second;
        // The record goes first: if the table refuses, the context, its id and its classes are all
        // still in place.
        if (s.tblid && l.recid) {
            qos_rc rc = chkpt_delete(s.tblid, l.recid);
            if (rc)
                return int(rc);
        }
        s.by_id.erase(l.id);
        give_label_id(l.id);
        // `l` refers into the map entry, so its id and address must be used before labels.erase
        // destroys it.
        s.live.erase(&l);
        s.labels.erase(it);
    }
    // Runs without a label too, so classes that were added but never compiled are dropped as well.
    s.classes.erase(name);
    s.acl_walks.erase(name);
    return 0;
}

// ---- Checkpoint table of the labels ------------------------------------------------------------
void km_set_chkpt_tblid(uint64_t tblid)
{
    st().tblid = tblid;
}

qos_rc km_replay_label(void *rec, uint64_t recid, void *)
{
    if (!rec)
        return qos_rc(KM_ERR_BAD_CONTEXT);
    int frc = 0;
    if (kmi::km_fault("km_replay_label", &frc))
        return qos_rc(frc);
    km_label_rec r;
    // Copies a full record's worth of bytes, so `rec` must be that large; the copy also removes
    // any alignment demand on the caller's buffer.
    std::memcpy(&r, rec, sizeof(r));
    km_state &s = st();
    // A length equal to KM_NAME_SIZE means no terminator was found within the field, and the
    // record is rejected below.
    size_t name_len = strnlen(r.policy_name, KM_NAME_SIZE);
    if (r.magic != KM_LABEL_MAGIC || name_len == 0 || name_len == KM_NAME_SIZE || r.label_id == 0 ||
        (s.max_pmaps && r.label_id > s.max_pmaps) || r.egress > 1 || r.format > KM_FORMAT_L2)
        return qos_rc(KM_ERR_BAD_CONTEXT);
    std::string name(r.policy_name, name_len);
    // Name and id must both be free, since overwriting either index would leave it disagreeing
    // with the other.
    if (s.labels.count(name) || s.by_id.count(r.label_id))
        return QOS_RC_EXISTS;
    auto l = std::make_unique<kmi::label>();
    l->name = name;
    l->id = r.label_id;
    l->egress = r.egress;
    l->num_classes = r.num_classes;
    l->num_leaf = r.num_leaf_classes;
    l->format = r.format;
    l->is_key_opt = r.is_key_opt ? 1 : 0;
    l->is_l2_data_in_key = r.is_l2_data_in_key ? 1 : 0;
    l->is_l2_data_in_key_only_vlan = r.is_l2_data_in_key_only_vlan ? 1 : 0;
    // Keeping the record id lets a later compile overwrite this record and km_policy_delete remove
    // it. The classes are not restored, only their counts.
    l->recid = recid;
    // An id replayed into use must not be handed out again from the free set.
    s.free_ids.erase(r.label_id);
    insert_label(std::move(l));
    return QOS_EA_OK;
}

// Rebuilds the free set from the ids in use: with 1, 2 and 5 held, 3 and 4 become free and next_id
// is 6. With no labels the set is empty and next_id is 1.
void km_correct_index_array()
{
    km_state &s = st();
    uint32_t top = 0;
    for (auto &[id, l] : s.by_id)
        top = std::max(top, id);
    s.free_ids.clear();
    for (uint32_t id = 1; id < top; id++)
        if (!s.by_id.count(id))
            s.free_ids.insert(id);
    s.next_id = top + 1;
}

// ---- Access lists of a policy map ------------------------------------------------------------
const char *km_get_next_acl_name(const char *pmap_name, uint32_t *iter)
{
    if (!pmap_name || !iter)
        return nullptr;
    std::string name = bounded_name(pmap_name);
    // Each policy map has its own list, so walks of different maps can be interleaved without
    // disturbing each other's names.
    std::vector<std::string> &walk = st().acl_walks[name];
    // Index 0 takes a fresh snapshot from the policy store; later steps read that snapshot, so a
    // configuration change shows only in the next walk.
    if (*iter == 0) {
        walk.clear();
        std::set<std::string> seen;
        collect_acls(qc::store_config(), name, seen, walk);
    }
    // Covers the end of the walk and an empty list; `*iter` is left unchanged, so after an empty
    // walk the next call collects again.
    if (*iter >= walk.size())
        return nullptr;
    return walk[(*iter)++].c_str();
}

// ---- Model --------------------------------------------------------------------------------------
void km_forget_all()
{
    // Clears what km_forget_classes leaves: with the handle at 0, compiles write no records until
    // km_set_chkpt_tblid is called again, and with the limit at 0 no cap applies until km_init_v2.
    km_forget_classes();
    km_state &s = st();
    s.tblid = 0;
    s.max_pmaps = 0;
    s.debug = nullptr;
    kmi::tcam_forget();
}
