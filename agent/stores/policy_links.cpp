// The name-link table and the policy-target table.
#include "agent/stores/policy_links.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "agent/core/hash_table.h"

// The policy-target table: one chained hash table of plcy_tgt records keyed by policy name.
struct plcy_tgt_hash {
    hash_table *hash;
};

// A record of the table: the exchanged record first (the table hands out its address), then the
// multi-policy word of each target. One policy may be a single policy on one interface and one
// half of a pair on another, so the word goes with the target, not with the record.
struct plcy_tgt_entry {
    // Both arrays are reached through this entry, so anything that reallocates or frees one must
    // do the same to the other, or index i would stop meaning the same target in both.
    plcy_tgt rec;
    plcy_mp_word *words; // parallel to rec.targets, with the same capacity
};
// entry_of casts a record address straight back to its entry, which holds only while rec sits at
// offset 0.
static_assert(offsetof(plcy_tgt_entry, rec) == 0);

namespace
{

// Valid only for records that live inside a plcy_tgt_entry; a plcy_tgt allocated on its own has no
// words pointer behind it.
plcy_tgt_entry *entry_of(plcy_tgt *rec)
{
    return reinterpret_cast<plcy_tgt_entry *>(rec);
}

} // namespace

// One policy name linked under an access list; the cursor of get_next_child_in_name_link_db.
struct name_link_child {
    name_link_child *next;
    std::string name;
};

// The policies linked under one access list, in the order they were linked.
struct name_link_parent {
    name_link_child *first = nullptr;
    name_link_child *last = nullptr;
};

// Access-list name -> the policy names that match it. A parent exists while it has a child.
struct name_link_db {
    std::map<std::string, name_link_parent> parents;
    ~name_link_db()
    {
        // The nodes are raw allocations that the map does not free, so each list is emptied here
        // before the map itself goes.
        for (auto &[_, parent] : parents)
            while (name_link_child *c = parent.first) {
                parent.first = c->next;
                delete c;
            }
    }
};

plcy_tgt_hash *mark_n_sweep_db = nullptr;
name_link_db *acl_2_policy = nullptr;

namespace
{

constexpr uint32_t PLCY_TGT_BUCKETS = 2048;

// Counts the terminating NUL, so "gold" gives a key of 5 bytes. Insert and search must both use
// this length, or equal names would not match.
uint16_t name_key_len(const char *name)
{
    return uint16_t(std::strlen(name) + 1);
}

// Visitor for the table's deletion: it releases the two arrays hanging off a record and leaves the
// record itself in place, since the walk is still going on.
void free_record(void *data, uint16_t, const void *, void *)
{
    plcy_tgt_hash_clear_targets(static_cast<plcy_tgt *>(data));
}

// Moves the record's targets and their words into zero-filled arrays of `cap` entries; 12
// (record unchanged) when they cannot be had.
qos_rc grow_targets(plcy_tgt *rec, uint64_t cap)
{
    // The capacity arrives as 64 bits so that a sum or a doubling cannot wrap first: 0x80000000
    // doubled is 0x100000000, which is refused here.
    if (cap > UINT32_MAX)
        return QOS_RC_NO_MEMORY;
    auto *grown = static_cast<plcy_target *>(std::calloc(size_t(cap), sizeof(plcy_target)));
    auto *words = static_cast<plcy_mp_word *>(std::calloc(size_t(cap), sizeof(plcy_mp_word)));
    // Both arrays must exist before the record is touched; if one allocation failed, the other is
    // released and the old arrays stay in use. Freeing a null pointer does nothing.
    if (!grown || !words) {
        std::free(words);
        std::free(grown);
        return QOS_RC_NO_MEMORY;
    }
    plcy_tgt_entry *e = entry_of(rec);
    if (rec->targets) {
        // Copies the used entries only; the ones from curr_tgts up to the new capacity keep the
        // zeros from calloc.
        std::memcpy(grown, rec->targets, size_t(rec->curr_tgts) * sizeof(plcy_target));
        std::memcpy(words, e->words, size_t(rec->curr_tgts) * sizeof(plcy_mp_word));
    }
    std::free(rec->targets);
    std::free(e->words);
    rec->targets = grown;
    e->words = words;
    rec->num_targets = uint32_t(cap);
    return QOS_EA_OK;
}

bool same_word(const plcy_mp_word &a, const plcy_mp_word &b)
{
    return a.policy_type == b.policy_type && a.seq_id == b.seq_id;
}

} // namespace

qos_rc plcy_tgt_hash_create(plcy_tgt_hash **out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    auto *t = static_cast<plcy_tgt_hash *>(std::calloc(1, sizeof(plcy_tgt_hash)));
    if (!t)
        return QOS_EA_ERR_NOMEM;
    // The bucket count is given twice, as the table's size and as the parameter of the masking
    // hash function, and the two must agree.
    qos_rc rc = hash_new(PLCY_TGT_BUCKETS, hash_calculate_masked<PLCY_TGT_BUCKETS>,
                         hash_byte_compare, hash_byte_copy, nullptr, &t->hash);
    if (rc != QOS_EA_OK) {
        std::free(t);
        return rc;
    }
    *out = t;
    return QOS_EA_OK;
}

