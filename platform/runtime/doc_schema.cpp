// The known fields of the runtime directory's JSON documents (docs/runtime-directory.md), so that
// a line-card description with a field of the wrong type is refused at start-up instead of being
// read as zero or false. Sections and fields not listed here are not checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime_internal.h"

namespace plat
{
namespace
{

enum class field_kind {
    number,      // unsigned, as a JSON number or a numeric string
    integer,     // may be negative (signed fields of an attachment header)
    boolean,     // true or false
    string,      // any text
    numbers,     // an array of numbers
    object,      // an object of the listed fields
    objects,     // an array of objects of the listed fields
    number_map,  // an object whose every value is a number
    string_map,  // an object whose every value is a string
    list_or_map, // a member list: an array of numbers or an object
};

struct field_rule {
    const char *key;
    field_kind kind;
    uint64_t max = std::numeric_limits<uint64_t>::max();
    const field_rule *fields = nullptr; // object, objects: ends with a null key
};

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t i32_max = std::numeric_limits<int32_t>::max();

constexpr field_rule node_fields[] = {
    {"card_type", field_kind::number, i32_max},
    {"node_id", field_kind::number, u32_max},
    {"name", field_kind::string},
    {"is_rp", field_kind::boolean},
    {"brandock_card_types", field_kind::numbers, i32_max},
    {nullptr, field_kind::number},
};

constexpr field_rule interface_fields[] = {
    {"ifh", field_kind::number, u32_max},
    {"name", field_kind::string},
    {"pm_type", field_kind::number, u32_max},
    {"im_type", field_kind::number, u32_max},
    {"np", field_kind::number, u32_max},
    {"port", field_kind::number, u32_max},
    {"parent_ifh", field_kind::number, u32_max},
    {"bundle_ifh", field_kind::number, u32_max},
    {"on_bundle", field_kind::boolean},
    {"virtual", field_kind::boolean},
    {"mim", field_kind::boolean},
    {"lag_id", field_kind::number, u32_max},
    {"satellite", field_kind::boolean},
    {"sat_vport", field_kind::number, u32_max},
    {"icl_ifh", field_kind::number, u32_max},
    {"icl_redundant", field_kind::boolean},
    {"icl_lag_id", field_kind::number, u32_max},
    {"bandwidth_kbps", field_kind::number, u32_max},
    {nullptr, field_kind::number},
};

constexpr field_rule ifsubsys_fields[] = {
    {"word1", field_kind::number, u32_max},
    {"word2", field_kind::number, u32_max},
    {"answer0", field_kind::number, u32_max},
    {"answer1", field_kind::number, u32_max},
    {nullptr, field_kind::number},
};

constexpr field_rule subscriber_fields[] = {
    {"ifh", field_kind::number, u32_max},      {"np", field_kind::number, u32_max},
    {"subslot", field_kind::number, u32_max},  {"port", field_kind::number, u32_max},
    {"main_ifh", field_kind::number, u32_max}, {"parent_ifh", field_kind::number, u32_max},
    {"uidb_in", field_kind::number, u32_max},  {"uidb_out", field_kind::number, u32_max},
    {"im_type", field_kind::number, u32_max},  {nullptr, field_kind::number},
};

constexpr field_rule engine_fields[] = {
    {"num_lag_ids", field_kind::number, u32_max},
    {"type", field_kind::number, u32_max},
    {"km_max_policy_maps", field_kind::number, u32_max},
    {nullptr, field_kind::number},
};

constexpr field_rule card_fields[] = {
    {"node", field_kind::object, 0, node_fields},
    {"nps", field_kind::number, u32_max},
    {"interfaces", field_kind::objects, 0, interface_fields},
    {"ifsubsys", field_kind::objects, 0, ifsubsys_fields},
    {"subscribers", field_kind::objects, 0, subscriber_fields},
    {"engine", field_kind::object, 0, engine_fields},
    {"servers", field_kind::string_map},
    {nullptr, field_kind::number},
};

constexpr field_rule hdr_fields[] = {
    {"policy_name", field_kind::string},       {"instance_name", field_kind::string},
    {"first_word", field_kind::integer},       {"parent_ifhandle", field_kind::integer},
    {"parent_intf_type", field_kind::integer}, {"basecaps_type", field_kind::integer},
    {"acct_type", field_kind::integer},        {"user_overhead", field_kind::integer},
    {"attach_flags", field_kind::integer},     {"intf_type", field_kind::integer},
    {"qos_bw", field_kind::integer},           {"l2_overhead", field_kind::integer},
    {"bng_flags", field_kind::integer},        {"igmp_bw_usage", field_kind::integer},
    {"min_shape_bw", field_kind::integer},     {nullptr, field_kind::number},
};

constexpr field_rule attachment_fields[] = {
    {"ifh", field_kind::number, u32_max},
    {"proto", field_kind::integer},
    {"caps", field_kind::integer},
    {"intf_type", field_kind::integer},
    {"id", field_kind::integer},
    {"index", field_kind::integer},
    {"repl_type", field_kind::integer},
    {"keep_failed_members", field_kind::integer},
    {"init_data_type", field_kind::integer},
    {"dpc_type", field_kind::integer},
    {"init_data_extra_bytes", field_kind::number, 65536},
    {"dpc_params", field_kind::string},
    {"hdr", field_kind::object, 0, hdr_fields},
    {"latest", field_kind::list_or_map},
    {"affected", field_kind::list_or_map},
    {"new_or_deleted", field_kind::list_or_map},
    {nullptr, field_kind::number},
};

constexpr field_rule config_fields[] = {
    {"sysdb", field_kind::number_map, u32_max},
    {"attachments", field_kind::objects, 0, attachment_fields},
    {"replay_batch_size", field_kind::number, u32_max},
    {nullptr, field_kind::number},
};

bool is_integer(const json &v)
{
    uint64_t ignored;
    return v.is_number_integer() || json_uint(v, std::numeric_limits<uint64_t>::max(), &ignored);
}

std::string kind_text(const field_rule &r)
{
    std::string range =
        r.max == std::numeric_limits<uint64_t>::max() ? "" : " from 0 to " + std::to_string(r.max);
    switch (r.kind) {
    case field_kind::number:
        return "must be a number" + range;
    case field_kind::integer:
        return "must be a whole number";
    case field_kind::boolean:
        return "must be true or false";
    case field_kind::string:
        return "must be a string";
    case field_kind::numbers:
        return "must be an array of numbers" + range;
    case field_kind::object:
        return "must be an object";
    case field_kind::objects:
        return "must be an array of objects";
    case field_kind::number_map:
        return "must be an object of numbers" + range;
    case field_kind::string_map:
        return "must be an object of strings";
    case field_kind::list_or_map:
        return "must be an array of numbers or an object";
    }
    return "has the wrong type";
}

// Where a value sits in its document, as an error names its field ("interfaces[3].ifh"): the
// name is spelled out only for an error, since a document lists tens of thousands of entries.
struct field_path {
    const field_path *up = nullptr;
    const char *key = nullptr; // null: item `index` of the array `up` names
    size_t index = 0;

