// The management configuration of QoS policies as an operator writes it: class maps, policy maps
// and access lists, read from the sections "class_maps", "policy_maps" and "access_lists" of
// config.json (docs/policies.md), checked as a whole, and rendered back in a canonical text that
// the checksums are taken over.
//
// This module only parses, checks and renders; it keeps no state. Rates and sizes are carried as
// written (value and unit code); nothing is converted here. Memory: plain values owned by the
// caller. Thread-safety: none needed (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qc
{

using json = nlohmann::json;

// A rate, burst or size with its unit code (unit 0: not configured).
struct param {
    uint32_t value = 0;
    uint32_t unit = 0;
    bool operator==(const param &) const = default;
};

struct match {
    uint32_t kind = 0;
    uint32_t flags = 0;                                // PLWKR_MATCH_FLAG_NOT
    std::vector<std::pair<uint16_t, uint16_t>> ranges; // u8 and u16 range kinds
    std::vector<uint8_t> values;                       // u8 value kinds
    uint32_t bit = 0;                                  // DEI
    uint8_t mac[6] = {};
    std::string name; // access-list kinds
    // Flow keys as written (bit 0 src-ip, 1 dst-ip, 2 5-tuple) and the walker's mask mode of
    // them: src-ip 1, dst-ip 2, 5-tuple 3 (several keys OR their modes; the agent takes one).
    uint8_t flow_keys = 0, flow_mask_mode = 0, flow_num_keys = 0;
    uint16_t flow_max_count = 0, flow_idle_timeout = 0;
    std::vector<uint16_t> ethertypes;
};

struct class_map {
    std::string name;
    uint32_t mode = 0; // 0 match-any, 1 match-all
    std::vector<match> matches;
};

struct set_entry {
    uint32_t type = 0, value = 0, extra = 0;
};

struct wred_profile {
    uint32_t type = 0;
    std::vector<std::pair<uint8_t, uint8_t>> values;
    param min_threshold, max_threshold;
};

struct police_entry {
    uint32_t action = 0; // PLWKR_POLICE_*
    uint32_t set_type = 0, value = 0, extra = 0;
};

struct police {
    param cir, bc, pir, be;
    uint32_t flags = 0; // PLWKR_POLICE_FLAG_*
    std::vector<police_entry> conform, exceed, violate;
    std::string conform_color, exceed_color; // class-map names, empty when colour-blind
    std::string sbuck_name;
    uint32_t sbuck_type = 0; // PLWKR_SBUCK_*
};

struct action {
    uint32_t kind = 0;           // PLWKR_ACTION_* or a kind the agent refuses
    uint32_t flags = 0;          // action flags word (service fragment: PLWKR_SFRAG_FLAG_DEFINES)
    std::vector<set_entry> sets; // set
    std::vector<wred_profile> wred; // random detect
    uint32_t ecn = 0;               // random detect
    uint32_t level = 0;             // priority
    param rate, burst;              // bandwidth, bandwidth remaining, shape, queue limit (rate)
    police pol;                     // police
    std::string name;               // service fragment, service policy
    uint16_t idle_timeout = 0;      // admission control
    param flow_rate;                // admission control (rate: the class rate)
};

struct policy_class {
    std::string cmap; // "class-default" for the default class
    bool implicit = false;
    std::vector<action> actions;
};

struct policy_map {
    std::string name;
    bool attribute = false;
    std::vector<policy_class> classes; // class-default last, always present
};

struct access_list {
    std::string name;
    std::string type; // "ipv4", "ipv6", "ethernet-services"
    std::vector<std::string> entries;
};

struct config {
    std::map<std::string, class_map> cmaps;
    std::map<std::string, policy_map> pmaps;
    std::map<std::string, access_list> acls;
};

constexpr const char *CLASS_DEFAULT = "class-default";
// Longest access-list entry, in characters (the access-list libraries keep entries whole).
constexpr size_t ACL_ENTRY_MAX_CHARS = 200;

// ---- Parsing --------------------------------------------------------------------------------
// Each parser reads one item (its JSON value as written under its section) into *out; `where`
// names the item in error texts ("config.json: policy_maps.parent"). Returns true, or false with
// *err naming the item, the field and what is wrong. References to other items are not checked.
bool parse_class_map(const std::string &name, const json &value, const std::string &where,
                     class_map *out, std::string *err);
bool parse_policy_map(const std::string &name, const json &value, const std::string &where,
                      policy_map *out, std::string *err);
bool parse_access_list(const std::string &name, const json &value, const std::string &where,
                       access_list *out, std::string *err);
// Parses the three sections of a configuration document (missing sections are empty) and checks
// the whole (check_config). `file` names the document in error texts.
bool parse_config(const json &doc, const std::string &file, config *out, std::string *err);

// ---- Checking -------------------------------------------------------------------------------
// Checks the references between items: every class map, colour class, child policy and access
// list named exists; no child policy refers back to a policy above it; at most four levels and
// 1024 classes in every policy. Returns true, or false with *err naming the item.
bool check_config(const config &cfg, std::string *err);

// ---- Writing back ---------------------------------------------------------------------------
// The JSON form an item is written back to config.json in (parse_* reads it back to an equal
// item).
json class_map_json(const class_map &cm);
json policy_map_json(const policy_map &pm);
json access_list_json(const access_list &acl);

// ---- Canonical rendering --------------------------------------------------------------------
// An indented text of the policy map with its child policies expanded, every class with its
// class map and actions, rates with their unit names. Equal policies render equally; any change
// renders differently. With `rateless` the rates and bursts of shape, bandwidth, bandwidth
// remaining, police and admission control are left out. The policy must have passed
// check_config.
std::string render_policy(const config &cfg, const std::string &pmap_name, bool rateless);

// The name of a unit code as the configuration writes it ("mbps"), or "" for none.
const char *unit_name(uint32_t unit);
// The configuration's words for a kind of match ("cos inner"), a set field ("dscp") and a kind of
// action ("bandwidth remaining"); "?" for a code they do not name.
const char *match_name_of(uint32_t kind);
const char *set_name_of(uint32_t type);
const char *action_name_of(uint32_t kind);

} // namespace qc