// The arrays go first, while the records can still be walked; once the hash is deleted nothing
// would lead to them.
void plcy_tgt_hash_delete(plcy_tgt_hash *table)
{
    if (!table)
        return;
    (void)hash_iterate_int(table->hash, free_record, nullptr, nullptr);
    (void)hash_delete(table->hash, 1);
    std::free(table);
}

uint32_t plcy_tgt_hash_count(const plcy_tgt_hash *table)
{
    return table ? hash_num_entries(table->hash) : 0;
}

plcy_tgt *plcy_tgt_hash_find(plcy_tgt_hash *table, const char *policy_name)
{
    if (!table || !policy_name)
        return nullptr;
    // Starts as null so that a failed search, whose code is ignored, comes out as "no record".
    void *data = nullptr;
    (void)hash_search(table->hash, policy_name, name_key_len(policy_name), &data);
    return static_cast<plcy_tgt *>(data);
}

qos_rc create_policy_name_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                           void *policy_handle, uint32_t increment)
{
    if (!table || !policy_name)
        return QOS_RC_MISSING_ARG;
    plcy_tgt *rec = plcy_tgt_hash_find(table, policy_name);
    if (!rec) {
        auto *e = static_cast<plcy_tgt_entry *>(std::calloc(1, sizeof(plcy_tgt_entry)));
        if (!e)
            return QOS_RC_NO_MEMORY;
        rec = &e->rec;
        rec->phd = policy_handle;
        // The table stores the entry's address, which is also the address of rec, so
        // plcy_tgt_hash_find can hand the same pointer out as a plcy_tgt.
        qos_rc rc = hash_insert(table->hash, policy_name, name_key_len(policy_name), e);
        if (rc != QOS_EA_OK) {
            std::free(e);
            return rc;
        }
    }
    if (rec->targets && increment) // the count is the array's capacity once it exists
        return grow_targets(rec, uint64_t(rec->num_targets) + increment);
    // Without an array the count is just a forecast: announcing 3 and then 2 makes 5, and the
    // first insertion then allocates 5 entries at once.
    rec->num_targets += increment;
    return QOS_EA_OK;
}