    std::string text() const
    {
        if (!key)
            return up->text() + "[" + std::to_string(index) + "]";
        return up ? up->text() + "." + key : std::string(key);
    }
};

// How an object's fields are matched to its rules: each rule looked up in the object, in the
// rules' order (the error then names the first field that is wrong, in that order), or the
// object's members and the rules walked together in key order (no search per rule: a document
// checks tens of thousands of entries, and nearly always finds nothing wrong).
enum class match { by_rule, by_key };

bool fields_valid(const json &obj, const field_rule *rules, const field_path *up, match how,
                  std::string *error);

// Checks one present value against its rule; `where` is the field's name for the error.
bool value_valid(const json &v, const field_rule &r, const field_path &where, match how,
                 std::string *error)
{
    uint64_t n;
    bool ok = true;
    switch (r.kind) {
    case field_kind::number:
        ok = json_uint(v, r.max, &n);
        break;
    case field_kind::integer:
        ok = is_integer(v);
        break;
    case field_kind::boolean:
        ok = v.is_boolean();
        break;
    case field_kind::string:
        ok = v.is_string();
        break;
    case field_kind::numbers:
        ok = v.is_array();
        for (size_t i = 0; ok && i < v.size(); i++)
            ok = json_uint(v[i], r.max, &n);
        break;
    case field_kind::object:
        if (!v.is_object())
            break;
        return fields_valid(v, r.fields, &where, how, error);
    case field_kind::objects:
        if (!v.is_array())
            break;
        for (size_t i = 0; i < v.size(); i++) {
            field_path item{&where, nullptr, i};
            if (!v[i].is_object()) {
                *error = "field \"" + item.text() + "\" must be an object";
                return false;
            }
            if (!fields_valid(v[i], r.fields, &item, how, error))
                return false;
        }
        return true;
    case field_kind::number_map:
    case field_kind::string_map:
        ok = v.is_object();
        for (auto it = v.begin(); ok && it != v.end(); ++it)
            ok = r.kind == field_kind::string_map ? it->is_string() : json_uint(*it, r.max, &n);
        break;
    case field_kind::list_or_map:
        ok = v.is_array() || v.is_object();
        break;
    }
    if (r.kind == field_kind::object || r.kind == field_kind::objects)
        ok = false; // reached only when the value was not an object or an array
    if (!ok)
        *error = "field \"" + where.text() + "\" " + kind_text(r);
    return ok;
}

// The rules of every table in key order, made once.
using rule_order = std::unordered_map<const field_rule *, std::vector<const field_rule *>>;

void add_order(rule_order *order, const field_rule *rules)
{
    if (order->count(rules))
        return;
    std::vector<const field_rule *> &sorted = (*order)[rules];
    for (const field_rule *r = rules; r->key; r++)
        sorted.push_back(r);
    std::sort(sorted.begin(), sorted.end(), [](const field_rule *a, const field_rule *b) {
        return std::string_view(a->key) < std::string_view(b->key);
    });
    for (const field_rule *r = rules; r->key; r++)
        if (r->fields)
            add_order(order, r->fields);
}

const std::vector<const field_rule *> &rules_by_key(const field_rule *rules)
{
    static const rule_order order = [] {
        rule_order o;
        add_order(&o, card_fields);
        add_order(&o, config_fields);
        return o;
    }();
    return order.at(rules);
}

bool fields_valid(const json &obj, const field_rule *rules, const field_path *up, match how,
                  std::string *error)
{
    if (how == match::by_rule) {
        for (const field_rule *r = rules; r->key; r++) {
            auto it = obj.find(std::string_view(r->key));
            if (it != obj.end() && !value_valid(*it, *r, field_path{up, r->key}, how, error))
                return false;
        }
        return true;
    }
    const std::vector<const field_rule *> &sorted = rules_by_key(rules);
    auto member = obj.begin();
    auto rule = sorted.begin();
    while (member != obj.end() && rule != sorted.end()) {
        int order = member.key().compare((*rule)->key);
        if (order < 0) {
            ++member;
        } else if (order > 0) {
            ++rule;
        } else {
            if (!value_valid(*member, **rule, field_path{up, (*rule)->key}, how, error))
                return false;
            ++member;
            ++rule;
        }
    }
    return true;
}

// The object's fields checked by key; should any be wrong, checked again in the rules' order
// for the error.
bool top_fields_valid(const json &doc, const field_rule *rules, std::string *error)
{
    return fields_valid(doc, rules, nullptr, match::by_key, error) ||
           fields_valid(doc, rules, nullptr, match::by_rule, error);
}

// ---- What the card's fields say together ----------------------------------------------------

// The most network processors a card may have: the agent and the hardware servers keep one slot
// per network processor, eight of them.
constexpr uint64_t card_max_nps = 8;

// Names an entry for an error: "interfaces[3] (ifh 0x1040, \"HundredGigE0/0/0/1\")".
std::string entry_text(const char *list, size_t index, const json &entry)
{
    std::string text = std::string(list) + "[" + std::to_string(index) + "]";
    auto ifh = entry.find("ifh");
    uint64_t handle;
    if (ifh == entry.end() || !json_uint(*ifh, u32_max, &handle))
        return text;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(handle));
    text += std::string(" (ifh ") + hex;
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string())
        text += ", \"" + name->get<std::string>() + "\"";
    return text + ")";
}

