// Stand-in access-list client libraries over the configured access lists.
#include "platform/acl/acl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"

namespace
{

// build_list's helper cuts an entry at ACL_ENTRY_TEXT_MAX, so the two limits have to stay equal,
// or a text the configuration accepts could be shortened without notice.
static_assert(qc::ACL_ENTRY_MAX_CHARS == ACL_ENTRY_TEXT_MAX);

constexpr uint32_t acl_magic = 0x61636c31; // "acl1"

// What the newest record of a name was built from, to see a configuration change.
struct acl_slot {
    acl_list *current = nullptr;
    std::string type;
    std::vector<std::string> entries;
};

void free_list(acl_list *list);

// Owns the records: a live one is either the current record of its name's slot or, once replaced
// while still referenced, in `retired`. The destructor frees both kinds whatever their reference
// counts say.
struct acl_state {
    std::map<std::string, acl_slot> slots;
    std::vector<acl_list *> retired; // replaced records still referenced
    acl_update_fn update_cbs[3] = {};
    ~acl_state()
    {
        for (auto &[_, slot] : slots)
            if (slot.current)
                free_list(slot.current);
        for (acl_list *list : retired)
            free_list(list);
    }
};

acl_state &state()
{
    static acl_state s;
    return s;
}

// A type other than "ipv4" or "ipv6" counts as Ethernet services.
uint32_t af_of(const std::string &type)
{
    return type == "ipv4" ? ACL_AF_IPV4 : type == "ipv6" ? ACL_AF_IPV6 : ACL_AF_ES;
}

// Sequence numbers go up in tens, so index 2 gets 30. The text needs no explicit terminator:
// build_list zeroes the entries, and the buffer is four bytes longer than the longest text copied.
void fill_ace(acl_ace *ace, acl_list *list, uint32_t index, const std::string &text)
{
    ace->list = list;
    ace->seq = 10 * (index + 1);
    ace->grant = text.rfind("permit", 0) == 0 ? 1 : 0;
    size_t len = std::min<size_t>(text.size(), ACL_ENTRY_TEXT_MAX);
    memcpy(ace->key.text, text.data(), len);
    ace->key.text_len = uint16_t(len);
    ace->key.text_p = ace->key.text;
    ace->key.af = uint8_t(list->af);
}

// Builds an unreferenced record from the configuration. A name longer than 64 characters is cut to
// fit name_buf, and a list without entries keeps null `first` and `last`.
acl_list *build_list(const qc::access_list &cfg, uint32_t version)
{
    auto *list = new acl_list{};
    list->magic = acl_magic;
    list->af = af_of(cfg.type);
    list->version = version;
    snprintf(list->name_buf, sizeof(list->name_buf), "%s", cfg.name.c_str());
    list->name = list->name_buf;
    list->count = uint32_t(cfg.entries.size());
    if (list->count == 0)
        return list;
    // The entries are one array, linked in order. free_list deletes the array through `first`, so
    // `first` has to stay at element 0.
    auto *aces = new acl_ace[list->count]{};
    for (uint32_t i = 0; i < list->count; i++) {
        fill_ace(&aces[i], list, i, cfg.entries[i]);
        aces[i].prev = i ? &aces[i - 1] : nullptr;
        aces[i].next = i + 1 < list->count ? &aces[i + 1] : nullptr;
    }
    list->first = &aces[0];
    list->last = &aces[list->count - 1];
    return list;
}

void free_list(acl_list *list)
{
    delete[] list->first;
    list->magic = 0;
    delete list;
}

// The newest record of a configured list of family `af`, rebuilt when the configuration
// changed since it was built; null when no such list is configured.
acl_list *current_list(const char *name, uint32_t af)
{
    const auto &acls = qc::store_config().acls;
    auto it = acls.find(name);
    // The family has to match as well as the name, so an IPv4 lookup does not find an IPv6 list.
    if (it == acls.end() || af_of(it->second.type) != af)
        return nullptr;
    acl_slot &slot = state().slots[name];
    // Comparing the type and all entry texts detects a change without any notification; an
    // unchanged list keeps its record and version.
    if (slot.current && slot.type == it->second.type && slot.entries == it->second.entries)
        return slot.current;
    uint32_t version = slot.current ? slot.current->version + 1 : 1;
    if (slot.current) {
        // A record that callers still hold moves to `retired` with its old entries, and release
        // frees it later. One that nobody holds can go at once, since the slot is about to point
        // elsewhere.
        if (slot.current->refcnt)
            state().retired.push_back(slot.current);
        else
            free_list(slot.current);
    }
    slot.current = build_list(it->second, version);
    slot.type = it->second.type;
    slot.entries = it->second.entries;
    return slot.current;
}

bool valid(const acl_list *list)
{
    return list && list->magic == acl_magic;
}

// Refuses a list of another family, and a count already at zero, which would otherwise wrap to a
// huge value.
int release(acl_list *list, uint32_t af)
{
    if (!valid(list) || list->af != af || list->refcnt == 0)
        return QOS_RC_MISSING_ARG;
    if (--list->refcnt)
        return 0;
    // Reaching zero frees a retired record only. The current record stays in its slot at count 0,
    // ready for the next lookup.
    auto &retired = state().retired;
    for (auto it = retired.begin(); it != retired.end(); ++it)
        if (*it == list) {
            retired.erase(it);
            free_list(list);
            break;
        }
    return 0;
}

// Shared body of the IPv4 and IPv6 lookups. The fault is tested after the reference is taken, so a
// caller that gets ACL_ERR_FAULT may still hold a list and has to release it.
int lookup(acl_list **out, const char *name, uint32_t af, const char *fault)
{
    if (!out || !name)
        return QOS_RC_MISSING_ARG;
    *out = nullptr;
    acl_list *list = current_list(name, af);
    if (list) {
        list->refcnt++;
        *out = list;
    }
    if (plat::fault_hit(fault))
        return ACL_ERR_FAULT;
    return list ? 0 : int(QOS_RC_NOT_FOUND);
}

struct es_handle {
    std::vector<acl_list *> lists;
};

// Control command that runs acl_notify_change by hand and turns its result into a reply, with the
// callback's own error code passed on in `rc`.
plat::json ctl_acl_notify(const plat::json &req)
{
    if (!req.contains("name") || !req["name"].is_string())
        return {{"ok", false}, {"error", "acl_notify needs a \"name\""}};
    std::string name = req["name"].get<std::string>();
    int rc = acl_notify_change(name.c_str());
    if (rc == int(QOS_RC_NOT_FOUND))
        return {{"ok", false}, {"rc", rc}, {"error", "access list " + name + " is not configured"}};
    if (rc != 0)
        return {{"ok", false},
                {"rc", rc},
                {"error", "the change callback answered " + std::to_string(rc)}};
    return {{"ok", true}, {"rc", 0}};
}

// A change made through the policy configuration's `access_list_set` is told like any other.
const bool acl_registered = (plat::ctl_register("acl_notify", ctl_acl_notify),
                             qc::store_set_acl_change_hook(acl_notify_change), true);

} // namespace

