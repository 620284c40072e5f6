// Policies in the configuration format for the rate resolver's tests, and a fixture that resolves
// them: realistic policies (a flat 8-class policy for a 10G port, a parent shaper over a child of
// priority, percent and ratio classes, a policy for the members of a 40G bundle, deep chains) plus
// small policies that a test adds for itself with add_policies().
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "platform/qos_engine/qos_engine.h"
#include "tests/platform/policy_fixture.h"
#include "tests/policy/resolver_fixture.h"

namespace resolver_test
{

inline plat::json resolver_config()
{
    plat::json cfg = plat::json::parse(R"({
  "class_maps": {
    "voice": { "match": ["dscp ef"] },
    "video": { "match": ["dscp af41"] },
    "signal": { "match": ["dscp cs3"] },
    "business": { "mode": "match-all", "match": ["precedence 2 3", "not qos-group 7"] },
    "bulk": { "match": ["dscp af11"] },
    "mgmt": { "match": ["dscp cs2"] },
    "scavenger": { "match": ["dscp cs1"] },
    "gold": { "match": ["qos-group 1"] },
    "silver": { "match": ["qos-group 2"] },
    "bronze": { "match": ["qos-group 3"] }
  },
  "policy_maps": {
    "flat-8": { "classes": [
      { "class": "voice", "actions": ["priority level 1", "police rate 1 gbps"] },
      { "class": "video", "actions": ["bandwidth 2 gbps", "queue-limit 50 ms"] },
      { "class": "signal", "actions": ["bandwidth 500 mbps"] },
      { "class": "business", "actions": ["bandwidth 1 gbps"] },
      { "class": "bulk", "actions": ["bandwidth 500 mbps"] },
      { "class": "mgmt", "actions": ["bandwidth 100 mbps"] },
      { "class": "scavenger", "actions": ["shape average 100 mbps"] },
      { "class": "class-default", "actions": [] }
    ] },
    "bundle-flat": { "classes": [
      { "class": "voice", "actions": ["priority level 1", "police rate 2 gbps"] },
      { "class": "video", "actions": ["bandwidth 8 gbps"] },
      { "class": "class-default", "actions": ["shape average 4 gbps"] }
    ] },
    "four-a": { "classes": [ { "class": "class-default", "actions": ["service-policy four-b"] } ] },
    "four-b": { "classes": [ { "class": "gold", "actions": ["service-policy four-c"] } ] },
    "four-c": { "classes": [ { "class": "silver", "actions": ["service-policy four-d"] } ] },
    "four-d": { "classes": [ { "class": "bronze", "actions": ["set qos-group 4"] } ] },
    "three-two-top": { "classes": [
      { "class": "gold", "actions": ["service-policy four-c"] },
      { "class": "class-default", "actions": [] }
    ] },
    "three-bw": { "classes": [
      { "class": "class-default", "actions": ["bandwidth 100 mbps", "service-policy three-mid"] }
    ] },
    "three-mid": { "classes": [
      { "class": "silver", "actions": ["shape average 50 mbps", "service-policy three-leaf"] }
    ] },
    "three-leaf": { "classes": [ { "class": "bronze", "actions": ["bandwidth 10 mbps"] } ] },
    "port-shaper": { "classes": [
      { "class": "class-default", "actions": ["shape average 20 mbps"] }
    ] },
    "shaper-over-marks": { "classes": [
      { "class": "class-default", "actions": ["shape average 20 mbps", "service-policy marks"] }
    ] },
    "marks": { "classes": [
      { "class": "gold", "actions": ["set dscp 10"] },
      { "class": "class-default", "actions": ["set dscp 0"] }
    ] }
  }
})");
    cfg["policy_maps"].update(policy_test::edge_policy_maps());
    return cfg;
}

// Optional inputs of one resolution; the defaults are those of a plain egress main interface.
struct resolve_args {
    uint32_t intf_kbps = 100000;
    uint32_t flags = 0;
    uint32_t egress = 1;
    rate_param ancp = {0, QOS_RATE_UNIT_KBPS};
    rate_param igmp = {0, QOS_RATE_UNIT_KBPS};
    rate_param min_shape = {0, QOS_RATE_UNIT_KBPS};
    rate_param bundle = {0, QOS_RATE_UNIT_KBPS};
    rate_param port = {0, QOS_RATE_UNIT_KBPS};
    int engine_type = 1;
};

class ResolverPolicyTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        PolicyTest::SetUp();
        // Engine type 1: shapers of at least 256 kbps, shaper bursts of at least 4096 bytes.
        qos_engine_set_type(1);
        // A card that may carry child-conform-aware policers, so that the verifier lets the
        // resolver's own rules on them be reached.
        plat::doc_save("card", {{"node", {{"card_type", "0x3f0"}}}});
        qos_ea_set_state(0);
        cfg_ = resolver_config();
        set_config(cfg_);
    }
    void TearDown() override
    {
        qos_engine_clear_settings();
        qos_ea_set_state(0);
        PolicyTest::TearDown();
    }
    // Adds (or replaces) the policy maps of the JSON object `maps` ({"name": [classes], ...}).
    void add_policies(const char *maps)
    {
        plat::json add = plat::json::parse(maps);
        for (auto it = add.begin(); it != add.end(); ++it)
            cfg_["policy_maps"][it.key()] = plat::json{{"classes", it.value()}};
        set_config(cfg_);
    }
    uint32_t resolve(const char *policy, const resolve_args &a = {})
    {
        l1_ = {0, 0};
        res_ = qos_ea_resolution(records_.data(), false);
        qos_engine_set_type(a.engine_type);
        uint32_t rc = qos_resolve_policy(
            const_cast<void *>(handle(policy)), 0x1234, {a.intf_kbps, QOS_RATE_UNIT_KBPS}, a.ancp,
            0, a.egress, &res_, a.flags, &l1_, a.igmp, a.min_shape, a.bundle, a.port);
        info_ = res_.info;
        rates_ = res_.raw_rates();
        return rc;
    }
    // The records the resolution writes, as raw records.
    uint8_t *records() { return reinterpret_cast<uint8_t *>(records_.data()); }
    // The record of the class with walk number k.
    const per_class_rate &rec(uint32_t k) const { return records_[k]; }
    std::string err() const { return info_.err_str; }

    plat::json cfg_;
    resolver_policy_info info_{};
    qos_port_shaper_pair l1_{};
    uint8_t *rates_ = nullptr; // the resolution's readable rates, null when it has none
    std::vector<per_class_rate> records_ = std::vector<per_class_rate>(QOS_PER_CLASS_RATES);
    qos_ea_resolution res_;
};

} // namespace resolver_test