std::string np_range_text(uint64_t nps)
{
    return "the card has " + std::to_string(nps) + " (\"nps\"), numbered 0 to " +
           std::to_string(nps - 1);
}

// Every entry of `list` on a network processor of the card, and no handle or name listed twice.
bool card_entries_valid(const json &card, const char *list, uint64_t nps, std::string *error)
{
    auto entries = card.find(list);
    if (entries == card.end() || !entries->is_array())
        return true;
    std::unordered_map<uint64_t, size_t> first_of_ifh;
    first_of_ifh.reserve(entries->size());
    std::unordered_map<std::string, size_t> first_of_name;
    for (size_t i = 0; i < entries->size(); i++) {
        const json &e = (*entries)[i];
        uint64_t np;
        auto np_field = e.find("np");
        if (np_field != e.end() && json_uint(*np_field, u32_max, &np) && np >= nps) {
            *error = entry_text(list, i, e) + ": \"np\" " + std::to_string(np) +
                     " is not a network processor of this card: " + np_range_text(nps);
            return false;
        }
        auto uidb_nps = e.find("uidb_nps");
        if (uidb_nps != e.end() && uidb_nps->is_array())
            for (const json &v : *uidb_nps)
                if (json_uint(v, u32_max, &np) && np >= nps) {
                    *error = entry_text(list, i, e) + ": \"uidb_nps\" names network processor " +
                             std::to_string(np) + ", not one of this card: " + np_range_text(nps);
                    return false;
                }
        // A name is how an operator names the interface (korvctl's traffic, clear and show):
        // two entries of one name would leave all but the first out of reach.
        auto name = e.find("name");
        if (name != e.end() && name->is_string() && !name->get_ref<const std::string &>().empty()) {
            auto [at, added] = first_of_name.emplace(name->get<std::string>(), i);
            if (!added) {
                *error = entry_text(list, i, e) + ": the name is listed twice, first as " +
                         entry_text(list, at->second, (*entries)[at->second]);
                return false;
            }
        }
        auto ifh = e.find("ifh");
        uint64_t handle;
        if (ifh == e.end() || !json_uint(*ifh, u32_max, &handle))
            continue;
        auto [at, added] = first_of_ifh.emplace(handle, i);
        if (!added) {
            *error = entry_text(list, i, e) + ": the handle is listed twice, first as " +
                     entry_text(list, at->second, (*entries)[at->second]);
            return false;
        }
    }
    return true;
}