int ipv4_acl_getlist_evm(acl_list **out, const char *name, event_mgr_t *evm)
{
    if (!evm)
        return QOS_RC_MISSING_ARG;
    return lookup(out, name, ACL_AF_IPV4, "ipv4_acl_getlist_evm");
}

int ipv6_acl_get_list_2(acl_list **out, const char *name, event_mgr_t *evm, uint32_t)
{
    if (!evm)
        return QOS_RC_MISSING_ARG;
    return lookup(out, name, ACL_AF_IPV6, "ipv6_acl_get_list_2");
}

int ipv4_acl_release(acl_list *list)
{
    return release(list, ACL_AF_IPV4);
}

int ipv6_acl_release(acl_list *list)
{
    return release(list, ACL_AF_IPV6);
}

// Resolves the names one by one. A missing or null name leaves a null in its place and sets
// ret_data, while the remaining names are still looked up and held. A name given twice takes two
// references, and the handle records both.
int es_acl_get_definition(es_acl_def_req *req)
{
    if (!req || !req->count || !req->names || !req->lists)
        return QOS_RC_MISSING_ARG;
    auto *handle = new es_handle;
    req->ret_data = 0;
    for (uint32_t i = 0; i < req->count; i++) {
        acl_list *list = req->names[i] ? current_list(req->names[i], ACL_AF_ES) : nullptr;
        if (list) {
            list->refcnt++;
            handle->lists.push_back(list);
        } else {
            req->ret_data = QOS_RC_NOT_FOUND;
        }
        req->lists[i] = list;
    }
    // The handle is set before either fault is tested, so even a faulted request can be released
    // with es_acl_release.
    req->handle = handle;
    if (plat::fault_hit("es_acl_get_definition"))
        return ACL_ERR_FAULT;
    if (plat::fault_hit("es_acl_get_definition:ret_data"))
        req->ret_data = ACL_ERR_RET_DATA;
    return 0;
}

