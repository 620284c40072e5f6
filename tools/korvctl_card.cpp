/*
 * Answers questions about a line card's interfaces from its JSON description, parsed down to a few
 * keys. The lookups reach load through find, handle_of or readable, so callers need no setup call;
 * it runs once and fills the shared maps by handle and by name and the list in card order. Handle
 * 0 means "none" throughout: load skips entries without a handle, and find answers 0 with a null
 * pointer.
 */
#include "tools/korvctl_card.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

constexpr uint32_t IM_TYPE_BUNDLE = 0x18;

// A handle, as a number or a "0x" string; 0 when not one or out of range.
uint32_t handle(const json &v)
{
    uint64_t n = 0;
    // Base 0 reads "0x1040" and "4160" alike as 4160; text that does not start with a number gives
    // 0.
    if (v.is_string())
        n = std::strtoull(v.get_ref<const std::string &>().c_str(), nullptr, 0);
    else if (v.is_number_unsigned())
        n = v.get<uint64_t>();
    return n <= UINT32_MAX ? uint32_t(n) : 0;
}

// A handle field of an entry; 0 when absent or not a handle.
uint32_t number(const json &e, const char *key)
{
    auto it = e.find(key);
    return it == e.end() ? 0 : handle(*it);
}

// Keeps, of the card's document, only the keys of the interface entries the shows read: the
// rest of a large card is skipped as it is parsed.
bool keep(int depth, json::parse_event_t event, json &parsed)
{
    // At a key event the depth counts the containers open around the key: 1 for a key of the
    // document, 3 for a key of an entry (document, list, entry). Returning false drops the key
    // with its value.
    if (event != json::parse_event_t::key)
        return true;
    const std::string &key = parsed.get_ref<const std::string &>();
    if (depth == 1)
        return key == "interfaces";
    if (depth == 3)
        return key == "ifh" || key == "name" || key == "im_type" || key == "parent_ifh" ||
               key == "bundle_ifh" || key == "virtual" || key == "pindown_members";
    return true;
}

} // namespace

std::string korvctl_hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

void korvctl_card::load()
{
    if (loaded_)
        return;
    // Set before the file is opened, so a failed read is not tried again and its reason stays in
    // unreadable_.
    loaded_ = true;
    std::ifstream in(path());
    if (!in) {
        unreadable_ = std::strerror(errno);
        return;
    }
    json card = json::parse(in, keep, false);
    if (card.is_discarded() || !card.is_object() || !card.contains("interfaces") ||
        !card["interfaces"].is_array()) {
        unreadable_ = "not a line card's description (no \"interfaces\" list)";
        return;
    }
    for (const json &e : card["interfaces"]) {
        if (!e.is_object())
            continue;
        uint32_t ifh = number(e, "ifh");
        if (!ifh)
            continue;
        entry x;
        if (e.contains("name") && e["name"].is_string())
            x.name = e["name"].get<std::string>();
        x.im_type = number(e, "im_type");
        x.parent = number(e, "parent_ifh");
        x.is_virtual = e.value("virtual", false) == true;
        x.bundle = number(e, "bundle_ifh");
        // The key alone marks the entry, even with an empty list. A member that is no handle is
        // kept as 0, which member_of never looks for.
        x.pwhe = e.contains("pindown_members");
        if (x.pwhe && e["pindown_members"].is_array())
            for (const json &m : e["pindown_members"])
                x.pins.push_back(handle(m));
        // Must come before x is moved from. Both maps keep the first of duplicates: a second entry
        // with a known handle changes neither its facts nor the card order, but its name, if new,
        // still leads to that handle.
        if (!x.name.empty())
            by_name_.emplace(x.name, ifh);
        if (by_ifh_.emplace(ifh, std::move(x)).second)
            order_.push_back(ifh);
    }
}

const korvctl_card::entry *korvctl_card::find(uint32_t ifh)
{
    load();
    auto it = by_ifh_.find(ifh);
    return ifh && it != by_ifh_.end() ? &it->second : nullptr;
}

std::string korvctl_card::name_of(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e ? e->name : "";
}

std::string korvctl_card::label(uint32_t ifh)
{
    std::string name = name_of(ifh);
    return name.empty() ? korvctl_hex(ifh) : name;
}

uint32_t korvctl_card::handle_of(const std::string &text)
{
    load();
    // A card name wins over a number spelled the same way.
    auto it = by_name_.find(text);
    if (it != by_name_.end())
        return it->second;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull wraps a negative number round and reports overflow only through errno, hence the
    // reset above and these tests.
    if (errno || text.empty() || *end || text[0] == '-' || v > UINT32_MAX)
        return 0;
    return uint32_t(v);
}

bool korvctl_card::has(uint32_t ifh)
{
    return find(ifh) != nullptr;
}

bool korvctl_card::is_bundle_or_sub(uint32_t ifh)
{
    const entry *e = find(ifh);
    if (!e)
        return false;
    // Only the direct parent is looked at; a parent of 0, or one not on the card, gives null.
    const entry *parent = find(e->parent);
    return e->im_type == IM_TYPE_BUNDLE || (parent && parent->im_type == IM_TYPE_BUNDLE);
}

bool korvctl_card::is_pwhe(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e && e->pwhe;
}

bool korvctl_card::is_pwhe_or_sub(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e && (e->pwhe || is_pwhe(e->parent));
}

std::vector<uint32_t> korvctl_card::member_of(uint32_t ifh)
{
    std::vector<uint32_t> out;
    const entry *e = find(ifh);
    if (!e)
        return out;
    for (uint32_t other : order_) {
        // Handles in order_ are all in by_ifh_, so [] adds nothing; a bundle of 0 matches none of
        // them.
        const entry &x = by_ifh_[other];
        if (other == e->bundle ||
            (x.pwhe && std::find(x.pins.begin(), x.pins.end(), ifh) != x.pins.end()))
            out.push_back(other);
    }
    return out;
}

bool korvctl_card::is_virtual(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e && e->is_virtual;
}

bool korvctl_card::readable()
{
    load();
    return unreadable_.empty();
}

int korvctl_card::say_not_found(const std::string &name)
{
    if (readable())
        std::fprintf(stderr, "korvctl: no interface %s on the card (%s)\n", name.c_str(),
                     path().c_str());
    else
        std::fprintf(stderr, "korvctl: cannot look up interface %s: %s: %s\n", name.c_str(),
                     path().c_str(), unreadable_.c_str());
    return 1;
}