// The card's network processors (1 when it does not say) hold every interface and subscriber,
// and a handle or a name names one entry. A card that breaks these would be read as another
// card: a lookup answers the first entry of a handle or name, and an interface beyond the last
// network processor would be programmed on none.
bool card_consistent(const json &card, std::string *error)
{
    uint64_t nps = 1;
    auto nps_field = card.find("nps");
    if (nps_field != card.end() &&
        (!json_uint(*nps_field, u32_max, &nps) || nps == 0 || nps > card_max_nps)) {
        *error = "field \"nps\" must be a number from 1 to " + std::to_string(card_max_nps) +
                 " (the card's network processors)";
        return false;
    }
    return card_entries_valid(card, "interfaces", nps, error) &&
           card_entries_valid(card, "subscribers", nps, error);
}

} // namespace

bool doc_fields_valid(std::string_view name, const json &doc, std::string *error)
{
    if (name == "card")
        return top_fields_valid(doc, card_fields, error) && card_consistent(doc, error);
    if (name == "config")
        return top_fields_valid(doc, config_fields, error);
    return true;
}

std::string doc_parse_error_text(std::string_view what)
{
    // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
    if (!what.empty() && what[0] == '[') {
        size_t end = what.find("] ");
        if (end != std::string_view::npos)
            what.remove_prefix(end + 2);
    }
    return std::string(what);
}

} // namespace plat