qos_rc insert_if_info_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                       const plcy_target *target, const plcy_mp_word *mp)
{
    if (!table || !policy_name || !target)
        return QOS_RC_MISSING_ARG;
    plcy_tgt *rec = plcy_tgt_hash_find(table, policy_name);
    if (!rec)
        return QOS_EA_OK;
    // A missing word is turned into {0, 0} first, so it compares equal to an explicit {0, 0} in
    // the duplicate check.
    const plcy_mp_word word = mp ? *mp : plcy_mp_word{0, 0};
    if (!rec->targets) {
        // A record announced with no target still takes one.
        qos_rc rc = grow_targets(rec, rec->num_targets ? rec->num_targets : 1);
        if (rc != QOS_EA_OK)
            return rc;
        // Set with the first target of a fresh array, so later targets with other words leave it
        // alone; after a clear, the next insertion sets it again.
        rec->mp_word = word;
    } else {
        // An interface is listed once per direction and record: under another word it is
        // another record of the interface.
        const plcy_mp_word *words = entry_of(rec)->words;
        // Interface 0x10 in direction 0 under {0, 0} is dropped when it comes again under {0, 0},
        // but under {1, 2} it becomes a second entry.
        for (uint32_t i = 0; i < rec->curr_tgts; i++)
            if (rec->targets[i].ifh == target->ifh && rec->targets[i].dir == target->dir &&
                same_word(words[i], word))
                return QOS_EA_OK;
    }
    if (rec->curr_tgts >= rec->num_targets) {
        // Doubling always makes room, because a record with an array has a capacity of at least 1:
        // an unannounced record goes 1, 2, 4 as targets arrive.
        qos_rc rc = grow_targets(rec, uint64_t(rec->num_targets) * 2);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // The word is written before the next statement advances curr_tgts, so both land at the same
    // index.
    entry_of(rec)->words[rec->curr_tgts] = word;
    rec->targets[rec->curr_tgts++] = *target;
    return QOS_EA_OK;
}

// The pointer goes stale when the record's arrays grow or are cleared, so fetch it again after an
// insertion or an announcement.
const plcy_mp_word *plcy_tgt_hash_target_words(plcy_tgt *record)
{
    return record && record->targets ? entry_of(record)->words : nullptr;
}

// Nulling targets sends the next insertion down the first-allocation path, and zeroing num_targets
// makes announcements count from 0 again. The policy handle stays.
void plcy_tgt_hash_clear_targets(plcy_tgt *record)
{
    if (!record)
        return;
    plcy_tgt_entry *e = entry_of(record);
    std::free(record->targets);
    std::free(e->words);
    record->targets = nullptr;
    e->words = nullptr;
    record->num_targets = 0;
    record->curr_tgts = 0;
}

// This is a capacity rather than the number of listed targets: with 3 announced, a fourth distinct
// target doubles the array and the answer becomes 6.
uint32_t plcy_tgt_hash_expected(plcy_tgt_hash *table, const char *policy_name)
{
    plcy_tgt *rec = plcy_tgt_hash_find(table, policy_name);
    return rec ? rec->num_targets : 0;
}

qos_rc plcy_tgt_hash_iterate(plcy_tgt_hash *table, plcy_tgt_visit_fn visit, void *user)
{
    if (!table || !visit)
        return QOS_EA_ERR_INVALID;
    return hash_iterate_int(table->hash, visit, nullptr, user);
}

qos_rc link_names_in_name_link_db(name_link_db *table, const char *parent, const char *child)
{
    if (!table || !parent || !child)
        return QOS_RC_MISSING_ARG;
    // The lookup creates a missing parent, which is why the failure path below erases one that is
    // still without a child.
    name_link_parent &p = table->parents[parent];
    for (const name_link_child *c = p.first; c; c = c->next)
        if (c->name == child)
            return QOS_EA_OK;
    auto *c = new (std::nothrow) name_link_child{nullptr, child};
    if (!c) {
        if (!p.first)
            table->parents.erase(parent);
        return QOS_RC_NO_MEMORY;
    }
    (p.last ? p.last->next : p.first) = c;
    p.last = c;
    return QOS_EA_OK;
}

// The cursor is the list node itself, so move it on before unlinking the policy it stands on. At
// the end it is null again, and a further call would restart at the first child.
qos_rc get_next_child_in_name_link_db(name_link_db *table, const char *parent,
                                      name_link_child **cursor, const char **child)
{
    if (!table || !parent || !cursor || !child)
        return QOS_RC_MISSING_ARG;
    *child = nullptr;
    if (*cursor) {
        *cursor = (*cursor)->next;
    } else {
        auto it = table->parents.find(parent);
        if (it == table->parents.end())
            return QOS_RC_MISSING_ARG;
        *cursor = it->second.first;
    }
    if (*cursor)
        *child = (*cursor)->name.c_str();
    return QOS_EA_OK;
}

qos_rc delete_child_name_from_name_link_db(name_link_db *table, const char *parent,
                                           const char *child)
{
    if (!table || !parent || !child)
        return QOS_RC_MISSING_ARG;
    auto it = table->parents.find(parent);
    if (it == table->parents.end())
        return QOS_EA_OK;
    name_link_parent &p = it->second;
    name_link_child *prev = nullptr;
    for (name_link_child *c = p.first; c; prev = c, c = c->next) {
        if (c->name != child)
            continue;
        (prev ? prev->next : p.first) = c->next;
        // Removing the tail moves last back to the previous node, or to null when the list is now
        // empty; the next link is appended through it.
        if (p.last == c)
            p.last = prev;
        delete c;
        // Leaving at once is required, as the loop step would read the freed node; names are
        // unique under a parent, so no second match can follow.
        break;
    }
    if (!p.first)
        table->parents.erase(it);
    return QOS_EA_OK;
}

qos_rc delete_parent_name_from_name_link_db(name_link_db *table, const char *parent)
{
    if (!table || !parent)
        return QOS_RC_MISSING_ARG;
    auto it = table->parents.find(parent);
    if (it == table->parents.end())
        return QOS_EA_OK;
    // Erasing the map entry would drop just the two list pointers, so the nodes are freed first.
    while (name_link_child *c = it->second.first) {
        it->second.first = c->next;
        delete c;
    }
    table->parents.erase(it);
    return QOS_EA_OK;
}

qos_rc name_link_db_create(name_link_db **out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    *out = new (std::nothrow) name_link_db;
    return *out ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

void name_link_db_delete(name_link_db *table)
{
    delete table;
}

bool name_link_db_contains(const name_link_db *table, const char *name)
{
    return table && name && table->parents.count(name);
}

bool name_link_db_has_child(const name_link_db *table, const char *parent, const char *child)
{
    if (!table || !parent || !child)
        return false;
    auto it = table->parents.find(parent);
    if (it == table->parents.end())
        return false;
    for (const name_link_child *c = it->second.first; c; c = c->next)
        if (c->name == child)
            return true;
    return false;
}

// ---- The two tables of this module --------------------------------------------------------

qos_rc acl_2_policy_init()
{
    // A repeated call keeps the existing table, so links already made survive it.
    if (acl_2_policy)
        return QOS_EA_OK;
    return name_link_db_create(&acl_2_policy);
}

// Pointers to the old table or its records are dead after this call, even when the creation fails.
qos_rc mark_n_sweep_db_renew()
{
    mark_n_sweep_db_release();
    return plcy_tgt_hash_create(&mark_n_sweep_db);
}

void mark_n_sweep_db_release()
{
    plcy_tgt_hash_delete(mark_n_sweep_db);
    // Cleared so that a second release, or a renew after a release, passes null to the delete
    // function, which ignores it.
    mark_n_sweep_db = nullptr;
}