// Gives back one reference for each lookup recorded in the handle, then deletes the handle, so a
// handle can be released just once.
int es_acl_release(void *handle)
{
    if (!handle)
        return QOS_RC_MISSING_ARG;
    auto *h = static_cast<es_handle *>(handle);
    for (acl_list *list : h->lists)
        release(list, ACL_AF_ES);
    delete h;
    return 0;
}

int acl_sequential_walk(const acl_list *list, acl_walk_fn fn)
{
    if (!valid(list) || !fn)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("acl_sequential_walk"))
        return ACL_ERR_FAULT;
    // Any answer other than 1 ends the walk, and the result is still 0, so the caller can't tell
    // an early stop from a full walk.
    for (const acl_ace *ace = list->first; ace; ace = ace->next)
        if (fn(ace) != 1)
            break;
    return 0;
}

void acl_register_update_callbacks(acl_update_fn ipv4, acl_update_fn ipv6, acl_update_fn es)
{
    state().update_cbs[0] = ipv4;
    state().update_cbs[1] = ipv6;
    state().update_cbs[2] = es;
}

// Maps the family to its place in update_cbs (IPv4 0, IPv6 1, Ethernet services 2), the order in
// which acl_register_update_callbacks fills it.
acl_update_fn acl_update_callback(uint32_t af)
{
    int i = af == ACL_AF_IPV4 ? 0 : af == ACL_AF_IPV6 ? 1 : af == ACL_AF_ES ? 2 : -1;
    return i < 0 ? nullptr : state().update_cbs[i];
}

int acl_notify_change(const char *name)
{
    if (!name)
        return QOS_RC_MISSING_ARG;
    const auto &acls = qc::store_config().acls;
    auto it = acls.find(name);
    if (it == acls.end())
        return QOS_RC_NOT_FOUND;
    uint32_t af = af_of(it->second.type);
    acl_update_fn fn = acl_update_callback(af);
    if (!fn)
        return 0;
    // The list is configured and the family comes from its own type, so current_list has a record
    // to give here. The reference keeps that record alive through the callback, even if a lookup
    // made there replaces it.
    acl_list *list = current_list(name, af);
    list->refcnt++;
    int rc = fn(list);
    release(list, af);
    return rc;
}

uint32_t acl_ref_count(const char *name)
{
    if (!name)
        return 0;
    auto it = state().slots.find(name);
    return it == state().slots.end() || !it->second.current ? 0 : it->second.current->refcnt;
}

// Adds the retired records too, so a reference to an outdated record still shows here, though
// acl_ref_count no longer sees it.
uint32_t acl_total_refs()
{
    uint32_t total = 0;
    for (const auto &[_, slot] : state().slots)
        total += slot.current ? slot.current->refcnt : 0;
    for (const acl_list *list : state().retired)
        total += list->refcnt;
    return total;
}
