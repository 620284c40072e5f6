// A generated line card for the attach benchmarks: one main interface with N sub-interfaces,
// each with its own micro-IDB indexes, and the 8-class two-level policy ("two-level": a parent
// shaper over a priority class with a policer, four bandwidth-remaining classes, a shaped class
// and class-default) that every sub-interface gets; and the caps-add records that attach it.
//
// Header-only, plain JSON values; nothing kept. Thread-safety: none needed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/runtime.h"

namespace card_gen
{

constexpr uint32_t MAIN_IFH = 0x1000;
constexpr uint32_t FIRST_SUBIF_IFH = 0x100000;
constexpr uint32_t MAIN_IM_TYPE = 0x13;
constexpr uint32_t SUBIF_IM_TYPE = 25;
// Micro-IDB indexes are 16 bits; sub-interface i takes 1 + i in each direction.
constexpr uint32_t MAX_SUBIFS = 65534;

inline uint32_t subif_ifh(uint32_t i)
{
    return FIRST_SUBIF_IFH + (i << 4);
}

// The card: two network processors, HundredGigE0/0/0/0 and its `subifs` sub-interfaces.
inline plat::json card(uint32_t subifs)
{
    plat::json interfaces = plat::json::array();
    interfaces.push_back({{"ifh", MAIN_IFH},
                          {"name", "HundredGigE0/0/0/0"},
                          {"im_type", MAIN_IM_TYPE},
                          {"np", 0},
                          {"pm_type", 3},
                          {"port", 0},
                          {"channel_id", 0},
                          {"bandwidth_kbps", 100000000},
                          {"uidb_index_in", 65535},
                          {"uidb_index_out", 65535}});
    for (uint32_t i = 0; i < subifs && i < MAX_SUBIFS; i++)
        interfaces.push_back({{"ifh", subif_ifh(i)},
                              {"name", "HundredGigE0/0/0/0." + std::to_string(i + 1)},
                              {"im_type", SUBIF_IM_TYPE},
                              {"np", 0},
                              {"pm_type", 4},
                              {"parent_ifh", MAIN_IFH},
                              {"port", 0},
                              {"channel_id", 0},
                              {"bandwidth_kbps", 100000000},
                              {"uidb_index_in", i + 1},
                              {"uidb_index_out", i + 1}});
    return {{"node", {{"card_type", 0x3d0}, {"node_id", 0x800}, {"name", "0/0/CPU0"}}},
            {"nps", 2},
            {"engine", {{"type", 3}}},
            {"interfaces", interfaces}};
}

// The configuration: the policies and no attachments (the benchmark sends them).
inline plat::json config()
{
    return plat::json::parse(R"({
  "class_maps": {
    "voice": { "match": ["dscp ef"] },
    "c1": { "match": ["dscp 10"] }, "c2": { "match": ["dscp 18"] },
    "c3": { "match": ["dscp 26"] }, "c4": { "match": ["dscp 34"] },
    "c5": { "match": ["dscp 8"] }
  },
  "policy_maps": {
    "two-level": { "classes": [ { "class": "class-default",
        "actions": ["shape average 500 mbps", "service-policy child"] } ] },
    "child": { "classes": [
        { "class": "voice", "actions": ["priority level 1", "police rate 10 mbps"] },
        { "class": "c1", "actions": ["bandwidth remaining ratio 1"] },
        { "class": "c2", "actions": ["bandwidth remaining ratio 2"] },
        { "class": "c3", "actions": ["bandwidth remaining ratio 3"] },
        { "class": "c4", "actions": ["bandwidth remaining ratio 4"] },
        { "class": "c5", "actions": ["shape average 50 mbps"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 5"] } ] }
  }
})");
}

// The "im_send" records of sub-interfaces [first, first + count): caps add (egress, with the
// attachment header naming `policy`) when `add`, caps remove otherwise.
inline plat::json records(uint32_t first, uint32_t count, bool add,
                          const std::string &policy = "two-level")
{
    plat::json list = plat::json::array();
    for (uint32_t i = first; i < first + count; i++) {
        plat::json r = {{"ifh", subif_ifh(i)}, {"caps", 166}};
        if (add)
            r["hdr"] = {{"policy_name", policy},
                        {"intf_type", SUBIF_IM_TYPE},
                        {"parent_ifhandle", MAIN_IFH},
                        {"parent_intf_type", MAIN_IM_TYPE},
                        {"qos_bw", 100000000}};
        list.push_back(std::move(r));
    }
    return list;
}

} // namespace card_gen
