#include "tools/korvctl_card.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

constexpr uint32_t IM_TYPE_BUNDLE = 0x18;

// A handle field of an entry, as a number or a "0x" string; 0 when absent or out of range.
uint32_t number(const json &e, const char *key)
{
    auto it = e.find(key);
    if (it == e.end())
        return 0;
    uint64_t v = 0;
    if (it->is_string())
        v = std::strtoull(it->get_ref<const std::string &>().c_str(), nullptr, 0);
    else if (it->is_number_unsigned())
        v = it->get<uint64_t>();
    return v <= UINT32_MAX ? uint32_t(v) : 0;
}

// Keeps, of the card's document, only the keys of the interface entries the shows read: the
// rest of a large card is skipped as it is parsed.
bool keep(int depth, json::parse_event_t event, json &parsed)
{
    if (event != json::parse_event_t::key)
        return true;
    const std::string &key = parsed.get_ref<const std::string &>();
    if (depth == 1)
        return key == "interfaces";
    if (depth == 3)
        return key == "ifh" || key == "name" || key == "im_type" || key == "parent_ifh" ||
               key == "virtual" || key == "pindown_members";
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
    loaded_ = true;
    std::ifstream in(path());
    json card = json::parse(in, keep, false);
    if (card.is_discarded() || !card.is_object() || !card.contains("interfaces") ||
        !card["interfaces"].is_array())
        return;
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
        x.pwhe = e.contains("pindown_members");
        if (!x.name.empty())
            by_name_.emplace(x.name, ifh);
        by_ifh_.emplace(ifh, std::move(x));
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
    auto it = by_name_.find(text);
    if (it != by_name_.end())
        return it->second;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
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
    const entry *parent = find(e->parent);
    return e->im_type == IM_TYPE_BUNDLE || (parent && parent->im_type == IM_TYPE_BUNDLE);
}

bool korvctl_card::is_pwhe(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e && e->pwhe;
}

bool korvctl_card::is_virtual(uint32_t ifh)
{
    const entry *e = find(ifh);
    return e && e->is_virtual;
}
