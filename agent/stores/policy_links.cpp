// The name-link table and the policy-target table.
#include "agent/stores/policy_links.h"

#include <map>
#include <new>
#include <set>
#include <string>

// The collected policies by name. Targets are gathered by the modification work.
struct plcy_tgt_entry {
    void *policy_handle = nullptr;
    uint32_t expected = 0;
};
struct plcy_tgt_hash {
    std::map<std::string, plcy_tgt_entry> by_name;
};

// Access-list name -> the policy names that match it.
struct name_link_db {
    std::map<std::string, std::set<std::string>> children;
};

plcy_tgt_hash *mark_n_sweep_db = nullptr;
name_link_db *acl_2_policy = nullptr;

qos_rc plcy_tgt_hash_create(plcy_tgt_hash **out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    *out = new (std::nothrow) plcy_tgt_hash;
    return *out ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

void plcy_tgt_hash_delete(plcy_tgt_hash *table)
{
    delete table;
}

uint32_t plcy_tgt_hash_count(const plcy_tgt_hash *table)
{
    return table ? uint32_t(table->by_name.size()) : 0;
}

qos_rc create_policy_name_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                           void *policy_handle, uint32_t increment)
{
    if (!table || !policy_name)
        return QOS_RC_MISSING_ARG;
    auto [it, created] = table->by_name.try_emplace(policy_name);
    if (created)
        it->second.policy_handle = policy_handle;
    it->second.expected += increment;
    return QOS_EA_OK;
}

uint32_t plcy_tgt_hash_expected(const plcy_tgt_hash *table, const char *policy_name)
{
    if (!table || !policy_name)
        return 0;
    auto it = table->by_name.find(policy_name);
    return it == table->by_name.end() ? 0 : it->second.expected;
}

qos_rc link_names_in_name_link_db(name_link_db *table, const char *parent, const char *child)
{
    if (!table || !parent || !child)
        return QOS_RC_MISSING_ARG;
    table->children[parent].insert(child);
    return QOS_EA_OK;
}

qos_rc delete_child_name_from_name_link_db(name_link_db *table, const char *parent,
                                           const char *child)
{
    if (!table || !parent || !child)
        return QOS_RC_MISSING_ARG;
    auto it = table->children.find(parent);
    if (it == table->children.end())
        return QOS_EA_OK;
    it->second.erase(child);
    if (it->second.empty())
        table->children.erase(it);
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
    return table && name && table->children.count(name);
}

bool name_link_db_has_child(const name_link_db *table, const char *parent, const char *child)
{
    if (!table || !parent || !child)
        return false;
    auto it = table->children.find(parent);
    return it != table->children.end() && it->second.count(child);
}
